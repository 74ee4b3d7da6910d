#pragma once
// Sends diagnostic material to the support bucket: the log files, a copy of
// the encrypted store, one failed write, and the queue of unsynced writes.
// Each upload puts one object under
//   "<prefix>/<user>/bk_<user>_<date>.log"          (the log files)
//   "<prefix>/<user>/<user>VelmoTolva.sqlite"       (the store)
//   "<prefix>/<user>/posterr_<user>_<date>.log"     (one failed write)
//   "<prefix>,<user>/savedata_<user>_<date>.log"    (the unsynced queue)
// with <user> the session's user name or "Unknown" and <date> in local time
// as "yyyy-MM-dd_HH-mm-ss". The material is written to a private temporary
// file (mode 0600), which is deleted once the upload has ended.
//
// Threads: every operation is called on the main queue and reports on the
// main queue. Reading and writing the material (joining the log files,
// copying the store, listing the queue) runs on a thread of the upload's
// own; the cloud client sends on its own thread. Uploads run side by side,
// each with its own client and its own completion: every upload calls the
// completion it was given exactly once (when one was given).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CloudUpload.h"
#include "Platform/Error.h"
#include "Platform/Json.h"
#include "Platform/Logging.h"

namespace tolva {

// Error domain of the failures reported to the completions; the message is
// the user-facing text of the upload.
inline constexpr const char* kLogFileManagerErrorDomain = "Documents";

inline constexpr const char* kLogFileMissingMessage = "Failed to find log file, an error occured.";
inline constexpr const char* kLogFileSendFailedMessage =
    "Failed to send log file, an error occured.";
inline constexpr const char* kDatabaseSendFailedMessage =
    "Failed to send database, an error occured.";
inline constexpr const char* kSavedDataSendFailedMessage =
    "Failed to send saved data file, an error occured.";
inline constexpr const char* kFileSendFailedMessage = "Failed to send a file.";

class TolvaLogFileManager {
  public:
    // (true, none) on success; (false, error) on failure, with the error in
    // kLogFileManagerErrorDomain, code 0 and the upload's message.
    using Completion = std::function<void(bool success, std::optional<Error> error)>;

    struct Options {
        // The user part of keys and file names; none or "" gives "Unknown".
        // Default: the user name of the program's session manager, when it
        // has been created.
        std::function<std::optional<std::string>()> username;
        // Read at each upload. Default: the program's configuration.
        std::function<CloudSettings()> cloudSettings;
        // The key prefix, read at each upload. Default: the configuration's
        // "cloud_key_prefix".
        std::function<std::string()> keyPrefix;
        // The log files, newest first. Default: the file logger's.
        std::function<std::vector<logging::LogFile>()> logFiles;
    };

    // The program's uploader with the defaults, created on first use
    // (thread-safe) and never destroyed.
    static TolvaLogFileManager& sharedInstance();

    explicit TolvaLogFileManager(Options options = {});
    TolvaLogFileManager(const TolvaLogFileManager&) = delete;
    TolvaLogFileManager& operator=(const TolvaLogFileManager&) = delete;

    // Flushes the log, then uploads all log files joined newest first, dated
    // by the newest file's modification time. When there is no log file, or
    // the newest one is gone, logs a warning and reports the "find" failure
    // before returning.
    void uploadLogFiles(Completion completion);
    // Uploads a consistent copy of the encrypted store (same key and cipher
    // settings), taken without stopping saves. Without an open store the
    // failure is reported before returning.
    void uploadDatabaseWithCallBack(Completion completion);
    // Uploads "<url>\n<data>" as one failed write.
    void uploadPostData(const std::string& data, const std::string& url, Completion completion);
    // Uploads the unsynced queue as compact JSON (an empty queue gives "[]").
    void uploadUnsyncedDataWithCallBack(Completion completion);
    // The same upload for a queue already listed (records as
    // CachedPost::fetchUnsyncedWithQueryID gives them), under `user`'s name
    // (none or "" gives "Unknown") instead of the session's: the writes of a
    // user whose session another user's has replaced.
    void uploadUnsyncedQueue(Json queue, const std::optional<std::string>& user,
                             Completion completion);
    // Uploads an existing file as "<prefix>/<user>/<name>" and leaves the
    // file where it is (the caller decides what to do with it once the
    // completion has run; a failure has kFileSendFailedMessage).
    void uploadFileToUserFolder(const std::filesystem::path& file, const std::string& name,
                                Completion completion);

  private:
    std::string userPart() const;
    // Writes what `listQueue` gives (on a worker) as the unsynced data file
    // and puts it under `user`'s savedata key.
    void uploadQueue(std::function<Json()> listQueue, const std::string& user,
                     Completion completion);

    Options options_;
};

}  // namespace tolva
