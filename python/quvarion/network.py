"""Framed TCP endpoints and the typed messages that travel between them.

A ``Server`` listens and accepts a peer's connections in the fixed order control, output,
input (named from the server's side); a ``Client`` is one connection to a server, and a peer
connects its clients in the same order. Every connection is a ``Connection`` with typed sends
and receives. Sends are the library's own (``send_data``, ``send_control``, ...), and so is
every receive (``receive_frame_of_type``): it waits for readiness with its own time-out, reads
one whole frame and says what came, so that a time-out, a lost connection, a peer's error
frame and a frame of another type each raise their own exception, whatever another thread
does to the process-wide last-error word meanwhile.

One thread sends and one thread receives on a connection at a time; a connection that a
DataLine reads must not be received on.
"""

from __future__ import annotations

import ctypes
import enum
import math
from typing import List, Optional, Tuple, Union

from ._library import lib
from ._resource import Resource
from .errors import (
    ConnectionLost,
    PeerError,
    QuvError,
    QuvTimeoutError,
    RegistrationError,
    UnexpectedFrameError,
    error_message,
)
from .record import DATA_PAYLOAD_LIMIT, Record, TypeSpec, short_text_bytes

DAEMON_PORT = 6723
"""TCP port of the registration daemon, quv-registryd."""

FRAME_WAIT = 1.0
"""Seconds a receive waits by default: the library's own frame wait."""

_PAYLOAD_SIZE = 256

# Outcomes of the library's receive_frame_of_type (QUV_RECEIVED, ...), and its "any type".
_RECEIVED = 1
_RECEIVE_TIMEOUT = 0
_RECEIVE_LOST = -1
_RECEIVE_ERROR_FRAME = -2
_ANY_TYPE = -1


class FrameType(enum.IntEnum):
    """Frame types on the wire."""

    ERROR = 0
    ACK = 1
    DATA = 3
    CONTROL = 4
    SIMULATION = 5  # a short text


class Command(enum.IntEnum):
    """Control commands of a controller."""

    RUN = 1
    PAUSE = 2
    TERMINATE = 3


Timeout = Optional[float]
"""Seconds to wait; None waits without limit."""


def _timeout_ms(timeout: Timeout) -> int:
    if timeout is None:
        return -1
    if timeout < 0 or math.isnan(timeout):
        raise ValueError(f"a time-out is 0 seconds or more, or None; not {timeout}")
    return min(int(math.ceil(timeout * 1000.0)), 2**31 - 1)


