// See ssp_system.h. The system description is read in the order its meaning needs: the
// system's connectors, its components (each with its connectors and its own parameter
// bindings), the system's parameter bindings (which override the components' own, later
// bindings overriding earlier ones), its connections, then its times. Everything the scenario
// needs is then written as TOML, one line per key, each line's place kept, so that the
// scenario loader's checks (an FMU's variables, the types of a connection, the values of
// `set`) name the element of the system that they concern.
#include "run/ssp_system.h"

#include <map>
#include <optional>
#include <sstream>
#include <utility>

#include <toml++/toml.h>

#include "run/ssp_package.h"
#include "run/ssp_values.h"
#include "run/ssp_xml.h"

namespace quv::run {
namespace {

constexpr const char *kFmuType = "application/x-fmu-sharedlibrary";
constexpr const char *kParameterSetType = "application/x-ssp-parameter-set";

struct Connector {
  std::string kind;  // input, output, parameter, calculatedParameter, inout
  std::string unit;  // of a Real, where declared
};

// A value that a parameter binding gives a connector.
struct Setting {
  std::string name;
  std::string literal;  // as TOML writes it
  std::string unit;     // of a Real, where given
  Place place;
};

struct ComponentEntry {
  std::string name;
  Place place;
  std::filesystem::path fmu;
  std::map<std::string, Connector> connectors;
  std::vector<Setting> settings;  // one per name, the last binding's
};

struct ConnectionEntry {
  std::string from, to;  // COMPONENT.VARIABLE
  Place place;
};

// A TOML string (quoted, escaped) of the text.
std::string toml_string(const std::string &text) {
  std::ostringstream out;
  out << toml::value<std::string>(text);
  return out.str();
}

class SystemReader {
 public:
  SystemReader(const std::filesystem::path &path, const Place &named_at,
               const std::filesystem::path &unpack_into)
      : package_(path, named_at, unpack_into),
        ssd_(package_.description(), package_.shown(package_.description())) {}

  SystemScenario read() {
    const pugi::xml_node root = ssd_.root();
    if (!is_element(root, kSsdNamespace, "SystemStructureDescription"))
      refuse(ssd_, root,
             "is no ssd:SystemStructureDescription (of the namespace " +
                 std::string(kSsdNamespace) + ")");
    pugi::xml_node system, experiment;
    for (const auto &child : child_elements(root)) {
      if (is_element(child, kSsdNamespace, "System")) {
        if (system) refuse(ssd_, child, "is a second system; a description holds one");
        system = child;
      } else if (is_element(child, kSsdNamespace, "DefaultExperiment")) {
        experiment = child;
      } else if (!is_ignored(child, {"Enumerations", "Units", "MetaData", "Signature"})) {
        refuse_unknown(ssd_, child);
      }
    }
    if (!system) refuse(ssd_, root, "holds no ssd:System");
    read_system(system);
    SystemScenario scenario;
    write_run(scenario, experiment ? experiment : system, experiment);
    for (const auto &component : components_) write_component(scenario, component);
    for (const auto &connection : connections_) {
      line(scenario, "[[connection]]", connection.place);
      line(scenario, "from = " + toml_string(connection.from), connection.place);
      line(scenario, "to = " + toml_string(connection.to), connection.place);
    }
    return scenario;
  }

 private:
  [[noreturn]] static void refuse(const XmlFile &file, const pugi::xml_node &element,
                                  const std::string &why) {
    throw ScenarioError(file.at(element), element_text(element) + " " + why);
  }
  [[noreturn]] static void refuse_unknown(const XmlFile &file, const pugi::xml_node &element) {
    refuse(file, element,
           "is not supported here (quv-run runs one system of FMU components, their "
           "connections and their parameter values)");
  }

  // Annotations, geometry and the like change nothing of a run; `also` names more elements of
  // the format that may be left unread where they are.
  static bool is_ignored(const pugi::xml_node &element, std::initializer_list<const char *> also) {
    const std::string local = local_name(element);
    for (const char *name : {"Annotations", "ElementGeometry", "SystemGeometry",
                             "GraphicalElements", "ConnectorGeometry", "ConnectionGeometry"})
      if (local == name) return true;
    for (const char *name : also)
      if (local == name) return true;
    return false;
  }

