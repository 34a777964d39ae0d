// The scenario loader in process, given its describer and its lookups (loader_fakes.h): what
// it refuses of what these answer, with the message and the place quv-run prints, and that it
// asks them (not the archive, not PATH).
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loader_fakes.h"
#include "run/scenario.h"

namespace quv::run {
namespace {

const std::string kRun = "[run]\nstop = 1\nstep = 0.5\n";  // lines 1-3

std::string replaced(std::string text, const std::string &from, const std::string &to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

struct RefusalCase {
  const char *name;
  std::string component;  // from line 4; @DIR@/ is the scenario's directory
  int line, column;
  std::string message;
};

void PrintTo(const RefusalCase &refusal, std::ostream *out) { *out << refusal.name; }

// The FMU whose only binary is a 32-bit Windows one, from line 4 on.
const std::string kWindowsFmu = "[[component]]\nname = \"w\"\nfmu = \"w.fmu\"\n";
const std::string kWindowsOnly =
    "FMU '@DIR@/w.fmu' has only a 32-bit Windows binary (binaries/x86-windows/feedthrough.dll), "
    "which runs as quv-fmu.exe under Wine";

const RefusalCase kRefusalCases[] = {
    {"fmu_the_describer_refuses", "[[component]]\nname = \"r\"\nfmu = \"refused.fmu\"\n", 6, 7,
     "cannot use FMU '@DIR@/refused.fmu': the archive is no zip file"},
    {"command_not_found",  // on PATH, but not what the lookup knows
     "[[component]]\nname = \"a\"\ncommand = [\"sh\", \"-c\", \"true\"]\nports = "
     "\"probe.ports\"\n",
     6, 12, "program 'sh' does not exist"},
    {"launch_not_found",
     "[[component]]\nname = \"a\"\nports = \"probe.ports\"\n"
     "remote = { address = \"127.0.0.1\", port = 6999, launch = [\"./launcher\"] }\n",
     7, 58, "program './launcher' does not exist"},
    {"input_the_model_lacks",
     "[[component]]\nname = \"m\"\nfmu = \"m.fmu\"\ninputs = [\"float64_in\", \"nothing\"]\n", 7,
     10, "inputs: the model has no input named 'nothing'"},
    {"output_the_model_lacks",
     "[[component]]\nname = \"m\"\nfmu = \"m.fmu\"\noutputs = [\"speed\"]\n", 7, 11,
     "outputs: the model has no output named 'speed'"},
    {"type_a_record_cannot_carry",
     "[[component]]\nname = \"m\"\nfmu = \"m.fmu\"\nprocess = true\ninputs = [\"int64_in\"]\n", 8,
     10,
     "inputs: input int64_in (Int64) cannot be exchanged: no record type carries it without "
     "loss"},
    {"connection_to_an_input_the_model_lacks",
     "[[component]]\nname = \"m\"\nfmu = \"m.fmu\"\ninputs = [\"float64_in\"]\n"
     "[[connection]]\nfrom = \"m.float64_out\"\nto = \"m.float32_in\"\n",
     10, 6, "'m' has no input named 'float32_in'"},
    {"wine_for_an_fmu_without_a_windows_binary",
     "[[component]]\nname = \"m\"\nfmu = \"m.fmu\"\nwine = \"wine\"\n", 7, 8,
     "wine: FMU '@DIR@/m.fmu' does not run under Wine: only an FMU whose only binary is a "
     "32-bit Windows one does"},
};

// The refusals of an FMU whose only binary is a 32-bit Windows one, which runs under Wine:
// Linux alone (on Windows that binary is the build's own).
const RefusalCase kWineRefusalCases[] = {
    {"windows_fmu_kept_in_process", kWindowsFmu + "process = false\n", 7, 11,
     "process = false cannot be: " + kWindowsOnly +
         " in a process of its own, never inside quv-run"},
    {"windows_fmu_without_its_wine", kWindowsFmu + "wine = \"./wine-9\"\n", 7, 8,
     kWindowsOnly + ": the Wine './wine-9' does not exist"},
    {"windows_fmu_without_the_runs_wine",  // its Wine named by [run], a prefix beside it
     "wine = { prefix = \"p\", program = \"/opt/wine\" }\n" + kWindowsFmu, 4, 34,
     kWindowsOnly + ": the Wine '/opt/wine' does not exist"},
    {"wine_of_another_kind", kWindowsFmu + "wine = 9\n", 7, 8,
     "wine must be a string (the Wine program) or a table such as { program = \"wine\", "
     "prefix = \"wine-prefix\" }"},
    {"wine_with_an_unknown_key", kWindowsFmu + "wine = { path = \"wine\" }\n", 7, 10,
     "unknown key 'path' in wine"},
    {"wine_with_an_empty_prefix", kWindowsFmu + "wine = { prefix = \"\" }\n", 7, 19,
     "wine's prefix must not be empty"},
};

class RefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, IsThrownAtTheKeyWithTheRunnersMessage) {
  const RefusalCase &refusal = GetParam();
  LoaderFakes fakes;
  const auto file = (fakes.directory() / "scenario.toml").string();
  try {
    fakes.load(kRun + refusal.component);
    FAIL() << "loaded";
  } catch (const ScenarioError &fault) {
    // The directory as the platform joins a name to it ('\\' on Windows).
    EXPECT_EQ(fault.what(), replaced(refusal.message, "@DIR@/", (fakes.directory() / "").string()));
    EXPECT_EQ(describe_place(fault.place()),
              file + ":" + std::to_string(refusal.line) + ":" + std::to_string(refusal.column));
  }
}

INSTANTIATE_TEST_SUITE_P(Loader, RefusalTest, testing::ValuesIn(kRefusalCases),
                         [](const auto &info) { return std::string(info.param.name); });
#ifndef _WIN32
INSTANTIATE_TEST_SUITE_P(Wine, RefusalTest, testing::ValuesIn(kWineRefusalCases),
                         [](const auto &info) { return std::string(info.param.name); });
#endif

// What the fakes answer is what the scenario holds: a program found only by the lookup, an FMU
// described only by the describer, each asked with the scenario's directory and the FMU's own
// unpack directory.
TEST(Loader, TakesWhatItsDescriberAndLookupAnswer) {
  LoaderFakes fakes;
  const Scenario scenario =
      fakes.load(kRun +
                 "[[component]]\nname = \"a\"\ncommand = [\"probe\", \"--fast\"]\nports = "
                 "\"probe.ports\"\n"
                 "[[component]]\nname = \"m\"\nfmu = \"m.fmu\"\ninputs = [\"float64_in\"]\n"
                 "outputs = [\"float64_out\"]\n"
                 "[[connection]]\nfrom = \"m.float64_out\"\nto = \"a.in0\"\n");
  ASSERT_EQ(scenario.components.size(), 2U);
  EXPECT_EQ(scenario.components[0].command, (std::vector<std::string>{"probe", "--fast"}));
  const Component &model = scenario.components[1];
  ASSERT_EQ(model.inputs.size(), 1U);
  EXPECT_EQ(model.inputs[0].name, "float64_in");
  EXPECT_EQ(model.inputs[0].start, Value(0.5));
  EXPECT_EQ(model.inputs[0].unit, "m/s");
  ASSERT_EQ(model.outputs.size(), 1U);
  EXPECT_EQ(model.outputs[0].name, "float64_out");
  EXPECT_EQ(model.model->directory, fakes.directory() / "unpacked" / "fmu-1");
  EXPECT_EQ(fakes.described(), (std::vector<std::filesystem::path>{model.model->directory}));
  EXPECT_EQ(fakes.looked_in(), (std::vector<std::filesystem::path>{scenario.directory}));
  ASSERT_EQ(scenario.routes.size(), 1U);
  EXPECT_EQ(scenario.routes[0].to_component, 0U);
}

// An FMU with only a 32-bit Windows binary runs in a process of its own, as quv-fmu.exe under
// the Wine that [run] names or that the component names instead, in the prefix chosen with
// it (relative to the scenario), whatever its `process` key leaves out.
TEST(Loader, RunsAWindowsOnlyFmuUnderItsWine) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine runs Windows FMUs from Linux alone";
#endif
  LoaderFakes fakes;
  const Scenario scenario =
      fakes.load("[run]\nstop = 1\nstep = 0.5\nwine = { prefix = \"run-prefix\" }\n" + kWindowsFmu +
                 replaced(kWindowsFmu, "\"w\"", "\"own\"") + "wine = { prefix = \"/var/own\" }\n" +
                 "[[component]]\nname = \"m\"\nfmu = "
                 "\"m.fmu\"\n");
  ASSERT_EQ(scenario.components.size(), 3U);
  for (const std::size_t c : {0U, 1U}) {
    const Component &windows = scenario.components[c];
    EXPECT_TRUE(windows.process);
    EXPECT_TRUE(windows.is_process());
    EXPECT_TRUE(windows.model->records_only);
    ASSERT_TRUE(windows.wine);
    EXPECT_EQ(windows.wine->wine, "/usr/bin/wine");
    EXPECT_EQ(windows.wine->quv_fmu, fakes.directory() / "quv-fmu.exe");
  }
  EXPECT_EQ(scenario.components[0].wine->prefix, scenario.directory / "run-prefix");
  EXPECT_EQ(scenario.components[1].wine->prefix, "/var/own");
  EXPECT_FALSE(scenario.components[2].process);  // an FMU of no binary stays as it was
  EXPECT_FALSE(scenario.components[2].wine);
}

// Without quv-fmu.exe the FMU is refused at its key, with what the lookup says.
TEST(Loader, RefusesAWindowsOnlyFmuWithoutQuvFmuExe) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine runs Windows FMUs from Linux alone";
#endif
  LoaderFakes fakes;
  std::filesystem::remove(fakes.directory() / "quv-fmu.exe");
  try {
    fakes.load(kRun + kWindowsFmu);
    FAIL() << "loaded";
  } catch (const ScenarioError &fault) {
    EXPECT_EQ(fault.what(), replaced(kWindowsOnly, "@DIR@", fakes.directory().string()) +
                                ": quv-fmu.exe is nowhere");
    EXPECT_EQ(fault.place().line, 6);
    EXPECT_EQ(fault.place().column, 7);
  }
}

}  // namespace
}  // namespace quv::run
