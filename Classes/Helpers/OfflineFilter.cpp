/*
 * Answers list reads over cached rows: it pulls a row's named top-level entries once, tests them
 * against a prepared filter and orders rows by sort keys built once per row. RowReader fills
 * RowEntries from a row's JSON text. It tries simdjson first and falls back to the program's JSON
 * reader when simdjson cannot take the row as it is. OfflineFilter reads the entries at the
 * indices of its keyNames(), and RowSorter reads them at firstColumn plus the column index. The
 * sort then compares only the stored keys, through a stable merge sort over row indices.
 */
#include "Classes/Helpers/OfflineFilter.h"

#include <glib.h>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "Classes/Helpers/JSONHelpers.h"
#include "Classes/Helpers/Pcre2.h"

namespace tolva {

namespace {

// Bounds on one pattern search, so that a pathological pattern costs a
// bounded amount of time and memory per row (the row then fails).
constexpr std::uint32_t kMatchLimit = 100000;
constexpr std::uint32_t kDepthLimit = 10000;
// pcre2_set_heap_limit takes kibibytes, so this allows 8 MiB of backtracking heap per search.
constexpr PCRE2_SIZE kHeapLimitKiB = 8192;

// Rows that RowReader reads with simdjson: larger ones, and ones nested
// deeper, go to the program's JSON reader. The simdjson parser needs about
// 14 bytes per byte of its largest row, kept for the reader's life.
constexpr size_t kMaxFastRowBytes = 256 * 1024;
// Passed to allocate(); a row nested deeper fails the simdjson parse and is read by the JSON
// reader instead.
constexpr size_t kMaxFastRowDepth = 64;
// The parser starts with this capacity and may grow as larger rows arrive, never beyond the
// kMaxFastRowBytes given at its construction.
constexpr size_t kInitialFastRowBytes = 4096;

// Built once on first use (a function-local static) and shared by every search. If creation fails,
// the pointer is null and pcre2_match runs with its default limits.
pcre2_match_context* limitedMatchContext() {
    static const Pcre2MatchContext context = [] {
        pcre2_match_context* created = pcre2_match_context_create(nullptr);
        if (created) {
            pcre2_set_match_limit(created, kMatchLimit);
            pcre2_set_depth_limit(created, kDepthLimit);
            pcre2_set_heap_limit(created, kHeapLimitKiB);
        }
        return Pcre2MatchContext(created);
    }();
    return context.get();
}

// Case-insensitive, Unicode-aware; subjects that are not valid UTF-8 are
// searched rather than refused. Null when the pattern does not compile.
std::shared_ptr<const pcre2_code> compilePattern(const std::string& pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_MATCH_INVALID_UTF lets a UTF pattern run on subjects with invalid UTF-8 without an
    // error. The error code and offset are ignored, and a failed compile gives null.
    pcre2_code* code = pcre2_compile(
        reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
        PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    if (!code) return nullptr;
    // Shared ownership, so a moved or copied Key keeps the compiled code, and the deleter frees it
    // once with the last owner.
    return std::shared_ptr<const pcre2_code>(
        code, [](const pcre2_code* c) { pcre2_code_free(const_cast<pcre2_code*>(c)); });
}

// True when the pattern finds a match; false for no match and for a search
// that hit its limits or failed.
bool searchFinds(const pcre2_code* code, const std::string& subject) {
    // Match data sized from the pattern is made for each search, so concurrent filters share no
    // match state.
    Pcre2MatchData match(pcre2_match_data_create_from_pattern(code, nullptr));
    if (!match) return false;
    // A negative rc covers both no match and a search stopped by the context's match, depth or
    // heap limits, so each of them fails the row.
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                               0, 0, match.get(), limitedMatchContext());
    return rc >= 0;
}

// Scalars take their text form; null, lists and objects take compact JSON, for example null
// becomes "null". If the writer gives nothing, the result is "".
std::string textOrCompactJSON(const Json& value) {
    if (auto text = textFormOfValue(value)) return *text;
    return JSONStringRepresentation(value).value_or("");
}

// "true" and "false" as "1" and "0"; any other text unchanged.
std::string readBooleanWords(std::string text) {
    if (text == "true") return "1";
    if (text == "false") return "0";
    return text;
}

// Plain decimal text of a double: the exact digits of a whole number, the
// shortest round-tripping decimal of a fraction; never an exponent.
std::string textOfDouble(double value) {
    // The longest plain text of a double: the smallest subnormal has 324
    // places after the point, the largest value 309 digits.
    char buffer[512];
    std::to_chars_result result;
    // NaN and infinities use to_chars' default form; only finite values get the plain decimal
    // forms below.
    if (!std::isfinite(value)) {
        result = std::to_chars(buffer, buffer + sizeof buffer, value);
    } else if (value == 0) {
        return "0";
    } else if (std::trunc(value) == value) {
        // A whole value prints with zero places, for example 1e20 becomes "100000000000000000000"
        // and -3.0 becomes "-3".
        result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 0);
    } else {
        // fixed with no precision gives the shortest digits that round-trip, for example 1e-7
        // becomes "0.0000001" and 1.5 becomes "1.5".
        result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    }
    // If to_chars fails (the buffer is too small), the text is empty.
    if (result.ec != std::errc()) return {};
    return std::string(buffer, result.ptr);
}

void setNumber(RowValue& out, std::int64_t value) {
    out.kind = RowValue::Kind::kNumber;
    out.text = std::to_string(value);
    // The exact value is kept next to the text for numeric sort comparison; number is read only by
    // RowSorter.
    out.number = static_cast<long double>(value);
}

void setNumber(RowValue& out, std::uint64_t value) {
    out.kind = RowValue::Kind::kNumber;
    out.text = std::to_string(value);
    out.number = static_cast<long double>(value);
}

void setNumber(RowValue& out, double value) {
    out.kind = RowValue::Kind::kNumber;
    out.text = textOfDouble(value);
    out.number = static_cast<long double>(value);
}

void setBoolean(RowValue& out, bool value) {
    out.kind = RowValue::Kind::kBoolean;
    out.text = value ? "1" : "0";
    out.number = value ? 1 : 0;
}

void setText(RowValue& out, std::string_view value) {
    out.kind = RowValue::Kind::kText;
    out.text.assign(value.data(), value.size());
    out.number = 0;
}

// Clears number and text first, so a reused RowValue keeps nothing from an earlier row. Compact
// JSON is produced for lists and objects only when withStructureText is set, which is the sort's
// way of comparing them as texts.
void setValue(RowValue& out, const Json& value, bool withStructureText) {
    out.number = 0;
    out.text.clear();
    switch (value.type()) {
        case Json::value_t::null:
            out.kind = RowValue::Kind::kNull;
            return;
        case Json::value_t::boolean:
            setBoolean(out, value.get<bool>());
            return;
        case Json::value_t::number_integer:
            setNumber(out, value.get<std::int64_t>());
            return;
        case Json::value_t::number_unsigned:
            setNumber(out, value.get<std::uint64_t>());
            return;
        case Json::value_t::number_float:
            setNumber(out, value.get<double>());
            return;
        case Json::value_t::string:
            setText(out, value.get_ref<const std::string&>());
            return;
        case Json::value_t::array:
        case Json::value_t::object:
            out.kind = value.is_array() ? RowValue::Kind::kList : RowValue::Kind::kObject;
            if (withStructureText) out.text = JSONStringRepresentation(value).value_or("");
            return;
        default:
            // Discarded or binary values count as no entry.
            out.kind = RowValue::Kind::kMissing;
            return;
    }
}

// A value read by simdjson. False for a list or an object when their text
// is wanted: only the program's JSON writer gives that text.
bool setValue(RowValue& out, simdjson::dom::element value, bool withStructureText) {
    using simdjson::dom::element_type;
    // Reset before the switch, because a false return leaves out half-written; readContent clears
    // again before its fallback.
    out.number = 0;
    out.text.clear();
    switch (value.type()) {
        case element_type::NULL_VALUE:
            out.kind = RowValue::Kind::kNull;
            return true;
        case element_type::BOOL: {
            bool b = false;
            if (value.get_bool().get(b) != simdjson::SUCCESS) return false;
            setBoolean(out, b);
            return true;
        }
        case element_type::INT64: {
            std::int64_t n = 0;
            if (value.get_int64().get(n) != simdjson::SUCCESS) return false;
            setNumber(out, n);
            return true;
        }
        case element_type::UINT64: {
            std::uint64_t n = 0;
            if (value.get_uint64().get(n) != simdjson::SUCCESS) return false;
            setNumber(out, n);
            return true;
        }
        case element_type::DOUBLE: {
            double n = 0;
            if (value.get_double().get(n) != simdjson::SUCCESS) return false;
            setNumber(out, n);
            return true;
        }
        case element_type::STRING: {
            std::string_view text;
            if (value.get_string().get(text) != simdjson::SUCCESS) return false;
            setText(out, text);
            return true;
        }
        case element_type::ARRAY:
        case element_type::OBJECT:
            out.kind = value.type() == element_type::ARRAY ? RowValue::Kind::kList
                                                           : RowValue::Kind::kObject;
            // Returning false for a wanted list or object sends the whole row to the JSON reader,
            // which can write the compact text.
            return !withStructureText;
    }
    // Any other element type also returns false and falls back.
    return false;
}

// The entry named `key` of an object, or null when the value is no object
// or has no such entry.
const Json* entry(const Json& object, const std::string& key) {
    // Of a key written twice, find gives the value the JSON library kept.
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The (name, value) pairs of a prefill row's "args"; pairs are lists of at
// least two elements, anything else is left out.
template <typename Visit>
void forEachArgsPair(const Json& object, Visit&& visit) {
    const Json* args = entry(object, "args");
    if (!args || !args->is_array()) return;
    for (const Json& pair : *args) {
        if (!pair.is_array() || pair.size() < 2) continue;
        // A visitor returning false stops the walk; both shown visitors always return true.
        if (!visit(pair[0], pair[1])) return;
    }
}

// ---- comparison

template <typename T>
ComparisonResult orderOf(const T& x, const T& y) {
    // Needs only operator<. Equal, and unordered values such as NaN, give kOrderedSame.
    if (x < y) return kOrderedAscending;
    if (y < x) return kOrderedDescending;
    return kOrderedSame;
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// A text of exactly the pattern "MM/dd/yyyy" naming a real calendar day, as
// a number (greater than 0) that orders like the date; 0 otherwise.
int dateValue(const std::string& text) {
    // Only digits at the eight fixed positions are accepted, so signs, spaces or other lengths
    // give 0.
    if (text.size() != 10 || text[2] != '/' || text[5] != '/') return 0;
    for (size_t i : {0, 1, 3, 4, 6, 7, 8, 9}) {
        if (text[i] < '0' || text[i] > '9') return 0;
    }
    const auto digits = [&](size_t at, size_t count) {
        int n = 0;
        for (size_t i = at; i < at + count; ++i) n = n * 10 + (text[i] - '0');
        return n;
    };
    const int month = digits(0, 2);
    const int day = digits(3, 2);
    const int year = digits(6, 4);
    static constexpr int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Year 0000, month 00 or 13 and day 00 are rejected here; February 29 passes only in leap
    // years through monthDays.
    if (year < 1 || month < 1 || month > 12 || day < 1) return 0;
    const int monthDays = kDaysInMonth[month - 1] + (month == 2 && isLeapYear(year) ? 1 : 0);
    if (day > monthDays) return 0;
    // Month below 13 and day below 32 keep the fields from overlapping, so numeric order is date
    // order. Example: "02/29/2024" gives (2024*13+2)*32+29 = 842077, and the largest value (9999,
    // 12, 31) is 4159999, which fits in an int.
    return (year * 13 + month) * 32 + day;
}

bool isAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The text that case-insensitive comparison compares in code point order:
// Unicode case folding; ASCII letters only for texts that are not valid
// UTF-8. (Folding an ASCII text is lowering its letters.)
std::string caseFolded(const std::string& text) {
    // Plain ASCII and invalid UTF-8 both take ASCII lowering only, so g_utf8_casefold never sees
    // invalid input.
    if (isAscii(text) || !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        std::string folded(text);
        std::transform(folded.begin(), folded.end(), folded.begin(), asciiLower);
        return folded;
    }
    // If glib returns null, the folded text is "".
    gchar* folded = g_utf8_casefold(text.data(), static_cast<gssize>(text.size()));
    std::string result(folded ? folded : "");
    g_free(folded);
    return result;
}

ComparisonResult compareAutoNames(const std::optional<std::string>& a,
                                  const std::optional<std::string>& b) {
    // false orders before true, so a row without auto_name comes first in ascending order.
    if (!a || !b) return orderOf(a.has_value(), b.has_value());
    // A byte compare, case-sensitive; for UTF-8 this is code point order.
    const int rc = a->compare(*b);
    return rc < 0 ? kOrderedAscending : (rc > 0 ? kOrderedDescending : kOrderedSame);
}

// Stable top-down merge sort of `order` (indices) by `less`. Every loop is
// bounded by the index ranges, so a `less` that is not a strict weak order
// (non-transitive, or inconsistent between calls) can only give a
// different permutation, never an access outside the ranges.
template <typename Less>
void mergeSort(std::vector<size_t>& order, std::vector<size_t>& buffer, size_t lo, size_t hi,
               const Less& less) {
    constexpr size_t kInsertionRun = 12;
    // Short ranges use insertion sort. The strict less keeps equal items in place, so the sort
    // stays stable.
    if (hi - lo <= kInsertionRun) {
        for (size_t i = lo + 1; i < hi; ++i) {
            const size_t item = order[i];
            size_t j = i;
            while (j > lo && less(item, order[j - 1])) {
                order[j] = order[j - 1];
                --j;
            }
            order[j] = item;
        }
        return;
    }
    // hi - lo is above 12 here, so each half has at least one element and mid - 1 is valid.
    const size_t mid = lo + (hi - lo) / 2;
    mergeSort(order, buffer, lo, mid, less);
    mergeSort(order, buffer, mid, hi, less);
    // If the left half's last item is not greater than the right half's first, the halves are
    // already merged, and the buffer copy is skipped.
    if (!less(order[mid], order[mid - 1])) return;  // already in order
    size_t left = lo, right = mid, out = lo;
    while (left < mid && right < hi) {
        // Ties take the left element first: the sort is stable.
        buffer[out++] = less(order[right], order[left]) ? order[right++] : order[left++];
    }
    while (left < mid) buffer[out++] = order[left++];
    while (right < hi) buffer[out++] = order[right++];
    // Only [lo, hi) of buffer was written by this merge, and only that range is copied back.
    std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(lo),
              buffer.begin() + static_cast<std::ptrdiff_t>(hi),
              order.begin() + static_cast<std::ptrdiff_t>(lo));
}

}  // namespace

// Goes through setValue with no structure text, so booleans and numbers get the same text as in
// RowReader; strings come back unchanged.
std::optional<std::string> textFormOfValue(const Json& value) {
    if (value.is_null() || value.is_array() || value.is_object() || value.is_discarded() ||
        value.is_binary()) {
        return std::nullopt;
    }
    RowValue converted;
    setValue(converted, value, false);
    return std::move(converted.text);
}

std::int64_t leadingWholeNumber(std::string_view text) {
    size_t i = 0;
    // Skips exactly the C white-space characters, not Unicode spaces.
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                               text[i] == '\r' || text[i] == '\v' || text[i] == '\f'))
        ++i;
    bool negative = false;
    // At most one sign is taken, so "+-5" has no digits and gives 0.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Accumulated as a negative number, whose range includes the 64-bit minimum.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        // Before each step it checks that value*10 - digit stays at or above the 64-bit minimum.
        // After an overflow, the remaining digits are still consumed but ignored.
        if (value < (kMin + digit) / 10) {
            overflow = true;
            continue;
        }
        value = value * 10 - digit;
    }
    // An overflow saturates by sign, for example "99999999999999999999" gives INT64_MAX and
    // "-99999999999999999999" gives INT64_MIN.
    if (overflow) return negative ? kMin : std::numeric_limits<std::int64_t>::max();
    if (negative) return value;
    // "9223372036854775808" accumulates exactly to kMin, which cannot be negated, so it saturates
    // to INT64_MAX.
    return value == kMin ? std::numeric_limits<std::int64_t>::max() : -value;
}

