#include "Classes/Model/Store.h"

#include <sqlcipher/sqlite3.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <system_error>
#include <utility>

#include "Platform/Bundle.h"
#include "Platform/Config.h"
#include "Platform/Directories.h"
#include "Platform/Dispatch.h"
#include "Platform/Logging.h"

namespace tolva {

namespace {

// Reader connections kept open between reads; more are opened while more
// threads read at once and closed when they are returned.
constexpr size_t kMaxIdleReaders = 4;

constexpr double kReplacementDelaySeconds = 0.5;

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
    id TEXT NOT NULL DEFAULT '',
    auto_name TEXT NOT NULL DEFAULT '',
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
)sql";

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

// ---------------------------------------------------------------- default store state

struct DefaultStoreState {
    std::mutex mutex;
    bool isSetup = false;          // GUARDED_BY(mutex)
    std::uint64_t generation = 0;  // GUARDED_BY(mutex); bumped by each set-up and tear-down
    std::shared_ptr<Store> store;  // GUARDED_BY(mutex)
};

DefaultStoreState& defaultState() {
    // Never destroyed: the store's worker must not be joined during exit.
    static auto* state = new DefaultStoreState;
    return *state;
}

std::string utcTimestamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
    return text;
}

// Renames the store file and its companions to "<file>.unreadable-<UTC time>".
// Returns the new path of the file, or none when it could not be moved.
std::optional<std::filesystem::path> moveStoreAside(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const std::string base = path.string() + ".unreadable-" + utcTimestamp();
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
    try {
        state.store = Store::open(path, passphrase);
        VLOG_WARN("Opened a new encrypted store at {}", path.string());
    } catch (const std::exception& e) {
        VLOG_ERROR("Unable to open the encrypted store at {}: {}; the store stays closed",
                   path.string(), e.what());
    }
}

}  // namespace

// ---------------------------------------------------------------- Store

Store::Store(std::filesystem::path path, std::string passphrase)
    : path_(std::move(path)), passphrase_(std::move(passphrase)) {}

std::shared_ptr<Store> Store::open(const std::filesystem::path& path,
                                   const std::string& passphrase) {
    std::shared_ptr<Store> store(new Store(path, passphrase));
    store->writer_ = std::make_unique<Db>(path.string(), passphrase);
    Db& db = *store->writer_;
    try {
        db.exec("BEGIN IMMEDIATE");
        db.exec(kSchema);
        db.exec("COMMIT");
    } catch (...) {
        rollbackQuietly(db);
        throw;
    }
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
    if (!worker_.joinable()) return;
    if (worker_.get_id() != std::this_thread::get_id()) {
        worker_.join();
        return;
    }
    // The last reference went with a finished job on the worker itself: run
    // what is still queued here, then let the loop end without this object.
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard lock(queueMutex_);
            if (queue_.empty()) break;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        job();
    }
    workerAlive_->store(false);
    worker_.detach();
}

void Store::workerLoop(std::shared_ptr<std::atomic<bool>> alive) {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(queueMutex_);
            queueCv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        job();
        job = nullptr;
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
    return ReaderLease(this, std::make_unique<Db>(path_.string(), passphrase_, true));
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

bool Store::runWrite(const Work& work, std::optional<Error>* error) {
    std::lock_guard lock(writeMutex_);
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
        db.exec("COMMIT");
    } catch (...) {
        const Error failure = errorOfException(std::current_exception());
        rollbackQuietly(db);
        if (error) *error = failure;
        return false;
    }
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

void Store::backgroundSave(Work work, Completion completion) {
    auto job = [this, work = std::move(work), completion = std::move(completion)]() mutable {
        std::optional<Error> error;
        const bool success = runWrite(work, &error);
        if (completion) {
            Dispatch::main([completion = std::move(completion), success, error = std::move(error)] {
                completion(success, error);
            });
        }
    };
    {
        std::lock_guard lock(queueMutex_);
        queue_.push_back(std::move(job));
    }
    queueCv_.notify_one();
}

bool Store::blockingSave(const Work& work, std::optional<Error>* error) {
    if (writeOwner_.load() == std::this_thread::get_id()) return runNestedWrite(work, error);
    return runWrite(work, error);
}

bool Store::truncateAll(std::optional<Error>* error) {
    std::optional<Error> failure;
    blockingSave(
        [](Db& db) {
            db.exec("DELETE FROM cached_object");
            db.exec("DELETE FROM cached_url");
            db.exec("DELETE FROM cached_post");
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
    const std::uint64_t generation = ++state.generation;

    std::filesystem::path path;
    std::string passphrase;
    try {
        path = defaultStorePath();
        passphrase = Config::shared().string("store_passphrase");
    } catch (const std::exception& e) {
        VLOG_ERROR("Unable to set the store up: {}", e.what());
        return;
    }
    if (passphrase.empty()) {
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
        ++state.generation;
        store = std::move(state.store);
    }
    // Released outside the lock: the destructor waits for queued saves.
    store.reset();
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