  static std::string attribute(const pugi::xml_node &element, const char *name) {
    return element.attribute(name).value();
  }

  void read_system(const pugi::xml_node &system) {
    std::vector<pugi::xml_node> bindings;
    pugi::xml_node elements, connections;
    for (const auto &child : child_elements(system)) {
      // "" for an element of another namespace, which is refused as unknown.
      const std::string local = namespace_of(child) == kSsdNamespace ? local_name(child) : "";
      if (local == "Connectors") {
        system_connectors_ = read_connectors(child);
      } else if (local == "ParameterBindings") {
        bindings = child_elements(child);
      } else if (local == "Elements") {
        elements = child;
      } else if (local == "Connections") {
        connections = child;
      } else if (local == "SimulationInformation") {
        read_simulation_information(child);
      } else if (local == "SignalDictionaries") {
        refuse(ssd_, child, "is not supported: quv-run takes no signal dictionaries");
      } else if (local.empty() || !is_ignored(child, {})) {
        refuse_unknown(ssd_, child);
      }
    }
    for (const auto &element : child_elements(elements)) read_element(element);
    for (const auto &binding : bindings)
      read_binding(binding, [&](Setting setting) { bind_in_system(std::move(setting)); });
    for (const auto &connection : child_elements(connections)) read_connection(connection);
  }

  void read_simulation_information(const pugi::xml_node &information) {
    for (const auto &child : child_elements(information)) {
      if (is_element(child, kSsdNamespace, "FixedStepMaster")) {
        step_ = number_of(ssd_, child, "stepSize");
        step_at_ = ssd_.at(child);
      } else if (!is_ignored(child, {})) {
        refuse(ssd_, child,
               "is not supported: quv-run steps at a fixed step (give a ssd:FixedStepMaster "
               "with a stepSize)");
      }
    }
  }

  // A required number attribute, as xs:double writes it.
  static std::string number_of(const XmlFile &file, const pugi::xml_node &element,
                               const char *name) {
    const auto literal = real_literal(attribute(element, name));
    if (!literal)
      refuse(file, element,
             std::string("needs a number as its ") + name + ", not '" + attribute(element, name) +
                 "'");
    return *literal;
  }

  std::map<std::string, Connector> read_connectors(const pugi::xml_node &connectors) {
    std::map<std::string, Connector> read;
    for (const auto &element : child_elements(connectors)) {
      if (!is_element(element, kSsdNamespace, "Connector")) {
        if (!is_ignored(element, {})) refuse_unknown(ssd_, element);
        continue;
      }
      const std::string name = attribute(element, "name");
      if (name.empty()) refuse(ssd_, element, "needs a name");
      Connector connector{attribute(element, "kind"), ""};
      for (const auto &type : child_elements(element))
        if (is_element(type, kSscNamespace, "Real")) connector.unit = attribute(type, "unit");
      if (!read.emplace(name, connector).second)
        refuse(ssd_, element, "is the second connector of that name");
    }
    return read;
  }

