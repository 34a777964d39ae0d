// See fmu_harness.h: FmuProcess on Windows. quv-fmu.exe is the one beside the test program;
// it gets the test's environment with TMPDIR replaced, a console of its own (for a Ctrl-C),
// and files (or a pipe whose reading end is closed) as its standard output and error; its end
// is awaited on its process handle.
#include <windows.h>

#include "../support/console_interrupt.h"
#include "fmu_harness.h"

namespace quv::test {
namespace {

std::wstring widen(const std::string &text) {
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length > 0 ? length - 1 : 0), L'\0');
  if (length > 1) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), length);
  return wide;
}

std::wstring quv_fmu_program() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring program(path, length);
  return program.substr(0, program.find_last_of(L"\\/") + 1) + L"quv-fmu.exe";
}

// One argument as CommandLineToArgvW reads it back.
std::wstring quoted(const std::wstring &arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring text = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    text.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    text += c;
  }
  text.append(backslashes * 2, L'\\');
  return text + L"\"";
}

// The test's environment with TMPDIR=tmpdir in place of its own, as CreateProcessW takes it.
std::wstring environment_with(const std::wstring &tmpdir) {
  std::wstring block;
  wchar_t *strings = GetEnvironmentStringsW();
  for (const wchar_t *entry = strings; *entry; entry += wcslen(entry) + 1)
    if (_wcsnicmp(entry, L"TMPDIR=", 7) != 0) block.append(entry).push_back(L'\0');
  FreeEnvironmentStringsW(strings);
  block.append(L"TMPDIR=" + tmpdir).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

HANDLE inheritable_file(const std::filesystem::path &path) {
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

FmuProcess::FmuProcess(const std::vector<std::string> &args, const std::string &tmpdir,
                       bool reader_gone) {
  const std::wstring program = quv_fmu_program();
  std::wstring command = quoted(program);
  for (const std::string &arg : args) command += L" " + quoted(widen(arg));
  std::wstring environment = environment_with(widen(tmpdir));

  HANDLE out = INVALID_HANDLE_VALUE;
  if (reader_gone) {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE reader = nullptr;
    if (CreatePipe(&reader, &out, &inherited, 0)) CloseHandle(reader);
  } else {
    out = inheritable_file(files_ / "stdout");
  }
  HANDLE err = inheritable_file(files_ / "stderr");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  // A console of its own, so that a Ctrl-C sent to that console reaches quv-fmu alone.
  prepare_for_console_events();
  if (CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                     CREATE_NEW_CONSOLE | CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr,
                     &startup, &process)) {
    CloseHandle(process.hThread);
    pid_ = static_cast<pid_t>(process.dwProcessId);
    waiter_ = reinterpret_cast<std::intptr_t>(process.hProcess);
  }
  if (out != INVALID_HANDLE_VALUE && out) CloseHandle(out);
  if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
}

FmuProcess::~FmuProcess() {
  if (waiter_ == -1) return;
  const auto process = reinterpret_cast<HANDLE>(waiter_);
  if (!status_) {
    TerminateProcess(process, 1);
    WaitForSingleObject(process, INFINITE);
  }
  CloseHandle(process);
}

bool FmuProcess::interrupt() {
  return pid_ > 0 && !status_ && send_console_interrupt(static_cast<unsigned long>(pid_));
}

void FmuProcess::kill() {
  if (waiter_ != -1 && !status_) TerminateProcess(reinterpret_cast<HANDLE>(waiter_), kKilledStatus);
}

std::optional<int> FmuProcess::wait_exit(int timeout_ms) {
  if (status_ || waiter_ == -1) return status_;
  const auto process = reinterpret_cast<HANDLE>(waiter_);
  if (WaitForSingleObject(process, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0)
    return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  status_ = static_cast<int>(code);
  return status_;
}

}  // namespace quv::test
