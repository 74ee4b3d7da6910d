/*
 * Uploads diagnostic material to cloud storage under keys that begin "<prefix>/<user>": the joined
 * log files, a copy of the store's database, a failed post's text, the queue of unsynced posts, or
 * any file the caller names. Most uploads build their bytes on a thread of their own
 * (inBackground) and write them into a private temporary file beside the destination. On the main
 * queue they then rename that file into place and start the put, and UploadOutcome deletes the
 * files it lists and reports to the completion. The options are functions read on each call, so
 * every upload takes the user name, settings and prefix current at that moment. Calls share no
 * state beyond options_ and may overlap.
 */
#include "Classes/Networking/TolvaLogFileManager.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "Classes/Helpers/JSONHelpers.h"
#include "Classes/Model/CachedPost.h"
#include "Classes/Model/Store.h"
#include "Platform/Config.h"
#include "Platform/Directories.h"
#include "Platform/Dispatch.h"
#include "Classes/Session/VLUserStateManager.h"

namespace tolva {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Used in file names and keys when there is no user name or it is empty.
constexpr const char* kUnknownUser = "Unknown";
// Appended straight after the user part, giving "<prefix>/<user>/<user>VelmoTolva.sqlite".
constexpr const char* kDatabaseKeySuffix = "VelmoTolva.sqlite";

// The key's and file names' date: "yyyy-MM-dd_HH-mm-ss" in local time.
std::string dateText(Clock::time_point when) {
    // localtime_r rather than localtime, since this runs both on the calling thread and on the
    // main queue; the 19 characters of text fit the 32-byte buffer.
    const std::time_t seconds = Clock::to_time_t(when);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
    return text;
}

// The code is always 0; the message is one of the header's user-facing texts, while the underlying
// error is only logged.
Error failureError(const char* message) { return Error{kLogFileManagerErrorDomain, 0, message}; }

// The error_code overload throws nothing, so a file that is already gone is not an error.
void removeQuietly(const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
}

// Writes `bytes` into a new private file (0600) next to `destination`, to be
// moved there later. Returns its path, or none (logged) when it could not be
// written whole.
std::optional<fs::path> writePrivateFileBeside(const fs::path& destination,
                                               const std::string& bytes) {
    // mkostemp replaces the six X's and creates the file with mode 0600; being in the
    // destination's directory keeps the later rename on one file system.
    std::string pattern = destination.string() + ".XXXXXX";
    const int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        VLOG_ERROR("Unable to write {}: {}", destination.string(), std::strerror(errno));
        return std::nullopt;
    }
    size_t done = 0;
    // Loops over partial writes and retries on EINTR; a zero or failed write stops the loop, and
    // the size check below catches it.
    while (done < bytes.size()) {
        const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;
        done += static_cast<size_t>(wrote);
    }
    // Saved before close(), which may overwrite errno.
    const int savedErrno = errno;
    if (close(fd) != 0 || done != bytes.size()) {
        VLOG_ERROR("Unable to write {}: {}", destination.string(), std::strerror(savedErrno));
        // The partial temporary file must not be left behind.
        removeQuietly(pattern);
        return std::nullopt;
    }
    return fs::path(pattern);
}

// Puts the written file in place: the step that makes it visible under its
// name runs on the main queue right before the upload opens it, so an
// upload that ends meanwhile and deletes a file of the same name cannot
// take it away. When nothing was written, the name is cleared, and the
// upload fails on the missing file.
void moveIntoPlace(const std::optional<fs::path>& written, const fs::path& destination) {
    // Removing any file of that name keeps a stale copy from being uploaded in place of the
    // missing bytes.
    if (!written) {
        removeQuietly(destination);
        return;
    }
    std::error_code ec;
    // On POSIX, rename atomically replaces an existing destination.
    fs::rename(*written, destination, ec);
    if (ec) {
        VLOG_ERROR("Unable to write {}: {}", destination.string(), ec.message());
        removeQuietly(*written);
        removeQuietly(destination);
    }
}

// An unreadable file contributes nothing, so the joined log simply lacks it.
std::string readWholeFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Runs `work` on a thread of its own, then `then` with its result on the
// main queue. Without a thread both run here.
template <typename Result>
void inBackground(std::function<Result()> work, std::function<void(Result)> then) {
    // The job is copied into the thread, so work and then travel with it.
    auto job = [work = std::move(work), then = std::move(then)]() mutable {
        Result result = work();
        // Drops work's captures (the store, a listed queue) on this thread instead of keeping them
        // until the main queue runs.
        work = nullptr;
        Dispatch::main([then = std::move(then), result = std::move(result)]() mutable {
            then(std::move(result));
        });
    };
    try {
        std::thread(job).detach();
    } catch (const std::system_error& e) {
        VLOG_ERROR("No thread for the upload ({}); preparing it on the main queue", e.what());
        // Without a thread the work runs on the calling thread, but `then` is still posted to the
        // main queue by the job.
        job();
    }
}

