// See host.h: GetModuleFileNameW, TMP and TEMP, the console control handler, and _wopen with
// _O_NOINHERIT and _O_BINARY.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdlib>

#include "run/host.h"

namespace quv::run::host {
namespace {

// The POSIX number of a closed terminal, which the run's status (128 + 1) reports.
constexpr int kHangUp = 1;

std::atomic<void (*)(int)> stop_handler{nullptr};

BOOL WINAPI on_console_event(DWORD event) {
  const auto handler = stop_handler.load();
  if (!handler) return FALSE;
  switch (event) {
    case CTRL_C_EVENT:
      handler(SIGINT);
      return TRUE;
    case CTRL_BREAK_EVENT:
      handler(SIGTERM);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the process as soon as this returns.
      handler(kHangUp);
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

std::filesystem::path program_beside_self(const std::string &name) {
  wchar_t own[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, own, MAX_PATH);
  if (length == 0 || length == MAX_PATH) return {};
  auto beside = std::filesystem::path(std::wstring(own, length)).parent_path() / (name + ".exe");
  return std::filesystem::is_regular_file(beside) ? beside : std::filesystem::path();
}

void set_children_temporary_directory(const std::filesystem::path &directory) {
  SetEnvironmentVariableW(L"TMP", directory.wstring().c_str());
  SetEnvironmentVariableW(L"TEMP", directory.wstring().c_str());
}

void on_stop_request(void (*handler)(int signal)) {
  stop_handler.store(handler);
  // Started in a process group of its own, a program has Ctrl-C turned off: turn it back on.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

int create_record_file(const std::filesystem::path &path) {
  return _wopen(path.wstring().c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                _S_IREAD | _S_IWRITE);
}

}  // namespace quv::run::host
