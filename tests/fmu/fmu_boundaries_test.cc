// quv-fmu at its boundaries: what an archive or a model description names is not trusted
// (a modelIdentifier that is a path, symbolic links, sizes beyond --max-unpacked), a stop
// signal ends a run and an unpack at once, and an FMU whose code calls exit() or abort() or crashes
// is reported as such, the scratch directory gone in every case.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "archive_writer.h"
#include "fmu_harness.h"

namespace quv::test {
namespace {

const char kDescription[] =
    "<?xml version=\"1.0\"?><fmiModelDescription fmiVersion=\"2.0\" modelName=\"m\" "
    "guid=\"{0}\"><CoSimulation modelIdentifier=\"m\"/><ModelVariables/>"
    "</fmiModelDescription>";

struct RefusedArchive {
  const char *name;
  std::vector<Entry> entries;  // a built FMU when empty
  const char *fmu;
  std::vector<std::string> args;  // after the FMU's path
  const char *message;            // a part of the message on standard error
};

void PrintTo(const RefusedArchive &archive, std::ostream *out) { *out << archive.name; }

const RefusedArchive kRefusedArchives[] = {
    // Today's code loads binaries/linux64/../linux64/faulty.so and runs its constructor.
    {"ModelIdentifierThatIsAPath",
     {},
     "escaping-identifier",
     {"--connect", "127.0.0.1:9"},
     "the modelIdentifier '../linux64/faulty' is not a plain file name"},
    {"ModelIdentifierThatIsAPathWhenDescribed",
     {},
     "escaping-identifier",
     {"--describe"},
     "is not a plain file name"},
    {"SymbolicLinkWithAFileBelowIt",
     {{"modelDescription.xml", kDescription},
      {"resources", "/tmp", 0, true},
      {"resources/data.txt", "data"}},
     nullptr,
     {"--describe"},
     "the archive holds a symbolic link, which an FMU has no use for: resources"},
    {"FileWithAFileBelowIt",
     {{"modelDescription.xml", kDescription}, {"resources", "a file"}, {"resources/data.txt", "x"}},
     nullptr,
     {"--describe"},
     "cannot make "},
    {"EntriesLargerThanTheLimit",
     {{"modelDescription.xml", kDescription}, {"resources/zeros.bin", "", 3u << 20}},
     nullptr,
     {"--describe", "--max-unpacked", "2M"},
     "the archive unpacks to more than 2097152 bytes (2 MiB), the most that --max-unpacked "
     "allows"},
    {"LimitThatIsNoSize", {}, "room-fmi2", {"--describe", "--max-unpacked", "lots"}, "'lots'"},
};

class FmuRefusedArchive : public ::testing::TestWithParam<RefusedArchive> {};

TEST_P(FmuRefusedArchive, IsRefusedBeforeAnythingLoadsAndLeavesNothing) {
  const RefusedArchive &refused = GetParam();
  TemporaryDirectory place("quv_fmu_archive");
  std::string path = (place / "made.fmu").string();
  if (refused.entries.empty())
    path = fmu_path(refused.fmu);
  else
    ASSERT_EQ(write_archive(path, refused.entries), "");
  std::vector<std::string> args = {path};
  args.insert(args.end(), refused.args.begin(), refused.args.end());
  const FmuRun run = run_quv_fmu(args);
  EXPECT_EQ(run.status, 2) << run.errors;
  EXPECT_NE(run.errors.find(refused.message), std::string::npos) << run.errors;
  EXPECT_EQ(run.errors.find("No error"), std::string::npos) << run.errors;
  EXPECT_EQ(run.errors.find("the binary was loaded"), std::string::npos) << run.errors;
  EXPECT_FALSE(run.scratch_left) << "the temporary directory was left behind";
}

INSTANTIATE_TEST_SUITE_P(Cases, FmuRefusedArchive, ::testing::ValuesIn(kRefusedArchives),
                         [](const auto &info) { return std::string(info.param.name); });

// The size of the largest regular file below directory, 0 when there is none.
std::uintmax_t largest_file(const std::string &directory) {
  std::uintmax_t largest = 0;
  std::error_code failed;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(directory, failed))
    if (entry.is_regular_file(failed)) largest = std::max(largest, entry.file_size(failed));
  return largest;
}

class FmuStop : public ::testing::TestWithParam<const char *> {};

// SIGTERM, SIGINT and SIGHUP end quv-fmu with the signal's status, running or paused, and
// its temporary directory goes with it.
TEST_P(FmuStop, StopSignalsRemoveTheTemporaryDirectory) {
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    FmuDriver driver(fmu_path(std::string("thermostat-") + GetParam()), {}, "integer,dreal,dreal",
                     "boolean,dreal");
    ASSERT_TRUE(driver.connected()) << driver.failure();
    EXPECT_TRUE(has_entries(driver.scratch())) << "the FMU is not unpacked where the test looks";
    if (signal_number == SIGINT) {
      ASSERT_TRUE(driver.step(0.0)) << driver.process().errors();
    }
    ASSERT_EQ(kill(driver.process().pid(), signal_number), 0);
    EXPECT_EQ(driver.process().wait_exit(), 128 + signal_number);
    EXPECT_FALSE(has_entries(driver.scratch())) << "the temporary directory was left behind";
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, FmuStop, ::testing::Values("fmi2", "fmi3"),
                         [](const auto &info) { return std::string(info.param); });

// A 4 GiB entry takes today's code some ten seconds to unpack, all of them under the lock
// that a stop signal waits for; a stop must end it within one piece.
TEST(FmuUnpack, EndsAtOnceOnEveryStopSignal) {
  TemporaryDirectory place("quv_fmu_archive");
  const std::string path = (place / "large.fmu").string();
  ASSERT_EQ(write_archive(path, {{"resources/zeros.bin", "", 4ull << 30},
                                 {"modelDescription.xml", kDescription}}),
            "");
  for (int stop : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(stop));
    TemporaryDirectory scratch("quv_fmu_scratch");
    FmuProcess process({path, "--describe", "--max-unpacked", "5G"}, scratch.path().string());
    ASSERT_TRUE(process.started());
    // The unpack has begun once the entry's file has bytes.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (largest_file(scratch.path().string()) == 0 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(largest_file(scratch.path().string()), 0u) << process.errors();
    kill(process.pid(), stop);
    const std::optional<int> status = process.wait_exit(2000);
    ASSERT_TRUE(status.has_value()) << "the unpack went on after the signal";
    EXPECT_EQ(*status, 128 + stop) << process.errors();
    EXPECT_FALSE(has_entries(scratch.path().string()));
  }
}

// A loopback port held bound but not listening for the holder's life: a connection to it is
// refused, and no other test's listener can take it meanwhile (a port only found free could
// be, within quv-fmu's 10 s of tries).
class RefusingPort {
 public:
  RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
  }
  RefusingPort(const RefusingPort &) = delete;
  RefusingPort &operator=(const RefusingPort &) = delete;
  ~RefusingPort() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// Nobody listening: quv-fmu tries for its 10 s, then ends with status 1 and nothing left.
TEST(FmuNoControllingSide, EndsWithExitStatus1) {
  const RefusingPort refusing;
  const int port = refusing.port();
  ASSERT_GT(port, 0);
  FmuRun run = run_quv_fmu(
      {fmu_path("room-fmi3"), "--no-daemon", "--connect", "127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(
      run.errors.find("could not open the control connection to 127.0.0.1:" + std::to_string(port)),
      std::string::npos)
      << run.errors;
  EXPECT_FALSE(run.scratch_left);
}

}  // namespace
}  // namespace quv::test
