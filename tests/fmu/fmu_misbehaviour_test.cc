// The ends that quv-fmu does not choose. An FMU whose code calls exit() or abort() or
// crashes: quv-fmu reports it as the FMU's, with the component and the call, ends with a
// status its parent can tell from a normal end, and leaves no scratch directory. A quv-fmu
// interrupted removes its directory; one killed outright leaves it, and the next one removes
// it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fmu_harness.h"
#include "platform/tool_support.h"

namespace quv::test {
namespace {

// An FMU's code that ends the process its own way: reported with the component and the
// call, the status its parent can tell from a normal end, and no scratch directory left.
struct Misbehaviour {
  const char *name;
  int how;  // the model's parameter: 1 exit(0), 2 abort(), 3 a null pointer
  int status;
  const char *message;
};

void PrintTo(const Misbehaviour &misbehaviour, std::ostream *out) { *out << misbehaviour.name; }

// The platform's statuses and words: a signal's on POSIX; on Windows abort()'s status 3 and
// the exception's code, and an exit() whose status no exit handler is told.
#ifdef _WIN32
const Misbehaviour kMisbehaviours[] = {
    {"ExitInDoStep", 1, 3, "quv-fmu: odd: the FMU's code called exit() in fmi2DoStep"},
    {"AbortInDoStep", 2, 3, "quv-fmu: odd: the FMU's code called abort() in fmi2DoStep"},
    {"CrashInDoStep", 3, static_cast<int>(0xC0000005u),
     "quv-fmu: odd: the FMU's code crashed in fmi2DoStep: exception 0xC0000005 (access "
     "violation)"},
};
#else
const Misbehaviour kMisbehaviours[] = {
    {"ExitInDoStep", 1, 3, "quv-fmu: odd: the FMU's code called exit(0) in fmi2DoStep"},
    {"AbortInDoStep", 2, 128 + SIGABRT,
     "quv-fmu: odd: the FMU's code called abort() in fmi2DoStep"},
    {"CrashInDoStep", 3, 128 + SIGSEGV,
     "quv-fmu: odd: the FMU's code crashed in fmi2DoStep: signal 11 (Segmentation fault)"},
};
#endif

class FmuMisbehaviour : public ::testing::TestWithParam<Misbehaviour> {};

TEST_P(FmuMisbehaviour, IsReportedAsTheFmusAndLeavesNothing) {
  const Misbehaviour &misbehaviour = GetParam();
  FmuDriver driver(
      fmu_path("misbehaving-fmi2"),
      {"--name", "odd", "--set", "at=1", "--set", "how=" + std::to_string(misbehaviour.how)},
      "dreal", "dreal");
  ASSERT_TRUE(driver.connected()) << driver.failure();
  ASSERT_TRUE(driver.step(0.0)) << driver.process().errors();
  ASSERT_TRUE(driver.step(0.5)) << driver.process().errors();
  EXPECT_FALSE(driver.step(1.0, 5000));
  EXPECT_EQ(driver.process().wait_exit(), misbehaviour.status) << driver.process().errors();
  const std::string errors = driver.process().errors();
  EXPECT_NE(errors.find(misbehaviour.message), std::string::npos) << errors;
  EXPECT_EQ(errors.find("terminate called"), std::string::npos) << errors;
  EXPECT_FALSE(has_entries(driver.scratch())) << "the temporary directory was left behind";
}

INSTANTIATE_TEST_SUITE_P(Cases, FmuMisbehaviour, ::testing::ValuesIn(kMisbehaviours),
                         [](const auto &info) { return std::string(info.param.name); });

// An interrupt (SIGINT; on Windows a Ctrl-C on its console) ends quv-fmu while it runs an
// FMU with status 130 and a message that names the FMU's last call, and its directory goes.
TEST(FmuInterrupt, EndsWithStatus130AndNothingLeft) {
  FmuDriver driver(fmu_path("thermostat-fmi2"), {}, "integer,dreal,dreal", "boolean,dreal");
  ASSERT_TRUE(driver.connected()) << driver.failure();
  ASSERT_TRUE(driver.step(0.0)) << driver.process().errors();
  ASSERT_TRUE(has_entries(driver.scratch())) << "the FMU is not unpacked where the test looks";
  ASSERT_TRUE(driver.process().interrupt());
  EXPECT_EQ(driver.process().wait_exit(), 128 + SIGINT);
  const std::string errors = driver.process().errors();
  EXPECT_NE(errors.find("quv-fmu: thermostat: stopped by "), std::string::npos) << errors;
  EXPECT_NE(errors.find("; the FMU's last call: fmi2"), std::string::npos) << errors;
  EXPECT_FALSE(has_entries(driver.scratch())) << "the temporary directory was left behind";
}

// A quv-fmu killed outright leaves its directory; the next one removes it, and leaves alone
// the directory of one that still runs.
TEST(FmuScratch, NextStartRemovesTheDirectoryOfAKilledOne) {
  ASSERT_EQ(init_network(), 0);
  TemporaryDirectory scratch("quv_fmu_scratch");
  // A listener that never accepts: both connect and wait there, their directories unpacked.
  QuvServer *listener = new_server_struct(0);
  ASSERT_NE(listener, nullptr);
  const std::string address =
      "127.0.0.1:" + std::to_string(quv::platform::local_port(listener->sockfd));
  FmuProcess killed({fmu_path("room-fmi2"), "--connect", address, "--no-daemon"},
                    scratch.path().string());
  FmuProcess alive({fmu_path("room-fmi2"), "--connect", address, "--no-daemon"},
                   scratch.path().string());
  ASSERT_TRUE(killed.started() && alive.started());
  const auto directories = [&] {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(scratch.path()))
      names.push_back(entry.path().filename().string());
    return names;
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (directories().size() < 2 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(directories().size(), 2u) << killed.errors() << alive.errors();
  killed.kill();
  ASSERT_EQ(killed.wait_exit(), kKilledStatus);
  ASSERT_EQ(directories().size(), 2u);

  FmuProcess next({fmu_path("room-fmi2"), "--describe"}, scratch.path().string());
  ASSERT_EQ(next.wait_exit(), 0) << next.errors();
  const std::vector<std::string> left = directories();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind("quv-fmu-" + std::to_string(alive.pid()) + "-", 0), 0u) << left[0];
  free_server_struct(listener);
}

}  // namespace
}  // namespace quv::test
