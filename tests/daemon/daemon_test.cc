// quv-registryd as a separate process on an ephemeral loopback port, driven by raw clients
// that write frames byte for byte. Each test starts its own daemon and ends it with SIGTERM
// (Ctrl-C on Windows), expecting exit status 0: a daemon that crashed on the way fails.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <latch>
#include <ostream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/tool_support.h"
#include "quv/network.h"
#include "support/daemon_process.h"
#include "support/loopback.h"
#include "support/network_peer.h"

namespace quv::test {
// GoogleTest finds this through argument-dependent lookup, so it has to stand in the namespace of
// DaemonProcess and not in the unnamed one below. Without it a failing parameter would be shown as
// raw bytes.
void PrintTo(DaemonProcess::Stop how, std::ostream *out) {
  *out << (how == DaemonProcess::Stop::interrupt ? "interrupt" : "terminate");
}
}  // namespace quv::test

namespace {

using namespace quv::test;
using Clock = std::chrono::steady_clock;

// The daemon answers a frame it refuses with this code and then closes the connection. A client
// beyond the connection bound gets the next code instead.
constexpr std::int32_t kBadFrameCode = 100;
constexpr std::int32_t kBusyCode = 101;
// Passed to the daemon as its idle time and used again as the lower limit when a silent client is
// dropped, so both sides of that comparison change together.
constexpr int kIdleMs = 2000;
constexpr int kLineWaitMs = 20000;

// Three 32-bit values make 12 bytes, and the leading length counts the whole frame, itself
// included: 12, then the type, then the code.
Bytes error_frame(std::int32_t code) { return le32({12, FRAME_ERROR, code}); }

const Bytes kAck = le32({8, FRAME_ACK});

// "<YYYY-MM-DD HH:MM:SS> 127.0.0.1:<port> <description>"
const std::regex kRegistrationLine(
    R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} 127\.0\.0\.1:(\d+) (.*)$)");

// Owns one connection for the length of a scope. Copying is deleted because two owners would close
// the same descriptor.
struct Client {
  explicit Client(int port) : sockfd(connect_loopback(port)) {}
  ~Client() { close(); }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;
  // Storing -1 keeps the destructor from closing the old descriptor number again after an explicit
  // close; by then the system may have given that number to another socket.
  void close() {
    close_socket(sockfd);
    sockfd = -1;
  }
  // The daemon prints the client's port, so this number ties a printed line to the connection that
  // caused it.
  int local_port() const { return quv::platform::local_port(sockfd); }
  int sockfd;
};

// GoogleTest builds a new fixture object for each test, so every test has a process and port of
// its own. SetUp starts the daemon and learns the port, the test talks to it through Client or
// registers, and TearDown checks how the process ended. Derived fixtures change the command line
// through extra_options alone.
class Daemon : public ::testing::Test {
 protected:
  // Options after the defaults of the fixture; a later option overrides an earlier one.
  virtual std::vector<std::string> extra_options() { return {}; }

  void SetUp() override {
    // Port 0 lets the system choose a free port, so tests can run side by side; the real number is
    // known only after wait_listening.
    std::vector<std::string> args = {"--address", "127.0.0.1",      "--port",
                                     "0",         "--idle-timeout", std::to_string(kIdleMs)};
    for (const std::string &option : extra_options()) args.push_back(option);
    ASSERT_TRUE(daemon.start(args)) << "cannot start " << daemon_program_path();
    port = daemon.wait_listening();
    ASSERT_GT(port, 0) << daemon.error_output();
  }

  void TearDown() override {
    // A wait of 0 ms just asks whether the process has ended, with -1 for still running. A test
    // that stopped the daemon itself is therefore not sent a second request, and a daemon that
    // ended early is still judged by its exit status.
    int status = daemon.wait_exit(0);
    if (status == -1) {
      EXPECT_TRUE(daemon.request_stop(DaemonProcess::Stop::terminate));
      status = daemon.wait_exit(30000);
    }
    EXPECT_EQ(status, 0) << daemon.error_output();
  }

  // Registers text on a fresh connection: true when it is acknowledged with exactly 8 bytes.
  ::testing::AssertionResult registers(const std::string &text) {
    // The connection is local to this call and closes on every return, so a registration made here
    // holds no slot in the daemon afterwards.
    Client client(port);
    if (client.sockfd == -1) return ::testing::AssertionFailure() << "cannot connect";
    if (!write_all(client.sockfd, text_frame(text)))
      return ::testing::AssertionFailure() << "cannot send";
    const Bytes reply = read_exactly(client.sockfd, 8);
    // Comparing the whole reply covers a missing, a short and a different answer in one step; an
    // error frame already differs in its first byte, 12 instead of 8.
    if (reply != kAck) return ::testing::AssertionFailure() << "no acknowledgement";
    return ::testing::AssertionSuccess();
  }

