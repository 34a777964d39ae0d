// A data line stops on its own when its peer goes. With no reader waiting, only the receiver
// thread can notice the close. Seen from the outside, the process's last error becomes 1
// (QUV_DATA_CONNECTION_LOST) without any call, the line then answers a lookup at once, keeps
// the records that came before, and is released at once. A receiver that took the lost
// connection for an idle one would leave the code at 0 for ever: these cases fail then. A
// reader that has waited several empty slices, and sleeps out the rest of its time-out in one
// wait, still ends at once when the peer goes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "quv/data.h"
#include "quv/dataline.h"
#include "quv/error.h"
#include "support/loopback.h"
#include "support/network_peer.h"
#include "support/records.h"
#include "support/time_bounds.h"

namespace {

using quv::test::Bytes;
using quv::test::data_frame;
using quv::test::kAtOnceMs;
using quv::test::make_record;
using quv::test::Record;
using quv::test::SocketPair;
using quv::test::Stopwatch;
using quv::test::write_all;

constexpr const char *kTypes = "integer,dreal";
// The receiver thread waits on the socket, so it sees the close at once; the bound stays
// below the 2000 ms readiness wait, after which a thread that had missed it would look again.
constexpr long long kNoticedWithinMs = 1000;

// How the peer goes away, after it sent one whole record at time 1.
enum class Departure { close, reset, shutdown, close_mid_frame };

struct StopCase {
  const char *name;
  Departure departure;
};

std::ostream &operator<<(std::ostream &out, const StopCase &c) { return out << c.name; }

class LineWhosePeerGoes : public ::testing::TestWithParam<StopCase> {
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

  // Polls the process's last error, the only trace of the stop that needs no reader.
  bool lost_within(long long bound_ms) {
    const Stopwatch watch;
    while (watch.elapsed_ms() < bound_ms) {
      if (get_last_error() == QUV_DATA_CONNECTION_LOST) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return get_last_error() == QUV_DATA_CONNECTION_LOST;
  }

  // The peer goes the given way.
  void depart(Departure departure) {
    switch (departure) {
      case Departure::close:
        pair.close_remote();
        break;
      case Departure::reset:
        // A close with bytes of ours unread makes the peer's system reset the connection.
        ASSERT_TRUE(write_all(pair.local, Bytes{0x55}));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pair.close_remote();
        break;
      case Departure::shutdown:
        quv::platform::shutdown_socket(pair.remote);  // both directions, the socket kept open
        break;
      case Departure::close_mid_frame: {
        const Bytes frame = data_frame(2.0, 8);
        ASSERT_TRUE(write_all(pair.remote, Bytes(frame.begin(), frame.begin() + 12)));
        pair.close_remote();
        break;
      }
    }
  }

  SocketPair pair;
  QuvDataline *line = nullptr;
};

TEST_P(LineWhosePeerGoes, StopsOnItsOwnAndKeepsWhatCameBefore) {
  ASSERT_TRUE(write_all(pair.remote, data_frame(1.0, 7)));
  // The record is in before the peer goes: the coverage test takes the lock, never reads.
  const Stopwatch arrival;
  while (dataline_contains_data_at_time(line, 1.0) == 0 && arrival.elapsed_ms() < 5000)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(dataline_contains_data_at_time(line, 1.0), 1);
  ASSERT_EQ(get_last_error(), 0);

  depart(GetParam().departure);
  EXPECT_TRUE(lost_within(kNoticedWithinMs))
      << "the line did not stop on its own within " << kNoticedWithinMs << " ms; last error "
      << get_last_error();

  // Stopped: a lookup of a time that never comes answers without waiting out a slice, and
  // the record that came before is still found.
  Record record = make_record(2, kTypes);
  Stopwatch lookup;
  EXPECT_EQ(get_data_at_time(line, 5.0, 0, record.get()), 0);
  EXPECT_LT(lookup.elapsed_ms(), kAtOnceMs);
  ASSERT_EQ(get_data_at_time(line, 1.0, 0, record.get()), 1);
  EXPECT_EQ(get_integer(record.get(), 0), 7);
  EXPECT_EQ(get_dreal(record.get(), 1), 3.5);
  EXPECT_EQ(get_last_error(), QUV_DATA_CONNECTION_LOST);

  Stopwatch release;
  free_dataline(line);
  line = nullptr;
  EXPECT_LT(release.elapsed_ms(), kAtOnceMs);
}

// Readers that waited several empty slices wait out the rest of their time-out in one wait
// each, one on the socket and one on its condition: the peer's going still ends both at once.
TEST_P(LineWhosePeerGoes, IdleReadersReturnAtOnceWhenThePeerGoes) {
  constexpr long long kIdleMs = 800;  // past three empty slices
  constexpr int kReaders = 2;
  std::atomic<long long> returned_at_ms[kReaders];
  std::thread readers[kReaders];
  const Stopwatch watch;
  for (int i = 0; i < kReaders; ++i) {
    returned_at_ms[i] = -1;
    readers[i] = std::thread([&, i] {
      Record record = make_record(2, kTypes);
      if (get_data_at_time(line, 5.0 + i, 20000, record.get()) == 0)
        returned_at_ms[i] = watch.elapsed_ms();
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(kIdleMs));
  const long long left_at_ms = watch.elapsed_ms();
  depart(GetParam().departure);
  for (std::thread &reader : readers) reader.join();
    // At once against the 20 s of time-out left. Under Wine on two loaded cores two threads'
    // wake-up through its server took up to 290 ms, past the native bound of a slice's answer.
#ifdef _WIN32
  constexpr long long kReturnBoundMs = 1000;
#else
  constexpr long long kReturnBoundMs = kAtOnceMs;
#endif
  for (const auto &returned : returned_at_ms) {
    ASSERT_GE(returned.load(), left_at_ms) << "a lookup ended before the peer went";
    EXPECT_LT(returned.load() - left_at_ms, kReturnBoundMs);
  }
  EXPECT_EQ(get_dataline_stopped(line), 1);
  EXPECT_EQ(get_last_error(), QUV_DATA_CONNECTION_LOST);
}

const StopCase kStopCases[] = {
    {"PeerCloses", Departure::close},
    {"PeerResets", Departure::reset},
    {"PeerShutsDownWithoutClosing", Departure::shutdown},
    {"PeerClosesMidFrame", Departure::close_mid_frame},
};

INSTANTIATE_TEST_SUITE_P(DatalineStop, LineWhosePeerGoes, ::testing::ValuesIn(kStopCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
