"""Typed, time-stamped data records, their value types and the port file.

A Record owns one library ``QuvData`` with its value buffers, so what Python sets is what
the library sends and what it received is what Python reads. Values are read and written
through the library's accessors by copying their storage bytes, never through arithmetic:
integers, doubles (bit for bit, NaN payloads and -0.0 included) and strings round-trip
exactly. The text form is the library's own (``format_data`` and ``read_data``).
"""

from __future__ import annotations

import ctypes
import enum
import os
from typing import Iterable, Iterator, List, Optional, Sequence, Tuple, Union

from ._library import lib
from ._resource import Resource
from .errors import QuvError

STRING_SIZE = 256
"""Storage of a string value: at most 255 bytes of UTF-8 text and a NUL."""

DATA_PAYLOAD_LIMIT = 256
"""The most payload bytes a data frame carries: a record with a string value (256 bytes of
storage after the 16 of time and validity) is too long to be sent."""

TIME_TOLERANCE = 1e-9
"""Two simulation times are the same when they differ by at most this much."""


class ValueType(enum.IntEnum):
    """The value-type codes of the library; the name is the one that type lists use."""

    EVENT = 0
    BOOLEAN = 1
    CHAR = 2
    INTEGER = 3
    SHORT = 4
    REAL = 5
    DREAL = 6
    COMPLEX = 7
    DCOMPLEX = 8
    STRING = 9
    UNDEFINED = 10

    @property
    def type_name(self) -> str:
        """The name of the type in a type list, e.g. ``"dreal"``: the library's."""
        return str(lib().c.convert_kvt_types_enum_to_string(int(self)).decode("ascii"))

    @property
    def size(self) -> int:
        """Storage bytes of one value (0 for the types without storage)."""
        return int(lib().c.sizeof_kvt_types(int(self)))

    @classmethod
    def from_name(cls, name: str) -> "ValueType":
        """The type of a type-list name; ValueError for a name that is none of them."""
        # The library's rule decides: a name is a type's when the library maps it to a code
        # whose name is this very text (every other text maps to undefined).
        code = cls(lib().c.convert_string_to_kvt_types_enum(
            name.encode("utf-8", "surrogateescape")))
        if code.type_name != name:
            _unknown(name)
        return code


def _unknown(name: str) -> ValueType:
    raise ValueError(
        f"{name!r} is not a value type (one of "
        + ", ".join(t.type_name for t in ValueType)
        + "; names are taken whole, blanks included)"
    )


TypeSpec = Union[str, Iterable[Union[str, int, ValueType]]]
"""A type list: ``"integer,dreal"``, or a sequence of names or codes."""

Value = Union[int, float, bool, str, None]

_INT_RANGES = {
    ValueType.EVENT: (ctypes.c_int32, -(2**31), 2**31 - 1),
    ValueType.INTEGER: (ctypes.c_int32, -(2**31), 2**31 - 1),
    ValueType.SHORT: (ctypes.c_int16, -(2**15), 2**15 - 1),
}


def parse_types(types: TypeSpec) -> Tuple[ValueType, ...]:
    """The value types of a type list."""
    if isinstance(types, str):
        names: Sequence[Union[str, int, ValueType]] = types.split(",")
    else:
        names = list(types)
    result = []
    for name in names:
        if isinstance(name, str):
            result.append(ValueType.from_name(name))
        else:
            result.append(ValueType(int(name)))
    return tuple(result)


def type_list(types: TypeSpec) -> str:
    """The type list as the library reads it, e.g. ``"integer,dreal"``."""
    return ",".join(t.type_name for t in parse_types(types))


def _release_data(pointer: "ctypes._Pointer[object]") -> None:
    lib().c.free_data(pointer, 1)


