#include "Platform/Logging.h"

#include <fcntl.h>
#include <spdlog/details/periodic_worker.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/sinks/syslog_sink.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>

#include "Platform/CookieStore.h"
#include "Platform/Directories.h"
#include "Platform/Text.h"
#include "Platform/Url.h"

namespace tolva::logging {
namespace {

constexpr std::size_t kMaxFileSize = 2 * 1024 * 1024;
// The rotating sink keeps the live file plus this many rotated ones: 10 in all.
constexpr std::size_t kRotatedFiles = 9;
constexpr const char* kFileBaseName = "tolva.log";
constexpr const char* kPattern = "%Y/%m/%d %H:%M:%S.%e %^%L%$ %v";
// The least level the console shows, unless asked for verbose lines.
constexpr spdlog::level::level_enum kConsoleLevel = spdlog::level::warn;
// The longest a line below warning level waits in a sink's buffer.
constexpr std::chrono::seconds kFlushInterval{1};

// The one sink the logger writes to: it masks the secrets of every message
// and cuts it to the bound (loggedLine), then hands it to each of its sinks,
// so that none of them sees more.
class LoggedLineDistSink : public spdlog::sinks::dist_sink<std::mutex> {
  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view payload(msg.payload.data(), msg.payload.size());
        const std::string line = loggedLine(payload);
        spdlog::details::log_msg logged = msg;
        logged.payload = spdlog::string_view_t(line.data(), line.size());
        dist_sink::sink_it_(logged);
    }
};

struct State {
    std::shared_ptr<LoggedLineDistSink> dist;
    std::shared_ptr<spdlog::logger> logger;
    std::mutex mutex;
    std::vector<spdlog::sink_ptr> ownSinks;  // GUARDED_BY(mutex): the sinks setUp installed
    std::filesystem::path fileDirectory;     // GUARDED_BY(mutex): empty without a file logger
    // The least level the console shows; off without a console. Read by
    // systemLog on any thread.
    std::atomic<spdlog::level::level_enum> consoleLevel{kConsoleLevel};
    // Flushes every sink each kFlushInterval, on a thread of its own.
    std::unique_ptr<spdlog::details::periodic_worker> flusher;

    State() {
        dist = std::make_shared<LoggedLineDistSink>();
        auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        console->set_level(kConsoleLevel);
        dist->add_sink(console);
        ownSinks.push_back(console);
        logger = std::make_shared<spdlog::logger>("tolva", dist);
        logger->set_pattern(kPattern);
        logger->set_level(spdlog::level::debug);
        // A warning is in the file when the console shows it, even if the
        // process is killed right after; the rest follows within a second.
        logger->flush_on(spdlog::level::warn);
        flusher = std::make_unique<spdlog::details::periodic_worker>(
            [logger = logger] { logger->flush(); }, kFlushInterval);
    }
};

// The log files hold response previews (patient data): each one is made
// owner-only before the sink opens it, at start and at every rotation, so
// it is never readable by others, not even for a moment.
spdlog::file_event_handlers privateFileHandlers() {
    spdlog::file_event_handlers handlers;
    handlers.before_open = [](const spdlog::filename_t& filename) {
        // In case the folder went away while the program ran.
        ::mkdir(std::filesystem::path(filename).parent_path().c_str(), 0700);
        const int fd = ::open(filename.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return;  // the sink's own open reports the failure
        ::fchmod(fd, 0600);
        ::close(fd);
    };
    handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
        if (file) ::fchmod(::fileno(file), 0600);
    };
    return handlers;
}

State& state() {
    static State* s = new State();  // lives for the whole process, used from any thread
    return *s;
}

}  // namespace

