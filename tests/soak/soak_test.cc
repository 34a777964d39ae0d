// Soak: a host with a controller drives four components at full speed for a while, with data
// lines both ways, and twice stops stepping long enough for the controller to pause them. Each
// component is two threads of this process on real loopback connections: one answers control
// commands, one takes the host's record of every step from its data line and answers with its
// own. Every record must be found once, in order, with its values; the process's memory and
// open descriptors must stay flat between the end of the warm-up and the end of the run.
// Usage: soak_test [--duration=SECONDS] (30 by default). Prints its figures; 0 when all held.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quv/control.h"
#include "quv/data.h"
#include "quv/dataline.h"
#include "quv/network.h"
#include "support/network_peer.h"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer holds freed memory back (256 MB by default) before it reuses it: a small
// quarantine keeps the resident size a measure of what the program itself holds.
extern "C" const char *__asan_default_options() {
  return "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
}
#endif
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer fills each thread's access history as the run goes, by the instrumented
// calls the program makes: some 8 MB within 30 s and still more after, the same for a program
// that holds no more memory. Its smallest history keeps the resident size a measure of what
// the program holds; races are found as before, with shorter histories in their reports.
extern "C" const char *__tsan_default_options() { return "history_size=0"; }
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kComponents = 4;
constexpr const char *kTypes = "integer,dreal";
// The quiet time after which the controller pauses its servers is 2000 ms; the host keeps
// still well past it, since on a loaded machine (a sanitizer build beside other suites) the
// pause thread may see the quiet time late.
constexpr auto kPauseHold = 3500ms;
// Long enough for a loaded machine; a lookup that runs out is a lost record.
constexpr int kLookupTimeoutMs = 5000;
// Memory may grow this much after the warm-up (allocator slack); a record leaked per step
// would be hundreds of megabytes.
constexpr long kMemoryToleranceKb = 8 * 1024;

double step_time(long step) { return step * 0.25; }  // exact in binary
std::int32_t host_value(int component, long step) {
  return static_cast<std::int32_t>(step * 8 + component);
}
std::int32_t component_value(int component, long step) {
  return static_cast<std::int32_t>(step * 16 + component + 1);
}

long resident_kb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int open_descriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

struct RecordDeleter {
  void operator()(QuvData *data) const { free_data(data, 1); }
};
using Record = std::unique_ptr<QuvData, RecordDeleter>;
Record new_record() { return Record(new_data(2, kTypes, 1)); }

void fill(QuvData *record, long step, std::int32_t value) {
  set_time(record, step_time(step));
  set_validity(record, 0.0);
  set_integer(record, 0, value);
  set_dreal(record, 1, value * 0.5);
}

bool holds(const QuvData *record, long step, std::int32_t value) {
  return get_time(record) == step_time(step) && get_integer(record, 0) == value &&
         get_dreal(record, 1) == value * 0.5;
}

// One component: its server record and its two threads.
class Component {
 public:
  explicit Component(int index) : index_(index), port_(quv::test::unused_port()) {
    server_ = new_server_struct(port_);
    if (!server_) std::abort();
  }
  ~Component() {
    join();
    free_dataline(in_line_);
    free_server_struct(server_);
  }
  Component(const Component &) = delete;
  Component &operator=(const Component &) = delete;

  int port() const { return port_; }
  // Accepts the host's control, output and input connections, then starts serving.
  bool start() {
    if (accept_clients_connection_timed(server_, 1, 1, 10000) != 1) return false;
    in_line_ = new_dataline(2, kTypes);
    if (!in_line_ || init_dataline(in_line_, get_in_sockfd(server_)) != 1) return false;
    control_ = std::thread([this] { serve_control(); });
    data_ = std::thread([this] { serve_data(); });
    return true;
  }
  // Waits for both threads: they end once the terminate command came.
  void join() {
    if (control_.joinable()) control_.join();
    if (data_.joinable()) data_.join();
  }
  long answered() const { return answered_.load(); }
  long wrong() const { return wrong_.load(); }
  int commands(int command) const { return commands_[command].load(); }

 private:
  void serve_control() {
    const int sockfd = get_ctl_sockfd(server_);
    while (!terminated_.load()) {
      int command = 0;
      if (receive_control(sockfd, &command) != 1) continue;  // nothing within the frame wait
      send_ack(sockfd);
      if (command >= CONTROL_RUN && command <= CONTROL_TERMINATE) ++commands_[command];
      if (command == CONTROL_TERMINATE) terminated_.store(true);
    }
  }
  // Looks up the host's record of each step in turn and answers it on the output connection.
  void serve_data() {
    Record in = new_record();
    Record out = new_record();
    for (long step = 1; !terminated_.load(); ++step) {
      while (get_data_at_time(in_line_, step_time(step), 1000, in.get()) != 1)
        if (terminated_.load()) return;
      if (!holds(in.get(), step, host_value(index_, step))) ++wrong_;
      fill(out.get(), step, component_value(index_, step));
      if (send_data(get_out_sockfd(server_), out.get()) != 1) return;
      ++answered_;
    }
  }

  int index_;
  int port_;
  QuvServer *server_ = nullptr;
  QuvDataline *in_line_ = nullptr;
  std::thread control_;
  std::thread data_;
  std::atomic<bool> terminated_{false};
  std::atomic<long> answered_{0};
  std::atomic<long> wrong_{0};
  std::atomic<int> commands_[CONTROL_TERMINATE + 1] = {};
};

