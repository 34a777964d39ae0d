// The data line's receive path against real peers on loopback: a frame bounded as a whole,
// dumps beside the purge, a purge of a long list beside lookups, many waiting readers, two
// lines in one process, the lookup that also watches a control connection, the capacity
// bound and a hold of it mid-frame, the dropped-frame counts and a socket the host set
// non-blocking. Bounds are wide enough for a loaded machine and still tell the old behaviour
// from the new.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "quv/quv.h"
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
using quv::test::PacedWriter;
using quv::test::Record;
using quv::test::SocketPair;
using quv::test::Stopwatch;
using quv::test::write_all;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char *kTypes = "integer,dreal";

// Rewrites the time and the integer of a data_frame in place (little-endian, as on the wire).
void put_time_and_value(std::uint8_t *frame, int value) {
  const double time = value;
  std::uint64_t bits;
  std::memcpy(&bits, &time, sizeof(bits));
  for (int i = 0; i < 8; ++i) frame[8 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
  const auto integer = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) frame[24 + i] = static_cast<std::uint8_t>(integer >> (8 * i));
}

// Many frames in one buffer, times 1..count (value k at time k), from first.
Bytes data_frames(int first, int count) {
  Bytes bytes;
  bytes.reserve(static_cast<std::size_t>(count) * 36);
  for (int k = first; k < first + count; ++k) {
    const Bytes frame = data_frame(k, k);
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  return bytes;
}

// A started line on a fresh loopback pair, released before the pair closes.
struct RunningLine {
  explicit RunningLine(const char *types = kTypes, int count = 2) {
    init_get_last_error();
    line = new_dataline(count, types);
    if (!line || init_dataline(line, pair.local) != 1) ADD_FAILURE() << "the line did not start";
  }
  ~RunningLine() { free_dataline(line); }
  void write(const Bytes &bytes) { ASSERT_TRUE(write_all(pair.remote, bytes)); }
  // Waits without a limit for the line to stop: a lookup of a time that never comes.
  void wait_for_stop() {
    Record scratch = make_record(2, kTypes);
    ASSERT_EQ(get_data_at_time(line, 1e12, -1, scratch.get()), 0);
    ASSERT_EQ(get_dataline_stopped(line), 1);
  }
  int value_at(double time, int timeout_ms = 5000) {
    Record record = make_record(2, kTypes);
    if (get_data_at_time(line, time, timeout_ms, record.get()) != 1) return -1;
    return get_integer(record.get(), 0);
  }
  SocketPair pair;
  QuvDataline *line = nullptr;
};

// --- A frame is bounded as a whole --------------------------------------------------------

// One byte every 400 ms never stalls for long, yet the frame is lost 5 s after its first byte,
// not when its 36 bytes would be whole (14 s).
TEST(DatalineWholeFrame, TrickledFrameIsALostConnectionWithinSixSecondsOfItsFirstByte) {
  RunningLine running;
  running.write(data_frame(1.0, 1));
  ASSERT_EQ(running.value_at(1.0), 1);
  Stopwatch watch;
  PacedWriter trickle(running.pair.remote, data_frame(2.0, 2), 1, milliseconds(400));
  // Bounded, so that a line that waits for the whole trickle fails here instead of hanging.
  Record scratch = make_record(2, kTypes);
  EXPECT_EQ(get_data_at_time(running.line, 1e12, 10000, scratch.get()), 0);
  EXPECT_EQ(get_dataline_stopped(running.line), 1);
  EXPECT_GE(watch.elapsed_ms(), 4900);
  EXPECT_LT(watch.elapsed_ms(), 6500);
  EXPECT_EQ(get_last_error(), QUV_DATA_CONNECTION_LOST);
  EXPECT_EQ(running.value_at(1.0, 0), 1);  // what came whole stays
  running.pair.close_remote();
  trickle.finish();
}

// --- Dumps and purges ----------------------------------------------------------------------

// Eight threads that dump in turn, started an eighth of a dump apart, so that a dump is
// always running: the purge still runs, the host's and the receiver thread's alike.
TEST(DatalineDumps, OverlappingDumpersDoNotHoldThePurgeOff) {
  constexpr int kRecords = 50000;  // a dump long enough to measure and stagger
  constexpr int kDumpers = 8;
  RunningLine running;
  running.write(data_frames(1, kRecords));
  ASSERT_EQ(running.value_at(kRecords), kRecords);  // asked_time moves to the newest
  std::vector<char> text(1 << 23);
  Stopwatch one_dump;
  ASSERT_GT(format_dataline(text.data(), static_cast<int>(text.size()) - 1, running.line), 0);
  const auto stagger = milliseconds(std::max<long long>(1, one_dump.elapsed_ms() / kDumpers));
  std::atomic<bool> stop{false};
  std::atomic<int> dumps{0};
  std::vector<std::thread> dumpers;
  for (int d = 0; d < kDumpers; ++d) {
    dumpers.emplace_back([&] {
      std::vector<char> own(1 << 23);
      while (!stop) {
        format_dataline(own.data(), static_cast<int>(own.size()) - 1, running.line);
        ++dumps;
      }
    });
    std::this_thread::sleep_for(stagger);
  }
  while (dumps < kDumpers) std::this_thread::yield();
  std::atomic<bool> purged{false};
  std::thread purger([&] {
    remove_deprecated_data(running.line);
    purged = true;
  });
  const auto give_up = Clock::now() + std::chrono::seconds(2);
  while (!purged && Clock::now() < give_up) std::this_thread::sleep_for(milliseconds(1));
  const bool purged_while_dumping = purged;
  // The receiver thread's purge too: a record that arrives is a turn of the line.
  running.write(data_frame(kRecords + 1, 1));
  EXPECT_EQ(running.value_at(kRecords + 1), 1);
  const int left = format_dataline(text.data(), static_cast<int>(text.size()) - 1, running.line);
  stop = true;
  for (std::thread &dumper : dumpers) dumper.join();
  purger.join();
  EXPECT_TRUE(purged_while_dumping);
  // The header, at most three records and the closing piece.
  EXPECT_GT(left, 0);
  EXPECT_LT(left, 400);
}

// A purge of a long list frees outside the lock: lookups beside it go on and none waits for
// the whole purge. Records of 30 values make freeing far costlier than the walk that takes
// them off the list, under the sanitizers too.
TEST(DatalineDumps, LookupBesideThePurgeOfALongListIsNotHeldUp) {
  constexpr int kRecords = 200000;
  constexpr int kValues = 30;
  std::string types = "dreal";
  for (int i = 1; i < kValues; ++i) types += ",dreal";
  RunningLine running(types.c_str(), kValues);
  std::thread peer([&] {
    constexpr int kBatch = 2000;
    Bytes batch;
    for (int first = 1; first <= kRecords; first += kBatch) {
      batch.clear();
      for (int k = first; k < first + kBatch; ++k) {
        const Bytes head =
            concat({le32({8 + 16 + 8 * kValues, FRAME_DATA}), le_double(k), le_double(0.0)});
        batch.insert(batch.end(), head.begin(), head.end());
        batch.insert(batch.end(), 8 * kValues, 0);
      }
      if (!write_all(running.pair.remote, batch)) return;
    }
  });
  // A reader that waits for a later record keeps the socket, so that the receiver thread
  // does not run the purge itself: the host's purge below is the one that frees.
  std::thread later([&] {
    Record mine = make_record(kValues, types.c_str());
    EXPECT_EQ(get_data_at_time(running.line, kRecords + 1, -1, mine.get()), 1);
  });
  Record record = make_record(kValues, types.c_str());
  ASSERT_EQ(get_data_at_time(running.line, kRecords, 60000, record.get()), 1);
  peer.join();
  std::atomic<bool> purging{false}, purged{false};
  long long purge_ms = 0;
  std::thread purger([&] {
    purging = true;
    Stopwatch watch;
    remove_deprecated_data(running.line);
    purge_ms = watch.elapsed_ms();
    purged = true;
  });
  while (!purging) std::this_thread::yield();
  // What waits for list_lock: a coverage test, and a lookup of a time not yet there, which
  // takes the socket for its one slice.
  long long longest_ms = 0;
  long long longest_lookup_ms = 0;
  while (!purged) {
    Stopwatch test;
    EXPECT_EQ(dataline_contains_data_at_time(running.line, kRecords), 1);
    longest_ms = std::max(longest_ms, test.elapsed_ms());
    Stopwatch lookup;
    EXPECT_EQ(get_data_at_time(running.line, kRecords + 1, 0, record.get()), 0);
    longest_lookup_ms = std::max(longest_lookup_ms, lookup.elapsed_ms());
  }
  purger.join();
  Bytes last =
      concat({le32({8 + 16 + 8 * kValues, FRAME_DATA}), le_double(kRecords + 1), le_double(0.0)});
  last.insert(last.end(), 8 * kValues, 0);
  running.write(last);
  later.join();
  EXPECT_LT(longest_lookup_ms, 250 + 100);  // its one slice, and not the purge
  if (purge_ms >= 40) {
    EXPECT_LT(longest_ms * 2, purge_ms) << "the purge took " << purge_ms << " ms";
  }
}

// --- Readers -------------------------------------------------------------------------------

// 64 readers wait at once, each for its own time; records come one at a time, and each
// arrival lets exactly its reader return.
TEST(DatalineReaders, SixtyFourWaitingReadersEachReturnForTheirOwnTime) {
  constexpr int kReaders = 64;
  RunningLine running;
  std::vector<std::atomic<int>> results(kReaders);
  std::atomic<int> returned{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([&, r] {
      Record record = make_record(2, kTypes);
      const int found = get_data_at_time(running.line, r + 1, -1, record.get());
      results[static_cast<std::size_t>(r)] = found == 1 ? get_integer(record.get(), 0) : -1;
      ++returned;
    });
  std::this_thread::sleep_for(milliseconds(100));  // most readers asleep; the rest is a race
  EXPECT_EQ(returned, 0);
  for (int k = 1; k <= kReaders; ++k) {
    running.write(data_frame(k, 100 + k));
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    while (returned < k && Clock::now() < give_up) std::this_thread::yield();
    ASSERT_EQ(returned, k) << "reader of " << k;
  }
  for (std::thread &reader : readers) reader.join();
  for (int r = 0; r < kReaders; ++r) EXPECT_EQ(results[static_cast<std::size_t>(r)], 101 + r);
}

// Each line stops on its own outcome: a line whose peer vanished leaves the process-wide
// code at 1, and another line goes on through frames that are no records.
TEST(DatalineReaders, TwoLinesInOneProcessStayIndependent) {
  RunningLine first;
  RunningLine second;
  first.write(data_frame(1.0, 1));
  second.write(data_frame(1.0, 2));
  ASSERT_EQ(first.value_at(1.0), 1);
  ASSERT_EQ(second.value_at(1.0), 2);
  second.pair.close_remote();
  second.wait_for_stop();
  ASSERT_EQ(get_last_error(), QUV_DATA_CONNECTION_LOST);
  first.write(concat({le32({8, FRAME_ACK}), data_frame(2.0, 3)}));
  EXPECT_EQ(first.value_at(2.0), 3);
  EXPECT_EQ(get_dataline_stopped(first.line), 0);
  // An error frame stops its own line only.
  RunningLine third;
  third.write(le32({12, FRAME_ERROR, 9}));
  third.wait_for_stop();
  EXPECT_EQ(get_last_error(), 9);
  first.write(data_frame(3.0, 4));
  EXPECT_EQ(first.value_at(3.0), 4);
  EXPECT_EQ(get_dataline_stopped(first.line), 0);
  EXPECT_EQ(get_dataline_stopped(nullptr), 0);
}

// A socket that the host set non-blocking keeps its connection: waits with and without a
// limit, frames split over many writes.
TEST(DatalineReaders, NonBlockingSocketKeepsWorking) {
  SocketPair pair;
  ASSERT_TRUE(quv::test::set_blocking(pair.local, false));
  QuvDataline *line = new_dataline(2, kTypes);
  ASSERT_EQ(init_dataline(line, pair.local), 1);
  Record record = make_record(2, kTypes);
  {
    PacedWriter paced(pair.remote, concat({data_frame(1.0, 1), data_frame(2.0, 2)}), 5);
    EXPECT_EQ(get_data_at_time(line, 1.0, -1, record.get()), 1);
    EXPECT_EQ(get_data_at_time(line, 2.0, 2000, record.get()), 1);
    EXPECT_TRUE(paced.finish());
  }
  std::thread late([&] {
    std::this_thread::sleep_for(milliseconds(100));
    write_all(pair.remote, data_frame(3.0, 3));
  });
  EXPECT_EQ(get_data_at_time(line, 3.0, -1, record.get()), 1);
  EXPECT_EQ(get_integer(record.get(), 0), 3);
  late.join();
  EXPECT_EQ(get_dataline_stopped(line), 0);
  free_dataline(line);
}

// --- Waiting for data or a command ---------------------------------------------------------

class DatalineOrControl : public ::testing::Test {
 protected:
  RunningLine running;
  SocketPair control;
  Record record = make_record(2, kTypes);
  int look(double time, int timeout_ms) {
    return get_data_at_time_or_control(running.line, time, control.local, timeout_ms, record.get());
  }
};

TEST_F(DatalineOrControl, CommandEndsTheWaitAtOnceAndStaysUnread) {
  std::thread controller([&] {
    std::this_thread::sleep_for(milliseconds(300));
    send_control(control.remote, CONTROL_PAUSE);
  });
  Stopwatch watch;
  EXPECT_EQ(look(1.0, -1), 2);
  const long long waited = watch.elapsed_ms();
  controller.join();
  EXPECT_GE(waited, 280);
  EXPECT_LT(waited, 300 + 100);
  int command = 0;
  EXPECT_EQ(receive_control(control.local, &command), 1);
  EXPECT_EQ(command, CONTROL_PAUSE);
}

TEST_F(DatalineOrControl, CommandWhileAnotherReaderOwnsTheSocket) {
  std::thread other([&] {
    Record mine = make_record(2, kTypes);
    get_data_at_time(running.line, 5.0, -1, mine.get());
  });
  std::this_thread::sleep_for(milliseconds(100));  // the other reader owns the socket
  std::thread controller([&] {
    std::this_thread::sleep_for(milliseconds(200));
    send_control(control.remote, CONTROL_RUN);
  });
  Stopwatch watch;
  EXPECT_EQ(look(1.0, 5000), 2);
  EXPECT_LT(watch.elapsed_ms(), 200 + 100);
  controller.join();
  running.write(data_frame(5.0, 5));
  other.join();
}

TEST_F(DatalineOrControl, DataArrivesAndIsCopied) {
  std::thread peer([&] {
    std::this_thread::sleep_for(milliseconds(100));
    write_all(running.pair.remote, data_frame(1.0, 11));
  });
  EXPECT_EQ(look(1.0, 5000), 1);
  EXPECT_EQ(get_integer(record.get(), 0), 11);
  peer.join();
  EXPECT_EQ(look(1.0, 0), 1);  // covered: found without waiting
}

struct OrControlTimeout {
  const char *name;
  int timeout_ms;
  long long low_ms, high_ms;
};

void PrintTo(const OrControlTimeout &c, std::ostream *out) { *out << c.name; }

class DatalineOrControlTimeout : public DatalineOrControl,
                                 public ::testing::WithParamInterface<OrControlTimeout> {};

// The time-out is a wall-time bound, not counted in 250 ms slices.
TEST_P(DatalineOrControlTimeout, EndsAtItsWallTime) {
  Stopwatch watch;
  EXPECT_EQ(look(1.0, GetParam().timeout_ms), 0);
  EXPECT_GE(watch.elapsed_ms(), GetParam().low_ms);
  EXPECT_LT(watch.elapsed_ms(), GetParam().high_ms);
}

INSTANTIATE_TEST_SUITE_P(Dataline, DatalineOrControlTimeout,
                         ::testing::Values(OrControlTimeout{"ZeroLooksOnce", 0, 0, 50},
                                           OrControlTimeout{"Ms30", 30, 28, 130},
                                           OrControlTimeout{"Ms300", 300, 295, 450}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DatalineOrControl, StoppedLineAnswersZeroAtOnce) {
  running.pair.close_remote();
  Stopwatch watch;
  EXPECT_EQ(look(1.0, -1), 0);
  EXPECT_LT(watch.elapsed_ms(), 1000);
  EXPECT_EQ(get_dataline_stopped(running.line), 1);
  EXPECT_EQ(get_data_at_time_or_control(nullptr, 1.0, control.local, 0, record.get()), 0);
  EXPECT_EQ(get_data_at_time_or_control(running.line, -1.0, control.local, 0, record.get()), 0);
}

TEST_F(DatalineOrControl, WithoutAControlConnectionWaitsForDataAlone) {
  running.write(data_frame(1.0, 7));
  EXPECT_EQ(get_data_at_time_or_control(running.line, 1.0, -1, 1000, record.get()), 1);
  EXPECT_EQ(get_integer(record.get(), 0), 7);
  Stopwatch watch;
  EXPECT_EQ(get_data_at_time_or_control(running.line, 2.0, -1, 100, record.get()), 0);
  EXPECT_GE(watch.elapsed_ms(), 95);
}

// --- Capacity and dropped frames -----------------------------------------------------------

long long resident_kib() {
#ifdef __linux__
  std::FILE *file = std::fopen("/proc/self/statm", "r");
  if (!file) return -1;
  long long pages_total = 0, pages_resident = 0;
  const int read = std::fscanf(file, "%lld %lld", &pages_total, &pages_resident);
  std::fclose(file);
  return read == 2 ? pages_resident * 4 : -1;
#else
  return -1;
#endif
}

// A peer floods 2 M records into a line capped at 10,000: the line stops reading at the cap
// (TCP holds the peer back), memory stays flat, and a reader that catches up gets every one.
TEST(DatalineCapacity, FloodIntoACappedLineKeepsMemoryFlatAndLosesNothing) {
  constexpr int kRecords = 2000000;
  constexpr int kCap = 10000;
  RunningLine running;
  EXPECT_EQ(set_dataline_capacity(nullptr, 5), 0);
  EXPECT_EQ(set_dataline_capacity(running.line, -1), 0);
  ASSERT_EQ(set_dataline_capacity(running.line, kCap), 1);
  std::atomic<bool> sending{true};
  std::thread peer([&] {
    constexpr int kBatch = 5000;
    Bytes batch = data_frames(1, kBatch);  // one buffer, rewritten in place: no allocations
    for (int first = 1; first <= kRecords && sending; first += kBatch) {
      for (int k = 0; k < kBatch; ++k) put_time_and_value(&batch[36 * k], first + k);
      if (!write_all(running.pair.remote, batch)) break;
    }
  });
  Record record = make_record(2, kTypes);
  // The line fills to its cap and reads no further while nobody looks up.
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  while (dataline_contains_data_at_time(running.line, kCap) == 0 && Clock::now() < give_up)
    std::this_thread::sleep_for(milliseconds(5));
  ASSERT_EQ(dataline_contains_data_at_time(running.line, kCap), 1);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(dataline_contains_data_at_time(running.line, kCap + 1), 0)
      << "the line read on past its capacity";

  long long resident_at_cap = -1, resident_most = 0;
  int wrong = 0;
  for (int k = 1; k <= kRecords; ++k) {
    if (get_data_at_time(running.line, k, 10000, record.get()) != 1) {
      ADD_FAILURE() << "record " << k << " did not come";
      break;
    }
    wrong += get_integer(record.get(), 0) != k;
    if (k == 50000) resident_at_cap = resident_kib();
    if (k > 50000 && k % 100000 == 0) resident_most = std::max(resident_most, resident_kib());
  }
  sending = false;
  peer.join();
  EXPECT_EQ(wrong, 0);
  if (resident_at_cap > 0) {
    // Unbounded, 2 M records would hold several hundred MB.
    EXPECT_LT(resident_most - resident_at_cap, 32 * 1024);
  }
  ASSERT_EQ(set_dataline_capacity(running.line, 0), 1);
}

// A line held at its capacity 1 with half a frame read, for longer than the 5 s a begun frame
// may take: the time the line chose not to read is not the peer's, so once a lookup ends the
// hold the frame is dated afresh. A line that kept its first byte's time took the hold for a
// lost connection (on Windows also when the rest had come during the hold).
struct HoldCase {
  const char *name;
  bool rest_during_hold;  // else the rest comes while a lookup waits for it
};

void PrintTo(const HoldCase &c, std::ostream *out) { *out << c.name; }

class DatalineHeldMidFrame : public ::testing::TestWithParam<HoldCase> {};

TEST_P(DatalineHeldMidFrame, FrameAfterTheHoldIsReadWhole) {
  constexpr milliseconds kHold{5500};
  constexpr std::size_t kFirstPart = 12;  // the second frame's header and a little more
  constexpr milliseconds kRestLater{200};
  RunningLine running;
  ASSERT_EQ(set_dataline_capacity(running.line, 1), 1);
  const Bytes second = data_frame(2.0, 2);
  const Bytes rest(second.begin() + kFirstPart, second.end());
  // One burst: a whole record, which fills the capacity, and the start of the next.
  running.write(concat({data_frame(1.0, 1), Bytes(second.begin(), second.begin() + kFirstPart)}));
  const Stopwatch arrival;
  while (dataline_contains_data_at_time(running.line, 1.0) == 0 && arrival.elapsed_ms() < 5000)
    std::this_thread::sleep_for(milliseconds(1));
  ASSERT_EQ(dataline_contains_data_at_time(running.line, 1.0), 1);

  if (GetParam().rest_during_hold) running.write(rest);
  std::this_thread::sleep_for(kHold);  // nobody looks up: the line holds
  EXPECT_EQ(dataline_contains_data_at_time(running.line, 2.0), 0)
      << "the line read past its capacity";

  ASSERT_EQ(running.value_at(1.0, 0), 1);  // ends the hold
  std::thread peer;
  if (!GetParam().rest_during_hold) {
    peer = std::thread([&] {
      std::this_thread::sleep_for(kRestLater);
      write_all(running.pair.remote, rest);
    });
  }
  const int found = running.value_at(2.0, 3000);
  if (peer.joinable()) peer.join();
  EXPECT_EQ(found, 2) << "stopped: " << get_dataline_stopped(running.line)
                      << ", last error: " << get_last_error();
  EXPECT_EQ(get_dataline_stopped(running.line), 0);
  EXPECT_EQ(get_last_error(), 0);
}

INSTANTIATE_TEST_SUITE_P(Dataline, DatalineHeldMidFrame,
                         ::testing::Values(HoldCase{"RestCameDuringTheHold", true},
                                           HoldCase{"RestComesWhileALookupWaits", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(DatalineDropped, CountsFramesThatAreNoRecordAndRecordsOfAnotherSize) {
  RunningLine running;
  std::int64_t not_data = -1, wrong_size = -1;
  ASSERT_EQ(get_dataline_dropped(running.line, &not_data, &wrong_size), 1);
  EXPECT_EQ(not_data, 0);
  EXPECT_EQ(wrong_size, 0);
  running.write(concat({le32({8, FRAME_ACK}), le32({12, FRAME_CONTROL, CONTROL_RUN}),
                        le32({12, FRAME_ERROR, 0}), le32({8 + 10, FRAME_DATA}), Bytes(10, 0),
                        le32({8 + 20, FRAME_DATA}), Bytes(20, 0), quv::test::text_frame("x"),
                        data_frame(1.0, 1), data_frame(1.0, 2)}));
  ASSERT_EQ(running.value_at(1.0), 1);
  ASSERT_EQ(get_dataline_dropped(running.line, &not_data, &wrong_size), 1);
  EXPECT_EQ(not_data, 4);    // ack, control, error, text
  EXPECT_EQ(wrong_size, 2);  // 10 and 20 payload bytes for 28
  EXPECT_EQ(get_dataline_dropped(running.line, nullptr, nullptr), 1);
  EXPECT_EQ(get_dataline_dropped(nullptr, &not_data, &wrong_size), 0);
  EXPECT_EQ(get_dataline_stopped(running.line), 0);
}

}  // namespace
