// Which FMU variables a component exchanges and as what record value type: the mapping of
// FMI types to record types, the choice of inputs and outputs (all that can be carried, or
// those named by --inputs / --outputs), and the check that a record fits one data frame.
// Pure functions of the model description; main's thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model_description.h"

namespace quv::fmu {

// The record value type (a KVT_ code) that carries the variable, or nullopt when none
// carries it without loss: Int64, UInt32 and UInt64 unless their declared min and max lie
// within the int32 range, String (a string takes 256 bytes, a frame holds 240 of values),
// Binary, Clock, and FMI 3.0 arrays.
std::optional<int> record_type_of(const Variable &variable);

// The variables exchanged, in the order of the model description (or of a selection).
struct Exchange {
  std::vector<const Variable *> inputs, outputs;
};

// A selection given on the command line: the names, in the order to exchange them.
using Selection = std::optional<std::vector<std::string>>;

// What carries the values: records (a quv-fmu process), or the runner's own values (an FMU
// inside quv-run, which also carries Int64, UInt32 and UInt64 whatever their range, String,
// Binary, and FMI 3.0 arrays of fixed size, one value per element).
enum class Carrier { record, in_process };

// Whether the carrier takes the variable without loss.
bool carries(Carrier carrier, const Variable &variable);

// Chooses the inputs and outputs. Without a selection, every input (output) that the carrier
// takes, and a warning for each left out. A selection must name inputs (outputs, or locals,
// which are then sent as outputs) of the model that can be carried. False with the reason in
// error.
bool choose_exchange(const ModelDescription &model, const Selection &inputs,
                     const Selection &outputs, Exchange *exchange,
                     std::vector<std::string> *warnings, std::string *error,
                     Carrier carrier = Carrier::record);

// The comma-separated type list of the variables ("dreal,integer").
std::string type_list(const std::vector<const Variable *> &variables);

// How a message spells the choice of variables: quv-fmu's option, or a scenario's key with
// the names that fit.
enum class Remedy { option, scenario_key };

// Whether one record of the variables fits a data frame; else why, how many fit, and how to
// choose ("inputs" or "outputs" names the side).
bool fits_one_frame(const std::vector<const Variable *> &variables, const char *side,
                    std::string *error, Remedy remedy = Remedy::option);

}  // namespace quv::fmu