class Connection:
    """One connected socket with typed messages. Made by a Server's accept or as a Client;
    it lives as long as its endpoint and refuses use once the endpoint is closed."""

    def __init__(self, endpoint: Resource, sockfd: int, name: str) -> None:
        self._endpoint = endpoint
        self._sockfd = sockfd
        self.name = name
        self._frame = None  # the receive frame, made on the first receive

    def fileno(self) -> int:
        """The socket, as the library's calls take it."""
        self._endpoint._live()
        return self._sockfd

    @property
    def closed(self) -> bool:
        """Whether the endpoint that owns the socket is closed."""
        return self._endpoint.closed

    def _fail_send(self, what: str) -> ConnectionLost:
        return ConnectionLost(f"sending {what} on the {self.name} connection failed: "
                              f"{error_message(1)}")

    # --- sends ------------------------------------------------------------------------------

    def send_data(self, record: Record) -> None:
        """Sends the record (its time, validity and values) in one data frame. ValueError
        for a record whose payload is longer than a data frame carries (a string value)."""
        if record.payload_size > DATA_PAYLOAD_LIMIT:
            raise ValueError(f"a {record.type_list} record takes {record.payload_size} payload "
                             f"bytes; a data frame carries at most {DATA_PAYLOAD_LIMIT}")
        if not lib().c.send_data(self.fileno(), record._live()):
            raise self._fail_send("a data frame")

    def send_control(self, command: Union[Command, int]) -> None:
        """Sends a control command."""
        if not lib().c.send_control(self.fileno(), int(command)):
            raise self._fail_send("a control frame")

    def send_ack(self) -> None:
        """Sends an acknowledgement."""
        if not lib().c.send_ack(self.fileno()):
            raise self._fail_send("an acknowledgement")

    def send_text(self, text: str) -> None:
        """Sends a short text (at most 255 bytes of UTF-8) in a text frame."""
        if not lib().c.send_simulation(self.fileno(), short_text_bytes(text, "a text frame")):
            raise self._fail_send("a text frame")

    def send_error(self, code: int) -> None:
        """Sends an error frame with this code; the receiving library makes it its last
        error."""
        if not lib().c.send_error(self.fileno(), int(code)):
            raise self._fail_send("an error frame")

    # --- receives ---------------------------------------------------------------------------

    def ready(self, timeout: Timeout = 0.0) -> bool:
        """Whether something (a frame, or the end of the connection) can be read within
        the time-out."""
        return lib().c.is_socket_ready_toread(self.fileno(), _timeout_ms(timeout)) == 1

    def _frame_buffer(self) -> object:
        if self._frame is None:
            frame = lib().c.new_frame()
            if not frame:
                raise MemoryError("new_frame could not make a frame")
            self._frame = frame
            _own_frame(self, frame)
        return self._frame

    def _receive_as(self, asked: int, timeout: Timeout) -> Tuple[int, object]:
        """The library's typed receive: its outcome and the frame it read."""
        frame = self._frame_buffer()
        outcome = lib().c.receive_frame_of_type(self.fileno(), asked, _timeout_ms(timeout), frame)
        if outcome == _RECEIVE_TIMEOUT:
            raise QuvTimeoutError(f"no frame on the {self.name} connection within {timeout} s")
        if outcome == _RECEIVE_LOST:
            raise ConnectionLost(f"receiving on the {self.name} connection: {error_message(1)}")
        return outcome, frame

    def _frame_type(self, frame: object) -> FrameType:
        kind = frame.contents.type  # type: ignore[attr-defined]
        try:
            return FrameType(kind)
        except ValueError:
            raise UnexpectedFrameError(
                f"a frame of unknown type {kind} came on the {self.name} connection", kind
            ) from None

    def receive_frame(self, timeout: Timeout = FRAME_WAIT) -> Tuple[FrameType, bytes]:
        """Reads the next frame whatever its type: its type and its payload bytes.
        Raises QuvTimeoutError when none begins within the time-out and ConnectionLost
        when the connection ends or breaks. An error frame is returned, not raised; the
        library has made its code the last error."""
        _, frame = self._receive_as(_ANY_TYPE, timeout)
        return self._frame_type(frame), _payload(frame)

    def _receive(self, expected: FrameType, timeout: Timeout) -> object:
        outcome, frame = self._receive_as(int(expected), timeout)
        if outcome == _RECEIVED:
            return frame
        if outcome == _RECEIVE_ERROR_FRAME:
            code = int(lib().c.get_frame_int32(frame))
            raise PeerError(
                f"the peer sent error code {code} on the {self.name} connection instead of "
                f"a {expected.name.lower()} frame: {error_message(code)}", code
            )
        kind = self._frame_type(frame)
        raise UnexpectedFrameError(
            f"a {kind.name.lower()} frame came on the {self.name} connection instead of a "
            f"{expected.name.lower()} frame", kind
        )

    def receive_data(self, into: Union[Record, TypeSpec], timeout: Timeout = FRAME_WAIT) -> Record:
        """Receives one data frame into a record: ``into`` is the record to fill, or the
        types of a new one (a data frame carries no types: both sides use the same list).
        ValueError when the payload is too short for the record."""
        record = into if isinstance(into, Record) else Record(into)
        record._live()
        return record.read_payload(_payload(self._receive(FrameType.DATA, timeout)))

    def receive_control(self, timeout: Timeout = FRAME_WAIT) -> Union[Command, int]:
        """Receives one control command: a Command, or the bare number of an unknown one."""
        command = int(lib().c.get_frame_int32(self._receive(FrameType.CONTROL, timeout)))
        try:
            return Command(command)
        except ValueError:
            return command

    def receive_ack(self, timeout: Timeout = FRAME_WAIT) -> None:
        """Receives one acknowledgement."""
        self._receive(FrameType.ACK, timeout)

    def receive_text(self, timeout: Timeout = FRAME_WAIT) -> str:
        """Receives one text frame; the text ends at its first NUL."""
        payload = _payload(self._receive(FrameType.SIMULATION, timeout))
        return payload.split(b"\0", 1)[0].decode("utf-8", "surrogateescape")

    def receive_error(self, timeout: Timeout = FRAME_WAIT) -> int:
        """Receives one error frame and returns its code."""
        return int(lib().c.get_frame_int32(self._receive(FrameType.ERROR, timeout)))

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"socket {self._sockfd}"
        return f"<Connection {self.name} ({state})>"


