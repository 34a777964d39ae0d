"""Exceptions of the package and the library's process-wide last-error word.

A failed call raises one of the exceptions below. Those that come from the wire carry the
library's error code and its message: ``ConnectionLost`` has code 1 (the library's
``QUV_DATA_CONNECTION_LOST``), ``PeerError`` the code that the peer's error frame carried.
"""

from __future__ import annotations

from typing import List


class QuvError(Exception):
    """A call of the library failed. ``code`` is the library's error code (0 when the failure
    is not one the library gives a code to) and ``message`` says what happened."""

    def __init__(self, message: str, code: int = 0) -> None:
        super().__init__(message)
        self.code = code
        self.message = message


class ConnectionLost(QuvError):
    """The peer's connection ended or broke (code 1)."""

    def __init__(self, message: str, code: int = 1) -> None:
        super().__init__(message, code)


class PeerError(QuvError):
    """The peer sent an error frame; ``code`` is the code it carried."""


class QuvTimeoutError(QuvError, TimeoutError):
    """Nothing came within the time-out (code 0: the connection is still up)."""


class UnexpectedFrameError(QuvError):
    """A frame of another type came than the one asked for; it was consumed.
    ``frame_type`` is its type (a FrameType value)."""

    def __init__(self, message: str, frame_type: int) -> None:
        super().__init__(message, 0)
        self.frame_type = frame_type


class RegistrationError(QuvError):
    """The registration daemon did not acknowledge a description."""


class ClosedError(QuvError, ValueError):
    """An object was used after close() released what it held."""


class LibraryNotFoundError(QuvError, OSError):
    """No shared library could be loaded; ``tried`` lists every place looked in."""

    def __init__(self, tried: List[str]) -> None:
        self.tried = list(tried)
        lines = "\n  ".join(self.tried) or "(nowhere)"
        super().__init__(
            "cannot load the Quvarion library (libquv.so, quv.dll); set QUV_LIBRARY to its "
            f"path or install it. Looked in:\n  {lines}"
        )


def last_error() -> int:
    """The library's process-wide last-error code: 0, 1 for a lost connection, or the code
    of the last error frame that any thread received."""
    from ._library import lib

    return int(lib().c.get_last_error())


def clear_last_error() -> None:
    """Resets the process-wide last-error code to 0."""
    from ._library import lib

    lib().c.init_get_last_error()


def error_message(code: int) -> str:
    """The library's message for a code: its own for 0 and 1, a generic one for the codes
    that peers send."""
    from ._library import lib

    messages = lib().error_messages
    if 0 <= code < len(messages):
        return messages[code]
    return f"the peer reported error code {code}"


def error_for_code(code: int, context: str) -> QuvError:
    """The exception for a failure with this library code, its message after the context."""
    text = f"{context}: {error_message(code)}"
    if code == 1:
        return ConnectionLost(text)
    if code == 0:
        return QuvError(text, 0)
    return PeerError(text, code)
