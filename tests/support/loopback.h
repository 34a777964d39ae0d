// Loopback fixtures: a listener on an ephemeral or fixed port, a connected TCP pair, and the
// raw reads and writes with which a scripted peer checks the wire format byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "quv/network.h"

namespace quv::test {

using Bytes = std::vector<std::uint8_t>;

// Listens on 127.0.0.1 at a port chosen by the system (bind to 0, read the port back), or at
// a fixed port; a fixed port is bound with the listener reuse option, so that connections of
// an earlier test still in TIME_WAIT do not block the bind.
class Listener {
 public:
  explicit Listener(int port = 0);
  ~Listener();
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;
  int port() const { return port_; }
  int sockfd() const { return sockfd_; }
  // Accepts one connection, waiting at most timeout_ms; -1 on time-out.
  int accept(int timeout_ms = 10000);

 private:
  int sockfd_ = -1;
  int port_ = -1;
};

// The socket address 127.0.0.1:port.
QuvSocketAddress loopback_address(int port);

// A connected client socket to 127.0.0.1:port, or -1.
int connect_loopback(int port);
void close_socket(int sockfd);

// Two connected ends of one TCP connection on loopback; both closed on destruction.
struct SocketPair {
  SocketPair();
  ~SocketPair();
  SocketPair(const SocketPair &) = delete;
  SocketPair &operator=(const SocketPair &) = delete;
  void close_local();
  void close_remote();
  int local = -1;   // the end handed to the library under test
  int remote = -1;  // the end the scripted peer drives
};

// Writes every byte (false on failure).
bool write_all(int sockfd, const void *data, std::size_t count);
bool write_all(int sockfd, const Bytes &bytes);
// Reads exactly count bytes within timeout_ms; fewer when the time runs out or the
// connection closes.
Bytes read_exactly(int sockfd, std::size_t count, int timeout_ms = 5000);
// Whether anything (a byte, or the peer's close) arrives within timeout_ms.
bool readable_within(int sockfd, int timeout_ms);
// Reads and drops what arrives until the peer closes its end: the number of bytes that came
// first, or nothing when the connection is still open after timeout_ms.
std::optional<std::size_t> bytes_before_close(int sockfd, int timeout_ms);
// Whether the peer closes its end within timeout_ms, whatever it sends first.
bool closed_by_peer(int sockfd, int timeout_ms);

// The number the next socket gets: an operation that leaks a socket keeps it taken, so the
// number differs afterwards.
int next_socket_number();

// Little-endian int32 fields and doubles, for building and checking frames.
Bytes le32(std::initializer_list<std::int32_t> values);
Bytes le_double(double value);
Bytes concat(std::initializer_list<Bytes> parts);
// A text frame: length 9 + the text's size, FRAME_SIMULATION, the text and its NUL.
Bytes text_frame(const std::string &text);

}  // namespace quv::test
