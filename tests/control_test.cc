#include "quv/control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/box_answerer.h"
#include "support/controller.h"
#include "support/fake_server.h"

namespace {
std::atomic<int> refused_thread_starts{0};
}  // namespace

// This program's own definition of the library's thread start, linked in place of the
// library's: it refuses the next refused_thread_starts starts, as a system out of threads
// would, so that the refused pause thread's path runs.
bool quv::platform::start_thread(std::thread &thread, void (*body)(void *), void *argument) {
  int refusing = refused_thread_starts.load();
  while (refusing > 0 && !refused_thread_starts.compare_exchange_weak(refusing, refusing - 1)) {
  }
  if (refusing > 0) return false;
  thread = std::thread(body, argument);
  return true;
}

namespace {

using namespace std::chrono_literals;
using quv::test::Clock;
using quv::test::ControllerPtr;
using quv::test::FakeReply;
using quv::test::FakeServer;

// What a loaded machine (parallel tests, sanitizers, Wine) may add to a timing contract.
constexpr long long kMarginMs = 500;
// The frame wait that a send or an acknowledgement read makes first: 1 s and 50 us.
constexpr long long kFrameWaitMs = 1000;
constexpr long long kQuietMs = 2000;

long long ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

ControllerPtr make_controller(const std::vector<FakeServer *> &servers) {
  ControllerPtr controller(new_controller());
  if (controller)
    for (FakeServer *server : servers) register_server(controller.get(), server->server());
  return controller;
}

using Codes = std::vector<std::int32_t>;

// Every acknowledgement a fake sent was read by the controller, and no frame was mangled.
void expect_answers_taken(const FakeServer &server) {
  EXPECT_EQ(server.acks_sent(), static_cast<int>(server.commands().size()));
  EXPECT_FALSE(server.ack_left_unread());
  EXPECT_EQ(server.malformed(), 0);
}

TEST(Controller, NewControllerIsEmpty) {
  QuvController *controller = new_controller();
  ASSERT_NE(controller, nullptr);
  EXPECT_EQ(controller->servers, nullptr);
  EXPECT_EQ(controller->servers_number, 0);
  EXPECT_EQ(controller->pause_thread, nullptr);
  ASSERT_NE(controller->step_counter, nullptr);
  EXPECT_EQ(*controller->step_counter, 0);
  EXPECT_EQ(controller->stop_flag, 0);
  init_controller(controller);
  EXPECT_EQ(controller->servers, nullptr);
  EXPECT_EQ(*controller->step_counter, 0);
  // Never stepped: no pause thread to wait for.
  const auto before = Clock::now();
  free_controller(controller);
  EXPECT_LT(ms_between(before, Clock::now()), kFrameWaitMs);
}

TEST(Controller, NullArgumentsChangeNothing) {
  FakeServer server;
  ControllerPtr controller(new_controller());
  EXPECT_EQ(register_server(nullptr, server.server()), 0);
  EXPECT_EQ(register_server(controller.get(), nullptr), 0);
  EXPECT_EQ(controller->servers, nullptr);
  EXPECT_EQ(controller->servers_number, 0);
  step_controller(nullptr);
  send_command_to_registred_servers(nullptr, CONTROL_RUN);
  term_controller(nullptr);
  free_controller(nullptr);
  EXPECT_EQ(pause_thread_function(nullptr), 0);
  // Without servers a broadcast sends nothing and term_controller only releases.
  send_command_to_registred_servers(controller.get(), CONTROL_RUN);
  term_controller(controller.release());
  EXPECT_FALSE(server.wait_for_commands(1, 100ms));
}

TEST(Controller, ServerRegisteredTwiceReceivesEachCommandTwice) {
  FakeServer a, b;
  ControllerPtr controller = make_controller({&a, &b, &a});
  EXPECT_EQ(controller->servers_number, 3);
  std::vector<QuvServer *> listed;
  for (QuvNode *node = controller->servers; node; node = node->next_node)
    listed.push_back(static_cast<QuvServer *>(node->data));
  EXPECT_EQ(listed, (std::vector<QuvServer *>{a.server(), b.server(), a.server()}));

  // Any int32 goes out; both acknowledgements of a are read.
  send_command_to_registred_servers(controller.get(), 42);
  EXPECT_EQ(a.codes(), (Codes{42, 42}));
  EXPECT_EQ(b.codes(), (Codes{42}));
  term_controller(controller.release());
  EXPECT_EQ(a.codes(), (Codes{42, 42, CONTROL_TERMINATE, CONTROL_TERMINATE}));
  EXPECT_EQ(b.codes(), (Codes{42, CONTROL_TERMINATE}));
  expect_answers_taken(a);
  expect_answers_taken(b);
}

// A server that cannot answer in front of two that can: the others get the command at once,
// since every command is sent before the first acknowledgement is awaited.
struct OddServerCase {
  const char *name;
  FakeReply reply;
  long long min_step_ms;  // what the odd server costs the step at least
  long long max_step_ms;  // and at most
};
void PrintTo(const OddServerCase &c, std::ostream *out) { *out << c.name; }

class OddServerFirst : public ::testing::TestWithParam<OddServerCase> {};

TEST_P(OddServerFirst, OthersAreServedAtOnce) {
  const OddServerCase &param = GetParam();
  FakeServer odd(param.reply), a, b;
  ControllerPtr controller = make_controller({&odd, &a, &b});
  const auto before = Clock::now();
  step_controller(controller.get());
  const long long step_ms = ms_between(before, Clock::now());
  EXPECT_GE(step_ms, param.min_step_ms);
  EXPECT_LE(step_ms, param.max_step_ms);
  for (FakeServer *served : {&a, &b}) {
    ASSERT_EQ(served->codes(), (Codes{CONTROL_RUN}));
    EXPECT_LT(ms_between(before, served->commands()[0].arrived), kFrameWaitMs);
    expect_answers_taken(*served);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Controller, OddServerFirst,
    ::testing::Values(
        // One frame wait for its acknowledgement, no more.
        OddServerCase{"silent", FakeReply::silent, kFrameWaitMs, kFrameWaitMs + kMarginMs},
        // A closed connection fails at once.
        OddServerCase{"closed", FakeReply::closed, 0, kFrameWaitMs - kMarginMs}),
    [](const ::testing::TestParamInfo<OddServerCase> &info) { return info.param.name; });

TEST(Controller, SendsInRegistrationOrder) {
  // The send to the blocked server waits out the frame wait: what is registered before it
  // gets the command first, what is registered after it one frame wait later.
  FakeServer a, blocked(FakeReply::blocked), b;
  ControllerPtr controller = make_controller({&a, &blocked, &b});
  const auto before = Clock::now();
  step_controller(controller.get());
  ASSERT_EQ(a.codes(), (Codes{CONTROL_RUN}));
  ASSERT_EQ(b.codes(), (Codes{CONTROL_RUN}));
  EXPECT_LT(ms_between(before, a.commands()[0].arrived), kFrameWaitMs);
  EXPECT_GE(ms_between(before, b.commands()[0].arrived), kFrameWaitMs);
  expect_answers_taken(a);
  expect_answers_taken(b);
}

TEST(Controller, PausesTwoSecondsAfterTheLastStepAndNextStepResumes) {
  FakeServer a, b;
  ControllerPtr controller = make_controller({&a, &b});
  step_controller(controller.get());
  EXPECT_EQ(*controller->step_counter, 1);
  EXPECT_NE(controller->pause_thread, nullptr);
  for (FakeServer *server : {&a, &b}) ASSERT_EQ(server->codes(), (Codes{CONTROL_RUN}));
  // Steps every 10 ms send nothing.
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(10ms);
    step_controller(controller.get());
  }
  const auto last_step = Clock::now();
  step_controller(controller.get());
  const auto last_step_done = Clock::now();

  for (FakeServer *server : {&a, &b}) {
    ASSERT_TRUE(server->wait_for_commands(2));
    ASSERT_EQ(server->codes(), (Codes{CONTROL_RUN, CONTROL_PAUSE}));
    const auto paused = server->commands()[1].arrived;
    EXPECT_GE(ms_between(last_step, paused), kQuietMs);
    EXPECT_LE(ms_between(last_step_done, paused), kQuietMs + 50 + kMarginMs);
  }

  // Steps while the pause is being broadcast only count; the first step after the pause
  // thread has ended resumes, and a new pause thread pauses again.
  const auto resume_deadline = Clock::now() + 5s;
  // Taken before each step: the new pause thread starts inside the step that resumes.
  auto resuming_step = Clock::now();
  while (a.codes().size() < 3 && Clock::now() < resume_deadline) {
    std::this_thread::sleep_for(10ms);
    resuming_step = Clock::now();
    step_controller(controller.get());
  }
  EXPECT_NE(controller->pause_thread, nullptr);
  for (FakeServer *server : {&a, &b})
    EXPECT_EQ(server->codes(), (Codes{CONTROL_RUN, CONTROL_PAUSE, CONTROL_RUN}));
  for (FakeServer *server : {&a, &b}) {
    ASSERT_TRUE(server->wait_for_commands(4));
    EXPECT_GE(ms_between(resuming_step, server->commands()[3].arrived), kQuietMs);
  }
  // The pause thread has ended: terminating waits for nothing.
  const auto before_term = Clock::now();
  term_controller(controller.release());
  EXPECT_LT(ms_between(before_term, Clock::now()), kFrameWaitMs);
  for (FakeServer *server : {&a, &b}) {
    EXPECT_EQ(server->codes(),
              (Codes{CONTROL_RUN, CONTROL_PAUSE, CONTROL_RUN, CONTROL_PAUSE, CONTROL_TERMINATE}));
    expect_answers_taken(*server);
  }
}

// Servers registered while the pause thread walks the list: the walk sees each new node
// whole or not at all (the release store of register_server against the walk's acquire
// loads; ThreadSanitizer, in the tsan preset, reports a plain access on either side), and
// a server that the walk's sends did not reach is not asked for an acknowledgement.
TEST(Controller, ServersRegisteredDuringAPauseBroadcast) {
  // The first server's acknowledgement comes 600 ms late (within the frame wait): the walk
  // of acknowledgements is waiting for it when the others are registered, or, on a busy
  // machine, the walk of sends has not yet looked past the first server and sends the pause
  // to them too. Either way each server is asked for an answer to what it was sent, and
  // nothing else.
  FakeServer slow(FakeReply::ack, 600ms), late_a, late_b;
  ControllerPtr controller = make_controller({&slow});
  step_controller(controller.get());
  ASSERT_TRUE(slow.wait_for_commands(2, 10s));  // RUN, then PAUSE after the quiet period
  EXPECT_EQ(register_server(controller.get(), late_a.server()), 1);
  EXPECT_EQ(register_server(controller.get(), late_b.server()), 1);
  if (slow.acks_sent() > 1) GTEST_SKIP() << "a loaded machine let the pause broadcast end first";
  term_controller(controller.release());
  EXPECT_EQ(slow.codes(), (Codes{CONTROL_RUN, CONTROL_PAUSE, CONTROL_TERMINATE}));
  const Codes paused_too{CONTROL_PAUSE, CONTROL_TERMINATE};
  for (FakeServer *late : {&late_a, &late_b}) {
    const Codes codes = late->codes();
    EXPECT_TRUE(codes == Codes{CONTROL_TERMINATE} || codes == paused_too);
  }
  // The send walk reaches the second late server only through the first.
  if (late_b.codes() == paused_too) {
    EXPECT_EQ(late_a.codes(), paused_too);
  }
  for (FakeServer *server : {&slow, &late_a, &late_b}) expect_answers_taken(*server);
}

TEST(Controller, StepsAtMost1950MsApartNeverPause) {
  FakeServer a;
  ControllerPtr controller = make_controller({&a});
  auto previous = Clock::now();
  step_controller(controller.get());
  for (auto gap : {1000ms, 1900ms}) {
    std::this_thread::sleep_until(previous + gap);
    const auto now = Clock::now();
    step_controller(controller.get());
    // A machine too loaded to keep the gap proves nothing about it.
    const long long kept_ms = ms_between(previous, Clock::now());
    if (kept_ms > 1950) {
      GTEST_SKIP() << "the machine stretched a " << gap.count() << " ms gap between steps to "
                   << kept_ms << " ms";
    }
    EXPECT_EQ(a.codes(), (Codes{CONTROL_RUN}));
    previous = now;
  }
  // The release must come within the quiet period of the last step too.
  const long long to_free_ms = ms_between(previous, Clock::now());
  if (to_free_ms > 1950) {
    GTEST_SKIP() << "the machine let " << to_free_ms << " ms pass between the last step and"
                 << " the release";
  }
  free_controller(controller.release());
  EXPECT_EQ(a.codes(), (Codes{CONTROL_RUN}));
}

TEST(Controller, CounterWrapsFrom2000To0) {
  ControllerPtr controller(new_controller());
  for (int i = 0; i < 2000; ++i) step_controller(controller.get());
  EXPECT_EQ(*controller->step_counter, 2000);
  step_controller(controller.get());
  EXPECT_EQ(*controller->step_counter, 0);
  step_controller(controller.get());
  EXPECT_EQ(*controller->step_counter, 1);
}

// The release wakes the pause thread in its watch: no waiting out the quiet period.
constexpr long long kPromptEndMs = 50;

TEST(Controller, FreeSoonAfterAStepReturnsAtOnceAndSendsNoPause) {
  FakeServer a;
  ControllerPtr controller = make_controller({&a});
  step_controller(controller.get());
  std::this_thread::sleep_for(100ms);
  const auto before_free = Clock::now();
  free_controller(controller.release());
  EXPECT_LE(ms_between(before_free, Clock::now()), kPromptEndMs + kMarginMs);
  // Nothing more arrives later either: the pause thread is gone.
  EXPECT_FALSE(a.wait_for_commands(2, std::chrono::milliseconds(kQuietMs + kMarginMs)));
  EXPECT_EQ(a.codes(), (Codes{CONTROL_RUN}));
  expect_answers_taken(a);
  // The control connection stays open for its owner.
  EXPECT_EQ(send_control(a.server()->ctl_sockfd, CONTROL_RUN), 1);
  EXPECT_EQ(receive_ack(a.server()->ctl_sockfd), 1);
}

TEST(Controller, TerminateReturnsRightAfterTheLastAcknowledgement) {
  FakeServer a, b;
  ControllerPtr controller = make_controller({&a, &b});
  step_controller(controller.get());
  const auto before_terminate = Clock::now();
  term_controller(controller.release());
  EXPECT_LE(ms_between(before_terminate, Clock::now()), kPromptEndMs + kMarginMs);
  for (FakeServer *server : {&a, &b}) {
    EXPECT_EQ(server->codes(), (Codes{CONTROL_RUN, CONTROL_TERMINATE}));
    expect_answers_taken(*server);
  }
}

// term_controller while a pause broadcast is due: the broadcasts take turns, every server gets
// CONTROL_TERMINATE once with its acknowledgement read, and no PAUSE follows the TERMINATE.
struct TerminateCase {
  const char *name;
  bool after_pause_arrived;  // called once the pause reached the slow server (the pause
                             // broadcast waits on its acknowledgement); else 1700 ms after the
                             // step returned, when the pause thread started, so that the
                             // terminate broadcast (600 ms) spans the end of the quiet period
};
void PrintTo(const TerminateCase &c, std::ostream *out) { *out << c.name; }

class TerminateWhilePauseIsDue : public ::testing::TestWithParam<TerminateCase> {};

TEST_P(TerminateWhilePauseIsDue, EveryServerIsTerminated) {
  FakeServer slow(FakeReply::ack, 600ms), b;
  ControllerPtr controller = make_controller({&slow, &b});
  step_controller(controller.get());  // 600 ms: the slow server's acknowledgement
  const auto stepped = Clock::now();
  if (GetParam().after_pause_arrived) {
    ASSERT_TRUE(slow.wait_for_commands(2));
  } else {
    std::this_thread::sleep_until(stepped + 1700ms);
  }
  term_controller(controller.release());
  for (FakeServer *server : {&slow, &b}) {
    const Codes codes = server->codes();
    const Codes terminated{CONTROL_RUN, CONTROL_TERMINATE};
    const Codes paused_then_terminated{CONTROL_RUN, CONTROL_PAUSE, CONTROL_TERMINATE};
    if (GetParam().after_pause_arrived) {
      EXPECT_EQ(codes, paused_then_terminated);
    } else {  // a loaded machine may let the pause go first
      EXPECT_TRUE(codes == terminated || codes == paused_then_terminated) << codes.size();
    }
    expect_answers_taken(*server);
  }
}

INSTANTIATE_TEST_SUITE_P(Controller, TerminateWhilePauseIsDue,
                         ::testing::Values(TerminateCase{"during_pause_broadcast", true},
                                           TerminateCase{"across_quiet_period_end", false}),
                         [](const ::testing::TestParamInfo<TerminateCase> &info) {
                           return info.param.name;
                         });

TEST(Controller, RefusedPauseThreadShowsABoxAndTheNextStepTriesAgain) {
  const quv::test::BoxRun run = quv::test::run_answering_boxes(
      [] {
        FakeServer a;
        ControllerPtr controller = make_controller({&a});
        refused_thread_starts.store(2);
        // Each refused start leaves no pause thread, so the next step runs the servers again.
        for (int refused = 1; refused <= 2; ++refused) {
          step_controller(controller.get());
          EXPECT_EQ(controller->pause_thread, nullptr);
          EXPECT_EQ(a.codes().size(), static_cast<std::size_t>(refused));
        }
        step_controller(controller.get());
        EXPECT_NE(controller->pause_thread, nullptr);
        EXPECT_EQ(a.codes(), (Codes{CONTROL_RUN, CONTROL_RUN, CONTROL_RUN}));
        step_controller(controller.get());
        EXPECT_EQ(a.codes().size(), 3u);
        expect_answers_taken(a);
        return 1;
      },
      quv::test::BoxAnswer::ok);
  EXPECT_EQ(run.body_result, 1);
  const std::string box = "Quvarion Message\nCan't create thread for QuvController.\n";
  if (run.presenter_available) {
    EXPECT_EQ(run.shown, box + box);
  }
}

}  // namespace
