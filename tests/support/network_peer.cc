/*
 * Puts sockets into the awkward states that transport tests need, such as a full send buffer, a
 * frame arriving in small pieces or a receive that may hang. Where a call could block or must be
 * spread over time, a second thread does part of the work and is joined before the result is
 * returned.
 */
#include "support/network_peer.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/platform.h"
#include "platform/tool_support.h"
#include "support/loopback.h"

namespace quv::test {
namespace platform = quv::platform;

int unused_port() {
  Listener listener;
  return listener.port();
}

std::size_t fill_send_buffer(int sockfd) {
  static const Bytes chunk(4096, 0x5A);
  std::size_t queued = 0;
  if (!platform::set_blocking(sockfd, false)) throw std::runtime_error("cannot unblock socket");
  // Big pieces first, then single bytes, until the socket takes not even one byte more.
  for (int piece : {static_cast<int>(chunk.size()), 1}) {
    for (;;) {
      const int sent = platform::send_some(sockfd, chunk.data(), piece);
      if (sent <= 0) break;
      queued += static_cast<std::size_t>(sent);
    }
  }
  platform::set_blocking(sockfd, true);
  return queued;
}

bool set_blocking(int sockfd, bool blocking) { return platform::set_blocking(sockfd, blocking); }

bool receives_without_blocking(int sockfd, int peer) {
  // Waiting data or a close would let the receive return at once in either mode and prove nothing.
  if (readable_within(sockfd, 0)) return false;
  std::mutex lock;
  std::condition_variable answered;
  bool done = false;
  std::thread unblocker([&] {
    std::unique_lock<std::mutex> hold(lock);
    if (!answered.wait_for(hold, std::chrono::seconds(2), [&] { return done; })) {
      const std::uint8_t byte = 0;
      write_all(peer, &byte, 1);
    }
  });
  unsigned char byte = 0;
  const bool would_block = platform::receive_some(sockfd, &byte, 1) == platform::kWouldBlock;
  {
    std::lock_guard<std::mutex> hold(lock);
    // Set under the lock, so the helper thread sees it even when the receive returns before its
    // wait begins, and sends no stray byte.
    done = true;
  }
  answered.notify_all();
  unblocker.join();
  return would_block;
}

int bound_port(int sockfd) { return platform::local_port(sockfd); }

PacedWriter::PacedWriter(int sockfd, Bytes bytes, std::size_t chunk,
                         std::chrono::milliseconds pause) {
  thread_ = std::thread([this, sockfd, bytes = std::move(bytes), chunk, pause] {
    bool ok = true;
    // Ten bytes with chunk 4 go out as 4, 4 and 2. chunk must be above zero, or the position would
    // never advance.
    for (std::size_t at = 0; at < bytes.size() && ok; at += chunk) {
      std::size_t count = std::min(chunk, bytes.size() - at);
      ok = write_all(sockfd, bytes.data() + at, count);
      std::this_thread::sleep_for(pause);
    }
    ok_ = ok;
  });
}

PacedWriter::~PacedWriter() {
  if (thread_.joinable()) thread_.join();
}

bool PacedWriter::finish() {
  // The join comes first because ok_ is a plain bool that the thread writes as its last step.
  if (thread_.joinable()) thread_.join();
  return ok_;
}

}  // namespace quv::test
