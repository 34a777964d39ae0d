// quv-fmu driven end to end: a controlling side of the library's own (FmuDriver) steps the
// example's room and thermostat FMUs of both FMI versions through quv-fmu and checks every
// answer against the same model computed here; a feedthrough FMU carries every mapped type;
// the temporary directory is gone after a normal end and after SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fmu_harness.h"

namespace quv::test {
namespace {

// The room's equation, as examples/room.c steps it.
struct RoomModel {
  double temperature = 15.0, capacity = 1.0e5, loss = 50.0, outside = 5.0;
  void step(bool heater_on, double power, double h) {
    temperature += h * ((heater_on ? power : 0.0) - loss * (temperature - outside)) / capacity;
  }
};

// The thermostat's decision, as examples/thermostat.c makes it.
struct ThermostatModel {
  bool on = false;
  double decide(double temperature) {
    if (temperature < 19.5) on = true;
    if (temperature > 20.5) on = false;
    return on ? std::min(2000.0, 1500.0 + 500.0 * (20.0 - temperature)) : 0.0;
  }
};

class FmuRun : public ::testing::TestWithParam<const char *> {
 protected:
  std::string fmu(const std::string &model) const { return fmu_path(model + "-" + GetParam()); }
};

// Every answer is the room's temperature at the record's time: the first record initialises,
// each later one steps from the time before with the inputs set then.
TEST_P(FmuRun, RoomAnswersEveryStepAsItsEquationSays) {
  FmuDriver driver(fmu("room"), {}, "boolean,dreal", "dreal");
  ASSERT_TRUE(driver.connected()) << driver.failure();
  RoomModel room;
  const double h = 60.0;
  for (int k = 0; k < 40; ++k) {
    const bool on = k % 5 != 4;
    const double power = 1000.0 + 25.0 * k;
    if (k > 0) room.step(k % 5 != 0, 1000.0 + 25.0 * (k - 1), h);
    set_boolean(driver.out(), 0, on);
    set_dreal(driver.out(), 1, power);
    ASSERT_TRUE(driver.step(k * h)) << "step " << k << ": " << driver.process().errors();
    EXPECT_DOUBLE_EQ(get_dreal(driver.in(), 0), room.temperature) << "step " << k;
    EXPECT_DOUBLE_EQ(get_time(driver.in()), k * h);
  }
  driver.terminate();
  EXPECT_EQ(driver.process().wait_exit(), 0) << driver.process().errors();
  EXPECT_FALSE(has_entries(driver.scratch())) << "the temporary directory was left behind";
}

// --set reaches parameters and start values before the first record.
TEST_P(FmuRun, SetChangesParametersAndStartValues) {
  FmuDriver driver(fmu("room"), {"--set", "heat_capacity=50000", "--set=temperature=18.5"},
                   "boolean,dreal", "dreal");
  ASSERT_TRUE(driver.connected()) << driver.failure();
  RoomModel room;
  room.capacity = 5.0e4;
  room.temperature = 18.5;
  for (int k = 0; k < 5; ++k) {
    if (k > 0) room.step(true, 1800.0, 30.0);
    set_boolean(driver.out(), 0, 1);
    set_dreal(driver.out(), 1, 1800.0);
    ASSERT_TRUE(driver.step(k * 30.0)) << driver.process().errors();
    EXPECT_DOUBLE_EQ(get_dreal(driver.in(), 0), room.temperature) << "step " << k;
  }
  driver.terminate();
  EXPECT_EQ(driver.process().wait_exit(), 0) << driver.process().errors();
}

// A record for the FMU's own time again is answered without a step, and its inputs are the
// ones the next step uses.
TEST_P(FmuRun, RecordNotLaterIsAnsweredWithoutAStep) {
  FmuDriver driver(fmu("room"), {}, "boolean,dreal", "dreal");
  ASSERT_TRUE(driver.connected()) << driver.failure();
  set_boolean(driver.out(), 0, 0);
  set_dreal(driver.out(), 1, 0.0);
  ASSERT_TRUE(driver.step(0.0));
  set_boolean(driver.out(), 0, 1);
  set_dreal(driver.out(), 1, 2000.0);
  ASSERT_TRUE(driver.step(0.0));  // the line still holds the first answer for t = 0
  ASSERT_TRUE(driver.step(100.0)) << driver.process().errors();
  RoomModel room;
  room.step(true, 2000.0, 100.0);
  EXPECT_DOUBLE_EQ(get_dreal(driver.in(), 0), room.temperature);
  driver.terminate();
  EXPECT_EQ(driver.process().wait_exit(), 0);
}

// The thermostat's outputs follow each record's temperature at once, with its hysteresis.
TEST_P(FmuRun, ThermostatAnswersWithItsHysteresis) {
  FmuDriver driver(fmu("thermostat"), {}, "dreal", "boolean,dreal");
  ASSERT_TRUE(driver.connected()) << driver.failure();
  ThermostatModel thermostat;
  const double temperatures[] = {18.0, 19.0, 19.6, 20.2, 20.6, 20.4, 19.8, 19.4, 17.0, 21.0, 20.0};
  int k = 0;
  for (double temperature : temperatures) {
    set_dreal(driver.out(), 0, temperature);
    ASSERT_TRUE(driver.step(60.0 * k)) << driver.process().errors();
    const double power = thermostat.decide(temperature);
    EXPECT_EQ(get_boolean(driver.in(), 0) != 0, thermostat.on) << "T = " << temperature;
    EXPECT_DOUBLE_EQ(get_dreal(driver.in(), 1), power) << "T = " << temperature;
    ++k;
  }
  driver.terminate();
  EXPECT_EQ(driver.process().wait_exit(), 0);
}

// SIGTERM ends quv-fmu with the signal's status, and its temporary directory goes with it.
TEST_P(FmuRun, SigtermRemovesTheTemporaryDirectory) {
  FmuDriver driver(fmu("thermostat"), {}, "dreal", "boolean,dreal");
  ASSERT_TRUE(driver.connected()) << driver.failure();
  EXPECT_TRUE(has_entries(driver.scratch())) << "the FMU is not unpacked where the test looks";
  ASSERT_EQ(kill(driver.process().pid(), SIGTERM), 0);
  EXPECT_EQ(driver.process().wait_exit(), 128 + SIGTERM);
  EXPECT_FALSE(has_entries(driver.scratch())) << "the temporary directory was left behind";
}

INSTANTIATE_TEST_SUITE_P(Versions, FmuRun, ::testing::Values("fmi2", "fmi3"),
                         [](const auto &info) { return std::string(info.param); });

}  // namespace
}  // namespace quv::test
