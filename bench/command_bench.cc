// Commands while the driven side waits for data, and the end of a controller. The controlling
// side sends a command (send_control) and times it until its acknowledgement is read
// (receive_ack), while the driven side, a thread of this process on its own control and data
// connections, waits for a record that its silent peer never sends: with the guide's loop
// (the control connection polled, then a lookup with time-out 0) and, where the library has
// it, with get_data_at_time_or_control. The baseline is a driven side that waits on its
// control connection alone. Each command leaves at a random moment, 1 to 250 ms after the
// last acknowledgement, so that it falls anywhere in the driven side's waits. The end of a
// controller is the time that term_controller and free_controller take after a run of 5 ms, against
// the terminate command's own exchange.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "benchmark_registrars.h"
#include "exchange_support.h"
#include "platform/tool_support.h"
#include "quv/quv.h"
#include "round_log.h"
#include "thread_pinning.h"

namespace quv::bench {
namespace {

using Clock = std::chrono::steady_clock;
using quv::test::SocketPair;

constexpr double kNeverSent = 1e12;
constexpr int kControlWaitMs = 100;
constexpr auto kShortRun = std::chrono::milliseconds(5);

double elapsed_ms(Clock::time_point begin) {
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

enum class DrivenLoop { control_only, guide_poll, or_control };

// Reads a command and acknowledges it; false when the connection is gone or it was terminate.
bool acknowledge(int control) {
  int command = 0;
  if (!receive_control(control, &command)) return false;
  return send_ack(control) == 1 && command != CONTROL_TERMINATE;
}

// A driven side on a control connection and a data line whose peer stays silent.
class WaitingDriven {
 public:
  WaitingDriven(int control, DrivenLoop loop)
      : types_(dreal_list(kSmallRecord)), line_(new_dataline(kSmallRecord, types_.c_str())) {
    run_on_side_b([this] { ready_ = init_dataline(line_, data_.remote) == 1; });
    thread_ = std::thread([this, control, loop] {
      pin_to_side(Side::b);
      QuvData *record = new_data(kSmallRecord, types_.c_str(), 1);
      while (ready_ && serve_once(control, loop, record)) {
      }
      free_data(record, 1);
    });
  }
  ~WaitingDriven() {
    thread_.join();  // the controlling side closes or terminates first
    free_dataline(line_);
  }
  WaitingDriven(const WaitingDriven &) = delete;
  WaitingDriven &operator=(const WaitingDriven &) = delete;

 private:
  bool serve_once(int control, DrivenLoop loop, QuvData *record) {
    switch (loop) {
      case DrivenLoop::control_only:
        return is_socket_ready_toread(control, -1) == 1 && acknowledge(control);
      case DrivenLoop::guide_poll:
        if (is_socket_ready_toread(control, 0) == 1) return acknowledge(control);
        get_data_at_time(line_, kNeverSent, 0, record);
        return true;
      case DrivenLoop::or_control:
#ifdef QUV_BENCH_HAVE_OR_CONTROL
        if (get_data_at_time_or_control(line_, kNeverSent, control, 1000, record) == 2)
          return acknowledge(control);
        return true;
#else
        return false;
#endif
    }
    return false;
  }

  SocketPair data_;
  std::string types_;
  QuvDataline *line_;
  bool ready_ = false;
  std::thread thread_;
};

void command_round(benchmark::State &state, const Variant &variant, DrivenLoop loop, int commands) {
  Round round;
  std::minstd_rand random(std::random_device{}());
  std::uniform_int_distribution<int> pause_us(1000, 250000);
  for (auto _ : state) {
    SocketPair control;
    {
      WaitingDriven driven(control.remote, loop);
      for (int i = 0; i < commands; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
        const auto begin = Clock::now();
        if (!send_control(control.local, CONTROL_RUN) || !receive_ack(control.local)) {
          state.SkipWithError("a command was not acknowledged");
          break;
        }
        round.samples.push_back(elapsed_ms(begin));
      }
      send_control(control.local, CONTROL_TERMINATE);
      receive_ack(control.local);
    }
  }
  round.steps = static_cast<long long>(round.samples.size());
  if (round.steps > 0) log_round(variant, std::move(round));
}

// A driven side that acknowledges every command at once, on a server endpoint's control
// connection, for a controller to drive.
class AcknowledgingPeer {
 public:
  AcknowledgingPeer() : server_(new_server_struct(0)) {
    if (!server_) return;
    const int port = quv::platform::local_port(server_->sockfd);
    thread_ = std::thread([this, port] {
      pin_to_side(Side::b);
      const int control = quv::test::connect_loopback(port);
      while (control != -1 && is_socket_ready_toread(control, kControlWaitMs * 50) == 1 &&
             acknowledge(control)) {
      }
      quv::test::close_socket(control);
    });
    ready_ = accept_clients_connection_timed(server_, 0, 0, 10000) == 1;
  }
  ~AcknowledgingPeer() {
    if (server_) shutdown_control();
    if (thread_.joinable()) thread_.join();
    free_server_struct(server_);
  }
  AcknowledgingPeer(const AcknowledgingPeer &) = delete;
  AcknowledgingPeer &operator=(const AcknowledgingPeer &) = delete;
  bool ready() const { return ready_; }
  QuvServer *server() const { return server_; }

 private:
  // The peer's wait ends with the connection.
  void shutdown_control() {
    quv::test::close_socket(server_->ctl_sockfd);
    server_->ctl_sockfd = -1;
  }
  QuvServer *server_;
  bool ready_ = false;
  std::thread thread_;
};

enum class Ending { terminate_command, term_controller, free_controller };

void ending_round(benchmark::State &state, const Variant &variant, Ending ending) {
  Round round;
  for (auto _ : state) {
    AcknowledgingPeer peer;
    if (!peer.ready()) {
      state.SkipWithError("no control connection");
      break;
    }
    QuvController *controller = nullptr;
    if (ending != Ending::terminate_command) {
      controller = new_controller();
      register_server(controller, peer.server());
      const auto stop = Clock::now() + kShortRun;
      while (Clock::now() < stop) step_controller(controller);
    }
    const auto begin = Clock::now();
    if (ending == Ending::terminate_command) {
      send_control(get_ctl_sockfd(peer.server()), CONTROL_TERMINATE);
      receive_ack(get_ctl_sockfd(peer.server()));
    } else if (ending == Ending::term_controller) {
      term_controller(controller);
    } else {
      free_controller(controller);
    }
    const double took = elapsed_ms(begin);
    round.samples.push_back(took);
  }
  round.steps = static_cast<long long>(round.samples.size());
  if (round.steps > 0) log_round(variant, std::move(round));
}

template <class Measure>
void register_timed(const Variant &variant, int iterations, int repetitions, Measure measure) {
  declare_variant(variant);
  benchmark::RegisterBenchmark(variant.name.c_str(),
                               [variant, measure](benchmark::State &state) {
                                 init_get_last_error();
                                 measure(state, variant);
                               })
      ->Iterations(iterations)
      ->Unit(benchmark::kMillisecond)
      ->Repetitions(repetitions)
      ->UseRealTime();
}

void register_commands(const Settings &settings) {
  const int commands = settings.commands;
  // Rounds of a few seconds each: a command waits up to a 250 ms slice.
  const int rounds = std::max(3, settings.rounds / 3);
  const std::string base = "command_ack/driven_waits_on_control_alone";
  register_timed({base, "", Figure::duration_ms}, 1, rounds,
                 [commands](auto &state, const auto &variant) {
                   command_round(state, variant, DrivenLoop::control_only, commands);
                 });
  register_timed({"command_ack/driven_polls_then_looks_up_0ms", base, Figure::duration_ms}, 1,
                 rounds, [commands](auto &state, const auto &variant) {
                   command_round(state, variant, DrivenLoop::guide_poll, commands);
                 });
#ifdef QUV_BENCH_HAVE_OR_CONTROL
  register_timed({"command_ack/driven_in_get_data_at_time_or_control", base, Figure::duration_ms},
                 1, rounds, [commands](auto &state, const auto &variant) {
                   command_round(state, variant, DrivenLoop::or_control, commands);
                 });
#endif
  const std::string ack = "controller_end/terminate_command_and_ack";
  register_timed({ack, "", Figure::duration_ms}, 3, rounds, [](auto &state, const auto &variant) {
    ending_round(state, variant, Ending::terminate_command);
  });
  register_timed({"controller_end/term_controller_after_5ms_run", ack, Figure::duration_ms}, 3,
                 rounds, [](auto &state, const auto &variant) {
                   ending_round(state, variant, Ending::term_controller);
                 });
  register_timed({"controller_end/free_controller_after_5ms_run", ack, Figure::duration_ms}, 3,
                 rounds, [](auto &state, const auto &variant) {
                   ending_round(state, variant, Ending::free_controller);
                 });
}

const AddRegistrar registrar(80, register_commands);

}  // namespace
}  // namespace quv::bench
