"""Records, their text form and port files, checked against the C programs' results and the
payload's byte layout."""

from __future__ import annotations

import math
import re
import struct
import subprocess

import pytest

import quvarion
from quvarion import PortFile, PortFileError, Record, ValueType
from conftest import EXAMPLES, c_program

# The values make_record (examples/make_record.c) gives each type.
SAMPLES = {"event": 7, "boolean": True, "char": "x", "integer": 42, "short": -2, "real": 2.0,
           "dreal": 1.5, "string": "hello", "complex": None, "dcomplex": None,
           "undefined": None}


def run_make_record(path: str) -> dict:
    out = subprocess.run([c_program("make_record"), path], capture_output=True, text=True,
                         check=True, timeout=30).stdout
    fields = dict(line.split(":", 1) for line in out.splitlines())
    return {key: value.strip() for key, value in fields.items()}


TYPE_LISTS = {
    "example": "integer,dreal,short,char",
    "every type with storage": "event,boolean,char,integer,short,real,dreal,string",
    "types without storage between": "integer,complex,dreal,dcomplex,undefined,boolean",
    "one string": "string",
}


@pytest.mark.parametrize("types", TYPE_LISTS.values(), ids=TYPE_LISTS.keys())
def test_record_from_a_port_file_matches_make_record(tmp_path, types):
    count = types.count(",") + 1
    path = tmp_path / "c.ports"
    path.write_text(f"; ports\nin.number=2\nin.types=integer,dreal\nout.number={count}\n"
                    f"out.types={types}\n")
    expected = run_make_record(str(path))

    ports = PortFile(path)
    assert f"{ports.in_number} ({ports.in_types})" == expected["inputs"]
    assert f"{ports.out_number} ({ports.out_types})" == expected["outputs"]
    with ports.output_record() as record:
        record.time, record.validity = 2.0, 0.5
        record.set_values(SAMPLES[name] for name in types.split(","))
        assert record.to_text() == expected["text"]
        payload = record.to_payload()
        assert len(payload) == record.payload_size
        if record.payload_size > quvarion.DATA_PAYLOAD_LIMIT:
            assert expected["payload"] == "more than 256 bytes, too long for a data frame"
        else:
            hex_bytes = " ".join(f"{byte:02X}" for byte in payload)
            assert f"{len(payload)} bytes: {hex_bytes}" == expected["payload"]


def test_payload_layout_is_little_endian_time_validity_then_values():
    record = Record("integer,dreal,short,char,boolean", [-5, 3.5, 300, "A", True],
                    time=0.25, validity=-1.0)
    assert record.to_payload() == struct.pack("<ddidhBh", 0.25, -1.0, -5, 3.5, 300, 65, 1)
    assert len(record.to_payload()) == 16 + 4 + 8 + 2 + 1 + 2


DOUBLES = [0.0, -0.0, 1.0 / 3.0, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
           -math.inf, math.inf, struct.unpack("<d", bytes.fromhex("0100000000f8ff7f"))[0]]


@pytest.mark.parametrize("value", DOUBLES, ids=[struct.pack("<d", v).hex() for v in DOUBLES])
def test_doubles_round_trip_bit_for_bit(value):
    record = Record("dreal,real", [value, value], time=value, validity=value)
    bits = struct.pack("<d", value)
    assert [struct.pack("<d", v) for v in record] == [bits, bits]
    assert struct.pack("<d", record.time) == bits and struct.pack("<d", record.validity) == bits
    with Record("dreal,real") as copy:
        copy.read_payload(record.to_payload())
        assert struct.pack("<d", copy[0]) == bits
        assert copy == record


INTEGERS = [("integer", -(2**31)), ("integer", 2**31 - 1), ("event", -(2**31)),
            ("short", -(2**15)), ("short", 2**15 - 1), ("char", "\xff"), ("char", "\x00")]


@pytest.mark.parametrize("kind,value", INTEGERS)
def test_whole_numbers_round_trip_at_their_limits(kind, value):
    record = Record(kind, [value])
    assert record[0] == value
    assert Record(kind).read_payload(record.to_payload())[0] == value


