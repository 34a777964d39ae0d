// See run_directory_platform.h: DIR\lock is held open with no sharing for as long as the run
// lives, and the system closes it however the process ends; a run that can open another's
// lock file finds it free. The system's temporary directory is the user's own.
#include <windows.h>

#include <random>
#include <stdexcept>

#include "run/run_directory.h"
#include "run/run_directory_platform.h"

namespace quv::run {

std::filesystem::path temporary_base() {
  std::error_code failed;
  auto base = std::filesystem::temp_directory_path(failed);
  return failed ? std::filesystem::path(".") : base;
}

namespace run_directory_platform {
namespace {

HANDLE open_lock(const std::filesystem::path &directory, DWORD access, DWORD disposition) {
  return CreateFileW((directory / "lock").wstring().c_str(), access, 0, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

bool is_left_over(const std::filesystem::path &directory) {
  std::error_code failed;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(directory, failed)))
    return false;
  const HANDLE lock = open_lock(directory, GENERIC_READ, OPEN_EXISTING);
  if (lock != INVALID_HANDLE_VALUE) {
    CloseHandle(lock);  // nobody held it
    return true;
  }
  if (GetLastError() != ERROR_FILE_NOT_FOUND) return false;
  const auto written = std::filesystem::last_write_time(directory, failed);
  return !failed && std::filesystem::file_time_type::clock::now() - written > kUnlockedGrace;
}

std::filesystem::path make_private_directory(const std::string &pattern) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<std::size_t> letter(0, sizeof kLetters - 2);
  const std::size_t at = pattern.rfind("XXXXXX");
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = pattern;
    for (std::size_t i = 0; i < 6; ++i) name[at + i] = kLetters[letter(pick)];
    std::error_code failed;
    if (std::filesystem::create_directory(name, failed)) return name;
    if (failed)
      throw std::runtime_error("cannot make a temporary directory from " + pattern + ": " +
                               failed.message());
  }
  throw std::runtime_error("cannot make a temporary directory from " + pattern +
                           ": every name tried is taken");
}

std::intptr_t lock(const std::filesystem::path &directory) {
  const HANDLE lock = open_lock(directory, GENERIC_WRITE, CREATE_NEW);
  if (lock == INVALID_HANDLE_VALUE)
    throw std::runtime_error("cannot lock " + (directory / "lock").string() + ": error " +
                             std::to_string(GetLastError()));
  return reinterpret_cast<std::intptr_t>(lock);
}

// A file held open cannot be removed: the lock goes first.
void remove(const std::filesystem::path &directory, std::intptr_t lock) {
  if (lock != -1) CloseHandle(reinterpret_cast<HANDLE>(lock));
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

}  // namespace run_directory_platform
}  // namespace quv::run
