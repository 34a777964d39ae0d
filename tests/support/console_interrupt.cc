// See console_interrupt.h. Nothing on POSIX, where a signal does the same.
#ifdef _WIN32
#include "support/console_interrupt.h"

#include <windows.h>

#include <mutex>

namespace quv::test {
namespace {

// To send a Ctrl-C the test program joins the child's console, so it receives the event too
// and must survive it. It swallows the event with a handler of its own, never with the
// ignore flag: that flag is inherited, and under Wine a child of a process that has it is
// put in a process group of its own, which a Ctrl-C for the sender's group (group 0) does
// not reach. A flag inherited from whoever started the test program is cleared for the same
// reason.
BOOL WINAPI swallow_console_event(DWORD event) { return event == CTRL_C_EVENT; }

}  // namespace

void prepare_for_console_events() {
  static const bool prepared = [] {
    SetConsoleCtrlHandler(swallow_console_event, TRUE);
    SetConsoleCtrlHandler(nullptr, FALSE);
    return true;
  }();
  (void)prepared;
}

// Joins the child's console for the moment it takes. A console is one per process, hence the
// lock. Joining a console may replace the standard handles with the console's, and leaving it
// closes those: the real ones are put back. A test program started from a console of its own
// does not get it back; under CTest its output goes to pipes.
bool send_console_interrupt(unsigned long process_id) {
  static std::mutex console_lock;
  std::lock_guard<std::mutex> guard(console_lock);
  constexpr DWORD kStandard[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE saved[3];
  for (int i = 0; i < 3; ++i) saved[i] = GetStdHandle(kStandard[i]);
  FreeConsole();
  BOOL sent = FALSE;
  if (AttachConsole(static_cast<DWORD>(process_id))) {
    sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    FreeConsole();
  }
  for (int i = 0; i < 3; ++i) SetStdHandle(kStandard[i], saved[i]);
  return sent != 0;
}

}  // namespace quv::test
#endif
