// See fmu_harness.h. The process itself is started and awaited the platform's way
// (fmu_process_posix.cc, fmu_process_win32.cc).
#include "fmu_harness.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/tool_support.h"

namespace quv::test {
namespace {

std::string read_file(const std::filesystem::path &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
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
  if (init_network() != 0) {  // Windows Sockets, counted: every driver may start it
    failure_ = "the socket layer did not start";
    return;
  }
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
