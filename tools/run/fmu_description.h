// What quv-fmu says of an FMU (`quv-fmu MODEL.fmu --describe`, one JSON object): its
// exchanged inputs and outputs in order with their record types and start values, its
// parameters, and its default experiment. The runner asks before anything starts, so that a
// scenario's connections and settings are checked against the model itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "run/place.h"
#include "run/value.h"

namespace quv::run {

struct FmuVariable {
  std::string name;
  int type = KVT_DREAL;  // the record type it maps to
  Value start = 0.0;
};

struct FmuDescription {
  std::string model_name;
  std::vector<FmuVariable> inputs, outputs, parameters;
  std::optional<double> start_time, stop_time, step_size;  // the default experiment
};

// Parses the JSON text of --describe; throws ScenarioError at `cited_at` when it is not one.
FmuDescription parse_fmu_description(const std::string &json, const Place &cited_at);
// Runs `program MODEL.fmu --describe` and parses its answer; a refusal (quv-fmu's status 2,
// for a file that is no usable FMU) is a ScenarioError at `cited_at` with quv-fmu's message.
FmuDescription describe_fmu(const std::filesystem::path &program, const std::filesystem::path &fmu,
                            const Place &cited_at);

}  // namespace quv::run
