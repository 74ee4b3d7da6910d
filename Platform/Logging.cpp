#include "Platform/Logging.h"

#include <fcntl.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/sinks/syslog_sink.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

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

// The one sink the logger writes to: it cuts every message to the bound,
// then hands it to each of its sinks, so that none of them sees more.
class BoundedDistSink : public spdlog::sinks::dist_sink<std::mutex> {
  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view payload(msg.payload.data(), msg.payload.size());
        if (payload.size() <= kMaxLineBytes) {
            dist_sink::sink_it_(msg);
            return;
        }
        const std::string cut = boundedLine(payload);
        spdlog::details::log_msg bounded = msg;
        bounded.payload = spdlog::string_view_t(cut.data(), cut.size());
        dist_sink::sink_it_(bounded);
    }
};

struct State {
    std::shared_ptr<BoundedDistSink> dist;
    std::shared_ptr<spdlog::logger> logger;
    std::mutex mutex;
    std::vector<spdlog::sink_ptr> ownSinks;  // GUARDED_BY(mutex): the sinks setUp installed
    std::filesystem::path fileDirectory;     // GUARDED_BY(mutex): empty without a file logger
    // The least level the console shows; off without a console. Read by
    // systemLog on any thread.
    std::atomic<spdlog::level::level_enum> consoleLevel{kConsoleLevel};

    State() {
        dist = std::make_shared<BoundedDistSink>();
        auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        console->set_level(kConsoleLevel);
        dist->add_sink(console);
        ownSinks.push_back(console);
        logger = std::make_shared<spdlog::logger>("tolva", dist);
        logger->set_pattern(kPattern);
        logger->set_level(spdlog::level::debug);
        logger->flush_on(spdlog::level::err);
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
    const std::string bounded = boundedLine(line);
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

std::string boundedLine(std::string_view message) {
    if (message.size() <= kMaxLineBytes) return std::string(message);
    size_t cut = kMaxLineBytes;
    // Back to the lead byte of the sequence that the bound splits (a UTF-8
    // sequence has at most three continuation bytes); bytes that are no
    // UTF-8 are cut where the bound falls.
    for (size_t back = 0; back < 3 && cut > 0; ++back) {
        if ((static_cast<unsigned char>(message[cut]) & 0xC0) != 0x80) break;
        --cut;
    }
    if ((static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) cut = kMaxLineBytes;
    return fmt::format("{} [line cut: {} bytes in all]", message.substr(0, cut), message.size());
}

bool namesSecret(std::string_view name) {
    static constexpr std::string_view kWords[] = {"token", "auth",    "csrf",     "secret",
                                                  "key",   "session", "password", "cookie"};
    const std::string lowered = lowercaseASCII(name);
    return std::any_of(std::begin(kWords), std::end(kWords), [&](std::string_view word) {
        return lowered.find(word) != std::string::npos;
    });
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

std::string maskedURL(std::string_view url) {
    const size_t query = url.find('?');
    if (query == std::string_view::npos) return std::string(url);
    const size_t end = std::min(url.find('#', query), url.size());
    std::string masked(url.substr(0, query + 1));
    size_t start = query + 1;
    while (start <= end) {
        const size_t amp = std::min(url.find('&', start), end);
        const std::string_view piece = url.substr(start, amp - start);
        const size_t equals = piece.find('=');
        const std::string key(piece.substr(0, equals));
        if (equals != std::string_view::npos && namesSecret(percentDecode(key).value_or(key))) {
            masked.append(piece.substr(0, equals + 1)).append(kMaskedValue);
        } else {
            masked.append(piece);
        }
        if (amp < end) masked += '&';
        start = amp + 1;
    }
    masked.append(url.substr(end));
    return masked;
}

}  // namespace tolva::logging
