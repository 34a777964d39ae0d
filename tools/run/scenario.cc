// Loading a scenario: toml++ parses the file (its errors carry line and column), then every
// table is checked against the keys it may hold, every file it names is read (port files,
// CSV tables, FMUs through the describer in its settings), and every connection is resolved and
// type-checked. The first fault is thrown with the place of the key or value at fault. An SSP
// system (run alone, or a scenario's `ssp`) is read into TOML whose lines carry the system's
// places, and loaded before the scenario's own tables.
#include "run/scenario.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include <toml++/toml.h>

#include "common/number_text.h"
#include "quv/dataline.h"
#include "run/feedthrough_loop.h"
#include "run/port_file.h"
#include "run/program_names.h"
#include "run/ssp_package.h"
#include "run/ssp_system.h"
#include "values.h"

namespace quv::run {
namespace {

class Reader {
 public:
  explicit Reader(std::string file) : file_(std::move(file)) {}

  Place at(const toml::node &node) const { return at(node.source()); }
  Place at(const toml::source_region &region) const {
    if (region.path)
      if (const auto made = made_from_.find(*region.path); made != made_from_.end()) {
        const auto line = static_cast<std::size_t>(region.begin.line);
        if (line >= 1 && line <= made->second.size()) return made->second[line - 1];
      }
    return {file_, static_cast<int>(region.begin.line), static_cast<int>(region.begin.column)};
  }

  // TOML parsed from `source` that a system was read into: its line N stands for places[N - 1].
  void add_made(const std::string &source, std::vector<Place> places) {
    made_from_[source] = std::move(places);
  }

  // Every key of the table must be one of `allowed`.
  void only_keys(const toml::table &table, const std::set<std::string> &allowed,
                 const std::string &what) const {
    for (auto &&[key, node] : table)
      if (!allowed.count(std::string(key.str())))
        throw ScenarioError(at(key.source()),
                            "unknown key '" + std::string(key.str()) + "' in " + what);
  }

  double number(const toml::node &node, const std::string &what) const {
    if (const auto value = node.value<double>();
        value && (node.is_floating_point() || node.is_integer()))
      return *value;
    throw ScenarioError(at(node), what + " must be a number");
  }

  std::string text(const toml::node &node, const std::string &what) const {
    if (const auto value = node.value<std::string>(); value && node.is_string()) return *value;
    throw ScenarioError(at(node), what + " must be a string");
  }

  std::vector<std::string> texts(const toml::node &node, const std::string &what) const {
    const auto *array = node.as_array();
    if (!array) throw ScenarioError(at(node), what + " must be an array of strings");
    std::vector<std::string> result;
    for (const auto &element : *array) result.push_back(text(element, what + "'s elements"));
    return result;
  }

  const toml::table &table(const toml::node &node, const std::string &what) const {
    if (const auto *table = node.as_table()) return *table;
    throw ScenarioError(at(node), what + " must be a table");
  }

  // A value of `set`, as the type of the variable it sets takes it.
  Value setting(const toml::node &node, int type, const std::string &what) const {
    if (type == KVT_STRING) return text(node, what);
    if (type == kTypeBinary) {
      const std::string digits = text(node, what);
      Bytes bytes;
      if (!fmu::bytes_from_hex(digits, &bytes.data))
        throw ScenarioError(at(node), what + " must be bytes in hexadecimal, two digits each");
      return bytes;
    }
    if (type == kTypeUInt64 && node.is_string()) {
      // Beyond a TOML integer's 2^63 - 1: the digits as a string.
      const std::string digits = text(node, what);
      std::uint64_t value = 0;
      const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (digits.empty() || parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size())
        throw ScenarioError(at(node), what + " must be a whole number from 0 to 2^64 - 1");
      return value;
    }
    if (type == kTypeInt64 || type == kTypeUInt32 || type == kTypeUInt64) {
      const auto whole = node.value<std::int64_t>();
      if (!whole || !node.is_integer())
        throw ScenarioError(
            at(node), what + " must be a whole number for its type '" + type_name(type) + "'");
      if (type != kTypeInt64 && *whole < 0)
        throw ScenarioError(at(node),
                            what + " must not be negative for its type '" + type_name(type) + "'");
      if (type == kTypeUInt64) return static_cast<std::uint64_t>(*whole);
      return *whole;
    }
    if (const auto flag = node.value<bool>(); flag && node.is_boolean()) return *flag ? 1.0 : 0.0;
    const double value = number(node, what);
    if (type != KVT_REAL && type != KVT_DREAL && value != std::floor(value))
      throw ScenarioError(at(node),
                          what + " must be a whole number for its type '" + type_name(type) + "'");
    return value;
  }

  const std::string &file() const { return file_; }

