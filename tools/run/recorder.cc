// Rows are built whole in memory and written with one call, then flushed.
#include "run/recorder.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quv::run {

Recorder::Recorder(const std::filesystem::path &path, const Scenario &scenario) {
  file_ = std::fopen(path.c_str(), "w");
  if (!file_)
    throw std::runtime_error("cannot write '" + path.string() + "': " + std::strerror(errno));
  std::string header = "time";
  for (const auto &component : scenario.components)
    for (const auto &output : component.outputs) header += "," + component.name + "." + output.name;
  header += "\n";
  std::fputs(header.c_str(), file_);
  std::fflush(file_);
}

Recorder::~Recorder() {
  if (file_) std::fclose(file_);
}

void Recorder::row(double time, const std::vector<std::vector<Value>> &outputs) {
  std::string line = format_csv_field(time);
  for (const auto &component : outputs)
    for (const auto &value : component) line += "," + format_csv_field(value);
  line += "\n";
  std::fputs(line.c_str(), file_);
  std::fflush(file_);
}

}  // namespace quv::run
