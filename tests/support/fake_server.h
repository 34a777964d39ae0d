// Fake servers for the controller's tests: the component at the far end of a QuvServer's
// control connection, over loopback. A thread of its own reads control frames, records each
// command with its arrival time and answers with an acknowledgement, or stays silent, or the
// connection is left unread with a full send buffer, or closed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "quv/network.h"
#include "support/loopback.h"

namespace quv::test {

using Clock = std::chrono::steady_clock;

struct ControlCommand {
  std::int32_t command;
  Clock::time_point arrived;
};

enum class FakeReply {
  ack,      // reads every command and answers it (after ack_delay)
  silent,   // reads every command and never answers
  blocked,  // never reads; the controller's send buffer is full, so a send waits and fails
  closed,   // the fake's end is closed: sends and reads on the connection fail
};

class FakeServer {
 public:
  explicit FakeServer(FakeReply reply = FakeReply::ack,
                      std::chrono::milliseconds ack_delay = std::chrono::milliseconds(0));
  ~FakeServer();
  FakeServer(const FakeServer &) = delete;
  FakeServer &operator=(const FakeServer &) = delete;

  // The record to register: its ctl_sockfd is the controller's end of the connection.
  QuvServer *server() { return &server_; }

  std::vector<ControlCommand> commands() const;
  std::vector<std::int32_t> codes() const;
  // Waits until at least count commands have arrived; whether they have within timeout.
  bool wait_for_commands(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Frames that were not a 12-byte control frame (two broadcasts interleaved, for one).
  int malformed() const;
  int acks_sent() const;
  // Whether bytes the fake sent are still waiting on the controller's end after timeout_ms:
  // an acknowledgement that the controller did not read.
  bool ack_left_unread(int timeout_ms = 100) const;

 private:
  void serve();

  FakeReply reply_;
  std::chrono::milliseconds ack_delay_;
  SocketPair pair_;
  QuvServer server_{};
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<ControlCommand> commands_;
  int malformed_ = 0;
  int acks_sent_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quv::test