class Record(Resource):
    """A data record: values of fixed types, a simulation ``time`` and a ``validity``.

    ``Record("integer,dreal")`` or ``Record(["integer", "dreal"], time=0.5)``; values are
    read and set by index: ``record[1] = 3.5``. Python types by value type: event, integer
    and short are ``int`` (range-checked), boolean is ``bool`` (set from a bool or an int of
    16 bits), char a one-character ``str`` (a byte, taken as Latin-1), real and dreal
    ``float``, string a ``str`` of at most 255 UTF-8 bytes without NUL; complex, dcomplex and
    undefined hold no value and read as None.
    """

    _kind = "record"

    def __init__(
        self,
        types: TypeSpec,
        values: Optional[Iterable[Value]] = None,
        *,
        time: float = 0.0,
        validity: float = 0.0,
    ) -> None:
        self._types = parse_types(types)
        if not self._types:
            raise ValueError("a record needs at least one value type")
        self._type_list = ",".join(t.type_name for t in self._types)
        pointer = lib().c.new_data(len(self._types), self._type_list.encode(), 1)
        if not pointer:
            raise MemoryError("new_data could not make the record")
        super().__init__(pointer, _release_data)
        self.time = time
        self.validity = validity
        if values is not None:
            self.set_values(values)

    # --- shape --------------------------------------------------------------------------------

    @property
    def types(self) -> Tuple[ValueType, ...]:
        """The value types, in order."""
        return self._types

    @property
    def type_list(self) -> str:
        """The type list as a port file writes it, e.g. ``"integer,dreal"``."""
        return self._type_list

    def __len__(self) -> int:
        return len(self._types)

    # --- time and validity ----------------------------------------------------------------------

    @property
    def time(self) -> float:
        """Simulation time of the values."""
        return float(self._live().contents.time)

    @time.setter
    def time(self, value: float) -> None:
        self._live().contents.time = float(value)

    @property
    def validity(self) -> float:
        """Carried along with the values, never interpreted by the library."""
        return float(self._live().contents.validity)

    @validity.setter
    def validity(self, value: float) -> None:
        self._live().contents.validity = float(value)

    # --- values -----------------------------------------------------------------------------

    def _index(self, index: int) -> int:
        if not isinstance(index, int):
            raise TypeError(f"record indices are integers, not {type(index).__name__}")
        position = index + len(self._types) if index < 0 else index
        if not 0 <= position < len(self._types):
            raise IndexError(f"index {index} is outside a record of {len(self._types)} values")
        return position

    def __getitem__(self, index: int) -> Value:
        pointer = self._live()
        position = self._index(index)
        kind = self._types[position]
        c = lib().c
        if kind == ValueType.INTEGER:
            return int(c.get_integer(pointer, position))
        if kind in _INT_RANGES:
            storage = _INT_RANGES[kind][0]()
        elif kind == ValueType.BOOLEAN:
            storage = ctypes.c_int16()
        elif kind == ValueType.CHAR:
            storage = ctypes.c_ubyte()
        elif kind in (ValueType.REAL, ValueType.DREAL):
            storage = ctypes.c_double()
        elif kind == ValueType.STRING:
            text = ctypes.create_string_buffer(STRING_SIZE)
            c.get_value(text, pointer, position)
            raw = text.raw[: STRING_SIZE - 1]
            return raw.split(b"\0", 1)[0].decode("utf-8", "surrogateescape")
        else:
            return None
        c.get_value(ctypes.byref(storage), pointer, position)
        if kind == ValueType.BOOLEAN:
            return storage.value != 0
        if kind == ValueType.CHAR:
            return bytes([storage.value]).decode("latin-1")
        return storage.value

    def __setitem__(self, index: int, value: Value) -> None:
        pointer = self._live()
        position = self._index(index)
        kind = self._types[position]
        c = lib().c
        if kind in _INT_RANGES:
            storage_type, low, high = _INT_RANGES[kind]
            number = _whole(value, kind)
            if not low <= number <= high:
                raise OverflowError(f"{number} does not fit a {kind.type_name} ({low} to {high})")
            if kind == ValueType.INTEGER:
                c.set_integer(pointer, position, number)
                return
            storage: ctypes._SimpleCData = storage_type(number)  # type: ignore[name-defined]
        elif kind == ValueType.BOOLEAN:
            number = _whole(value, kind)
            if not -(2**15) <= number < 2**16:
                raise OverflowError(f"{number} does not fit a boolean (16 bits)")
            storage = ctypes.c_uint16(number & 0xFFFF)
        elif kind == ValueType.CHAR:
            storage = ctypes.c_ubyte(_byte(value))
        elif kind in (ValueType.REAL, ValueType.DREAL):
            if not isinstance(value, (int, float)) or isinstance(value, bool):
                raise TypeError(f"a {kind.type_name} value is a float, not {type(value).__name__}")
            storage = ctypes.c_double(value)
        elif kind == ValueType.STRING:
            text = ctypes.create_string_buffer(short_text_bytes(value), STRING_SIZE)
            c.set_value(pointer, position, text)
            return
        else:
            raise TypeError(f"a {kind.type_name} holds no value (index {position})")
        c.set_value(pointer, position, ctypes.byref(storage))

    def __iter__(self) -> Iterator[Value]:
        for index in range(len(self._types)):
            yield self[index]

    def values(self) -> List[Value]:
        """All values, in order."""
        return list(self)

    def set_values(self, values: Iterable[Value]) -> None:
        """Sets every value from an iterable of exactly len(self) values."""
        items = list(values)
        if len(items) != len(self._types):
            raise ValueError(f"{len(items)} values for a record of {len(self._types)}")
        for index, value in enumerate(items):
            if self._types[index].size > 0:
                self[index] = value

    # --- conversions ------------------------------------------------------------------------

    def to_text(self) -> str:
        """The one-line text form, ``[time, validity] (i)42 (d)3.500000000000000``.

        Fixed notation with 15 decimals for the doubles, as the library writes it."""
        pointer = self._live()
        # Two doubles of up to 317 characters each, and per value its tag and text.
        size = 720 + 340 * len(self._types)
        buffer = ctypes.create_string_buffer(size)
        if lib().c.format_data(buffer, size, pointer) == -1:
            raise QuvError("format_data could not write the record's text form")
        return buffer.value.decode("utf-8", "surrogateescape")

    def __str__(self) -> str:
        return self.to_text()

    def read_text(self, text: str) -> "Record":
        """Reads the input text form, ``"[time, validity] 42 3.5"`` (values without type
        tags, one blank apart), into this record, as the library's ``read_data`` does; a
        value that does not read becomes zero. Returns the record; ValueError when the text
        has no closing bracket or more values than the record."""
        pointer = self._live()
        data = text.encode("utf-8", "surrogateescape")
        if b"\0" in data:
            raise ValueError("the text holds a NUL character")
        if not lib().c.read_data(data, len(data), pointer):
            raise ValueError(f"read_data did not accept {text!r} for {self._type_list}")
        return self

    @classmethod
    def from_text(cls, types: TypeSpec, text: str) -> "Record":
        """A new record of these types, read from its input text form (see read_text)."""
        record = cls(types)
        try:
            return record.read_text(text)
        except BaseException:
            record.close()
            raise

    @property
    def payload_size(self) -> int:
        """Bytes of the record's data payload; at most DATA_PAYLOAD_LIMIT can be sent."""
        return len(self.to_payload())

    def to_payload(self) -> bytes:
        """The data payload of the record as a data frame carries it: time, validity, then
        the value bytes, little-endian and unaligned (of any length: see payload_size)."""
        pointer = self._live()
        # Room for the largest value of every type; the library says how much it used.
        size = 16 + STRING_SIZE * len(self._types)
        buffer = ctypes.create_string_buffer(size)
        written = lib().c.convert_values_to_buffer(pointer, buffer, size)
        if written < 0:
            raise QuvError("convert_values_to_buffer could not encode the record")
        return buffer.raw[:written]

    def read_payload(self, payload: bytes) -> "Record":
        """Fills time, validity and the values from a data payload; returns the record.
        ValueError when the payload is shorter than the record's values."""
        pointer = self._live()
        if lib().c.convert_buffer_to_values(payload, len(payload), pointer) < 0:
            raise ValueError(f"{len(payload)} payload bytes do not fill {self._type_list}")
        return self

    def copy(self) -> "Record":
        """A new record with the same types, time, validity and values."""
        other = Record(self._types)
        c = lib().c
        c.copy_data_value(other._live(), self._live())
        other.time = self.time
        other.validity = self.validity
        return other

    def __eq__(self, other: object) -> bool:
        """Same types, and time, validity and values equal byte for byte."""
        if not isinstance(other, Record):
            return NotImplemented
        return self._types == other._types and self.to_payload() == other.to_payload()

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        if self.closed:
            return f"<closed Record {self._type_list}>"
        return (
            f"Record({self._type_list!r}, {self.values()!r}, time={self.time!r}, "
            f"validity={self.validity!r})"
        )


