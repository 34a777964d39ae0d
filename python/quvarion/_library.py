"""Finding and loading the shared library, and the ctypes view of its interface.

The package holds one loaded library for the whole process, loaded on first use (or by
``load_library``), because the library itself keeps process-wide state (the last-error word).
The record layouts below mirror the public C headers field for field; the package reads
fields only where no accessor function exists. Every foreign call releases the interpreter
lock while it runs (``ctypes.CDLL``), so a blocking wait never stalls other Python threads.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import sysconfig
import threading
from typing import List, Optional

from .errors import LibraryNotFoundError

# --- Record layouts (include/quv/*.h) ---------------------------------------------------------


class QuvData(ctypes.Structure):
    """``QuvData`` of quv/data.h."""

    _fields_ = [
        ("count", ctypes.c_int32),
        ("types", ctypes.POINTER(ctypes.c_int32)),
        ("values", ctypes.POINTER(ctypes.c_void_p)),
        ("time", ctypes.c_double),
        ("validity", ctypes.c_double),
    ]


class QuvNode(ctypes.Structure):
    """``QuvNode`` of quv/list.h."""


QuvNode._fields_ = [("data", ctypes.c_void_p), ("next_node", ctypes.POINTER(QuvNode))]


class QuvSocketAddress(ctypes.Structure):
    """``QuvSocketAddress`` of quv/network.h: 16 bytes, as the platform's IPv4 address."""

    _fields_ = [
        ("family", ctypes.c_uint16),
        ("port", ctypes.c_uint16),
        ("address", ctypes.c_uint32),
        ("zero", ctypes.c_ubyte * 8),
    ]


class QuvClient(ctypes.Structure):
    """``QuvClient`` of quv/network.h."""

    _fields_ = [
        ("port", ctypes.c_int32),
        ("sockfd", ctypes.c_int),
        ("host", ctypes.c_uint32),
        ("address", QuvSocketAddress),
    ]


class QuvServer(ctypes.Structure):
    """``QuvServer`` of quv/network.h."""

    _fields_ = [
        ("port", ctypes.c_int32),
        ("sockfd", ctypes.c_int),
        ("in_sockfd", ctypes.c_int),
        ("out_sockfd", ctypes.c_int),
        ("ctl_sockfd", ctypes.c_int),
        ("address", QuvSocketAddress),
        ("in_address", QuvSocketAddress),
        ("in_address_len", ctypes.c_int),
        ("out_address", QuvSocketAddress),
        ("out_address_len", ctypes.c_int),
        ("ctl_address", QuvSocketAddress),
        ("ctl_address_len", ctypes.c_int),
    ]


class QuvFrame(ctypes.Structure):
    """``QuvFrame`` of quv/network.h; ``data`` is its 256-byte payload buffer."""

    _fields_ = [
        ("length", ctypes.c_int32),
        ("type", ctypes.c_int32),
        ("data", ctypes.POINTER(ctypes.c_ubyte)),
    ]


class QuvDataline(ctypes.Structure):
    """``QuvDataline`` of quv/dataline.h."""

    _fields_ = [
        ("sockfd", ctypes.c_int),
        ("count", ctypes.c_int),
        ("type_list", ctypes.c_char_p),
        ("list", ctypes.POINTER(QuvNode)),
        ("added_time", ctypes.c_double),
        ("asked_time", ctypes.c_double),
        ("receiver_thread", ctypes.c_void_p),
        ("list_lock", ctypes.c_void_p),
        ("arrival_signal", ctypes.c_void_p),
        ("stop_flag", ctypes.c_int32),
    ]


class QuvController(ctypes.Structure):
    """``QuvController`` of quv/control.h."""

    _fields_ = [
        ("servers", ctypes.POINTER(QuvNode)),
        ("servers_number", ctypes.c_int32),
        ("pause_thread", ctypes.c_void_p),
        ("step_counter", ctypes.POINTER(ctypes.c_int32)),
        ("stop_flag", ctypes.c_int32),
        ("broadcast_lock", ctypes.c_void_p),
    ]


# --- Prototypes -----------------------------------------------------------------------------

