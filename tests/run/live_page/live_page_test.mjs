// quv-run's live page in headless Chromium, driven through Playwright: a run of the example's
// room and thermostat FMUs beside a CSV player, watched by a page opened as the run starts and
// by one opened after it ended, and a run whose component fails, watched late. The pages are
// checked as a person sees them: every signal charted on its axis, the readout under the
// pointer equal to the record's value at that time, zoom and pan that change the time range
// of every chart, and the run's end and its cause.
//
// usage: node live_page_test.mjs QUV_RUN PROBE PROBE_PORTS FMU_DIR CHROMIUM
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const [quvRun, probe, probePorts, fmuDir, browserPath] = process.argv.slice(2);
if (!browserPath) {
  console.error("usage: node live_page_test.mjs QUV_RUN PROBE PROBE_PORTS FMU_DIR CHROMIUM");
  process.exit(2);
}
const work = fs.mkdtempSync(path.join(os.tmpdir(), "quv-live-page-"));
let failed = 0;
function check(condition, what) {
  console.log((condition ? "ok   " : "FAIL ") + what);
  if (!condition) failed += 1;
}

// quv-run in the work folder; its standard error is watched for lines as they come.
function startRun(name, scenario, files) {
  fs.mkdirSync(path.join(work, name));
  for (const [file, text] of Object.entries(files)) fs.writeFileSync(path.join(work, name, file), text);
  fs.writeFileSync(path.join(work, name, "run.toml"), scenario);
  const child = spawn(quvRun, ["run.toml", "--serve", "127.0.0.1:0", "--quiet", "--out", "run.csv"],
                      {cwd: path.join(work, name), stdio: ["ignore", "ignore", "pipe"]});
  const run = {child, err: "", exit: new Promise(done => child.on("exit", (code, signal) => done(code ?? signal)))};
  child.stderr.on("data", chunk => { run.err += chunk; });
  run.waitFor = (pattern, seconds) => new Promise((resolve, reject) => {
    const look = () => {
      const found = run.err.match(pattern);
      if (!found) return false;
      clearTimeout(timer); child.stderr.off("data", look); child.off("exit", look); resolve(found);
      return true;
    };
    const timer = setTimeout(() => reject(new Error(`${name}: no ${pattern} within ${seconds} s:\n${run.err}`)),
                             seconds * 1000);
    if (!look()) { child.stderr.on("data", look); child.on("exit", look); }
  });
  run.csv = () => {
    const [header, ...rows] = fs.readFileSync(path.join(work, name, "run.csv"), "utf8").trim().split("\n");
    return {columns: header.split(","), rows: rows.map(row => row.split(","))};
  };
  return run;
}

async function openPage(context, url) {
  const page = await context.newPage();
  const begun = Date.now();
  await page.goto(url);
  await page.waitForSelector('body:not([data-ended="no"])', {timeout: 30000});
  const seconds = (Date.now() - begun) / 1000;
  return {page, seconds};
}

// Facts of the page: each chart's signals, kind, unit, points and time range; the states.
function facts(page) {
  return page.evaluate(() => ({
    status: document.getElementById("status").textContent,
    lastStep: Number(document.body.getAttribute("data-last-step")),
    ended: document.body.getAttribute("data-ended"),
    states: [...document.querySelectorAll("#components td.state")].map(cell => cell.textContent),
    charts: window.quvCharts().map(chart => ({
      signals: chart.node.getAttribute("data-signals").split(","),
      kind: chart.node.getAttribute("data-kind"),
      unit: chart.node.getAttribute("data-unit"),
      points: Number(chart.node.getAttribute("data-points")),
      steps: Object.values(chart.outputs).map(output => output.steps),
      range: chart.graph.xAxisRange(),
      zoomed: chart.graph.isZoomed("x"),
      canvas: !!chart.node.querySelector("canvas"),
    })),
  }));
}