// ---- row reader

struct RowReader::Parser {
    // The constructor argument is the parser's maximum capacity; a larger document fails the
    // parse.
    simdjson::dom::parser parser{kMaxFastRowBytes};
    std::vector<char> buffer;  // the row and simdjson's padding
    bool usable = false;
};

// If the initial allocation fails, usable stays false and every row goes to the JSON reader.
// values has one slot per name for the reader's whole life.
RowReader::RowReader(std::vector<std::string> names, bool withArgs)
    : names_(std::move(names)), withArgs_(withArgs), parser_(std::make_unique<Parser>()) {
    parser_->usable =
        parser_->parser.allocate(kInitialFastRowBytes, kMaxFastRowDepth) == simdjson::SUCCESS;
    entries_.values.resize(names_.size());
}

RowReader::~RowReader() = default;
RowReader::RowReader(RowReader&&) noexcept = default;
RowReader& RowReader::operator=(RowReader&&) noexcept = default;

// Resets every slot to kMissing instead of shrinking the vector, so the indices of names stay
// fixed between rows.
void RowReader::clear() {
    for (RowValue& value : entries_.values) {
        value.kind = RowValue::Kind::kMissing;
        value.text.clear();
        value.number = 0;
    }
    entries_.args.clear();
}

bool RowReader::readFast(std::string_view content) {
    // Rows above the cap, or every row when the parser could not allocate, take the slower path.
    if (!parser_->usable || content.size() > kMaxFastRowBytes) return false;
    std::vector<char>& buffer = parser_->buffer;
    // The buffer only grows, so after the largest row no later row reallocates.
    if (buffer.size() < content.size() + simdjson::SIMDJSON_PADDING) {
        buffer.resize(content.size() + simdjson::SIMDJSON_PADDING);
    }
    std::memcpy(buffer.data(), content.data(), content.size());
    // simdjson reads up to SIMDJSON_PADDING bytes past the content, so those bytes must be
    // readable and are zeroed here.
    std::memset(buffer.data() + content.size(), 0, simdjson::SIMDJSON_PADDING);

    simdjson::dom::element root;
    // realloc_if_needed is false because the buffer already holds the padding, so simdjson uses it
    // in place.
    if (parser_->parser.parse(buffer.data(), content.size(), false).get(root) !=
        simdjson::SUCCESS) {
        return false;
    }
    simdjson::dom::object object;
    // A valid JSON scalar or list as the row is a row with no entries, not a failure.
    if (root.get_object().get(object) != simdjson::SUCCESS) return true;  // no entries
    for (simdjson::dom::key_value_pair field : object) {
        // Every field is checked against every name, and a repeated key simply overwrites the
        // slot, so the last value wins, as when the row is parsed whole.
        for (size_t i = 0; i < names_.size(); ++i) {
            // A list or object under a requested name, or a read error, abandons the fast path for
            // this row.
            if (field.key == names_[i] && !setValue(entries_.values[i], field.value, true)) {
                return false;
            }
        }
        if (!withArgs_ || field.key != "args") continue;
        // Cleared for each "args" field, so of a repeated "args" only the last one's pairs stay.
        entries_.args.clear();
        simdjson::dom::array args;
        if (field.value.get_array().get(args) != simdjson::SUCCESS) continue;
        for (simdjson::dom::element pair : args) {
            simdjson::dom::array elements;
            if (pair.get_array().get(elements) != simdjson::SUCCESS || elements.size() < 2) {
                continue;
            }
            // Only the first two elements are read; the size check above guarantees both exist.
            auto it = elements.begin();
            std::pair<RowValue, RowValue> read;
            setValue(read.first, *it, false);
            ++it;
            setValue(read.second, *it, false);
            entries_.args.push_back(std::move(read));
        }
    }
    return true;
}

