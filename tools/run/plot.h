// --plot: every recorded output over simulation time, a panel per axis of each component
// that has outputs (signal_axes.h), drawn by gnuplot from the run's CSV record into a PNG.
#pragma once

#include <string>

#include "run/scenario.h"

namespace quv::run {

// Writes the gnuplot script for the record's columns.
std::string plot_script(const Scenario &scenario, const std::string &csv, const std::string &png);
// Runs gnuplot on it; false (with gnuplot's message on standard error) when it fails.
bool draw_plot(const Scenario &scenario, const std::string &csv, const std::string &png);

}  // namespace quv::run