 private:
  std::string file_;
  std::map<std::string, std::vector<Place>> made_from_;
};

// "a 'dreal'", "an 'integer'".
std::string quoted_type(int type) {
  const std::string name = type_name(type);
  return std::string(name.find_first_of("aeiou") == 0 ? "an '" : "a '") + name + "'";
}

std::string type_list(const std::vector<Port> &ports) {
  std::string list;
  for (const auto &port : ports) {
    if (!list.empty()) list += ',';
    list += type_name(port.type);  // a record's types, but for the wide ones of an in-process FMU
  }
  return list;
}

// A program's or a remote component's values: what it computes once a step, held until the
// next (nothing says more of them).
std::vector<Port> ports_of(const std::vector<int> &types, const std::vector<std::string> &names) {
  std::vector<Port> ports;
  for (std::size_t i = 0; i < types.size(); ++i)
    ports.push_back({names[i], types[i], zero_value(types[i]), "", true});
  return ports;
}

std::vector<Port> ports_of(const std::vector<const fmu::Variable *> &variables, bool records_only) {
  std::vector<Port> ports;
  ports.reserve(variables.size());
  for (const auto *variable : variables) {
    const int type = port_type_of(*variable, records_only);
    // Anything but a continuous variable changes only at steps: drawn as held steps.
    const bool held = !variable->variability.empty() && variable->variability != "continuous";
    if (!variable->is_array) {
      ports.push_back({variable->name, type, start_of(*variable, type), variable->unit, held});
      continue;
    }
    // One port per element, numbered from 1: x[1], x[2], ...
    const auto starts = starts_of_elements(*variable, type);
    for (std::size_t i = 0; i < variable->elements; ++i)
      ports.push_back({variable->name + "[" + std::to_string(i + 1) + "]", type, starts[i],
                       variable->unit, held});
  }
  return ports;
}

std::filesystem::path resolved(const std::filesystem::path &directory, const std::string &name) {
  const std::filesystem::path path(name);
  return path.is_absolute() ? path : directory / path;
}

std::optional<std::filesystem::path> on_path(const std::string &program) {
  const char *path = std::getenv("PATH");
  std::string directories = path ? path : "";
  std::size_t begin = 0;
  while (begin <= directories.size()) {
    const std::size_t end =
        std::min(directories.find(kPathListSeparator, begin), directories.size());
    const std::filesystem::path directory = directories.substr(begin, end - begin);
    for (const std::string_view suffix : kProgramSuffixes) {
      auto candidate = directory / (program + std::string(suffix));
      if (std::filesystem::is_regular_file(candidate)) return candidate;
    }
    begin = end + 1;
  }
  return std::nullopt;
}

// The names of a command's or remote's inputs or outputs: `key` when given, else in0, in1 ...;
// their count must be the port file's.
std::vector<std::string> port_names(const Reader &reader, const toml::table &table,
                                    const std::string &key, const std::string &prefix,
                                    std::size_t count, const Place &count_place,
                                    const std::string &component) {
  std::vector<std::string> names;
  if (const auto *node = table.get(key)) {
    names = reader.texts(*node, key);
    if (names.size() != count)
      throw ScenarioError(reader.at(*node), component + ": " + std::to_string(names.size()) + " " +
                                                key + " named, but the port file declares " +
                                                std::to_string(count) + " (" +
                                                describe_place(count_place) + ")");
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i].empty() || names[i].find('.') != std::string::npos ||
          std::count(names.begin(), names.end(), names[i]) > 1)
        throw ScenarioError(reader.at(*node->as_array()->get(i)),
                            std::string(component)
                                .append(": ")
                                .append(key)
                                .append(" name '")
                                .append(names[i])
                                .append("' is empty, has a '.', or is used twice"));
    }
    return names;
  }
  for (std::size_t i = 0; i < count; ++i) names.push_back(prefix + std::to_string(i));
  return names;
}

// A `wine` key's choice, and where its program is named (none: the default's).
struct ChosenWine {
  WineChoice choice;
  std::optional<Place> at;
};

class Loader {
 public:
  Loader(const std::filesystem::path &file, LoadSettings settings)
      : reader_(file.string()), settings_(std::move(settings)) {
    scenario_.file = file;
    // Absolute: the paths made from it are handed to children that run in it.
    std::error_code error;
    scenario_.directory = std::filesystem::absolute(file, error).parent_path();
  }

