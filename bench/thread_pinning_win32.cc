// Windows: a thread's affinity mask, which Wine maps onto the Linux thread's CPU set. A thread
// that the library starts takes the process's mask, so it runs on either side's core when the
// process is pinned to the two (taskset on the Wine process).
#include <windows.h>

#include "thread_pinning.h"

void quv::bench::pin_thread_to_core(int core) {
  SetThreadAffinityMask(GetCurrentThread(), static_cast<DWORD_PTR>(1) << core);
}
