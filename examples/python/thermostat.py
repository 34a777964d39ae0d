#!/usr/bin/env python3
"""The driven component of the example coupled simulation, in Python: a thermostat with
hysteresis, drop-in for the C thermostat (same options, port file, registration, behaviour
and output). The heater goes on when the room is below 19.5 C and off when it is above
20.5 C, and keeps its state in between; while on, its power is min(2000, 1500 + 500 (20 - T)) W.

It connects its three clients to the room in the room's order (control, the room's output,
the room's input), collects the room's records with a DataLine, obeys run, pause and
terminate on the control connection (each acknowledged), and while running answers the
record of every step with its own for the same simulation time. The lookups wait in slices
of at most 250 ms, so that a command never waits longer than one slice for its
acknowledgement.

    thermostat.py [--host localhost] [--port 6724] ...   (--help lists them all)
"""

from __future__ import annotations

import sys
from typing import List, Optional

from example_support import (EXIT_LOST, EXIT_OK, EXIT_SETUP, Option, beside_program,
                             load_ports, now_ms, register, sleep_ms, start, take_flag)
import quvarion
from quvarion import Command, ConnectionLost, PeerError, QuvTimeoutError, UnexpectedFrameError

SETPOINT = 20.0  # C
HYSTERESIS = 0.5  # C on either side of the setpoint
BASE_POWER = 1500.0  # W at the setpoint
GAIN = 500.0  # W per C below the setpoint
MAX_POWER = 2000.0  # W
RETRY_MS = 100  # between two connect attempts
CONTROL_POLL_S = 0.2  # control wait while not running

INPUTS = ("integer,dreal,dreal", "step, temperature, step length")
OUTPUTS = ("boolean,dreal", "heater on, heater power")

USAGE = """\
Usage: thermostat [options]

The driven component of the example coupled simulation: a thermostat that switches
the room's heater on below 19.5 C and off above 20.5 C, with a power of
min(2000, 1500 + 500 (20 - T)) W while on. It connects to the room (control, then
the room's output, then its input), obeys the run, pause and terminate commands of
the room's controller, and answers the room's record of every step with its own for
the same simulation time.

Options:
  --host HOST          host of the room (default localhost)
  --port PORT          the room's TCP port, 1 to 65535 (default 6724)
  --wait-ms MS         how long to retry connecting to the room (default 10000)
  --idle-ms MS         give up when the room sends nothing for this long
                       (default 30000)
  --ports FILE         port configuration file (default: thermostat.ports beside the
                       program)
  --daemon-host HOST   host of quv-registryd, which listens on port 6723
                       (default localhost)
  --no-daemon          do not register with quv-registryd
  --check-options      check the other options and exit: 0 when they are good,
                       2 with a message when not
  -h, --help           show this text and exit

Exit status: 0 when the room terminated it, 1 when it could not start (port file, no
room to connect to), 2 for a bad option, 3 when the room was lost or fell silent.
"""


def connect_to_room(host: str, port: int, name: str, deadline: float
                    ) -> Optional[quvarion.Client]:
    """One client, retried until the deadline: the room may not listen yet."""
    while True:
        try:
            return quvarion.Client(host, port, name)
        except quvarion.QuvError:
            print(f"thermostat: cannot resolve the room's host '{host}'", file=sys.stderr)
            return None
        except ConnectionRefusedError:
            if now_ms() + RETRY_MS > deadline:
                return None
            sleep_ms(RETRY_MS)


def connect_clients(host: str, port: int, wait_ms: int) -> Optional[List[quvarion.Client]]:
    """The three connections in the room's order: control, input, output."""
    deadline = now_ms() + wait_ms
    clients: List[quvarion.Client] = []
    for number, name in enumerate(("control", "input", "output")):
        client = connect_to_room(host, port, name, deadline)
        if client is None:
            if number == 0:
                print(f"thermostat: could not connect to the room at {host}:{port} within "
                      f"{wait_ms / 1000.0:.1f} s (is the room running?)", file=sys.stderr)
            else:
                print(f"thermostat: could not open the {name} connection to the room at "
                      f"{host}:{port}", file=sys.stderr)
            for made in clients:
                made.close()
            return None
        clients.append(client)
    print(f"thermostat: connected to the room at {host}:{port} (control, input, output)")
    return clients


def decide(temperature: float, heater_on: bool) -> tuple:
    """The heater's state and power for a room temperature; the state in between holds."""
    if temperature < SETPOINT - HYSTERESIS:
        heater_on = True
    if temperature > SETPOINT + HYSTERESIS:
        heater_on = False
    power = min(MAX_POWER, BASE_POWER + GAIN * (SETPOINT - temperature))
    return heater_on, power if heater_on else 0.0