  Scenario load() {
    toml::table root;
    if (is_system_path(scenario_.file)) {
      load_system(scenario_.file, {reader_.file()});  // a system alone, as its own scenario
    } else {
      if (!std::filesystem::is_regular_file(scenario_.file))
        throw ScenarioError({reader_.file()}, "the scenario file does not exist");
      try {
        root = toml::parse_file(scenario_.file.string());
      } catch (const toml::parse_error &error) {
        throw ScenarioError(reader_.at(error.source()), std::string(error.description()));
      }
      reader_.only_keys(root, {"run", "component", "connection", "ssp"}, "the scenario");
      if (const auto *ssp = root.get("ssp"))
        load_system(resolved(scenario_.directory, reader_.text(*ssp, "ssp")), reader_.at(*ssp));
    }
    if (const auto *misplaced = root.at_path("run.ssp").node())  // TOML put it in [run]
      throw ScenarioError(reader_.at(*misplaced),
                          "ssp is a key of the scenario's top level: write it before [run]");
    if (!root.get("component") && !system_)
      throw ScenarioError({reader_.file(), 1, 1}, "the scenario has no [[component]]");
    const toml::node *run = root.get("run");
    if (!run && system_) run = system_->get("run");
    // [run]'s Wine, which the FMU components take unless they name their own.
    if (run && run->is_table())
      if (const auto *wine = run->as_table()->get("wine")) run_wine_ = read_wine(*wine);
    // A system's components and connections come first, the scenario's own after them.
    const toml::table *sources[] = {system_or_empty(), &root};
    for (const auto *source : sources)
      for (const auto *table : tables_of(*source, "component")) load_component(*table);
    for (const auto *source : sources)
      for (const auto *table : tables_of(*source, "connection")) load_connection(*table);
    load_run(run);
    order_components();
    if (scenario_.algorithm == Algorithm::jacobi)
      if (const std::string loop = feedthrough_loop(scenario_); !loop.empty())
        scenario_.warnings.push_back(
            "the connections make an algebraic loop of direct feedthrough (each output depends at "
            "once on the input before it): " +
            loop +
            "; under jacobi each input takes the output of the step before, so its values may "
            "swing from step to step");
    return std::move(scenario_);
  }

 private:
  // The system at `path` (an .ssp package, its directory, an .ssd file) read into the scenario
  // it stands for, whose places are the system's.
  void load_system(const std::filesystem::path &path, const Place &named_at) {
    const SystemScenario system =
        read_system(path, named_at, settings_.unpack_directory / "system");
    const std::string source = path.string() + " (as a scenario)";
    reader_.add_made(source, system.places);
    try {
      system_ = toml::parse(system.text, source);
    } catch (const toml::parse_error &error) {
      throw ScenarioError(reader_.at(error.source()),
                          "the system makes no scenario: " + std::string(error.description()));
    }
  }

  const toml::table *system_or_empty() const {
    static const toml::table empty;
    return system_ ? &*system_ : &empty;
  }

  // The tables of root's array of tables `key` ([[component]], [[connection]]).
  std::vector<const toml::table *> tables_of(const toml::table &root, const char *key) const {
    std::vector<const toml::table *> tables;
    const auto *node = root.get(key);
    if (!node) return tables;
    const auto *array = node->as_array();
    if (!array || !array->is_array_of_tables())
      throw ScenarioError(reader_.at(*node), "'" + std::string(key) +
                                                 "' must be an array of tables ([[" + key + "]])");
    for (const auto &element : *array) tables.push_back(element.as_table());
    return tables;
  }

  // Start, stop and step: finite, in order, and a step count that the run can count and
  // whose times differ (k * step exact in a double, and start + step not start again).
  void check_times(const Place &place) const {
    for (const auto &[key, value] :
         {std::pair{"start", scenario_.start}, std::pair{"stop", scenario_.stop},
          std::pair{"step", scenario_.step}})
      if (!std::isfinite(value))
        throw ScenarioError(place, std::string(key) + " must be a finite number, not " +
                                       tools::readable_time(value));
    if (!(scenario_.step > 0)) throw ScenarioError(place, "step must be positive");
    if (!(scenario_.stop >= scenario_.start)) throw ScenarioError(place, "stop is before start");
    constexpr double kMostSteps = 9007199254740992.0;  // 2^53
    const double count = (scenario_.stop - scenario_.start) / scenario_.step;
    if (!(count < kMostSteps))
      throw ScenarioError(place, "stop and step make " + tools::readable_time(count) +
                                     " steps, more than the 2^53 a run can count");
    if (scenario_.start + scenario_.step == scenario_.start)
      throw ScenarioError(place, "step " + tools::readable_time(scenario_.step) +
                                     " is lost in the rounding of start " +
                                     tools::readable_time(scenario_.start));
  }

