#!/usr/bin/env python3
"""A driven process of the chaos run in Python, the same as chaos_component.c: the same
arguments, records, checks, log, messages ("chaos_component C: ..." on stderr), bounds and
exit statuses (0 terminated, 1 no start, 3 controller lost: a connection ended or nothing for
the idle limit, 4 a corrupted record).

    chaos_component.py HOST PORT COMPONENT LOG [--daemon HOST] [--idle-ms MS]
"""

from __future__ import annotations

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
import quvarion  # noqa: E402
from quvarion import Command, ConnectionLost, PeerError, QuvTimeoutError  # noqa: E402

TYPES = "integer,dreal"
OK, SETUP, USAGE, LOST, CORRUPT = 0, 1, 2, 3, 4
CONNECT_WAIT_S = 60.0
RETRY_S = 0.05


def sent_value(component: int, step: int) -> float:
    return component * 1000.0 + step * 0.25


def answer_value(component: int, step: int) -> float:
    return -2.0 * sent_value(component, step) - 1.0


def connect(host: str, port: int) -> list:
    deadline = time.monotonic() + CONNECT_WAIT_S
    clients = []
    while len(clients) < 3:
        try:
            clients.append(quvarion.Client(host, port))
        except ConnectionRefusedError:
            if time.monotonic() + RETRY_S > deadline:
                raise
            time.sleep(RETRY_S)
    return clients


def serve(name: str, component: int, idle_s: float, control, output, line, log) -> int:
    def lost(what: str) -> int:
        print(f"{name}: lost the controller ({what}: {quvarion.error_message(1)})",
              file=sys.stderr)
        return LOST

    record = quvarion.Record(TYPES)
    answer = quvarion.Record(TYPES)
    running, step, last_heard = False, 0, time.monotonic()
    while True:
        if control.ready(0.0 if running else 0.2):
            try:
                command = control.receive_control()
            except (ConnectionLost, PeerError):
                return lost("control connection")
            except QuvTimeoutError:
                continue
            try:
                control.send_ack()
            except ConnectionLost:
                pass
            last_heard = time.monotonic()
            if command == Command.RUN:
                running = True
            elif command == Command.PAUSE:
                running = False
            elif command == Command.TERMINATE:
                print(f"{name}: terminated after {step} records", file=sys.stderr)
                return OK
            continue
        if running:
            try:
                line.get(float(step), timeout=0, into=record)
            except QuvTimeoutError:
                pass
            except (ConnectionLost, PeerError):
                return lost("input connection")
            else:
                if record[0] != step or record[1] != sent_value(component, step):
                    print(f"{name}: corrupted record at step {step}: {record[0]} {record[1]!r}",
                          file=sys.stderr)
                    return CORRUPT
                log.write(f"{step} {record[1]!r}\n")
                log.flush()
                answer[0] = step
                answer[1] = answer_value(component, step)
                answer.time = float(step)
                try:
                    output.send_data(answer)
                except ConnectionLost:
                    return lost("output connection")
                step += 1
                last_heard = time.monotonic()
                continue
        if time.monotonic() - last_heard > idle_s:
            print(f"{name}: lost the controller (nothing for {idle_s:.1f} s)", file=sys.stderr)
            return LOST


def main(argv: list) -> int:
    if len(argv) < 4 or len(argv) % 2:
        print("usage: chaos_component.py HOST PORT COMPONENT LOG [--daemon HOST] [--idle-ms MS]",
              file=sys.stderr)
        return USAGE
    host, port, component, log_path = argv[0], int(argv[1]), int(argv[2]), argv[3]
    options = dict(zip(argv[4::2], argv[5::2]))
    name = f"chaos_component {component}"
    idle_s = int(options.get("--idle-ms", "3000")) / 1000.0
    quvarion.load_library()  # QUV_LIBRARY names the build's library
    if "--daemon" in options:
        try:
            quvarion.register_with_daemon(f"{name}: a driven process of the chaos run (Python)",
                                          options["--daemon"])
        except quvarion.RegistrationError:
            print(f"chaos_component: warning: quv-registryd on {options['--daemon']} did not "
                  "acknowledge the registration", file=sys.stderr)
    quvarion.clear_last_error()
    try:
        clients = connect(host, port)
    except ConnectionRefusedError:
        print(f"{name}: could not connect to {host}:{port}", file=sys.stderr)
        return SETUP
    control, records, output = clients
    try:
        with open(log_path, "w") as log, quvarion.DataLine(records, TYPES) as line:
            return serve(name, component, idle_s, control, output, line, log)
    finally:
        for client in clients:
            client.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