def lost_room(what: str) -> int:
    print(f"thermostat: lost the room ({what}: {quvarion.error_message(1)}); exiting",
          file=sys.stderr)
    return EXIT_LOST


def serve(idle_ms: int, control: quvarion.Connection, output: quvarion.Connection,
          records: quvarion.DataLine, inputs: quvarion.Record, outputs: quvarion.Record) -> int:
    """Obeys the controller and answers every step until terminate; the exit status."""
    running = ever_ran = heater_on = False
    answers = 0
    next_time = 0.0
    last_heard = now_ms()
    while True:
        # While running, wait for the room's next record or a command, whichever comes
        # first: a command is acknowledged at once, even while the record is awaited.
        event = "nothing"
        if running:
            try:
                found = records.get_or_control(next_time, control, timeout=CONTROL_POLL_S,
                                               into=inputs)
                event = "command" if found is None else "record"
            except QuvTimeoutError:
                pass
            except (ConnectionLost, PeerError):
                return lost_room("input connection")
        elif control.ready(CONTROL_POLL_S):
            event = "command"
        if event == "command":
            try:
                command = control.receive_control()
            except (ConnectionLost, PeerError):
                return lost_room("control connection")
            except (UnexpectedFrameError, QuvTimeoutError):
                print("thermostat: warning: a frame on the control connection was not a "
                      "command; ignored", file=sys.stderr)
                continue
            try:
                control.send_ack()
            except ConnectionLost:
                pass  # the next read of the control connection tells
            last_heard = now_ms()
            if command == Command.RUN and not running:
                running = True
                if ever_ran:
                    print(f"thermostat: resumed; next step at t = {next_time:.1f} s")
                else:
                    print("thermostat: running")
                ever_ran = True
            elif command == Command.PAUSE and running:
                running = False
                print(f"thermostat: paused after {answers} answers (no step came for 2 s)")
            elif command == Command.TERMINATE:
                print(f"thermostat: terminated by its controller after {answers} answers")
                return EXIT_OK
            continue

        if event == "record":
            heater_on, power = decide(inputs[1], heater_on)
            outputs[0] = heater_on
            outputs[1] = power
            outputs.time = inputs.time
            try:
                output.send_data(outputs)
            except ConnectionLost:
                return lost_room("output connection")
            answers += 1
            # The room computes each time as step times step length; so does the lookup.
            next_time = (inputs[0] + 1) * inputs[2]
            last_heard = now_ms()
            continue

        if now_ms() - last_heard > idle_ms:
            print(f"thermostat: nothing from the room for {idle_ms / 1000.0:.1f} s; giving up",
                  file=sys.stderr)
            return EXIT_LOST


def main(argv: List[str]) -> int:
    check_only = take_flag(argv, "--check-options")
    values, daemon_host = start("thermostat", argv, [
        Option("--host", "localhost"),
        Option("--ports", beside_program("thermostat.ports")),
        Option("--port", 6724, 1, 65535),
        Option("--wait-ms", 10000, 1, 600000),
        Option("--idle-ms", 30000, 1, 3600000),
    ], USAGE)
    if check_only:
        return EXIT_OK
    host, port = str(values["--host"]), int(values["--port"])  # type: ignore[call-overload]
    records = load_ports("thermostat", str(values["--ports"]), INPUTS, OUTPUTS)
    if records is None:
        return EXIT_SETUP
    inputs, outputs = records
    print(f"thermostat: heater on below {SETPOINT - HYSTERESIS:.1f} C, off above "
          f"{SETPOINT + HYSTERESIS:.1f} C; power min({MAX_POWER:.0f}, {BASE_POWER:.0f} + "
          f"{GAIN:.0f} ({SETPOINT:.0f} - T)) W")
    # Before connecting: once connected, the room's first run command waits for an ack.
    register("thermostat", daemon_host,
             f"thermostat: hysteresis thermostat of the Quvarion example, room at "
             f"{host[:60]}:{port}")
    quvarion.clear_last_error()
    clients = connect_clients(host, port, int(values["--wait-ms"]))  # type: ignore
    if clients is None:
        return EXIT_SETUP
    control, input_connection, output = clients
    try:
        with quvarion.DataLine(input_connection, INPUTS[0]) as line:
            return serve(int(values["--idle-ms"]), control, output, line,  # type: ignore
                         inputs, outputs)
    finally:
        for client in clients:
            client.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
