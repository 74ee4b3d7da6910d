/*
 * Table tests for the string helpers: email checking, unsynced-id detection, URL encoding, the app
 * name and version line, and HTML entity encoding and decoding. Each test is independent and
 * compares a helper's result with the expected value. The "s" literal keeps the bytes after an
 * embedded zero, which a plain C string would drop. Two tests feed long inputs to isValidEmail and
 * decodeHTMLCharacterEntities and require that they still return.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Classes/Helpers/StringHelpers.h"

namespace tolva {
namespace {

using namespace std::string_literals;

// The whole text must match, so any surrounding whitespace, a newline or a zero byte fails. The
// domain needs a dot, and its last label must be two to four letters. Domain labels may not be
// empty or hold "_". The cases also refuse non-ASCII bytes and an empty local part.
TEST(StringHelpers, ValidEmail) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"a@b.co", true},
        {"john.doe+tag@mail.example.com", true},
        {"x_%-@a-b.info", true},
        {"A.B@C-D.E.COM", true},
        {"", false},
        {" a@b.co", false},
        {"a@b.co ", false},
        {"a@b.co\n", false},
        {"a@bco", false},      // no dot in the domain
        {"a@b.c", false},      // last label of one letter
        {"a@b.abcde", false},  // last label of five letters
        {"a@b.d1", false},     // last label must be letters
        {"a b@c.de", false},
        {"a@b_c.de", false},
        {"a@@b.de", false},
        {"a@.de", false},
        {"a@b..de", false},
        {"\xC3\xA9@b.de", false},  // non-ASCII local part
        {"a@b.de\0x"s, false},
        {"@b.de", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(isValidEmail(text), expected) << "'" << text << "'";
    }
}

// Both inputs are tens of thousands of characters long. In the 5000-label case only the last label
// decides, and "c0m" fails on its digit.
TEST(StringHelpers, ValidEmailOnLongInputStaysBounded) {
    EXPECT_FALSE(isValidEmail(std::string(20000, 'a') + "@" + std::string(20000, 'b') + "."));
    std::string labels;
    for (int i = 0; i < 5000; ++i) labels += "ab.";
    EXPECT_TRUE(isValidEmail("x@" + labels + "com"));
    EXPECT_FALSE(isValidEmail("x@" + labels + "c0m"));
}

// The cases expect true only when the leading integer, read after whitespace and an optional "+",
// is above 4294967296. Text after the digits, including a fraction, is ignored, and a leading
// letter reads as zero. Overlong values saturate, so a huge positive value still counts while a
// negative one does not, and reading stops at a zero byte.
TEST(StringHelpers, UnsyncedID) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"4294967296", false},
        {"4294967297", true},
        {"5000000000abc", true},
        {"  4294967297", true},
        {"+4294967297", true},
        {"-5000000000", false},
        {"42", false},
        {"abc4294967297", false},
        {"", false},
        {"4294967296.9", false},         // the fraction is not read
        {"99999999999999999999", true},  // saturates at the 64-bit maximum
        {"-99999999999999999999", false},
        {"42\0"
         "99999999999"s,
         false},  // reading stops at a zero byte
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(isUnsyncedID(text), expected) << "'" << text << "'";
    }
}

// Letters, digits and ".-_~" are kept, a space becomes "+", and every other byte becomes "%" with
// two upper-case hex digits. Encoding stops at the first zero byte, so "ab\0cd" gives "ab".
TEST(StringHelpers, Urlencode) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a b", "a+b"},
        {"+", "%2B"},
        {".-_~", ".-_~"},
        {"*", "%2A"},
        {"a&b=c", "a%26b%3Dc"},
        {"AZaz09", "AZaz09"},
        {"\xC3\xA9", "%C3%A9"},
        {"/?%#\n", "%2F%3F%25%23%0A"},
        {"\xFF", "%FF"},
        {"ab\0cd"s, "ab"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(urlencode(text), expected) << "'" << text << "'";
    }
}

// The expected line is built from the TOLVA_VERSION and TOLVA_BUILD_NUMBER build macros.
TEST(StringHelpers, AppNameAndVersion) {
    EXPECT_EQ(appNameAndVersionNumberDisplayString(),
              std::string("Tolva, Version ") + TOLVA_VERSION + " (" + TOLVA_BUILD_NUMBER + ")");
}

// Only "&", "<" and ">" are replaced. Quotes and non-ASCII bytes pass through, and an existing
// entity is encoded again.
TEST(StringHelpers, EncodeHTMLCharacterEntities) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a&b<c>d", "a&amp;b&lt;c&gt;d"},
        {"&amp;", "&amp;amp;"},
        {"<<>>", "&lt;&lt;&gt;&gt;"},
        {"\"quotes\" and 'apostrophes'", "\"quotes\" and 'apostrophes'"},
        {"plain \xC3\xA9", "plain \xC3\xA9"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(encodeHTMLCharacterEntities(text), expected) << "'" << text << "'";
    }
}

// Named entities match case-sensitively, and unknown ones stay as written. Numeric references read
// digits up to the first other character; empty digits give a zero byte, and only a lower-case "x"
// marks hex. The value is cut to 16 bits, while surrogate pairs combine and a lone surrogate
// becomes one fixed sequence. An "&" produced by decoding starts a new reference, and a reference
// without ";" is left alone.
TEST(StringHelpers, DecodeHTMLCharacterEntities) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"no entities; here", "no entities; here"},
        {"&amp;lt;", "&lt;"},      // decoded once
        {"&amp;lt; &lt;", "< <"},  // "&lt;" in the argument: every one is decoded
        {"&eacute;", "\xC3\xA9"},
        {"&nbsp;|&yuml;|&AElig;|&times;", "\xC2\xA0|\xC3\xBF|\xC3\x86|\xC3\x97"},
        {"&apos;&quot;&gt;&lt;&amp;", "'\"><&"},
        {"&Amp; &EACUTE; &bogus;", "&Amp; &EACUTE; &bogus;"},
        {"&#65;", "A"},
        {"&#0065;&#x42;", "AB"},
        {"&#X42;", "\0"s},  // only a lower-case x marks hexadecimal
        {"&#;", "\0"s},
        {"&#x;", "\0"s},
        {"&#6a5;", "\x06"},  // digits up to the first other character
        {"&#38;#65;", "A"},  // a produced "&" starts a reference again
        {"&amp;#65;", "A"},
        {"a;b&#66;", "a;bB"},  // a ";" before the reference is skipped
        {"&#66", "&#66"},
        {"&#65;&#66;&#x43;", "ABC"},
        {"x&#233;y", "x\xC3\xA9y"},
        {"&#-1;", "\xEF\xBF\xBF"},      // low 16 bits
        {"&#128512;", "\xEF\x98\x80"},  // 0x1F600 cut to 0xF600
        {"&#99999999999;", "\xEF\xBF\xBF"},
        {"&#55357;&#56832;", "\xF0\x9F\x98\x80"},  // a surrogate pair
        {"&#xD83D;&#xDE00;!", "\xF0\x9F\x98\x80!"},
        {"&#55357;x", "\xEF\xBF\xBDx"},  // a lone surrogate
        {"&#56832;&#55357;", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"&#55357;&#65;",
         "\xEF\xBF\xBD"
         "A"},
        {"&", "&"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(decodeHTMLCharacterEntities(text), expected) << "'" << text << "'";
    }
}

// None of these inputs puts a reference right after an "&", so the re-reading of a produced "&"
// cannot turn the encoded text into anything other than the original.
TEST(StringHelpers, DecodeUndoesEncodeOfPlainText) {
    for (const std::string text : {"a&b<c>d", "1 < 2 && 3 > 2", "<&>;#", "&#"}) {
        EXPECT_EQ(decodeHTMLCharacterEntities(encodeHTMLCharacterEntities(text)), text) << text;
    }
}

// For i = 0 the piece is ";&#38;#65;&#x2E;". "&#38;" makes an "&" that is read again with "#65;"
// to give "A", and "&#x2E;" gives ".", so the piece becomes ";A.". There are 5000 such pieces in
// all.
TEST(StringHelpers, DecodeManyReferences) {
    std::string text;
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        text += ";&#38;#6" + std::to_string(5 + i % 3) + ";&#x2E;";
        expected += std::string(";") + static_cast<char>('A' + i % 3) + ".";
    }
    EXPECT_EQ(decodeHTMLCharacterEntities(text), expected);
}

}  // namespace
}  // namespace tolva