void setUp(const Options& options) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    for (auto& sink : s.ownSinks) s.dist->remove_sink(sink);
    s.ownSinks.clear();
    s.fileDirectory.clear();
    const char* verboseRequest = std::getenv("TOLVA_CONSOLE_VERBOSE");
    const bool verbose = options.consoleVerbose || (verboseRequest && *verboseRequest);
    const spdlog::level::level_enum consoleLevel = !options.console ? spdlog::level::off
                                                   : verbose        ? spdlog::level::trace
                                                                    : kConsoleLevel;
    s.consoleLevel = consoleLevel;
    if (options.console) {
        auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        console->set_level(consoleLevel);
        s.ownSinks.push_back(console);
    }
    if (options.systemLog) {
        s.ownSinks.push_back(
            std::make_shared<spdlog::sinks::syslog_sink_mt>("Tolva", LOG_PID, LOG_USER, false));
    }
    if (options.file) {
        const auto dir = Directories::logs();
        try {
            s.ownSinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                (dir / kFileBaseName).string(), kMaxFileSize, kRotatedFiles, false,
                privateFileHandlers()));
            s.fileDirectory = dir;
        } catch (const spdlog::spdlog_ex& e) {
            systemLog(std::string("Cannot open the log file: ") + e.what());
        }
    }
    for (auto& sink : s.ownSinks) {
        sink->set_pattern(kPattern);
        s.dist->add_sink(sink);
    }
}

std::shared_ptr<spdlog::logger> logger() { return state().logger; }

void addSink(const spdlog::sink_ptr& sink) {
    if (!hasSink(sink)) state().dist->add_sink(sink);
}

void removeSink(const spdlog::sink_ptr& sink) { state().dist->remove_sink(sink); }

bool hasSink(const spdlog::sink_ptr& sink) {
    auto& sinks = state().dist->sinks();
    return std::find(sinks.begin(), sinks.end(), sink) != sinks.end();
}

std::filesystem::path logsDirectory() { return Directories::logs(); }

std::vector<LogFile> logFilesNewestFirst() {
    State& s = state();
    std::filesystem::path dir;
    {
        std::lock_guard lock(s.mutex);
        dir = s.fileDirectory;
    }
    std::vector<LogFile> files;
    if (dir.empty()) return files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const auto name = entry.path().filename().string();
        if (!entry.is_regular_file(ec) || name.rfind("tolva", 0) != 0 ||
            entry.path().extension() != ".log") {
            continue;
        }
        files.push_back({entry.path(), entry.last_write_time(ec)});
    }
    std::sort(files.begin(), files.end(),
              [](const LogFile& a, const LogFile& b) { return a.modified > b.modified; });
    return files;
}

void flush() { state().logger->flush(); }

std::string prefix(std::string_view file, std::string_view function) {
    std::string out;
    const auto base = baseName(file);
    out.reserve(base.size() + function.size() + 4);
    out += '[';
    out += base;
    out += "][";
    out += function;
    out += ']';
    return out;
}

void systemLog(spdlog::level::level_enum level, const std::string& line) {
    static std::once_flag once;
    std::call_once(once, [] { openlog("Tolva", LOG_PID, LOG_USER); });
    const std::string bounded = loggedLine(line);
    int priority = LOG_WARNING;
    if (level <= spdlog::level::debug) {
        priority = LOG_DEBUG;
    } else if (level == spdlog::level::info) {
        priority = LOG_INFO;
    } else if (level >= spdlog::level::err) {
        priority = LOG_ERR;
    }
    syslog(priority, "%s", bounded.c_str());
    const spdlog::level::level_enum shown = state().consoleLevel;
    if (shown != spdlog::level::off && level >= shown) {
        std::fprintf(stderr, "%s\n", bounded.c_str());
    }
}

void systemLog(const std::string& line) { systemLog(spdlog::level::warn, line); }

namespace {

// Where boundedLine() cuts `message`: its size when it holds at most
// kMaxLineBytes bytes, else where utf8CutPoint() cuts it.
size_t boundedSize(std::string_view message) { return utf8CutPoint(message, kMaxLineBytes); }

std::string cutNote(size_t total) { return fmt::format(" [line cut: {} bytes in all]", total); }

}  // namespace

std::string boundedLine(std::string_view message) {
    const size_t cut = boundedSize(message);
    if (cut == message.size()) return std::string(message);
    return std::string(message.substr(0, cut)) + cutNote(message.size());
}

