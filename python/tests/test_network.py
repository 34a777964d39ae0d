"""Endpoints and typed messages on loopback, within one process: each side is a real socket
of the library; the wire bytes are checked with a plain Python socket where they matter."""

from __future__ import annotations

import socket
import struct
import subprocess
import sys
import time

import pytest

import quvarion
from quvarion import (AcceptTimeoutError, ClosedError, Command, ConnectionLost, FrameType,
                      PeerError, QuvError, QuvTimeoutError, Record, UnexpectedFrameError)
from conftest import BIN_DIR, LIBRARY, PYTHON_DIR, listening_server, random_port


def test_connections_arrive_in_the_servers_order(pair):
    server, (control, peer_input, peer_output) = pair
    server.output.send_text("to the peer's input")
    assert peer_input.receive_text() == "to the peer's input"
    peer_output.send_text("to the server's input")
    assert server.input.receive_text() == "to the server's input"
    control.send_text("on control")
    assert server.control.receive_text() == "on control"


MESSAGES = [  # name, send on one side, receive on the other, expected
    ("data", lambda c: c.send_data(Record("integer,dreal,boolean", [7, -0.5, True], time=1.5)),
     lambda c: c.receive_data("integer,dreal,boolean"), lambda r: (r.values(), r.time) == (
         [7, -0.5, True], 1.5)),
    ("control", lambda c: c.send_control(Command.PAUSE), lambda c: c.receive_control(),
     lambda v: v is Command.PAUSE),
    ("unknown command", lambda c: c.send_control(77), lambda c: c.receive_control(),
     lambda v: v == 77),
    ("ack", lambda c: c.send_ack(), lambda c: c.receive_ack(), lambda v: v is None),
    ("text", lambda c: c.send_text("é" * 127), lambda c: c.receive_text(),
     lambda v: v == "é" * 127),
    ("empty text", lambda c: c.send_text(""), lambda c: c.receive_text(), lambda v: v == ""),
    ("error", lambda c: c.send_error(-42), lambda c: c.receive_error(), lambda v: v == -42),
]


@pytest.mark.parametrize("name,send,receive,check", MESSAGES, ids=[m[0] for m in MESSAGES])
def test_typed_messages_round_trip(pair, name, send, receive, check):
    server, clients = pair
    send(server.output)
    assert check(receive(clients[1]))


def test_frames_on_the_wire_are_the_librarys(pair):
    server, clients = pair
    raw = socket.socket(fileno=clients[1].fileno()).dup()  # reads the peer's socket as bytes
    try:
        server.output.send_control(Command.TERMINATE)
        server.output.send_text("hi")
        server.output.send_data(Record("short", [-2], time=0.5))
        expected = (struct.pack("<iii", 12, 4, 3) + struct.pack("<ii", 11, 5) + b"hi\0"
                    + struct.pack("<iiddh", 26, 3, 0.5, 0.0, -2))
        received = b""
        while len(received) < len(expected):
            received += raw.recv(len(expected) - len(received))
        assert received == expected
    finally:
        raw.close()


def test_a_received_error_frame_raises_with_its_code_and_sets_the_last_error(pair):
    server, clients = pair
    quvarion.clear_last_error()
    server.output.send_error(5)
    with pytest.raises(PeerError) as raised:
        clients[1].receive_ack()
    assert raised.value.code == 5 and quvarion.last_error() == 5
    quvarion.clear_last_error()


def test_a_frame_of_another_type_is_consumed_and_raises(pair):
    server, clients = pair
    server.output.send_ack()
    server.output.send_control(Command.RUN)
    with pytest.raises(UnexpectedFrameError) as raised:
        clients[1].receive_control()
    assert raised.value.frame_type == FrameType.ACK
    assert clients[1].receive_control() is Command.RUN
    server.output.send_error(3)
    assert clients[1].receive_frame() == (FrameType.ERROR, b"\x03\0\0\0")
    quvarion.clear_last_error()


def test_receive_times_out_on_a_silent_peer(pair):
    server, clients = pair
    started = time.monotonic()
    with pytest.raises(QuvTimeoutError) as raised:
        clients[1].receive_ack(timeout=0.2)
    assert 0.15 <= time.monotonic() - started and raised.value.code == 0
    assert not clients[1].ready(0)


def test_a_peer_that_closes_is_a_lost_connection(pair):
    server, clients = pair
    clients[2].close()
    with pytest.raises(ConnectionLost) as raised:
        server.input.receive_data("integer")
    assert raised.value.code == 1 and raised.value.message.endswith(quvarion.error_message(1))


