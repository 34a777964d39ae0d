// See ssp_values.h. Numbers are parsed with std::from_chars and written back with its
// shortest form that reads back the same, so a value reaches the FMU as the file wrote it.
#include "run/ssp_values.h"

#include <charconv>
#include <cstdint>
#include <sstream>
#include <system_error>

#include <toml++/toml.h>

namespace quv::run {
namespace {

// The text without the blanks XML Schema lets a value have around it.
std::string trimmed(const std::string &text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// "+x" as "x": from_chars takes no plus sign, XML Schema does.
std::string unsigned_plus(std::string text) {
  if (!text.empty() && text[0] == '+') text.erase(0, 1);
  return text;
}

template <typename Number>
std::optional<Number> parsed(const std::string &text) {
  Number value{};
  const char *end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, value);
  if (text.empty() || result.ec != std::errc() || result.ptr != end) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> real_literal(const std::string &text) {
  const std::string value = trimmed(text);
  if (value == "INF" || value == "+INF") return "inf";
  if (value == "-INF") return "-inf";
  if (value == "NaN") return "nan";
  // Digits only: from_chars would also take "inf" and "nan", which xs:double spells otherwise.
  if (value.find_first_not_of("+-.0123456789eE") != std::string::npos) return std::nullopt;
  const auto number = parsed<double>(unsigned_plus(value));
  if (!number) return std::nullopt;
  char digits[32];
  const auto written = std::to_chars(digits, digits + sizeof digits, *number);
  return std::string(digits, written.ptr);
}

std::optional<std::string> value_literal(const std::string &type, const std::string &text,
                                         std::string *why) {
  if (type == "Real") {
    if (auto literal = real_literal(text)) return literal;
    *why = "has no number as its value: '" + text + "'";
  } else if (type == "Integer") {
    if (const auto number = parsed<std::int32_t>(unsigned_plus(trimmed(text))))
      return std::to_string(*number);
    *why = "has no whole number from -2^31 to 2^31 - 1 as its value: '" + text + "'";
  } else if (type == "Boolean") {
    const std::string value = trimmed(text);
    if (value == "true" || value == "1") return "true";
    if (value == "false" || value == "0") return "false";
    *why = "has no boolean (true, false, 1 or 0) as its value: '" + text + "'";
  } else if (type == "String" || type == "Binary") {
    std::ostringstream out;
    out << toml::value<std::string>(type == "Binary" ? trimmed(text) : text);
    return out.str();
  } else if (type == "Enumeration") {
    *why =
        "is not supported: quv-run takes an enumeration's value as a number (give an "
        "ssv:Integer)";
  } else {
    *why = "is not supported: a parameter's value is a Real, Integer, Boolean, String or Binary";
  }
  return std::nullopt;
}

}  // namespace quv::run