const RowEntries& RowReader::readContent(std::string_view content) {
    clear();
    // The fast path may have filled some slots before it gave up, so everything is cleared again
    // before the JSON reader runs.
    if (readFast(content)) return entries_;
    clear();
    const std::optional<Json> object = objectFromJSONString(content);
    // Text that does not parse becomes a null Json, which readObject treats as a row with no
    // entries.
    return readObject(object ? *object : Json());
}

const RowEntries& RowReader::readObject(const Json& object) {
    // Clears itself, because readObject is also a public entry point.
    clear();
    if (!object.is_object()) return entries_;
    for (size_t i = 0; i < names_.size(); ++i) {
        if (const Json* value = entry(object, names_[i]))
            setValue(entries_.values[i], *value, true);
    }
    if (withArgs_) {
        forEachArgsPair(object, [&](const Json& name, const Json& value) {
            std::pair<RowValue, RowValue> read;
            setValue(read.first, name, false);
            setValue(read.second, value, false);
            entries_.args.push_back(std::move(read));
            return true;
        });
    }
    return entries_;
}

// ---- filter

struct OfflineFilter::Key {
    std::string name;
    std::string value;       // F as given
    std::string plainValue;  // F with "true"/"false" read as "1"/"0"
    bool isPattern = false;
    std::shared_ptr<const pcre2_code> pattern;  // null when it did not compile
};

