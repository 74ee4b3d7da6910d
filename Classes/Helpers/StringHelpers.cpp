/*
 * Implements the text helpers declared in the header; beyond the e-mail pattern and match context,
 * none of them keeps state between calls. The e-mail check compiles one anchored PCRE2 pattern on
 * first use and shares it and a bounded match context as function-local statics, while each call
 * makes its own match data. HTML decoding runs in two passes: plain substring replacement of named
 * entities on a copy, then a left-to-right scanner that turns each numeric reference into a UTF-16
 * unit, joins surrogate pairs and writes UTF-8. The id test, form encoding and version string each
 * stand alone.
 */
#include "Classes/Helpers/StringHelpers.h"

#include "Classes/Helpers/Pcre2.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include "Platform/Bundle.h"
#include "Platform/Logging.h"

namespace tolva {

namespace {

// The e-mail pattern, compiled once; anchored at both ends so that the match
// covers the whole text. Byte mode: non-ASCII bytes never match its classes.
const pcre2_code* emailPattern() {
    // A static local is initialized once, even under concurrent first calls; if compiling fails
    // the handle stays null and every later call returns null without retrying.
    static const Pcre2Code code = [] {
        static constexpr char kPattern[] = R"([A-Z0-9a-z\._%+-]+@([A-Za-z0-9-]+\.)+[A-Za-z]{2,4})";
        int error = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code* compiled =
            pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_ANCHORED | PCRE2_ENDANCHORED, &error, &offset, nullptr);
        if (!compiled) VLOG_ERROR("e-mail pattern does not compile ({})", error);
        return Pcre2Code(compiled);
    }();
    // The pointer is borrowed; the static handle keeps ownership for the program's lifetime.
    return code.get();
}

// Replaces non-overlapping matches left to right: "aaa" with target "aa" and replacement "b" gives
// "ba". An empty target would match at every position, so it changes nothing.
void replaceAll(std::string& text, std::string_view target, std::string_view replacement) {
    if (target.empty()) return;
    std::string result;
    size_t from = 0;
    for (size_t at = text.find(target); at != std::string::npos; at = text.find(target, from)) {
        result.append(text, from, at - from);
        result.append(replacement);
        from = at + target.size();
    }
    // A first match at index 0 still moves from past it, so from == 0 means no match and the text
    // is left as is.
    if (from == 0) return;
    result.append(text, from, std::string::npos);
    text = std::move(result);
}

// Picks 1 to 4 bytes by range, e.g. U+00E9 gives 0xC3 (0xC0 | 0x03) and 0xA9 (0x80 | 0x29).
// Callers here pass at most 0x10FFFF and have already turned lone surrogates into U+FFFD.
void appendUtf8(std::string& out, std::uint32_t codePoint) {
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

std::string utf8(std::uint32_t codePoint) {
    std::string out;
    appendUtf8(out, codePoint);
    return out;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// -1 marks a non-hex character; callers test for >= 0.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The number of a numeric reference's body: hexadecimal after a leading
// lower-case "x" (optional "0x" prefix, saturated at 32 bits unsigned),
// otherwise a signed decimal saturated at 32 bits; leading white space is
// skipped and no digits give 0. Returns its low 16 bits.
std::uint16_t referenceCodeUnit(std::string_view body) {
    size_t i = 0;
    // Only a lower-case "x" selects hexadecimal: "X41" falls to the decimal branch, finds no
    // digits and gives 0.
    if (!body.empty() && body[0] == 'x') {
        i = 1;
        while (i < body.size() && isBlank(body[i])) ++i;
        // The "0x" is skipped only when a hex digit follows it, so the body "x0x" reads as 0 and
        // stops at the second "x".
        if (i + 2 < body.size() && body[i] == '0' && (body[i + 1] == 'x' || body[i + 1] == 'X') &&
            hexValue(body[i + 2]) >= 0)
            i += 2;
        std::uint64_t value = 0;
        for (; i < body.size() && hexValue(body[i]) >= 0; ++i) {
            value = value * 16 + static_cast<unsigned>(hexValue(body[i]));
            // Saturation keeps the 64-bit value from overflowing on long digit runs; the cut to 16
            // bits then follows, e.g. "x1F600" gives 0xF600.
            if (value > UINT32_MAX) value = UINT32_MAX;
        }
        return static_cast<std::uint16_t>(value & 0xFFFF);
    }
    while (i < body.size() && isBlank(body[i])) ++i;
    bool negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) negative = body[i++] == '-';
    std::int64_t value = 0;
    for (; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i) {
        value = value * 10 + (body[i] - '0');
        // Capping at INT_MAX + 1 rather than INT_MAX lets "-2147483648" come out as exactly
        // INT_MIN.
        if (value > static_cast<std::int64_t>(INT_MAX) + 1)
            value = static_cast<std::int64_t>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    // Negatives wrap through two's complement: "-1" becomes 0xFFFFFFFF and so the unit 0xFFFF;
    // "65601" gives 65601 & 0xFFFF = 65, the letter "A".
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(value)) &
                                      0xFFFF);
}

bool isHighSurrogate(std::uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(std::uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

constexpr std::uint32_t kReplacementCharacter = 0xFFFD;

// HTML 4.01 Latin-1 entities; the one at index k stands for U+00A0 + k.
constexpr std::array<const char*, 96> kLatin1Entities = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",
    "copy",   "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn",
    "sup2",   "sup3",   "acute",  "micro",  "para",   "middot", "cedil",  "sup1",   "ordm",
    "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave", "Aacute", "Acirc",  "Atilde",
    "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave",
    "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde",
    "Ouml",   "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",
    "szlig",  "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil",
    "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",   "eth",
    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide", "oslash", "ugrave",
    "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml",
};

// Replaces numeric references, left to right. After a replacement the scan
// resumes at the produced character, so a produced "&" that is followed by
// "#" starts a reference again. A ";" before the next "&#" never pairs with
// it, so the scan goes straight to that "&#" and the first ";" behind it.
std::string decodeNumericReferences(std::string text) {
    std::string out;
    size_t copied = 0;  // text before this index is in out
    size_t scan = 0;
    while (scan < text.size()) {
        const size_t start = text.find("&#", scan);
        if (start == std::string::npos) break;
        // With no ";" after this "&#", no later text can end a reference either, so the rest is
        // copied unchanged.
        const size_t semicolon = text.find(';', start + 2);
        if (semicolon == std::string::npos) break;
        // The body is everything between "&#" and ";": " 65" skips its blank and yields "A".
        const std::uint16_t unit =
            referenceCodeUnit(std::string_view(text).substr(start + 2, semicolon - start - 2));
        size_t end = semicolon + 1;
        std::uint32_t codePoint = unit;
        if (isHighSurrogate(unit)) {
            codePoint = kReplacementCharacter;
            // A reference right behind it completes the pair when it yields
            // a low surrogate.
            if (text.compare(end, 2, "&#") == 0) {
                // When the following reference does not yield a low surrogate, end stays put, so
                // that reference is decoded on its own in the next round.
                const size_t nextSemicolon = text.find(';', end + 2);
                if (nextSemicolon != std::string::npos) {
                    const std::uint16_t low = referenceCodeUnit(
                        std::string_view(text).substr(end + 2, nextSemicolon - end - 2));
                    if (isLowSurrogate(low)) {
                        // "&#55357;&#56832;" is 0xD83D then 0xDE00: 0x10000 + (0x3D << 10) + 0x200
                        // = 0x1F600.
                        codePoint = 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) +
                                    (low - 0xDC00);
                        end = nextSemicolon + 1;
                    }
                }
            }
        } else if (isLowSurrogate(unit)) {
            codePoint = kReplacementCharacter;
        }
        // Copies the plain text between the last decoded reference and this "&#".
        out.append(text, copied, start - copied);
        if (codePoint == '&') {
            // Put the "&" back in front of the rest so the scan reads it again.
            text[end - 1] = '&';
            copied = scan = end - 1;
        } else {
            appendUtf8(out, codePoint);
            copied = scan = end;
        }
    }
    // Copies whatever follows the last reference, or the whole text when none was found.
    out.append(text, copied, std::string::npos);
    return out;
}

}  // namespace

