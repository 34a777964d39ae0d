// quv-run is started with posix_spawn in the fixture's directory, its standard output and
// error sent to files there, so that a test reads them whole after the end. The remote peer
// is built on the library's client calls, as a driven component is.
#include "run_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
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

pid_t RunFixture::start(const std::vector<std::string> &arguments,
                        const std::vector<std::string> &environment) const {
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
  std::vector<std::string> variables = environment;
  std::vector<char *> c_environment;
  for (auto &variable : variables) c_environment.push_back(variable.data());
  for (char **variable = environ; *variable; ++variable) c_environment.push_back(*variable);
  c_environment.push_back(nullptr);
  pid_t pid = -1;
  const int error =
      posix_spawn(&pid, c_argv[0], &actions, nullptr, c_argv.data(), c_environment.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(error, 0) << "cannot start quv-run";
  return pid;
}

RunResult RunFixture::finish(pid_t pid) const {
  RunResult result;
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) == -1 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const auto seconds = [](const timeval &time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  };
  result.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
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

namespace {

QuvClient *connect_within(int port, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    QuvClient *client = new_client_struct("127.0.0.1", port);
    if (!client) return nullptr;
    if (connect_client_struct(client)) return client;
    free_client_struct(client);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
}

}  // namespace

RemotePeer::RemotePeer(int port) {
  record_ = new_data(1, "dreal", 1);
  control_ = connect_within(port, std::chrono::seconds(30));
  if (control_) input_ = connect_within(port, std::chrono::seconds(5));
  if (input_) output_ = connect_within(port, std::chrono::seconds(5));
  if (!output_) return;
  acknowledger_ = std::thread([this] {
    while (!stopping_.load()) {
      int command = 0;
      if (!is_socket_ready_toread(get_sockfd(control_), 50)) continue;
      if (!receive_control(get_sockfd(control_), &command)) return;  // the runner is gone
      send_ack(get_sockfd(control_));
      std::lock_guard<std::mutex> guard(lock_);
      ++commands_;
      command_came_.notify_all();
    }
  });
}

RemotePeer::~RemotePeer() {
  stopping_.store(true);
  if (acknowledger_.joinable()) acknowledger_.join();
  free_client_struct(control_);
  free_client_struct(input_);
  free_client_struct(output_);
  free_data(record_, 1);
}

bool RemotePeer::wait_for_run() const {
  std::unique_lock<std::mutex> lock(lock_);
  return command_came_.wait_for(lock, std::chrono::seconds(30), [this] { return commands_ > 0; });
}

bool RemotePeer::send(double time, double value) {
  set_time(record_, time);
  set_dreal(record_, 0, value);
  return send_data(get_sockfd(output_), record_) == 1;
}

long long resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) != 0) continue;
    std::stringstream fields(line.substr(6));
    long long kilobytes = -1;
    fields >> kilobytes;
    return kilobytes * 1024;
  }
  return -1;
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