// Each key keeps its value in text form, so numbers and booleans in the filter compare like row
// values (1, "1", true becomes "1"). A non-object filter leaves keys_ empty, and every row passes.
OfflineFilter::OfflineFilter(const Json& filter, bool isPrefill) : isPrefill_(isPrefill) {
    if (!filter.is_object()) return;
    for (const auto& [name, value] : filter.items()) {
        Key key;
        key.name = name;
        key.value = textOrCompactJSON(value);
        key.plainValue = readBooleanWords(key.value);
        // Patterns exist only for form filters; a prefill value holding "*" is compared literally.
        if (!isPrefill && key.value.find('*') != std::string::npos) {
            key.isPattern = true;
            std::string pattern = key.value;
            // Every "*" is removed, not only the outer ones. For example "*smi*th" searches
            // "smith" anywhere in the text, and a lone "*" becomes an empty pattern that matches
            // any text form.
            pattern.erase(std::remove(pattern.begin(), pattern.end(), '*'), pattern.end());
            key.pattern = compilePattern(pattern);
        }
        keys_.push_back(std::move(key));
    }
}

OfflineFilter::~OfflineFilter() = default;
OfflineFilter::OfflineFilter(OfflineFilter&&) noexcept = default;
OfflineFilter& OfflineFilter::operator=(OfflineFilter&&) noexcept = default;

