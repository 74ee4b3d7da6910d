#pragma once
// Crash reports: on a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT) a report (signal, time, version, a backtrace) is written into
// the state directory by an async-signal-safe handler, which then lets the
// signal end the process as it would have without it. At the next start the
// reports that earlier runs left are uploaded to the cloud bucket under the
// user's key folder ("<prefix>/<user>/<report file name>", as the log
// uploads are keyed) and each one is removed once it is stored; a report
// whose upload fails stays for the start after.
//
// Threads: the handler runs on the thread that faulted, on an alternate
// signal stack for the thread that called start() (a stack overflow there
// can still be reported); it uses only pre-computed paths and texts,
// write(2) and backtrace_symbols_fd. When several threads fault at once,
// the first writes the report and ends the process; the others wait.
// Uploads are started and report on the main queue.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Platform/Error.h"

namespace tolva::CrashReporter {

// Stores one report file in the cloud bucket as "<name>" under the user's
// key folder and leaves the file where it is. Called on the main thread; it
// calls `done` once, on the main queue: (true, none) when the report is
// stored, (false, the reason) when not. The program hands in its log-file
// uploader's.
using UploadDone = std::function<void(bool stored, std::optional<Error> error)>;
using ReportUploader = std::function<void(const std::filesystem::path& file,
                                          const std::string& name, UploadDone done)>;

// Installs the handlers (once; later calls do nothing) and schedules, on
// the main queue after the current turn (start-up), the upload through
// `upload` of the reports that earlier runs left. Call first thing, on the
// main thread.
void start(ReportUploader upload);

// The handlers alone (once; later calls do nothing): makes the reports
// folder, pre-computes what the handler writes, sets up the alternate
// signal stack of the calling thread and warms the backtrace up. Returns
// whether the handlers are installed.
bool installHandlers();

// $XDG_STATE_HOME/tolva/crashes, made (mode 0700) when missing.
std::filesystem::path reportsDirectory();

// Uploads every report in the folder, oldest first, one after the other,
// through `upload`, and removes each one that was stored. `done` (optional)
// runs on the main queue once each report has been tried, with the numbers
// uploaded and kept. Call on the main thread.
void uploadPendingReports(ReportUploader upload,
                          std::function<void(int uploaded, int kept)> done = {});

}  // namespace tolva::CrashReporter
