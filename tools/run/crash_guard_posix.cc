// See crash_guard.h. A guarded call sets a jump point of its thread with sigsetjmp; the
// handler, on that thread's alternate stack, jumps back to it with the signal's number. A
// signal with no jump point set restores the default action and is raised again, so that it
// ends the process (and leaves a core) as it would without the handler.
#include "run/crash_guard.h"

#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quv::run {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kAlternateStackBytes = std::size_t{64} * 1024;

thread_local sigjmp_buf *t_jump = nullptr;

// A thread's alternate signal stack, given back to the system before its memory goes.
struct AlternateStack {
  std::vector<char> memory;
  ~AlternateStack() {
    if (memory.empty()) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }
};
thread_local AlternateStack t_stack;

void on_fatal_signal(int signal) {
  if (sigjmp_buf *jump = t_jump) {
    t_jump = nullptr;
    siglongjmp(*jump, signal);
  }
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void unblock_fatal_signals() {
  sigset_t fatal;
  sigemptyset(&fatal);
  for (const int signal : kFatalSignals) sigaddset(&fatal, signal);
  pthread_sigmask(SIG_UNBLOCK, &fatal, nullptr);
}

}  // namespace

void install_crash_handlers() {
  prepare_thread_for_guarded_calls();
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  action.sa_flags = SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (const int signal : kFatalSignals) sigaction(signal, &action, nullptr);
}

void prepare_thread_for_guarded_calls() {
  if (!t_stack.memory.empty()) return;
  t_stack.memory.resize(kAlternateStackBytes);
  stack_t stack{};
  stack.ss_sp = t_stack.memory.data();
  stack.ss_size = t_stack.memory.size();
  sigaltstack(&stack, nullptr);
}

int run_guarded(void (*call)(void *), void *context) {
  sigjmp_buf jump;
  // The jump point leaves the signal mask out: saving it costs a system call on every FMU
  // call. The handler runs with SA_NODEFER, so its signal is not blocked after the jump; the
  // fatal signals are unblocked on that rare path all the same, so that a later fault of
  // another FMU on this thread reaches the handler whatever the crashed code did to the mask.
  if (const int signal = sigsetjmp(jump, 0); signal != 0) {
    unblock_fatal_signals();
    return signal;
  }
  t_jump = &jump;
  call(context);
  t_jump = nullptr;
  return 0;
}

std::string crash_description(int crash) {
  const char *name = strsignal(crash);
  return "signal " + std::to_string(crash) + " (" + (name ? name : "?") + ")";
}

}  // namespace quv::run
