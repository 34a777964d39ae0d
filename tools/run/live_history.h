// The rows that the live page is given, kept to a bounded number however long the run: every
// step's row is offered, and one of every `stride` steps is kept. When the kept rows reach
// the capacity, every other one goes and the stride doubles, so the rows stay spread evenly
// over the run so far and memory stays flat. The live server's lock guards it.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace quv::run {

class LiveHistory {
 public:
  explicit LiveHistory(std::size_t capacity) : capacity_(capacity < 2 ? 2 : capacity) {}

  // Whether the row of this step is kept (steps come in increasing order from 0).
  bool wants(long step) const { return step % stride_ == 0; }
  // Keeps the row (a JSON array's text) of a step that wants() took.
  void add(long step, std::string row);
  // Appends to `out` the rows of the steps after `after`, each followed by a comma; returns
  // the last step appended, or `after` when there is none.
  long append_after(long after, std::string *out) const;

  std::size_t size() const { return rows_.size(); }
  std::size_t capacity() const { return capacity_; }
  long last_step() const { return rows_.empty() ? -1 : rows_.back().first; }

 private:
  std::size_t capacity_;
  long stride_ = 1;
  std::vector<std::pair<long, std::string>> rows_;  // in increasing step order
};

}  // namespace quv::run
