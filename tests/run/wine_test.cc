// What quv-run asks the world for an FMU whose only binary is a 32-bit Windows one, on real
// files and the real environment: which FMUs those are, the Wine and quv-fmu.exe it finds or
// the message naming what to install, and the command and connect wait it gives them. Each
// test sets the environment variables it depends on (each runs in a process of its own).
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run/wine.h"
#include "temporary_directory.h"

namespace quv::run {
namespace {

void touch(const std::filesystem::path &file) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

// The message that `call` throws, or "" when it returns.
template <typename Call>
std::string thrown(Call call) {
  try {
    call();
  } catch (const std::runtime_error &error) {
    return error.what();
  }
  return "";
}

struct BinaryCase {
  const char *name;
  fmu::FmiVersion version;
  std::vector<std::string> binaries;  // under binaries/
  bool needs_wine;
};

void PrintTo(const BinaryCase &binary, std::ostream *out) { *out << binary.name; }

const BinaryCase kBinaryCases[] = {
    {"fmi2_win32_alone", fmu::FmiVersion::v2, {"win32/m.dll"}, true},
    {"fmi3_x86_windows_alone", fmu::FmiVersion::v3, {"x86-windows/m.dll"}, true},
    {"fmi2_this_platform_too", fmu::FmiVersion::v2, {"win32/m.dll", "linux64/m.so"}, false},
    {"fmi3_this_platform_too",
     fmu::FmiVersion::v3,
     {"x86-windows/m.dll", "x86_64-linux/m.so"},
     false},
    {"fmi2_windows_folder_of_fmi3", fmu::FmiVersion::v2, {"x86-windows/m.dll"}, false},
    {"fmi2_64_bit_windows", fmu::FmiVersion::v2, {"win64/m.dll"}, false},
    {"win32_of_another_identifier", fmu::FmiVersion::v2, {"win32/other.dll"}, false},
    {"no_binary", fmu::FmiVersion::v3, {}, false},
};

class BinaryTest : public testing::TestWithParam<BinaryCase> {};

TEST_P(BinaryTest, NeedsWineOnlyForA32BitWindowsBinaryAlone) {
  const BinaryCase &binary = GetParam();
  test::TemporaryDirectory directory{"quv_wine_binaries"};
  for (const std::string &file : binary.binaries) touch(directory / ("binaries/" + file));
  fmu::ModelDescription model;
  model.version = binary.version;
  model.model_identifier = "m";
  EXPECT_EQ(needs_wine(model, directory.path()), binary.needs_wine);
}

INSTANTIATE_TEST_SUITE_P(Wine, BinaryTest, testing::ValuesIn(kBinaryCases),
                         [](const auto &info) { return std::string(info.param.name); });

// No Wine on PATH names Debian's packages; a Wine the scenario names that is not there names
// itself; one that is there is taken, relative to the scenario.
TEST(Wine, IsFoundOrNamesWhatToInstall) {
  test::TemporaryDirectory directory{"quv_wine_program"};
  setenv("PATH", (directory / "empty").c_str(), 1);
  EXPECT_EQ(thrown([&] { find_wine_program("wine", directory.path()); }),
            "there is no 'wine' on PATH: install Wine with its 32-bit part (on Debian, as root: "
            "dpkg --add-architecture i386 && apt-get update && apt-get install wine "
            "wine32:i386), or name another Wine with the 'wine' key");
  EXPECT_EQ(thrown([&] { find_wine_program("./wine-9", directory.path()); }),
            "the Wine './wine-9' does not exist");
  touch(directory / "wine-9");
  EXPECT_EQ(find_wine_program("./wine-9", directory.path()), directory / "./wine-9");
}

// quv-fmu.exe: the file QUV_FMU_WIN32 names, alone; else beside the program, then in the
// install folder beside its bin folder, and the message names every place looked in.
TEST(Wine, QuvFmuExeIsLookedForWhereBothBuildsPutIt) {
  test::TemporaryDirectory directory{"quv_wine_quv_fmu"};
  setenv("QUV_FMU_WIN32", (directory / "quv-fmu.exe").c_str(), 1);
  EXPECT_EQ(quv_fmu_exe_places(), std::vector<std::filesystem::path>{directory / "quv-fmu.exe"});
  EXPECT_EQ(thrown([] { find_quv_fmu_exe(); }),
            "QUV_FMU_WIN32 names '" + (directory / "quv-fmu.exe").string() + "', which is no file");
  touch(directory / "quv-fmu.exe");
  EXPECT_EQ(find_quv_fmu_exe(), directory / "quv-fmu.exe");

  unsetenv("QUV_FMU_WIN32");
  const auto bin = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  const auto places = quv_fmu_exe_places();
  ASSERT_GE(places.size(), 2U);
  EXPECT_EQ(places[0], bin / "quv-fmu.exe");
  EXPECT_EQ(places[1], bin.parent_path() / "lib/quvarion/win32/quv-fmu.exe");
  if (std::filesystem::exists(places[0]) || std::filesystem::exists(places[1])) return;
  const std::string missing = thrown([] { find_quv_fmu_exe(); });
  EXPECT_NE(missing.find("quv-fmu.exe (the 32-bit Windows build of quv-fmu) is in none of: " +
                         places[0].string() + ", " + places[1].string()),
            std::string::npos)
      << missing;
  EXPECT_NE(missing.find("or name it with QUV_FMU_WIN32"), std::string::npos) << missing;
}

// The command: env with the chosen prefix, and for a prefix Wine has yet to make no
// installer dialogs (unless the environment chooses its own overrides); the connect wait
// allows for making the prefix only then.
TEST(Wine, CommandAndWaitFollowThePrefix) {
  test::TemporaryDirectory directory{"quv_wine_prefix"};
  unsetenv("WINEDLLOVERRIDES");
  const WineLaunch launch{"/usr/bin/wine", "/opt/quv-fmu.exe", directory / "prefix"};
  EXPECT_EQ(wine_command(launch),
            (std::vector<std::string>{"env", "WINEPREFIX=" + (directory / "prefix").string(),
                                      "WINEDLLOVERRIDES=mscoree,mshtml=", "/usr/bin/wine",
                                      "/opt/quv-fmu.exe"}));
  const StartAllowance making = wine_start_allowance(launch);
  EXPECT_EQ(making.why, "180 s for Wine to make its prefix " + (directory / "prefix").string());

  touch(directory / "prefix/system.reg");
  EXPECT_EQ(wine_command(launch),
            (std::vector<std::string>{"env", "WINEPREFIX=" + (directory / "prefix").string(),
                                      "/usr/bin/wine", "/opt/quv-fmu.exe"}));
  const StartAllowance made = wine_start_allowance(launch);
  EXPECT_EQ(made.why, "10 s for Wine to start");
  EXPECT_LT(made.seconds, making.seconds);

  // No prefix chosen: the environment's, else ~/.wine, and the environment is left as it is.
  setenv("WINEPREFIX", (directory / "prefix").c_str(), 1);
  const WineLaunch inherited{"wine", "quv-fmu.exe", std::nullopt};
  EXPECT_EQ(prefix_of(inherited), directory / "prefix");
  EXPECT_EQ(wine_command(inherited), (std::vector<std::string>{"env", "wine", "quv-fmu.exe"}));
  unsetenv("WINEPREFIX");
  setenv("HOME", directory.path().c_str(), 1);
  EXPECT_EQ(prefix_of(inherited), directory / ".wine");
}

}  // namespace
}  // namespace quv::run
