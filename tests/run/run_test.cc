// quv-run end to end: the refusal of every kind of bad scenario before anything starts, the
// Jacobi stepping and the CSV record against values computed here, CSV players, remote
// components (one that streams ahead, one that answers past the step), failing components
// (exit, crash, silence, a hang that needs SIGKILL), SIGINT, the record written while the run
// waits, no allocation per step, and the progress line on a terminal. FMU components, in both
// modes, are run_fmu_test.cc's. Each test has a directory of its own with the probe component
// (tests/run/probe.c) and its port file.
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loopback.h"
#include "quv/control.h"
#include "quv/network.h"
#include "run_fixture.h"

namespace quv::test {
namespace {

const std::string kRun = "[run]\nstop = 0.1\nstep = 0.01\n";
// Lines 4 to 8 after kRun: the probe "a", one dreal input and one dreal output.
const std::string kProbeA =
    "\n[[component]]\nname = \"a\"\ncommand = @A@\nports = \"probe.ports\"\n";

std::string replaced(std::string text, const std::string &from, const std::string &to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

struct BadScenario {
  const char *name;
  std::string scenario;
  std::map<std::string, std::string> files;
  std::string message;  // expected on standard error, with its place
};

const std::string kGoodCsv = "time,v\n0,1\n";

const BadScenario kBadScenarios[] = {
    {"syntax_error",
     kRun + kProbeA + "\n[[connection]]\nfrom = a.out0\n",
     {},
     "scenario.toml:11:8: error: "},
    {"unknown_key_in_run",
     "[run]\nstop = 0.1\nstep = 0.01\nspeed = 2\n" + kProbeA,
     {},
     "scenario.toml:4:1: error: unknown key 'speed' in [run]"},
    {"unknown_key_in_component",
     kRun + kProbeA + "\n[[component]]\nname = \"p\"\ncsv = \"good.csv\"\nrate = 3\n",
     {{"good.csv", kGoodCsv}},
     "scenario.toml:13:1: error: unknown key 'rate' in a component"},
    {"key_of_another_kind",
     kRun + kProbeA +
         "\n[[component]]\nname = \"p\"\ncsv = \"good.csv\"\nports = \"probe.ports\"\n",
     {{"good.csv", kGoodCsv}},
     "scenario.toml:13:1: error: unknown key 'ports' in a CSV component"},
    {"key_of_another_kind_in_an_fmu",
     kRun + "\n[[component]]\nname = \"m\"\nfmu = \"m.fmu\"\nports = \"probe.ports\"\n",
     {},
     "scenario.toml:8:1: error: unknown key 'ports' in an FMU component"},
    {"unknown_top_level_table",
     kRun + kProbeA + "\n[solver]\nkind = \"x\"\n",
     {},
     "scenario.toml:10:2: error: unknown key 'solver' in the scenario"},
    {"missing_port_file",
     kRun + "\n[[component]]\nname = \"a\"\ncommand = @A@\nports = \"nowhere.ports\"\n",
     {},
     "scenario.toml:8:9: error: port file '"},
    {"missing_program",
     kRun + "\n[[component]]\nname = \"a\"\ncommand = [\"./no-such-program\"]\nports = "
            "\"probe.ports\"\n",
     {},
     "scenario.toml:7:12: error: program './no-such-program' does not exist"},
    {"missing_csv_file",
     kRun + kProbeA + "\n[[component]]\nname = \"p\"\ncsv = \"nowhere.csv\"\n",
     {},
     "scenario.toml:12:7: error: CSV file '"},
    {"missing_fmu",
     kRun + kProbeA + "\n[[component]]\nname = \"m\"\nfmu = \"nowhere.fmu\"\n",
     {},
     "scenario.toml:12:7: error: FMU '"},
    {"name_used_twice",
     kRun + kProbeA + "\n[[component]]\nname = \"a\"\ncsv = \"good.csv\"\n",
     {{"good.csv", kGoodCsv}},
     "scenario.toml:11:8: error: the name 'a' is used twice (first at scenario.toml:5:1)"},
    {"two_kinds_in_one",
     kRun + kProbeA +
         "\n[[component]]\nname = \"p\"\ncsv = \"good.csv\"\nremote = { address = \"0.0.0.0\", "
         "port = 7400 }\n",
     {{"good.csv", kGoodCsv}},
     "scenario.toml:10:1: error: p: give exactly one of fmu, command, remote, csv"},
    {"connection_to_unknown_component",
     kRun + kProbeA + "\n[[connection]]\nfrom = \"a.out0\"\nto = \"x.in0\"\n",
     {},
     "scenario.toml:12:6: error: no component named 'x'"},
    {"connection_to_unknown_variable",
     kRun + kProbeA + "\n[[connection]]\nfrom = \"a.speed\"\nto = \"a.in0\"\n",
     {},
     "scenario.toml:11:8: error: 'a' has no output named 'speed'"},
    {"input_connected_twice",
     kRun + kProbeA +
         "\n[[connection]]\nfrom = \"a.out0\"\nto = \"a.in0\"\n\n[[connection]]\nfrom = "
         "\"a.out0\"\nto = \"a.in0\"\n",
     {},
     "scenario.toml:16:6: error: input 'a.in0' is connected twice"},
    {"lossy_connection",
     kRun + kProbeA +
         "\n[[component]]\nname = \"i\"\ncommand = @A@\nports = \"integer.ports\"\n"
         "\n[[connection]]\nfrom = \"a.out0\"\nto = \"i.in0\"\n",
     {{"integer.ports", "in.number=1\nin.types=integer\nout.number=1\nout.types=integer\n"}},
     "scenario.toml:15:1: error: cannot connect a 'dreal' output to an 'integer' input without "
     "loss"},
    {"names_do_not_match_port_file",
     kRun + kProbeA + "inputs = [\"x\", \"y\"]\n",
     {},
     "scenario.toml:9:10: error: a: 2 inputs named, but the port file declares 1 ("},
    {"port_file_counts_do_not_match",
     kRun + "\n[[component]]\nname = \"a\"\ncommand = @A@\nports = \"bad.ports\"\n",
     {{"bad.ports", "in.number=2\nin.types=dreal\nout.number=1\nout.types=dreal\n"}},
     "bad.ports:1:1: error: in.number=2 but in.types lists 1 types"},
    {"port_file_unknown_type",
     kRun + "\n[[component]]\nname = \"a\"\ncommand = @A@\nports = \"bad.ports\"\n",
     {{"bad.ports", "in.number=1\nin.types=float\nout.number=1\nout.types=dreal\n"}},
     "bad.ports:2:1: error: unknown type 'float' in in.types"},
    {"port_file_last_line_without_line_feed",
     kRun + "\n[[component]]\nname = \"a\"\ncommand = @A@\nports = \"bad.ports\"\n",
     {{"bad.ports", "in.number=1\nin.types=dreal\nout.number=1\nout.types=dreal"}},
     "/bad.ports:4: the last line 'out.types=dreal' has no line feed, so it is not read"},
    {"setting_of_unknown_input",
     kRun + kProbeA + "set = { nothing = 1.0 }\n",
     {},
     "scenario.toml:9:9: error: a has no input named 'nothing'"},
    {"csv_field_not_a_number",
     kRun + kProbeA + "\n[[component]]\nname = \"p\"\ncsv = \"bad.csv\"\n",
     {{"bad.csv", "time,v\n0,1\n0.5,abc\n"}},
     "bad.csv:3:5: error: 'abc' is not a number"},
    {"component_named_like_the_clock",
     kRun + "\n[[component]]\nname = \"run\"\ncsv = \"good.csv\"\n",
     {{"good.csv", kGoodCsv}},
     "scenario.toml:6:8: error: the name 'run' is the run's own clock"},
    {"unknown_clock_signal",
     kRun + kProbeA + "\n[[connection]]\nfrom = \"run.speed\"\nto = \"a.in0\"\n",
     {},
     "scenario.toml:11:8: error: the run's clock has no 'speed' (it has step, time and step_size)"},
    {"remote_port_used_twice",
     kRun + "\n[[component]]\nname = \"r1\"\nremote = { address = \"0.0.0.0\", port = 7400 }\n"
            "ports = \"probe.ports\"\n\n[[component]]\nname = \"r2\"\n"
            "remote = { address = \"0.0.0.0\", port = 7400 }\nports = \"probe.ports\"\n",
     {},
     "scenario.toml:12:40: error: port 7400 is already the port of 'r1'"},
    {"spin_us_not_whole",
     "[run]\nstop = 0.1\nstep = 0.01\nspin_us = 2.5\n" + kProbeA,
     {},
     "scenario.toml:4:11: error: spin_us must be a whole number from 0 to 1000000"},
    {"spin_us_negative",
     "[run]\nstop = 0.1\nstep = 0.01\nspin_us = -1\n" + kProbeA,
     {},
     "scenario.toml:4:11: error: spin_us must be a whole number from 0 to 1000000"},
    {"remote_allow_with_host_bits",
     kRun + "\n[[component]]\nname = \"r\"\nremote = { address = \"0.0.0.0\", port = 7400, "
            "allow = [\"10.0.0.1/24\"] }\nports = \"probe.ports\"\n",
     {},
     "scenario.toml:7:54: error: allow: '10.0.0.1/24' is no IPv4 address or network such as "
     "10.0.0.2 or 10.0.0.0/24"},
    {"remote_allow_prefix_too_long",
     kRun + "\n[[component]]\nname = \"r\"\nremote = { address = \"0.0.0.0\", port = 7400, "
            "allow = [\"10.0.0.0/33\"] }\nports = \"probe.ports\"\n",
     {},
     "scenario.toml:7:54: error: allow: '10.0.0.0/33' is no IPv4 address or network such as "
     "10.0.0.2 or 10.0.0.0/24"},
    {"remote_allow_empty",
     kRun + "\n[[component]]\nname = \"r\"\nremote = { address = \"0.0.0.0\", port = 7400, "
            "allow = [] }\nports = \"probe.ports\"\n",
     {},
     "scenario.toml:7:54: error: allow must name at least one address"},
    {"remote_host_not_an_address",
     kRun + "\n[[component]]\nname = \"r\"\nremote = { address = \"0.0.0.0\", port = 7400, "
            "host = \"rig.local\" }\nports = \"probe.ports\"\n",
     {},
     "scenario.toml:7:53: error: host must be an IPv4 address such as 10.0.0.2"},
    {"remote_launcher_missing",
     kRun + "\n[[component]]\nname = \"r\"\nremote = { address = \"0.0.0.0\", port = 7400, "
            "launch = [\"no-such-launcher\", \"{host}\"] }\nports = \"probe.ports\"\n",
     {},
     "scenario.toml:7:56: error: program 'no-such-launcher' does not exist"},
    {"no_stop_time",
     "[run]\nstep = 0.01\n" + kProbeA,
     {},
     "scenario.toml:1:1: error: [run] needs 'stop': the scenario has no FMU to take it from"},
    {"no_step",
     "[run]\nstop = 0.1\n" + kProbeA,
     {},
     "scenario.toml:1:1: error: [run] needs 'step': the scenario has no FMU to take it from"},
    {"step_count_beyond_counting",
     "[run]\nstop = 1e300\nstep = 1\n" + kProbeA,
     {},
     "scenario.toml:1:1: error: stop and step make 1e+300 steps, more than the 2^53 a run can "
     "count"},
    {"step_too_small_to_count",
     "[run]\nstop = 1\nstep = 1e-300\n" + kProbeA,
     {},
     "scenario.toml:1:1: error: stop and step make 1e+300 steps"},
    {"step_lost_in_the_start",
     "[run]\nstart = 1e20\nstop = 1.00000000001e20\nstep = 1\n" + kProbeA,
     {},
     "scenario.toml:1:1: error: step 1 is lost in the rounding of start 1e+20"},
    {"stop_not_a_number",
     "[run]\nstop = nan\nstep = 0.01\n" + kProbeA,
     {},
     "scenario.toml:1:1: error: stop must be a finite number, not nan"},
    {"step_infinite",
     "[run]\nstop = 1\nstep = inf\n" + kProbeA,
     {},
     "scenario.toml:1:1: error: step must be a finite number, not inf"},
    {"csv_integer_not_whole",
     kRun + "\n[[component]]\nname = \"p\"\ncsv = \"typed.csv\"\n",
     {{"typed.csv", "time,n\ntype,integer\n0,1\n1,1.5\n"}},
     "typed.csv:4:3: error: '1.5' is not a whole number (column n is integer)"},
    {"csv_declared_boolean_not_0_or_1",
     kRun + "\n[[component]]\nname = \"p\"\ncsv = \"b.csv\"\ntypes = { on = \"boolean\" }\n",
     {{"b.csv", "time,on\n0,2\n"}},
     "b.csv:2:3: error: '2' is not 0 or 1 (column on is boolean)"},
    {"csv_unknown_type_in_the_type_row",
     kRun + "\n[[component]]\nname = \"p\"\ncsv = \"t.csv\"\n",
     {{"t.csv", "time,n\ntype,long\n0,1\n"}},
     "t.csv:2:6: error: 'long' is no player type (dreal, integer or boolean)"},
    {"csv_declared_column_missing",
     kRun + "\n[[component]]\nname = \"p\"\ncsv = \"good.csv\"\ntypes = { w = \"integer\" }\n",
     {{"good.csv", kGoodCsv}},
     "scenario.toml:8:9: error: the CSV file has no column 'w'"},
    {"csv_unknown_interpolation",
     kRun + "\n[[component]]\nname = \"p\"\ncsv = \"good.csv\"\ninterpolation = \"cubic\"\n",
     {{"good.csv", kGoodCsv}},
     "scenario.toml:8:17: error: interpolation is \"hold\" or \"linear\""},
};

// Cases print as their names.
void PrintTo(const BadScenario &bad, std::ostream *out) { *out << bad.name; }

class BadScenarioTest : public testing::TestWithParam<BadScenario> {};

TEST_P(BadScenarioTest, IsRefusedWithItsPlaceBeforeAnythingStarts) {
  RunFixture fixture;
  for (const auto &[name, text] : GetParam().files) fixture.write(name, text);
  fixture.write("scenario.toml", replaced(GetParam().scenario, "@A@", fixture.probe_command("a")));
  const RunResult result = fixture.run({"scenario.toml", "--out", "out.csv"});
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_NE(result.err.find(GetParam().message), std::string::npos) << result.err;
  EXPECT_EQ(fixture.probe_pid("a"), -1) << "a component was started";
  EXPECT_FALSE(std::filesystem::exists(fixture.path("out.csv")));
}

INSTANTIATE_TEST_SUITE_P(Run, BadScenarioTest, testing::ValuesIn(kBadScenarios),
                         [](const auto &info) { return std::string(info.param.name); });

double number(const std::string &field) { return std::stod(field); }

// A port that nothing listens on now: the system's choice for a listener just closed.
int free_loopback_port() { return Listener().port(); }

// A player's integer and boolean columns (a type row, or a declaration) are held and recorded
// as whole numbers; a dreal column is held, or with interpolation = "linear" goes straight from
// row to row.
struct PlayerCase {
  const char *name;
  std::string keys;   // of the player's component
  std::string table;  // the CSV file
  std::vector<std::string> levels;
};

const PlayerCase kPlayerCases[] = {
    {"held_by_a_type_row",
     "",
     "time,level,count,on\ntype,dreal,integer,boolean\n0,0,1,0\n1,10,2,1\n",
     {"0", "0", "0", "0", "10"}},
    {"linear_by_a_type_row",
     "interpolation = \"linear\"\n",
     "time,level,count,on\ntype,dreal,integer,boolean\n0,0,1,0\n1,10,2,1\n",
     {"0", "2.5", "5", "7.5", "10"}},
    {"linear_by_a_declaration",
     "interpolation = \"linear\"\ntypes = { count = \"integer\", on = \"boolean\" }\n",
     "time,level,count,on\n0,0,1,0\n1,10,2,1\n",
     {"0", "2.5", "5", "7.5", "10"}},
};

void PrintTo(const PlayerCase &test_case, std::ostream *out) { *out << test_case.name; }

class PlayerTest : public testing::TestWithParam<PlayerCase> {};

TEST_P(PlayerTest, PlaysEachColumnByItsType) {
  RunFixture fixture;
  fixture.write("signal.csv", GetParam().table);
  fixture.write("scenario.toml",
                "[run]\nstop = 1\nstep = 0.25\n[[component]]\nname = \"p\"\n"
                "csv = \"signal.csv\"\n" +
                    GetParam().keys);
  const RunResult result = fixture.run({"scenario.toml", "--out", "out.csv"});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string csv = fixture.read("out.csv");
  const auto rows = csv_rows(csv);
  ASSERT_EQ(rows.size(), 6u) << csv;
  EXPECT_EQ(rows[0], (std::vector<std::string>{"time", "p.level", "p.count", "p.on"}));
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][1], GetParam().levels[i - 1]) << csv;
    EXPECT_EQ(rows[i][2], i < 5 ? "1" : "2") << csv;
    EXPECT_EQ(rows[i][3], i < 5 ? "0" : "1") << csv;
  }
}

