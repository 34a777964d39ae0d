// A connected loopback TCP pair per fuzz input, fed with the input's bytes: the peer's end
// writes them in pieces whose sizes a seed varies, then shuts down, so that the end under test
// meets the whole stream, split as a socket would deliver it, and then its close. The peer is
// the end accepted by one listener kept for the process: the connection's wait after the
// close stays on that one port, not on a port of the range other programs bind.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/platform.h"
#include "support/loopback.h"

class FuzzConnection {
 public:
  FuzzConnection() {
    static quv::test::Listener listener;
    local_ = quv::test::connect_loopback(listener.port());
    remote_ = listener.accept();
    if (local_ == -1 || remote_ == -1) std::abort();
  }
  ~FuzzConnection() {
    quv::platform::close_socket(remote_);
    if (local_ != -1) quv::platform::close_socket(local_);
  }
  FuzzConnection(const FuzzConnection &) = delete;
  FuzzConnection &operator=(const FuzzConnection &) = delete;

  // The end handed to the code under test.
  int local() const { return local_; }
  // The code under test closed the local end itself: it is not closed again.
  void release_local() { local_ = -1; }

  // Writes the bytes in pieces of 1 to 64 bytes chosen by piece_seed, then shuts the peer's
  // end down. The input is small (libFuzzer's default length is 4096), so it fits the socket
  // buffers and no write waits for the reader.
  void send_and_close(const std::uint8_t *bytes, std::size_t size, unsigned piece_seed) {
    unsigned turn = 0;
    for (std::size_t at = 0; at < size;) {
      const std::size_t piece =
          std::min<std::size_t>(1 + (piece_seed * 31 + 17 * turn++) % 64, size - at);
      if (!quv::test::write_all(remote_, bytes + at, piece)) break;
      at += piece;
    }
    quv::platform::shutdown_socket(remote_);
  }

 private:
  int local_ = -1;
  int remote_ = -1;
};
