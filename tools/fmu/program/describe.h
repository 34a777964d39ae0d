// What --describe and --ports print: the model as one JSON object, and the port file of the
// exchanged inputs and outputs as load_configuration reads it (the component's own view: in
// is what the FMU receives). Pure functions.
#pragma once

#include <string>

#include "model_description.h"
#include "type_mapping.h"

namespace quv::fmu {

std::string describe_json(const ModelDescription &model, const Exchange &exchange);
std::string port_file_text(const ModelDescription &model, const Exchange &exchange);

}  // namespace quv::fmu
