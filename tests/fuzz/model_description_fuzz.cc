// Reads fuzzed bytes as an FMU's modelDescription.xml. A description is either read, with
// every variable's type named, or refused with a reason; nothing else may happen.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "model_description.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
  std::string error;
  const std::string text(reinterpret_cast<const char *>(bytes), size);
  const auto model = quv::fmu::read_model_description_text(text, &error);
  if (!model) {
    if (error.empty()) std::abort();
    return 0;
  }
  if (model->model_identifier.empty()) std::abort();
  for (const quv::fmu::Variable &variable : model->variables)
    if (variable.name.empty() || *quv::fmu::fmi_type_name(variable.type, model->version) == '?')
      std::abort();
  return 0;
}
