// Values as the runner carries them between components: every number of a record's types as
// a double (the integer types of a record, int32 at most, are held exactly), text as a
// string, and the wide integers that only in-process FMUs exchange (Int64, UInt32 and UInt64
// of FMI 3.0) exactly as int64 or uint64. The conversion rule that the scenario check applies
// to every connection lives here too, with the reading and writing of a record's slots. No
// state; any thread.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <variant>

#include "quv/data.h"

namespace quv::run {

// A Binary value of FMI 3.0: its bytes.
struct Bytes {
  std::string data;
  bool operator==(const Bytes &other) const { return data == other.data; }
};

using Value = std::variant<double, std::string, std::int64_t, std::uint64_t, Bytes>;

// *to = from, a number by the variant's assignment of a double (a comparison where *to holds
// one) rather than its general one (a visit, and a text's copy), which stays out of line: a
// step copies every connected value, and the loop that does is then small enough to inline.
void copy_other_value(const Value &from, Value *to);
inline void copy_value(const Value &from, Value *to) {
  if (const double *number = std::get_if<double>(&from))
    *to = *number;
  else
    copy_other_value(from, to);
}

// Value types beyond the record's, carried between in-process FMUs only; they follow the
// KVT_ codes of quv/data.h in the same numbering.
enum WideType { kTypeInt64 = 64, kTypeUInt32 = 65, kTypeUInt64 = 66, kTypeBinary = 67 };

// The type's name in messages: the record type's ("dreal"), or "int64", "uint32", "uint64",
// "binary".
std::string type_name(int type);
// A value as a number of each kind (text: 0); a double is cut toward zero for an integer.
double as_double(const Value &value);
std::int64_t as_int64(const Value &value);
std::uint64_t as_uint64(const Value &value);

// Whether a value of type `from` reaches type `to` without loss: integers go to a type whose
// range holds theirs (boolean 0 to 1 the narrowest), and to real or dreal when they hold at
// most 53 bits (not int64 or uint64), reals to reals, text to text only; the types without
// storage are carried by nothing.
bool converts_without_loss(int from, int to);
// Whether values of a type can be exchanged at all (a record type with storage that fits a
// frame, or a wide type).
bool is_exchangeable(int type);
// The value a type holds before anything is set: 0 (of the type's kind) or the empty text.
Value zero_value(int type);
// Reads slot `index` of a record; writes a value converted to the slot's type.
Value read_slot(const QuvData *record, int index);
void write_slot(QuvData *record, int index, const Value &value);
// Appends the value as one CSV field: numbers in their shortest exact form (integers in
// full), text quoted, bytes in hexadecimal (lower case, two digits a byte, not quoted). Once
// the line has the room, nothing is allocated (but for bytes).
void append_csv_field(std::string *line, const Value &value);
// The same for a number, without making a Value of it; inline, as a row takes one for every
// number it records.
inline void append_csv_number(std::string *line, double number) {
  char text[32];  // the longest shortest form of a double is 24 characters
  line->append(text, std::to_chars(text, text + sizeof text, number).ptr);
}
// The value as a command-line text (for quv-fmu --set): numbers shortest, text as it is,
// bytes in hexadecimal.
std::string format_plain(const Value &value);

}  // namespace quv::run
