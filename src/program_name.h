// The program name that an error box shows, taken from the process's command line.
#pragma once

#include <cstddef>

namespace quv {

// The name area: at most 49 characters and the terminating NUL.
inline constexpr std::size_t program_name_size = 50;

// Fills name (program_name_size bytes) with the program name of command_line: the first
// word of the line (the text inside its double quotes when the line starts with one,
// otherwise up to the first blank or double quote), after the last '\' or '/' of that
// word. A name of 50 or more characters is left empty rather than cut; so is the name of
// a null line.
void extract_program_name(const char *command_line, char *name);

}  // namespace quv