bool isValidEmail(std::string_view text) {
    const pcre2_code* pattern = emailPattern();
    if (!pattern) return false;
    // One match context is shared by all calls; its match limit bounds backtracking on long input,
    // and if creation fails the null context makes pcre2_match use its defaults.
    static const Pcre2MatchContext context = [] {
        pcre2_match_context* created = pcre2_match_context_create(nullptr);
        if (created) pcre2_set_match_limit(created, 100000);
        return Pcre2MatchContext(created);
    }();
    // Match data is made per call because pcre2_match writes its results there.
    Pcre2MatchData match(
        pcre2_match_data_create_from_pattern(pattern, nullptr));
    if (!match) return false;
    const int rc = pcre2_match(pattern, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                               0, match.get(), context.get());
    // Negative codes cover both no match and errors such as reaching the match limit; all of them
    // read as not an address.
    return rc > 0;
}

bool isUnsyncedID(std::string_view text) {
    const std::string terminated(text);  // strtoll stops at the first zero byte, as intended
    const long long value = std::strtoll(terminated.c_str(), nullptr, 10);
    // The bound itself is a server id: 4294967296 gives false, 4294967297 true. Negative numbers
    // and text without digits (read as 0) are never unsynced.
    return static_cast<double>(value) > 4294967296.0;
}

