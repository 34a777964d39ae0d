// See owned_directory.h: the Windows form. The owner holds .owner open with no sharing (a
// handle that is not inherited), which the system closes however the process ends; another
// process that can open it finds it free. The pid in the name tells most cases at once (no
// such process, or one that has ended).
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <cwchar>
#include <random>
#include <system_error>
#include <vector>

#include "common/owned_directory.h"
#include "common/wide_text.h"

namespace quv::tools {
namespace {

constexpr const wchar_t *kOwnerFile = L"\\.owner";
constexpr auto kUnlockedGrace = std::chrono::minutes(1);
constexpr int kNameAttempts = 100;

// The owner's pid in PREFIX-PID-XXXXXX, or 0 when the name is not of that form.
DWORD owner_in_name(const std::wstring &name, const std::wstring &prefix) {
  if (name.compare(0, prefix.size(), prefix) != 0 || name.size() <= prefix.size() ||
      name[prefix.size()] != L'-')
    return 0;
  const wchar_t *digits = name.c_str() + prefix.size() + 1;
  wchar_t *end = nullptr;
  const unsigned long pid = std::wcstoul(digits, &end, 10);
  if (end == digits || *end != L'-') return 0;
  return static_cast<DWORD>(pid);
}

bool process_is_gone(DWORD pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!process) return GetLastError() == ERROR_INVALID_PARAMETER;
  const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}

bool is_abandoned(const std::wstring &directory, const FILETIME &written, DWORD owner) {
  if (process_is_gone(owner)) return true;
  ULARGE_INTEGER ticks;  // 100 ns since 1601
  ticks.LowPart = written.dwLowDateTime;
  ticks.HighPart = written.dwHighDateTime;
  FILETIME now_time;
  GetSystemTimeAsFileTime(&now_time);
  ULARGE_INTEGER now;
  now.LowPart = now_time.dwLowDateTime;
  now.HighPart = now_time.dwHighDateTime;
  const auto age = std::chrono::microseconds((now.QuadPart - ticks.QuadPart) / 10);
  if (now.QuadPart < ticks.QuadPart || age < kUnlockedGrace) return false;
  HANDLE lock = CreateFileW((directory + kOwnerFile).c_str(), GENERIC_READ, 0, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (lock == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  CloseHandle(lock);  // nobody held it
  return true;
}

// A library loaded from the directory keeps its file from being removed. The directory goes
// when the process ends, at times in the middle of an FMU's code (its crash, its exit()): its
// libraries are unloaded first, and nothing of them runs again.
void unload_libraries_inside(const std::wstring &directory) {
  constexpr int kMostReferences = 64;
  std::error_code failed;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(directory, failed)) {
    HMODULE library = nullptr;
    for (int i = 0;
         i < kMostReferences && GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                                   entry.path().c_str(), &library);
         ++i)
      FreeLibrary(library);
  }
}

}  // namespace

std::filesystem::path temporary_base() {
  const wchar_t *base = _wgetenv(L"TMPDIR");
  if (base && *base) return base;
  wchar_t buffer[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  if (length == 0 || length > MAX_PATH) return L".";
  return std::wstring(buffer, length);
}

std::optional<OwnedDirectory> make_owned_directory(const std::string &prefix, std::string *error) {
  const std::wstring stem = widen(prefix) + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-";
  std::random_device random;
  const wchar_t kLetters[] = L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::wstring path;
  for (int attempt = 0;; ++attempt) {
    std::wstring name = stem;
    for (int i = 0; i < 6; ++i)
      name += kLetters[random() % (sizeof kLetters / sizeof *kLetters - 1)];
    path = (temporary_base() / name).wstring();
    if (CreateDirectoryW(path.c_str(), nullptr)) break;
    const DWORD failure = GetLastError();
    if (failure != ERROR_ALREADY_EXISTS || attempt == kNameAttempts) {
      *error =
          "cannot make a temporary directory " + narrow(path) + ": " + system_error_text(failure);
      return std::nullopt;
    }
  }
  HANDLE lock = CreateFileW((path + kOwnerFile).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (lock == INVALID_HANDLE_VALUE) {
    *error = "cannot lock " + narrow(path + kOwnerFile) + ": " + system_error_text(GetLastError());
    RemoveDirectoryW(path.c_str());
    return std::nullopt;
  }
  return OwnedDirectory{narrow(path), reinterpret_cast<std::intptr_t>(lock)};
}

void remove_owned_directory(OwnedDirectory *directory) {
  if (directory->path.empty()) return;
  // An open file is not removed: the lock goes first.
  if (directory->lock != -1) CloseHandle(reinterpret_cast<HANDLE>(directory->lock));
  directory->lock = -1;
  const std::wstring path = widen(directory->path);
  std::error_code ignored;
  if (std::filesystem::remove_all(path, ignored) == static_cast<std::uintmax_t>(-1) ||
      std::filesystem::exists(path, ignored)) {
    unload_libraries_inside(path);
    std::filesystem::remove_all(path, ignored);
  }
  directory->path.clear();
}

int remove_abandoned_directories(const std::string &prefix) {
  const std::filesystem::path base = temporary_base();
  const std::wstring wide_prefix = widen(prefix);
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileExW((base / (wide_prefix + L"-*")).c_str(), FindExInfoBasic, &entry,
                                   FindExSearchLimitToDirectories, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return 0;
  std::vector<std::wstring> abandoned;
  do {
    const DWORD owner = owner_in_name(entry.cFileName, wide_prefix);
    if (owner == 0 || owner == GetCurrentProcessId() ||
        !(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
      continue;
    const std::wstring directory = (base / entry.cFileName).wstring();
    if (is_abandoned(directory, entry.ftLastWriteTime, owner)) abandoned.push_back(directory);
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  int removed = 0;
  for (const std::wstring &directory : abandoned) {
    std::error_code ignored;
    if (std::filesystem::remove_all(directory, ignored) > 0) ++removed;
  }
  return removed;
}

}  // namespace quv::tools