// The host's end of one component: control, the component's output (read by a data line)
// and its input (written by the host).
struct Link {
  QuvClient *control = nullptr;
  QuvClient *from = nullptr;
  QuvClient *to = nullptr;
  QuvServer record{};  // what the controller is given: the control connection
  QuvDataline *line = nullptr;

  bool connect(int port) {
    for (QuvClient **client : {&control, &from, &to}) {
      *client = new_client_struct("127.0.0.1", port);
      if (!*client || connect_client_struct(*client) != 1) return false;
    }
    record.sockfd = record.in_sockfd = record.out_sockfd = -1;
    record.ctl_sockfd = get_sockfd(control);
    line = new_dataline(2, kTypes);
    return line && init_dataline(line, get_sockfd(from)) == 1;
  }
  ~Link() {
    free_dataline(line);
    for (QuvClient *client : {control, from, to}) free_client_struct(client);
  }
};

struct Figures {
  long steps = 0;
  long lost = 0;
  long wrong = 0;
  long memory_start_kb = 0, memory_end_kb = 0;
  int descriptors_start = 0, descriptors_end = 0;
};

int parse_duration(int argc, char **argv) {
  int seconds = 30;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--duration=", 11) == 0) {
      seconds = std::atoi(argv[i] + 11);
    } else {
      std::fprintf(stderr, "usage: soak_test [--duration=SECONDS]\n");
      std::exit(2);
    }
  }
  return seconds < 6 ? 6 : seconds;
}

}  // namespace

int main(int argc, char **argv) {
  const int seconds = parse_duration(argc, argv);
  init_network();
  std::vector<std::unique_ptr<Component>> components;
  std::vector<std::unique_ptr<Link>> links;
  QuvController *controller = new_controller();
  for (int i = 0; i < kComponents; ++i) {
    components.push_back(std::make_unique<Component>(i));
    links.push_back(std::make_unique<Link>());
    std::thread accept([&] {
      if (!components.back()->start()) std::abort();
    });
    const bool connected = links.back()->connect(components.back()->port());
    accept.join();
    if (!connected) {
      std::fprintf(stderr, "soak: component %d: cannot connect\n", i);
      return 1;
    }
    register_server(controller, &links.back()->record);
  }

  Figures figures;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  const auto warm_up = start + std::chrono::seconds(seconds / 10 < 3 ? 3 : seconds / 10);
  const auto pauses = {start + std::chrono::seconds(seconds) / 3,
                       start + std::chrono::seconds(seconds) * 2 / 3};
  auto next_pause = pauses.begin();
  bool warmed = false;
  Record out = new_record();
  Record in = new_record();
  long step = 0;
  while (Clock::now() < end && figures.lost == 0) {
    if (next_pause != pauses.end() && Clock::now() >= *next_pause) {
      std::this_thread::sleep_for(kPauseHold);  // the controller pauses every component
      ++next_pause;
    }
    if (!warmed && Clock::now() >= warm_up) {
      warmed = true;
      figures.memory_start_kb = resident_kb();
      figures.descriptors_start = open_descriptors();
    }
    ++step;
    step_controller(controller);
    for (int i = 0; i < kComponents; ++i) {
      fill(out.get(), step, host_value(i, step));
      if (send_data(get_sockfd(links[static_cast<std::size_t>(i)]->to), out.get()) != 1)
        ++figures.lost;
    }
    for (int i = 0; i < kComponents; ++i) {
      QuvDataline *line = links[static_cast<std::size_t>(i)]->line;
      if (get_data_at_time(line, step_time(step), kLookupTimeoutMs, in.get()) != 1)
        ++figures.lost;
      else if (!holds(in.get(), step, component_value(i, step)))
        ++figures.wrong;
    }
  }
  figures.steps = step;
  figures.memory_end_kb = resident_kb();
  figures.descriptors_end = open_descriptors();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();

  term_controller(controller);
  // Each component answered every step and heard every command: the first run, one pause and
  // one run for each time the host kept still, and the terminate.
  bool served = true;
  for (auto &component : components) {
    component->join();
    const int runs = component->commands(CONTROL_RUN);
    const int paused = component->commands(CONTROL_PAUSE);
    if (component->answered() != figures.steps || component->wrong() != 0 || paused < 2 ||
        runs != paused + 1 || component->commands(CONTROL_TERMINATE) != 1) {
      served = false;
      std::printf("soak: a component answered %ld steps (%ld wrong), %d runs, %d pauses\n",
                  component->answered(), component->wrong(), runs, paused);
    }
  }
  const int pauses_seen = components.front()->commands(CONTROL_PAUSE);
  components.clear();
  links.clear();
  clean_network();

  std::printf("soak: %d components, %.1f s, %ld steps, %ld records each way, lost %ld, wrong %ld\n",
              kComponents, took, figures.steps, figures.steps * kComponents, figures.lost,
              figures.wrong);
  std::printf("soak: memory %ld kB after warm-up, %ld kB at the end; descriptors %d and %d\n",
              figures.memory_start_kb, figures.memory_end_kb, figures.descriptors_start,
              figures.descriptors_end);
  const bool flat = figures.memory_end_kb - figures.memory_start_kb <= kMemoryToleranceKb &&
                    figures.descriptors_end == figures.descriptors_start;
  std::printf("soak: %d pauses\n", pauses_seen);
  const bool ok = figures.lost == 0 && figures.wrong == 0 && flat && served;
  std::printf("soak: %s\n", ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}
