// quv-run is started with posix_spawn in the fixture's directory, its standard output and
// error sent to files there, so that a test reads them whole after the end.
#include "run_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

extern char **environ;

namespace quv::test {

RunFixture::RunFixture() { std::filesystem::copy_file(QUV_RUN_PROBE_PORTS, path("probe.ports")); }

void RunFixture::write(const std::string &name, const std::string &text) const {
  std::ofstream(path(name)) << text;
}

std::string RunFixture::read(const std::string &name) const {
  std::ifstream file(path(name));
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string RunFixture::probe_command(const std::string &name, const std::string &extra) const {
  std::string command = "[\"" QUV_RUN_PROBE
                        "\", \"--port\", \"{port}\", \"--ports\", \"probe.ports\", "
                        "\"--pid-file\", \"" +
                        name + ".pid\"";
  std::stringstream words(extra);
  for (std::string word; words >> word;) command += ", \"" + word + "\"";
  return command + "]";
}

pid_t RunFixture::start(const std::vector<std::string> &arguments) const {
  std::vector<std::string> argv = {QUV_RUN_PROGRAM};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char *> c_argv;
  for (auto &argument : argv) c_argv.push_back(argument.data());
  c_argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, directory().c_str());
  posix_spawn_file_actions_addopen(&actions, 1, path("run.stdout").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, path("run.stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, c_argv[0], &actions, nullptr, c_argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(error, 0) << "cannot start quv-run";
  return pid;
}

RunResult RunFixture::finish(pid_t pid) const {
  RunResult result;
  int status = 0;
  while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = read("run.stdout");
  result.err = read("run.stderr");
  return result;
}

pid_t RunFixture::probe_pid(const std::string &name) const {
  std::ifstream file(path(name + ".pid"));
  pid_t pid = -1;
  if (!(file >> pid)) return -1;
  return pid;
}

bool process_exists(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH); }

std::vector<std::vector<std::string>> csv_rows(const std::string &text) {
  std::vector<std::vector<std::string>> rows;
  std::stringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    rows.emplace_back();
    std::stringstream fields(line);
    for (std::string field; std::getline(fields, field, ',');) rows.back().push_back(field);
  }
  return rows;
}

bool wait_for_lines(const std::filesystem::path &file, int lines, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stream(file);
    std::string line;
    int count = 0;
    while (std::getline(stream, line)) ++count;
    if (count >= lines) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace quv::test
