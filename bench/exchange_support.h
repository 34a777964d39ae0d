// What the exchange benchmarks share: the size of a record's frame, its type list, the two
// connections of a coupled pair, and the plain receive loops of the raw baselines.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"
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

// One loopback connection per direction between a side A and a side B, as a controlling
// side sends on its output connection and reads its input connection.
class TwoLinks {
 public:
  int a_sends() const { return a_to_b_.local; }
  int b_reads() const { return a_to_b_.remote; }
  int b_sends() const { return b_to_a_.remote; }
  int a_reads() const { return b_to_a_.local; }
  // B's reads then see the end of the stream.
  void close_a_sends() { a_to_b_.close_local(); }
  // Takes all four ends into the library's own handling, as the library's connect and accept
  // do with the connections a coupled program makes (non-blocking on Windows).
  void adopt_all() {
    for (int sockfd : {a_to_b_.local, a_to_b_.remote, b_to_a_.local, b_to_a_.remote})
      platform::adopt_socket(sockfd);
  }

 private:
  quv::test::SocketPair a_to_b_;
  quv::test::SocketPair b_to_a_;
};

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