_int, _i32, _i16, _dbl = ctypes.c_int, ctypes.c_int32, ctypes.c_int16, ctypes.c_double
_str, _ptr = ctypes.c_char_p, ctypes.c_void_p
_data = ctypes.POINTER(QuvData)
_server = ctypes.POINTER(QuvServer)
_client = ctypes.POINTER(QuvClient)
_frame = ctypes.POINTER(QuvFrame)
_line = ctypes.POINTER(QuvDataline)
_controller = ctypes.POINTER(QuvController)

# name: (result type, argument types)
_PROTOTYPES = {
    # data.h
    "convert_string_to_kvt_types_enum": (_int, [_str]),
    "convert_kvt_types_enum_to_string": (_str, [_int]),
    "sizeof_kvt_types": (_int, [_int]),
    "format_kvt_type_value": (_int, [_ptr, _int, _ptr]),
    "read_kvt_type_value": (_int, [ctypes.POINTER(_ptr), _int, _str]),
    "new_data": (_data, [_i32, _str, _int]),
    "free_data": (None, [_data, _int]),
    "copy_data_value": (None, [_data, _data]),
    "set_value": (None, [_data, _int, _ptr]),
    "get_value": (None, [_ptr, _data, _int]),
    "set_integer": (None, [_data, _int, _i32]),
    "get_integer": (_i32, [_data, _int]),
    "set_time": (None, [_data, _dbl]),
    "set_validity": (None, [_data, _dbl]),
    "convert_values_to_buffer": (_int, [_data, _ptr, _int]),
    "convert_buffer_to_values": (_int, [_ptr, _int, _data]),
    "format_data": (_int, [_ptr, _int, _data]),
    "read_data": (_int, [_str, _int, _data]),
    "load_configuration": (_int, [_str, ctypes.POINTER(_i32), _ptr, ctypes.POINTER(_i32), _ptr]),
    # network.h
    "init_network": (_int, []),
    "new_client_struct": (_client, [_str, _int]),
    "connect_client_struct": (_int, [_client]),
    "get_sockfd": (_int, [_client]),
    "free_client_struct": (None, [_client]),
    "new_server_struct": (_server, [_int]),
    "accept_clients_connection_timed": (_int, [_server, _int, _int, _int]),
    "free_server_struct": (None, [_server]),
    "new_frame": (_frame, []),
    "free_frame": (None, [_frame]),
    "receive_frame_blocking": (_int, [_int, _frame]),
    "is_socket_ready_toread": (_int, [_int, _int]),
    "send_error": (_int, [_int, _int]),
    "send_ack": (_int, [_int]),
    "send_data": (_int, [_int, _data]),
    "send_control": (_int, [_int, _int]),
    "send_simulation": (_int, [_int, _str]),
    "send_description_to_daemon": (_int, [_int, _str, _str]),
    # dataline.h
    "new_dataline": (_line, [_int, _str]),
    "init_dataline": (_int, [_line, _int]),
    "remove_deprecated_data": (None, [_line]),
    "free_dataline": (None, [_line]),
    "set_dataline_low_latency": (_int, [_line, _int]),
    "time_equals": (_int, [_dbl, _dbl]),
    "dataline_contains_data_at_time": (_int, [_line, _dbl]),
    "get_data_at_time": (_int, [_line, _dbl, _int, _data]),
    "format_dataline": (_int, [_ptr, _int, _line]),
    "get_data_at_time_or_control": (_int, [_line, _dbl, _int, _int, _data]),
    "set_dataline_capacity": (_int, [_line, _int]),
    "get_dataline_dropped": (_int, [_line, ctypes.POINTER(ctypes.c_int64), ctypes.POINTER(ctypes.c_int64)]),
    "get_dataline_stopped": (_int, [_line]),
    # control.h
    "new_controller": (_controller, []),
    "register_server": (_int, [_controller, _server]),
    "send_command_to_registred_servers": (None, [_controller, _int]),
    "term_controller": (None, [_controller]),
    "free_controller": (None, [_controller]),
    "step_controller": (None, [_controller]),
    # error.h
    "get_last_error": (_int, []),
    "init_get_last_error": (_int, []),
}


