#pragma once
// The encrypted store of the cache entities (CachedURL, CachedObject,
// CachedPost) over SQLCipher 3.x settings.
//
// Connections are long-lived (keying runs a 64000-round PBKDF2): one writer
// connection used by one worker thread and by blocking saves (serialised),
// and a small pool of reader connections. WAL mode, so reads see the last
// committed state and never wait for a writer.
//
// Tables (the columns carry the entities' field names; `pk` is the rowid):
//   cached_url    (pk, tablename, path, content, lastCalled, type)
//   cached_object (pk, cached_url -> cached_url.pk ON DELETE CASCADE, id,
//                  auto_name, content, unsyncedContent, lastUpdated, medication;
//                  id and auto_name NULL for none)
//   cached_post   (pk, url, type, id, tablename, headers, content)
//   set_aside_post (pk, owner, url, type, id, tablename, headers, content):
//                  the queued writes of a user whose data another user's log-on
//                  replaced, kept until they are back in their owner's queue
//                  or a copy of them is stored (owner NULL when not known)
//   store_owner   (pk = 1, user): the user whose data the cache holds
// Dates are unix seconds (REAL); pk values are never reused (AUTOINCREMENT),
// and "store order" is ascending pk.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Classes/Model/Sqlite.h"
#include "Platform/Error.h"

namespace tolva {

class Store : public std::enable_shared_from_this<Store> {
  public:
    using Work = std::function<void(Db&)>;
    // success: the transaction committed and changed at least one row.
    using Completion = std::function<void(bool success, std::optional<Error> error)>;

    // Opens the encrypted file at `path` with `passphrase`, creating it and
    // the schema when missing. Throws StoreCorruptError when the key does not
    // open the file, SqliteException for other failures.
    static std::shared_ptr<Store> open(const std::filesystem::path& path,
                                       const std::string& passphrase);
    ~Store();

    const std::filesystem::path& path() const { return path_; }

    // Runs fn in a read transaction on a pooled reader connection, on the
    // calling thread (any thread). Returns fn's result. Throws what fn or the
    // store throws (StoreCorruptError when the data cannot be read). The
    // connection refuses changes; it does not see a save that is still open.
    template <typename Fn>
    auto read(Fn&& fn) -> decltype(fn(std::declval<Db&>())) {
        auto lease = leaseReader();
        ReadTransaction tx(*lease.db);
        return fn(*lease.db);
    }

    // Runs work in a write transaction on the store's worker thread, then
    // posts completion(success, error) to the main queue. An exception from
    // work rolls back and becomes the error (a StoreCorruptError too: test
    // it with isStoreCorruptError). Saves run one at a time, in the order
    // they were asked for. Saves still queued when the store is destroyed
    // run before the destructor returns. A save asked for before a
    // truncateAll that has not begun writing by then never writes (see
    // truncateAll). work must not wait for the main thread, which may itself
    // be waiting for the save. With `session` (a sessionGeneration() taken
    // earlier) the save writes only while that session lasts: it is checked
    // before the work runs and again right before the commit, under the lock
    // that endSession() takes; a save whose session has ended rolls back and
    // reports kSessionEndedError.
    void backgroundSave(Work work, Completion completion = nullptr,
                        std::optional<std::uint64_t> session = std::nullopt);

    // The same on the calling thread; returns once committed or rolled back,
    // with success as for backgroundSave and *error (when given) set on
    // failure, cleared on success. Waits while another save runs; when a
    // truncateAll is called meanwhile, it is abandoned as a queued save is.
    // Called from inside a save's work (on that save's thread) it runs as a
    // nested part of that save: rolled back alone on failure, committed with
    // it. `session` as for backgroundSave; a nested save checks it before
    // its work, the enclosing save's own check covers its commit.
    bool blockingSave(const Work& work, std::optional<Error>* error = nullptr,
                      std::optional<std::uint64_t> session = std::nullopt);

