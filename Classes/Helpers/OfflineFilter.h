#pragma once
// The query engine over the rows of a cached form or prefill table: the row
// filter of list reads, the sort by sort fields and the prefill row key.
// Nothing here touches the store. Stateless between calls; an object of these
// classes is used by one thread at a time.
//
// A list read looks at a few top-level entries of every row (the filter's
// keys, the sort columns, the prefill "args") and at the whole row only for
// the rows that go out. RowReader takes those few entries out of a row's
// content once; OfflineFilter tests them and RowSorter keeps one sort key per
// row and field, so no row is parsed more than once for the filter and the
// sort together, and no comparison parses anything.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Classes/Model/CachedObject.h"
#include "Platform/Json.h"

namespace tolva {

enum ComparisonResult : int {
    kOrderedAscending = -1,  // first before second
    kOrderedSame = 0,
    kOrderedDescending = 1,  // first after second
};

// The text form in which the filter and the prefill key compare values: a
// text unchanged, true and false as "1" and "0", a number as plain decimal
// text: a whole number (an integer, or a floating-point value without a
// fraction such as 1.0 or 1e20) as its exact digits with "-" when negative
// and never with an exponent or a fraction ("1", "100000000000000000000";
// -0.0 is "0"); a number with a fraction as the shortest plain decimal that
// reads back as the same number ("1.5", "0.0000001"). None for null, lists
// and objects.
std::optional<std::string> textFormOfValue(const Json& value);

// The whole number a text starts with: leading white space skipped, an
// optional sign, the digits up to the first other character; 0 without
// digits; saturated at the 64-bit limits. "3.7" gives 3.
std::int64_t leadingWholeNumber(std::string_view text);

// One top-level entry of a row as the filter and the sort see it.
struct RowValue {
    enum class Kind : std::uint8_t { kMissing, kNull, kBoolean, kNumber, kText, kList, kObject };
    Kind kind = Kind::kMissing;
    // kText: the text. kBoolean, kNumber: the text form (textFormOfValue).
    // kList, kObject: compact JSON, filled only for the entries a RowReader
    // was asked for by name (the sort compares them as texts).
    std::string text;
    // kBoolean, kNumber: the value (true 1, false 0). long double holds every
    // 64-bit integer and every double exactly on the platforms we build for.
    long double number = 0;

    bool hasTextForm() const {
        return kind == Kind::kBoolean || kind == Kind::kNumber || kind == Kind::kText;
    }
};

// What a RowReader took out of one row.
struct RowEntries {
    // One per name the reader was asked for, in that order; kMissing when
    // the row has no such entry (or is not a JSON object). Of a key written
    // twice the last value counts, as when the row is parsed whole.
    std::vector<RowValue> values;
    // The (name, value) pairs of the row's "args" list (prefill rows), when
    // asked for: the first two elements of every entry that is a list of at
    // least two; none when "args" is no list.
    std::vector<std::pair<RowValue, RowValue>> args;
};

// Takes the entries named at construction (and "args" when asked) out of
// row contents, one row after the other, without building the rows. The
// contents are read with simdjson; a content that simdjson cannot take as it
// is (not valid JSON to it, numbers beyond 64-bit integers or doubles, very
// deep or very large rows, or a list or object under one of the names) is
// read with the program's JSON reader instead, so the entries are always
// those that reader gives.
class RowReader {
  public:
    RowReader(std::vector<std::string> names, bool withArgs);
    ~RowReader();
    RowReader(RowReader&&) noexcept;
    RowReader& operator=(RowReader&&) noexcept;

    const std::vector<std::string>& names() const { return names_; }

    // The entries of the row whose content is `content` (JSON text). A
    // content that is not a JSON object has none. The result stays valid
    // until the next call.
    const RowEntries& readContent(std::string_view content);
    // The same for a content already parsed.
    const RowEntries& readObject(const Json& object);

  private:
    struct Parser;
    void clear();
    bool readFast(std::string_view content);