def _payload(frame: object) -> bytes:
    """The payload bytes of a frame the library read: length - 8 of them."""
    contents = frame.contents  # type: ignore[attr-defined]
    return ctypes.string_at(contents.data, max(0, min(contents.length - 8, _PAYLOAD_SIZE)))


def _own_frame(connection: Connection, frame: object) -> None:
    """Releases the receive frame with the connection's endpoint, exactly once."""

    class _FrameHolder(Resource):
        _kind = "frame"

    holder = _FrameHolder(frame, lambda pointer: lib().c.free_frame(pointer))
    holder._depend_on(connection._endpoint)
    connection._frame_holder = holder  # type: ignore[attr-defined]


class AcceptTimeoutError(QuvTimeoutError):
    """A peer's connection did not come within its time-out. ``accepted`` counts the
    connections that came before, ``missing`` names the one that did not."""

    def __init__(self, port: int, accepted: int, total: int, missing: str,
                 timeout: Timeout) -> None:
        wait = "without limit" if timeout is None else f"within {timeout:.1f} s"
        if accepted == 0:
            text = f"no peer connected to port {port} {wait}"
        else:
            text = (f"the peer opened {accepted} of its {total} connections and not its "
                    f"{missing} connection {wait}")
        super().__init__(text)
        self.accepted = accepted
        self.missing = missing


def _release_server(pointer: object) -> None:
    lib().c.free_server_struct(pointer)


