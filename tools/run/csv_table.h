// The signal table of a CSV player: a header "time,NAME,..." and rows of numbers in strictly
// increasing time. The player's outputs are its columns after time; each holds its row's
// value until the next row's time (before the first row, the first row's values).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "run/place.h"

namespace quv::run {

struct CsvTable {
  std::vector<std::string> columns;       // output names, the time column left out
  std::vector<double> times;              // one per row
  std::vector<std::vector<double>> rows;  // one value per column
  // The values in force at time t (the row of the latest time not after t).
  const std::vector<double> &at(double time) const;
};

// Reads and checks the table; throws ScenarioError with the file's line and column.
CsvTable read_csv_table(const std::filesystem::path &path, const Place &cited_at);

}  // namespace quv::run
