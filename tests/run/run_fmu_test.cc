// quv-run's FMU components, every test a table over the two modes: inside quv-run (the
// default) and each in a quv-fmu process of its own (--isolate). The example scenarios and the
// project's FMUs give the same record either way; refusals, failures and crashes end the run
// as described, keep the rows recorded so far and leave no unpacked folder behind; the wide
// FMI 3.0 types that only the in-process mode carries arrive exact; folders that an ended run
// left are removed by the next one.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "run_fixture.h"

namespace quv::test {
namespace {

enum class Mode { in_process, isolated };
const Mode kModes[] = {Mode::in_process, Mode::isolated};

std::string mode_name(Mode mode) { return mode == Mode::in_process ? "in_process" : "isolated"; }

// The arguments of a run in the mode.
std::vector<std::string> in_mode(std::vector<std::string> arguments, Mode mode) {
  if (mode == Mode::isolated) arguments.emplace_back("--isolate");
  return arguments;
}

// "case_mode", the test name of a case of a table over the modes.
template <typename Case>
std::string case_and_mode(const testing::TestParamInfo<std::tuple<Case, Mode>> &info) {
  return std::string(std::get<0>(info.param).name) + "_" + mode_name(std::get<1>(info.param));
}

const std::filesystem::path kFmus = QUV_RUN_FMU_DIR;
const std::filesystem::path kScenarios = QUV_RUN_SCENARIO_DIR;

bool have_fmus() { return std::filesystem::exists(kFmus / "feedthrough-fmi2.fmu"); }

std::string replaced(std::string text, const std::string &from, const std::string &to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

double number(const std::string &field) { return std::stod(field); }

// A temporary directory of the test's own for quv-run and its children, as TMPDIR while it
// lives: what is left in it after a run is what the run left behind.
class PrivateTmpdir {
 public:
  explicit PrivateTmpdir(const RunFixture &fixture) : path_(fixture.path("tmp")) {
    std::filesystem::create_directory(path_);
    if (const char *old = std::getenv("TMPDIR")) old_ = old;
    setenv("TMPDIR", path_.c_str(), 1);
  }
  ~PrivateTmpdir() {
    if (old_.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", old_.c_str(), 1);
  }
  const std::filesystem::path &path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::string old_;
};

std::vector<std::string> entries_of(const std::filesystem::path &directory) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  return names;
}

// The example scenarios (examples/scenarios/) as the build copies them beside its FMUs.
struct ExampleScenario {
  const char *name;
  double loss;          // the room's heat loss in W/K, as the scenario sets it
  bool runs_a_program;  // the example thermostat program, built with the examples only
};

const ExampleScenario kExampleScenarios[] = {
    {"room-thermostat-fmi2", 50.0, false},
    {"room-thermostat-fmi3", 50.0, false},
    {"room-fmu-thermostat-program", 80.0, true},
};

std::filesystem::path example_path(const ExampleScenario &example) {
  return kScenarios / (std::string(example.name) + ".toml");
}

// Why an example cannot run in this build, or "".
std::string missing_for(const ExampleScenario &example) {
  if (!std::filesystem::exists(example_path(example)))
    return "no " + example_path(example).string() + " in this build";
  if (example.runs_a_program && std::string(QUV_RUN_THERMOSTAT).empty())
    return "examples not built";
  return "";
}

void PrintTo(const ExampleScenario &example, std::ostream *out) { *out << example.name; }
void PrintTo(Mode mode, std::ostream *out) { *out << mode_name(mode); }

class ExampleScenarioTest : public testing::TestWithParam<std::tuple<ExampleScenario, Mode>> {};

// The record against the models computed here, with the time convention of the FMU library
// (a step at t_k advances the FMU from t_(k-1) with the inputs it holds, then sets the step's
// own) and the Jacobi rule of the runner (inputs at t_k are the outputs at t_(k-1)).
TEST_P(ExampleScenarioTest, RecordMatchesTheModelsComputedDirectly) {
  const auto &[example, mode] = GetParam();
  if (const auto missing = missing_for(example); !missing.empty()) GTEST_SKIP() << missing;
  RunFixture fixture;
  const RunResult result = fixture.run(
      in_mode({example_path(example).string(), "--out", fixture.path("out.csv").string()}, mode));
  ASSERT_EQ(result.status, 0) << result.err;
  const auto rows = csv_rows(fixture.read("out.csv"));
  ASSERT_EQ(rows.size(), 122u);  // the header and t = 0, 30, ... 3600
  EXPECT_EQ(rows[0], (std::vector<std::string>{"time", "room.temperature", "thermostat.heater_on",
                                               "thermostat.power"}));
  double temperature = 15.0;     // the room's state
  int held_on = 0, room_on = 0;  // the room's inputs: held, and this step's
  double held_power = 0.0, room_power = 0.0;
  double thermostat_input = 20.0;  // the thermostat's start value
  int heater_on = 0;
  for (std::size_t k = 0; k + 1 < rows.size(); ++k) {
    if (k > 0) {
      const double heating = held_on ? held_power : 0.0;
      temperature += 30.0 * (heating - example.loss * (temperature - 5.0)) / 1.0e5;
    }
    held_on = room_on;
    held_power = room_power;
    if (thermostat_input < 19.5) heater_on = 1;
    if (thermostat_input > 20.5) heater_on = 0;
    const double power =
        heater_on ? std::min(2000.0, 1500.0 + 500.0 * (20.0 - thermostat_input)) : 0.0;
    const auto &row = rows[k + 1];
    ASSERT_EQ(row.size(), 4u);
    EXPECT_EQ(number(row[0]), 30.0 * static_cast<double>(k));
    EXPECT_EQ(number(row[1]), temperature) << "room at step " << k;
    EXPECT_EQ(number(row[2]), heater_on) << "thermostat at step " << k;
    EXPECT_EQ(number(row[3]), power) << "thermostat at step " << k;
    room_on = heater_on;  // the next step's inputs
    room_power = power;
    thermostat_input = temperature;
  }
  // The thermostat switched both ways within the hour: the run went through its hysteresis.
  EXPECT_NE(fixture.read("out.csv").find(",1,"), std::string::npos);
  EXPECT_NE(fixture.read("out.csv").find(",0,0\n3"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Run, ExampleScenarioTest,
                         testing::Combine(testing::ValuesIn(kExampleScenarios),
                                          testing::ValuesIn(kModes)),
                         [](const auto &info) {
                           std::string name = std::get<0>(info.param).name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name + "_" + mode_name(std::get<1>(info.param));
                         });

class ModeTest : public testing::TestWithParam<Mode> {};

// Files are named relative to the scenario's directory, also when quv-run is given the
// scenario by a relative path from elsewhere: here an FMU beside a scenario in a subdirectory.
TEST_P(ModeTest, PathsAreTakenFromTheScenariosDirectory) {
  const auto fmu = kFmus / "room-fmi2.fmu";
  if (!std::filesystem::exists(fmu)) GTEST_SKIP() << "no " << fmu << " in this build";
  RunFixture fixture;
  std::filesystem::create_directory(fixture.path("sub"));
  std::filesystem::copy_file(fmu, fixture.path("sub/room.fmu"));
  fixture.write(
      "sub/scenario.toml",
      "[run]\nstop = 120\nstep = 60\n[[component]]\nname = \"room\"\nfmu = \"room.fmu\"\n");
  const RunResult result =
      fixture.run(in_mode({"sub/scenario.toml", "--out", "out.csv"}, GetParam()));
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(csv_rows(fixture.read("out.csv")).size(), 4u);  // the header and t = 0, 60, 120
}

// The project's FMUs in small scenarios, for the comparison of the modes: two feedthrough
// FMUs of each version in a chain fed by the run's clock (the types that a record carries
// cross, chosen by name: a string never fits a record beside others), an FMU that steps
// without failing, and the example scenarios.
struct SameRecordCase {
  const char *name;
  std::string scenario;  // @FMU@ stands for the directory of the built FMUs; "" : an example's
  const ExampleScenario *example;
};

const std::string kChainRun = "[run]\nstop = 1\nstep = 0.125\n";
const std::string kChain2 =
    kChainRun +
    "[[component]]\nname = \"a\"\nfmu = \"@FMU@/feedthrough-fmi2.fmu\"\n"
    "inputs = [\"real_in\", \"integer_in\", \"boolean_in\", \"mode_in\"]\n"
    "outputs = [\"real_out\", \"integer_out\", \"boolean_out\", \"mode_out\"]\n"
    "set = { gain = 3.0, boolean_in = true }\n"
    "[[component]]\nname = \"b\"\nfmu = \"@FMU@/feedthrough-fmi2.fmu\"\n"
    "inputs = [\"real_in\", \"integer_in\", \"boolean_in\", \"mode_in\"]\n"
    "outputs = [\"real_out\", \"integer_out\", \"boolean_out\", \"mode_out\"]\n"
    "[[connection]]\nfrom = \"run.time\"\nto = \"a.real_in\"\n"
    "[[connection]]\nfrom = \"run.step\"\nto = \"a.integer_in\"\n"
    "[[connection]]\nfrom = \"a.real_out\"\nto = \"b.real_in\"\n"
    "[[connection]]\nfrom = \"a.integer_out\"\nto = \"b.integer_in\"\n"
    "[[connection]]\nfrom = \"a.boolean_out\"\nto = \"b.boolean_in\"\n"
    "[[connection]]\nfrom = \"b.mode_out\"\nto = \"a.mode_in\"\n";
// FMI 3.0: the outputs that a record carries, chosen by name (the wide ones only in process).
const std::string kChain3 =
    kChainRun +
    "[[component]]\nname = \"a\"\nfmu = \"@FMU@/feedthrough-fmi3.fmu\"\n"
    "inputs = [\"float64_in\", \"float32_in\", \"int8_in\", \"uint16_in\", \"int32_in\", "
    "\"small_in\", \"boolean_in\"]\n"
    "outputs = [\"float64_out\", \"float32_out\", \"int8_out\", \"uint16_out\", \"int32_out\", "
    "\"small_out\", \"boolean_out\"]\n"
    "set = { int8_in = -100, float32_in = 0.1 }\n"
    "[[component]]\nname = \"b\"\nfmu = \"@FMU@/feedthrough-fmi3.fmu\"\n"
    "inputs = [\"float64_in\", \"int32_in\"]\n"
    "outputs = [\"float64_out\", \"int32_out\"]\n"
    "[[connection]]\nfrom = \"run.time\"\nto = \"a.float64_in\"\n"
    "[[connection]]\nfrom = \"a.float64_out\"\nto = \"b.float64_in\"\n"
    "[[connection]]\nfrom = \"a.int32_out\"\nto = \"b.int32_in\"\n"
    "[[connection]]\nfrom = \"b.int32_out\"\nto = \"a.int32_in\"\n";
const std::string kFaultyUntilTheEnd =
    kChainRun +
    "[[component]]\nname = \"f\"\nfmu = \"@FMU@/faulty-fmi3.fmu\"\n"
    "set = { fail_time = 5.0 }\n[[connection]]\nfrom = \"run.time\"\nto = \"f.x\"\n";

const SameRecordCase kSameRecordCases[] = {
    {"feedthrough_fmi2_chain", kChain2, nullptr},
    {"feedthrough_fmi3_chain", kChain3, nullptr},
    {"faulty_fmi3_that_does_not_fail", kFaultyUntilTheEnd, nullptr},
    {"room_thermostat_fmi2", "", &kExampleScenarios[0]},
    {"room_thermostat_fmi3", "", &kExampleScenarios[1]},
    {"room_fmu_thermostat_program", "", &kExampleScenarios[2]},
};

void PrintTo(const SameRecordCase &test_case, std::ostream *out) { *out << test_case.name; }

class SameRecordTest : public testing::TestWithParam<SameRecordCase> {};

TEST_P(SameRecordTest, InProcessAndIsolatedGiveTheSameRecord) {
  const auto &test_case = GetParam();
  if (!have_fmus()) GTEST_SKIP() << "no FMUs in this build";
  if (test_case.example)
    if (const auto missing = missing_for(*test_case.example); !missing.empty())
      GTEST_SKIP() << missing;
  RunFixture fixture;
  const std::string scenario =
      test_case.example ? example_path(*test_case.example).string() : "scenario.toml";
  if (!test_case.example)
    fixture.write("scenario.toml", replaced(test_case.scenario, "@FMU@", kFmus.string()));
  std::string records[2];
  for (const Mode mode : kModes) {
    const std::string out = fixture.path(mode_name(mode) + ".csv").string();
    const RunResult result = fixture.run(in_mode({scenario, "--out", out}, mode));
    ASSERT_EQ(result.status, 0) << mode_name(mode) << ": " << result.err;
    records[static_cast<int>(mode)] = fixture.read(mode_name(mode) + ".csv");
  }
  EXPECT_GT(csv_rows(records[0]).size(), 2u);
  EXPECT_EQ(records[0], records[1]);
}

INSTANTIATE_TEST_SUITE_P(Run, SameRecordTest, testing::ValuesIn(kSameRecordCases),
                         [](const auto &info) { return std::string(info.param.name); });

// An FMI 3.0 FMU with event mode and a time event every 0.5 s: each event that a step reaches
// is handled by the runner in event mode (the FMU counts it as handled by its importer), in
// process and in quv-fmu alike, and the outputs after the step show it.
TEST_P(ModeTest, Fmi3TimeEventsAreHandledInEventMode) {
  if (!std::filesystem::exists(kFmus / "events-fmi3.fmu")) GTEST_SKIP() << "no FMUs in this build";
  RunFixture fixture;
  fixture.write("scenario.toml",
                "[run]\nstop = 2\nstep = 0.25\n[[component]]\nname = \"e\"\n"
                "fmu = \"" +
                    (kFmus / "events-fmi3.fmu").string() + "\"\n");
  const RunResult result = fixture.run(in_mode({"scenario.toml", "--out", "out.csv"}, GetParam()));
  ASSERT_EQ(result.status, 0) << result.err;
  const auto rows = csv_rows(fixture.read("out.csv"));
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"time", "e.count", "e.importer_events"}));
  for (std::size_t k = 0; k < 9; ++k) {
    const int events = static_cast<int>(k / 2);  // one at every 0.5 s
    EXPECT_EQ(rows[k + 1][1], std::to_string(events)) << "count at step " << k;
    EXPECT_EQ(rows[k + 1][2], std::to_string(events)) << "handled in event mode at step " << k;
  }
}

// A loop of direct feedthrough under Jacobi is warned about, naming its connections; a loop
// of components whose outputs do not depend on the inputs of the loop, and a chain, are not.
struct LoopCase {
  const char *name;
  const char *connections;  // "from to" pairs, one a line
  const char *warning;      // nullptr: none
};

const LoopCase kLoopCases[] = {
    {"feedthrough_loop", "a.real_out b.real_in\nb.real_out a.real_in\n",
     "warning: the connections make an algebraic loop of direct feedthrough (each output depends "
     "at once on the input before it): a.real_out -> b.real_in, b.real_out -> a.real_in; under "
     "jacobi"},
    {"loop_of_components_only", "a.boolean_out b.boolean_in\nb.real_out a.real_in\n", nullptr},
    {"chain", "a.real_out b.real_in\n", nullptr},
};

void PrintTo(const LoopCase &loop_case, std::ostream *out) { *out << loop_case.name; }

class LoopTest : public testing::TestWithParam<LoopCase> {};

TEST_P(LoopTest, WarnsOfALoopOfDirectFeedthroughOnly) {
  if (!have_fmus()) GTEST_SKIP() << "no FMUs in this build";
  std::string scenario = kChainRun;
  for (const char *name : {"a", "b"})
    scenario += std::string("[[component]]\nname = \"") + name +
                "\"\nfmu = \"@FMU@/feedthrough-fmi2.fmu\"\n";
  std::istringstream pairs(GetParam().connections);
  std::string from, to;
  while (pairs >> from >> to)
    scenario += "[[connection]]\nfrom = \"" + from + "\"\nto = \"" + to + "\"\n";
  RunFixture fixture;
  fixture.write("scenario.toml", replaced(scenario, "@FMU@", kFmus.string()));
  const RunResult result = fixture.run({"scenario.toml", "--out", "out.csv"});
  ASSERT_EQ(result.status, 0) << result.err;
  if (GetParam().warning) {
    EXPECT_NE(result.err.find(GetParam().warning), std::string::npos) << result.err;
  } else {
    EXPECT_EQ(result.err.find("algebraic loop"), std::string::npos) << result.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Run, LoopTest, testing::ValuesIn(kLoopCases),
                         [](const auto &info) { return std::string(info.param.name); });

// An FMU given as the directory that holds it unzipped runs as its archive does, inside the
// runner and in quv-fmu; a directory that holds no FMU is refused before anything starts.
TEST_P(ModeTest, UnzippedFmuDirectoryRunsAsItsArchive) {
  const std::filesystem::path unzipped = QUV_RUN_UNZIPPED_FMU;
  if (!have_fmus() || !std::filesystem::is_directory(unzipped))
    GTEST_SKIP() << "no FMUs in this build";
  RunFixture fixture;
  fixture.write("archive.toml", replaced(kChain2, "@FMU@", kFmus.string()));
  std::string directory_chain = replaced(kChain2, "@FMU@/feedthrough-fmi2.fmu", unzipped.string());
  fixture.write("directory.toml", directory_chain);
  std::string records[2];
  for (const char *name : {"archive", "directory"}) {
    const std::string out = fixture.path(std::string(name) + ".csv").string();
    const RunResult result = fixture.run(
        in_mode({fixture.path(std::string(name) + ".toml").string(), "--out", out}, GetParam()));
    ASSERT_EQ(result.status, 0) << name << ": " << result.err;
    records[name[0] == 'd'] = fixture.read(std::string(name) + ".csv");
  }
  EXPECT_GT(csv_rows(records[0]).size(), 2u);
  EXPECT_EQ(records[0], records[1]);

  fixture.write("empty.toml",
                replaced(kChain2, "@FMU@/feedthrough-fmi2.fmu", fixture.path("").string()));
  const RunResult refused = fixture.run(in_mode({fixture.path("empty.toml").string()}, GetParam()));
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("the directory has no modelDescription.xml at its top"),
            std::string::npos)
      << refused.err;
}

// FMU components refused before the run (by the FMU library, or the scenario's checks against
// the model), an FMU failing, ending or crashing mid-run, and a component isolated by its key.
struct FmuCase {
  const char *name;
  std::string scenario;  // @FMU@ stands for the directory of the built FMUs
  int status;
  std::string message;  // in both modes
  std::string in_process_message, isolated_message;
};

const std::string kFmuRun = "[run]\nstop = 1\nstep = 0.1\n";
const std::string kCrash = " was killed by signal 11 (Segmentation fault)";
const std::string kAdvice =
    "; run it in a process of its own (process = true, or --isolate) so that a crash ends only "
    "that process";
const FmuCase kFmuCases[] = {
    {"not_an_fmu", kFmuRun + "[[component]]\nname = \"m\"\nfmu = \"@FMU@/not-a-zip.fmu\"\n", 2,
     "scenario.toml:6:7: error: cannot use FMU '",
     "/not-a-zip.fmu': the file is not a zip archive (an FMU is one)\n", ""},
    // An FMU without a default experiment (its binary is for another platform: only its
    // description is read).
    {"single_fmu_without_a_stop_time",
     "[[component]]\nname = \"m\"\nfmu = \"@FMU@/other-platform.fmu\"\n", 2,
     "scenario.toml:1:1: error: [run] needs 'stop': the default experiment of FMU 'm' has no "
     "stopTime",
     "", ""},
    {"single_fmu_without_a_step_size",
     "[run]\nstop = 1\n[[component]]\nname = \"m\"\nfmu = \"@FMU@/other-platform.fmu\"\n", 2,
     "scenario.toml:1:1: error: [run] needs 'step': the default experiment of FMU 'm' has no "
     "stepSize",
     "", ""},
    {"two_fmus_without_a_step",
     "[run]\nstop = 1\n[[component]]\nname = \"a\"\nfmu = \"@FMU@/room-fmi2.fmu\"\n"
     "[[component]]\nname = \"b\"\nfmu = \"@FMU@/room-fmi3.fmu\"\n",
     2, "scenario.toml:1:1: error: [run] needs 'step': with 2 FMUs no default experiment is taken",
     "", ""},
    {"unknown_setting",
     kFmuRun +
         "[[component]]\nname = \"room\"\nfmu = \"@FMU@/room-fmi3.fmu\"\nset = { volume = 3.0 }\n",
     2, "scenario.toml:7:9: error: room has no variable named 'volume'", "", ""},
    {"lossy_connection_to_an_fmu",
     kFmuRun + "[[component]]\nname = \"room\"\nfmu = \"@FMU@/room-fmi2.fmu\"\n"
               "[[connection]]\nfrom = \"room.temperature\"\nto = \"room.heater_on\"\n",
     2,
     "scenario.toml:7:1: error: cannot connect a 'dreal' output to a 'boolean' input without loss",
     "", ""},
    {"unknown_chosen_input",
     kFmuRun + "[[component]]\nname = \"f\"\nfmu = \"@FMU@/faulty-fmi2.fmu\"\n"
               "inputs = [\"x\", \"nothing\"]\n",
     2, "scenario.toml:7:10: error: inputs: the model has no input named 'nothing'", "", ""},
    {"fails_mid_run",
     kFmuRun + "[[component]]\nname = \"faulty\"\nfmu = \"@FMU@/faulty-fmi2.fmu\"\n"
               "set = { fail_time = 0.3, fail_status = 3 }\n",
     3, "component 'faulty' (",
     // The times of the failed call as the FMU got them, 3 * 0.1 being 0.30000000000000004.
     "(in process) fmi2DoStep returned Error stepping from t = 0.2 to t = 0.30000000000000004 at "
     "t = 0.3 s",
     "fmi2DoStep returned Error stepping from t = 0.2 to t = 0.30000000000000004; ending\n"},
    // Discard without fmi2Terminated stays a failure that names the step.
    {"discards_a_step",
     kFmuRun + "[[component]]\nname = \"faulty\"\nfmu = \"@FMU@/faulty-fmi2.fmu\"\n"
               "set = { fail_time = 0.3, fail_status = 2 }\n",
     3, "component 'faulty' (",
     "(in process) fmi2DoStep returned Discard stepping from t = 0.2 to t = 0.30000000000000004 "
     "at t = 0.3 s",
     "fmi2DoStep returned Discard stepping from t = 0.2 to t = 0.30000000000000004; ending\n"},
    {"crashes_mid_run_fmi2",
     kFmuRun + "[[component]]\nname = \"crashy\"\nfmu = \"@FMU@/crashing-fmi2.fmu\"\n"
               "set = { crash_time = 0.3 }\n",
     3, "component 'crashy' (", "(in process)" + kCrash + " in fmi2DoStep at t = 0.3 s" + kAdvice,
     ")" + kCrash + " at t = 0.3 s"},
    // The main thread steps both under one guard: the crash is the second one's.
    {"crashes_mid_run_after_another_fmu",
     kFmuRun + "[[component]]\nname = \"steady\"\nfmu = \"@FMU@/room-fmi2.fmu\"\n"
               "[[component]]\nname = \"crashy\"\nfmu = \"@FMU@/crashing-fmi2.fmu\"\n"
               "set = { crash_time = 0.3 }\n",
     3, "component 'crashy' (", "(in process)" + kCrash + " in fmi2DoStep at t = 0.3 s" + kAdvice,
     ")" + kCrash + " at t = 0.3 s"},
    {"crashes_mid_run_fmi3",
     kFmuRun + "[[component]]\nname = \"crashy\"\nfmu = \"@FMU@/crashing-fmi3.fmu\"\n"
               "set = { crash_time = 0.3 }\n"
               "[[component]]\nname = \"calm\"\nfmu = \"@FMU@/faulty-fmi3.fmu\"\n",
     3, "component 'crashy' (", "(in process)" + kCrash + " in fmi3DoStep at t = 0.3 s" + kAdvice,
     ")" + kCrash + " at t = 0.3 s"},
    {"process_key_isolates_one_component",
     kFmuRun + "[[component]]\nname = \"crashy\"\nfmu = \"@FMU@/crashing-fmi2.fmu\"\n"
               "process = true\nset = { crash_time = 0.3 }\n",
     3, "component 'crashy' (pid ", ")" + kCrash + " at t = 0.3 s", ")" + kCrash + " at t = 0.3 s"},
};

void PrintTo(const FmuCase &fmu_case, std::ostream *out) { *out << fmu_case.name; }

class FmuCaseTest : public testing::TestWithParam<std::tuple<FmuCase, Mode>> {};

TEST_P(FmuCaseTest, EndsAsDescribedAndLeavesNothingBehind) {
  const auto &[fmu_case, mode] = GetParam();
  if (!have_fmus()) GTEST_SKIP() << "no FMUs in this build";
  RunFixture fixture;
  const PrivateTmpdir private_tmpdir(fixture);
  const auto &tmpdir = private_tmpdir.path();
  fixture.write("scenario.toml", replaced(fmu_case.scenario, "@FMU@", kFmus.string()));
  const RunResult result = fixture.run(in_mode({"scenario.toml", "--out", "out.csv"}, mode));
  EXPECT_EQ(result.status, fmu_case.status) << result.err;
  EXPECT_NE(result.err.find(fmu_case.message), std::string::npos) << result.err;
  const std::string &own =
      mode == Mode::in_process ? fmu_case.in_process_message : fmu_case.isolated_message;
  EXPECT_NE(result.err.find(own), std::string::npos) << result.err;
  if (fmu_case.status == 3) {
    // The rows of the steps before the failure are kept: t = 0, 0.1, 0.2.
    const auto rows = csv_rows(fixture.read("out.csv"));
    ASSERT_EQ(rows.size(), 4u) << fixture.read("out.csv");
    EXPECT_DOUBLE_EQ(number(rows.back()[0]), 0.2);
  }
  EXPECT_EQ(entries_of(tmpdir), std::vector<std::string>{}) << "left behind in " << tmpdir;
}

INSTANTIATE_TEST_SUITE_P(Run, FmuCaseTest,
                         testing::Combine(testing::ValuesIn(kFmuCases), testing::ValuesIn(kModes)),
                         case_and_mode<FmuCase>);

// An FMU that ends the simulation itself (FMI 2.0: Discard with fmi2Terminated; FMI 3.0:
// terminateSimulation) ends the run normally: its outputs of that time are the last row, the
// component after it in the loop gives its row too, and a line names the component and time.
struct ModelEndCase {
  const char *name;
  const char *fmu;
  const char *algorithm;
  Mode mode;
};

std::vector<ModelEndCase> model_end_cases() {
  std::vector<ModelEndCase> cases;
  for (const char *fmu : {"faulty-fmi2", "faulty-fmi3"})
    for (const char *algorithm : {"jacobi", "gauss-seidel"})
      for (const Mode mode : kModes) cases.push_back({fmu, fmu, algorithm, mode});
  return cases;
}

void PrintTo(const ModelEndCase &test_case, std::ostream *out) {
  *out << test_case.name << " " << test_case.algorithm << " " << mode_name(test_case.mode);
}

class ModelEndTest : public testing::TestWithParam<ModelEndCase> {};

TEST_P(ModelEndTest, EndsTheRunNormallyWithTheLastRow) {
  const ModelEndCase &test_case = GetParam();
  if (!have_fmus()) GTEST_SKIP() << "no FMUs in this build";
  RunFixture fixture;
  fixture.write(
      "scenario.toml",
      replaced("[run]\nstop = 1\nstep = 0.125\nalgorithm = \"" + std::string(test_case.algorithm) +
                   "\"\n[[component]]\nname = \"ender\"\nfmu = \"@FMU@/" + test_case.fmu +
                   ".fmu\"\nset = { fail_time = 0.5, fail_status = 0 }\n"
                   "[[component]]\nname = \"after\"\nfmu = \"@FMU@/" +
                   test_case.fmu +
                   ".fmu\"\n"
                   "[[connection]]\nfrom = \"run.time\"\nto = \"ender.x\"\n"
                   "[[connection]]\nfrom = \"ender.y\"\nto = \"after.x\"\n",
               "@FMU@", kFmus.string()));
  const RunResult result =
      fixture.run(in_mode({"scenario.toml", "--out", "out.csv"}, test_case.mode));
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("quv-run: component 'ender' ended the simulation at t = 0.5 s\n"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("failed"), std::string::npos) << result.err;
  // Rows t = 0, 0.125, ... 0.5. The ender's y follows its x (the time); its last, read after
  // the step that ended it, holds the x of the step before, as an ended FMU takes no inputs.
  const std::string csv = fixture.read("out.csv");
  const auto rows = csv_rows(csv);
  ASSERT_EQ(rows.size(), 6u) << csv;
  EXPECT_EQ(rows.back()[0], "0.5");
  EXPECT_DOUBLE_EQ(number(rows[4][1]), 0.375) << csv;
  EXPECT_DOUBLE_EQ(number(rows.back()[1]), 0.375) << csv;
  // The one after it: Jacobi gives it the ender's y of the step before, Gauss-Seidel this one.
  const bool jacobi = std::string(test_case.algorithm) == "jacobi";
  EXPECT_DOUBLE_EQ(number(rows[4][2]), jacobi ? 0.25 : 0.375) << csv;
  EXPECT_DOUBLE_EQ(number(rows.back()[2]), 0.375) << csv;
}

INSTANTIATE_TEST_SUITE_P(Run, ModelEndTest, testing::ValuesIn(model_end_cases()),
                         [](const auto &info) {
                           std::string name = std::string(info.param.name) + "_" +
                                              info.param.algorithm + "_" +
                                              mode_name(info.param.mode);
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

INSTANTIATE_TEST_SUITE_P(Run, ModeTest, testing::ValuesIn(kModes),
                         [](const auto &info) { return mode_name(info.param); });

// Int64, UInt32 and UInt64 of FMI 3.0 exact, the latter above 2^63 too, in process; a quv-fmu
// process leaves them out, as no record type carries them.
TEST(Run, WideIntegersCrossInProcessExactly) {
  if (!have_fmus()) GTEST_SKIP() << "no FMUs in this build";
  RunFixture fixture;
  fixture.write(
      "scenario.toml",
      replaced(kChainRun + "[[component]]\nname = \"a\"\nfmu = \"@FMU@/feedthrough-fmi3.fmu\"\n"
                           "set = { int64_in = -9000000000000000000, uint32_in = 4000000000, "
                           "uint64_in = \"9223372036854775813\" }\n"
                           "[[component]]\nname = \"b\"\nfmu = \"@FMU@/feedthrough-fmi3.fmu\"\n"
                           "[[connection]]\nfrom = \"a.int64_out\"\nto = \"b.int64_in\"\n"
                           "[[connection]]\nfrom = \"a.uint32_out\"\nto = \"b.uint32_in\"\n"
                           "[[connection]]\nfrom = \"a.uint64_out\"\nto = \"b.uint64_in\"\n",
               "@FMU@", kFmus.string()));
  const RunResult result = fixture.run({"scenario.toml", "--out", "out.csv"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto rows = csv_rows(fixture.read("out.csv"));
  ASSERT_EQ(rows.size(), 10u);
  const auto column = [&](const std::string &name) {
    const auto found = std::find(rows[0].begin(), rows[0].end(), name);
    EXPECT_NE(found, rows[0].end()) << name;
    return static_cast<std::size_t>(found - rows[0].begin());
  };
  // Each output is its input plus the offset 1; b's inputs are a's outputs of the step before.
  const auto &last = rows.back();
  EXPECT_EQ(last[column("a.int64_out")], "-8999999999999999999");
  EXPECT_EQ(last[column("a.uint32_out")], "4000000001");
  EXPECT_EQ(last[column("a.uint64_out")], "9223372036854775814");
  EXPECT_EQ(last[column("b.int64_out")], "-8999999999999999998");
  EXPECT_EQ(last[column("b.uint32_out")], "4000000002");
  EXPECT_EQ(last[column("b.uint64_out")], "9223372036854775815");
  EXPECT_EQ(rows[1][column("b.uint64_out")], "1");  // step 0: b's start value 0, plus 1

  // Chosen by name: taken in process, refused for a quv-fmu process.
  fixture.write("chosen.toml",
                replaced(kChainRun + "[[component]]\nname = \"a\"\n"
                                     "fmu = \"@FMU@/feedthrough-fmi3.fmu\"\n"
                                     "inputs = [\"int64_in\"]\noutputs = [\"int64_out\"]\n",
                         "@FMU@", kFmus.string()));
  const RunResult chosen = fixture.run({"chosen.toml", "--out", "chosen.csv"});
  EXPECT_EQ(chosen.status, 0) << chosen.err;
  EXPECT_EQ(csv_rows(fixture.read("chosen.csv"))[0],
            (std::vector<std::string>{"time", "a.int64_out"}));
  const RunResult isolated = fixture.run({"chosen.toml", "--isolate"});
  EXPECT_EQ(isolated.status, 2) << isolated.err;
  EXPECT_NE(isolated.err.find("chosen.toml:7:10: error: inputs: input int64_in (Int64) cannot be "
                              "exchanged: no record type carries it without loss"),
            std::string::npos)
      << isolated.err;
}

// A star of in-process FMUs around a hub and a probe process beside them, stepped on one
// thread and on the pool: the pool's record is the one thread's, row for row, and the pool
// ran when its threshold was 0. The sanitizer builds run these: the pool's threads meet the
// library's data line here.
struct ThreadedCase {
  const char *name;
  std::string stepping;  // lines of [run]
  bool pooled;           // whether the run must report steps on the pool
};

const ThreadedCase kThreadedCases[] = {
    {"pool_from_the_first_step", "threads = 4\nparallel_above_us = 0\n", true},
    {"pool_on_every_core", "parallel_above_us = 0\n", true},
    {"threshold_measured", "threads = 4\n", false},
};

void PrintTo(const ThreadedCase &threaded, std::ostream *out) { *out << threaded.name; }

std::string star_scenario(const RunFixture &fixture, const std::string &stepping) {
  std::string scenario = "[run]\nstop = 2\nstep = 0.125\n" + stepping +
                         "[[component]]\nname = \"hub\"\nfmu = \"@FMU@/feedthrough-fmi3.fmu\"\n"
                         "[[component]]\nname = \"probe\"\ncommand = " +
                         fixture.probe_command("probe") +
                         "\nports = \"probe.ports\"\n"
                         "[[connection]]\nfrom = \"run.time\"\nto = \"hub.float64_in\"\n"
                         "[[connection]]\nfrom = \"hub.float64_out\"\nto = \"probe.in0\"\n";
  for (int i = 0; i < 8; ++i) {
    const std::string name = "leaf" + std::to_string(i);
    const char *version = i % 2 ? "fmi2" : "fmi3";
    scenario += "[[component]]\nname = \"" + name + "\"\nfmu = \"@FMU@/feedthrough-" + version +
                ".fmu\"\nset = { gain = " + std::to_string(i + 2) + ".0 }\n" +
                "[[connection]]\nfrom = \"hub.float64_out\"\nto = \"" + name +
                (i % 2 ? ".real_in" : ".float64_in") + "\"\n";
  }
  return replaced(scenario, "@FMU@", kFmus.string());
}

class ThreadedStepTest : public testing::TestWithParam<ThreadedCase> {};

TEST_P(ThreadedStepTest, GivesTheRecordOfOneThread) {
  if (!have_fmus()) GTEST_SKIP() << "no FMUs in this build";
  RunFixture fixture;
  fixture.write("one.toml", star_scenario(fixture, "threads = 1\n"));
  fixture.write("pool.toml", star_scenario(fixture, GetParam().stepping));
  const RunResult one = fixture.run({"one.toml", "--out", "one.csv"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.err.find("stepped on"), std::string::npos) << one.err;
  const RunResult pool = fixture.run({"pool.toml", "--out", "pool.csv"});
  ASSERT_EQ(pool.status, 0) << pool.err;
  // The first step measures on the main thread; every later one goes to the pool.
  if (GetParam().pooled) {
    EXPECT_NE(pool.err.find(" threads in 16 of 17 steps"), std::string::npos) << pool.err;
  }
  const std::string record = fixture.read("one.csv");
  EXPECT_EQ(fixture.read("pool.csv"), record);
  // The last leaf at the last step: gain 9 times the hub's output of the step before, which is
  // twice that step's time.
  const auto rows = csv_rows(record);
  ASSERT_EQ(rows.size(), 18u);
  const auto at = std::find(rows[0].begin(), rows[0].end(), "leaf7.real_out") - rows[0].begin();
  EXPECT_EQ(number(rows.back()[static_cast<std::size_t>(at)]), 9.0 * 2.0 * 1.875);
}

INSTANTIATE_TEST_SUITE_P(Run, ThreadedStepTest, testing::ValuesIn(kThreadedCases),
                         [](const auto &info) { return std::string(info.param.name); });

// One slow step does not move light ones to the pool: two FMUs that take 50 ms each in one
// step and nothing in the others stay on the main thread under a threshold of 1 ms, whether
// the slow step is the first (the initialisation, which is not counted) or one mid-run (which
// counts as four thresholds at most), rather than starting on the pool or going there until
// the smoothed work has fallen.
struct SlowStepCase {
  const char *name;
  const char *slow_at;  // the time of the misbehaving FMU's slow evaluation
};

// The slow step of mid_run is the third, which is timed whatever the work before it.
const SlowStepCase kSlowStepCases[] = {{"initialisation", "1.0"}, {"mid_run", "1.2"}};

void PrintTo(const SlowStepCase &slow, std::ostream *out) { *out << slow.name; }

class SlowStepTest : public testing::TestWithParam<SlowStepCase> {};

TEST_P(SlowStepTest, LeavesLightStepsOnTheMainThread) {
  if (!have_fmus()) GTEST_SKIP() << "no FMUs in this build";
  RunFixture fixture;
  std::string scenario =
      "[run]\nstart = 1\nstop = 2\nstep = 0.1\nthreads = 2\nparallel_above_us = 1000\n";
  for (const std::string name : {"a", "b"})
    scenario +=
        "[[component]]\nname = \"" + name +
        "\"\nfmu = \"@FMU@/misbehaving-fmi2.fmu\"\nset = { how = 5, at = " + GetParam().slow_at +
        " }\n";
  fixture.write("slow.toml", replaced(scenario, "@FMU@", kFmus.string()));
  const RunResult result = fixture.run({"slow.toml", "--out", "slow.csv"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err.find("stepped on"), std::string::npos) << result.err;
  EXPECT_EQ(csv_rows(fixture.read("slow.csv")).size(), 12u);
}

INSTANTIATE_TEST_SUITE_P(Run, SlowStepTest, testing::ValuesIn(kSlowStepCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Gauss-Seidel: a chain whose every link takes this step's value, against the same chain by
// Jacobi, one step behind at every link; in both modes.
// Every variable that the standard lets one set before initialisation is reached by `set`:
// here a state's start (the room's temperature, initial = "exact"); inputs left unconnected
// take the FMU's own start values (feedthrough's mode_in starts at 2, an enumeration without
// 0); an FMU with String variables runs in either mode (a process leaves them out).
TEST_P(ModeTest, StartValuesOfStatesAndInputsAreTheFmusOrTheScenarios) {
  if (!have_fmus()) GTEST_SKIP() << "no FMUs in this build";
  RunFixture fixture;
  fixture.write("scenario.toml",
                replaced("[run]\nstop = 0.25\nstep = 0.25\n"
                         "[[component]]\nname = \"room\"\nfmu = \"@FMU@/room-fmi2.fmu\"\n"
                         "set = { temperature = 5.0, power = 0.0 }\n"
                         "[[component]]\nname = \"f\"\nfmu = \"@FMU@/feedthrough-fmi2.fmu\"\n",
                         "@FMU@", kFmus.string()));
  const RunResult result = fixture.run(in_mode({"scenario.toml", "--out", "out.csv"}, GetParam()));
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string csv = fixture.read("out.csv");
  const auto rows = csv_rows(csv);
  ASSERT_EQ(rows.size(), 3u) << csv;
  std::vector<std::string> header = {"time",          "room.temperature", "f.real_out",
                                     "f.integer_out", "f.boolean_out",    "f.mode_out"};
  if (GetParam() == Mode::in_process) header.emplace_back("f.text_out");
  EXPECT_EQ(rows[0], header);
  EXPECT_DOUBLE_EQ(number(rows[1][1]), 5.0) << csv;
  // real_in 0.5 doubled, integer_in -3 plus one, boolean_in true negated, mode_in 2 plus one.
  EXPECT_EQ(std::vector<std::string>(rows[1].begin() + 2, rows[1].begin() + 6),
            (std::vector<std::string>{"1", "-2", "0", "3"}))
      << csv;
}

// A scenario of one component that is refused before anything starts.
struct RefusedCase {
  const char *name;
  std::string component;  // after [[component]]
  std::string message;
};

void PrintTo(const RefusedCase &test_case, std::ostream *out) { *out << test_case.name; }

const RefusedCase kRefusedCases[] = {
    {"calculated_output",
     "[[component]]\nname = \"t\"\nfmu = \"@FMU@/thermostat-fmi2.fmu\"\nset = { power = 1.0 }\n",
     "scenario.toml:7:9: error: t cannot set 'power': power is calculated by the FMU (initial = "
     "\"calculated\")"},
    {"no_such_variable",
     "[[component]]\nname = \"t\"\nfmu = \"@FMU@/thermostat-fmi2.fmu\"\nset = { mass = 1 }\n",
     "scenario.toml:7:9: error: t has no variable named 'mass'"},
    {"output_interval_not_a_multiple",
     "output_interval = 0.75\n[[component]]\nname = \"f\"\nfmu = \"@FMU@/faulty-fmi2.fmu\"\n",
     "scenario.toml:4:19: error: output_interval must be a whole multiple of the step (0.5)"},
    {"tolerance_not_positive",
     "tolerance = 0\n[[component]]\nname = \"f\"\nfmu = \"@FMU@/faulty-fmi2.fmu\"\n",
     "scenario.toml:4:13: error: tolerance must be positive"},
    {"record_of_an_unknown_name",
     "[[component]]\nname = \"f\"\nfmu = \"@FMU@/faulty-fmi2.fmu\"\nrecord = [\"y\", \"speed\"]\n",
     "scenario.toml:7:10: error: record: the model has no output or local named 'speed'"},
    {"record_of_a_parameter",
     "[[component]]\nname = \"f\"\nfmu = \"@FMU@/faulty-fmi2.fmu\"\nrecord = [\"fail_time\"]\n",
     "scenario.toml:7:10: error: record: the model has no output or local named 'fail_time'"},
};

class RefusedTest : public testing::TestWithParam<std::tuple<RefusedCase, Mode>> {};

TEST_P(RefusedTest, IsRefusedWhenTheScenarioIsChecked) {
  const auto &[test_case, mode] = GetParam();
  if (!have_fmus()) GTEST_SKIP() << "no FMUs in this build";
  RunFixture fixture;
  fixture.write("scenario.toml", replaced("[run]\nstop = 1\nstep = 0.5\n" + test_case.component,
                                          "@FMU@", kFmus.string()));
  const RunResult result = fixture.run(in_mode({"scenario.toml"}, mode));
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_NE(result.err.find(test_case.message), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Run, RefusedTest,
                         testing::Combine(testing::ValuesIn(kRefusedCases),
                                          testing::ValuesIn(kModes)),
                         case_and_mode<RefusedCase>);

// What is recorded: every k-th step ([run] output_interval), the outputs and locals that a
// component's `record` names (the FMU's tolerance, a local of faulty's, shows the tolerance it
// was given: [run] tolerance, else its default experiment's 1e-4).
struct RecordingCase {
  const char *name;
  std::string run_keys;
  double tolerance;
};

const RecordingCase kRecordingCases[] = {
    {"default_experiments_tolerance", "", 1e-4},
    {"runs_tolerance", "tolerance = 1e-7\n", 1e-7},
};

void PrintTo(const RecordingCase &test_case, std::ostream *out) { *out << test_case.name; }

class RecordingTest : public testing::TestWithParam<std::tuple<RecordingCase, Mode>> {};

TEST_P(RecordingTest, KeepsEveryKthStepAndTheChosenColumns) {
  const auto &[test_case, mode] = GetParam();
  if (!have_fmus()) GTEST_SKIP() << "no FMUs in this build";
  RunFixture fixture;
  fixture.write(
      "scenario.toml",
      replaced("[run]\nstop = 1\nstep = 0.125\noutput_interval = 0.25\n" + test_case.run_keys +
                   "[[component]]\nname = \"f\"\nfmu = \"@FMU@/faulty-fmi2.fmu\"\n"
                   "set = { fail_time = 9 }\nrecord = [\"tolerance\"]\n"
                   "[[component]]\nname = \"g\"\nfmu = \"@FMU@/faulty-fmi3.fmu\"\n"
                   "set = { fail_time = 9 }\nrecord = [\"tolerance\", \"y\"]\n"
                   "[[connection]]\nfrom = \"run.time\"\nto = \"g.x\"\n"
                   "[[connection]]\nfrom = \"g.y\"\nto = \"f.x\"\n",
               "@FMU@", kFmus.string()));
  const RunResult result = fixture.run(in_mode({"scenario.toml", "--out", "out.csv"}, mode));
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string csv = fixture.read("out.csv");
  const auto rows = csv_rows(csv);
  ASSERT_EQ(rows.size(), 6u) << csv;
  // f's y is connected but not recorded; the columns follow the exchange, outputs first.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"time", "f.tolerance", "g.y", "g.tolerance"}));
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_DOUBLE_EQ(number(rows[i][0]), 0.25 * static_cast<double>(i - 1)) << csv;
    EXPECT_DOUBLE_EQ(number(rows[i][2]), number(rows[i][0])) << csv;
    EXPECT_DOUBLE_EQ(number(rows[i][1]), test_case.tolerance) << csv;
    EXPECT_DOUBLE_EQ(number(rows[i][3]), test_case.tolerance) << csv;
  }
}

INSTANTIATE_TEST_SUITE_P(Run, RecordingTest,
                         testing::Combine(testing::ValuesIn(kRecordingCases),
                                          testing::ValuesIn(kModes)),
                         case_and_mode<RecordingCase>);

// What a record cannot carry is found when the scenario is checked, before anything starts,
// with the remedy spelt as the scenario's key; inside quv-run the same scenario runs.
const RefusedCase kRecordLimitCases[] = {
    {"string_chosen",
     "name = \"f\"\nfmu = \"@FMU@/feedthrough-fmi2.fmu\"\noutputs = [\"real_out\", \"text_out\"]\n",
     "scenario.toml:7:11: error: outputs: output text_out (String) cannot be exchanged: a string "
     "takes 256 bytes, more than a record's 240 bytes of values"},
    {"more_than_a_frame", "name = \"w\"\nfmu = \"@FMU@/31-inputs.fmu\"\n",
     "scenario.toml:4:1: error: the 31 inputs take 248 bytes, but a record must fit one data "
     "frame: 240 bytes of values (30 dreal, 60 integer, 120 boolean); the first 30 fit. Choose the "
     "inputs to exchange with inputs = [\"x1\", \"x2\", \"x3\""},
};

class RecordLimitTest : public testing::TestWithParam<RefusedCase> {};

TEST_P(RecordLimitTest, IsFoundBeforeAnythingStartsInAProcess) {
  const RefusedCase &test_case = GetParam();
  if (!have_fmus()) GTEST_SKIP() << "no FMUs in this build";
  RunFixture fixture;
  fixture.write("scenario.toml", replaced("[run]\nstop = 1\nstep = 0.5\n[[component]]\n" +
                                              test_case.component + "process = true\n",
                                          "@FMU@", kFmus.string()));
  const RunResult result = fixture.run({"scenario.toml"});
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_NE(result.err.find(test_case.message), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("starting"), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Run, RecordLimitTest, testing::ValuesIn(kRecordLimitCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(ModeTest, GaussSeidelTakesTheInputsOfTheCurrentStep) {
  if (!have_fmus()) GTEST_SKIP() << "no FMUs in this build";
  RunFixture fixture;
  // Listed against the flow, so that the order comes from the connections.
  const std::string chain =
      "[[component]]\nname = \"c\"\nfmu = \"@FMU@/faulty-fmi2.fmu\"\nset = { fail_time = 9 }\n"
      "[[component]]\nname = \"b\"\nfmu = \"@FMU@/feedthrough-fmi2.fmu\"\n"
      "inputs = [\"real_in\"]\noutputs = [\"real_out\"]\n"
      "[[component]]\nname = \"a\"\nfmu = \"@FMU@/feedthrough-fmi3.fmu\"\n"
      "inputs = [\"float64_in\"]\noutputs = [\"float64_out\"]\nset = { gain = 3.0 }\n"
      "[[connection]]\nfrom = \"run.time\"\nto = \"a.float64_in\"\n"
      "[[connection]]\nfrom = \"a.float64_out\"\nto = \"b.real_in\"\n"
      "[[connection]]\nfrom = \"b.real_out\"\nto = \"c.x\"\n";
  const std::string run = "[run]\nstop = 1\nstep = 0.25\n";
  fixture.write("gs.toml",
                replaced(run + "algorithm = \"gauss-seidel\"\n" + chain, "@FMU@", kFmus.string()));
  fixture.write("jacobi.toml", replaced(run + chain, "@FMU@", kFmus.string()));
  const RunResult gs = fixture.run(in_mode({"gs.toml", "--out", "gs.csv"}, GetParam()));
  ASSERT_EQ(gs.status, 0) << gs.err;
  const RunResult jacobi = fixture.run(in_mode({"jacobi.toml", "--out", "jacobi.csv"}, GetParam()));
  ASSERT_EQ(jacobi.status, 0) << jacobi.err;
  const auto gs_rows = csv_rows(fixture.read("gs.csv"));
  const auto jacobi_rows = csv_rows(fixture.read("jacobi.csv"));
  ASSERT_EQ(gs_rows.size(), 6u);
  ASSERT_EQ(jacobi_rows.size(), 6u);
  EXPECT_EQ(gs_rows[0], (std::vector<std::string>{"time", "c.y", "b.real_out", "a.float64_out"}));
  for (std::size_t k = 0; k < 5; ++k) {
    const double t = 0.25 * static_cast<double>(k);
    const auto &row = gs_rows[k + 1];
    EXPECT_EQ(number(row[3]), 3.0 * t) << "a at step " << k;
    EXPECT_EQ(number(row[2]), 2.0 * 3.0 * t) << "b at step " << k;
    EXPECT_EQ(number(row[1]), 2.0 * 3.0 * t) << "c at step " << k;
    // Jacobi: b sees a's output of step k - 1, c b's of step k - 1; at step 0 their start
    // values (b's real_in starts at 0.5, c's x at 0).
    const double a_before = k >= 1 ? 3.0 * (t - 0.25) : 0.5;
    const double b_before = k >= 2 ? 2.0 * 3.0 * (t - 0.5) : k == 1 ? 2.0 * 0.5 : 0.0;
    EXPECT_EQ(number(jacobi_rows[k + 1][2]), 2.0 * a_before) << "Jacobi b at step " << k;
    EXPECT_EQ(number(jacobi_rows[k + 1][1]), b_before) << "Jacobi c at step " << k;
  }
}

// A loop in the connections cannot be stepped one component after another: refused, named.
TEST(Run, GaussSeidelRefusesALoopNamingIt) {
  if (!have_fmus()) GTEST_SKIP() << "no FMUs in this build";
  RunFixture fixture;
  fixture.write("scenario.toml",
                replaced("[run]\nstop = 1\nstep = 0.5\nalgorithm = \"gauss-seidel\"\n"
                         "[[component]]\nname = \"p\"\nfmu = \"@FMU@/faulty-fmi2.fmu\"\n"
                         "[[component]]\nname = \"a\"\nfmu = \"@FMU@/faulty-fmi2.fmu\"\n"
                         "[[component]]\nname = \"b\"\nfmu = \"@FMU@/faulty-fmi3.fmu\"\n"
                         "[[component]]\nname = \"c\"\nfmu = \"@FMU@/faulty-fmi2.fmu\"\n"
                         "[[connection]]\nfrom = \"p.y\"\nto = \"a.x\"\n"
                         "[[connection]]\nfrom = \"c.y\"\nto = \"b.x\"\n"
                         "[[connection]]\nfrom = \"a.y\"\nto = \"c.x\"\n"
                         "[[connection]]\nfrom = \"b.y\"\nto = \"p.x\"\n",
                         "@FMU@", kFmus.string()));
  const RunResult result = fixture.run({"scenario.toml"});
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_NE(result.err.find("scenario.toml:4:13: error: gauss-seidel needs connections without a "
                            "loop, but they make one: p -> a -> c -> b -> p"),
            std::string::npos)
      << result.err;
}

// FMI 3.0 arrays (one column per element), UInt64 above 2^63, Float32 and Binary (hex in the
// record) between two in-process FMUs, elements connected one by one.
TEST(Run, ArraysAndBinaryCrossInProcessElementByElement) {
  if (!std::filesystem::exists(kFmus / "arrays-fmi3.fmu")) GTEST_SKIP() << "no FMUs in this build";
  RunFixture fixture;
  fixture.write("scenario.toml",
                replaced("[run]\nstop = 1\nstep = 0.25\n"
                         "[[component]]\nname = \"a\"\nfmu = \"@FMU@/arrays-fmi3.fmu\"\n"
                         "set = { f_in = 0.1, blob_in = \"0102ff\", "
                         "\"n_in[1]\" = \"18446744073709551000\" }\n"
                         "[[component]]\nname = \"b\"\nfmu = \"@FMU@/arrays-fmi3.fmu\"\n"
                         "[[connection]]\nfrom = \"a.x_out[2]\"\nto = \"b.x_in[1]\"\n"
                         "[[connection]]\nfrom = \"a.n_out[1]\"\nto = \"b.n_in[2]\"\n"
                         "[[connection]]\nfrom = \"a.blob_out\"\nto = \"b.blob_in\"\n",
                         "@FMU@", kFmus.string()));
  const RunResult result = fixture.run({"scenario.toml", "--out", "out.csv"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto rows = csv_rows(fixture.read("out.csv"));
  ASSERT_EQ(rows.size(), 6u);
  const std::vector<std::string> columns = {"time",       "a.x_out[1]", "a.x_out[2]", "a.x_out[3]",
                                            "a.f_out",    "a.n_out[1]", "a.n_out[2]", "a.blob_out",
                                            "b.x_out[1]", "b.x_out[2]", "b.x_out[3]", "b.f_out",
                                            "b.n_out[1]", "b.n_out[2]", "b.blob_out"};
  ASSERT_EQ(rows[0], columns);
  // From the second step on, b has a's outputs of the step before.
  EXPECT_EQ(rows.back(), (std::vector<std::string>{
                             "1", "2", "4", "6", "0.10000000149011612", "18446744073709551001", "1",
                             "ff0201", "8", "4", "6", "0", "1", "18446744073709551002", "0102ff"}));
  // At the first step b's inputs are its start values: x_in 1 2 3, n_in 0 0, no bytes.
  const std::string record = fixture.read("out.csv");
  EXPECT_NE(
      record.find("\n0,2,4,6,0.10000000149011612,18446744073709551001,1,ff0201,2,4,6,0,1,1,\n"),
      std::string::npos)
      << record;
}

// The keys of stepping and of an FMU's mode refused with their place, before anything starts.
struct BadKey {
  const char *name;
  std::string scenario;
  std::string message;
};

const std::string kOneFmu = "[[component]]\nname = \"f\"\nfmu = \"@FMU@/faulty-fmi2.fmu\"\n";
const BadKey kBadKeys[] = {
    {"unknown_algorithm", "[run]\nstop = 1\nstep = 1\nalgorithm = \"newton\"\n" + kOneFmu,
     "scenario.toml:4:13: error: algorithm must be \"jacobi\" or \"gauss-seidel\", not \"newton\""},
    {"no_threads", "[run]\nstop = 1\nstep = 1\nthreads = 0\n" + kOneFmu,
     "scenario.toml:4:11: error: threads must be a whole number from 1 to 4096"},
    {"negative_threshold", "[run]\nstop = 1\nstep = 1\nparallel_above_us = -1\n" + kOneFmu,
     "scenario.toml:4:21: error: parallel_above_us must not be negative"},
    {"process_not_a_boolean", "[run]\nstop = 1\nstep = 1\n" + kOneFmu + "process = \"yes\"\n",
     "scenario.toml:7:11: error: process must be true or false"},
    {"unknown_chosen_output", "[run]\nstop = 1\nstep = 1\n" + kOneFmu + "outputs = [\"x\"]\n",
     "scenario.toml:7:11: error: outputs: the model has no output named 'x'"},
};

void PrintTo(const BadKey &bad, std::ostream *out) { *out << bad.name; }

class BadKeyTest : public testing::TestWithParam<BadKey> {};

TEST_P(BadKeyTest, IsRefusedWithItsPlace) {
  if (!have_fmus()) GTEST_SKIP() << "no FMUs in this build";
  RunFixture fixture;
  fixture.write("scenario.toml", replaced(GetParam().scenario, "@FMU@", kFmus.string()));
  const RunResult result = fixture.run({"scenario.toml", "--out", "out.csv"});
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_NE(result.err.find(GetParam().message), std::string::npos) << result.err;
  EXPECT_FALSE(std::filesystem::exists(fixture.path("out.csv")));
}

INSTANTIATE_TEST_SUITE_P(Run, BadKeyTest, testing::ValuesIn(kBadKeys),
                         [](const auto &info) { return std::string(info.param.name); });

// A folder whose run has ended (its lock free) goes at the next run's start; one whose run
// still holds its lock stays, as does a fresh one that is not locked yet.
TEST(Run, FoldersThatEndedRunsLeftAreRemovedByTheNextRun) {
  RunFixture fixture;
  const PrivateTmpdir private_tmpdir(fixture);
  const auto &tmpdir = private_tmpdir.path();
  for (const char *name : {"quv-run-ended1", "quv-run-alive1", "quv-run-fresh1"})
    std::filesystem::create_directory(tmpdir / name);
  fixture.write("tmp/quv-run-ended1/lock", "");
  fixture.write("tmp/quv-run-ended1/fmu-0", "what a crashed run unpacked");
  fixture.write("tmp/quv-run-alive1/lock", "");
  const int held = open((tmpdir / "quv-run-alive1/lock").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  fixture.write("signal.csv", "time,level\n0,1\n");
  fixture.write(
      "scenario.toml",
      "[run]\nstop = 0.1\nstep = 0.1\n[[component]]\nname = \"p\"\ncsv = \"signal.csv\"\n");
  const RunResult result = fixture.run({"scenario.toml"});
  EXPECT_EQ(result.status, 0) << result.err;
  auto left = entries_of(tmpdir);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"quv-run-alive1", "quv-run-fresh1"}));
  close(held);
}

}  // namespace
}  // namespace quv::test
