// See fmu_harness.h. The child's end is awaited on a pidfd, so a wait ends as the child does.
#include "fmu_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/tool_support.h"

extern char **environ;

namespace quv::test {
namespace {

std::string read_file(const std::filesystem::path &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string quv_fmu_program() {
  const char *bin = std::getenv("QUV_BIN_DIR");
  return std::string(bin ? bin : QUV_DEFAULT_BIN_DIR) + "/quv-fmu";
}

}  // namespace

std::string fmu_path(const std::string &name) {
  return std::string(QUV_FMU_DIR) + "/" + name + ".fmu";
}

bool has_entries(const std::string &directory) {
  std::error_code ignored;
  return std::filesystem::directory_iterator(directory, ignored) !=
         std::filesystem::directory_iterator();
}

FmuProcess::FmuProcess(const std::vector<std::string> &args, const std::string &tmpdir,
                       bool reader_gone) {
  std::vector<std::string> words = {quv_fmu_program()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = {"TMPDIR=" + tmpdir};
  for (char **entry = environ; *entry; ++entry)
    if (std::string(*entry).rfind("TMPDIR=", 0) != 0) environment.emplace_back(*entry);
  std::vector<char *> envp;
  for (std::string &entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = (files_ / "stdout").string(), err = (files_ / "stderr").string();
  int gone[2] = {-1, -1};
  if (reader_gone && pipe(gone) == 0) {
    close(gone[0]);
    posix_spawn_file_actions_adddup2(&actions, gone[1], 1);
    posix_spawn_file_actions_addclose(&actions, gone[1]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
    pid_ = pid;
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  }
  posix_spawn_file_actions_destroy(&actions);
  if (gone[1] >= 0) close(gone[1]);
}

FmuProcess::~FmuProcess() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (pidfd_ >= 0) close(pidfd_);
}

std::optional<int> FmuProcess::wait_exit(int timeout_ms) {
  if (status_ || pid_ <= 0) return status_;
  pollfd ready = {pidfd_, POLLIN, 0};
  if (pidfd_ >= 0 && poll(&ready, 1, timeout_ms) != 1) return std::nullopt;
  int status = 0;
  if (waitpid(pid_, &status, 0) != pid_) return std::nullopt;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

std::string FmuProcess::output() const { return read_file(files_ / "stdout"); }
std::string FmuProcess::errors() const { return read_file(files_ / "stderr"); }

FmuRun run_quv_fmu(const std::vector<std::string> &args, bool reader_gone) {
  TemporaryDirectory scratch("quv_fmu_scratch");
  FmuProcess process(args, scratch.path().string(), reader_gone);
  FmuRun run;
  run.status = process.wait_exit().value_or(-1);
  run.output = process.output();
  run.errors = process.errors();
  run.scratch_left = has_entries(scratch.path().string());
  return run;
}

FmuDriver::FmuDriver(const std::string &fmu, const std::vector<std::string> &extra_args,
                     const std::string &out_types, const std::string &in_types, bool with_daemon) {
  auto count = [](const std::string &types) {
    return types.empty() ? 0 : 1 + static_cast<int>(std::count(types.begin(), types.end(), ','));
  };
  out_ = new_data(count(out_types), out_types.c_str(), 1);
  in_ = new_data(count(in_types), in_types.c_str(), 1);
  server_ = new_server_struct(0);
  if (!server_) {
    failure_ = "cannot listen";
    return;
  }
  const int port = quv::platform::local_port(server_->sockfd);
  std::vector<std::string> args = {fmu, "--connect", "127.0.0.1:" + std::to_string(port)};
  if (!with_daemon) args.emplace_back("--no-daemon");
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  process_ = std::make_unique<FmuProcess>(args, scratch());
  if (!process_->started()) {
    failure_ = "cannot start quv-fmu";
    return;
  }
  if (!accept_clients_connection_timed(server_, 1, 1, 20000)) {
    failure_ = "quv-fmu did not connect; its errors: " + process_->errors();
    return;
  }
  init_get_last_error();
  answers_ = new_dataline(count(in_types), in_types.c_str());
  controller_ = new_controller();
  connected_ = answers_ && init_dataline(answers_, server_->in_sockfd) && controller_ &&
               register_server(controller_, server_);
}

FmuDriver::~FmuDriver() {
  free_controller(controller_);
  free_dataline(answers_);
  free_server_struct(server_);
  free_data(out_, 1);
  free_data(in_, 1);
}

bool FmuDriver::step(double t, int timeout_ms) {
  step_controller(controller_);
  set_time(out_, t);
  return send_data(server_->out_sockfd, out_) && get_data_at_time(answers_, t, timeout_ms, in_);
}

void FmuDriver::disconnect() {
  free_controller(controller_);
  controller_ = nullptr;
  free_dataline(answers_);
  answers_ = nullptr;
  free_server_struct(server_);
  server_ = nullptr;
}

void FmuDriver::terminate() {
  term_controller(controller_);
  controller_ = nullptr;
}

}  // namespace quv::test
