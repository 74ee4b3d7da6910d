/*
 * Loads the layered JSON configuration. reload() reads the files in order and checks each known
 * key against kKeyRules through ruleOf and misfit. Accepted values are merged into one object,
 * with later files winning key by key. The first fatal problem becomes error(), lesser ones become
 * warnings(), and all three results are swapped in together under mutex_, so a reader never sees a
 * half-built state. The getters read values_ under the same lock. startupProblem and
 * logStartupWarnings combine this check with the home-folder and bundle checks.
 */
#include "Platform/Config.h"

#include <limits>
#include <stdexcept>

#include "Platform/Bundle.h"
#include "Platform/Directories.h"
#include "Platform/Files.h"
#include "Platform/Logging.h"

namespace tolva {

namespace {

namespace fs = std::filesystem;

constexpr int64_t kIntMax = std::numeric_limits<int>::max();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// What a known key must hold. Text keys take numbers too, written as text,
// except the passphrase: a number there is more likely a slip than a
// passphrase of digits, and a wrong passphrase moves the store aside.
enum class KeyKind { kText, kTextOnly, kWholeNumber };

// min and max are used only for kWholeNumber rules; text rules carry 0 and 0, which misfit never
// reads.
struct KeyRule {
    const char* key;
    KeyKind kind;
    int64_t min;
    int64_t max;
};

constexpr KeyRule text(const char* key) { return {key, KeyKind::kText, 0, 0}; }
constexpr KeyRule textOnly(const char* key) { return {key, KeyKind::kTextOnly, 0, 0}; }
constexpr KeyRule number(const char* key, int64_t min, int64_t max) {
    return {key, KeyKind::kWholeNumber, min, max};
}

// Every reader of the numbers below takes a value below 1 (or, through
// Config::integer(), above the int range) as "not set"; the deadlines and
// time-outs stay within the int range so that no clock arithmetic overflows.
constexpr KeyRule kKeyRules[] = {
    text("server_host"),
    text("login_service_root"),
    text("probe_host"),
    text("probe_host_2"),
    text("ca_file"),
    textOnly("store_passphrase"),
    text("feedback_url"),
    text("feedback_api_key"),
    text("cloud_endpoint"),
    text("cloud_region"),
    text("cloud_bucket"),
    text("cloud_key_prefix"),
    text("cloud_access_key_id"),
    text("cloud_secret_access_key"),
    text("hosted_log_host"),
    number("hosted_log_port", 1, 65535),
    text("hosted_log_token"),
    text("support_mail_domain"),
    text("support_email"),
    text("post_error_email"),
    number("max_request_body_bytes", 1, kIntMax),
    number("max_remote_reply_bytes", 1, kInt64Max),
    number("remote_call_deadline_seconds", 1, kIntMax),
    number("remote_sync_deadline_seconds", 1, kIntMax),
    number("script_timeout_ms", 1, kIntMax),
    number("request_header_timeout_seconds", 1, kIntMax),
};

// This is a linear search over the table. An unknown key returns nullptr, and reload then merges
// its value without any check.
const KeyRule* ruleOf(const std::string& key) {
    for (const KeyRule& rule : kKeyRules) {
        if (key == rule.key) return &rule;
    }
    return nullptr;
}

// A whole number written as decimal digits alone; none for anything else
// and beyond int64_t.
std::optional<int64_t> digitsValue(std::string_view text) {
    // An empty text, a sign or a blank gives none, so "+5", "-1" and " 5" are all rejected.
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // value*10+digit exceeds int64 max exactly when value > (max-digit)/10. For example,
        // "9223372036854775807" passes at its last digit (922337203685477580 against
        // 922337203685477580), while "...808" fails (against 922337203685477579).
        if (value > (kInt64Max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The value as a whole number: a JSON integer, or a text of decimal digits
// (as integer64() reads it). None for anything else.
std::optional<int64_t> wholeNumberOf(const Json& value) {
    // Unsigned JSON numbers above int64 max give none instead of wrapping to a negative value.
    if (value.is_number_unsigned()) {
        const uint64_t n = value.get<uint64_t>();
        if (n > static_cast<uint64_t>(kInt64Max)) return std::nullopt;
        return static_cast<int64_t>(n);
    }
    // A float such as 5.0 is not an integer here and falls through to none.
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_string()) return digitsValue(value.get_ref<const std::string&>());
    return std::nullopt;
}

// Why `value` does not fit `rule`, or none when it does.
std::optional<std::string> misfit(const KeyRule& rule, const Json& value) {
    if (rule.kind != KeyKind::kWholeNumber) {
        // kText accepts a text or any number, floats included; kTextOnly accepts only a text. So
        // "store_passphrase": 1234 yields "must be a text, not number".
        if (value.is_string() || (rule.kind == KeyKind::kText && value.is_number())) {
            return std::nullopt;
        }
        return std::string("must be a text, not ") + value.type_name();
    }
    // A value fits when it reads as a whole number inside [min, max]. For example,
    // "hosted_log_port": "8080" fits, while 70000 yields "must be a whole number from 1 to 65535,
    // not 70000".
    if (auto n = wholeNumberOf(value); n && *n >= rule.min && *n <= rule.max) return std::nullopt;
    // Numbers are no secrets; a text or more shows only its first bytes.
    std::string shown = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (shown.size() > 40) shown = shown.substr(0, 40) + "...";
    return "must be a whole number from " + std::to_string(rule.min) + " to " +
           std::to_string(rule.max) + ", not " + shown;
}

// The JSON reader's message without its exception tag ("[json.exception...] ").
std::string readerMessage(std::string message) {
    if (message.rfind("[json.exception.", 0) == 0) {
        if (auto end = message.find("] "); end != std::string::npos) message.erase(0, end + 2);
    }
    return message;
}

}  // namespace

Config& Config::shared() {
    // This is a function-local static, built thread-safely on the first call, when the constructor
    // reads the files. If construction throws, the exception reaches the caller and the next call
    // tries again.
    static Config config(defaultFiles());
    return config;
}

std::vector<std::filesystem::path> Config::defaultFiles() {
    // The list order is the override order: the bundle's defaults first, then /etc, then the
    // user's file, which wins.
    return {Bundle::pathForResource("config.json"), "/etc/tolva/config.json",
            Directories::config() / "config.json"};
}

// The files are read at construction, so error() and warnings() are meaningful right away.
Config::Config(std::vector<std::filesystem::path> files) : files_(std::move(files)) { reload(); }

void Config::reload() {
    Json merged = Json::object();
    std::optional<std::string> error;
    std::vector<std::string> warnings;
    // Only the first fatal problem is kept; later ones are dropped.
    auto fail = [&error](std::string problem) {
        if (!error) error = std::move(problem);
    };
    for (const auto& file : files_) {
        const std::string name = file.string();
        std::string why;
        // No text with an empty reason counts as an absent file and is skipped silently; a reason
        // makes it an error.
        const std::optional<std::string> text = readRegularFile(file, &why);
        if (!text) {
            if (!why.empty()) fail("The configuration file " + name + " cannot be read: " + why);
            continue;
        }
        std::string parseError;
        Json layer = parseJson(*text, &parseError);
        if (layer.is_discarded()) {
            fail("The configuration file " + name +
                 " is not valid JSON: " + readerMessage(parseError));
            continue;
        }
        if (!layer.is_object()) {
            fail("The configuration file " + name + " is not a JSON object of keys and values");
            continue;
        }
        // Keys are judged one by one. A rejected key is simply not merged, so an earlier file's
        // value for it stays.
        for (auto it = layer.begin(); it != layer.end(); ++it) {
            const KeyRule* rule = ruleOf(it.key());
            const std::optional<std::string> problem =
                rule ? misfit(*rule, it.value()) : std::nullopt;
            if (!problem) {
                merged[it.key()] = it.value();
                continue;
            }
            const std::string line =
                "The configuration file " + name + ": \"" + it.key() + "\" " + *problem;
            // A bad passphrase is fatal, while any other misfit only warns and leaves the earlier
            // value or the reader's default in place.
            if (it.key() == "store_passphrase") {
                fail(line);
            } else {
                warnings.push_back(line + "; the default is used");
            }
        }
    }
    // The lock covers only the swap, so file reading and parsing never block readers of the old
    // values.
    std::lock_guard lock(mutex_);
    values_ = std::move(merged);
    error_ = std::move(error);
    warnings_ = std::move(warnings);
}

std::optional<std::string> Config::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

std::vector<std::string> Config::warnings() const {
    std::lock_guard lock(mutex_);
    return warnings_;
}

std::string Config::string(const std::string& key, const std::string& fallback) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    // An explicit JSON null is treated like an absent key.
    if (it == values_.end() || it->is_null()) return fallback;
    if (it->is_string()) return it->get<std::string>();
    // Any non-text value is written out as JSON text: 8080 gives "8080" and true gives "true".
    return it->dump(-1, ' ', false, Json::error_handler_t::replace);
}

int Config::integer(const std::string& key, int fallback) const {
    // A value outside the int range gives the fallback, so 3000000000 returns `fallback` rather
    // than a truncated number.
    const int64_t value = integer64(key, fallback);
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        return fallback;
    }
    return static_cast<int>(value);
}

int64_t Config::integer64(const std::string& key, int64_t fallback) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return fallback;
    if (it->is_number_unsigned()) {
        const uint64_t value = it->get<uint64_t>();
        return value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                   ? fallback
                   : static_cast<int64_t>(value);
    }
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_string()) {
        try {
            size_t used = 0;
            const std::string text = it->get<std::string>();
            // stoll skips leading whitespace and takes a sign, and `used` rejects trailing
            // characters. "12" gives 12, "12ab" gives the fallback, and an out-of-range text
            // throws and gives the fallback.
            const long long value = std::stoll(text, &used);
            return used == text.size() ? value : fallback;
        } catch (...) {
            return fallback;
        }
    }
    return fallback;
}

