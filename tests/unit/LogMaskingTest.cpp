// What log lines show of headers, URLs and bodies: secrets masked, the rest
// as is.
#include <gtest/gtest.h>

#include <string>

#include "Platform/Logging.h"

namespace tolva {
namespace {

// Each case passes a header name and value to maskedHeaderValue, and the name alone decides. A
// secret's name as a whole word, in any case, masks the value. As the cases show, "XOtp" and
// "X-User-PIN" count as holding such a word, while "X-Spin", "X-Option" and "Upwards" only hold
// its letters and keep their values.
TEST(LogMasking, HeaderValuesWhoseNameNamesASecretAreMasked) {
    struct Case {
        const char* name;
        const char* value;
        const char* logged;
    };
    // Set-Cookie is masked whole although it holds name=value text, unlike Cookie.
    // Proxy-Authorization with a single word loses that word.
    const Case cases[] = {
        {"X-Auth-Token", "abc123", "<masked>"},
        {"X-CSRFToken", "abc123", "<masked>"},
        {"x-csrf-token", "abc123", "<masked>"},
        {"X-Api-Key", "abc123", "<masked>"},
        {"X-Client-Secret", "abc123", "<masked>"},
        {"X-Session-Id", "abc123", "<masked>"},
        {"X-PASSWORD", "abc123", "<masked>"},
        {"Set-Cookie", "sessionid=abc123; Path=/", "<masked>"},
        // Cookie names and the authorisation scheme stay readable.
        {"Cookie", "sessionid=abc123; csrftoken=def456", "sessionid=<masked>; csrftoken=<masked>"},
        {"Cookie", "bare", "<masked>"},
        {"Authorization", "Bearer abc123", "Bearer <masked>"},
        {"Proxy-Authorization", "abc123", "<masked>"},
        {"X-Otp", "123456", "<masked>"},
        {"X-Pin", "1234", "<masked>"},
        {"X-Credential", "abc123", "<masked>"},
        {"X-Amz-Credentials", "abc123", "<masked>"},
        {"X-Signature", "abc123", "<masked>"},
        {"X-Hub-Sig", "abc123", "<masked>"},
        {"XOtp", "123456", "<masked>"},
        {"X-User-PIN", "1234", "<masked>"},
        {"Accept", "application/json", "application/json"},
        {"X-Trace", "t-1", "t-1"},
        {"Velmo-proxy-bypass", "true", "true"},
        // Whole words only: these merely hold the letters.
        {"X-Pinned-Version", "3", "3"},
        {"X-Spin", "up", "up"},
        {"X-Option", "a", "a"},
        {"X-Signal", "b", "b"},
        {"Upwards", "c", "c"},
    };
    // The header name labels a failure. The two Cookie cases share one, so only their values in
    // the failure output tell them apart.
    for (const auto& c : cases) {
        EXPECT_EQ(logging::maskedHeaderValue(c.name, c.value), c.logged) << c.name;
    }
}

// maskedURL works only on the part between "?" and "#". It splits that part at "&" and decodes
// each key before comparing it with the names of secrets. A matching key's value becomes
// "<masked>", while the key keeps its encoded spelling. Names match whole, so "pinned", "sigma"
// and "pwdx" stay. A matching key with an empty value, such as "session%5Fid=", still gets the
// marker.
TEST(LogMasking, QueryValuesWhoseKeyNamesASecretAreMasked) {
    struct Case {
        const char* url;
        const char* logged;
    };
    const Case cases[] = {
        {"http://localhost:1/api/a", "http://localhost:1/api/a"},
        {"http://localhost:1/api/a?", "http://localhost:1/api/a?"},
        {"http://localhost:1/api/a?id=1&sort=name", "http://localhost:1/api/a?id=1&sort=name"},
        {"http://localhost:1/api/a?user=zoe&password=pw&x=1",
         "http://localhost:1/api/a?user=zoe&password=<masked>&x=1"},
        {"https://h/x?access_token=t&csrfmiddlewaretoken=c&API_KEY=k",
         "https://h/x?access_token=<masked>&csrfmiddlewaretoken=<masked>&API_KEY=<masked>"},
        // The key is read decoded; the value masked whatever it holds.
        {"https://h/x?pass%77ord=a%26b&session%5Fid=",
         "https://h/x?pass%77ord=<masked>&session%5Fid=<masked>"},
        {"https://h/x?pwd=a&pw=b&sig=c&userPin=d&otp_code=e&pass=f",
         "https://h/x?pwd=<masked>&pw=<masked>&sig=<masked>&userPin=<masked>&otp_code=<masked>"
         "&pass=<masked>"},
        {"https://h/x?pinned=1&spinner=2&sigma=3&compass=4&pwdx=5",
         "https://h/x?pinned=1&spinner=2&sigma=3&compass=4&pwdx=5"},
        // Empty pieces and pieces without "=" stay; the fragment is no query.
        {"https://h/x?&token&a=1&&secret=s#token=frag",
         "https://h/x?&token&a=1&&secret=<masked>#token=frag"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(logging::maskedURL(c.url), c.logged) << c.url;
    }
}

// maskedBody replaces the value of any key that names a secret, whatever its kind. A string keeps
// its quotes, and a number, literal, object or list becomes a bare "<masked>". Keys are compared
// after their escapes are decoded. JSON held inside a string is masked in place with its escapes
// kept. All text outside secret values, spacing included, is copied as it is, and text that is not
// JSON passes through unchanged.
TEST(LogMasking, BodiesShowTheirSecretsMaskedAndTheRestAsItIs) {
    struct Case {
        const char* name;
        std::string body;
        std::string logged;
    };
    // The cut cases show how an unfinished value ends. A cut string still gets its closing quote,
    // and a cut object under a secret key ends at the marker. A name whose value has not begun is
    // left as it is.
    const Case cases[] = {
        {"a form row", R"({"id": 7, "name": "Ann", "password": "hunter2", "pinned": true})",
         R"({"id": 7, "name": "Ann", "password": "<masked>", "pinned": true})"},
        {"every kind of value",
         R"({"token":"t","pin":1234,"otp":null,"sig":true,"credentials":{"user":"u","pw":"p"},)"
         R"("session":["a","b"],"api_key" : "k"})",
         R"({"token":"<masked>","pin":<masked>,"otp":<masked>,"sig":<masked>,)"
         R"("credentials":<masked>,"session":<masked>,"api_key" : "<masked>"})"},
        {"nested and in lists", R"([{"user": {"name": "zoe", "pwd": "x"}}, {"X-Signature": "s"}])",
         R"([{"user": {"name": "zoe", "pwd": "<masked>"}}, {"X-Signature": "<masked>"}])"},
        {"escaped names, and JSON quoted in a text",
         R"({"pass\u0077ord": "a\"b", "X-\u004ftp": 5, "note": "say \"token\": 1, \"a\": 2"})",
         R"({"pass\u0077ord": "<masked>", "X-\u004ftp": <masked>, )"
         R"("note": "say \"token\": <masked>, \"a\": 2"})"},
        {"a row's unsynced_data holding JSON text",
         R"({"id": 1, "unsynced_data": "{\"name\": \"Ann\", \"password\": \"hunter2\"}"})",
         R"({"id": 1, "unsynced_data": "{\"name\": \"Ann\", \"password\": \"<masked>\"}"})"},
        {"a preview cut inside a secret", R"({"id": 1, "token": "abcdef)",
         R"({"id": 1, "token": "<masked>")"},
        {"a preview cut inside a masked object", R"({"credentials": {"user": "u", "pw": "p)",
         R"({"credentials": <masked>)"},
        {"a preview cut after the name", R"({"id": 1, "token": )", R"({"id": 1, "token": )"},
        {"a preview cut inside held JSON", R"({"unsynced_data": "{\"token\": \"abc)",
         R"({"unsynced_data": "{\"token\": \"<masked>\")"},
        {"no secrets", R"({"id": 1, "pinned": "token", "values": ["password", 2]})",
         R"({"id": 1, "pinned": "token", "values": ["password", 2]})"},
        {"not JSON", "<html><b title=\"token\">password: x</b></html>",
         "<html><b title=\"token\">password: x</b></html>"},
        {"empty", "", ""},
        {"a lone quote", "\"", "\""},
    };
    // The format check wraps the result in brackets, so any text that MaskedBody added before or
    // after the masked body would show in the comparison.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(logging::maskedBody(c.body), c.logged);
        // As a log call's argument it formats the same.
        EXPECT_EQ(fmt::format("[{}]", logging::MaskedBody{c.body}), "[" + c.logged + "]");
        // A sink masks what its caller masked already: nothing changes.
        EXPECT_EQ(logging::maskedBody(c.logged), c.logged);
    }
}

