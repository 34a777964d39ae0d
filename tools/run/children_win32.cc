// Process start with CreateProcessW on Windows: each child suspended at its start, put into a
// job object of its own that kills every process in it when its last handle closes
// (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE), then resumed, so that nothing it starts can escape
// the job before it is in it. The runner holds the only handle: whatever the run's end, even
// a kill of quv-run, the system closes it and ends the component's whole tree. A child gets a
// process group of its own (an end request is Ctrl-Break to that group), the runner's
// standard handles and no other handle: sockets and files are never inherited.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "run/children.h"

namespace quv::run {

const char *const kEndRequestName = "Ctrl-Break";

namespace {

// The exit code a job terminated by the runner gives its processes.
constexpr UINT kEndedByRunner = 137;

HANDLE handle_of(std::uintptr_t value) { return reinterpret_cast<HANDLE>(value); }

std::wstring wide(const std::string &text) {
  if (text.empty()) return {};
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(),
                      length);
  return result;
}

// One argument as the C runtime's parser reads it back: quoted when it holds a space, a tab
// or a quote (or is empty), its quotes escaped and the backslashes before them doubled.
std::wstring quoted(const std::wstring &argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
    return argument;
  std::wstring text = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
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

std::wstring command_line(const std::vector<std::string> &argv) {
  std::wstring line;
  for (const auto &argument : argv) line += (line.empty() ? L"" : L" ") + quoted(wide(argument));
  return line;
}

std::string system_message(DWORD error) {
  // A program that is not there reads as on POSIX.
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::strerror(ENOENT);
  char text[512] = {};
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, error, 0, text, sizeof text, nullptr);
  std::string message(text, length);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.'))
    message.pop_back();
  return message.empty() ? "error " + std::to_string(error) : message;
}

HANDLE inheritable_copy(HANDLE handle) {
  HANDLE copy = nullptr;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS))
    return nullptr;
  return copy;
}

// The three standard handles a child is given, inheritable copies of the ones passed (or of
// the runner's own); closed when the start is over.
struct StandardHandles {
  HANDLE handles[3] = {};
  StandardHandles(HANDLE out, HANDLE err) {
    handles[0] = inheritable_copy(GetStdHandle(STD_INPUT_HANDLE));
    handles[1] = inheritable_copy(out ? out : GetStdHandle(STD_OUTPUT_HANDLE));
    handles[2] = inheritable_copy(err ? err : GetStdHandle(STD_ERROR_HANDLE));
  }
  ~StandardHandles() {
    for (HANDLE handle : handles)
      if (handle) CloseHandle(handle);
  }
  StandardHandles(const StandardHandles &) = delete;
  StandardHandles &operator=(const StandardHandles &) = delete;
};

// Starts argv suspended with the standard handles alone inherited (the attribute list names
// them; a system without it inherits only what is inheritable, and every handle the runner
// makes is not). Throws std::runtime_error naming the program when it cannot.
PROCESS_INFORMATION start_suspended(const std::vector<std::string> &argv,
                                    const std::filesystem::path *directory, HANDLE out, HANDLE err,
                                    DWORD flags) {
  StandardHandles standard(out, err);
  HANDLE listed[3];
  DWORD count = 0;
  for (HANDLE handle : standard.handles)
    if (handle) listed[count++] = handle;
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = standard.handles[0];
  startup.StartupInfo.hStdOutput = standard.handles[1];
  startup.StartupInfo.hStdError = standard.handles[2];
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attributes(size);
  auto *list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  bool listing = count > 0 && size > 0 && InitializeProcThreadAttributeList(list, 1, 0, &size) &&
                 UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, listed,
                                           count * sizeof(HANDLE), nullptr, nullptr);
  if (listing) {
    startup.lpAttributeList = list;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  std::wstring line = command_line(argv);
  const std::wstring where = directory ? directory->wstring() : std::wstring();
  PROCESS_INFORMATION started{};
  const BOOL made =
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                     flags | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, nullptr,
                     directory ? where.c_str() : nullptr, &startup.StartupInfo, &started);
  const DWORD error = GetLastError();
  if (listing) DeleteProcThreadAttributeList(list);
  if (!made) throw std::runtime_error("cannot start '" + argv[0] + "': " + system_message(error));
  return started;
}

// A job that ends all its processes when its last handle closes; null when none can be made.
HANDLE new_job() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

// Starts argv in a job of its own; the job's and the process's handles.
std::pair<HANDLE, PROCESS_INFORMATION> start_in_job(const std::vector<std::string> &argv,
                                                    const std::filesystem::path *directory,
                                                    HANDLE out, HANDLE err, DWORD flags) {
  HANDLE job = new_job();
  if (!job)
    throw std::runtime_error("cannot start '" + argv[0] +
                             "': no job object: " + system_message(GetLastError()));
  PROCESS_INFORMATION started{};
  try {
    started = start_suspended(argv, directory, out, err, flags);
  } catch (...) {
    CloseHandle(job);
    throw;
  }
  if (!AssignProcessToJobObject(job, started.hProcess)) {
    const DWORD error = GetLastError();
    TerminateProcess(started.hProcess, kEndedByRunner);
    WaitForSingleObject(started.hProcess, INFINITE);
    for (HANDLE handle : {started.hThread, started.hProcess, job}) CloseHandle(handle);
    throw std::runtime_error("cannot start '" + argv[0] +
                             "' in a job object: " + system_message(error));
  }
  ResumeThread(started.hThread);
  CloseHandle(started.hThread);
  return {job, started};
}

