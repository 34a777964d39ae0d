"""Quvarion for Python: components that couple with C components over the same wire.

A pure-Python layer (ctypes) over the shared library ``libquv.so`` / ``quv.dll``:

- ``Record``, ``ValueType``, ``PortFile``: typed, time-stamped data records and port files;
- ``Server``, ``Client``, ``Connection``: framed TCP endpoints with typed messages;
- ``DataLine``: records received in the background, looked up by simulation time;
- ``Controller``: run, pause and terminate of servers, with the 2 s pause watchdog;
- ``register_with_daemon``: registration with quv-registryd;
- the exceptions of ``quvarion.errors`` and the last-error word.

The library is loaded on first use, or by ``load_library(path)``; see its docstring for
where it is looked for.
"""

from ._library import load_library
from .control import Controller
from .dataline import DataLine, time_equals
from .errors import (
    ClosedError,
    ConnectionLost,
    LibraryNotFoundError,
    PeerError,
    QuvError,
    QuvTimeoutError,
    RegistrationError,
    UnexpectedFrameError,
    clear_last_error,
    error_message,
    last_error,
)
from .network import (
    DAEMON_PORT,
    AcceptTimeoutError,
    FRAME_WAIT,
    Client,
    Command,
    Connection,
    FrameType,
    Server,
    connect_all,
    register_with_daemon,
)
from .record import DATA_PAYLOAD_LIMIT, STRING_SIZE, TIME_TOLERANCE, PortFile, PortFileError, Record, ValueType

__version__ = "0.2.0"

__all__ = [
    "AcceptTimeoutError", "ClosedError", "Client", "Command", "Connection", "ConnectionLost", "Controller",
    "DAEMON_PORT", "DATA_PAYLOAD_LIMIT", "DataLine", "FRAME_WAIT", "FrameType", "LibraryNotFoundError", "PeerError",
    "PortFile", "PortFileError", "QuvError", "QuvTimeoutError", "Record", "RegistrationError",
    "STRING_SIZE", "Server", "TIME_TOLERANCE", "UnexpectedFrameError", "ValueType",
    "clear_last_error", "connect_all", "error_message", "last_error", "load_library",
    "register_with_daemon", "time_equals",
]
