// Fan-out: one controlling process drives N driven processes. A step of the library variant
// is step_controller, one record sent to each driven process, and each one's answer found
// through its own data line; a driven process follows the guide's loop (commands first, then
// the record of the next time, answered for the same time). The baseline sends the same
// frame to each of N raw echo processes and reads each echo with one blocking recv loop. Only
// the controlling process is measured: its CPU time, context switches and system calls per
// step. Every driven process is started for a round and ended with it; all of them inherit
// the controlling process's CPU affinity. A second baseline's echo processes wait as the
// guide's driven side does, in a poll of the data socket beside a control socket (one that
// stays quiet), before each receive: the cost of watching for commands, without the library.
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "benchmark_registrars.h"
#include "exchange_support.h"
#include "fanout.h"
#include "quv/quv.h"
#include "round_log.h"
#include "thread_pinning.h"

extern char **environ;

namespace quv::bench {
namespace {

using quv::test::connect_loopback;
using quv::test::Listener;
using quv::test::write_all;

constexpr int kValues = kSmallRecord;
constexpr int kAnswerMs = 5000;
constexpr int kAcceptMs = 10000;
constexpr auto kExitGrace = std::chrono::seconds(5);

// The cores the driven processes are pinned to, round-robin (--driven_cores); side B's alone
// unless given.
std::vector<int> driven_cores;

int driven_core(int index) {
  if (driven_cores.empty()) return side_core(Side::b);
  return driven_cores[static_cast<std::size_t>(index) % driven_cores.size()];
}

// A driven process started by this one; ended by its controlling side, else killed.
class DrivenProcess {
 public:
  DrivenProcess(const std::string &kind, int port, int core) {
    char self[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) return;
    std::string option = kDrivenOption + kind + "," + std::to_string(port) + "," +
                         std::to_string(kValues) + "," + std::to_string(core);
    char *argv[] = {self, option.data(), nullptr};
    if (posix_spawn(&pid_, self, nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~DrivenProcess() {
    if (pid_ <= 0) return;
    const auto give_up = std::chrono::steady_clock::now() + kExitGrace;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  DrivenProcess(const DrivenProcess &) = delete;
  DrivenProcess &operator=(const DrivenProcess &) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// The baselines: N echo processes, each on a connection per direction.
template <bool kPolling>
class RawFanout {
 public:
  explicit RawFanout(int count) : frame_(frame_size(kValues), 0x5A) {
    for (int i = 0; i < count && ready_; ++i) {
      Listener listener;
      children_.push_back(std::make_unique<DrivenProcess>(kPolling ? "rawpoll" : "raw",
                                                          listener.port(), driven_core(i)));
      const int sends = listener.accept(kAcceptMs);
      const int reads = listener.accept(kAcceptMs);
      sends_.push_back(sends);
      reads_.push_back(reads);
      ready_ = children_.back()->started() && sends != -1 && reads != -1;
    }
  }
  ~RawFanout() {
    for (int sockfd : sends_) quv::test::close_socket(sockfd);
    children_.clear();  // each echo process ends at the close
    for (int sockfd : reads_) quv::test::close_socket(sockfd);
  }
  bool step() {
    if (!ready_) return false;
    for (int sockfd : sends_)
      if (!write_all(sockfd, frame_.data(), frame_.size())) return false;
    for (int sockfd : reads_)
      if (!receive_blocking(sockfd, frame_.data(), static_cast<int>(frame_.size()))) return false;
    return true;
  }

 private:
  std::vector<std::uint8_t> frame_;
  std::vector<std::unique_ptr<DrivenProcess>> children_;
  std::vector<int> sends_;
  std::vector<int> reads_;
  bool ready_ = true;
};

// The library: a controller, and per driven process a server endpoint and a data line.
class ControlledFanout {
 public:
  explicit ControlledFanout(int count)
      : types_(dreal_list(kValues)),
        out_(new_data(kValues, types_.c_str(), 1)),
        in_(new_data(kValues, types_.c_str(), 1)),
        controller_(new_controller()) {
    ready_ = out_ && in_ && controller_;
    for (int i = 0; i < count && ready_; ++i) {
      QuvServer *server = new_server_struct(0);
      ready_ = server != nullptr;
      if (!ready_) break;
      servers_.push_back(server);
      sockaddr_storage address{};
      socklen_t size = sizeof(address);
      ready_ = getsockname(server->sockfd, reinterpret_cast<sockaddr *>(&address), &size) == 0;
      const int port = ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
      children_.push_back(std::make_unique<DrivenProcess>("library", port, driven_core(i)));
      QuvDataline *line = new_dataline(kValues, types_.c_str());
      if (line) lines_.push_back(line);
      ready_ = ready_ && children_.back()->started() &&
               accept_clients_connection_timed(server, 1, 1, kAcceptMs) &&
               register_server(controller_, server) && line &&
               init_dataline(line, get_in_sockfd(server));
    }
    // The first step sends run and waits for every acknowledgement: not a step to time.
    ready_ = ready_ && exchange();
  }
  ~ControlledFanout() {
    term_controller(controller_);  // every driven process acknowledges terminate and ends
    children_.clear();
    for (QuvDataline *line : lines_) free_dataline(line);
    for (QuvServer *server : servers_) free_server_struct(server);
    free_data(out_, 1);
    free_data(in_, 1);
  }
  bool step() { return ready_ && exchange(); }

 private:
  bool exchange() {
    time_ += 1;
    step_controller(controller_);
    set_time(out_, time_);
    for (QuvServer *server : servers_)
      if (!send_data(get_out_sockfd(server), out_)) return false;
    for (QuvDataline *line : lines_)
      if (!get_data_at_time(line, time_, kAnswerMs, in_)) return false;
    return true;
  }

  std::string types_;
  QuvData *out_;
  QuvData *in_;
  QuvController *controller_;
  std::vector<QuvServer *> servers_;
  std::vector<QuvDataline *> lines_;
  std::vector<std::unique_ptr<DrivenProcess>> children_;
  double time_ = 0;
  bool ready_ = false;
};

// Waits until the data socket is readable, watching the quiet control socket beside it.
bool poll_beside(int reads, int control) {
  pollfd watched[2] = {{reads, POLLIN, 0}, {control, POLLIN, 0}};
  return poll(watched, 2, kAnswerMs) > 0 && (watched[0].revents & POLLIN) != 0;
}

int run_raw_echo(int port, bool polling) {
  const int reads = connect_loopback(port);
  const int sends = reads == -1 ? -1 : connect_loopback(port);
  int control[2] = {-1, -1};
  if (polling && socketpair(AF_UNIX, SOCK_STREAM, 0, control) != 0) return 1;
  std::vector<std::uint8_t> frame(frame_size(kValues));
  while (sends != -1 && (!polling || poll_beside(reads, control[0])) &&
         receive_blocking(reads, frame.data(), static_cast<int>(frame.size())) &&
         write_all(sends, frame.data(), frame.size())) {
  }
  for (int sockfd : control)
    if (sockfd != -1) close(sockfd);
  quv::test::close_socket(sends);
  quv::test::close_socket(reads);
  return 0;
}

QuvClient *connect_to(int port) {
  QuvClient *client = new_client_struct("127.0.0.1", port);
  if (client && !connect_client_struct(client)) {
    free_client_struct(client);
    client = nullptr;
  }
  return client;
}

// Answers a command at once; false once it was terminate or the connection is gone.
bool obey_command(int control, bool &running) {
  int command = 0;
  if (!receive_control(control, &command)) return get_last_error() == QUV_NO_ERROR;
  send_ack(control);
  if (command == CONTROL_RUN) running = true;
  if (command == CONTROL_PAUSE) running = false;
  return command != CONTROL_TERMINATE;
}

// The driven side of the guide: commands first, then the record of the next time.
int run_library_driven(int port) {
  init_network();
  init_get_last_error();
  QuvClient *control = connect_to(port);
  QuvClient *input = control ? connect_to(port) : nullptr;
  QuvClient *output = input ? connect_to(port) : nullptr;
  const std::string types = dreal_list(kValues);
  QuvData *record = new_data(kValues, types.c_str(), 1);
  QuvDataline *records = new_dataline(kValues, types.c_str());
  bool alive = output && record && records && init_dataline(records, get_sockfd(input));
  bool running = false;
  double next = 1;
  while (alive) {
    const int ctl = get_sockfd(control);
#ifdef QUV_BENCH_HAVE_OR_CONTROL
    const int found = running ? get_data_at_time_or_control(records, next, ctl, 250, record)
                              : (is_socket_ready_toread(ctl, 50) == 1 ? 2 : 0);
    if (found == 2) {
      alive = obey_command(ctl, running);
      continue;
    }
#else
    if (is_socket_ready_toread(ctl, running ? 0 : 50) == 1) {
      alive = obey_command(ctl, running);
      continue;
    }
    if (!running) continue;
    const int found = get_data_at_time(records, next, 0, record);
#endif
    if (found == 1) {
      alive = send_data(get_sockfd(output), record) == 1;
      next += 1;
    } else if (get_last_error() != QUV_NO_ERROR) {
      alive = false;
    }
  }
  free_dataline(records);
  free_data(record, 1);
  free_client_struct(output);
  free_client_struct(input);
  free_client_struct(control);
  clean_network();
  return 0;
}

template <class Fanout>
void register_fanout(const Settings &settings, int count, const std::string &variant,
                     bool baseline) {
  const std::string group = "fanout_" + std::to_string(count);
  const Variant declared{group + "/" + variant, baseline ? "" : group + "/raw_echo_processes",
                         Figure::step_latency};
  declare_variant(declared);
  benchmark::RegisterBenchmark(declared.name.c_str(),
                               [declared, count](benchmark::State &state) {
                                 init_get_last_error();
                                 Fanout fanout(count);
                                 measure_steps(state, declared, [&] { return fanout.step(); });
                               })
      ->Iterations(settings.fanout_steps)
      ->UseRealTime();
}

void register_fanouts(const Settings &settings) {
  driven_cores = settings.driven_cores;
  for (int count : {1, 8, 64}) {
    register_fanout<RawFanout<false>>(settings, count, "raw_echo_processes", true);
    register_fanout<RawFanout<true>>(settings, count, "raw_echo_polling_control", false);
    register_fanout<ControlledFanout>(settings, count, "controller_and_datalines", false);
  }
}

const AddRegistrar registrar(20, register_fanouts);

}  // namespace

int run_driven_process(const char *description) {
  char kind[16] = {};
  int port = 0;
  int values = 0;
  int core = -1;
  if (std::sscanf(description, "%15[^,],%d,%d,%d", kind, &port, &values, &core) != 4 ||
      values != kValues || core >= kMaxCore)
    return 2;
  if (core >= 0) pin_thread_to_core(core);  // before any thread starts: they all inherit it
  const std::string driven(kind);
  if (driven == "raw" || driven == "rawpoll") return run_raw_echo(port, driven == "rawpoll");
  return run_library_driven(port);
}

}  // namespace quv::bench
