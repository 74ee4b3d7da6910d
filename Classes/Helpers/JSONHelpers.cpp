#include "Classes/Helpers/JSONHelpers.h"

#include <exception>
#include <string>

#include "Platform/Logging.h"

namespace tolva {

namespace {

constexpr int kIndent = 2;
// Failure lines show only the start of the data: it may hold patient rows.
constexpr size_t kLoggedDataLength = 45;

// Strings that are not valid UTF-8 are written with U+FFFD in place of the
// bad bytes instead of failing the whole text. Returns none only for a
// value that cannot be written at all.
std::optional<std::string> write(const Json& value, int indent, std::string* error) {
    if (value.is_discarded()) {
        if (error) *error = "no value";
        return std::nullopt;
    }
    try {
        return value.dump(indent, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
}

std::string dataForLog(std::string_view text) {
    if (text.size() <= kLoggedDataLength) return logging::maskedBody(text);
    return fmt::format("{}... ({} bytes)", logging::MaskedBody{text.substr(0, kLoggedDataLength)},
                       text.size());
}

}  // namespace

std::optional<std::string> JSONStringRepresentation(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return write(value, -1, nullptr);
}

std::optional<std::string> JSONString(const Json& value) {
    std::string error;
    auto text = write(value, kIndent, &error);
    if (!text && !value.is_discarded())
        VLOG_SYSTEM("JSON Serialization of object {} failed due to error {}", value.type_name(),
                    error);
    return text;
}

std::optional<Json> objectFromJSONString(std::string_view text) {
    std::string error;
    Json value = parseJson(text, &error);
    if (value.is_object() || value.is_array()) return value;
    if (!value.is_discarded()) error = "the top level is neither an object nor an array";
    VLOG_SYSTEM("JSON Deserialization of data {} failed due to error {}", dataForLog(text), error);
    return std::nullopt;
}

std::optional<Json> parseJSONAllowingFragments(std::string_view text) {
    Json value = parseJson(text);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace tolva
