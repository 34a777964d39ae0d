// Framed transport against a scripted raw-socket peer: the bytes every sender puts on the wire,
// what every receiver makes of bytes written by hand (whole, split, truncated, oversized), the
// failure results with their last-error codes, the frame wait and the readiness test, and the
// endpoints' accept order.
#include "quv/network.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quv/data.h"
#include "quv/dataline.h"
#include "quv/error.h"
#include "support/loopback.h"
#include "support/network_peer.h"
#include "support/records.h"

namespace {

using quv::test::Bytes;
using quv::test::bytes_before_close;
using quv::test::concat;
using quv::test::kWorkedExamplePayload;
using quv::test::kWorkedExampleTypes;
using quv::test::le32;
using quv::test::le_double;
using quv::test::make_record;
using quv::test::read_exactly;
using quv::test::readable_within;
using quv::test::Record;
using quv::test::SocketPair;
using quv::test::Stopwatch;
using quv::test::text_frame;
using quv::test::write_all;

// Any code no operation would write: "unchanged" means still this.
constexpr std::int32_t kUntouched = 77;
// The frame wait is 1 s and 50 us; a timer may fire a little early, a loaded machine late.
constexpr long long kFrameWaitLowMs = 950;
// Upper bound for a wait of about one second. It is some twenty times the expected time, so a busy
// machine passes, while a wait that has clearly run past its bound still fails the test.
constexpr long long kGenerousMs = 20000;

class FramedTransport : public ::testing::Test {
 protected:
  // Presetting the last error is what lets a test tell "no code was written" from "0 was written":
  // an error frame may legally carry 0, so 0 itself could not serve as the starting value.
  void SetUp() override {
    ASSERT_EQ(init_network(), 0);
    __quv_error = kUntouched;
  }
  // Pairs with the init_network of SetUp. A derived fixture that overrides SetUp or TearDown has
  // to call these versions too, or the library's start and clean-up calls no longer balance.
  void TearDown() override { EXPECT_EQ(clean_network(), 0); }

  // Gets the peer to reset the connection: it closes with bytes of ours unread.
  void reset_by_peer() {
    // A close with unread input makes TCP send a reset instead of an orderly end. The wait on the
    // remote end matters: closing before the eight bytes have arrived would look orderly. The last
    // wait returns once the local end has noticed, so the caller's next send meets a connection
    // already reset.
    ASSERT_TRUE(write_all(pair.local, le32({8, FRAME_ACK})));
    ASSERT_TRUE(readable_within(pair.remote, 5000));
    pair.close_remote();
    ASSERT_EQ(is_socket_ready_toread(pair.local, 5000), 1);
  }

