// The process's descriptors and its end on Windows: sockets have no per-process limit, so
// there is neither a limit to raise nor a spare to keep; accept reports running out as
// WSAEMFILE or WSAENOBUFS. Stop requests arrive on a console thread of the system's, never
// inside a write; end_process_now ends the process without its exit handlers.
#include <windows.h>

#include "platform/tool_support.h"

namespace quv::platform {

int raise_descriptor_limit(int) { return -1; }

int open_spare_descriptor() { return -1; }

void close_spare_descriptor(int) {}

bool out_of_descriptors(long system_error) {
  return system_error == WSAEMFILE || system_error == WSAENOBUFS;
}

void keep_stop_signals_off_this_thread() {}

// TerminateProcess first: ExitProcess still lets the C runtime's detach code flush the
// standard streams, whose lock a thread stuck in a write may hold.
void end_process_now(int status) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  ExitProcess(static_cast<UINT>(status));
}

}  // namespace quv::platform