std::string loggedLine(std::string_view message) {
    // Only the part that is kept is read: a secret that the bound cuts is
    // masked to the cut, and a huge message costs no more than a long line.
    const size_t kept = boundedSize(message);
    std::string line = maskedBody(message.substr(0, kept));
    // Masking can make a line longer than the bound again.
    if (kept == message.size() && line.size() <= kMaxLineBytes) return line;
    line.resize(boundedSize(line));
    return line + cutNote(message.size());
}

namespace {

bool isASCIICapital(char c) { return c >= 'A' && c <= 'Z'; }
bool isASCIISmall(char c) { return c >= 'a' && c <= 'z'; }
bool isASCIILetter(char c) { return isASCIICapital(c) || isASCIISmall(c); }

// Whether a word of `name` starts at `at` (a letter after a letter): a
// capital after a small letter ("userPin"), or the last capital of a run
// that a small letter follows ("XOtp").
bool startsWord(std::string_view name, size_t at) {
    if (!isASCIICapital(name[at])) return false;
    return isASCIISmall(name[at - 1]) || (at + 1 < name.size() && isASCIISmall(name[at + 1]));
}

// Whether `name` has `word` (lower case) as one of its words (see namesSecret).
bool hasWord(std::string_view name, std::string_view word) {
    size_t start = 0;
    while (start < name.size()) {
        if (!isASCIILetter(name[start])) {
            ++start;
            continue;
        }
        size_t end = start + 1;
        while (end < name.size() && isASCIILetter(name[end]) && !startsWord(name, end)) ++end;
        if (equalsIgnoringCase(name.substr(start, end - start), word)) return true;
        start = end;
    }
    return false;
}

}  // namespace

bool namesSecret(std::string_view name) {
    static constexpr std::string_view kParts[] = {
        "token",    "auth",       "csrf",     "secret", "key",        "session",  "password",
        "passwd",   "passphrase", "passcode", "cookie", "credential", "signature"};
    static constexpr std::string_view kWords[] = {"pin", "otp", "pw", "pwd", "pass", "sig"};
    const std::string lowered = lowercaseASCII(name);
    return std::any_of(std::begin(kParts), std::end(kParts),
                       [&](std::string_view part) {
                           return lowered.find(part) != std::string::npos;
                       }) ||
           std::any_of(std::begin(kWords), std::end(kWords),
                       [&](std::string_view word) { return hasWord(name, word); });
}

std::string maskedHeaderValue(std::string_view name, std::string_view value) {
    if (equalsIgnoringCase(name, "Cookie")) {
        std::string masked;
        for (const CookiePair& pair : splitCookiePairs(value)) {
            if (!masked.empty()) masked += "; ";
            masked += (pair.name.empty() ? std::string() : pair.name + "=") + kMaskedValue;
        }
        return masked;
    }
    if (equalsIgnoringCase(name, "Authorization") ||
        equalsIgnoringCase(name, "Proxy-Authorization")) {
        const size_t blank = value.find(' ');
        return blank == std::string_view::npos
                   ? kMaskedValue
                   : std::string(value.substr(0, blank + 1)) + kMaskedValue;
    }
    return namesSecret(name) ? kMaskedValue : std::string(value);
}

namespace {

// How many levels of JSON text held in a text value are masked.
constexpr int kMaxHeldJSONLevels = 4;

size_t skipJSONBlanks(std::string_view text, size_t at) {
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) {
        ++at;
    }
    return at;
}

// The end (one past the closing quote) of the JSON text starting with the
// quote at `at`; the end of `text` when it is cut short (`closed` then
// false).
size_t endOfJSONString(std::string_view text, size_t at, bool* closed = nullptr) {
    for (size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            if (closed) *closed = true;
            return i + 1;
        }
    }
    if (closed) *closed = false;
    return text.size();
}