  void load_run(const toml::node *node) {
    std::optional<double> start, stop, step;
    if (node) {
      const auto &run = reader_.table(*node, "[run]");
      reader_.only_keys(run,
                        {"start", "stop", "step", "timeout", "spin_us", "algorithm", "threads",
                         "parallel_above_us", "tolerance", "output_interval", "wine"},
                        "[run]");
      load_stepping(run);
      if (const auto *value = run.get("start")) start = reader_.number(*value, "start");
      if (const auto *value = run.get("stop")) stop = reader_.number(*value, "stop");
      if (const auto *value = run.get("step")) step = reader_.number(*value, "step");
      if (const auto *value = run.get("timeout")) {
        scenario_.timeout = reader_.number(*value, "timeout");
        if (!(scenario_.timeout > 0))
          throw ScenarioError(reader_.at(*value), "timeout must be positive");
      }
      if (const auto *value = run.get("spin_us")) {
        const double spin = reader_.number(*value, "spin_us");
        if (spin != std::floor(spin) || spin < 0 || spin > kLongestSpinUs)
          throw ScenarioError(reader_.at(*value), "spin_us must be a whole number from 0 to " +
                                                      std::to_string(kLongestSpinUs));
        scenario_.spin_us = static_cast<int>(spin);
      }
    }
    // Times the scenario leaves out come from its system (its default experiment and fixed
    // step), then from the default experiment of its only FMU.
    if (const auto *system_run = system_ ? system_->get_as<toml::table>("run") : nullptr) {
      for (auto &[key, time] : {std::pair{"start", &start}, {"stop", &stop}, {"step", &step}})
        if (const auto *value = system_run->get(key); value && !*time)
          *time = reader_.number(*value, key);
    }
    if (fmu_experiments_.size() == 1) {
      const auto &experiment = fmu_experiments_.front();
      if (!start) start = experiment.start_time;
      if (!stop) stop = experiment.stop_time;
      if (!step) step = experiment.step_size;
    }
    const Place place = node ? reader_.at(*node) : Place{reader_.file(), 1, 1};
    scenario_.start = start.value_or(0.0);
    // What is missing, and why no FMU stands in for it.
    const auto missing = [&](const std::string &key, const char *attribute) {
      std::string why;
      if (fmu_names_.empty())
        why = ": the scenario has no FMU to take it from";
      else if (fmu_names_.size() == 1)
        why = ": the default experiment of FMU '" + fmu_names_.front() + "' has no " + attribute;
      else
        why =
            ": with " + std::to_string(fmu_names_.size()) + " FMUs no default experiment is taken";
      if (system_)
        why += key == "step" ? "; a system gives it as the stepSize of the ssd:FixedStepMaster "
                               "of its ssd:SimulationInformation"
                             : "; a system gives it as the stopTime of its ssd:DefaultExperiment";
      return ScenarioError(place, "[run] needs '" + key + "'" + why);
    };
    if (!stop) throw missing("stop", "stopTime");
    if (!step) throw missing("step", "stepSize");
    scenario_.stop = *stop;
    scenario_.step = *step;
    check_times(place);
    if (node) load_recording(reader_.table(*node, "[run]"));
  }

  // tolerance and output_interval of [run].
  void load_recording(const toml::table &run) {
    if (const auto *value = run.get("tolerance")) {
      scenario_.tolerance = reader_.number(*value, "tolerance");
      if (!(*scenario_.tolerance > 0))
        throw ScenarioError(reader_.at(*value), "tolerance must be positive");
    }
    if (const auto *value = run.get("output_interval")) {
      const double interval = reader_.number(*value, "output_interval");
      const double ratio = interval / scenario_.step;
      const double every = std::round(ratio);
      if (!(every >= 1) || std::fabs(ratio - every) > 1e-9 * every)
        throw ScenarioError(reader_.at(*value),
                            "output_interval must be a whole multiple of the step (" +
                                format_plain(scenario_.step) + ")");
      scenario_.output_every = static_cast<long>(every);
    }
  }

  // algorithm, threads and parallel_above_us of [run].
  void load_stepping(const toml::table &run) {
    if (const auto *value = run.get("algorithm")) {
      const std::string name = reader_.text(*value, "algorithm");
      if (name == "jacobi") {
        scenario_.algorithm = Algorithm::jacobi;
      } else if (name == "gauss-seidel") {
        scenario_.algorithm = Algorithm::gauss_seidel;
        algorithm_place_ = reader_.at(*value);
      } else {
        throw ScenarioError(
            reader_.at(*value),
            "algorithm must be \"jacobi\" or \"gauss-seidel\", not \"" + name + "\"");
      }
    }
    if (const auto *value = run.get("threads")) {
      const double threads = reader_.number(*value, "threads");
      if (threads != std::floor(threads) || threads < 1 || threads > 4096)
        throw ScenarioError(reader_.at(*value), "threads must be a whole number from 1 to 4096");
      scenario_.threads = static_cast<unsigned>(threads);
    }
    if (const auto *value = run.get("parallel_above_us")) {
      scenario_.parallel_above_us = reader_.number(*value, "parallel_above_us");
      if (!(*scenario_.parallel_above_us >= 0))
        throw ScenarioError(reader_.at(*value), "parallel_above_us must not be negative");
    }
  }

  // Gauss-Seidel's order: every component after the components that feed it (the scenario's
  // order among those free to go), or the loop that forbids one.
  void order_components() {
    const std::size_t count = scenario_.components.size();
    std::vector<std::vector<std::size_t>> feeds(count);
    std::vector<std::size_t> sources(count, 0);
    for (const auto &route : scenario_.routes) {
      if (route.from_clock) continue;
      feeds[route.from_component].push_back(route.to_component);
      ++sources[route.to_component];
    }
    std::vector<bool> placed(count, false);
    while (scenario_.order.size() < count) {
      std::size_t next = count;
      for (std::size_t c = 0; c < count && next == count; ++c)
        if (!placed[c] && sources[c] == 0) next = c;
      if (next == count) {
        if (scenario_.algorithm == Algorithm::gauss_seidel)
          throw ScenarioError(algorithm_place_,
                              "gauss-seidel needs connections without a loop, "
                              "but they make one: " +
                                  loop_among(placed, feeds));
        scenario_.order.clear();  // Jacobi steps every component at once
        return;
      }
      placed[next] = true;
      scenario_.order.push_back(next);
      for (const std::size_t fed : feeds[next]) --sources[fed];
    }
  }

