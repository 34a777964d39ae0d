// The scenario loader's seams, faked for its tests in process: a describer that reads the
// feedthrough FMU's own model description for any FMU named m.fmu, and for w.fmu too, which it
// unpacks with a 32-bit Windows binary alone, and refuses every other FMU; a program lookup
// that knows one program, "probe", which exists nowhere on disk; a Wine lookup that knows one
// Wine, "wine"; and quv-fmu.exe, found while the temporary directory that holds the scenario
// and the files it names holds a file of that name.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "run/scenario.h"
#include "temporary_directory.h"

namespace quv::run {

class LoaderFakes {
 public:
  LoaderFakes() {
    settings_.unpack_directory = directory_ / "unpacked";
    settings_.describe_fmu = [this](const std::filesystem::path &fmu,
                                    const std::filesystem::path &unpack_into) {
      described_.push_back(unpack_into);
      if (fmu.filename() != "m.fmu" && fmu.filename() != "w.fmu")
        throw std::runtime_error("the archive is no zip file");
      if (fmu.filename() == "w.fmu") {
        std::filesystem::create_directories(unpack_into / "binaries" / "x86-windows");
        std::ofstream(unpack_into / "binaries" / "x86-windows" / "feedthrough.dll") << "MZ";
      }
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
    settings_.find_wine = [](const std::string &program, const std::filesystem::path &) {
      if (program != "wine") throw std::runtime_error("the Wine '" + program + "' does not exist");
      return std::filesystem::path("/usr/bin/wine");
    };
    settings_.find_windows_quv_fmu = [this] {
      if (!std::filesystem::exists(directory_ / "quv-fmu.exe"))
        throw std::runtime_error("quv-fmu.exe is nowhere");
      return directory_ / "quv-fmu.exe";
    };
    write("m.fmu", "");
    write("w.fmu", "");
    write("quv-fmu.exe", "");
    write("refused.fmu", "");
    write("probe.ports", "in.number=1\nin.types=dreal\nout.number=1\nout.types=dreal\n");
  }

  void write(const std::string &name, const std::string &text) const {
    std::ofstream(directory_ / name) << text;
  }
  Scenario load(const std::string &text) const {
    write("scenario.toml", text);
    return load_file("scenario.toml");
  }
  Scenario load_file(const std::string &name) const {
    return load_scenario(directory_ / name, settings_);
  }
  const std::filesystem::path &directory() const { return directory_.path(); }
  const std::vector<std::filesystem::path> &described() const { return described_; }
  const std::vector<std::filesystem::path> &looked_in() const { return looked_in_; }

 private:
  test::TemporaryDirectory directory_{"quv_scenario_load"};
  LoadSettings settings_;
  std::vector<std::filesystem::path> described_, looked_in_;
};

}  // namespace quv::run
