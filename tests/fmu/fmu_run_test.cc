// quv-fmu driven end to end: a controlling side of the library's own (FmuDriver) steps the
// example's room and thermostat FMUs of both FMI versions through quv-fmu and checks every
// answer against the same model computed here; a feedthrough FMU carries every mapped type;
// the temporary directory is gone after a normal end (after a stop signal:
// fmu_boundaries_test).
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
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
  FmuDriver driver(fmu("thermostat"), {}, "integer,dreal,dreal", "boolean,dreal");
  ASSERT_TRUE(driver.connected()) << driver.failure();
  ThermostatModel thermostat;
  const double temperatures[] = {18.0, 19.0, 19.6, 20.2, 20.6, 20.4, 19.8, 19.4, 17.0, 21.0, 20.0};
  int k = 0;
  for (double temperature : temperatures) {
    set_integer(driver.out(), 0, k);
    set_dreal(driver.out(), 1, temperature);
    set_dreal(driver.out(), 2, 60.0);
    ASSERT_TRUE(driver.step(60.0 * k)) << driver.process().errors();
    const double power = thermostat.decide(temperature);
    EXPECT_EQ(get_boolean(driver.in(), 0) != 0, thermostat.on) << "T = " << temperature;
    EXPECT_DOUBLE_EQ(get_dreal(driver.in(), 1), power) << "T = " << temperature;
    ++k;
  }
  driver.terminate();
  EXPECT_EQ(driver.process().wait_exit(), 0);
}

// An FMU whose binary depends on a library shipped beside it in binaries/<platform>: the
// library is found there, and the answer is its work (twice the input).
TEST(FmuDependent, BinaryFindsTheLibraryBesideIt) {
  FmuDriver driver(fmu_path("dependent-fmi2"), {}, "dreal", "dreal");
  ASSERT_TRUE(driver.connected()) << driver.failure();
  set_dreal(driver.out(), 0, 1.5);
  ASSERT_TRUE(driver.step(0.0)) << driver.process().errors();
  EXPECT_DOUBLE_EQ(get_dreal(driver.in(), 0), 3.0);
  driver.terminate();
  EXPECT_EQ(driver.process().wait_exit(), 0) << driver.process().errors();
}

// Every mapped type crosses quv-fmu both ways: the feedthrough FMU multiplies reals by gain,
// adds offset to integers and enumerations and negates booleans. Values outside a narrow
// integer type are clamped to its range on the way in.
struct FeedthroughCase {
  const char *name;
  const char *fmu;
  std::vector<std::string> args;
  const char *types;  // the same on both sides, in the order of --inputs and --outputs
  double gain;
  int offset;
};

void PrintTo(const FeedthroughCase &c, std::ostream *out) { *out << c.name; }

const FeedthroughCase kFeedthroughs[] = {
    {"Fmi2",
     "feedthrough-fmi2",
     {"--inputs", "real_in,integer_in,boolean_in,mode_in", "--outputs",
      "real_out,integer_out,boolean_out,mode_out"},
     "dreal,integer,boolean,integer",
     2.0,
     1},
    {"Fmi2WithParameters",
     "feedthrough-fmi2",
     {"--inputs", "real_in,integer_in,boolean_in,mode_in", "--outputs",
      "real_out,integer_out,boolean_out,mode_out", "--set", "gain=-0.5", "--set", "offset=-7"},
     "dreal,integer,boolean,integer",
     -0.5,
     -7},
    {"Fmi3",
     "feedthrough-fmi3",
     {"--inputs",
      "float64_in,float32_in,int8_in,uint8_in,int16_in,uint16_in,int32_in,mode_in,small_in,"
      "boolean_in",
      "--outputs",
      "float64_out,float32_out,int8_out,uint8_out,int16_out,uint16_out,int32_out,mode_out,"
      "small_out,boolean_out",
      "--set", "offset=3"},
     "dreal,dreal,integer,integer,integer,integer,integer,integer,integer,boolean",
     2.0,
     3},
};

// The narrow integer types of the FMI 3.0 feedthrough, in --inputs order from int8_in.
struct IntegerRange {
  long long low, high;
};
const IntegerRange kFmi3Ranges[] = {{-128, 127},
                                    {0, 255},
                                    {-32768, 32767},
                                    {0, 65535},
                                    {INT32_MIN, INT32_MAX},
                                    {INT32_MIN, INT32_MAX},
                                    {INT32_MIN, INT32_MAX}};

class FmuFeedthrough : public ::testing::TestWithParam<FeedthroughCase> {};

TEST_P(FmuFeedthrough, CarriesEveryMappedTypeBothWays) {
  const FeedthroughCase &c = GetParam();
  FmuDriver driver(fmu_path(c.fmu), c.args, c.types, c.types);
  ASSERT_TRUE(driver.connected()) << driver.failure();
  const bool fmi3 = std::string(c.fmu).find("fmi3") != std::string::npos;
  for (int k = 0; k < 6; ++k) {
    const double real = 1.25 * k - 3.0;
    const int integer = 40 * k - 100;  // leaves the range of int8 and uint8 on some steps
    QuvData *out = driver.out();
    for (int i = 0; i < out->count; ++i) {
      if (out->types[i] == KVT_DREAL) set_dreal(out, i, real + i);
      if (out->types[i] == KVT_INTEGER) set_integer(out, i, integer + i);
      if (out->types[i] == KVT_BOOLEAN) set_boolean(out, i, k % 2);
    }
    ASSERT_TRUE(driver.step(0.5 * k)) << driver.process().errors();
    QuvData *in = driver.in();
    for (int i = 0, integers = 0; i < in->count; ++i) {
      SCOPED_TRACE("step " + std::to_string(k) + ", value " + std::to_string(i));
      if (in->types[i] == KVT_DREAL) {
        double sent = real + i;
        if (fmi3 && i == 1) sent = static_cast<float>(sent);  // the Float32 input
        double expected = c.gain * sent;
        if (fmi3 && i == 1) expected = static_cast<float>(expected);
        EXPECT_DOUBLE_EQ(get_dreal(in, i), expected);
      } else if (in->types[i] == KVT_INTEGER) {
        long long sent = integer + i;
        if (fmi3) sent = std::clamp(sent, kFmi3Ranges[integers].low, kFmi3Ranges[integers].high);
        ++integers;
        EXPECT_EQ(get_integer(in, i), sent + c.offset);
      } else if (in->types[i] == KVT_BOOLEAN) {
        EXPECT_EQ(get_boolean(in, i), k % 2 ? 0 : 1);
      }
    }
  }
  driver.terminate();
  EXPECT_EQ(driver.process().wait_exit(), 0) << driver.process().errors();
}

INSTANTIATE_TEST_SUITE_P(Types, FmuFeedthrough, ::testing::ValuesIn(kFeedthroughs),
                         [](const auto &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Versions, FmuRun, ::testing::Values("fmi2", "fmi3"),
                         [](const auto &info) { return std::string(info.param); });

}  // namespace
}  // namespace quv::test