// The processes in a job now (ids), those that ended excluded.
std::vector<DWORD> processes_in(HANDLE job) {
  struct {
    JOBOBJECT_BASIC_PROCESS_ID_LIST list;
    ULONG_PTR more[255];
  } ids{};
  if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr))
    return {};
  std::vector<DWORD> found;
  for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList; ++i)
    found.push_back(static_cast<DWORD>(ids.list.ProcessIdList[i]));
  return found;
}

bool job_is_empty(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  return QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting,
                                   sizeof accounting, nullptr) &&
         accounting.ActiveProcesses == 0;
}

}  // namespace

Child::Child(const std::vector<std::string> &argv, const std::filesystem::path &directory) {
  // Ctrl-C typed at the console is the runner's, which ends the run in order: the child's
  // group does not take it unless the program turns it back on.
  const auto [job, started] =
      start_in_job(argv, &directory, nullptr, nullptr, CREATE_NEW_PROCESS_GROUP);
  windows_.job = reinterpret_cast<std::uintptr_t>(job);
  windows_.process = reinterpret_cast<std::uintptr_t>(started.hProcess);
  pid_ = static_cast<int>(started.dwProcessId);
}

Child::~Child() {
  end_now();
  WaitForSingleObject(handle_of(windows_.process), 60000);
  CloseHandle(handle_of(windows_.process));
  CloseHandle(handle_of(windows_.job));
}

bool Child::has_ended() { return wait_for_end(0.0); }

bool Child::wait_for_end(double seconds) {
  if (end_status_) return true;
  const auto ms = static_cast<DWORD>(std::max(0.0, seconds * 1000.0));
  if (WaitForSingleObject(handle_of(windows_.process), ms) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  GetExitCodeProcess(handle_of(windows_.process), &code);
  end_status_ = static_cast<int>(code);
  return true;
}

// An exit code with the two top bits set is an exception's status (0xC0000005 for an access
// violation): the process crashed.
static bool is_exception(int code) { return (static_cast<unsigned>(code) >> 30) == 3u; }

std::string Child::how_it_ended() const {
  if (!end_status_) return "";
  if (is_exception(*end_status_)) {
    char text[64];
    std::snprintf(text, sizeof text, "ended with exception 0x%08X",
                  static_cast<unsigned>(*end_status_));
    return text;
  }
  return "exited with status " + std::to_string(*end_status_);
}

std::optional<int> Child::exit_status() const {
  if (!end_status_ || is_exception(*end_status_)) return std::nullopt;
  return *end_status_;
}

// The child's group is its own id: the event reaches it and what it started in the group.
void Child::ask_to_end() const {
  GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_));
}

void Child::end_now() const { TerminateJobObject(handle_of(windows_.job), kEndedByRunner); }

std::vector<std::string> end_left_behind(const std::vector<Child *> &children, double grace) {
  std::vector<std::string> forced;
  std::vector<Child *> left;
  for (Child *child : children)
    if (!job_is_empty(handle_of(child->windows_.job))) {
      child->ask_to_end();  // its group: what it started and left there
      left.push_back(child);
    }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(grace);
  for (Child *child : left) {
    const HANDLE job = handle_of(child->windows_.job);
    while (!job_is_empty(job) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::vector<DWORD> remaining = processes_in(job);
    TerminateJobObject(job, kEndedByRunner);
    for (const DWORD pid : remaining)
      forced.push_back("process " + std::to_string(pid) +
                       ", left running by a component, did not end on Ctrl-Break and was killed");
  }
  return forced;
}

CapturedRun run_captured(const std::vector<std::string> &argv) {
  SECURITY_ATTRIBUTES plain{sizeof plain, nullptr, FALSE};
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  if (!CreatePipe(&out_read, &out_write, &plain, 0)) throw std::runtime_error("cannot make a pipe");
  if (!CreatePipe(&err_read, &err_write, &plain, 0)) {
    CloseHandle(out_read);
    CloseHandle(out_write);
    throw std::runtime_error("cannot make a pipe");
  }
  HANDLE job = nullptr;
  PROCESS_INFORMATION started{};
  try {
    std::tie(job, started) = start_in_job(argv, nullptr, out_write, err_write, 0);
  } catch (...) {
    for (HANDLE handle : {out_read, out_write, err_read, err_write}) CloseHandle(handle);
    throw;
  }
  CloseHandle(out_write);
  CloseHandle(err_write);
  CapturedRun run;
  // Both pipes drained together, so that a child filling one never waits on the other.
  const auto drain = [](HANDLE pipe, std::string *sink) {
    char buffer[4096];
    DWORD count = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &count, nullptr) && count > 0)
      sink->append(buffer, count);
  };
  std::thread errors(drain, err_read, &run.err);
  drain(out_read, &run.out);
  errors.join();
  CloseHandle(out_read);
  CloseHandle(err_read);
  WaitForSingleObject(started.hProcess, INFINITE);
  DWORD code = 0;
  if (GetExitCodeProcess(started.hProcess, &code) && !is_exception(static_cast<int>(code)))
    run.exit_status = static_cast<int>(code);
  CloseHandle(started.hProcess);
  CloseHandle(job);
  return run;
}

}  // namespace quv::run