std::string urlencode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The output is never shorter than the encoded part, so this reserve is a lower bound.
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0) break;
        if (byte == ' ') {
            out.push_back('+');
        } else if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                   (byte >= '0' && byte <= '9') || byte == '.' || byte == '-' || byte == '_' ||
                   byte == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            // Each byte is encoded on its own: "é" in UTF-8 (0xC3 0xA9) becomes "%C3%A9".
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        }
    }
    return out;
}

std::string appNameAndVersionNumberDisplayString() {
    return fmt::format("{}, Version {} ({})", Bundle::displayName(), Bundle::shortVersion(),
                       Bundle::buildVersion());
}

std::string encodeHTMLCharacterEntities(std::string_view text) {
    std::string copy(text);
    // The "&" pass must come first, or the "&" of each "&lt;" and "&gt;" made later would be
    // encoded again as "&amp;lt;".
    replaceAll(copy, "&", "&amp;");
    replaceAll(copy, "<", "&lt;");
    replaceAll(copy, ">", "&gt;");
    return copy;
}

std::string decodeHTMLCharacterEntities(std::string_view text) {
    // Text without "&" can hold no entity, so no replacement pass runs.
    if (text.find('&') == std::string_view::npos) return std::string(text);
    std::string copy(text);
    // Each entity is replaced in the copy only when the argument holds it.
    const auto replaceIfPresent = [&](const std::string& entity, const std::string& character) {
        // Testing the argument rather than the copy leaves an entity produced by an earlier
        // replacement alone unless the argument also holds it: "&amp;lt;" gives "&lt;", not "<".
        if (text.find(entity) != std::string_view::npos) replaceAll(copy, entity, character);
    };
    for (size_t k = 0; k < kLatin1Entities.size(); ++k) {
        replaceIfPresent(std::string("&") + kLatin1Entities[k] + ";",
                         utf8(static_cast<std::uint32_t>(0xA0 + k)));
    }
    replaceIfPresent("&amp;", "&");
    replaceIfPresent("&lt;", "<");
    replaceIfPresent("&gt;", ">");
    replaceIfPresent("&apos;", "'");
    replaceIfPresent("&quot;", "\"");
    // Numeric references are decoded last on the copy, so one produced by "&amp;" is decoded too:
    // "&amp;#65;" becomes "&#65;" and then "A".
    return decodeNumericReferences(std::move(copy));
}

}  // namespace tolva
