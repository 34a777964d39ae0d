// The platform's part of the run's directory (run_directory.h): its making, its lock and how
// a directory that an ended run left is told apart. run_directory_posix.cc (flock on DIR/lock,
// released by the kernel however the process ends) and run_directory_win32.cc (DIR/lock
// held open with no sharing, which the system closes however the process ends).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace quv::run::run_directory_platform {

// A directory without a lock file is left alone this long, the time another run may take
// between making its directory and locking it.
inline constexpr auto kUnlockedGrace = std::chrono::minutes(1);

// Whether the directory is a run's that has ended: the user's, and its lock free (or, without
// a lock file, older than the grace).
bool is_left_over(const std::filesystem::path &directory);
// Makes a new directory of the user's alone named `pattern` with its XXXXXX made unique;
// throws std::runtime_error when it cannot.
std::filesystem::path make_private_directory(const std::string &pattern);
// Makes and locks DIR/lock for as long as the process holds it; throws std::runtime_error.
std::intptr_t lock(const std::filesystem::path &directory);
// Removes the directory with everything in it, and its lock.
void remove(const std::filesystem::path &directory, std::intptr_t lock);

}  // namespace quv::run::run_directory_platform
