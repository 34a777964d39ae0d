// See unique_variables.h.
#include "unique_variables.h"

#include <map>
#include <utility>

namespace quv::fmu {

bool check_unique_variables(const ModelDescription &model, std::string *error) {
  std::map<std::string, std::size_t> names;
  // By value reference, and for FMI 2.0 by type too: a shared reference of the same type is
  // an alias there.
  std::map<std::pair<unsigned, int>, std::size_t> references;
  const bool fmi3 = model.version == FmiVersion::v3;
  for (std::size_t i = 0; i < model.variables.size(); ++i) {
    const Variable &variable = model.variables[i];
    // emplace leaves an existing entry alone, so on a repeated name first still holds the earlier
    // variable's index; the message adds 1 to both indices to count from 1.
    if (auto [first, fresh] = names.emplace(variable.name, i); !fresh) {
      *error = "two variables are named '" + variable.name + "' (variables " +
               std::to_string(first->second + 1) + " and " + std::to_string(i + 1) +
               " of ModelVariables)";
      return false;
    }
    // With -1 for each FMI 3.0 variable the key is the value reference alone: a Float64 and an
    // Int32 that both have reference 7 make the same key {7, -1} and clash.
    const int kind = fmi3 ? -1 : static_cast<int>(variable.type);
    // A repeated reference ends the check under FMI 3.0 only.
    if (auto [first, fresh] = references.emplace(std::pair{variable.value_reference, kind}, i);
        !fresh && fmi3) {
      *error = "variables '" + model.variables[first->second].name + "' and '" + variable.name +
               "' have the same value reference " + std::to_string(variable.value_reference) +
               " (FMI 3.0 declares an alias as an Alias element of its variable)";
      return false;
    }
  }
  return true;
}

}  // namespace quv::fmu
