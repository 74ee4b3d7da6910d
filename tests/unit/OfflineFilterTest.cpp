/*
 * Tests how cached rows are filtered and sorted offline. It covers the text a JSON value compares
 * as and how RowReader takes chosen columns from a row's JSON text or parsed object. It covers the
 * plain-key, pattern-key and prefill rules of OfflineFilter, the order that
 * sortCachedObjectArrayWithFields and compareObject give, and the key keyForPrefill builds from a
 * row's args. Each helper-built row has its position as id, so a sorted result reads back as ids
 * and each id leads back to its starting content. Two tests with fixed seeds check that sorting
 * any mix keeps every row, and that orderable values come out ordered and stable.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Classes/Helpers/OfflineFilter.h"

namespace tolva {
namespace {

// Rows whose id is their position, with the given contents (JSON texts).
std::vector<CachedObject> rowsWithContents(const std::vector<std::string>& contents) {
    // Ids are the decimal positions 0, 1, 2, and so on. Tests therefore read a sorted order as a
    // list of ids and map an id back to its content with std::stoul.
    std::vector<CachedObject> rows;
    for (size_t i = 0; i < contents.size(); ++i) {
        CachedObject row;
        row.id = std::to_string(i);
        row.content = contents[i];
        rows.push_back(std::move(row));
    }
    return rows;
}

// Rows with one column "v" holding each value (a missing value when the
// value is discarded).
std::vector<CachedObject> rowsWithValues(const std::vector<Json>& values) {
    std::vector<std::string> contents;
    for (const auto& value : values) {
        Json object = Json::object();
        // A discarded value leaves "v" out of the row entirely, so kMissing gives a row whose
        // content is "{}" rather than one holding null.
        if (!value.is_discarded()) object["v"] = value;
        contents.push_back(object.dump());
    }
    return rowsWithContents(contents);
}

std::vector<std::string> ids(const std::vector<CachedObject>& rows) {
    std::vector<std::string> result;
    for (const auto& row : rows) result.push_back(row.id.value_or("<none>"));
    return result;
}

// The rows are taken by value, so a caller can sort the same vector by several field lists in
// turn, as SortBySeveralFields and SortByAutoName do.
std::vector<std::string> sortedIds(std::vector<CachedObject> rows,
                                   const std::vector<std::string>& fields) {
    sortCachedObjectArrayWithFields(rows, fields);
    return ids(rows);
}

// Marks a column that is absent. The helpers drop it before dumping, so it never reaches a row's
// content.
const Json kMissing = Json(Json::value_t::discarded);

// textFormOfValue gives the text a value is compared as. Strings are returned as they are,
// booleans as "1" or "0", and integers as their exact digits. Doubles are given in plain decimal
// with no exponent. Null, lists and objects have no text form. The literal 9007199254740993.0 is
// already the double 9007199254740992 before the call, and 1.0000000000000002e20 shows the exact
// digits of its double, 100000000000000016384.
TEST(OfflineFilter, TextForm) {
    const std::vector<std::pair<Json, std::optional<std::string>>> cases = {
        {"abc", "abc"},
        {"", ""},
        {true, "1"},
        {false, "0"},
        {12, "12"},
        {-3, "-3"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {1.5, "1.5"},
        {-0.25, "-0.25"},
        {2.0, "2"},
        {0.1, "0.1"},
        // Plain decimal text: whole numbers as their exact digits, never an
        // exponent, so that large ids never share a text.
        {1e20, "100000000000000000000"},
        {1.0000000000000002e20, "100000000000000016384"},
        {-1e20, "-100000000000000000000"},
        {9007199254740993.0, "9007199254740992"},
        {1.2345678901234568e22, "12345678901234567741440"},
        {-0.0, "0"},
        {0.0, "0"},
        {1e-7, "0.0000001"},
        {-2.5e-3, "-0.0025"},
        {123456.789, "123456.789"},
        {nullptr, std::nullopt},
        {Json::array({1}), std::nullopt},
        {Json::object(), std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(textFormOfValue(value), expected) << value.dump();
    }
    // As read from row texts, by both readers of RowReader.
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"1e20", "100000000000000000000"},
        {"1E+20", "100000000000000000000"},
        {"100000000000000000001", "100000000000000000000"},  // beyond 64 bits: a double
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"1.0", "1"},
        {"-0", "0"},
        {"-0.0", "0"},
        {"2.50", "2.5"},
        {"1e-7", "0.0000001"},
    };
    // The reader takes only column "v", so values[0] is that column's entry. Each number text is
    // checked through readContent on the raw text and through readObject on the parsed object, and
    // both must give the same text as textFormOfValue.
    RowReader reader({"v"}, false);
    for (const auto& [number, expected] : texts) {
        const std::string content = "{\"v\":" + number + "}";
        EXPECT_EQ(reader.readContent(content).values[0].text, expected) << content;
        EXPECT_EQ(reader.readObject(Json::parse(content)).values[0].text, expected) << content;
    }
}

// What RowReader takes out of a content is what the program's JSON reader
// gives for it, whichever way the content is read.
TEST(OfflineFilter, RowReaderAgreesWithTheJSONReader) {
    // The contents cover duplicate keys, escapes, numbers beyond 64 bits and beyond double range,
    // a byte order mark, and stray spaces. They also cover malformed and non-object texts, 100
    // levels of nesting and a 300 KiB string. Whatever readContent makes of each raw text must
    // equal what readObject makes of the parsed result.
    const std::vector<std::string> contents = {
        R"({"a":"x","b":1,"c":null,"args":[["p",1],["q","r"]]})",
        R"({"a":1,"a":2,"b":true,"b":"t"})",              // the last of a key twice counts
        R"({"a":[1,{"x":2}],"b":{"k":[1.5,"\u00e9"]}})",  // lists and objects as compact JSON
        R"({"a":[1],"a":"text"})",
        R"({"archiv\u0065d":"0","b":"caf\u00e9 \ud83d\ude00"})",  // escapes in keys and values
        R"({"a":"\u0000\u0001\"\\\/"})",
        R"({"a":123456789012345678901234567890,"b":1e400})",  // beyond 64 bits, infinite
        R"({"a":-9223372036854775809,"b":18446744073709551616})",
        "\xEF\xBB\xBF{\"a\":1}",  // a byte order mark
        R"({"a":1} )",
        R"(  {"a":1})",
        R"({"a":1}x)",
        R"({"a":1,})",
        R"({"a":01})",
        R"({"a":"\ud800"})",
        "{\"a\":\"\xFF\"}",
        "{\"a\":\"tab\there\"}",
        R"([{"a":1}])",
        R"("a")",
        "",
        "not json",
        R"({"args":"x"})",
        R"({"args":[["p"],"q",["r",["s"]],["t",{"u":1},"v"],[1,2]],"args":[["last",1]]})",
        R"({"args":[[null,true],[1.5,-0.0]]})",
        std::string(100, '[') + std::string(100, ']'),
        R"({"a":)" + std::string(100, '[') + std::string(100, ']') + R"(,"b":2})",
        R"({"a":")" + std::string(300 * 1024, 'x') + R"(","b":3})",
    };
    const std::vector<std::string> names = {"a", "b", "c", "archived", "args"};
    // Separate instances keep any state left in one reader by earlier contents away from the other
    // reader's results.
    RowReader reader(names, true);
    RowReader reference(names, true);
    // Each entry is flattened to its kind, text and number, and args to their name and value
    // pairs. A mismatch then prints both sides as text.
    const auto describe = [](const RowEntries& entries) {
        std::string text;
        const auto value = [](const RowValue& v) {
            return fmt::format("{}:{}:{}", static_cast<int>(v.kind), v.text,
                               static_cast<double>(v.number));
        };
        for (const auto& v : entries.values) text += value(v) + " | ";
        for (const auto& [name, v] : entries.args)
            text += "(" + value(name) + ", " + value(v) + ")";
        return text;
    };
    for (const auto& content : contents) {
        // Parsing without exceptions yields a discarded value for text that is not JSON. The
        // reference then reads a null Json, so readContent must treat unparsable text like a null
        // object.
        const Json parsed = Json::parse(content, nullptr, false);
        EXPECT_EQ(describe(reader.readContent(content)),
                  describe(reference.readObject(parsed.is_discarded() ? Json() : parsed)))
            << content.substr(0, 80);
    }
}

// leadingWholeNumber skips leading whitespace, takes one optional sign directly followed by
// digits, and stops at the first other byte. Text without such digits gives 0, which is why "-"
// and "- 5" give 0. Values beyond 64 bits clamp to the int64 bounds: "9223372036854775808" gives
// the maximum.
TEST(OfflineFilter, LeadingWholeNumber) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    const std::vector<std::pair<std::string, std::int64_t>> cases = {
        {"3.7", 3},
        {"  -12x", -12},
        {"\t+5", 5},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"- 5", 0},
        {"007", 7},
        {"9223372036854775807", kMax},
        {"9223372036854775808", kMax},
        {"99999999999999999999", kMax},
        {"-9223372036854775808", kMin},
        {"-99999999999999999999", kMin},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(leadingWholeNumber(text), expected) << "'" << text << "'";
    }
}

struct FilterCase {
    Json filter;
    Json row;
    bool passes;
};

// A fresh OfflineFilter is built for each case with the same isPrefill flag, so no case depends on
// another.
void expectFilterCases(const std::vector<FilterCase>& cases, bool isPrefill) {
    for (const auto& c : cases) {
        const OfflineFilter filter(c.filter, isPrefill);
        EXPECT_EQ(filter.passes(c.row), c.passes)
            << "filter " << c.filter.dump() << " row " << c.row.dump();
    }
}

// A plain key's filter text is compared with the row value's text form, with these cases showing
// the details. The filter texts "true" and "false" match the booleans and 1, but not the string
// "true". A null row value passes only the filter text "0". A missing key, a list or an object
// fails. A null or empty filter passes any row, and a row that is not an object fails any key.
TEST(OfflineFilter, FormRulePlainKeys) {
    const Json forced = {{"archived", "0"}, {"deleted", "0"}};
    expectFilterCases(
        {
            {forced, {{"archived", false}, {"deleted", nullptr}}, true},
            {forced, {{"archived", 0}, {"deleted", 0.0}}, true},
            {forced, {{"archived", "0"}, {"deleted", "0"}}, true},
            {forced, {{"archived", 0}}, false},  // no "deleted"
            {forced, {{"archived", "false"}, {"deleted", false}}, false},
            {forced, {{"archived", true}, {"deleted", false}}, false},
            {forced, Json::object(), false},
            {{{"status", "true"}}, {{"status", true}}, true},
            {{{"status", "true"}}, {{"status", 1}}, true},
            {{{"status", "true"}}, {{"status", "true"}}, false},
            {{{"status", "false"}}, {{"status", false}}, true},
            {{{"status", "1"}}, {{"status", true}}, true},
            // The null rule takes "0" only, not "false".
            {{{"status", "false"}}, {{"status", nullptr}}, false},
            {{{"status", ""}}, {{"status", nullptr}}, false},
            {{{"name", "Ann"}}, {{"name", "Ann"}}, true},
            {{{"name", "Ann"}}, {{"name", "ann"}}, false},
            {{{"name", ""}}, {{"name", ""}}, true},
            {{{"n", "1.5"}}, {{"n", 1.5}}, true},
            {{{"n", "12"}}, {{"n", 12}}, true},
            {{{"n", "12"}}, {{"n", 12.5}}, false},
            {{{"n", "12"}}, {{"n", Json::array({12})}}, false},
            {{{"n", "12"}}, {{"n", Json{{"a", 12}}}}, false},
            // No filter: everything passes, unreadable rows included.
            {Json::object(), Json::object(), true},
            {nullptr, {{"x", 1}}, true},
            // A row that is not an object has no entries.
            {{{"a", "1"}}, Json::array({1}), false},
            {{{"a", "0"}}, nullptr, false},
        },
        false);
}

// A filter text ending in "*" is used as a pattern, searched case-insensitively anywhere in the
// row value's text form unless anchored. That is why 3125 matches "*12*" and true matches "1*". A
// null, missing or object value fails. These cases fix the order: a matching pattern key passes
// the row at once, keys before it must already have passed, and a pattern that does not match
// fails the row.
TEST(OfflineFilter, FormRulePatternKeys) {
    expectFilterCases(
        {
            {{{"last_name", "*smi*"}}, {{"last_name", "Smith"}}, true},
            {{{"last_name", "*smi*"}}, {{"last_name", "GOLDSMITH"}}, true},
            {{{"last_name", "*smi*"}}, {{"last_name", "Smyth"}}, false},
            {{{"last_name", "*smi*"}}, {{"last_name", nullptr}}, false},
            {{{"last_name", "*smi*"}}, {{"first_name", "Smith"}}, false},
            {{{"code", "a.c*"}}, {{"code", "abc"}}, true},
            {{{"code", "^a.c$*"}}, {{"code", "xabc"}}, false},
            {{{"code", "*"}}, {{"code", ""}}, true},  // empty pattern matches
            {{{"code", "*"}}, Json::object(), false},
            {{{"n", "*12*"}}, {{"n", 3125}}, true},
            {{{"flag", "1*"}}, {{"flag", true}}, true},
            {{{"name", "*\xC3\xA9*"}}, {{"name", "REN\xC3\x89"}}, true},  // Unicode case
            {{{"name", "*\\w+*"}}, {{"name", "\xC3\xA9"}}, true},
            {{{"obj", "*a*"}}, {{"obj", Json{{"a", "a"}}}}, false},
            // Invalid patterns fail the row and nothing else.
            {{{"name", "*(*"}}, {{"name", "("}}, false},
            {{{"name", "*[*"}}, {{"name", "["}}, false},
            {{{"name", "*\xFF*"}}, {{"name", "\xFF"}}, false},
            // A match passes the row at once; later keys are not examined.
            {{{"name", "*ann*"}, {"archived", "0"}}, {{"name", "Anna"}, {"archived", true}}, true},
            {{{"name", "*ann*"}, {"archived", "0"}}, {{"name", "Anna"}}, true},
            // Keys before the pattern still count.
            {{{"archived", "0"}, {"name", "*ann*"}}, {{"name", "Anna"}, {"archived", true}}, false},
            {{{"name", "*bob*"}, {"archived", "0"}}, {{"name", "Anna"}, {"archived", 0}}, false},
        },
        false);
}

// A pattern that cannot be compiled does not make construction fail. It only fails rows that reach
// that key, and a row never reaches it when an earlier pattern key already passed the row.
TEST(OfflineFilter, InvalidPatternFailsRowsNotTheFilter) {
    const OfflineFilter filter({{"name", "*(unclosed*"}}, false);
    EXPECT_FALSE(filter.passes(Json{{"name", "(unclosed"}}));
    EXPECT_FALSE(filter.passes(Json{{"name", nullptr}}));
    const OfflineFilter filterWithGoodKeyFirst({{"name", "*ok*"}, {"other", "*(*"}}, false);
    EXPECT_TRUE(filterWithGoodKeyFirst.passes(Json{{"name", "OK"}, {"other", "x"}}));
}

// On 40 "a"s followed by "!", this pattern forces a backtracking search through exponentially many
// splits before it fails. The test requires the false result, and requires a match on the same run
// of "a"s without the "!".
TEST(OfflineFilter, CatastrophicPatternIsBounded) {
    const OfflineFilter filter({{"name", "*(a+)+$*"}}, false);
    EXPECT_FALSE(filter.passes(Json{{"name", std::string(40, 'a') + "!"}}));
    EXPECT_TRUE(filter.passes(Json{{"name", std::string(40, 'a')}}));
    // Subjects that are not valid UTF-8 are searched, not refused.
    const OfflineFilter plain({{"name", "*b*"}}, false);
    // The literal is split in two because "\xFFb" would be read as one hex escape, "b" being a hex
    // digit.
    EXPECT_TRUE(plain.passes(Json{{"name",
                                   "\xFF"
                                   "b"}}));
}

// With isPrefill, each filter key is compared with the row's "args" pairs of that name, and every
// such pair must agree. A key with no pair passes. Args that are not a list, and entries that are
// not pairs, are ignored. Pattern texts are compared as plain text. Per the cases, an arg text
// "true" passes the filter "1" but not "true", and a null arg fails "0".
TEST(OfflineFilter, PrefillRule) {
    const Json typeTrue = {{"args", Json::array({Json::array({"type", "true"})})}};
    const Json args = {
        {"args", Json::array({Json::array({"patient_id", 12}), Json::array({"form", "vitals"}),
                              Json::array({"flag", true})})}};
    expectFilterCases(
        {
            {{{"type", "1"}}, typeTrue, true},
            {{{"type", "true"}}, typeTrue, false},
            {{{"other", "x"}}, typeTrue, true},
            {{{"patient_id", "12"}, {"form", "vitals"}}, args, true},
            {{{"patient_id", "13"}}, args, false},
            {{{"form", "*vit*"}}, args, false},  // no pattern rule
            {{{"flag", "1"}}, args, true},
            {{{"archived", "0"}, {"deleted", "0"}}, args, true},
            {{{"type", "1"}}, Json::object(), true},
            {{{"type", "1"}}, {{"args", "not a list"}}, true},
            {{{"type", "1"}}, {{"args", Json::array({Json::array({"type"}), "type"})}}, true},
            {{{"type", "0"}}, {{"args", Json::array({Json::array({"type", nullptr})})}}, false},
            // Every pair of that name must agree.
            {{{"type", "1"}},
             {{"args", Json::array({Json::array({"type", 1}), Json::array({"type", 2})})}},
             false},
        },
        true);
}

// passes on a CachedObject reads its content at each call. Content that is unreadable or not an
// object fails a filter with keys, but passes an empty filter.
TEST(OfflineFilter, StoredRowsAreParsedPerCall) {
    const auto rows = rowsWithContents({R"({"archived":0,"deleted":0})", "not json", "[1,2]"});
    const OfflineFilter forced({{"archived", "0"}, {"deleted", "0"}}, false);
    EXPECT_TRUE(forced.passes(rows[0]));
    EXPECT_FALSE(forced.passes(rows[1]));
    EXPECT_FALSE(forced.passes(rows[2]));
    const OfflineFilter none(Json::object(), false);
    EXPECT_TRUE(none.passes(rows[1]));
}

// Nulls and missing values sort last in both directions, and equal values keep their input order.
// A number against a text compares with the text's leading whole number, so "3.7" ties with 3. Two
// texts compare case-insensitively, or as dates when both read as valid month/day/year. For {30,
// null, 20}, "v" gives 20, 30, null, which is ids 2, 0, 1. With "-v", 30 and 20 swap and null
// stays last, giving 0, 2, 1.
TEST(OfflineFilter, SortByColumn) {
    struct Case {
        std::vector<Json> values;
        std::string field;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{30, nullptr, 20}, "v", {"2", "0", "1"}},
        {{30, nullptr, 20}, "-v", {"0", "2", "1"}},
        {{kMissing, 5, nullptr, 1}, "v", {"3", "1", "0", "2"}},  // null and missing last, stable
        {{kMissing, 5, nullptr, 1}, "-v", {"1", "3", "0", "2"}},
        {{10, "9"}, "v", {"1", "0"}},
        {{"12", "9"}, "v", {"0", "1"}},           // texts compare as texts
        {{"3.7", 3, 2.5}, "v", {"2", "0", "1"}},  // '3.7' reads as 3, equal to 3: stable
        {{true, false, 0.5}, "v", {"1", "2", "0"}},
        {{"abc", -1, 0}, "v", {"1", "0", "2"}},  // a text without digits reads as 0
        {{9007199254740993LL, 9007199254740992.0}, "v", {"1", "0"}},  // exact across kinds
        {{std::numeric_limits<std::uint64_t>::max(), -1, std::numeric_limits<std::int64_t>::max()},
         "v",
         {"1", "2", "0"}},
        {{"01/02/2017", "12/31/2016"}, "v", {"1", "0"}},
        {{"01/02/2017", "12/31/2016"}, "-v", {"0", "1"}},
        {{"02/30/2017", "01/31/2017"}, "v", {"1", "0"}},  // not a date: compared as texts
        {{"bob", "Alice"}, "v", {"1", "0"}},
        {{"bob", "Alice"}, "-v", {"0", "1"}},
        {{"b", "B", "a"}, "v", {"2", "0", "1"}},  // case ignored, stable
        {{"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", "zed"}, "v", {"2", "0", "1"}},
        {{Json::array({2}), Json::array({1})}, "v", {"1", "0"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sortedIds(rowsWithValues(c.values), {c.field}), c.expected)
            << c.field << " over " << Json(c.values).dump();
    }
}

// Later fields break ties of earlier ones, and names compare without case, so "b" and "B" tie. By
// "name" then "-age", the "a" rows order as 35, 30 (ids 3, 1), and the "b"/"B" rows as 50, 45, 40
// (ids 2, 4, 0). No row has "missing", so that field ties everywhere and age alone decides.
TEST(OfflineFilter, SortBySeveralFields) {
    auto rows = rowsWithContents({
        R"({"name":"b","age":40})",
        R"({"name":"a","age":30})",
        R"({"name":"b","age":50})",
        R"({"name":"a","age":35})",
        R"({"name":"B","age":45})",
    });
    EXPECT_EQ(sortedIds(rows, {"name", "-age"}),
              (std::vector<std::string>{"3", "1", "2", "4", "0"}));
    EXPECT_EQ(sortedIds(rows, {"-name", "age"}),
              (std::vector<std::string>{"0", "4", "2", "1", "3"}));
    EXPECT_EQ(sortedIds(rows, {"missing", "age"}),
              (std::vector<std::string>{"1", "3", "0", "4", "2"}));
}

// Rows 0 and 1 also hold an "auto_name" column in their content, which differs from the attribute
// set below, so the results show which of the two was read.
TEST(OfflineFilter, SortByAutoName) {
    auto rows = rowsWithContents({R"({"auto_name":"b"})", R"({"auto_name":"a"})", "{}", "{}"});
    rows[0].auto_name = "alpha";
    rows[1].auto_name = "Zeta";
    rows[2].auto_name = "beta";
    rows[3].auto_name = "Zeta";
    // The copy shares row 3's content "{}" and gets a new id with no attribute, giving a row that
    // sorts ahead of all named ones.
    rows.push_back(rows[3]);
    rows[4].id = "4";
    rows[4].auto_name = std::nullopt;
    // The attribute, case-sensitive: upper case first; a row without one first.
    EXPECT_EQ(sortedIds(rows, {"auto_name"}), (std::vector<std::string>{"4", "1", "3", "0", "2"}));
    // Among several fields still the attribute.
    EXPECT_EQ(sortedIds(rows, {"auto_name", "id"}),
              (std::vector<std::string>{"4", "1", "3", "0", "2"}));
    // With "-" it is the column of that name, descending; rows without it last.
    EXPECT_EQ(sortedIds(rows, {"-auto_name"}), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

// An empty field list leaves every row in place, including one whose content cannot be read. An
// empty vector sorts without error.
TEST(OfflineFilter, NoSortFieldsKeepTheRows) {
    auto rows = rowsWithContents({"{}", "x", R"({"a":1})"});
    EXPECT_EQ(sortedIds(rows, {}), (std::vector<std::string>{"0", "1", "2"}));
    std::vector<CachedObject> empty;
    sortCachedObjectArrayWithFields(empty, {"a"});
    EXPECT_TRUE(empty.empty());
}

// compareObject orders two rows by one field, with "-" reversing values. A null or missing value
// still comes after any value either way, so both null against 1 and 1 against null under "-v" put
// the null second. A date against plain text compares as text, and "1" sorts before "b". The field
// "" exists in neither row, so the rows tie.
TEST(OfflineFilter, CompareObject) {
    struct Case {
        Json a;
        Json b;
        std::string field;
        ComparisonResult expected;
    };
    const std::vector<Case> cases = {
        {1, 2, "v", kOrderedAscending},
        {1, 2, "-v", kOrderedDescending},
        {2, 2.0, "v", kOrderedSame},
        {nullptr, nullptr, "v", kOrderedSame},
        {nullptr, 1, "v", kOrderedDescending},
        {nullptr, 1, "-v", kOrderedDescending},
        {1, nullptr, "-v", kOrderedAscending},
        {kMissing, "x", "v", kOrderedDescending},
        {"ABC", "abc", "v", kOrderedSame},
        {"12/31/2016", "01/02/2017", "v", kOrderedAscending},
        {"12/31/2016", "bob", "v", kOrderedAscending},  // date against text: as texts
        {"bob", "12/31/2016", "v", kOrderedDescending},
        {"x", "y", "", kOrderedSame},  // both rows lack the column ""
    };
    for (const auto& c : cases) {
        const auto rows = rowsWithValues({c.a, c.b});
        EXPECT_EQ(compareObject(rows[0], rows[1], c.field), c.expected)
            << c.a.dump() << " vs " << c.b.dump() << " by " << c.field;
    }
}

// A row with a random value of every kind the comparison meets: numbers of
// three kinds, booleans, texts with and without digits, dates (real and
// impossible), nulls, missing entries, lists, objects and unreadable content.
std::string randomContent(std::mt19937& random) {
    // Kinds 0 to 10 pick a value, and 11 and 12 fall to the default, a missing entry. small spans
    // -5 to 5, so case 2 gives the uint64 maximum minus 0 to 10. Case 7 gives months 02 to 12,
    // days 15 to 25 and years 2005 to 2015.
    std::uniform_int_distribution<int> kind(0, 12);
    std::uniform_int_distribution<int> small(-5, 5);
    const auto value = [&]() -> Json {
        switch (kind(random)) {
            case 0:
                return small(random);
            case 1:
                return small(random) / 2.0;
            case 2:
                return std::numeric_limits<std::uint64_t>::max() -
                       static_cast<unsigned>(small(random) + 5);
            case 3:
                return small(random) > 0;
            case 4:
                return std::to_string(small(random)) + "x";
            case 5:
                return std::string(1, static_cast<char>('a' + small(random) + 5));
            case 6:
                return std::string(1, static_cast<char>('A' + small(random) + 5));
            case 7:
                return fmt::format("{:02}/{:02}/20{:02}", small(random) + 7, small(random) + 20,
                                   small(random) + 10);
            case 8:
                return nullptr;
            case 9:
                return Json::array({small(random)});
            case 10:
                return Json{{"k", small(random)}};
            default:
                return Json(Json::value_t::discarded);
        }
    };
    // About one row in thirteen gets content that is not JSON, so the sorts also meet rows they
    // cannot read.
    if (kind(random) == 0) return "{broken";
    Json object = Json::object();
    for (const char* column : {"a", "b"}) {
        Json v = value();
        if (!v.is_discarded()) object[column] = v;
    }
    return object.dump();
}

TEST(OfflineFilter, SortOfInconsistentMixesIsAPermutation) {
    // A fixed seed makes every run draw the same rows, so a failure repeats.
    std::mt19937 random(20240601);
    const std::vector<std::vector<std::string>> fieldLists = {
        {"a"}, {"-a"}, {"a", "-b"}, {"-b", "auto_name", "a"}, {"auto_name"}};
    for (size_t size : {2u, 3u, 13u, 17u, 64u, 200u, 1500u}) {
        for (int round = 0; round < 4; ++round) {
            std::vector<std::string> contents;
            for (size_t i = 0; i < size; ++i) contents.push_back(randomContent(random));
            auto rows = rowsWithContents(contents);
            for (auto& row : rows)
                row.auto_name = contents[random() % contents.size()].substr(0, 3);
            for (const auto& fields : fieldLists) {
                auto sorted = rows;
                sortCachedObjectArrayWithFields(sorted, fields);
                ASSERT_EQ(sorted.size(), rows.size());
                auto before = ids(rows);
                auto after = ids(sorted);
                // Sorting both id lists as strings turns them into the same sequence exactly when
                // the sort returned each row once, with none lost or duplicated.
                std::sort(before.begin(), before.end());
                std::sort(after.begin(), after.end());
                ASSERT_EQ(before, after) << "size " << size;
                for (const auto& row : sorted) {
                    // Each id must still carry the content it was built with, so the sort moved
                    // rows whole rather than mixing their fields.
                    ASSERT_EQ(row.content, contents[std::stoul(*row.id)]);
                }
            }
        }
    }
}

TEST(OfflineFilter, SortOfOrderableDataIsSortedAndStable) {
    // Only values with a consistent order are drawn here: numbers mixing integers and halves,
    // valid dates with day 1 to 28, and short texts.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> value(-20, 20);
    for (size_t size : {1u, 5u, 12u, 13u, 100u, 2000u}) {
        std::vector<Json> numbers, dates, texts;
        for (size_t i = 0; i < size; ++i) {
            const int v = value(random);
            // The C++ remainder keeps the sign, so -18 gives Json(-9.0) while -20, whose remainder
            // is -2, stays the integer -20.
            numbers.push_back(v % 3 == 0 ? Json(v / 2.0) : Json(v));
            dates.push_back(fmt::format("{:02}/{:02}/{}", (v + 20) % 12 + 1, (v + 20) % 28 + 1,
                                        2000 + (v + 20) % 7));
            // An odd v, negative ones included, picks lower case. The suffix v % 4 can be
            // negative, which gives texts such as "c-3".
            texts.push_back(std::string(1, static_cast<char>((v % 2 ? 'a' : 'A') + (v + 20) % 26)) +
                            std::to_string(v % 4));
        }
        for (const auto* values : {&numbers, &dates, &texts}) {
            for (const char* field : {"v", "-v"}) {
                const auto rows = rowsWithValues(*values);
                auto sorted = rows;
                sortCachedObjectArrayWithFields(sorted, {field});
                for (size_t i = 1; i < sorted.size(); ++i) {
                    // compareObject serves as the reference order. No adjacent pair may be
                    // descending, and a tie must keep ascending ids, which is the stability the
                    // sort promises.
                    const ComparisonResult result = compareObject(sorted[i - 1], sorted[i], field);
                    ASSERT_NE(result, kOrderedDescending) << "at " << i << " by " << field;
                    if (result == kOrderedSame) {
                        ASSERT_LT(std::stoul(*sorted[i - 1].id), std::stoul(*sorted[i].id));
                    }
                }
            }
        }
    }
}

// keyForPrefill joins the args pairs as name, "-", value, separated by ":". Booleans and numbers
// use their text form and null and lists their JSON, so [["a", true], ["b", 1.5]] gives
// "a-1:b-1.5". Entries that are not lists or have fewer than two items are skipped, and items past
// the second are ignored. Args that are not a list, or a row that is not an object, give "".
TEST(OfflineFilter, KeyForPrefill) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {{{"args",
           Json::array({Json::array({"patient_id", 12}), Json::array({"form", "vitals"})})}},
         "patient_id-12:form-vitals"},
        {{{"args", Json::array()}}, ""},
        {Json::object(), ""},
        {{{"args", "x"}}, ""},
        {{{"args", Json::array({Json::array({"a", true}), Json::array({"b", 1.5})})}}, "a-1:b-1.5"},
        {{{"args",
           Json::array({Json::array({"a", nullptr}), Json::array({"b", Json::array({1})})})}},
         "a-null:b-[1]"},
        {{{"args", Json::array({"skip", Json::array({"one"}), Json::array({"x", "y", "z"})})}},
         "x-y"},
        {{{"args", Json::array({Json::array({"", ""}), Json::array({"", ""})})}}, "-:-"},
        {Json::array({1}), ""},
    };
    for (const auto& [object, expected] : cases) {
        EXPECT_EQ(keyForPrefill(object), expected) << object.dump();
    }
}

}  // namespace
}  // namespace tolva