  // The calls being tested act on `local`, while the tests script the peer through `remote`. The
  // pair is built with the fixture, so each test starts on a fresh connection with nothing
  // buffered.
  SocketPair pair;
};

// --- What the senders put on the wire ----------------------------------------------------

struct SendCase {
  // Becomes the suffix of the generated test name, so it has to be unique within the list and made
  // of letters and digits.
  const char *name;
  // Takes the socket descriptor and returns the sender's own result: 1 when the frame was sent, 0
  // when it was not.
  std::function<int(int)> send;
  // The complete frame expected at the peer, with its eight header bytes included.
  Bytes wire;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name. Without
// it a failure message would dump the raw bytes of the struct.
void PrintTo(const SendCase &c, std::ostream *out) { *out << c.name; }

// A frame starts with two little-endian 32-bit numbers, the length and the type, and the length
// counts these eight bytes as well. A one-number command is therefore 8 + 4 = 12 bytes long and an
// empty text 8 + 1 = 9, since its terminating NUL travels too.
std::vector<SendCase> send_cases() {
  // With its NUL this text is 256 bytes, exactly a full payload, and its frame is 264 bytes long.
  // The sending lambda captures the string by value because it runs long after this function has
  // returned.
  const std::string longest(255, 'x');
  // A record's payload begins with its time and validity, here 3.0 and 0.25, and its values
  // follow. Two plus thirty doubles make 32 * 8 = 256 bytes, so thirty is the largest number of
  // dreals that fits in one frame.
  Bytes thirty_dreals = concat({le_double(3.0), le_double(0.25)});
  for (int i = 0; i < 30; ++i) {
    Bytes value = le_double(i + 0.5);
    thirty_dreals.insert(thirty_dreals.end(), value.begin(), value.end());
  }
  return {
      {"Ack", [](int s) { return send_ack(s); }, le32({8, FRAME_ACK})},
      {"Error", [](int s) { return send_error(s, 7); }, le32({12, FRAME_ERROR, 7})},
      {"NegativeError", [](int s) { return send_error(s, -2); }, le32({12, FRAME_ERROR, -2})},
      {"Control", [](int s) { return send_control(s, 2); }, le32({12, FRAME_CONTROL, 2})},
      {"ThreeCharacterText", [](int s) { return send_simulation(s, "abc"); }, text_frame("abc")},
      {"EmptyText", [](int s) { return send_simulation(s, ""); },
       concat({le32({9, FRAME_SIMULATION}), {0}})},
      {"LongestText", [longest](int s) { return send_simulation(s, longest.c_str()); },
       text_frame(longest)},
      {"Data",
       [](int s) {
         // The worked example's frame length follows from its columns: 16 bytes for time and
         // validity, then an integer of 4, a dreal of 8, a short of 2 and a char of 1 make 31, and
         // the header brings this to 39.
         Record record = quv::test::worked_example_record();
         return send_data(s, record.get());
       },
       concat({le32({39, FRAME_DATA}), kWorkedExamplePayload})},
      {"FullDataPayload",
       [](int s) {
         // The loop starts at 1 because the string already holds the first column; the result
         // names thirty columns, matching the count given to make_record. The values i + 0.5 have
         // to agree with those written into the expected bytes above.
         std::string types = "dreal";
         for (int i = 1; i < 30; ++i) types += ",dreal";
         Record record = make_record(30, types.c_str());
         for (int i = 0; i < 30; ++i) set_dreal(record.get(), i, i + 0.5);
         set_time(record.get(), 3.0);
         set_validity(record.get(), 0.25);
         return send_data(s, record.get());
       },
       concat({le32({264, FRAME_DATA}), thirty_dreals})},
  };
}

class Senders : public FramedTransport, public ::testing::WithParamInterface<SendCase> {};

// The length read from the peer comes from the expected bytes, so this comparison alone would not
// notice extra output. The acknowledgement sent afterwards does: surplus bytes of the first frame
// would come out ahead of it and spoil the second comparison.
TEST_P(Senders, PutTheFrameOnTheWireByteForByte) {
  // Senders report success as 1, not as a byte count; the count is what send_frame and send_buffer
  // return.
  ASSERT_EQ(GetParam().send(pair.local), 1);
  EXPECT_EQ(read_exactly(pair.remote, GetParam().wire.size()), GetParam().wire);
  // Nothing follows the frame.
  ASSERT_EQ(send_ack(pair.local), 1);
  EXPECT_EQ(read_exactly(pair.remote, 8), le32({8, FRAME_ACK}));
  EXPECT_EQ(__quv_error, kUntouched);
}

// The result of the first send is deliberately left unchecked, and the second has to fail. On
// POSIX a write to a broken connection can also raise SIGPIPE, whose default action ends the
// process, so reaching the assertions shows that no such signal took effect. The last error stays
// as it was, unlike after a lost connection found by a receiver.
TEST_P(Senders, GiveZeroWhenTheSendFails) {
  reset_by_peer();
  // The first send after the reset may still be taken by the system.
  GetParam().send(pair.local);
  EXPECT_EQ(GetParam().send(pair.local), 0);
  EXPECT_EQ(__quv_error, kUntouched);
}

INSTANTIATE_TEST_SUITE_P(EveryFrameType, Senders, ::testing::ValuesIn(send_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Every sender builds its frame one of two ways, a typed payload or a record, and both end in
// the same bounded send: one sender of each way shows the frame wait on an unwritable socket.
TEST_F(FramedTransport, SendersGiveZeroWhenTheSocketStaysUnwritable) {
  const Record record = quv::test::worked_example_record();
  // The callables take no argument, so one loop can drive both. The record is captured by
  // reference and has to outlive the array, which its earlier declaration ensures.
  const std::pair<const char *, std::function<int()>> senders[] = {
      {"payload", [this] { return send_control(pair.local, 2); }},
      {"record", [this, &record] { return send_data(pair.local, record.get()); }},
  };
  for (const auto &[name, send] : senders) {
    SCOPED_TRACE(name);
    // Filled again for each: the system may let the buffer grow while a send waits.
    quv::test::fill_send_buffer(pair.local);
    // Started after the buffer is full, so the time spent filling it does not count towards the
    // lower bound.
    Stopwatch watch;
    EXPECT_EQ(send(), 0);
    // The lower bound separates a send that waited for room from one that gave up at once; both
    // would return 0.
    EXPECT_GE(watch.elapsed_ms(), kFrameWaitLowMs);
    EXPECT_LT(watch.elapsed_ms(), kGenerousMs);
  }
  EXPECT_EQ(__quv_error, kUntouched);
}

// Refusal has to come before the first byte is written. A header sent ahead of the size check
// would leave the peer waiting for a payload that does not come, and the next frame would be taken
// for that payload.
TEST_F(FramedTransport, SendersRefuseWhatCannotBeSentAndSendNothing) {
  Record with_string = make_record(1, "string");  // 16 + 256 bytes: more than a payload buffer
  EXPECT_EQ(send_data(pair.local, with_string.get()), 0);
  // One dreal more than fits: 16 + 31 * 8 = 264 bytes of payload against the 256 available.
  // Together with the thirty-column case among the senders this pins the limit from both sides.
  std::string types = "dreal";
  for (int i = 1; i < 31; ++i) types += ",dreal";
  Record thirty_one = make_record(31, types.c_str());
  EXPECT_EQ(send_data(pair.local, thirty_one.get()), 0);
  // 256 characters need 257 bytes with their NUL, one more than a payload holds.
  const std::string too_long(256, 'x');
  EXPECT_EQ(send_simulation(pair.local, too_long.c_str()), 0);
  EXPECT_EQ(send_simulation(pair.local, nullptr), 0);
  EXPECT_EQ(send_data(pair.local, nullptr), 0);
  // The first bytes the peer sees are those of the next good frame.
  ASSERT_EQ(send_ack(pair.local), 1);
  EXPECT_EQ(read_exactly(pair.remote, 8), le32({8, FRAME_ACK}));
  // The acknowledgement was the last thing sent, so a poll without waiting must find nothing
  // behind it.
  EXPECT_FALSE(readable_within(pair.remote, 0));
  EXPECT_EQ(__quv_error, kUntouched);
}

// --- What the receivers make of the bytes ------------------------------------------------

TEST_F(FramedTransport, ReceiveControlDeliversTheCommandOrZeroWithoutPayload) {
  // A control frame of length 8 carries no command at all. The receiver still accepts it and
  // delivers 0, so a caller cannot tell it from a command 0 that was really sent.
  const std::pair<Bytes, int> cases[] = {{le32({12, FRAME_CONTROL, 2}), 2},
                                         {le32({8, FRAME_CONTROL}), 0}};
  for (const auto &[wire, expected] : cases) {
    ASSERT_TRUE(write_all(pair.remote, wire));
    // Starts at a value that neither case expects, so a receiver that returned 1 without storing a
    // command would be noticed.
    int command = -1;
    EXPECT_EQ(receive_control(pair.local, &command), 1);
    EXPECT_EQ(command, expected) << wire[0];
  }
}

TEST_F(FramedTransport, ReceiveSimulationCopiesTheTextAndItsNul) {
  ASSERT_TRUE(write_all(pair.remote, text_frame("abc")));
  // As large as the largest payload. receive_simulation is given no size, so the caller's buffer
  // must hold 256 bytes whatever text is expected.
  char text[256];
  // The filler makes untouched bytes recognisable: after "abc" and its NUL, the fifth byte must
  // still be 0x55, which shows that the copy ends with the text and does not spread over the whole
  // buffer.
  std::memset(text, 0x55, sizeof(text));
  EXPECT_EQ(receive_simulation(pair.local, text), 1);
  EXPECT_EQ(Bytes(text, text + 5), (Bytes{'a', 'b', 'c', 0, 0x55}));
}

TEST_F(FramedTransport, ReceiveSimulationTerminatesWhatThePeerLeftUnterminated) {
  // The three frames are queued before the first receive and then read in turn. Length 11 is three
  // characters without a NUL; length 264 is a payload with no room for one, so its 256th character
  // gives way to the terminator and 255 remain; length 8 has no text.
  ASSERT_TRUE(write_all(pair.remote, concat({le32({11, FRAME_SIMULATION}), {'a', 'b', 'c'}})));
  ASSERT_TRUE(write_all(pair.remote, concat({le32({264, FRAME_SIMULATION}), Bytes(256, 'y')})));
  ASSERT_TRUE(write_all(pair.remote, le32({8, FRAME_SIMULATION})));
  char text[256];
  std::memset(text, 0x55, sizeof(text));
  EXPECT_EQ(receive_simulation(pair.local, text), 1);
  EXPECT_STREQ(text, "abc");
  EXPECT_EQ(receive_simulation(pair.local, text), 1);
  EXPECT_EQ(std::string(text), std::string(255, 'y'));
  // The buffer still holds the long text from the call before, so the empty result proves that a
  // NUL was written at its start.
  EXPECT_EQ(receive_simulation(pair.local, text), 1);
  EXPECT_STREQ(text, "");
}

// The received bytes carry no column types, so the record must be made beforehand with the
// sender's layout. Exact comparison of the doubles is sound here because 2.0, 0.5 and 1.5 have
// exact binary representations.
TEST_F(FramedTransport, ReceiveDataDecodesTheRecord) {
  ASSERT_TRUE(write_all(pair.remote, concat({le32({39, FRAME_DATA}), kWorkedExamplePayload})));
  Record record = make_record(4, kWorkedExampleTypes);
  ASSERT_EQ(receive_data(pair.local, record.get()), 1);
  EXPECT_EQ(get_time(record.get()), 2.0);
  EXPECT_EQ(get_validity(record.get()), 0.5);
  EXPECT_EQ(get_integer(record.get(), 0), 42);
  EXPECT_EQ(get_dreal(record.get(), 1), 1.5);
  std::int16_t short_value = 0;
  get_value(&short_value, record.get(), 2);
  EXPECT_EQ(short_value, -2);
  char char_value = 0;
  get_value(&char_value, record.get(), 3);
  EXPECT_EQ(char_value, 'x');
}

// A payload longer than the record needs is accepted, its tail ignored; a shorter one fails
// the receive without an error code.
TEST_F(FramedTransport, DataPayloadOfAnotherLength) {
  // The record needs 4 bytes of values. "longer" supplies 7, giving a frame of 8 + 16 + 7 = 31
  // bytes, and the integer is taken from the first four. "shorter" supplies 2, giving 26, and the
  // receive returns 0.
  const struct {
    const char *name;
    Bytes value_bytes;
    int result;
  } cases[] = {{"longer", concat({le32({9}), {1, 2, 3}}), 1}, {"shorter", {9, 0}, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto length = static_cast<std::int32_t>(8 + 16 + c.value_bytes.size());
    ASSERT_TRUE(write_all(pair.remote, concat({le32({length, FRAME_DATA}), le_double(1.0),
                                               le_double(0.0), c.value_bytes})));
    Record record = make_record(1, "integer");
    ASSERT_EQ(receive_data(pair.local, record.get()), c.result);
    // After a failed receive nothing is asserted about the record's contents, so callers should
    // not read meaning into them.
    if (c.result) {
      EXPECT_EQ(get_integer(record.get(), 0), 9);
      EXPECT_EQ(get_time(record.get()), 1.0);
    }
  }
  EXPECT_EQ(__quv_error, kUntouched);
}

TEST_F(FramedTransport, FramesSplitOverManyWritesAreReassembled) {
  // Three frames of different types lie back to back in one stream. A receiver that took bytes
  // beyond its own frame, or stopped short of its end, would make the following receiver start in
  // the wrong place.
  const Bytes wire = concat(
      {le32({39, FRAME_DATA}), kWorkedExamplePayload, text_frame("abc"), le32({8, FRAME_ACK})});
  quv::test::PacedWriter writer(pair.remote, wire);
  Record record = make_record(4, kWorkedExampleTypes);
  EXPECT_EQ(receive_data_blocking(pair.local, record.get()), 1);
  EXPECT_EQ(get_dreal(record.get(), 1), 1.5);
  char text[256] = {};
  // This receiver and the acknowledgement's wait only a limited time for a first byte, so the
  // writer's pauses must stay well below the frame wait for the test to hold.
  EXPECT_EQ(receive_simulation(pair.local, text), 1);
  EXPECT_STREQ(text, "abc");
  EXPECT_EQ(receive_ack(pair.local), 1);
  EXPECT_TRUE(writer.finish());
  EXPECT_EQ(__quv_error, kUntouched);
}

// --- Every receiver: errors, other types, a closed peer, the frame wait -------------------

struct ReceiveCase {
  const char *name;
  // Runs one receiver on the given socket and returns its result: 1 when its own kind of frame was
  // delivered, 0 for whatever else happened.
  std::function<int(int)> receive;
  Bytes good_frame;  // a frame this receiver accepts
  bool waits;        // whether it waits at most the frame wait for the first byte
};

void PrintTo(const ReceiveCase &c, std::ostream *out) { *out << c.name; }

// The flag picks the kind of wait for the first byte: 0 gives up after the frame wait, as
// receive_data does, and 1 waits without limit, as receive_data_blocking does. The decoded record
// is dropped, since the callers need just the result.
int receive_integer_record(int sockfd, int blocking) {
  Record record = make_record(1, "integer");
  return receive_data_internal(sockfd, record.get(), blocking);
}

std::vector<ReceiveCase> receive_cases() {
  // Its length is 8 bytes of header, 16 for time and validity and 4 for the one integer: 28.
  const Bytes data_frame =
      concat({le32({28, FRAME_DATA}), le_double(1.0), le_double(0.0), le32({3})});
  // The lambdas receive into locals that are thrown away, so these cases check results and error
  // codes, while the decoding is covered by the tests above. Adding a receiver here puts it
  // through all the tests of the Receivers suite.
  return {
      {"Ack", [](int s) { return receive_ack(s); }, le32({8, FRAME_ACK}), true},
      {"Control",
       [](int s) {
         int command = 0;
         return receive_control(s, &command);
       },
       le32({12, FRAME_CONTROL, 1}), true},
      {"Simulation",
       [](int s) {
         char text[256];
         return receive_simulation(s, text);
       },
       text_frame("k"), true},
      {"Data",
       [](int s) {
         Record record = make_record(1, "integer");
         return receive_data(s, record.get());
       },
       data_frame, true},
      {"DataInternal", [](int s) { return receive_integer_record(s, 0); }, data_frame, true},
      {"DataBlocking",
       [](int s) {
         Record record = make_record(1, "integer");
         return receive_data_blocking(s, record.get());
       },
       data_frame, false},
      {"DataInternalBlocking", [](int s) { return receive_integer_record(s, 1); }, data_frame,
       false},
  };
}

class Receivers : public FramedTransport, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(Receivers, AcceptTheirOwnFrame) {
  ASSERT_TRUE(write_all(pair.remote, GetParam().good_frame));
  EXPECT_EQ(GetParam().receive(pair.local), 1);
  EXPECT_EQ(__quv_error, kUntouched);
}

// The result 0 alone does not say why a receive failed; the code does. The second frame carries 0
// and must replace the 5 of the first, so 0 is stored like other codes and does not mean "leave
// it".
TEST_P(Receivers, ErrorFrameSetsTheCodeAndFails) {
  ASSERT_TRUE(
      write_all(pair.remote, concat({le32({12, FRAME_ERROR, 5}), le32({12, FRAME_ERROR, 0})})));
  EXPECT_EQ(GetParam().receive(pair.local), 0);
  EXPECT_EQ(__quv_error, 5);
  EXPECT_EQ(GetParam().receive(pair.local), 0);
  EXPECT_EQ(__quv_error, 0);
}

TEST_P(Receivers, FrameOfAnotherTypeIsConsumedAndTheNextOneRead) {
  // Type 2, which nothing sends, then an acknowledgement or a data frame, whichever is foreign.
  const Bytes foreign = GetParam().good_frame[4] == FRAME_ACK
                            ? concat({le32({28, FRAME_DATA}), Bytes(20, 0)})
                            : le32({8, FRAME_ACK});
  // Each of the first two calls must take a whole frame, payload included. Were the 99 of the
  // first left in the stream, the next call would read it as a length and the good frame would not
  // be recognised.
  ASSERT_TRUE(write_all(pair.remote, concat({le32({12, 2, 99}), foreign, GetParam().good_frame})));
  EXPECT_EQ(GetParam().receive(pair.local), 0);
  EXPECT_EQ(GetParam().receive(pair.local), 0);
  EXPECT_EQ(__quv_error, kUntouched);
  EXPECT_EQ(GetParam().receive(pair.local), 1);
}

// The stream ends before a single byte of a frame. That is reported as a lost connection and not
// as a time-out, for which the code would have stayed unchanged.
TEST_P(Receivers, ClosedPeerIsALostConnection) {
  pair.close_remote();
  EXPECT_EQ(GetParam().receive(pair.local), 0);
  EXPECT_EQ(__quv_error, QUV_DATA_CONNECTION_LOST);
}

TEST_P(Receivers, PeerClosingMidFrameIsALostConnection) {
  // Cutting one byte strikes in different places: the acknowledgement is all header and ends after
  // 7 of its 8 bytes, while the other frames have a whole header and lack the last byte of their
  // payload.
  Bytes partial = GetParam().good_frame;
  partial.resize(partial.size() - 1);
  ASSERT_TRUE(write_all(pair.remote, partial));
  pair.close_remote();
  EXPECT_EQ(GetParam().receive(pair.local), 0);
  EXPECT_EQ(__quv_error, QUV_DATA_CONNECTION_LOST);
}

TEST_P(Receivers, FrameArrivingAfterTheFrameWait) {
  if (GetParam().waits) {
    // Given up after the frame wait, the frame that comes later is the next one read.
    Stopwatch watch;
    // A time-out and a foreign frame look alike to the caller: both give 0 and leave the last
    // error alone. The connection remains usable, as the receive further down shows.
    EXPECT_EQ(GetParam().receive(pair.local), 0);
    EXPECT_GE(watch.elapsed_ms(), kFrameWaitLowMs);
    EXPECT_LT(watch.elapsed_ms(), kGenerousMs);
    EXPECT_EQ(__quv_error, kUntouched);
    ASSERT_TRUE(write_all(pair.remote, GetParam().good_frame));
    EXPECT_EQ(GetParam().receive(pair.local), 1);
  } else {
    // A blocking receiver waits for it, however late.
    std::thread late([this] {
      // Longer than the frame wait of about a second, so a receiver that applied that limit would
      // return 0 before the frame is written.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      write_all(pair.remote, GetParam().good_frame);
    });
    Stopwatch watch;
    EXPECT_EQ(GetParam().receive(pair.local), 1);
    late.join();
    // The stopwatch starts after the thread, which may already have slept a little; the 100 ms
    // below the thread's 1500 allow for that and for timer slack.
    EXPECT_GE(watch.elapsed_ms(), 1400);
  }
  EXPECT_EQ(__quv_error, kUntouched);
}

INSTANTIATE_TEST_SUITE_P(EveryReceiver, Receivers, ::testing::ValuesIn(receive_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The one acknowledgement in the stream is the witness. A call that looked at the stream before
// checking its destination would consume it as a foreign frame, and receive_ack at the end would
// then find nothing and return 0.
TEST_F(FramedTransport, ReceiversGivenNoDestinationReadNothing) {
  ASSERT_TRUE(write_all(pair.remote, le32({8, FRAME_ACK})));
  EXPECT_EQ(receive_control(pair.local, nullptr), 0);
  EXPECT_EQ(receive_simulation(pair.local, nullptr), 0);
  EXPECT_EQ(receive_data(pair.local, nullptr), 0);
  EXPECT_EQ(receive_data_blocking(pair.local, nullptr), 0);
  EXPECT_EQ(receive_ack(pair.local), 1);
}

// --- The frame layer ---------------------------------------------------------------------

// A descriptor that is no socket is no lost connection: the receivers that wait give up as on
// a time-out and leave the last error as it was.
TEST(FrameLayerInvalidSocket, WaitingReceiversLeaveTheLastErrorAlone) {
  std::unique_ptr<QuvFrame, decltype(&free_frame)> frame(new_frame(), free_frame);
  Record record = make_record(1, "dreal");
  int command = 0;
  char text[QUV_FRAME_PAYLOAD_SIZE];
  // -1 is no descriptor at all; the other number lies well above the next one to be handed out, so
  // it should not be open. Both must behave alike.
  for (int sockfd : {-1, quv::test::next_socket_number() + 50}) {
    SCOPED_TRACE(sockfd);
    __quv_error = kUntouched;
    EXPECT_EQ(receive_frame(sockfd, frame.get()), -1);
    EXPECT_EQ(receive_ack(sockfd), 0);
    EXPECT_EQ(receive_control(sockfd, &command), 0);
    EXPECT_EQ(receive_simulation(sockfd, text), 0);
    EXPECT_EQ(receive_data(sockfd, record.get()), 0);
    EXPECT_EQ(__quv_error, kUntouched);
  }
}

// Just the first four payload bytes are compared. They are the ones an error code occupies, and an
// error frame that arrives without a payload relies on their being zero.
TEST(FrameRecord, NewFrameIsEmptyWithAZeroedPayloadBuffer) {
  QuvFrame *frame = new_frame();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->length, 0);
  EXPECT_EQ(frame->type, 0);
  ASSERT_NE(frame->data, nullptr);
  EXPECT_EQ(Bytes(frame->data, frame->data + 4), Bytes(4, 0));
  frame->data[255] = 1;  // the buffer holds 256 bytes
  free_frame(frame);
  free_frame(nullptr);  // ignored
}

TEST(FrameRecord, ConvertFrameToBufferGivesTheWireImage) {
  QuvFrame *frame = new_frame();
  frame->length = 8;
  frame->type = FRAME_ACK;
  unsigned char buffer[256];
  // The filler shows which bytes the conversion writes. The zeros expected after the header must
  // really have been stored, since the buffer held none before.
  std::memset(buffer, 0xAA, sizeof(buffer));
  convert_frame_to_buffer(frame, buffer, sizeof(buffer));
  EXPECT_EQ(Bytes(buffer, buffer + 256), concat({le32({8, FRAME_ACK}), Bytes(248, 0)}));

  frame->length = 12;
  frame->type = FRAME_CONTROL;
  frame->data[0] = 3;
  std::memset(buffer, 0xAA, sizeof(buffer));
  // The given size decides how much is written, not the frame's length of 12: sixteen bytes are
  // filled, namely the header, the command 3 and four zero bytes behind it. The seventeenth still
  // holds the filler, so nothing is written past the size.
  convert_frame_to_buffer(frame, buffer, 16);
  EXPECT_EQ(Bytes(buffer, buffer + 17), concat({le32({12, FRAME_CONTROL, 3, 0}), {0xAA}}));
  free_frame(frame);
}

TEST(FrameRecord, CheckErrorFrameStoresTheCodeOfErrorFramesOnly) {
  QuvFrame *frame = new_frame();
  frame->length = 12;
  frame->type = FRAME_ERROR;
  // The same four bytes stay in the frame throughout and just the type changes, so the type alone
  // decides whether they are stored. A null frame is ignored without touching the last error.
  const Bytes code = le32({-9});
  std::memcpy(frame->data, code.data(), 4);
  __quv_error = kUntouched;
  check_error_frame(nullptr);
  EXPECT_EQ(__quv_error, kUntouched);
  frame->type = FRAME_CONTROL;
  check_error_frame(frame);
  EXPECT_EQ(__quv_error, kUntouched);
  frame->type = FRAME_ERROR;
  check_error_frame(frame);
  EXPECT_EQ(__quv_error, -9);
  free_frame(frame);
}

class FrameLayer : public FramedTransport {
 protected:
  void SetUp() override {
    // The base class goes first here and last in TearDown, so the frame exists entirely between
    // init_network and clean_network.
    FramedTransport::SetUp();
    frame = new_frame();
    ASSERT_NE(frame, nullptr);
  }
  void TearDown() override {
    free_frame(frame);
    FramedTransport::TearDown();
  }
  // Null until SetUp has made it. Should SetUp stop early, TearDown still runs and frees a null
  // pointer, which free_frame ignores.
  QuvFrame *frame = nullptr;
};

TEST_F(FrameLayer, SendFrameSendsLengthBytesAndRefusesImpossibleLengths) {
  frame->type = FRAME_SIMULATION;
  // A sendable length runs from 8, a bare header, to 264, a header with a full payload. The values
  // 7 and 265 lie just outside these ends; 0 and -1 could do harm if used as a byte count
  // unchecked. The loop relies on a refused frame leaving no byte on the wire, which the
  // comparison below confirms.
  for (int length : {7, 0, -1, 265}) {
    frame->length = length;
    EXPECT_EQ(send_frame(pair.local, frame), -1) << length;
  }
  EXPECT_EQ(send_frame(pair.local, nullptr), -1);
  std::memset(frame->data, 'z', 256);
  frame->length = 264;
  EXPECT_EQ(send_frame(pair.local, frame), 264);
  EXPECT_EQ(read_exactly(pair.remote, 264),
            concat({le32({264, FRAME_SIMULATION}), Bytes(256, 'z')}));
  EXPECT_FALSE(readable_within(pair.remote, 0));
  EXPECT_EQ(__quv_error, kUntouched);
}

TEST_F(FrameLayer, SendFrameTimesOutOnAFullSocket) {
  quv::test::fill_send_buffer(pair.local);
  frame->length = 8;
  frame->type = FRAME_ACK;
  Stopwatch watch;
  EXPECT_EQ(send_frame(pair.local, frame), -1);
  EXPECT_GE(watch.elapsed_ms(), kFrameWaitLowMs);
  EXPECT_EQ(__quv_error, kUntouched);
}

TEST_F(FrameLayer, ReceiveFrameBlockingResults) {
  struct Case {
    const char *name;
    Bytes wire;
    // Counts the bytes taken from the stream, which differs from the received length when that is
    // below 8: a frame announcing 3 or -20 has a header and nothing more, so the result is 8 while
    // the length field keeps the number as sent.
    int result;
    std::int32_t length;
    std::int32_t type;
    std::int32_t error;
  };
  // This layer passes frames on without judging their type, so type 3 is delivered like the rest.
  // An error frame is a successful receive here, returning 12 with its code stored as a side
  // effect; turning it into a failure is left to the typed receivers.
  const Case cases[] = {
      {"ack", le32({8, FRAME_ACK}), 8, 8, FRAME_ACK, kUntouched},
      {"length below 8 has no payload", le32({3, FRAME_CONTROL}), 8, 3, FRAME_CONTROL, kUntouched},
      {"negative length has no payload", le32({-20, FRAME_DATA}), 8, -20, FRAME_DATA, kUntouched},
      {"error frame", le32({12, FRAME_ERROR, 6}), 12, 12, FRAME_ERROR, 6},
      {"full payload", concat({le32({264, 3}), Bytes(256, 1)}), 264, 264, 3, kUntouched},
      {"error frame carrying 0", le32({12, FRAME_ERROR, 0}), 12, 12, FRAME_ERROR, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    __quv_error = kUntouched;
    // A marker frame behind each case shows that exactly the case's bytes were consumed.
    ASSERT_TRUE(write_all(pair.remote, concat({c.wire, le32({12, FRAME_CONTROL, 0x1234})})));
    EXPECT_EQ(receive_frame_blocking(pair.local, frame), c.result);
    EXPECT_EQ(frame->length, c.length);
    EXPECT_EQ(frame->type, c.type);
    EXPECT_EQ(__quv_error, c.error);
    // If a case had left bytes behind or taken too many, this header would be read out of step and
    // neither the 12 nor the marker value would come out.
    EXPECT_EQ(receive_frame_blocking(pair.local, frame), 12);
    EXPECT_EQ(Bytes(frame->data, frame->data + 4), le32({0x1234}));
  }
}

// A bare error header has no code to read, so the code is taken from the frame's payload buffer as
// it stands. The 0 seen here follows from the buffer being newly zeroed, and it does replace the
// earlier value.
TEST_F(FrameLayer, ErrorFrameWithoutPayloadStoresTheFreshBuffer) {
  ASSERT_TRUE(write_all(pair.remote, le32({8, FRAME_ERROR})));
  EXPECT_EQ(receive_frame_blocking(pair.local, frame), 8);
  EXPECT_EQ(__quv_error, 0);
}

// Its payload is never read; the connection is shut down (not closed: the descriptor stays
// the caller's), so the unread payload cannot be parsed as the next frame.
TEST(FrameLayerOversized, LengthIsALostConnectionThatShutsTheConnectionDown) {
  // 265 is the smallest length that does not fit. 0x7FFFFFFF is the largest a 32-bit field can
  // hold; arithmetic that adds to it would overflow, so the limit has to be applied before any
  // such sum.
  for (std::int32_t length : {265, 1000, 0x7FFFFFFF}) {
    SCOPED_TRACE(length);
    // Made anew for each length, because the receive being tested leaves the connection unusable.
    SocketPair pair;
    std::unique_ptr<QuvFrame, decltype(&free_frame)> frame(new_frame(), free_frame);
    __quv_error = kUntouched;
    ASSERT_TRUE(write_all(pair.remote, concat({le32({length, FRAME_DATA}), le32({8, FRAME_ACK})})));
    EXPECT_EQ(receive_frame_blocking(pair.local, frame.get()), -1);
    EXPECT_EQ(__quv_error, QUV_DATA_CONNECTION_LOST);
    // The peer did send a well-formed acknowledgement behind the oversized header. Were it still
    // readable, this call would return 8 instead of -1.
    EXPECT_EQ(receive_frame_blocking(pair.local, frame.get()), -1);
    EXPECT_TRUE(quv::test::closed_by_peer(pair.remote, 5000));
  }
}

TEST_F(FrameLayer, TruncatedFramesAreALostConnection) {
  const Bytes whole = concat({le32({16, FRAME_DATA}), Bytes(8, 7)});
  // The cuts fall at each stage of a 16-byte frame: before the first byte, inside the length,
  // between length and type, inside the type, right after the header, and one byte before the end
  // of the payload.
  for (std::size_t cut : {0, 2, 4, 6, 8, 15}) {
    SCOPED_TRACE(cut);
    SocketPair connection;
    __quv_error = kUntouched;
    ASSERT_TRUE(write_all(connection.remote, whole.data(), cut));
    connection.close_remote();
    EXPECT_EQ(receive_frame_blocking(connection.local, frame), -1);
    EXPECT_EQ(__quv_error, QUV_DATA_CONNECTION_LOST);
  }
}

TEST_F(FrameLayer, ReceiveFrameWaitsTheFrameWaitForTheFirstByteOnly) {
  Stopwatch watch;
  EXPECT_EQ(receive_frame(pair.local, frame), -1);
  EXPECT_GE(watch.elapsed_ms(), kFrameWaitLowMs);
  EXPECT_LT(watch.elapsed_ms(), kGenerousMs);
  EXPECT_EQ(__quv_error, kUntouched);

  // Once the frame has begun, the rest is awaited without limit.
  ASSERT_TRUE(write_all(pair.remote, le32({12, FRAME_ERROR})));
  std::thread rest([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    write_all(pair.remote, le32({4}));
  });
  EXPECT_EQ(receive_frame(pair.local, frame), 12);
  rest.join();
  EXPECT_EQ(__quv_error, 4);
}

// Transfers of zero bytes succeed at once and return 0, even with a null pointer, so 0 does not
// signal a closed peer here; that is reported as -1. Otherwise the result is the full byte count,
// however many pieces the data arrived in.
TEST_F(FrameLayer, BufferTransfers) {
  EXPECT_EQ(send_buffer(pair.local, nullptr, 0), 0);
  EXPECT_EQ(receive_buffer(pair.local, nullptr, 0), 0);
  const Bytes bytes = {1, 2, 3, 4, 5};
  EXPECT_EQ(send_buffer(pair.local, bytes.data(), 5), 5);
  EXPECT_EQ(read_exactly(pair.remote, 5), bytes);

  quv::test::PacedWriter writer(pair.remote, bytes);
  unsigned char received[5] = {};
  EXPECT_EQ(receive_buffer(pair.local, received, 5), 5);
  EXPECT_EQ(Bytes(received, received + 5), bytes);
  EXPECT_TRUE(writer.finish());

  // A closed peer fails the receive, but only the frame layer reports it.
  pair.close_remote();
  EXPECT_EQ(receive_buffer(pair.local, received, 1), -1);
  EXPECT_EQ(__quv_error, kUntouched);
}

TEST_F(FrameLayer, SendBufferFailsOnAResetConnection) {
  reset_by_peer();
  const unsigned char byte = 1;
  send_buffer(pair.local, &byte, 1);  // may still be taken before the reset is seen
  EXPECT_EQ(send_buffer(pair.local, &byte, 1), -1);
  EXPECT_EQ(__quv_error, kUntouched);
}

// --- A socket the caller made non-blocking ------------------------------------------------

struct NonBlockingCase {
  const char *name;
  std::function<bool(int)> receive;  // whether the call delivered the data frame below
};

void PrintTo(const NonBlockingCase &c, std::ostream *out) { *out << c.name; }

// A record of one integer, 5, at time 1.
const Bytes kIntegerFrame =
    concat({le32({28, FRAME_DATA}), le_double(1.0), le_double(0.0), le32({5})});

std::vector<NonBlockingCase> non_blocking_cases() {
  return {
      {"ReceiveFrameBlocking",
       [](int s) {
         std::unique_ptr<QuvFrame, decltype(&free_frame)> frame(new_frame(), free_frame);
         // Checks the returned count as well as the type: 28 is the whole frame, so a receive that
         // stopped when the socket ran dry would not pass.
         return receive_frame_blocking(s, frame.get()) == 28 && frame->type == FRAME_DATA;
       }},
      {"ReceiveDataBlocking",
       [](int s) {
         Record record = make_record(1, "integer");
         return receive_data_blocking(s, record.get()) == 1 && get_integer(record.get(), 0) == 5;
       }},
  };
}

class BlockingReceiverOnANonBlockingSocket : public FramedTransport,
                                             public ::testing::WithParamInterface<NonBlockingCase> {
};

TEST_P(BlockingReceiverOnANonBlockingSocket, WaitsAndKeepsTheModeAndTheConnection) {
  // On such a socket the system call returns at once with "would block" when nothing is there. A
  // blocking receiver must take this as a reason to wait, not as a time-out or a lost connection.
  ASSERT_TRUE(quv::test::set_blocking(pair.local, false));
  // The frame comes only after the receive has found nothing there, in two pieces.
  std::thread late([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Five bytes are the length field and the first byte of the type. The header itself is thus
    // torn apart, and the receiver runs dry a second time with a frame already begun.
    write_all(pair.remote, kIntegerFrame.data(), 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    write_all(pair.remote, kIntegerFrame.data() + 5, kIntegerFrame.size() - 5);
  });
  EXPECT_TRUE(GetParam().receive(pair.local));
  late.join();
  EXPECT_EQ(__quv_error, kUntouched);
  // The waiting must not be achieved by switching the caller's socket to blocking mode and leaving
  // it so.
  EXPECT_TRUE(quv::test::receives_without_blocking(pair.local, pair.remote))
      << "the socket's mode changed";
  // The connection is still there, both ways.
  ASSERT_TRUE(write_all(pair.remote, kIntegerFrame));
  EXPECT_TRUE(GetParam().receive(pair.local));
  EXPECT_EQ(send_ack(pair.local), 1);
  EXPECT_EQ(read_exactly(pair.remote, 8), le32({8, FRAME_ACK}));
}

INSTANTIATE_TEST_SUITE_P(EveryBlockingReceiver, BlockingReceiverOnANonBlockingSocket,
                         ::testing::ValuesIn(non_blocking_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// --- The readiness test ------------------------------------------------------------------

TEST_F(FramedTransport, ReadinessWithZeroOrANegativeTimeoutPolls) {
  // -1 is left out because it means no limit. A bound of 900 ms would also expose a timeout whose
  // sign was dropped, as -1000 would then wait a full second.
  for (int timeout : {0, -2, -1000}) {
    Stopwatch watch;
    EXPECT_EQ(is_socket_ready_toread(pair.local, timeout), 0) << timeout;
    EXPECT_LT(watch.elapsed_ms(), 900) << timeout;
  }
  ASSERT_TRUE(write_all(pair.remote, le32({8, FRAME_ACK})));
  // Bytes written at one end need a moment to reach the other, so the test waits for them before
  // polling. The repeated 1 from the polls shows that asking does not consume anything.
  ASSERT_EQ(is_socket_ready_toread(pair.local, 5000), 1);
  for (int timeout : {0, -2}) EXPECT_EQ(is_socket_ready_toread(pair.local, timeout), 1);
  EXPECT_EQ(__quv_error, kUntouched);
}

TEST_F(FramedTransport, ReadinessWaitsAtMostItsTimeout) {
  Stopwatch watch;
  // One second and a half, so that whole seconds and the remainder both count. Losing either part
  // of the value would end the wait after 1000 or 500 ms, below the bound of 1400.
  EXPECT_EQ(is_socket_ready_toread(pair.local, 1500), 0);
  EXPECT_GE(watch.elapsed_ms(), 1400);
  EXPECT_LT(watch.elapsed_ms(), kGenerousMs);
}

TEST_F(FramedTransport, ReadinessWithoutLimitReturnsWhenDataArrives) {
  std::thread writer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    write_all(pair.remote, le32({8, FRAME_ACK}));
  });
  EXPECT_EQ(is_socket_ready_toread(pair.local, -1), 1);
  writer.join();
  EXPECT_EQ(receive_ack(pair.local), 1);
}

TEST_F(FramedTransport, ClosedPeerIsReadableAndThenALostConnection) {
  pair.close_remote();
  // End of stream counts as readable, because a read would not block. The readiness test leaves
  // the last error alone; the loss shows up when a frame is read.
  EXPECT_EQ(is_socket_ready_toread(pair.local, -1), 1);
  EXPECT_EQ(__quv_error, kUntouched);
  QuvFrame *frame = new_frame();
  EXPECT_EQ(receive_frame(pair.local, frame), -1);
  EXPECT_EQ(__quv_error, QUV_DATA_CONNECTION_LOST);
  free_frame(frame);
}

// --- Endpoints ---------------------------------------------------------------------------

struct NetworkEndpoints : public ::testing::Test {
  // This fixture makes no socket pair and does not preset the last error: its tests build their
  // own servers and clients and judge them by results and sockets.
  void SetUp() override { ASSERT_EQ(init_network(), 0); }
  void TearDown() override { EXPECT_EQ(clean_network(), 0); }
};

// Connects one client after another, each sending its index as a control command.
std::vector<QuvClient *> connect_clients(int port, int count) {
  // The caller takes over the clients and has to release each with free_client_struct. The list is
  // shorter than asked for if a client could not be made.
  std::vector<QuvClient *> clients;
  for (int i = 0; i < count; ++i) {
    QuvClient *client = new_client_struct("127.0.0.1", port);
    EXPECT_NE(client, nullptr);
    if (!client) break;
    // A connect completes once the listener's queue has taken it, so no accept needs to be running
    // yet. Connecting strictly one at a time fixes the queue order, so client i is the one
    // accepted in place i.
    EXPECT_EQ(connect_client_struct(client), 1);
    EXPECT_EQ(send_control(get_sockfd(client), i), 1);
    clients.push_back(client);
  }
  return clients;
}

// Identifies an accepted connection by the index its client sent, or gives -1 when no command
// comes. It consumes the frame, so a second call on the same connection would wait for another.
int command_on(int sockfd) {
  int command = -1;
  return receive_control(sockfd, &command) ? command : -1;
}

class AcceptOrder : public NetworkEndpoints,
                    public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(AcceptOrder, ControlThenOutputThenInput) {
  const auto [accept_out, accept_in] = GetParam();
  QuvServer *server = new_server_struct(quv::test::unused_port());
  ASSERT_NE(server, nullptr);
  // Written by the acceptor thread and read after the join, which orders the two accesses.
  int accepted = -1;
  std::thread acceptor(
      [&] { accepted = accept_clients_connection(server, accept_out, accept_in); });
  // The clients are as many as the server will take. Asked for input but not output, it takes two:
  // index 0 becomes the control connection and index 1 the input.
  std::vector<QuvClient *> clients = connect_clients(server->port, 1 + accept_out + accept_in);
  acceptor.join();
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(command_on(get_ctl_sockfd(server)), 0);
  if (accept_out)
    EXPECT_EQ(command_on(get_out_sockfd(server)), 1);
  else
    EXPECT_EQ(get_out_sockfd(server), -1);
  // The input connection comes after the output one if there is one, so its index is 1 + 1 = 2
  // with output and 1 without. A connection not asked for keeps the descriptor -1.
  if (accept_in)
    EXPECT_EQ(command_on(get_in_sockfd(server)), 1 + accept_out);
  else
    EXPECT_EQ(get_in_sockfd(server), -1);
  // Sixteen bytes is the size of an IPv4 socket address. Client and server are both on the
  // loopback address, so the peer address recorded here equals the one the client connected to.
  EXPECT_EQ(server->ctl_address_len, 16);
  EXPECT_EQ(server->ctl_address.address, clients[0]->address.address);
  for (QuvClient *client : clients) free_client_struct(client);
  free_server_struct(server);
}

INSTANTIATE_TEST_SUITE_P(OutputAndInputRequested, AcceptOrder,
                         ::testing::Values(std::pair{0, 0}, std::pair{1, 0}, std::pair{0, 1},
                                           std::pair{1, 1}),
                         [](const auto &info) {
                           return std::string("out") + std::to_string(info.param.first) + "in" +
                                  std::to_string(info.param.second);
                         });

TEST_F(NetworkEndpoints, PortUsesItsLow16BitsOnly) {
  const int port = quv::test::unused_port();
  // The record keeps the number as given while the socket uses what is left in 16 bits. With port
  // 40000, for instance, the argument is 105536, and the system binds 40000.
  QuvServer *server = new_server_struct(65536 + port);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(quv::test::bound_port(server->sockfd), port);
  EXPECT_EQ(server->port, 65536 + port);
  QuvClient *client = new_client_struct("localhost", 65536 + port);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(connect_client_struct(client), 1);
  // Network order puts the high byte first: 40000 is 0x9C40 and must be stored as 0x9C, 0x40
  // whatever the machine's own byte order.
  const Bytes wire_port = {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  EXPECT_EQ(Bytes(reinterpret_cast<unsigned char *>(&client->address.port),
                  reinterpret_cast<unsigned char *>(&client->address.port) + 2),
            wire_port);
  EXPECT_EQ(Bytes(client->address.zero, client->address.zero + 8), Bytes(8, 0));
  EXPECT_EQ(accept_clients_connection(server, 0, 0), 1);
  free_client_struct(client);
  free_server_struct(server);
}

TEST_F(NetworkEndpoints, EachClientConnectsToTheHostItResolved) {
  // Two loopback addresses, resolved first, connected in the other order.
  QuvServer *server = new_server_struct(quv::test::unused_port());
  ASSERT_NE(server, nullptr);
  // Resolver functions such as gethostbyname return static storage that a later call overwrites. A
  // client that kept just a pointer to it would end up with the second address, so both are
  // resolved before either connects.
  QuvClient *first = new_client_struct("127.0.0.1", server->port);
  QuvClient *second = new_client_struct("127.0.0.2", server->port);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(connect_client_struct(second), 1);
  EXPECT_EQ(connect_client_struct(first), 1);
  EXPECT_EQ(accept_clients_connection(server, 1, 0), 1);
  const Bytes one = {127, 0, 0, 1}, two = {127, 0, 0, 2};
  // Compares the address in memory order, which for network byte order is the order of the dotted
  // notation, so the check does not depend on the machine.
  auto bytes_of = [](const std::uint32_t &address) {
    const auto *start = reinterpret_cast<const unsigned char *>(&address);
    return Bytes(start, start + 4);
  };
  EXPECT_EQ(bytes_of(first->host), one);
  EXPECT_EQ(bytes_of(second->host), two);
  EXPECT_EQ(bytes_of(second->address.address), two);
  EXPECT_EQ(bytes_of(first->address.address), one);
  free_client_struct(first);
  free_client_struct(second);
  free_server_struct(server);
}

TEST_F(NetworkEndpoints, FailuresOfMakingAndConnecting) {
  // The .invalid domain is reserved and does not resolve, so this needs no particular network
  // set-up.
  EXPECT_EQ(new_client_struct("no-such-host.invalid", 6000), nullptr);
  EXPECT_EQ(new_client_struct(nullptr, 6000), nullptr);
  QuvClient *client = new_client_struct("127.0.0.1", quv::test::unused_port());
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(connect_client_struct(client), 0);  // nothing listens there
  EXPECT_NE(get_sockfd(client), -1);            // the record keeps its socket
  free_client_struct(client);
  EXPECT_EQ(connect_client_struct(nullptr), 0);
  EXPECT_EQ(accept_clients_connection(nullptr, 1, 1), 0);
  free_client_struct(nullptr);
  free_server_struct(nullptr);
}

TEST_F(NetworkEndpoints, BusyPortGivesNoServerAndLeaksNoSocket) {
  quv::test::Listener busy;
  // A new descriptor takes the lowest free number on POSIX, so an unchanged next number after the
  // failure means that the socket opened for the attempt was closed again.
  const int before = quv::test::next_socket_number();
  EXPECT_EQ(new_server_struct(busy.port()), nullptr);
  EXPECT_EQ(quv::test::next_socket_number(), before);
}

TEST_F(NetworkEndpoints, FailedSecondAcceptKeepsTheControlConnection) {
  QuvServer *server = new_server_struct(quv::test::unused_port());
  ASSERT_NE(server, nullptr);
  std::vector<QuvClient *> clients = connect_clients(server->port, 1);
  // The control connection must already be queued before the listener stops blocking; otherwise
  // the first accept might fail as well and the test would show something else.
  ASSERT_TRUE(readable_within(server->sockfd, 5000));
  // With no second connection pending, a non-blocking listener fails the second accept.
  ASSERT_TRUE(quv::test::set_blocking(server->sockfd, false));
  EXPECT_EQ(accept_clients_connection(server, 1, 1), 0);
  EXPECT_NE(get_ctl_sockfd(server), -1);
  EXPECT_EQ(get_out_sockfd(server), -1);
  EXPECT_EQ(get_in_sockfd(server), -1);
  EXPECT_EQ(command_on(get_ctl_sockfd(server)), 0);
  // Copied because the record is gone after the next line, while the port is still needed to check
  // that nobody listens there.
  const int port = server->port;
  free_server_struct(server);
  // The control connection and the listener are closed.
  EXPECT_EQ(bytes_before_close(get_sockfd(clients[0]), 5000), 0u);
  EXPECT_EQ(quv::test::connect_loopback(port), -1);
  free_client_struct(clients[0]);
}

// The timed accept: all three in order when they come, and a time-out that keeps what came.
TEST_F(NetworkEndpoints, TimedAcceptTakesTheConnectionsInOrderOrGivesUpInTime) {
  QuvServer *server = new_server_struct(quv::test::unused_port());
  ASSERT_NE(server, nullptr);
  Stopwatch idle;
  // No client exists yet, so the limit of 300 ms runs out on the control connection. The server is
  // left unharmed and is used again for the next attempt.
  EXPECT_EQ(accept_clients_connection_timed(server, 1, 1, 300), 0);
  EXPECT_GE(idle.elapsed_ms(), 300 - 20);
  EXPECT_LT(idle.elapsed_ms(), 300 + 1000);
  EXPECT_EQ(get_ctl_sockfd(server), -1);

  std::vector<QuvClient *> clients = connect_clients(server->port, 1);
  Stopwatch partial;
  // One client has come, so the control connection is accepted and the time runs out on the output
  // connection. The call returns 0 although the server now holds a live connection, which
  // free_server_struct releases.
  EXPECT_EQ(accept_clients_connection_timed(server, 1, 1, 300), 0);
  EXPECT_LT(partial.elapsed_ms(), 300 + 1000);
  EXPECT_NE(get_ctl_sockfd(server), -1);
  EXPECT_EQ(get_out_sockfd(server), -1);
  free_server_struct(server);
  for (QuvClient *client : clients) free_client_struct(client);

  server = new_server_struct(quv::test::unused_port());
  ASSERT_NE(server, nullptr);
  // All three clients are queued before the accept begins, so the 5 s limit is a margin and not a
  // time the test expects to spend.
  clients = connect_clients(server->port, 3);
  EXPECT_EQ(accept_clients_connection_timed(server, 1, 1, 5000), 1);
  EXPECT_NE(get_in_sockfd(server), -1);
  EXPECT_EQ(accept_clients_connection_timed(nullptr, 1, 1, 0), 0);
  free_server_struct(server);
  for (QuvClient *client : clients) free_client_struct(client);
}

// The sockets of the library's own endpoints (on Windows switched to non-blocking mode
// inside the library) behave as blocking ones in every call: the blocking calls wait for what
// comes late, the bounded ones give up at their bound, and the frames arrive whole both ways.
TEST_F(NetworkEndpoints, EndpointSocketsBlockWhereTheCallsBlockAndWaitWhereTheyWait) {
  QuvServer *server = new_server_struct(quv::test::unused_port());
  ASSERT_NE(server, nullptr);
  QuvClient *client = new_client_struct("127.0.0.1", server->port);
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(connect_client_struct(client), 1);
  ASSERT_EQ(accept_clients_connection(server, 0, 0), 1);
  const int near = get_sockfd(client);
  const int far = get_ctl_sockfd(server);

  // The two pauses make both blocking calls below start on an empty socket: first the plain byte
  // transfer, then the frame receive.
  std::thread late([far] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const unsigned char bytes[3] = {1, 2, 3};
    send_buffer(far, bytes, 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    send_ack(far);
  });
  unsigned char received[3] = {};
  EXPECT_EQ(receive_buffer(near, received, 3), 3);
  EXPECT_EQ(Bytes(received, received + 3), (Bytes{1, 2, 3}));
  std::unique_ptr<QuvFrame, decltype(&free_frame)> frame(new_frame(), free_frame);
  EXPECT_EQ(receive_frame_blocking(near, frame.get()), 8);
  late.join();

  Stopwatch watch;
  // By now the client has sent nothing, so this bounded receive must last the frame wait. The
  // control frame that follows shows that giving up did no damage to the connection.
  EXPECT_EQ(receive_ack(far), 0);
  EXPECT_GE(watch.elapsed_ms(), kFrameWaitLowMs);
  EXPECT_EQ(send_control(near, 7), 1);
  EXPECT_EQ(command_on(far), 7);
  free_client_struct(client);
  free_server_struct(server);
}

TEST_F(NetworkEndpoints, FreeServerClosesAllFourSockets) {
  QuvServer *server = new_server_struct(quv::test::unused_port());
  ASSERT_NE(server, nullptr);
  int accepted = -1;
  std::thread acceptor([&] { accepted = accept_clients_connection(server, 1, 1); });
  std::vector<QuvClient *> clients = connect_clients(server->port, 3);
  acceptor.join();
  ASSERT_EQ(accepted, 1);
  // Read what the clients sent, so that the closes are orderly ones.
  EXPECT_EQ(command_on(get_ctl_sockfd(server)), 0);
  EXPECT_EQ(command_on(get_out_sockfd(server)), 1);
  EXPECT_EQ(command_on(get_in_sockfd(server)), 2);
  const int port = server->port;
  free_server_struct(server);
  for (QuvClient *client : clients) {
    EXPECT_EQ(bytes_before_close(get_sockfd(client), 5000), 0u);
    free_client_struct(client);
  }
  EXPECT_EQ(quv::test::connect_loopback(port), -1);
}

// --- Operating-system hazards (POSIX) ------------------------------------------------------

#ifndef _WIN32
// Takes the lowest free descriptors until the next one is numbered above `above`, raising the
// process's soft limit when it is lower; releases them, and the old limit, on destruction.
class DescriptorsTaken {
 public:
  explicit DescriptorsTaken(int above) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    // The extra hundred leaves room for the sockets and other descriptors that the test opens once
    // the low numbers are taken.
    const rlim_t wanted = static_cast<rlim_t>(above) + 100;
    if (saved_.rlim_cur < wanted) {
      rlimit raised = saved_;
      // A soft limit may be raised up to the hard limit without privileges. If even that is too
      // low, opening fails below and ok() reports it.
      raised.rlim_cur = std::min<rlim_t>(wanted, saved_.rlim_max);
      setrlimit(RLIMIT_NOFILE, &raised);
    }
    for (;;) {
      // The system hands out the lowest free number, so once one at or above `above` comes back,
      // the numbers below it are in use and later sockets are numbered higher.
      const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      // Leaves ok_ false but the object complete, so its destructor still closes what was opened
      // and restores the limit.
      if (fd < 0) return;
      taken_.push_back(fd);
      if (fd >= above) break;
    }
    ok_ = true;
  }
  ~DescriptorsTaken() {
    for (int fd : taken_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // A copy would close the same descriptors a second time, possibly after they had been given to
  // someone else.
  DescriptorsTaken(const DescriptorsTaken &) = delete;
  DescriptorsTaken &operator=(const DescriptorsTaken &) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
  bool ok_ = false;
};

// Interrupts the calling thread with SIGUSR1 every 2 ms, from a thread of its own, until
// destroyed. The handler is installed without SA_RESTART, so every blocking call that the
// signal meets fails with EINTR; it stays ignored afterwards, so that a late signal is lost.
class SignalStorm {
 public:
  // The target is whichever thread constructs the object, so it must be made in the thread whose
  // calls are to be interrupted, and that thread must outlive it.
  SignalStorm() : target_(pthread_self()) {
    // Value-initialised, so no flags are set; this is what leaves SA_RESTART off.
    struct sigaction action {};
    action.sa_handler = [](int) { delivered_.fetch_add(1); };
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    // Started after the handler is in place, because the default action of SIGUSR1 ends the
    // process.
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        pthread_kill(target_, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~SignalStorm() {
    stop_.store(true);
    // The join comes before the handler is replaced, so no further signal is sent once the signal
    // is being ignored.
    thread_.join();
    signal(SIGUSR1, SIG_IGN);
  }
  SignalStorm(const SignalStorm &) = delete;
  SignalStorm &operator=(const SignalStorm &) = delete;
  int delivered() const { return delivered_.load(); }

 private:
  // Static because a signal handler must be a plain function and cannot capture an object. The
  // count therefore runs on across instances and is not reset by a new one.
  static inline std::atomic<int> delivered_{0};
  pthread_t target_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Whether descriptor fd is open in a program that this process forks and executes: the
// shell tests for it, exiting 1 when it is there and 0 when not; -1 when that cannot be run.
int open_in_child_program(int fd) {
  // Within the shell, /proc/self names the shell process itself, so the test sees the descriptors
  // that survived the exec. It depends on a mounted /proc.
  const std::string script = "test -e /proc/self/fd/" + std::to_string(fd) + " && exit 1; exit 0";
  const char *argv[] = {"sh", "-c", script.c_str(), nullptr};
  const pid_t child = fork();
  // The strings are prepared before the fork, because the child of a process with several threads
  // may safely call just async-signal-safe functions until it executes. The _exit leaves the
  // parent's buffered output unflushed, and its 127 is turned into -1 below, apart from the two
  // real answers.
  if (child == 0) {
    execv("/bin/sh", const_cast<char *const *>(argv));
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) <= 1 ? WEXITSTATUS(status) : -1;
}
#endif

constexpr const char *kPosixOnly = "a POSIX hazard: Windows sockets are handles, without signals";

// Sockets numbered above 1023, where an fd_set overflows: every wait goes through poll.
TEST_F(NetworkEndpoints, SocketsNumberedAbove1023AreWaitedOnAndUsed) {
#ifdef _WIN32
  GTEST_SKIP() << kPosixOnly;
#else
  // Has to come before the socket pair: the sockets get high numbers because the low ones are
  // already held. Being declared first, it also releases them last.
  DescriptorsTaken taken(1100);
  if (!taken.ok()) GTEST_SKIP() << "this process may not hold 1100 descriptors";
  SocketPair pair;
  ASSERT_GT(pair.local, 1023);
  ASSERT_GT(pair.remote, 1023);
  Stopwatch watch;
  EXPECT_EQ(is_socket_ready_toread(pair.local, 200), 0);
  EXPECT_GE(watch.elapsed_ms(), 190);
  ASSERT_EQ(send_control(pair.remote, 3), 1);
  EXPECT_EQ(is_socket_ready_toread(pair.local, 5000), 1);
  EXPECT_EQ(command_on(pair.local), 3);

  // A data line's thread waits on its socket the same way.
  QuvDataline *line = new_dataline(1, "integer");
  // From here on the line reads from the socket, so the test does not receive on it directly but
  // asks the line for the record with time 1.0.
  ASSERT_EQ(init_dataline(line, pair.local), 1);
  Record sent = make_record(1, "integer");
  set_time(sent.get(), 1.0);
  set_integer(sent.get(), 0, 9);
  ASSERT_EQ(send_data(pair.remote, sent.get()), 1);
  Record found = make_record(1, "integer");
  EXPECT_EQ(get_data_at_time(line, 1.0, 5000, found.get()), 1);
  EXPECT_EQ(get_integer(found.get(), 0), 9);
  free_dataline(line);

  // A listener, a client and an accepted connection.
  QuvServer *server = new_server_struct(quv::test::unused_port());
  ASSERT_NE(server, nullptr);
  std::vector<QuvClient *> clients = connect_clients(server->port, 1);
  ASSERT_EQ(accept_clients_connection(server, 0, 0), 1);
  EXPECT_GT(get_ctl_sockfd(server), 1023);
  EXPECT_EQ(command_on(get_ctl_sockfd(server)), 0);
  for (QuvClient *client : clients) free_client_struct(client);
  free_server_struct(server);
#endif
}

// A signal that interrupts a wait or a receive is retried, not taken for a time-out or a lost
// connection.
TEST_F(FramedTransport, SignalsDuringWaitsAreRetriedNotReported) {
#ifdef _WIN32
  GTEST_SKIP() << kPosixOnly;
#else
  SignalStorm storm;
  Stopwatch watch;
  // The wait must not end early at a signal, nor start its 300 ms afresh after one: with an
  // interruption every 2 ms a restarted wait would not come to an end.
  EXPECT_EQ(is_socket_ready_toread(pair.local, 300), 0);
  EXPECT_GE(watch.elapsed_ms(), 290);
  std::thread late([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    write_all(pair.remote, le32({8, FRAME_ACK}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    write_all(pair.remote, concat({le32({39, FRAME_DATA}), kWorkedExamplePayload}));
  });
  EXPECT_EQ(receive_ack(pair.local), 1);
  Record record = make_record(4, kWorkedExampleTypes);
  EXPECT_EQ(receive_data_blocking(pair.local, record.get()), 1);
  late.join();
  EXPECT_EQ(get_integer(record.get(), 0), 42);
  // Guards against passing for nothing. The test spends some 700 ms waiting, time for hundreds of
  // signals, so more than ten must have arrived if the waits were really disturbed.
  EXPECT_GT(storm.delivered(), 10);
  EXPECT_EQ(__quv_error, kUntouched);
#endif
}

// Every socket the library makes is closed when the process executes another program.
TEST_F(NetworkEndpoints, LibrarySocketsAreNotInheritedByAChildProgram) {
#ifdef _WIN32
  GTEST_SKIP() << kPosixOnly;
#else
  QuvServer *server = new_server_struct(quv::test::unused_port());
  ASSERT_NE(server, nullptr);
  std::vector<QuvClient *> clients = connect_clients(server->port, 1);
  ASSERT_EQ(accept_clients_connection(server, 0, 0), 1);
  // A copy without close-on-exec shows that the child sees what it inherits.
  const int inheritable = fcntl(server->sockfd, F_DUPFD, 0);
  ASSERT_GE(inheritable, 0);
  // The control for the checks below: had the helper been unable to see inherited descriptors,
  // their zeros would prove nothing. A leaked socket matters because the child would hold the
  // connection or port open after this process closes it.
  EXPECT_EQ(open_in_child_program(inheritable), 1);
  close(inheritable);
  EXPECT_EQ(open_in_child_program(server->sockfd), 0) << "listener";
  EXPECT_EQ(open_in_child_program(get_sockfd(clients[0])), 0) << "client";
  EXPECT_EQ(open_in_child_program(get_ctl_sockfd(server)), 0) << "accepted connection";
  for (QuvClient *client : clients) free_client_struct(client);
  free_server_struct(server);
#endif
}

}  // namespace