// Where a time is on the chart of a signal, in the page's pixels.
function pointOf(page, signal, time) {
  return page.evaluate(([signal, time]) => {
    const chart = window.quvCharts().find(c => c.outputs[signal]);
    const box = chart.graph.graphDiv.getBoundingClientRect();
    const area = chart.graph.getArea();
    return {x: box.left + chart.graph.toDomXCoord(time), y: box.top + area.y + area.h / 2};
  }, [signal, time]);
}

async function drag(page, from, to, shift) {
  if (shift) await page.keyboard.down("Shift");
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  for (let i = 1; i <= 10; ++i)
    await page.mouse.move(from.x + (to.x - from.x) * i / 10, from.y + (to.y - from.y) * i / 10);
  await page.mouse.up();
  if (shift) await page.keyboard.up("Shift");
}

const near = (a, b, tolerance) => Math.abs(a - b) <= tolerance;

const root = process.getuid?.() === 0;
const profile = fs.mkdtempSync(path.join(os.tmpdir(), "quv-live-page-profile-"));
// Playwright adds --no-sandbox when the sandbox is off: only as root, where Chromium's
// sandbox does not start.
const context = await chromium.launchPersistentContext(profile, {
  executablePath: browserPath, headless: true, chromiumSandbox: !root,
  viewport: {width: 1200, height: 1400},
  args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
const runs = [];
try {
  // --- The room and its thermostat for an hour in quarter-second steps, beside a player.
  const steps = 14401;
  const thermostat = startRun("thermostat", `[run]
stop = 3600.0
step = 0.25
[[component]]
name = "room"
fmu = "${fmuDir}/room-fmi2.fmu"
[[component]]
name = "thermostat"
fmu = "${fmuDir}/thermostat-fmi2.fmu"
[[component]]
name = "schedule"
csv = "schedule.csv"
[[connection]]
from = "room.temperature"
to = "thermostat.temperature"
[[connection]]
from = "thermostat.heater_on"
to = "room.heater_on"
[[connection]]
from = "thermostat.power"
to = "room.power"
`, {"schedule.csv": "time,level\n0,1\n900,3\n1800,-1\n2700,2\n"});
  runs.push(thermostat);
  const [, url] = await thermostat.waitFor(/watch the run at (http:\/\/127\.0\.0\.1:\d+\/)/, 60);
  const early = await openPage(context, url);
  await thermostat.waitFor(/the run is over \(the run reached its stop time\)/, 120);
  const page = early.page;
  let seen = await facts(page);
  check(seen.ended === "status 0", `the page shows the run's end (${seen.ended})`);
  check(seen.status.startsWith("ended: the run reached its stop time"), `status: ${seen.status}`);
  check(seen.lastStep === steps - 1, `the last step is ${steps - 1} (${seen.lastStep})`);
  check(seen.states.every(state => state === "ended"), `every component ended (${seen.states})`);
  const byName = Object.fromEntries(seen.charts.flatMap(chart => chart.signals.map(s => [s, chart])));
  for (const signal of ["temperature", "heater_on", "power", "level"])
    check(byName[signal] && byName[signal].canvas && byName[signal].points > 1000,
          `${signal} is charted (${byName[signal]?.points} points)`);
  check(byName.temperature?.unit === "degC" && byName.temperature.kind === "real",
        "the temperature has its unit's axis");
  check(byName.power?.unit === "W" && byName.power !== byName.temperature, "the power has an axis in W");
  check(byName.heater_on?.kind === "boolean" && byName.heater_on.steps.every(Boolean),
        "heater_on is drawn as steps on an axis of its own");
  check(byName.level?.steps.every(Boolean), "the player's level is drawn as held steps");
  check(!byName.temperature?.steps[0], "the temperature is drawn as a line");

  // The readout under the pointer: the record's values at the time it names.
  const record = thermostat.csv();
  const column = record.columns.indexOf("room.temperature");
  await page.mouse.move(...Object.values(await pointOf(page, "temperature", 1800)));
  const readout = await page.evaluate(() => {
    const chart = window.quvCharts().find(c => c.outputs.temperature);
    const value = chart.readout.querySelector('[data-signal="temperature"]');
    return {time: chart.readout.getAttribute("data-time"), value: value?.getAttribute("data-value"),
            text: chart.readout.textContent};
  });
  const row = record.rows.find(r => Number(r[0]) === Number(readout.time));
  check(readout.time !== null && near(Number(readout.time), 1800, 10),
        `the readout names a time near 1800 s (${readout.text})`);
  check(row !== undefined && Number(row[column]) === Number(readout.value),
        `the readout shows the record's temperature at ${readout.time} s (${readout.value}, ${row?.[column]})`);

  // A boolean's readout says on or off, as the record's 1 or 0 at that time.
  await page.mouse.move(...Object.values(await pointOf(page, "heater_on", 600)));
  const heater = await page.evaluate(() => {
    const chart = window.quvCharts().find(c => c.outputs.heater_on);
    return {time: chart.readout.getAttribute("data-time"),
            text: chart.readout.querySelector('[data-signal="heater_on"]')?.textContent};
  });
  const heaterRow = record.rows.find(r => Number(r[0]) === Number(heater.time));
  const heaterColumn = record.columns.indexOf("thermostat.heater_on");
  check(heaterRow !== undefined &&
        heater.text === "heater_on = " + (Number(heaterRow[heaterColumn]) ? "on" : "off"),
        `the readout shows heater_on as the record has it at ${heater.time} s (${heater.text})`);

  const whole = seen.charts[0].range;
  // Zoom: a drag across the temperature from 1000 s to 2000 s; every chart follows.
  await drag(page, await pointOf(page, "temperature", 1000), await pointOf(page, "temperature", 2000), false);
  seen = await facts(page);
  const zoomed = seen.charts.map(chart => chart.range);
  check(near(zoomed[0][0], 1000, 20) && near(zoomed[0][1], 2000, 20),
        `the drag zooms to 1000..2000 s (${zoomed[0]})`);
  check(zoomed.every(range => near(range[0], zoomed[0][0], 1e-6) && near(range[1], zoomed[0][1], 1e-6)),
        "every chart shows the zoomed range");
  // Pan: shift-drag to the left moves the range later, as wide as before.
  await drag(page, await pointOf(page, "power", 1800), await pointOf(page, "power", 1600), true);
  seen = await facts(page);
  const panned = seen.charts[0].range;
  check(panned[0] > zoomed[0][0] + 100 && near(panned[1] - panned[0], zoomed[0][1] - zoomed[0][0], 1),
        `shift-drag pans to later times (${panned})`);
  check(seen.charts.every(chart => near(chart.range[0], panned[0], 1e-6)), "every chart pans with it");
  await page.mouse.dblclick(...Object.values(await pointOf(page, "temperature", 1500)));
  seen = await facts(page);
  check(near(seen.charts[0].range[0], whole[0], 1e-6) && near(seen.charts[0].range[1], whole[1], 1e-6),
        `a double-click shows the whole run again (${seen.charts[0].range})`);

  // A page opened after the run: the end state, from the bounded history, at once.
  const late = await openPage(context, url);
  const lateSeen = await facts(late.page);
  console.log(`the late page showed the end after ${late.seconds.toFixed(2)} s`);
  check(lateSeen.ended === "status 0" && lateSeen.status.startsWith("ended: the run reached its stop time"),
        `the late page shows the end (${lateSeen.status})`);
  check(lateSeen.lastStep === steps - 1, `the late page shows the last step (${lateSeen.lastStep})`);
  check(lateSeen.states.every(state => state === "ended"), "the late page shows every component ended");
  check(lateSeen.charts.every(chart => chart.points > 1000 && chart.points <= 2050),
        `the late page got the bounded history (${lateSeen.charts.map(chart => chart.points)} points)`);

  // --- A page that watches a long run as it goes: rows keep coming, a zoom stays.
  fs.copyFileSync(probePorts, path.join(work, "probe.ports"));
  const long = startRun("long", `[run]
stop = 2000.0
step = 0.01
[[component]]
name = "probe"
command = ["${probe}", "--port", "{port}", "--ports", "../probe.ports"]
ports = "../probe.ports"
[[component]]
name = "player"
csv = "signal.csv"
[[connection]]
from = "player.level"
to = "probe.in0"
`, {"signal.csv": "time,level\n0,1\n5,3\n10,-1\n"});
  runs.push(long);
  const [, longUrl] = await long.waitFor(/watch the run at (http:\/\/127\.0\.0\.1:\d+\/)/, 60);
  const watching = await context.newPage();
  await watching.goto(longUrl);
  const lastStep = () => watching.evaluate(() => Number(document.body.getAttribute("data-last-step")));
  await watching.waitForFunction(() => Number(document.body.getAttribute("data-last-step")) >= 2000,
                                 null, {timeout: 60000});
  const running = await facts(watching);
  check(running.status.startsWith("running: step ") && running.ended === "no",
        `the page shows the run going (${running.status})`);
  await drag(watching, await pointOf(watching, "out0", 2), await pointOf(watching, "out0", 8), false);
  const zoomedIn = await facts(watching);
  const held = zoomedIn.charts.map(chart => chart.range);
  const before = await lastStep();
  await watching.waitForFunction(step => Number(document.body.getAttribute("data-last-step")) >= step,
                                 before + 5000, {timeout: 60000});
  const later = await facts(watching);
  check(later.lastStep >= before + 5000, `rows kept coming (${before} then ${later.lastStep})`);
  // The axis grows as rows come, so the drag's times are only roughly 2 and 8 s.
  check(zoomedIn.charts.every(chart => chart.zoomed) && held[0][1] < later.lastStep * 0.01,
        `the drag zoomed in every chart (${running.charts[0].range} to ${held[0]})`);
  check(later.charts.every((chart, i) => chart.range[0] === held[i][0] && chart.range[1] === held[i][1]),
        `the zoom stays while rows come (${later.charts.map(chart => chart.range)})`);
  long.child.kill("SIGINT");
  check(await long.exit === 130, "an interrupted run ends with status 130");

  // --- A component that exits mid-run: a late page says so, and why.
  const failing = startRun("failing", `[run]
stop = 2.0
step = 0.01
[[component]]
name = "probe"
command = ["${probe}", "--port", "{port}", "--ports", "../probe.ports", "--exit-at", "0.5"]
ports = "../probe.ports"
[[component]]
name = "player"
csv = "signal.csv"
[[connection]]
from = "player.level"
to = "probe.in0"
`, {"signal.csv": "time,level\n0,1\n0.5,3\n1.0,-1\n"});
  runs.push(failing);
  const [, failingUrl] = await failing.waitFor(/watch the run at (http:\/\/127\.0\.0\.1:\d+\/)/, 60);
  await failing.waitFor(/the run is over \(a component failed\)/, 60);
  const failed = await facts((await openPage(context, failingUrl)).page);
  check(failed.ended === "status 3", `the failed run's page shows status 3 (${failed.ended})`);
  check(/^ended with status 3: a component failed \(probe failed: .*exit/.test(failed.status),
        `the failed run's page says which component failed and why (${failed.status})`);
  check(failed.states[0].startsWith("failed: "), `the probe's state is its failure (${failed.states[0]})`);

  for (const run of runs) run.child.kill("SIGINT");
  check(await thermostat.exit === 0, "quv-run ends with the run's status 0 after SIGINT");
  check(await failing.exit === 3, "quv-run ends with the run's status 3 after SIGINT");
} catch (error) {
  console.log("FAIL " + (error.stack || error));
  failed += 1;
} finally {
  await context.close();
  for (const run of runs) if (run.child.exitCode === null) run.child.kill("SIGKILL");
  fs.rmSync(profile, {recursive: true, force: true});
  fs.rmSync(work, {recursive: true, force: true});
}
console.log(failed === 0 ? "PASS" : `${failed} check(s) failed`);
process.exit(failed === 0 ? 0 : 1);
