#!/usr/bin/env python3
"""The controlling component of the example coupled simulation, in Python: a heated room,

    dT/dt = (P - k (T - T_out)) / C,

stepped with a fixed step by explicit Euler, drop-in for the C room (same options, port
file, registration, behaviour and output). It accepts the thermostat's control, output and
input connections, registers the server with a Controller and, at every step, steps the
controller (the first step and the first after a pause send run), sends the step number, the
room temperature and the step length, and reads the heater's state and power for the same
simulation time from a DataLine. Midway it stops stepping; after 2 s the controller's pause
thread pauses the thermostat, and the next step resumes it. terminate() ends the thermostat.

    room.py [--port 6724] [--steps 30] [--pause-ms 3000] ...   (--help lists them all)
"""

from __future__ import annotations

import sys
from typing import Dict, List

from example_support import (EXIT_LOST, EXIT_OK, EXIT_SETUP, EXIT_USAGE, Option,
                             beside_program, load_ports, now_ms, register, sleep_ms, start,
                             take_flag)
import quvarion
from quvarion import AcceptTimeoutError, ConnectionLost, QuvError, QuvTimeoutError

HEAT_CAPACITY = 1.0e5  # J/K
LOSS = 50.0  # W/K
OUTSIDE = 5.0  # C
START = 15.0  # C
STEP_SECONDS = 60.0  # s of simulation time
NEXT_CONNECTION_S = 5.0  # the following connections come right after the control one

INPUTS = ("boolean,dreal", "heater on, heater power")
OUTPUTS = ("integer,dreal,dreal", "step, temperature, step length")

USAGE = """\
Usage: room [options]

The controlling component of the example coupled simulation: a heated room,
  dT/dt = (P - k (T - T_out)) / C,  C = 100000 J/K, k = 50 W/K, T_out = 5 C, T(0) = 15 C,
stepped every 60 s of simulation time. It waits for the thermostat's connections,
registers it with a controller and, at each step, sends the room temperature and
reads back the heater's state and power for the same time. Midway it stops stepping,
so that the controller's watchdog pauses the thermostat after 2 s; the next step
resumes it. At the end it terminates the thermostat and prints a summary.

Options:
  --port PORT              TCP port to listen on, 1 to 65535 (default 6724)
  --steps N                simulation steps, 1 to 100000 (default 30)
  --pause-ms MS            how long the steps stop midway: 0 for no stop, up to 1500
                           for a stop too short to pause, or 2500 to 600000
                           (default 3000)
  --pause-at STEP          the step before which they stop, 1 to steps - 1
                           (default: half of --steps)
  --step-delay-ms MS       wall-clock time between steps, 0 to 1000 (default 100)
  --wait-ms MS             how long to wait for the thermostat to connect
                           (default 15000)
  --answer-timeout-ms MS   how long to wait for each answer (default 5000)
  --ports FILE             port configuration file (default: room.ports beside the
                           program)
  --daemon-host HOST       host of quv-registryd, which listens on port 6723
                           (default localhost)
  --no-daemon              do not register with quv-registryd
  --check-options          check the other options and exit: 0 when they are good,
                           2 with a message when not
  -h, --help               show this text and exit

The last line of output is machine-readable:
  result: steps=N values=N median_ms=X worst_ms=X temperature=X
Exit status: 0 when the run completed, 1 when it could not start (port file,
listening port, no thermostat), 2 for a bad option, 3 when the thermostat was lost
or stopped answering.
"""


def usage_error(message: str) -> int:
    print(f"room: {message}\nTry 'room --help'.", file=sys.stderr)
    return EXIT_USAGE


def check_pause(options: Dict[str, int]) -> int:
    """0 when the pause options fit the run, else the exit status; fills --pause-at."""
    pause_ms, steps = options["--pause-ms"], options["--steps"]
    if 1500 < pause_ms < 2500:
        return usage_error(f"--pause-ms {pause_ms} is too close to the watchdog's 2 s: use at "
                           "most 1500 (no pause) or at least 2500 (a pause)")
    if options["--pause-at"] < 0:
        options["--pause-at"] = steps // 2
    elif options["--pause-at"] >= steps:
        pause_at = options["--pause-at"]
        if steps < 2:
            return usage_error(f"--pause-at {pause_at} lies beyond the {steps} step: a stop "
                               "needs 2 steps or more")
        return usage_error(f"--pause-at {pause_at} lies beyond the {steps} steps: the stop "
                           f"comes before one of steps 1 to {steps - 1}")
    return 0


def accept_thermostat(server: quvarion.Server, wait_ms: int, port: int) -> bool:
    print(f"room: listening on port {port}; waiting up to {wait_ms / 1000.0:.1f} s for the "
          "thermostat")
    try:
        server.accept(timeout=wait_ms / 1000.0, next_timeout=NEXT_CONNECTION_S)
    except AcceptTimeoutError as error:
        if error.accepted == 0:
            print(f"room: no thermostat connected within {wait_ms / 1000.0:.1f} s (start it "
                  f"with: thermostat --port {port})", file=sys.stderr)
        else:
            print(f"room: {error}", file=sys.stderr)
        return False
    except QuvError as error:
        print(f"room: {error}", file=sys.stderr)
        return False
    print("room: thermostat connected (control, output, input)")
    return True


