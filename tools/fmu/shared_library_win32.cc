// See shared_library.h: the Windows form. The library is loaded by its full path with the
// search order altered, so that the DLLs it depends on are looked for first in its own folder
// (an FMU's binaries/<platform>), then where the system looks; no error dialog is shown for
// one that does not load. The altered order holds for a full path alone (a drive, and
// backslashes): a path without a drive, such as a Unix one under Wine, is made full first.
#include <windows.h>

#include "common/wide_text.h"
#include "shared_library.h"

namespace quv::fmu {

namespace {

std::wstring full_path(const std::string &path) {
  const std::wstring wide = tools::widen(path);
  const DWORD length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (length == 0) return wide;
  std::wstring full(length, L'\0');
  const DWORD written = GetFullPathNameW(wide.c_str(), length, full.data(), nullptr);
  if (written == 0 || written >= length) return wide;
  full.resize(written);
  return full;
}

}  // namespace

SharedLibrary::SharedLibrary(const std::string &path) {
  DWORD previous_mode = 0;
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous_mode);
  HMODULE module = LoadLibraryExW(full_path(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  const DWORD failure = GetLastError();
  SetThreadErrorMode(previous_mode, nullptr);
  handle_ = reinterpret_cast<void *>(module);
  if (!handle_) error_ = tools::system_error_text(failure);
}

SharedLibrary::~SharedLibrary() {
  if (handle_) FreeLibrary(static_cast<HMODULE>(handle_));
}

void *SharedLibrary::function(const char *name) {
  void *address = optional_function(name);
  if (!address) missing_.emplace_back(name);
  return address;
}

void *SharedLibrary::optional_function(const char *name) const {
  if (!handle_) return nullptr;
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

std::string SharedLibrary::missing_functions() const {
  std::string list;
  for (const std::string &name : missing_) list += (list.empty() ? "" : ", ") + name;
  return list;
}

}  // namespace quv::fmu
