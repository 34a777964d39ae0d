// The run's rows: the recorder takes each step's outputs once and hands the same row to the
// CSV record (--out), the progress line and the live page. The record is a header
// "time,COMPONENT.VARIABLE,..." with every output of every component in scenario order, then
// one row per step. Rows collect in a buffer that a writer thread of the recorder's own writes
// out at most 100 ms after the first of them came (at once when a megabyte has collected),
// and at the end (also after a failure or a stop signal), so a run that dies outright loses
// at most its last 100 ms of rows. A disk slower than the run holds the run back once 16 MB
// wait (each row then waits up to 250 ms for room), rather than the buffer growing. The main
// thread adds rows; the writer thread only writes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "run/row.h"
#include "run/scenario.h"

namespace quv::run {

class LiveServer;
class Progress;

class Recorder {
 public:
  // Rows are written out at most this long after they came,
  static constexpr std::chrono::milliseconds kFlushInterval{100};
  // or as soon as this much has collected;
  static constexpr std::size_t kBatchBytes = std::size_t{1} << 20;
  // and adding a row waits, up to kMostHoldBack, while this much waits to be written.
  static constexpr std::size_t kMostPendingBytes = std::size_t{16} << 20;
  static constexpr std::chrono::milliseconds kMostHoldBack{250};

  // Opens `path` and writes the header; an empty path records nothing and only hands the rows
  // on. `live` (or null) gets every row. Throws std::runtime_error when the file cannot be
  // written.
  Recorder(const std::filesystem::path &path, const Scenario &scenario, LiveServer *live);
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;
  // Writes every row still in the buffer and closes the file.
  ~Recorder();

  // The progress line that is told of every row from now on (or null).
  void show_progress(Progress *progress) { progress_ = progress; }
  // Step k's row: the time, then outputs[component][variable] in order. Allocates nothing
  // once the buffers have grown to a row's size.
  void add(long step, double time, const std::vector<std::vector<Value>> &outputs);
  // Writes every row added so far.
  void flush();

 private:
  void write_rows();

  int fd_ = -1;
  std::string path_;
  LiveServer *live_;
  Progress *progress_ = nullptr;
  // Room for one number, in the shortest form (24 characters at most).
  static constexpr std::size_t kNumberRoom = 32;
  void make_room(std::size_t bytes);
  void put(char c) {
    make_room(1);
    row_[row_size_++] = c;
  }
  void put_number(double number);

  // The row being formatted, the main thread's: its first row_size_ bytes. A buffer of its
  // own rather than a string, so that a number is formatted straight into it (a string has
  // no room past its size to write into, and a copy of each number cost a tenth of a tiny
  // FMU's step); field_ holds a text or bytes field on its way in.
  std::vector<char> row_;
  std::size_t row_size_ = 0;
  std::string field_;
  // Per output of every component in order: whether it is a column (a char, not a bool: a
  // row reads each, and a byte is read at once where a bit is taken out of a word).
  std::vector<char> recorded_;

  std::mutex lock_;               // guards pending_ and stopping_
  std::condition_variable wake_;  // the writer's: rows came, or the end
  std::condition_variable room_;  // the main thread's: the writer took the rows
  std::string pending_;           // whole rows not written yet
  bool stopping_ = false;

  std::mutex write_lock_;  // held while rows are written, so they go out in order
  std::string writing_;    // the rows being written (write_lock_)
  int write_error_ = 0;    // the first failed write's errno (write_lock_)
  std::thread writer_;
};

}  // namespace quv::run
