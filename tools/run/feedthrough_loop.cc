// See feedthrough_loop.h. The graph's nodes are the components' outputs; a connection from an
// output to an input gives an edge to every output of the fed FMU that depends directly on
// that input. A depth-first walk finds a cycle, which the walk's stack of connections names.
#include "run/feedthrough_loop.h"

#include <cstddef>
#include <map>
#include <utility>
#include <vector>

#include "run/fmu_model.h"

namespace quv::run {
namespace {

// The variable behind each port of an FMU's inputs or outputs (an array has a port per element).
std::vector<const fmu::Variable *> port_variables(
    const std::vector<const fmu::Variable *> &exchanged) {
  std::vector<const fmu::Variable *> ports;
  for (const auto *variable : exchanged)
    for (std::size_t i = 0; i < (variable->is_array ? variable->elements : 1); ++i)
      ports.push_back(variable);
  return ports;
}

// Whether the FMU's output depends at the same instant on its input.
bool depends_directly(const FmuModel &model, const fmu::Variable &output,
                      const fmu::Variable &input) {
  if (!output.dependencies) return true;  // not said: every input, as the standard has it
  const auto index = static_cast<std::size_t>(&input - model.description.variables.data());
  for (const std::size_t dependency : *output.dependencies)
    if (dependency == index) return true;
  return false;
}

using Node = std::pair<std::size_t, std::size_t>;  // component, output

class LoopFinder {
 public:
  explicit LoopFinder(const Scenario &scenario) : scenario_(scenario) {
    for (std::size_t c = 0; c < scenario.components.size(); ++c) {
      const auto &component = scenario.components[c];
      if (component.kind != Kind::fmu || !component.model) continue;
      inputs_[c] = port_variables(component.model->exchange.inputs);
      outputs_[c] = port_variables(component.model->exchange.outputs);
    }
  }

  std::string find() {
    for (const auto &[component, outputs] : outputs_)
      for (std::size_t output = 0; output < outputs.size(); ++output)
        if (walk({component, output})) return loop_text();
    return "";
  }

 private:
  // Depth first from node; true when it reaches a node on the stack (loop_ then holds the
  // connections from that node on).
  bool walk(const Node &node) {
    auto &state = state_[node];
    if (state == done) return false;
    if (state == on_stack) {
      for (std::size_t i = 0; i < stack_.size(); ++i)
        if (stack_[i].first == node) {
          loop_.assign(stack_.begin() + static_cast<long>(i), stack_.end());
          return true;
        }
    }
    state = on_stack;
    for (std::size_t k = 0; k < scenario_.routes.size(); ++k) {
      const Route &connection = scenario_.routes[k];
      if (connection.from_clock || connection.from_component != node.first ||
          connection.from_output != node.second)
        continue;
      const auto fed = outputs_.find(connection.to_component);
      if (fed == outputs_.end()) continue;
      const auto &component = scenario_.components[connection.to_component];
      const fmu::Variable &input = *inputs_[connection.to_component][connection.to_input];
      for (std::size_t output = 0; output < fed->second.size(); ++output) {
        if (!depends_directly(*component.model, *fed->second[output], input)) continue;
        stack_.emplace_back(node, k);
        if (walk({connection.to_component, output})) return true;
        stack_.pop_back();
      }
    }
    state_[node] = done;
    return false;
  }

  std::string loop_text() const {
    std::string text;
    for (const auto &[node, k] : loop_) {
      const Route &connection = scenario_.routes[k];
      const auto &from = scenario_.components[connection.from_component];
      const auto &to = scenario_.components[connection.to_component];
      text += (text.empty() ? "" : ", ") + from.name + "." +
              from.outputs[connection.from_output].name + " -> " + to.name + "." +
              to.inputs[connection.to_input].name;
    }
    return text;
  }

  enum State { unseen, on_stack, done };
  const Scenario &scenario_;
  std::map<std::size_t, std::vector<const fmu::Variable *>> inputs_, outputs_;
  std::map<Node, State> state_;
  std::vector<std::pair<Node, std::size_t>> stack_;  // a node and the connection taken from it
  std::vector<std::pair<Node, std::size_t>> loop_;
};

}  // namespace

std::string feedthrough_loop(const Scenario &scenario) { return LoopFinder(scenario).find(); }

}  // namespace quv::run
