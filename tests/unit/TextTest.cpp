#include "Platform/Text.h"

#include <gtest/gtest.h>

namespace tolva {
namespace {

TEST(Text, TrimAndCaseFolding) {
    EXPECT_EQ(trimWhitespace(" \t a b \r\n"), "a b");
    EXPECT_EQ(trimWhitespace(" \t\r\n"), "");
    EXPECT_EQ(trimWhitespace(""), "");
    EXPECT_EQ(lowercaseASCII("Content-TYPE \xC3\x89"), "content-type \xC3\x89");
    EXPECT_TRUE(equalsIgnoringCase("Set-Cookie", "set-cookie"));
    EXPECT_FALSE(equalsIgnoringCase("Cookie", "Cookies"));
}

TEST(Text, PreviewCutsWholeCharactersOnlyPastTheLimit) {
    struct Case {
        std::string text;
        size_t limit, keep;
        std::string expected;
    };
    const std::string e = "\xC3\xA9";  // one character, two bytes
    const Case cases[] = {
        {"abc", 3, 3, "abc"},                // at the limit: whole
        {"abcd", 3, 3, "abc"},               // one past: first `keep`
        {"abcd", 3, 2, "ab"},                // keep shorter than the limit
        {e + e + e + e, 3, 3, e + e + e},    // counted in characters, not bytes
        {"ab" + e + "d", 3, 3, "ab" + e},    // never half a sequence
        {"", 0, 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(previewForLog(c.text, c.limit, c.keep), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace tolva