  // A loop through the components not placed yet (each of them is fed by another), named
  // "a -> b -> a".
  std::string loop_among(const std::vector<bool> &placed,
                         const std::vector<std::vector<std::size_t>> &feeds) const {
    const std::size_t count = placed.size();
    // Walk backwards from any unplaced component along a source that is unplaced too, until a
    // component repeats: the walk's part from its first visit is the loop.
    std::vector<std::size_t> fed_by(count, count);
    for (std::size_t from = 0; from < count; ++from)
      for (const std::size_t to : feeds[from])
        if (!placed[from] && !placed[to] && fed_by[to] == count) fed_by[to] = from;
    std::size_t at = 0;
    while (placed[at]) ++at;
    std::vector<std::size_t> walk;
    std::vector<std::size_t> seen_at(count, count);
    while (seen_at[at] == count) {
      seen_at[at] = walk.size();
      walk.push_back(at);
      at = fed_by[at];
    }
    std::vector<std::size_t> loop(walk.begin() + static_cast<long>(seen_at[at]), walk.end());
    std::reverse(loop.begin(), loop.end());  // in the direction the values flow
    // From the loop's first component in the scenario.
    std::rotate(loop.begin(), std::min_element(loop.begin(), loop.end()), loop.end());
    std::string text;
    for (const std::size_t c : loop) text += scenario_.components[c].name + " -> ";
    return text + scenario_.components[loop.front()].name;
  }

  void load_component(const toml::table &table) {
    Component component;
    component.place = reader_.at(table);
    reader_.only_keys(table,
                      {"name", "fmu", "command", "remote", "csv", "ports", "inputs", "outputs",
                       "set", "process", "record", "types", "interpolation", "wine"},
                      "a component");
    const auto *name = table.get("name");
    if (!name) throw ScenarioError(component.place, "a component needs a 'name'");
    component.name = reader_.text(*name, "name");
    if (component.name.empty() || component.name.find('.') != std::string::npos)
      throw ScenarioError(reader_.at(*name), "a component's name must be non-empty, without '.'");
    if (component.name == kClockName)
      throw ScenarioError(reader_.at(*name), "the name 'run' is the run's own clock");
    for (const auto &other : scenario_.components)
      if (other.name == component.name)
        throw ScenarioError(reader_.at(*name), "the name '" + component.name +
                                                   "' is used twice (first at " +
                                                   describe_place(other.place) + ")");
    int kinds = 0;
    for (const char *key : {"fmu", "command", "remote", "csv"}) kinds += table.contains(key);
    if (kinds != 1)
      throw ScenarioError(component.place,
                          component.name + ": give exactly one of fmu, command, remote, csv");
    const auto allow_only = [&](const std::set<std::string> &keys, const std::string &kind) {
      reader_.only_keys(table, keys, kind + " component");
    };
    if (const auto *fmu = table.get("fmu")) {
      allow_only({"name", "fmu", "set", "process", "inputs", "outputs", "record", "wine"},
                 "an FMU");
      load_fmu(component, table, *fmu);
    } else if (const auto *csv = table.get("csv")) {
      allow_only({"name", "csv", "types", "interpolation"}, "a CSV");
      component.kind = Kind::csv;
      std::map<std::string, int> declared;
      Place declared_at = component.place;
      if (const auto *types = table.get("types")) {
        declared_at = reader_.at(*types);
        for (auto &&[key, node] : reader_.table(*types, "types")) {
          const int type = player_type(reader_.text(node, "types"));
          if (type == KVT_UNDEFINED)
            throw ScenarioError(reader_.at(node), "a player's type is dreal, integer or boolean");
          declared[std::string(key.str())] = type;
        }
      }
      component.table = read_csv_table(resolved(scenario_.directory, reader_.text(*csv, "csv")),
                                       reader_.at(*csv), declared, declared_at);
      if (const auto *interpolation = table.get("interpolation")) {
        const std::string how = reader_.text(*interpolation, "interpolation");
        if (how != "hold" && how != "linear")
          throw ScenarioError(reader_.at(*interpolation),
                              "interpolation is \"hold\" or \"linear\"");
        component.table.linear = how == "linear";
      }
      for (std::size_t i = 0; i < component.table.columns.size(); ++i) {
        const int type = component.table.types[i];
        const bool held = !component.table.linear || type != KVT_DREAL;
        component.outputs.push_back({component.table.columns[i], type, zero_value(type), "", held});
      }
    } else {
      load_driven(component, table);
    }
    component.in_list = type_list(component.inputs);
    component.out_list = type_list(component.outputs);
    if (const auto *set = table.get("set")) load_settings(component, reader_.table(*set, "set"));
    scenario_.components.push_back(std::move(component));
  }

