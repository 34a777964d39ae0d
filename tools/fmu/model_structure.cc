// See model_structure.h. The dependencies attribute is a list of numbers separated by blanks;
// an empty one says that the output depends on no variable at the same instant.
#include "model_structure.h"

#include <map>
#include <sstream>
#include <string>

namespace quv::fmu {

void read_output_dependencies(const pugi::xml_node &root, ModelDescription *model) {
  const bool fmi3 = model->version == FmiVersion::v3;
  std::map<unsigned long, std::size_t> index_of;  // what the structure names -> variable
  for (std::size_t i = 0; i < model->variables.size(); ++i)
    index_of.emplace(fmi3 ? model->variables[i].value_reference : i + 1, i);
  const pugi::xml_node structure = root.child("ModelStructure");
  const pugi::xml_node list = fmi3 ? structure : structure.child("Outputs");
  for (const pugi::xml_node unknown : list.children(fmi3 ? "Output" : "Unknown")) {
    const auto found =
        index_of.find(unknown.attribute(fmi3 ? "valueReference" : "index").as_ullong());
    const pugi::xml_attribute attribute = unknown.attribute("dependencies");
    if (found == index_of.end() || !attribute) continue;
    std::vector<std::size_t> dependencies;
    std::istringstream numbers(attribute.value());
    unsigned long number = 0;
    while (numbers >> number)
      if (const auto known = index_of.find(number); known != index_of.end())
        dependencies.push_back(known->second);
    model->variables[found->second].dependencies = std::move(dependencies);
  }
}

}  // namespace quv::fmu
