/*
 * Tests the JSON helpers and the object map behind Json. Writing is checked compact and indented,
 * including replacement of bad UTF-8. Reading is checked in two forms: objectFromJSONString takes
 * only top-level objects and arrays and logs each failure, while parseJSONAllowingFragments also
 * takes plain values. Further checks cover a depth limit that refuses deep nesting without
 * crashing, and a map that keeps insertion order. That map is compared step by step against
 * nlohmann::ordered_json and held to a bound on key comparisons while reading a wide object.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "Classes/Helpers/JSONHelpers.h"
#include "Platform/Json.h"
#include "support/TestLogging.h"

namespace tolva {
namespace {

// A Json string is written as its raw text, without quotes, while objects and arrays are written
// compactly. Every bad byte sequence comes out as the same three replacement bytes.
TEST(JSONHelpers, CompactWriting) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {"abc", "abc"},
        {"a\"b {not json", "a\"b {not json"},
        {"", ""},
        {Json{{"a", 1}}, R"({"a":1})"},
        {Json::array({1, "x", nullptr, true, 1.5}), R"([1,"x",null,true,1.5])"},
        {Json::object(), "{}"},
        {Json::array(), "[]"},
        // Key order is kept as inserted.
        {Json{{"z", Json::array({Json{{"b", 2}, {"a", "s p"}}})}, {"a", false}},
         R"({"z":[{"b":2,"a":"s p"}],"a":false})"},
        {Json{{"t", "line\nbreak \"q\" \xC3\xBC"}}, R"({"t":"line\nbreak \"q\" )"
                                                    "\xC3\xBC\"}"},
        // Bad UTF-8 is replaced, never thrown: in values, in keys, deep
        // inside, and a sequence cut short at the end of a text.
        {Json{{"k", "a\xFF"}}, "{\"k\":\"a\xEF\xBF\xBD\"}"},
        {Json{{"caf\xE9", 1}}, "{\"caf\xEF\xBF\xBD\":1}"},
        {Json::array({Json{{"n\xC3", Json::array({"x\xE2\x82"})}}}),
         "[{\"n\xEF\xBF\xBD\":[\"x\xEF\xBF\xBD\"]}]"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(JSONStringRepresentation(value), expected) << expected;
    }
    // A discarded value has no text, so the writer gives nullopt.
    EXPECT_EQ(JSONStringRepresentation(Json(Json::value_t::discarded)), std::nullopt);
}

// Indented output uses two spaces per level and ": " after each key; an empty array stays "[]".
TEST(JSONHelpers, IndentedWriting) {
    EXPECT_EQ(JSONString(Json{{"a", Json::array({1, 2})}, {"b", "x"}}),
              "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": \"x\"\n}");
    EXPECT_EQ(JSONString(Json::array()), "[]");
    EXPECT_EQ(JSONString(Json::array({"\xC0"})), "[\n  \"\xEF\xBF\xBD\"\n]");
    // The three-byte key sequence turns into three replacements, while the cut-short "v\xC3" turns
    // into one.
    EXPECT_EQ(JSONString(Json{{"k\xFF", Json{{"\xED\xA0\x80", "v\xC3"}}}}),
              "{\n  \"k\xEF\xBF\xBD\": {\n    \"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\": "
              "\"v\xEF\xBF\xBD\"\n  }\n}");
    EXPECT_EQ(JSONString(Json(Json::value_t::discarded)), std::nullopt);
}

TEST(JSONHelpers, ReadsOnlyObjectsAndArrays) {
    test::VerboseConsole console;  // the failure line is a system-log line
    // Only an object or array at the top is accepted; a leading byte-order mark and surrounding
    // blanks are allowed, and trailing text is not.
    const std::vector<std::pair<std::string, std::optional<Json>>> cases = {
        {R"({"a":1,"b":[true,null]})", Json{{"a", 1}, {"b", Json::array({true, nullptr})}}},
        {" [ ] \n", Json::array()},
        {"\xEF\xBB\xBF{}", Json::object()},
        {"42", std::nullopt},
        {R"("abc")", std::nullopt},
        {"null", std::nullopt},
        {"true", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {R"({"a":)", std::nullopt},
        {"{} x", std::nullopt},
        {"{'a':1}", std::nullopt},
        {"[\"\xFF\"]", std::nullopt},
        {"[1,]", std::nullopt},
        {"[NaN]", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        // Capturing around each single call means the log check sees only that call's output.
        testing::internal::CaptureStderr();
        const auto value = objectFromJSONString(text);
        const std::string logged = testing::internal::GetCapturedStderr();
        EXPECT_EQ(value, expected) << text;
        // A good read logs nothing; a failed one must log a line that names the data and the
        // error.
        if (expected) {
            EXPECT_EQ(logged, "") << text;
        } else {
            EXPECT_NE(logged.find("JSON Deserialization of data " + text + " failed due to error "),
                      std::string::npos)
                << logged;
        }
    }
}

// Keys come back in the order read, not sorted, so reading and rewriting reproduces the text.
TEST(JSONHelpers, ReadKeepsKeyOrderForRewriting) {
    const std::string text = R"({"zeta":1,"alpha":{"y":2,"b":3},"mid":[]})";
    const auto value = objectFromJSONString(text);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(JSONStringRepresentation(*value), text);
}

TEST(JSONHelpers, FailureLineShowsOnlyTheStartOfTheData) {
    test::VerboseConsole console;  // the failure line is a system-log line
    const std::string row = R"({"first_name":"Ann","notes":"private history of the patient", )"
                            R"("diagnosis":"CONFIDENTIAL-DETAIL")";
    testing::internal::CaptureStderr();
    EXPECT_EQ(objectFromJSONString(row), std::nullopt);
    const std::string logged = testing::internal::GetCapturedStderr();
    // Only the first 45 characters of the data are logged; that cut falls inside the notes text,
    // so the later diagnosis value must not appear.
    EXPECT_NE(logged.find("JSON Deserialization of data " + row.substr(0, 45)), std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("CONFIDENTIAL"), std::string::npos) << logged;
}

// Here plain numbers, strings, null and booleans are accepted as well; "1 2" fails because text
// follows the first value.
TEST(JSONHelpers, ReadsFragmentsWhenAllowed) {
    const std::vector<std::pair<std::string, std::optional<Json>>> cases = {
        {"42", Json(42)},
        {R"("abc")", Json("abc")},
        {"null", Json(nullptr)},
        {" false ", Json(false)},
        {R"({"a":[1]})", Json{{"a", Json::array({1})}}},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {"1 2", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parseJSONAllowingFragments(text), expected) << text;
    }
}

// ---------------------------------------------------------------- nesting

std::string nestedArrays(std::size_t depth) {
    // Depth 3 gives "[[[]]]".
    return std::string(depth, '[') + std::string(depth, ']');
}

// Depth 2 gives {"a":{"a":1}}.
std::string nestedObjects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    text += "1";
    text += std::string(depth, '}');
    return text;
}

// Arrays and objects in turn: [{"a":[{"a":...}]}]
std::string nestedMixed(std::size_t depth) {
    // Depth 3 gives [{"a":[null]}]: even levels open arrays, odd ones objects, and each closer is
    // put in front of the earlier ones so they match in reverse.
    std::string open, close;
    for (std::size_t i = 0; i < depth; ++i) {
        open += (i % 2 == 0) ? "[" : "{\"a\":";
        close.insert(0, (i % 2 == 0) ? "]" : "}");
    }
    return open + "null" + close;
}

// 100000 levels are refused without running out of stack. Exactly kMaxJsonDepth is accepted, one
// more is refused, and the error text names 512 levels.
TEST(JSONHelpers, RefusesDeepNestingWithoutCrashing) {
    test::VerboseConsole console;  // the failure line is a system-log line
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"arrays 100000 deep", nestedArrays(100000), false},
        {"objects 100000 deep", nestedObjects(100000), false},
        {"mixed 100000 deep", nestedMixed(100000), false},
        {"arrays one level too deep", nestedArrays(kMaxJsonDepth + 1), false},
        {"objects one level too deep", nestedObjects(kMaxJsonDepth + 1), false},
        {"arrays at the limit", nestedArrays(kMaxJsonDepth), true},
        {"objects 500 deep", nestedObjects(500), true},
        {"mixed 500 deep", nestedMixed(500), true},
        // Brackets inside texts are no nesting.
        {"brackets in a text", "[\"" + std::string(100000, '[') + "\\\"{\"]", true},
        // Deep, but broken before the limit: an ordinary syntax error.
        {"unclosed", std::string(100, '['), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        const auto value = objectFromJSONString(c.text);
        const std::string logged = testing::internal::GetCapturedStderr();
        // A fatal check, so `*value` is never read when the value is missing.
        ASSERT_EQ(value.has_value(), c.accepted);
        // The fragment reader keeps the same depth limit.
        EXPECT_EQ(parseJSONAllowingFragments(c.text).has_value(), c.accepted);
        if (c.accepted) {
            // What was read writes back unchanged.
            EXPECT_EQ(JSONStringRepresentation(*value), c.text);
            EXPECT_EQ(logged, "");
        } else {
            EXPECT_NE(logged.find("JSON Deserialization of data "), std::string::npos) << logged;
        }
    }
    std::string error;
    // The lower-level parseJson reports the limit through its error text and returns a discarded
    // value.
    EXPECT_TRUE(parseJson(nestedArrays(kMaxJsonDepth + 1), &error).is_discarded());
    EXPECT_NE(error.find("nested deeper than 512 levels"), std::string::npos) << error;
}

// ---------------------------------------------------------------- object map

TEST(JsonObject, KeepsInsertionOrderAndTheReadersRuleForRepeatedKeys) {
    // A repeated key keeps its first place and takes its last value, in
    // narrow objects (searched by a scan) and wide ones (indexed) alike.
    std::string wideText = "{";
    // The expected text keeps k7 at its first place with the last value, -1, which wideText
    // repeats at its end; 100 keys make the object wide.
    std::string wideExpected = "{";
    for (int i = 0; i < 100; ++i) {
        wideText += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        wideExpected += "\"k" + std::to_string(i) + "\":" + (i == 7 ? "-1" : std::to_string(i));
        wideExpected += i == 99 ? "}" : ",";
    }
    wideText += "\"k7\":-1}";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
        {R"({"z":{"x":1},"y":2,"z":[3]})", R"({"z":[3],"y":2})"},
        {wideText, wideExpected},
    };
    for (const auto& [text, expected] : cases) {
        const auto value = objectFromJSONString(text);
        ASSERT_TRUE(value) << text;
        EXPECT_EQ(JSONStringRepresentation(*value), expected);
    }

    // Built in code: the first of a repeated key stays (as emplace does).
    EXPECT_EQ(Json({{"z", 1}, {"a", 2}, {"z", 3}}).dump(), R"({"z":1,"a":2})");

    Json wide = Json::object();
    // Inserting k20 down to k1 puts k20 first and k15 sixth; assigning k15 again changes its value
    // but not its place.
    for (int i = 20; i > 0; --i) wide["k" + std::to_string(i)] = i;
    wide["k15"] = "again";
    EXPECT_EQ(wide.begin().key(), "k20");
    EXPECT_EQ(std::next(wide.begin(), 5).value(), "again");
    // Erasing by key returns how many were removed: 1 at first, then 0.
    EXPECT_EQ(wide.erase("k15"), 1u);
    EXPECT_EQ(wide.erase("k15"), 0u);
    EXPECT_FALSE(wide.contains("k15"));
    // Keys after the erased one moved up and are still found.
    EXPECT_EQ(std::next(wide.begin(), 5).key(), "k14");
    // Every remaining key must still be found at its value after the erase moved later keys up.
    for (int i = 1; i <= 20; ++i) {
        if (i == 15) continue;
        ASSERT_NE(wide.find("k" + std::to_string(i)), wide.end()) << i;
        EXPECT_EQ(wide.at("k" + std::to_string(i)), i);
    }
    // A copy is independent and answers lookups of its own.
    Json copy = wide;
    // Erasing and adding on the copy must leave `wide` untouched.
    copy.erase(copy.find("k20"));
    copy["new"] = true;
    EXPECT_TRUE(wide.contains("k20"));
    EXPECT_FALSE(wide.contains("new"));
    EXPECT_EQ(copy.at("k1"), 1);
    EXPECT_EQ(copy.begin().key(), "k19");
    // Erasing down to a few keys and growing again.
    while (copy.size() > 3) copy.erase(copy.begin());
    // Three keys stay after the loop above, so 30 more make 33.
    for (int i = 0; i < 30; ++i) copy["m" + std::to_string(i)] = i;
    EXPECT_EQ(copy.at("m29"), 29);
    EXPECT_EQ(copy.at("k2"), 2);
    EXPECT_EQ(copy.size(), 33u);
}

TEST(JsonObject, BehavesLikeTheOrderedMapItReplaces) {
    // Random edits applied to both; the texts and lookups must agree at
    // every step, while the object grows past the indexed size and shrinks.
    using Reference = nlohmann::ordered_json;
    // A fixed seed gives the same edits on each run.
    std::mt19937 random(12);
    Json ours = Json::object();
    Reference theirs = Reference::object();
    auto keyOf = [](unsigned n) { return "key" + std::to_string(n); };
    for (int step = 0; step < 6000; ++step) {
        // Phases of 1000 steps alternate. Growing phases assign 50%, emplace 20%, erase 10% and
        // find-then-erase 20% of the time. Shrinking phases assign 20%, emplace 10%, erase 50% and
        // find-then-erase 20%. Keys come from 60 names.
        const bool growing = (step / 1000) % 2 == 0;
        const std::string key = keyOf(random() % 60);
        const unsigned choice = random() % 10;
        if (choice < (growing ? 5u : 2u)) {
            ours[key] = step;
            theirs[key] = step;
        } else if (choice < (growing ? 7u : 3u)) {
            EXPECT_EQ(ours.emplace(key, step).second, theirs.emplace(key, step).second);
        } else if (choice < 8u) {
            EXPECT_EQ(ours.erase(key), theirs.erase(key));
        } else {
            const auto found = ours.find(key);
            const auto expected = theirs.find(key);
            ASSERT_EQ(found == ours.end(), expected == theirs.end()) << key;
            if (found != ours.end()) {
                EXPECT_EQ(found->dump(), expected->dump());
                ours.erase(found);
                theirs.erase(expected);
            }
        }
        // The full text is compared after every step, and contains() for nine keys (0, 7, ... 56).
        ASSERT_EQ(ours.dump(), theirs.dump()) << "step " << step;
        for (unsigned n = 0; n < 60; n += 7) {
            ASSERT_EQ(ours.contains(keyOf(n)), theirs.contains(keyOf(n))) << step;
        }
    }
    // Equality follows the order of keys, as before.
    EXPECT_NE(Json::parse(R"({"a":1,"b":2})"), Json::parse(R"({"b":2,"a":1})"));
    // Equal keys in the same order compare equal.
    EXPECT_EQ(Json::parse(R"({"a":1,"b":2})"), Json::parse(R"({"a":1,"b":2})"));
}

// The map's comparison hook, counting into a static that each width's run resets before parsing.
struct CountedComparisons {
    static inline std::size_t count = 0;
    static void comparedKeys() noexcept { ++count; }
};
template <class K, class V, class Less, class Allocator>
using CountingObjectMap = JsonObjectMap<K, V, Less, Allocator, CountedComparisons>;
using CountingJson = nlohmann::basic_json<CountingObjectMap>;

TEST(JsonObject, ReadingAWideObjectComparesEachKeyAFewTimesOnly) {
    // The assert confirms Json's object type is this same map with the default hook, so the
    // counted copy measures the same code.
    static_assert(
        std::is_same_v<Json::object_t,
                       JsonObjectMap<std::string, Json, std::less<>,
                                     std::allocator<std::pair<const std::string, Json>>>>);
    for (const std::size_t width : {10000u, 80000u}) {
        std::string text = "{";
        for (std::size_t i = 0; i < width; ++i) {
            // Keys are i * 7919 as text, so their text order differs from insertion order.
            text += (i ? ",\"" : "\"") + std::to_string(i * 7919) + "\":" + std::to_string(i);
        }
        text += "}";
        CountedComparisons::count = 0;
        // Parsing with no callback and exceptions off; a failure would give a discarded value,
        // which the size check catches.
        const CountingJson value = CountingJson::parse(text, nullptr, false);
        ASSERT_EQ(value.size(), width);
        // Lookups of every 13th key also add to the count.
        for (std::size_t i = 0; i < width; i += 13) {
            ASSERT_EQ(value.at(std::to_string(i * 7919)), i);
        }
        // A linear search would make about width * width / 2 comparisons.
        EXPECT_LT(CountedComparisons::count, 4 * width) << width;
    }
}

}  // namespace
}  // namespace tolva
