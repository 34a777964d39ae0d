// The run's CSV record (--out): a header "time,COMPONENT.VARIABLE,..." with every output of
// every component in scenario order, then one row per step, flushed as it is written so
// that a run that fails keeps every complete step. Main thread only.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "run/scenario.h"

namespace quv::run {

class Recorder {
 public:
  // Opens and writes the header; throws std::runtime_error when the file cannot be written.
  Recorder(const std::filesystem::path &path, const Scenario &scenario);
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;
  ~Recorder();

  // One row: the time, then outputs[component][variable] in order.
  void row(double time, const std::vector<std::vector<Value>> &outputs);

 private:
  std::FILE *file_ = nullptr;
};

}  // namespace quv::run
