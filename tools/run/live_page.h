// The page that --serve shows: the run's status, the component table with each one's state,
// and a panel per component with outputs, one chart per axis (signal_axes.h), drawn by
// dygraphs (served by quv-run itself: chart_library.h) from the run's server-sent events.
// Every chart has a grid, ticks, a readout of the time and values under the pointer, zoom
// (drag) and pan (shift-drag), and the charts of the page follow each other's time range.
// The page states what it shows in data attributes (the last step, the points and signals
// of each chart, the run's end) so that a test reading the DOM checks what a person sees.
#pragma once

namespace quv::run {

inline constexpr const char *kLivePage = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>quv-run</title>
<link rel="stylesheet" href="/dygraph.min.css">
<script src="/dygraph.min.js"></script>
<style>
  body { font: 14px sans-serif; margin: 16px 24px; color: #222; }
  h1 { font-size: 18px; margin: 0 0 8px; }
  #status { margin: 6px 0 12px; font-weight: bold; }
  #status.failed { color: #a01010; }
  table { border-collapse: collapse; margin-bottom: 8px; }
  td, th { border: 1px solid #ccc; padding: 3px 10px; text-align: left; }
  td.state-failed { color: #a01010; font-weight: bold; }
  .hint { color: #666; font-size: 12px; margin: 4px 0 10px; }
  .panel { margin: 4px 0 18px; max-width: 1100px; }
  .panel h2 { font-size: 15px; margin: 6px 0 2px; }
  .chart { width: 100%; }
  .readout { font-size: 12px; min-height: 1.4em; color: #333; }
  .readout span { margin-right: 14px; }
  .texts { font-size: 12px; color: #333; }
</style>
</head>
<body data-last-step="-1" data-ended="no">
<h1 id="title">quv-run</h1>
<div id="status">waiting for the run</div>
<table><thead><tr><th>component</th><th>kind</th><th>state</th></tr></thead>
<tbody id="components"></tbody></table>
<div class="hint">Drag across a chart to zoom in on a time range, shift-drag to pan,
double-click to see the whole run; the readout under each chart shows the values at the
pointer.</div>
<div id="panels"></div>
<script>
"use strict";
// Points a chart keeps: beyond them every other one goes, as the server thins its history.
const kMaxPoints = 8192;
// Each signal of the page a colour of its own.
const kColours = ["#8e1bbf", "#0a9b73", "#1f78b4", "#d2691e", "#b8860b", "#c0185f", "#2f4f4f"];
let coloured = 0;
let shape = null, charts = [], texts = [], lastStep = -1, lastTime = null, ended = null;
let drawPending = false, syncing = false;
let shownRange = null;  // the time range of every chart, null: the whole run
const states = [];

function element(tag, attributes, text) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes || {})) node.setAttribute(key, value);
  if (text !== undefined) node.textContent = text;
  return node;
}

function shown(value) {
  if (value === null || value === undefined) return "\u2013";
  return typeof value === "number" ? String(+value.toPrecision(10)) : String(value);
}

// The readout: the time and every value of the chart at the point under the pointer.
function readoutOf(chart) {
  return data => {
    if (data.x === undefined || data.x === null) {  // not hovered: the names and units
      chart.readout.replaceChildren(...data.series.map(series => {
        const output = chart.outputs[series.label];
        return element("span", {"style": "color:" + series.color},
                       "\u2014 " + series.label + (output.unit ? " [" + output.unit + "]" : ""));
      }));
      chart.readout.removeAttribute("data-time");
      return "";
    }
    const spans = [element("span", {"class": "time"}, "t = " + shown(data.x) + " s")];
    for (const series of data.series) {
      const output = chart.outputs[series.label];
      const unit = output.unit ? " " + output.unit : "";
      const text = output.kind === "boolean" ? (series.y ? "on" : "off") : shown(series.y) + unit;
      spans.push(element("span", {"data-signal": series.label, "data-value": String(series.y),
                                  "style": "color:" + series.color},
                         series.label + " = " + text));
    }
    chart.readout.replaceChildren(...spans);
    chart.readout.setAttribute("data-time", data.x);
    return "";
  };
}

// Every chart follows the time range that a person zooms or pans to on one of them; a
// redraw that leaves the range as it was (new rows) moves nothing.
function followRange(source) {
  if (syncing) return;
  const range = source.graph.isZoomed("x") ? source.graph.xAxisRange() : null;
  const same = range === shownRange ||
               (range && shownRange && range[0] === shownRange[0] && range[1] === shownRange[1]);
  if (same) return;
  shownRange = range;
  syncing = true;
  for (const chart of charts)
    if (chart !== source && chart.graph) chart.graph.updateOptions({dateWindow: range});
  syncing = false;
}

function addChart(panel, component, axis, last) {
  const node = element("div", {"class": "chart", "data-points": 0, "data-kind": axis.kind,
                               "data-unit": axis.unit});
  const readout = element("div", {"class": "readout"});
  panel.append(node, readout);
  const names = axis.outputs.map(i => component.outputs[i].name);
  node.setAttribute("data-signals", names.join(","));
  const chart = {node, readout, component, columns: axis.outputs.map(i => component.column + i),
                 outputs: {}, data: [], graph: null};
  const series = {};
  axis.outputs.forEach(i => {
    const output = component.outputs[i];
    chart.outputs[output.name] = output;
    series[output.name] = {stepPlot: output.steps};
  });
  const options = {
    labels: ["time"].concat(names), series, ylabel: axis.label,
    colors: names.map(() => kColours[coloured++ % kColours.length]),
    xlabel: last ? "simulation time [s]" : undefined,
    height: axis.kind === "real" ? 200 : 120, legend: "always",
    labelsDiv: element("div"), legendFormatter: readoutOf(chart),
    drawGrid: true, strokeWidth: 1.6, connectSeparatedPoints: true,
    xRangePad: 4, yRangePad: 6,
    drawCallback: (graph, initial) => { if (!initial && chart.graph) followRange(chart); },
  };
  if (axis.kind === "boolean") {
    options.valueRange = [-0.15, 1.15];
    options.axes = {y: {ticker: () => [{v: 0, label: "off"}, {v: 1, label: "on"}]}};
  } else if (axis.kind === "integer") {  // whole numbers only on the axis
    options.axes = {y: {axisLabelFormatter: v => (Number.isInteger(v) ? String(v) : "")}};
  }
  chart.pendingOptions = options;
  charts.push(chart);
}

function setUp(scenario) {
  shape = scenario;
  document.getElementById("title").textContent = "quv-run: " + scenario.scenario;
  const table = document.getElementById("components"), panels = document.getElementById("panels");
  table.replaceChildren(); panels.replaceChildren();
  // A reconnected stream starts again from the scenario: so does the page.
  charts = []; texts = []; lastStep = -1; lastTime = null; coloured = 0; shownRange = null;
  scenario.components.forEach((component, index) => {
    const row = element("tr", {"id": "component-" + index});
    row.append(element("td", {}, component.name), element("td", {}, component.kind),
               element("td", {"class": "state"}, states[index] || "waiting"));
    table.append(row);
    if (component.outputs.length === 0) return;
    const panel = element("div", {"class": "panel", "id": "panel-" + component.name});
    panel.append(element("h2", {}, component.name));
    panels.append(panel);
    component.axes.forEach((axis, i) => addChart(panel, component, axis, i === component.axes.length - 1));
    component.outputs.forEach((output, i) => {
      if (output.kind !== "text") return;
      const line = element("div", {"class": "texts", "data-signal": output.name}, output.name + ": ");
      panel.append(line);
      texts.push({line, name: output.name, column: component.column + i});
    });
  });
}

function draw() {
  drawPending = false;
  syncing = true;  // new rows move no range
  for (const chart of charts) {
    if (chart.data.length === 0) continue;
    if (!chart.graph) {
      chart.graph = new Dygraph(chart.node, chart.data,
                                Object.assign(chart.pendingOptions, {dateWindow: shownRange}));
    } else {
      chart.graph.updateOptions({file: chart.data});
    }
    chart.node.setAttribute("data-points", chart.data.length);
  }
  syncing = false;
}

function thin(data) {
  const last = data[data.length - 1];
  const kept = data.filter((_, k) => k % 2 === 0);
  if (kept[kept.length - 1] !== last) kept.push(last);
  return kept;
}

function addRows(rows) {
  for (const row of rows) {
    const step = row[0], time = row[1];
    if (step <= lastStep) continue;
    lastStep = step; lastTime = time;
    for (const chart of charts) {
      chart.data.push([time].concat(chart.columns.map(c => row[2 + c])));
      if (chart.data.length > kMaxPoints) chart.data = thin(chart.data);
    }
    for (const text of texts) text.line.textContent = text.name + ": " + shown(row[2 + text.column]);
  }
  document.body.setAttribute("data-last-step", lastStep);
  showStatus();
  if (!drawPending) { drawPending = true; requestAnimationFrame(draw); }
}

function showStatus() {
  const status = document.getElementById("status");
  const where = lastStep < 0 ? "no step yet"
                             : "step " + (lastStep + 1) + "/" + shape.steps + ", t = " + shown(lastTime) + " s";
  if (!ended) {
    status.textContent = "running: " + where;
    return;
  }
  const why = shape.components.map((component, i) => [component.name, states[i] || ""])
                              .filter(([, state]) => state.startsWith("failed"))
                              .map(([name, state]) => name + " " + state).join("; ");
  status.className = ended.status === 0 ? "ended" : "failed";
  status.textContent = (ended.status === 0 ? "ended" : "ended with status " + ended.status) +
                       ": " + ended.summary + (why ? " (" + why + ")" : "") + "; " + where;
}

const events = new EventSource("/events");
events.addEventListener("scenario", e => setUp(JSON.parse(e.data)));
events.addEventListener("state", e => {
  const change = JSON.parse(e.data);
  states[change.component] = change.state;
  const cell = document.querySelector("#component-" + change.component + " td.state");
  if (cell) {
    cell.textContent = change.state;
    cell.className = "state state-" + change.state.split(/[: ]/)[0];
  }
  if (shape) showStatus();
});
events.addEventListener("rows", e => addRows(JSON.parse(e.data)));
events.addEventListener("end", e => {
  ended = JSON.parse(e.data);
  events.close();
  draw();
  showStatus();
  document.body.setAttribute("data-ended", "status " + ended.status);
});
events.onerror = () => {
  if (ended) return;
  document.getElementById("status").textContent = "the runner is not reachable (it may have ended)";
};
window.quvCharts = () => charts;
</script>
</body>
</html>
)page";

}  // namespace quv::run