@pytest.mark.parametrize("kind,value,error", [
    ("integer", 2**31, OverflowError), ("short", -(2**15) - 1, OverflowError),
    ("integer", 1.5, TypeError), ("dreal", "1", TypeError), ("char", "ab", ValueError),
    ("char", "\u0100", ValueError), ("string", "x" * 256, ValueError),
    ("string", "a\0b", ValueError), ("complex", 1, TypeError), ("boolean", 2**16, OverflowError),
])
def test_values_that_do_not_fit_are_refused(kind, value, error):
    record = Record(kind)
    with pytest.raises(error):
        record[0] = value


STRINGS = ["", "x" * 255, "héllo wörld", "€" * 85, "tab\tand blank", "\udcff\udc80raw bytes"]


@pytest.mark.parametrize("text", STRINGS, ids=["empty", "255 bytes", "accents", "255 bytes of "
                                               "three-byte characters", "blanks", "not UTF-8"])
def test_strings_round_trip_exactly(text):
    record = Record("string,integer", [text, 9])
    assert record[0] == text
    assert Record("string,integer").read_payload(record.to_payload()).values() == [text, 9]


def test_boolean_reads_any_nonzero_as_true_and_keeps_its_bits_on_the_wire():
    record = Record("boolean", [2])
    assert record[0] is True
    assert record.to_payload()[16:] == b"\x02\x00"
    record[0] = False
    assert record[0] is False


def test_indexing_follows_python_and_refuses_what_is_outside():
    record = Record(["integer", ValueType.DREAL, 9], [1, 2.5, "s"])
    assert record[-1] == "s" and record[-3] == 1
    assert record.types == (ValueType.INTEGER, ValueType.DREAL, ValueType.STRING)
    assert record.type_list == "integer,dreal,string" and len(record) == 3
    with pytest.raises(IndexError):
        record[3]
    with pytest.raises(IndexError):
        record[-4] = 1
    with pytest.raises(ValueError, match="3 values for a record of 2"):
        Record("integer,dreal", [1, 2.0, 3])


@pytest.mark.parametrize("types", ["integer, dreal", "Integer", "float", ""])
def test_unknown_type_names_are_refused(types):
    with pytest.raises(ValueError, match="is not a value type"):
        Record(types)


TEXTS = [  # type list, text read, values expected
    ("integer,dreal", "[1.5, 2] 42 3.25", [42, 3.25]),
    ("integer,dreal", "[1.5, 2] x 3.25", [0, 3.25]),  # a value that does not read is zero
    ("string,char,short", "[0, 0] word Q -1", ["word", "Q", -1]),
    ("boolean,event", "[7,8] 1 -9", [True, -9]),
]


@pytest.mark.parametrize("types,text,values", TEXTS)
def test_text_form_is_read_as_the_library_reads_it(types, text, values):
    record = Record.from_text(types, text)
    assert record.values() == values
    assert record.time == float(re.match(r"\[([^,]+)", text).group(1))
    # The written form carries the same values back through its own tags.
    assert Record.from_text(types, re.sub(r"\(\w\)", "", record.to_text())) == record


@pytest.mark.parametrize("text", ["1.5, 2 42 3.25", "[0, 0] 1 2.0 3"],
                         ids=["no bracket", "more values than the record"])
def test_text_the_library_refuses_raises(text):
    with pytest.raises(ValueError, match="read_data did not accept"):
        Record.from_text("integer,dreal", text)


def test_text_form_is_the_library_format():
    record = Record("integer,dreal,string,boolean", [42, 3.5, "ok", False], time=0.1)
    assert str(record) == "[0.100000000000000, 0.000000000000000] (i)42 (d)3.500000000000000 " \
                          "ok (b)0"


def test_copy_and_equality_compare_bytes():
    record = Record("dreal,string", [math.nan, "a"], time=3.0, validity=1.0)
    copy = record.copy()
    assert copy == record and copy is not record  # NaN equal to itself: bytes compared
    copy[1] = "b"
    assert copy != record and record[1] == "a"
    assert Record("dreal,string") != Record("string,dreal")


def test_closed_record_refuses_use_and_closes_once():
    record = Record("integer", [1])
    record.close()
    record.close()
    assert record.closed and "closed" in repr(record)
    for use in (lambda: record[0], lambda: record.to_text(), lambda: setattr(record, "time", 1)):
        with pytest.raises(quvarion.ClosedError, match="this record is closed"):
            use()
    with Record("integer") as scoped:
        scoped[0] = 5
    assert scoped.closed