// The end of the JSON value starting at `at`: a text, an object or list
// (to its matching bracket), or anything else up to the next separator.
// The end of `text` when it is cut short.
size_t endOfJSONValue(std::string_view text, size_t at) {
    if (text[at] == '"') return endOfJSONString(text, at);
    if (text[at] != '{' && text[at] != '[') {
        const size_t end = text.find_first_of(",}] \t\r\n", at);
        return end == std::string_view::npos ? text.size() : end;
    }
    size_t depth = 0;
    for (size_t i = at; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            i = endOfJSONString(text, i);
            continue;
        }
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) return i + 1;
        ++i;
    }
    return text.size();
}

void appendUTF8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

std::optional<uint32_t> hexUnit(std::string_view text, size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    uint32_t unit = 0;
    for (size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return std::nullopt;
        unit = unit * 16 + static_cast<uint32_t>(digit);
    }
    return unit;
}

// The characters of a JSON text's inside (between its quotes, possibly cut
// short), escapes undone; an escape that is not one becomes U+FFFD.
std::string decodedJSONString(std::string_view inside) {
    std::string out;
    out.reserve(inside.size());
    for (size_t i = 0; i < inside.size(); ++i) {
        if (inside[i] != '\\') {
            out += inside[i];
            continue;
        }
        if (++i == inside.size()) break;
        switch (inside[i]) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto unit = hexUnit(inside, i + 1);
                if (!unit) {
                    appendUTF8(out, 0xFFFD);
                    break;
                }
                i += 4;
                uint32_t code = *unit;
                if (code >= 0xD800 && code < 0xDC00 && i + 2 < inside.size() &&
                    inside[i + 1] == '\\' && inside[i + 2] == 'u') {
                    const auto low = hexUnit(inside, i + 3);
                    if (low && *low >= 0xDC00 && *low < 0xE000) {
                        code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                        i += 6;
                    }
                }
                appendUTF8(out, code >= 0xD800 && code < 0xE000 ? 0xFFFD : code);
                break;
            }
            default: out += inside[i]; break;  // '"', '\\', '/' and the rest as they are
        }
    }
    return out;
}

// `text` as the inside of a JSON text.
std::string encodedJSONString(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
            out += c;
        }
    }
    return out;
}

using PieceWriter = std::function<void(std::string_view)>;

// The characters of a name in a name=value pair.
bool isPairNameCharacter(char c) {
    return isASCIILetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' ||
           c == '%' || c == '+' || c == '[' || c == ']';
}

// Whether the value at `at` of `text` is kMaskedValue already (a line
// masked where it was made, then by its sink).
bool isMaskedAlready(std::string_view text, size_t at) {
    const std::string_view masked = kMaskedValue;
    if (text.substr(at, masked.size()) != masked) return false;
    const size_t after = at + masked.size();
    return after == text.size() ||
           std::string_view("& \t\r\n]})\"',;").find(text[after]) != std::string_view::npos;
}

// Writes `text` to `write` with the value of every name=value pair whose
// name (percent escapes decoded) names a secret as kMaskedValue: a value
// ends at "&" (a form body, a query), at white space (free text) or at the
// end of `text`. With `quoteFollows` (`text` ends where a JSON text starts)
// a secret's value that reaches the end of `text` goes on into that JSON
// text: the return value says so, and the JSON text is the caller's to mask.
bool writeMaskedPairs(std::string_view text, bool quoteFollows, const PieceWriter& write) {
    size_t written = 0;  // text before this has been written
    size_t equals = 0;
    while ((equals = text.find('=', equals)) != std::string_view::npos) {
        size_t name = equals;
        while (name > written && isPairNameCharacter(text[name - 1])) --name;
        const std::string key(text.substr(name, equals - name));
        const size_t value = equals + 1;
        if (key.empty() || !namesSecret(percentDecode(key).value_or(key)) ||
            isMaskedAlready(text, value)) {
            equals = value;
            continue;
        }
        const size_t end = std::min(text.find_first_of("& \t\r\n", value), text.size());
        write(text.substr(written, value - written));
        const bool goesOn = quoteFollows && end == text.size();
        if (end > value || !goesOn) write(kMaskedValue);
        if (goesOn) return true;
        written = equals = end;
    }
    write(text.substr(written));
    return false;
}

