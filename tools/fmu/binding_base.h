// What the bindings of both FMI versions share: the FMU's shared library, the function
// lookup that collects every missing name, the check that the library loaded and has every
// function, the last call with its status, and the log prefix of the instance. Private to the
// FMU library (fmi2_binding.cc and fmi3_binding.cc); used by the thread that owns the instance.
#pragma once

#include <string>

#include "fmu_binding.h"
#include "shared_library.h"

namespace quv::fmu {

class BindingBase : public FmuBinding {
 public:
  BindingBase(FmiVersion version, const std::string &library)
      : version_(version), library_(library) {}

  FmiCall last_call() const final { return last_call_; }
  const char *last_function() const final { return call_name(version_, last_call_); }
  void abandon() override { library_.leak(); }

 protected:
  template <typename Function>
  void lookup(Function *&slot, const char *name) {
    slot = reinterpret_cast<Function *>(library_.function(name));
  }
  template <typename Function>
  void lookup_optional(Function *&slot, const char *name) {
    slot = reinterpret_cast<Function *>(library_.optional_function(name));
  }
  void *lookup_address(const std::string &name) { return library_.function(name.c_str()); }
  // After the lookups: false with the reason when the library did not load or lacks one.
  bool check_loaded(std::string *error) const;
  // Notes the call that is about to reach the FMU.
  void reaching(FmiCall call) { last_call_ = call; }
  // The prefix of this instance's log messages ("quv-fmu: NAME"), set by instantiate.
  void name_instance(const std::string &name) {
    prefix_ = std::string(program_name()) + ": " + name;
  }
  const std::string &prefix() const { return prefix_; }
  bool is_open() const { return library_.is_open(); }
  const std::string &load_error() const { return library_.error(); }

 private:
  FmiVersion version_;
  FmiCall last_call_ = FmiCall::none;  // beside the object's start: every call writes it
  SharedLibrary library_;
  std::string prefix_;
};

}  // namespace quv::fmu
