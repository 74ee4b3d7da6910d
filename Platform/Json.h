#pragma once
// The one JSON type of the program: keeps the key order of what it reads,
// finds keys in constant time on average (JsonObjectMap), and is read from
// outside text only through parseJson, which bounds the nesting.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "Platform/JsonObjectMap.h"

namespace tolva {

using Json = nlohmann::basic_json<JsonObjectMap>;

// The deepest nesting of arrays and objects that parseJson accepts. Writing,
// copying and comparing a Json value recurse once per level, so a deeper
// value could exhaust a thread's stack; no real row comes near this.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Reads one JSON value (a bare text, number, boolean or null included) from
// `text`, which may start with a UTF-8 byte order mark and may end in white
// space. Throws nothing. On success returns the value. On failure returns a
// discarded value (is_discarded()) and, when `error` is given, stores there
// the reader's message, which never quotes the text itself. Failures: not
// JSON (invalid UTF-8 included), anything but white space after the value,
// and arrays or objects nested deeper than kMaxJsonDepth. The check costs no
// recursion and stops reading at the first level too deep.
Json parseJson(std::string_view text, std::string* error = nullptr);

// Whether parseJson accepts `text`, found without building the value (and
// several times faster): the check of a large body that is then read piece
// by piece. Failures give the reader's message in `error`, as parseJson
// does. A text whose capacity() leaves kJsonTextPadding bytes after it is
// read in place; any other is copied once.
bool isJsonText(const std::string& text, std::string* error = nullptr);

// The room after a text that the fast JSON reader (simdjson) reads past its
// end; with less it copies the text first.
inline constexpr std::size_t kJsonTextPadding = 64;

// `text` without a UTF-8 byte order mark at its start (parseJson skips one).
std::string_view withoutByteOrderMark(std::string_view text);

}  // namespace tolva
