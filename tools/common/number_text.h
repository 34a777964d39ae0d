// Numbers as the tools write them: exactly where a value is read back (records, the time of
// a failed FMU call), rounded where a person reads a time (status and progress lines).
#pragma once

#include <string>

namespace quv::tools {

// The shortest text that reads back as the same double, as the CSV record writes numbers:
// 0.1 is "0.1", 1e300 is "1e+300".
std::string exact_number(double value);

// A simulation time for a person: rounded to 12 significant digits, so that a time made
// from steps reads as the time it stands for (0.30000000000000004 as "0.3").
std::string readable_time(double seconds);

}  // namespace quv::tools
