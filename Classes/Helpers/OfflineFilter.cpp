#include "Classes/Helpers/OfflineFilter.h"

#include <glib.h>
#include "Classes/Helpers/Pcre2.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#include "Classes/Helpers/JSONHelpers.h"

namespace tolva {

namespace {

// Bounds on one pattern search, so that a pathological pattern costs a
// bounded amount of time and memory per row (the row then fails).
constexpr std::uint32_t kMatchLimit = 100000;
constexpr std::uint32_t kDepthLimit = 10000;
constexpr PCRE2_SIZE kHeapLimitKiB = 8192;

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
    pcre2_code* code = pcre2_compile(
        reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
        PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    if (!code) return nullptr;
    return std::shared_ptr<const pcre2_code>(
        code, [](const pcre2_code* c) { pcre2_code_free(const_cast<pcre2_code*>(c)); });
}

// True when the pattern finds a match; false for no match and for a search
// that hit its limits or failed.
bool searchFinds(const pcre2_code* code, const std::string& subject) {
    Pcre2MatchData match(
        pcre2_match_data_create_from_pattern(code, nullptr));
    if (!match) return false;
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                               0, 0, match.get(), limitedMatchContext());
    return rc >= 0;
}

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

// The entry named `key` of an object, or null when the value is no object
// or has no such entry.
const Json* entry(const Json& object, const std::string& key) {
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
        if (!visit(pair[0], pair[1])) return;
    }
}

Json parseContent(const std::string& content) {
    if (auto object = objectFromJSONString(content)) return std::move(*object);
    return Json();
}

// ---- comparison

bool countsAsNumber(const Json& value) { return value.is_number() || value.is_boolean(); }

// long double holds every 64-bit integer and every double exactly on the
// platforms we build for, so mixed integer and fraction comparisons are exact.
long double numericValue(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_integer:
            return static_cast<long double>(value.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return static_cast<long double>(value.get<std::uint64_t>());
        case Json::value_t::number_float:
            return static_cast<long double>(value.get<double>());
        case Json::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        case Json::value_t::string:
            return static_cast<long double>(
                leadingWholeNumber(value.get_ref<const std::string&>()));
        default:
            return 0;
    }
}

template <typename T>
ComparisonResult order(const T& x, const T& y) {
    if (x < y) return kOrderedAscending;
    if (y < x) return kOrderedDescending;
    return kOrderedSame;
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// A text of exactly the pattern "MM/dd/yyyy" naming a real calendar day, as
// a number that orders like the date; none otherwise.
std::optional<int> dateValue(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() != 10 || text[2] != '/' || text[5] != '/') return std::nullopt;
    for (size_t i : {0, 1, 3, 4, 6, 7, 8, 9}) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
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
    if (year < 1 || month < 1 || month > 12 || day < 1) return std::nullopt;
    const int monthDays = kDaysInMonth[month - 1] + (month == 2 && isLeapYear(year) ? 1 : 0);
    if (day > monthDays) return std::nullopt;
    return (year * 13 + month) * 32 + day;
}

bool isAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

ComparisonResult compareAsciiIgnoringCase(const std::string& x, const std::string& y) {
    const size_t common = std::min(x.size(), y.size());
    for (size_t i = 0; i < common; ++i) {
        const auto cx = static_cast<unsigned char>(asciiLower(x[i]));
        const auto cy = static_cast<unsigned char>(asciiLower(y[i]));
        if (cx != cy) return cx < cy ? kOrderedAscending : kOrderedDescending;
    }
    return order(x.size(), y.size());
}

// Case folding by Unicode rules, then code point order; texts that are not
// valid UTF-8 fold their ASCII letters only.
std::string caseFolded(const std::string& text) {
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        std::string folded(text);
        std::transform(folded.begin(), folded.end(), folded.begin(), asciiLower);
        return folded;
    }
    gchar* folded = g_utf8_casefold(text.data(), static_cast<gssize>(text.size()));
    std::string result(folded ? folded : "");
    g_free(folded);
    return result;
}

ComparisonResult compareIgnoringCase(const std::string& x, const std::string& y) {
    if (isAscii(x) && isAscii(y)) return compareAsciiIgnoringCase(x, y);
    const int rc = caseFolded(x).compare(caseFolded(y));
    return rc < 0 ? kOrderedAscending : (rc > 0 ? kOrderedDescending : kOrderedSame);
}

