#pragma once
// Small text helpers shared by the platform layer and the code above it.
// Before writing another trim, case fold or preview, use these.
#include <string>
#include <string_view>

namespace tolva {

inline char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether a and b are equal with ASCII letters compared without regard to
// case (header names, host names, cookie attributes).
inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    }
    return true;
}

// `text` with ASCII letters in lower case; other bytes unchanged.
inline std::string lowercaseASCII(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) c = asciiLower(c);
    return lowered;
}

// `text` without leading and trailing blanks, tabs, carriage returns and
// line feeds. A view into `text`.
inline std::string_view trimWhitespace(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n";
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// What a log line shows of a text: when it holds more than `limit`
// characters (UTF-8 sequences, counted by their lead bytes), its first
// `keep` characters; else all of it. Never cuts a sequence in two.
inline std::string previewForLog(std::string_view text, size_t limit, size_t keep) {
    size_t characters = 0;
    size_t cut = std::string_view::npos;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (characters == keep) cut = i;
        if (++characters > limit) return std::string(text.substr(0, cut));
    }
    return std::string(text);
}

// The length of the longest start of `text` that holds at most `maxBytes`
// bytes and does not end inside a UTF-8 sequence; bytes that are no UTF-8
// are cut where the bound falls.
inline size_t utf8CutPoint(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text.size();
    size_t cut = maxBytes;
    // Back to the lead byte of the sequence that the bound splits (a UTF-8
    // sequence has at most three continuation bytes).
    for (size_t back = 0; back < 3 && cut > 0; ++back) {
        if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80) break;
        --cut;
    }
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = maxBytes;
    return cut;
}

// The most bytes of a page's text (a script error, an alert's message) that
// a dialog shows or a reply carries back.
inline constexpr size_t kMaxShownTextBytes = 4096;

// `text` as a dialog shows it: whole when it holds at most
// kMaxShownTextBytes bytes, else its first bytes up to that bound (cut as
// utf8CutPoint() cuts) followed by " [text cut: <n> bytes in all]".
inline std::string boundedShownText(std::string_view text) {
    if (text.size() <= kMaxShownTextBytes) return std::string(text);
    std::string shown(text.substr(0, utf8CutPoint(text, kMaxShownTextBytes)));
    shown += " [text cut: " + std::to_string(text.size()) + " bytes in all]";
    return shown;
}

}  // namespace tolva
