// Reads fuzzed bytes as an SSP system's description, system.ssd, in a directory of its own
// beside an empty m.fmu and a parameter set p.ssv that its sources may name. The system is
// either refused with a reason at a place in one of its files, or read into TOML that parses,
// with a place for every line; nothing else may happen.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <toml++/toml.h>

#include "run/ssp_system.h"

namespace {

std::filesystem::path directory;

void remove_directory() {
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

void make_directory() {
  directory = std::filesystem::temp_directory_path() /
              ("quv_system_fuzz_" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(directory);
  std::atexit(remove_directory);
  std::ofstream(directory / "m.fmu") << "";
  std::ofstream(directory / "p.ssv")
      << "<ssv:ParameterSet version=\"1.0\" name=\"p\" "
         "xmlns:ssv=\"http://ssp-standard.org/SSP1/SystemStructureParameterValues\">"
         "<ssv:Parameters><ssv:Parameter name=\"gain\"><ssv:Real value=\"2\"/></ssv:Parameter>"
         "</ssv:Parameters></ssv:ParameterSet>\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
  if (directory.empty()) make_directory();
  std::ofstream(directory / "system.ssd", std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes), static_cast<std::streamsize>(size));
  try {
    const auto system =
        quv::run::read_system(directory / "system.ssd", {"fuzz"}, directory / "unpacked");
    std::size_t lines = 0;
    for (const char c : system.text) lines += c == '\n';
    if (lines != system.places.size()) std::abort();
    for (const auto &place : system.places)
      if (place.file.empty() || place.line <= 0) std::abort();
    (void)toml::parse(std::string_view(system.text), std::string_view("system"));
  } catch (const quv::run::ScenarioError &refused) {
    if (refused.place().file.empty() || *refused.what() == '\0') std::abort();
  } catch (const toml::parse_error &) {
    std::abort();  // the system was read into TOML that does not parse
  }
  return 0;
}
