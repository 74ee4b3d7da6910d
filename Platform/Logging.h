#pragma once
// Levelled logging on spdlog: error, warning, verbose. Warning and error
// lines are flushed before the call returns, the others within a second.
// Every sink gets each line as loggedLine() makes it. Lines that go to the
// system log instead (systemLog) bypass the framework. The levels say what
// an administrator must act on: an error is a fault, a warning something out
// of the ordinary, a verbose line the ordinary course of things. The console
// shows warnings and errors only, unless asked for verbose lines.
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolva::logging {

struct Options {
    // Standard error, at warning level and above.
    bool console = true;
    // The console shows verbose lines too; so does it whenever
    // $TOLVA_CONSOLE_VERBOSE is set and not empty (a developer's run).
    bool consoleVerbose = false;
    bool systemLog = true;
    // Rotating file logger: 2 MiB a file, 10 files, in Directories::logs().
    bool file = true;
};

// Installs the program's logger with the sinks chosen. Safe to call again:
// the previous sinks are replaced. Until it is called, lines go to stderr as
// the console shows them by default.
void setUp(const Options& options = {});

// The program's logger (never null).
std::shared_ptr<spdlog::logger> logger();

// Adds or removes an extra sink (the live log sink).
void addSink(const spdlog::sink_ptr& sink);
void removeSink(const spdlog::sink_ptr& sink);
bool hasSink(const spdlog::sink_ptr& sink);

struct LogFile {
    std::filesystem::path path;
    std::filesystem::file_time_type modified;
};

// The file logger's files, newest first. Empty when there is no file logger.
std::vector<LogFile> logFilesNewestFirst();
// The folder of the file logger's files.
std::filesystem::path logsDirectory();
// Writes buffered lines of every sink out.
void flush();

// "[file][function]" with the file's base name.
std::string prefix(std::string_view file, std::string_view function);

// Writes one line to the system log at the priority of `level` (debug:
// verbose), outside the framework, as loggedLine() makes it. A copy goes
// to stderr only where the console would show a line of that level: never
// without the console (a quiet run), never a verbose line by default.
void systemLog(spdlog::level::level_enum level, const std::string& line);
// The same at warning level.
void systemLog(const std::string& line);

// The most bytes of a message that a log line keeps. Every sink (files,
// console, system log, the live log sink, any added one) gets lines cut to it.
inline constexpr std::size_t kMaxLineBytes = 8 * 1024;

// `message` as a log line carries it: whole when it holds at most
// kMaxLineBytes bytes, else its first bytes up to that bound, cut between
// UTF-8 sequences, followed by " [line cut: <n> bytes in all]".
std::string boundedLine(std::string_view message);

// `message` as every sink (files, console, system log, the live log sink,
// any added one) writes it: its secrets masked as maskedBody() masks them,
// cut as boundedLine() cuts it (the note counts the bytes of `message`).
// Only the bytes that are kept are read.
std::string loggedLine(std::string_view message);

// What a log line shows in place of a secret.
inline constexpr const char* kMaskedValue = "<masked>";

// Whether a header name, query key or JSON entry name names a secret: it
// holds, in any letter case, "token", "auth", "csrf", "secret", "key",
// "session", "password", "passwd", "passphrase", "passcode", "cookie",
// "credential" or "signature", or it has "pin", "otp", "pw", "pwd", "pass"
// or "sig" as a whole word. Words end at every character that is not an
// ASCII letter and where a capital follows a small letter ("X-Pin",
// "pin_code" and "userPin" name a secret; "pinned", "spin" and
// "Velmo-proxy-bypass" do not).
bool namesSecret(std::string_view name);

// A header's value as a log line may show it. A "Cookie" header keeps its
// cookie names and an authorization header its scheme; any other header
// whose name names a secret shows kMaskedValue; other values stay.
std::string maskedHeaderValue(std::string_view name, std::string_view value);

// A URL as a log line may show it: the value of every query piece whose key
// (percent escapes decoded) names a secret is kMaskedValue, as maskedBody()
// masks name=value pairs. Other text stays.
std::string maskedURL(std::string_view url);

// A request or reply body, or a preview of one, as a log line may show it:
// the value of every JSON entry whose name names a secret (escapes in the
// name decoded) is kMaskedValue, in quotes when it was a text; a value that
// is an object or a list is masked whole. JSON text held in a text value
// (a row's "unsynced_data") is masked the same way, a few levels deep.
// The value of every name=value pair whose name (percent escapes decoded)
// names a secret is kMaskedValue too, outside JSON texts and inside them: a
// form body ("pin=1234&x=1"), a query, free text ("pin=1234 left"). Such a
// value ends at "&", at white space or at the end of the text; one that
// starts a JSON text ("pin=\"12 34\"") is masked with that text.
// Text that is not JSON, and JSON cut short, are read as far as they go: a
// secret value cut by the end of the text is masked to that end. Other text
// stays as it is. Masking a masked text changes nothing. Linear in the
// length of the text.
std::string maskedBody(std::string_view text);

// maskedBody() as an argument of a log call, worked out only when the line
// is written: `VLOG_VERBOSE_RAW("RECV: {}", logging::MaskedBody{text})`. The
// text must outlive the call.
struct MaskedBody {
    std::string_view text;
};

constexpr std::string_view baseName(std::string_view path) {
    auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace tolva::logging

template <>
struct fmt::formatter<tolva::logging::MaskedBody> {
    constexpr auto parse(fmt::format_parse_context& context) { return context.begin(); }
    fmt::format_context::iterator format(const tolva::logging::MaskedBody& body,
                                         fmt::format_context& context) const;
};

// Entry trace: "[file][function]".
#define VLOG_TRACE() \
    ::tolva::logging::logger()->debug("{}", ::tolva::logging::prefix(__FILE__, __func__))
// "[file][function] message" at verbose, warning or error level.
#define VLOG_VERBOSE(...)                                                             \
    ::tolva::logging::logger()->debug("{} {}", ::tolva::logging::prefix(__FILE__, __func__), \
                                      fmt::format(__VA_ARGS__))
#define VLOG_WARN(...)                                                               \
    ::tolva::logging::logger()->warn("{} {}", ::tolva::logging::prefix(__FILE__, __func__), \
                                     fmt::format(__VA_ARGS__))
#define VLOG_ERROR(...)                                                               \
    ::tolva::logging::logger()->error("{} {}", ::tolva::logging::prefix(__FILE__, __func__), \
                                      fmt::format(__VA_ARGS__))
// Lines without the prefix.
#define VLOG_VERBOSE_RAW(...) ::tolva::logging::logger()->debug(__VA_ARGS__)
#define VLOG_WARN_RAW(...) ::tolva::logging::logger()->warn(__VA_ARGS__)
#define VLOG_ERROR_RAW(...) ::tolva::logging::logger()->error(__VA_ARGS__)
// A line for the system log, printf-free: at warning, verbose or error level.
#define VLOG_SYSTEM(...) ::tolva::logging::systemLog(fmt::format(__VA_ARGS__))
#define VLOG_SYSTEM_VERBOSE(...) \
    ::tolva::logging::systemLog(spdlog::level::debug, fmt::format(__VA_ARGS__))
#define VLOG_SYSTEM_ERROR(...) \
    ::tolva::logging::systemLog(spdlog::level::err, fmt::format(__VA_ARGS__))