    // Empties the three entities in one blocking save. Returns true when
    // committed (also when they were empty already); false with *error set
    // on failure.
    //
    // The emptying is the boundary between two users' data: every save asked
    // for before the call that has not begun writing (queued background
    // saves, and blocking saves waiting for the running one) is abandoned
    // and writes nothing: its completion gets (false, kSaveAbandonedError),
    // posted at once for the queued ones. A save writing when it is called
    // finishes first; the emptying then removes what it wrote.
    bool truncateAll(std::optional<Error>* error = nullptr);
    // The emptying of a user switch: in the same transaction, the queued
    // writes first move to set_aside_post under `owner` (none: not known),
    // so that no failure between the two can lose them. Otherwise as
    // truncateAll.
    bool setQueueAsideAndTruncateAll(const std::optional<std::string>& owner,
                                     std::optional<Error>* error = nullptr);
    // The wipe of the device: as truncateAll, and the set-aside writes and
    // the owner record go too.
    bool wipeAll(std::optional<Error>* error = nullptr);

    // The user whose data the store holds, as setOwner() recorded it; none
    // when not recorded. Any thread; throws as read() does.
    std::optional<std::string> owner();
    // Records `user` as the one whose data the store holds (a blocking
    // save). Returns true when stored; false with *error set otherwise.
    bool setOwner(const std::string& user, std::optional<Error>* error = nullptr);

    // The error of a save abandoned by truncateAll (store domain, SQLITE_ABORT).
    static const Error kSaveAbandonedError;
    // The error of a save whose login session ended (store domain,
    // SQLITE_ABORT).
    static const Error kSessionEndedError;
    // The error of work that needs the store while none is open (store
    // domain, SQLITE_CANTOPEN).
    static const Error kNotOpenError;

    // Copies the store as one committed state (saves go on meanwhile) into
    // `file`: an encrypted database under the same passphrase and cipher
    // settings. `file` is created when missing; an existing file (say, an
    // empty one made private beforehand) is overwritten and keeps its mode.
    // Returns true once the copy is complete; false with *error set
    // otherwise. Callable from any thread; it reads, so it never waits for
    // a save.
    bool backupTo(const std::filesystem::path& file, std::optional<Error>* error = nullptr);

    // ---- the login session that the cached data belongs to
    // A number that endSession() raises. Work that belongs to one session (a
    // sync) takes it when it starts and saves with it (backgroundSave), so
    // that nothing it receives after its session has ended is written.
    // Any thread.
    static std::uint64_t sessionGeneration();
    // Ends the current session: called at every log-off, user switch, cache
    // reset and wipe, before the cache is emptied. Waits for a commit of a
    // save with a session that is under way. Any thread, but not from inside
    // a save's work.
    static void endSession();

    // ---- the program's default store
    // Sets the default store up from the configuration ("store_passphrase")
    // at Directories::documents() / "<bundle name>.sqlite". Idempotent. When
    // the key does not open the file, the file (with its -wal and -shm) is
    // renamed to "<name>.unreadable-<UTC time>" (kept, unread) and a new
    // encrypted store is opened at the normal path half a second later on
    // the main queue; any other failure to open is retried once, likewise
    // half a second later, without moving anything. Until then
    // defaultStore() is null while the set-up is reported. Without a
    // passphrase no store is opened (the data is never kept in clear).
    // Failures are logged, never thrown, and kept for defaultStoreFailure().
    // Call it on the main thread.
    static void setupEncryptedAutoMigratingCoreDataStack();
    // Why the default store is closed, once its set-up has come to an end
    // without opening it (no passphrase, or the file could not be opened
    // and the later attempt failed too): the error names the file and the
    // reason. None while the store is open, while the set-up still waits for
    // its later attempt, and when nothing is set up. Any thread.
    static std::optional<Error> defaultStoreFailure();
    // Waits until the set-up's later attempt (if one is pending) has run,
    // iterating the main queue meanwhile, and returns defaultStoreFailure().
    // For the start of a program, which must know whether it has a store.
    // Main thread only.
    static std::optional<Error> waitForDefaultStore();
    // Drops the default store (its queued saves still run) and cancels a
    // pending replacement. Does nothing when nothing is set up.
    static void cleanUpEncryptedAutoMigratingCoreDataStack();
    static bool isEncryptedAutoMigratingCoreDataStackSetup();
    // The default store, or null when none is open.
    static std::shared_ptr<Store> defaultStore();
    // Where the default store lives.
    static std::filesystem::path defaultStorePath();

