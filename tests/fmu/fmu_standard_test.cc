// Every complete FMU the build makes (examples/fmu and the valid fixtures of tests/fmu), as
// an importer that follows the standard sees it: its binary exports the whole function set
// of its FMI version (looked up by name, as an importer does), and its model description
// follows the standard's rules on names, value references, start values and the model
// structure (outputs, derivatives, initial unknowns). Each FMU is checked in its staged tree,
// which holds exactly what its archive holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <pugixml.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "binary_platform.h"
#include "shared_library.h"

namespace {

const std::vector<std::string> kFmi2Functions = {
    "fmi2GetTypesPlatform", "fmi2GetVersion", "fmi2SetDebugLogging", "fmi2Instantiate",
    "fmi2FreeInstance", "fmi2SetupExperiment", "fmi2EnterInitializationMode",
    "fmi2ExitInitializationMode", "fmi2Terminate", "fmi2Reset", "fmi2GetReal", "fmi2GetInteger",
    "fmi2GetBoolean", "fmi2GetString", "fmi2SetReal", "fmi2SetInteger", "fmi2SetBoolean",
    "fmi2SetString", "fmi2GetFMUstate", "fmi2SetFMUstate", "fmi2FreeFMUstate",
    "fmi2SerializedFMUstateSize", "fmi2SerializeFMUstate", "fmi2DeSerializeFMUstate",
    "fmi2GetDirectionalDerivative",
    // co-simulation
    "fmi2SetRealInputDerivatives", "fmi2GetRealOutputDerivatives", "fmi2DoStep", "fmi2CancelStep",
    "fmi2GetStatus", "fmi2GetRealStatus", "fmi2GetIntegerStatus", "fmi2GetBooleanStatus",
    "fmi2GetStringStatus"};

const std::vector<std::string> kFmi3Functions = {
    "fmi3GetVersion", "fmi3SetDebugLogging", "fmi3InstantiateModelExchange",
    "fmi3InstantiateCoSimulation", "fmi3InstantiateScheduledExecution", "fmi3FreeInstance",
    "fmi3EnterInitializationMode", "fmi3ExitInitializationMode", "fmi3EnterEventMode",
    "fmi3Terminate", "fmi3Reset", "fmi3GetFloat32", "fmi3GetFloat64", "fmi3GetInt8", "fmi3GetUInt8",
    "fmi3GetInt16", "fmi3GetUInt16", "fmi3GetInt32", "fmi3GetUInt32", "fmi3GetInt64",
    "fmi3GetUInt64", "fmi3GetBoolean", "fmi3GetString", "fmi3GetBinary", "fmi3GetClock",
    "fmi3SetFloat32", "fmi3SetFloat64", "fmi3SetInt8", "fmi3SetUInt8", "fmi3SetInt16",
    "fmi3SetUInt16", "fmi3SetInt32", "fmi3SetUInt32", "fmi3SetInt64", "fmi3SetUInt64",
    "fmi3SetBoolean", "fmi3SetString", "fmi3SetBinary", "fmi3SetClock",
    "fmi3GetNumberOfVariableDependencies", "fmi3GetVariableDependencies", "fmi3GetFMUState",
    "fmi3SetFMUState", "fmi3FreeFMUState", "fmi3SerializedFMUStateSize", "fmi3SerializeFMUState",
    "fmi3DeserializeFMUState", "fmi3GetDirectionalDerivative", "fmi3GetAdjointDerivative",
    "fmi3EnterConfigurationMode", "fmi3ExitConfigurationMode", "fmi3GetIntervalDecimal",
    "fmi3GetIntervalFraction", "fmi3GetShiftDecimal", "fmi3GetShiftFraction",
    "fmi3SetIntervalDecimal", "fmi3SetIntervalFraction", "fmi3SetShiftDecimal",
    "fmi3SetShiftFraction", "fmi3EvaluateDiscreteStates", "fmi3UpdateDiscreteStates",
    // model exchange
    "fmi3EnterContinuousTimeMode", "fmi3CompletedIntegratorStep", "fmi3SetTime",
    "fmi3SetContinuousStates", "fmi3GetContinuousStateDerivatives", "fmi3GetEventIndicators",
    "fmi3GetContinuousStates", "fmi3GetNominalsOfContinuousStates",
    "fmi3GetNumberOfEventIndicators", "fmi3GetNumberOfContinuousStates",
    // co-simulation
    "fmi3EnterStepMode", "fmi3GetOutputDerivatives", "fmi3DoStep",
    // scheduled execution
    "fmi3ActivateModelPartition"};

// One FMU of the build: its name and staged tree ("name=directory", QUV_COMPLETE_FMUS
// separates them by commas).
struct BuiltFmu {
  std::string name, stage;
};

void PrintTo(const BuiltFmu &fmu, std::ostream *out) { *out << fmu.name; }

std::vector<BuiltFmu> built_fmus() {
  std::vector<BuiltFmu> fmus;
  std::istringstream list{std::string(QUV_COMPLETE_FMUS)};
  std::string entry;
  while (std::getline(list, entry, ',')) {
    auto equals = entry.find('=');
    if (equals != std::string::npos)
      fmus.push_back({entry.substr(0, equals), entry.substr(equals + 1)});
  }
  return fmus;
}

// One variable of a model description, in either version's form.
struct Variable {
  std::string name, type, causality, variability, initial;
  unsigned long value_reference = 0;
  bool has_start = false;
  std::string derivative_of;  // FMI 2.0: an index; FMI 3.0: a value reference
};

std::vector<Variable> variables_of(const pugi::xml_node &root, bool fmi3) {
  std::vector<Variable> variables;
  for (auto node : root.child("ModelVariables").children()) {
    Variable variable;
    variable.name = node.attribute("name").as_string();
    variable.causality = node.attribute("causality").as_string("local");
    variable.variability = node.attribute("variability").as_string("");
    variable.initial = node.attribute("initial").as_string("");
    variable.value_reference = node.attribute("valueReference").as_ullong();
    if (fmi3) {
      variable.type = node.name();
      variable.has_start = node.attribute("start") || node.child("Start");
      variable.derivative_of = node.attribute("derivative").as_string("");
    } else {
      auto type = node.first_child();
      variable.type = type.name();
      variable.has_start = static_cast<bool>(type.attribute("start"));
      variable.derivative_of = type.attribute("derivative").as_string("");
    }
    if (variable.variability.empty())
      variable.variability = variable.type == "Real" || variable.type.rfind("Float", 0) == 0
                                 ? "continuous"
                                 : "discrete";
    variables.push_back(variable);
  }
  return variables;
}

// The initial a variable has where the description leaves it out, after the standard's
// table of causality and variability.
std::string effective_initial(const Variable &variable) {
  if (!variable.initial.empty()) return variable.initial;
  const std::string &c = variable.causality;
  if (c == "parameter" || c == "structuralParameter") return "exact";
  if (c == "calculatedParameter") return "calculated";
  if (c == "output" || c == "local")
    return variable.variability == "constant" ? "exact" : "calculated";
  return "";  // inputs and the independent variable have none
}

class FmuStandardTest : public ::testing::TestWithParam<BuiltFmu> {};

TEST_P(FmuStandardTest, ExportsTheWholeFunctionSetOfItsVersion) {
  pugi::xml_document document;
  ASSERT_TRUE(document.load_file((GetParam().stage + "/modelDescription.xml").c_str()));
  auto root = document.child("fmiModelDescription");
  bool fmi3 = std::string(root.attribute("fmiVersion").as_string()) == "3.0";
  std::string identifier = root.child("CoSimulation").attribute("modelIdentifier").as_string();
  const std::string library = GetParam().stage + "/binaries/" +
                              (fmi3 ? quv::fmu::kFmi3Platform : quv::fmu::kFmi2Platform) + "/" +
                              identifier + quv::fmu::kLibrarySuffix;
  quv::fmu::SharedLibrary binary(library);
  ASSERT_TRUE(binary.is_open()) << library << ": " << binary.error();
  std::vector<std::string> missing;
  for (const auto &function : fmi3 ? kFmi3Functions : kFmi2Functions)
    if (!binary.optional_function(function.c_str())) missing.push_back(function);
  EXPECT_TRUE(missing.empty()) << library << " lacks " << ::testing::PrintToString(missing);
}

TEST_P(FmuStandardTest, DescriptionFollowsTheRulesOfModelStructure) {
  pugi::xml_document document;
  ASSERT_TRUE(document.load_file((GetParam().stage + "/modelDescription.xml").c_str()));
  auto root = document.child("fmiModelDescription");
  bool fmi3 = std::string(root.attribute("fmiVersion").as_string()) == "3.0";
  auto variables = variables_of(root, fmi3);
  ASSERT_FALSE(variables.empty());

  // Names are unique and not empty; value references are unique (FMI 2.0: per base type, an
  // Enumeration being an Integer; our FMUs declare no aliases).
  std::set<std::string> names;
  std::map<std::string, std::string> references;  // kind:reference -> name
  int independents = 0;
  for (const auto &variable : variables) {
    EXPECT_FALSE(variable.name.empty());
    EXPECT_TRUE(names.insert(variable.name).second) << "two variables named " << variable.name;
    std::string kind = fmi3 ? "" : (variable.type == "Enumeration" ? "Integer" : variable.type);
    auto [clash, fresh] =
        references.emplace(kind + ":" + std::to_string(variable.value_reference), variable.name);
    EXPECT_TRUE(fresh) << variable.name << " has the value reference of " << clash->second;
    independents += variable.causality == "independent";
    // Start values: required for inputs and for an exact or approx initial, refused for a
    // calculated one.
    std::string initial = effective_initial(variable);
    if (variable.causality == "input" || initial == "exact" || initial == "approx") {
      EXPECT_TRUE(variable.has_start) << variable.name << " needs a start value";
    }
    if (initial == "calculated") {
      EXPECT_FALSE(variable.has_start) << variable.name << " is calculated, yet has a start value";
    }
  }
  EXPECT_LE(independents, 1);

  // How the model structure names a variable: FMI 2.0 by its index from 1, FMI 3.0 by its
  // value reference.
  auto key_of = [&](std::size_t index) {
    return fmi3 ? std::to_string(variables[index].value_reference) : std::to_string(index + 1);
  };
  std::set<std::string> states;
  for (const auto &variable : variables)
    if (!variable.derivative_of.empty()) states.insert(variable.derivative_of);
  std::vector<std::string> outputs, derivatives, initial_unknowns;
  for (std::size_t i = 0; i < variables.size(); ++i) {
    const auto &variable = variables[i];
    std::string initial = effective_initial(variable);
    bool computed = initial == "approx" || initial == "calculated";
    if (variable.causality == "output") outputs.push_back(key_of(i));
    if (!variable.derivative_of.empty()) derivatives.push_back(key_of(i));
    bool state = states.count(key_of(i)) > 0;
    if (computed &&
        (variable.causality == "output" || variable.causality == "calculatedParameter" || state ||
         !variable.derivative_of.empty()))
      initial_unknowns.push_back(key_of(i));
  }

  auto structure = root.child("ModelStructure");
  auto listed = [&](const char *fmi2_list, const char *fmi3_element) {
    std::vector<std::string> keys;
    if (fmi3) {
      for (auto node : structure.children(fmi3_element))
        keys.push_back(node.attribute("valueReference").as_string());
    } else {
      for (auto node : structure.child(fmi2_list).children("Unknown"))
        keys.push_back(node.attribute("index").as_string());
    }
    return keys;
  };
  EXPECT_EQ(listed("Outputs", "Output"), outputs) << "the outputs, in the order of the variables";
  EXPECT_EQ(listed("Derivatives", "ContinuousStateDerivative"), derivatives)
      << "the derivatives, in the order of the variables";
  EXPECT_EQ(listed("InitialUnknowns", "InitialUnknown"), initial_unknowns)
      << "the initial unknowns: outputs, calculated parameters, states and derivatives whose "
         "initial is approx or calculated, in the order of the variables";

  // Dependencies name variables of the description.
  std::set<std::string> keys;
  for (std::size_t i = 0; i < variables.size(); ++i) keys.insert(key_of(i));
  for (auto list : structure.children()) {
    std::vector<pugi::xml_node> unknowns;
    if (fmi3) {
      unknowns.push_back(list);
    } else {
      for (auto node : list.children("Unknown")) unknowns.push_back(node);
    }
    for (auto unknown : unknowns) {
      std::istringstream dependencies(unknown.attribute("dependencies").as_string());
      std::string dependency;
      while (dependencies >> dependency)
        EXPECT_TRUE(keys.count(dependency)) << list.name() << " depends on unknown " << dependency;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BuiltFmus, FmuStandardTest, ::testing::ValuesIn(built_fmus()),
                         [](const auto &info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
