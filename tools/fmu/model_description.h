// An FMU's modelDescription.xml as quv-fmu needs it: the model's identity, its co-simulation
// binary's name, its scalar variables (with the type as the FMI version names it) and its
// default experiment. Read once in main's thread, read-only afterwards.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quv::fmu {

enum class FmiVersion { v2, v3 };

// The value types of both FMI versions; FMI 2.0's Real and Integer are Float64 and Int32 here.
enum class FmiType {
  Float64,
  Float32,
  Int8,
  UInt8,
  Int16,
  UInt16,
  Int32,
  UInt32,
  Int64,
  UInt64,
  Boolean,
  String,
  Enumeration,
  Binary,
  Clock,
};

// The type's name in the version's model description ("Real" for FMI 2.0's Float64).
const char *fmi_type_name(FmiType type, FmiVersion version);

enum class Causality { parameter, calculated_parameter, input, output, local, independent, other };

struct Variable {
  std::string name;
  unsigned value_reference = 0;
  FmiType type = FmiType::Float64;
  Causality causality = Causality::local;
  std::string variability;           // as written; "" when not given
  std::string initial;               // exact, approx or calculated as written; "" when not given
  std::optional<std::string> start;  // the start attribute's text
  std::string unit;
  std::string description;
  std::optional<double> min, max;  // the declared range, where given
  bool is_array = false;           // an FMI 3.0 variable with dimensions
  // An array's element count, when every dimension has a fixed size (its start attribute);
  // 0 when one is given by a structural parameter. 1 for a scalar.
  std::size_t elements = 1;
  // An output's direct dependencies from the model structure: the indices in
  // ModelDescription::variables of the variables it depends on at the same instant; nullopt
  // when the description does not say, which the standard reads as every input.
  std::optional<std::vector<std::size_t>> dependencies;
};

struct DefaultExperiment {
  std::optional<double> start_time, stop_time, tolerance, step_size;
};

struct ModelDescription {
  FmiVersion version = FmiVersion::v2;
  std::string version_text;  // the fmiVersion attribute
  std::string model_name;
  std::string token;                // FMI 2.0 guid, FMI 3.0 instantiationToken
  std::string model_identifier;     // of the co-simulation interface: the binary's base name
  std::vector<Variable> variables;  // in the order of the file
  DefaultExperiment experiment;
  // FMI 3.0: the co-simulation interface offers event mode (hasEventMode), which the binding
  // then uses, handling the events that a step asks for.
  bool has_event_mode = false;
};

// Reads the file; on a fault returns nullopt and says why in error ("modelDescription.xml is
// not well-formed XML (at byte 120: ...)", "the FMU is for model exchange only; ...", ...).
std::optional<ModelDescription> read_model_description(const std::string &path, std::string *error);
// The same from the file's bytes.
std::optional<ModelDescription> read_model_description_text(const std::string &text,
                                                            std::string *error);

}  // namespace quv::fmu