// What every upload does once its file is in place: put it, log the
// progress, and on the outcome log, delete the file when asked to, and
// report to the completion.
struct UploadOutcome {
    // Deleted after success and after failure alike; for the database copy this includes its -wal,
    // -shm and -journal companions.
    std::vector<fs::path> filesToDelete;
    const char* failureLine;  // "Failed to send ... [Error: {}]" without the error
    // Becomes the message of the error passed to the completion.
    const char* failureMessage;
    TolvaLogFileManager::Completion completion;

    void succeeded() {
        VLOG_VERBOSE_RAW("Upload Complete");
        for (const auto& file : filesToDelete) removeQuietly(file);
        if (completion) completion(true, std::nullopt);
    }

    void failed(const Error& error) {
        VLOG_ERROR_RAW("{} [Error: {}]", failureLine, error.toString());
        for (const auto& file : filesToDelete) removeQuietly(file);
        if (completion) completion(false, failureError(failureMessage));
    }
};

void put(const CloudSettings& settings, const fs::path& file, const std::string& key,
         UploadOutcome outcome) {
    // Shared because both the success and the failure callback refer to the same outcome.
    auto shared = std::make_shared<UploadOutcome>(std::move(outcome));
    CloudUpload upload(settings);
    upload.putFile(
        file, key,
        [](int64_t, int64_t totalWritten, int64_t totalExpected) {
            // For example, 512 of 2048 bytes logs 25%; an unknown total of zero logs 0% and avoids
            // dividing by zero.
            const float percent = totalExpected > 0 ? static_cast<float>(totalWritten) /
                                                          static_cast<float>(totalExpected) * 100.0f
                                                    : 0.0f;
            VLOG_VERBOSE_RAW("{:f}% Uploaded", percent);
        },
        [shared] { shared->succeeded(); }, [shared](const Error& error) { shared->failed(error); });
}

// Both none and an empty name give "Unknown".
std::string userPartOf(const std::optional<std::string>& name) {
    return name && !name->empty() ? *name : kUnknownUser;
}

}  // namespace

TolvaLogFileManager& TolvaLogFileManager::sharedInstance() {
    // Never destroyed; it uses the default options.
    static auto* instance = new TolvaLogFileManager();
    return *instance;
}

TolvaLogFileManager::TolvaLogFileManager(Options options) : options_(std::move(options)) {
    // Reads the session manager only when one already exists; the manager is never created here.
    if (!options_.username) {
        options_.username = []() -> std::optional<std::string> {
            VLUserStateManager* session = VLUserStateManager::sharedInstanceIfCreated();
            return session ? session->username() : std::nullopt;
        };
    }
    if (!options_.cloudSettings) {
        options_.cloudSettings = [] { return CloudSettings::fromConfig(Config::shared()); };
    }
    if (!options_.keyPrefix) {
        options_.keyPrefix = [] { return Config::shared().string("cloud_key_prefix"); };
    }
    // Newest first: index 0 below is the newest log.
    if (!options_.logFiles) options_.logFiles = [] { return logging::logFilesNewestFirst(); };
}

std::string TolvaLogFileManager::userPart() const { return userPartOf(options_.username()); }

void TolvaLogFileManager::uploadLogFiles(Completion completion) {
    // Flushing first lets the newest file hold every line written so far.
    logging::flush();
    const auto files = options_.logFiles();
    std::error_code ec;
    // Only the newest file is checked; an older one that has disappeared reads as empty.
    if (files.empty() || !fs::exists(files.front().path, ec)) {
        VLOG_WARN_RAW("Unable to upload log files, file doesn't exist!");
        if (completion) completion(false, failureError(kLogFileMissingMessage));
        return;
    }
    const std::string user = userPart();
    // The name's date is the newest file's modification time, converted from the file clock to
    // system time.
    const std::string date = dateText(std::chrono::file_clock::to_sys(files.front().modified));
    // With no user name, for example, this is "bk_Unknown_<date>.log" in the caches directory, and
    // the key is "<prefix>/Unknown/bk_Unknown_<date>.log".
    const fs::path file = Directories::caches() / ("bk_" + user + "_" + date + ".log");
    const std::string key = options_.keyPrefix() + "/" + user + "/bk_" + user + "_" + date + ".log";
    const CloudSettings settings = options_.cloudSettings();

    inBackground<std::optional<fs::path>>(
        [files, file] {
            std::string joined;
            // Joined newest first with no separator between files.
            for (const auto& log : files) joined += readWholeFile(log.path);
            return writePrivateFileBeside(file, joined);
        },
        [settings, file, key, completion = std::move(completion)](std::optional<fs::path> written) {
            moveIntoPlace(written, file);
            // The written file is deleted whatever the outcome.
            put(settings, file, key,
                {{file}, "Failed to send log file.", kLogFileSendFailedMessage, completion});
        });
}

