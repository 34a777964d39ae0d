// The daemon's standard output: the listening line and one line per registration. Connection
// threads only queue their lines; one writer thread of the Output's own writes them, so that a
// standard output that blocks (a full pipe nobody reads, a terminal paused) never holds an
// acknowledgement. The queue is bounded: a line that finds it full is dropped and counted.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "quv/network.h"

namespace quv::registryd {

// The description as printed: printable ASCII kept, a backslash doubled, every other byte
// (control characters, DEL, bytes above 127) written as \xHH.
std::string printable_text(std::string_view text);

// "a.b.c.d:port" of an IPv4 socket address.
std::string format_peer(const QuvSocketAddress &peer);

class Output {
 public:
  // Lines waiting to be written at most; a line is at most about 1 KB.
  static constexpr std::size_t kQueueLines = 1024;
  // How long finish() lets the writer go on with what is queued.
  static constexpr std::chrono::milliseconds kFinishGrace{300};

  explicit Output(std::size_t queue_lines = kQueueLines);
  ~Output();  // finishes, when finish() was not called
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;

  // "quv-registryd listening on a.b.c.d:port".
  void listening(const std::string &address);
  // "<YYYY-MM-DD HH:MM:SS> <peer> <description>", local time of the call.
  void registration(const QuvSocketAddress &peer, std::string_view description);

  struct Ending {
    unsigned long long dropped = 0;  // lines never written: queue full, or left at the end
    bool writer_stuck = false;       // the writer is still inside a write that does not return
  };
  // Stops taking lines and lets the writer write what is queued, for at most grace. A writer
  // still writing then is left behind: its lines count as dropped, and the process must end
  // with platform::end_process_now, because a normal exit flushes standard output and would
  // wait for the very lock that the stuck writer holds.
  Ending finish(std::chrono::milliseconds grace = kFinishGrace);

 private:
  struct Queue;
  static void write_queued(const std::shared_ptr<Queue> &queue);
  void enqueue(std::string line);
  void enqueue_locked(std::string line);

  std::shared_ptr<Queue> queue_;  // shared with the writer, which may outlive the Output
  std::thread writer_;
};

}  // namespace quv::registryd
