// SSP systems as the scenario loader reads them, in process with the loader's fakes
// (loader_fakes.h: any FMU named m.fmu is the feedthrough FMU): the refusals of what quv-run
// does not run, each with the element's place in its file; parameter values inline, from a
// parameter set's file and from the system's own connectors, the later overriding the
// earlier; a scenario's `ssp` with its own [run] keys over the system's times; a package
// unpacked, with its entries kept inside its folder.
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive_writer.h"
#include "loader_fakes.h"
#include "run/scenario.h"

namespace quv::run {
namespace {

// Lines 1-3 of every system file here; what follows is inside its ssd:System.
const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<ssd:SystemStructureDescription version=\"1.0\" name=\"s\" "
    "xmlns:ssd=\"http://ssp-standard.org/SSP1/SystemStructureDescription\" "
    "xmlns:ssc=\"http://ssp-standard.org/SSP1/SystemStructureCommon\" "
    "xmlns:ssv=\"http://ssp-standard.org/SSP1/SystemStructureParameterValues\">\n"
    "<ssd:System name=\"s\">\n";

std::string system_file(const std::string &inside, const std::string &after = "") {
  return kHead + inside + "</ssd:System>\n" + after + "</ssd:SystemStructureDescription>\n";
}

// Component `name` of m.fmu (7 lines and those of `parameter_bindings`), its connectors' Real
// unit `unit`.
std::string component(const std::string &name, const std::string &unit = "m/s",
                      const std::string &parameter_bindings = "") {
  return "<ssd:Component name=\"" + name + "\" source=\"m.fmu\">\n<ssd:Connectors>\n" +
         "<ssd:Connector name=\"float64_in\" kind=\"input\"><ssc:Real unit=\"" + unit +
         "\"/></ssd:Connector>\n" +
         "<ssd:Connector name=\"float64_out\" kind=\"output\"><ssc:Real unit=\"" + unit +
         "\"/></ssd:Connector>\n" +
         "<ssd:Connector name=\"boolean_in\" kind=\"input\"><ssc:Boolean/></ssd:Connector>\n" +
         "</ssd:Connectors>\n" + parameter_bindings + "</ssd:Component>\n";
}

// Components a and b (lines 4-19), then the connections from line 21 on (line 22 and after for
// what a connection holds).
std::string two_components(const std::string &connections, const std::string &b_unit = "m/s") {
  return "<ssd:Elements>\n" + component("a") + component("b", b_unit) + "</ssd:Elements>\n" +
         "<ssd:Connections>\n" + connections + "</ssd:Connections>\n";
}

std::string connection(const std::string &from, const std::string &to,
                       const std::string &inside = "") {
  const auto dot_from = from.find('.'), dot_to = to.find('.');
  std::string text = "<ssd:Connection";
  if (dot_from != 0) text += " startElement=\"" + from.substr(0, dot_from) + "\"";
  text += " startConnector=\"" + from.substr(dot_from + 1) + "\"";
  if (dot_to != 0) text += " endElement=\"" + to.substr(0, dot_to) + "\"";
  text += " endConnector=\"" + to.substr(dot_to + 1) + "\"";
  if (inside.empty()) return text + "/>\n";
  return text + ">\n" + inside + "</ssd:Connection>\n";
}

// A ParameterBinding of an inline parameter set of one parameter, its value on its line 4.
std::string inline_binding(const std::string &name, const std::string &value,
                           const std::string &prefix = "") {
  return "<ssd:ParameterBinding" + (prefix.empty() ? "" : " prefix=\"" + prefix + "\"") +
         ">\n<ssd:ParameterValues>\n<ssv:ParameterSet version=\"1.0\" name=\"p\">\n"
         "<ssv:Parameters><ssv:Parameter name=\"" +
         name + "\">" + value +
         "</ssv:Parameter></ssv:Parameters>\n</ssv:ParameterSet>\n</ssd:ParameterValues>\n"
         "</ssd:ParameterBinding>\n";
}

std::string bindings(const std::string &inside) {
  return "<ssd:ParameterBindings>\n" + inside + "</ssd:ParameterBindings>\n";
}

// A parameter set file of one parameter on its line 3.
std::string parameter_file(const std::string &name, const std::string &value) {
  return "<?xml version=\"1.0\"?>\n<ssv:ParameterSet version=\"1.0\" name=\"p\" "
         "xmlns:ssv=\"http://ssp-standard.org/SSP1/SystemStructureParameterValues\">\n"
         "<ssv:Parameters><ssv:Parameter name=\"" +
         name + "\">" + value + "</ssv:Parameter></ssv:Parameters>\n</ssv:ParameterSet>\n";
}

struct SystemRefusal {
  const char *name;
  std::string system;  // system.ssd
  int line, column;
  std::string message;
  const char *file = "system.ssd";  // where the place is
};

void PrintTo(const SystemRefusal &refusal, std::ostream *out) { *out << refusal.name; }

const SystemRefusal kSystemRefusals[] = {
    {"nested_system",
     system_file("<ssd:Elements>\n<ssd:System name=\"inner\"/>\n</ssd:Elements>\n"), 5, 1,
     "ssd:System 'inner' is a nested system, which quv-run does not run (only one flat system "
     "of FMU components)"},
    {"nested_package",
     system_file("<ssd:Elements>\n<ssd:Component name=\"inner\" "
                 "type=\"application/x-ssp-package\" source=\"inner.ssp\"/>\n</ssd:Elements>\n"),
     5, 1,
     "ssd:Component 'inner' is a nested system (type 'application/x-ssp-package'), which "
     "quv-run does not run (only one flat system of FMU components)"},
    {"signal_dictionary",
     system_file("<ssd:SignalDictionaries>\n<ssd:SignalDictionary name=\"bus\"/>\n"
                 "</ssd:SignalDictionaries>\n"),
     4, 1, "ssd:SignalDictionaries is not supported: quv-run takes no signal dictionaries"},
    {"signal_dictionary_reference",
     system_file("<ssd:Elements>\n<ssd:SignalDictionaryReference name=\"bus\" "
                 "dictionary=\"d\"/>\n</ssd:Elements>\n"),
     5, 1,
     "ssd:SignalDictionaryReference 'bus' is not supported: quv-run takes no signal "
     "dictionaries"},
    {"unit_conversion",
     system_file(two_components(connection("a.float64_out", "b.float64_in"), "km/h")), 21, 1,
     "ssd:Connection would convert 'm/s' to 'km/h', and quv-run converts no units"},
    {"linear_transformation",
     system_file(two_components(connection("a.float64_out", "b.float64_in",
                                           "<ssc:LinearTransformation factor=\"3.6\"/>\n"))),
     22, 1,
     "ssc:LinearTransformation is not supported: quv-run passes values as they are (only "
     "factor 1 and offset 0)"},
    {"connector_not_declared",
     system_file(two_components(connection("a.float64_out", "b.nothing"))), 21, 1,
     "ssd:Connection names endConnector 'nothing', which element 'b' does not declare"},
    {"element_not_in_the_system",
     system_file(two_components(connection("a.float64_out", "c.float64_in"))), 21, 1,
     "ssd:Connection names endElement 'c', which is no element of the system"},
    {"connection_against_the_kinds",
     system_file(two_components(connection("a.float64_in", "b.float64_in"))), 21, 1,
     "ssd:Connection must start at an output, but connector 'float64_in' is of kind 'input'"},
    {"types_the_loader_refuses",  // the scenario loader's own check, at the connection
     system_file(two_components(connection("a.float64_out", "b.boolean_in"))), 21, 1,
     "cannot connect a 'dreal' output to a 'boolean' input without loss"},
    {"fmu_missing",
     system_file("<ssd:Elements>\n<ssd:Component name=\"a\" source=\"resources/gone.fmu\"/>\n"
                 "</ssd:Elements>\n"),
     5, 1,
     "ssd:Component 'a' names its FMU 'resources/gone.fmu', which is no file of the system's "
     "package nor beside it"},
    {"malformed_xml",
     system_file("<ssd:Elements>\n<ssd:Component name=\"a\" source=\"m.fmu\">\n"
                 "</ssd:Elements>\n"),
     6, 3, "not well-formed XML: Start-end tags mismatch"},
    {"enumeration_value",
     system_file(
         "<ssd:Elements>\n" +
         component("a", "m/s",
                   bindings(inline_binding("mode_in", "<ssv:Enumeration value=\"fast\"/>"))) +
         "</ssd:Elements>\n"),
     15, 47,
     "ssv:Enumeration is not supported: quv-run takes an enumeration's value as a number (give "
     "an ssv:Integer)"},
    {"system_input_nothing_feeds",
     system_file("<ssd:Connectors>\n<ssd:Connector name=\"u\" kind=\"input\"/>\n"
                 "</ssd:Connectors>\n" +
                 two_components(connection(".u", "a.float64_in"))),
     24, 1,
     "ssd:Connection starts at the system's own connector 'u', which no parameter binding of "
     "the system gives a value: quv-run runs the system alone, with nothing to feed it"},
    {"parameter_the_fmu_lacks",  // the scenario loader's own check, at the parameter's file
     system_file("<ssd:Elements>\n<ssd:Component name=\"a\" source=\"m.fmu\">\n"
                 "<ssd:ParameterBindings><ssd:ParameterBinding source=\"unknown.ssv\"/>"
                 "</ssd:ParameterBindings>\n</ssd:Component>\n</ssd:Elements>\n"),
     3, 47, "a has no variable named 'nothing'", "unknown.ssv"},
    {"no_step",
     system_file(two_components(""), "<ssd:DefaultExperiment startTime=\"0\" stopTime=\"1\"/>\n"),
     23, 1,
     "[run] needs 'step': with 2 FMUs no default experiment is taken; a system gives it as the "
     "stepSize of the ssd:FixedStepMaster of its ssd:SimulationInformation"},
};

class SystemRefusalTest : public testing::TestWithParam<SystemRefusal> {};

TEST_P(SystemRefusalTest, NamesTheElementAtItsPlace) {
  const SystemRefusal &refusal = GetParam();
  LoaderFakes fakes;
  fakes.write("unknown.ssv", parameter_file("nothing", "<ssv:Real value=\"1\"/>"));
  fakes.write("system.ssd", refusal.system);
  try {
    fakes.load_file("system.ssd");
    FAIL() << "loaded";
  } catch (const ScenarioError &fault) {
    EXPECT_EQ(fault.what(), refusal.message);
    EXPECT_EQ(describe_place(fault.place()), (fakes.directory() / refusal.file).string() + ":" +
                                                 std::to_string(refusal.line) + ":" +
                                                 std::to_string(refusal.column));
  }
}

INSTANTIATE_TEST_SUITE_P(Ssp, SystemRefusalTest, testing::ValuesIn(kSystemRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

// A parameter's value as ssv writes it, set on the feedthrough's variable of its type; or the
// refusal at the value's element (line 15 of the system, after the parameter's name).
struct ValueCase {
  const char *name;
  const char *variable;
  std::string element;  // ssv:Real, ...
  std::optional<Value> taken;
  std::string refusal{};
};

void PrintTo(const ValueCase &value, std::ostream *out) { *out << value.name; }

const ValueCase kValueCases[] = {
    {"real_with_blanks_and_exponent", "gain", "<ssv:Real value=\" -1.5E3 \"/>", Value(-1500.0)},
    {"real_infinite", "gain", "<ssv:Real value=\"INF\"/>",
     Value(std::numeric_limits<double>::infinity())},
    {"real_shortest_round_trip", "gain", "<ssv:Real value=\"0.1\"/>", Value(0.1)},
    {"integer_with_plus", "offset", "<ssv:Integer value=\"+42\"/>", Value(42.0)},
    {"boolean_as_digit", "boolean_in", "<ssv:Boolean value=\"1\"/>", Value(1.0)},
    {"string_with_quotes", "text_in", "<ssv:String value=\"a &quot;b&quot; \\ c\"/>",
     Value(std::string("a \"b\" \\ c"))},
    {"real_with_comma", "gain", "<ssv:Real value=\"1,5\"/>", std::nullopt,
     "ssv:Real has no number as its value: '1,5'"},
    {"integer_beyond_32_bits", "offset", "<ssv:Integer value=\"2147483648\"/>", std::nullopt,
     "ssv:Integer has no whole number from -2^31 to 2^31 - 1 as its value: '2147483648'"},
    {"boolean_as_word", "boolean_in", "<ssv:Boolean value=\"yes\"/>", std::nullopt,
     "ssv:Boolean has no boolean (true, false, 1 or 0) as its value: 'yes'"},
    {"real_for_an_integer_variable", "offset", "<ssv:Real value=\"2.5\"/>", std::nullopt,
     "a.offset must be a whole number for its type 'integer'"},
};

class ValueTest : public testing::TestWithParam<ValueCase> {};

TEST_P(ValueTest, IsTakenAsWrittenOrRefusedAtItsElement) {
  const ValueCase &value = GetParam();
  LoaderFakes fakes;
  fakes.write("system.ssd",
              system_file("<ssd:Elements>\n" +
                              component("a", "m/s",
                                        bindings(inline_binding(value.variable, value.element))) +
                              "</ssd:Elements>\n<ssd:SimulationInformation><ssd:FixedStepMaster "
                              "stepSize=\"1\"/></ssd:SimulationInformation>\n",
                          "<ssd:DefaultExperiment stopTime=\"1\"/>\n"));
  try {
    const Scenario scenario = fakes.load_file("system.ssd");
    ASSERT_TRUE(value.taken) << "taken";
    ASSERT_EQ(scenario.components[0].settings.size(), 1U);
    EXPECT_EQ(scenario.components[0].settings[0].first, value.variable);
    EXPECT_EQ(scenario.components[0].settings[0].second, *value.taken);
  } catch (const ScenarioError &fault) {
    ASSERT_FALSE(value.taken) << fault.what();
    EXPECT_EQ(fault.what(), value.refusal);
    EXPECT_EQ(fault.place().line, 15);
    EXPECT_EQ(fault.place().column, 40 + static_cast<int>(std::string(value.variable).size()));
  }
}

INSTANTIATE_TEST_SUITE_P(Ssp, ValueTest, testing::ValuesIn(kValueCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A system whose values come from everywhere a system gives them: a's inline set (gain 2.5),
// b's set of a file (offset 3), and the system's own bindings: a.gain 7 (over a's own), a
// connector of the system (0.25) connected to a's input, and b's gain 4 by a prefix.
std::string valued_system() {
  const std::string system_values = bindings(
      "<ssd:ParameterBinding>\n<ssd:ParameterValues>\n"
      "<ssv:ParameterSet version=\"1.0\" name=\"system\"><ssv:Parameters>\n"
      "<ssv:Parameter name=\"a.gain\"><ssv:Real value=\"7\"/></ssv:Parameter>\n"
      "<ssv:Parameter name=\"level\"><ssv:Real value=\"0.25\"/></ssv:Parameter>\n"
      "</ssv:Parameters></ssv:ParameterSet>\n</ssd:ParameterValues>\n</ssd:ParameterBinding>\n" +
      inline_binding("gain", "<ssv:Real value=\"4\"/>", "b."));
  const std::string b_file =
      "<ssd:ParameterBindings><ssd:ParameterBinding source=\"b.ssv\"/></ssd:ParameterBindings>\n";
  return system_file(
      "<ssd:Connectors>\n<ssd:Connector name=\"level\" kind=\"parameter\"/>\n"
      "</ssd:Connectors>\n" +
          system_values + "<ssd:Elements>\n" +
          component("a", "m/s", bindings(inline_binding("gain", "<ssv:Real value=\"2.5\"/>"))) +
          component("b", "m/s", b_file) + "</ssd:Elements>\n<ssd:Connections>\n" +
          connection(".level", "a.float64_in") + "</ssd:Connections>\n" +
          "<ssd:SimulationInformation><ssd:FixedStepMaster stepSize=\"0.5\"/>"
          "</ssd:SimulationInformation>\n",
      "<ssd:DefaultExperiment startTime=\"1\" stopTime=\"3\"/>\n");
}

TEST(Ssp, ParameterValuesOfEverySourceTakeEffectTheLaterOverTheEarlier) {
  LoaderFakes fakes;
  fakes.write("b.ssv", parameter_file("offset", "<ssv:Integer value=\"3\"/>"));
  fakes.write("system.ssd", valued_system());
  const Scenario scenario = fakes.load_file("system.ssd");
  ASSERT_EQ(scenario.components.size(), 2U);
  const Component &a = scenario.components[0], &b = scenario.components[1];
  EXPECT_EQ(a.fmu, fakes.directory() / "m.fmu");
  using Settings = std::vector<std::pair<std::string, Value>>;  // by name, as `set` holds them
  EXPECT_EQ(a.settings, (Settings{{"float64_in", 0.25}, {"gain", 7.0}}));
  EXPECT_EQ(a.inputs[0].name, "float64_in");
  EXPECT_EQ(a.inputs[0].start, Value(0.25));
  EXPECT_EQ(b.settings, (Settings{{"gain", 4.0}, {"offset", 3.0}}));
  EXPECT_TRUE(scenario.routes.empty());  // the system's own connector is a value, not a route
  EXPECT_EQ(scenario.start, 1.0);
  EXPECT_EQ(scenario.stop, 3.0);
  EXPECT_EQ(scenario.step, 0.5);
}

// `ssp` in a scenario: the system's components and connections, then the scenario's own, which
// may connect to the system's; each [run] time the scenario gives overrides the system's.
TEST(Ssp, ScenarioAddsComponentsAndItsRunKeysOverrideTheSystemsTimes) {
  LoaderFakes fakes;
  fakes.write("system.ssd",
              system_file(two_components(connection("a.float64_out", "b.float64_in")) +
                              "<ssd:SimulationInformation><ssd:FixedStepMaster stepSize=\"0.5\"/>"
                              "</ssd:SimulationInformation>\n",
                          "<ssd:DefaultExperiment startTime=\"1\" stopTime=\"3\"/>\n"));
  const Scenario scenario = fakes.load(
      "ssp = \"system.ssd\"\n[run]\nstop = 2\nstep = 0.25\n"
      "[[component]]\nname = \"c\"\nfmu = \"m.fmu\"\nset = { gain = 2.0 }\n"
      "[[connection]]\nfrom = \"b.float64_out\"\nto = \"c.float64_in\"\n");
  ASSERT_EQ(scenario.components.size(), 3U);
  EXPECT_EQ(scenario.components[2].name, "c");
  ASSERT_EQ(scenario.routes.size(), 2U);
  EXPECT_EQ(scenario.routes[0].from_component, 0U);
  EXPECT_EQ(scenario.routes[0].to_component, 1U);
  EXPECT_EQ(scenario.routes[1].from_component, 1U);
  EXPECT_EQ(scenario.routes[1].to_component, 2U);
  EXPECT_EQ(scenario.start, 1.0);  // the system's
  EXPECT_EQ(scenario.stop, 2.0);   // the scenario's
  EXPECT_EQ(scenario.step, 0.25);  // the scenario's
  // A name the scenario shares with the system's components is refused at the scenario's key.
  try {
    fakes.load("ssp = \"system.ssd\"\n[[component]]\nname = \"a\"\nfmu = \"m.fmu\"\n");
    FAIL() << "loaded";
  } catch (const ScenarioError &fault) {
    EXPECT_EQ(std::string(fault.what()), "the name 'a' is used twice (first at " +
                                             (fakes.directory() / "system.ssd").string() + ":5:1)");
    EXPECT_EQ(fault.place().line, 3);
  }
}

// The `ssp` key is a path to a system; before any table, as every top-level key of TOML.
TEST(Ssp, ScenarioKeyNamesASystem) {
  LoaderFakes fakes;
  const struct {
    std::string scenario, message;
    int line, column;
  } cases[] = {
      {"ssp = 1\n", "ssp must be a string", 1, 7},
      {"ssp = \"gone.ssp\"\n",
       "the system '" + (fakes.directory() / "gone.ssp").string() + "' does not exist", 1, 7},
      {"ssp = \"scenario.toml\"\n",
       "cannot unpack the system '" + (fakes.directory() / "scenario.toml").string() +
           "': the file is not a zip archive",
       1, 7},
      {"[run]\nstop = 1\nssp = \"system.ssd\"\n",
       "ssp is a key of the scenario's top level: write it before [run]", 3, 7},
  };
  for (const auto &refused : cases) {
    try {
      fakes.load(refused.scenario);
      ADD_FAILURE() << "loaded " << refused.scenario;
    } catch (const ScenarioError &fault) {
      EXPECT_EQ(fault.what(), refused.message);
      EXPECT_EQ(fault.place().line, refused.line) << refused.scenario;
      EXPECT_EQ(fault.place().column, refused.column) << refused.scenario;
    }
  }
}

// An .ssp package: unpacked into the run's directory, an FMU its own entry or (not in the
// package) a file beside it, its places PACKAGE/NAME; the same from a directory that holds the
// package unpacked; an entry that would leave the folder refuses the package.
TEST(Ssp, PackageIsUnpackedAndKeepsItsEntriesInside) {
  LoaderFakes fakes;
  const std::string system = system_file(two_components(""));
  std::string packed = system;  // a's FMU in the package, b's beside it
  packed.replace(packed.find("\"m.fmu\""), 7, "\"resources/m.fmu\"");
  ASSERT_EQ(test::write_archive((fakes.directory() / "system.ssp").string(),
                                {{"SystemStructure.ssd", packed}, {"resources/m.fmu", ""}}),
            "");
  try {
    fakes.load_file("system.ssp");
    FAIL() << "loaded without a step";
  } catch (const ScenarioError &fault) {
    EXPECT_EQ(describe_place(fault.place()),
              (fakes.directory() / "system.ssp" / "SystemStructure.ssd").string() + ":3:1");
  }
  const std::string run = "[run]\nstop = 1\nstep = 0.5\n";
  const Scenario scenario = fakes.load("ssp = \"system.ssp\"\n" + run);
  ASSERT_EQ(scenario.components.size(), 2U);
  EXPECT_EQ(scenario.components[0].fmu,
            fakes.directory() / "unpacked" / "system" / "resources" / "m.fmu");
  EXPECT_EQ(scenario.components[1].fmu, fakes.directory() / "m.fmu");

  std::filesystem::create_directories(fakes.directory() / "unzipped" / "resources");
  fakes.write("unzipped/SystemStructure.ssd", packed);
  fakes.write("unzipped/resources/m.fmu", "");
  const Scenario unzipped = fakes.load("ssp = \"unzipped/\"\n" + run);
  ASSERT_EQ(unzipped.components.size(), 2U);
  EXPECT_EQ(unzipped.components[0].fmu, fakes.directory() / "unzipped" / "resources" / "m.fmu");
  EXPECT_EQ(unzipped.components[1].fmu, fakes.directory() / "m.fmu");

  // A parameter set beside the package is named by its own path.
  fakes.write("beside.ssv", parameter_file("nothing", "<ssv:Real value=\"1\"/>"));
  ASSERT_EQ(test::write_archive(
                (fakes.directory() / "valued.ssp").string(),
                {{"SystemStructure.ssd",
                  system_file("<ssd:Elements>\n<ssd:Component name=\"a\" source=\"m.fmu\">\n"
                              "<ssd:ParameterBindings><ssd:ParameterBinding source=\"beside.ssv\"/>"
                              "</ssd:ParameterBindings>\n</ssd:Component>\n</ssd:Elements>\n")}}),
            "");
  try {
    fakes.load("ssp = \"valued.ssp\"\n" + run);
    FAIL() << "loaded";
  } catch (const ScenarioError &fault) {
    EXPECT_EQ(std::string(fault.what()), "a has no variable named 'nothing'");
    EXPECT_EQ(describe_place(fault.place()), (fakes.directory() / "beside.ssv").string() + ":3:47");
  }

  ASSERT_EQ(test::write_archive((fakes.directory() / "escaping.ssp").string(),
                                {{"SystemStructure.ssd", system}, {"../../escaped.fmu", ""}}),
            "");
  try {
    fakes.load("ssp = \"escaping.ssp\"\n");
    FAIL() << "loaded";
  } catch (const ScenarioError &fault) {
    EXPECT_EQ(std::string(fault.what()),
              "cannot unpack the system '" + (fakes.directory() / "escaping.ssp").string() +
                  "': the archive holds an entry that leads outside it: ../../escaped.fmu");
    EXPECT_EQ(fault.place().line, 1);
  }
  EXPECT_FALSE(std::filesystem::exists(fakes.directory() / "escaped.fmu"));
}

}  // namespace
}  // namespace quv::run
