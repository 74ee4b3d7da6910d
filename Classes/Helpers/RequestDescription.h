#pragma once
// The request description of an API URL and its query helpers.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Json.h"
#include "Platform/Url.h"

namespace tolva {

// A decoded query key mapped to its decoded values, in query order.
using QueryMap = std::map<std::string, std::vector<std::string>>;

// The request description: "table", "id", "filter", "sort", "limit",
// "start", "end" as present. None when the path has fewer than three
// segments after the root ("No path components to parse [%@]" goes to the
// system log).
std::optional<Json> urlComponents(const Url& url);

QueryMap dictionaryFromQueryComponents(const std::string& query);

// "+" becomes a space, then percent escapes are decoded. None when an
// escape is malformed.
std::optional<std::string> stringByDecodingURLFormat(const std::string& text);

// Whether the whole text reads as one decimal number (leading white space
// and trailing white space allowed).
bool isNumeric(const std::string& text);

}  // namespace tolva