std::vector<std::string> OfflineFilter::keyNames() const {
    std::vector<std::string> names;
    names.reserve(keys_.size());
    for (const Key& key : keys_) names.push_back(key.name);
    return names;
}

bool OfflineFilter::passes(const RowEntries& entries) const {
    return isPrefill_ ? passesPrefillRule(entries) : passesFormRule(entries);
}

bool OfflineFilter::passes(const Json& object) const {
    if (keys_.empty()) return true;
    // A new reader (and simdjson parser) is built for each call. Callers testing many rows can
    // read entries once and call passes(const RowEntries&).
    RowReader reader(keyNames(), isPrefill_);
    return passes(reader.readObject(object));
}

bool OfflineFilter::passes(const CachedObject& row) const {
    if (keys_.empty()) return true;
    RowReader reader(keyNames(), isPrefill_);
    return passes(reader.readContent(row.content));
}

// entries.values[i] must be the entry for keys_[i], which holds when the reader was built from
// keyNames().
bool OfflineFilter::passesFormRule(const RowEntries& entries) const {
    for (size_t i = 0; i < keys_.size(); ++i) {
        const Key& key = keys_[i];
        const RowValue& value = entries.values[i];
        if (value.kind == RowValue::Kind::kNull) {
            // Compares the value as given, not plainValue, so a filter value of "0" lets null
            // through while "false" does not.
            if (key.value == "0") continue;
            return false;
        }
        if (!value.hasTextForm()) return false;  // no entry, or a list or object
        // A pattern key decides the row by itself: keys after it are never checked, whether it
        // matches or not.
        if (key.isPattern) return key.pattern && searchFinds(key.pattern.get(), value.text);
        // Plain keys need byte-exact equality, so "abc" does not equal "ABC" and "1.0" in the
        // filter does not equal the row's "1".
        if (value.text != key.plainValue) return false;
    }
    return true;
}

