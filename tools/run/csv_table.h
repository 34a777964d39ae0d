// The signal table of a CSV player: a header "time,NAME,...", optionally a type row
// "type,dreal,integer,boolean,..." (a column without one is dreal), and rows of numbers in
// strictly increasing time; an integer column's values are whole, a boolean's 0 or 1. The
// player's outputs are its columns after time. Held (the default), each holds its row's value
// until the next row's time; linear, a dreal column goes straight from one row's value to the
// next (integer and boolean columns are held). Before the first row, the first row's values;
// after the last, the last's.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "run/place.h"
#include "run/value.h"

namespace quv::run {

struct CsvTable {
  std::vector<std::string> columns;       // output names, the time column left out
  std::vector<int> types;                 // KVT_DREAL, KVT_INTEGER or KVT_BOOLEAN, per column
  std::vector<double> times;              // one per row
  std::vector<std::vector<double>> rows;  // one value per column
  bool linear = false;                    // interpolation = "linear"
  // The values at time t into `values` (one per column, reusing its room).
  void values_at(double time, std::vector<Value> *values) const;
};

// The type that a type row or a declaration names ("dreal", "integer", "boolean"), or
// KVT_UNDEFINED.
int player_type(const std::string &name);

// Reads and checks the table; `declared` gives columns their types (beside or instead of a
// type row; `declared_at` is cited for a declared column the table lacks). Throws
// ScenarioError with the file's line and column.
CsvTable read_csv_table(const std::filesystem::path &path, const Place &cited_at,
                        const std::map<std::string, int> &declared = {},
                        const Place &declared_at = {});

}  // namespace quv::run
