"""Data lines and the controller from Python, on loopback with real threads: lookups by
time, time-outs, lost peers and error frames, the run/pause/terminate broadcasts and the
2 s watchdog."""

from __future__ import annotations

import threading
import time

import pytest

import quvarion
from quvarion import Command, ConnectionLost, DataLine, PeerError, QuvTimeoutError, Record

# A lost peer ends a lookup at once; the bound leaves room for a loaded machine.
LOST_BOUND_S = 5.0


def send_steps(connection, times, types="integer,dreal"):
    with Record(types) as record:
        for number, t in enumerate(times):
            record[0], record[1], record.time = number, t * 2.0, t
            connection.send_data(record)


def test_lookup_finds_the_record_of_a_time(pair):
    server, clients = pair
    with DataLine(clients[1], "integer,dreal") as line:
        send_steps(server.output, [0.0, 0.5, 1.0])
        answer = line.get(0.5, timeout=5.0)
        assert (answer.values(), answer.time) == ([1, 1.0], 0.5)
        into = Record("integer,dreal")
        assert line.get(1.0 + 1e-10, timeout=5.0, into=into) is into and into[0] == 2
        assert 1.0 in line and 7.0 not in line
        assert "Dataline asked:1.000000, added:1.000000" in line.dump()
        line.purge()
        assert not line.stopped


@pytest.mark.parametrize("spin_us", [0, 200])
def test_lookups_answer_alike_with_and_without_spinning(pair, spin_us):
    server, clients = pair
    with DataLine(clients[1], "integer,dreal") as line:
        line.set_low_latency(spin_us)
        send_steps(server.output, [0.0, 1.0])
        assert [line.get(t, timeout=5.0)[0] for t in (0.0, 1.0)] == [0, 1]
        with pytest.raises(ValueError):
            line.set_low_latency(-1)


def test_a_line_on_a_bare_socket_number(pair):
    server, clients = pair
    with DataLine(clients[1].fileno(), ["integer", "dreal"]) as line:
        send_steps(server.output, [0.0])
        assert line.get(0.0, timeout=5.0).values() == [0, 0.0]
        assert line.type_list == "integer,dreal"
    assert not clients[1].closed  # the socket stays the caller's


def test_lookup_of_a_time_not_sent_times_out(pair):
    server, clients = pair
    with DataLine(clients[1], "integer,dreal") as line:
        send_steps(server.output, [0.0])
        line.get(0.0, timeout=5.0)
        started = time.monotonic()
        with pytest.raises(QuvTimeoutError) as raised:
            line.get(3.0, timeout=0.3)
        assert raised.value.code == 0 and time.monotonic() - started >= 0.25


def test_a_record_arriving_during_the_wait_wakes_the_lookup(pair):
    server, clients = pair
    with DataLine(clients[1], "integer,dreal") as line:
        sender = threading.Timer(0.3, send_steps, (server.output, [0.0, 4.0]))
        sender.start()
        assert line.get(4.0, timeout=10.0)[0] == 1
        sender.join()


def test_a_lost_peer_raises_connection_lost_within_the_bound(pair):
    server, clients = pair
    with DataLine(server.input, "integer,dreal") as line:
        send_steps(clients[2], [0.0])
        line.get(0.0, timeout=5.0)
        closer = threading.Timer(0.2, clients[2].close)
        closer.start()
        started = time.monotonic()
        with pytest.raises(ConnectionLost) as raised:
            line.get(1.0, timeout=30.0)
        assert time.monotonic() - started < LOST_BOUND_S and raised.value.code == 1
        assert line.stopped
        assert line.get(0.0).values() == [0, 0.0]  # what came before stays
        closer.join()


def test_an_error_frame_stops_the_line_with_the_peers_code(pair):
    server, clients = pair
    with DataLine(clients[1], "integer,dreal") as line:
        server.output.send_error(9)
        with pytest.raises(PeerError) as raised:
            line.get(0.0, timeout=10.0)
        assert raised.value.code == 9
    quvarion.clear_last_error()


def test_lookups_refuse_what_cannot_be_answered(pair):
    server, clients = pair
    with DataLine(clients[1], "integer,dreal") as line:
        with pytest.raises(ValueError, match="a lookup time is 0 or more"):
            line.get(-1.0)
        with pytest.raises(ValueError, match="a record of dreal for a line of integer,dreal"):
            line.get(0.0, into=Record("dreal"))
    with pytest.raises(quvarion.ClosedError, match="this data line is closed"):
        line.get(0.0)