  void load_fmu(Component &component, const toml::table &table, const toml::node &node) {
    component.kind = Kind::fmu;
    component.fmu = resolved(scenario_.directory, reader_.text(node, "fmu"));
    if (!std::filesystem::is_regular_file(component.fmu) &&
        !std::filesystem::is_directory(component.fmu))  // an archive, or an FMU unzipped
      throw ScenarioError(reader_.at(node), "FMU '" + component.fmu.string() + "' does not exist");
    if (const auto *process = table.get("process")) {
      if (!process->is_boolean())
        throw ScenarioError(reader_.at(*process), "process must be true or false");
      component.process = process->value_or(false);
    }
    component.process = component.process || settings_.isolate;
    Place inputs_at = component.place, outputs_at = component.place;
    if (const auto *inputs = table.get("inputs")) {
      component.chosen_inputs = reader_.texts(*inputs, "inputs");
      inputs_at = reader_.at(*inputs);
    }
    if (const auto *outputs = table.get("outputs")) {
      component.chosen_outputs = reader_.texts(*outputs, "outputs");
      outputs_at = reader_.at(*outputs);
    }
    const auto directory =
        settings_.unpack_directory / ("fmu-" + std::to_string(scenario_.components.size()));
    std::error_code failed;
    std::filesystem::create_directories(directory, failed);
    if (failed)
      throw ScenarioError(reader_.at(node),
                          "cannot make " + directory.string() + ": " + failed.message());
    std::optional<std::vector<std::string>> record;
    Place record_at = component.place;
    if (const auto *names = table.get("record")) {
      record = reader_.texts(*names, "record");
      record_at = reader_.at(*names);
    }
    fmu::ModelDescription description;
    try {
      description = settings_.describe_fmu(component.fmu, directory);
    } catch (const std::exception &refused) {
      throw ScenarioError(reader_.at(node),
                          "cannot use FMU '" + component.fmu.string() + "': " + refused.what());
    }
    choose_binary(component, table, node, description, directory);
    component.model =
        open_fmu(std::move(description), directory, component.process, component.chosen_inputs,
                 component.chosen_outputs, inputs_at, outputs_at, RecordChoice{record, record_at});
    const auto &model = *component.model;
    component.inputs = ports_of(model.exchange.inputs, model.records_only);
    component.outputs = ports_of(model.exchange.outputs, model.records_only);
    if (record) {
      // A process is told every output it sends, the recorded locals among them.
      component.chosen_outputs.emplace();
      for (const auto *variable : model.exchange.outputs)
        component.chosen_outputs->push_back(variable->name);
      for (auto &output : component.outputs)
        output.recorded = std::find(record->begin(), record->end(),
                                    output.name.substr(0, output.name.find('['))) != record->end();
    }
    for (const auto &[name, parameter] : model.parameters)
      fmu_parameters_[component.name][name] = port_type_of(*parameter, model.records_only);
    fmu_experiments_.push_back(model.description.experiment);
    fmu_names_.push_back(component.name);
  }

  // An FMU whose only binary is a 32-bit Windows one runs as quv-fmu.exe under Wine, in a
  // process of its own (its binary cannot load into this one); any other with the binary that
  // this build loads, and names no Wine.
  void choose_binary(Component &component, const toml::table &table, const toml::node &node,
                     const fmu::ModelDescription &description,
                     const std::filesystem::path &directory) {
    const auto *wine_key = table.get("wine");
    if (!needs_wine(description, directory)) {
      if (wine_key)
        throw ScenarioError(reader_.at(*wine_key),
                            "wine: FMU '" + component.fmu.string() +
                                "' does not run under Wine: only an FMU whose only binary is a "
                                "32-bit Windows one does");
      return;
    }
    const std::string windows_only =
        "FMU '" + component.fmu.string() + "' has only a 32-bit Windows binary (" +
        std::filesystem::relative(win32_binary(description, directory), directory).string() +
        "), which runs as quv-fmu.exe under Wine";
    if (const auto *process = table.get("process"); process && !process->value_or(true))
      throw ScenarioError(reader_.at(*process),
                          "process = false cannot be: " + windows_only +
                              " in a process of its own, never inside quv-run");
    component.process = true;
    const ChosenWine chosen = wine_key ? read_wine(*wine_key) : run_wine_.value_or(ChosenWine{});
    WineLaunch launch;
    launch.prefix = chosen.choice.prefix;
    try {
      launch.wine = settings_.find_wine(chosen.choice.program, scenario_.directory);
    } catch (const std::exception &missing) {
      throw ScenarioError(chosen.at.value_or(reader_.at(node)),
                          windows_only + ": " + missing.what());
    }
    try {
      launch.quv_fmu = settings_.find_windows_quv_fmu();
    } catch (const std::exception &missing) {
      throw ScenarioError(reader_.at(node), windows_only + ": " + missing.what());
    }
    component.wine = std::move(launch);
  }