def test_port_files_of_the_example(tmp_path):
    ports = PortFile(f"{EXAMPLES}/thermostat.ports")
    assert (ports.in_number, ports.in_types, ports.out_number, ports.out_types) == (
        3, "integer,dreal,dreal", 2, "boolean,dreal")
    assert ports.input_record().types == (ValueType.INTEGER, ValueType.DREAL, ValueType.DREAL)
    crlf = tmp_path / "crlf.ports"
    crlf.write_bytes(b"in.number=1\r\nin.types=string\r\nout.number=1\r\nout.types=char\r\n")
    assert PortFile(crlf).output_record().types == (ValueType.CHAR,)


@pytest.mark.parametrize("text", [None, "in.number=1\nin.types=integer\nout.number=1\n"],
                         ids=["missing file", "no out.types"])
def test_unusable_port_files_raise(tmp_path, text):
    path = tmp_path / "bad.ports"
    if text is not None:
        path.write_text(text)
    with pytest.raises(PortFileError, match=f"cannot use the port file {path}"):
        PortFile(path)


GOOD = "in.number=2\nin.types=integer,dreal\nout.number=1\nout.types=boolean\n"

# A newcomer's mistakes, and the reason the library gives after the file's path.
MISTAKES = {
    "missing key": ("in.number=2\nin.types=integer,dreal\nout.number=1\n",
                    ": no out.types line"),
    "empty file": ("", ": the file is empty"),
    "blanks around a key": (GOOD.replace("in.number=", "in.number = "),
                            ":1: key 'in.number ' is ignored: write 'in.number' exactly"),
    "no final line feed": (GOOD[:-1],
                           ":4: the last line 'out.types=boolean' has no line feed"),
}

# Mistakes of one side's list: the file opens, that side's record is refused.
SIDE_MISTAKES = {
    "unknown type name": (GOOD.replace("integer,dreal", "integer,double"), "in",
                          "in.types names 'double', which is not a type"),
    "blank after a comma": (GOOD.replace("integer,dreal", "integer, dreal"), "in",
                            "in.types names ' dreal', which is not a type: blanks belong"),
    "count above the list": (GOOD.replace("out.number=1", "out.number=3"), "out",
                             "out.number=3 but out.types names 1 type"),
}


@pytest.mark.parametrize("text, reason", MISTAKES.values(), ids=MISTAKES.keys())
def test_port_file_mistakes_raise_the_librarys_reason(tmp_path, text, reason):
    path = tmp_path / "ports"
    path.write_text(text)
    with pytest.raises(PortFileError) as raised:
        PortFile(path)
    message = str(raised.value)
    assert message.startswith(f"cannot use the port file {path}{reason}")
    assert "\n" not in message


@pytest.mark.parametrize("text, side, reason", SIDE_MISTAKES.values(), ids=SIDE_MISTAKES.keys())
def test_port_file_side_mistakes_raise_when_that_side_is_made(tmp_path, text, side, reason):
    path = tmp_path / "ports"
    path.write_text(text)
    ports = PortFile(path)
    wrong, right = ((ports.input_record, ports.output_record) if side == "in"
                    else (ports.output_record, ports.input_record))
    with right() as record:
        assert len(record) > 0
    with pytest.raises(PortFileError, match=re.escape(f"{path}: {side}.number=")) as raised:
        wrong()
    assert reason in str(raised.value)


def test_port_file_whose_count_disagrees_with_its_types(tmp_path):
    path = tmp_path / "count.ports"
    path.write_text("in.number=3\nin.types=integer,dreal\nout.number=1\nout.types=dreal\n")
    ports = PortFile(path)
    assert ports.output_record().types == (ValueType.DREAL,)
    with pytest.raises(PortFileError, match="in.number=3 but in.types names 2 types"):
        ports.input_record()


def test_value_types_match_the_library():
    sizes = {"event": 4, "boolean": 2, "char": 1, "integer": 4, "short": 2, "real": 8,
             "dreal": 8, "complex": 0, "dcomplex": 0, "string": 256, "undefined": 0}
    assert {t.type_name: t.size for t in ValueType} == sizes
    assert quvarion.time_equals(1.0, 1.0 + 1e-10) and not quvarion.time_equals(1.0, 1.0 + 1e-8)
