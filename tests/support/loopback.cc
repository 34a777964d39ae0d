#include "support/loopback.h"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/platform.h"
#include "platform/tool_support.h"

namespace quv::test {
namespace platform = quv::platform;

namespace {

// The library's socket layer must be started on Windows before any socket is made.
struct SocketLayer {
  SocketLayer() { platform::start_sockets(); }
};
// A function-local static is built on the first call only, even with several threads, so every
// maker of sockets can call this freely.
void ensure_socket_layer() { static SocketLayer layer; }

}  // namespace

QuvSocketAddress loopback_address(int port) {
  QuvSocketAddress address{};
  address.family = platform::ipv4_family();
  address.port = platform::host_to_network_16(static_cast<std::uint16_t>(port));
  // 127.0.0.1 in network order: its bytes in reading order.
  const unsigned char loopback[4] = {127, 0, 0, 1};
  std::memcpy(&address.address, loopback, sizeof(loopback));
  return address;
}

Listener::Listener(int port) {
  ensure_socket_layer();
  sockfd_ = platform::open_tcp_socket();
  const bool fixed = port != 0;
  if (sockfd_ == -1 || (fixed && !platform::set_listener_reuse(sockfd_)) ||
      !platform::bind_socket(sockfd_, loopback_address(port)) ||
      !platform::listen_socket(sockfd_, 64)) {
    // The destructor doesn't run for an object whose constructor throws, so the socket has to be
    // closed here.
    platform::close_socket(sockfd_);
    throw std::runtime_error(fixed ? "cannot listen on loopback port " + std::to_string(port)
                                   : std::string("cannot listen on loopback"));
  }
  port_ = platform::local_port(sockfd_);
}

Listener::~Listener() { platform::close_socket(sockfd_); }

int Listener::accept(int timeout_ms) {
  if (!platform::wait_ready(sockfd_, platform::Readiness::readable, timeout_ms * 1000LL)) return -1;
  return platform::accept_socket(sockfd_, nullptr, nullptr);
}

int connect_loopback(int port) {
  ensure_socket_layer();
  int sockfd = platform::open_tcp_socket();
  if (sockfd == -1) return -1;
  if (!platform::connect_socket(sockfd, loopback_address(port))) {
    platform::close_socket(sockfd);
    return -1;
  }
  return sockfd;
}

void close_socket(int sockfd) { platform::close_socket(sockfd); }

SocketPair::SocketPair() {
  Listener listener;
  local = connect_loopback(listener.port());
  // The connection completes in the listener's backlog before accept is called, so no second
  // thread is needed. The listener closes when this constructor returns; the two connected ends
  // outlive it.
  remote = listener.accept();
  if (local == -1 || remote == -1) throw std::runtime_error("cannot connect on loopback");
}

SocketPair::~SocketPair() {
  close_local();
  close_remote();
}

void SocketPair::close_local() {
  platform::close_socket(local);
  // Forgotten once closed, because the system may give the same number to a later socket, which
  // the destructor would otherwise close.
  local = -1;
}

void SocketPair::close_remote() {
  platform::close_socket(remote);
  remote = -1;
}

bool write_all(int sockfd, const void *data, std::size_t count) {
  const auto *bytes = static_cast<const std::uint8_t *>(data);
  while (count > 0) {
    int sent = platform::send_some(sockfd, bytes, static_cast<int>(count));
    if (sent <= 0) return false;
    bytes += sent;
    count -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool write_all(int sockfd, const Bytes &bytes) {
  return write_all(sockfd, bytes.data(), bytes.size());
}

Bytes read_exactly(int sockfd, std::size_t count, int timeout_ms) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  Bytes bytes(count);
  std::size_t done = 0;
  while (done < count) {
    // Recomputed on each pass: with 5000 ms allowed and 3000 ms used, the next wait lasts 2000 ms
    // at most.
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now());
    if (left.count() <= 0 ||
        !platform::wait_ready(sockfd, platform::Readiness::readable, left.count()))
      break;
    int received =
        platform::receive_some(sockfd, bytes.data() + done, static_cast<int>(count - done));
    if (received <= 0) break;
    done += static_cast<std::size_t>(received);
  }
  bytes.resize(done);
  return bytes;
}

bool readable_within(int sockfd, int timeout_ms) {
  return platform::wait_ready(sockfd, platform::Readiness::readable, timeout_ms * 1000LL);
}

std::optional<std::size_t> bytes_before_close(int sockfd, int timeout_ms) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  std::size_t total = 0;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    // The time left is in whole milliseconds, so less than 1 ms counts as none; a timeout of 0
    // gives nullopt without looking at the socket.
    if (left <= 0 || !readable_within(sockfd, static_cast<int>(left))) return std::nullopt;
    std::uint8_t buffer[512];
    const int received = platform::receive_some(sockfd, buffer, sizeof(buffer));
    // The end of the stream, or a reset: either way the peer's end is gone.
    if (received <= 0) return total;
    total += static_cast<std::size_t>(received);
  }
}

bool closed_by_peer(int sockfd, int timeout_ms) {
  return bytes_before_close(sockfd, timeout_ms).has_value();
}

int next_socket_number() {
  // The probe's destructor frees the number again on return, so calls before and after an
  // operation can be compared.
  Listener probe;
  return probe.sockfd();
}

Bytes le32(std::initializer_list<std::int32_t> values) {
  Bytes bytes;
  for (std::int32_t value : values) {
    // Converted to unsigned so that the shifts work on the plain bit pattern: 300 gives 2C 01 00
    // 00 and -2 gives FE FF FF FF.
    auto bits = static_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8)
      bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
  return bytes;
}

Bytes le_double(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  Bytes bytes;
  for (int shift = 0; shift < 64; shift += 8)
    bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
  return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes bytes;
  for (const Bytes &part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
  return bytes;
}

Bytes text_frame(const std::string &text) {
  // The 9 is the 8-byte header plus the NUL: the text abc gives length 12, from 8 + 3 + 1 bytes.
  return concat({le32({static_cast<std::int32_t>(text.size()) + 9, FRAME_SIMULATION}),
                 Bytes(text.begin(), text.end()), Bytes{0}});
}

}  // namespace quv::test