// Checks every pair for every key, so each pair named K must match. A key that names no pair
// constrains nothing, and empty args pass.
bool OfflineFilter::passesPrefillRule(const RowEntries& entries) const {
    for (const Key& key : keys_) {
        for (const auto& [name, value] : entries.args) {
            // A pair whose name is not a scalar never matches a key.
            if (!name.hasTextForm() || name.text != key.name) continue;
            // Here the row's value is read as boolean words and compared with key.value as given;
            // a list or object value fails the row.
            if (value.hasTextForm() && readBooleanWords(value.text) == key.value) continue;
            return false;
        }
    }
    return true;
}

// ---- sort

struct RowSorter::Field {
    bool byAutoName = false;
    bool descending = false;
    size_t column = 0;
};

struct RowSorter::Key {
    bool absent = true;     // null or missing
    bool isNumber = false;  // a number or a boolean
    long double number = 0;
    int date = 0;        // dateValue of a text; 0 when it is none
    std::string folded;  // texts, lists and objects: caseFolded text
};

// Only exactly "auto_name" sorts by attribute. "-auto_name" becomes a descending column named
// "auto_name", and an empty field is an ascending column named "". The auto_name field keeps
// column 0 but never reads it.
RowSorter::RowSorter(const std::vector<std::string>& fields) {
    for (const std::string& text : fields) {
        Field field;
        if (text == "auto_name") {
            field.byAutoName = true;
            readsAutoName_ = true;
        } else {
            // Descending fields drop the leading "-" from the column name, so "-age" reads the
            // column "age".
            field.descending = !text.empty() && text[0] == '-';
            field.column = columns_.size();
            columns_.push_back(field.descending ? text.substr(1) : text);
        }
        fields_.push_back(field);
    }
}

