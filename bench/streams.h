// Streaming, apart from any benchmark framework so that the Windows build measures it
// too: thread A sends records as fast as it can; on the other end a data line's receiver
// thread takes them in while nobody waits on the line. The baseline streams the same bytes
// through a reader thread that reads each whole frame with one blocking recv loop. One step is
// a batch of records, timed until the last of them has arrived, so that the figure is the
// rate the receiving end keeps up with. The data line is measured with no reader and with
// 1, 8 and 64 host threads waiting on it for a time that only the end of the round brings,
// as readers of other components' times wait beside a stream.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "exchange_support.h"
#include "quv/quv.h"
#include "support/loopback.h"
#include "thread_pinning.h"

namespace quv::bench {

// Both ends look for the batch's last record on the same schedule.
constexpr auto kArrivalPoll = std::chrono::microseconds(20);
constexpr auto kArrivalLimit = std::chrono::seconds(10);

template <class Arrived>
bool wait_for_arrival(Arrived &&arrived) {
  const auto give_up = std::chrono::steady_clock::now() + kArrivalLimit;
  while (!arrived()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(kArrivalPoll);
  }
  return true;
}

class RawStream {
 public:
  RawStream(int values, int batch, int /*readers*/)
      : bytes_(frame_size(values)), batch_(batch), frame_(bytes_, 0x5A) {
    reader_ = std::thread([this] {
      pin_to_side(Side::b);
      std::vector<std::uint8_t> frame(bytes_);
      while (receive_blocking(pair_.remote, frame.data(), bytes_))
        received_.fetch_add(1, std::memory_order_release);
    });
  }
  ~RawStream() {
    pair_.close_local();
    reader_.join();
  }
  bool step() {
    for (int i = 0; i < batch_; ++i)
      if (!write_all(pair_.local, frame_.data(), frame_.size())) return false;
    sent_ += batch_;
    return wait_for_arrival([this] { return received_.load(std::memory_order_acquire) >= sent_; });
  }

 private:
  SocketPair pair_;
  int bytes_;
  int batch_;
  std::vector<std::uint8_t> frame_;
  long long sent_ = 0;
  std::atomic<long long> received_{0};
  std::thread reader_;
};

// The time the waiting readers wait for: later than any streamed record.
constexpr double kReadersLeave = 1e12;
constexpr int kReaderWaitMs = 1000;

template <class Pair>
class DatalineStreamOver {
 public:
  DatalineStreamOver(int values, int batch, int readers)
      : batch_(batch),
        types_(dreal_list(values)),
        out_(new_data(values, types_.c_str(), 1)),
        in_(new_data(values, types_.c_str(), 1)),
        line_(new_dataline(values, types_.c_str())) {
    run_on_side_b([this] { ready_ = init_dataline(line_, pair_.remote) == 1; });
    for (int i = 0; i < readers && ready_; ++i)
      readers_.emplace_back([this, types = types_, values] {
        pin_to_side(Side::b);
        QuvData *record = new_data(values, types.c_str(), 1);
        while (!leaving_.load()) get_data_at_time(line_, kReadersLeave, kReaderWaitMs, record);
        free_data(record, 1);
      });
  }
  ~DatalineStreamOver() {
    leaving_.store(true);
    set_time(out_, kReadersLeave);
    send_data(pair_.local, out_);
    for (std::thread &reader : readers_) reader.join();
    free_dataline(line_);
    free_data(out_, 1);
    free_data(in_, 1);
  }
  bool step() {
    for (int i = 0; i < batch_; ++i) {
      set_time(out_, time_ += 1);
      if (!send_data(pair_.local, out_)) return false;
    }
    if (!ready_ ||
        !wait_for_arrival([this] { return dataline_contains_data_at_time(line_, time_); }))
      return false;
    // A lookup of a covered time lets the receiver purge what came before; it does not wait.
    return get_data_at_time(line_, time_, 0, in_) == 1;
  }

 private:
  Pair pair_;
  int batch_;
  std::string types_;
  QuvData *out_;
  QuvData *in_;
  QuvDataline *line_;
  bool ready_ = false;
  double time_ = 0;
  std::atomic<bool> leaving_{false};
  std::vector<std::thread> readers_;
};
using DatalineStream = DatalineStreamOver<SocketPair>;
// Over a connection the library made, as its connect and accept make a coupled program's.
using DatalineStreamOwnSockets = DatalineStreamOver<LibraryPair>;

}  // namespace quv::bench