// Whether the JSON value at `at` of `text` is a text that shows a header
// `name` as maskedHeaderValue() shows it ("Bearer <masked>", a "Cookie"
// header's names): a line that carries such a text keeps it.
bool isMaskedHeaderText(std::string_view text, size_t at, const std::string& name) {
    if (text[at] != '"') return false;
    bool closed = false;
    const size_t end = endOfJSONString(text, at, &closed);
    if (!closed) return false;
    const std::string value = decodedJSONString(text.substr(at + 1, end - at - 2));
    return value.find(kMaskedValue) != std::string::npos && maskedHeaderValue(name, value) == value;
}

// Writes `text` masked (maskedBody) to `write` in pieces. `level` counts the
// JSON texts around it.
void writeMaskedBody(std::string_view text, int level, const PieceWriter& write) {
    size_t written = 0;  // text before this has been written
    size_t at = 0;
    while ((at = text.find('"', at)) != std::string_view::npos) {
        // The text between JSON texts: free text, a form body, JSON's
        // punctuation and plain values.
        const bool secretText = writeMaskedPairs(text.substr(written, at - written), true, write);
        bool closed = false;
        const size_t end = endOfJSONString(text, at, &closed);
        const size_t inside = end - at - (closed ? 2 : 1);
        const std::string_view raw = text.substr(at + 1, inside);
        const size_t colon = skipJSONBlanks(text, end);
        if (!secretText && closed && colon < text.size() && text[colon] == ':') {
            // An entry's name.
            const size_t value = skipJSONBlanks(text, colon + 1);
            const std::string name = decodedJSONString(raw);
            if (value < text.size() && namesSecret(name) &&
                !isMaskedHeaderText(text, value, name)) {
                write(text.substr(at, value - at));
                write(text[value] == '"' ? "\"<masked>\"" : kMaskedValue);
                written = at = endOfJSONValue(text, value);
            } else {
                write(text.substr(at, end - at));
                written = at = end;
            }
            continue;
        }
        if (secretText) {
            write("\"<masked>\"");
            written = at = end;
            continue;
        }
        // A text value: it may hold JSON or name=value pairs of its own.
        std::string masked;
        std::string decoded;
        if (level < kMaxHeldJSONLevels && (raw.find('=') != std::string_view::npos ||
                                           raw.find("\\\"") != std::string_view::npos)) {
            decoded = decodedJSONString(raw);
            writeMaskedBody(decoded, level + 1, [&](std::string_view piece) { masked += piece; });
        }
        if (masked != decoded) {
            write("\"");
            write(encodedJSONString(masked));
            if (closed) write("\"");
        } else {
            write(text.substr(at, end - at));
        }
        written = at = end;
    }
    writeMaskedPairs(text.substr(written), false, write);
}

}  // namespace

std::string maskedBody(std::string_view text) {
    std::string masked;
    masked.reserve(text.size());
    writeMaskedBody(text, 0, [&](std::string_view piece) { masked += piece; });
    return masked;
}

std::string maskedURL(std::string_view url) {
    const size_t query = url.find('?');
    if (query == std::string_view::npos) return std::string(url);
    const size_t end = std::min(url.find('#', query), url.size());
    std::string masked(url.substr(0, query + 1));
    writeMaskedPairs(url.substr(query + 1, end - query - 1), false,
                     [&](std::string_view piece) { masked += piece; });
    masked.append(url.substr(end));
    return masked;
}

}  // namespace tolva::logging

fmt::format_context::iterator fmt::formatter<tolva::logging::MaskedBody>::format(
    const tolva::logging::MaskedBody& body, fmt::format_context& context) const {
    auto out = context.out();
    tolva::logging::writeMaskedBody(body.text, 0, [&](std::string_view piece) {
        out = std::copy(piece.begin(), piece.end(), out);
    });
    return out;
}