// name=value pairs (form bodies, the page's messages, any free text) are
// masked by the names that mask JSON entries, in JSON texts too.
TEST(LogMasking, NameValuePairsAreMaskedByTheNamesOfSecrets) {
    struct Case {
        const char* name;
        std::string text;
        std::string logged;
    };
    // Outside JSON, a name is read decoded up to "=", and its value runs to "&", whitespace or the
    // end. A quoted value keeps its quotes around the marker, and an empty value still becomes
    // "<masked>". An empty name, or a name of no secret, leaves the pair alone, so "=y",
    // "note=a=b" and "a==b" stay. In free text, the ";" after a value goes with it: "session=abc;
    // left" gives "session=<masked> left".
    const Case cases[] = {
        {"a form body", "user=ann&password=SECRETFORM22&pin=SECRETFORM23&pinned=1",
         "user=ann&password=<masked>&pin=<masked>&pinned=1"},
        {"escaped names and values, and empty ones",
         "pass%77ord=a%26b+c&X-Otp=&csrf_token=t%3D&user%5Bpwd%5D=x&=y&note=a=b",
         "pass%77ord=<masked>&X-Otp=<masked>&csrf_token=<masked>&user%5Bpwd%5D=<masked>"
         "&=y&note=a=b"},
        {"free text", "login failed pin=SECRETMSG25 for\tuserPin=4711\nsession=abc; left",
         "login failed pin=<masked> for\tuserPin=<masked>\nsession=<masked> left"},
        {"a page message", R"({"password":"SECRETMSG24"} pin=SECRETMSG25)",
         R"({"password":"<masked>"} pin=<masked>)"},
        {"a quoted value", R"(pin="12 34" and token= "x y")",
         R"(pin="<masked>" and token=<masked> "x y")"},
        {"in a JSON text", R"({"note": "sent pin=4711 and \"pwd=ab\"", "q": "a=1&otp=2"})",
         R"({"note": "sent pin=<masked> and \"pwd=<masked>\"", "q": "a=1&otp=<masked>"})"},
        {"in JSON held in a text", R"({"unsynced_data": "{\"form\": \"pin=1&a=2\"}"})",
         R"({"unsynced_data": "{\"form\": \"pin=<masked>&a=2\"}"})"},
        {"cut inside the value", "a=1&password=hunt", "a=1&password=<masked>"},
        {"no secrets", "spin=1&pinned=2&a==b&sigma=x&key", "spin=1&pinned=2&a==b&sigma=x&key"},
        // A value that is masked already stays, brackets and all; anything
        // more in it is masked.
        {"masked already", "[Content:pin=<masked>] pin=<masked>x",
         "[Content:pin=<masked>] pin=<masked>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(logging::maskedBody(c.text), c.logged);
        // Formatting MaskedBody with a bare "{}" must give exactly maskedBody's text, with nothing
        // added around it.
        EXPECT_EQ(fmt::format("{}", logging::MaskedBody{c.text}), c.logged);
        // Masking its own output changes nothing. In the "masked already" case, an existing
        // "<masked>" is kept as it is, while "pin=<masked>x" loses the trailing "x" to a fresh
        // marker.
        EXPECT_EQ(logging::maskedBody(c.logged), c.logged);
    }
}

}  // namespace
}  // namespace tolva
