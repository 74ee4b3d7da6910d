#include "Platform/Url.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace tolva {

namespace {

// The first scheme character must also be a letter, which parse() checks on its own.
bool isSchemeChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Space, controls and DEL never appear in a URL as written.
bool hasForbiddenByte(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes at 0x80 and above pass, so raw UTF-8 in a path gets through.
        return byte <= 0x20 || byte == 0x7f;
    });
}

// Only the characters are checked, not the group structure; a zone suffix with '%' is refused.
bool isIPv6Literal(std::string_view text) {
    if (text.find(':') == std::string_view::npos) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
    });
}

// Empty text gives -1 (no port); none for anything but 0..65535.
std::optional<int> parsePort(std::string_view text) {
    if (text.empty()) return -1;
    // Capping the length at five digits keeps port below 100000, so the arithmetic cannot
    // overflow: "123456" fails here, while "65536" fails the range check below.
    if (text.size() > 5) return std::nullopt;
    int port = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port > 65535) return std::nullopt;
    return port;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The length of the well-formed UTF-8 sequence at `i`, or 0 when the bytes
// there are not one (overlong forms, surrogates and code points above
// U+10FFFF included).
size_t utf8SequenceLength(std::string_view text, size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length;
    unsigned min;
    unsigned codePoint;
    if (lead < 0x80) {
        return 1;
    } else if ((lead & 0xe0) == 0xc0) {
        length = 2, min = 0x80, codePoint = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3, min = 0x800, codePoint = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4, min = 0x10000, codePoint = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text gives 0 rather than reading past it; callers must
    // pass i < text.size().
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xc0) != 0x80) return 0;
        codePoint = (codePoint << 6) | (next & 0x3f);
    }
    // C0 80 decodes to 0, below min 0x80, so it is refused as overlong; F4 90 80 80 gives 0x110000
    // and is refused as too large.
    if (codePoint < min || codePoint > 0x10ffff) return 0;
    if (codePoint >= 0xd800 && codePoint <= 0xdfff) return 0;
    return length;
}

bool isValidUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const size_t length = utf8SequenceLength(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

// Bytes that are not UTF-8 become percent escapes, so the text stays valid
// UTF-8 (JSON writers refuse anything else).
std::string escapeInvalidUtf8(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t length = utf8SequenceLength(text, i);
        // The byte 0xFF becomes "%FF". Only that one byte is skipped, so a valid sequence right
        // after it is copied whole. A '%' already in the text passes through unchanged.
        if (length == 0) {
            const auto byte = static_cast<unsigned char>(text[i]);
            escaped += '%';
            escaped += kHex[byte >> 4];
            escaped += kHex[byte & 0x0f];
            ++i;
        } else {
            escaped.append(text.substr(i, length));
            i += length;
        }
    }
    return escaped;
}

// Splits "path?query#fragment" into the URL's parts.
void assignTarget(Url& url, std::string_view target) {
    // '#' is cut first, so a '?' inside the fragment stays there: "/a#b?c" gives path "/a" and
    // fragment "b?c".
    const auto hash = target.find('#');
    if (hash != std::string_view::npos) {
        url.fragment = std::string(target.substr(hash + 1));
        target = target.substr(0, hash);
    }
    const auto question = target.find('?');
    if (question != std::string_view::npos) {
        // "/p?" sets hasQuery with an empty query, so absoluteString() still writes the "?".
        url.hasQuery = true;
        url.query = std::string(target.substr(question + 1));
        target = target.substr(0, question);
    }
    url.path = target.empty() ? "/" : std::string(target);
}

std::string hostForUrl(const std::string& host) {
    return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

}  // namespace

