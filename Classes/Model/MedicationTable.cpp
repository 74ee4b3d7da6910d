#include "Classes/Model/MedicationTable.h"

#include <glib.h>
#include <plist/plist.h>
#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "Classes/Helpers/JSONHelpers.h"
#include "Classes/Helpers/OfflineFilter.h"
#include "Classes/Model/CacheWriters.h"
#include "Classes/Model/CachedObject.h"
#include "Classes/Model/CachedURL.h"
#include "Classes/Model/Sqlite.h"
#include "Classes/Model/Store.h"
#include "Platform/Bundle.h"
#include "Platform/Dispatch.h"
#include "Platform/Logging.h"

namespace tolva {

namespace {

using Clock = std::chrono::system_clock;

constexpr const char* kMedicationTable = "form-medication";
constexpr const char* kMedicationTablePath = "api/form/medication";
constexpr const char* kMedicationListResource = "meds_list.plist";

// Seconds from 1970-01-01 to 2001-01-01, the epoch of property-list dates.
constexpr std::int64_t kPlistEpochOffset = 978307200;

struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistRoot = std::unique_ptr<void, PlistDeleter>;

struct GFreeDeleter {
    void operator()(void* memory) const { g_free(memory); }
};

// `length` bytes at `text` as valid UTF-8: each byte that does not belong to
// a UTF-8 sequence, and each NUL, becomes U+FFFD.
std::string validUTF8(const char* text, std::size_t length) {
    if (!text) return {};
    const auto size = static_cast<gssize>(length);
    if (g_utf8_validate_len(text, length, nullptr)) return std::string(text, length);
    std::unique_ptr<char, GFreeDeleter> valid(g_utf8_make_valid(text, size));
    return valid ? std::string(valid.get()) : std::string();
}

// The earliest and latest seconds since 1970 that ISO 8601 text with a
// four-digit year holds: 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr std::int64_t kFirstISOSecond = -62135596800;
constexpr std::int64_t kLastISOSecond = 253402300799;

// A property-list date, `seconds` since 2001, as ISO 8601 text in UTC, with
// milliseconds when it has a fraction of at least one; none when it is not a
// number or falls outside the years 1 to 9999.
std::optional<std::string> isoDate(double seconds) {
    const double sinceUnixEpoch = seconds + static_cast<double>(kPlistEpochOffset);
    if (!(sinceUnixEpoch >= static_cast<double>(kFirstISOSecond) &&
          sinceUnixEpoch < static_cast<double>(kLastISOSecond + 1))) {
        return std::nullopt;
    }
    // Rounded to whole microseconds first, so that a fraction written as
    // .001 and kept as .000999... still reads as one millisecond.
    const std::int64_t micros =
        std::llround(seconds * 1e6) + kPlistEpochOffset * std::int64_t{1000000};
    std::int64_t wholeSeconds = micros / 1000000;
    std::int64_t fraction = micros % 1000000;
    if (fraction < 0) {
        fraction += 1000000;
        wholeSeconds -= 1;
    }
    if (wholeSeconds < kFirstISOSecond || wholeSeconds > kLastISOSecond) return std::nullopt;
    const std::time_t time = static_cast<std::time_t>(wholeSeconds);
    std::tm tm{};
    gmtime_r(&time, &tm);
    char buffer[64];
    const long millis = static_cast<long>(fraction / 1000);
    if (millis == 0) {
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    } else {
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ",
                      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                      tm.tm_sec, millis);
    }
    return std::string(buffer);
}

std::uint64_t bigEndian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

// The seconds since 2001 that a date node holds. The library keeps them as a
// double but hands them out only cut to 32-bit seconds (1932 to 2069), so
// they are read from the node's binary form instead: a lone date writes as
// the header, its marker 0x33 and the 8-byte big-endian double.
std::optional<double> secondsSince2001(plist_t date) {
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(date, &bytes, &length);
    const std::unique_ptr<char, void (*)(char*)> owned(bytes, plist_to_bin_free);
    constexpr std::size_t kMarkerAt = 8;
    if (!bytes || length < kMarkerAt + 9 || static_cast<unsigned char>(bytes[kMarkerAt]) != 0x33) {
        return std::nullopt;
    }
    const std::uint64_t bits = bigEndian(std::string_view(bytes, length), kMarkerAt + 1, 8);
    double seconds = 0;
    static_assert(sizeof seconds == sizeof bits);
    std::memcpy(&seconds, &bits, sizeof seconds);
    return seconds;
}

// The JSON value of a property-list node; none when it is nested deeper than
// kMaxJsonDepth (writing such a value would recurse too deeply).
std::optional<Json> jsonOfNode(plist_t node, std::size_t depth) {
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return Json(value != 0);
        }
        case PLIST_UINT: {
            // The library hands out every integer as 64 unsigned bits: a
            // negative one in two's complement, and one above the signed
            // range as it is. Only its node tells them apart (an unsigned
            // one is marked as 128-bit wide), so compare it with a plain
            // node of the same bits, which reads as negative.
            std::uint64_t value = 0;
            plist_get_uint_val(node, &value);
            if (value <= static_cast<std::uint64_t>(INT64_MAX)) {
                return Json(static_cast<std::int64_t>(value));
            }
            const PlistRoot plain(plist_new_uint(value));
            if (plist_compare_node_value(node, static_cast<plist_t>(plain.get()))) {
                return Json(static_cast<std::int64_t>(value));
            }
            return Json(value);
        }
        case PLIST_UID: {
            std::uint64_t value = 0;
            plist_get_uid_val(node, &value);
            return Json(value);
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            if (!std::isfinite(value)) return Json(nullptr);
            return Json(value);
        }
        case PLIST_STRING:
        case PLIST_KEY: {
            std::uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            return Json(validUTF8(text, length));
        }
        case PLIST_DATE: {
            const auto seconds = secondsSince2001(node);
            auto text = seconds ? isoDate(*seconds) : std::nullopt;
            if (!text) return Json(nullptr);
            return Json(std::move(*text));
        }
        case PLIST_DATA: {
            std::uint64_t length = 0;
            const char* bytes = plist_get_data_ptr(node, &length);
            std::unique_ptr<gchar, GFreeDeleter> text(
                g_base64_encode(reinterpret_cast<const guchar*>(bytes), length));
            return Json(std::string(text ? text.get() : ""));
        }
        case PLIST_ARRAY: {
            if (depth >= kMaxJsonDepth) return std::nullopt;
            Json array = Json::array();
            const std::uint32_t size = plist_array_get_size(node);
            for (std::uint32_t i = 0; i < size; ++i) {
                auto element = jsonOfNode(plist_array_get_item(node, i), depth + 1);
                if (!element) return std::nullopt;
                array.push_back(std::move(*element));
            }
            return array;
        }
        case PLIST_DICT: {
            if (depth >= kMaxJsonDepth) return std::nullopt;
            Json object = Json::object();
            plist_dict_iter iterator = nullptr;
            plist_dict_new_iter(node, &iterator);
            bool tooDeep = false;
            while (iterator) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, iterator, &key, &value);
                if (!value) {
                    std::free(key);
                    break;
                }
                const std::string name = key ? validUTF8(key, std::strlen(key)) : std::string();
                std::free(key);
                auto entry = jsonOfNode(value, depth + 1);
                if (!entry) {
                    tooDeep = true;
                    break;
                }
                object[name] = std::move(*entry);
            }
            std::free(iterator);
            if (tooDeep) return std::nullopt;
            return object;
        }
        default:
            return Json(nullptr);
    }
}

