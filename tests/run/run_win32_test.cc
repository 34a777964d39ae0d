// quv-run.exe on Windows (under Wine in the test command), as real processes: every process of
// a component ends with the run, whether the run ends by itself or quv-run.exe is killed (the
// job object); an FMU that crashes inside quv-run.exe ends the run naming the component, the
// call, the exception and the time, with the rows before it kept, and one that crashes in a
// quv-fmu.exe process of its own is named by its exception; an FMU run inside quv-run.exe and
// in a quv-fmu.exe process gives the same record. The component that stays is this program
// itself, started with --linger: it starts a copy of itself, writes both process ids and
// sleeps, deaf to every console event. The live page is served for as long as quv-run.exe
// lives, after the run too.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/console_interrupt.h"
#include "temporary_directory.h"

namespace {

// A path of the build, which names the Linux machine's files: Wine shows them on drive Z:.
std::filesystem::path build_path(const std::string &path) {
  return path.rfind('/', 0) == 0 ? std::filesystem::path("Z:" + path) : path;
}

const std::filesystem::path kFmus = build_path(QUV_RUN_FMU_DIR);
const std::filesystem::path kPorts = build_path(QUV_RUN_PROBE_PORTS);
constexpr DWORD kLingerMs = 120000;  // far beyond every wait of the tests

std::filesystem::path own_program() {
  wchar_t own[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, own, MAX_PATH);
  return std::filesystem::path(std::wstring(own, length));
}

std::string read_file(const std::filesystem::path &file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::wstring command_line(const std::vector<std::wstring> &argv) {
  std::wstring line;
  for (const auto &argument : argv) line += (line.empty() ? L"\"" : L" \"") + argument + L"\"";
  return line;
}

// A process started with its output and errors into files, no other handle inherited.
struct Started {
  HANDLE process = nullptr;
  DWORD id = 0;
};

Started start_process(const std::vector<std::wstring> &argv, const std::filesystem::path &directory,
                      const std::filesystem::path &out, const std::filesystem::path &err,
                      DWORD flags = 0) {
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  const auto output = [&](const std::filesystem::path &file) {
    return CreateFileW(file.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = out.empty() ? GetStdHandle(STD_OUTPUT_HANDLE) : output(out);
  startup.hStdError = err.empty() ? GetStdHandle(STD_ERROR_HANDLE) : output(err);
  std::wstring line = command_line(argv);
  PROCESS_INFORMATION info{};
  const BOOL made =
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                     directory.empty() ? nullptr : directory.wstring().c_str(), &startup, &info);
  if (!out.empty()) CloseHandle(startup.hStdOutput);
  if (!err.empty()) CloseHandle(startup.hStdError);
  if (!made) return {};
  CloseHandle(info.hThread);
  return {info.hProcess, info.dwProcessId};
}

// --linger DIR ROLE: the component that never connects and ignores every end request. The
// child starts the grandchild and then stays, or ends at once when ROLE is "leaving".
BOOL WINAPI deaf_to(DWORD) { return TRUE; }

int linger_as(const std::filesystem::path &directory, const std::wstring &role) {
  SetConsoleCtrlHandler(deaf_to, TRUE);
  const std::wstring name = role == L"grandchild" ? L"grandchild" : L"child";
  { std::ofstream(directory / (name + L".tmp")) << GetCurrentProcessId() << "\n"; }
  if (role != L"grandchild") {
    const Started grandchild = start_process(
        {own_program().wstring(), L"--linger", directory.wstring(), L"grandchild"}, {}, {}, {});
    if (!grandchild.process) return 1;
    // The grandchild's id is there before the child's, so that a test that sees the child's
    // has both.
    for (int i = 0; i < 600 && !std::filesystem::exists(directory / "grandchild.pid"); ++i)
      Sleep(50);
    CloseHandle(grandchild.process);
  }
  std::filesystem::rename(directory / (name + L".tmp"), directory / (name + L".pid"));
  if (role == L"leaving") return 0;
  Sleep(kLingerMs);
  return 0;
}

DWORD read_pid(const std::filesystem::path &file) {
  std::ifstream in(file);
  DWORD pid = 0;
  in >> pid;
  return pid;
}

// Waits up to `seconds` for the file, while the process runs.
bool wait_for_file(const std::filesystem::path &file, double seconds, HANDLE process) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!std::filesystem::exists(file)) {
    if (std::chrono::steady_clock::now() >= deadline ||
        WaitForSingleObject(process, 0) == WAIT_OBJECT_0)
      return std::filesystem::exists(file);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Ends a quv-run.exe that a failed assertion left running, with its components (its jobs).
struct EndsWithTheTest {
  HANDLE process;
  explicit EndsWithTheTest(HANDLE running) : process(running) {}
  ~EndsWithTheTest() {
    if (process && WaitForSingleObject(process, 0) == WAIT_TIMEOUT) TerminateProcess(process, 1);
  }
  EndsWithTheTest(const EndsWithTheTest &) = delete;
  EndsWithTheTest &operator=(const EndsWithTheTest &) = delete;
};

struct RunResult {
  DWORD status = ~0u;
  std::string err;
};

class RunDirectory {
 public:
  const std::filesystem::path &directory() const { return directory_.path(); }
  void write(const std::string &name, const std::string &text) const {
    std::ofstream(directory_ / name, std::ios::binary) << text;
  }
  std::string read(const std::string &name) const { return read_file(directory_ / name); }

  // quv-run.exe beside this program, in the run's directory; `flags` of CreateProcessW.
  Started start(const std::vector<std::wstring> &arguments, DWORD flags = 0) const {
    std::vector<std::wstring> argv = {(own_program().parent_path() / L"quv-run.exe").wstring()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return start_process(argv, directory(), directory_ / "out.txt", directory_ / "err.txt", flags);
  }
  RunResult finish(Started run, DWORD ms = 60000) const {
    RunResult result;
    if (WaitForSingleObject(run.process, ms) == WAIT_OBJECT_0)
      GetExitCodeProcess(run.process, &result.status);
    else
      TerminateProcess(run.process, 1);
    CloseHandle(run.process);
    result.err = read("err.txt");
    return result;
  }
  RunResult run(const std::vector<std::wstring> &arguments) const {
    return finish(start(arguments));
  }

 private:
  quv::test::TemporaryDirectory directory_{"quv_run_win32_test"};
};

// A TOML literal string: a Windows path's backslashes as they are.
std::string literal(const std::filesystem::path &path) { return "'" + path.string() + "'"; }

// ---- Every process of a component ends with the run ----------------------------------

enum class End { runner_killed, run_fails, component_leaves_its_child };

struct EndCase {
  const char *name;
  End end;
  const char *role;      // of the lingering component
  const char *messages;  // what quv-run says of the processes it ended, after its failure
};

const EndCase kEndCases[] = {
    {"runner_killed", End::runner_killed, "child", ""},
    {"run_fails_with_its_component_running", End::run_fails, "child",
     "did not end on Ctrl-Break and was killed"},
    {"component_ends_leaving_its_child", End::component_leaves_its_child, "leaving",
     ", left running by a component, did not end on Ctrl-Break and was killed"},
};

void PrintTo(const EndCase &end_case, std::ostream *out) { *out << end_case.name; }

class EndTest : public testing::TestWithParam<EndCase> {};

TEST_P(EndTest, EndsEveryProcessOfTheComponent) {
  const EndCase &end_case = GetParam();
  RunDirectory run;
  const auto pids = run.directory() / "pids";
  std::filesystem::create_directory(pids);
  const bool killed = end_case.end == End::runner_killed;
  run.write("scenario.toml", "[run]\nstop = 1.0\nstep = 0.1\ntimeout = " +
                                 std::string(end_case.end == End::run_fails ? "10" : "60") +
                                 "\n[[component]]\nname = \"lingering\"\ncommand = [" +
                                 literal(own_program()) + ", '--linger', " + literal(pids) + ", '" +
                                 end_case.role + "']\nports = " + literal(kPorts) + "\n");
  const Started runner = run.start({L"scenario.toml"});
  ASSERT_NE(runner.process, nullptr);
  EndsWithTheTest guard(runner.process);
  // Generous: in a full suite under Wine a process start has been seen to stall for 30 s.
  ASSERT_TRUE(wait_for_file(pids / "child.pid", 60, runner.process))
      << (WaitForSingleObject(runner.process, 0) == WAIT_TIMEOUT ? "quv-run.exe still runs; "
                                                                 : "quv-run.exe ended; ")
      << run.read("err.txt");
  HANDLE processes[2];
  DWORD ids[2] = {read_pid(pids / "child.pid"), read_pid(pids / "grandchild.pid")};
  for (int i = 0; i < 2; ++i) {
    processes[i] = OpenProcess(SYNCHRONIZE, FALSE, ids[i]);
    // The leaving child may be gone already; the grandchild must still be there.
    if (i == 1 || end_case.end != End::component_leaves_its_child) {
      ASSERT_NE(processes[i], nullptr) << "process " << ids[i];
    }
  }
  if (killed) {
    // No clean end at all: the system closes quv-run.exe's handles, its jobs' with them.
    ASSERT_TRUE(TerminateProcess(runner.process, 9));
  }
  guard.process = nullptr;  // finish closes it
  const RunResult result = run.finish(runner);
  for (int i = 0; i < 2; ++i) {
    if (!processes[i]) continue;
    EXPECT_EQ(WaitForSingleObject(processes[i], 20000), WAIT_OBJECT_0)
        << "process " << ids[i] << " outlived the run";
    CloseHandle(processes[i]);
  }
  if (killed) return;
  EXPECT_EQ(result.status, 3u) << result.err;
  EXPECT_NE(result.err.find("component 'lingering' (pid " + std::to_string(ids[0]) + ")"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find(end_case.messages), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(RunWin32, EndTest, testing::ValuesIn(kEndCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- FMUs inside quv-run.exe and in quv-fmu.exe processes -----------------------------

const std::string kRoomThermostat =
    "[run]\nstop = 600.0\nstep = 30.0\n"
    "[[component]]\nname = \"room\"\nfmu = @FMU@room-fmi2.fmu'\n"
    "[[component]]\nname = \"thermostat\"\nfmu = @FMU@thermostat-fmi3.fmu'\n"
    "[[connection]]\nfrom = \"room.temperature\"\nto = \"thermostat.temperature\"\n"
    "[[connection]]\nfrom = \"thermostat.heater_on\"\nto = \"room.heater_on\"\n"
    "[[connection]]\nfrom = \"thermostat.power\"\nto = \"room.power\"\n";

std::string with_fmus(std::string text) {
  const std::string fmus = "'" + kFmus.generic_string() + "/";
  for (auto at = text.find("@FMU@"); at != std::string::npos; at = text.find("@FMU@", at))
    text.replace(at, 5, fmus);
  return text;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(RunWin32, InProcessAndIsolatedGiveTheSameRecord) {
  RunDirectory run;
  run.write("scenario.toml", with_fmus(kRoomThermostat));
  const RunResult in_process = run.run({L"scenario.toml", L"--out", L"in_process.csv"});
  ASSERT_EQ(in_process.status, 0u) << in_process.err;
  const RunResult isolated = run.run({L"scenario.toml", L"--out", L"isolated.csv", L"--isolate"});
  ASSERT_EQ(isolated.status, 0u) << isolated.err;
  const std::string record = run.read("in_process.csv");
  EXPECT_EQ(lines_of(record).size(), 22u) << record;  // the header and t = 0, 30, ... 600
  EXPECT_EQ(record, run.read("isolated.csv"));
}

struct CrashCase {
  const char *name;
  const char *fmu;
  bool isolated;
  const char *message;
};

const CrashCase kCrashCases[] = {
    {"fmi2_in_process", "crashing-fmi2", false,
     "component 'crashy' (in process) was killed by exception 0xC0000005 (access violation) in "
     "fmi2DoStep at t = 0.3 s; run it in a process of its own"},
    {"fmi3_in_process", "crashing-fmi3", false,
     "component 'crashy' (in process) was killed by exception 0xC0000005 (access violation) in "
     "fmi3DoStep at t = 0.3 s"},
    {"fmi2_isolated", "crashing-fmi2", true, ") ended with exception 0xC0000005 at t = 0.3 s"},
};

void PrintTo(const CrashCase &crash, std::ostream *out) { *out << crash.name; }

class CrashTest : public testing::TestWithParam<CrashCase> {};

TEST_P(CrashTest, EndsTheRunNamingTheCrashWithTheRowsBeforeIt) {
  const CrashCase &crash = GetParam();
  RunDirectory run;
  run.write("scenario.toml",
            with_fmus("[run]\nstop = 1\nstep = 0.1\n[[component]]\nname = \"crashy\"\nfmu = @FMU@" +
                      std::string(crash.fmu) + ".fmu'\nset = { crash_time = 0.3 }\n"));
  std::vector<std::wstring> arguments = {L"scenario.toml", L"--out", L"out.csv"};
  if (crash.isolated) arguments.emplace_back(L"--isolate");
  const RunResult result = run.run(arguments);
  EXPECT_EQ(result.status, 3u) << result.err;
  EXPECT_NE(result.err.find(crash.message), std::string::npos) << result.err;
  // The rows of t = 0, 0.1 and 0.2, below the header.
  const auto rows = lines_of(run.read("out.csv"));
  ASSERT_EQ(rows.size(), 4u) << run.read("out.csv");
  EXPECT_EQ(rows.back().substr(0, 4), "0.2,");
}

INSTANTIATE_TEST_SUITE_P(RunWin32, CrashTest, testing::ValuesIn(kCrashCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- A stop request ---------------------------------------------------------------------

// Ctrl-C at quv-run.exe's console stops the run as SIGINT does: the rows so far kept, the
// FMUs ended, status 130.
TEST(RunWin32, CtrlCEndsTheRunWithStatus130) {
  RunDirectory run;
  // Far more steps than the test waits for.
  std::string scenario = with_fmus(kRoomThermostat);
  scenario.replace(scenario.find("stop = 600.0"), 12, "stop = 1e9");
  run.write("scenario.toml", scenario);
  quv::test::prepare_for_console_events();
  const Started runner =
      run.start({L"scenario.toml", L"--out", L"out.csv", L"--quiet"}, CREATE_NEW_CONSOLE);
  ASSERT_NE(runner.process, nullptr);
  // Rows written: the run is stepping.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (lines_of(run.read("out.csv")).size() < 3 && std::chrono::steady_clock::now() < deadline &&
         WaitForSingleObject(runner.process, 20) == WAIT_TIMEOUT) {
  }
  ASSERT_GE(lines_of(run.read("out.csv")).size(), 3u) << run.read("err.txt");
  ASSERT_TRUE(quv::test::send_console_interrupt(runner.id));
  const RunResult result = run.finish(runner, 30000);
  EXPECT_EQ(result.status, 130u) << result.err;
  EXPECT_NE(result.err.find("quv-run: interrupted at t = "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("; ending every component"), std::string::npos) << result.err;
}

// ---- The live page --------------------------------------------------------------------

// What a GET of `path` from 127.0.0.1:port gives until the server closes, or until `until`
// has come.
std::string http_get(int port, const std::string &path, const std::string &until) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  std::string answer;
  const SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<u_short>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const DWORD ms = 10000;
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&ms), sizeof ms);
  if (connect(client, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0) {
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    send(client, request.data(), static_cast<int>(request.size()), 0);
    char buffer[4096];
    int count = 0;
    while (answer.find(until) == std::string::npos &&
           (count = recv(client, buffer, sizeof buffer, 0)) > 0)
      answer.append(buffer, static_cast<std::size_t>(count));
  }
  closesocket(client);
  WSACleanup();
  return answer;
}

TEST(RunWin32, LivePageIsServedAfterTheRun) {
  RunDirectory run;
  run.write("scenario.toml", with_fmus(kRoomThermostat));
  const Started runner = run.start({L"scenario.toml", L"--serve", L"127.0.0.1:0"});
  ASSERT_NE(runner.process, nullptr);
  const std::string over = "the page stays up until Ctrl-C";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (run.read("err.txt").find(over) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline &&
         WaitForSingleObject(runner.process, 20) == WAIT_TIMEOUT) {
  }
  const std::string err = run.read("err.txt");
  const std::string where = "watch the run at http://127.0.0.1:";
  const auto at = err.find(where);
  ASSERT_NE(err.find(over), std::string::npos) << err;
  ASSERT_NE(at, std::string::npos) << err;
  const int port = std::stoi(err.substr(at + where.size()));
  const std::string page = http_get(port, "/", "</html>");
  EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
  EXPECT_NE(page.find("<!DOCTYPE html>"), std::string::npos) << page;
  // The run's whole history and its end: the header, t = 0 ... 600 and the status.
  const std::string events = http_get(port, "/events", "event: end");
  EXPECT_NE(events.find("event: rows"), std::string::npos) << events;
  EXPECT_NE(events.find("event: end\ndata: {\"status\":0"), std::string::npos) << events;
  TerminateProcess(runner.process, 1);
  run.finish(runner);
}

}  // namespace

int main(int argc, char **argv) {
  // The test's own standard handles (CTest's pipes) go to no program it starts: one that
  // outlived the test would hold CTest until its time-out.
  for (const DWORD standard : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE})
    SetHandleInformation(GetStdHandle(standard), HANDLE_FLAG_INHERIT, 0);
  if (argc == 4 && std::string(argv[1]) == "--linger")
    return linger_as(argv[2], std::wstring(argv[3], argv[3] + std::strlen(argv[3])));
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