  void read_element(const pugi::xml_node &element) {
    if (is_element(element, kSsdNamespace, "System"))
      refuse(ssd_, element,
             "is a nested system, which quv-run does not run (only one flat "
             "system of FMU components)");
    if (is_element(element, kSsdNamespace, "SignalDictionaryReference"))
      refuse(ssd_, element, "is not supported: quv-run takes no signal dictionaries");
    if (!is_element(element, kSsdNamespace, "Component")) refuse_unknown(ssd_, element);
    ComponentEntry component;
    component.name = attribute(element, "name");
    component.place = ssd_.at(element);
    if (component.name.empty()) refuse(ssd_, element, "needs a name");
    for (const auto &other : components_)
      if (other.name == component.name)
        refuse(ssd_, element,
               "is the second element of that name (the first is at line " +
                   std::to_string(other.place.line) + ")");
    const std::string type = attribute(element, "type");
    if (type == "application/x-ssp-definition" || type == "application/x-ssp-package")
      refuse(ssd_, element,
             "is a nested system (type '" + type +
                 "'), which quv-run does not run (only one flat system of FMU "
                 "components)");
    if (!type.empty() && type != kFmuType)
      refuse(ssd_, element, "is of type '" + type + "'; quv-run runs FMUs (" + kFmuType + ")");
    const std::string implementation = attribute(element, "implementation");
    if (!implementation.empty() && implementation != "any" && implementation != "CoSimulation")
      refuse(ssd_, element,
             "asks for implementation '" + implementation +
                 "'; quv-run runs an FMU's co-simulation interface");
    const std::string source = attribute(element, "source");
    const auto fmu = package_.find(source);
    if (!fmu)
      refuse(
          ssd_, element,
          "names its FMU '" + source + "', which is no file of the system's package nor beside it");
    component.fmu = *fmu;
    components_.push_back(std::move(component));
    ComponentEntry &added = components_.back();
    for (const auto &child : child_elements(element)) {
      if (is_element(child, kSsdNamespace, "Connectors")) {
        added.connectors = read_connectors(child);
      } else if (is_element(child, kSsdNamespace, "ParameterBindings")) {
        for (const auto &binding : child_elements(child))
          read_binding(binding, [&](Setting setting) { bind(added, std::move(setting)); });
      } else if (!is_ignored(child, {})) {
        refuse_unknown(ssd_, child);
      }
    }
  }

  // A value for a component's connector: it replaces one bound before.
  void bind(ComponentEntry &component, Setting setting) {
    if (const auto found = component.connectors.find(setting.name);
        found != component.connectors.end() && !found->second.unit.empty() &&
        !setting.unit.empty() && found->second.unit != setting.unit)
      throw ScenarioError(setting.place, "the value's unit '" + setting.unit + "' is not the '" +
                                             found->second.unit + "' of connector " +
                                             component.name + "." + setting.name +
                                             ", and quv-run converts no units");
    for (auto &held : component.settings)
      if (held.name == setting.name) {
        held = std::move(setting);
        return;
      }
    component.settings.push_back(std::move(setting));
  }

  // A value of the system's bindings: for a system's own connector, or COMPONENT.CONNECTOR.
  void bind_in_system(Setting setting) {
    if (system_connectors_.count(setting.name)) {
      system_values_[setting.name] = std::move(setting);
      return;
    }
    const auto dot = setting.name.find('.');
    if (dot != std::string::npos)
      for (auto &component : components_)
        if (component.name == setting.name.substr(0, dot)) {
          setting.name.erase(0, dot + 1);
          bind(component, std::move(setting));
          return;
        }
    throw ScenarioError(setting.place, "parameter '" + setting.name +
                                           "' names neither a connector of the system nor "
                                           "COMPONENT.CONNECTOR of one of its components");
  }

  // One ssd:ParameterBinding: its parameter set (a file of the package, or inline), each
  // value handed to `apply` with the binding's prefix before its name.
  template <typename Apply>
  void read_binding(const pugi::xml_node &binding, Apply apply) {
    if (!is_element(binding, kSsdNamespace, "ParameterBinding")) {
      if (!is_ignored(binding, {})) refuse_unknown(ssd_, binding);
      return;
    }
    const std::string type = attribute(binding, "type");
    if (!type.empty() && type != kParameterSetType)
      refuse(ssd_, binding,
             "is of type '" + type + "'; quv-run reads parameter sets (" + kParameterSetType + ")");
    if (attribute(binding, "sourceBase") == "component")
      refuse(ssd_, binding,
             "has sourceBase=\"component\", which quv-run does not support (a source relative "
             "to the system description is)");
    const std::string prefix = attribute(binding, "prefix");
    pugi::xml_node values;
    for (const auto &child : child_elements(binding)) {
      if (is_element(child, kSsdNamespace, "ParameterValues")) {
        values = child;
      } else if (is_element(child, kSsdNamespace, "ParameterMapping")) {
        refuse(ssd_, child, "is not supported: quv-run applies parameter names as they are");
      } else if (!is_ignored(child, {})) {
        refuse_unknown(ssd_, child);
      }
    }
    const std::string source = attribute(binding, "source");
    const auto take = [&](const XmlFile &file, const pugi::xml_node &set) {
      read_parameter_set(file, set, prefix, apply);
    };
    if (!source.empty()) {
      if (values) refuse(ssd_, binding, "gives both a source and inline ssd:ParameterValues");
      const auto path = package_.find(source);
      if (!path)
        refuse(ssd_, binding,
               "names its parameter set '" + source +
                   "', which is no file of the system's package nor beside it");
      const XmlFile file(*path, package_.shown(*path));
      take(file, file.root());
      return;
    }
    if (!values) refuse(ssd_, binding, "gives neither a source nor inline ssd:ParameterValues");
    const auto sets = child_elements(values);
    if (sets.size() != 1) refuse(ssd_, values, "must hold one ssv:ParameterSet");
    take(ssd_, sets.front());
  }

