// quv-run --serve at its bounds, over raw HTTP on loopback: the Host a request names, a
// request that never ends its header, a flood of idle connections while a component is
// awaited, and what a client that comes after a long run is sent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loopback.h"
#include "run_fixture.h"

namespace quv::test {
namespace {

using Clock = std::chrono::steady_clock;

// The port of the page that quv-run names on standard error, or -1 after `seconds`.
int served_port(const RunFixture &fixture, double seconds,
                const std::string &host = "127\\.0\\.0\\.1") {
  const std::regex line("watch the run at http://" + host + ":([0-9]+)/");
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    std::smatch found;
    const std::string err = fixture.read("run.stderr");
    if (std::regex_search(err, found, line)) return std::stoi(found[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

bool wait_for_text(const RunFixture &fixture, const std::string &text, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    if (fixture.read("run.stderr").find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int connect_to(int port, bool ipv6 = false) {
  const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 address6{};
  address6.sin6_family = AF_INET6;
  address6.sin6_port = htons(static_cast<uint16_t>(port));
  address6.sin6_addr = in6addr_loopback;
  if (connect(
          fd,
          ipv6 ? reinterpret_cast<sockaddr *>(&address6) : reinterpret_cast<sockaddr *>(&address),
          ipv6 ? sizeof address6 : sizeof address) != 0) {
    close(fd);
    return -1;
  }
  const timeval limit{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Sends the request and reads until the server closes, or until `until` is in what came.
std::string http_exchange(int port, const std::string &request, const std::string &until = "",
                          bool ipv6 = false) {
  const int fd = connect_to(port, ipv6);
  if (fd < 0) return "";
  EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string answer;
  char buffer[65536];
  for (ssize_t count; (count = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    answer.append(buffer, static_cast<std::size_t>(count));
    if (!until.empty() && answer.find(until) != std::string::npos) break;
  }
  close(fd);
  return answer;
}

std::string get(int port, const std::string &path, const std::string &host) {
  return http_exchange(port, "GET " + path + " HTTP/1.1\r\n" +
                                 (host.empty() ? "" : "Host: " + host + "\r\n") + "\r\n");
}

// A player alone, `steps` steps of 0.01 s; quv-run serves its page on a port of its choice.
struct ServedRun {
  explicit ServedRun(long steps) {
    fixture.write("signal.csv", "time,level,flow\n0,1,2\n0.5,3,4\n");
    fixture.write("scenario.toml", "[run]\nstop = " + std::to_string(0.01 * (steps - 1)) +
                                       "\nstep = 0.01\n[[component]]\nname = \"player\"\n"
                                       "csv = \"signal.csv\"\n");
    runner = fixture.start({"scenario.toml", "--serve", "127.0.0.1:0", "--quiet"});
    port = served_port(fixture, 30);
  }
  ~ServedRun() {
    // Interrupted before its stop time (a loaded machine), the run would end with 130.
    EXPECT_TRUE(wait_for_text(fixture, "the run is over", 60)) << fixture.read("run.stderr");
    kill(runner, SIGINT);
    const RunResult result = fixture.finish(runner);
    EXPECT_EQ(result.status, 0) << result.err;
  }
  RunFixture fixture;
  pid_t runner = -1;
  int port = -1;
};

struct HostCase {
  const char *name;
  const char *host;  // PORT stands for the port served
  const char *status;
};

const HostCase kHostCases[] = {
    {"address_served", "127.0.0.1:PORT", "HTTP/1.1 200 OK"},
    {"loopback_name", "localhost:PORT", "HTTP/1.1 200 OK"},
    {"name_in_capitals", "LocalHost:PORT", "HTTP/1.1 200 OK"},
    {"other_name", "attacker.example:PORT", "HTTP/1.1 421 Misdirected Request"},
    {"other_address", "10.1.2.3:PORT", "HTTP/1.1 421 Misdirected Request"},
    {"other_port", "127.0.0.1:1", "HTTP/1.1 421 Misdirected Request"},
    {"no_port", "127.0.0.1", "HTTP/1.1 421 Misdirected Request"},
    {"no_host", "", "HTTP/1.1 421 Misdirected Request"},
};

void PrintTo(const HostCase &host_case, std::ostream *out) { *out << host_case.name; }

class HostTest : public testing::TestWithParam<HostCase> {};

// A page of another origin whose name is made to resolve to loopback names itself in Host: it
// is refused, so it cannot read the run.
TEST_P(HostTest, IsCheckedAgainstTheAddressServed) {
  ServedRun run(11);
  ASSERT_GT(run.port, 0) << run.fixture.read("run.stderr");
  std::string host = GetParam().host;
  if (const auto at = host.find("PORT"); at != std::string::npos)
    host.replace(at, 4, std::to_string(run.port));
  for (const char *path : {"/", "/events", "/dygraph.min.js"}) {
    const std::string answer =
        path == std::string("/events")
            ? http_exchange(run.port,
                            "GET /events HTTP/1.1\r\n" +
                                (host.empty() ? "" : "Host: " + host + "\r\n") + "\r\n",
                            "event: end")
            : get(run.port, path, host);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), GetParam().status) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(LivePage, HostTest, testing::ValuesIn(kHostCases),
                         [](const auto &info) { return std::string(info.param.name); });

struct ServeCase {
  const char *name;
  const char *where;    // what --serve is given
  const char *printed;  // the host of the address quv-run prints (a pattern)
  const char *host;     // what a browser sends as Host, before the port (HOSTNAME: the
                        // machine's name)
  bool ipv6;
};

void PrintTo(const ServeCase &serve_case, std::ostream *out) { *out << serve_case.name; }

const ServeCase kServeCases[] = {
    {"port_alone_is_loopback", "0", "127\\.0\\.0\\.1", "127.0.0.1", false},
    {"host_name", "localhost:0", "localhost", "localhost", false},
    {"ipv4_address", "127.0.0.1:0", "127\\.0\\.0\\.1", "127.0.0.1", false},
    {"ipv6_address", "[::1]:0", "\\[::1\\]", "[::1]", true},
    {"wildcard_by_the_machines_name", "0.0.0.0:0", "0\\.0\\.0\\.0", "HOSTNAME", false},
};

class ServeTest : public testing::TestWithParam<ServeCase> {};

// --serve takes a host name or an address and port 0, and prints the port it got, where the
// page then is.
TEST_P(ServeTest, ServesThePageWhereItSays) {
  const ServeCase &given = GetParam();
  RunFixture fixture;
  fixture.write("signal.csv", "time,level\n0,1\n");
  fixture.write("scenario.toml",
                "[run]\nstop = 0.1\nstep = 0.01\n[[component]]\nname = \"player\"\n"
                "csv = \"signal.csv\"\n");
  const pid_t runner = fixture.start({"scenario.toml", "--serve", given.where, "--quiet"});
  const int port = served_port(fixture, 30, given.printed);
  EXPECT_GT(port, 0) << fixture.read("run.stderr");
  std::string host = given.host;
  if (host == "HOSTNAME") {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    host = name;
  }
  if (port > 0) {
    const std::string answer = http_exchange(
        port, "GET / HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) + "\r\n\r\n", "",
        given.ipv6);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find("<script src=\"/dygraph.min.js\"></script>"), std::string::npos);
  }
  // Interrupted before its stop time (a loaded machine), the run would end with 130.
  EXPECT_TRUE(wait_for_text(fixture, "the run is over", 60)) << fixture.read("run.stderr");
  kill(runner, SIGINT);
  EXPECT_EQ(fixture.finish(runner).status, 0);
}

INSTANTIATE_TEST_SUITE_P(LivePage, ServeTest, testing::ValuesIn(kServeCases),
                         [](const auto &info) { return std::string(info.param.name); });

struct BadServeCase {
  const char *name;
  const char *where;
  int status;
  const char *message;
};

void PrintTo(const BadServeCase &bad, std::ostream *out) { *out << bad.name; }

const BadServeCase kBadServeCases[] = {
    {"no_port", "localhost", 2, "--serve needs [HOST:]PORT, such as localhost:8080 or 0"},
    {"port_not_a_number", "localhost:http", 2, "not 'localhost:http'"},
    {"port_too_large", "127.0.0.1:65536", 2, "not '127.0.0.1:65536'"},
    {"empty_host", ":8080", 2, "not ':8080'"},
    {"unbracketed_ipv6", "::1:8080", 2, "not '::1:8080'"},
    {"unknown_name", "no-such-host.invalid:0", 1, "--serve: cannot resolve 'no-such-host.invalid'"},
};

class BadServeTest : public testing::TestWithParam<BadServeCase> {};

TEST_P(BadServeTest, IsRefusedBeforeTheRun) {
  RunFixture fixture;
  fixture.write("signal.csv", "time,level\n0,1\n");
  fixture.write("scenario.toml",
                "[run]\nstop = 0.1\nstep = 0.01\n[[component]]\nname = \"player\"\n"
                "csv = \"signal.csv\"\n");
  const RunResult result = fixture.run({"scenario.toml", "--serve", GetParam().where});
  EXPECT_EQ(result.status, GetParam().status) << result.err;
  EXPECT_NE(result.err.find(GetParam().message), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(LivePage, BadServeTest, testing::ValuesIn(kBadServeCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A port that another program holds ends the run before its first step, as a setup failure.
TEST(LivePage, PortInUseIsASetupFailure) {
  Listener taken;
  RunFixture fixture;
  fixture.write("signal.csv", "time,level\n0,1\n");
  fixture.write("scenario.toml",
                "[run]\nstop = 0.1\nstep = 0.01\n[[component]]\nname = \"player\"\n"
                "csv = \"signal.csv\"\n");
  const std::string where = "127.0.0.1:" + std::to_string(taken.port());
  const RunResult result = fixture.run({"scenario.toml", "--serve", where});
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.err.find("quv-run: --serve: cannot listen on 127.0.0.1 port " +
                            std::to_string(taken.port()) + ": Address already in use"),
            std::string::npos)
      << result.err;
}

// A connection that never ends its request header is closed after the time a request has
// (5 s), not kept for ever.
TEST(LivePage, ClosesARequestThatDoesNotEndInTime) {
  ServedRun run(11);
  ASSERT_GT(run.port, 0) << run.fixture.read("run.stderr");
  const int fd = connect_to(run.port);
  ASSERT_GE(fd, 0);
  const std::string begun = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_EQ(send(fd, begun.data(), begun.size(), MSG_NOSIGNAL), static_cast<ssize_t>(begun.size()));
  const auto sent = Clock::now();
  char byte;
  const ssize_t count = recv(fd, &byte, 1, 0);  // 20 s receive time-out
  const double waited = std::chrono::duration<double>(Clock::now() - sent).count();
  close(fd);
  EXPECT_EQ(count, 0) << "not closed within " << waited << " s";
  EXPECT_GE(waited, 4.5);
  EXPECT_LE(waited, 15.0);
}

// A client that comes after a long run gets the history thinned to its bound, the last step
// among it, every state and the end, all in one go.
TEST(LivePage, LateClientGetsABoundedHistory) {
  constexpr long kSteps = 200001;
  ServedRun run(kSteps);
  ASSERT_GT(run.port, 0) << run.fixture.read("run.stderr");
  ASSERT_TRUE(wait_for_text(run.fixture, "the run is over", 60)) << run.fixture.read("run.stderr");
  const std::string answer = http_exchange(
      run.port, "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(run.port) + "\r\n\r\n",
      "event: end\ndata: ");
  ASSERT_NE(answer.find("event: end\ndata: "), std::string::npos) << answer.substr(0, 2000);
  std::size_t rows = 0;
  long first = -1, last = -1;
  const std::regex row("\\[([0-9]+),[^\\[\\]]*\\]");
  for (auto at = answer.find("event: rows\ndata: ["); at != std::string::npos;
       at = answer.find("event: rows\ndata: [", at + 1)) {
    const std::string data = answer.substr(at + 19, answer.find("\n\n", at) - at - 19);
    for (std::sregex_iterator it(data.begin(), data.end(), row), end; it != end; ++it) {
      const long step = std::stol((*it)[1]);
      if (first < 0) first = step;
      EXPECT_GT(step, last) << "rows out of order";
      last = step;
      ++rows;
    }
  }
  EXPECT_EQ(first, 0);
  EXPECT_EQ(last, kSteps - 1);
  EXPECT_GE(rows, 1000u);
  EXPECT_LE(rows, 2049u);  // the history's 2,048 rows and the latest
  EXPECT_LT(answer.size(), 200000u);
  EXPECT_NE(answer.find("{\"component\":0,\"state\":\"ended\"}"), std::string::npos);
}

// The process gets at most 1,024 descriptors while the guard lives (as a fresh login does);
// the test's own limit comes back after.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit &) = delete;
  DescriptorLimit &operator=(const DescriptorLimit &) = delete;

 private:
  rlimit saved_{};
};

// 1,024 connections to the page that send nothing, opened while a remote component is
// awaited, leave quv-run the descriptors it needs: the component connects and the run ends
// well.
TEST(LivePage, IdleConnectionsDoNotKeepAComponentOut) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < 1200) GTEST_SKIP() << "the test needs more than 1,100 descriptors";
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  RunFixture fixture;
  const int component_port = Listener().port();
  fixture.write("scenario.toml",
                "[run]\nstop = 0.05\nstep = 0.01\ntimeout = 60\n[[component]]\nname = \"rig\"\n"
                "remote = { address = \"127.0.0.1\", port = " +
                    std::to_string(component_port) + " }\nports = \"probe.ports\"\n");
  pid_t runner = -1;
  {
    DescriptorLimit fresh_login(1024);
    runner = fixture.start({"scenario.toml", "--serve", "127.0.0.1:0", "--quiet"});
  }
  const int port = served_port(fixture, 30);
  ASSERT_GT(port, 0) << fixture.read("run.stderr");
  // Each connection is made before the next (a full accept queue makes a connect wait, so
  // two seconds without one ends the flood).
  std::vector<int> idle;
  for (int i = 0; i < 1024; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << "connection " << i;
    const timeval limit{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    idle.push_back(fd);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) break;
  }
  const std::string port_text = std::to_string(component_port);
  const std::string ports = fixture.path("probe.ports").string();
  const pid_t remote = fork();
  if (remote == 0) {
    execl(QUV_RUN_PROBE, QUV_RUN_PROBE, "--port", port_text.c_str(), "--ports", ports.c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  }
  const bool over = wait_for_text(fixture, "the run is over", 90);
  kill(runner, SIGINT);
  const RunResult result = fixture.finish(runner);
  int remote_status = 0;
  waitpid(remote, &remote_status, 0);
  for (const int fd : idle) close(fd);
  EXPECT_TRUE(over);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("the run is over (the run reached its stop time)"), std::string::npos)
      << result.err;
  EXPECT_TRUE(WIFEXITED(remote_status) && WEXITSTATUS(remote_status) == 0);
}

}  // namespace
}  // namespace quv::test
