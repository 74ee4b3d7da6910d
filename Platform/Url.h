#pragma once
#include <optional>
#include <string>
#include <vector>

namespace tolva {

// An absolute URL, kept as its parts. `path` and `query` stay percent-encoded
// as received; the accessors below decode.
struct Url {
    std::string scheme;  // lower case
    std::string host;    // as written, IPv6 without brackets
    int port = -1;       // -1 when the URL names none
    std::string path;    // raw, "/" when empty
    bool hasQuery = false;
    std::string query;  // raw, without the "?"
    std::string fragment;

    // Parses "scheme://host[:port][/path][?query][#fragment]"; an IPv6 host
    // is written in brackets. Returns none for text that is not an absolute
    // URL of that shape (user information, white space or a bad port
    // included).
    static std::optional<Url> parse(const std::string& text);

    // Builds a URL from an origin and a request target ("/path?query").
    static Url fromOriginAndTarget(const std::string& scheme, const std::string& host, int port,
                                   const std::string& target);

    std::string absoluteString() const;
    // "scheme://host[:port]"
    std::string origin() const;
    // The path with percent escapes decoded ("+" stays a plus sign) and a
    // trailing slash dropped (the root stays "/"). A path whose escapes do
    // not decode is given as written, its bytes that are not UTF-8 written
    // as escapes: the result is always valid UTF-8.
    std::string decodedPath() const;
    // The decoded path's segments after the root; empty segments are skipped.
    std::vector<std::string> pathComponents() const;
    // The last of pathComponents(), or "/" for the root.
    std::string lastPathComponent() const;
};

// Decodes percent escapes (UTF-8); "+" is kept. Returns none when an escape
// is malformed or the decoded bytes are not valid UTF-8.
std::optional<std::string> percentDecode(const std::string& text);

}  // namespace tolva
