// Stop requests on Windows: Ctrl-C, Ctrl-Break and the closing of the console call the
// registered handler on the console-control thread that the system starts for the event.
#include <windows.h>

#include <atomic>

#include "platform/tool_support.h"

namespace quv::platform {
namespace {

using StopHandler = void (*)();
std::atomic<StopHandler> stop_handler{nullptr};

BOOL WINAPI on_console_event(DWORD event) {
  const StopHandler handler = stop_handler.load();
  if (!handler) return FALSE;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      handler();
      return TRUE;
    case CTRL_CLOSE_EVENT:
      // The system ends the process as soon as this returns: hold the console thread here
      // so that the process ends when main returns after its clean stop (or when the
      // system's few seconds of grace are up).
      handler();
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void on_stop_request(void (*handler)()) {
  stop_handler.store(handler);
  // A process started in a new process group, or by one that ignores Ctrl-C, has Ctrl-C
  // turned off; turn it back on.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace quv::platform
