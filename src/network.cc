// Framed transport: the socket layer, client and server endpoints, frames, the typed messages
// that travel in them, and registration with the daemon. Endpoint records own their sockets; a
// frame owns its 256-byte payload buffer. No operation keeps state between calls: frames are
// read and written by the wire module's bounded reader and writer, and this layer decides what
// a result means for the last-error code (a lost connection, an error frame's code). The typed
// messages build their frames on the stack. Any thread may call these on its own sockets; one
// sender and one receiver per socket keep frames whole.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "last_error.h"
#include "platform/platform.h"
#include "quv/data.h"
#include "quv/network.h"
#include "wire/frame_io.h"

namespace platform = quv::platform;
namespace wire = quv::wire;
using wire::kFrameWaitUs;
using wire::kHeaderSize;
using wire::kMaxLength;
using wire::kPayloadCapacity;

namespace {

constexpr int kListenBacklog = 10;

QuvSocketAddress ipv4_address(std::int32_t port, std::uint32_t address) {
  QuvSocketAddress result{};
  result.family = platform::ipv4_family();
  result.port = platform::host_to_network_16(static_cast<std::uint16_t>(port & 0xFFFF));
  result.address = address;
  return result;
}

// A frame of one call whose payload buffer lives in the caller's stack frame: no message
// allocates. Not copyable, since the frame points into its own buffer.
struct LocalFrame {
  LocalFrame() = default;
  LocalFrame(const LocalFrame &) = delete;
  LocalFrame &operator=(const LocalFrame &) = delete;
  unsigned char payload[kPayloadCapacity] = {};
  QuvFrame frame{0, 0, payload};
};

constexpr wire::Clock::time_point kNoLimit = wire::Clock::time_point::max();

wire::Clock::time_point frame_wait_deadline() { return wire::after_us(kFrameWaitUs); }

// Reads one frame into the assembler: the first byte by first_byte_deadline, the whole of a
// begun frame within the frame time limit. false when none came whole: then the last error
// is 1 when the connection was lost, unchanged when no frame began in time. An error frame
// stores the code it carries.
bool read_one_frame(int sockfd, wire::ExactFrameAssembler &assembler,
                    wire::Clock::time_point first_byte_deadline) {
  wire::ReadLimits limits;
  limits.deadline = first_byte_deadline;
  const wire::ReadStatus status = wire::read_frame(sockfd, assembler, limits);
  if (status != wire::ReadStatus::frame) {
    if (status == wire::ReadStatus::lost) quv::store_last_error(QUV_DATA_CONNECTION_LOST);
    return false;
  }
  // Only the bytes this frame brought count toward the code.
  if (assembler.type() == FRAME_ERROR)
    quv::store_last_error(wire::error_code(assembler.payload(), assembler.payload_length()));
  return true;
}

// Reads one frame into frame (its payload buffer holds 256 bytes), as read_one_frame does.
// Returns 8 plus the payload bytes, or -1.
int receive_into(int sockfd, QuvFrame &frame, wire::Clock::time_point first_byte_deadline) {
  wire::ExactFrameAssembler assembler;
  if (!read_one_frame(sockfd, assembler, first_byte_deadline)) return -1;
  frame.length = assembler.length();
  frame.type = assembler.type();
  const int payload = assembler.payload_length();
  if (payload > 0) std::memcpy(frame.data, assembler.payload(), static_cast<std::size_t>(payload));
  return kHeaderSize + payload;
}

// Length of a text that fits a frame with its NUL (at most 255 characters), or -1. Reads no
// further than the payload buffer could hold, so an unterminated text is not followed.
int frame_text_length(const char *text) {
  if (!text) return -1;
  const void *end = std::memchr(text, '\0', kPayloadCapacity);
  return end ? static_cast<int>(static_cast<const char *>(end) - text) : -1;
}

int send_payload(int sockfd, std::int32_t type, const void *payload, int payload_length) {
  LocalFrame local;
  local.frame.type = type;
  if (payload_length > 0)
    std::memcpy(local.payload, payload, static_cast<std::size_t>(payload_length));
  local.frame.length = kHeaderSize + payload_length;
  return send_frame(sockfd, &local.frame) == -1 ? 0 : 1;
}

int send_int32(int sockfd, std::int32_t type, std::int32_t value) {
  unsigned char payload[4];
  quv::put_le32(payload, value);
  return send_payload(sockfd, type, payload, 4);
}

// Reads one frame that begins within the frame wait and checks its type. An error frame has
// set the last error by then; any other unexpected frame is consumed and lost.
bool receive_expected(int sockfd, QuvFrame &frame, std::int32_t type) {
  return receive_into(sockfd, frame, frame_wait_deadline()) != -1 && frame.type == type;
}

// Sends a whole frame's bytes within the frame wait: its length, or -1.
int send_wire_bytes(int sockfd, const unsigned char *bytes, int length) {
  wire::WriteLimits limits;
  limits.deadline = frame_wait_deadline();
  return wire::write_frame(sockfd, bytes, length, limits) == wire::WriteStatus::sent ? length : -1;
}

int payload_length(const QuvFrame &frame) {
  return frame.length > kHeaderSize ? frame.length - kHeaderSize : 0;
}

// Accepts control, then output, then input, as asked. With a deadline, each accept first
// waits for the listener until then. Connections accepted before a failure stay in the record.
int accept_in_order(QuvServer *server, int accept_out, int accept_in,
                    wire::Clock::time_point deadline) {
  if (!server) return 0;
  // Connections are told apart by arrival order alone: control, output, input.
  const auto accept_into = [server, deadline](int *sockfd, QuvSocketAddress *peer,
                                              int *peer_length) {
    if (deadline != kNoLimit) {
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - wire::Clock::now());
      if (left.count() <= 0 ||
          !platform::wait_ready(server->sockfd, platform::Readiness::readable, left.count()))
        return false;
    }
    *peer_length = static_cast<int>(sizeof(QuvSocketAddress));
    *sockfd = platform::accept_socket(server->sockfd, peer, peer_length);
    platform::adopt_socket(*sockfd);
    return *sockfd != -1;
  };
  if (!accept_into(&server->ctl_sockfd, &server->ctl_address, &server->ctl_address_len)) return 0;
  if (accept_out &&
      !accept_into(&server->out_sockfd, &server->out_address, &server->out_address_len))
    return 0;
  if (accept_in && !accept_into(&server->in_sockfd, &server->in_address, &server->in_address_len))
    return 0;
  return 1;
}

}  // namespace