  template <typename Apply>
  void read_parameter_set(const XmlFile &file, const pugi::xml_node &set, const std::string &prefix,
                          Apply apply) {
    if (!is_element(set, kSsvNamespace, "ParameterSet"))
      refuse(file, set,
             "is no ssv:ParameterSet (of the namespace " + std::string(kSsvNamespace) + ")");
    for (const auto &child : child_elements(set)) {
      if (!is_element(child, kSsvNamespace, "Parameters")) {
        if (!is_ignored(child, {"Enumerations", "Units", "MetaData", "Signature"}))
          refuse_unknown(file, child);
        continue;
      }
      for (const auto &parameter : child_elements(child)) {
        if (!is_element(parameter, kSsvNamespace, "Parameter")) {
          if (!is_ignored(parameter, {})) refuse_unknown(file, parameter);
          continue;
        }
        apply(read_parameter(file, parameter, prefix));
      }
    }
  }

  static Setting read_parameter(const XmlFile &file, const pugi::xml_node &parameter,
                                const std::string &prefix) {
    const std::string name = attribute(parameter, "name");
    if (name.empty()) refuse(file, parameter, "needs a name");
    for (const auto &value : child_elements(parameter)) {
      if (is_ignored(value, {})) continue;
      if (namespace_of(value) != kSsvNamespace) refuse_unknown(file, value);
      std::string why;
      const auto literal = value_literal(local_name(value), attribute(value, "value"), &why);
      if (!literal) refuse(file, value, why);
      return {prefix + name, *literal, local_name(value) == "Real" ? attribute(value, "unit") : "",
              file.at(value)};
    }
    refuse(file, parameter, "holds no value");
  }

  void read_connection(const pugi::xml_node &connection) {
    if (!is_element(connection, kSsdNamespace, "Connection")) {
      if (!is_ignored(connection, {})) refuse_unknown(ssd_, connection);
      return;
    }
    for (const auto &child : child_elements(connection)) {
      if (is_element(child, kSscNamespace, "LinearTransformation")) {
        const auto factor = child.attribute("factor"), offset = child.attribute("offset");
        if ((factor && factor.as_double(0.0) != 1.0) || (offset && offset.as_double(1.0) != 0.0))
          refuse(ssd_, child,
                 "is not supported: quv-run passes values as they are (only factor 1 and "
                 "offset 0)");
      } else if (!is_ignored(child, {})) {
        refuse(ssd_, child, "is not supported: quv-run passes values as they are");
      }
    }
    const Place place = ssd_.at(connection);
    const auto start = end_of(connection, "startElement", "startConnector");
    const auto end = end_of(connection, "endElement", "endConnector");
    if (!start.component && !end.component)
      refuse(ssd_, connection,
             "joins two connectors of the system itself, which quv-run has "
             "nothing to run for");
    if (start.component && end.component) {
      check_kind(connection, start, {"output"}, "start at an output");
      check_kind(connection, end, {"input"}, "end at an input");
      check_units(connection, start, end);
      connections_.push_back({start.component->name + "." + start.connector,
                              end.component->name + "." + end.connector, place});
    } else if (end.component) {
      // From a connector of the system: the value bound to it, as the input's start value.
      check_kind(connection, start, {"input", "parameter"}, "start at an input or a parameter");
      check_kind(connection, end, {"input", "parameter"}, "end at an input or a parameter");
      const auto value = system_values_.find(start.connector);
      if (value == system_values_.end())
        refuse(ssd_, connection,
               "starts at the system's own connector '" + start.connector +
                   "', which no parameter binding of the system gives a "
                   "value: quv-run runs the system alone, with nothing to "
                   "feed it");
      check_units(connection, start, end);
      Setting setting = value->second;
      setting.name = end.connector;
      bind(*end.component, std::move(setting));
    } else {
      // To a connector of the system: the component's output, recorded as it is.
      check_kind(connection, start, {"output"}, "start at an output");
      check_units(connection, start, end);
    }
  }

