// The model description's rules on names and value references, which an importer relies on
// to tell variables apart: every variable has a name of its own, and a value reference that
// no other variable has, except that FMI 2.0 lets variables of the same type share one as
// aliases of each other (FMI 3.0 declares aliases as Alias elements of one variable instead).
// Main's thread only, as the rest of the description's reading.
#pragma once

#include <string>

#include "model_description.h"

namespace quv::fmu {

// False with the two variables named in error when two share a name, or share a value
// reference without being aliases.
bool check_unique_variables(const ModelDescription &model, std::string *error);

}  // namespace quv::fmu