  // The description printed on the registration line of the client at client_port.
  std::optional<std::string> printed_for(int client_port) {
    std::smatch match;
    auto line = daemon.wait_for_line(
        [&](const std::string &text) {
          // The port is converted only after the pattern has matched, because match[1] is empty
          // otherwise and std::stoi would throw.
          return std::regex_match(text, match, kRegistrationLine) &&
                 std::stoi(match[1]) == client_port;
        },
        kLineWaitMs);
    if (!line) return std::nullopt;
    // A match holds iterators into the string it was made from, and the one filled inside the
    // callback refers to the callback's argument. Matching again against the returned line gives
    // iterators that are valid for match[2].
    std::regex_match(*line, match, kRegistrationLine);
    return match[2].str();
  }

  DaemonProcess daemon;
  int port = -1;
};

TEST_F(Daemon, AcknowledgesAndPrintsARegistration) {
  Client client(port);
  ASSERT_NE(client.sockfd, -1);
  ASSERT_TRUE(write_all(client.sockfd, text_frame("plant model, step 0.01")));
  EXPECT_EQ(read_exactly(client.sockfd, 8), kAck);
  EXPECT_EQ(printed_for(client.local_port()), "plant model, step 0.01");
  // One acknowledgement, nothing more.
  EXPECT_FALSE(readable_within(client.sockfd, 200));
}

TEST_F(Daemon, ServesSeveralRegistrationsOnOneConnectionInSplitWrites) {
  // Covers the two ends of the allowed length: an empty text makes a frame of 9 bytes (8 of header
  // and the NUL), one of 255 characters a frame of 264.
  const std::vector<std::string> texts = {"first", "", std::string(255, 'x'), "last"};
  Client client(port);
  ASSERT_NE(client.sockfd, -1);
  for (const std::string &text : texts) {
    const Bytes frame = text_frame(text);
    // Header in two pieces, payload in two: the daemon must reassemble the frame.
    const std::size_t cuts[] = {0, 3, 8, 8 + (frame.size() - 8) / 2, frame.size()};
    // For "first" the frame has 14 bytes and the cuts 0, 3, 8, 11, 14 give pieces of 3, 5, 3 and 3
    // bytes. For the empty text the cuts are 0, 3, 8, 8, 9, so the third piece has no bytes.
    for (int piece = 0; piece < 4; ++piece) {
      ASSERT_TRUE(
          write_all(client.sockfd, frame.data() + cuts[piece], cuts[piece + 1] - cuts[piece]));
    }
    EXPECT_EQ(read_exactly(client.sockfd, 8), kAck) << "after \"" << text << "\"";
  }
  ASSERT_TRUE(daemon.wait_for_line_count(1 + texts.size(), kLineWaitMs));
  const std::vector<std::string> lines = daemon.lines();
  ASSERT_EQ(lines.size(), 1 + texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[1 + i], match, kRegistrationLine)) << lines[1 + i];
    // All texts went over one connection, so every line must show the same client port.
    EXPECT_EQ(std::stoi(match[1]), client.local_port());
    EXPECT_EQ(match[2].str(), texts[i]);
  }
}

// One text as sent and as it must appear in the output; name becomes the last part of the test's
// name, so it may hold only letters, digits and underscores.
struct PrintCase {
  friend void PrintTo(const PrintCase &c, std::ostream *out) { *out << c.name; }
  const char *name;
  std::string description;
  std::string printed;
};

class DaemonPrinting : public Daemon, public ::testing::WithParamInterface<PrintCase> {};

TEST_P(DaemonPrinting, PrintsTheDescriptionOnOneSafeLine) {
  Client client(port);
  ASSERT_NE(client.sockfd, -1);
  ASSERT_TRUE(write_all(client.sockfd, text_frame(GetParam().description)));
  EXPECT_EQ(read_exactly(client.sockfd, 8), kAck);
  EXPECT_EQ(printed_for(client.local_port()), GetParam().printed);
  // No forged line: the listening line and this one.
  EXPECT_EQ(daemon.lines().size(), 2u);
}

