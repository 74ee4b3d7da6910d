#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Classes/Helpers/JSONHelpers.h"

namespace tolva {
namespace {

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
        // Bad UTF-8 is replaced, never thrown.
        {Json{{"k", "a\xFF"}}, "{\"k\":\"a\xEF\xBF\xBD\"}"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(JSONStringRepresentation(value), expected) << expected;
    }
    EXPECT_EQ(JSONStringRepresentation(Json(Json::value_t::discarded)), std::nullopt);
}

TEST(JSONHelpers, IndentedWriting) {
    EXPECT_EQ(JSONString(Json{{"a", Json::array({1, 2})}, {"b", "x"}}),
              "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": \"x\"\n}");
    EXPECT_EQ(JSONString(Json::array()), "[]");
    EXPECT_EQ(JSONString(Json::array({"\xC0"})), "[\n  \"\xEF\xBF\xBD\"\n]");
    EXPECT_EQ(JSONString(Json(Json::value_t::discarded)), std::nullopt);
}

TEST(JSONHelpers, ReadsOnlyObjectsAndArrays) {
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
        testing::internal::CaptureStderr();
        const auto value = objectFromJSONString(text);
        const std::string logged = testing::internal::GetCapturedStderr();
        EXPECT_EQ(value, expected) << text;
        if (expected) {
            EXPECT_EQ(logged, "") << text;
        } else {
            EXPECT_NE(logged.find("JSON Deserialization of data " + text + " failed due to error "),
                      std::string::npos)
                << logged;
        }
    }
}

TEST(JSONHelpers, ReadKeepsKeyOrderForRewriting) {
    const std::string text = R"({"zeta":1,"alpha":{"y":2,"b":3},"mid":[]})";
    const auto value = objectFromJSONString(text);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(JSONStringRepresentation(*value), text);
}

TEST(JSONHelpers, FailureLineShowsOnlyTheStartOfTheData) {
    const std::string row = R"({"first_name":"Ann","notes":"private history of the patient", )"
                            R"("diagnosis":"CONFIDENTIAL-DETAIL")";
    testing::internal::CaptureStderr();
    EXPECT_EQ(objectFromJSONString(row), std::nullopt);
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("JSON Deserialization of data " + row.substr(0, 45)), std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("CONFIDENTIAL"), std::string::npos) << logged;
}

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

}  // namespace
}  // namespace tolva
