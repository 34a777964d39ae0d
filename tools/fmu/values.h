// Values between texts, records and the FMU: a --set text or a start attribute parsed for a
// variable's FMI type, and a record's value moved to or from a Value. Pure functions.
#pragma once

#include <string>

#include "fmu_binding.h"
#include "model_description.h"
#include "quv/data.h"

namespace quv::fmu {

// Parses text for the variable's type: a number for the float types, a whole number within
// the type's range for the integer types and enumerations, true/false/1/0 for Boolean, any
// text for String, hexadecimal digits for Binary (two a byte, into text). False with the
// reason in error; Clock values are refused.
bool parse_value(const Variable &variable, const std::string &text, Value *value,
                 std::string *error);

// Why the variable cannot be set after instantiation, before initialisation; "" when it can:
// parameters and inputs, and any other variable that is not constant, not calculated (a
// calculated parameter, the independent variable, initial = "calculated") and has a start
// value (a state's start with its initial "exact" or "approx").
std::string why_not_settable(const Variable &variable);

// Bytes from hexadecimal digits, two a byte ("00ff"), and back (lower case).
bool bytes_from_hex(const std::string &text, std::string *bytes);
std::string hex_from_bytes(const std::string &bytes);

// The value at index of a record made from type_list() of the variables, for the variable
// it carries (a UInt64 is read into and written from the natural field).
Value value_from_record(const QuvData *record, int index, const Variable &variable);
void value_to_record(const Value &value, QuvData *record, int index, const Variable &variable);

}  // namespace quv::fmu