std::optional<Url> Url::parse(const std::string& text) {
    if (text.empty() || hasForbiddenByte(text)) return std::nullopt;

    const auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0 ||
        !std::isalpha(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    if (!std::all_of(text.begin(), text.begin() + colon, isSchemeChar)) return std::nullopt;
    if (text.compare(colon + 1, 2, "//") != 0) return std::nullopt;

    Url url;
    url.scheme = text.substr(0, colon);
    std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

    // colon + 3 is within the text because the "//" check just passed.
    const std::string_view rest = std::string_view(text).substr(colon + 3);
    const auto authorityEnd = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authorityEnd);
    // User information is refused rather than carried along: nothing here
    // sends credentials in a URL, and "user@host" misleads whoever reads it.
    if (authority.find('@') != std::string_view::npos) return std::nullopt;

    std::string_view portText;
    // "[::1]:8080" gives host "::1" and port text "8080"; anything after ']' other than ':'
    // ("[::1]x") is refused.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view literal = authority.substr(1, close - 1);
        if (!isIPv6Literal(literal)) return std::nullopt;
        url.host = std::string(literal);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            portText = after.substr(1);
        }
    } else {
        // "a:b:c" gives host "a" and port text "b:c", which parsePort() refuses.
        const auto portColon = authority.find(':');
        url.host = std::string(authority.substr(0, portColon));
        if (portColon != std::string_view::npos) portText = authority.substr(portColon + 1);
        if (url.host.find_first_of("[]") != std::string::npos) return std::nullopt;
    }
    if (url.host.empty()) return std::nullopt;

    const auto port = parsePort(portText);
    if (!port) return std::nullopt;
    url.port = *port;

    assignTarget(url, authorityEnd == std::string_view::npos ? std::string_view()
                                                             : rest.substr(authorityEnd));
    return url;
}

Url Url::fromOriginAndTarget(const std::string& scheme, const std::string& host, int port,
                             const std::string& target) {
    Url url;
    url.scheme = scheme;
    std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    url.host = host;
    if (url.host.size() >= 2 && url.host.front() == '[' && url.host.back() == ']')
        url.host = url.host.substr(1, url.host.size() - 2);
    url.port = port;

    // A request target in absolute form ("http://host/path") carries the
    // path and query we want; the origin still comes from the connection.
    if (!target.empty() && target.front() != '/') {
        // Only path, query and fragment are taken; the parsed scheme, host and port are dropped.
        if (auto absolute = parse(target)) {
            url.path = absolute->path;
            url.hasQuery = absolute->hasQuery;
            url.query = absolute->query;
            url.fragment = absolute->fragment;
            return url;
        }
    }
    assignTarget(url, target);
    return url;
}

std::string Url::absoluteString() const {
    std::string text = origin() + path;
    if (hasQuery) text += "?" + query;
    if (!fragment.empty()) text += "#" + fragment;
    return text;
}

std::string Url::origin() const {
    std::string text = scheme + "://" + hostForUrl(host);
    if (port >= 0) text += ":" + std::to_string(port);
    return text;
}

std::string Url::decodedPath() const {
    // A path whose escapes do not decode is used as written rather than lost.
    auto decodedOrNone = percentDecode(path);
    // "/a%20b/" decodes to "/a b/" and ends up as "/a b". "/%ZZ" does not decode, and is kept as
    // "/%ZZ".
    std::string decoded = decodedOrNone ? std::move(*decodedOrNone) : escapeInvalidUtf8(path);
    if (decoded.empty()) return "/";
    // The size check keeps the root "/" as it is; "//" becomes "/".
    if (decoded.size() > 1 && decoded.back() == '/') decoded.pop_back();
    return decoded;
}

std::vector<std::string> Url::pathComponents() const {
    std::vector<std::string> components;
    const std::string decoded = decodedPath();
    size_t start = 0;
    // The bound is <= so the last segment, which has no slash after it, is read. "/a//b" gives
    // ["a", "b"] and "/" gives nothing.
    while (start <= decoded.size()) {
        auto slash = decoded.find('/', start);
        if (slash == std::string::npos) slash = decoded.size();
        if (slash > start) components.push_back(decoded.substr(start, slash - start));
        start = slash + 1;
    }
    return components;
}

std::string Url::lastPathComponent() const {
    auto components = pathComponents();
    return components.empty() ? "/" : components.back();
}

std::optional<std::string> percentDecode(const std::string& text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded.push_back(text[i]);
            continue;
        }
        // An escape needs two characters after the '%': a trailing "%4" or "%" gives none.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // "%2F" decodes to '/', so pathComponents() splits on it like a written slash.
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    // "%FF" decodes to the lone byte 0xFF, which is not UTF-8, so the whole decode fails.
    if (!isValidUtf8(decoded)) return std::nullopt;
    return decoded;
}

}  // namespace tolva
