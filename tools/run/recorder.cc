// The writer thread sleeps until a row comes, lets rows collect for kFlushInterval (or until
// kBatchBytes have), then takes the whole buffer under lock_ (a swap: both buffers keep their
// room, so nothing is allocated once they have grown) and writes it with lock_ released, so
// adding a row waits for the disk only when kMostPendingBytes are still unwritten, and then
// for kMostHoldBack at most.
// write_lock_ orders the writer's writes with flush() and the last one.
// The file is kept from children (host.h): no component inherits it.
#include "run/recorder.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "run/host.h"
#include "run/live_server.h"
#include "run/progress.h"

namespace quv::run {
namespace {

// A column name as RFC 4180 has it: as it is, or quoted (its quotes doubled) when it holds a
// comma, a quote or a line break, which would otherwise make more fields than the rows have.
std::string csv_name_field(const std::string &name) {
  if (name.find_first_of(",\"\r\n") == std::string::npos) return name;
  std::string field;
  append_csv_field(&field, name);
  return field;
}

// Writes all of text; the errno of a failed write, or 0.
int write_all(int fd, const std::string &text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t count = write(fd, text.data() + done, text.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return errno;
    done += static_cast<std::size_t>(count);
  }
  return 0;
}

}  // namespace

Recorder::Recorder(const std::filesystem::path &path, const Scenario &scenario, LiveServer *live)
    : path_(path.string()), live_(live) {
  if (path.empty()) return;
  fd_ = host::create_record_file(path);
  if (fd_ < 0) throw std::runtime_error("cannot write '" + path_ + "': " + std::strerror(errno));
  std::string header = "time";
  for (const auto &component : scenario.components)
    for (const auto &output : component.outputs) {
      if (output.recorded) header += "," + csv_name_field(component.name + "." + output.name);
      recorded_.push_back(output.recorded ? 1 : 0);
    }
  header += "\n";
  write_error_ = write_all(fd_, header);
  writer_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      if (stopping_) return;
      wake_.wait_for(lock, kFlushInterval,
                     [this] { return stopping_ || pending_.size() >= kBatchBytes; });
      lock.unlock();
      write_rows();
      lock.lock();
    }
  });
}

Recorder::~Recorder() {
  if (fd_ < 0) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();
  write_rows();
  if (write_error_ != 0)
    std::fprintf(stderr, "quv-run: writing the record '%s' failed: %s\n", path_.c_str(),
                 std::strerror(write_error_));
  close(fd_);
}

void Recorder::add(long step, double time, const std::vector<std::vector<Value>> &outputs) {
  const Row row{step, time, outputs};
  if (fd_ >= 0) {
    row_size_ = 0;
    put_number(time);
    std::size_t column = 0;
    for (const auto &component : outputs) {
      for (const auto &value : component) {
        if (!recorded_[column++]) continue;
        put(',');
        if (const double *number = std::get_if<double>(&value)) {
          put_number(*number);
        } else {
          field_.clear();
          append_csv_field(&field_, value);
          make_room(field_.size());
          std::memcpy(row_.data() + row_size_, field_.data(), field_.size());
          row_size_ += field_.size();
        }
      }
    }
    put('\n');
    bool wake = false;
    {
      std::unique_lock<std::mutex> lock(lock_);
      // Bounded, so that a run held back by a stalled file still sees its stop request; only
      // where the room is short, as a wait reads the clock first (a tiny FMU's step again).
      if (pending_.size() >= kMostPendingBytes)
        room_.wait_for(lock, kMostHoldBack, [this] { return pending_.size() < kMostPendingBytes; });
      const std::size_t before = pending_.size();
      pending_.append(row_.data(), row_size_);
      wake = before == 0 || (before < kBatchBytes && pending_.size() >= kBatchBytes);
    }
    if (wake) wake_.notify_one();
  }
  if (live_) live_->add_row(row.step, row.time, row.outputs);
  if (progress_) progress_->update(row);
}

void Recorder::make_room(std::size_t bytes) {
  if (row_.size() - row_size_ < bytes) row_.resize(2 * row_.size() + bytes);
}

void Recorder::put_number(double number) {
  make_room(kNumberRoom);
  char *end = std::to_chars(row_.data() + row_size_, row_.data() + row_.size(), number).ptr;
  row_size_ = static_cast<std::size_t>(end - row_.data());
}

void Recorder::flush() {
  if (fd_ >= 0) write_rows();
}

void Recorder::write_rows() {
  std::lock_guard<std::mutex> writing(write_lock_);
  {
    std::lock_guard<std::mutex> guard(lock_);
    writing_.swap(pending_);
  }
  room_.notify_one();
  if (writing_.empty()) return;
  const int error = write_all(fd_, writing_);
  if (write_error_ == 0) write_error_ = error;
  writing_.clear();
}

}  // namespace quv::run
