/*
 * Writes a text crash report when the process gets a fatal signal, and later uploads reports left
 * by earlier runs. Installation puts everything the handler needs into fixed globals (the report
 * folder and the version text), warms the unwinder, sets an alternate stack and registers one
 * handler for five signals. The handler formats only into fixed Line buffers and writes with raw
 * system calls. An atomic lets one thread report at a time; the report is written under a partial
 * name and renamed once complete. Uploading lists finished reports oldest first, sends them one
 * after another, deletes each that succeeds and reports the counts at the end.
 */
#include "Platform/CrashReporter.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "Platform/Bundle.h"
#include "Platform/CloudUpload.h"
#include "Platform/Config.h"
#include "Platform/Directories.h"
#include "Platform/Dispatch.h"
#include "Platform/Logging.h"

namespace tolva::CrashReporter {

namespace {

namespace fs = std::filesystem;

// These five signals share one handler and are all masked while it runs.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr const char* kReportPrefix = "crash_";
constexpr const char* kReportSuffix = ".txt";
// A report is written under this name and renamed when it is whole, so an
// upload never takes a report that is still being written.
constexpr const char* kPartialSuffix = ".part";
// The handler runs on this stack, so a stack overflow can still be reported.
constexpr std::size_t kAlternateStackSize = 128 * 1024;
constexpr int kMaxFrames = 64;

// What the handler needs, computed at installation: the handler itself
// allocates nothing and formats with the helpers below.
char gDirectory[1024];  // the reports folder, with a trailing '/'
char gVersion[256];     // "Tolva 1.2.3 (45)"
// Holds the id of the thread writing a report, or 0 while none is. It is set once by
// compare-and-swap and never reset, because the process ends after the report.
std::atomic<pid_t> gReportingThread{0};

// ---------------------------------------------------------------- handler side

// A fixed buffer that texts and numbers are appended to; what does not fit
// is left out.
struct Line {
    char text[512];
    std::size_t length = 0;

