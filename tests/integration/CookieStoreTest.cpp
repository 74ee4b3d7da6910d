// CookieStore: libcurl's cookie engine as filled by real HTTPS responses.
#include <gtest/gtest.h>

#include <algorithm>

#include "Platform/CookieStore.h"
#include "Platform/HttpClient.h"
#include "support/FakeRemoteServer.h"
#include "support/MainLoop.h"

namespace tolva {
namespace {

using test::FakeRemoteServer;
using test::ScriptedReply;

// server and store are declared before client, so both are built before it and destroyed after it;
// the client keeps a pointer to store, fills it from responses and sends from it.
class CookieStoreTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }

    // done lives on this frame and the callback captures it by reference, so fetch waits in the
    // main loop until the callback has run.
    void fetch(const std::string& path) {
        HttpRequest request;
        request.url = server.url(path);
        bool done = false;
        client.start(request, [&](const HttpResponse&, const std::optional<Error>& error) {
            EXPECT_FALSE(error) << (error ? error->toString() : "");
            done = true;
        });
        ASSERT_TRUE(test::runMainLoopUntil([&] { return done; }));
    }

    // The "Cookie" header of the last request the server got for `path`.
    std::string sentCookies(const std::string& path) {
        // Gives "" both when the path was never requested and when its last request carried no
        // Cookie header.
        const auto recorded = server.requestsTo(path);
        return recorded.empty() ? "" : recorded.back().header("Cookie").value_or("");
    }

    // Keeps the order the store returned, which the tests compare directly.
    static std::vector<std::string> names(const std::vector<Cookie>& cookies) {
        std::vector<std::string> result;
        for (const auto& c : cookies) result.push_back(c.name);
        return result;
    }

    FakeRemoteServer server;
    CookieStore store;
    HttpClient client{HttpClient::Options{FakeRemoteServer::caFile(), &store}};
};

TEST_F(CookieStoreTest, ListsCookiesInTheOrderTheStoreSendsThem) {
    ScriptedReply reply;
    // Set in this order: two, one, deep, longname, six.
    reply.headers = {{"Set-Cookie", "two=2; Path=/"},
                     {"Set-Cookie", "one=1; Path=/"},
                     {"Set-Cookie", "deep=3; Path=/api"},
                     {"Set-Cookie", "longname=4; Path=/"},
                     {"Set-Cookie", "six=6; Path=/"}};
    server.setReply("/set/", reply);
    server.setReply("/api/echo/", ScriptedReply::content(200, "{}"));
    fetch("/set/");

    const auto cookies = store.cookies();
    // Longer paths first, then longer names, then the newer cookie first.
    EXPECT_EQ(names(cookies), (std::vector<std::string>{"deep", "longname", "six", "one", "two"}));

    // /api/echo/ lies under /api, so deep is sent too and comes first, in the order cookies()
    // listed. /other lies outside /api, so deep is left out and the rest keep their order.
    fetch("/api/echo/");
    EXPECT_EQ(sentCookies("/api/echo/"), "deep=3; longname=4; six=6; one=1; two=2");
    server.setReply("/other", ScriptedReply::content(200, "{}"));
    fetch("/other");
    EXPECT_EQ(sentCookies("/other"), "longname=4; six=6; one=1; two=2");
}

TEST_F(CookieStoreTest, ReadsEveryFieldOfAStoredCookie) {
    ScriptedReply reply;
    reply.headers = {{"Set-Cookie", "session=abc; Path=/; Max-Age=3600; Secure; HttpOnly"},
                     {"Set-Cookie", "plain=xyz"}};
    server.setReply("/set/", reply);
    const auto before = std::chrono::system_clock::now();
    fetch("/set/");

    const auto cookies = store.cookies();
    ASSERT_EQ(cookies.size(), 2u);
    // The test does not rely on the order of the two cookies, so each is picked by name.
    const Cookie& session = cookies[0].name == "session" ? cookies[0] : cookies[1];
    const Cookie& plain = cookies[0].name == "session" ? cookies[1] : cookies[0];
    EXPECT_EQ(session.value, "abc");
    // With no Domain attribute, the cookie takes the host of the request.
    EXPECT_EQ(session.domain, "localhost");
    EXPECT_EQ(session.path, "/");
    EXPECT_TRUE(session.secure);
    EXPECT_TRUE(session.httpOnly);
    ASSERT_TRUE(session.expires);
    // Max-Age 3600 becomes an absolute time about one hour after `before`; the 59 to 61 minute
    // window allows for the request's duration.
    EXPECT_GT(*session.expires, before + std::chrono::minutes(59));
    EXPECT_LT(*session.expires, before + std::chrono::minutes(61));
    EXPECT_EQ(plain.value, "xyz");
    // Neither Max-Age nor Expires was given, so there is no expiry.
    EXPECT_FALSE(plain.expires) << "a session cookie";
    EXPECT_FALSE(plain.secure);
}