def _whole(value: Value, kind: ValueType) -> int:
    if isinstance(value, bool):
        return int(value)
    if not isinstance(value, int):
        raise TypeError(f"a {kind.type_name} value is an int, not {type(value).__name__}")
    return value


def _byte(value: Value) -> int:
    if isinstance(value, str):
        if len(value) != 1:
            raise ValueError(f"a char value is one character, not {len(value)}")
        code = ord(value)
    elif isinstance(value, bytes):
        if len(value) != 1:
            raise ValueError(f"a char value is one byte, not {len(value)}")
        code = value[0]
    elif isinstance(value, int) and not isinstance(value, bool):
        code = value
    else:
        raise TypeError(f"a char value is a one-character str, not {type(value).__name__}")
    if not 0 <= code <= 255:
        raise ValueError(f"a char value is a byte (0 to 255); {code} is not")
    return code


def short_text_bytes(value: object, what: str = "a string value") -> bytes:
    """A text as a string value or a text frame holds it: UTF-8 (undecodable bytes read
    back as they came), at most 255 bytes, no NUL."""
    if not isinstance(value, str):
        raise TypeError(f"{what} is a str, not {type(value).__name__}")
    data = value.encode("utf-8", "surrogateescape")
    if b"\0" in data:
        raise ValueError(f"{what} cannot hold a NUL character")
    if len(data) > STRING_SIZE - 1:
        raise ValueError(f"{what} holds at most 255 bytes of UTF-8; this has {len(data)}")
    return data


