// See signal_axes.h. Two outputs share an axis when they are of one kind and one unit, so a
// 0/1 signal never sits on the scale of a 2 kW one.
#include "run/signal_axes.h"

namespace quv::run {

SignalKind signal_kind(int type) {
  switch (type) {
    case KVT_REAL:
    case KVT_DREAL:
      return SignalKind::real;
    case KVT_BOOLEAN:
      return SignalKind::boolean;
    case KVT_STRING:
      return SignalKind::text;
    default:
      return SignalKind::integer;
  }
}

const char *signal_kind_name(SignalKind kind) {
  switch (kind) {
    case SignalKind::real:
      return "real";
    case SignalKind::integer:
      return "integer";
    case SignalKind::boolean:
      return "boolean";
    default:
      return "text";
  }
}

bool drawn_as_steps(const Port &output) {
  return output.held || signal_kind(output.type) != SignalKind::real;
}

std::vector<Axis> axes_of(const Component &component) {
  std::vector<Axis> axes;
  for (std::size_t i = 0; i < component.outputs.size(); ++i) {
    const Port &output = component.outputs[i];
    const SignalKind kind = signal_kind(output.type);
    if (kind == SignalKind::text) continue;
    const std::string unit = kind == SignalKind::boolean ? "" : output.unit;
    Axis *found = nullptr;
    for (auto &axis : axes)
      if (axis.kind == kind && axis.unit == unit) found = &axis;
    if (!found) found = &axes.emplace_back(Axis{kind, unit, {}});
    found->outputs.push_back(i);
  }
  return axes;
}

std::string axis_label(const Axis &axis) {
  if (axis.kind == SignalKind::boolean) return "on/off";
  return axis.unit.empty() ? std::string() : "[" + axis.unit + "]";
}

}  // namespace quv::run