TEST_F(CookieStoreTest, PropertyListWithoutExpiresRestoresASessionCookie) {
    ScriptedReply reply;
    reply.headers = {{"Set-Cookie", "session=tok123; Path=/; Max-Age=3600; Secure; HttpOnly"}};
    server.setReply("/set/", reply);
    fetch("/set/");
    ASSERT_EQ(store.cookies().size(), 1u);
    const Cookie original = store.cookies()[0];

    // propertyList() includes "Expires" by default, and propertyList(false) leaves it out.
    const Json withExpires = original.propertyList();
    EXPECT_TRUE(withExpires.contains("Expires"));
    const Json properties = original.propertyList(false);
    EXPECT_FALSE(properties.contains("Expires"));
    EXPECT_EQ(properties["Name"], "session");
    EXPECT_EQ(properties["Value"], "tok123");
    EXPECT_EQ(properties["Domain"], "localhost");
    EXPECT_EQ(properties["Path"], "/");

    // As the keychain copy travels: JSON text and back.
    const Json reread = Json::parse(properties.dump(2), nullptr, false);
    const auto restored = Cookie::fromPropertyList(reread);
    ASSERT_TRUE(restored);
    EXPECT_FALSE(restored->expires);

    // Emptying the store first proves the cookie sent below comes only from the restored copy.
    store.deleteAllCookies();
    EXPECT_TRUE(store.isEmpty());
    ASSERT_TRUE(store.setCookie(*restored));
    const auto cookies = store.cookies();
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_EQ(cookies[0].value, "tok123");
    // Secure and HttpOnly survive the trip through the property list.
    EXPECT_TRUE(cookies[0].secure);
    EXPECT_TRUE(cookies[0].httpOnly);
    EXPECT_FALSE(cookies[0].expires);

    server.setReply("/echo/", ScriptedReply::content(200, "{}"));
    fetch("/echo/");
    // The request goes over HTTPS to the fake server, so the Secure cookie is sent.
    EXPECT_EQ(sentCookies("/echo/"), "session=tok123");

    // With "Expires" kept, the date comes back to the second.
    const auto dated = Cookie::fromPropertyList(withExpires);
    ASSERT_TRUE(dated && dated->expires && original.expires);
    // to_time_t keeps whole seconds, so only the sub-second part may differ.
    EXPECT_EQ(std::chrono::system_clock::to_time_t(*dated->expires),
              std::chrono::system_clock::to_time_t(*original.expires));
}

TEST(CookiePropertyList, RefusesWhatCannotBeACookie) {
    const Json good = {{"Name", "n"}, {"Value", "v"}, {"Domain", "example.com"}, {"Path", "/"}};
    ASSERT_TRUE(Cookie::fromPropertyList(good));
    struct Case {
        const char* name;
        Json properties;
    };
    // with copies the good list and replaces one key; without copies it and erases one key. Each
    // case differs from a valid cookie in a single way.
    auto with = [&](const char* key, Json value) {
        Json p = good;
        p[key] = std::move(value);
        return p;
    };
    auto without = [&](const char* key) {
        Json p = good;
        p.erase(key);
        return p;
    };
    const Case cases[] = {
        {"not an object", Json::array()},
        {"no name", without("Name")},
        {"no domain", without("Domain")},
        {"name not a text", with("Name", 5)},
        {"line break in the value", with("Value", "a\nlocalhost\tFALSE\t/\tFALSE\t0\tevil\t1")},
        {"tab in the name", with("Name", "a\tb")},
        {"semicolon in the value", with("Value", "a; evil=1")},
        {"expires not a date", with("Expires", "tomorrow")},
        {"relative path", with("Path", "api")},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(Cookie::fromPropertyList(c.properties)) << c.name;
    }
    // A missing Path is the one omission that is accepted: it defaults to "/".
    EXPECT_EQ(Cookie::fromPropertyList(without("Path"))->path, "/");
}

