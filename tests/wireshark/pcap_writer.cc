/*
 * Builds each packet from the inside out: the TCP segment, the IPv4 header before it, then the
 * pcap record header before both. Packet headers are in network order, while pcap's own fields are
 * little-endian. Each checksum is computed while its own field is still zero, then written into
 * place. A conversation holds only a reference to its writer, so the writer must outlive it, and
 * segments appear in the capture in the order of the calls.
 */
#include "wireshark/pcap_writer.h"

namespace quv::test {
namespace {

void put16(Bytes &out, std::uint16_t value) {  // network order
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}
void put32(Bytes &out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value >> 16));
  put16(out, static_cast<std::uint16_t>(value));
}
void put32_le(Bytes &out, std::uint32_t value) {  // pcap's own fields, in the writer's order
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The Internet checksum: one's complement of the one's complement sum of 16-bit words.
std::uint16_t checksum(const Bytes &bytes, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) sum += (bytes[i] << 8) | bytes[i + 1];
  // An odd last byte is the high half of a word padded with zero: 0xAB adds 0xAB00.
  if (bytes.size() % 2) sum += bytes.back() << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

constexpr std::uint32_t kLinkTypeRaw = 101;
constexpr std::uint8_t kProtocolTcp = 6;

}  // namespace

PcapWriter::PcapWriter(const std::string &path) : out_(path, std::ios::binary) {
  Bytes header;
  put32_le(header, 0xA1B2C3D4);      // magic: microsecond time stamps, little-endian fields
  // The two 16-bit version fields share one little-endian word, major first: bytes 02 00 04 00.
  put32_le(header, 2 | (4u << 16));  // version 2.4
  put32_le(header, 0);               // time zone
  put32_le(header, 0);               // accuracy
  put32_le(header, 65535);           // snapshot length
  put32_le(header, kLinkTypeRaw);
  out_.write(reinterpret_cast<const char *>(header.data()), static_cast<long>(header.size()));
}

void PcapWriter::write_segment(Endpoint source, Endpoint destination, std::uint32_t seq,
                               std::uint32_t ack, std::uint8_t flags, const Bytes &payload) {
  Bytes tcp;
  put16(tcp, source.port);
  put16(tcp, destination.port);
  put32(tcp, seq);
  put32(tcp, ack);
  tcp.push_back(5 << 4);  // 20-byte header, no options
  tcp.push_back(flags);
  put16(tcp, 65535);  // window
  put16(tcp, 0);      // checksum, filled in below
  put16(tcp, 0);      // urgent pointer
  tcp.insert(tcp.end(), payload.begin(), payload.end());
  // The TCP checksum covers a pseudo-header of both addresses, the protocol and the length.
  const std::uint32_t pseudo = (source.address >> 16) + (source.address & 0xFFFF) +
                               (destination.address >> 16) + (destination.address & 0xFFFF) +
                               kProtocolTcp + static_cast<std::uint32_t>(tcp.size());
  // The checksum field is at offset 16, after the ports (4 bytes), both sequence numbers (8),
  // header length and flags (2) and window (2).
  const std::uint16_t tcp_sum = checksum(tcp, pseudo);
  tcp[16] = static_cast<std::uint8_t>(tcp_sum >> 8);
  tcp[17] = static_cast<std::uint8_t>(tcp_sum);

  Bytes packet;
  packet.push_back(0x45);  // IPv4, 20-byte header
  packet.push_back(0);
  // The total length has 16 bits, so a payload may have at most 65535 - 40 = 65495 bytes.
  put16(packet, static_cast<std::uint16_t>(20 + tcp.size()));
  put16(packet, ip_id_++);
  put16(packet, 0x4000);  // don't fragment
  packet.push_back(64);   // time to live
  packet.push_back(kProtocolTcp);
  put16(packet, 0);
  put32(packet, source.address);
  put32(packet, destination.address);
  // Taken before the segment is appended, since the IPv4 checksum covers the 20 header bytes
  // alone.
  const std::uint16_t ip_sum = checksum(packet);
  packet[10] = static_cast<std::uint8_t>(ip_sum >> 8);
  packet[11] = static_cast<std::uint8_t>(ip_sum);
  packet.insert(packet.end(), tcp.begin(), tcp.end());

  Bytes record;
  // Each packet is one millisecond after the one before: packet 1 is at 1 ms, packet 1500 at 1 s
  // and 500000 microseconds.
  const std::uint32_t ms = ++packets_;
  put32_le(record, ms / 1000);
  put32_le(record, (ms % 1000) * 1000);
  put32_le(record, static_cast<std::uint32_t>(packet.size()));
  put32_le(record, static_cast<std::uint32_t>(packet.size()));
  record.insert(record.end(), packet.begin(), packet.end());
  out_.write(reinterpret_cast<const char *>(record.data()), static_cast<long>(record.size()));
}

TcpConversation::TcpConversation(PcapWriter &writer, std::uint16_t client_port,
                                 std::uint16_t server_port)
    : writer_(writer), client_{0x7F000001, client_port}, server_{0x7F000001, server_port} {
  // A SYN uses up one sequence number, so the client's data starts at 1001 and the server's at
  // 5001. The bare ACK that ends the handshake uses none.
  writer_.write_segment(client_, server_, client_seq_++, 0, kSyn, {});
  writer_.write_segment(server_, client_, server_seq_++, client_seq_, kSyn | kAck, {});
  writer_.write_segment(client_, server_, client_seq_, server_seq_, kAck, {});
}

void TcpConversation::send(bool from_client, const Bytes &payload, std::uint8_t flags) {
  std::uint32_t &seq = from_client ? client_seq_ : server_seq_;
  const std::uint32_t ack = from_client ? server_seq_ : client_seq_;
  writer_.write_segment(from_client ? client_ : server_, from_client ? server_ : client_, seq, ack,
                        flags, payload);
  // Advanced only after writing, because a segment carries the number of its first byte: 8 bytes
  // from the client at 1001 move it to 1009, which the server's next segment acknowledges.
  seq += static_cast<std::uint32_t>(payload.size());
}

}  // namespace quv::test