std::string comparableText(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return textOrCompactJSON(value);
}

bool isNullOrMissing(const Json* value) { return !value || value->is_null(); }

// The column values of two rows for one field. Null or missing values come
// last in both directions.
ComparisonResult compareColumnValues(const Json* x, const Json* y, bool descending) {
    const bool xNull = isNullOrMissing(x);
    const bool yNull = isNullOrMissing(y);
    if (xNull && yNull) return kOrderedSame;
    if (xNull) return kOrderedDescending;
    if (yNull) return kOrderedAscending;
    if (descending) std::swap(x, y);
    if (countsAsNumber(*x) || countsAsNumber(*y)) return order(numericValue(*x), numericValue(*y));
    // Both must read as dates to compare as dates; otherwise (also for one
    // date against a text) they compare as texts, so the result does not
    // depend on which side is first.
    if (auto dateX = dateValue(*x)) {
        if (auto dateY = dateValue(*y)) return order(*dateX, *dateY);
    }
    return compareIgnoringCase(comparableText(*x), comparableText(*y));
}

struct SortField {
    bool byAutoName = false;
    bool descending = false;
    std::string column;
};

SortField parseSortField(const std::string& field) {
    SortField parsed;
    if (field == "auto_name") {
        parsed.byAutoName = true;
    } else if (!field.empty() && field[0] == '-') {
        parsed.descending = true;
        parsed.column = field.substr(1);
    } else {
        parsed.column = field;
    }
    return parsed;
}

ComparisonResult compareAutoNames(const std::string& a, const std::string& b) {
    const int rc = a.compare(b);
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
    const size_t mid = lo + (hi - lo) / 2;
    mergeSort(order, buffer, lo, mid, less);
    mergeSort(order, buffer, mid, hi, less);
    if (!less(order[mid], order[mid - 1])) return;  // already in order
    size_t left = lo, right = mid, out = lo;
    while (left < mid && right < hi) {
        // Ties take the left element first: the sort is stable.
        buffer[out++] = less(order[right], order[left]) ? order[right++] : order[left++];
    }
    while (left < mid) buffer[out++] = order[left++];
    while (right < hi) buffer[out++] = order[right++];
    std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(lo),
              buffer.begin() + static_cast<std::ptrdiff_t>(hi),
              order.begin() + static_cast<std::ptrdiff_t>(lo));
}

template <typename Less>
void sortByIndex(std::vector<CachedObject>& rows, const Less& less) {
    const size_t count = rows.size();
    if (count < 2) return;
    std::vector<size_t> order(count);
    for (size_t i = 0; i < count; ++i) order[i] = i;
    std::vector<size_t> buffer(count);
    mergeSort(order, buffer, 0, count, less);
    std::vector<CachedObject> sorted;
    sorted.reserve(count);
    for (size_t index : order) sorted.push_back(std::move(rows[index]));
    rows = std::move(sorted);
}

}  // namespace

std::optional<std::string> textFormOfValue(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return value.get<std::string>();
        case Json::value_t::boolean:
            return std::string(value.get<bool>() ? "1" : "0");
        case Json::value_t::number_integer:
            return std::to_string(value.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return std::to_string(value.get<std::uint64_t>());
        case Json::value_t::number_float: {
            char buffer[64];
            const auto result = std::to_chars(buffer, buffer + sizeof buffer, value.get<double>());
            if (result.ec != std::errc()) return std::nullopt;
            return std::string(buffer, result.ptr);
        }
        default:
            return std::nullopt;
    }
}

std::int64_t leadingWholeNumber(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                               text[i] == '\r' || text[i] == '\v' || text[i] == '\f'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Accumulated as a negative number, whose range includes the 64-bit minimum.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        if (value < (kMin + digit) / 10) {
            overflow = true;
            continue;
        }
        value = value * 10 - digit;
    }
    if (overflow) return negative ? kMin : std::numeric_limits<std::int64_t>::max();
    if (negative) return value;
    return value == kMin ? std::numeric_limits<std::int64_t>::max() : -value;
}

// ---- filter

struct OfflineFilter::Key {
    std::string name;
    std::string value;       // F as given
    std::string plainValue;  // F with "true"/"false" read as "1"/"0"
    bool isPattern = false;
    std::shared_ptr<const pcre2_code> pattern;  // null when it did not compile
};