def _library_names() -> List[str]:
    if sys.platform == "win32":
        return ["quv.dll"]
    if sys.platform == "darwin":
        return ["libquv.dylib", "libquv.0.dylib"]
    return ["libquv.so", "libquv.so.0"]


def _prefix_directories() -> List[str]:
    """Where an installed library sits: under the prefix this package was installed into,
    then under the library's own default install prefix."""
    prefixes = [sys.prefix, sys.base_prefix]
    if sys.platform != "win32":
        prefixes.append("/usr/local")
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    directories: List[str] = []
    for prefix in prefixes:
        subdirectories = ["bin", "lib", ""] if sys.platform == "win32" else ["lib", "lib64"]
        if multiarch:
            subdirectories.append(os.path.join("lib", multiarch))
        for subdirectory in subdirectories:
            directory = os.path.join(prefix, subdirectory)
            if directory not in directories:
                directories.append(directory)
    return directories


def _declare(library: ctypes.CDLL) -> None:
    for name, (result, arguments) in _PROTOTYPES.items():
        function = getattr(library, name)
        function.restype = result
        function.argtypes = arguments


class Library:
    """The loaded shared library: its path, its functions and its exported data."""

    def __init__(self, handle: ctypes.CDLL, path: str) -> None:
        _declare(handle)
        self.path = path
        self.c = handle
        self.error_messages = tuple(
            (m or b"").decode("utf-8", "replace")
            for m in (_str * 2).in_dll(handle, "mc_error_msgs")
        )
        # Starts the socket layer (Winsock on Windows); a no-op elsewhere. Never stopped: the
        # records of a Python program may be released as late as the interpreter's exit.
        if handle.init_network() != 0:
            raise OSError("the library's socket layer did not start")


_lock = threading.Lock()
_loaded: Optional[Library] = None


def _open(path: str) -> Optional[ctypes.CDLL]:
    try:
        if sys.platform == "win32" and not os.path.isabs(path):
            # A bare name is searched as LoadLibrary does it, PATH included.
            return ctypes.CDLL(path, winmode=0)
        return ctypes.CDLL(path)
    except OSError:
        return None


def load_library(path: Optional[str] = None) -> Library:
    """Loads the shared library once for the process and returns it.

    The library is looked for, in order: at ``path`` when one is given, else at the path in
    the ``QUV_LIBRARY`` environment variable; in the ``lib`` directories of the installed
    prefix (this Python's prefix, then ``/usr/local``); on the system loader's path
    (``LD_LIBRARY_PATH``, the loader cache, ``PATH`` on Windows). An explicit path that cannot
    be loaded is an error of its own: nothing else is tried. Raises LibraryNotFoundError,
    which lists every place looked in, when no library loads, and ValueError when another
    library than ``path`` is loaded already.
    """
    global _loaded
    with _lock:
        explicit = path or os.environ.get("QUV_LIBRARY") or None
        if _loaded is not None:
            if path and os.path.realpath(path) != os.path.realpath(_loaded.path):
                raise ValueError(f"the library {_loaded.path} is loaded already, not {path}")
            return _loaded
        tried: List[str] = []
        if explicit:
            source = "the path given" if path else "QUV_LIBRARY"
            handle = _open(explicit)
            if handle is None:
                raise LibraryNotFoundError([f"{explicit} ({source})"])
            _loaded = Library(handle, explicit)
            return _loaded
        for directory in _prefix_directories():
            for name in _library_names():
                candidate = os.path.join(directory, name)
                tried.append(candidate)
                if os.path.exists(candidate) and (handle := _open(candidate)) is not None:
                    _loaded = Library(handle, candidate)
                    return _loaded
        found = ctypes.util.find_library("quv")
        for name in ([found] if found else []) + _library_names():
            tried.append(f"{name} (system loader path)")
            handle = _open(name)
            if handle is not None:
                _loaded = Library(handle, name)
                return _loaded
        raise LibraryNotFoundError(tried)


def lib() -> Library:
    """The loaded library, loading it on first use (see load_library)."""
    return _loaded if _loaded is not None else load_library()