TEST_F(CookieStoreTest, DeletesOneCookieOrAll) {
    ScriptedReply reply;
    reply.headers = {{"Set-Cookie", "keep=1; Path=/"}, {"Set-Cookie", "drop=2; Path=/"}};
    server.setReply("/set/", reply);
    server.setReply("/echo/", ScriptedReply::content(200, "{}"));
    fetch("/set/");
    ASSERT_EQ(store.cookies().size(), 2u);

    const auto cookies = store.cookies();
    // deleteCookie takes a whole Cookie; the one named "drop" is picked, whatever its position.
    store.deleteCookie(cookies[0].name == "drop" ? cookies[0] : cookies[1]);
    EXPECT_EQ(names(store.cookies()), std::vector<std::string>{"keep"});
    fetch("/echo/");
    EXPECT_EQ(sentCookies("/echo/"), "keep=1");

    // The server sets it again: it is back.
    fetch("/set/");
    EXPECT_EQ(store.cookies().size(), 2u);

    store.deleteAllCookies();
    EXPECT_TRUE(store.cookies().empty());
    fetch("/echo/");
    // With no cookie left, no Cookie header is sent, and sentCookies reports "".
    EXPECT_EQ(sentCookies("/echo/"), "");
}

TEST_F(CookieStoreTest, ExpiredCookiesAreGone) {
    ScriptedReply reply;
    reply.headers = {{"Set-Cookie", "session=abc; Path=/"}};
    server.setReply("/set/", reply);
    ScriptedReply expire;
    // An Expires in 1970 is already past, so this response removes the session cookie.
    expire.headers = {{"Set-Cookie", "session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT"}};
    server.setReply("/expire/", expire);
    fetch("/set/");
    ASSERT_FALSE(store.isEmpty());
    fetch("/expire/");
    EXPECT_TRUE(store.isEmpty());

    Cookie old;
    old.name = "old";
    old.domain = "localhost";
    old.expires = std::chrono::system_clock::now() - std::chrono::hours(1);
    // A cookie that has already expired is not kept, so the store stays empty.
    store.setCookie(old);
    EXPECT_TRUE(store.isEmpty());
}

// Each value is "v-" plus the name, so a test can check that every value belongs to its name.
Cookie cookieFor(const char* name, const char* domain, const char* path, bool secure = false) {
    Cookie cookie;
    cookie.name = name;
    cookie.value = std::string("v-") + name;
    cookie.domain = domain;
    cookie.path = path;
    cookie.secure = secure;
    return cookie;
}

// A plain-HTTP request borrows the store's cookies that are not Secure and
// gives back only what its responses changed: a cookie removed from the
// store meanwhile (a logout) does not come back.
TEST(CookieLending, TakesBackOnlyWhatTheRequestChanged) {
    CookieStore store;
    for (const Cookie& cookie :
         {cookieFor("session", "example.org", "/", true), cookieFor("theme", "example.org", "/"),
          cookieFor("gone", "example.org", "/")}) {
        ASSERT_TRUE(store.setCookie(cookie));
    }
    auto sortedNames = [](const std::vector<Cookie>& cookies) {
        std::vector<std::string> result;
        for (const auto& c : cookies) result.push_back(c.name);
        std::sort(result.begin(), result.end());
        return result;
    };
    CURL* easy = curl_easy_init();
    ASSERT_TRUE(easy);
    // Only the cookies without Secure are lent; session stays behind.
    const std::vector<Cookie> lent = store.lendCookiesForPlainHttp(easy);
    EXPECT_EQ(sortedNames(lent), (std::vector<std::string>{"gone", "theme"}));

    // The responses set one cookie and expire another; the store drops a third.
    curl_easy_setopt(easy, CURLOPT_COOKIELIST, "example.org\tFALSE\t/\tFALSE\t0\tlang\ten");
    curl_easy_setopt(easy, CURLOPT_COOKIELIST, "example.org\tFALSE\t/\tFALSE\t1\tgone\tx");
    store.deleteCookie(cookieFor("theme", "example.org", "/"));
    // lang is new and comes back; gone expired on the handle; theme is unchanged on the handle but
    // was deleted from the store, so it stays deleted; session was never lent and remains.
    store.takeBackCookies(easy, lent);
    // Cleaned up only after takeBackCookies, which reads the handle's cookies.
    curl_easy_cleanup(easy);

    EXPECT_EQ(sortedNames(store.cookies()), (std::vector<std::string>{"lang", "session"}));
}