// Control bytes and bytes above 127 come out as \x and two hex digits, and a backslash is doubled,
// so a client that sends the characters \x0a cannot be confused with one that sends a line feed.
// The split literal keeps the digits 31 out of the hex escape before them. The last text is built
// with its length, 4 + 1 + 7 = 12, because a plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Descriptions, DaemonPrinting,
    ::testing::Values(
        PrintCase{"line_breaks_and_escapes", "one\n2000-01-01 00:00:00 forged\r\x1b[2J\tend",
                  "one\\x0a2000-01-01 00:00:00 forged\\x0d\\x1b[2J\\x09end"},
        PrintCase{"backslash_and_delete", "C:\\models\x7f", "C:\\\\models\\x7f"},
        PrintCase{"bytes_above_127",
                  "\xc2\x9b"
                  "31m caf\xc3\xa9",
                  "\\xc2\\x9b31m caf\\xc3\\xa9"},
        PrintCase{"text_ends_at_its_first_nul", std::string("kept\0dropped", 12), "kept"}),
    [](const auto &info) { return std::string(info.param.name); });

struct RejectCase {
  friend void PrintTo(const RejectCase &c, std::ostream *out) { *out << c.name; }
  const char *name;
  Bytes frame;
};

class DaemonRejecting : public Daemon, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(DaemonRejecting, AnswersAWrongFrameWithAnErrorAndClosesTheConnection) {
  Client client(port);
  ASSERT_NE(client.sockfd, -1);
  // A good registration first shows that the connection works, so the later refusal must come from
  // the frame and not from the connection.
  ASSERT_TRUE(write_all(client.sockfd, text_frame("good before")));
  EXPECT_EQ(read_exactly(client.sockfd, 8), kAck);
  ASSERT_TRUE(write_all(client.sockfd, GetParam().frame));
  EXPECT_EQ(read_exactly(client.sockfd, 12), error_frame(kBadFrameCode));
  // After the 12 bytes of the error frame nothing more may arrive before the close.
  EXPECT_EQ(bytes_before_close(client.sockfd, 10000), 0u);
  EXPECT_TRUE(registers("good after"));
  // Only the two good registrations were printed.
  EXPECT_TRUE(daemon.wait_for_line_count(3, kLineWaitMs));
  EXPECT_EQ(daemon.lines().size(), 3u);
}

// The lengths sit at the borders of a text frame: 8 has no room for the NUL, and 265 is one more
// than 8 + 255 + 1 = 264. The cases with 2147483647 and -1 send just the 8 header bytes, so the
// daemon has to refuse them without waiting for a payload. In the last case the length of 12
// agrees with the 4 bytes sent, but the final one is 'd' and not NUL.
INSTANTIATE_TEST_SUITE_P(
    WrongFrames, DaemonRejecting,
    ::testing::Values(RejectCase{"acknowledgement", le32({8, FRAME_ACK})},
                      RejectCase{"data_frame", concat({le32({20, FRAME_DATA}), Bytes(12, 0)})},
                      RejectCase{"control_frame", le32({12, FRAME_CONTROL, 1})},
                      RejectCase{"error_frame", le32({12, FRAME_ERROR, 5})},
                      RejectCase{"unknown_type", concat({le32({9, 6}), Bytes{0}})},
                      RejectCase{"text_of_length_8", le32({8, FRAME_SIMULATION})},
                      RejectCase{"text_of_length_265", concat({le32({265, FRAME_SIMULATION}),
                                                               Bytes(256, 'a'), Bytes{0}})},
                      RejectCase{"length_2147483647", le32({INT32_MAX, FRAME_SIMULATION})},
                      RejectCase{"negative_length", le32({-1, FRAME_SIMULATION})},
                      RejectCase{"text_without_its_nul", concat({le32({12, FRAME_SIMULATION}),
                                                                 Bytes{'a', 'b', 'c', 'd'}})}),
    [](const auto &info) { return std::string(info.param.name); });

struct MisbehaviourCase {
  friend void PrintTo(const MisbehaviourCase &c, std::ostream *out) { *out << c.name; }
  const char *name;
  Bytes sent;   // what the client sends before it falls silent
  bool closes;  // whether it then closes the connection
};

class DaemonWithBadClient : public Daemon,
                            public ::testing::WithParamInterface<MisbehaviourCase> {};

