// Connection handling of quv-registryd. Only the thread that serves a connection touches its
// socket. Every read is a bounded wait in slices of kWaitSliceUs followed by one receive, so a
// silent client, a client stalled mid-frame and a stop request all end the thread in bounded
// time. A frame is judged by its header alone before any payload is read: a length above the
// payload buffer is refused without waiting for the bytes it announces.
#include "registryd/connection.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>

#include "byte_order.h"
#include "platform/platform.h"

namespace quv::registryd {
namespace platform = quv::platform;
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kHeaderSize = QUV_FRAME_HEADER_SIZE;
constexpr int kShortestText = kHeaderSize + 1;  // an empty text and its NUL
constexpr int kLongestFrame = QUV_FRAME_MAX_LENGTH;
// After an error frame, bytes still in flight are read and dropped for a little while before
// the close: closing with unread bytes would reset the connection and could destroy the
// error frame on its way to the client.
constexpr auto kLingerQuiet = std::chrono::milliseconds(250);
constexpr auto kLingerLongest = std::chrono::milliseconds(1000);
// A client turned away is read without waiting, and at most this many bytes of it: a client
// that keeps sending cannot hold the accept loop.
constexpr int kTurnAwayDrain = 4 * kLongestFrame;

enum class Transfer { done, closed, late, stopped };

long long micros_until(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
}

Transfer read_exact(int sockfd, unsigned char *buffer, int count, Clock::time_point deadline,
                    const std::atomic<bool> &stop) {
  int have = 0;
  while (have < count) {
    if (stop.load(std::memory_order_relaxed)) return Transfer::stopped;
    const long long left = micros_until(deadline);
    if (left <= 0) return Transfer::late;
    if (!platform::wait_ready(sockfd, platform::Readiness::readable, std::min(left, kWaitSliceUs)))
      continue;
    const int received = platform::receive_some(sockfd, buffer + have, count - have);
    if (received <= 0) return Transfer::closed;
    have += received;
  }
  return Transfer::done;
}

// A client that reads nothing fills its receive window; the wait for room is bounded like
// every read, so such a client cannot hold its thread forever.
Transfer write_all(int sockfd, const unsigned char *bytes, int count, Clock::time_point deadline,
                   const std::atomic<bool> &stop) {
  int sent = 0;
  while (sent < count) {
    if (stop.load(std::memory_order_relaxed)) return Transfer::stopped;
    const long long left = micros_until(deadline);
    if (left <= 0) return Transfer::late;
    if (!platform::wait_ready(sockfd, platform::Readiness::writable, std::min(left, kWaitSliceUs)))
      continue;
    const int moved = platform::send_some(sockfd, bytes + sent, count - sent);
    if (moved <= 0) return Transfer::closed;
    sent += moved;
  }
  return Transfer::done;
}

void linger_and_close(int sockfd) {
  const auto deadline = Clock::now() + kLingerLongest;
  unsigned char sink[512];
  for (;;) {
    const auto quiet_end = std::min(deadline, Clock::now() + kLingerQuiet);
    const long long left = micros_until(quiet_end);
    if (left <= 0 || !platform::wait_ready(sockfd, platform::Readiness::readable, left)) break;
    if (platform::receive_some(sockfd, sink, static_cast<int>(sizeof(sink))) <= 0) break;
  }
  platform::close_socket(sockfd);
}

void send_error_frame(int sockfd, std::int32_t code, const std::atomic<bool> &stop) {
  unsigned char frame[12];
  put_le32(frame, 12);
  put_le32(frame + 4, FRAME_ERROR);
  put_le32(frame + 8, code);
  write_all(sockfd, frame, 12, Clock::now() + kLingerLongest, stop);
}

}  // namespace

void serve_connection(int sockfd, const QuvSocketAddress &peer, int idle_timeout_ms,
                      const std::atomic<bool> &stop, Output &output) {
  const auto idle = std::chrono::milliseconds(idle_timeout_ms);
  unsigned char frame[kLongestFrame];
  for (;;) {
    const auto deadline = Clock::now() + idle;
    if (read_exact(sockfd, frame, kHeaderSize, deadline, stop) != Transfer::done) break;
    const std::int32_t length = get_le32(frame);
    const std::int32_t type = get_le32(frame + 4);
    const bool header_valid =
        type == FRAME_SIMULATION && length >= kShortestText && length <= kLongestFrame;
    if (header_valid && read_exact(sockfd, frame + kHeaderSize, length - kHeaderSize, deadline,
                                   stop) != Transfer::done)
      break;
    if (!header_valid || frame[length - 1] != '\0') {
      send_error_frame(sockfd, kBadFrameCode, stop);
      linger_and_close(sockfd);
      return;
    }
    // The text ends at its first NUL; the frame's last byte is one.
    const char *text = reinterpret_cast<const char *>(frame + kHeaderSize);
    output.registration(peer, std::string_view(text, std::strlen(text)));
    unsigned char ack[kHeaderSize];
    put_le32(ack, kHeaderSize);
    put_le32(ack + 4, FRAME_ACK);
    if (write_all(sockfd, ack, kHeaderSize, Clock::now() + idle, stop) != Transfer::done) break;
  }
  platform::close_socket(sockfd);
}

void turn_away(int sockfd) {
  const std::atomic<bool> never_stop{false};
  send_error_frame(sockfd, kBusyCode, never_stop);
  // The accept loop runs this, so it cannot linger: it drops only what has already arrived
  // (a registration sent right after connecting, usually), which keeps the close orderly.
  unsigned char sink[512];
  for (int dropped = 0; dropped < kTurnAwayDrain;) {
    if (!platform::wait_ready(sockfd, platform::Readiness::readable, 0)) break;
    const int received = platform::receive_some(sockfd, sink, static_cast<int>(sizeof(sink)));
    if (received <= 0) break;
    dropped += received;
  }
  platform::close_socket(sockfd);
}

}  // namespace quv::registryd
