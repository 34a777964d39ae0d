// The values of a system's files as the scenario's TOML writes them: numbers as XML Schema's
// xs:double and xs:int write them, booleans as xs:boolean, texts and bytes as TOML strings.
#pragma once

#include <optional>
#include <string>

namespace quv::run {

// An xs:double ("1.5", " -2E3 ", "INF", "NaN") as a TOML number that reads back the same
// double; nullopt when it is none.
std::optional<std::string> real_literal(const std::string &text);

// A parameter's value, its type named as ssv's elements are (Real, Integer, Boolean, String,
// Binary), as a TOML value; nullopt with the reason in `why` when the text is no value of
// the type or the type is one quv-run does not take (Enumeration).
std::optional<std::string> value_literal(const std::string &type, const std::string &text,
                                         std::string *why);

}  // namespace quv::run
