// A system of the System Structure and Parameterization format read into the scenario it
// stands for: its FMU components with the values its parameter bindings give them, its
// connections, and the times of its default experiment and its fixed step. What the runner
// cannot mean (a nested system, a signal dictionary, a unit conversion, a transformation
// beyond the identity, a component that is no FMU, ...) is refused with the element and its
// place. Main's thread only, while the scenario is loaded.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "run/place.h"

namespace quv::run {

// The scenario as TOML text that the scenario loader reads as it reads a file, and the place
// in the system's files that each of its lines comes from.
struct SystemScenario {
  std::string text;
  std::vector<Place> places;  // places[i] for line i + 1 of text
};

// Reads the system at `path` (see ssp_package.h), named at `named_at`; an .ssp package is
// unpacked into `unpack_into`. Throws ScenarioError at the place of the first fault.
SystemScenario read_system(const std::filesystem::path &path, const Place &named_at,
                           const std::filesystem::path &unpack_into);

}  // namespace quv::run