def test_sending_to_a_peer_that_went_away_raises_connection_lost(pair):
    server, clients = pair
    clients[1].close()
    record = Record("dreal", [1.0])
    with pytest.raises(ConnectionLost):
        for _ in range(100):  # the first sends may still be taken by the system
            server.output.send_data(record)
            time.sleep(0.01)


@pytest.mark.parametrize("text,error", [("x" * 256, "at most 255 bytes"), ("a\0", "NUL")])
def test_texts_that_do_not_fit_a_frame_are_refused(pair, text, error):
    with pytest.raises(ValueError, match=error):
        pair[0].output.send_text(text)


def test_a_record_longer_than_a_data_frame_is_refused(pair):
    with pytest.raises(ValueError, match="272 payload bytes"):
        pair[0].output.send_data(Record("string", ["too long"]))


def test_accept_names_the_connection_that_did_not_come():
    with listening_server() as server:
        with quvarion.Client("127.0.0.1", server.port, "control"):
            with pytest.raises(AcceptTimeoutError) as raised:
                server.accept(timeout=5.0, next_timeout=0.2)
    assert (raised.value.accepted, raised.value.missing) == (1, "output")
    assert "opened 1 of its 3 connections and not its output connection" in str(raised.value)
    with listening_server() as server:
        assert server.fileno() >= 0 and not server.closed
        with pytest.raises(AcceptTimeoutError, match="no peer connected"):
            server.accept(timeout=0.1)


def test_a_server_accepts_only_the_control_connection_when_asked():
    with listening_server() as server:
        with quvarion.Client("127.0.0.1", server.port) as client:
            server.accept(output=False, input=False, timeout=5.0)
            client.send_ack()
            server.control.receive_ack()
            with pytest.raises(QuvError, match="has not accepted its output connection"):
                server.output


def test_endpoint_errors():
    with listening_server() as server:
        with pytest.raises(QuvError, match="cannot listen on port"):
            quvarion.Server(server.port)
    with pytest.raises(QuvError, match="cannot resolve the host"):
        quvarion.Client("no-such-host.invalid", 20000)
    with pytest.raises(ValueError):
        quvarion.Server(0)
    for _ in range(20):  # a port that nobody listens on
        port = random_port()
        try:
            quvarion.Client("127.0.0.1", port).close()
        except ConnectionRefusedError:
            break
    else:
        pytest.fail("every port tried was listening")


def test_closing_a_server_closes_its_connections_and_what_uses_them(pair):
    server, clients = pair
    connection = server.output
    line = quvarion.DataLine(server.input, "integer")
    controller = quvarion.Controller(server)
    server.close()
    assert line.closed and controller.closed and connection.closed
    for use in (lambda: connection.send_ack(), lambda: server.control, lambda: line.get(0.0),
                lambda: controller.step(), lambda: server.accept()):
        with pytest.raises(ClosedError):
            use()
    server.close()  # nothing is released twice
    clients[0].close()
    with pytest.raises(ClosedError, match="this client is closed"):
        clients[0].send_ack()


def test_registration_with_a_daemon_in_a_network_namespace_of_the_test(tmp_path):
    # The daemon's fixed port 6723 is taken only inside a namespace of this test's own.
    script = tmp_path / "register.py"
    script.write_text(
        "import sys, subprocess, time\n"
        f"sys.path.insert(0, {PYTHON_DIR!r})\n"
        "import quvarion\n"
        f"quvarion.load_library({LIBRARY!r})\n"
        "try:\n"
        "    quvarion.register_with_daemon('nobody listens', '127.0.0.1')\n"
        "except quvarion.RegistrationError as error:\n"
        "    print('refused:', error)\n"
        f"daemon = subprocess.Popen([{BIN_DIR + '/quv-registryd'!r}, '--address', '127.0.0.1'],"
        " stdout=subprocess.PIPE, text=True)\n"
        "print(daemon.stdout.readline().strip())\n"
        "quvarion.register_with_daemon('python component: registered', '127.0.0.1')\n"
        "daemon.terminate()\n"
        "print(daemon.communicate(timeout=10)[0])\n")
    command = ["unshare", "--user", "--map-root-user", "--net", "sh", "-c",
               f"ip link set lo up && exec {sys.executable} {script}"]
    try:
        result = subprocess.run(command, capture_output=True, text=True, timeout=30)
    except FileNotFoundError:
        pytest.skip("unshare is not installed")
    if result.returncode != 0 and "unshare" in result.stderr and "register" not in result.stdout:
        pytest.skip(f"no network namespace can be made here: {result.stderr.strip()}")
    assert result.returncode == 0, result.stderr
    assert "refused: quv-registryd on 127.0.0.1:6723 did not acknowledge" in result.stdout
    assert "listening on 127.0.0.1:6723" in result.stdout
    assert "python component: registered" in result.stdout
