// The script is written beside the picture and removed after gnuplot has read it. Column
// numbers follow the record's layout: time first, then each component's outputs in order.
#include "run/plot.h"

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "run/children.h"

namespace quv::run {
namespace {

std::string quoted(const std::string &text) {
  std::string result = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') result += '\\';
    result += c;
  }
  return result + "\"";
}

}  // namespace

std::string plot_script(const Scenario &scenario, const std::string &csv, const std::string &png) {
  int panels = 0;
  for (const auto &component : scenario.components) panels += !component.outputs.empty();
  std::string script =
      "set datafile separator \",\"\n"
      "set terminal pngcairo size 900," +
      std::to_string(160 + 200 * (panels > 0 ? panels : 1)) +
      " font \",10\" noenhanced\n"
      "set output " +
      quoted(png) +
      "\n"
      // Fixed margins line the panels' time axes up whatever their labels are.
      "set grid\nset key outside right top\nset lmargin 12\nset rmargin 20\nset autoscale xfix\n"
      "set multiplot layout " +
      std::to_string(panels > 0 ? panels : 1) + ",1 title " +
      quoted("Run of " + scenario.file.filename().string()) + "\n";
  int column = 2, drawn = 0;
  for (const auto &component : scenario.components) {
    if (component.outputs.empty()) continue;
    if (++drawn == panels) script += "set xlabel \"simulation time [s]\"\n";
    script += "set ylabel " + quoted(component.name) + "\nplot ";
    for (std::size_t i = 0; i < component.outputs.size(); ++i, ++column) {
      if (i > 0) script += ", ";
      // A player's signals hold from row to row, and whole-number values jump: drawn as steps.
      const int type = component.outputs[i].type;
      const bool held = component.kind == Kind::csv || (type != KVT_DREAL && type != KVT_REAL);
      const char *style = held ? "steps" : "lines";
      script += quoted(csv) + " using 1:" + std::to_string(column) + " every ::1 with " + style +
                " linewidth 2 title " + quoted(component.outputs[i].name);
    }
    script += "\n";
  }
  if (panels == 0)
    script += "set label 1 \"no outputs\" at graph 0.5,0.5 center\nplot NaN notitle\n";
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
  return WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 0;
}

}  // namespace quv::run