def median(values: List[float]) -> float:
    ordered, n = sorted(values), len(values)
    return ordered[n // 2] if n % 2 else (ordered[n // 2 - 1] + ordered[n // 2]) / 2


def simulate(options: Dict[str, int], server: quvarion.Server,
             controller: quvarion.Controller, answers: quvarion.DataLine,
             outputs: quvarion.Record, inputs: quvarion.Record) -> int:
    """The simulation proper, once the thermostat is connected; the exit status."""
    temperature = START
    steps, pause_at, pause_ms = options["--steps"], options["--pause-at"], options["--pause-ms"]
    round_trips: List[float] = []
    print("\n step   time [s]   room [C]  heater  power [W]  round trip [ms]")
    for step in range(steps):
        t = step * STEP_SECONDS
        if step == pause_at and step > 0 and pause_ms > 0:
            if pause_ms >= 2500:
                print(f" -- no step for {pause_ms / 1000.0:.1f} s: the watchdog pauses the "
                      "thermostat after 2 s, the next step resumes it --")
            else:
                print(f" -- no step for {pause_ms / 1000.0:.1f} s: too short for the watchdog "
                      "to pause the thermostat --")
            sleep_ms(pause_ms)

        # The first step, and the first after a pause, broadcast run and wait for the ack.
        controller.step()
        outputs[0] = step
        outputs[1] = temperature
        outputs[2] = STEP_SECONDS
        outputs.time = t
        sent_at = now_ms()
        try:
            server.output.send_data(outputs)
        except ConnectionLost:
            print(f"room: lost the thermostat at step {step} (t = {t:.1f} s): sending failed; "
                  "stopping", file=sys.stderr)
            return EXIT_LOST
        try:
            answers.get(t, timeout=options["--answer-timeout-ms"] / 1000.0, into=inputs)
        except QuvTimeoutError:
            print(f"room: no answer from the thermostat for step {step} (t = {t:.1f} s) "
                  f"within {options['--answer-timeout-ms']} ms; stopping", file=sys.stderr)
            return EXIT_LOST
        except QuvError as error:
            print(f"room: lost the thermostat at step {step} (t = {t:.1f} s): "
                  f"{quvarion.error_message(error.code)}; stopping", file=sys.stderr)
            return EXIT_LOST
        round_trips.append(now_ms() - sent_at)

        heater_on, power = bool(inputs[0]), float(inputs[1])  # type: ignore[arg-type]
        print("%5d %10.1f %10.4f %7s %10.1f %16.3f" % (
            step, t, temperature, "on" if heater_on else "off", power, round_trips[-1]))
        temperature += STEP_SECONDS * ((power if heater_on else 0.0)
                                       - LOSS * (temperature - OUTSIDE)) / HEAT_CAPACITY
        if options["--step-delay-ms"] > 0 and step + 1 < steps:
            sleep_ms(options["--step-delay-ms"])

    sent, received = steps * len(outputs), steps * len(inputs)
    values = sent + received
    middle, worst = median(round_trips), max(round_trips)
    # Sends terminate, reads the ack, and waits for the pause thread to end.
    controller.terminate()
    print("room: thermostat terminated")
    print(f"\nsummary: {steps} steps, {values} values exchanged ({sent} sent, {received} "
          f"received)\n         round trip per step (send to answer): median {middle:.3f} ms, "
          f"worst {worst:.3f} ms\n         room at {temperature:.4f} C after "
          f"{steps * STEP_SECONDS:.0f} s of simulation time")
    print(f"result: steps={steps} values={values} median_ms={middle:.3f} worst_ms={worst:.3f} "
          f"temperature={temperature:.4f}")
    return EXIT_OK


def main(argv: List[str]) -> int:
    check_only = take_flag(argv, "--check-options")
    values, daemon_host = start("room", argv, [
        Option("--ports", beside_program("room.ports")),
        Option("--port", 6724, 1, 65535),
        Option("--steps", 30, 1, 100000),
        Option("--pause-ms", 3000, 0, 600000),
        Option("--pause-at", -1, 1, 100000),
        Option("--step-delay-ms", 100, 0, 1000),
        Option("--wait-ms", 15000, 1, 600000),
        Option("--answer-timeout-ms", 5000, 1, 600000),
    ], USAGE)
    options = {name: value for name, value in values.items() if isinstance(value, int)}
    status = check_pause(options)
    if status:
        return status
    if check_only:
        return EXIT_OK
    records = load_ports("room", str(values["--ports"]), INPUTS, OUTPUTS)
    if records is None:
        return EXIT_SETUP
    inputs, outputs = records
    print(f"room: C = {HEAT_CAPACITY:.0f} J/K, k = {LOSS:.0f} W/K, outside {OUTSIDE:.1f} C, "
          f"start {START:.1f} C, step {STEP_SECONDS:.0f} s")
    port = options["--port"]
    try:
        server = quvarion.Server(port)
    except QuvError:
        print(f"room: cannot listen on port {port} (is it in use?)", file=sys.stderr)
        return EXIT_SETUP
    with server:
        register("room", daemon_host,
                 f"room: heated-room model of the Quvarion example, port {port}, "
                 f"{options['--steps']} steps")
        quvarion.clear_last_error()
        if not accept_thermostat(server, options["--wait-ms"], port):
            return EXIT_SETUP
        # The answers arrive on the input connection; the data line's thread collects them.
        with quvarion.DataLine(server.input, INPUTS[0]) as answers, \
                quvarion.Controller(server) as controller:
            return simulate(options, server, controller, answers, outputs, inputs)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
