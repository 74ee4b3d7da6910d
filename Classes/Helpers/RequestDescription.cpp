#include "Classes/Helpers/RequestDescription.h"

#include <string_view>

#include "Platform/Logging.h"

namespace tolva {

namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        const auto at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Each "filter" item is "key:value"; pieces after the second are dropped.
// An item without ":" (the empty item too) names no value and is skipped.
Json filterFromItems(const std::vector<std::string>& items) {
    Json filter = Json::object();
    for (const auto& item : items) {
        const auto pieces = split(item, ':');
        if (pieces.size() < 2) continue;
        filter[std::string(pieces[0])] = std::string(pieces[1]);
    }
    return filter;
}

}  // namespace

std::optional<Json> urlComponents(const Url& url) {
    const auto segments = url.pathComponents();
    if (segments.size() < 3) {
        VLOG_SYSTEM_VERBOSE("No path components to parse [{}]",
                            logging::maskedURL(url.absoluteString()));
        return std::nullopt;
    }

    Json description = Json::object();
    description["table"] = segments[1] + "-" + segments[2];
    if (isNumeric(segments.back())) description["id"] = segments.back();

    if (!url.hasQuery || url.query.empty()) return description;

    const QueryMap query = dictionaryFromQueryComponents(url.query);

    if (auto filter = query.find("filter"); filter != query.end() && !filter->second.empty())
        description["filter"] = filterFromItems(filter->second);

    for (const char* key : {"sort", "limit", "start", "end"}) {
        if (auto values = query.find(key); values != query.end())
            description[key] = Json(values->second);
    }

    if (segments.back() == "prefill") {
        for (const auto& [key, values] : query) {
            if (key == "filter" || key == "sort" || values.empty()) continue;
            Json& filter = description["filter"];
            if (!filter.is_object()) filter = Json::object();
            filter[key] = values.front();
        }
    }
    return description;
}

QueryMap dictionaryFromQueryComponents(const std::string& query) {
    QueryMap map;
    for (const auto piece : split(query, '&')) {
        const auto parts = split(piece, '=');
        if (parts.size() < 2) continue;
        // A piece whose escapes do not decode has no text to file: skipped.
        auto key = stringByDecodingURLFormat(std::string(parts[0]));
        auto value = stringByDecodingURLFormat(std::string(parts[1]));
        if (!key || !value) continue;
        map[*key].push_back(std::move(*value));
    }
    return map;
}

std::optional<std::string> stringByDecodingURLFormat(const std::string& text) {
    std::string spaced = text;
    for (char& c : spaced) {
        if (c == '+') c = ' ';
    }
    return percentDecode(spaced);
}

// Reads what a C-locale strtod would take as a decimal number, without its
// hexadecimal, "inf" and "nan" forms: [sign] digits [. digits] or
// [sign] . digits, then an optional exponent (e or E, [sign], digits).
// White space may surround the number.
bool isNumeric(const std::string& text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n && isSpace(text[i])) ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;

    size_t digits = 0;
    while (i < n && isDigit(text[i])) ++i, ++digits;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && isDigit(text[i])) ++i, ++digits;
    }
    if (digits == 0) return false;

    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        if (j < n && (text[j] == '+' || text[j] == '-')) ++j;
        const size_t exponentStart = j;
        while (j < n && isDigit(text[j])) ++j;
        // "1e" reads as 1 followed by a stray "e", which the end test refuses.
        if (j > exponentStart) i = j;
    }

    while (i < n && isSpace(text[i])) ++i;
    return i == n;
}

}  // namespace tolva
