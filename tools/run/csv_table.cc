// Reading a player's table: fields cut at commas (no quoting: the table holds numbers only,
// names in the header and types in the type row), numbers parsed whole. Column numbers in messages
// count characters from 1 at the start of the field.
#include "run/csv_table.h"

#include <algorithm>
#include <charconv>
#include <cmath>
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

void CsvTable::values_at(double time, std::vector<Value> *values) const {
  // The first row whose time is later than t (within the time tolerance), then one back.
  const auto later = std::upper_bound(times.begin(), times.end(), time + QUV_TIME_TOLERANCE);
  const auto row =
      static_cast<std::size_t>(later == times.begin() ? 0 : (later - times.begin()) - 1);
  values->resize(columns.size());
  const bool between = linear && later != times.begin() && later != times.end();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    double value = rows[row][i];
    if (between && types[i] == KVT_DREAL) {
      const double share = (time - times[row]) / (times[row + 1] - times[row]);
      value += share * (rows[row + 1][i] - value);
    }
    (*values)[i] = value;
  }
}

int player_type(const std::string &name) {
  if (name == "dreal") return KVT_DREAL;
  if (name == "integer") return KVT_INTEGER;
  if (name == "boolean") return KVT_BOOLEAN;
  return KVT_UNDEFINED;
}

CsvTable read_csv_table(const std::filesystem::path &path, const Place &cited_at,
                        const std::map<std::string, int> &declared, const Place &declared_at) {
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
  table.types.assign(table.columns.size(), KVT_DREAL);
  for (const auto &[column, type] : declared) {
    const auto at = std::find(table.columns.begin(), table.columns.end(), column);
    if (at == table.columns.end())
      throw ScenarioError(declared_at, "the CSV file has no column '" + column + "'");
    table.types[static_cast<std::size_t>(at - table.columns.begin())] = type;
  }
  bool first_row = true;
  while (std::getline(file, line)) {
    ++number;
    if (trimmed(line).empty()) continue;
    const auto fields = split_fields(line);
    if (first_row && trimmed(fields[0].text) == "type") {  // the type row
      if (fields.size() != header.size())
        throw ScenarioError({name, number, 1}, "the type row has " + std::to_string(fields.size()) +
                                                   " fields, the header " +
                                                   std::to_string(header.size()));
      for (std::size_t i = 1; i < fields.size(); ++i) {
        const int type = player_type(trimmed(fields[i].text));
        if (type == KVT_UNDEFINED)
          throw ScenarioError(
              {name, number, fields[i].column},
              "'" + trimmed(fields[i].text) + "' is no player type (dreal, integer or boolean)");
        if (!declared.count(table.columns[i - 1])) table.types[i - 1] = type;
      }
      first_row = false;
      continue;
    }
    first_row = false;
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
    for (std::size_t i = 1; i < values.size(); ++i) {
      const int type = table.types[i - 1];
      const double value = values[i];
      if ((type == KVT_INTEGER && value != std::floor(value)) ||
          (type == KVT_BOOLEAN && value != 0 && value != 1))
        throw ScenarioError({name, number, fields[i].column},
                            "'" + trimmed(fields[i].text) + "' is not " +
                                (type == KVT_INTEGER ? "a whole number" : "0 or 1") + " (column " +
                                table.columns[i - 1] + " is " +
                                (type == KVT_INTEGER ? "integer" : "boolean") + ")");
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