// ---- checks before parsing
//
// The property-list library parses by recursion and expands every reference
// of a binary list into a copy, so a list nested many thousands of levels
// deep overflows the stack, and a small binary list whose objects refer to
// one another many times expands without bound. Its binary reader also
// trusts the file's offsets (an offset near 2^64 sends its pointers around
// the address space) and aborts on a key that holds a NUL; its XML reader
// reads any text as a date. The checks below walk the file without
// recursion, refuse such a list before the library sees it, turn each NUL
// of a text into a byte that reads as U+FFFD and each XML date that is not
// a valid date into a value that reads as null.

// Why a file is not given to the library.
enum class Unfit {
    kNo,         // it may be parsed
    kTooLarge,   // nested too deeply or building too much
    kMalformed,  // not a property list the library reads safely
    kBadNumber,  // an integer that the library would misread
};

// The most nodes that a list may expand to (the shipped one has hundreds).
constexpr std::uint64_t kMaxExpandedNodes = 1u << 22;
// The most bytes that the library's tree and the JSON made from it may take
// together, as estimated from the file: kNodeBytes for each node, and each
// text's and data's bytes twice (the library's copy and the JSON's), once
// for every time the list refers to them.
constexpr std::uint64_t kMaxBuiltBytes = std::uint64_t{256} << 20;
constexpr std::uint64_t kNodeBytes = 64;
// Elements nested deeper than this refuse the whole file (the converter's
// own limit, kMaxJsonDepth, then leaves out single elements).
constexpr std::size_t kMaxFileNesting = kMaxJsonDepth + 8;