void TolvaLogFileManager::uploadDatabaseWithCallBack(Completion completion) {
    const std::string user = userPart();
    const std::string key = options_.keyPrefix() + "/" + user + "/" + user + kDatabaseKeySuffix;
    const CloudSettings settings = options_.cloudSettings();
    UploadOutcome outcome{
        {}, "Failed to send database.", kDatabaseSendFailedMessage, std::move(completion)};

    // A closed store fails at once, before anything is written.
    const std::shared_ptr<Store> store = Store::defaultStore();
    if (!store) {
        outcome.failed(Error{kStoreErrorDomain, 0, "The store is not open."});
        return;
    }
    // A private copy of its own: uploads of the database may overlap.
    std::string pattern = (Directories::caches() / "VelmoTolva-XXXXXX.sqlite").string();
    // The suffix length 7 is ".sqlite", so only the X's before it are replaced.
    const int fd = mkostemps(pattern.data(), 7, O_CLOEXEC);
    if (fd < 0) {
        outcome.failed(Error{"POSIX", errno, std::strerror(errno)});
        return;
    }
    // Only the name is reserved; the backup writes to the path itself.
    close(fd);
    const fs::path copy = pattern;
    outcome.filesToDelete = {copy, copy.string() + "-wal", copy.string() + "-shm",
                             copy.string() + "-journal"};

    inBackground<std::optional<Error>>(
        [store, copy]() -> std::optional<Error> {
            std::optional<Error> error;
            // The backup runs on the worker thread; any error it reports fails the upload and
            // deletes the copy and its companions.
            store->backupTo(copy, &error);
            return error;
        },
        [settings, copy, key, outcome = std::move(outcome)](std::optional<Error> error) mutable {
            if (error) {
                outcome.failed(*error);
                return;
            }
            put(settings, copy, key, std::move(outcome));
        });
}

void TolvaLogFileManager::uploadPostData(const std::string& data, const std::string& url,
                                         Completion completion) {
    const std::string user = userPart();
    const fs::path file =
        Directories::caches() / ("posterr_" + user + "_" + dateText(Clock::now()) + ".log");
    // The URL goes on the first line, followed by the data.
    const std::string text = url + "\n" + data;
    const CloudSettings settings = options_.cloudSettings();
    const std::string prefix = options_.keyPrefix();

    inBackground<std::optional<fs::path>>(
        [file, text] { return writePrivateFileBeside(file, text); },
        [settings, prefix, user, file,
         completion = std::move(completion)](std::optional<fs::path> written) {
            moveIntoPlace(written, file);
            // The date is taken again here, at put time, so it may differ from the date in the
            // file name.
            const std::string key =
                prefix + "/" + user + "/posterr_" + user + "_" + dateText(Clock::now()) + ".log";
            put(settings, file, key,
                {{file}, "Failed to send log file.", kLogFileSendFailedMessage, completion});
        });
}

void TolvaLogFileManager::uploadUnsyncedDataWithCallBack(Completion completion) {
    // The unsynced posts are listed inside uploadQueue's background job, not on the calling
    // thread.
    uploadQueue([] { return CachedPost::fetchUnsyncedWithQueryID(std::nullopt); }, userPart(),
                std::move(completion));
}

void TolvaLogFileManager::uploadUnsyncedQueue(Json queue, const std::optional<std::string>& user,
                                              Completion completion) {
    // Held in a shared_ptr so that the copyable std::function can own the queue; it is moved out
    // on the one call.
    auto listed = std::make_shared<Json>(std::move(queue));
    uploadQueue([listed] { return std::move(*listed); }, userPartOf(user), std::move(completion));
}

void TolvaLogFileManager::uploadQueue(std::function<Json()> listQueue, const std::string& user,
                                      Completion completion) {
    // A fixed name: overlapping queue uploads each write their own temporary file and rename it
    // into place just before their own put.
    const fs::path file = Directories::documents() / "postdata.txt";
    const CloudSettings settings = options_.cloudSettings();
    const std::string prefix = options_.keyPrefix();

    inBackground<std::optional<fs::path>>(
        [file, listQueue = std::move(listQueue)] {
            const Json queue = listQueue();
            // A queue that cannot be serialized is sent as "[]".
            return writePrivateFileBeside(file, JSONStringRepresentation(queue).value_or("[]"));
        },
        [settings, prefix, user, file,
         completion = std::move(completion)](std::optional<fs::path> written) {
            moveIntoPlace(written, file);
            const std::string key =
                prefix + "," + user + "/savedata_" + user + "_" + dateText(Clock::now()) + ".log";
            put(settings, file, key,
                {{file},
                 "Failed to send saved data file.",
                 kSavedDataSendFailedMessage,
                 completion});
        });
}

// Nothing is written or deleted here: the caller's file is put as it is, starting from the calling
// thread.
void TolvaLogFileManager::uploadFileToUserFolder(const fs::path& file, const std::string& name,
                                                 Completion completion) {
    const std::string key = options_.keyPrefix() + "/" + userPart() + "/" + name;
    put(options_.cloudSettings(), file, key,
        {{}, "Failed to send file.", kFileSendFailedMessage, std::move(completion)});
}

}  // namespace tolva
