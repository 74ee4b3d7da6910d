#pragma once
// The medication table: the form table "form-medication" (kind 1) that the
// login screen's device tool builds from the list of medications shipped in
// the bundle ("meds_list.plist"), so that the web application can look
// medications up by name while offline. The cache reader serves it by
// `auto_name`; the form-table writer never writes it.
//
// Threads: generateMedicationTable is called on the main thread and returns
// at once; the list is read and the rows written on the store's worker
// thread, inside one background save; the completion comes on the main
// queue. The list is read again at every call (nothing is kept in memory).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "Platform/Error.h"
#include "Platform/Json.h"

namespace tolva {

class Db;

// The largest list file that is read; a bigger one is treated as unreadable.
inline constexpr std::uintmax_t kMaxMedicationListBytes = 64u << 20;

// The bundle's list, Bundle::pathForResource("meds_list.plist").
std::filesystem::path medicationListPath();

// Reads the property list at `file` (XML or binary). Returns its root array
// with every element converted to JSON: integers, reals (NaN and infinities
// as null), booleans, texts and keys (each byte that is not UTF-8, and each
// NUL, replaced by U+FFFD), dates (ISO 8601 text in UTC,
// "2024-03-01T08:30:00Z", with milliseconds when the date has a fraction;
// null outside the years 1 to 9999), data (base64 text), arrays and
// dictionaries (key order kept). An XML date that is not a valid
// "YYYY-MM-DDTHH:MM:SSZ" date reads as null too. An element nested deeper
// than kMaxJsonDepth is left out with a warning. Returns none, with one
// warning naming the file, when the file is missing, unreadable, larger
// than kMaxMedicationListBytes, not a property list (a binary list also
// when an offset, count, reference or key of it does not check out, or
// when its objects overlap so that one holding a NUL escapes the check),
// nested far deeper than that, expanding to millions of values or to more
// than a few hundred megabytes (a binary list's object is built again for
// every reference to it), holding an integer that is not a whole number
// from -2^63 to 2^64 - 1 written in decimal (an XML integer that is empty,
// "12abc", "1.5", "0x10" or beyond 64 bits; a binary one of 16 bytes beyond
// 64 bits), or when its root is not an array: such a list is refused before
// the property-list library parses it. An XML integer may have a sign,
// leading zeros and blanks around it ("007" is 7, never octal).
// Callable from any thread; never throws.
std::optional<Json> readMedicationList(const std::filesystem::path& file);

// Adds `list` to the medication table in the caller's save on `db`; it does
// not save. REQUIRES: inside a Store save (the work of backgroundSave or
// blockingSave). Throws what the store throws; the save then rolls back.
//
// The table is the first "form-medication" of kind 1; when there is none it
// is created with path "api/form/medication", lastCalled now and, as its
// content, the compact JSON of `list` (the empty text when `list` is none).
// An existing table keeps its content, path and time. Then, in list order,
// each element becomes a new row of the table: id the text form of its "id"
// (a number as its decimal digits, as the other tables keep ids), auto_name
// the text form of its "auto_name" (none when absent or null), content its
// compact JSON, lastUpdated now, medication true, no unsynced content.
// Stored rows are never looked up, replaced or removed, so a second call
// appends a second full set. An element that is not a dictionary, or whose
// "id" is missing, empty or not a text, number or boolean, is skipped with a
// warning.
void addMedicationRows(const std::optional<Json>& list, Db& db);

// Reads the bundle's list and adds it to the medication table (as
// addMedicationRows) in one background save of the default store; returns
// at once. completion (may be empty) runs once on the main queue when the
// save has finished, with what the save reported: success true when rows or
// the table were stored; false without an error when nothing changed (no
// list and the table exists already); false with the error when the save
// failed or no store is open.
void generateMedicationTable(
    std::function<void(bool success, std::optional<Error> error)> completion);

}  // namespace tolva