RowSorter::~RowSorter() = default;

void RowSorter::add(const RowEntries& entries, size_t firstColumn,
                    const std::optional<std::string>& autoName) {
    for (size_t i = 0; i < columns_.size(); ++i) {
        // The caller's entries must hold columns() at [firstColumn, firstColumn +
        // columns().size()).
        const RowValue& value = entries.values[firstColumn + i];
        Key key;
        switch (value.kind) {
            case RowValue::Kind::kMissing:
            case RowValue::Kind::kNull:
                break;
            case RowValue::Kind::kBoolean:
            case RowValue::Kind::kNumber:
                key.absent = false;
                key.isNumber = true;
                key.number = value.number;
                break;
            case RowValue::Kind::kText:
                key.absent = false;
                // Texts keep both a leading number and a date value alongside the folded text. The
                // number is used only when the other side is a number or boolean, for example
                // "12abc" against 5 compares 12 with 5.
                key.number = static_cast<long double>(leadingWholeNumber(value.text));
                key.date = dateValue(value.text);
                key.folded = caseFolded(value.text);
                break;
            case RowValue::Kind::kList:
            case RowValue::Kind::kObject:
                key.absent = false;
                key.folded = caseFolded(value.text);
                break;
        }
        keys_.push_back(std::move(key));
    }
    // A slot is pushed even when auto names are not read, because size() counts rows by this
    // vector.
    autoNames_.push_back(readsAutoName_ ? autoName : std::nullopt);
}

