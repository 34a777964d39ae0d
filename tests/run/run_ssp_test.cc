// SSP systems run by quv-run as a real process, on the example packages that the build makes
// of the project's FMUs (build/<preset>/ssp/): a package gives the record of the scenario it
// stands for, byte for byte, in both modes and both FMI versions, its parameter values taking
// effect; a scenario's `ssp` runs the system with its own [run] keys; a system quv-run refuses
// ends with status 2 and the element's place, before anything starts.
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "run_fixture.h"

namespace quv::test {
namespace {

const std::filesystem::path kFmus = QUV_RUN_FMU_DIR;
const std::filesystem::path kSystems = QUV_RUN_SSP_DIR;
const std::filesystem::path kScenarios = QUV_RUN_SCENARIO_DIR;

std::filesystem::path package_of(int version) {
  return kSystems / ("room-thermostat-fmi" + std::to_string(version) + ".ssp");
}

// The example system written as a scenario, for the FMUs of the FMI version: the room's loss
// from the package's room.ssv, the thermostat's setpoint from its inline parameter set.
std::string equivalent_scenario(int version) {
  const std::string suffix = "-fmi" + std::to_string(version) + ".fmu\"\n";
  return "[run]\nstart = 0\nstop = 3600\nstep = 30\n"
         "[[component]]\nname = \"room\"\nfmu = \"" +
         (kFmus / "room").string() + suffix +
         "set = { loss = 80.0 }\n"
         "[[component]]\nname = \"thermostat\"\nfmu = \"" +
         (kFmus / "thermostat").string() + suffix +
         "set = { setpoint = 21.0 }\n"
         "[[connection]]\nfrom = \"room.temperature\"\nto = \"thermostat.temperature\"\n"
         "[[connection]]\nfrom = \"thermostat.heater_on\"\nto = \"room.heater_on\"\n"
         "[[connection]]\nfrom = \"thermostat.power\"\nto = \"room.power\"\n";
}

std::vector<std::string> with_mode(std::vector<std::string> arguments, bool isolated) {
  if (isolated) arguments.emplace_back("--isolate");
  return arguments;
}

class PackageTest : public testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(PackageTest, GivesTheRecordOfTheScenarioItStandsFor) {
  const auto [version, isolated] = GetParam();
  if (!std::filesystem::exists(package_of(version)))
    GTEST_SKIP() << "no " << package_of(version) << " in this build";
  RunFixture fixture;
  fixture.write("equivalent.toml", equivalent_scenario(version));
  const RunResult system =
      fixture.run(with_mode({package_of(version).string(), "--out", "system.csv"}, isolated));
  ASSERT_EQ(system.status, 0) << system.err;
  const RunResult scenario =
      fixture.run(with_mode({"equivalent.toml", "--out", "scenario.csv"}, isolated));
  ASSERT_EQ(scenario.status, 0) << scenario.err;
  const std::string record = fixture.read("system.csv");
  EXPECT_EQ(csv_rows(record).size(), 122U);  // the header and t = 0, 30, ... 3600
  EXPECT_EQ(record, fixture.read("scenario.csv"));
  // Without the package's values (the example scenario of the same FMUs) the record differs.
  const auto plain = kScenarios / ("room-thermostat-fmi" + std::to_string(version) + ".toml");
  const RunResult unset = fixture.run(with_mode({plain.string(), "--out", "plain.csv"}, isolated));
  ASSERT_EQ(unset.status, 0) << unset.err;
  EXPECT_NE(record, fixture.read("plain.csv"));
}

INSTANTIATE_TEST_SUITE_P(Ssp, PackageTest, testing::Combine(testing::Values(2, 3), testing::Bool()),
                         [](const auto &info) {
                           return "fmi" + std::to_string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "_isolated" : "_in_process");
                         });

// examples/scenarios/room-thermostat-ssp.toml stops the system at half its hour: the first
// rows of the system's own record.
TEST(Ssp, ScenarioRunsItsSystemWithItsOwnRunKeys) {
  const auto example = kScenarios / "room-thermostat-ssp.toml";
  if (!std::filesystem::exists(package_of(2)) || !std::filesystem::exists(example))
    GTEST_SKIP() << "no example system in this build";
  RunFixture fixture;
  const RunResult whole = fixture.run({package_of(2).string(), "--out", "whole.csv"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  const RunResult half = fixture.run({example.string(), "--out", "half.csv"});
  ASSERT_EQ(half.status, 0) << half.err;
  const std::string record = fixture.read("whole.csv");
  std::size_t end = 0;
  for (int line = 0; line < 62; ++line) end = record.find('\n', end) + 1;  // header, 0 .. 1800
  EXPECT_EQ(fixture.read("half.csv"), record.substr(0, end));
}

TEST(Ssp, RefusedSystemEndsWithStatus2AtTheElement) {
  RunFixture fixture;
  fixture.write("nested.ssd",
                "<?xml version=\"1.0\"?>\n"
                "<ssd:SystemStructureDescription version=\"1.0\" name=\"n\" "
                "xmlns:ssd=\"http://ssp-standard.org/SSP1/SystemStructureDescription\">\n"
                "  <ssd:System name=\"outer\">\n    <ssd:Elements>\n"
                "      <ssd:System name=\"inner\"/>\n    </ssd:Elements>\n  </ssd:System>\n"
                "</ssd:SystemStructureDescription>\n");
  const RunResult result = fixture.run({"nested.ssd"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err,
            "nested.ssd:5:7: error: ssd:System 'inner' is a nested system, which quv-run does "
            "not run (only one flat system of FMU components)\n");
}

}  // namespace
}  // namespace quv::test
