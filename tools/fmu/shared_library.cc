// See shared_library.h. RTLD_LOCAL keeps two FMUs' equally named functions apart; RTLD_NOW
// makes a library with unresolved symbols fail here, not in the middle of a run.
#include "shared_library.h"

#include <dlfcn.h>

namespace quv::fmu {

SharedLibrary::SharedLibrary(const std::string &path) {
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char *reason = dlerror();
    error_ = reason ? reason : "unknown reason";
  }
}

SharedLibrary::~SharedLibrary() {
  if (handle_) dlclose(handle_);
}

void *SharedLibrary::function(const char *name) {
  void *address = handle_ ? dlsym(handle_, name) : nullptr;
  if (!address) missing_.emplace_back(name);
  return address;
}

void *SharedLibrary::optional_function(const char *name) const {
  return handle_ ? dlsym(handle_, name) : nullptr;
}

std::string SharedLibrary::missing_functions() const {
  std::string list;
  for (const std::string &name : missing_) list += (list.empty() ? "" : ", ") + name;
  return list;
}

}  // namespace quv::fmu
