#include "Classes/Model/Store.h"

#include <fcntl.h>
#include <glib.h>
#include <sqlcipher/sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <system_error>
#include <utility>

#include "Platform/Bundle.h"
#include "Platform/Clock.h"
#include "Platform/Config.h"
#include "Platform/Directories.h"
#include "Platform/Dispatch.h"
#include "Platform/Logging.h"

namespace tolva {

namespace {

// Reader connections kept open between reads; more are opened while more
// threads read at once and closed when they are returned.
constexpr size_t kMaxIdleReaders = 4;

// The page cache of each reader connection (SQLite's default is 2000 pages,
// 2 MB at our 1 KiB pages). Pages are kept decrypted, and decrypting a page
// costs more than reading it: a cache that holds a whole form table (a
// 1 KB row takes about two pages, so 128 MiB holds some 50,000 rows) spares
// the decryption of the table at every list read. It fills only as far as
// reads need, and is dropped whenever a save changes the store. The server
// reads on one connection at a time, so one cache is usually all there is.
constexpr const char* kReaderCacheSize = "PRAGMA cache_size = -131072";  // KiB

constexpr double kReplacementDelaySeconds = 0.5;

// SQLite's own threshold of its automatic checkpoint (pages in the log).
constexpr int kCheckpointFrames = 1000;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS cached_url (
    pk INTEGER PRIMARY KEY AUTOINCREMENT,
    tablename TEXT NOT NULL DEFAULT '',
    path TEXT NOT NULL DEFAULT '',
    content TEXT NOT NULL DEFAULT '',
    lastCalled REAL,
    type INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS cached_url_tablename_type ON cached_url (tablename, type);
CREATE TABLE IF NOT EXISTS cached_object (
    pk INTEGER PRIMARY KEY AUTOINCREMENT,
    cached_url INTEGER NOT NULL REFERENCES cached_url (pk) ON DELETE CASCADE,
    id TEXT,
    auto_name TEXT,
    content TEXT NOT NULL DEFAULT '',
    unsyncedContent TEXT,
    lastUpdated REAL,
    medication INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS cached_object_url_id ON cached_object (cached_url, id);
CREATE INDEX IF NOT EXISTS cached_object_id ON cached_object (id);
CREATE TABLE IF NOT EXISTS cached_post (
    pk INTEGER PRIMARY KEY AUTOINCREMENT,
    url TEXT NOT NULL DEFAULT '',
    type INTEGER NOT NULL DEFAULT 0,
    id TEXT NOT NULL DEFAULT '',
    tablename TEXT NOT NULL DEFAULT '',
    headers TEXT NOT NULL DEFAULT '',
    content TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS cached_post_tablename_id ON cached_post (tablename, id);
CREATE TABLE IF NOT EXISTS set_aside_post (
    pk INTEGER PRIMARY KEY AUTOINCREMENT,
    owner TEXT,
    url TEXT NOT NULL DEFAULT '',
    type INTEGER NOT NULL DEFAULT 0,
    id TEXT NOT NULL DEFAULT '',
    tablename TEXT NOT NULL DEFAULT '',
    headers TEXT NOT NULL DEFAULT '',
    content TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS set_aside_post_owner ON set_aside_post (owner);
CREATE TABLE IF NOT EXISTS store_owner (
    pk INTEGER PRIMARY KEY CHECK (pk = 1),
    user TEXT NOT NULL
);
)sql";

// Stores made while a row's id and auto_name could not be none have them
// NOT NULL, with '' written for "none". This rebuilds cached_object with
// nullable columns and turns those '' into none, except the ids of prefill
// rows (kind 4), where '' is the key of a row without "args". A form row
// whose "id" or "auto_name" was the empty text cannot be told from one
// without; both become none. Row pks and the AUTOINCREMENT sequence are
// kept. Does nothing on a store that has the nullable columns.
// REQUIRES: inside the schema transaction on db, after kSchema.
void allowRowsWithoutIdOrName(Db& db) {
    bool notNull = false;
    {
        auto columns = db.prepare("PRAGMA table_info(cached_object)");
        while (columns.step()) {
            const std::string name = columns.text(1);
            if ((name == "id" || name == "auto_name") && columns.integer(3) != 0) notNull = true;
        }
    }
    if (!notNull) return;
    std::int64_t sequence = 0;
    {
        auto read = db.prepare("SELECT seq FROM sqlite_sequence WHERE name = 'cached_object'");
        if (read.step()) sequence = read.integer(0);
    }
    db.exec("ALTER TABLE cached_object RENAME TO cached_object_before_none");
    db.exec("DROP INDEX IF EXISTS cached_object_url_id");
    db.exec("DROP INDEX IF EXISTS cached_object_id");
    db.exec(kSchema);
    db.exec(
        "INSERT INTO cached_object (pk, cached_url, id, auto_name, content, unsyncedContent, "
        "lastUpdated, medication) SELECT pk, cached_url, CASE WHEN id = '' AND cached_url NOT IN "
        "(SELECT pk FROM cached_url WHERE type = 4) THEN NULL ELSE id END, NULLIF(auto_name, ''), "
        "content, unsyncedContent, lastUpdated, medication FROM cached_object_before_none");
    db.exec("DROP TABLE cached_object_before_none");
    db.exec(
        "DELETE FROM sqlite_sequence WHERE name IN ('cached_object', 'cached_object_before_none')");
    db.prepare(
          "INSERT INTO sqlite_sequence (name, seq) SELECT 'cached_object', "
          "max(?, (SELECT ifnull(max(pk), 0) FROM cached_object))")
        .bind(1, sequence)
        .run();
}

void rollbackQuietly(Db& db) {
    if (!db.inTransaction()) return;
    try {
        db.exec("ROLLBACK");
    } catch (const std::exception&) {
        // Nothing more can be done; the next BEGIN reports the state.
    }
}

Error errorOfException(std::exception_ptr exception) {
    try {
        std::rethrow_exception(std::move(exception));
    } catch (const SqliteException& e) {
        return e.error();
    } catch (const std::exception& e) {
        return Error{kStoreErrorDomain, SQLITE_ABORT, e.what()};
    } catch (...) {
        return Error{kStoreErrorDomain, SQLITE_ABORT, "The save was abandoned"};
    }
}

// Makes the store file owner-only before SQLite opens it: SQLite would
// create it 0644 (less the umask), and it gives its -wal and -shm files the
// mode of the database file. Files left wider by an earlier run are
// tightened. Failures are left to the open that follows.
void makeStoreFilesPrivate(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        const std::string companion = path.string() + suffix;
        struct stat st {};
        if (::stat(companion.c_str(), &st) == 0 && (st.st_mode & 0077) != 0) {
            ::chmod(companion.c_str(), 0600);
        }
    }
}

// ---------------------------------------------------------------- default store state

struct DefaultStoreState {
    std::mutex mutex;
    bool isSetup = false;          // GUARDED_BY(mutex)
    std::uint64_t generation = 0;  // GUARDED_BY(mutex); bumped by each set-up and tear-down
    std::shared_ptr<Store> store;  // GUARDED_BY(mutex)
    // A later attempt to open the store is scheduled.
    bool pending = false;  // GUARDED_BY(mutex)
    // Why the set-up ended without a store.
    std::optional<Error> failure;  // GUARDED_BY(mutex)
};

Error openFailure(const std::filesystem::path& path, const std::exception& e) {
    if (const auto* sqlite = dynamic_cast<const SqliteException*>(&e)) {
        Error error = sqlite->error();
        error.message =
            "The encrypted store " + path.string() + " cannot be opened: " + error.message;
        return error;
    }
    return Error{kStoreErrorDomain, SQLITE_CANTOPEN,
                 "The encrypted store " + path.string() + " cannot be opened: " + e.what()};
}

DefaultStoreState& defaultState() {
    // Never destroyed: the store's worker must not be joined during exit.
    static auto* state = new DefaultStoreState;
    return *state;
}

// Renames the store file and its companions to "<file>.unreadable-<UTC time>".
// Returns the new path of the file, or none when it could not be moved.
std::optional<std::filesystem::path> moveStoreAside(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const std::string base = path.string() + ".unreadable-" + utcFileTimestamp();
    fs::path aside = base;
    for (int n = 1; fs::exists(aside, ec) || fs::exists(aside.string() + "-wal", ec); ++n) {
        aside = base + "-" + std::to_string(n);
    }
    fs::rename(path, aside, ec);
    if (ec) {
        VLOG_ERROR("Unable to move the unreadable store {} aside: {}", path.string(), ec.message());
        return std::nullopt;
    }
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        const fs::path companion = path.string() + suffix;
        if (!fs::exists(companion, ec)) continue;
        fs::rename(companion, aside.string() + suffix, ec);
        if (ec) {
            VLOG_ERROR("Unable to move {} aside: {}", companion.string(), ec.message());
        }
    }
    return aside;
}

// Opens the replacement store unless the set-up it belongs to was torn down.
void openReplacementStore(std::uint64_t generation, const std::filesystem::path& path,
                          const std::string& passphrase) {
    auto& state = defaultState();
    std::lock_guard lock(state.mutex);
    if (!state.isSetup || state.generation != generation || state.store) return;
    state.pending = false;
    try {
        state.store = Store::open(path, passphrase);
        VLOG_WARN("Opened a new encrypted store at {}", path.string());
    } catch (const std::exception& e) {
        state.failure = openFailure(path, e);
        VLOG_ERROR("Unable to open the encrypted store at {}: {}; the store stays closed",
                   path.string(), e.what());
    }
}

}  // namespace

// ---------------------------------------------------------------- Store

const Error Store::kSaveAbandonedError{kStoreErrorDomain, SQLITE_ABORT,
                                       "The save was abandoned: the store was emptied"};
const Error Store::kSessionEndedError{kStoreErrorDomain, SQLITE_ABORT,
                                      "The save was abandoned: its login session has ended"};
const Error Store::kNotOpenError{kStoreErrorDomain, SQLITE_CANTOPEN,
                                 "The cache store is not open"};

namespace {

void postCompletion(Store::Completion completion, bool success, std::optional<Error> error) {
    if (!completion) return;
    Dispatch::main([completion = std::move(completion), success, error = std::move(error)] {
        completion(success, error);
    });
}

// The login session's number, and the lock under which it changes and under
// which a save of a session commits.
struct SessionState {
    std::mutex commitMutex;
    std::atomic<std::uint64_t> generation{0};
};

SessionState& sessionState() {
    static auto* state = new SessionState;
    return *state;
}

// Thrown inside runWrite when the save's session has ended before its commit.
struct SessionEnded {};

}  // namespace

std::uint64_t Store::sessionGeneration() { return sessionState().generation.load(); }

void Store::endSession() {
    SessionState& state = sessionState();
    std::lock_guard lock(state.commitMutex);
    state.generation.fetch_add(1);
}

Store::Store(std::filesystem::path path, std::string passphrase)
    : path_(std::move(path)), passphrase_(std::move(passphrase)) {}

std::shared_ptr<Store> Store::open(const std::filesystem::path& path,
                                   const std::string& passphrase) {
    std::shared_ptr<Store> store(new Store(path, passphrase));
    // Without a passphrase the Db refuses to open, and no file may be made.
    if (!passphrase.empty()) makeStoreFilesPrivate(path);
    store->writer_ = std::make_unique<Db>(path.string(), passphrase);
    Db& db = *store->writer_;
    try {
        db.exec("BEGIN IMMEDIATE");
        db.exec(kSchema);
        allowRowsWithoutIdOrName(db);
        db.exec("COMMIT");
    } catch (...) {
        rollbackQuietly(db);
        throw;
    }
    // In place of SQLite's automatic checkpoint (see checkpointLoop).
    sqlite3_wal_hook(db.handle(), &Store::onWalCommit, store.get());
    store->checkpointThread_ = std::thread(&Store::checkpointLoop, store.get());
    store->workerAlive_ = std::make_shared<std::atomic<bool>>(true);
    store->worker_ = std::thread(&Store::workerLoop, store.get(), store->workerAlive_);
    return store;
}

Store::~Store() {
    {
        std::lock_guard lock(queueMutex_);
        stopping_ = true;
    }
    queueCv_.notify_all();
    if (!worker_.joinable()) {
        stopCheckpointThread();
        return;
    }
    if (worker_.get_id() != std::this_thread::get_id()) {
        worker_.join();
        stopCheckpointThread();
        return;
    }
    // The last reference went with a finished job on the worker itself: run
    // what is still queued here, then let the loop end without this object.
    for (;;) {
        std::optional<QueuedSave> save;
        {
            std::lock_guard lock(queueMutex_);
            if (queue_.empty()) break;
            save.emplace(std::move(queue_.front()));
            queue_.pop_front();
        }
        runQueuedSave(*save);
    }
    stopCheckpointThread();
    workerAlive_->store(false);
    worker_.detach();
}

void Store::workerLoop(std::shared_ptr<std::atomic<bool>> alive) {
    for (;;) {
        std::optional<QueuedSave> save;
        {
            std::unique_lock lock(queueMutex_);
            queueCv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping
            save.emplace(std::move(queue_.front()));
            queue_.pop_front();
        }
        runQueuedSave(*save);
        // The save's work and completion may hold the last reference to the store.
        save.reset();
        if (!alive->load()) return;
    }
}

Store::ReadTransaction::ReadTransaction(Db& database) : db(database) { db.exec("BEGIN"); }

Store::ReadTransaction::~ReadTransaction() { rollbackQuietly(db); }

Store::ReaderLease::~ReaderLease() {
    if (db) store->returnReader(std::move(db));
}

Store::ReaderLease Store::leaseReader() {
    {
        std::lock_guard lock(readersMutex_);
        if (!idleReaders_.empty()) {
            auto db = std::move(idleReaders_.back());
            idleReaders_.pop_back();
            return ReaderLease(this, std::move(db));
        }
    }
    auto db = std::make_unique<Db>(path_.string(), passphrase_, true);
    db->exec(kReaderCacheSize);
    return ReaderLease(this, std::move(db));
}

void Store::returnReader(std::unique_ptr<Db> db) {
    {
        std::lock_guard lock(readersMutex_);
        if (idleReaders_.size() < kMaxIdleReaders) {
            idleReaders_.push_back(std::move(db));
            return;
        }
    }
    // db closes here, outside the lock.
}

void Store::runQueuedSave(QueuedSave& save) {
    std::optional<Error> error;
    const bool success = runWrite(save.work, &error, save.resetEpoch, save.session);
    postCompletion(std::move(save.completion), success, std::move(error));
}

int Store::onWalCommit(void* store, sqlite3*, const char*, int frames) {
    static_cast<Store*>(store)->walFrames_.store(frames);
    return SQLITE_OK;
}

void Store::requestCheckpoint() {
    {
        std::lock_guard lock(checkpointMutex_);
        checkpointWanted_ = true;
    }
    checkpointCv_.notify_one();
}

void Store::stopCheckpointThread() {
    {
        std::lock_guard lock(checkpointMutex_);
        checkpointStopping_ = true;
    }
    checkpointCv_.notify_one();
    if (checkpointThread_.joinable()) checkpointThread_.join();
}

void Store::checkpointLoop() {
    std::unique_lock lock(checkpointMutex_);
    for (;;) {
        checkpointCv_.wait(lock, [this] { return checkpointStopping_ || checkpointWanted_; });
        // The last connection to close copies what is left of the log.
        if (checkpointStopping_) break;
        checkpointWanted_ = false;
        lock.unlock();
        checkpoint();
        lock.lock();
    }
    lock.unlock();
    checkpointer_.reset();
}

void Store::checkpoint() {
    if (walFrames_.load() < kCheckpointFrames) return;
    // As SQLite's automatic checkpoint: passive (it never waits for a save,
    // and a save never waits for it), its failure left to the next one.
    try {
        if (!checkpointer_) checkpointer_ = std::make_unique<Db>(path_.string(), passphrase_);
        sqlite3_wal_checkpoint_v2(checkpointer_->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                  nullptr, nullptr);
        return;
    } catch (const std::exception& e) {
        VLOG_WARN("Unable to open a connection for the checkpoint: {}", e.what());
    }
    std::lock_guard lock(writeMutex_);
    sqlite3_wal_checkpoint_v2(writer_->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                              nullptr);
}

bool Store::runWrite(const Work& work, std::optional<Error>* error,
                     std::optional<std::uint64_t> resetEpoch,
                     std::optional<std::uint64_t> session) {
    std::lock_guard lock(writeMutex_);
    if (resetEpoch && *resetEpoch != resetEpoch_.load()) {
        if (error) *error = kSaveAbandonedError;
        return false;
    }
    if (session && *session != sessionGeneration()) {
        if (error) *error = kSessionEndedError;
        return false;
    }
    writeOwner_.store(std::this_thread::get_id());
    struct OwnerReset {
        std::atomic<std::thread::id>& owner;
        ~OwnerReset() { owner.store(std::thread::id()); }
    } ownerReset{writeOwner_};

    Db& db = *writer_;
    const std::int64_t before = db.totalChanges();
    try {
        db.exec("BEGIN IMMEDIATE");
        work(db);
        if (session) {
            // The session cannot end between this check and the commit.
            std::lock_guard commit(sessionState().commitMutex);
            if (*session != sessionGeneration()) throw SessionEnded();
            db.exec("COMMIT");
        } else {
            db.exec("COMMIT");
        }
    } catch (const SessionEnded&) {
        rollbackQuietly(db);
        if (error) *error = kSessionEndedError;
        return false;
    } catch (...) {
        const Error failure = errorOfException(std::current_exception());
        rollbackQuietly(db);
        if (error) *error = failure;
        return false;
    }
    if (walFrames_.load() >= kCheckpointFrames) requestCheckpoint();
    if (error) error->reset();
    return db.totalChanges() - before > 0;
}

bool Store::runNestedWrite(const Work& work, std::optional<Error>* error) {
    // REQUIRES: the calling thread is inside runWrite (holds writeMutex_).
    Db& db = *writer_;
    const std::int64_t before = db.totalChanges();
    try {
        db.exec("SAVEPOINT nested_save");
    } catch (...) {
        if (error) *error = errorOfException(std::current_exception());
        return false;
    }
    try {
        work(db);
        db.exec("RELEASE nested_save");
    } catch (...) {
        const Error failure = errorOfException(std::current_exception());
        try {
            db.exec("ROLLBACK TO nested_save");
            db.exec("RELEASE nested_save");
        } catch (const std::exception&) {
            // The enclosing save reports the state when it commits.
        }
        if (error) *error = failure;
        return false;
    }
    if (error) error->reset();
    return db.totalChanges() - before > 0;
}

void Store::backgroundSave(Work work, Completion completion, std::optional<std::uint64_t> session) {
    {
        std::lock_guard lock(queueMutex_);
        queue_.push_back(
            QueuedSave{std::move(work), std::move(completion), resetEpoch_.load(), session});
    }
    queueCv_.notify_one();
}

bool Store::blockingSave(const Work& work, std::optional<Error>* error,
                         std::optional<std::uint64_t> session) {
    if (writeOwner_.load() == std::this_thread::get_id()) {
        if (session && *session != sessionGeneration()) {
            if (error) *error = kSessionEndedError;
            return false;
        }
        return runNestedWrite(work, error);
    }
    return runWrite(work, error, resetEpoch_.load(), session);
}

namespace {

// The three entities of the cache, the queue among them.
void deleteCachedData(Db& db) {
    db.exec("DELETE FROM cached_object");
    db.exec("DELETE FROM cached_url");
    db.exec("DELETE FROM cached_post");
}

}  // namespace

bool Store::truncateAll(std::optional<Error>* error) { return emptyWith(deleteCachedData, error); }

bool Store::setQueueAsideAndTruncateAll(const std::optional<std::string>& owner,
                                        std::optional<Error>* error) {
    return emptyWith(
        [&owner](Db& db) {
            db.prepare(
                  "INSERT INTO set_aside_post (owner, url, type, id, tablename, headers, content) "
                  "SELECT ?, url, type, id, tablename, headers, content FROM cached_post "
                  "ORDER BY pk")
                .bind(1, owner)
                .run();
            deleteCachedData(db);
        },
        error);
}

bool Store::wipeAll(std::optional<Error>* error) {
    return emptyWith(
        [](Db& db) {
            deleteCachedData(db);
            db.exec("DELETE FROM set_aside_post");
            db.exec("DELETE FROM store_owner");
        },
        error);
}

bool Store::emptyWith(const Work& empty, std::optional<Error>* error) {
    // Saves asked for until now belong to the data being removed: those not
    // yet writing never will (those already popped by the worker see the new
    // epoch when they get the write lock).
    std::deque<QueuedSave> abandoned;
    {
        std::lock_guard lock(queueMutex_);
        resetEpoch_.fetch_add(1);
        abandoned.swap(queue_);
    }
    for (QueuedSave& save : abandoned) {
        postCompletion(std::move(save.completion), false, kSaveAbandonedError);
    }
    abandoned.clear();
    std::optional<Error> failure;
    // Never abandoned itself, not even by a later emptying.
    if (writeOwner_.load() == std::this_thread::get_id()) {
        runNestedWrite(empty, &failure);
    } else {
        runWrite(empty, &failure, std::nullopt);
    }
    if (error) *error = failure;
    return !failure;
}

std::optional<std::string> Store::owner() {
    return read([](Db& db) -> std::optional<std::string> {
        auto statement = db.prepare("SELECT user FROM store_owner WHERE pk = 1");
        if (!statement.step()) return std::nullopt;
        return statement.text(0);
    });
}

bool Store::setOwner(const std::string& user, std::optional<Error>* error) {
    std::optional<Error> failure;
    blockingSave(
        [&user](Db& db) {
            db.prepare("INSERT OR REPLACE INTO store_owner (pk, user) VALUES (1, ?)")
                .bind(1, user)
                .run();
        },
        &failure);
    if (error) *error = failure;
    return !failure;
}

bool Store::backupTo(const std::filesystem::path& file, std::optional<Error>* error) {
    try {
        Db copy(file.string(), passphrase_);
        auto lease = leaseReader();
        ReadTransaction snapshot(*lease.db);
        sqlite3_backup* backup =
            sqlite3_backup_init(copy.handle(), "main", lease.db->handle(), "main");
        if (!backup) throwSqlite(sqlite3_errcode(copy.handle()), copy.handle());
        // All pages in one step: one read transaction, so one committed state.
        const int stepped = sqlite3_backup_step(backup, -1);
        const int finished = sqlite3_backup_finish(backup);
        if (stepped != SQLITE_DONE)
            throwSqlite(finished != SQLITE_OK ? finished : stepped, copy.handle());
    } catch (...) {
        if (error) *error = errorOfException(std::current_exception());
        return false;
    }
    if (error) error->reset();
    return true;
}

// ---------------------------------------------------------------- default store

std::filesystem::path Store::defaultStorePath() {
    return Directories::documents() / (Bundle::name() + ".sqlite");
}

void Store::setupEncryptedAutoMigratingCoreDataStack() {
    auto& state = defaultState();
    std::lock_guard lock(state.mutex);
    if (state.isSetup) return;
    state.isSetup = true;
    state.failure.reset();
    const std::uint64_t generation = ++state.generation;

    std::filesystem::path path;
    std::string passphrase;
    try {
        path = defaultStorePath();
        passphrase = Config::shared().string("store_passphrase");
    } catch (const std::exception& e) {
        state.failure = Error{kStoreErrorDomain, SQLITE_CANTOPEN,
                              std::string("The store cannot be set up: ") + e.what()};
        VLOG_ERROR("Unable to set the store up: {}", e.what());
        return;
    }
    if (passphrase.empty()) {
        state.failure = Error{kStoreErrorDomain, SQLITE_CANTOPEN,
                              "No store passphrase is configured (\"store_passphrase\"): the "
                              "encrypted store " +
                                  path.string() + " stays closed"};
        VLOG_ERROR("No store passphrase is configured; the store stays closed");
        return;
    }

    try {
        state.store = Store::open(path, passphrase);
        return;
    } catch (const StoreCorruptError& e) {
        const auto aside = moveStoreAside(path);
        VLOG_ERROR(
            "The encrypted store {} cannot be read ({}); {} a new encrypted store opens in {} s",
            path.string(), e.error().message,
            aside ? "moved it to " + aside->string() + ";" : "it could not be moved;",
            kReplacementDelaySeconds);
    } catch (const std::exception& e) {
        VLOG_ERROR("Unable to open the encrypted store {} ({}); trying again in {} s",
                   path.string(), e.what(), kReplacementDelaySeconds);
    }
    state.pending = true;
    Dispatch::mainAfter(kReplacementDelaySeconds, [generation, path, passphrase] {
        openReplacementStore(generation, path, passphrase);
    });
}

void Store::cleanUpEncryptedAutoMigratingCoreDataStack() {
    auto& state = defaultState();
    std::shared_ptr<Store> store;
    {
        std::lock_guard lock(state.mutex);
        if (!state.isSetup) return;
        state.isSetup = false;
        state.pending = false;
        state.failure.reset();
        ++state.generation;
        store = std::move(state.store);
    }
    // Released outside the lock: the destructor waits for queued saves.
    store.reset();
}

std::optional<Error> Store::defaultStoreFailure() {
    auto& state = defaultState();
    std::lock_guard lock(state.mutex);
    return state.failure;
}

std::optional<Error> Store::waitForDefaultStore() {
    auto pending = [] {
        auto& state = defaultState();
        std::lock_guard lock(state.mutex);
        return state.pending;
    };
    // The later attempt is a timer on the main queue: it runs within this
    // loop, and clears `pending` whatever its outcome (as does a tear-down).
    while (pending()) g_main_context_iteration(nullptr, TRUE);
    return defaultStoreFailure();
}

bool Store::isEncryptedAutoMigratingCoreDataStackSetup() {
    auto& state = defaultState();
    std::lock_guard lock(state.mutex);
    return state.isSetup;
}

std::shared_ptr<Store> Store::defaultStore() {
    auto& state = defaultState();
    std::lock_guard lock(state.mutex);
    return state.store;
}

}  // namespace tolva
