// See crash_guard.h. A guarded call sets a jump point of its thread with setjmp. A fatal
// exception that nothing in the FMU handles reaches the process's unhandled-exception filter,
// still on the faulting thread: the filter does not jump from inside the system's exception
// dispatch, it changes the faulting thread's context so that, once the dispatch has returned,
// the thread resumes in resume_after_crash, which jumps back to the jump point with the
// exception's code. A stack overflow resumes on the thread's alternate stack, the overflowed
// one having no room left (its guard page is gone: a second overflow on that thread ends the
// process). abort() raises SIGABRT through the C runtime, whose handler jumps back as on
// POSIX. A fault with no jump point set goes to the filter that was there before, and the
// process ends as it would have.
#include <windows.h>

#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <type_traits>
#include <vector>

#include "run/crash_guard.h"

namespace quv::run {
namespace {

constexpr std::size_t kAlternateStackBytes = std::size_t{64} * 1024;
// Stack the system keeps for the dispatch of a stack overflow on a guarded thread.
constexpr ULONG kOverflowGuaranteeBytes = 32 * 1024;

thread_local std::jmp_buf *t_jump = nullptr;
thread_local int t_crash = 0;
thread_local std::vector<char> t_stack;

LPTOP_LEVEL_EXCEPTION_FILTER previous_filter = nullptr;

struct Exception {
  DWORD code;
  const char *name;
};
constexpr Exception kFatalExceptions[] = {
    {EXCEPTION_ACCESS_VIOLATION, "access violation"},
    {EXCEPTION_STACK_OVERFLOW, "stack overflow"},
    {EXCEPTION_ILLEGAL_INSTRUCTION, "illegal instruction"},
    {EXCEPTION_PRIV_INSTRUCTION, "privileged instruction"},
    {EXCEPTION_INT_DIVIDE_BY_ZERO, "integer division by zero"},
    {EXCEPTION_INT_OVERFLOW, "integer overflow"},
    {EXCEPTION_FLT_DIVIDE_BY_ZERO, "floating-point division by zero"},
    {EXCEPTION_FLT_INVALID_OPERATION, "invalid floating-point operation"},
    {EXCEPTION_FLT_OVERFLOW, "floating-point overflow"},
    {EXCEPTION_FLT_UNDERFLOW, "floating-point underflow"},
    {EXCEPTION_FLT_STACK_CHECK, "floating-point stack check"},
    {EXCEPTION_FLT_DENORMAL_OPERAND, "denormal floating-point operand"},
    {EXCEPTION_FLT_INEXACT_RESULT, "inexact floating-point result"},
    {EXCEPTION_ARRAY_BOUNDS_EXCEEDED, "array bounds exceeded"},
    {EXCEPTION_DATATYPE_MISALIGNMENT, "misaligned data"},
    {EXCEPTION_IN_PAGE_ERROR, "in-page error"},
};

const Exception *fatal_exception(DWORD code) {
  for (const auto &exception : kFatalExceptions)
    if (exception.code == code) return &exception;
  return nullptr;
}

[[noreturn]] void resume_after_crash() {
  std::jmp_buf *jump = t_jump;
  t_jump = nullptr;
  std::longjmp(*jump, t_crash);
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS *exception) {
  const DWORD code = exception->ExceptionRecord->ExceptionCode;
  if (!t_jump || !fatal_exception(code) || t_stack.empty())
    return previous_filter ? previous_filter(exception) : EXCEPTION_CONTINUE_SEARCH;
  t_crash = static_cast<int>(code);
  CONTEXT *context = exception->ContextRecord;
#if defined(__x86_64__)
  auto &stack_pointer = context->Rsp;
  context->Rip = reinterpret_cast<DWORD64>(&resume_after_crash);
#else
  auto &stack_pointer = context->Esp;
  context->Eip = reinterpret_cast<DWORD>(&resume_after_crash);
#endif
  using Register = std::remove_reference_t<decltype(stack_pointer)>;
  // The faulting frame's stack stays valid and what is below it free, except after a stack
  // overflow: then the top of the alternate stack. Aligned, with room for the return address
  // that a call would have pushed.
  const auto top = code == EXCEPTION_STACK_OVERFLOW
                       ? reinterpret_cast<std::uintptr_t>(t_stack.data() + t_stack.size())
                       : static_cast<std::uintptr_t>(stack_pointer);
  stack_pointer = static_cast<Register>((top & ~std::uintptr_t{15}) - sizeof(void *));
  return EXCEPTION_CONTINUE_EXECUTION;
}

void on_abort(int) {
  if (std::jmp_buf *jump = t_jump) {
    t_jump = nullptr;
    std::longjmp(*jump, SIGABRT);
  }
  std::signal(SIGABRT, SIG_DFL);
  std::raise(SIGABRT);
}

}  // namespace

void install_crash_handlers() {
  prepare_thread_for_guarded_calls();
  previous_filter = SetUnhandledExceptionFilter(on_unhandled_exception);
  std::signal(SIGABRT, on_abort);
}

void prepare_thread_for_guarded_calls() {
  if (!t_stack.empty()) return;
  t_stack.resize(kAlternateStackBytes);
  ULONG guarantee = kOverflowGuaranteeBytes;
  SetThreadStackGuarantee(&guarantee);
}

int run_guarded(void (*call)(void *), void *context) {
  std::jmp_buf jump;
  if (const int crash = setjmp(jump); crash != 0) {
    // The C runtime resets a signal's handler before it calls it.
    if (crash == SIGABRT) std::signal(SIGABRT, on_abort);
    return crash;
  }
  t_jump = &jump;
  call(context);
  t_jump = nullptr;
  return 0;
}

std::string crash_description(int crash) {
  if (crash == SIGABRT) return "signal " + std::to_string(SIGABRT) + " (Aborted)";
  const Exception *exception = fatal_exception(static_cast<DWORD>(crash));
  char text[96];
  std::snprintf(text, sizeof text, "exception 0x%08X (%s)", static_cast<unsigned>(crash),
                exception ? exception->name : "unknown");
  return text;
}

}  // namespace quv::run
