// Reading quv-fmu's description of an FMU. The JSON object holds "inputs", "outputs" and
// "parameters" (arrays of variables with "name", the record "type" and an optional "start")
// ("exchanged": false, or a null type, for one that quv-fmu leaves out of the exchange) and an
// optional "defaultExperiment" with "startTime", "stopTime" and "stepSize".
#include "run/fmu_description.h"

#include <sys/wait.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "run/children.h"

namespace quv::run {
namespace {

using Json = nlohmann::json;

Value start_value(const Json &start, int type) {
  if (start.is_string()) return start.get<std::string>();
  if (start.is_boolean()) return start.get<bool>() ? 1.0 : 0.0;
  if (start.is_number()) return start.get<double>();
  return zero_value(type);
}

std::vector<FmuVariable> variables(const Json &object, const char *key, const Place &cited_at) {
  std::vector<FmuVariable> result;
  if (!object.contains(key)) return result;
  for (const auto &entry : object.at(key)) {
    // Variables left out of the exchange (a type no record carries) are not the runner's.
    if (entry.value("exchanged", true) == false || !entry.contains("type") ||
        entry.at("type").is_null())
      continue;
    FmuVariable variable;
    variable.name = entry.at("name").get<std::string>();
    const auto type_name = entry.at("type").get<std::string>();
    variable.type = convert_string_to_kvt_types_enum(type_name.c_str());
    if (variable.type == KVT_UNDEFINED)
      throw ScenarioError(cited_at, "quv-fmu describes '" + variable.name +
                                        "' with an unknown type '" + type_name + "'");
    variable.start = entry.contains("start") ? start_value(entry.at("start"), variable.type)
                                             : zero_value(variable.type);
    result.push_back(std::move(variable));
  }
  return result;
}

// quv-fmu's message without the names the refusal gives already: each line's "quv-fmu: "
// and the FMU's path after it.
std::string reason_of(std::string message, const std::string &fmu) {
  while (!message.empty() && message.back() == '\n') message.pop_back();
  std::string reason;
  std::size_t begin = 0;
  while (begin <= message.size()) {
    const std::size_t end = std::min(message.find('\n', begin), message.size());
    std::string line = message.substr(begin, end - begin);
    for (const std::string &name : {std::string("quv-fmu: "), fmu + ": "})
      if (line.rfind(name, 0) == 0) line.erase(0, name.size());
    reason += (reason.empty() ? "" : "\n") + line;
    begin = end + 1;
  }
  return reason;
}

std::optional<double> optional_number(const Json &object, const char *key) {
  if (!object.contains(key) || !object.at(key).is_number()) return std::nullopt;
  return object.at(key).get<double>();
}

}  // namespace

FmuDescription parse_fmu_description(const std::string &json, const Place &cited_at) {
  try {
    const Json object = Json::parse(json);
    FmuDescription description;
    if (object.contains("modelName"))
      description.model_name = object.at("modelName").get<std::string>();
    description.inputs = variables(object, "inputs", cited_at);
    description.outputs = variables(object, "outputs", cited_at);
    description.parameters = variables(object, "parameters", cited_at);
    if (object.contains("defaultExperiment")) {
      const auto &experiment = object.at("defaultExperiment");
      description.start_time = optional_number(experiment, "startTime");
      description.stop_time = optional_number(experiment, "stopTime");
      description.step_size = optional_number(experiment, "stepSize");
    }
    return description;
  } catch (const Json::exception &error) {
    throw ScenarioError(
        cited_at, std::string("quv-fmu --describe gave no usable description: ") + error.what());
  }
}

FmuDescription describe_fmu(const std::filesystem::path &program, const std::filesystem::path &fmu,
                            const Place &cited_at) {
  CapturedRun run;
  try {
    run = run_captured({program.string(), fmu.string(), "--describe"});
  } catch (const std::exception &error) {
    throw ScenarioError(cited_at, error.what());
  }
  if (!WIFEXITED(run.wait_status) || WEXITSTATUS(run.wait_status) != 0) {
    const std::string reason = reason_of(run.err, fmu.string());
    throw ScenarioError(cited_at, "quv-fmu refused '" + fmu.string() +
                                      "': " + (reason.empty() ? "no message" : reason));
  }
  return parse_fmu_description(run.out, cited_at);
}

}  // namespace quv::run