INSTANTIATE_TEST_SUITE_P(Run, PlayerTest, testing::ValuesIn(kPlayerCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Two probes in a loop (a: y = 2x + 1, b: 3x + 1 from the start value 1.5), a player feeding
// a third probe, and the record checked row by row against the same Jacobi rule computed here.
TEST(Run, CoupledComponentsFollowTheJacobiRule) {
  RunFixture fixture;
  fixture.write("signal.csv", "time,level\n0,1\n0.025,5\n0.05,-2\n");
  fixture.write("scenario.toml",
                "[run]\nstart = 0.0\nstop = 0.1\nstep = 0.01\ntimeout = 5\n"
                "[[component]]\nname = \"a\"\ncommand = " +
                    fixture.probe_command("a") +
                    "\nports = \"probe.ports\"\ninputs = [\"x\"]\noutputs = [\"y\"]\n"
                    "[[component]]\nname = \"b\"\ncommand = " +
                    fixture.probe_command("b", "--scale 3") +
                    "\nports = \"probe.ports\"\nset = { in0 = 1.5 }\n"
                    "[[component]]\nname = \"player\"\ncsv = \"signal.csv\"\n"
                    "[[component]]\nname = \"c\"\ncommand = " +
                    fixture.probe_command("c", "--scale 10 --bias 0") +
                    "\nports = \"probe.ports\"\n"
                    "[[connection]]\nfrom = \"a.y\"\nto = \"b.in0\"\n"
                    "[[connection]]\nfrom = \"b.out0\"\nto = \"a.x\"\n"
                    "[[connection]]\nfrom = \"player.level\"\nto = \"c.in0\"\n");
  const RunResult result = fixture.run({"scenario.toml", "--out", "out.csv"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto rows = csv_rows(fixture.read("out.csv"));
  ASSERT_EQ(rows.size(), 12u);  // the header and t = 0, 0.01, ... 0.1
  EXPECT_EQ(rows[0], (std::vector<std::string>{"time", "a.y", "b.out0", "player.level", "c.out0"}));
  const auto level = [](double t) { return t < 0.025 ? 1.0 : t < 0.05 ? 5.0 : -2.0; };
  double a_in = 0.0, b_in = 1.5, c_in = 0.0;  // start values
  for (int k = 0; k <= 10; ++k) {
    const double t = k * 0.01;
    const double a_out = 2 * a_in + 1, b_out = 3 * b_in + 1, c_out = 10 * c_in;
    const auto &row = rows[static_cast<std::size_t>(k) + 1];
    ASSERT_EQ(row.size(), 5u);
    EXPECT_DOUBLE_EQ(number(row[0]), t);
    EXPECT_EQ(number(row[1]), a_out) << "a at step " << k;
    EXPECT_EQ(number(row[2]), b_out) << "b at step " << k;
    EXPECT_EQ(number(row[3]), level(t)) << "player at step " << k;
    EXPECT_EQ(number(row[4]), c_out) << "c at step " << k;
    a_in = b_out;  // inputs of step k+1: outputs of step k
    b_in = a_out;
    c_in = level(t);
  }
  for (const char *name : {"a", "b", "c"}) {
    EXPECT_NE(fixture.probe_pid(name), -1);
    EXPECT_FALSE(process_exists(fixture.probe_pid(name))) << name << " still runs";
  }
}

// Two probes in a loop, with the scenario's extra [run] lines; the record.
std::string loop_record(RunFixture &fixture, const std::string &run_lines, double stop) {
  fixture.write("scenario.toml",
                "[run]\nstop = " + std::to_string(stop) + "\nstep = 0.01\n" + run_lines +
                    "[[component]]\nname = \"a\"\ncommand = " + fixture.probe_command("a") +
                    "\nports = \"probe.ports\"\n[[component]]\nname = \"b\"\ncommand = " +
                    fixture.probe_command("b", "--scale 0.5") +
                    "\nports = \"probe.ports\"\n"
                    "[[connection]]\nfrom = \"a.out0\"\nto = \"b.in0\"\n"
                    "[[connection]]\nfrom = \"b.out0\"\nto = \"a.in0\"\n");
  const RunResult result = fixture.run({"scenario.toml", "--out", "out.csv"});
  EXPECT_EQ(result.status, 0) << result.err;
  return fixture.read("out.csv");
}

// The low-latency spin changes how the runner waits, never what it records.
TEST(Run, SpinningWaitsRecordTheSameSteps) {
  RunFixture fixture;
  const std::string waiting = loop_record(fixture, "", 0.5);
  EXPECT_EQ(csv_rows(waiting).size(), 52u);
  EXPECT_EQ(loop_record(fixture, "spin_us = 200\n", 0.5), waiting);
}

// quv-run's main thread allocates while it sets up and ends, never per step: ten times the
// steps, the same allocations (the slack is for the library's record pool finding its size).
TEST(Run, StepsAllocateNothingOnTheMainThread) {
  if (std::string(QUV_RUN_COUNT_ALLOCATIONS).empty()) GTEST_SKIP() << "sanitizer build";
  RunFixture fixture;
  const auto allocations = [&](int steps) {
    fixture.write(
        "scenario.toml",
        "[run]\nstop = " + std::to_string(steps - 1) +
            "\nstep = 1\n[[component]]\nname = \"a\"\ncommand = " + fixture.probe_command("a") +
            "\nports = \"probe.ports\"\n[[component]]\nname = \"b\"\ncommand = " +
            fixture.probe_command("b") +
            "\nports = \"probe.ports\"\n[[component]]\nname = \"p\"\ncsv = "
            "\"signal.csv\"\n[[connection]]\nfrom = \"a.out0\"\nto = \"b.in0\"\n"
            "[[connection]]\nfrom = \"p.level\"\nto = \"a.in0\"\n");
    const RunResult result = fixture.finish(
        fixture.start({"scenario.toml", "--out", "out.csv"},
                      {"LD_PRELOAD=" QUV_RUN_COUNT_ALLOCATIONS,
                       "QUV_COUNT_ALLOCATIONS=" + fixture.path("allocations").string()}));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(csv_rows(fixture.read("out.csv")).size(), static_cast<std::size_t>(steps) + 1);
    return std::stoll(fixture.read("allocations"));
  };
  fixture.write("signal.csv", "time,level\n0,1\n50,2\n150,3\n");
  // Waiting on a loaded machine (for a child to connect, for an answer) adds a few allocations
  // that no step makes; the least of three runs of each length leaves them out.
  const auto least = [&](int steps) {
    long long fewest = allocations(steps);
    for (int round = 1; round < 3; ++round) fewest = std::min(fewest, allocations(steps));
    return fewest;
  };
  const long long few = least(200), many = least(2000);
  EXPECT_GT(few, 0);
  // A step that allocated would make 1,800 at least; what a longer run's waits and timed
  // flushes add on a loaded machine stays far below one allocation in ten steps.
  EXPECT_LT(many - few, 180) << few << " allocations for 200 steps, " << many << " for 2000";
}

// The example's C thermostat as a command component, fed by a player and the run's clock
// (its lookup time is (step + 1) * step length); its heater against the same rule computed
// here, one step behind the player as the Jacobi rule has it.
TEST(Run, ExampleThermostatProgramAnswersEveryStep) {
  if (std::string(QUV_RUN_THERMOSTAT).empty()) GTEST_SKIP() << "examples not built";
  RunFixture fixture;
  std::filesystem::copy_file(QUV_RUN_THERMOSTAT_PORTS, fixture.path("thermostat.ports"));
  fixture.write("room.csv", "time,temperature\n0,21\n0.45,19.8\n0.75,19.2\n1.25,20.4\n1.55,20.9\n");
  fixture.write(
      "scenario.toml",
      "[run]\nstop = 2.0\nstep = 0.1\n"
      "[[component]]\nname = \"room\"\ncsv = \"room.csv\"\n"
      "[[component]]\nname = \"thermostat\"\n"
      "command = [\"" QUV_RUN_THERMOSTAT
      "\", \"--host\", \"{host}\", \"--port\", \"{port}\", "
      "\"--ports\", \"thermostat.ports\", \"--no-daemon\"]\n"
      "ports = \"thermostat.ports\"\ninputs = [\"step\", \"temperature\", \"step_size\"]\n"
      "outputs = [\"heater_on\", \"power\"]\nset = { temperature = 20.0 }\n"
      "[[connection]]\nfrom = \"run.step\"\nto = \"thermostat.step\"\n"
      "[[connection]]\nfrom = \"run.step_size\"\nto = \"thermostat.step_size\"\n"
      "[[connection]]\nfrom = \"room.temperature\"\nto = \"thermostat.temperature\"\n");
  const RunResult result = fixture.run({"scenario.toml", "--out", "out.csv"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("terminated by its controller after 21 answers"), std::string::npos)
      << result.out;
  const auto rows = csv_rows(fixture.read("out.csv"));
  ASSERT_EQ(rows.size(), 22u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"time", "room.temperature", "thermostat.heater_on",
                                               "thermostat.power"}));
  double temperature = 20.0;  // the start value, at step 0
  int heater_on = 0;
  for (std::size_t k = 1; k < rows.size(); ++k) {
    if (temperature < 19.5) heater_on = 1;
    if (temperature > 20.5) heater_on = 0;
    const double power = heater_on ? std::min(2000.0, 1500.0 + 500.0 * (20.0 - temperature)) : 0.0;
    EXPECT_EQ(number(rows[k][2]), heater_on) << "step " << k - 1;
    EXPECT_EQ(number(rows[k][3]), power) << "step " << k - 1;
    temperature = number(rows[k][1]);  // the player's output feeds the next step
  }
}

// quv-fmu's status lines give the time a person reads: 3 * 0.1 as 0.3 (an isolated FMU's).
TEST(Run, FmuStatusLinesRoundTheTime) {
  const auto fmu = std::filesystem::path(QUV_RUN_SCENARIO_DIR) / "../fmu/thermostat-fmi2.fmu";
  if (!std::filesystem::exists(fmu)) GTEST_SKIP() << "no " << fmu << " in this build";
  RunFixture fixture;
  fixture.write("scenario.toml",
                "[run]\nstop = 0.3\nstep = 0.1\n[[component]]\nname = \"m\"\n"
                "fmu = \"" +
                    fmu.string() + "\"\n");
  const RunResult result = fixture.run({"scenario.toml", "--isolate"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("quv-fmu: m: terminated at t = 0.3 after 4 answers\n"),
            std::string::npos)
      << result.out;
}

// The steps a run makes when its stop is not on the step grid are said before it starts;
// a stop on the grid, within rounding, says nothing.
struct GridCase {
  const char *name;
  std::string run;
  std::size_t rows;    // the header and one per step
  std::string remark;  // on standard error, empty for none
};

void PrintTo(const GridCase &grid, std::ostream *out) { *out << grid.name; }

const GridCase kGridCases[] = {
    {"step_longer_than_the_run", "[run]\nstop = 0.05\nstep = 0.1\n", 2,
     "quv-run: the step (0.1 s) is longer than the run from 0 to 0.05 s: one step is run, at "
     "t = 0 s\n"},
    {"stop_between_two_steps", "[run]\nstart = 1\nstop = 1.105\nstep = 0.01\n", 12,
     "quv-run: stop = 1.105 s is not on the step grid (from 1 s in steps of 0.01 s): the run "
     "ends at t = 1.1 s, after 11 steps\n"},
    {"stop_on_the_grid_within_rounding", "[run]\nstop = 0.3\nstep = 0.1\n", 5, ""},
    {"stop_at_start", "[run]\nstart = 2\nstop = 2\nstep = 0.1\n", 2, ""},
};

class GridCaseTest : public testing::TestWithParam<GridCase> {};

TEST_P(GridCaseTest, SaysWhatIsRun) {
  RunFixture fixture;
  fixture.write("level.csv", "time,level\n0,1\n");
  fixture.write("scenario.toml",
                GetParam().run + "[[component]]\nname = \"p\"\ncsv = \"level.csv\"\n");
  const RunResult result = fixture.run({"scenario.toml", "--out", "out.csv"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(csv_rows(fixture.read("out.csv")).size(), GetParam().rows);
  EXPECT_EQ(result.err, GetParam().remark);
}

INSTANTIATE_TEST_SUITE_P(Run, GridCaseTest, testing::ValuesIn(kGridCases),
                         [](const auto &info) { return std::string(info.param.name); });

struct Failure {
  const char *name;
  std::string option;   // what makes probe "bad" fail at t = 0.05
  std::string message;  // expected on standard error
};

const Failure kFailures[] = {
    {"exits", "--exit-at 0.05", "component 'bad' (pid @PID@) exited with status 4 at t = 0.05 s"},
    {"crashes", "--crash-at 0.05",
     "component 'bad' (pid @PID@) was killed by signal 11 (Segmentation fault) at t = 0.05 s"},
    {"falls_silent", "--silent-at 0.05",
     "component 'bad' (pid @PID@) sent nothing for 1.0 s at t = 0.05 s"},
    {"closes_its_connections_and_stays", "--close-at 0.05",
     "component 'bad' (pid @PID@) closed its connection at t = 0.05 s"},
    {"hangs_and_ignores_sigterm", "--hang-at 0.05",
     "component 'bad' (pid @PID@) sent nothing for 1.0 s at t = 0.05 s"},
    {"sends_a_length_no_frame_has", "--bad-length-at 0.05",
     "component 'bad' (pid @PID@) sent a frame that cannot be read (its length out of bounds, "
     "or the frame left unfinished) at t = 0.05 s"},
    {"answers_with_an_earlier_time", "--past-at 0.05",
     "component 'bad' (pid @PID@) sent a record stamped t = 0.0495 s in answer to the one for "
     "t = 0.05 s (an answer carries the time it answers) at t = 0.05 s"},
};

void PrintTo(const Failure &failure, std::ostream *out) { *out << failure.name; }

class FailureTest : public testing::TestWithParam<Failure> {};

TEST_P(FailureTest, EndsTheRunWithStatus3AndNoProcessLeft) {
  RunFixture fixture;
  fixture.write("scenario.toml",
                "[run]\nstop = 100\nstep = 0.01\ntimeout = 1.0\n"
                "[[component]]\nname = \"good\"\ncommand = " +
                    fixture.probe_command("good") +
                    "\nports = \"probe.ports\"\n"
                    "[[component]]\nname = \"bad\"\ncommand = " +
                    fixture.probe_command("bad", GetParam().option) +
                    "\nports = \"probe.ports\"\n");
  const RunResult result = fixture.run({"scenario.toml", "--out", "out.csv"});
  EXPECT_EQ(result.status, 3) << result.err;
  const pid_t bad = fixture.probe_pid("bad"), good = fixture.probe_pid("good");
  EXPECT_NE(result.err.find(replaced(GetParam().message, "@PID@", std::to_string(bad))),
            std::string::npos)
      << result.err;
  EXPECT_FALSE(process_exists(bad));
  EXPECT_FALSE(process_exists(good));
  // Every step before the failure is kept whole: t = 0 to 0.04.
  const auto rows = csv_rows(fixture.read("out.csv"));
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows.back().size(), 3u);
  EXPECT_DOUBLE_EQ(number(rows.back()[0]), 0.04);
  if (std::string(GetParam().name) == "hangs_and_ignores_sigterm") {
    EXPECT_NE(result.err.find("process " + std::to_string(bad) +
                              " did not end on SIGTERM and was killed"),
              std::string::npos)
        << result.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Run, FailureTest, testing::ValuesIn(kFailures),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Run, InterruptEndsEverythingWithStatus130) {
  RunFixture fixture;
  fixture.write("scenario.toml",
                "[run]\nstop = 1e6\nstep = 1\n[[component]]\nname = \"a\"\ncommand = " +
                    fixture.probe_command("a") + "\nports = \"probe.ports\"\n");
  const pid_t runner = fixture.start({"scenario.toml", "--out", "out.csv"});
  ASSERT_TRUE(wait_for_lines(fixture.path("out.csv"), 4, 30)) << fixture.read("run.stderr");
  kill(runner, SIGINT);
  const RunResult result = fixture.finish(runner);
  EXPECT_EQ(result.status, 130) << result.err;
  EXPECT_NE(result.err.find("interrupted at t = "), std::string::npos) << result.err;
  EXPECT_FALSE(process_exists(fixture.probe_pid("a")));
  // The run ended with the controller's terminate: the probe exited with status 0 on it, so
  // nothing had to be killed.
  EXPECT_EQ(result.err.find("was killed"), std::string::npos) << result.err;
  for (const auto &row : csv_rows(fixture.read("out.csv"))) EXPECT_EQ(row.size(), 2u);
}

// A remote component is awaited on its port; here the test starts it on loopback.
TEST(Run, RemoteComponentIsAwaitedOnItsPort) {
  RunFixture fixture;
  const int port = free_loopback_port();
  fixture.write("scenario.toml",
                "[run]\nstop = 0.05\nstep = 0.01\ntimeout = 10\n[[component]]\nname = \"rig\"\n"
                "remote = { address = \"0.0.0.0\", port = " +
                    std::to_string(port) + " }\nports = \"probe.ports\"\nset = { in0 = 2.0 }\n");
  const pid_t runner = fixture.start({"scenario.toml", "--out", "out.csv"});
  const std::string port_text = std::to_string(port);
  const std::string ports = fixture.path("probe.ports").string();
  const pid_t remote = fork();
  if (remote == 0) {
    execl(QUV_RUN_PROBE, QUV_RUN_PROBE, "--port", port_text.c_str(), "--ports", ports.c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  }
  const RunResult result = fixture.finish(runner);
  int remote_status = 0;
  waitpid(remote, &remote_status, 0);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(WIFEXITED(remote_status) && WEXITSTATUS(remote_status) == 0);
  const auto rows = csv_rows(fixture.read("out.csv"));
  ASSERT_EQ(rows.size(), 7u);
  for (std::size_t k = 1; k < rows.size(); ++k) EXPECT_EQ(number(rows[k][1]), 5.0);  // 2 * 2 + 1
}

TEST(Run, RemoteComponentThatNeverComesFailsAfterTheTimeout) {
  RunFixture fixture;
  fixture.write("scenario.toml",
                "[run]\nstop = 1\nstep = 0.1\ntimeout = 0.5\n[[component]]\nname = \"rig\"\n"
                "remote = { address = \"0.0.0.0\", port = " +
                    std::to_string(free_loopback_port()) + " }\nports = \"probe.ports\"\n");
  const RunResult result = fixture.run({"scenario.toml"});
  EXPECT_EQ(result.status, 3);
  EXPECT_NE(result.err.find("component 'rig' (not connected) did not connect within 0.5 s"),
            std::string::npos)
      << result.err;
}

// A remote component that streams answers far ahead of the run (which waits for a silent
// one) is held back: its data line takes no more than its bound, TCP's flow control stops
// the sender, and the runner's memory stays where it was.
TEST(Run, RemoteComponentStreamingAheadIsHeldBack) {
  RunFixture fixture;
  const int port = free_loopback_port();
  fixture.write("scenario.toml",
                "[run]\nstop = 1e6\nstep = 1\ntimeout = 60\n[[component]]\nname = \"slow\"\n"
                "command = " +
                    fixture.probe_command("slow", "--silent-at 0") +
                    "\nports = \"probe.ports\"\n[[component]]\nname = \"rig\"\n"
                    "remote = { address = \"0.0.0.0\", port = " +
                    std::to_string(port) + " }\nports = \"probe.ports\"\n");
  const pid_t runner = fixture.start({"scenario.toml"});
  RemotePeer rig(port);
  ASSERT_TRUE(rig.connected());
  ASSERT_TRUE(rig.wait_for_run());
  const long long before = resident_bytes(runner);
  constexpr int kFlood = 1000000;  // 32 MB of frames, 100 MB and more as records
  int sent = 0;
  while (sent < kFlood && rig.send(sent, 1.0)) ++sent;
  const long long holding = resident_bytes(runner);
  kill(runner, SIGTERM);
  const RunResult result = fixture.finish(runner);
  EXPECT_EQ(result.status, 143) << result.err;
  EXPECT_GE(sent, 256) << "the line's bound was not taken";
  EXPECT_LT(sent, kFlood) << "the runner took every answer";
  EXPECT_LT(holding - before, 16LL << 20)
      << before << " bytes resident before, " << holding << " while held back";
}

// An answer stamped past the step awaited covers it without answering it: the runner waits
// out the time-out asleep, not looking again and again.
TEST(Run, RemoteAnswerPastTheStepIsWaitedOutAsleep) {
  RunFixture fixture;
  const int port = free_loopback_port();
  fixture.write("scenario.toml",
                "[run]\nstop = 10\nstep = 1\ntimeout = 2\n[[component]]\nname = \"rig\"\n"
                "remote = { address = \"0.0.0.0\", port = " +
                    std::to_string(port) + " }\nports = \"probe.ports\"\n");
  const pid_t runner = fixture.start({"scenario.toml"});
  RemotePeer rig(port);
  ASSERT_TRUE(rig.connected());
  ASSERT_TRUE(rig.wait_for_run());
  ASSERT_TRUE(rig.send(5.0, 1.0));
  const RunResult result = fixture.finish(runner);
  EXPECT_EQ(result.status, 3) << result.err;
  EXPECT_NE(result.err.find("component 'rig' (at 127.0.0.1) sent nothing for 2.0 s at t = 0 s"),
            std::string::npos)
      << result.err;
  EXPECT_LT(result.cpu_seconds, 1.0) << "the runner was busy while it waited";
}

struct StopSignal {
  const char *name;
  int signal;
};

void PrintTo(const StopSignal &stop, std::ostream *out) { *out << stop.name; }

const StopSignal kStopSignals[] = {{"sigterm", SIGTERM}, {"sighup", SIGHUP}};

class StopSignalTest : public testing::TestWithParam<StopSignal> {};

// Rows reach the file while the run goes on (here every step before a silent component's,
// while the runner waits for it), and a stop signal ends the run with them all, ending every
// child.
TEST_P(StopSignalTest, EndsTheRunWithEveryStepWritten) {
  RunFixture fixture;
  fixture.write("scenario.toml",
                "[run]\nstop = 100\nstep = 0.01\ntimeout = 60\n[[component]]\nname = \"a\"\n"
                "command = " +
                    fixture.probe_command("a", "--silent-at 0.05") + "\nports = \"probe.ports\"\n");
  const pid_t runner = fixture.start({"scenario.toml", "--out", "out.csv"});
  EXPECT_TRUE(wait_for_lines(fixture.path("out.csv"), 6, 30)) << fixture.read("run.stderr");
  EXPECT_TRUE(process_exists(runner));
  kill(runner, GetParam().signal);
  const RunResult result = fixture.finish(runner);
  EXPECT_EQ(result.status, 128 + GetParam().signal) << result.err;
  EXPECT_NE(result.err.find("interrupted at t = 0.05 s"), std::string::npos) << result.err;
  EXPECT_FALSE(process_exists(fixture.probe_pid("a")));
  const auto rows = csv_rows(fixture.read("out.csv"));
  ASSERT_EQ(rows.size(), 6u);  // the header and t = 0 to 0.04
  EXPECT_DOUBLE_EQ(number(rows.back()[0]), 0.04);
}

INSTANTIATE_TEST_SUITE_P(Run, StopSignalTest, testing::ValuesIn(kStopSignals),
                         [](const auto &info) { return std::string(info.param.name); });

// A remote that closes its connections, and one whose connections are reset (as when a
// process is killed with data unread, or its host restarts): a peer scripted here connects,
// acknowledges the run command, reads the first record and then ends either way.
struct RemoteEnd {
  const char *name;
  bool reset;
  const char *message;
};
void PrintTo(const RemoteEnd &end, std::ostream *out) { *out << end.name; }
class RemoteEndTest : public testing::TestWithParam<RemoteEnd> {};

TEST_P(RemoteEndTest, IsNamedForWhatTheSocketTells) {
  RunFixture fixture;
  const int port = free_loopback_port();
  fixture.write("scenario.toml",
                "[run]\nstop = 1\nstep = 0.1\ntimeout = 10\n[[component]]\nname = \"rig\"\n"
                "remote = { address = \"127.0.0.1\", port = " +
                    std::to_string(port) + " }\nports = \"probe.ports\"\n");
  const pid_t runner = fixture.start({"scenario.toml"});
  int connections[3] = {-1, -1, -1};  // control, input, output
  for (int attempt = 0; attempt < 200 && connections[0] < 0; ++attempt) {
    connections[0] = connect_loopback(port);
    if (connections[0] < 0) usleep(20000);
  }
  ASSERT_GE(connections[0], 0) << "the runner does not listen";
  connections[1] = connect_loopback(port);
  connections[2] = connect_loopback(port);
  EXPECT_EQ(read_exactly(connections[0], 12), concat({le32({12, FRAME_CONTROL, CONTROL_RUN})}));
  ASSERT_TRUE(write_all(connections[0], le32({8, FRAME_ACK})));
  const Bytes header = read_exactly(connections[1], 8);
  ASSERT_EQ(header.size(), 8u);
  read_exactly(connections[1], static_cast<std::size_t>(header[0] | header[1] << 8) - 8);
  for (const int connection : connections) {
    if (GetParam().reset) {
      const linger abort_at_close{1, 0};
      setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort_at_close, sizeof abort_at_close);
    }
    close_socket(connection);
  }
  const RunResult result = fixture.finish(runner);
  EXPECT_EQ(result.status, 3) << result.err;
  EXPECT_NE(result.err.find(std::string("component 'rig' (at 127.0.0.1) ") + GetParam().message +
                            " at t = 0 s"),
            std::string::npos)
      << result.err;
}

const RemoteEnd kRemoteEnds[] = {
    {"closed", false, "closed its connection"},
    {"reset", true,
     "reset its connection (ended without closing it: killed, or its host restarted)"},
};
INSTANTIATE_TEST_SUITE_P(Run, RemoteEndTest, testing::ValuesIn(kRemoteEnds),
                         [](const auto &info) { return std::string(info.param.name); });

// The picture has a panel per axis of each component with outputs: its height tells how many.
TEST(Run, PlotDrawsOnePanelPerComponent) {
  if (std::system("command -v gnuplot >/dev/null 2>&1") != 0) GTEST_SKIP() << "no gnuplot";

  RunFixture fixture;
  fixture.write("signal.csv", "time,level,flow\n0,1,2\n0.05,5,3\n");
  fixture.write("scenario.toml",
                "[run]\nstop = 0.1\nstep = 0.01\n[[component]]\nname = \"a\"\ncommand = " +
                    fixture.probe_command("a") +
                    "\nports = \"probe.ports\"\n[[component]]\nname = \"p\"\ncsv = "
                    "\"signal.csv\"\n");
  const RunResult result = fixture.run({"scenario.toml", "--plot", "run.png", "--quiet"});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string png = fixture.read("run.png");
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(png[at]); };
  const unsigned height = byte(20) << 24 | byte(21) << 16 | byte(22) << 8 | byte(23);
  // Title and time axis, then a and p: each a name over one panel of real signals.
  EXPECT_EQ(height, 40u + 50u + 2u * (24u + 170u));
  // Without --out, the record the picture was drawn from is not left behind.
  EXPECT_FALSE(std::filesystem::exists(fixture.path("run.png.csv")));
  EXPECT_FALSE(std::filesystem::exists(fixture.path("run.png.gp")));
}

// Runs quv-run with its standard error on a pseudo-terminal; what the terminal showed.
std::string terminal_output(RunFixture &fixture, const std::vector<std::string> &arguments) {
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (chdir(fixture.directory().c_str()) != 0) _exit(127);
    std::vector<char *> argv = {const_cast<char *>(QUV_RUN_PROGRAM)};
    for (const auto &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::string text;
  char buffer[4096];
  for (ssize_t count; (count = read(terminal, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(count));
  close(terminal);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  return text;
}

TEST(Run, ProgressLineShowsOnATerminalUnlessQuiet) {
  RunFixture fixture;
  fixture.write("scenario.toml",
                "[run]\nstop = 0.2\nstep = 0.01\n[[component]]\nname = \"a\"\ncommand = " +
                    fixture.probe_command("a") + "\nports = \"probe.ports\"\n");
  const std::string shown = terminal_output(fixture, {"scenario.toml"});
  EXPECT_NE(shown.find("step 21/21  t = 0.2 s  wall "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" steps/s  "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" s left"), std::string::npos) << shown;
  const std::string quiet = terminal_output(fixture, {"scenario.toml", "--quiet"});
  EXPECT_EQ(quiet.find("step "), std::string::npos) << quiet;
}

}  // namespace
}  // namespace quv::test