TEST_P(DaemonWithBadClient, ServesOthersAndDropsTheBadClient) {
  // Taken before the connection is made, so the measured time cannot come out shorter than the
  // time the daemon really waited. The check below allows 100 ms for differences in timing, which
  // makes the limit 1900 ms.
  const auto connected = Clock::now();
  Client bad(port);
  ASSERT_NE(bad.sockfd, -1);
  if (!GetParam().sent.empty()) {
    ASSERT_TRUE(write_all(bad.sockfd, GetParam().sent));
  }
  if (GetParam().closes) bad.close();
  // Served while the bad client still holds its connection.
  EXPECT_TRUE(registers("served beside"));
  if (!GetParam().closes) {
    EXPECT_EQ(bytes_before_close(bad.sockfd, 30000), 0u)
        << "a dropped client is closed and gets no frame";
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - connected).count();
    EXPECT_GE(waited, kIdleMs - 100) << "dropped before its idle time was up";
  }
  EXPECT_TRUE(registers("served after"));
}

// The header cases send 5 of 8 header bytes: the whole length, 14, and one byte of the type. The
// payload cases announce 50 bytes and send 8 + 10 = 18, so 32 are outstanding when the client
// falls silent or closes.
INSTANTIATE_TEST_SUITE_P(
    Misbehaviour, DaemonWithBadClient,
    ::testing::Values(MisbehaviourCase{"silent", {}, false},
                      MisbehaviourCase{"stalls_in_the_header", Bytes{14, 0, 0, 0, 5}, false},
                      MisbehaviourCase{"stalls_in_the_payload",
                                       concat({le32({50, FRAME_SIMULATION}), Bytes(10, 'p')}),
                                       false},
                      MisbehaviourCase{"closes_in_the_header", Bytes{14, 0, 0, 0, 5}, true},
                      MisbehaviourCase{"closes_in_the_payload",
                                       concat({le32({50, FRAME_SIMULATION}), Bytes(10, 'p')}),
                                       true}),
    [](const auto &info) { return std::string(info.param.name); });

class DaemonWithRandomBytes : public Daemon, public ::testing::WithParamInterface<unsigned> {};

TEST_P(DaemonWithRandomBytes, SurvivesThemAndServesTheNextClient) {
  // The standard fixes the sequence that std::mt19937 gives for a seed, so a failing seed sends
  // the same bytes on every platform. The cast below keeps the low 8 bits of each number.
  std::mt19937 random(GetParam());
  Bytes noise(4096);
  for (auto &byte : noise) byte = static_cast<std::uint8_t>(random());
  Client client(port);
  ASSERT_NE(client.sockfd, -1);
  // The daemon may close the connection before all of it is written.
  write_all(client.sockfd, noise);
  EXPECT_TRUE(closed_by_peer(client.sockfd, 30000));
  EXPECT_TRUE(registers("after random bytes"));
}

INSTANTIATE_TEST_SUITE_P(Seeds, DaemonWithRandomBytes, ::testing::Values(1u, 2u, 3u, 4u));

// Clients hold their connections for a while here: a long idle time keeps them served.
class BusyDaemon : public Daemon {
 protected:
  // SetUp has already put --idle-timeout 2000 on the command line; this second one follows it and
  // wins.
  std::vector<std::string> extra_options() override { return {"--idle-timeout", "60000"}; }
};

TEST_F(BusyDaemon, AcknowledgesTwoHundredConcurrentRegistrations) {
  constexpr int kThreads = 10;
  constexpr int kPerThread = 20;
  // The count must equal the number of threads that arrive, otherwise they would all wait here for
  // ever.
  std::latch all_connected(kThreads);
  std::atomic<int> acknowledged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run. Everything else is captured by reference and outlives the threads, which are joined
    // before the results are read.
    threads.emplace_back([&, t] {
      std::vector<int> sockets;
      for (int i = 0; i < kPerThread; ++i) sockets.push_back(connect_loopback(port));
      // All 200 connections are open before the first registration is sent.
      all_connected.arrive_and_wait();
      // Gives the texts the numbers 0 to 199 without repeats: thread 3 with i = 5 sends "component
      // 65".
      for (int i = 0; i < kPerThread; ++i)
        write_all(sockets[i], text_frame("component " + std::to_string(t * kPerThread + i)));
      // Replies are read in the reverse order of sending, so an answer on one connection must not
      // depend on another having been read.
      for (int i = kPerThread - 1; i >= 0; --i)
        if (read_exactly(sockets[i], 8, 30000) == kAck) ++acknowledged;
      for (int sockfd : sockets) close_socket(sockfd);
    });
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(acknowledged.load(), kThreads * kPerThread);
  ASSERT_TRUE(daemon.wait_for_line_count(1 + kThreads * kPerThread, kLineWaitMs));
  // A set drops repeats, so a size of 200 means 200 different texts. The listening line does not
  // match the pattern and stays out.
  std::set<std::string> printed;
  for (const std::string &line : daemon.lines()) {
    std::smatch match;
    if (std::regex_match(line, match, kRegistrationLine)) printed.insert(match[2].str());
  }
  EXPECT_EQ(printed.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    EXPECT_EQ(printed.count("component " + std::to_string(i)), 1u) << i;
  }
}

