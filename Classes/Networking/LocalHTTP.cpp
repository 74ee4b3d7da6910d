/*
 * Implements lookups over a request's headers and query, and the response's setters. Header names
 * match through equalsIgnoringCase: on a request the first match wins, and on a response an
 * existing entry is overwritten in place. Every setter marks the response touched; takeBody does
 * not.
 */
#include "Classes/Networking/LocalHTTP.h"

#include <algorithm>

#include "Platform/Text.h"

namespace tolva {

std::optional<std::string> LocalRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

size_t LocalRequest::headerCount(const std::string& name) const {
    return static_cast<size_t>(std::count_if(
        headers.begin(), headers.end(),
        [&name](const auto& header) { return equalsIgnoringCase(header.first, name); }));
}

std::optional<std::string> LocalRequest::param(const std::string& name) const {
    std::optional<std::string> found;
    // A URL without a query yields none for any name, the empty one included.
    if (!url.hasQuery) return found;
    const std::string& query = url.query;
    size_t start = 0;
    // The <= bound also visits the piece after a trailing "&". For "a=1&" the loop reads "a=1",
    // then an empty piece, then stops once start reaches 5.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string piece = query.substr(start, end - start);
        const size_t eq = piece.find('=');
        const std::string rawKey = eq == std::string::npos ? piece : piece.substr(0, eq);
        const std::string rawValue = eq == std::string::npos ? "" : piece.substr(eq + 1);
        // Empty pieces, as from "&&", are skipped. A piece without "=" is that key with an empty
        // raw value.
        if (!piece.empty()) {
            auto key = percentDecode(rawKey);
            if (key && *key == name) {
                // A value whose escapes fail to decode leaves any earlier match in place. A later
                // valid match overwrites, so "k=1&k=2" yields "2".
                if (auto value = percentDecode(rawValue)) found = *value;
            }
        }
        start = end + 1;
    }
    return found;
}

void LocalResponse::setStatus(int status) {
    status_ = status;
    touched_ = true;
}

void LocalResponse::setHeader(const std::string& name, const std::string& value) {
    touched_ = true;
    for (auto& header : headers_) {
        if (equalsIgnoringCase(header.first, name)) {
            header.second = value;
            return;
        }
    }
    headers_.emplace_back(name, value);
}

void LocalResponse::setBody(std::string body) {
    body_ = std::move(body);
    touched_ = true;
}

std::string LocalResponse::takeBody() {
    std::string body = std::move(body_);
    // Clearing after the move makes the body certainly empty, since a moved-from string is only
    // valid but unspecified.
    body_.clear();
    return body;
}

std::optional<std::string> LocalResponse::header(const std::string& name) const {
    for (const auto& [key, value] : headers_) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

}  // namespace tolva
