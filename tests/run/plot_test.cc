// The plot's gnuplot script for a scenario made here: each kind and unit of signal on an axis
// of its own, held values as steps, units in the labels and the legend beside the data; and
// the picture gnuplot draws from it, of the size the script gives.
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run/plot.h"
#include "run/scenario.h"
#include "temporary_directory.h"

namespace quv::run {
namespace {

Component component(const std::string &name, Kind kind, std::vector<Port> outputs) {
  Component made;
  made.name = name;
  made.kind = kind;
  made.outputs = std::move(outputs);
  return made;
}

// The example's room and thermostat beside a player with a long column name.
Scenario example() {
  Scenario scenario;
  scenario.file = "house.toml";
  scenario.components = {
      component("room", Kind::fmu, {{"temperature", KVT_DREAL, 0.0, "degC", false}}),
      component("thermostat", Kind::fmu,
                {{"heater_on", KVT_BOOLEAN, 0.0, "", true},
                 {"power", KVT_DREAL, 0.0, "W", false},
                 {"setting", KVT_INTEGER, 0.0, "", true}}),
      component("quiet", Kind::command, {}),
      component("player", Kind::csv,
                {{"level_of_the_water_in_the_upper_tank", KVT_DREAL, 0.0, "", true},
                 {"note", KVT_STRING, std::string(), "", true}}),
  };
  return scenario;
}

// The script's plot commands, one a panel, each with the settings made before it.
struct PlotCommand {
  std::string settings, plot;
};

std::vector<PlotCommand> plots_of(const std::string &script) {
  std::vector<PlotCommand> plots;
  std::string settings;
  std::istringstream lines(script);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("plot ", 0) == 0) {
      plots.push_back({settings, line});
      settings.clear();
    } else {
      settings += line + "\n";
    }
  }
  return plots;
}

double screen_value(const std::string &text, const std::string &setting) {
  std::smatch found;
  const std::regex pattern(setting + " at screen ([0-9.]+)");
  if (!std::regex_search(text, found, pattern)) return -1;
  return std::stod(found[1]);
}

TEST(Plot, PutsEachKindAndUnitOfSignalOnAnAxisOfItsOwn) {
  const std::string script = plot_script(example(), "run.csv", "run.png");
  const auto plots = plots_of(script);
  // room [degC]; thermostat: on/off, [W], its integer; player: the level (its text has none).
  ASSERT_EQ(plots.size(), 5u) << script;
  struct Expected {
    const char *column, *style, *title, *label;
  };
  const Expected expected[] = {
      {"1:2", "lines", "temperature [degC]", "[degC]"},
      {"1:3", "steps", "heater_on", "on/off"},
      {"1:4", "lines", "power [W]", "[W]"},
      {"1:5", "steps", "setting", ""},
      {"1:6", "steps", "level_of_the_water_in_the_upper_tank", ""},
  };
  for (std::size_t p = 0; p < plots.size(); ++p) {
    SCOPED_TRACE(expected[p].title);
    EXPECT_NE(plots[p].plot.find(std::string("using ") + expected[p].column + " every ::1 with " +
                                 expected[p].style),
              std::string::npos)
        << plots[p].plot;
    EXPECT_NE(plots[p].plot.find(std::string("title \"") + expected[p].title + "\""),
              std::string::npos)
        << plots[p].plot;
    EXPECT_NE(plots[p].settings.find(std::string("set ylabel \"") + expected[p].label + "\""),
              std::string::npos)
        << plots[p].settings;
    // The legend starts right of the data area of every panel.
    EXPECT_GT(screen_value(plots[p].settings, "set key"), screen_value(script, "set rmargin"));
  }
  EXPECT_NE(plots[1].settings.find("set yrange [-0.2:1.2]\nset ytics (\"off\" 0, \"on\" 1)"),
            std::string::npos);
  EXPECT_NE(plots[2].settings.find("set yrange [*:*]"), std::string::npos);
  // Each component's name over its first panel only.
  for (std::size_t p : {0, 1, 4})
    EXPECT_NE(plots[p].settings.find("set label 1 \""), std::string::npos);
  for (std::size_t p : {2, 3})
    EXPECT_EQ(plots[p].settings.find("set label 1 \""), std::string::npos);
  // The time axis is labelled under the last panel only.
  EXPECT_NE(plots[4].settings.find("set xlabel \"simulation time [s]\""), std::string::npos);
  EXPECT_NE(plots[0].settings.find("unset xlabel"), std::string::npos);
}

// Outputs that a component's `record` leaves out have no column and no line: the columns
// after them move up.
TEST(Plot, DrawsOnlyTheRecordedOutputs) {
  Scenario scenario = example();
  scenario.components[1].outputs[0].recorded = false;  // the thermostat's heater_on
  scenario.components[0].outputs[0].recorded = false;  // the room's only output
  const std::string script = plot_script(scenario, "run.csv", "run.png");
  const auto plots = plots_of(script);
  ASSERT_EQ(plots.size(), 3u) << script;
  EXPECT_NE(plots[0].plot.find("using 1:2 every ::1 with lines"), std::string::npos) << script;
  EXPECT_NE(plots[0].plot.find("title \"power [W]\""), std::string::npos) << script;
  EXPECT_NE(plots[1].plot.find("using 1:3 every ::1 with steps"), std::string::npos) << script;
  EXPECT_NE(plots[2].plot.find("using 1:4 every ::1 with steps"), std::string::npos) << script;
  EXPECT_EQ(script.find("heater_on"), std::string::npos) << script;
}

// The picture: as wide as the longest legend needs, as high as its panels.
TEST(Plot, GnuplotDrawsThePictureTheScriptDescribes) {
  if (!find_program_file("gnuplot", ".")) GTEST_SKIP() << "no gnuplot on PATH";
  test::TemporaryDirectory directory("quv_plot_test");
  const auto csv = (directory.path() / "run.csv").string();
  std::ofstream(csv) << "time,room.temperature,thermostat.heater_on,thermostat.power,"
                        "thermostat.setting,player.level_of_the_water_in_the_upper_tank,"
                        "player.note\n0,15,1,2000,3,1,\"a\"\n30,16,1,1500,3,2,\"b\"\n"
                        "60,17,0,0,2,2,\"c\"\n";
  const auto png = (directory.path() / "run.png").string();
  const Scenario scenario = example();
  ASSERT_TRUE(draw_plot(scenario, csv, png));
  std::smatch size;
  const std::string script = plot_script(scenario, csv, png);
  ASSERT_TRUE(std::regex_search(script, size, std::regex("size ([0-9]+),([0-9]+)")));
  std::ifstream file(png, std::ios::binary);
  std::string header(24, '\0');
  file.read(header.data(), 24);
  ASSERT_EQ(header.substr(1, 3), "PNG");
  const auto number = [&](std::size_t at) {
    unsigned value = 0;
    for (std::size_t i = at; i < at + 4; ++i)
      value = value << 8 | static_cast<unsigned char>(header[i]);
    return value;
  };
  EXPECT_EQ(number(16), std::stoul(size[1]));
  EXPECT_EQ(number(20), std::stoul(size[2]));
  // 40 + 50 for title and time axis; three components' names; a real, a boolean, a real, an
  // integer and a real panel.
  EXPECT_EQ(number(20), 40u + 50u + 3u * 24u + 2u * 6u + 170u + 80u + 170u + 120u + 170u);
  EXPECT_GE(number(16), 820u + 36u * 8u);
  EXPECT_FALSE(std::filesystem::exists(png + ".gp"));
}

}  // namespace
}  // namespace quv::run
