// The page that --serve shows: the component table with each one's state, a status line and
// one plot per component with outputs, drawn on canvases from the run's server-sent events.
// Plain HTML and JavaScript of the project's own. The page states what it shows in data
// attributes (the last step drawn, the points of each plot, the run's end) so that a test
// reading the page's DOM checks what a person sees.
#pragma once

namespace quv::run {

inline constexpr const char *kLivePage = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>quv-run</title>
<style>
  body { font: 14px sans-serif; margin: 16px 24px; color: #222; }
  h1 { font-size: 18px; margin: 0 0 8px; }
  #status { margin: 6px 0 12px; }
  table { border-collapse: collapse; margin-bottom: 12px; }
  td, th { border: 1px solid #ccc; padding: 3px 10px; text-align: left; }
  td.state-running, td.state-ended { color: #176117; }
  td.state-failed { color: #a01010; font-weight: bold; }
  .panel { margin: 4px 0 10px; }
  .panel h2 { font-size: 14px; margin: 4px 0; }
  .legend span { margin-right: 14px; }
  canvas { border: 1px solid #ddd; }
</style>
</head>
<body data-last-step="-1" data-ended="no">
<h1 id="title">quv-run</h1>
<div id="status">waiting for the run</div>
<table><thead><tr><th>component</th><th>kind</th><th>state</th></tr></thead>
<tbody id="components"></tbody></table>
<div id="plots"></div>
<script>
"use strict";
const colours = ["#8e1bbf", "#0a9b73", "#d2691e", "#1f5fbf", "#b8860b", "#c0185f"];
let shape = null, panels = [], times = [], pending = false;

function element(tag, attributes, text) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes || {})) node.setAttribute(key, value);
  if (text !== undefined) node.textContent = text;
  return node;
}

function setUp(scenario) {
  shape = scenario; panels = []; times = [];
  document.getElementById("title").textContent = "quv-run: " + scenario.scenario;
  const table = document.getElementById("components"), plots = document.getElementById("plots");
  table.replaceChildren(); plots.replaceChildren();
  let column = 0;
  scenario.components.forEach((component, index) => {
    const row = element("tr", {"id": "component-" + index});
    row.append(element("td", {}, component.name), element("td", {}, component.kind),
               element("td", {"class": "state"}, "waiting"));
    table.append(row);
    if (component.outputs.length === 0) return;
    const panel = element("div", {"class": "panel"});
    const legend = element("div", {"class": "legend"});
    component.outputs.forEach((name, i) =>
      legend.append(element("span", {"style": "color:" + colours[i % colours.length]}, "\u2014 " + name)));
    const canvas = element("canvas", {"width": 900, "height": 180, "data-points": 0,
                                      "id": "plot-" + component.name});
    panel.append(element("h2", {}, component.name), legend, canvas);
    plots.append(panel);
    panels.push({canvas, first: column, count: component.outputs.length, values: component.outputs.map(() => [])});
    column += component.outputs.length;
  });
}

function draw() {
  pending = false;
  for (const panel of panels) {
    const context = panel.canvas.getContext("2d"), width = panel.canvas.width, height = panel.canvas.height;
    context.clearRect(0, 0, width, height);
    let low = Infinity, high = -Infinity;
    for (const series of panel.values) for (const v of series) { if (v < low) low = v; if (v > high) high = v; }
    if (times.length === 0 || !isFinite(low)) continue;
    if (high === low) { high += 1; low -= 1; }
    const t0 = shape.start, t1 = shape.stop > shape.start ? shape.stop : shape.start + 1;
    const x = t => 50 + (width - 60) * (t - t0) / (t1 - t0);
    const y = v => height - 20 - (height - 30) * (v - low) / (high - low);
    context.fillStyle = "#555"; context.font = "11px sans-serif";
    context.fillText(String(+high.toPrecision(4)), 2, 14);
    context.fillText(String(+low.toPrecision(4)), 2, height - 20);
    context.fillText(String(t0) + " s", 50, height - 4);
    context.fillText(String(t1) + " s", width - 60, height - 4);
    panel.values.forEach((series, i) => {
      context.strokeStyle = colours[i % colours.length]; context.lineWidth = 2;
      context.beginPath();
      series.forEach((v, k) => (k === 0 ? context.moveTo(x(times[k]), y(v)) : context.lineTo(x(times[k]), y(v))));
      context.stroke();
    });
    panel.canvas.setAttribute("data-points", panel.values[0].length);
  }
}

const events = new EventSource("/events");
events.addEventListener("scenario", e => setUp(JSON.parse(e.data)));
events.addEventListener("state", e => {
  const change = JSON.parse(e.data);
  const cell = document.querySelector("#component-" + change.component + " td.state");
  cell.textContent = change.state;
  cell.className = "state state-" + change.state.split(/[: ]/)[0];
});
events.addEventListener("row", e => {
  const row = JSON.parse(e.data);
  times.push(row.time);
  for (const panel of panels)
    for (let i = 0; i < panel.count; ++i) panel.values[i].push(Number(row.values[panel.first + i]));
  document.body.setAttribute("data-last-step", row.step);
  document.getElementById("status").textContent =
    "step " + (row.step + 1) + "/" + shape.steps + "  t = " + row.time + " s";
  if (!pending) { pending = true; requestAnimationFrame(draw); }
});
events.addEventListener("end", e => {
  const end = JSON.parse(e.data);
  events.close();
  draw();
  document.body.setAttribute("data-ended", "status " + end.status);
  document.getElementById("status").textContent += "  \u2014 " + end.summary;
});
</script>
</body>
</html>
)page";

}  // namespace quv::run
