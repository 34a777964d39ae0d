// Where a system's files are: an .ssp package (a zip archive, unpacked into the run's
// directory with the FMU archives' guards), a directory that holds a package unpacked, or a
// lone .ssd file with its files beside it. A file the system names by a relative reference
// is the package's own entry, else a file relative to the directory the package is in (FMUs
// kept beside the package). Main's thread only, while the scenario is loaded.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "run/place.h"

namespace quv::run {

// The name of a package's system description, at the package's top.
inline constexpr const char *kSystemDescription = "SystemStructure.ssd";

// Whether the file is a system rather than a scenario: an .ssp or .ssd file, or a directory
// with a SystemStructure.ssd at its top.
bool is_system_path(const std::filesystem::path &path);

class SystemPackage {
 public:
  // Opens the system at `path` (an .ssp package is unpacked into `unpack_into`); a
  // ScenarioError at `named_at` when it is none or cannot be unpacked.
  SystemPackage(const std::filesystem::path &path, const Place &named_at,
                const std::filesystem::path &unpack_into);

  // The system description: SystemStructure.ssd, or the lone .ssd file.
  const std::filesystem::path &description() const { return description_; }
  // The name a place gives one of the system's files: inside a package PACKAGE.ssp/NAME, beside
  // it its path.
  std::string shown(const std::filesystem::path &file) const;
  // The file a relative reference names: the package's own, or one beside the package;
  // nullopt when neither exists, or when the reference is no relative one ("file:", "http:").
  std::optional<std::filesystem::path> find(const std::string &reference) const;

 private:
  std::filesystem::path root_;        // where the package's files are
  std::filesystem::path shown_root_;  // what places call root_
  std::filesystem::path beside_;      // the directory that holds the package
  std::filesystem::path description_;
};

}  // namespace quv::run
