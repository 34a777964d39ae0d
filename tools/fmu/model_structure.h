// The model structure of a model description, as far as the runner uses it: which inputs
// each output depends on at the same instant (its direct feedthrough), for the warning on an
// algebraic loop. Main's thread only, as the rest of the description's reading.
#pragma once

#include <pugixml.hpp>

#include "model_description.h"

namespace quv::fmu {

// Sets the dependencies of the outputs that the model structure lists with a dependencies
// attribute (FMI 2.0: Outputs/Unknown by index from 1; FMI 3.0: Output by value reference).
// What names no variable is left out.
void read_output_dependencies(const pugi::xml_node &root, ModelDescription *model);

}  // namespace quv::fmu