    Line& add(const char* part) {
        while (*part && length < sizeof text) text[length++] = *part++;
        return *this;
    }
    Line& add(char c) {
        if (length < sizeof text) text[length++] = c;
        return *this;
    }
    Line& decimal(int64_t value, int minDigits = 1) {
        char digits[24];
        int count = 0;
        const bool negative = value < 0;
        // Negating through the unsigned type avoids overflow for the most negative int64 value.
        uint64_t magnitude =
            negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        // Digits are collected lowest first and written in reverse. Example: 7 with minDigits 2
        // collects '7', then '0', and writes "07".
        do {
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude && count < 24);
        while (count < minDigits && count < 24) digits[count++] = '0';
        if (negative) add('-');
        while (count) add(digits[--count]);
        return *this;
    }
    Line& hex(uintptr_t value) {
        static constexpr char kDigits[] = "0123456789abcdef";
        add("0x");
        bool started = false;
        // Leading zero nibbles are skipped, but the last nibble always prints, so 0 gives "0x0"
        // and 0x1f0 gives "0x1f0".
        for (int shift = static_cast<int>(sizeof value * 8) - 4; shift >= 0; shift -= 4) {
            const unsigned digit = (value >> shift) & 0xF;
            if (digit || started || shift == 0) {
                add(kDigits[digit]);
                started = true;
            }
        }
        return *this;
    }
    // "YYYY-MM-DDTHH:MM:SSZ" of a time in seconds since 1970 (UTC), by
    // arithmetic alone.
    Line& utc(int64_t seconds) {
        // Example: -1 second truncates to days 0 and rest -1, which the fix-up turns into days -1
        // and rest 86399. The line then reads "1969-12-31T23:59:59Z".
        int64_t days = seconds / 86400;
        int64_t rest = seconds % 86400;
        if (rest < 0) {
            rest += 86400;
            --days;
        }
        // Civil date from a day count (proleptic Gregorian calendar).
        days += 719468;
        // Subtracting before dividing makes the division round down for negative day counts.
        const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
        const int64_t dayOfEra = days - era * 146097;
        const int64_t yearOfEra =
            (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
        const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
        const int64_t mp = (5 * dayOfYear + 2) / 153;
        const int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
        const int64_t month = mp < 10 ? mp + 3 : mp - 9;
        const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
        // The year is padded to four digits and every other part to two, as in the format above.
        decimal(year, 4).add('-').decimal(month, 2).add('-').decimal(day, 2).add('T');
        decimal(rest / 3600, 2).add(':').decimal(rest / 60 % 60, 2).add(':').decimal(rest % 60, 2);
        return add('Z');
    }
    // The text as a C string (for paths), cut when full.
    const char* c_str() {
        // The last byte is reserved for the terminator, so a full line loses its final character.
        if (length >= sizeof text) length = sizeof text - 1;
        text[length] = '\0';
        return text;
    }
};

void writeAll(int fd, const char* data, std::size_t length) {
    // Retries on EINTR and continues after partial writes. Any other error, or a zero-byte write,
    // gives up silently.
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        data += written;
        length -= static_cast<std::size_t>(written);
    }
}

void writeLine(int fd, Line& line) {
    // The newline is dropped when the line is already full.
    line.add('\n');
    writeAll(fd, line.text, line.length);
}

const char* signalName(int signal) {
    switch (signal) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "?";
    }
}

// Lets the signal do what it does by default: the process ends (with a
// core dump where those are enabled).
[[noreturn]] void endWithDefaultAction(int signal) {
    // Resetting the action to SIG_DFL and unblocking the signal, which is blocked while its
    // handler runs, lets raise() end the process at once.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(signal);
    // A signal that the default action ignores cannot come here; still,
    // the handler must not return into a faulting instruction.
    _exit(128 + signal);
}

void writeReport(int signal, const siginfo_t* info) {
    timespec now{};
    // The time names the file and dates the report; the thread id comes from the raw gettid system
    // call.
    clock_gettime(CLOCK_REALTIME, &now);
    const pid_t pid = getpid();
    const auto thread = static_cast<pid_t>(syscall(SYS_gettid));

    Line name;
    // The name has the form "<folder>/crash_<seconds>_<pid>.txt", with ".part" added while the
    // file is being written.
    name.add(gDirectory)
        .add(kReportPrefix)
        .decimal(now.tv_sec)
        .add('_')
        .decimal(pid)
        .add(kReportSuffix);
    Line partial;
    partial.add(name.c_str()).add(kPartialSuffix);
    // c_str() terminates each buffer in place. partial has already copied name's text, so the two
    // paths stay separate.
    const char* finalPath = name.c_str();
    const char* partialPath = partial.c_str();

    // O_NOFOLLOW refuses a symbolic link at that name. O_TRUNC empties any leftover partial file
    // with the same seconds and pid.
    const int fd = ::open(partialPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    Line note;
    note.add("Fatal signal ").decimal(signal).add(" (").add(signalName(signal)).add("): ");
    // Without a file, the reason still reaches standard error, and the caller ends the process as
    // usual.
    if (fd < 0) {
        note.add("no crash report could be written in ").add(gDirectory);
        writeLine(STDERR_FILENO, note);
        return;
    }

    Line line;
    writeLine(fd, line.add("Crash report"));
    // Each line starts from a fresh buffer, because assigning {} resets length to 0.
    line = {};
    writeLine(fd, line.add("Signal: ").decimal(signal).add(" (").add(signalName(signal)).add(")"));
    if (info) {
        line = {};
        writeLine(fd, line.add("Code: ").decimal(info->si_code));
        // The address is written only for these four signals, so a SIGABRT report has none.
        if (signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE) {
            line = {};
            writeLine(fd, line.add("Address: ").hex(reinterpret_cast<uintptr_t>(info->si_addr)));
        }
    }
    line = {};
    writeLine(fd, line.add("Time: ").utc(now.tv_sec).add(" (").decimal(now.tv_sec).add(")"));
    line = {};
    writeLine(fd, line.add("Version: ").add(gVersion));
    line = {};
    writeLine(fd, line.add("Process: ").decimal(pid).add(", thread ").decimal(thread));
    line = {};
    writeLine(fd, line.add("Backtrace:"));
    void* frames[kMaxFrames];
    const int count = backtrace(frames, kMaxFrames);
    // backtrace_symbols_fd writes the frames straight to the file, with no returned strings to
    // allocate.
    backtrace_symbols_fd(frames, count, fd);
    // The file is synced and closed before the rename makes it visible under its final name.
    fsync(fd);
    close(fd);
    rename(partialPath, finalPath);

    note.add("crash report written to ").add(finalPath);
    writeLine(STDERR_FILENO, note);
}

void handleFatalSignal(int signal, siginfo_t* info, void*) {
    const int savedErrno = errno;
    const auto self = static_cast<pid_t>(syscall(SYS_gettid));
    pid_t expected = 0;
    // The first thread to swap in its id writes the report; any later attempt fails the swap and
    // learns which thread is reporting.
    if (!gReportingThread.compare_exchange_strong(expected, self)) {
        // This thread faulted while writing its report: end now. Another
        // thread writes one: it ends the process when it is done.
        if (expected == self) endWithDefaultAction(signal);
        // Any other thread that gets a fatal signal waits here until the reporting thread ends the
        // process.
        for (;;) pause();
    }
    writeReport(signal, info);
    errno = savedErrno;
    endWithDefaultAction(signal);
}

// ---------------------------------------------------------------- set-up side

bool copyInto(char* destination, std::size_t size, const std::string& text) {
    // Text that would not fit together with its terminator is refused, and the destination is left
    // untouched.
    if (text.size() >= size) return false;
    std::memcpy(destination, text.c_str(), text.size() + 1);
    return true;
}

bool install() {
    std::error_code ec;
    const fs::path directory = reportsDirectory();
    // is_directory with an error code turns reports off for a missing or unreadable folder instead
    // of throwing.
    if (!fs::is_directory(directory, ec)) {
        VLOG_ERROR("Crash reports are off: cannot make {}", directory.string());
        return false;
    }
    if (!copyInto(gDirectory, sizeof gDirectory, directory.string() + "/")) {
        VLOG_ERROR("Crash reports are off: the path {} is too long", directory.string());
        return false;
    }
    // The version text is cut to fit first, so this copy cannot fail.
    copyInto(gVersion, sizeof gVersion,
             (Bundle::name() + " " + Bundle::shortVersion() + " (" + Bundle::buildVersion() + ")")
                 .substr(0, sizeof gVersion - 1));

    // The first backtrace() loads the unwinder, which allocates: it must
    // not happen for the first time in the handler.
    void* frames[4];
    backtrace(frames, 4);

    // Never freed: the stack serves this thread for the rest of the process.
    static void* alternateStack = std::malloc(kAlternateStackSize);
    if (alternateStack) {
        stack_t stack{};
        stack.ss_sp = alternateStack;
        stack.ss_size = kAlternateStackSize;
        if (sigaltstack(&stack, nullptr) != 0) {
            VLOG_WARN("No alternate signal stack ({}); a stack overflow goes unreported",
                      std::strerror(errno));
        }
    }

    struct sigaction action {};
    action.sa_sigaction = handleFatalSignal;
    // SA_SIGINFO passes the siginfo that the report reads, and SA_ONSTACK runs the handler on the
    // alternate stack where one is set.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int signal : kFatalSignals) sigaddset(&action.sa_mask, signal);
    for (const int signal : kFatalSignals) {
        if (sigaction(signal, &action, nullptr) != 0) {
            VLOG_ERROR("Cannot handle signal {}: {}", signal, std::strerror(errno));
        }
    }
    // A signal that fails to register is logged, but installation still counts as done.
    return true;
}

bool isReport(const fs::directory_entry& entry) {
    std::error_code ec;
    const std::string name = entry.path().filename().string();
    const std::string suffix = kReportSuffix;
    // Only finished reports match, because a partial name ends in ".txt.part", not ".txt".
    return entry.is_regular_file(ec) && name.rfind(kReportPrefix, 0) == 0 &&
           name.size() > suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The reports in the folder, oldest first.
std::vector<fs::path> pendingReports() {
    std::vector<std::pair<fs::file_time_type, fs::path>> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(reportsDirectory(), ec)) {
        // With an error code, a time that cannot be read comes back as the minimum time, which
        // sorts that report first instead of throwing.
        if (isReport(entry)) found.emplace_back(entry.last_write_time(ec), entry.path());
    }
    // The pairs sort by time first, then by path when times are equal.
    std::sort(found.begin(), found.end());
    std::vector<fs::path> reports;
    for (auto& [when, path] : found) reports.push_back(std::move(path));
    return reports;
}

// Holds the state of one upload pass. It is shared by the callbacks and lives as long as a pending
// callback holds it.
struct UploadRun {
    ReportUploader upload;
    std::vector<fs::path> reports;
    std::size_t next = 0;
    int uploaded = 0;
    int kept = 0;
    std::function<void(int, int)> done;
};

void uploadNext(std::shared_ptr<UploadRun> run) {
    // The completion callback runs once, after every report has had one attempt; with no reports,
    // it runs at once.
    if (run->next == run->reports.size()) {
        if (run->done) run->done(run->uploaded, run->kept);
        return;
    }
    // next advances before the upload starts, so each report is tried once per pass.
    const fs::path report = run->reports[run->next++];
    run->upload(report, report.filename().string(),
                [run, report](bool success, std::optional<Error> error) {
                    if (success) {
                        std::error_code ec;
                        // Removal errors are ignored, and a report that remains is sent again by a
                        // later pass.
                        fs::remove(report, ec);
                        VLOG_VERBOSE("Crash report {} uploaded", report.filename().string());
                        ++run->uploaded;
                    } else {
                        VLOG_WARN("Crash report {} kept: {}", report.filename().string(),
                                  error ? error->message : std::string("upload failed"));
                        ++run->kept;
                    }
                    uploadNext(run);
                });
}

}  // namespace

fs::path reportsDirectory() { return Directories::crashes(); }

bool installHandlers() {
    // A function-local static runs install() once, even with concurrent callers, and every later
    // call returns that first result.
    static const bool installed = install();
    return installed;
}

void start(ReportUploader upload) {
    static std::once_flag once;
    // call_once also makes every later call ignore its uploader.
    std::call_once(once, [&upload] {
        installHandlers();
        // Without a bucket to send to, every start would only fail again
        // on every report: they wait for a run that has one.
        const std::string missing = CloudSettings::fromConfig(Config::shared()).missingSetting();
        if (!missing.empty()) {
            VLOG_VERBOSE("Crash reports are kept, not uploaded: no \"{}\" setting", missing);
            return;
        }
        // The upload pass is queued through Dispatch::main rather than run from within start().
        Dispatch::main([upload = std::move(upload)] { uploadPendingReports(upload); });
    });
}

void uploadPendingReports(ReportUploader upload, std::function<void(int uploaded, int kept)> done) {
    auto run = std::make_shared<UploadRun>();
    run->upload = std::move(upload);
    // Reports are listed once, at the start of the pass; reports written after that wait for the
    // next pass.
    run->reports = pendingReports();
    run->done = std::move(done);
    if (!run->reports.empty()) {
        VLOG_VERBOSE("Uploading {} crash report(s) of earlier runs", run->reports.size());
    }
    uploadNext(std::move(run));
}

}  // namespace tolva::CrashReporter
