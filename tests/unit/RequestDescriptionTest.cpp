/*
 * Checks the helpers that describe a local API request as JSON, along with the query, decoding and
 * number helpers they rest on. Each case builds a URL on one fixed origin, hands it to
 * urlComponents and compares the result with JSON that is parsed from text. Query strings go
 * through dictionaryFromQueryComponents, single pieces through stringByDecodingURLFormat, and id
 * candidates through isNumeric. Only the short-path test shares state, a verbose console, and it
 * reads the captured stderr right after each call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Classes/Helpers/RequestDescription.h"
#include "support/TestLogging.h"

namespace tolva {
namespace {

// Every target gets the same scheme, host and port, so only the target varies between cases;
// NoneBelowThreeSegments expects this same origin in its log text.
Url localUrl(const std::string& target) {
    return Url::fromOriginAndTarget("http", "127.0.0.1", 36869, target);
}

// Key order carries no meaning in the description.
nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(value.dump()); }

// The expected text is parsed before comparison, so its spacing and line breaks, as in the long
// filter case, do not matter.
struct DescriptionCase {
    std::string target;
    std::string expected;  // JSON text
};

// As the cases show, the table is the second and third path segments joined by "-". The id is the
// last segment, and only when it is numeric. A filter item keeps only the text between its first
// and second colon, so "time:10:30" gives "10", and a later item replaces an earlier one with the
// same key. sort, limit, start and end stay lists in their order, while page is dropped. After a
// last segment "prefill", plain keys such as args and limit also enter filter with their first
// value.
TEST(RequestDescription, DescribesApiUrls) {
    const std::vector<DescriptionCase> cases = {
        {"/api/form/patient", R"({"table":"form-patient"})"},
        {"/api/form/patient/12/", R"({"table":"form-patient","id":"12"})"},
        {"/api/form/patient/12/history", R"({"table":"form-patient"})"},
        {"/api/form/patient/1.5", R"({"table":"form-patient","id":"1.5"})"},
        {"/api/unsynced/form/patient/42", R"({"table":"unsynced-form","id":"42"})"},
        {"/api/form/pa%74ient", R"({"table":"form-patient"})"},
        {"/api/form/patient?", R"({"table":"form-patient"})"},
        {"/api/form/patient?page=2", R"({"table":"form-patient"})"},
        {"/api/form/patient?filter=first_name:Ann&filter=archived:1&sort=-dob&sort=last_name"
         "&limit=10&page=2",
         R"({"table":"form-patient","filter":{"first_name":"Ann","archived":"1"},
             "sort":["-dob","last_name"],"limit":["10"]})"},
        {"/api/form/patient?filter=time:10:30",
         R"({"table":"form-patient","filter":{"time":"10"}})"},
        {"/api/form/patient?filter=x:1&filter=x:2",
         R"({"table":"form-patient","filter":{"x":"2"}})"},
        {"/api/form/patient?filter=name:Ann+Lee%2B",
         R"({"table":"form-patient","filter":{"name":"Ann Lee+"}})"},
        // Items without a value are skipped; "a:" is a key with an empty value.
        {"/api/form/patient?filter=&filter=name&filter=a:",
         R"({"table":"form-patient","filter":{"a":""}})"},
        {"/api/form/patient?filter=nothing", R"({"table":"form-patient","filter":{}})"},
        // A piece whose escapes do not decode is dropped.
        {"/api/form/patient?filter=a:%zz&filter=b:2&sort=%E2",
         R"({"table":"form-patient","filter":{"b":"2"}})"},
        {"/api/form/patient?start=5&end=9&limit=2&limit=3",
         R"({"table":"form-patient","start":["5"],"end":["9"],"limit":["2","3"]})"},
        {"/api/form/patient/prefill?args=a-1&filter=x:1&x=2&sort=name",
         R"({"table":"form-patient","filter":{"args":"a-1","x":"2"},"sort":["name"]})"},
        {"/api/form/patient/prefill?limit=5&args=a&args=b",
         R"({"table":"form-patient","filter":{"limit":"5","args":"a"},"limit":["5"]})"},
        {"/api/form/patient/prefill", R"({"table":"form-patient"})"},
        {"/api/form/patient/prefill?sort=name", R"({"table":"form-patient","sort":["name"]})"},
        // Only a last segment of exactly "prefill" pulls plain keys in.
        {"/api/form/patient/prefills?args=a", R"({"table":"form-patient"})"},
    };
    // SCOPED_TRACE puts the target in any failure message. A failed ASSERT_TRUE ends the whole
    // test, so the cases after it are not run.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto description = urlComponents(localUrl(c.target));
        ASSERT_TRUE(description.has_value());
        // Both sides are compared as parsed nlohmann::json objects, so key order in the
        // description cannot fail a case.
        EXPECT_EQ(unordered(*description), nlohmann::json::parse(c.expected));
    }
}

// Paths that have fewer than three non-empty segments give no description. "/api//form" has only
// two, because its empty segment is dropped.
TEST(RequestDescription, NoneBelowThreeSegments) {
    // A verbose system-log line: it reaches stderr only on a verbose console.
    test::VerboseConsole console;
    for (const std::string target : {"/", "/api", "/api/sync", "/api/unsynced/", "/api//form"}) {
        // The capture covers only the urlComponents call, so the log text found belongs to this
        // target.
        testing::internal::CaptureStderr();
        const auto description = urlComponents(localUrl(target));
        const std::string logged = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(description.has_value()) << target;
        // The expected message ends with the full URL, which is the localUrl origin followed by
        // the target as written.
        EXPECT_NE(logged.find("No path components to parse [http://127.0.0.1:36869" + target + "]"),
                  std::string::npos)
            << logged;
    }
}

// As the cases show, pieces are split on "&" and a value ends at the next "=", so "a=b=c" gives
// "b". A piece without "=" is dropped, while an empty key or value is kept. Repeated keys collect
// their values in order, and a piece whose key or value fails to decode, for example "%FF" or a
// cut "%4", is dropped whole.
TEST(RequestDescription, QueryMap) {
    const std::vector<std::pair<std::string, QueryMap>> cases = {
        {"name=Ann+Lee%2B", {{"name", {"Ann Lee+"}}}},
        {"a=b=c", {{"a", {"b"}}}},
        {"flag", {}},
        {"", {}},
        {"x=1&x=2", {{"x", {"1", "2"}}}},
        {"a=&=b", {{"a", {""}}, {"", {"b"}}}},
        {"&&a=1&", {{"a", {"1"}}}},
        {"n%C3%A4me=J%C3%BCrgen", {{"n\xC3\xA4me", {"J\xC3\xBCrgen"}}}},
        {"bad=%zz&%zz=1&k=%FF&tail=%4&ok=1", {{"ok", {"1"}}}},
    };
    for (const auto& [query, expected] : cases) {
        EXPECT_EQ(dictionaryFromQueryComponents(query), expected) << query;
    }
}

// "+" becomes a space before escapes are read, so "%2B" still yields a plus. A "%" without two
// characters after it yields nullopt rather than text.
TEST(RequestDescription, DecodesUrlFormat) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"a+b", "a b"}, {"a%2Bb", "a+b"},    {"%2B+%20", "+  "},
        {"", ""},       {"%", std::nullopt}, {"100%", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(stringByDecodingURLFormat(text), expected) << text;
    }
}

// Surrounding whitespace, a sign, a bare leading or trailing dot and an exponent are accepted, and
// so is "1e999" even though it is out of double range. Words such as inf and nan, hex, inner
// spaces, commas and trailing letters are refused.
TEST(RequestDescription, IsNumeric) {
    for (const std::string text : {"12", "-3", "1.5", " 7 ", "+4", ".5", "5.", "007", "\t42\n",
                                   "1e5", "1.5E-3", "2e+2", "1e999"}) {
        EXPECT_TRUE(isNumeric(text)) << "'" << text << "'";
    }
    for (const std::string text :
         {"12a", "",     " ",   "abc", "-",    ".",     "+.",  "1e",  "1e+", "e5",
          "inf", "-inf", "nan", "NaN", "0x1A", "1.2.3", "1 2", "- 1", "1,5", "12history"}) {
        EXPECT_FALSE(isNumeric(text)) << "'" << text << "'";
    }
}

}  // namespace
}  // namespace tolva
