// quv-fmu and quv-registryd on its fixed port 6723: a running daemon takes the component's
// registration, a missing one is a warning and the run goes on. Both hold the daemon_port
// lock, so no other test's daemon is up meanwhile.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../support/daemon_process.h"
#include "fmu_harness.h"

namespace quv::test {
namespace {

// One step of the thermostat FMU, then terminate: the exit status.
int run_one_step(FmuDriver &driver) {
  set_dreal(driver.out(), 1, 18.0);
  EXPECT_TRUE(driver.step(0.0)) << driver.process().errors();
  driver.terminate();
  return driver.process().wait_exit().value_or(-1);
}

TEST(FmuDaemon, MissingDaemonIsAWarning) {
  FmuDriver driver(fmu_path("thermostat-fmi2"), {"--name", "heater-control"}, "integer,dreal,dreal",
                   "boolean,dreal", true);
  ASSERT_TRUE(driver.connected()) << driver.failure();
  EXPECT_EQ(run_one_step(driver), 0);
  EXPECT_NE(driver.process().errors().find(
                "quv-fmu: heater-control: warning: quv-registryd on localhost did not take the "
                "registration"),
            std::string::npos)
      << driver.process().errors();
}

TEST(FmuDaemon, RunningDaemonTakesTheRegistration) {
  DaemonProcess daemon;
  ASSERT_TRUE(daemon.start({"--address", "127.0.0.1"}));
  ASSERT_EQ(daemon.wait_listening(), QUV_DAEMON_PORT) << daemon.error_output();
  {
    FmuDriver driver(fmu_path("room-fmi3"), {"--name", "room-a"}, "boolean,dreal", "dreal", true);
    ASSERT_TRUE(driver.connected()) << driver.failure();
    set_boolean(driver.out(), 0, 0);
    set_dreal(driver.out(), 1, 0.0);
    ASSERT_TRUE(driver.step(0.0));
    driver.terminate();
    EXPECT_EQ(driver.process().wait_exit(), 0);
    EXPECT_NE(driver.process().output().find("quv-fmu: room-a: registered with quv-registryd"),
              std::string::npos);
  }
  EXPECT_TRUE(daemon
                  .wait_for_line(
                      [](const std::string &line) {
                        return line.find("room-a: FMU Room (FMI 3.0) run by quv-fmu") !=
                               std::string::npos;
                      },
                      20000)
                  .has_value());
  EXPECT_TRUE(daemon.request_stop(DaemonProcess::Stop::terminate));
  EXPECT_EQ(daemon.wait_exit(30000), 0);
}

}  // namespace
}  // namespace quv::test
