#pragma once
// Crash reports: on a fatal signal a report (signal, time, version, a
// backtrace) is written into the state directory by an async-signal-safe
// handler; at the next start a pending report is uploaded to the cloud
// bucket under the user's key folder and then removed.
namespace tolva::CrashReporter {

// Installs the handlers (once; later calls do nothing) and schedules the
// upload of the reports that earlier runs left. Call first thing, on the
// main thread.
void start();

}  // namespace tolva::CrashReporter
