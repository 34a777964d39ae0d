// Data lines against real peers on loopback: a scripted peer that writes raw frames, and a peer
// that sends with the library's own send_data. Timing contracts (250 ms lookup slices, the
// 2000 ms readiness wait) are asserted with bounds that still tell one slice from two.
#include "quv/dataline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "quv/control.h"
#include "quv/data.h"
#include "quv/error.h"
#include "quv/network.h"
#include "support/loopback.h"
#include "support/network_peer.h"
#include "support/records.h"
#include "support/time_bounds.h"

namespace {

using quv::test::Bytes;
using quv::test::concat;
using quv::test::data_frame;
using quv::test::kAtOnceMs;
using quv::test::le32;
using quv::test::le_double;
using quv::test::make_record;
using quv::test::Record;
using quv::test::SocketPair;
using quv::test::Stopwatch;
using quv::test::text_frame;
using quv::test::write_all;
using Clock = std::chrono::steady_clock;

// The waker stops the thread at once: a bound below the 2000 ms readiness wait, which a stop
// without it would wait out.
constexpr long long kStopWithinMs = 1000;
// Timed waits may end a timer tick early on some platforms.
constexpr long long kEarlyMs = 20;
constexpr const char *kTypes = "integer,dreal";

// A record of the line's shape (integer, dreal).
Record line_record() { return make_record(2, kTypes); }

// One that holds what data_frame puts on the wire for the same arguments.
Record line_record(double time, int value, double validity = 0.0) {
  Record record = line_record();
  set_time(record.get(), time);
  set_validity(record.get(), validity);
  set_integer(record.get(), 0, value);
  set_dreal(record.get(), 1, value * 0.5);
  return record;
}

std::int32_t stop_flag(QuvDataline *line) { return get_dataline_stopped(line); }

std::string dump(QuvDataline *line) {
  std::vector<char> text(1 << 18);
  const int length = format_dataline(text.data(), static_cast<int>(text.size()) - 1, line);
  return length < 0 ? std::string() : std::string(text.data(), static_cast<std::size_t>(length));
}

// The times of the records in the line, read from its dump (taken under its lock).
std::vector<double> listed_times(QuvDataline *line) {
  std::vector<double> times;
  const std::string text = dump(line);
  for (std::size_t at = text.find("\n["); at != std::string::npos; at = text.find("\n[", at + 1))
    times.push_back(std::strtod(text.c_str() + at + 2, nullptr));
  return times;
}

class DatalineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init_get_last_error();
    line = new_dataline(2, kTypes);
    ASSERT_NE(line, nullptr);
    ASSERT_EQ(init_dataline(line, pair.local), 1);
  }
  void TearDown() override {
    free_dataline(line);
    init_get_last_error();
  }
  void write(const Bytes &bytes) { ASSERT_TRUE(write_all(pair.remote, bytes)); }
  // Waits, without a limit, for the receiver thread to stop: a lookup of a time that never
  // comes returns only then.
  void wait_for_stop() {
    Record scratch = line_record();
    ASSERT_EQ(get_data_at_time(line, 1e12, -1, scratch.get()), 0);
    ASSERT_EQ(stop_flag(line), 1);
  }

  SocketPair pair;
  QuvDataline *line = nullptr;
};

// --- Time tolerance ------------------------------------------------------------------------