class PortFileError(QuvError, ValueError):
    """The port file cannot be used as written; the text says why, with the file, the line
    and the key or name at fault (the library's check_configuration)."""


_REASON_SIZE = 512


def _library_reason(check: object, *arguments: object) -> Optional[str]:
    """Runs one of the library's checks; None when it passes, else its one-line reason."""
    reason = ctypes.create_string_buffer(_REASON_SIZE)
    if check(*arguments, reason, _REASON_SIZE):  # type: ignore[operator]
        return None
    return reason.value.decode("utf-8", "surrogateescape")


class PortFile:
    """A component's port configuration file, as the library reads it:
    ``in.number``, ``in.types``, ``out.number`` and ``out.types``, ``;`` comments.

    ``PortFile("thermostat.ports").input_record()`` makes the record the component receives.
    A file that the library's check refuses raises PortFileError with its reason: here when
    the file cannot be read whole, in input_record or output_record when only that side's
    count and type list disagree.
    """

    def __init__(self, path: Union[str, "os.PathLike[str]"]) -> None:
        self.path = os.fspath(path)
        encoded = self.path.encode("utf-8", "surrogateescape")
        c = lib().c
        reason = _library_reason(c.check_configuration, encoded)
        in_number, out_number = ctypes.c_int32(), ctypes.c_int32()
        # A line is read in pieces of 255 characters: no type list is longer.
        in_types = ctypes.create_string_buffer(512)
        out_types = ctypes.create_string_buffer(512)
        loaded = c.load_configuration(encoded, ctypes.byref(in_number), in_types,
                                      ctypes.byref(out_number), out_types)
        self.in_number: int = in_number.value
        self.out_number: int = out_number.value
        self.in_types: str = in_types.value.decode("utf-8", "surrogateescape")
        self.out_types: str = out_types.value.decode("utf-8", "surrogateescape")
        self._side_faults = {
            side: _library_reason(c.check_type_list, number, types.encode("utf-8",
                                                                           "surrogateescape"))
            for side, number, types in (("in", self.in_number, self.in_types),
                                        ("out", self.out_number, self.out_types))
        }
        # A fault of the whole file is raised now; one of a side's list when that side is made.
        if not loaded or (reason and not any(self._side_faults.values())):
            raise PortFileError(f"cannot use the port file {reason}")

    def input_record(self) -> Record:
        """A new record of the inputs (in.types); PortFileError when in.number does not count
        the names of in.types or a name is no value type."""
        return self._record(self.in_number, self.in_types, "in")

    def output_record(self) -> Record:
        """A new record of the outputs (out.types); see input_record."""
        return self._record(self.out_number, self.out_types, "out")

    def _record(self, number: int, types: str, side: str) -> Record:
        fault = self._side_faults[side]
        if fault:
            raise PortFileError(f"{self.path}: {side}.number={number} but {side}.types {fault}")
        return Record(types)

    def __repr__(self) -> str:
        return (
            f"PortFile({self.path!r}: in {self.in_number} {self.in_types!r}, "
            f"out {self.out_number} {self.out_types!r})"
        )
