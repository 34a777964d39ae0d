// An FMU's shared library, opened with dlopen (LoadLibraryExW on Windows) and closed when the
// object goes; its functions are looked up by name. Used by the thread that owns the FMU's
// instance.
#pragma once

#include <string>
#include <vector>

namespace quv::fmu {

class SharedLibrary {
 public:
  // Opens the library; on failure is_open() is false and error() says why.
  explicit SharedLibrary(const std::string &path);
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary &) = delete;
  SharedLibrary &operator=(const SharedLibrary &) = delete;

  bool is_open() const { return handle_ != nullptr; }
  const std::string &error() const { return error_; }
  // The function's address, or null; every name looked up and missing is kept for
  // missing_functions().
  void *function(const char *name);
  // The same for a function that may be missing: not kept as missing.
  void *optional_function(const char *name) const;
  // "fmi2DoStep, fmi2GetReal" for the names looked up in vain, "" when none was.
  std::string missing_functions() const;
  // Keeps the library mapped for the rest of the process: the destructor no longer closes
  // it (for an FMU that crashed, whose code may still be on a stack or in a handler).
  void leak() { handle_ = nullptr; }

 private:
  void *handle_ = nullptr;
  std::string error_;
  std::vector<std::string> missing_;
};

}  // namespace quv::fmu