    std::vector<std::string> names_;
    bool withArgs_ = false;
    std::unique_ptr<Parser> parser_;
    RowEntries entries_;
};

// A filter of list reads (a map of key to value text, as the request
// description gives it), prepared once and applied to many rows.
//
// Form rows (isPrefill false): for each key K with value F, in the filter's
// order: a JSON null entry passes when F is "0" and fails otherwise; when F
// holds "*", F without its "*"s is a case-insensitive regular expression
// searched in the entry's text form, and a match passes the row at once
// (later keys are not examined) while no match, an invalid pattern or a
// missing entry fails it; otherwise F ("true"/"false" read as "1"/"0") must
// equal the entry's text form exactly, and a missing entry fails the row.
//
// Prefill rows (isPrefill true): the row's "args" pairs (name, value); a
// pair whose name is K and whose value's text form ("true"/"false" read as
// "1"/"0") differs from F fails the row. A row without "args" passes.
//
// Lists and objects as entry values have no text form and fail the key.
class OfflineFilter {
  public:
    // filter: a JSON object of key to text; null or an empty object lets
    // every row pass. Patterns are compiled here; an invalid one makes the
    // rows it is tested on fail, never the whole filter.
    OfflineFilter(const Json& filter, bool isPrefill);
    ~OfflineFilter();
    OfflineFilter(OfflineFilter&&) noexcept;
    OfflineFilter& operator=(OfflineFilter&&) noexcept;

    bool isPrefill() const { return isPrefill_; }
    bool empty() const { return keys_.empty(); }
    // The keys whose entries passes(const RowEntries&) reads, in filter order.
    std::vector<std::string> keyNames() const;

    // Whether the row whose entries were taken by a RowReader passes. The
    // reader's first names must be keyNames(), and it must read "args"
    // for a prefill filter.
    bool passes(const RowEntries& entries) const;
    // Whether the row whose content reads as `object` passes. A content that
    // is not a JSON object has no entries.
    bool passes(const Json& object) const;
    // The same on a stored row; its content is read for this call.
    bool passes(const CachedObject& row) const;

  private:
    struct Key;
    bool passesFormRule(const RowEntries& entries) const;
    bool passesPrefillRule(const RowEntries& entries) const;

    std::vector<Key> keys_;
    bool isPrefill_ = false;
};

// Sorts rows by sort fields in priority order. "auto_name" (exactly) sorts
// by the rows' auto_name attributes, case-sensitive, a row without one
// before every row with one; any other field names a column of the row
// contents, descending when it starts with "-". Null or missing values come
// after every value in both directions; a number on either side compares
// numerically (a text side read with leadingWholeNumber, true and false as 1
// and 0, a list or object as 0); two "MM/dd/yyyy" dates compare as dates;
// anything else compares as text ignoring case (lists and objects as their
// compact JSON). Descending is the exact reverse of ascending for non-null
// values.
//
// The sort key of each row and field is computed once, when the row is
// added; the sort itself only compares keys. Rows that compare the same keep
// their relative order; values that do not order consistently (mixed
// numbers, dates and texts) give some order of the same rows, never a fault.
class RowSorter {
  public:
    explicit RowSorter(const std::vector<std::string>& fields);
    ~RowSorter();

    bool empty() const { return fields_.empty(); }
    // The columns that add() reads, one per field that is not "auto_name".
    const std::vector<std::string>& columns() const { return columns_; }
    bool readsAutoName() const { return readsAutoName_; }

    // Keeps the sort keys of one more row: entries.values[firstColumn + i]
    // holds the row's entry for columns()[i].
    void add(const RowEntries& entries, size_t firstColumn,
             const std::optional<std::string>& autoName);
    size_t size() const { return autoNames_.size(); }

    // Compares the rows added as number a and number b by the fields.
    ComparisonResult compare(size_t a, size_t b) const;
    // The numbers of the rows added, sorted.
    std::vector<size_t> order() const;

  private:
    struct Field;
    struct Key;
    std::vector<Field> fields_;
    std::vector<std::string> columns_;
    bool readsAutoName_ = false;
    std::vector<Key> keys_;  // row-major: row * columns_.size() + column
    std::vector<std::optional<std::string>> autoNames_;
};

// Compares two stored rows by one sort field, as RowSorter does.
ComparisonResult compareObject(const CachedObject& a, const CachedObject& b,
                               const std::string& sortField);

// Sorts stored rows in place by the sort fields, as RowSorter does; an empty
// list of fields leaves the rows as they are.
void sortCachedObjectArrayWithFields(std::vector<CachedObject>& rows,
                                     const std::vector<std::string>& fields);

// The key of a prefill row: its "args" pairs as "name-value" joined by ":"
// in list order ("patient_id-12:form-vitals"); "" without "args" or with an
// empty list. Values are in text form (null, lists and objects as compact
// JSON); of longer lists the first two elements count, entries that are
// not lists of at least two are left out.
std::string keyForPrefill(const Json& object);

}  // namespace tolva