  // One end of a connection: a component's connector, or (no element) the system's own.
  struct End {
    ComponentEntry *component = nullptr;  // nullptr: the system
    std::string connector;
    Connector declared;
  };

  End end_of(const pugi::xml_node &connection, const char *element_key, const char *connector_key) {
    End end;
    end.connector = attribute(connection, connector_key);
    if (end.connector.empty()) refuse(ssd_, connection, std::string("needs a ") + connector_key);
    const std::string element = attribute(connection, element_key);
    const std::map<std::string, Connector> *connectors = &system_connectors_;
    std::string owner = "the system";
    if (!element.empty()) {
      for (auto &component : components_)
        if (component.name == element) end.component = &component;
      if (!end.component)
        refuse(ssd_, connection,
               std::string("names ") + element_key + " '" + element +
                   "', which is no element of the system");
      connectors = &end.component->connectors;
      owner = "element '" + element + "'";
    }
    const auto found = connectors->find(end.connector);
    if (found == connectors->end())
      refuse(ssd_, connection,
             std::string("names ") + connector_key + " '" + end.connector + "', which " + owner +
                 " does not declare");
    end.declared = found->second;
    return end;
  }

  void check_kind(const pugi::xml_node &connection, const End &end,
                  std::initializer_list<const char *> kinds, const char *rule) const {
    for (const char *kind : kinds)
      if (end.declared.kind == kind) return;
    refuse(ssd_, connection,
           std::string("must ") + rule + ", but connector '" + end.connector + "' is of kind '" +
               end.declared.kind + "'");
  }

  void check_units(const pugi::xml_node &connection, const End &start, const End &end) const {
    if (attribute(connection, "suppressUnitConversion") == "true") return;
    if (start.declared.unit.empty() || end.declared.unit.empty() ||
        start.declared.unit == end.declared.unit)
      return;
    refuse(ssd_, connection,
           "would convert '" + start.declared.unit + "' to '" + end.declared.unit +
               "', and quv-run converts no units");
  }

  void write_run(SystemScenario &scenario, const pugi::xml_node &at,
                 const pugi::xml_node &experiment) const {
    const Place place = ssd_.at(at);
    line(scenario, "[run]", place);
    if (experiment) {
      for (const auto &[key, name] : {std::pair{"start", "startTime"}, {"stop", "stopTime"}})
        if (experiment.attribute(name))
          line(scenario, std::string(key) + " = " + number_of(ssd_, experiment, name), place);
    }
    if (step_) line(scenario, "step = " + *step_, step_at_);
  }

  static void write_component(SystemScenario &scenario, const ComponentEntry &component) {
    line(scenario, "[[component]]", component.place);
    line(scenario, "name = " + toml_string(component.name), component.place);
    line(scenario, "fmu = " + toml_string(component.fmu.string()), component.place);
    if (component.settings.empty()) return;
    line(scenario, "[component.set]", component.place);
    for (const auto &setting : component.settings)
      line(scenario, toml_string(setting.name) + " = " + setting.literal, setting.place);
  }

  static void line(SystemScenario &scenario, const std::string &text, const Place &place) {
    scenario.text.append(text).append("\n");
    scenario.places.push_back(place);
  }

  SystemPackage package_;
  XmlFile ssd_;
  std::map<std::string, Connector> system_connectors_;
  std::map<std::string, Setting> system_values_;
  std::vector<ComponentEntry> components_;  // never grows after the elements are read
  std::vector<ConnectionEntry> connections_;
  std::optional<std::string> step_;
  Place step_at_;
};

}  // namespace

SystemScenario read_system(const std::filesystem::path &path, const Place &named_at,
                           const std::filesystem::path &unpack_into) {
  return SystemReader(path, named_at, unpack_into).read();
}

}  // namespace quv::run
