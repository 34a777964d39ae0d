// The FMU as a driven component: connecting to the controlling side, registering with
// quv-registryd, and the loop that obeys commands and answers records. Main's thread, plus
// nothing of the library's: records are received on main's thread.
#pragma once

#include <optional>
#include <string>

#include "fmu_binding.h"
#include "type_mapping.h"

namespace quv::fmu {

// Exit statuses of quv-fmu. kExitEndedByModel: the FMU ended the simulation itself, after
// its outputs of that time were sent as the last answer; quv-run reads it as a normal end.
enum {
  kExitTerminated = 0,
  kExitNoConnection = 1,
  kExitBadInput = 2,
  kExitRunFailed = 3,
  kExitEndedByModel = 4
};

struct ComponentSettings {
  std::string name;  // for messages and the registration
  std::string host;  // of the controlling side
  int port = 0;
  bool register_with_daemon = true;
  std::string registration;         // the text registered with quv-registryd
  std::optional<double> tolerance;  // of the default experiment
};

// Connects, then runs until terminate; the exit status.
int run_component(FmuBinding &fmu, const Exchange &exchange, const ComponentSettings &settings);

}  // namespace quv::fmu