class Server(Resource):
    """A listening endpoint on every local address: ``Server(port)``; raises QuvError when
    the port cannot be bound. ``accept()`` takes a peer's connections, available as
    ``control``, ``output`` and ``input`` (the server sends on output and receives on
    input). Closing the server closes its connections, and first the data lines and
    controllers that use them."""

    _kind = "server"

    def __init__(self, port: int) -> None:
        if not 1 <= port <= 65535:
            raise ValueError(f"a port is 1 to 65535, not {port}")
        pointer = lib().c.new_server_struct(port)
        if not pointer:
            raise QuvError(f"cannot listen on port {port} (is it in use?)")
        super().__init__(pointer, _release_server)
        self.port = port
        self._connections: dict = {}

    def fileno(self) -> int:
        """The listening socket."""
        return int(self._live().contents.sockfd)

    def accept(self, output: bool = True, input: bool = True, timeout: Timeout = None,
               next_timeout: Timeout = 5.0) -> "Server":
        """Accepts the control connection, then the output and the input connection when
        asked, in that order of arrival. ``timeout`` bounds the wait for the first, and the
        others must follow within ``next_timeout`` each. Returns the server; raises
        AcceptTimeoutError naming the connection that did not come (the ones that did stay
        with the server)."""
        pointer = self._live()
        server = pointer.contents
        names = ["control"] + (["output"] if output else []) + (["input"] if input else [])
        if self._connections:
            raise QuvError("the server has accepted its connections already")
        c = lib().c
        if c.is_socket_ready_toread(server.sockfd, _timeout_ms(timeout)) != 1:
            raise AcceptTimeoutError(self.port, 0, len(names), "control", timeout)
        # The first connection is pending: the wait of the whole accept is that of the others.
        following = None if next_timeout is None else next_timeout * max(1, len(names) - 1)
        accepted = c.accept_clients_connection_timed(pointer, int(output), int(input),
                                                     _timeout_ms(following))
        sockets = {"control": server.ctl_sockfd, "output": server.out_sockfd,
                   "input": server.in_sockfd}
        for name in names:
            if sockets[name] != -1:
                self._connections[name] = Connection(self, int(sockets[name]), name)
        if not accepted:
            opened = len(self._connections)
            missing = names[min(opened, len(names) - 1)]
            raise AcceptTimeoutError(self.port, opened, len(names), missing, next_timeout)
        return self

    def _connection(self, name: str) -> Connection:
        self._live()
        try:
            return self._connections[name]
        except KeyError:
            raise QuvError(f"the server has not accepted its {name} connection") from None

    @property
    def control(self) -> Connection:
        """The accepted control connection (a controller sends commands on it)."""
        return self._connection("control")

    @property
    def output(self) -> Connection:
        """The accepted output connection: the server sends its records on it."""
        return self._connection("output")

    @property
    def input(self) -> Connection:
        """The accepted input connection: the server receives the peer's records on it."""
        return self._connection("input")

    def __repr__(self) -> str:
        state = "closed" if self.closed else ", ".join(self._connections) or "listening"
        return f"<Server port {self.port} ({state})>"


def _release_client(pointer: object) -> None:
    lib().c.free_client_struct(pointer)


class Client(Resource, Connection):
    """One connection to a server: ``Client(host, port)`` resolves the host and connects.
    Raises QuvError when the host does not resolve, ConnectionRefusedError when no server
    takes the connection. A peer of a server opens its clients in the server's order:
    control, then the server's output, then the server's input."""

    _kind = "client"

    def __init__(self, host: str, port: int, name: str = "client") -> None:
        if not 1 <= port <= 65535:
            raise ValueError(f"a port is 1 to 65535, not {port}")
        c = lib().c
        pointer = c.new_client_struct(host.encode(), port)
        if not pointer:
            raise QuvError(f"cannot resolve the host {host!r} (or make a socket)")
        Resource.__init__(self, pointer, _release_client)
        if not c.connect_client_struct(pointer):
            self.close()
            raise ConnectionRefusedError(f"cannot connect to {host}:{port}")
        Connection.__init__(self, self, int(c.get_sockfd(pointer)), name)
        self.host = host
        self.port = port

    @property
    def closed(self) -> bool:
        """Whether close() has released the client and its socket."""
        return self._pointer is None

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"socket {self._sockfd}"
        return f"<Client {self.name} to {self.host}:{self.port} ({state})>"


def connect_all(host: str, port: int, names: Tuple[str, ...] = ("control", "input", "output"),
                ) -> List[Client]:
    """Connects one client per name to a server, in order; the clients made so far are
    closed when one fails. The default names are those of a server's peer, whose input is
    the server's output."""
    clients: List[Client] = []
    try:
        for name in names:
            clients.append(Client(host, port, name))
    except BaseException:
        for client in clients:
            client.close()
        raise
    return clients


def register_with_daemon(description: str, host: str = "localhost") -> None:
    """Registers a description text (at most 255 bytes of UTF-8) with quv-registryd on
    host, TCP port 6723, and waits for its acknowledgement. Raises RegistrationError when
    the daemon cannot be reached or does not acknowledge. A failed registration may leave
    the process-wide last-error code set, as in C; the package's own calls do not read it."""
    text = short_text_bytes(description, "a description")
    if not lib().c.send_description_to_daemon(0, host.encode(), text):
        raise RegistrationError(
            f"quv-registryd on {host}:{DAEMON_PORT} did not acknowledge the registration")