TEST(TimeEquals, ToleranceIsInclusiveAndNanEqualsNothing) {
  struct Case {
    double a, b;
    int equal;
  } const cases[] = {
      {0.0, 1e-9, 1}, {0.0, -1e-9, 1}, {0.0, 2e-9, 0},          {5.0, 5.0, 1},
      {1.0, NAN, 0},  {NAN, NAN, 0},   {-3.0, -3.0 + 5e-10, 1},
  };
  for (const Case &c : cases) EXPECT_EQ(time_equals(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

// --- A line without a running thread ---------------------------------------------------------

TEST(NewDataline, StartsEmptyWithItsOwnTypeList) {
  std::string types = kTypes;
  QuvDataline *line = new_dataline(2, types.c_str());
  ASSERT_NE(line, nullptr);
  types.assign("overwritten");
  EXPECT_STREQ(line->type_list, kTypes);
  EXPECT_EQ(line->count, 2);
  EXPECT_EQ(line->sockfd, 0);
  EXPECT_EQ(line->list, nullptr);
  EXPECT_EQ(line->added_time, -1.0);
  EXPECT_EQ(line->asked_time, -1.0);
  EXPECT_EQ(line->receiver_thread, nullptr);
  EXPECT_EQ(line->list_lock, nullptr);
  EXPECT_EQ(line->arrival_signal, nullptr);
  EXPECT_EQ(line->stop_flag, 0);
  free_dataline(line);
}

TEST(NewDataline, DumpsAs55Characters) {
  QuvDataline *line = new_dataline(2, kTypes);
  char text[64];
  EXPECT_EQ(format_dataline(text, 55, line), 55);
  EXPECT_STREQ(text, "Dataline asked:-1.000000, added:-1.000000 {\n} Dataline.");
  EXPECT_EQ(format_dataline(text, 54, line), -1);
  EXPECT_STREQ(text, "Dataline asked:-1.000000, added:-1.000000 {\n");  // the piece that fitted
  EXPECT_EQ(format_dataline(nullptr, 55, line), -1);
  free_dataline(line);
}

TEST(NewDataline, NullArguments) {
  char text[16];
  EXPECT_EQ(format_dataline(text, 6, nullptr), 6);
  EXPECT_STREQ(text, "(null)");
  EXPECT_EQ(format_dataline(text, 5, nullptr), -1);
  EXPECT_EQ(init_dataline(nullptr, 3), 0);
  EXPECT_EQ(dataline_thread_function(nullptr), 1);
  EXPECT_EQ(dataline_contains_data_at_time(nullptr, 1.0), 0);
  Record record = line_record();
  EXPECT_EQ(get_data_at_time(nullptr, 1.0, -1, record.get()), 0);
  remove_deprecated_data(nullptr);
  free_dataline(nullptr);
}

TEST(NewDataline, NeverStartedAnswersAndReleasesAtOnce) {
  QuvDataline *line = new_dataline(2, kTypes);
  Record record = line_record();
  Stopwatch watch;
  EXPECT_EQ(get_data_at_time(line, 1.0, -1, record.get()), 0);
  EXPECT_EQ(dataline_contains_data_at_time(line, 0.0), 0);
  free_dataline(line);
  EXPECT_LT(watch.elapsed_ms(), kAtOnceMs);
}

// A line filled by hand (no thread), to run the purge and the dump on known lists.
class HandFilledLine {
 public:
  explicit HandFilledLine(const char *types = kTypes, int count = 2)
      : line(new_dataline(count, types)) {}
  ~HandFilledLine() { free_dataline(line); }
  QuvData *add(double time) {
    QuvData *record = new_data(line->count, line->type_list, 1);
    record->time = time;
    QuvNode *node = new_node();
    node->data = record;
    line->list = add_node_last(line->list, node);
    line->added_time = time;
    return record;
  }
  std::vector<double> times() const {
    std::vector<double> times;
    for (QuvNode *node = line->list; node; node = node->next_node)
      times.push_back(static_cast<QuvData *>(node->data)->time);
    return times;
  }
  QuvDataline *line;
};

TEST(Purge, KeepsTheNewestRecordBeforeTheAskedTime) {
  struct Case {
    double asked;
    std::vector<double> kept;
  } const cases[] = {
      {3.5, {3, 4}}, {3.0, {2, 3, 4}},     {0.5, {1, 2, 3, 4}},
      {10.0, {4}},   {-1.0, {1, 2, 3, 4}}, {0.0, {1, 2, 3, 4}},
  };
  for (const Case &c : cases) {
    HandFilledLine hand;
    for (double time : {1.0, 2.0, 3.0, 4.0}) hand.add(time);
    hand.line->asked_time = c.asked;
    remove_deprecated_data(hand.line);
    EXPECT_EQ(hand.times(), c.kept) << "asked " << c.asked;
  }
}

TEST(Purge, AskedTimeZeroKeepsEvenOlderRecords) {
  // Times below zero never arrive from a peer (-1 is the first added_time), but the rule is
  // the exact-zero test, not the comparison.
  HandFilledLine hand;
  for (double time : {-3.0, -2.0, 1.0}) hand.add(time);
  hand.line->asked_time = 0.0;
  remove_deprecated_data(hand.line);
  EXPECT_EQ(hand.times(), (std::vector<double>{-3.0, -2.0, 1.0}));
}

TEST(Dump, ListsEveryRecordAndStandsInForOneThatCannotBeFormatted) {
  HandFilledLine hand("integer,string");
  QuvData *first = hand.add(1.0);
  set_integer(first, 0, 42);
  QuvData *second = hand.add(2.0);
  char long_text[QUV_STRING_SIZE] = {};
  std::memset(long_text, 'a', 250);  // with the time stamp, more than 255 characters
  set_value(second, 1, long_text);
  hand.line->asked_time = 1.0;

  char record_text[256] = {};
  ASSERT_GT(format_data(record_text, 255, first), 0);
  const std::string expected = std::string("Dataline asked:1.000000, added:2.000000 {\n") +
                               record_text + ",\nCan't format data,\n} Dataline.";
  std::vector<char> text(expected.size() + 8);
  const int size = static_cast<int>(expected.size());
  EXPECT_EQ(format_dataline(text.data(), size, hand.line), size);
  EXPECT_EQ(std::string(text.data()), expected);

  // One character short: the closing piece does not fit, the pieces before it stay.
  EXPECT_EQ(format_dataline(text.data(), size - 1, hand.line), -1);
  EXPECT_EQ(std::string(text.data()), expected.substr(0, expected.size() - 11));
  // The record's piece is all or nothing.
  const int header = 42;
  ASSERT_EQ(expected.compare(0, header, "Dataline asked:1.000000, added:2.000000 {\n"), 0);
  EXPECT_EQ(format_dataline(text.data(), header + 3, hand.line), -1);
  EXPECT_EQ(std::string(text.data()), expected.substr(0, header));
}

// --- The receiver thread -------------------------------------------------------------------

struct AppendCase {
  const char *name;
  std::vector<double> sent;
  std::vector<double> kept;
};

void PrintTo(const AppendCase &c, std::ostream *out) { *out << c.name; }

class AppendRule : public DatalineTest, public ::testing::WithParamInterface<AppendCase> {};

TEST_P(AppendRule, KeepsOnlyRecordsNewerByMoreThanTheTolerance) {
  Bytes frames;
  int value = 0;
  for (double time : GetParam().sent) {
    Bytes frame = data_frame(time, value++);
    frames.insert(frames.end(), frame.begin(), frame.end());
  }
  write(frames);
  pair.close_remote();  // the thread reads every frame, then meets the close and stops
  wait_for_stop();
  EXPECT_EQ(listed_times(line), GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(
    Dataline, AppendRule,
    ::testing::Values(AppendCase{"NewLineDropsMinusOneKeepsZero", {-1.0, 0.0}, {0.0}},
                      AppendCase{"WithinToleranceIsDropped", {0.0, 1e-9, 2e-9}, {0.0, 2e-9}},
                      AppendCase{"EqualAndOlderAreDroppedNeverInserted",
                                 {1.0, 0.5, 1.0, 2.0, 1.5, 3.0},
                                 {1.0, 2.0, 3.0}}),
    [](const auto &info) { return std::string(info.param.name); });

struct FrameCase {
  const char *name;
  Bytes frame;
  bool stops;
  int error;  // last-error code afterwards
};

void PrintTo(const FrameCase &c, std::ostream *out) { *out << c.name; }

class RefusedFrame : public DatalineTest, public ::testing::WithParamInterface<FrameCase> {};

// A frame that is no record of the line's shape, between two records: the line drops it and
// goes on, unless it is an error frame with a code or a lost connection.
TEST_P(RefusedFrame, StopsOnlyOnAnErrorCodeOrALostConnection) {
  write(concat({data_frame(0.5, 5), GetParam().frame, data_frame(1.0, 7)}));
  Record record = line_record();
  // With -1 the lookup returns when 1.0 arrives, or with 0 once the thread has stopped.
  EXPECT_EQ(get_data_at_time(line, 1.0, -1, record.get()), GetParam().stops ? 0 : 1);
  EXPECT_EQ(stop_flag(line), GetParam().stops ? 1 : 0);
  EXPECT_EQ(get_last_error(), GetParam().error);
  if (!GetParam().stops) {
    EXPECT_EQ(get_integer(record.get(), 0), 7);
  }
  EXPECT_EQ(get_data_at_time(line, 0.5, 0, record.get()), 1);
  EXPECT_EQ(get_integer(record.get(), 0), 5);
}

INSTANTIATE_TEST_SUITE_P(
    Dataline, RefusedFrame,
    ::testing::Values(FrameCase{"AckIsConsumedAndDropped", le32({8, FRAME_ACK}), false, 0},
                      FrameCase{"ControlIsDropped", le32({12, FRAME_CONTROL, CONTROL_PAUSE}), false,
                                0},
                      FrameCase{"SimulationTextIsDropped", text_frame("hello"), false, 0},
                      FrameCase{"UnknownTypeIsDropped", le32({12, 2, 99}), false, 0},
                      FrameCase{"EmptyDataPayloadIsDropped", le32({8, FRAME_DATA}), false, 0},
                      FrameCase{"ShortDataPayloadIsDropped",
                                concat({le32({8 + 10, FRAME_DATA}), Bytes(10, 0)}), false, 0},
                      FrameCase{"ErrorFrameCarryingZero", le32({12, FRAME_ERROR, 0}), false, 0},
                      FrameCase{"ErrorFrameStopsWithItsCode", le32({12, FRAME_ERROR, 7}), true, 7},
                      FrameCase{"OversizedLengthIsALostConnection", le32({265, FRAME_DATA}), true,
                                QUV_DATA_CONNECTION_LOST}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DatalineTest, LostConnectionKeepsCoveredTimesAndAnswersOthersAtOnce) {
  write(concat({data_frame(1.0, 1), data_frame(2.0, 2)}));
  pair.close_remote();
  wait_for_stop();
  EXPECT_EQ(get_last_error(), QUV_DATA_CONNECTION_LOST);

  Record record = line_record();
  Stopwatch watch;
  EXPECT_EQ(get_data_at_time(line, 2.0, -1, record.get()), 1);
  EXPECT_EQ(get_integer(record.get(), 0), 2);
  EXPECT_EQ(get_data_at_time(line, 1.0, 1000, record.get()), 1);
  EXPECT_EQ(get_integer(record.get(), 0), 1);
  EXPECT_EQ(get_data_at_time(line, 3.0, -1, record.get()), 0);
  EXPECT_EQ(get_data_at_time(line, 3.0, 1000, record.get()), 0);
  free_dataline(line);
  line = nullptr;
  EXPECT_LT(watch.elapsed_ms(), kAtOnceMs);
}

TEST_F(DatalineTest, PauseMidFrameStillDeliversTheFrameWhole) {
  const Bytes frame = data_frame(3.0, 33, 0.75);
  write(Bytes(frame.begin(), frame.begin() + 6));  // inside the header
  // Longer than two of the thread's bounded waits inside a frame.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  write(Bytes(frame.begin() + 6, frame.begin() + 20));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  write(Bytes(frame.begin() + 20, frame.end()));
  write(data_frame(4.0, 44));

  Record record = line_record();
  ASSERT_EQ(get_data_at_time(line, 3.0, -1, record.get()), 1);
  EXPECT_EQ(get_time(record.get()), 3.0);
  EXPECT_EQ(get_validity(record.get()), 0.75);
  EXPECT_EQ(get_integer(record.get(), 0), 33);
  EXPECT_EQ(get_dreal(record.get(), 1), 16.5);
  ASSERT_EQ(get_data_at_time(line, 4.0, -1, record.get()), 1);
  EXPECT_EQ(get_integer(record.get(), 0), 44);
  EXPECT_EQ(stop_flag(line), 0);
}

TEST_F(DatalineTest, FreeReturnsWithinTheReadinessWaitWhenIdle) {
  Record record = line_record();
  // One empty lookup slice, then a moment for the thread to take the socket back (it does
  // half a millisecond after the last reader): it then sits in its readiness wait.
  ASSERT_EQ(get_data_at_time(line, 1.0, 0, record.get()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Stopwatch watch;
  free_dataline(line);
  line = nullptr;
  EXPECT_LT(watch.elapsed_ms(), kStopWithinMs);
}

TEST_F(DatalineTest, FreeReturnsWhilePeerIsStuckMidFrame) {
  const Bytes frame = data_frame(1.0, 1);
  write(Bytes(frame.begin(), frame.begin() + 12));
  // Give the thread time to begin the frame; the peer then never sends the rest.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Stopwatch watch;
  free_dataline(line);
  line = nullptr;
  EXPECT_LT(watch.elapsed_ms(), kStopWithinMs);
  EXPECT_EQ(get_last_error(), 0);  // a stop is no lost connection
}

// A descriptor that cannot be waited on answers every wait at once: the receiver thread must
// sleep out its turns instead of spinning, and still stop at once.
TEST(Dataline, DescriptorThatCannotBeWaitedOnNeitherSpinsNorHoldsFree) {
#ifdef _WIN32
  GTEST_SKIP() << "std::clock measures wall time on Windows, not the process's processor time";
#else
  QuvDataline *line = new_dataline(2, kTypes);
  ASSERT_EQ(init_dataline(line, quv::test::next_socket_number() + 50), 1);
  const std::clock_t start = std::clock();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double busy_ms = 1000.0 * static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  EXPECT_LT(busy_ms, 250.0);  // a spinning thread uses all 500 ms
  Stopwatch watch;
  free_dataline(line);
  EXPECT_LT(watch.elapsed_ms(), kAtOnceMs);
#endif
}

TEST(Dataline, NegativeSocketStartsNothing) {
  QuvDataline *line = new_dataline(2, kTypes);
  EXPECT_EQ(init_dataline(line, -1), 0);
  EXPECT_EQ(line->receiver_thread, nullptr);
  Stopwatch watch;
  free_dataline(line);
  EXPECT_LT(watch.elapsed_ms(), kAtOnceMs);
}

// --- Lookups -------------------------------------------------------------------------------

TEST_F(DatalineTest, LookupTakesTheOldestRecordWithinToleranceAndMovesAskedTime) {
  write(concat({data_frame(0.0, 10, 0.5), data_frame(1.5e-9, 11), data_frame(1.0, 12),
                data_frame(2.0, 13, 2.5)}));
  Record record = line_record();
  ASSERT_EQ(get_data_at_time(line, 1e-9, -1, record.get()), 1);
  EXPECT_EQ(get_integer(record.get(), 0), 10);  // 1.5e-9 is closer, 0.0 is older
  EXPECT_EQ(get_time(record.get()), 0.0);
  EXPECT_EQ(get_validity(record.get()), 0.5);
  EXPECT_EQ(line->asked_time, 1e-9);

  // 1.5 is covered once 2.0 arrives, yet no record matches: 0, asked_time unchanged.
  EXPECT_EQ(get_data_at_time(line, 1.5, -1, record.get()), 0);
  Stopwatch watch;
  EXPECT_EQ(get_data_at_time(line, 1.5, 1000, record.get()), 0);
  EXPECT_LT(watch.elapsed_ms(), kAtOnceMs);
  EXPECT_EQ(line->asked_time, 1e-9);
  EXPECT_EQ(get_integer(record.get(), 0), 10);

  EXPECT_EQ(dataline_contains_data_at_time(line, 0.5), 1);
  EXPECT_EQ(dataline_contains_data_at_time(line, 2.0 + 5e-10), 1);
  EXPECT_EQ(dataline_contains_data_at_time(line, 3.0), 0);
  EXPECT_EQ(dataline_contains_data_at_time(line, -1.0), 0);
  EXPECT_EQ(dataline_contains_data_at_time(line, NAN), 0);

  // The asked time is stored, not the time of the record found.
  ASSERT_EQ(get_data_at_time(line, 2.0 + 5e-10, 0, record.get()), 1);
  EXPECT_EQ(get_time(record.get()), 2.0);
  EXPECT_EQ(get_integer(record.get(), 0), 13);
  EXPECT_EQ(line->asked_time, 2.0 + 5e-10);

  // The purge keeps only 2.0; 1.0 stays covered but is gone.
  remove_deprecated_data(line);
  EXPECT_EQ(listed_times(line), std::vector<double>{2.0});
  EXPECT_EQ(dataline_contains_data_at_time(line, 1.0), 1);
  watch = Stopwatch();
  EXPECT_EQ(get_data_at_time(line, 1.0, -1, record.get()), 0);
  EXPECT_EQ(get_data_at_time(line, -0.5, -1, record.get()), 0);
  EXPECT_EQ(get_data_at_time(line, 2.0, -1, nullptr), 0);
  EXPECT_LT(watch.elapsed_ms(), kAtOnceMs);
  EXPECT_EQ(line->asked_time, 2.0 + 5e-10);
}

TEST_F(DatalineTest, CallerRecordOfAnotherShapeGetsTimeAndValidityOnly) {
  write(data_frame(1.0, 5, 0.25));
  Record other = make_record(1, "integer");
  set_integer(other.get(), 0, -9);
  ASSERT_EQ(get_data_at_time(line, 1.0, -1, other.get()), 1);
  EXPECT_EQ(get_time(other.get()), 1.0);
  EXPECT_EQ(get_validity(other.get()), 0.25);
  EXPECT_EQ(get_integer(other.get(), 0), -9);
}

// The time-out counts only the 250 ms waits that run out.
struct TimeoutCase {
  int timeout_ms;
  int slices;
};

void PrintTo(const TimeoutCase &c, std::ostream *out) {
  *out << c.timeout_ms << " ms: " << c.slices << " slices";
}

class LookupTimeout : public DatalineTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(LookupTimeout, CountsEmptySlices) {
  Record record = line_record();
  Stopwatch watch;
  EXPECT_EQ(get_data_at_time(line, 5.0, GetParam().timeout_ms, record.get()), 0);
  const long long elapsed = watch.elapsed_ms();
  EXPECT_GE(elapsed, GetParam().slices * 250LL - kEarlyMs);
  EXPECT_LT(elapsed, (GetParam().slices + 1) * 250LL - 10);
}

INSTANTIATE_TEST_SUITE_P(Dataline, LookupTimeout,
                         ::testing::Values(TimeoutCase{0, 1}, TimeoutCase{-5, 1},
                                           TimeoutCase{250, 1}, TimeoutCase{251, 2},
                                           TimeoutCase{500, 2}, TimeoutCase{1000, 4}),
                         [](const auto &info) {
                           const int t = info.param.timeout_ms;
                           return (t < 0 ? "Minus" + std::to_string(-t) : std::to_string(t)) + "ms";
                         });

TEST_F(DatalineTest, WaitWithoutLimitWakesOnTheArrival) {
  Record sent = line_record(2.0, 20, 1.5);
  Record record = line_record();
  std::atomic<bool> found{false};
  Clock::time_point returned;
  std::thread reader([&] {
    found = get_data_at_time(line, 2.0, -1, record.get()) == 1;
    returned = Clock::now();
  });
  // Inside the reader's second slice: a reader that waited its slices out would return about
  // 200 ms after the send.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Clock::time_point sent_at = Clock::now();
  ASSERT_EQ(send_data(pair.remote, sent.get()), 1);
  reader.join();
  EXPECT_TRUE(found);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(returned - sent_at).count(), 100);
  EXPECT_EQ(get_integer(record.get(), 0), 20);
  EXPECT_EQ(get_dreal(record.get(), 1), 10.0);
  EXPECT_EQ(get_validity(record.get()), 1.5);
}

// The low-latency mode changes how a reader waits, never what it finds.
TEST_F(DatalineTest, LowLatencyModeFindsEveryRecord) {
  EXPECT_EQ(set_dataline_low_latency(nullptr, 50), 0);
  EXPECT_EQ(set_dataline_low_latency(line, -1), 0);
  ASSERT_EQ(set_dataline_low_latency(line, 200), 1);
  std::thread peer([&] {
    for (int k = 1; k <= 200; ++k) {
      if (k % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      Record record = line_record(k * 0.5, k);
      if (send_data(pair.remote, record.get()) != 1) ADD_FAILURE() << "send " << k;
    }
  });
  Record record = line_record();
  for (int k = 1; k <= 200; ++k) {
    ASSERT_EQ(get_data_at_time(line, k * 0.5, 5000, record.get()), 1) << k;
    EXPECT_EQ(get_integer(record.get(), 0), k);
  }
  peer.join();
  ASSERT_EQ(set_dataline_low_latency(line, 0), 1);
}

// A peer that keeps resending an old record wakes the reader again and again; the time-out
// still ends the lookup, at its time rounded up to whole 250 ms slices.
TEST_F(DatalineTest, NonCoveringArrivalsDoNotStretchTheTimeOut) {
  write(data_frame(1.0, 1));
  Record record = line_record();
  ASSERT_EQ(get_data_at_time(line, 1.0, -1, record.get()), 1);

  std::atomic<bool> done{false};
  std::thread peer([&] {
    // Bounded: on a line that waits for every slice to run out empty, the lookup would last
    // until this stops.
    for (int i = 0; i < 60 && !done; ++i) {
      if (!write_all(pair.remote, data_frame(1.0, 2))) break;  // not newer: dropped
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  Stopwatch watch;
  EXPECT_EQ(get_data_at_time(line, 5.0, 400, record.get()), 0);
  const long long elapsed = watch.elapsed_ms();
  done = true;
  peer.join();
  EXPECT_GE(elapsed, 500 - kEarlyMs);
  EXPECT_LT(elapsed, 500 + kAtOnceMs);
  EXPECT_EQ(listed_times(line), std::vector<double>{1.0});
}

// One sender with send_data, several readers and a dumper: every record is found once at its
// own time and the purge keeps the list short. Readers take times in ticket order; a lookup may
// start once all but the one ticket before it are done, so the purge (which keeps the newest
// record before the asked time) never drops a record that a reader still wants.
TEST_F(DatalineTest, StressOneSenderSeveralReaders) {
  constexpr int kRecords = 3000;
  constexpr int kReaders = 4;
  constexpr int kWindow = 16;  // records the sender may be ahead of the finished lookups
  const auto time_of = [](int k) { return 0.25 * (k + 1); };

  std::mutex mutex;
  std::condition_variable progress;
  std::vector<int> found(kRecords, 0);
  std::vector<bool> done(kRecords, false);
  int done_prefix = 0;  // tickets 0 .. done_prefix - 1 are all done
  std::atomic<int> next_ticket{0};
  std::atomic<int> wrong_values{0};
  std::atomic<bool> finished{false};

  std::thread sender([&] {
    for (int k = 0; k < kRecords; ++k) {
      {
        std::unique_lock<std::mutex> hold(mutex);
        progress.wait(hold, [&] { return done_prefix >= k - kWindow; });
      }
      Record record = line_record(time_of(k), k, k);
      if (send_data(pair.remote, record.get()) != 1) ADD_FAILURE() << "send " << k;
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([&] {
      Record record = line_record();
      for (int k; (k = next_ticket++) < kRecords;) {
        {
          std::unique_lock<std::mutex> hold(mutex);
          progress.wait(hold, [&] { return done_prefix >= k - 1; });
        }
        const int result = get_data_at_time(line, time_of(k), 30000, record.get());
        if (result == 1 &&
            (get_integer(record.get(), 0) != k || get_time(record.get()) != time_of(k)))
          ++wrong_values;
        std::lock_guard<std::mutex> hold(mutex);
        found[static_cast<std::size_t>(k)] += result;
        done[static_cast<std::size_t>(k)] = true;
        while (done_prefix < kRecords && done[static_cast<std::size_t>(done_prefix)]) ++done_prefix;
        progress.notify_all();
      }
    });
  std::size_t longest = 0;
  std::atomic<int> disordered{0};
  std::thread dumper([&] {
    while (!finished) {
      const std::vector<double> times = listed_times(line);
      longest = std::max(longest, times.size());
      for (std::size_t i = 1; i < times.size(); ++i)
        if (!(times[i] > times[i - 1])) ++disordered;
      dataline_contains_data_at_time(line, time_of(kRecords / 2));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  sender.join();
  for (std::thread &reader : readers) reader.join();
  finished = true;
  dumper.join();

  int missing = 0, duplicated = 0;
  for (int count : found) {
    missing += count == 0;
    duplicated += count > 1;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(duplicated, 0);
  EXPECT_EQ(wrong_values, 0);
  EXPECT_EQ(disordered, 0);
  EXPECT_LE(longest, static_cast<std::size_t>(2 * kWindow));
  // The last two lookups may end in either order: asked_time is the last or the one before.
  remove_deprecated_data(line);
  EXPECT_LE(listed_times(line).size(), 3u);
}

}  // namespace
