// Reading a player's table: fields cut at commas (no quoting: the table holds numbers only,
// names in the header), numbers parsed whole. Column numbers in messages count characters
// from 1 at the start of the field.
#include "run/csv_table.h"

#include <algorithm>
#include <charconv>
#include <fstream>

#include "quv/dataline.h"

namespace quv::run {
namespace {

struct Field {
  std::string text;
  int column;
};

std::vector<Field> split_fields(const std::string &line) {
  std::vector<Field> fields;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = line.find(',', begin);
    fields.push_back({line.substr(begin, end - begin), static_cast<int>(begin) + 1});
    if (end == std::string::npos) return fields;
    begin = end + 1;
  }
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
  const auto first = text.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : text.substr(first);
}

}  // namespace

const std::vector<double> &CsvTable::at(double time) const {
  // The first row whose time is later than t (within the time tolerance), then one back.
  auto later = std::upper_bound(times.begin(), times.end(), time + QUV_TIME_TOLERANCE);
  const auto row = later == times.begin() ? 0 : (later - times.begin()) - 1;
  return rows[static_cast<std::size_t>(row)];
}

CsvTable read_csv_table(const std::filesystem::path &path, const Place &cited_at) {
  std::ifstream file(path);
  if (!std::filesystem::is_regular_file(path) || !file)
    throw ScenarioError(cited_at, "CSV file '" + path.string() + "' does not exist");
  const std::string name = path.string();
  CsvTable table;
  std::string line;
  int number = 0;
  if (!std::getline(file, line)) throw ScenarioError({name, 1, 1}, "the CSV file is empty");
  ++number;
  const auto header = split_fields(line);
  if (trimmed(header[0].text) != "time")
    throw ScenarioError({name, 1, 1}, "the first column must be 'time'");
  for (std::size_t i = 1; i < header.size(); ++i) {
    const std::string column = trimmed(header[i].text);
    if (column.empty() || column.find('.') != std::string::npos ||
        std::find(table.columns.begin(), table.columns.end(), column) != table.columns.end())
      throw ScenarioError({name, 1, header[i].column},
                          "column name '" + column + "' is empty, has a '.', or is used twice");
    table.columns.push_back(column);
  }
  while (std::getline(file, line)) {
    ++number;
    if (trimmed(line).empty()) continue;
    const auto fields = split_fields(line);
    if (fields.size() != header.size())
      throw ScenarioError({name, number, 1}, "the row has " + std::to_string(fields.size()) +
                                                 " fields, the header " +
                                                 std::to_string(header.size()));
    std::vector<double> values;
    for (const auto &field : fields) {
      const std::string text = trimmed(field.text);
      double value = 0;
      const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
      if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size())
        throw ScenarioError({name, number, field.column}, "'" + text + "' is not a number");
      values.push_back(value);
    }
    if (!table.times.empty() && values[0] <= table.times.back())
      throw ScenarioError({name, number, 1}, "time does not increase from the row before");
    table.times.push_back(values[0]);
    values.erase(values.begin());
    table.rows.push_back(std::move(values));
  }
  if (table.rows.empty()) throw ScenarioError({name, number, 1}, "the CSV file has no rows");
  return table;
}

}  // namespace quv::run
