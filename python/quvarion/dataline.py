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
from typing import NamedTuple, Optional, Union

from ._library import lib
from ._resource import Resource
from .errors import QuvError, QuvTimeoutError, error_for_code
from .network import Connection, Timeout, _timeout_ms
from .record import Record, TypeSpec, parse_types, type_list


class Dropped(NamedTuple):
    """Frames a data line received and dropped, by reason."""

    not_data: int  #: frames that were no data frame (error, ack, control, text, unknown)
    wrong_size: int  #: data frames too short for the line's type list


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
        return lib().c.get_dataline_stopped(self._live()) == 1

    @property
    def dropped(self) -> Dropped:
        """How many frames the line dropped: not data frames, and data frames of another
        size than its type list. A type-list mismatch between the two sides shows here."""
        not_data, wrong_size = ctypes.c_int64(0), ctypes.c_int64(0)
        lib().c.get_dataline_dropped(self._live(), ctypes.byref(not_data), ctypes.byref(wrong_size))
        return Dropped(not_data.value, wrong_size.value)

    def set_capacity(self, max_records: int) -> None:
        """Bounds the records held newer than the last lookup: at the bound the line stops
        reading its connection, so the sender is held back, until a lookup makes room.
        0 (the default) keeps every record."""
        if max_records < 0:
            raise ValueError(f"a capacity is 0 or more records, not {max_records}")
        if not lib().c.set_dataline_capacity(self._live(), int(max_records)):
            raise QuvError("set_dataline_capacity refused the bound")

    def set_low_latency(self, max_spin_us: int) -> None:
        """Lets a waiting lookup spin up to max_spin_us microseconds (adaptively less)
        before it blocks, which shortens its wake-up at the cost of CPU time; 0 turns it
        off, as it is by default."""
        if max_spin_us < 0:
            raise ValueError(f"a spin time is 0 or more microseconds, not {max_spin_us}")
        if not lib().c.set_dataline_low_latency(self._live(), int(max_spin_us)):
            raise QuvError("set_dataline_low_latency refused the setting")

    def _check_lookup(self, time: float, into: Optional[Record]) -> Record:
        if math.isnan(time) or time < 0:
            raise ValueError(f"a lookup time is 0 or more, not {time}")
        record = into if into is not None else Record(self._types)
        if record.types != self._types:
            raise ValueError(f"a record of {record.type_list} for a line of {self._type_list}")
        return record

    def _fail_lookup(self, time: float, timeout: Timeout) -> QuvError:
        # The line's own state tells a lost connection from a time-out; the last-error
        # word, which any thread may set, is read for the code only.
        c = lib().c
        if c.get_dataline_stopped(self._live()) == 1:
            code = c.get_last_error() or 1
            return error_for_code(code, f"the {self.name} data line stopped before t = {time}")
        return QuvTimeoutError(f"no record for t = {time} on the {self.name} data line "
                               f"within {timeout} s")

    def get(self, time: float, timeout: Timeout = None, into: Optional[Record] = None) -> Record:
        """The record of this simulation time (within 1e-9), waiting for it up to the
        time-out (seconds, rounded up to the library's 250 ms slices; None waits without
        limit). Fills ``into`` when given, else a new record.

        Raises QuvTimeoutError when it did not come in time, ConnectionLost (code 1) or
        PeerError (the peer's code) when the line stopped before it came."""
        pointer = self._live()
        record = self._check_lookup(time, into)
        if lib().c.get_data_at_time(pointer, time, _timeout_ms(timeout), record._live()):
            return record
        raise self._fail_lookup(time, timeout)

    def get_or_control(self, time: float, control: Union[Connection, int, None],
                       timeout: Timeout = None, into: Optional[Record] = None) -> Optional[Record]:
        """The record of this simulation time, like get, while watching a control
        connection: returns None as soon as a frame waits there (left unread, for
        ``control.receive_control()``), so that a driven side answers a command at once
        while it waits for its input. The time-out is wall time in seconds (None: no limit).

        Raises QuvTimeoutError when neither came in time, ConnectionLost or PeerError when
        the line stopped first."""
        pointer = self._live()
        record = self._check_lookup(time, into)
        if control is None:
            sockfd = -1
        else:
            sockfd = control.fileno() if isinstance(control, Connection) else int(control)
        found = lib().c.get_data_at_time_or_control(pointer, time, sockfd, _timeout_ms(timeout),
                                                   record._live())
        if found == 1:
            return record
        if found == 2:
            return None
        raise self._fail_lookup(time, timeout)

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
