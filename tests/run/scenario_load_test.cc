// The scenario loader in process, given its describer and its program lookup: what it refuses
// of what these answer, with the message and the place quv-run prints, and that it asks them
// (not the archive, not PATH). The describer reads the feedthrough FMU's own model description
// for m.fmu and refuses every other FMU; the lookup knows one program, "probe", which exists
// nowhere on disk.
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run/scenario.h"
#include "temporary_directory.h"

namespace quv::run {
namespace {

class LoaderFakes {
 public:
  LoaderFakes() {
    settings_.unpack_directory = directory_ / "unpacked";
    settings_.describe_fmu = [this](const std::filesystem::path &fmu,
                                    const std::filesystem::path &unpack_into) {
      described_.push_back(unpack_into);
      if (fmu.filename() != "m.fmu") throw std::runtime_error("the archive is no zip file");
      std::string error;
      auto description = fmu::read_model_description(QUV_FEEDTHROUGH_DESCRIPTION, &error);
      if (!description) throw std::runtime_error(error);
      return std::move(*description);
    };
    settings_.find_program = [this](const std::string &program,
                                    const std::filesystem::path &scenario_directory)
        -> std::optional<std::filesystem::path> {
      looked_in_.push_back(scenario_directory);
      if (program != "probe") return std::nullopt;
      return scenario_directory / program;
    };
    write("m.fmu", "");
    write("refused.fmu", "");
    write("probe.ports", "in.number=1\nin.types=dreal\nout.number=1\nout.types=dreal\n");
  }

  void write(const std::string &name, const std::string &text) const {
    std::ofstream(directory_ / name) << text;
  }
  Scenario load(const std::string &text) const {
    write("scenario.toml", text);
    return load_scenario(directory_ / "scenario.toml", settings_);
  }
  const std::filesystem::path &directory() const { return directory_.path(); }
  const std::vector<std::filesystem::path> &described() const { return described_; }
  const std::vector<std::filesystem::path> &looked_in() const { return looked_in_; }

 private:
  test::TemporaryDirectory directory_{"quv_scenario_load"};
  LoadSettings settings_;
  std::vector<std::filesystem::path> described_, looked_in_;
};

const std::string kRun = "[run]\nstop = 1\nstep = 0.5\n";  // lines 1-3

std::string replaced(std::string text, const std::string &from, const std::string &to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

struct RefusalCase {
  const char *name;
  std::string component;  // from line 4; @DIR@/ is the scenario's directory
  int line, column;
  std::string message;
};

void PrintTo(const RefusalCase &refusal, std::ostream *out) { *out << refusal.name; }

const RefusalCase kRefusalCases[] = {
    {"fmu_the_describer_refuses", "[[component]]\nname = \"r\"\nfmu = \"refused.fmu\"\n", 6, 7,
     "cannot use FMU '@DIR@/refused.fmu': the archive is no zip file"},
    {"command_not_found",  // on PATH, but not what the lookup knows
     "[[component]]\nname = \"a\"\ncommand = [\"sh\", \"-c\", \"true\"]\nports = "
     "\"probe.ports\"\n",
     6, 12, "program 'sh' does not exist"},
    {"launch_not_found",
     "[[component]]\nname = \"a\"\nports = \"probe.ports\"\n"
     "remote = { address = \"127.0.0.1\", port = 6999, launch = [\"./launcher\"] }\n",
     7, 58, "program './launcher' does not exist"},
    {"input_the_model_lacks",
     "[[component]]\nname = \"m\"\nfmu = \"m.fmu\"\ninputs = [\"float64_in\", \"nothing\"]\n", 7,
     10, "inputs: the model has no input named 'nothing'"},
    {"output_the_model_lacks",
     "[[component]]\nname = \"m\"\nfmu = \"m.fmu\"\noutputs = [\"speed\"]\n", 7, 11,
     "outputs: the model has no output named 'speed'"},
    {"type_a_record_cannot_carry",
     "[[component]]\nname = \"m\"\nfmu = \"m.fmu\"\nprocess = true\ninputs = [\"int64_in\"]\n", 8,
     10,
     "inputs: input int64_in (Int64) cannot be exchanged: no record type carries it without "
     "loss"},
    {"connection_to_an_input_the_model_lacks",
     "[[component]]\nname = \"m\"\nfmu = \"m.fmu\"\ninputs = [\"float64_in\"]\n"
     "[[connection]]\nfrom = \"m.float64_out\"\nto = \"m.float32_in\"\n",
     10, 6, "'m' has no input named 'float32_in'"},
};

class RefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, IsThrownAtTheKeyWithTheRunnersMessage) {
  const RefusalCase &refusal = GetParam();
  LoaderFakes fakes;
  const auto file = (fakes.directory() / "scenario.toml").string();
  try {
    fakes.load(kRun + refusal.component);
    FAIL() << "loaded";
  } catch (const ScenarioError &fault) {
    // The directory as the platform joins a name to it ('\\' on Windows).
    EXPECT_EQ(fault.what(), replaced(refusal.message, "@DIR@/", (fakes.directory() / "").string()));
    EXPECT_EQ(describe_place(fault.place()),
              file + ":" + std::to_string(refusal.line) + ":" + std::to_string(refusal.column));
  }
}

INSTANTIATE_TEST_SUITE_P(Loader, RefusalTest, testing::ValuesIn(kRefusalCases),
                         [](const auto &info) { return std::string(info.param.name); });

// What the fakes answer is what the scenario holds: a program found only by the lookup, an FMU
// described only by the describer, each asked with the scenario's directory and the FMU's own
// unpack directory.
TEST(Loader, TakesWhatItsDescriberAndLookupAnswer) {
  LoaderFakes fakes;
  const Scenario scenario =
      fakes.load(kRun +
                 "[[component]]\nname = \"a\"\ncommand = [\"probe\", \"--fast\"]\nports = "
                 "\"probe.ports\"\n"
                 "[[component]]\nname = \"m\"\nfmu = \"m.fmu\"\ninputs = [\"float64_in\"]\n"
                 "outputs = [\"float64_out\"]\n"
                 "[[connection]]\nfrom = \"m.float64_out\"\nto = \"a.in0\"\n");
  ASSERT_EQ(scenario.components.size(), 2U);
  EXPECT_EQ(scenario.components[0].command, (std::vector<std::string>{"probe", "--fast"}));
  const Component &model = scenario.components[1];
  ASSERT_EQ(model.inputs.size(), 1U);
  EXPECT_EQ(model.inputs[0].name, "float64_in");
  EXPECT_EQ(model.inputs[0].start, Value(0.5));
  EXPECT_EQ(model.inputs[0].unit, "m/s");
  ASSERT_EQ(model.outputs.size(), 1U);
  EXPECT_EQ(model.outputs[0].name, "float64_out");
  EXPECT_EQ(model.model->directory, fakes.directory() / "unpacked" / "fmu-1");
  EXPECT_EQ(fakes.described(), (std::vector<std::filesystem::path>{model.model->directory}));
  EXPECT_EQ(fakes.looked_in(), (std::vector<std::filesystem::path>{scenario.directory}));
  ASSERT_EQ(scenario.routes.size(), 1U);
  EXPECT_EQ(scenario.routes[0].to_component, 0U);
}

}  // namespace
}  // namespace quv::run
