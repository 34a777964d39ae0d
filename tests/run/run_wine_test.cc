// A Linux quv-run and an FMU whose only binary is a 32-bit Windows one: refused before anything
// starts, with what to install, where Wine or quv-fmu.exe is missing (no Windows build
// needed: the FMU is the feedthrough FMU unzipped, its binary moved into binaries/win32); and,
// given the Windows build, the example's room as its 32-bit Windows FMU, run as quv-fmu.exe
// under Wine with no word of the scenario about it, coupled with the Linux thermostat FMU:
// the same record as the all-Linux example's. One Wine start in all, in the project's own
// prefix (cmake/wine-run's), never ~/.wine.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_fixture.h"

namespace quv::test {
namespace {

const std::filesystem::path kFmus = QUV_RUN_FMU_DIR;
const std::filesystem::path kScenarios = QUV_RUN_SCENARIO_DIR;
const std::filesystem::path kWindowsBuild = QUV_RUN_WINDOWS_BUILD_DIR;  // "": none configured

std::string replaced(std::string text, const std::string &from, const std::string &to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The unzipped FMI 2.0 feedthrough FMU as a 32-bit Windows FMU alone, in `directory`.
void write_windows_only_fmu(const std::filesystem::path &directory) {
  std::filesystem::copy(QUV_RUN_UNZIPPED_FMU, directory, std::filesystem::copy_options::recursive);
  std::filesystem::create_directories(directory / "binaries" / "win32");
  std::filesystem::rename(directory / "binaries" / "linux64" / "feedthrough.so",
                          directory / "binaries" / "win32" / "feedthrough.dll");
  std::filesystem::remove(directory / "binaries" / "linux64");
}

struct MissingCase {
  const char *name;
  std::vector<std::string> environment;
  std::string message;  // @DIR@ is the fixture's directory
};

void PrintTo(const MissingCase &missing, std::ostream *out) { *out << missing.name; }

const std::string kWindowsOnly =
    "scenario.toml:6:7: error: FMU '@DIR@/w' has only a 32-bit Windows binary "
    "(binaries/win32/feedthrough.dll), which runs as quv-fmu.exe under Wine: ";

const MissingCase kMissingCases[] = {
    {"no_wine_on_path",
     {"PATH=/nonexistent"},
     kWindowsOnly +
         "there is no 'wine' on PATH: install Wine with its 32-bit part (on Debian, as root: "
         "dpkg --add-architecture i386 && apt-get update && apt-get install wine wine32:i386), "
         "or name another Wine with the 'wine' key"},
    {"no_quv_fmu_exe_where_named",  // Wine is anything found on PATH: it never starts
     {"PATH=@DIR@/bin", "QUV_FMU_WIN32=@DIR@/quv-fmu.exe"},
     kWindowsOnly + "QUV_FMU_WIN32 names '@DIR@/quv-fmu.exe', which is no file"},
};

class MissingTest : public testing::TestWithParam<MissingCase> {};

TEST_P(MissingTest, IsToldBeforeAnythingStarts) {
  const MissingCase &missing = GetParam();
  if (!std::filesystem::is_directory(QUV_RUN_UNZIPPED_FMU)) GTEST_SKIP() << "no FMUs";
  RunFixture fixture;
  write_windows_only_fmu(fixture.path("w"));
  std::filesystem::create_directory(fixture.path("bin"));
  fixture.write("bin/wine", "");
  std::filesystem::permissions(fixture.path("bin/wine"), std::filesystem::perms::owner_all);
  fixture.write("scenario.toml",
                "[run]\nstop = 1\nstep = 0.5\n[[component]]\nname = \"w\"\nfmu = \"w\"\n");
  std::vector<std::string> environment;
  for (const std::string &variable : missing.environment)
    environment.push_back(replaced(variable, "@DIR@", fixture.directory().string()));
  const RunResult result = fixture.finish(fixture.start({"scenario.toml"}, environment));
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, replaced(missing.message, "@DIR@", fixture.directory().string()) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Wine, MissingTest, testing::ValuesIn(kMissingCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The project's Wine prefix, made by cmake/wine-run (under its lock) when it is not there yet.
std::filesystem::path project_prefix() {
  const char *named = std::getenv("QUV_WINEPREFIX");
  const char *home = std::getenv("HOME");
  std::filesystem::path prefix =
      named ? named : std::filesystem::path(home ? home : "/tmp") / ".quv-wine";
  if (!std::filesystem::exists(prefix / "system.reg")) {
    EXPECT_EQ(std::system((std::string(QUV_WINE_RUN) + " cmd /c exit >/dev/null 2>&1").c_str()), 0);
  }
  return prefix;
}

TEST(Wine, WindowsRoomWithLinuxThermostatGivesTheLinuxRecord) {
  const auto windows_room = kWindowsBuild / "fmu" / "room-fmi2.fmu";
  const auto linux_example = kScenarios / "room-thermostat-fmi2.toml";
  if (kWindowsBuild.empty()) GTEST_SKIP() << "no Windows build configured";
  for (const auto &needed : {windows_room, kWindowsBuild / "bin" / "quv-fmu.exe", linux_example})
    if (!std::filesystem::exists(needed)) GTEST_SKIP() << "no " << needed << " in this build";
  RunFixture fixture;
  const RunResult linux_run = fixture.run({linux_example.string(), "--out", "linux.csv"});
  ASSERT_EQ(linux_run.status, 0) << linux_run.err;

  // The same scenario, but for the room's FMU and the prefix of the project's own.
  std::string scenario = fixture.read(linux_example.string());
  scenario = replaced(scenario, "../fmu/room-fmi2.fmu", windows_room.string());
  scenario =
      replaced(scenario, "../fmu/thermostat-fmi2.fmu", (kFmus / "thermostat-fmi2.fmu").string());
  scenario = replaced(scenario, "[run]\n",
                      "[run]\nwine = { prefix = \"" + project_prefix().string() + "\" }\n");
  fixture.write("windows.toml", scenario);
  const RunResult windows_run = fixture.run({"windows.toml", "--out", "windows.csv"});
  ASSERT_EQ(windows_run.status, 0) << windows_run.err;
  const std::string record = fixture.read("linux.csv");
  EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 122);  // the header, 121 steps
  EXPECT_EQ(fixture.read("windows.csv"), record);
}

}  // namespace
}  // namespace quv::test
