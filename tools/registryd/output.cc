// Output lines of quv-registryd. Lines go into a bounded queue under its lock and are written
// in order by the writer thread, each with one fwrite and a flush, so lines never interleave
// and a reader of a pipe sees each one as soon as it is written.
//
// The writer's write blocks when standard output does. It is not made non-blocking, because
// O_NONBLOCK belongs to the open file, which the daemon shares with whoever started it (a
// shell's terminal keeps it after the daemon is gone), and a write can block on a terminal
// that poll calls writable. Instead nothing waits for the writer: connections queue and
// return, and at the stop the main thread waits a short grace for it and then ends the
// process without it (see Output::finish). The writer keeps the stop signals off itself, so
// their handler never cuts a write short (stdio would then lose the rest of its buffer).
#include "registryd/output.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>

#include "platform/tool_support.h"

namespace quv::registryd {

struct Output::Queue {
  explicit Queue(std::size_t capacity) : capacity(capacity) {}
  const std::size_t capacity;
  std::mutex lock;  // guards everything below; also serialises std::localtime
  std::condition_variable wake_writer;
  std::condition_variable writer_ended;
  std::deque<std::string> lines;  // each with its newline
  unsigned long long dropped = 0;
  bool closing = false;    // finish() began: no more lines are taken
  bool abandoned = false;  // finish() gave up on the writer: it writes nothing more
  bool writing = false;    // the writer holds a line that is not written yet
  bool ended = false;
};

void Output::write_queued(const std::shared_ptr<Queue> &queue) {
  platform::keep_stop_signals_off_this_thread();
  std::unique_lock<std::mutex> guard(queue->lock);
  for (;;) {
    queue->wake_writer.wait(guard, [&] { return !queue->lines.empty() || queue->closing; });
    if (queue->abandoned || queue->lines.empty()) break;
    const std::string line = std::move(queue->lines.front());
    queue->lines.pop_front();
    queue->writing = true;
    guard.unlock();
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    guard.lock();
    queue->writing = false;
  }
  queue->ended = true;
  queue->writer_ended.notify_all();
}

std::string printable_text(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string printed;
  printed.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      printed += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7F) {
      printed += c;
    } else {
      printed += "\\x";
      printed += kHex[byte >> 4];
      printed += kHex[byte & 0xF];
    }
  }
  return printed;
}

std::string format_peer(const QuvSocketAddress &peer) {
  // Both fields are in network byte order: the bytes in memory are already in reading order.
  unsigned char address[4];
  unsigned char port[2];
  std::memcpy(address, &peer.address, sizeof(address));
  std::memcpy(port, &peer.port, sizeof(port));
  char text[32];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u:%u", address[0], address[1], address[2],
                address[3], static_cast<unsigned>(port[0] << 8 | port[1]));
  return text;
}

Output::Output(std::size_t queue_lines) : queue_(std::make_shared<Queue>(queue_lines)) {
  writer_ = std::thread(write_queued, queue_);
}

Output::~Output() {
  if (writer_.joinable()) finish();
}

void Output::listening(const std::string &address) {
  enqueue("quv-registryd listening on " + address + "\n");
}

void Output::registration(const QuvSocketAddress &peer, std::string_view description) {
  const std::string text = format_peer(peer) + " " + printable_text(description) + "\n";
  const std::time_t now = std::time(nullptr);
  char stamp[32] = "0000-00-00 00:00:00";
  // Stamped and queued under one hold of the lock, so the lines keep the order of their times.
  std::lock_guard<std::mutex> guard(queue_->lock);
  if (const std::tm *local = std::localtime(&now))
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", local);
  enqueue_locked(std::string(stamp) + " " + text);
}

void Output::enqueue(std::string line) {
  std::lock_guard<std::mutex> guard(queue_->lock);
  enqueue_locked(std::move(line));
}

void Output::enqueue_locked(std::string line) {
  if (queue_->closing || queue_->lines.size() >= queue_->capacity) {
    ++queue_->dropped;
    return;
  }
  queue_->lines.push_back(std::move(line));
  queue_->wake_writer.notify_one();
}

Output::Ending Output::finish(std::chrono::milliseconds grace) {
  Ending ending;
  {
    std::unique_lock<std::mutex> guard(queue_->lock);
    queue_->closing = true;
    queue_->wake_writer.notify_one();
    if (!queue_->writer_ended.wait_for(guard, grace, [&] { return queue_->ended; })) {
      queue_->abandoned = true;
      queue_->dropped += queue_->lines.size() + (queue_->writing ? 1 : 0);
      queue_->lines.clear();
      ending.writer_stuck = true;
    }
    ending.dropped = queue_->dropped;
  }
  if (ending.writer_stuck)
    writer_.detach();  // it keeps the queue alive through its own share
  else
    writer_.join();
  return ending;
}

}  // namespace quv::registryd