// What a list builds, counted as the checks walk it.
class BuildBudget {
  public:
    // Counts one node with `contentBytes` of text or data; false once the
    // list builds more than the bounds allow.
    bool add(std::uint64_t contentBytes) {
        ++nodes_;
        bytes_ += kNodeBytes + 2 * std::min(contentBytes, kMaxBuiltBytes);
        return nodes_ <= kMaxExpandedNodes && bytes_ <= kMaxBuiltBytes;
    }

  private:
    std::uint64_t nodes_ = 0;
    std::uint64_t bytes_ = 0;
};

bool startsWith(std::string_view text, std::size_t at, std::string_view prefix) {
    return text.compare(at, prefix.size(), prefix) == 0;
}

bool isDigits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// An XML integer's text in the one form that the library reads as
// written: decimal digits without leading zeros, after a "-" when negative.
// None when the text, blanks around it aside, is not a whole decimal from
// -2^63 to 2^64 - 1: the library reads "12abc" and "1.5" by their first
// digits, "010" as octal, "0x10" as hex, nothing as 0, and a number beyond
// 64 bits as another one.
std::optional<std::string> canonicalXMLInteger(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(kBlanks) + 1 - first);
    const bool negative = text[0] == '-';
    if (negative || text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (negative && value > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    const std::string digits = std::to_string(value);
    return negative && value != 0 ? "-" + digits : digits;
}

// Whether `text` is a date as property lists write it,
// "YYYY-MM-DDTHH:MM:SSZ", of the years 1 to 9999, that exists.
bool isValidPlistDate(std::string_view text) {
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != 'Z') {
        return false;
    }
    int year, month, day, hour, minute, second;
    if (!isDigits(text, 0, 4, year) || !isDigits(text, 5, 2, month) || !isDigits(text, 8, 2, day) ||
        !isDigits(text, 11, 2, hour) || !isDigits(text, 14, 2, minute) ||
        !isDigits(text, 17, 2, second)) {
        return false;
    }
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (year < 1 || month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) {
        return false;
    }
    return day >= 1 && day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// The library's XML reader, step by step as it finds its way through a
// file, without building anything: where it looks for an end, what it
// skips (double-quoted values inside tags, processing instructions and the
// document type; nothing inside comments and texts). Every position is where
// the library's own reader stands on the same file, so the tags seen are
// the tags it sees.
class XMLWalk {
  public:
    explicit XMLWalk(std::string_view text) : text_(text) {}

    std::size_t at() const { return at_; }
    bool atEnd() const { return at_ >= text_.size(); }
    char current() const { return text_[at_]; }
    void advance(std::size_t count = 1) { at_ += count; }
    bool looksAt(std::string_view prefix) const { return startsWith(text_, at_, prefix); }

    void skipBlanks() {
        while (!atEnd() &&
               (current() == ' ' || current() == '\t' || current() == '\r' || current() == '\n')) {
            ++at_;
        }
    }

    // To the next `c` (the end when there is none), with `skipQuotes` over
    // double-quoted stretches.
    void findChar(char c, bool skipQuotes) {
        while (!atEnd() && current() != c) {
            if (skipQuotes && c != '"' && current() == '"') {
                ++at_;
                findChar('"', false);
                if (atEnd()) return;
            }
            ++at_;
        }
    }

    // To the next `end`; false when there is none (the library's reader
    // then fails).
    bool findText(std::string_view end, bool skipQuotes) {
        if (text_.size() < end.size()) return false;
        while (at_ < text_.size() - end.size()) {
            if (looksAt(end)) return true;
            if (skipQuotes && current() == '"') {
                ++at_;
                findChar('"', false);
                if (atEnd()) return false;
            }
            ++at_;
        }
        return at_ <= text_.size() - end.size() && looksAt(end);
    }

    // To the next of `chars` (the end when there is none).
    void findOneOf(std::string_view chars, bool skipQuotes) {
        while (!atEnd()) {
            if (skipQuotes && current() == '"') {
                ++at_;
                findChar('"', false);
                if (atEnd()) return;
            }
            if (chars.find(current()) != std::string_view::npos) return;
            ++at_;
        }
    }

    std::string_view slice(std::size_t from, std::size_t to) const {
        return text_.substr(from, to - from);
    }

  private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// A change to an XML list before the library reads it: `length` bytes at
// `at` become `replacement`.
struct XMLEdit {
    std::size_t at;
    std::size_t length;
    std::string replacement;
};

// What an XML date that is not a valid date becomes: a real that the
// converter, like the date outside years 1 to 9999, reads as null.
constexpr std::string_view kNullDateElement = "<real>nan</real>";

// The texts of an element whose content the library reads as text, through
// its closing tag `</name>`. Sets `plain` when the content is one stretch
// of text (no comment or CDATA section) and `contentEnd` to where it ends.
// False where the library's reader fails.
bool readElementText(XMLWalk& walk, std::string_view name, bool& plain, std::size_t& contentEnd) {
    plain = true;
    while (true) {
        walk.findChar('<', false);
        if (walk.atEnd()) return false;
        contentEnd = walk.at();
        walk.advance();
        if (walk.atEnd()) return false;
        if (walk.current() == '/') break;
        if (walk.current() != '!') return false;
        plain = false;
        walk.advance();
        if (walk.looksAt("--")) {
            walk.advance(2);
            if (!walk.findText("-->", false)) return false;
            walk.advance(3);
        } else if (walk.looksAt("[CDATA[")) {
            walk.advance(7);
            if (!walk.findText("]]>", false)) return false;
            walk.advance(3);
        } else {
            return false;
        }
    }
    walk.advance();
    if (!walk.looksAt(name)) return false;
    walk.advance(name.size());
    walk.skipBlanks();
    if (walk.atEnd() || walk.current() != '>') return false;
    walk.advance();
    return true;
}

// XML: walks the elements as the library will (XMLWalk), counting their
// nesting and what they build, and collects in `edits` the dates to change:
// one that is not a valid date becomes kNullDateElement, a valid one
// followed by blanks loses them. Each integer must be a whole decimal
// (canonicalXMLInteger), which it is then written as; the first that is not
// refuses the list, its text in `badNumber`. Stops where the library's
// reader would stop or fail (it then refuses the file itself).
Unfit walkXMLList(std::string_view text, std::vector<XMLEdit>& edits, std::string& badNumber) {
    static constexpr std::string_view kTextElements[] = {"key",  "string", "integer", "real",
                                                         "true", "false",  "data",    "date"};
    XMLWalk walk(text);
    BuildBudget budget;
    std::size_t depth = 0;
    bool started = false;  // the top node is made
    while (true) {
        walk.skipBlanks();
        if (walk.atEnd() || walk.current() != '<') return Unfit::kNo;
        const std::size_t elementStart = walk.at();
        walk.advance();
        if (walk.atEnd()) return Unfit::kNo;
        if (walk.current() == '?') {
            if (!walk.findText("?>", true)) return Unfit::kNo;
            walk.advance(2);
            continue;
        }
        if (walk.current() == '!') {
            if (walk.looksAt("!--")) {
                walk.advance(3);
                if (!walk.findText("-->", false)) return Unfit::kNo;
                walk.advance(3);
                continue;
            }
            if (!walk.looksAt("!DOCTYPE")) return Unfit::kNo;
            walk.advance(8);
            while (true) {
                walk.findOneOf(" \t\r\n[>", true);
                if (walk.atEnd()) return Unfit::kNo;
                if (walk.current() == '[') {
                    if (!walk.findText("]>", true)) return Unfit::kNo;
                    walk.advance(2);
                    break;
                }
                if (walk.current() == '>') {
                    walk.advance();
                    break;
                }
                walk.skipBlanks();
            }
            continue;
        }

        const std::size_t nameStart = walk.at();
        walk.findOneOf(" \r\n\t<>", false);
        if (walk.atEnd()) return Unfit::kNo;
        std::string_view name = walk.slice(nameStart, walk.at());
        if (walk.current() != '>') walk.findOneOf("<>", true);
        if (walk.atEnd() || walk.current() != '>') return Unfit::kNo;
        const bool empty = walk.slice(walk.at() - 1, walk.at()) == "/";
        if (empty && walk.at() - nameStart - 1 < name.size()) {
            name = name.substr(0, walk.at() - nameStart - 1);
        }
        walk.advance();

        if (name == "plist" || name == "/plist") continue;
        if (!name.empty() && name[0] == '/') {
            if (depth == 0 || --depth == 0) return Unfit::kNo;  // the top node is complete
            continue;
        }
        const bool container = name == "array" || name == "dict";
        const bool textual = std::find(std::begin(kTextElements), std::end(kTextElements), name) !=
                             std::end(kTextElements);
        if (!container && !textual) return Unfit::kNo;
        std::size_t contentBytes = 0;
        if (textual && !empty) {
            const std::size_t contentStart = walk.at();
            bool plain = true;
            std::size_t contentEnd = contentStart;
            if (!readElementText(walk, name, plain, contentEnd)) return Unfit::kNo;
            contentBytes = contentEnd - contentStart;
            if (name == "integer") {
                // A comment or CDATA section inside is refused with the
                // rest: the number would be read from the pieces.
                const std::string_view number = text.substr(contentStart, contentBytes);
                const auto canonical = plain ? canonicalXMLInteger(number) : std::nullopt;
                if (!canonical) {
                    badNumber = number;
                    return Unfit::kBadNumber;
                }
                if (*canonical != number) edits.push_back({contentStart, contentBytes, *canonical});
            }
            if (name == "date") {
                // The library's reader skips the blanks before the date.
                std::string_view date = text.substr(contentStart, contentBytes);
                const std::size_t first = date.find_first_not_of(" \t\r\n");
                date = first == std::string_view::npos ? std::string_view() : date.substr(first);
                const std::size_t last = date.find_last_not_of(" \t\r\n");
                const std::string_view trimmed = date.substr(0, last + 1);
                if (!plain || !isValidPlistDate(trimmed)) {
                    edits.push_back(
                        {elementStart, walk.at() - elementStart, std::string(kNullDateElement)});
                } else if (trimmed.size() != date.size()) {
                    const std::size_t trimmedAt = contentStart + first;
                    edits.push_back({trimmedAt, contentEnd - trimmedAt, std::string(trimmed)});
                }
            }
        } else if (name == "date") {
            edits.push_back(
                {elementStart, walk.at() - elementStart, std::string(kNullDateElement)});
        } else if (name == "integer") {
            badNumber.clear();
            return Unfit::kBadNumber;
        }
        if (!budget.add(contentBytes)) return Unfit::kTooLarge;
        if (!started) {
            started = true;
            // A top node that holds nothing more is the whole list; an
            // empty top array or dictionary still takes what follows.
            if (!container) return Unfit::kNo;
            depth = 1;
        } else if (container && !empty && ++depth > kMaxFileNesting) {
            return Unfit::kTooLarge;
        }
    }
}

// XML: the library ends a key at its first NUL byte, so every NUL byte
// becomes 0xFF, which the converter reads as U+FFFD like any other byte
// that is not UTF-8 (the parser refuses a NUL written as a reference).
// Then the walk (walkXMLList) and its edits.
Unfit checkXMLList(std::string& bytes, std::string& badNumber) {
    std::replace(bytes.begin(), bytes.end(), '\0', '\xFF');
    std::vector<XMLEdit> edits;
    const Unfit unfit = walkXMLList(bytes, edits, badNumber);
    if (unfit != Unfit::kNo || edits.empty()) return unfit;
    std::string edited;
    edited.reserve(bytes.size());
    std::size_t copied = 0;
    for (const XMLEdit& edit : edits) {
        edited.append(bytes, copied, edit.at - copied).append(edit.replacement);
        copied = edit.at + edit.length;
    }
    edited.append(bytes, copied, std::string::npos);
    bytes = std::move(edited);
    return Unfit::kNo;
}

// Binary: checks the trailer and every object reachable from the top one
// (each object's offset, marker, count and bytes lie between the header and
// the offset table, each reference names an object, each key is a text),
// counting every node and what it builds as often as it is referred to (as
// the library expands it), then replaces the NULs of texts (0x00 in ASCII,
// 0x0000 in UTF-16) with 0xFF and U+FFFD. A 16-byte integer beyond 64 bits
// refuses the list, its bytes in hex in `badNumber`: the library keeps only
// its last 8 bytes.
Unfit checkBinaryList(std::string& bytes, std::string& badNumber) {
    constexpr std::size_t kHeader = 8;
    constexpr std::size_t kTrailer = 32;
    if (!startsWith(bytes, 0, "bplist00") || bytes.size() < kHeader + kTrailer) {
        return Unfit::kMalformed;
    }
    const auto byteAt = [&](std::size_t at) -> unsigned {
        return static_cast<unsigned char>(bytes[at]);
    };
    const auto isWidth = [](std::size_t width) {
        return width == 1 || width == 2 || width == 4 || width == 8;
    };
    const std::size_t trailer = bytes.size() - kTrailer;
    const std::size_t offsetSize = byteAt(trailer + 6);
    const std::size_t refSize = byteAt(trailer + 7);
    const std::uint64_t objects = bigEndian(bytes, trailer + 8, 8);
    const std::uint64_t top = bigEndian(bytes, trailer + 16, 8);
    const std::uint64_t tableAt = bigEndian(bytes, trailer + 24, 8);
    if (!isWidth(offsetSize) || !isWidth(refSize) || tableAt < kHeader || tableAt > trailer ||
        objects == 0 || objects > (trailer - tableAt) / offsetSize || top >= objects) {
        return Unfit::kMalformed;
    }
    const auto table = static_cast<std::size_t>(tableAt);

    enum Kind : unsigned {
        kSimple = 0x0,
        kInteger = 0x1,
        kReal = 0x2,
        kDate = 0x3,
        kData = 0x4,
        kASCII = 0x5,
        kUTF16 = 0x6,
        kUID = 0x8,
        kArray = 0xA,
        kSet = 0xC,
        kDictionary = 0xD,
    };
    struct Object {
        unsigned kind;
        std::uint64_t count;  // of bytes, UTF-16 units or references
        std::size_t body;     // where the bytes or references start
    };
    // Object `index`, when all of it lies before the offset table.
    const auto objectAt = [&](std::uint64_t index) -> std::optional<Object> {
        if (index >= objects) return std::nullopt;
        const std::uint64_t offset =
            bigEndian(bytes, table + static_cast<std::size_t>(index) * offsetSize, offsetSize);
        if (offset < kHeader || offset >= table) return std::nullopt;
        const unsigned marker = byteAt(static_cast<std::size_t>(offset));
        const unsigned low = marker & 0xF;
        Object object{marker >> 4, low, static_cast<std::size_t>(offset) + 1};
        std::uint64_t unit = 0;  // bytes per counted item; 0: `size` bytes in all
        std::uint64_t size = 0;
        switch (object.kind) {
            case kSimple:
                if (low != 0x8 && low != 0x9) return std::nullopt;  // false, true
                break;
            case kInteger:
                if (low > 4) return std::nullopt;
                size = std::uint64_t{1} << low;
                break;
            case kReal:
                if (low != 2 && low != 3) return std::nullopt;
                size = std::uint64_t{1} << low;
                break;
            case kDate:
                if (low != 3) return std::nullopt;
                size = 8;
                break;
            case kUID:
                if (low > 7) return std::nullopt;
                size = low + 1;
                break;
            case kData:
            case kASCII:
                unit = 1;
                break;
            case kUTF16:
                unit = 2;
                break;
            case kArray:
            case kSet:
                unit = refSize;
                break;
            case kDictionary:
                unit = 2 * refSize;
                break;
            default:
                return std::nullopt;
        }
        if (unit == 0) {
            if (size > table - object.body) return std::nullopt;
            return object;
        }
        if (low == 0xF) {
            // The count follows as an integer object of 1, 2, 4 or 8 bytes.
            if (object.body >= table) return std::nullopt;
            const unsigned countMarker = byteAt(object.body);
            if ((countMarker >> 4) != kInteger || (countMarker & 0xF) > 3) return std::nullopt;
            const std::size_t width = std::size_t{1} << (countMarker & 0xF);
            if (width >= table - object.body) return std::nullopt;
            object.count = bigEndian(bytes, object.body + 1, width);
            object.body += 1 + width;
        }
        if (object.count > (table - object.body) / unit) return std::nullopt;
        return object;
    };
    const auto referenceAt = [&](std::size_t at) { return bigEndian(bytes, at, refSize); };
    const auto textEnd = [](const Object& text) {
        return text.body + static_cast<std::size_t>(text.count) * (text.kind == kUTF16 ? 2 : 1);
    };
    const auto holdsNUL = [&](const Object& text) {
        if (text.kind == kASCII) {
            return std::find(bytes.begin() + text.body, bytes.begin() + textEnd(text), '\0') !=
                   bytes.begin() + textEnd(text);
        }
        for (std::size_t at = text.body; at < textEnd(text); at += 2) {
            if (bytes[at] == '\0' && bytes[at + 1] == '\0') return true;
        }
        return false;
    };
    const auto replaceNULs = [&](const Object& text) {
        if (text.kind == kASCII) {
            std::replace(bytes.begin() + text.body, bytes.begin() + textEnd(text), '\0', '\xFF');
            return;
        }
        for (std::size_t at = text.body; at < textEnd(text); at += 2) {
            if (bytes[at] == '\0' && bytes[at + 1] == '\0') {
                bytes[at] = '\xFF';
                bytes[at + 1] = '\xFD';
            }
        }
    };
    // The bytes that a node of `object` adds to what the library builds
    // besides the node itself: a UTF-16 text becomes up to 3 bytes of UTF-8
    // a unit.
    const auto contentBytes = [](const Object& object) -> std::uint64_t {
        switch (object.kind) {
            case kData:
            case kASCII:
                return object.count;
            case kUTF16:
                return 3 * object.count;
            default:
                return 0;
        }
    };

    // Walks every object reachable from the top one without changing a
    // byte, and collects the texts that hold a NUL in `withNULs`.
    const auto walk = [&](std::vector<Object>& withNULs) -> Unfit {
        std::vector<bool> textSeen(static_cast<std::size_t>(objects));
        BuildBudget budget;
        // The object `index` when it is a text; else none.
        const auto checkedText = [&](std::uint64_t index) -> std::optional<Object> {
            const auto text = objectAt(index);
            if (!text || (text->kind != kASCII && text->kind != kUTF16)) return std::nullopt;
            if (!textSeen[static_cast<std::size_t>(index)]) {
                textSeen[static_cast<std::size_t>(index)] = true;
                if (holdsNUL(*text)) withNULs.push_back(*text);
            }
            return text;
        };
        struct Pending {
            std::uint64_t index;
            std::size_t depth;
        };
        std::vector<Pending> pending{{top, 1}};
        while (!pending.empty()) {
            const Pending node = pending.back();
            pending.pop_back();
            if (node.depth > kMaxFileNesting) return Unfit::kTooLarge;
            const auto object = objectAt(node.index);
            if (!object) return Unfit::kMalformed;
            if (!budget.add(contentBytes(*object))) return Unfit::kTooLarge;
            if (object->kind == kInteger && object->count == 4 &&
                bigEndian(bytes, object->body, 8) != 0) {
                static constexpr char kHex[] = "0123456789abcdef";
                badNumber = "0x";
                for (std::size_t at = object->body; at < object->body + 16; ++at) {
                    badNumber += kHex[byteAt(at) >> 4];
                    badNumber += kHex[byteAt(at) & 0xF];
                }
                return Unfit::kBadNumber;
            }
            if (object->kind == kASCII || object->kind == kUTF16) checkedText(node.index);
            if (object->kind != kArray && object->kind != kSet && object->kind != kDictionary) {
                continue;
            }
            const auto count = static_cast<std::size_t>(object->count);
            if (count > kMaxExpandedNodes) return Unfit::kTooLarge;
            std::size_t refs = object->body;
            if (object->kind == kDictionary) {
                // Keys first, then values; the keys are texts and refer no
                // further, and each is copied into the dictionary.
                for (std::size_t i = 0; i < count; ++i) {
                    const auto key = checkedText(referenceAt(refs + i * refSize));
                    if (!key) return Unfit::kMalformed;
                    if (!budget.add(contentBytes(*key))) return Unfit::kTooLarge;
                }
                refs += count * refSize;
            }
            for (std::size_t i = 0; i < count; ++i) {
                pending.push_back({referenceAt(refs + i * refSize), node.depth + 1});
            }
            if (pending.size() > kMaxExpandedNodes) return Unfit::kTooLarge;
        }
        return Unfit::kNo;
    };

    std::vector<Object> withNULs;
    Unfit unfit = walk(withNULs);
    if (unfit != Unfit::kNo || withNULs.empty()) return unfit;
    for (const Object& text : withNULs) replaceNULs(text);
    // Objects may share bytes: a replacement can change another object (a
    // reference, a count, a marker) into one that was never checked, so the
    // list is walked again as the library will read it, and refused when it
    // now holds a NUL again or no longer checks out.
    withNULs.clear();
    unfit = walk(withNULs);
    if (unfit == Unfit::kNo && !withNULs.empty()) return Unfit::kMalformed;
    return unfit;
}

// Whether the library can be given `bytes` (see above); makes the changes
// described there.
Unfit checkBeforeParsing(std::string& bytes, std::string& badNumber) {
    // The library takes every file that starts so as a binary list.
    if (startsWith(bytes, 0, "bplist")) return checkBinaryList(bytes, badNumber);
    return checkXMLList(bytes, badNumber);
}

// The file's bytes; none when it cannot be read whole or is too large.
std::optional<std::string> fileContents(const std::filesystem::path& file, std::string& problem) {
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    if (!std::filesystem::exists(status)) {
        problem = "does not exist";
        return std::nullopt;
    }
    if (!std::filesystem::is_regular_file(status)) {
        problem = "is not a file";
        return std::nullopt;
    }
    const std::uintmax_t size = std::filesystem::file_size(file, ec);
    if (ec) {
        problem = "cannot be read (" + ec.message() + ")";
        return std::nullopt;
    }
    if (size > kMaxMedicationListBytes) {
        problem = "is larger than " + std::to_string(kMaxMedicationListBytes) + " bytes";
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (!in || !in.read(bytes.data(), static_cast<std::streamsize>(size))) {
        problem = "cannot be read";
        return std::nullopt;
    }
    return bytes;
}

// The text under which the store keeps the element's "id"; none when it has
// none that can serve as an id.
std::optional<std::string> idOf(const Json& element) {
    const auto id = element.find("id");
    if (id == element.end()) return std::nullopt;
    auto text = textFormOfValue(*id);
    if (!text || text->empty()) return std::nullopt;
    return text;
}

}  // namespace

std::filesystem::path medicationListPath() {
    return Bundle::pathForResource(kMedicationListResource);
}

std::optional<Json> readMedicationList(const std::filesystem::path& file) {
    std::string problem;
    auto bytes = fileContents(file, problem);
    if (!bytes) {
        VLOG_WARN("Medication list [{}] {}: no medications read", file.string(), problem);
        return std::nullopt;
    }
    std::string badNumber;
    const Unfit unfit = checkBeforeParsing(*bytes, badNumber);
    if (unfit == Unfit::kBadNumber) {
        // The number may be anything the file holds: its first bytes only.
        if (badNumber.size() > 40) badNumber = badNumber.substr(0, 40) + "...";
        VLOG_WARN(
            "Medication list [{}] holds a number that is not a whole decimal within 64 "
            "bits (\"{}\"): no medications read",
            file.string(), validUTF8(badNumber.data(), badNumber.size()));
        return std::nullopt;
    }
    if (unfit == Unfit::kTooLarge) {
        VLOG_WARN("Medication list [{}] is nested too deeply or too large: no medications read",
                  file.string());
        return std::nullopt;
    }
    plist_t parsed = nullptr;
    if (unfit == Unfit::kNo && !bytes->empty()) {
        plist_from_memory(bytes->data(), static_cast<std::uint32_t>(bytes->size()), &parsed);
    }
    const PlistRoot root(parsed);
    if (!parsed) {
        VLOG_WARN("Medication list [{}] is not a property list: no medications read",
                  file.string());
        return std::nullopt;
    }
    if (plist_get_node_type(parsed) != PLIST_ARRAY) {
        VLOG_WARN("Medication list [{}] does not hold an array: no medications read",
                  file.string());
        return std::nullopt;
    }
    Json list = Json::array();
    const std::uint32_t size = plist_array_get_size(parsed);
    for (std::uint32_t i = 0; i < size; ++i) {
        auto element = jsonOfNode(plist_array_get_item(parsed, i), 1);
        if (!element) {
            VLOG_WARN("Skipping medication {} of [{}]: nested too deeply", i, file.string());
            continue;
        }
        list.push_back(std::move(*element));
    }
    return list;
}

void addMedicationRows(const std::optional<Json>& list, Db& db) {
    const auto now = Clock::now();
    auto tables = CachedURL::fetchByTablename(db, kMedicationTable, kCacheKindFormTable);
    CachedURL table;
    if (tables.empty()) {
        table.setPathType(kCacheKindFormTable);
        table.content = list ? JSONStringRepresentation(*list).value_or("") : std::string();
        table.path = kMedicationTablePath;
        table.lastCalled = now;
        table.tablename = kMedicationTable;
        CachedURL::save(db, table);
    } else {
        table = std::move(tables.front());
    }
    if (!list || !list->is_array()) return;

    std::size_t index = 0;
    for (const Json& element : *list) {
        const std::size_t position = index++;
        if (!element.is_object()) {
            VLOG_WARN("Skipping medication {}: not a dictionary", position);
            continue;
        }
        auto id = idOf(element);
        if (!id) {
            VLOG_WARN("Skipping medication {}: it has no \"id\"", position);
            continue;
        }
        CachedObject row;
        row.cachedURL = table.rowid;
        row.id = std::move(id);
        row.auto_name = autoNameOf(element);
        row.medication = true;
        row.content = JSONStringRepresentation(element).value_or("{}");
        row.lastUpdated = now;
        CachedObject::save(db, row);
    }
}

void generateMedicationTable(
    std::function<void(bool success, std::optional<Error> error)> completion) {
    const auto store = Store::defaultStore();
    if (!store) {
        VLOG_ERROR("No store open: the medication table is not generated");
        if (completion) {
            Dispatch::main(
                [completion = std::move(completion)] { completion(false, Store::kNotOpenError); });
        }
        return;
    }
    store->backgroundSave(
        [](Db& db) { addMedicationRows(readMedicationList(medicationListPath()), db); },
        std::move(completion));
}

}  // namespace tolva
