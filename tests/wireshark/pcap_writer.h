// A capture file in the classic pcap format, written without any capture: each packet is an
// IPv4 header and a TCP header around payload bytes given by the caller, so a dissector can be
// tested on exact segments (a frame split in two, two frames in one) on any machine. A
// TcpConversation keeps the sequence numbers of its two directions and opens with the
// three-way handshake, as a real capture of a new connection does.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace quv::test {

using Bytes = std::vector<std::uint8_t>;

class PcapWriter {
 public:
  // Opens path for writing (link type: raw IPv4); check ok() before use.
  explicit PcapWriter(const std::string &path);
  bool ok() const { return static_cast<bool>(out_); }

  struct Endpoint {
    std::uint32_t address;  // host order, e.g. 0x7F000001
    std::uint16_t port;
  };
  // One TCP segment from source to destination.
  void write_segment(Endpoint source, Endpoint destination, std::uint32_t seq, std::uint32_t ack,
                     std::uint8_t flags, const Bytes &payload);

 private:
  std::ofstream out_;
  std::uint32_t packets_ = 0;  // also the capture time in milliseconds
  std::uint16_t ip_id_ = 1;
};

enum TcpFlags : std::uint8_t { kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10 };

// One TCP connection in a capture: the client's segments and the server's, each direction
// continuing its own sequence numbers, every data segment acknowledging all the other side sent.
class TcpConversation {
 public:
  TcpConversation(PcapWriter &writer, std::uint16_t client_port, std::uint16_t server_port);
  void from_client(const Bytes &payload) { send(true, payload); }
  void from_server(const Bytes &payload) { send(false, payload); }

 private:
  void send(bool from_client, const Bytes &payload, std::uint8_t flags = kAck | kPsh);
  PcapWriter &writer_;
  PcapWriter::Endpoint client_, server_;
  std::uint32_t client_seq_ = 1000, server_seq_ = 5000;
};

}  // namespace quv::test
