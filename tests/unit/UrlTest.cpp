/*
 * Tests the Url type: parsing an absolute URL into scheme, host, port, path, query and fragment,
 * refusing text that is not one, writing a URL back out with absoluteString and origin, and
 * building one from an origin and request target. Also covers the decoded path with its
 * components, and percentDecode, which only yields valid UTF-8. The path cases set fields directly
 * instead of calling parse.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Platform/Url.h"

namespace tolva {
namespace {

// port is -1 when no port is written. hasQuery is kept apart from query so that "?" with nothing
// after it can be told from no "?" at all.
struct ParseCase {
    std::string text;
    std::string scheme;
    std::string host;
    int port;
    std::string path;
    bool hasQuery;
    std::string query;
    std::string fragment;
};

// The scheme is lower-cased while the host keeps its case, and brackets are removed from IPv6
// hosts. An empty path becomes "/" and an empty port reads as -1. The first "#" starts the
// fragment, so a later "?" belongs to it.
TEST(Url, ParsesAbsoluteUrls) {
    const std::vector<ParseCase> cases = {
        {"http://127.0.0.1:36869/api/form/patient?filter=a:1#top", "http", "127.0.0.1", 36869,
         "/api/form/patient", true, "filter=a:1", "top"},
        {"HTTPS://Example.com", "https", "Example.com", -1, "/", false, "", ""},
        {"http://[::1]:8080/x/", "http", "::1", 8080, "/x/", false, "", ""},
        {"http://[fe80::1:2]", "http", "fe80::1:2", -1, "/", false, "", ""},
        {"http://host?x=1&y", "http", "host", -1, "/", true, "x=1&y", ""},
        {"http://host/?", "http", "host", -1, "/", true, "", ""},
        {"http://host#frag", "http", "host", -1, "/", false, "", "frag"},
        {"http://host:/p%20q", "http", "host", -1, "/p%20q", false, "", ""},
        {"http://host:0/", "http", "host", 0, "/", false, "", ""},
        {"http://host/a?b#c?d", "http", "host", -1, "/a", true, "b", "c?d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = Url::parse(c.text);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->scheme, c.scheme);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->path, c.path);
        EXPECT_EQ(url->hasQuery, c.hasQuery);
        EXPECT_EQ(url->query, c.query);
        EXPECT_EQ(url->fragment, c.fragment);
    }
}

// Relative text, a missing "//", an empty host and a scheme that starts with a digit are refused.
// So are ports that are not digits or lie outside 0 to 65535, bad or unbracketed IPv6, user info,
// and raw spaces or control bytes.
TEST(Url, RefusesWhatIsNotAnAbsoluteUrl) {
    const std::vector<std::string> cases = {
        "",
        "/api/form/patient",
        "localhost:36869/api",
        "http:/host/",
        "http://",
        "http:///path",
        "http://:80/",
        "1http://host/",
        "ht tp://host/",
        "http://host:65536/",
        "http://host:8a/",
        "http://host:-1/",
        "http://[::1/",
        "http://[::1]x/",
        "http://[]/",
        "http://[zz::1]/",
        "http://::1/",
        "http://user:pw@host/",
        "http://host/a b",
        "http://host/a\nb",
    };
    for (const auto& text : cases) {
        EXPECT_FALSE(Url::parse(text).has_value()) << text;
    }
}

// These write back unchanged: a trailing "?" survives through hasQuery, and IPv6 hosts get their
// brackets again. origin leaves out the port when none was given.
TEST(Url, WritesItselfBack) {
    for (const std::string text : {"http://127.0.0.1:36869/api/x?y=1", "http://[::1]:36869/",
                                   "https://host/a?", "http://h/#f"}) {
        const auto url = Url::parse(text);
        ASSERT_TRUE(url.has_value()) << text;
        EXPECT_EQ(url->absoluteString(), text);
    }
    EXPECT_EQ(Url::parse("http://[::1]:36869/a")->origin(), "http://[::1]:36869");
    EXPECT_EQ(Url::parse("http://localhost/a")->origin(), "http://localhost");
}

// The scheme is lower-cased and a bracketed host is stored without its brackets. An empty target
// gives path "/" and no query.
TEST(Url, FromOriginAndTarget) {
    auto url = Url::fromOriginAndTarget("HTTP", "127.0.0.1", 36869, "/api/x?y=1");
    EXPECT_EQ(url.absoluteString(), "http://127.0.0.1:36869/api/x?y=1");

    url = Url::fromOriginAndTarget("http", "[::1]", 36869, "");
    EXPECT_EQ(url.host, "::1");
    EXPECT_EQ(url.path, "/");
    EXPECT_FALSE(url.hasQuery);
    EXPECT_EQ(url.absoluteString(), "http://[::1]:36869/");

    // Absolute-form target: path and query are taken, the origin is not.
    url = Url::fromOriginAndTarget("http", "localhost", 36869, "http://elsewhere:1/p?q=1");
    EXPECT_EQ(url.absoluteString(), "http://localhost:36869/p?q=1");
}

struct PathCase {
    std::string path;
    std::string decoded;
    std::vector<std::string> components;
    std::string last;
};

// decodedPath drops one trailing slash, except on the root. Components skip empty segments and are
// split after decoding, so "%2F" splits too, while "+" stays a plus. A path with escapes that fail
// to decode is used as written, and raw non-UTF-8 bytes come out as escapes.
TEST(Url, DecodesPathAndSplitsIt) {
    const std::vector<PathCase> cases = {
        {"/", "/", {}, "/"},
        {"", "/", {}, "/"},
        {"/api/form/patient/12/", "/api/form/patient/12", {"api", "form", "patient", "12"}, "12"},
        {"/api//form///", "/api//form//", {"api", "form"}, "form"},
        {"/api/form/J%C3%BCrgen",
         "/api/form/J\xC3\xBCrgen",
         {"api", "form", "J\xC3\xBCrgen"},
         "J\xC3\xBCrgen"},
        {"/a+b%20c", "/a+b c", {"a+b c"}, "a+b c"},
        {"/api/a%2Fb", "/api/a/b", {"api", "a", "b"}, "b"},
        {"/API/Form", "/API/Form", {"API", "Form"}, "Form"},
        // Escapes that do not decode: the path as written.
        {"/api/%zz/", "/api/%zz", {"api", "%zz"}, "%zz"},
        {"/api/%FF", "/api/%FF", {"api", "%FF"}, "%FF"},
        // Raw bytes that are not UTF-8 come out as escapes.
        {"/api/a\xFF"
         "b/\xC3\xBC",
         "/api/a%FFb/\xC3\xBC",
         {"api", "a%FFb", "\xC3\xBC"},
         "\xC3\xBC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The fields are set directly, without parse, so paths that parse would refuse, such as
        // raw 0xFF bytes, can still be tested.
        Url url;
        url.scheme = "http";
        url.host = "localhost";
        url.path = c.path;
        EXPECT_EQ(url.decodedPath(), c.decoded);
        EXPECT_EQ(url.pathComponents(), c.components);
        EXPECT_EQ(url.lastPathComponent(), c.last);
    }
}

// Hex digits of either case decode, and "+" is kept. Any "%" without two hex digits, or any result
// that is not valid UTF-8 (a cut, overlong, surrogate or out-of-range sequence), gives nullopt.
TEST(Url, PercentDecode) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"", ""},
        {"a%20b", "a b"},
        {"%41%4a%4A", "AJJ"},
        {"a+b", "a+b"},
        {"%25", "%"},
        {"%C3%BC", "\xC3\xBC"},
        {"%", std::nullopt},
        {"ab%4", std::nullopt},
        {"%G1", std::nullopt},
        {"%FF", std::nullopt},           // not UTF-8
        {"%C3", std::nullopt},           // truncated sequence
        {"%C0%AF", std::nullopt},        // overlong "/"
        {"%ED%A0%80", std::nullopt},     // surrogate
        {"%F4%90%80%80", std::nullopt},  // above U+10FFFF
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(percentDecode(text), expected) << text;
    }
}

}  // namespace
}  // namespace tolva
