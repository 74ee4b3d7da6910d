#include "Classes/Model/MedicationTable.h"

#include <glib.h>
#include <plist/plist.h>
#include <sqlcipher/sqlite3.h>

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

// A property-list date as ISO 8601 text in UTC. The library gives it as
// whole seconds since 2001, cut toward zero, and the size of the fraction,
// without its sign: a date before 2001 has its fraction below the seconds.
// (Within the last second of 2000 the sign is lost: read as after 2001.)
std::string isoDate(std::int32_t seconds, std::int32_t microseconds) {
    const std::int64_t fractionSize = microseconds < 0 ? -std::int64_t{microseconds} : microseconds;
    const std::int64_t signedFraction = seconds < 0 ? -fractionSize : fractionSize;
    std::int64_t total = (kPlistEpochOffset + std::int64_t{seconds}) * 1000000 + signedFraction;
    std::int64_t wholeSeconds = total / 1000000;
    std::int64_t fraction = total % 1000000;
    if (fraction < 0) {
        fraction += 1000000;
        wholeSeconds -= 1;
    }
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
    return buffer;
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
            std::int32_t seconds = 0;
            std::int32_t microseconds = 0;
            plist_get_date_val(node, &seconds, &microseconds);
            return Json(isoDate(seconds, microseconds));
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

// ---- shape check before parsing
//
// The property-list library parses by recursion and expands every reference
// of a binary list into a copy, so a list nested many thousands of levels
// deep overflows the stack, and a small binary list whose objects refer to
// one another many times expands without bound. The checks below walk the
// file without recursion and refuse such a list before the library sees it.

// The most nodes that a list may expand to (the shipped one has hundreds).
constexpr std::uint64_t kMaxExpandedNodes = 1u << 22;
// Elements nested deeper than this refuse the whole file (the converter's
// own limit, kMaxJsonDepth, then leaves out single elements).
constexpr std::size_t kMaxFileNesting = kMaxJsonDepth + 8;

bool startsWith(std::string_view text, std::size_t at, std::string_view prefix) {
    return text.compare(at, prefix.size(), prefix) == 0;
}

// XML: the nesting of elements, skipping comments, CDATA, processing
// instructions and the document type. True when within kMaxFileNesting.
bool xmlNestingWithinLimit(std::string_view text) {
    std::size_t depth = 0;
    std::size_t at = 0;
    while ((at = text.find('<', at)) != std::string_view::npos) {
        std::string_view end;
        if (startsWith(text, at, "<!--")) {
            end = "-->";
        } else if (startsWith(text, at, "<![CDATA[")) {
            end = "]]>";
        } else if (startsWith(text, at, "<?")) {
            end = "?>";
        } else {
            end = ">";
        }
        const std::size_t close = text.find(end, at + 1);
        if (close == std::string_view::npos) return true;  // unterminated: the parser refuses it
        if (end == ">" && text[at + 1] != '!') {
            if (text[at + 1] == '/') {
                if (depth > 0) --depth;
            } else if (text[close - 1] != '/' && ++depth > kMaxFileNesting) {
                return false;
            }
        }
        at = close + end.size();
    }
    return true;
}

std::uint64_t bigEndian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

// Binary: walks the object graph from the top object, counting every node
// as often as it is referred to (as the library expands it). True when the
// nesting stays within kMaxFileNesting and the count within
// kMaxExpandedNodes; also true for a file whose structure the walk cannot
// follow (the library then refuses it itself).
bool binaryShapeWithinLimits(std::string_view bytes) {
    constexpr std::size_t kHeader = 8;
    constexpr std::size_t kTrailer = 32;
    if (bytes.size() < kHeader + kTrailer) return true;
    const std::size_t trailer = bytes.size() - kTrailer;
    const std::size_t offsetSize = static_cast<unsigned char>(bytes[trailer + 6]);
    const std::size_t refSize = static_cast<unsigned char>(bytes[trailer + 7]);
    const std::uint64_t objects = bigEndian(bytes, trailer + 8, 8);
    const std::uint64_t top = bigEndian(bytes, trailer + 16, 8);
    const std::uint64_t table = bigEndian(bytes, trailer + 24, 8);
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8) return true;
    if (table > trailer || objects > (trailer - table) / offsetSize || top >= objects) return true;

    // The byte offset of object `index`; none when out of the file.
    auto objectAt = [&](std::uint64_t index) -> std::optional<std::size_t> {
        if (index >= objects) return std::nullopt;
        const std::uint64_t offset =
            bigEndian(bytes, static_cast<std::size_t>(table + index * offsetSize), offsetSize);
        if (offset < kHeader || offset >= table) return std::nullopt;
        return static_cast<std::size_t>(offset);
    };

    struct Pending {
        std::uint64_t index;
        std::size_t depth;
    };
    std::vector<Pending> pending{{top, 1}};
    std::uint64_t visited = 0;
    while (!pending.empty()) {
        const Pending node = pending.back();
        pending.pop_back();
        if (++visited > kMaxExpandedNodes || node.depth > kMaxFileNesting) return false;
        const auto offset = objectAt(node.index);
        if (!offset) return true;
        const unsigned marker = static_cast<unsigned char>(bytes[*offset]);
        const unsigned kind = marker >> 4;
        // Arrays (0xA), sets (0xC) and dictionaries (0xD) refer to others.
        if (kind != 0xA && kind != 0xC && kind != 0xD) continue;
        std::uint64_t count = marker & 0xF;
        std::size_t refs = *offset + 1;
        if (count == 0xF) {
            if (refs >= table) return true;
            const unsigned intMarker = static_cast<unsigned char>(bytes[refs]);
            if ((intMarker >> 4) != 0x1 || (intMarker & 0xF) > 3) return true;
            const std::size_t width = std::size_t{1} << (intMarker & 0xF);
            if (refs + 1 + width > table) return true;
            count = bigEndian(bytes, refs + 1, width);
            refs += 1 + width;
        }
        if (kind == 0xD) {
            // Keys first, then values; keys are texts, so only values nest.
            if (count > (table - refs) / refSize / 2) return true;
            refs += static_cast<std::size_t>(count) * refSize;
            ++visited;  // the keys, counted as one: they never refer further
        }
        if (count > (table - refs) / refSize) return true;
        if (count > kMaxExpandedNodes) return false;
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t child =
                bigEndian(bytes, refs + static_cast<std::size_t>(i) * refSize, refSize);
            pending.push_back({child, node.depth + 1});
        }
        if (pending.size() > kMaxExpandedNodes) return false;
    }
    return true;
}

// Whether the library can be given `bytes` without risk (see above).
bool shapeWithinLimits(std::string_view bytes) {
    if (startsWith(bytes, 0, "bplist00")) return binaryShapeWithinLimits(bytes);
    return xmlNestingWithinLimit(bytes);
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
    const auto bytes = fileContents(file, problem);
    if (!bytes) {
        VLOG_WARN("Medication list [{}] {}: no medications read", file.string(), problem);
        return std::nullopt;
    }
    if (!shapeWithinLimits(*bytes)) {
        VLOG_WARN("Medication list [{}] is nested too deeply or too large: no medications read",
                  file.string());
        return std::nullopt;
    }
    plist_t parsed = nullptr;
    if (!bytes->empty()) {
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
