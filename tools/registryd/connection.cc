// Connection handling of quv-registryd. Only the thread that serves a connection touches its
// socket. Frames are read and written by the library's bounded frame reader and writer, with
// every wait cut into slices of kWaitSliceUs, so a silent client, a client stalled mid-frame
// and a stop request all end the thread in bounded time. A frame is judged by its header alone
// before any payload is read: a frame of another type or a length the daemon cannot take is
// refused without waiting for the bytes it announces.
#include "registryd/connection.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>

#include "platform/platform.h"
#include "wire/frame_io.h"

namespace quv::registryd {
namespace platform = quv::platform;
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kShortestText = QUV_FRAME_HEADER_SIZE + 1;  // an empty text and its NUL
// After an error frame, bytes still in flight are read and dropped for a little while before
// the close: closing with unread bytes would reset the connection and could destroy the
// error frame on its way to the client.
constexpr auto kLingerQuiet = std::chrono::milliseconds(250);
constexpr auto kLingerLongest = std::chrono::milliseconds(1000);
// A client turned away is read without waiting, and at most this many bytes of it: a client
// that keeps sending cannot hold the accept loop.
constexpr int kTurnAwayDrain = 4 * QUV_FRAME_MAX_LENGTH;

long long micros_until(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
}

bool stop_set(const void *stop) {
  return static_cast<const std::atomic<bool> *>(stop)->load(std::memory_order_relaxed);
}

wire::StopCheck stop_check(const std::atomic<bool> &stop) { return {stop_set, &stop}; }

bool registration_header(std::int32_t length, std::int32_t type) {
  return type == FRAME_SIMULATION && length >= kShortestText && length <= QUV_FRAME_MAX_LENGTH;
}

// A client that reads nothing fills its receive window; the wait for room is bounded like
// every read, so such a client cannot hold its thread forever.
bool send_frame_bytes(int sockfd, std::int32_t type, const void *payload, int payload_length,
                      Clock::time_point deadline, const std::atomic<bool> &stop) {
  unsigned char bytes[QUV_FRAME_MAX_LENGTH];
  const int length = wire::encode(type, payload, payload_length, bytes);
  wire::WriteLimits limits;
  limits.deadline = deadline;
  limits.slice_us = kWaitSliceUs;
  limits.stop = stop_check(stop);
  return wire::write_frame(sockfd, bytes, length, limits) == wire::WriteStatus::sent;
}

// A stop ends the linger too: its waits are slices like every other wait.
void linger_and_close(int sockfd, const std::atomic<bool> &stop) {
  const auto deadline = Clock::now() + kLingerLongest;
  auto quiet_end = std::min(deadline, Clock::now() + kLingerQuiet);
  unsigned char sink[512];
  for (;;) {
    const long long left = micros_until(quiet_end);
    if (left <= 0 || stop.load(std::memory_order_relaxed)) break;
    if (!platform::wait_ready(sockfd, platform::Readiness::readable, std::min(left, kWaitSliceUs)))
      continue;
    if (platform::receive_some(sockfd, sink, static_cast<int>(sizeof(sink))) <= 0) break;
    quiet_end = std::min(deadline, Clock::now() + kLingerQuiet);
  }
  platform::close_socket(sockfd);
}

void send_error_frame(int sockfd, std::int32_t code, const std::atomic<bool> &stop) {
  unsigned char payload[4];
  put_le32(payload, code);
  send_frame_bytes(sockfd, FRAME_ERROR, payload, 4, Clock::now() + kLingerLongest, stop);
}

}  // namespace

void serve_connection(int sockfd, const QuvSocketAddress &peer, int idle_timeout_ms,
                      const std::atomic<bool> &stop, Output &output) {
  const auto idle = std::chrono::milliseconds(idle_timeout_ms);
  wire::ExactFrameAssembler frame;
  wire::ReadLimits limits;
  // The whole frame must come within the idle time-out, and once begun within the frame time.
  limits.keep_partial = true;
  limits.slice_us = kWaitSliceUs;
  limits.stop = stop_check(stop);
  limits.header_ok = registration_header;
  for (;;) {
    limits.deadline = Clock::now() + idle;
    const wire::ReadStatus status = wire::read_frame(sockfd, frame, limits);
    if (status != wire::ReadStatus::frame && status != wire::ReadStatus::refused) break;
    const bool valid =
        status == wire::ReadStatus::frame && frame.payload()[frame.payload_length() - 1] == '\0';
    if (!valid) {
      send_error_frame(sockfd, kBadFrameCode, stop);
      linger_and_close(sockfd, stop);
      return;
    }
    // The text ends at its first NUL; the frame's last byte is one.
    const char *text = reinterpret_cast<const char *>(frame.payload());
    output.registration(peer, std::string_view(text, std::strlen(text)));
    frame.reset();
    if (!send_frame_bytes(sockfd, FRAME_ACK, nullptr, 0, Clock::now() + idle, stop)) break;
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
