"""Ownership of the library's records from Python.

Each wrapper owns one record that a ``new_...`` call made and releases it exactly once: on
close(), at the end of a ``with`` block, when the wrapper is collected, or at the
interpreter's exit, whichever comes first (``weakref.finalize`` runs at most once). A record
that depends on another (a data line reading a server's socket, a controller driving a
server) is registered with it as a dependent and is closed before it, so that the library
never reads a socket or a record that was released under it.
"""

from __future__ import annotations

import weakref
from typing import Any, Callable, Optional, TypeVar

from .errors import ClosedError

_Self = TypeVar("_Self", bound="Resource")


class Resource:
    """A library record held by a Python object."""

    _kind = "object"

    def __init__(self, pointer: Any, release: Optional[Callable[[Any], None]]) -> None:
        self._pointer = pointer
        self._finalizer = weakref.finalize(self, release, pointer) if release else None
        self._dependents: "weakref.WeakSet[Resource]" = weakref.WeakSet()

    @property
    def closed(self) -> bool:
        """Whether close() has released the record."""
        return self._pointer is None

    def _live(self) -> Any:
        """The record's pointer; raises ClosedError once the object is closed."""
        if self._pointer is None:
            raise ClosedError(f"this {self._kind} is closed")
        return self._pointer

    def _depend_on(self, owner: "Resource") -> None:
        owner._live()
        owner._dependents.add(self)
        self._owner = owner  # keeps the owner alive as long as this object is

    def _forget(self) -> None:
        """Marks the record as released by the library itself: nothing is freed again."""
        if self._finalizer is not None:
            self._finalizer.detach()
        self._pointer = None

    def close(self) -> None:
        """Releases the record (and first every object that depends on it). Closing again
        does nothing."""
        if self._pointer is None:
            return
        for dependent in list(self._dependents):
            dependent.close()
        self._pointer = None
        if self._finalizer is not None:
            self._finalizer()

    def __enter__(self: _Self) -> _Self:
        self._live()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()
