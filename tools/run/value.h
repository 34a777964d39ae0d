// Values as the runner carries them between components: every number as a double (the
// integer types of a record, int32 at most, are held exactly) and text as a string. The
// conversion rule that the scenario check applies to every connection lives here too, with
// the reading and writing of a record's slots. No state; any thread.
#pragma once

#include <string>
#include <variant>

#include "quv/data.h"

namespace quv::run {

using Value = std::variant<double, std::string>;

// Whether a value of type `from` reaches type `to` without loss: numbers widen (boolean,
// char, short, integer or event, then real or dreal), text goes to text only, and the types
// without storage are carried by nothing.
bool converts_without_loss(int from, int to);
// Whether values of a type can be exchanged at all (it has storage that fits a frame).
bool is_exchangeable(int type);
// The value a type holds before anything is set: 0 or the empty text.
Value zero_value(int type);
// Reads slot `index` of a record; writes a value converted to the slot's type.
Value read_slot(const QuvData *record, int index);
void write_slot(QuvData *record, int index, const Value &value);
// Appends the value as one CSV field: numbers in their shortest exact form, text quoted. Once
// the line has the room, nothing is allocated.
void append_csv_field(std::string *line, const Value &value);
// The value as a command-line text (for quv-fmu --set): numbers shortest, text as it is.
std::string format_plain(const Value &value);

}  // namespace quv::run