extern "C" {

// --- Socket layer ------------------------------------------------------------------------

QUV_API int init_network(void) { return platform::start_sockets(); }

QUV_API int clean_network(void) { return platform::stop_sockets(); }

// --- Endpoints ---------------------------------------------------------------------------

QUV_API QuvClient *new_client_struct(const char *host_name, int port) {
  std::uint32_t host = 0;
  if (!platform::resolve_ipv4(host_name, &host)) return nullptr;
  auto *client = new (std::nothrow) QuvClient{};
  if (!client) return nullptr;
  client->port = port;
  client->host = host;
  client->sockfd = platform::open_tcp_socket();
  if (client->sockfd == -1) {
    delete client;
    return nullptr;
  }
  return client;
}

QUV_API int connect_client_struct(QuvClient *client) {
  if (!client) return 0;
  client->address = ipv4_address(client->port, client->host);
  if (!platform::connect_socket(client->sockfd, client->address)) return 0;
  platform::adopt_socket(client->sockfd);
  return 1;
}

QUV_API int get_sockfd(QuvClient *client) { return client ? client->sockfd : -1; }

QUV_API void free_client_struct(QuvClient *client) {
  if (!client) return;
  platform::close_socket(client->sockfd);
  *client = QuvClient{};
  client->sockfd = -1;
  delete client;
}

QUV_API QuvServer *new_server_struct(int port) {
  auto *server = new (std::nothrow) QuvServer{};
  if (!server) return nullptr;
  server->port = port;
  server->in_sockfd = server->out_sockfd = server->ctl_sockfd = -1;
  server->sockfd = platform::open_tcp_socket();
  server->address = ipv4_address(port, 0);  // 0.0.0.0: every local address
  if (server->sockfd == -1 || !platform::set_listener_reuse(server->sockfd) ||
      !platform::bind_socket(server->sockfd, server->address) ||
      !platform::listen_socket(server->sockfd, kListenBacklog)) {
    platform::close_socket(server->sockfd);
    delete server;
    return nullptr;
  }
  return server;
}

QUV_API int accept_clients_connection(QuvServer *server, int accept_out, int accept_in) {
  return accept_in_order(server, accept_out, accept_in, kNoLimit);
}

QUV_API int accept_clients_connection_timed(QuvServer *server, int accept_out, int accept_in,
                                            int timeout_ms) {
  const auto deadline = timeout_ms < 0 ? kNoLimit : wire::after_us(timeout_ms * 1000LL);
  return accept_in_order(server, accept_out, accept_in, deadline);
}

QUV_API int get_ctl_sockfd(QuvServer *server) { return server ? server->ctl_sockfd : -1; }
QUV_API int get_out_sockfd(QuvServer *server) { return server ? server->out_sockfd : -1; }
QUV_API int get_in_sockfd(QuvServer *server) { return server ? server->in_sockfd : -1; }

QUV_API void free_server_struct(QuvServer *server) {
  if (!server) return;
  for (int *field :
       {&server->ctl_sockfd, &server->out_sockfd, &server->in_sockfd, &server->sockfd}) {
    if (*field != -1) platform::close_socket(*field);
    *field = -1;
  }
  *server = QuvServer{};
  delete server;
}

// --- Frames ------------------------------------------------------------------------------

QUV_API QuvFrame *new_frame(void) {
  auto *frame = new (std::nothrow) QuvFrame{};
  if (!frame) return nullptr;
  frame->data = static_cast<unsigned char *>(std::calloc(kPayloadCapacity, 1));
  if (!frame->data) {
    delete frame;
    return nullptr;
  }
  return frame;
}

QUV_API void free_frame(QuvFrame *frame) {
  if (!frame) return;
  std::free(frame->data);
  *frame = QuvFrame{};
  delete frame;
}

QUV_API void convert_frame_to_buffer(const QuvFrame *frame, void *buffer, int size) {
  if (!frame || !buffer || size <= 0) return;
  auto *bytes = static_cast<unsigned char *>(buffer);
  std::memset(bytes, 0, static_cast<std::size_t>(size));
  if (size < kHeaderSize) return;
  wire::put_header(bytes, frame->length, frame->type);
  // Never more than the payload buffer holds, nor more than the caller's buffer takes.
  int payload = payload_length(*frame);
  if (payload > kPayloadCapacity) payload = kPayloadCapacity;
  if (payload > size - kHeaderSize) payload = size - kHeaderSize;
  if (payload > 0 && frame->data)
    std::memcpy(bytes + kHeaderSize, frame->data, static_cast<std::size_t>(payload));
}

QUV_API int send_buffer(int sockfd, const void *buffer, int count) {
  if (count < 0 || (count > 0 && !buffer)) return -1;
  const auto *bytes = static_cast<const unsigned char *>(buffer);
  int done = 0;
  while (done < count) {
    const int sent = platform::send_some(sockfd, bytes + done, count - done);
    if (sent <= 0) return -1;
    done += sent;
  }
  return done;
}

QUV_API int send_frame(int sockfd, const QuvFrame *frame) {
  if (!frame || !wire::sendable_length(frame->length)) return -1;
  // Header and payload leave together from one buffer: one send in the usual case, and a
  // wait for room only when the socket takes nothing at once.
  unsigned char bytes[kMaxLength];
  const int length = wire::encode(*frame, bytes, kMaxLength);
  if (length == -1) return -1;
  return send_wire_bytes(sockfd, bytes, length);
}

QUV_API void check_error_frame(const QuvFrame *frame) {
  if (frame && frame->type == FRAME_ERROR && frame->data)
    quv::store_last_error(wire::error_code(frame->data, kPayloadCapacity));
}

QUV_API int receive_buffer(int sockfd, void *buffer, int count) {
  if (count < 0 || (count > 0 && !buffer)) return -1;
  auto *bytes = static_cast<unsigned char *>(buffer);
  int done = 0;
  while (done < count) {
    const int received = platform::receive_some(sockfd, bytes + done, count - done);
    if (received <= 0) return -1;
    done += received;
  }
  return done;
}

QUV_API int receive_frame_blocking(int sockfd, QuvFrame *frame) {
  if (!frame || !frame->data) return -1;
  return receive_into(sockfd, *frame, kNoLimit);
}

QUV_API int receive_frame(int sockfd, QuvFrame *frame) {
  if (!frame || !frame->data) return -1;
  return receive_into(sockfd, *frame, frame_wait_deadline());
}

QUV_API int is_socket_ready_toread(int sockfd, int timeout_ms) {
  // -1 waits without limit; any other negative value polls, as 0 does.
  long long timeout_us = -1;
  if (timeout_ms != -1) timeout_us = timeout_ms < 0 ? 0 : timeout_ms * 1000LL;
  return platform::wait_ready(sockfd, platform::Readiness::readable, timeout_us) ? 1 : 0;
}

// --- Typed messages ----------------------------------------------------------------------

QUV_API int send_error(int sockfd, int error_code) {
  return send_int32(sockfd, FRAME_ERROR, error_code);
}

QUV_API int send_ack(int sockfd) { return send_payload(sockfd, FRAME_ACK, nullptr, 0); }

QUV_API int send_data(int sockfd, const QuvData *data) {
  if (!data) return 0;
  // The record is encoded straight behind the header, into the bytes that go on the wire.
  unsigned char bytes[kMaxLength];
  const int payload = convert_values_to_buffer(data, bytes + kHeaderSize, kPayloadCapacity);
  if (payload == -1) return 0;
  wire::put_header(bytes, kHeaderSize + payload, FRAME_DATA);
  return send_wire_bytes(sockfd, bytes, kHeaderSize + payload) == -1 ? 0 : 1;
}

QUV_API int send_control(int sockfd, int command) {
  return send_int32(sockfd, FRAME_CONTROL, command);
}

QUV_API int send_simulation(int sockfd, const char *text) {
  const int length = frame_text_length(text);
  if (length == -1) return 0;  // 256 characters or more: the NUL would not fit
  return send_payload(sockfd, FRAME_SIMULATION, text, length + 1);
}

QUV_API int receive_ack(int sockfd) {
  LocalFrame local;
  return receive_expected(sockfd, local.frame, FRAME_ACK) ? 1 : 0;
}

QUV_API int receive_control(int sockfd, int *command) {
  if (!command) return 0;
  LocalFrame local;
  if (!receive_expected(sockfd, local.frame, FRAME_CONTROL)) return 0;
  *command = wire::int32_payload(local.payload, payload_length(local.frame));
  return 1;
}

QUV_API int receive_simulation(int sockfd, char *text) {
  if (!text) return 0;
  LocalFrame local;
  if (!receive_expected(sockfd, local.frame, FRAME_SIMULATION)) return 0;
  const int copied = payload_length(local.frame);
  if (copied > 0) std::memcpy(text, local.payload, static_cast<std::size_t>(copied));
  // Terminated even when the peer left out the NUL: then it goes right after the text, or over
  // the last byte when the text fills the whole buffer.
  if (!std::memchr(text, '\0', static_cast<std::size_t>(copied)))
    text[copied < kPayloadCapacity ? copied : kPayloadCapacity - 1] = '\0';
  return 1;
}

QUV_API int receive_data_internal(int sockfd, QuvData *data, int blocking) {
  if (!data) return 0;
  // Decoded straight from the frame as it was read: no payload buffer to fill or copy.
  wire::ExactFrameAssembler assembler;
  const auto deadline = blocking ? kNoLimit : frame_wait_deadline();
  if (!read_one_frame(sockfd, assembler, deadline) || assembler.type() != FRAME_DATA) return 0;
  return convert_buffer_to_values(assembler.payload(), assembler.payload_length(), data) == -1 ? 0
                                                                                               : 1;
}

QUV_API int receive_data(int sockfd, QuvData *data) {
  return receive_data_internal(sockfd, data, 0);
}

QUV_API int receive_data_blocking(int sockfd, QuvData *data) {
  return receive_data_internal(sockfd, data, 1);
}

// --- Daemon registration -----------------------------------------------------------------

QUV_API int send_description_to_daemon(int /*unused*/, const char *host_name,
                                       const char *description) {
  const int length = frame_text_length(description);
  if (length == -1 || !host_name) return 0;
  std::uint32_t host = 0;
  if (!platform::resolve_ipv4(host_name, &host)) return 0;
  const int sockfd = platform::open_tcp_socket();
  if (sockfd == -1) return 0;
  int result = 0;
  const bool connected = platform::connect_socket(sockfd, ipv4_address(QUV_DAEMON_PORT, host));
  if (connected) platform::adopt_socket(sockfd);
  if (connected && send_payload(sockfd, FRAME_SIMULATION, description, length + 1)) {
    LocalFrame reply;
    // The reply must begin within the frame wait and be whole 5 s after its first byte.
    result = receive_expected(sockfd, reply.frame, FRAME_ACK) ? 1 : 0;
  }
  platform::close_socket(sockfd);
  return result;
}

}  // extern "C"
