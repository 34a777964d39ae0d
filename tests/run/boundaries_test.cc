// quv-run at its boundaries: whatever a component leaves running ends with the run; a
// quv-fmu that crashed or was killed leaves no directory behind; a stop during the scenario
// check starts nothing; an FMU that never returns from fmi2Terminate fails the run, in a process
// or in quv-run's own; the
// record's header is RFC 4180 whatever the names hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "archive_writer.h"
#include "run_fixture.h"
#include "temporary_directory.h"

namespace quv::test {
namespace {

const std::string kMisbehavingFmu =
    (std::filesystem::path(QUV_RUN_SCENARIO_DIR) / "../fmu/misbehaving-fmi2.fmu").string();
const std::string kMisbehavingDescription =
    std::string(QUV_SOURCE_DIR) + "/tests/fmu/broken/misbehaving-fmi2.xml";

std::string read_file(const std::string &path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Points TMPDIR (which quv-run and its quv-fmu inherit) at a directory of the test's own.
class PrivateTemporaryDirectory {
 public:
  PrivateTemporaryDirectory() {
    if (const char *old = std::getenv("TMPDIR")) old_ = old;
    setenv("TMPDIR", directory_.path().c_str(), 1);
  }
  ~PrivateTemporaryDirectory() {
    if (old_.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", old_.c_str(), 1);
  }
  const std::filesystem::path &path() const { return directory_.path(); }
  // The names of what is in it.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(directory_.path()))
      names.push_back(entry.path().filename().string());
    return names;
  }

 private:
  TemporaryDirectory directory_{"quv_run_tmp"};
  std::string old_;
};

// Waits until the file holds a pid; -1 when it does not within 30 s.
pid_t wait_for_pid(const std::filesystem::path &file) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream stream(file);
    pid_t pid = -1;
    if (stream >> pid) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// A process that a component started in a session of its own, ignoring SIGTERM, and left
// running when it ended: today it outlives the run.
TEST(RunBoundaries, WhatAComponentLeavesRunningEndsWithTheRun) {
  RunFixture fixture;
  fixture.write("scenario.toml",
                "[run]\nstop = 0.05\nstep = 0.01\n[[component]]\nname = \"a\"\ncommand = " +
                    fixture.probe_command("a", "--grandchild left.pid") +
                    "\nports = \"probe.ports\"\n");
  const RunResult result = fixture.run({"scenario.toml", "--out", "out.csv"});
  const pid_t left = wait_for_pid(fixture.path("left.pid"));
  ASSERT_GT(left, 0);
  EXPECT_FALSE(process_exists(left)) << "the component's own process outlived the run";
  if (process_exists(left)) kill(left, SIGKILL);
  EXPECT_NE(result.err.find("process " + std::to_string(left) +
                            ", left running by a component, did not end on SIGTERM and was "
                            "killed"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.status, 3) << result.err;
  EXPECT_EQ(csv_rows(fixture.read("out.csv")).size(), 7u);  // every step recorded
}

// quv-fmu ends without a word (SIGKILL) or by a crash of the FMU's code: its directory goes.
struct LostFmu {
  const char *name;
  int how;       // the model's misbehaviour (3: a crash in fmi2DoStep), 0 for none
  bool kill_it;  // SIGKILL to quv-fmu once the run has steps
  const char *message;
};

void PrintTo(const LostFmu &lost, std::ostream *out) { *out << lost.name; }

const LostFmu kLostFmus[] = {
    {"killed", 0, true, "was killed by signal 9 (Killed)"},
    {"crashed", 3, false, "was killed by signal 11 (Segmentation fault)"},
};

class LostFmuTest : public testing::TestWithParam<LostFmu> {};

TEST_P(LostFmuTest, LeavesNoDirectoryBehind) {
  const LostFmu &lost = GetParam();
  RunFixture fixture;
  PrivateTemporaryDirectory temporary;
  std::filesystem::copy_file(kMisbehavingFmu, fixture.path("m.fmu"));
  fixture.write("scenario.toml",
                "[run]\nstop = 1e6\nstep = 0.5\n[[component]]\nname = \"m\"\nfmu = "
                "\"m.fmu\"\nprocess = true\n"
                "set = { at = 2.0, how = " +
                    std::to_string(lost.how ? lost.how : 4) + " }\n");
  const pid_t runner = fixture.start({"scenario.toml", "--out", "out.csv"});
  if (lost.kill_it) {
    ASSERT_TRUE(wait_for_lines(fixture.path("out.csv"), 3, 30)) << fixture.read("run.stderr");
    pid_t fmu = -1;  // its directory quv-fmu-PID-XXXXXX, in the run's own
    for (const auto &run : temporary.entries())
      for (const auto &entry : std::filesystem::directory_iterator(temporary.path() / run))
        if (entry.path().filename().string().rfind("quv-fmu-", 0) == 0)
          fmu = std::stoi(entry.path().filename().string().substr(8));
    ASSERT_GT(fmu, 0);
    kill(fmu, SIGKILL);
  }
  const RunResult result = fixture.finish(runner);
  EXPECT_EQ(result.status, 3) << result.err;
  EXPECT_NE(result.err.find(lost.message), std::string::npos) << result.err;
  EXPECT_TRUE(temporary.entries().empty()) << temporary.entries().front();
}

INSTANTIATE_TEST_SUITE_P(Run, LostFmuTest, testing::ValuesIn(kLostFmus),
                         [](const auto &info) { return std::string(info.param.name); });

// An fmi2Terminate that never returns: today the run ends with status 0, and only quv-fmu
// says it was stopped by a signal.
TEST(RunBoundaries, FmuThatNeverTerminatesFailsTheRun) {
  RunFixture fixture;
  std::filesystem::copy_file(kMisbehavingFmu, fixture.path("m.fmu"));
  fixture.write(
      "scenario.toml",
      "[run]\nstop = 1\nstep = 0.5\n[[component]]\nname = \"m\"\nfmu = \"m.fmu\"\nprocess = true\n"
      "set = { how = 4 }\n");
  const RunResult result = fixture.run({"scenario.toml"});
  EXPECT_EQ(result.status, 3) << result.err;
  EXPECT_NE(result.err.find("did not end within 3.0 s by itself and was ended by SIGTERM"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("quv-fmu: m: stopped by signal 15 (Terminated); the FMU's last "
                            "call: fmi2Terminate"),
            std::string::npos)
      << result.err;
}

// The same FMU in process: its fmi2Terminate is given the grace on a thread of its own, then
// the run ends without it, its record complete and its directory gone. The test ends quv-run
// itself after 30 s (the old code waited for ever).
TEST(RunBoundaries, InProcessFmuThatNeverTerminatesIsLeftBehind) {
  RunFixture fixture;
  PrivateTemporaryDirectory temporary;
  std::filesystem::copy_file(kMisbehavingFmu, fixture.path("m.fmu"));
  fixture.write("scenario.toml",
                "[run]\nstop = 1\nstep = 0.25\n[[component]]\nname = \"m\"\nfmu = \"m.fmu\"\n"
                "set = { how = 4 }\n");
  const pid_t runner = fixture.start({"scenario.toml", "--out", "out.csv"});
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false, killed = false;
  std::thread bound([&] {
    std::unique_lock lock(mutex);
    if (!finished.wait_for(lock, std::chrono::seconds(30), [&] { return done; })) {
      killed = true;
      kill(runner, SIGKILL);
    }
  });
  const RunResult result = fixture.finish(runner);
  {
    const std::lock_guard lock(mutex);
    done = true;
  }
  finished.notify_all();
  bound.join();
  ASSERT_FALSE(killed) << "quv-run did not end by itself\n" << result.err;
  EXPECT_EQ(result.status, 3) << result.err;
  EXPECT_NE(result.err.find("component 'm' (in process): fmi2Terminate did not return within "
                            "3.0 s; the run ends without it"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(csv_rows(fixture.read("out.csv")).size(), 6u);  // the header, t = 0 to 1
  EXPECT_TRUE(temporary.entries().empty()) << temporary.entries().front();
}

// SIGINT while the scenario is checked: the check unpacks an FMU with a large resource, and
// the signal comes once the run's directory is there.
TEST(RunBoundaries, InterruptDuringTheCheckStartsNothing) {
  RunFixture fixture;
  ASSERT_EQ(write_archive(fixture.path("large.fmu").string(),
                          {{"modelDescription.xml", read_file(kMisbehavingDescription)},
                           {"resources/zeros.bin", "", 600u << 20}}),
            "");
  PrivateTemporaryDirectory temporary;
  fixture.write("scenario.toml",
                "[run]\nstop = 1\nstep = 0.1\n[[component]]\nname = \"m\"\nfmu = "
                "\"large.fmu\"\nprocess = true\n"
                "[[component]]\nname = \"a\"\ncommand = " +
                    fixture.probe_command("a") + "\nports = \"probe.ports\"\n");
  const pid_t runner = fixture.start({"scenario.toml", "--out", "out.csv"});
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (temporary.entries().empty() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  kill(runner, SIGINT);
  const RunResult result = fixture.finish(runner);
  EXPECT_EQ(result.status, 130) << result.err;
  EXPECT_NE(result.err.find("interrupted while checking the scenario; nothing was started"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(fixture.probe_pid("a"), -1) << "a component was started";
  EXPECT_FALSE(std::filesystem::exists(fixture.path("out.csv")));
  EXPECT_TRUE(temporary.entries().empty());
}

// quv-run with a few descriptors only (5 to 12), each limit in turn: an accept or a data
// line that fails for want of one says so, never "did not connect" (today: after no wait at
// all) nor an abort.
TEST(RunBoundaries, LackOfDescriptorsIsNamedAsSuch) {
  RunFixture fixture;
  fixture.write("scenario.toml",
                "[run]\nstop = 0.05\nstep = 0.01\ntimeout = 5\n[[component]]\nname = \"a\"\n"
                "command = " +
                    fixture.probe_command("a") + "\nports = \"probe.ports\"\n");
  bool named = false;
  for (rlim_t limit = 5; limit <= 12; ++limit) {
    SCOPED_TRACE("descriptors: " + std::to_string(limit));
    const std::string out = fixture.path("run.stdout"), err = fixture.path("run.stderr");
    const pid_t runner = fork();
    if (runner == 0) {
      if (chdir(fixture.directory().c_str()) != 0) _exit(127);
      const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(127);
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      const rlimit bound{limit, limit};
      setrlimit(RLIMIT_NOFILE, &bound);
      execl(QUV_RUN_PROGRAM, QUV_RUN_PROGRAM, "scenario.toml", static_cast<char *>(nullptr));
      _exit(127);
    }
    const RunResult result = fixture.finish(runner);
    EXPECT_TRUE(result.status == 0 || result.status == 3) << result.err;
    EXPECT_EQ(result.err.find("did not connect"), std::string::npos) << result.err;
    named = named || result.err.find("Too many open files") != std::string::npos;
  }
  EXPECT_TRUE(named) << "no limit made an accept fail";
}

// Names with a comma, a quote or a line break are quoted, their quotes doubled, so that the
// header has as many fields as the rows.
TEST(RunBoundaries, RecordHeaderIsQuotedWhereANameNeedsIt) {
  RunFixture fixture;
  fixture.write("scenario.toml",
                "[run]\nstop = 0.02\nstep = 0.01\n"
                "[[component]]\nname = \"a,b\"\ncommand = " +
                    fixture.probe_command("a") +
                    "\nports = \"probe.ports\"\n"
                    "[[component]]\nname = 'say \"hi\"'\ncommand = " +
                    fixture.probe_command("b") +
                    "\nports = \"probe.ports\"\n"
                    "[[component]]\nname = \"plain\"\ncommand = " +
                    fixture.probe_command("c") + "\nports = \"probe.ports\"\n");
  const RunResult result = fixture.run({"scenario.toml", "--out", "out.csv"});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string record = fixture.read("out.csv");
  EXPECT_EQ(record.substr(0, record.find('\n')),
            "time,\"a,b.out0\",\"say \"\"hi\"\".out0\",plain.out0");
}

}  // namespace
}  // namespace quv::test
