// Fixtures for the transport tests beyond loopback.h: a send buffer filled until the socket
// stops being writable, a port that nothing listens on, a paced writer that delivers a frame a
// few bytes at a time, and a stopwatch.
#pragma once

#include <chrono>
#include <cstddef>
#include <thread>

#include "support/loopback.h"

namespace quv::test {

// A loopback port that was free a moment ago (bound to 0, read back, released).
int unused_port();

// Sends from sockfd without blocking until the socket takes no more; the peer must not read.
// Returns the number of bytes queued.
std::size_t fill_send_buffer(int sockfd);

// Switches a socket between blocking and non-blocking calls.
bool set_blocking(int sockfd, bool blocking);
// Whether a receive on sockfd, which must have nothing waiting, returns at once for want of
// data instead of blocking: the socket is in non-blocking mode. A receive that blocks instead
// is ended after 2 s by a byte that peer (the connection's other end) sends.
bool receives_without_blocking(int sockfd, int peer);

// The local port a socket is bound to, or -1.
int bound_port(int sockfd);

// Writes bytes from a thread of its own, chunk bytes per write with a pause after each, so
// that the reader meets the frame split over many segments. Joins on destruction.
class PacedWriter {
 public:
  PacedWriter(int sockfd, Bytes bytes, std::size_t chunk = 1,
              std::chrono::milliseconds pause = std::chrono::milliseconds(2));
  ~PacedWriter();
  PacedWriter(const PacedWriter &) = delete;
  PacedWriter &operator=(const PacedWriter &) = delete;
  // Waits for the last write; whether every byte went out.
  bool finish();

 private:
  std::thread thread_;
  bool ok_ = false;
};

class Stopwatch {
 public:
  long long elapsed_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start_).count();
  }

 private:
  using clock = std::chrono::steady_clock;
  clock::time_point start_ = clock::now();
};

}  // namespace quv::test
