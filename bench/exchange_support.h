// What the exchange benchmarks share: the size of a record's frame, its type list, the two
// connections of a coupled pair (the host's sockets, or the library's own), and the plain
// receive loops of the raw baselines.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/platform.h"
#include "platform/tool_support.h"
#include "quv/network.h"
#include "support/loopback.h"

namespace quv::bench {

using quv::test::SocketPair;
using quv::test::write_all;

// The record sizes every exchange is measured with: 2 and 30 dreals.
constexpr int kSmallRecord = 2;
constexpr int kLargeRecord = 30;

// A data frame: the 8-byte header, 16 bytes of time and validity, 8 bytes per dreal.
constexpr int frame_size(int values) { return 8 + 16 + 8 * values; }

inline std::string dreal_list(int values) {
  std::string list;
  for (int i = 0; i < values; ++i) list += i ? ",dreal" : "dreal";
  return list;
}

// One loopback connection that the library makes itself, its client connecting and its server
// accepting, as a coupled program's connections are made: on Windows both ends are then the
// library's own (non-blocking inside it), where a SocketPair's are the host's, blocking.
class LibraryPair {
 public:
  LibraryPair() {
    init_network();
    server_ = new_server_struct(0);
    if (server_) client_ = new_client_struct("127.0.0.1", platform::local_port(server_->sockfd));
    if (!client_ || !connect_client_struct(client_) ||
        !accept_clients_connection_timed(server_, 0, 0, 10000)) {
      release();
      throw std::runtime_error("cannot connect the library on loopback");
    }
    local = get_sockfd(client_);
    remote = get_ctl_sockfd(server_);
  }
  ~LibraryPair() { release(); }
  LibraryPair(const LibraryPair &) = delete;
  LibraryPair &operator=(const LibraryPair &) = delete;
  void close_local() {
    free_client_struct(client_);
    client_ = nullptr;
    local = -1;
  }
  int local = -1;   // the client's end
  int remote = -1;  // the end the server accepted

 private:
  void release() {
    free_client_struct(client_);
    free_server_struct(server_);
    client_ = nullptr;
    server_ = nullptr;
    clean_network();
  }
  QuvServer *server_ = nullptr;
  QuvClient *client_ = nullptr;
};

// One loopback connection per direction between a side A and a side B, as a controlling
// side sends on its output connection and reads its input connection.
template <class Pair>
class LinksOf {
 public:
  int a_sends() const { return a_to_b_.local; }
  int b_reads() const { return a_to_b_.remote; }
  int b_sends() const { return b_to_a_.remote; }
  int a_reads() const { return b_to_a_.local; }
  // B's reads then see the end of the stream.
  void close_a_sends() { a_to_b_.close_local(); }

 private:
  Pair a_to_b_;
  Pair b_to_a_;
};
using TwoLinks = LinksOf<SocketPair>;
using LibraryLinks = LinksOf<LibraryPair>;

// Blocking recv calls until count bytes are in; false when the peer closed or on failure.
inline bool receive_blocking(int sockfd, std::uint8_t *bytes, int count) {
  for (int done = 0; done < count;) {
    const int received = platform::receive_some(sockfd, bytes + done, count - done);
    if (received <= 0) return false;
    done += received;
  }
  return true;
}

// Non-blocking recv calls in a loop, never sleeping: the floor of a wake-up.
inline bool receive_spinning(int sockfd, std::uint8_t *bytes, int count) {
  for (int done = 0; done < count;) {
    const int received = platform::receive_now(sockfd, bytes + done, count - done);
    if (received == platform::kWouldBlock) continue;
    if (received <= 0) return false;
    done += received;
  }
  return true;
}

}  // namespace quv::bench