class BoundedDaemon : public Daemon {
 protected:
  std::vector<std::string> extra_options() override {
    return {"--idle-timeout", "60000", "--max-connections", "2"};
  }
};

TEST_F(BoundedDaemon, TurnsAwayClientsBeyondTheBoundUntilASlotFrees) {
  Client first(port), second(port);
  // Waiting for both acknowledgements shows that the daemon has taken up both connections before
  // the third one arrives; without that the third could win a slot.
  for (Client *client : {&first, &second}) {
    ASSERT_TRUE(write_all(client->sockfd, text_frame("holds a slot")));
    ASSERT_EQ(read_exactly(client->sockfd, 8), kAck);
  }
  Client third(port);
  ASSERT_NE(third.sockfd, -1);
  // The third client has sent nothing: the bound is applied to the connection itself, before any
  // frame.
  EXPECT_EQ(read_exactly(third.sockfd, 12), error_frame(kBusyCode));
  EXPECT_TRUE(closed_by_peer(third.sockfd, 10000));
  first.close();
  // The slot frees once the daemon has seen the close; nothing announces that moment, so a
  // newcomer may be turned away a few times first.
  bool served = false;
  for (const auto deadline = Clock::now() + std::chrono::seconds(30);
       !served && Clock::now() < deadline;) {
    // Each try uses a new connection, closed at the end of the round. The result of the write is
    // ignored because the daemon may already have closed it; a busy answer then fails the
    // comparison, as its length is 12 and not 8.
    Client next(port);
    write_all(next.sockfd, text_frame("takes the freed slot"));
    served = read_exactly(next.sockfd, 8) == kAck;
  }
  EXPECT_TRUE(served);
}

// A frame must come whole within 5 s of its first byte, however long the idle time-out.
class DaemonWithATricklingClient : public Daemon {
 protected:
  // With 60 s of idle time, a drop after about 5 s can come only from the limit on a single frame.
  std::vector<std::string> extra_options() override { return {"--idle-timeout", "60000"}; }
};

TEST_F(DaemonWithATricklingClient, DropsItWithinTheFrameTimeOfItsFirstByte) {
  Client slow(port);
  ASSERT_NE(slow.sockfd, -1);
  // 49 bytes, a byte every 400 ms: each byte comes soon, the whole frame in 19.6 s.
  const auto first_byte = Clock::now();
  // At one byte every 400 ms, about 13 of the 49 bytes have been sent when 5 s are over, so the
  // frame is far from complete at the drop.
  PacedWriter writer(slow.sockfd, text_frame(std::string(40, 't')), 1,
                     std::chrono::milliseconds(400));
  EXPECT_EQ(bytes_before_close(slow.sockfd, 30000), 0u) << "dropped without an answer";
  const auto dropped_after_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first_byte).count();
  // The drop is expected at 5000 ms, with 100 ms allowed below for timing and 2 s above for a slow
  // machine.
  EXPECT_GE(dropped_after_ms, 4900);
  EXPECT_LT(dropped_after_ms, 7000);
  writer.finish();  // its next bytes find the connection gone
  EXPECT_TRUE(registers("served after"));
}

class StoppingDaemon : public Daemon, public ::testing::WithParamInterface<DaemonProcess::Stop> {
 protected:
  std::vector<std::string> extra_options() override { return {"--idle-timeout", "60000"}; }
};

TEST_P(StoppingDaemon, StopsWithStatusZeroWhileAClientWaitsMidFrame) {
  Client client(port);
  ASSERT_TRUE(write_all(client.sockfd, text_frame("registered before the stop")));
  ASSERT_EQ(read_exactly(client.sockfd, 8), kAck);
  // Three of the four length bytes leave the daemon waiting inside a header when the stop request
  // comes.
  ASSERT_TRUE(write_all(client.sockfd, Bytes{20, 0, 0}));
  ASSERT_TRUE(daemon.request_stop(GetParam()));
  // Well within the 60 s that the client's connection would otherwise be kept.
  EXPECT_EQ(daemon.wait_exit(30000), 0) << daemon.error_output();
  EXPECT_TRUE(closed_by_peer(client.sockfd, 5000));
  // Once the process has ended nobody listens on the port, so a new registration has to fail.
  // TearDown then finds the exit status already there.
  EXPECT_FALSE(registers("after the stop"));
}

