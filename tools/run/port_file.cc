// The port file check. load_configuration says whether the four keys are there (and prints
// its own message on a bad line); the lines are then read again here only to name where each
// key stands, so that a count that does not match points at its line; check_configuration
// gives the reason for anything else the loader would take in silently.
#include "run/port_file.h"

#include <fstream>
#include <sstream>

#include "quv/data.h"

namespace quv::run {
namespace {

std::vector<std::string> split_commas(const std::string &list) {
  std::vector<std::string> pieces;
  std::stringstream stream(list);
  std::string piece;
  while (std::getline(stream, piece, ',')) pieces.push_back(piece);
  if (!list.empty() && list.back() == ',') pieces.emplace_back();
  return pieces;
}

Place line_of_key(const std::filesystem::path &path, const std::string &key) {
  std::ifstream file(path);
  std::string line;
  for (int number = 1; std::getline(file, line); ++number)
    if (line.rfind(key + "=", 0) == 0) return {path.string(), number, 1};
  return {path.string(), 0, 0};
}

std::vector<int> checked_types(const std::filesystem::path &path, const std::string &direction,
                               int declared, const std::string &list) {
  const Place number_place = line_of_key(path, direction + ".number");
  const Place types_place = line_of_key(path, direction + ".types");
  const auto names =
      declared == 0 && list.empty() ? std::vector<std::string>{} : split_commas(list);
  if (static_cast<int>(names.size()) != declared)
    throw ScenarioError(number_place, direction + ".number=" + std::to_string(declared) + " but " +
                                          direction + ".types lists " +
                                          std::to_string(names.size()) + " types");
  std::vector<int> types;
  for (const auto &name : names) {
    const int type = convert_string_to_kvt_types_enum(name.c_str());
    std::string fault;
    if (type == KVT_UNDEFINED) fault = "unknown type '";
    if (type == KVT_COMPLEX || type == KVT_DCOMPLEX)
      fault = "no storage, so no exchange, for type '";
    if (!fault.empty()) {
      fault.append(name).append("' in ").append(direction).append(".types");
      throw ScenarioError(types_place, fault);
    }
    types.push_back(type);
  }
  if (record_bytes(types) > kMaxRecordBytes)
    throw ScenarioError(types_place,
                        "the " + direction + " values take " + std::to_string(record_bytes(types)) +
                            " bytes; a record carries at most " + std::to_string(kMaxRecordBytes));
  return types;
}

}  // namespace

int record_bytes(const std::vector<int> &types) {
  int bytes = 0;
  for (const int type : types) bytes += sizeof_kvt_types(type);
  return bytes;
}

PortFile read_port_file(const std::filesystem::path &path, const Place &cited_at) {
  if (!std::filesystem::is_regular_file(path))
    throw ScenarioError(cited_at, "port file '" + path.string() + "' does not exist");
  std::int32_t in_number = 0, out_number = 0;
  char in_list[256] = {}, out_list[256] = {};
  // The library's own one-line reason names what the loader refused or would take in
  // silently (a missing key, a key with blanks, a last line without its line feed).
  char reason[512] = {};
  if (!load_configuration(path.string().c_str(), &in_number, in_list, &out_number, out_list)) {
    check_configuration(path.string().c_str(), reason, sizeof reason);
    throw ScenarioError(cited_at, "port file refused: " + std::string(reason));
  }
  PortFile ports;
  ports.in_list = in_list;
  ports.out_list = out_list;
  ports.in_types = checked_types(path, "in", in_number, ports.in_list);
  ports.out_types = checked_types(path, "out", out_number, ports.out_list);
  ports.in_place = line_of_key(path, "in.number");
  ports.out_place = line_of_key(path, "out.number");
  if (!check_configuration(path.string().c_str(), reason, sizeof reason))
    throw ScenarioError(cited_at, "port file refused: " + std::string(reason));
  return ports;
}

}  // namespace quv::run
