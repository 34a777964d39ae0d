// An FMU component's model as the runner knows it: the archive unpacked into the run's
// directory, its model description read by the FMU library, the variables it exchanges
// (every input and output that its mode carries, or those the scenario names) with their
// value types and start values, its parameters, and its default experiment. Made by the
// scenario loader before anything starts, then only read (the in-process component loads its
// binary from the unpacked directory).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model_description.h"
#include "run/place.h"
#include "run/value.h"
#include "type_mapping.h"

namespace quv::run {

struct FmuModel {
  std::filesystem::path directory;  // the unpacked archive
  fmu::ModelDescription description;
  fmu::Exchange exchange;    // pointers into description.variables
  bool records_only = true;  // the exchange is what a record carries (a quv-fmu process)
  // Every variable that `set` takes (fmu::why_not_settable): parameters, inputs, and start
  // values such as those of states, by name.
  std::map<std::string, const fmu::Variable *> parameters;
};

// The value type by which the runner carries the variable (a KVT_ code, or one of value.h's
// wide types in process; an array's element type), and its start value (an array's start
// values, one per element: the start attribute's texts, separated by blanks).
int port_type_of(const fmu::Variable &variable, bool records_only);
Value start_of(const fmu::Variable &variable, int type);
std::vector<Value> starts_of_elements(const fmu::Variable &variable, int type);

// A component's `record`: the outputs and locals to record (nullopt: every output), and where
// the key is.
struct RecordChoice {
  fmu::Selection names;
  Place at;
};

// Unpacks the archive (or copies the unzipped FMU) into `directory` and reads its model
// description; throws std::runtime_error with the reason when it is no usable FMU. What the
// scenario loader calls, unless it is given another describer.
fmu::ModelDescription unpack_and_describe(const std::filesystem::path &fmu,
                                          const std::filesystem::path &directory);

// The model of an FMU unpacked into `directory` and described by `description`; `inputs` and
// `outputs` choose the exchange (nullopt: every one that the mode carries), and the locals that
// `record` names are read as outputs after them. A choice the model refuses is a ScenarioError
// at its key.
std::shared_ptr<const FmuModel> open_fmu(fmu::ModelDescription description,
                                         const std::filesystem::path &directory, bool records_only,
                                         const fmu::Selection &inputs,
                                         const fmu::Selection &outputs, const Place &inputs_at,
                                         const Place &outputs_at, const RecordChoice &record = {});

}  // namespace quv::run
