"""Data lines: the records a peer sends on one connection, collected by the library's
receiver thread in strictly increasing simulation time and looked up by time.

    with DataLine(server.input, "boolean,dreal") as line:
        answer = line.get(t, timeout=5.0)

The line reads its connection from its own thread: nothing else may receive on it. A line
made on a Connection is closed with that connection's endpoint, before the socket is.
"""

from __future__ import annotations

import ctypes
import math
from typing import Optional, Union

from ._library import lib
from ._resource import Resource
from .errors import QuvError, QuvTimeoutError, error_for_code
from .network import Connection, Timeout, _timeout_ms
from .record import Record, TypeSpec, parse_types, type_list


def _release_line(pointer: object) -> None:
    lib().c.free_dataline(pointer)


class DataLine(Resource):
    """A data line on a connection (or a bare socket number, whose lifetime is then the
    caller's), for records of the given types."""

    _kind = "data line"

    def __init__(self, connection: Union[Connection, int], types: TypeSpec) -> None:
        self._types = parse_types(types)
        self._type_list = type_list(self._types)
        c = lib().c
        sockfd = connection.fileno() if isinstance(connection, Connection) else int(connection)
        pointer = c.new_dataline(len(self._types), self._type_list.encode())
        if not pointer:
            raise MemoryError("new_dataline could not make the data line")
        super().__init__(pointer, _release_line)
        if isinstance(connection, Connection):
            self._depend_on(connection._endpoint)
        if not c.init_dataline(pointer, sockfd):
            self.close()
            raise QuvError(f"init_dataline could not start the receiver thread on socket {sockfd}")
        self.name = connection.name if isinstance(connection, Connection) else f"socket {sockfd}"

    @property
    def type_list(self) -> str:
        """The type list of the line's records."""
        return self._type_list

    @property
    def stopped(self) -> bool:
        """Whether the receiver thread has stopped: its connection was lost, or the peer
        sent an error frame. Records already received can still be looked up."""
        return self._live().contents.stop_flag != 0

    def set_low_latency(self, max_spin_us: int) -> None:
        """Lets a waiting lookup spin up to max_spin_us microseconds (adaptively less)
        before it blocks, which shortens its wake-up at the cost of CPU time; 0 turns it
        off, as it is by default."""
        if max_spin_us < 0:
            raise ValueError(f"a spin time is 0 or more microseconds, not {max_spin_us}")
        if not lib().c.set_dataline_low_latency(self._live(), int(max_spin_us)):
            raise QuvError("set_dataline_low_latency refused the setting")

    def get(self, time: float, timeout: Timeout = None, into: Optional[Record] = None) -> Record:
        """The record of this simulation time (within 1e-9), waiting for it up to the
        time-out (seconds, rounded up to the library's 250 ms slices; None waits without
        limit). Fills ``into`` when given, else a new record.

        Raises QuvTimeoutError when it did not come in time, ConnectionLost (code 1) or
        PeerError (the peer's code) when the line stopped before it came."""
        pointer = self._live()
        if math.isnan(time) or time < 0:
            raise ValueError(f"a lookup time is 0 or more, not {time}")
        record = into if into is not None else Record(self._types)
        if record.types != self._types:
            raise ValueError(f"a record of {record.type_list} for a line of {self._type_list}")
        c = lib().c
        if c.get_data_at_time(pointer, time, _timeout_ms(timeout), record._live()):
            return record
        # The line's own stop flag tells a lost connection from a time-out; the last-error
        # word, which any thread may set, is read for the code only.
        if pointer.contents.stop_flag != 0:
            code = c.get_last_error() or 1
            raise error_for_code(code, f"the {self.name} data line stopped before t = {time}")
        raise QuvTimeoutError(f"no record for t = {time} on the {self.name} data line "
                              f"within {timeout} s")

    def __contains__(self, time: float) -> bool:
        """Whether a lookup of this time would be answered without waiting."""
        return lib().c.dataline_contains_data_at_time(self._live(), float(time)) == 1

    def purge(self) -> None:
        """Drops the records older than the last lookup's time, but the newest of them (the
        receiver thread does this on its own at every turn)."""
        lib().c.remove_deprecated_data(self._live())

    def dump(self) -> str:
        """The line's text form: its times and one line per record held."""
        pointer = self._live()
        size = 4096
        while size <= 1 << 26:
            buffer = ctypes.create_string_buffer(size + 1)
            if lib().c.format_dataline(buffer, size, pointer) >= 0:
                return buffer.value.decode("utf-8", "surrogateescape")
            size *= 4
        raise QuvError("format_dataline could not write the line's text form")

    def __repr__(self) -> str:
        state = "closed" if self.closed else "stopped" if self.stopped else "running"
        return f"<DataLine {self._type_list} on {getattr(self, 'name', '?')} ({state})>"


def time_equals(a: float, b: float) -> bool:
    """Whether two simulation times are the same for the library (within 1e-9)."""
    return lib().c.time_equals(float(a), float(b)) == 1
