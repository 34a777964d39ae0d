// How a component's outputs are drawn, the same on the live page and in the plot: one axis
// per unit for the real signals, one per unit for the integer ones and one for the booleans;
// integers, booleans and signals that change only at events are drawn as held steps (the
// value a step produced holds until the next), continuous reals as lines. Text outputs are
// on no axis. No state; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "run/scenario.h"

namespace quv::run {

enum class SignalKind { real, integer, boolean, text };

SignalKind signal_kind(int type);
const char *signal_kind_name(SignalKind kind);
bool drawn_as_steps(const Port &output);

struct Axis {
  SignalKind kind = SignalKind::real;
  std::string unit;                  // "" when the signals have none
  std::vector<std::size_t> outputs;  // indexes into the component's outputs, in their order
};

// The component's axes in the order of their first output.
std::vector<Axis> axes_of(const Component &component);
// The axis's label: the unit in brackets, "on/off" for booleans.
std::string axis_label(const Axis &axis);

}  // namespace quv::run
