// See host.h: /proc/self/exe, TMPDIR, sigaction, and open with O_CLOEXEC.
#include <fcntl.h>
#include <signal.h>

#include <cstdlib>

#include "run/host.h"

namespace quv::run::host {

std::filesystem::path program_beside_self(const std::string &name) {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  auto beside = self.parent_path() / name;
  return std::filesystem::is_regular_file(beside) ? beside : std::filesystem::path();
}

void set_children_temporary_directory(const std::filesystem::path &directory) {
  setenv("TMPDIR", directory.c_str(), 1);
}

void on_stop_request(void (*handler)(int signal)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  struct sigaction hangup {};
  if (sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN)
    sigaction(SIGHUP, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int create_record_file(const std::filesystem::path &path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

}  // namespace quv::run::host