// This returns a copy made under the lock, so the caller can keep it through a later reload().
Json Config::values() const {
    std::lock_guard lock(mutex_);
    return values_;
}

std::optional<int> parsePort(std::string_view text) {
    const std::optional<int64_t> value = digitsValue(text);
    // "65535" gives 65535, while "65536" or "" give none.
    if (!value || *value > 65535) return std::nullopt;
    return static_cast<int>(*value);
}

std::optional<std::string> startupProblem() {
    // The checks run in order, and the first problem found is returned, so a missing home folder
    // hides any bundle or configuration problem.
    if (auto missing = Directories::missingHome()) return missing;
    if (auto bundle = Bundle::problem()) return bundle;
    // The first call to shared() builds and reads the configuration, so an exception thrown there
    // is caught and turned into a sentence.
    try {
        return Config::shared().error();
    } catch (const std::exception& e) {
        return std::string("The configuration cannot be read: ") + e.what();
    }
}

void logStartupWarnings() {
    // Calling shared() here builds the configuration if it was not built yet; its warnings are
    // logged before the bundle's.
    for (const std::string& warning : Config::shared().warnings()) VLOG_WARN("{}", warning);
    for (const std::string& warning : Bundle::warnings()) VLOG_WARN("{}", warning);
}

}  // namespace tolva