  // A `wine` key: the Wine program as a string, or a table of the program and the prefix.
  ChosenWine read_wine(const toml::node &node) const {
    ChosenWine chosen;
    chosen.at = reader_.at(node);
    const auto nonempty = [&](const toml::node &value, const std::string &what) {
      std::string text = reader_.text(value, what);
      if (text.empty()) throw ScenarioError(reader_.at(value), what + " must not be empty");
      return text;
    };
    if (node.is_string()) {
      chosen.choice.program = nonempty(node, "wine");
      return chosen;
    }
    const auto *table = node.as_table();
    if (!table)
      throw ScenarioError(reader_.at(node),
                          "wine must be a string (the Wine program) or a table such as "
                          "{ program = \"wine\", prefix = \"wine-prefix\" }");
    reader_.only_keys(*table, {"program", "prefix"}, "wine");
    if (const auto *program = table->get("program")) {
      chosen.choice.program = nonempty(*program, "wine's program");
      chosen.at = reader_.at(*program);
    }
    if (const auto *prefix = table->get("prefix"))
      chosen.choice.prefix = resolved(scenario_.directory, nonempty(*prefix, "wine's prefix"));
    return chosen;
  }

  void check_program(const std::string &program, const toml::node &at) const {
    if (!settings_.find_program(program, scenario_.directory))
      throw ScenarioError(reader_.at(at), "program '" + program + "' does not exist");
  }

  void load_driven(Component &component, const toml::table &table) {
    if (const auto *command = table.get("command")) {
      component.kind = Kind::command;
      component.command = reader_.texts(*command, "command");
      if (component.command.empty() || component.command[0].empty())
        throw ScenarioError(reader_.at(*command), "command must name a program");
      check_program(component.command[0], *command->as_array()->get(0));
    } else {
      component.kind = Kind::remote;
      const auto &remote = reader_.table(*table.get("remote"), "remote");
      reader_.only_keys(remote, {"address", "port", "host", "allow", "launch"}, "remote");
      const auto *address = remote.get("address");
      const auto *port = remote.get("port");
      if (!address || !port)
        throw ScenarioError(reader_.at(remote), "remote needs an address and a port");
      component.remote_address = reader_.text(*address, "address");
      if (!parse_address(component.remote_address))
        throw ScenarioError(reader_.at(*address),
                            "address must be an IPv4 address such as 0.0.0.0");
      const double number = reader_.number(*port, "port");
      if (number != std::floor(number) || number < 1 || number > 65535)
        throw ScenarioError(reader_.at(*port), "port must be a whole number from 1 to 65535");
      component.remote_port = static_cast<int>(number);
      for (const auto &other : scenario_.components)
        if (other.kind == Kind::remote && other.remote_port == component.remote_port)
          throw ScenarioError(reader_.at(*port), "port " + std::to_string(component.remote_port) +
                                                     " is already the port of '" + other.name +
                                                     "'");
      load_admission(component, remote);
    }
    const auto *ports = table.get("ports");
    if (!ports)
      throw ScenarioError(component.place, component.name + ": needs a port file ('ports')");
    const auto file = read_port_file(resolved(scenario_.directory, reader_.text(*ports, "ports")),
                                     reader_.at(*ports));
    component.inputs =
        ports_of(file.in_types, port_names(reader_, table, "inputs", "in", file.in_types.size(),
                                           file.in_place, component.name));
    component.outputs =
        ports_of(file.out_types, port_names(reader_, table, "outputs", "out", file.out_types.size(),
                                            file.out_place, component.name));
  }

  // A remote's `host`, `allow` (default: the host, else loopback) and `launch`.
  void load_admission(Component &component, const toml::table &remote) {
    if (const auto *host = remote.get("host")) {
      component.remote_host = reader_.text(*host, "host");
      if (!parse_address(component.remote_host))
        throw ScenarioError(reader_.at(*host), "host must be an IPv4 address such as 10.0.0.2");
    }
    if (const auto *allow = remote.get("allow")) {
      for (const auto &entry : reader_.texts(*allow, "allow")) {
        const auto network = parse_network(entry);
        if (!network)
          throw ScenarioError(reader_.at(*allow), "allow: '" + entry +
                                                      "' is no IPv4 address or network such "
                                                      "as 10.0.0.2 or 10.0.0.0/24");
        component.allow.push_back(*network);
      }
      if (component.allow.empty())
        throw ScenarioError(reader_.at(*allow), "allow must name at least one address");
    } else if (!component.remote_host.empty()) {
      component.allow.push_back(*parse_network(component.remote_host));
    } else {
      component.allow.push_back(loopback_network());
    }
    if (const auto *launch = remote.get("launch")) {
      component.launch = reader_.texts(*launch, "launch");
      if (component.launch.empty() || component.launch[0].empty())
        throw ScenarioError(reader_.at(*launch), "launch must name a program");
      check_program(component.launch[0], *launch->as_array()->get(0));
    }
  }

  // `set`: start values of the inputs, and for an FMU its parameters too.
  void load_settings(Component &component, const toml::table &set) {
    const auto &parameters = fmu_parameters_[component.name];
    for (auto &&[key, node] : set) {
      const std::string name(key.str());
      const std::string what = component.name + "." + name;
      auto input = std::find_if(component.inputs.begin(), component.inputs.end(),
                                [&](const Port &port) { return port.name == name; });
      Value value;
      if (input != component.inputs.end()) {
        value = input->start = reader_.setting(node, input->type, what);
      } else if (const auto parameter = parameters.find(name); parameter != parameters.end()) {
        value = reader_.setting(node, parameter->second, what);
      } else {
        throw ScenarioError(reader_.at(key.source()), why_not_set(component, name));
      }
      component.settings.emplace_back(name, value);
    }
  }

