/*
 * Plays the far end of a control connection inside the test program. The constructor puts the
 * local end of a socket pair into the QuvServer record and then, by reply mode, starts a reading
 * thread, fills the send buffer or closes the remote end. The thread turns frames into recorded
 * commands and counters under one mutex and signals a condition variable on which tests wait. The
 * destructor joins the thread before the sockets are closed.
 */
#include "support/fake_server.h"

#include "support/network_peer.h"

namespace quv::test {
namespace {

// The test peer decodes the wire on its own, so that a fault of the library's codec shows.
std::int32_t read_le32(const std::uint8_t *bytes) {
  return static_cast<std::int32_t>(std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                                   std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24);
}

}  // namespace

namespace {

constexpr std::int32_t kControlFrameLength = 12;

}  // namespace

FakeServer::FakeServer(FakeReply reply, std::chrono::milliseconds ack_delay)
    : reply_(reply), ack_delay_(ack_delay) {
  server_.port = 0;
  server_.sockfd = -1;
  server_.in_sockfd = -1;
  server_.out_sockfd = -1;
  server_.ctl_sockfd = pair_.local;
  switch (reply_) {
    case FakeReply::ack:
    case FakeReply::silent:
      thread_ = std::thread([this] { serve(); });
      break;
    case FakeReply::blocked:
      // Filled from the controller's end, since that socket's sends must find no room; no thread
      // runs in this mode, so nothing drains the bytes.
      fill_send_buffer(pair_.local);
      break;
    case FakeReply::closed:
      pair_.close_remote();
      break;
  }
}

FakeServer::~FakeServer() {
  // The flag is looked at between frames, so the join can last one 20 ms poll, or longer while a
  // begun frame or a delayed answer is finished.
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

void FakeServer::serve() {
  while (!stop_.load()) {
    if (!readable_within(pair_.remote, 20)) continue;
    const Bytes header = read_exactly(pair_.remote, 8, 2000);
    if (header.size() < 8) return;  // closed by the controller's side
    const std::int32_t length = read_le32(header.data());
    const std::int32_t type = read_le32(header.data() + 4);
    const bool control = length == kControlFrameLength && type == FRAME_CONTROL;
    Bytes payload;
    // A control frame of length 12 leaves 12 - 8 = 4 payload bytes, the command code. A length
    // outside this range reads no payload, and the frame counts as malformed.
    if (length > 8 && length <= QUV_FRAME_MAX_LENGTH)
      payload = read_exactly(pair_.remote, static_cast<std::size_t>(length - 8), 2000);
    const auto arrived = Clock::now();
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (!control || payload.size() < 4)
        ++malformed_;
      else
        commands_.push_back({read_le32(payload.data()), arrived});
    }
    arrived_.notify_all();
    if (!control || reply_ != FakeReply::ack) continue;
    // Slept without the mutex, so tests can read the recorded commands while the answer is still
    // due.
    if (ack_delay_.count() > 0) std::this_thread::sleep_for(ack_delay_);
    // Counted under the lock with the write: once the controller has read an answer, the
    // count includes it.
    std::lock_guard<std::mutex> hold(mutex_);
    if (write_all(pair_.remote, le32({8, FRAME_ACK}))) ++acks_sent_;
  }
}

std::vector<ControlCommand> FakeServer::commands() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return commands_;
}

std::vector<std::int32_t> FakeServer::codes() const {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::int32_t> codes;
  for (const ControlCommand &command : commands_) codes.push_back(command.command);
  return codes;
}

bool FakeServer::wait_for_commands(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> hold(mutex_);
  return arrived_.wait_for(hold, timeout, [&] { return commands_.size() >= count; });
}

int FakeServer::malformed() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return malformed_;
}

int FakeServer::acks_sent() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return acks_sent_;
}

bool FakeServer::ack_left_unread(int timeout_ms) const {
  return readable_within(pair_.local, timeout_ms);
}

}  // namespace quv::test
