// The coupled step and the fan-out with each side a process of its own, as users run them:
// one controlling process (this one, side A) drives N driven processes (side B), each started
// for a round and ended with it, each pinned to the core it is given (side B's, or one of
// --driven_cores) before any of its threads starts. The coupled step is N = 1 with records of 2 and
// 30 values; the fan-out is N = 8 and 64 with 2 values. A step of the library variant is
// step_controller, one record sent to each driven process, and each one's answer found through its
// own data line; a driven process follows the guide's loop (a control connection, then the record
// of the next time, answered for the same time, waiting in get_data_at_time_or_control). The
// baseline has the same shape without the library: raw frames to N echo processes, each of which
// also holds a control connection from this process (quiet) and waits in a poll of its data socket
// beside it before one blocking recv loop per frame, as the guide's driven side watches for
// commands. The plain echo (no control connection, a blocking recv loop alone) is the floor beside
// it. CPU time, context switches and system calls are those of every process of the exchange, with
// this process's own CPU apart.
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
  DrivenProcess(const std::string &kind, int port, int values, int core) {
    char self[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) return;
    std::string option = kDrivenOption + kind + "," + std::to_string(port) + "," +
                         std::to_string(values) + "," + std::to_string(core);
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
  int pid() const { return static_cast<int>(pid_); }

 private:
  pid_t pid_ = -1;
};

// The driven processes' ids, for the usage meter.
std::vector<int> pids_of(const std::vector<std::unique_ptr<DrivenProcess>> &children) {
  std::vector<int> pids;
  pids.reserve(children.size());
  for (const auto &child : children) pids.push_back(child->pid());
  return pids;
}

// The baselines: N echo processes, each on a connection per direction, and with kPolling a
// control connection first, which stays quiet.
template <bool kPolling>
class RawFanout {
 public:
  RawFanout(int count, int values) : frame_(frame_size(values), 0x5A) {
    for (int i = 0; i < count && ready_; ++i) {
      Listener listener;
      children_.push_back(std::make_unique<DrivenProcess>(kPolling ? "rawpoll" : "raw",
                                                          listener.port(), values, driven_core(i)));
      constexpr int kNone = -2;  // no control connection: not a failure
      const int control = kPolling ? listener.accept(kAcceptMs) : kNone;
      const int sends = control == -1 ? -1 : listener.accept(kAcceptMs);
      const int reads = sends == -1 ? -1 : listener.accept(kAcceptMs);
      if (kPolling) controls_.push_back(control);
      sends_.push_back(sends);
      reads_.push_back(reads);
      ready_ = children_.back()->started() && sends != -1 && reads != -1;
    }
    // Every process past its first frame before the round starts, as the library's are.
    ready_ = ready_ && exchange();
  }
  ~RawFanout() {
    for (int sockfd : sends_) quv::test::close_socket(sockfd);
    children_.clear();  // each echo process ends at the close
    for (int sockfd : reads_) quv::test::close_socket(sockfd);
    for (int sockfd : controls_) quv::test::close_socket(sockfd);
  }
  bool step() { return ready_ && exchange(); }
  std::vector<int> pids() const { return pids_of(children_); }

 private:
  bool exchange() {
    for (int sockfd : sends_)
      if (!write_all(sockfd, frame_.data(), frame_.size())) return false;
    for (int sockfd : reads_)
      if (!receive_blocking(sockfd, frame_.data(), static_cast<int>(frame_.size()))) return false;
    return true;
  }

  std::vector<std::uint8_t> frame_;
  std::vector<std::unique_ptr<DrivenProcess>> children_;
  std::vector<int> controls_;
  std::vector<int> sends_;
  std::vector<int> reads_;
  bool ready_ = true;
};

// The library: a controller, and per driven process a server endpoint and a data line.
class ControlledFanout {
 public:
  ControlledFanout(int count, int values)
      : types_(dreal_list(values)),
        out_(new_data(values, types_.c_str(), 1)),
        in_(new_data(values, types_.c_str(), 1)),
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
      children_.push_back(std::make_unique<DrivenProcess>("library", port, values, driven_core(i)));
      QuvDataline *line = new_dataline(values, types_.c_str());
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
  std::vector<int> pids() const { return pids_of(children_); }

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

// Connects control (when polling), then the connection it reads, then the one it sends on, as
// the library's driven side connects; echoes every frame.
int run_raw_echo(int port, int values, bool polling) {
  constexpr int kNone = -2;  // no control connection: not a failure
  const int control = polling ? connect_loopback(port) : kNone;
  const int reads = control == -1 ? -1 : connect_loopback(port);
  const int sends = reads == -1 ? -1 : connect_loopback(port);
  std::vector<std::uint8_t> frame(frame_size(values));
  while (sends != -1 && (!polling || poll_beside(reads, control)) &&
         receive_blocking(reads, frame.data(), static_cast<int>(frame.size())) &&
         write_all(sends, frame.data(), frame.size())) {
  }
  quv::test::close_socket(sends);
  quv::test::close_socket(reads);
  if (control >= 0) quv::test::close_socket(control);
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
int run_library_driven(int port, int values) {
  init_network();
  init_get_last_error();
  QuvClient *control = connect_to(port);
  QuvClient *input = control ? connect_to(port) : nullptr;
  QuvClient *output = input ? connect_to(port) : nullptr;
  const std::string types = dreal_list(values);
  QuvData *record = new_data(values, types.c_str(), 1);
  QuvDataline *records = new_dataline(values, types.c_str());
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

// One group: the same-shape raw baseline, the plain echo, and the library.
struct ProcessGroup {
  std::string name;
  int driven = 1;  // driven processes
  int values = kSmallRecord;
  int steps = 1;  // per round
};

template <class Fanout>
void register_fanout(const ProcessGroup &group, const std::string &variant, bool baseline) {
  const Variant declared{group.name + "/" + variant,
                         baseline ? "" : group.name + "/raw_echo_polling_control",
                         Figure::step_latency};
  declare_variant(declared);
  benchmark::RegisterBenchmark(declared.name.c_str(),
                               [declared, group](benchmark::State &state) {
                                 init_get_last_error();
                                 Fanout fanout(group.driven, group.values);
                                 measure_steps(
                                     state, declared, [&] { return fanout.step(); }, 1,
                                     fanout.pids());
                               })
      ->Iterations(group.steps)
      ->UseRealTime();
}

void register_fanouts(const Settings &settings) {
  driven_cores = settings.driven_cores;
  const ProcessGroup groups[] = {
      {"coupled_processes_2", 1, kSmallRecord, settings.steps},
      {"coupled_processes_30", 1, kLargeRecord, settings.steps},
      {"fanout_8", 8, kSmallRecord, settings.fanout_steps},
      {"fanout_64", 64, kSmallRecord, settings.fanout_steps},
  };
  for (const ProcessGroup &group : groups) {
    register_fanout<RawFanout<true>>(group, "raw_echo_polling_control", true);
    register_fanout<RawFanout<false>>(group, "raw_echo_processes", false);
    register_fanout<ControlledFanout>(group, "controller_and_datalines", false);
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
      values < 1 || values > kLargeRecord || core >= kMaxCore)
    return 2;
  if (core >= 0) pin_thread_to_core(core);  // before any thread starts: they all inherit it
  const std::string driven(kind);
  if (driven == "raw" || driven == "rawpoll")
    return run_raw_echo(port, values, driven == "rawpoll");
  return run_library_driven(port, values);
}

}  // namespace quv::bench