  static std::string why_not_set(const Component &component, const std::string &name) {
    if (component.kind == Kind::fmu)
      for (const auto &variable : component.model->description.variables)
        if (variable.name == name) {
          std::string why = fmu::why_not_settable(variable);
          if (why.empty()) why = "the mode cannot carry its type";
          std::string text = component.name;
          text.append(" cannot set '").append(name).append("': ").append(why);
          return text;
        }
    return component.name + " has no " + (component.kind == Kind::fmu ? "variable" : "input") +
           " named '" + name + "'";
  }

  // "component.variable" to indexes; `outputs` picks which side is looked up. The clock is
  // a source only: its component index is left 0 and `clock` set.
  std::pair<std::size_t, std::size_t> find_port(const toml::node &node, bool outputs,
                                                bool *clock = nullptr) {
    const std::string text = reader_.text(node, outputs ? "from" : "to");
    const auto dot = text.find('.');
    if (dot == std::string::npos)
      throw ScenarioError(reader_.at(node), "'" + text + "' must be COMPONENT.VARIABLE");
    const std::string component = text.substr(0, dot), variable = text.substr(dot + 1);
    if (component == kClockName && outputs) {
      const auto &ports = clock_ports();
      for (std::size_t i = 0; i < ports.size(); ++i)
        if (ports[i].name == variable) {
          *clock = true;
          return {0, i};
        }
      throw ScenarioError(reader_.at(node), "the run's clock has no '" + variable +
                                                "' (it has step, time and step_size)");
    }
    const auto &components = scenario_.components;
    const auto found = std::find_if(components.begin(), components.end(),
                                    [&](const Component &c) { return c.name == component; });
    if (found == components.end())
      throw ScenarioError(reader_.at(node), "no component named '" + component + "'");
    const auto &ports = outputs ? found->outputs : found->inputs;
    for (std::size_t i = 0; i < ports.size(); ++i)
      if (ports[i].name == variable)
        return {static_cast<std::size_t>(found - components.begin()), i};
    throw ScenarioError(reader_.at(node), "'" + component + "' has no " +
                                              (outputs ? "output" : "input") + " named '" +
                                              variable + "'");
  }

  void load_connection(const toml::table &table) {
    reader_.only_keys(table, {"from", "to"}, "a connection");
    const auto *from = table.get("from");
    const auto *to = table.get("to");
    if (!from || !to) throw ScenarioError(reader_.at(table), "a connection needs 'from' and 'to'");
    Route route;
    std::tie(route.from_component, route.from_output) = find_port(*from, true, &route.from_clock);
    std::tie(route.to_component, route.to_input) = find_port(*to, false);
    for (const auto &other : scenario_.routes)
      if (other.to_component == route.to_component && other.to_input == route.to_input)
        throw ScenarioError(reader_.at(*to),
                            "input '" + reader_.text(*to, "to") + "' is connected twice");
    const int source =
        route.from_clock
            ? clock_ports()[route.from_output].type
            : scenario_.components[route.from_component].outputs[route.from_output].type;
    const int target = scenario_.components[route.to_component].inputs[route.to_input].type;
    if (!converts_without_loss(source, target))
      throw ScenarioError(reader_.at(table), "cannot connect " + quoted_type(source) +
                                                 " output to " + quoted_type(target) +
                                                 " input without loss");
    scenario_.routes.push_back(route);
  }

  Reader reader_;
  LoadSettings settings_;
  std::optional<ChosenWine> run_wine_;
  Scenario scenario_;
  Place algorithm_place_;
  std::vector<fmu::DefaultExperiment> fmu_experiments_;
  std::vector<std::string> fmu_names_;  // the components of fmu_experiments_
  std::map<std::string, std::map<std::string, int>> fmu_parameters_;
  std::optional<toml::table> system_;  // the scenario an `ssp` system stands for
};

}  // namespace

std::string describe_place(const Place &place) {
  if (place.line <= 0) return place.file;
  return place.file + ":" + std::to_string(place.line) + ":" + std::to_string(place.column);
}

long Scenario::steps() const {
  // The last step may be a rounding error short of stop: the tolerance keeps it.
  return static_cast<long>(std::floor((stop - start) / step + QUV_TIME_TOLERANCE)) + 1;
}

std::optional<std::filesystem::path> find_program_file(const std::string &program,
                                                       const std::filesystem::path &directory) {
  if (program.find_first_of(kDirectorySeparators) == std::string::npos) return on_path(program);
  auto path = resolved(directory, program);
  if (!std::filesystem::is_regular_file(path)) return std::nullopt;
  return path;
}

Scenario load_scenario(const std::filesystem::path &file, const LoadSettings &settings) {
  return Loader(file, settings).load();
}

}  // namespace quv::run
