#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Json.h"

namespace tolva {

// Compact JSON text; a text value is given back unchanged (unquoted).
// None when the value cannot be written (a discarded value). Both writers
// put U+FFFD in place of string bytes that are not UTF-8 instead of failing.
std::optional<std::string> JSONStringRepresentation(const Json& value);

// Indented JSON text. None (with a system-log line) when the value cannot be
// written.
std::optional<std::string> JSONString(const Json& value);

// The value of a JSON text whose top level is an object or an array; none
// (with a system-log line) otherwise, also for a text nested deeper than
// kMaxJsonDepth (parseJson).
std::optional<Json> objectFromJSONString(std::string_view text);

// Reads any JSON value, bare values at the top level included; none on error
// or nesting deeper than kMaxJsonDepth. Writes no log line.
std::optional<Json> parseJSONAllowingFragments(std::string_view text);

}  // namespace tolva