OfflineFilter::OfflineFilter(const Json& filter, bool isPrefill) : isPrefill_(isPrefill) {
    if (!filter.is_object()) return;
    for (const auto& [name, value] : filter.items()) {
        Key key;
        key.name = name;
        key.value = textOrCompactJSON(value);
        key.plainValue = readBooleanWords(key.value);
        if (!isPrefill && key.value.find('*') != std::string::npos) {
            key.isPattern = true;
            std::string pattern = key.value;
            pattern.erase(std::remove(pattern.begin(), pattern.end(), '*'), pattern.end());
            key.pattern = compilePattern(pattern);
        }
        keys_.push_back(std::move(key));
    }
}

OfflineFilter::~OfflineFilter() = default;
OfflineFilter::OfflineFilter(OfflineFilter&&) noexcept = default;
OfflineFilter& OfflineFilter::operator=(OfflineFilter&&) noexcept = default;

bool OfflineFilter::passes(const Json& object) const {
    return isPrefill_ ? passesPrefillRule(object) : passesFormRule(object);
}

bool OfflineFilter::passes(const CachedObject& row) const {
    if (keys_.empty()) return true;
    return passes(parseContent(row.content));
}

bool OfflineFilter::passesFormRule(const Json& object) const {
    for (const Key& key : keys_) {
        const Json* value = entry(object, key.name);
        if (value && value->is_null()) {
            if (key.value == "0") continue;
            return false;
        }
        const std::optional<std::string> text = value ? textFormOfValue(*value) : std::nullopt;
        if (!text) return false;  // no entry, or a list or object
        if (key.isPattern) {
            if (key.pattern && searchFinds(key.pattern.get(), *text)) return true;
            return false;
        }
        if (*text != key.plainValue) return false;
    }
    return true;
}

bool OfflineFilter::passesPrefillRule(const Json& object) const {
    bool passed = true;
    for (const Key& key : keys_) {
        forEachArgsPair(object, [&](const Json& name, const Json& value) {
            if (textFormOfValue(name) != key.name) return true;
            const std::optional<std::string> text = textFormOfValue(value);
            if (text && readBooleanWords(*text) == key.value) return true;
            passed = false;
            return false;
        });
        if (!passed) return false;
    }
    return true;
}

// ---- sort

ComparisonResult compareObject(const CachedObject& a, const CachedObject& b,
                               const std::string& sortField) {
    const SortField field = parseSortField(sortField);
    if (field.byAutoName) return compareAutoNames(a.auto_name, b.auto_name);
    const Json objectA = parseContent(a.content);
    const Json objectB = parseContent(b.content);
    return compareColumnValues(entry(objectA, field.column), entry(objectB, field.column),
                               field.descending);
}

void sortCachedObjectArrayWithFields(std::vector<CachedObject>& rows,
                                     const std::vector<std::string>& fields) {
    if (fields.empty() || rows.size() < 2) return;
    if (fields.size() == 1 && fields[0] == "auto_name") {
        sortByIndex(rows, [&rows](size_t a, size_t b) {
            return compareAutoNames(rows[a].auto_name, rows[b].auto_name) == kOrderedAscending;
        });
        return;
    }
    // Each row's content is parsed once and each column looked up once.
    std::vector<SortField> parsedFields;
    parsedFields.reserve(fields.size());
    for (const auto& field : fields) parsedFields.push_back(parseSortField(field));
    std::vector<Json> objects;
    objects.reserve(rows.size());
    for (const auto& row : rows) objects.push_back(parseContent(row.content));
    std::vector<std::vector<const Json*>> columns(parsedFields.size());
    for (size_t f = 0; f < parsedFields.size(); ++f) {
        if (parsedFields[f].byAutoName) continue;
        columns[f].reserve(objects.size());
        for (const auto& object : objects)
            columns[f].push_back(entry(object, parsedFields[f].column));
    }
    sortByIndex(rows, [&](size_t a, size_t b) {
        for (size_t f = 0; f < parsedFields.size(); ++f) {
            const ComparisonResult result =
                parsedFields[f].byAutoName
                    ? compareAutoNames(rows[a].auto_name, rows[b].auto_name)
                    : compareColumnValues(columns[f][a], columns[f][b], parsedFields[f].descending);
            if (result != kOrderedSame) return result == kOrderedAscending;
        }
        return false;
    });
}

// ---- prefill key

std::string keyForPrefill(const Json& object) {
    std::string key;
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
