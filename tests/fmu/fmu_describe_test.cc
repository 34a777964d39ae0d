// quv-fmu --describe and --ports of every project FMU against the model description it was
// built from (read here with pugixml straight from the source tree): the same inputs,
// outputs and parameters in the same order, with their value references, start values,
// units and descriptions, the record type of each FMI type, and the default experiment; and
// a port file that load_configuration reads back as the exchanged types.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "fmu_harness.h"

namespace quv::test {
namespace {

// The record type that carries each FMI type; "" where none carries it.
const std::map<std::string, std::string> kRecordTypes = {
    {"Real", "dreal"},      {"Float64", "dreal"},
    {"Float32", "dreal"},   {"Integer", "integer"},
    {"Int8", "integer"},    {"UInt8", "integer"},
    {"Int16", "integer"},   {"UInt16", "integer"},
    {"Int32", "integer"},   {"Enumeration", "integer"},
    {"Boolean", "boolean"}, {"String", ""},
    {"Int64", ""},          {"UInt32", ""},
    {"UInt64", ""},         {"Binary", ""},
    {"Clock", ""}};

// One variable as the model description gives it.
struct Declared {
  std::string name, causality, fmi_type, start, unit, description;
  unsigned value_reference = 0;
  std::string min, max;
  std::string variability, initial;
};

// The list of --describe that holds a variable of the causality.
std::string list_of(const std::string &causality) {
  if (causality == "input" || causality == "output") return causality + "s";
  if (causality == "parameter" || causality == "calculatedParameter") return "parameters";
  return "locals";
}

// Whether the standard lets one set the variable before initialisation.
bool settable(const Declared &variable) {
  if (variable.causality == "parameter" || variable.causality == "input") return true;
  return variable.causality != "calculatedParameter" && variable.causality != "independent" &&
         variable.variability != "constant" && variable.initial != "calculated" &&
         !variable.start.empty();
}

// The record type of a declared variable: that of its FMI type, and integer for the wide
// integer types whose declared range an int32 holds.
std::string record_type_of(const Declared &variable) {
  const std::string &type = variable.fmi_type;
  if ((type == "Int64" || type == "UInt32" || type == "UInt64") && !variable.max.empty() &&
      (!variable.min.empty() || type != "Int64") && std::stod(variable.max) <= INT32_MAX &&
      (variable.min.empty() || std::stod(variable.min) >= INT32_MIN))
    return "integer";
  return kRecordTypes.at(type);
}

std::vector<Declared> read_declared(const std::string &xml_path) {
  pugi::xml_document document;
  EXPECT_TRUE(document.load_file(xml_path.c_str())) << xml_path;
  pugi::xml_node root = document.child("fmiModelDescription");
  std::map<std::string, std::string> units;
  for (pugi::xml_node type : root.child("TypeDefinitions").children()) {
    std::string unit = type.attribute("unit").value();
    if (unit.empty()) unit = type.first_child().attribute("unit").value();
    units[type.attribute("name").value()] = unit;
  }
  std::vector<Declared> declared;
  for (pugi::xml_node node : root.child("ModelVariables").children()) {
    bool fmi2 = std::string(node.name()) == "ScalarVariable";
    pugi::xml_node typed = fmi2 ? node.first_child() : node;
    Declared variable{node.attribute("name").value(),
                      node.attribute("causality").value(),
                      typed.name(),
                      typed.attribute("start").value(),
                      typed.attribute("unit").value(),
                      node.attribute("description").value(),
                      node.attribute("valueReference").as_uint(),
                      typed.attribute("min").value(),
                      typed.attribute("max").value(),
                      node.attribute("variability").value(),
                      node.attribute("initial").value()};
    if (variable.start.empty()) variable.start = typed.child("Start").attribute("value").value();
    if (variable.unit.empty()) variable.unit = units[typed.attribute("declaredType").value()];
    declared.push_back(variable);
  }
  return declared;
}

// The start value's text, as the model description writes it.
std::string start_text(const nlohmann::json &start) {
  if (start.is_null()) return "";
  if (start.is_boolean()) return start.get<bool>() ? "true" : "false";
  if (start.is_string()) return start.get<std::string>();
  return "";  // numbers are compared as numbers
}

struct DescribedFmu {
  const char *fmu;                     // built FMU
  const char *xml;                     // its model description in the source tree
  std::vector<std::string> selection;  // --inputs/--outputs for --ports
  const char *in_types, *out_types;    // of the port file
};

void PrintTo(const DescribedFmu &fmu, std::ostream *out) { *out << fmu.fmu; }

const DescribedFmu kFmus[] = {
    {"room-fmi2", "examples/fmu/room/fmi2.xml", {}, "boolean,dreal", "dreal"},
    {"room-fmi3", "examples/fmu/room/fmi3.xml", {}, "boolean,dreal", "dreal"},
    {"thermostat-fmi2",
     "examples/fmu/thermostat/fmi2.xml",
     {},
     "integer,dreal,dreal",
     "boolean,dreal"},
    {"thermostat-fmi3",
     "examples/fmu/thermostat/fmi3.xml",
     {},
     "integer,dreal,dreal",
     "boolean,dreal"},
    {"faulty-fmi2", "tests/fmu/models/faulty-fmi2.xml", {}, "dreal", "dreal"},
    {"faulty-fmi3", "tests/fmu/models/faulty-fmi3.xml", {}, "dreal", "dreal"},
    {"feedthrough-fmi2",
     "tests/fmu/models/feedthrough-fmi2.xml",
     {"--inputs", "mode_in,real_in,boolean_in", "--outputs", "integer_out"},
     "integer,dreal,boolean",
     "integer"},
    {"feedthrough-fmi3",
     "tests/fmu/models/feedthrough-fmi3.xml",
     {"--inputs", "float32_in,uint16_in,mode_in", "--outputs=boolean_out,int8_out"},
     "dreal,integer,integer",
     "boolean,integer"},
};

class FmuDescribe : public ::testing::TestWithParam<DescribedFmu> {};

TEST_P(FmuDescribe, ListsTheModelDescriptionsVariablesInOrder) {
  const DescribedFmu &fmu = GetParam();
  FmuRun run = run_quv_fmu({fmu_path(fmu.fmu), "--describe"});
  ASSERT_EQ(run.status, 0) << run.errors;
  EXPECT_FALSE(run.scratch_left);
  const nlohmann::json description = nlohmann::json::parse(run.output);
  const std::vector<Declared> declared = read_declared(std::string(QUV_SOURCE_DIR) + "/" + fmu.xml);

  std::map<std::string, std::size_t> seen = {
      {"inputs", 0}, {"outputs", 0}, {"parameters", 0}, {"locals", 0}};
  for (const Declared &variable : declared) {
    const std::string list_name = list_of(variable.causality);
    const nlohmann::json &list = description.at(list_name);
    ASSERT_LT(seen[list_name], list.size()) << variable.name << " is not listed";
    const nlohmann::json &entry = list.at(seen[list_name]++);
    SCOPED_TRACE(variable.name);
    EXPECT_EQ(entry.at("name"), variable.name);
    EXPECT_EQ(entry.at("causality"), variable.causality.empty() ? "local" : variable.causality);
    if (variable.variability.empty())
      EXPECT_TRUE(entry.at("variability").is_null());
    else
      EXPECT_EQ(entry.at("variability"), variable.variability);
    EXPECT_EQ(entry.value("initial", ""), variable.initial);
    EXPECT_EQ(entry.at("settable"), settable(variable));
    EXPECT_EQ(entry.at("valueReference"), variable.value_reference);
    EXPECT_EQ(entry.at("fmiType"), variable.fmi_type);
    const std::string record_type = record_type_of(variable);
    if (record_type.empty())
      EXPECT_TRUE(entry.at("type").is_null());
    else
      EXPECT_EQ(entry.at("type"), record_type);
    if (entry.at("start").is_number())
      EXPECT_DOUBLE_EQ(entry.at("start").get<double>(), std::stod(variable.start));
    else
      EXPECT_EQ(start_text(entry.at("start")), variable.start);
    EXPECT_EQ(entry.value("unit", ""), variable.unit);
    EXPECT_EQ(entry.value("description", ""), variable.description);
  }
  for (const auto &[list_name, count] : seen)
    EXPECT_EQ(description.at(list_name).size(), count) << "more " << list_name << " listed";

  pugi::xml_document document;
  document.load_file((std::string(QUV_SOURCE_DIR) + "/" + fmu.xml).c_str());
  pugi::xml_node root = document.child("fmiModelDescription");
  EXPECT_EQ(description.at("modelName"), root.attribute("modelName").value());
  EXPECT_EQ(description.at("fmiVersion"), root.attribute("fmiVersion").value());
  EXPECT_EQ(description.at("modelIdentifier"),
            root.child("CoSimulation").attribute("modelIdentifier").value());
  for (const char *key : {"startTime", "stopTime", "tolerance", "stepSize"}) {
    pugi::xml_attribute given = root.child("DefaultExperiment").attribute(key);
    const nlohmann::json &listed = description.at("defaultExperiment").at(key);
    if (given)
      EXPECT_DOUBLE_EQ(listed.get<double>(), given.as_double()) << key;
    else
      EXPECT_TRUE(listed.is_null()) << key;
  }
}

TEST_P(FmuDescribe, PortsGivesThePortFileOfTheExchange) {
  const DescribedFmu &fmu = GetParam();
  std::vector<std::string> args = {fmu_path(fmu.fmu), "--ports"};
  args.insert(args.end(), fmu.selection.begin(), fmu.selection.end());
  FmuRun run = run_quv_fmu(args);
  ASSERT_EQ(run.status, 0) << run.errors;
  TemporaryDirectory files;
  const std::string path = (files / "component.ports").string();
  std::ofstream(path) << run.output;
  int32_t in_number = -1, out_number = -1;
  char in_types[256] = {}, out_types[256] = {};
  ASSERT_TRUE(load_configuration(path.c_str(), &in_number, in_types, &out_number, out_types))
      << run.output;
  EXPECT_STREQ(in_types, fmu.in_types);
  EXPECT_STREQ(out_types, fmu.out_types);
  const std::string in(fmu.in_types), out(fmu.out_types);
  EXPECT_EQ(in_number, 1 + std::count(in.begin(), in.end(), ','));
  EXPECT_EQ(out_number, 1 + std::count(out.begin(), out.end(), ','));
}

INSTANTIATE_TEST_SUITE_P(ProjectFmus, FmuDescribe, ::testing::ValuesIn(kFmus),
                         [](const auto &info) {
                           std::string name = info.param.fmu;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// Types that no record carries are left out of the exchange with a warning that names them.
TEST(FmuDescribeWarnings, NamesEveryVariableLeftOut) {
  FmuRun run = run_quv_fmu({fmu_path("feedthrough-fmi3"), "--describe"});
  ASSERT_EQ(run.status, 0) << run.errors;
  for (const char *left_out :
       {"input int64_in (Int64)", "output int64_out (Int64)", "input uint32_in (UInt32)",
        "input uint64_in (UInt64)", "input blob_in (Binary)"})
    EXPECT_NE(run.errors.find(std::string(left_out) + " is left out of the exchange"),
              std::string::npos)
        << left_out << " in:\n"
        << run.errors;
  EXPECT_EQ(run.errors.find("small_in"), std::string::npos)
      << "an Int64 whose range an int32 holds is exchanged";
  const nlohmann::json description = nlohmann::json::parse(run.output);
  for (const nlohmann::json &input : description.at("inputs"))
    EXPECT_EQ(input.at("exchanged"), !input.at("type").is_null()) << input.at("name");
}

// A reader that goes away before the description is written does not leave the unpacked FMU
// behind.
TEST(FmuDescribeWarnings, ReaderGoneLeavesNothingBehind) {
  FmuRun run = run_quv_fmu({fmu_path("feedthrough-fmi3"), "--describe"}, true);
  EXPECT_EQ(run.status, 1) << "128 + 13: ended by SIGPIPE";
  EXPECT_NE(run.errors.find("cannot write to standard output: Broken pipe"), std::string::npos)
      << run.errors;
  EXPECT_FALSE(run.scratch_left) << "the temporary directory was left behind";
}

}  // namespace
}  // namespace quv::test
