// The coupled step's variants, apart from any benchmark framework so that the Windows build
// measures them too: one process, two threads A and B, and one loopback connection per
// direction, as a controlling and a driven side have their output and input connections. A
// sends its record, B finds it and answers with its own, A finds the answer; step(time) runs
// one whole step on thread A. Each variant moves the same bytes (one data frame each way);
// the baseline is a raw blocking ping-pong with send and one recv loop per whole frame, and
// the floor is the same with both readers spinning on non-blocking recv calls. B is built
// last and stopped first by every variant.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "exchange_support.h"
#include "quv/quv.h"
#include "support/loopback.h"
#include "thread_pinning.h"

namespace quv::bench {

constexpr int kLookupTimeoutMs = 5000;

// Raw frames of the record's size echoed by B; Receive is the reading loop of both sides.
template <bool (*Receive)(int sockfd, std::uint8_t *bytes, int count)>
class RawPingPong {
 public:
  explicit RawPingPong(int values) : bytes_(frame_size(values)), frame_(bytes_, 0x5A) {
    peer_ = std::thread([this] {
      pin_to_side(Side::b);
      std::vector<std::uint8_t> echo(bytes_);
      while (Receive(links_.b_reads(), echo.data(), bytes_) &&
             write_all(links_.b_sends(), echo.data(), echo.size())) {
      }
    });
  }
  ~RawPingPong() {
    links_.close_a_sends();
    peer_.join();
  }
  bool step(double) {
    return write_all(links_.a_sends(), frame_.data(), frame_.size()) &&
           Receive(links_.a_reads(), frame_.data(), bytes_);
  }

 private:
  TwoLinks links_;
  int bytes_;
  std::vector<std::uint8_t> frame_;
  std::thread peer_;
};

// Two records of `values` dreals per side, each side's own.
class Records {
 public:
  explicit Records(int values)
      : types(dreal_list(values)),
        out(new_data(values, types.c_str(), 1)),
        in(new_data(values, types.c_str(), 1)) {}
  ~Records() {
    free_data(out, 1);
    free_data(in, 1);
  }
  Records(const Records &) = delete;
  Records &operator=(const Records &) = delete;
  std::string types;
  QuvData *out;
  QuvData *in;
};

// send_data and receive_data_blocking on both sides.
class LibraryBlocking {
 public:
  explicit LibraryBlocking(int values) : a_(values), b_(values) {
    peer_ = std::thread([this] {
      pin_to_side(Side::b);
      while (receive_data_blocking(links_.b_reads(), b_.in) && send_data(links_.b_sends(), b_.in)) {
      }
    });
  }
  ~LibraryBlocking() {
    links_.close_a_sends();
    peer_.join();
  }
  bool step(double time) {
    set_time(a_.out, time);
    return send_data(links_.a_sends(), a_.out) && receive_data_blocking(links_.a_reads(), a_.in);
  }

 private:
  TwoLinks links_;
  Records a_;
  Records b_;
  std::thread peer_;
};

// A data line on each side: each thread sends with send_data and finds the other's record
// with get_data_at_time on its own line. spin_us > 0 turns the low-latency mode on, on both.
// Links are the host's sockets (TwoLinks) or connections the library made (LibraryLinks).
template <class Links>
class DatalinesOver {
 public:
  DatalinesOver(int values, int spin_us)
      : a_(values),
        b_(values),
        line_a_(new_dataline(values, a_.types.c_str())),
        line_b_(new_dataline(values, b_.types.c_str())) {
    // B's receiver thread runs on B's side.
    bool ready_b = false;
    run_on_side_b([&] { ready_b = init_dataline(line_b_, links_.b_reads()) == 1; });
    ready_ = init_dataline(line_a_, links_.a_reads()) && ready_b;
    if (ready_ && spin_us > 0)
      ready_ =
          set_dataline_low_latency(line_a_, spin_us) && set_dataline_low_latency(line_b_, spin_us);
    peer_ = std::thread([this] {
      pin_to_side(Side::b);
      for (double time = 1; ready_; time += 1) {
        if (!get_data_at_time(line_b_, time, kLookupTimeoutMs, b_.in) || stopping_.load()) break;
        if (!send_data(links_.b_sends(), b_.in)) break;
      }
    });
  }
  ~DatalinesOver() {
    // B leaves after the lookup that this last record answers.
    stopping_.store(true);
    set_time(a_.out, last_time_ + 1);
    send_data(links_.a_sends(), a_.out);
    peer_.join();
    free_dataline(line_a_);
    free_dataline(line_b_);
  }
  bool step(double time) {
    last_time_ = time;
    set_time(a_.out, time);
    return ready_ && send_data(links_.a_sends(), a_.out) &&
           get_data_at_time(line_a_, time, kLookupTimeoutMs, a_.in);
  }

 private:
  Links links_;
  Records a_;
  Records b_;
  QuvDataline *line_a_;
  QuvDataline *line_b_;
  bool ready_ = false;
  double last_time_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread peer_;
};
using DatalinesBothSides = DatalinesOver<TwoLinks>;
using DatalinesOwnSockets = DatalinesOver<LibraryLinks>;

}  // namespace quv::bench
