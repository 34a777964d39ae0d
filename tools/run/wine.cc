// See wine.h. The build tells where its own programs are and where the Windows build of the
// same source tree puts its programs (QUV_RUN_BUILD_BIN_DIR, QUV_RUN_WINDOWS_BIN_DIR), so that
// a user who built both runs a Windows FMU with no step of their own.
#include "run/wine.h"

#include <cstdlib>
#include <stdexcept>

#include "binary_platform.h"
#include "run/scenario.h"

#ifndef QUV_RUN_BUILD_BIN_DIR
#define QUV_RUN_BUILD_BIN_DIR ""
#endif
#ifndef QUV_RUN_WINDOWS_BIN_DIR
#define QUV_RUN_WINDOWS_BIN_DIR ""
#endif

namespace quv::run {
namespace {

constexpr const char *kOverride = "QUV_FMU_WIN32";
constexpr const char *kProgram = "quv-fmu.exe";
// What Debian needs for Wine to run 32-bit programs.
constexpr const char *kInstallWine =
    "install Wine with its 32-bit part (on Debian, as root: dpkg --add-architecture i386 && "
    "apt-get update && apt-get install wine wine32:i386)";
// A Wine start in a made prefix (the wineserver, the loader, the program's libraries), and
// one that makes its prefix first, on a loaded machine of two cores.
constexpr double kWineStartSeconds = 10.0;
constexpr double kNewPrefixSeconds = 180.0;

std::string environment(const char *name) {
  const char *value = std::getenv(name);
  return value ? value : "";
}

bool same_file(const std::filesystem::path &a, const std::filesystem::path &b) {
  std::error_code failed;
  return std::filesystem::equivalent(a, b, failed);
}

std::string seconds_text(double seconds) { return std::to_string(static_cast<int>(seconds)); }

}  // namespace

const char *win32_directory(fmu::FmiVersion version) {
  return version == fmu::FmiVersion::v2 ? "win32" : "x86-windows";
}

std::filesystem::path win32_binary(const fmu::ModelDescription &model,
                                   const std::filesystem::path &directory) {
  return directory / "binaries" / win32_directory(model.version) /
         (model.model_identifier + ".dll");
}

bool needs_wine(const fmu::ModelDescription &model, const std::filesystem::path &directory) {
  const char *platform =
      model.version == fmu::FmiVersion::v2 ? fmu::kFmi2Platform : fmu::kFmi3Platform;
  const auto native =
      directory / "binaries" / platform / (model.model_identifier + fmu::kLibrarySuffix);
  return !std::filesystem::is_regular_file(native) &&
         std::filesystem::is_regular_file(win32_binary(model, directory));
}

std::filesystem::path find_wine_program(const std::string &program,
                                        const std::filesystem::path &directory) {
  const auto found = find_program_file(program, directory);
  if (!found && program == "wine")
    throw std::runtime_error("there is no 'wine' on PATH: " + std::string(kInstallWine) +
                             ", or name another Wine with the 'wine' key");
  if (!found) throw std::runtime_error("the Wine '" + program + "' does not exist");
  // Debian's wine runs the 32-bit loader of wine32:i386, and without it only 64-bit programs
  // (saying so only when Wine's messages are on).
  const std::filesystem::path loaders = "/usr/lib/wine";
  if (same_file(*found, "/usr/bin/wine") && std::filesystem::exists(loaders / "wine64") &&
      !std::filesystem::exists(loaders / "wine"))
    throw std::runtime_error(
        "Wine (/usr/bin/wine) has no 32-bit part (/usr/lib/wine/wine): install Debian's "
        "wine32:i386 (as root: dpkg --add-architecture i386 && apt-get update && apt-get "
        "install wine32:i386)");
  return *found;
}

std::vector<std::filesystem::path> quv_fmu_exe_places() {
  if (const std::string named = environment(kOverride); !named.empty()) return {named};
  std::vector<std::filesystem::path> places;
  std::error_code failed;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", failed);
  if (failed) return places;
  const auto bin = self.parent_path();
  places.push_back(bin / kProgram);
  places.push_back(bin.parent_path() / "lib" / "quvarion" / "win32" / kProgram);
  if (*QUV_RUN_WINDOWS_BIN_DIR && same_file(bin, QUV_RUN_BUILD_BIN_DIR))
    places.push_back(std::filesystem::path(QUV_RUN_WINDOWS_BIN_DIR) / kProgram);
  return places;
}

std::filesystem::path find_quv_fmu_exe() {
  const auto places = quv_fmu_exe_places();
  for (const auto &place : places)
    if (std::filesystem::is_regular_file(place)) return place;
  if (!environment(kOverride).empty())
    throw std::runtime_error(std::string(kOverride) + " names '" + environment(kOverride) +
                             "', which is no file");
  std::string list;
  for (const auto &place : places) list += (list.empty() ? "" : ", ") + place.string();
  throw std::runtime_error(std::string(kProgram) +
                           " (the 32-bit Windows build of quv-fmu) is in none of: " + list +
                           ": build it (cmake --preset windows && cmake --build --preset windows), "
                           "put it beside quv-run or into "
                           "<prefix>/lib/quvarion/win32/, or name it with " +
                           kOverride);
}

std::filesystem::path prefix_of(const WineLaunch &launch) {
  if (launch.prefix) return *launch.prefix;
  if (const std::string prefix = environment("WINEPREFIX"); !prefix.empty()) return prefix;
  return std::filesystem::path(environment("HOME")) / ".wine";
}

bool prefix_is_new(const std::filesystem::path &prefix) {
  return !std::filesystem::exists(prefix / "system.reg");
}

std::vector<std::string> wine_command(const WineLaunch &launch) {
  std::vector<std::string> argv = {"env"};
  if (launch.prefix) argv.push_back("WINEPREFIX=" + launch.prefix->string());
  if (prefix_is_new(prefix_of(launch)) && environment("WINEDLLOVERRIDES").empty())
    argv.emplace_back("WINEDLLOVERRIDES=mscoree,mshtml=");
  argv.push_back(launch.wine.string());
  argv.push_back(launch.quv_fmu.string());
  return argv;
}

StartAllowance wine_start_allowance(const WineLaunch &launch) {
  const auto prefix = prefix_of(launch);
  if (prefix_is_new(prefix))
    return {kNewPrefixSeconds,
            seconds_text(kNewPrefixSeconds) + " s for Wine to make its prefix " + prefix.string()};
  return {kWineStartSeconds, seconds_text(kWineStartSeconds) + " s for Wine to start"};
}

}  // namespace quv::run
