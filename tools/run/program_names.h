// How the platform names programs: PATH's separator, the suffixes a program's file may carry
// beyond its name, and the characters that make a name a path. Constants only.
#pragma once

#include <string_view>

namespace quv::run {

#ifdef _WIN32
inline constexpr char kPathListSeparator = ';';
inline constexpr std::string_view kProgramSuffixes[] = {"", ".exe"};
inline constexpr std::string_view kDirectorySeparators = "/\\";
#else
inline constexpr char kPathListSeparator = ':';
inline constexpr std::string_view kProgramSuffixes[] = {""};
inline constexpr std::string_view kDirectorySeparators = "/";
#endif

}  // namespace quv::run