// The header for a URL is the one the engine itself sends there: the same
// cookies, in the same order, path by path.
TEST_F(CookieStoreTest, CookieHeaderForAURLIsTheOneTheEngineSends) {
    for (const Cookie& cookie :
         {cookieFor("session", "localhost", "/", true), cookieFor("root", "localhost", "/"),
          cookieFor("api", "localhost", "/api"), cookieFor("logout", "localhost", "/api/logout/"),
          cookieFor("apix", "localhost", "/apix"), cookieFor("elsewhere", "other.example", "/"),
          cookieFor("sub", ".sub.localhost", "/")}) {
        ASSERT_TRUE(store.setCookie(cookie)) << cookie.name;
    }
    // /apiary shares the /api prefix without a slash boundary, /api/logout and /api/logout/ differ
    // by one slash, and /apix/ lies under /apix only.
    for (const char* path : {"/api/logout/", "/api/logout", "/api/", "/api", "/apix/", "/apiary", "/"}) {
        SCOPED_TRACE(path);
        // Computed before the fetch, so the header reflects the store as it was when the request
        // was sent.
        const std::string expected = store.cookieHeaderForURL(server.url(path));
        fetch(path);
        EXPECT_EQ(expected, sentCookies(path));
        // Every request goes over HTTPS, so the Secure cookie is part of every header.
        EXPECT_NE(expected.find("session=v-session"), std::string::npos);
    }
}

TEST(CookieHeaderForURL, AdmitsByDomainPathAndScheme) {
    CookieStore store;
    for (const Cookie& cookie :
         {cookieFor("host", "example.org", "/"), cookieFor("domain", ".example.org", "/"),
          cookieFor("secure", "example.org", "/", true), cookieFor("api", "example.org", "/api/"),
          cookieFor("upper", "Example.ORG", "/")}) {
        ASSERT_TRUE(store.setCookie(cookie)) << cookie.name;
    }
    struct Case {
        const char* url;
        std::vector<std::string> names;
    };
    // Matching is traced case by case. Host case is ignored both in URLs and in stored domains.
    // Plain http drops "secure". a.example.org gets only the dot-prefixed domain cookie, and
    // "/api" is not under "/api/". A host that only ends in "example.org", a longer host, an ftp
    // URL and an unparsable text get nothing.
    const Case cases[] = {
        {"https://example.org/api/logout/", {"api", "host", "secure", "domain", "upper"}},
        {"https://EXAMPLE.org/", {"host", "secure", "domain", "upper"}},
        {"http://example.org/", {"host", "domain", "upper"}},
        {"https://a.example.org/api", {"domain"}},
        {"https://badexample.org/", {}},
        {"https://example.org.evil/", {}},
        {"ftp://example.org/", {}},
        {"not a url", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        std::vector<std::string> names;
        for (const CookiePair& pair : splitCookiePairs(store.cookieHeaderForURL(c.url))) {
            names.push_back(pair.name);
            EXPECT_EQ(pair.value, "v-" + pair.name);
        }
        // Both lists are sorted, since this test checks which cookies are sent, not their order.
        std::sort(names.begin(), names.end());
        std::vector<std::string> expected = c.names;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected);
    }
}

TEST(CookiePairs, SplitsAHeaderValueIntoNamesAndValues) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* header;
        Pairs pairs;
    };
    // Pieces split at ';' and are trimmed of spaces. Each piece splits at its first '=', so
    // "tok=en" stays whole. Empty pieces are skipped, "x=" keeps an empty value, and a piece
    // without '=' becomes a value with an empty name.
    const Case cases[] = {
        {"a=1; b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1;b=2;", {{"a", "1"}, {"b", "2"}}},
        {" session = tok=en ; ;x=", {{"session", "tok=en"}, {"x", ""}}},
        {"bare; a=1", {{"", "bare"}, {"a", "1"}}},
        {"", {}},
        {" ; ", {}},
    };
    for (const auto& c : cases) {
        Pairs pairs;
        for (const auto& pair : splitCookiePairs(c.header))
            pairs.emplace_back(pair.name, pair.value);
        EXPECT_EQ(pairs, c.pairs) << c.header;
    }
}

}  // namespace
}  // namespace tolva
