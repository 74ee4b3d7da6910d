#pragma once
// The query engine over the rows of a cached form or prefill table: the row
// filter of list reads, the sort by sort fields and the prefill row key.
// Pure functions over parsed rows; nothing here touches the store. Stateless
// between calls; safe on any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
// text unchanged, true and false as "1" and "0", an integer as its decimal
// digits, a fractional number as its shortest decimal text ("1.5"). None for
// null, lists and objects.
std::optional<std::string> textFormOfValue(const Json& value);

// The whole number a text starts with: leading white space skipped, an
// optional sign, the digits up to the first other character; 0 without
// digits; saturated at the 64-bit limits. "3.7" gives 3.
std::int64_t leadingWholeNumber(std::string_view text);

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

    // Whether the row whose content reads as `object` passes. A content that
    // is not a JSON object has no entries.
    bool passes(const Json& object) const;
    // The same on a stored row; its content is parsed for this call.
    bool passes(const CachedObject& row) const;

  private:
    struct Key;
    bool passesFormRule(const Json& object) const;
    bool passesPrefillRule(const Json& object) const;

    std::vector<Key> keys_;
    bool isPrefill_ = false;
};

// Compares two rows by one sort field: "auto_name" compares the rows'
// auto_name attributes (case-sensitive); any other field names a column of
// the row contents, descending when it starts with "-". Null or missing
// values come after every value in both directions; a number on either side
// compares numerically (a text side read with leadingWholeNumber, true and
// false as 1 and 0); two "MM/dd/yyyy" dates compare as dates; anything else
// compares as text ignoring case. Descending is the exact reverse of
// ascending for non-null values. The contents are parsed for this call.
ComparisonResult compareObject(const CachedObject& a, const CachedObject& b,
                               const std::string& sortField);

// Sorts rows in place by the sort fields in priority order (each compared
// with compareObject until one differs). A single field "auto_name" sorts by
// the attribute alone. Rows that compare the same keep their relative order;
// an empty list of fields leaves the rows as they are. The sort only ever
// calls the comparison, so values that do not order consistently (mixed
// numbers, dates and texts) give some order of the same rows, never a fault.
void sortCachedObjectArrayWithFields(std::vector<CachedObject>& rows,
                                     const std::vector<std::string>& fields);

// The key of a prefill row: its "args" pairs as "name-value" joined by ":"
// in list order ("patient_id-12:form-vitals"); "" without "args" or with an
// empty list. Values are in text form (null, lists and objects as compact
// JSON); of longer lists the first two elements count, entries that are
// not lists of at least two are left out.
std::string keyForPrefill(const Json& object);

}  // namespace tolva
