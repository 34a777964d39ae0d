// The script is written beside the picture and removed after gnuplot has read it. Column
// numbers follow the record's layout: time first, then each component's outputs in order.
// The picture stacks a panel per axis (signal_axes.h), each component's panels under its
// name, at fixed heights: a boolean's panel is low, a real one's tall. Every panel has the
// same left and right margins, so their time axes line up, and the right one is wide enough
// for the longest signal's name, so the legend sits beside the data and never on it.
#include "run/plot.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "run/children.h"
#include "run/signal_axes.h"

namespace quv::run {
namespace {

constexpr int kPlotWidth = 820;   // pixels of the data area and the axis labels
constexpr int kCharWidth = 8;     // of the 10-point font, with room to spare
constexpr int kTitleHeight = 40;  // above the first component
constexpr int kNameHeight = 24;   // above each component's panels
constexpr int kGap = 6;           // between two panels of a component
constexpr int kTimeAxisHeight = 50;
constexpr int kLeftMargin = 90;

int panel_height(SignalKind kind) {
  switch (kind) {
    case SignalKind::boolean:
      return 80;
    case SignalKind::integer:
      return 120;
    default:
      return 170;
  }
}

std::string quoted(const std::string &text) {
  std::string result = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') result += '\\';
    result += c;
  }
  return result + "\"";
}

std::string screen(double fraction) {
  char text[32];
  std::snprintf(text, sizeof text, "%.5f", fraction);
  return text;
}

std::string legend_title(const Port &output) {
  return output.unit.empty() ? output.name : output.name + " [" + output.unit + "]";
}

}  // namespace

std::string plot_script(const Scenario &scenario, const std::string &csv, const std::string &png) {
  struct Panel {
    const Component *component;
    std::size_t first_column;
    Axis axis;
    bool first_of_component;
  };
  std::vector<Panel> panels;
  std::size_t column = 2, longest = 10;
  for (const auto &component : scenario.components) {
    bool first = true;
    for (auto &axis : axes_of(component)) {
      // Only the recorded outputs have columns (an FMU's `record` chooses them).
      std::erase_if(axis.outputs, [&](std::size_t i) { return !component.outputs[i].recorded; });
      if (axis.outputs.empty()) continue;
      for (const std::size_t i : axis.outputs)
        longest = std::max(longest, legend_title(component.outputs[i]).size());
      panels.push_back({&component, column, std::move(axis), first});
      first = false;
    }
    column +=
        static_cast<std::size_t>(std::count_if(component.outputs.begin(), component.outputs.end(),
                                               [](const Port &output) { return output.recorded; }));
  }
  const int key_width = static_cast<int>(longest) * kCharWidth + 80;
  const int width = kPlotWidth + key_width;
  int height = kTitleHeight + kTimeAxisHeight;
  for (const auto &panel : panels)
    height += panel_height(panel.axis.kind) + (panel.first_of_component ? kNameHeight : kGap);
  if (panels.empty()) height += 200;
  const auto x = [&](int pixels) { return screen(static_cast<double>(pixels) / width); };
  const auto y = [&](int from_top) { return screen(1.0 - static_cast<double>(from_top) / height); };

  std::string script =
      "set datafile separator \",\"\nset terminal pngcairo size " + std::to_string(width) + "," +
      std::to_string(height) + " font \",10\" noenhanced\nset output " + quoted(png) +
      "\nset grid\nset autoscale xfix\n"
      "set lmargin at screen " +
      x(kLeftMargin) + "\nset rmargin at screen " + x(kPlotWidth) + "\nset multiplot title " +
      quoted("Run of " + scenario.file.filename().string()) + "\n";
  if (panels.empty())
    return script + "set label 1 \"no outputs\" at graph 0.5,0.5 center\nplot NaN notitle\n" +
           "unset multiplot\n";
  int top = kTitleHeight, signal = 0;  // each signal a colour of its own
  for (std::size_t p = 0; p < panels.size(); ++p) {
    const Panel &panel = panels[p];
    const bool last = p + 1 == panels.size();
    top += panel.first_of_component ? kNameHeight : kGap;
    const int bottom = top + panel_height(panel.axis.kind);
    // The legend beside the panel's top right corner, in the margin kept for it.
    script += "unset label\nset tmargin at screen " + y(top) + "\nset bmargin at screen " +
              y(bottom) + "\nset key at screen " + x(kPlotWidth + 12) + ", screen " + y(top) +
              " left top Left reverse\nset ylabel " + quoted(axis_label(panel.axis)) + "\n";
    script += last ? "set format x \"%g\"\nset xlabel \"simulation time [s]\"\n"
                   : "set format x \"\"\nunset xlabel\n";
    if (panel.first_of_component)
      script += "set label 1 " + quoted(panel.component->name) + " at screen " + x(8) +
                ", screen " + y(top - kNameHeight / 2) + " left font \",11\"\n";
    if (panel.axis.kind == SignalKind::boolean)
      script += "set yrange [-0.2:1.2]\nset ytics (\"off\" 0, \"on\" 1)\n";
    else
      script += "set yrange [*:*]\nset ytics autofreq\n";
    script += "plot ";
    for (std::size_t k = 0; k < panel.axis.outputs.size(); ++k) {
      const std::size_t i = panel.axis.outputs[k];
      const Port &output = panel.component->outputs[i];
      if (k > 0) script += ", ";
      // A held value (one a step produced, kept until the next) is a step, not a ramp.
      const auto &outputs = panel.component->outputs;
      const auto recorded_before =
          std::count_if(outputs.begin(), outputs.begin() + static_cast<std::ptrdiff_t>(i),
                        [](const Port &earlier) { return earlier.recorded; });
      script += quoted(csv) + " using 1:" +
                std::to_string(panel.first_column + static_cast<std::size_t>(recorded_before)) +
                " every ::1 with " + (drawn_as_steps(output) ? "steps" : "lines") +
                " linewidth 2 linetype " + std::to_string(++signal) + " title " +
                quoted(legend_title(output));
    }
    script += "\n";
    top = bottom;
  }
  return script + "unset multiplot\n";
}

bool draw_plot(const Scenario &scenario, const std::string &csv, const std::string &png) {
  const std::string script_path = png + ".gp";
  {
    std::ofstream script(script_path);
    script << plot_script(scenario, csv, png);
    if (!script) return false;
  }
  CapturedRun run;
  try {
    run = run_captured({"gnuplot", script_path});
  } catch (const std::exception &error) {
    std::fprintf(stderr, "quv-run: %s\n", error.what());
  }
  std::error_code ignored;
  std::filesystem::remove(script_path, ignored);
  if (!run.err.empty()) std::fputs(run.err.c_str(), stderr);
  return run.exit_status == 0;
}

}  // namespace quv::run
