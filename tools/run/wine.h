// FMUs whose only binary is a 32-bit Windows one, run from Linux: which FMUs those are, the
// `wine` key's choice of Wine and prefix, where quv-fmu.exe (the 32-bit Windows build of
// quv-fmu) is found, the command that starts it under Wine, and how long its first connection
// may take. The loader decides and checks everything here before the run; the runner only
// builds the command and the wait. Main thread only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model_description.h"

namespace quv::run {

// The folder under binaries/ of a 32-bit Windows binary ("win32" for FMI 2.0, "x86-windows"
// for FMI 3.0), and that binary of an FMU unpacked into `directory`.
const char *win32_directory(fmu::FmiVersion version);
std::filesystem::path win32_binary(const fmu::ModelDescription &model,
                                   const std::filesystem::path &directory);

// Whether the FMU unpacked into `directory` runs only under Wine: it has no binary that this
// build loads, but a 32-bit Windows one (never so for a Windows build, whose own that is).
bool needs_wine(const fmu::ModelDescription &model, const std::filesystem::path &directory);

// A scenario's `wine` key, of [run] or of an FMU component: another Wine than the `wine` on
// PATH, or a prefix of its own.
struct WineChoice {
  std::string program = "wine";                 // a name on PATH, or a path with a '/'
  std::optional<std::filesystem::path> prefix;  // WINEPREFIX for it; none: the environment's
};

// How the runner starts an FMU under Wine: quv-fmu.exe run by `wine` in `prefix`.
struct WineLaunch {
  std::filesystem::path wine, quv_fmu;
  std::optional<std::filesystem::path> prefix;
};

// The Wine that `program` names (a '/' in it: relative to `directory`; else on PATH); throws
// std::runtime_error saying what to install when there is none, or when Debian's Wine lacks
// its 32-bit part. What the scenario loader calls, unless it is given another lookup.
std::filesystem::path find_wine_program(const std::string &program,
                                        const std::filesystem::path &directory);

// The places where quv-fmu.exe is looked for, in order: the file $QUV_FMU_WIN32 names (then
// alone); beside quv-run (both builds' programs in one folder); <prefix>/lib/quvarion/win32/
// of a quv-run installed into <prefix>/bin; the Windows build of the source tree that quv-run
// was built from, while it runs from its build tree.
std::vector<std::filesystem::path> quv_fmu_exe_places();
// The first of those that exists; throws std::runtime_error naming them and how to get it.
std::filesystem::path find_quv_fmu_exe();

// The prefix Wine runs in: the chosen one, else $WINEPREFIX, else ~/.wine.
std::filesystem::path prefix_of(const WineLaunch &launch);
// Whether Wine has yet to make the prefix (it has no system.reg), which its first start does.
bool prefix_is_new(const std::filesystem::path &prefix);

// The start of the command of an FMU under Wine: env with the chosen prefix (and for a prefix
// still to be made no installers of the .NET and HTML engines, whose dialogs would wait for a
// user), Wine, quv-fmu.exe. quv-fmu's arguments follow.
std::vector<std::string> wine_command(const WineLaunch &launch);

// What Wine's start adds to the wait for an FMU's first connection (a prefix still to be made
// takes tens of seconds on a slow machine), and the reason as the time-out's message gives it.
struct StartAllowance {
  double seconds = 0.0;
  std::string why;
};
StartAllowance wine_start_allowance(const WineLaunch &launch);

}  // namespace quv::run
