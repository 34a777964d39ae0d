"""Plumbing shared by the Python room and thermostat, as example_support.c is for the C
ones: the exit statuses, a monotonic clock, the reading of the command line, the default path
of a port file, the reading of a port file into the two records a program expects, and the
registration with quv-registryd. The programs behave and print as the C ones do, so that
either side of the example may be the C or the Python program."""

from __future__ import annotations

import os
import re
import sys
import time
from dataclasses import dataclass
from typing import Dict, List, Optional, Tuple

_HERE = os.path.dirname(os.path.abspath(__file__))
_CHECKOUT = os.path.dirname(os.path.dirname(_HERE))

try:
    import quvarion
except ImportError:  # run from a checkout without the package installed
    sys.path.insert(0, os.path.join(_CHECKOUT, "python"))
    import quvarion

EXIT_OK, EXIT_SETUP, EXIT_USAGE, EXIT_LOST = 0, 1, 2, 3


def load_library() -> None:
    """Loads the library as the package finds it; from a checkout, its native build when
    the package finds none."""
    try:
        quvarion.load_library()
    except quvarion.LibraryNotFoundError:
        built = os.path.join(_CHECKOUT, "build", "native", "lib", "libquv.so")
        if not os.path.exists(built):
            raise
        quvarion.load_library(built)


def now_ms() -> float:
    """Milliseconds on a monotonic clock with an arbitrary origin."""
    return time.monotonic() * 1e3


def sleep_ms(ms: float) -> None:
    if ms > 0:
        time.sleep(ms / 1e3)


@dataclass
class Option:
    """An option that takes a value: a text, or a whole number from low to high."""

    name: str
    default: object
    low: Optional[int] = None
    high: Optional[int] = None


_WHOLE_NUMBER = re.compile(r"[ \t\n\v\f\r]*[+-]?[0-9]+")


def parse_options(program: str, argv: List[str], options: List[Option]
                  ) -> Tuple[Dict[str, object], bool, bool]:
    """Reads argv (without the program) as the C programs do: "NAME VALUE" or "NAME=VALUE",
    "-h"/"--help" and "--no-daemon". Returns the values by option name, no_daemon and help;
    exits with EXIT_USAGE and the C programs' messages for a bad command line."""
    values: Dict[str, object] = {option.name: option.default for option in options}
    no_daemon = False

    def usage_error(message: str) -> None:
        print(f"{program}: {message}", file=sys.stderr)
        print(f"Try '{program} --help'.", file=sys.stderr)
        sys.exit(EXIT_USAGE)

    index = 0
    while index < len(argv):
        arg = argv[index]
        if arg in ("-h", "--help"):
            return values, no_daemon, True
        if arg == "--no-daemon":
            no_daemon = True
            index += 1
            continue
        match, value = None, None
        for option in options:
            if arg.startswith(option.name + "="):
                match, value = option, arg[len(option.name) + 1:]
            elif arg == option.name:
                match = option
                value = argv[index + 1] if index + 1 < len(argv) else None
                index += 1
            if match:
                break
        if not match:
            usage_error(f"{arg} " + ("is not an option" if arg.startswith("-")
                                     else "is an unexpected argument"))
        if not value:
            usage_error(f"{match.name} needs a value")
        if match.low is None:
            values[match.name] = value
        else:
            number = int(value) if _WHOLE_NUMBER.fullmatch(value) else None
            if number is None or not match.low <= number <= match.high:
                usage_error(f"invalid value '{value}' for {match.name} (a whole number from "
                            f"{match.low} to {match.high})")
            values[match.name] = number
        index += 1
    return values, no_daemon, False


def take_flag(argv: List[str], name: str) -> bool:
    """Removes every NAME from argv; whether there was one (as the C programs' ex_take_flag)."""
    found = name in argv
    argv[:] = [arg for arg in argv if arg != name]
    return found


def start(program: str, argv: List[str], options: List[Option], usage: str
          ) -> Tuple[Dict[str, object], Optional[str]]:
    """The start of both programs: unbuffered output lines, the command line (with
    --daemon-host; --help prints usage and exits 0) and the library. Returns the values by
    option name and the daemon's host, None for --no-daemon."""
    sys.stdout.reconfigure(line_buffering=True)  # type: ignore[union-attr]
    values, no_daemon, help_asked = parse_options(
        program, argv, options + [Option("--daemon-host", "localhost")])
    if help_asked:
        sys.stdout.write(usage)
        sys.exit(EXIT_OK)
    load_library()
    return values, None if no_daemon else str(values["--daemon-host"])


def beside_program(file_name: str) -> str:
    """The port file beside the program; the examples directory keeps the files that both
    the C and the Python programs read, one level up."""
    directory = os.path.dirname(sys.argv[0])
    beside = os.path.join(directory, file_name)
    shared = os.path.join(_HERE, os.pardir, file_name)
    return beside if os.path.exists(beside) or not os.path.exists(shared) else os.path.normpath(
        shared)


def load_ports(program: str, path: str, inputs: Tuple[str, str], outputs: Tuple[str, str]
               ) -> Optional[Tuple[quvarion.Record, quvarion.Record]]:
    """The input and output records from the port file, when it has the expected shapes
    (type list, meaning); else a message on stderr and None."""
    try:
        ports = quvarion.PortFile(path)
    except quvarion.PortFileError as error:
        print(f"{program}: {error}", file=sys.stderr)
        return None
    in_types, in_meaning = inputs
    out_types, out_meaning = outputs
    in_count, out_count = in_types.count(",") + 1, out_types.count(",") + 1
    if (ports.in_number, ports.in_types, ports.out_number, ports.out_types) != (
            in_count, in_types, out_count, out_types):
        print(f"{program}: the port file {path} does not describe the {program}: it must have "
              f"in.number={in_count}, in.types={in_types} ({in_meaning}) and "
              f"out.number={out_count}, out.types={out_types} ({out_meaning}); it has "
              f"in.number={ports.in_number}, in.types={ports.in_types}, "
              f"out.number={ports.out_number}, out.types={ports.out_types}", file=sys.stderr)
        return None
    return ports.input_record(), ports.output_record()


def register(program: str, daemon_host: Optional[str], description: str) -> None:
    """Registers with quv-registryd unless daemon_host is None, and says how it went."""
    if daemon_host is None:
        return
    try:
        quvarion.register_with_daemon(description, daemon_host)
        print(f"{program}: registered with quv-registryd on {daemon_host}:"
              f"{quvarion.DAEMON_PORT}")
    except quvarion.RegistrationError:
        print(f"{program}: warning: quv-registryd on {daemon_host}:{quvarion.DAEMON_PORT} did "
              "not acknowledge the registration (is it running?); going on without it",
              file=sys.stderr)