INSTANTIATE_TEST_SUITE_P(Requests, StoppingDaemon,
                         ::testing::Values(DaemonProcess::Stop::interrupt,
                                           DaemonProcess::Stop::terminate),
                         [](const auto &info) {
                           return info.param == DaemonProcess::Stop::interrupt ? "interrupt"
                                                                               : "terminate";
                         });

// Each daemon that one test program starts stops on request, however many came before.
TEST(DaemonStop, StopsEachOfSeveralDaemonsInTurn) {
  // The first kind of request is repeated after the other one, so a state left behind by either
  // would show in a later turn.
  for (DaemonProcess::Stop how : {DaemonProcess::Stop::interrupt, DaemonProcess::Stop::terminate,
                                  DaemonProcess::Stop::interrupt}) {
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.start({"--address", "127.0.0.1", "--port", "0"}));
    ASSERT_GT(daemon.wait_listening(), 0) << daemon.error_output();
    ASSERT_TRUE(daemon.request_stop(how));
    EXPECT_EQ(daemon.wait_exit(30000), 0) << daemon.error_output();
  }
}

// The help goes to standard output with status 0, and starts no daemon.
TEST(DaemonCommandLine, HelpIsPrintedAndNothingStarts) {
  const DaemonRun run = run_daemon({"--help"});
  EXPECT_EQ(run.status, 0);
  ASSERT_FALSE(run.lines.empty());
  // rfind with position 0 looks for a match at the very start, so a result of 0 means "begins
  // with". The loop below uses the same test the other way round.
  EXPECT_EQ(run.lines[0].rfind("Usage: quv-registryd", 0), 0u) << run.lines[0];
  for (const std::string &line : run.lines)
    EXPECT_NE(line.rfind("quv-registryd listening on ", 0), 0u) << line;
  EXPECT_EQ(run.errors, "");
}

struct BadOptionCase {
  friend void PrintTo(const BadOptionCase &c, std::ostream *out) { *out << c.name; }
  const char *name;
  std::vector<std::string> args;
  const char *message;
};

class DaemonBadOption : public ::testing::TestWithParam<BadOptionCase> {};

TEST_P(DaemonBadOption, ExitsWithAClearMessage) {
  const DaemonRun run = run_daemon(GetParam().args);
  // A wrong command line gives status 2, while a port that cannot be had gives 1, so a caller can
  // tell the two apart.
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(run.lines.empty());
  EXPECT_NE(run.errors.find(std::string("quv-registryd: ") + GetParam().message), std::string::npos)
      << run.errors;
  EXPECT_NE(run.errors.find("--help"), std::string::npos) << run.errors;
}

// 65536 is one more than the largest port, and 12x shows that a number must fill the whole value.
// The short form -m is reported under its long name, and -5 is taken as the value of the option
// before it, not as an option of its own.
INSTANTIATE_TEST_SUITE_P(
    Options, DaemonBadOption,
    ::testing::Values(
        BadOptionCase{"unknown", {"--bogus"}, "unknown option '--bogus'"},
        BadOptionCase{"stray_argument", {"6723"}, "unexpected argument '6723'"},
        BadOptionCase{"missing_value", {"--port"}, "option '--port' needs a value"},
        BadOptionCase{"port_too_large", {"--port", "65536"}, "invalid value '65536' for '--port'"},
        BadOptionCase{"port_with_junk", {"--port=12x"}, "invalid value '12x' for '--port'"},
        BadOptionCase{"no_connections", {"-m", "0"}, "invalid value '0' for '--max-connections'"},
        BadOptionCase{"negative_idle_time",
                      {"--idle-timeout", "-5"},
                      "invalid value '-5' for '--idle-timeout'"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(DaemonCommandLine, PortInUseGivesStatusOne) {
  // Keeps its port in use until the end of the test, so the daemon's attempt to listen there has
  // to fail.
  Listener holder;
  const std::string taken = std::to_string(holder.port());
  const DaemonRun run = run_daemon({"--address", "127.0.0.1", "--port", taken});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.errors.find("quv-registryd: cannot listen on 127.0.0.1:" + taken),
            std::string::npos)
      << run.errors;
}

}  // namespace