def answer_commands(connection, received):
    """The driven side: acknowledges every command until terminate."""
    while True:
        command = connection.receive_control(timeout=10.0)
        received.append((command, time.monotonic()))  # before the ack the controller awaits
        connection.send_ack()
        if command == Command.TERMINATE:
            return


def test_controller_runs_pauses_after_two_seconds_resumes_and_terminates(pair):
    server, clients = pair
    received = []
    peer = threading.Thread(target=answer_commands, args=(clients[0], received))
    peer.start()
    with quvarion.Controller(server) as controller:
        assert controller.servers == [server]
        controller.step()  # the first step sends run and waits for its ack
        assert [c for c, _ in received] == [Command.RUN]
        controller.step()
        stopped = time.monotonic()
        while len(received) < 2 and time.monotonic() - stopped < 10:
            time.sleep(0.05)
        assert received[1][0] == Command.PAUSE and received[1][1] - stopped >= 1.9
        # A stop of 3 s, as the example's room makes: the pause broadcast is over by then.
        time.sleep(max(0.0, stopped + 3.0 - time.monotonic()))
        controller.step()
        assert [c for c, _ in received] == [Command.RUN, Command.PAUSE, Command.RUN]
        controller.terminate()
        assert controller.closed
        with pytest.raises(quvarion.ClosedError):
            controller.step()
    peer.join(timeout=10)
    assert [c for c, _ in received][-1] == Command.TERMINATE


def test_controller_broadcasts_a_command_to_every_server():
    from conftest import listening_server

    servers, peers = [], []
    for _ in range(2):
        server = listening_server()
        peers.append(quvarion.Client("127.0.0.1", server.port))
        servers.append(server.accept(output=False, input=False, timeout=5.0))
    received = [[], []]
    threads = [threading.Thread(target=answer_commands, args=(p, r))
               for p, r in zip(peers, received)]
    for thread in threads:
        thread.start()
    controller = quvarion.Controller(*servers)
    controller.broadcast(Command.PAUSE)
    controller.terminate()
    for thread in threads:
        thread.join(timeout=10)
    assert [[c for c, _ in r] for r in received] == [[Command.PAUSE, Command.TERMINATE]] * 2
    for endpoint in peers + servers:
        endpoint.close()


def test_get_or_control_answers_data_then_a_command_at_once(pair):
    server, clients = pair
    control = clients[0]
    with DataLine(clients[1], "integer,dreal") as line:
        send_steps(server.output, [0.0])
        assert line.get_or_control(0.0, control, timeout=5.0)[0] == 0
        sender = threading.Timer(0.2, lambda: server.control.send_control(Command.PAUSE))
        started = time.monotonic()
        sender.start()
        assert line.get_or_control(1.0, control, timeout=5.0) is None
        waited = time.monotonic() - started
        sender.join()
        assert 0.15 < waited < 1.0
        assert control.receive_control() == Command.PAUSE  # left unread for the host
        started = time.monotonic()
        with pytest.raises(QuvTimeoutError):
            line.get_or_control(1.0, control.fileno(), timeout=0.1)
        assert 0.09 < time.monotonic() - started < 1.0
        with pytest.raises(QuvTimeoutError):
            line.get_or_control(1.0, None, timeout=0.0)


def test_get_or_control_on_a_stopped_line_raises_connection_lost(pair):
    server, clients = pair
    with DataLine(server.input, "integer,dreal") as line:
        clients[2].close()
        started = time.monotonic()
        with pytest.raises(ConnectionLost):
            line.get_or_control(1.0, clients[0], timeout=30.0)
        assert time.monotonic() - started < LOST_BOUND_S
        assert line.stopped


def test_dropped_frames_and_capacity(pair):
    server, clients = pair
    with DataLine(clients[1], "integer,dreal") as line:
        assert line.dropped == (0, 0)
        server.output.send_ack()
        server.output.send_control(Command.RUN)
        with Record("integer") as short:  # 4 value bytes where the line expects 12
            short.time = 0.5
            server.output.send_data(short)
        send_steps(server.output, [1.0, 2.0, 3.0])
        line.set_capacity(2)
        assert line.get(1.0, timeout=5.0)[0] == 0
        assert line.dropped == (2, 1)
        assert line.dropped.wrong_size == 1
        assert line.get(3.0, timeout=5.0)[0] == 2
        with pytest.raises(ValueError):
            line.set_capacity(-1)
        line.set_capacity(0)
