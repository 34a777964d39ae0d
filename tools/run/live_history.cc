// See live_history.h. Steps are counted from 0, so the rows kept at stride s are the
// multiples of s, and those kept after doubling are exactly every other one of them.
#include "run/live_history.h"

#include <algorithm>

namespace quv::run {

void LiveHistory::add(long step, std::string row) {
  if (rows_.size() >= capacity_) {
    stride_ *= 2;
    const long stride = stride_;
    rows_.erase(std::remove_if(rows_.begin(), rows_.end(),
                               [stride](const auto &kept) { return kept.first % stride != 0; }),
                rows_.end());
    if (!wants(step)) return;
  }
  rows_.emplace_back(step, std::move(row));
}

long LiveHistory::append_after(long after, std::string *out) const {
  auto from = std::upper_bound(rows_.begin(), rows_.end(), after,
                               [](long step, const auto &kept) { return step < kept.first; });
  long last = after;
  for (; from != rows_.end(); ++from) {
    *out += from->second;
    *out += ',';
    last = from->first;
  }
  return last;
}

}  // namespace quv::run