// Fields are tried in priority order, and the first one that is not the same decides.
ComparisonResult RowSorter::compare(size_t a, size_t b) const {
    const size_t width = columns_.size();
    for (const Field& field : fields_) {
        ComparisonResult result;
        if (field.byAutoName) {
            result = compareAutoNames(autoNames_[a], autoNames_[b]);
        } else {
            const Key* x = &keys_[a * width + field.column];
            const Key* y = &keys_[b * width + field.column];
            // Checked before the swap below, so a present value always sorts before an absent one,
            // whichever way the field runs.
            if (x->absent || y->absent) {
                // Null or missing values last in both directions.
                result = orderOf(x->absent, y->absent);
            } else {
                // Swapping the operands reverses every non-absent outcome exactly, which is how
                // descending mirrors ascending.
                if (field.descending) std::swap(x, y);
                // If either side is numeric the numbers decide, with texts through
                // leadingWholeNumber and lists and objects through their stored 0.
                if (x->isNumber || y->isNumber) {
                    result = orderOf(x->number, y->number);
                } else if (x->date && y->date) {
                    // Both must read as dates to compare as dates; otherwise
                    // (also for one date against a text) they compare as
                    // texts, so the result does not depend on which is first.
                    result = orderOf(x->date, y->date);
                } else {
                    // Compares the folded texts, for example "Apple" and "apple" compare the same
                    // and keep their added order.
                    const int rc = x->folded.compare(y->folded);
                    result =
                        rc < 0 ? kOrderedAscending : (rc > 0 ? kOrderedDescending : kOrderedSame);
                }
            }
        }
        if (result != kOrderedSame) return result;
    }
    return kOrderedSame;
}

std::vector<size_t> RowSorter::order() const {
    const size_t count = size();
    std::vector<size_t> sorted(count);
    for (size_t i = 0; i < count; ++i) sorted[i] = i;
    // Without fields every pair compares the same, so the identity order is already the stable
    // result.
    if (count < 2 || fields_.empty()) return sorted;
    std::vector<size_t> buffer(count);
    // Only kOrderedAscending counts as less, so same rows keep their added order.
    mergeSort(sorted, buffer, 0, count,
              [this](size_t a, size_t b) { return compare(a, b) == kOrderedAscending; });
    return sorted;
}

ComparisonResult compareObject(const CachedObject& a, const CachedObject& b,
                               const std::string& sortField) {
    // Builds a sorter and reader for each call. Both rows use one reader, and that is allowed only
    // because add() copies out the entries before the next readContent overwrites them.
    RowSorter sorter({sortField});
    RowReader reader(sorter.columns(), false);
    // Row a is added as index 0 and row b as index 1, so compare(0, 1) orders a against b.
    sorter.add(reader.readContent(a.content), 0, a.auto_name);
    sorter.add(reader.readContent(b.content), 0, b.auto_name);
    return sorter.compare(0, 1);
}

void sortCachedObjectArrayWithFields(std::vector<CachedObject>& rows,
                                     const std::vector<std::string>& fields) {
    if (fields.empty() || rows.size() < 2) return;
    RowSorter sorter(fields);
    RowReader reader(sorter.columns(), false);
    // Each readContent result is consumed by add() before the reader overwrites it with the next
    // row.
    for (const auto& row : rows) sorter.add(reader.readContent(row.content), 0, row.auto_name);
    std::vector<CachedObject> sorted;
    sorted.reserve(rows.size());
    // Each row is moved exactly once, because order() is a permutation of 0 to size - 1, and the
    // sorted vector then replaces rows.
    for (size_t index : sorter.order()) sorted.push_back(std::move(rows[index]));
    rows = std::move(sorted);
}

// ---- prefill key

std::string keyForPrefill(const Json& object) {
    std::string key;
    // Example: "args" of [["patient_id",12],["form",true]] gives "patient_id-12:form-1". A null
    // name or value appears as "null".
    forEachArgsPair(object, [&key](const Json& name, const Json& value) {
        if (!key.empty()) key += ':';
        key += textOrCompactJSON(name);
        key += '-';
        key += textOrCompactJSON(value);
        return true;
    });
    return key;
}

}  // namespace tolva
