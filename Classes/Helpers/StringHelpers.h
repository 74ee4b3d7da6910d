#pragma once
// Small text operations shared by the feedback screen, the cache writer, the
// login request and the feedback client. Stateless; safe on any thread.
#include <string>
#include <string_view>

namespace tolva {

// True when the whole text is one e-mail address of the form
// local@label.label...tld: local part of ASCII letters, digits and "._%+-",
// labels of ASCII letters, digits and "-", a last label of 2 to 4 letters.
bool isValidEmail(std::string_view text);

// True for an id made on the device: the text read as a signed 64-bit
// decimal (strtoll rules: leading white space, optional sign, digits up to
// the first other character, 0 without digits, saturated on overflow) is
// greater than 2^32. Server ids are at or below that bound.
bool isUnsyncedID(std::string_view text);

// Form encoding of the text's bytes up to its first zero byte: a space
// becomes "+", ASCII letters, digits and ".-_~" stay, every other byte
// becomes "%XX" (upper-case hex).
std::string urlencode(std::string_view text);

// "<display name>, Version <short version> (<build version>)" of the bundle.
std::string appNameAndVersionNumberDisplayString();

// "&", "<" and ">" replaced by "&amp;", "&lt;" and "&gt;"; nothing else.
std::string encodeHTMLCharacterEntities(std::string_view text);

// Replaces the named Latin-1 entities ("&nbsp;" to "&yuml;"), "&amp;",
// "&lt;", "&gt;", "&apos;", "&quot;" and numeric references ("&#65;",
// "&#x42;") by their characters (UTF-8). A named entity is replaced only when
// the argument itself contains it. A numeric reference yields one UTF-16 code
// unit (the low 16 bits of its number); two adjacent references that make a
// surrogate pair give that character, a lone surrogate gives U+FFFD.
std::string decodeHTMLCharacterEntities(std::string_view text);

}  // namespace tolva
