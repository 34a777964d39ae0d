// The fault table: what a misbehaving peer or a busy host does to a run, and what the library
// must do about it. Each case checks the result, the last-error code and a bound in time. A
// peer here is a scripted one on a real loopback connection: it sends part of a frame and
// stalls, closes mid-frame, sends frames the receiver did not ask for, records at times that
// are not finite, short error frames, or floods a data line. Cases that wait out the 5 s stall
// bound are separate tests, so that CTest runs them side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "quv/control.h"
#include "quv/data.h"
#include "quv/dataline.h"
#include "quv/error.h"
#include "quv/network.h"
#include "support/controller.h"
#include "support/loopback.h"
#include "support/network_peer.h"
#include "support/records.h"
#include "support/time_bounds.h"

namespace {

// The loopback fixtures, records and bounds of the test support library.
using namespace quv::test;

// Sanitizer builds run several times slower, and so does the Windows build under Wine, where
// every socket call goes through the Wine server; the bounds on throughput widen with them.
// The flood of records is smaller there: under Wine a data line takes in about 1500 records a
// second, whatever the list's length.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long long kSlowdown = 4;
constexpr int kFloodRecords = 100000;
#elif defined(_WIN32)
constexpr long long kSlowdown = 10;
constexpr int kFloodRecords = 10000;
#else
constexpr long long kSlowdown = 1;
constexpr int kFloodRecords = 100000;
#endif

std::string case_name(const char *name) { return name; }

Bytes first_bytes(const Bytes &bytes, std::size_t count) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

// --- Every receiver on a begun frame that stalls ------------------------------------------

struct StallCase {
  const char *name;
  std::function<int(int)> receive;
  Bytes frame;       // a whole frame this receiver accepts
  std::size_t sent;  // how much of it comes before the peer stalls
};

void PrintTo(const StallCase &c, std::ostream *out) { *out << c.name; }

int receive_one_integer(int sockfd, int blocking) {
  Record record = make_record(1, "integer");
  return receive_data_internal(sockfd, record.get(), blocking);
}

int receive_into_frame(int sockfd, bool blocking) {
  QuvFrame *frame = new_frame();
  const int length =
      blocking ? receive_frame_blocking(sockfd, frame) : receive_frame(sockfd, frame);
  free_frame(frame);
  return length == -1 ? 0 : 1;
}

std::vector<StallCase> stall_cases() {
  const Bytes data = concat({le32({28, FRAME_DATA}), le_double(1.0), le_double(0.0), le32({3})});
  return {
      {"AckAfterFourHeaderBytes", [](int s) { return receive_ack(s); }, le32({8, FRAME_ACK}), 4},
      {"ControlInItsPayload",
       [](int s) {
         int command = 0;
         return receive_control(s, &command);
       },
       le32({12, FRAME_CONTROL, 1}), 10},
      {"SimulationAfterSixHeaderBytes",
       [](int s) {
         char text[QUV_FRAME_PAYLOAD_SIZE];
         return receive_simulation(s, text);
       },
       text_frame("room"), 6},
      {"DataInItsPayload", [](int s) { return receive_one_integer(s, 0); }, data, 20},
      {"DataBlockingAfterOneByte", [](int s) { return receive_one_integer(s, 1); }, data, 1},
      {"FrameInItsPayload", [](int s) { return receive_into_frame(s, false); }, data, 9},
      {"FrameBlockingAfterTheHeader", [](int s) { return receive_into_frame(s, true); }, data, 8},
  };
}

class StalledFrame : public ::testing::TestWithParam<StallCase> {};

TEST_P(StalledFrame, IsALostConnectionWithinTheStallBound) {
  SocketPair pair;
  init_get_last_error();
  const StallCase &c = GetParam();
  ASSERT_TRUE(write_all(pair.remote, first_bytes(c.frame, c.sent)));
  Stopwatch watch;
  EXPECT_EQ(c.receive(pair.local), 0);
  EXPECT_GE(watch.elapsed_ms(), kStallLowMs);
  EXPECT_LT(watch.elapsed_ms(), kStallHighMs);
  EXPECT_EQ(get_last_error(), QUV_DATA_CONNECTION_LOST);
  // The connection is shut down: the rest of the frame and a whole one after it are never read
  // as frames, and the read fails at once instead of waiting.
  write_all(pair.remote,
            concat({Bytes(c.frame.begin() + static_cast<std::ptrdiff_t>(c.sent), c.frame.end()),
                    c.frame}));
  Stopwatch again;
  EXPECT_EQ(c.receive(pair.local), 0);
  EXPECT_LT(again.elapsed_ms(), kAtOnceBeforeFrameWaitMs);
  init_get_last_error();
}

INSTANTIATE_TEST_SUITE_P(EveryReceiver, StalledFrame, ::testing::ValuesIn(stall_cases()),
                         [](const auto &info) { return case_name(info.param.name); });

// --- Every receiver on a frame whose bytes trickle in -------------------------------------

// A byte every 400 ms: each byte comes well within any bound between two bytes, and the whole
// frame would take far longer than its 5 s.
constexpr auto kTricklePause = std::chrono::milliseconds(400);

struct TrickleCase {
  const char *name;
  std::function<int(int)> receive;
  Bytes frame;  // a whole frame, trickled one byte at a time
};

void PrintTo(const TrickleCase &c, std::ostream *out) { *out << c.name; }

std::vector<TrickleCase> trickle_cases() {
  return {
      // 264 bytes: 105 s at this pace.
      {"AckMeetingAFullDataFrame", [](int s) { return receive_ack(s); },
       concat({le32({264, FRAME_DATA}), Bytes(256, 1)})},
      {"Data", [](int s) { return receive_one_integer(s, 0); },
       concat({le32({28, FRAME_DATA}), le_double(1.0), le_double(0.0), le32({3})})},
      {"DataBlocking", [](int s) { return receive_one_integer(s, 1); },
       concat({le32({28, FRAME_DATA}), le_double(1.0), le_double(0.0), le32({3})})},
  };
}

class TrickledFrame : public ::testing::TestWithParam<TrickleCase> {};

TEST_P(TrickledFrame, IsALostConnectionWithinTheFrameTimeOfItsFirstByte) {
  SocketPair pair;
  init_get_last_error();
  Stopwatch watch;  // the writer sends the first byte at once
  PacedWriter writer(pair.remote, GetParam().frame, 1, kTricklePause);
  EXPECT_EQ(GetParam().receive(pair.local), 0);
  EXPECT_GE(watch.elapsed_ms(), kStallLowMs);
  EXPECT_LT(watch.elapsed_ms(), kStallMs + kFaultMarginMs);
  EXPECT_EQ(get_last_error(), QUV_DATA_CONNECTION_LOST);
  pair.close_local();  // ends the writer: its next bytes find no connection
  writer.finish();
  init_get_last_error();
}

INSTANTIATE_TEST_SUITE_P(EveryReceiver, TrickledFrame, ::testing::ValuesIn(trickle_cases()),
                         [](const auto &info) { return case_name(info.param.name); });

// Whether the line holds a record at time within timeout_ms. It asks the way a host that does
// not look up would, without taking the socket: a short poll of the list's newest time.
bool arrives_within(QuvDataline *line, double time, long long timeout_ms) {
  Stopwatch watch;
  while (!dataline_contains_data_at_time(line, time)) {
    if (watch.elapsed_ms() > timeout_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// --- A data line: stalls, closes mid-frame, foreign frames, times that are not finite -----

constexpr const char *kTypes = "integer,dreal";

class Line {
 public:
  Line() {
    init_get_last_error();
    line_ = new_dataline(2, kTypes);
    if (!line_ || init_dataline(line_, pair.local) != 1) ADD_FAILURE() << "no data line";
  }
  ~Line() {
    free_dataline(line_);
    init_get_last_error();
  }
  Line(const Line &) = delete;
  Line &operator=(const Line &) = delete;
  QuvDataline *get() { return line_; }
  // Waits without a limit for the line to stop: a lookup of a time that never comes returns
  // only then.
  void wait_for_stop() {
    Record scratch = make_record(2, kTypes);
    EXPECT_EQ(get_data_at_time(line_, 1e12, -1, scratch.get()), 0);
  }
  bool stopped() { return get_dataline_stopped(line_) == 1; }
  // The record at time, looked up with a time-out of one second; -1 when it is not found.
  int value_at(double time) {
    Record record = make_record(2, kTypes);
    if (get_data_at_time(line_, time, 1000, record.get()) != 1) return -1;
    return get_integer(record.get(), 0);
  }
  // The times of the records the line holds, in order, as a host sees them: read from the
  // line's dump, one "[TIME, VALIDITY] ...," line per record.
  std::vector<double> times() {
    std::vector<char> text(1 << 16);
    while (format_dataline(text.data(), static_cast<int>(text.size()) - 1, line_) < 0)
      text.resize(text.size() * 2);
    std::vector<double> result;
    for (const char *record = std::strchr(text.data(), '['); record;
         record = std::strchr(record + 1, '['))
      result.push_back(std::strtod(record + 1, nullptr));
    return result;
  }

  SocketPair pair;

 private:
  QuvDataline *line_ = nullptr;
};

TEST(DatalineFault, BegunFrameThatStallsStopsTheLineWithinTheStallBound) {
  Line line;
  ASSERT_TRUE(write_all(line.pair.remote,
                        concat({data_frame(1.0, 1), first_bytes(data_frame(2.0, 2), 12)})));
  Stopwatch watch;
  line.wait_for_stop();
  EXPECT_GE(watch.elapsed_ms(), kStallLowMs);
  EXPECT_LT(watch.elapsed_ms(), kStallHighMs);
  EXPECT_TRUE(line.stopped());
  EXPECT_EQ(get_last_error(), QUV_DATA_CONNECTION_LOST);
  EXPECT_EQ(line.value_at(1.0), 1);  // what came whole stays
}

struct CloseCase {
  const char *name;
  bool data_line;    // the reader is a data line, else receive_data
  std::size_t sent;  // bytes of the 36-byte data frame before the close
};

void PrintTo(const CloseCase &c, std::ostream *out) { *out << c.name; }

class PeerClosesMidFrame : public ::testing::TestWithParam<CloseCase> {};

TEST_P(PeerClosesMidFrame, IsALostConnectionAtOnce) {
  const CloseCase &c = GetParam();
  const Bytes partial = first_bytes(data_frame(2.0, 2), c.sent);
  if (c.data_line) {
    Line line;
    ASSERT_TRUE(write_all(line.pair.remote, concat({data_frame(1.0, 1), partial})));
    line.pair.close_remote();
    Stopwatch watch;
    line.wait_for_stop();
    EXPECT_LT(watch.elapsed_ms(), kAtOnceBeforeFrameWaitMs);
    EXPECT_EQ(get_last_error(), QUV_DATA_CONNECTION_LOST);
    EXPECT_EQ(line.times(), std::vector<double>{1.0});
  } else {
    SocketPair pair;
    init_get_last_error();
    ASSERT_TRUE(write_all(pair.remote, partial));
    pair.close_remote();
    Record record = make_record(2, kTypes);
    Stopwatch watch;
    EXPECT_EQ(receive_data(pair.local, record.get()), 0);
    EXPECT_LT(watch.elapsed_ms(), kAtOnceBeforeFrameWaitMs);
    EXPECT_EQ(get_last_error(), QUV_DATA_CONNECTION_LOST);
    init_get_last_error();
  }
}

INSTANTIATE_TEST_SUITE_P(Fault, PeerClosesMidFrame,
                         ::testing::Values(CloseCase{"ReceiverMidHeader", false, 5},
                                           CloseCase{"ReceiverMidPayload", false, 20},
                                           CloseCase{"DatalineMidHeader", true, 5},
                                           CloseCase{"DatalineMidPayload", true, 20}),
                         [](const auto &info) { return case_name(info.param.name); });

struct TimeCase {
  const char *name;
  double time;
};

void PrintTo(const TimeCase &c, std::ostream *out) { *out << c.name; }

class RecordTimeNotFinite : public ::testing::TestWithParam<TimeCase> {};

TEST_P(RecordTimeNotFinite, IsDroppedAndLaterRecordsStillArrive) {
  Line line;
  ASSERT_TRUE(
      write_all(line.pair.remote, concat({data_frame(1.0, 1), data_frame(GetParam().time, 7),
                                          data_frame(2.0, 2), data_frame(3.0, 3)})));
  ASSERT_TRUE(arrives_within(line.get(), 3.0, 1000));
  EXPECT_EQ(line.times(), (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_EQ(line.value_at(1.0), 1);
  EXPECT_EQ(line.value_at(3.0), 3);
  EXPECT_FALSE(line.stopped());
  EXPECT_EQ(get_last_error(), QUV_NO_ERROR);
}

INSTANTIATE_TEST_SUITE_P(
    Fault, RecordTimeNotFinite,
    ::testing::Values(TimeCase{"PlusInfinity", std::numeric_limits<double>::infinity()},
                      TimeCase{"NotANumber", std::numeric_limits<double>::quiet_NaN()},
                      TimeCase{"MinusInfinity", -std::numeric_limits<double>::infinity()}),
    [](const auto &info) { return case_name(info.param.name); });

// --- An error frame shorter than 12 bytes -------------------------------------------------

class ShortErrorFrame : public ::testing::TestWithParam<int> {};

TEST_P(ShortErrorFrame, CarriesZeroForItsMissingBytes) {
  const int length = GetParam();
  // The code bytes that come: 05, 06, 07 in turn; the rest of the code is zero.
  Bytes error = le32({length, FRAME_ERROR});
  std::int32_t expected = 0;
  for (int i = 0; i < length - 8; ++i) {
    error.push_back(static_cast<std::uint8_t>(5 + i));
    expected |= (5 + i) << (8 * i);
  }
  // Each time a frame with other bytes where the code would be comes first.
  const Bytes earlier = le32({12, FRAME_CONTROL, 0x7F7F7F7F});
  SocketPair pair;
  init_get_last_error();
  ASSERT_TRUE(write_all(pair.remote, concat({earlier, error, earlier, error})));
  QuvFrame *frame = new_frame();
  EXPECT_EQ(receive_frame(pair.local, frame), 12);
  EXPECT_EQ(receive_frame(pair.local, frame), length);
  EXPECT_EQ(get_last_error(), expected) << "through receive_frame into the same frame";
  free_frame(frame);
  int command = 0;
  EXPECT_EQ(receive_control(pair.local, &command), 1);
  init_get_last_error();
  EXPECT_EQ(receive_ack(pair.local), 0);
  EXPECT_EQ(get_last_error(), expected) << "through receive_ack";

  // Time 1.1 puts non-zero bytes (9A 99 99) where the code's missing bytes would be.
  Line line;
  ASSERT_TRUE(write_all(line.pair.remote, concat({data_frame(1.1, 0x7F7F7F7F), error})));
  line.wait_for_stop();
  EXPECT_EQ(get_last_error(), expected) << "through a data line";
}

INSTANTIATE_TEST_SUITE_P(Fault, ShortErrorFrame, ::testing::Values(9, 10, 11),
                         [](const auto &info) { return "Length" + std::to_string(info.param); });

// --- A busy host: dumps in a loop, a line nobody looks up ---------------------------------

// Frames of records at times 1, 2, ... count, written by a thread of their own.
class RecordStream {
 public:
  RecordStream(int sockfd, int count) {
    Bytes bytes;
    bytes.reserve(static_cast<std::size_t>(count) * 36);
    for (int i = 1; i <= count; ++i) {
      const Bytes frame = data_frame(i, i);
      bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    thread_ = std::thread([sockfd, all = std::move(bytes)] { write_all(sockfd, all); });
  }
  ~RecordStream() { thread_.join(); }
  RecordStream(const RecordStream &) = delete;
  RecordStream &operator=(const RecordStream &) = delete;

 private:
  std::thread thread_;
};

TEST(BusyHost, RecordsArriveWhileDumpsRunInALoop) {
  constexpr int kRecords = 2000;
  Line line;
  std::atomic<bool> done{false};
  std::atomic<long> dumps{0};
  std::vector<std::thread> dumpers;
  for (int i = 0; i < 2; ++i)
    dumpers.emplace_back([&] {
      std::vector<char> text(1 << 20);
      while (!done.load()) {
        format_dataline(text.data(), static_cast<int>(text.size()) - 1, line.get());
        ++dumps;
      }
    });
  Stopwatch watch;
  {
    RecordStream stream(line.pair.remote, kRecords);
    EXPECT_TRUE(arrives_within(line.get(), kRecords, 5000 * kSlowdown));
  }
  const long long took_ms = watch.elapsed_ms();
  done.store(true);
  for (std::thread &dumper : dumpers) dumper.join();
  EXPECT_LT(took_ms, 2000 * kSlowdown) << dumps.load() << " dumps ran meanwhile";
  EXPECT_GT(dumps.load(), 0);
  EXPECT_EQ(line.times().size(), static_cast<std::size_t>(kRecords));
  EXPECT_EQ(get_last_error(), QUV_NO_ERROR);
}

TEST(BusyHost, FloodOfRecordsToALineNobodyLooksUpIsTakenInAtOnce) {
  constexpr int kRecords = kFloodRecords;
  constexpr int kTenth = kRecords / 10;
  Line line;
  Stopwatch watch;
  long long first_tenth_ms = 0, nine_tenths_ms = 0;
  {
    RecordStream stream(line.pair.remote, kRecords);
    EXPECT_TRUE(arrives_within(line.get(), kTenth, 10000 * kSlowdown));
    first_tenth_ms = watch.elapsed_ms();
    EXPECT_TRUE(arrives_within(line.get(), kRecords - kTenth, 10000 * kSlowdown));
    nine_tenths_ms = watch.elapsed_ms();
    EXPECT_TRUE(arrives_within(line.get(), kRecords, 10000 * kSlowdown));
  }
  const long long all_ms = watch.elapsed_ms();
  EXPECT_LT(all_ms, 3000 * kSlowdown);
  // Appends that walked the list would make the last tenth about 19 times as slow as the first.
  EXPECT_LT(all_ms - nine_tenths_ms, 3 * first_tenth_ms + 100)
      << "first tenth " << first_tenth_ms << " ms, last tenth " << all_ms - nine_tenths_ms << " ms";
  const std::vector<double> times = line.times();
  ASSERT_EQ(times.size(), static_cast<std::size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) ASSERT_EQ(times[static_cast<std::size_t>(i)], i + 1.0);
}

// --- Controller: a server that stalls, closes or never answers -----------------------------

enum class Answer {
  ack,               // a whole acknowledgement
  first_four_bytes,  // 4 bytes of it, then nothing
  trickle,           // a byte of it every 1.5 s: 10.5 s for the whole
  close,             // closes its end instead of answering
  none,              // reads the command and says nothing
};

// The component at the far end of a control connection: it reads each 12-byte control frame
// and answers the first `whole_answers` of them in full, the rest as `answer` says.
class ScriptedServer {
 public:
  explicit ScriptedServer(Answer answer, int whole_answers = 0)
      : answer_(answer), whole_answers_(whole_answers) {
    server_.sockfd = server_.in_sockfd = server_.out_sockfd = -1;
    server_.ctl_sockfd = pair_.local;
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stop_.store(true);
    thread_.join();
  }
  ScriptedServer(const ScriptedServer &) = delete;
  ScriptedServer &operator=(const ScriptedServer &) = delete;
  QuvServer *server() { return &server_; }
  int commands() const { return commands_.load(); }
  // Whether the controller read everything this server sent.
  bool answers_taken() const { return !readable_within(pair_.local, 0); }

 private:
  void serve() {
    while (!stop_.load()) {
      if (!readable_within(pair_.remote, 20)) continue;
      if (read_exactly(pair_.remote, 12, 2000).size() < 12) return;  // shut down or closed
      const int count = ++commands_;
      switch (count <= whole_answers_ ? Answer::ack : answer_) {
        case Answer::ack:
          write_all(pair_.remote, le32({8, FRAME_ACK}));
          break;
        case Answer::first_four_bytes:
          write_all(pair_.remote, le32({8}));
          break;
        case Answer::trickle:
          trickle(le32({8, FRAME_ACK}));
          break;
        case Answer::close:
          pair_.close_remote();
          return;
        case Answer::none:
          break;
      }
    }
  }

  // Ends early when the test ends or the connection is gone.
  void trickle(const Bytes &answer) {
    for (std::uint8_t byte : answer) {
      if (stop_.load() || !write_all(pair_.remote, &byte, 1)) return;
      for (int slept = 0; slept < 1500 && !stop_.load(); slept += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  Answer answer_;
  int whole_answers_;
  SocketPair pair_;
  QuvServer server_{};
  std::atomic<int> commands_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct BroadcastCase {
  const char *name;
  Answer middle;  // how the second of three servers answers
  long long low_ms, high_ms;
  int code;
};

void PrintTo(const BroadcastCase &c, std::ostream *out) { *out << c.name; }

class BroadcastPastAnOddServer : public ::testing::TestWithParam<BroadcastCase> {};

TEST_P(BroadcastPastAnOddServer, ReturnsInTimeAndServesTheOthers) {
  const BroadcastCase &c = GetParam();
  ScriptedServer first(Answer::ack);
  ScriptedServer odd(c.middle);
  ScriptedServer last(Answer::ack);
  ControllerPtr controller(new_controller());
  for (ScriptedServer *server : {&first, &odd, &last})
    ASSERT_EQ(register_server(controller.get(), server->server()), 1);
  init_get_last_error();
  Stopwatch watch;
  send_command_to_registred_servers(controller.get(), CONTROL_PAUSE);
  EXPECT_GE(watch.elapsed_ms(), c.low_ms);
  EXPECT_LT(watch.elapsed_ms(), c.high_ms);
  EXPECT_EQ(get_last_error(), c.code);
  for (ScriptedServer *server : {&first, &odd, &last}) EXPECT_EQ(server->commands(), 1);
  EXPECT_TRUE(first.answers_taken());
  EXPECT_TRUE(last.answers_taken());
  controller.reset();
  init_get_last_error();
}

INSTANTIATE_TEST_SUITE_P(
    Fault, BroadcastPastAnOddServer,
    ::testing::Values(BroadcastCase{"AckCutAfterFourBytes", Answer::first_four_bytes, kStallLowMs,
                                    kStallHighMs, QUV_DATA_CONNECTION_LOST},
                      BroadcastCase{"DisconnectsDuringTheBroadcast", Answer::close, 0,
                                    kAtOnceBeforeFrameWaitMs, QUV_DATA_CONNECTION_LOST},
                      BroadcastCase{"NeverAcknowledges", Answer::none, kFrameWaitLowMs,
                                    kFrameWaitHighMs, QUV_NO_ERROR}),
    [](const auto &info) { return case_name(info.param.name); });

// An acknowledgement that stalls after 4 bytes, of the step's run broadcast or of the pause
// broadcast that falls due 2 s after the step: the call waiting on it returns within the stall
// bound and reports the connection lost.
struct AckStallCase {
  const char *name;
  bool pause_stalls;  // the run is answered and the pause stalls; else the run stalls
};

void PrintTo(const AckStallCase &c, std::ostream *out) { *out << c.name; }

class AcknowledgementStalls : public ::testing::TestWithParam<AckStallCase> {};

TEST_P(AcknowledgementStalls, CallWaitingOnItReturnsWithinTheBound) {
  const AckStallCase &c = GetParam();
  ScriptedServer server(Answer::first_four_bytes, c.pause_stalls ? 1 : 0);
  ControllerPtr controller(new_controller());
  ASSERT_EQ(register_server(controller.get(), server.server()), 1);
  init_get_last_error();
  Stopwatch step;
  step_controller(controller.get());  // the first step broadcasts CONTROL_RUN
  if (c.pause_stalls) {
    ASSERT_EQ(server.commands(), 1);
    // The pause's acknowledgement stalls; the terminate waits behind that broadcast.
    Stopwatch watch;
    while (server.commands() < 2 && watch.elapsed_ms() < 5000)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(server.commands(), 2);
  } else {
    EXPECT_GE(step.elapsed_ms(), kStallLowMs);
    EXPECT_LT(step.elapsed_ms(), kStallHighMs);
    EXPECT_EQ(get_last_error(), QUV_DATA_CONNECTION_LOST);
  }
  Stopwatch terminate;
  // After the stalled run the connection is shut down, so the terminate broadcast fails (at
  // once, or under Wine, which reports a shut-down socket unreadable, after the frame wait),
  // and the release wakes the pause thread instead of waiting out its watch of 2 s.
  term_controller(controller.release());
  EXPECT_LT(terminate.elapsed_ms(), c.pause_stalls ? kStallHighMs : kFrameWaitHighMs);
  if (c.pause_stalls) {
    EXPECT_EQ(get_last_error(), QUV_DATA_CONNECTION_LOST);
  }
  init_get_last_error();
}

INSTANTIATE_TEST_SUITE_P(
    ControllerFault, AcknowledgementStalls,
    ::testing::Values(AckStallCase{"StepReturnsWhenTheRunAcknowledgementStalls", false},
                      AckStallCase{"TerminateReturnsWhileThePauseAcknowledgementStalls", true}),
    [](const auto &info) { return case_name(info.param.name); });

// The acknowledgement's first byte comes at once; the whole of it must follow within 5 s.
TEST(ControllerFault, StepGivesUpOnATrickledRunAcknowledgementAndTerminateOnATrickledOne) {
  ScriptedServer server(Answer::trickle);
  ControllerPtr controller(new_controller());
  ASSERT_EQ(register_server(controller.get(), server.server()), 1);
  init_get_last_error();
  Stopwatch step;
  step_controller(controller.get());
  EXPECT_GE(step.elapsed_ms(), kStallLowMs);
  EXPECT_LT(step.elapsed_ms(), kStallMs + kFaultMarginMs);
  EXPECT_EQ(get_last_error(), QUV_DATA_CONNECTION_LOST);
  controller.reset();

  ScriptedServer answers_the_run(Answer::trickle, 1);
  controller.reset(new_controller());
  ASSERT_EQ(register_server(controller.get(), answers_the_run.server()), 1);
  step_controller(controller.get());
  ASSERT_EQ(answers_the_run.commands(), 1);
  init_get_last_error();
  Stopwatch terminate;
  term_controller(controller.release());
  EXPECT_GE(terminate.elapsed_ms(), kStallLowMs);
  EXPECT_LT(terminate.elapsed_ms(), kStallMs + kFaultMarginMs);
  EXPECT_EQ(get_last_error(), QUV_DATA_CONNECTION_LOST);
  EXPECT_EQ(answers_the_run.commands(), 2);
  init_get_last_error();
}

}  // namespace