  private:
    Store(std::filesystem::path path, std::string passphrase);

    struct ReadTransaction {
        explicit ReadTransaction(Db& db);
        ~ReadTransaction();
        Db& db;
    };
    struct ReaderLease {
        Store* store;
        std::unique_ptr<Db> db;
        ReaderLease(Store* s, std::unique_ptr<Db> d) : store(s), db(std::move(d)) {}
        ReaderLease(ReaderLease&&) = default;
        ~ReaderLease();
    };
    // A background save waiting for the worker.
    struct QueuedSave {
        Work work;
        Completion completion;
        std::uint64_t resetEpoch;  // resetEpoch_ when it was asked for
        std::optional<std::uint64_t> session;
    };

    // Abandons the saves asked for until now (see truncateAll), then runs
    // `empty` as one save that nothing abandons.
    bool emptyWith(const Work& empty, std::optional<Error>* error);
    ReaderLease leaseReader();
    void returnReader(std::unique_ptr<Db> db);
    void runQueuedSave(QueuedSave& save);
    // Writes only when `resetEpoch` (when given) is still the store's: else
    // the save is abandoned with kSaveAbandonedError; likewise with
    // kSessionEndedError when `session` (when given) has ended.
    bool runWrite(const Work& work, std::optional<Error>* error,
                  std::optional<std::uint64_t> resetEpoch,
                  std::optional<std::uint64_t> session = std::nullopt);

    // The write-ahead log is copied into the database file once it holds
    // kCheckpointFrames pages, as SQLite's own automatic checkpoint does, but
    // on a thread of its own through a connection of its own, and passively:
    // the commit (and the reply waiting for a sync's save) does not wait for
    // the copy, and the next save runs beside it. A save that begins once a
    // copy has taken the whole log starts the log over.
    static int onWalCommit(void* store, sqlite3* db, const char* name, int frames);
    void requestCheckpoint();
    void checkpointLoop();
    void checkpoint();  // the checkpoint thread, without writeMutex_
    std::atomic<int> walFrames_{0};
    std::unique_ptr<Db> checkpointer_;  // the checkpoint thread only
    std::mutex checkpointMutex_;
    std::condition_variable checkpointCv_;
    bool checkpointWanted_ = false;    // GUARDED_BY(checkpointMutex_)
    bool checkpointStopping_ = false;  // GUARDED_BY(checkpointMutex_)
    std::thread checkpointThread_;
    void stopCheckpointThread();
    bool runNestedWrite(const Work& work, std::optional<Error>* error);
    void workerLoop(std::shared_ptr<std::atomic<bool>> alive);

    std::filesystem::path path_;
    std::string passphrase_;

    std::mutex writeMutex_;
    std::unique_ptr<Db> writer_;  // GUARDED_BY(writeMutex_)
    // The thread inside a save (holding writeMutex_), for nested saves.
    std::atomic<std::thread::id> writeOwner_{};

    std::mutex readersMutex_;
    std::vector<std::unique_ptr<Db>> idleReaders_;  // GUARDED_BY(readersMutex_)

    std::mutex queueMutex_;
    std::condition_variable queueCv_;
    std::deque<QueuedSave> queue_;  // GUARDED_BY(queueMutex_)
    bool stopping_ = false;         // GUARDED_BY(queueMutex_)
    // Counts the truncateAll calls; changed under queueMutex_ (together with
    // emptying queue_), read by saves under writeMutex_.
    std::atomic<std::uint64_t> resetEpoch_{0};
    std::thread worker_;
    // Cleared when the store is destroyed on its own worker thread (the last
    // reference dropped by a finished job), so that the loop ends there.
    std::shared_ptr<std::atomic<bool>> workerAlive_;
};

}  // namespace tolva
