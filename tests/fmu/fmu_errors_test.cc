// quv-fmu refusing bad input (a message on standard error, exit status 2, nothing left in
// its temporary directory), and an FMU that fails during the run (its message and the time
// on standard error, an error frame of code 200 + the status to the controlling side, exit
// status 3).
#include <gtest/gtest.h>

#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/network_peer.h"
#include "fmu_harness.h"

namespace quv::test {
namespace {

struct BadInput {
  const char *name;
  std::vector<std::string> args;  // after the FMU's path
  const char *fmu;                // built FMU name, or a path when it starts with '/'
  std::string message;            // a part of the message on standard error
};

void PrintTo(const BadInput &input, std::ostream *out) { *out << input.name; }

std::string path_of(const char *fmu) { return fmu[0] == '/' ? fmu : fmu_path(fmu); }

// This build's place for the FMI 2.0 binary "elsewhere", which the FMU other-platform lacks.
#ifdef _WIN32
constexpr const char *kOwnPlatformBinary = "binaries/win32/elsewhere.dll";
#else
constexpr const char *kOwnPlatformBinary = "binaries/linux64/elsewhere.so";
#endif

const BadInput kBadInputs[] = {
    {"NotAZip", {"--describe"}, "not-a-zip", "not-a-zip.fmu: the file is not a zip archive"},
    {"MissingFile",
     {"--describe"},
     "/nonexistent/model.fmu",
     "/nonexistent/model.fmu: cannot open it: No such file"},
    {"NoModelDescription", {"--describe"}, "no-description", "has no modelDescription.xml"},
    {"MalformedXml", {"--describe"}, "malformed", "not well-formed XML"},
    {"DuplicateName",
     {"--describe"},
     "duplicate-name-fmi2",
     "two variables are named 'x' (variables 1 and 3 of ModelVariables)"},
    {"SharedValueReference",
     {"--describe"},
     "shared-reference-fmi3",
     "variables 'speed' and 'count' have the same value reference 4 (FMI 3.0 declares an alias"},
    {"UnsupportedFmiVersion",
     {"--describe"},
     "unsupported-version",
     "FMI version '1.0' is not supported (2.0 and 3.0 are)"},
    {"InstantiationRefused",
     {"--connect", "127.0.0.1:9"},
     "wrong-guid-fmi2",
     "fmi2Instantiate gave no instance"},
    {"ModelExchangeOnly", {"--describe"}, "model-exchange-only", "model exchange only"},
    {"NoBinaryForThisPlatform",
     {"--connect", "127.0.0.1:9"},
     "other-platform",
     std::string("no binary for this platform (") + kOwnPlatformBinary + "); its platforms: win64"},
    {"Clocks",
     {"--connect", "127.0.0.1:9"},
     "clocked-fmi3",
     "the FMU has clocks (Clock variable 'tick'), which quv-fmu and quv-run do not run"},
    {"BinaryDoesNotLoad", {"--connect", "127.0.0.1:9"}, "unloadable", "binary does not load"},
    {"Fmi2BinaryLacksDoStep",
     {"--connect", "127.0.0.1:9"},
     "no-do-step-fmi2",
     "lacks the required function(s) fmi2DoStep"},
    {"Fmi3BinaryLacksDoStep",
     {"--connect", "127.0.0.1:9"},
     "no-do-step-fmi3",
     "lacks the required function(s) fmi3DoStep"},
    {"UnknownSetName",
     {"--connect", "127.0.0.1:9", "--set", "mass=2"},
     "room-fmi2",
     "no variable named mass"},
    {"RealThatDoesNotParse",
     {"--connect", "127.0.0.1:9", "--set", "loss=fast"},
     "room-fmi3",
     "'fast' is not a number"},
    {"BooleanThatDoesNotParse",
     {"--connect", "127.0.0.1:9", "--set", "heater_on=yes"},
     "room-fmi2",
     "'yes' is not a boolean"},
    {"IntegerOutOfItsRange",
     {"--connect", "127.0.0.1:9", "--inputs=int8_in", "--outputs=", "--set", "int8_in=200"},
     "feedthrough-fmi3",
     "not a whole number from -128 to 127"},
    {"CalculatedOutputIsNotSettable",
     {"--connect", "127.0.0.1:9", "--set", "power=1"},
     "thermostat-fmi2",
     "power is calculated by the FMU (initial = \"calculated\")"},
    {"RecordDoesNotFitAFrame",
     {"--ports"},
     "31-inputs",
     "the 31 inputs take 248 bytes, but a record must fit one data frame: 240 bytes of values "
     "(30 dreal, 60 integer, 120 boolean); the first 30 fit. Choose the inputs to exchange with "
     "--inputs NAME,..."},
    {"SelectedStringThatNoRecordCarries",
     {"--ports", "--outputs", "text_out"},
     "feedthrough-fmi2",
     "output text_out (String) cannot be exchanged: a string takes 256 bytes, more than a "
     "record's 240 bytes of values"},
    {"SelectedInputThatNoRecordCarries",
     {"--ports", "--inputs", "int64_in"},
     "feedthrough-fmi3",
     "input int64_in (Int64) cannot be exchanged"},
    {"SelectedOutputThatDoesNotExist",
     {"--ports", "--outputs", "real_in"},
     "feedthrough-fmi2",
     "no output named 'real_in'"},
    {"ConnectWithoutAddress", {"--connect", "localhost"}, "room-fmi2", "--connect wants HOST:PORT"},
    {"NeitherConnectNorDescribe", {}, "room-fmi2", "--connect HOST:PORT (or --describe"},
    {"UnknownOption", {"--speed", "3"}, "room-fmi2", "unknown option --speed"},
};

class FmuBadInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(FmuBadInput, IsRefusedWithExitStatus2AndNothingLeft) {
  const BadInput &input = GetParam();
  std::vector<std::string> args = {path_of(input.fmu)};
  args.insert(args.end(), input.args.begin(), input.args.end());
  FmuRun run = run_quv_fmu(args);
  EXPECT_EQ(run.status, 2) << run.errors;
  EXPECT_NE(run.errors.find(input.message), std::string::npos) << run.errors;
  EXPECT_EQ(run.output, "");
  EXPECT_FALSE(run.scratch_left) << "the temporary directory was left behind";
}

INSTANTIATE_TEST_SUITE_P(Cases, FmuBadInput, ::testing::ValuesIn(kBadInputs),
                         [](const auto &info) { return std::string(info.param.name); });

// Paths beyond ASCII, for the archive and the temporary directory: quv-fmu opens and unpacks
// the archive, reads the description, loads and instantiates the binary, and refuses the
// --set only then, nothing left behind (UTF-8 throughout; wide where Windows takes a path).
TEST(FmuPaths, BeyondAsciiReachTheBinary) {
  const auto utf8 = [](const std::filesystem::path &path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
  };
  TemporaryDirectory place("quv_fmu_paths");
  const std::filesystem::path folder = place.path() / std::filesystem::path(u8"Zürich € 東京");
  std::filesystem::create_directories(folder / u8"temporär");
  const std::filesystem::path fmu = folder / u8"Raum ä.fmu";
  std::filesystem::copy_file(fmu_path("room-fmi2"), fmu);
  FmuProcess process({utf8(fmu), "--connect", "127.0.0.1:9", "--set", "mass=2"},
                     utf8(folder / u8"temporär"));
  ASSERT_TRUE(process.started());
  EXPECT_EQ(process.wait_exit(), 2) << process.errors();
  EXPECT_NE(process.errors().find("no variable named mass"), std::string::npos) << process.errors();
  EXPECT_FALSE(has_entries(utf8(folder / u8"temporär")));
}

// A step that the FMU fails: the run ends at that step with the FMU's status.
struct MidRunFailure {
  const char *name;
  const char *fmu;
  int status;  // fail_status: 2 Discard, 3 Error, 4 Fatal
  const char *status_name;
};

const MidRunFailure kMidRunFailures[] = {
    {"Fmi2Error", "faulty-fmi2", 3, "Error"},     {"Fmi2Fatal", "faulty-fmi2", 4, "Fatal"},
    {"Fmi2Discard", "faulty-fmi2", 2, "Discard"}, {"Fmi3Error", "faulty-fmi3", 3, "Error"},
    {"Fmi3Fatal", "faulty-fmi3", 4, "Fatal"},     {"Fmi3Discard", "faulty-fmi3", 2, "Discard"},
};

void PrintTo(const MidRunFailure &failure, std::ostream *out) { *out << failure.name; }

class FmuMidRunFailure : public ::testing::TestWithParam<MidRunFailure> {};

TEST_P(FmuMidRunFailure, EndsWithAnErrorFrameAndExitStatus3) {
  const MidRunFailure &failure = GetParam();
  FmuDriver driver(
      fmu_path(failure.fmu),
      {"--set", "fail_time=1.5", "--set", "fail_status=" + std::to_string(failure.status)}, "dreal",
      "dreal");
  ASSERT_TRUE(driver.connected()) << driver.failure();
  for (int k = 0; k < 3; ++k) {  // t = 0, 0.5, 1: the steps before fail_time
    set_dreal(driver.out(), 0, 1.0 + k);
    ASSERT_TRUE(driver.step(0.5 * k)) << driver.process().errors();
    EXPECT_DOUBLE_EQ(get_dreal(driver.in(), 0), 1.0 + k);
  }
  set_dreal(driver.out(), 0, 9.0);
  EXPECT_FALSE(driver.step(1.5));
  EXPECT_EQ(get_last_error(), 200 + failure.status);
  EXPECT_EQ(driver.process().wait_exit(), 3);
  const std::string errors = driver.process().errors();
  EXPECT_NE(errors.find("the step to t = 1.5 fails on purpose"), std::string::npos) << errors;
  EXPECT_NE(errors.find(std::string("DoStep returned ") + failure.status_name +
                        " stepping from t = 1 to t = 1.5"),
            std::string::npos)
      << errors;
  EXPECT_FALSE(has_entries(driver.scratch())) << "the temporary directory was left behind";
}

INSTANTIATE_TEST_SUITE_P(Cases, FmuMidRunFailure, ::testing::ValuesIn(kMidRunFailures),
                         [](const auto &info) { return std::string(info.param.name); });

// FMI 2.0 variables of one type that share a value reference are aliases, which the
// standard allows: described, not refused (a shared reference of another type too).
TEST(FmuArchive, Fmi2AliasesAreAccepted) {
  FmuRun run = run_quv_fmu({fmu_path("aliases-fmi2"), "--describe"});
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_NE(run.output.find("\"position\""), std::string::npos) << run.output;
}

// An archive whose entry would be written outside the temporary directory is refused, and
// nothing is written there.
TEST(FmuArchive, EntryLeadingOutsideIsRefused) {
  TemporaryDirectory place("quv_fmu_escape");
  const std::string archive_path = (place / "escape.fmu").string();
  int error = 0;
  zip_t *archive = zip_open(archive_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  static const char kText[] = "written outside\n";
  zip_source_t *source = zip_source_buffer(archive, kText, sizeof kText - 1, 0);
  ASSERT_GE(zip_file_add(archive, "../../escaped.txt", source, ZIP_FL_ENC_UTF_8), 0)
      << zip_strerror(archive);
  ASSERT_EQ(zip_close(archive), 0);

  FmuRun run = run_quv_fmu({archive_path, "--describe"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.errors.find("an entry that leads outside it: ../../escaped.txt"), std::string::npos)
      << run.errors;
  EXPECT_FALSE(run.scratch_left);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::temp_directory_path() / "escaped.txt"));
}

// A step after which the FMU ends the simulation itself (FMI 2.0: Discard with
// fmi2Terminated; FMI 3.0: terminateSimulation) is answered with the outputs of its time;
// then the FMU is terminated and quv-fmu ends with status 4.
class FmuEndedByModel : public testing::TestWithParam<const char *> {};

TEST_P(FmuEndedByModel, AnswersTheLastRecordAndExitsWithStatus4) {
  FmuDriver driver(fmu_path(GetParam()), {"--set", "fail_time=1", "--set", "fail_status=0"},
                   "dreal", "dreal");
  ASSERT_TRUE(driver.connected()) << driver.failure();
  set_dreal(driver.out(), 0, 4.0);
  ASSERT_TRUE(driver.step(0.0)) << driver.process().errors();
  set_dreal(driver.out(), 0, 5.0);
  ASSERT_TRUE(driver.step(0.5)) << driver.process().errors();
  ASSERT_TRUE(driver.step(1.0)) << driver.process().errors();
  EXPECT_DOUBLE_EQ(get_time(driver.in()), 1.0);
  EXPECT_DOUBLE_EQ(get_dreal(driver.in(), 0), 5.0);
  EXPECT_EQ(driver.process().wait_exit(), 4);
  EXPECT_NE(driver.process().output().find("the FMU ended the simulation at t = 1 after 3 answers"),
            std::string::npos)
      << driver.process().output();
  EXPECT_EQ(driver.process().errors(), "");
  EXPECT_FALSE(has_entries(driver.scratch()));
}

INSTANTIATE_TEST_SUITE_P(Fmu, FmuEndedByModel, testing::Values("faulty-fmi2", "faulty-fmi3"),
                         [](const auto &info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// A record of another shape than the FMU's inputs (port files that do not match) is dropped
// with a warning; the run goes on.
TEST(FmuStrayRecord, IsDroppedWithAWarning) {
  FmuDriver driver(fmu_path("room-fmi2"), {}, "dreal", "dreal");  // the room takes boolean,dreal
  ASSERT_TRUE(driver.connected()) << driver.failure();
  set_dreal(driver.out(), 0, 1.0);
  EXPECT_FALSE(driver.step(0.0, 500));
  driver.terminate();
  EXPECT_EQ(driver.process().wait_exit(), 0);
  EXPECT_NE(driver.process().errors().find(
                "warning: dropped a frame that is no record of the 2 inputs (boolean,dreal)"),
            std::string::npos)
      << driver.process().errors();
}

// A controlling side that goes away ends quv-fmu with status 3, paused or running, and its
// temporary directory goes with it.
TEST(FmuLostControllingSide, EndsWithExitStatus3AndNothingLeft) {
  for (bool running : {false, true}) {
    SCOPED_TRACE(running ? "running" : "before the first command");
    FmuDriver driver(fmu_path("room-fmi2"), {}, "boolean,dreal", "dreal");
    ASSERT_TRUE(driver.connected()) << driver.failure();
    if (running) {
      ASSERT_TRUE(driver.step(0.0)) << driver.process().errors();
    }
    driver.disconnect();
    EXPECT_EQ(driver.process().wait_exit(), 3);
    EXPECT_NE(driver.process().errors().find("lost the controlling side"), std::string::npos)
        << driver.process().errors();
    EXPECT_FALSE(has_entries(driver.scratch())) << "the temporary directory was left behind";
  }
}

}  // namespace
}  // namespace quv::test
