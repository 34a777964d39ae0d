"""Server control: a controller drives the servers registered with it.

    with Controller(server) as controller:
        for step in range(n):
            controller.step()      # the first step, and the first after a pause, send run
            ...
        controller.terminate()     # terminate, acknowledged by each server

The library's pause thread sends pause once the host has not stepped for 2000 ms. The
controller uses the servers' control connections for its broadcasts: nothing else may
receive on them while it is open. It is closed before any server registered with it.
"""

from __future__ import annotations

from typing import List, Union

from ._library import lib
from ._resource import Resource
from .errors import QuvError
from .network import Command, Server


def _release_controller(pointer: object) -> None:
    lib().c.free_controller(pointer)


class Controller(Resource):
    """A controller, with the servers given registered in order."""

    _kind = "controller"

    def __init__(self, *servers: Server) -> None:
        pointer = lib().c.new_controller()
        if not pointer:
            raise MemoryError("new_controller could not make the controller")
        super().__init__(pointer, _release_controller)
        self._servers: List[Server] = []
        for server in servers:
            self.register(server)

    def register(self, server: Server) -> None:
        """Registers a server whose control connection is accepted; the controller closes
        before the server does."""
        pointer = self._live()
        server.control  # raises unless the control connection is there
        if not lib().c.register_server(pointer, server._live()):
            raise QuvError("register_server could not register the server")
        self._servers.append(server)
        self._depend_on_server(server)

    def _depend_on_server(self, server: Server) -> None:
        server._dependents.add(self)

    @property
    def servers(self) -> List[Server]:
        """The registered servers, in order."""
        return list(self._servers)

    def step(self) -> None:
        """Counts one simulation step. The first step, and the first after the servers were
        paused, sends run to every server and waits for their acknowledgements."""
        lib().c.step_controller(self._live())

    def broadcast(self, command: Union[Command, int]) -> None:
        """Sends a command to every registered server and reads one acknowledgement from
        each (a server that does not answer within the library's frame wait is passed)."""
        lib().c.send_command_to_registred_servers(self._live(), int(command))

    def terminate(self) -> None:
        """Sends terminate to every server, reads their acknowledgements and releases the
        controller: it is closed afterwards."""
        pointer = self._live()
        for server in self._servers:
            server._live()
        self._forget()  # term_controller releases the record itself
        lib().c.term_controller(pointer)

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"{len(self._servers)} servers"
        return f"<Controller ({state})>"
