// GET /api/sync of a large forms response: the fake remote server (HTTPS on
// loopback) serves "/api/bi/sync/" with `rows` rows of about 1 KB in a few
// form tables plus 1,000 patient snapshots, and "/api/bi/dsl/" with two
// small DSL tables; a real TolvaServer downloads and writes them into a
// fresh encrypted store. A second sync of the same response then updates
// every row. Printed for each: rows/s, the time from the request to the
// reply and to the write-ahead log copied into the database file, and the
// process's peak resident size during the sync and its growth over the size
// before it, beside the response's size.
//
// The reference is a bare loop in a process of its own over the same rows,
// written as the sync stores them: the same schema (made by the store's own
// code), the same connection settings (passphrase, default cipher settings,
// WAL), prepared statements, one transaction, the key derived before the
// clock starts as the store's is, and the log copied into the file before
// the clock stops. Its second round updates the rows it inserted, as the
// second sync does. Each is run three times, alternating, and the medians
// compared.
//
// The fake remote server runs in a child process forked before anything
// else starts, and makes the response there, so that the resident size
// measured is the sync's own: neither the server's copies of the body nor
// the making of it are in it. The reference loop runs in that child too,
// between the syncs, for the same reason.
//
// Last, the real tolva-server program is started against the same fake
// remote server, as the demo runs it, and syncs the response twice; its peak
// resident size, read from /proc, is printed beside the figures above (the
// median of kRealServerRuns programs, each with a home of its own).
// Usage: sync_bench [rows] [row bytes]
#include <glib.h>
#include <httplib.h>
#include <malloc.h>
#include <signal.h>
#include <sqlcipher/sqlite3.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "Classes/Model/Sqlite.h"
#include "Classes/Model/Store.h"
#include "Classes/Model/VLSharedSettings.h"
#include "Classes/Networking/RemoteAPIClient.h"
#include "Classes/Networking/TolvaServer.h"
#include "Platform/Config.h"
#include "bench/BenchData.h"
#include "bench/BenchEnvironment.h"
#include "bench/BenchMemory.h"
#include "bench/BenchRemote.h"
#include "support/FakeRemoteServer.h"
#include "support/TestDoubles.h"

namespace {

using namespace tolva;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr std::size_t kSnapshots = 1000;
// Runs of each sync and of the reference; their medians are compared.
constexpr std::size_t kRuns = 3;
// Runs of the real program.
constexpr std::size_t kRealServerRuns = 5;

// The table a generated row goes to: the first kSnapshots rows are the
// patients (the prune keeps "form-patient" rows whose patient has a
// snapshot), the rest are spread over three other tables.
const char* tableOfRow(std::size_t index, std::size_t count) {
    if (index < kSnapshots) return "patient";
    const std::size_t rest = index - kSnapshots;
    const std::size_t third = (count - kSnapshots + 2) / 3;
    if (rest < third) return "visit";
    if (rest < 2 * third) return "lab";
    return "note";
}

// The forms response: one "snapshot" item per patient, then one "form"
// item per table.
Json makeFormsResponse(std::size_t count, std::size_t rowBytes) {
    Json rows = bench::makePatientRows(count, rowBytes);
    Json items = Json::array();
    for (std::size_t i = 0; i < kSnapshots && i < count; ++i) {
        Json value = Json::object();
        value["patient"] = rows[i];
        value["encounters"] = Json::array();
        Json item = Json::object();
        item["type"] = "snapshot";
        item["value"] = std::move(value);
        items.push_back(std::move(item));
    }
    for (const char* table : {"patient", "visit", "lab", "note"}) {
        Json value = Json::array();
        for (std::size_t i = 0; i < count; ++i) {
            if (std::string(tableOfRow(i, count)) != table) continue;
            Json row = rows[i];
            // Ids are per table; the patients keep theirs (the snapshots' ids).
            if (i >= kSnapshots) row["id"] = static_cast<std::int64_t>(i + 1 - kSnapshots);
            value.push_back(std::move(row));
        }
        Json item = Json::object();
        item["type"] = "form";
        item["key"] = table;
        item["value"] = std::move(value);
        items.push_back(std::move(item));
    }
    return items;
}

// ---------------------------------------------------------------- the reference

// A record of cached_url as the sync writes it, with its rows.
struct ReferenceRow {
    std::string id;
    std::string autoName;
    std::string content;
};
struct ReferenceRecord {
    std::string tablename;
    std::string path;
    std::string content;
    int type = 0;
    std::vector<ReferenceRow> rows;
};

// What the sync stores of the response: a record per snapshot (kind 2,
// under the snapshot's URL) and a record per form table (kind 1, holding
// the whole list) with its rows.
std::vector<ReferenceRecord> referenceRecords(const Json& items) {
    std::vector<ReferenceRecord> records;
    for (const Json& item : items) {
        ReferenceRecord record;
        if (item["type"] == "snapshot") {
            const std::string id =
                std::to_string(item["value"]["patient"]["id"].get<std::int64_t>());
            record.tablename = "http://localhost:36869/api/snapshot/patient/" + id + "/";
            record.path = "/api/snapshot/patient/" + id + "/";
            record.content = item["value"].dump();
            record.type = 2;
        } else {
            const std::string key = item["key"].get<std::string>();
            record.tablename = "form-" + key;
            record.path = "api/form/" + key;
            record.content = item["value"].dump();
            record.type = 1;
            for (const Json& row : item["value"]) {
                record.rows.push_back({std::to_string(row["id"].get<std::int64_t>()),
                                       row["auto_name"].get<std::string>(), row.dump()});
            }
        }
        records.push_back(std::move(record));
    }
    return records;
}

// Copies the whole write-ahead log into the database file, waiting for a
// checkpoint or save that runs meanwhile. False when SQLite failed.
bool checkpointAll(Db& db) {
    for (;;) {
        int logFrames = 0;
        int copiedFrames = 0;
        const int rc = sqlite3_wal_checkpoint_v2(db.handle(), nullptr, SQLITE_CHECKPOINT_FULL,
                                                 &logFrames, &copiedFrames);
        if (rc == SQLITE_OK && copiedFrames == logFrames) return true;
        if (rc != SQLITE_OK && rc != SQLITE_BUSY) return false;
    }
}

// One round of the reference: the records inserted into a new store file,
// then all of them written again as the second sync writes them.
struct ReferenceRound {
    bool ok = false;
    double insertSeconds = 0;
    double updateSeconds = 0;
};

ReferenceRound referenceRound(const std::vector<ReferenceRecord>& records,
                              const std::filesystem::path& file, const std::string& passphrase) {
    ReferenceRound round;
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove(file.string() + suffix, ec);
    }
    try {
        // The schema, as the store makes it; then a connection of the
        // store's settings, keyed before the clock starts.
        Store::open(file, passphrase).reset();
        Db db(file.string(), passphrase);
        const std::optional<std::chrono::system_clock::time_point> now =
            std::chrono::system_clock::now();

        auto start = Clock::now();
        auto insertRecord = db.prepare(
            "INSERT INTO cached_url (tablename, path, content, lastCalled, type) "
            "VALUES (?, ?, ?, ?, ?)");
        const auto storeRecord = [&](const ReferenceRecord& record) {
            insertRecord.bind(1, record.tablename)
                .bind(2, record.path)
                .bindUncopied(3, record.content)
                .bind(4, now)
                .bind(5, record.type);
            insertRecord.run();
            insertRecord.reset();
            return db.lastInsertRowid();
        };
        db.exec("BEGIN IMMEDIATE");
        {
            auto insertRow = db.prepare(
                "INSERT INTO cached_object (cached_url, id, auto_name, content, lastUpdated, "
                "medication) VALUES (?, ?, ?, ?, ?, 0)");
            for (const auto& record : records) {
                const std::int64_t recordID = storeRecord(record);
                for (const auto& row : record.rows) {
                    insertRow.bind(1, recordID)
                        .bind(2, row.id)
                        .bind(3, row.autoName)
                        .bindUncopied(4, row.content)
                        .bind(5, now);
                    insertRow.run();
                    insertRow.reset();
                }
            }
        }
        db.exec("COMMIT");
        if (!checkpointAll(db)) return round;
        round.insertSeconds = Seconds(Clock::now() - start).count();

        // The second sync: a snapshot's record is replaced, a table's rows
        // are found by id (read once per table) and updated in place.
        start = Clock::now();
        db.exec("BEGIN IMMEDIATE");
        {
            auto findRecord =
                db.prepare("SELECT pk FROM cached_url WHERE tablename = ? AND type = ?");
            auto removeRows = db.prepare("DELETE FROM cached_object WHERE cached_url = ?");
            auto removeRecord = db.prepare("DELETE FROM cached_url WHERE pk = ?");
            auto storedRows = db.prepare(
                "SELECT pk, id FROM cached_object WHERE cached_url = ? AND id IS NOT NULL "
                "ORDER BY pk");
            auto updateRow = db.prepare(
                "UPDATE cached_object SET content = ?, lastUpdated = ?, unsyncedContent = NULL "
                "WHERE pk = ?");
            for (const auto& record : records) {
                findRecord.bind(1, record.tablename).bind(2, record.type);
                const std::int64_t recordID = findRecord.step() ? findRecord.integer(0) : 0;
                findRecord.reset();
                if (record.type != 1) {
                    removeRows.bind(1, recordID).run();
                    removeRows.reset();
                    removeRecord.bind(1, recordID).run();
                    removeRecord.reset();
                    storeRecord(record);
                    continue;
                }
                std::unordered_map<std::string, std::int64_t> byID;
                storedRows.bind(1, recordID);
                while (storedRows.step())
                    byID.try_emplace(storedRows.text(1), storedRows.integer(0));
                storedRows.reset();
                for (const auto& row : record.rows) {
                    updateRow.bindUncopied(1, row.content).bind(2, now).bind(3, byID.at(row.id));
                    updateRow.run();
                    updateRow.reset();
                }
            }
        }
        db.exec("COMMIT");
        if (!checkpointAll(db)) return round;
        round.updateSeconds = Seconds(Clock::now() - start).count();
        round.ok = true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the reference failed: %s\n", e.what());
    }
    return round;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

struct SyncFigures {
    double seconds = 0;         // to the reply
    double settledSeconds = 0;  // to the log copied into the database file
    int status = 0;
    std::optional<bench::PeakFigures> peak;
};

// One GET /api/sync from another thread while the main thread runs the
// main queue, where the downloads' and saves' completions run; then the
// rest of the store's log copied into its file through `checkpointer` (a
// connection keyed beforehand), as the reference does.
SyncFigures timedSync(int port, Db& checkpointer) {
    SyncFigures figures;
    malloc_trim(0);
    figures.peak = bench::measurePeak([&] {
        std::atomic<bool> done{false};
        const auto start = Clock::now();
        std::thread requester([&] {
            httplib::Client local("localhost", port);
            local.set_read_timeout(600, 0);
            if (auto result = local.Get("/api/sync")) figures.status = result->status;
            figures.seconds = Seconds(Clock::now() - start).count();
            if (checkpointAll(checkpointer)) {
                figures.settledSeconds = Seconds(Clock::now() - start).count();
            }
            done = true;
            g_main_context_wakeup(nullptr);
        });
        while (!done) g_main_context_iteration(nullptr, TRUE);
        requester.join();
    });
    return figures;
}

// Drops the default store, waits (a while at most) until its last save has
// run, and opens a new one in place of its removed files.
bool replaceDefaultStore() {
    std::weak_ptr<Store> old = Store::defaultStore();
    Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!old.expired() && Clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove(Store::defaultStorePath().string() + suffix, ec);
    }
    return bench::openDefaultStore() != nullptr;
}

const char* met(bool yes) { return yes ? "met" : "missed"; }

// The fake remote server in a child process, serving the response made by
// `makeBody` at "/api/bi/sync/", and running a round of the reference on
// each request. The child ends when the parent closes the command pipe (or
// dies).
struct RemoteProcess {
    pid_t pid = -1;
    int commands = -1;  // the parent's end; closing it stops the child
    int reports = -1;   // where the child answers
    // What the child reports once it serves.
    struct Report {
        int port = 0;
        std::size_t bodyBytes = 0;
    } report;

    // A round of the reference, run in the child; none when it failed.
    std::optional<ReferenceRound> referenceRound() {
        ReferenceRound round;
        if (write(commands, "r", 1) != 1 ||
            read(reports, &round, sizeof round) != static_cast<ssize_t>(sizeof round) ||
            !round.ok) {
            return std::nullopt;
        }
        return round;
    }

    ~RemoteProcess() {
        if (commands >= 0) close(commands);
        if (reports >= 0) close(reports);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
};

// The response and the reference's records, both made from one list of items.
struct ChildWork {
    std::string body;
    std::vector<ReferenceRecord> records;
};

// Forks while the parent has no thread. The response is made in the child,
// so that the parent's heap never held it: the parent then starts the sync
// as the program would, without megabytes of freed memory at hand. Returns
// false when the child did not report a port.
bool startRemoteProcess(const std::function<ChildWork()>& makeWork,
                        const std::filesystem::path& referenceFile, const std::string& passphrase,
                        RemoteProcess& process) {
    int reportPipe[2];
    int commandPipe[2];
    if (pipe(reportPipe) != 0 || pipe(commandPipe) != 0) return false;
    process.pid = fork();
    if (process.pid < 0) return false;
    if (process.pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        close(reportPipe[0]);
        close(commandPipe[1]);
        RemoteProcess::Report report;
        {
            ChildWork work = makeWork();
            report.bodyBytes = work.body.size();
            test::FakeRemoteServer remote;
            if (!work.body.empty() && remote.start()) {
                // With a parameter in the type the fake server sends the body
                // as it is: compressing 100 MB with brotli would be the
                // remote server's cost, not the sync's.
                remote.setReply("/api/bi/sync/",
                                test::ScriptedReply::content(200, std::move(work.body),
                                                             "application/json; charset=utf-8"));
                remote.setReply(
                    "/api/bi/dsl/",
                    test::ScriptedReply::content(
                        200, R"({"wards":[{"id":1,"name":"A"}],"drugs":[{"id":1,"name":"B"}]})"));
                report.port = remote.port();
            }
            if (write(reportPipe[1], &report, sizeof report) != sizeof report) report.port = 0;
            char command;
            while (report.port != 0 && read(commandPipe[0], &command, 1) > 0) {
                const ReferenceRound round =
                    referenceRound(work.records, referenceFile, passphrase);
                if (write(reportPipe[1], &round, sizeof round) != sizeof round) break;
            }
            close(reportPipe[1]);
            remote.stop();
        }
        _exit(0);
    }
    close(reportPipe[1]);
    close(commandPipe[0]);
    process.commands = commandPipe[1];
    process.reports = reportPipe[0];
    return read(process.reports, &process.report, sizeof process.report) ==
               static_cast<ssize_t>(sizeof process.report) &&
           process.report.port != 0;
}

// The real program's figures: tolva-server's peak resident size over a
// first and a second GET /api/sync, and its size before them, in MB.
struct RealServerFigures {
    double beforeMB = 0;
    double firstPeakMB = 0;
    double secondPeakMB = 0;
};

// Runs tolva-server as the demo runs it (a home of its own, the fake remote
// server as its server and probe hosts, the demo user logged in at start,
// its console log on), has it sync the response twice, and reads its peak
// from /proc. None, with a line on stderr, when it did not start, log in or
// sync.
std::optional<RealServerFigures> measureRealServer(const std::filesystem::path& home,
                                                   int remotePort, std::size_t run) {
    const std::filesystem::path realHome = home / ("real-server-" + std::to_string(run));
    std::error_code ec;
    std::filesystem::create_directories(realHome / "config" / "tolva", ec);
    const std::string host = "localhost:" + std::to_string(remotePort);
    {
        Json config = Json::object();
        config["server_host"] = host;
        config["probe_host"] = host;
        config["probe_host_2"] = host;
        config["ca_file"] = test::FakeRemoteServer::caFile();
        std::ofstream((realHome / "config" / "tolva" / "config.json").string()) << config.dump();
    }
    gchar** environment = g_get_environ();
    for (const auto& [name, value] :
         {std::pair<const char*, std::string>{"HOME", realHome.string()},
          {"XDG_CONFIG_HOME", (realHome / "config").string()},
          {"XDG_DATA_HOME", (realHome / "data").string()},
          {"XDG_CACHE_HOME", (realHome / "cache").string()},
          {"XDG_STATE_HOME", (realHome / "state").string()},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
          {"TOLVA_PASSWORD", "demo"}}) {
        environment = g_environ_setenv(environment, name, value.c_str(), TRUE);
    }
    const char* arguments[] = {TOLVA_SERVER_PROGRAM, "--port", "0", "--login", "demo", nullptr};
    GPid pid = 0;
    int output = -1;
    GError* error = nullptr;
    const bool spawned = g_spawn_async_with_pipes(
        nullptr, const_cast<gchar**>(arguments), environment,
        static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
        nullptr, &pid, nullptr, &output, nullptr, &error);
    g_strfreev(environment);
    if (!spawned) {
        std::fprintf(stderr, "tolva-server did not start: %s\n", error->message);
        g_error_free(error);
        return std::nullopt;
    }
    FILE* lines = fdopen(output, "r");
    const auto stop = [&] {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        g_spawn_close_pid(pid);
        if (lines) std::fclose(lines);
    };
    // Its port, then its login.
    int port = 0;
    bool loggedIn = false;
    char line[512];
    while (lines && !loggedIn && std::fgets(line, sizeof line, lines)) {
        std::sscanf(line, "Tolva is serving the web application on http://localhost:%d", &port);
        loggedIn = std::strncmp(line, "Logged in as ", 13) == 0;
    }
    if (port == 0 || !loggedIn) {
        std::fprintf(stderr, "tolva-server did not log in\n");
        stop();
        return std::nullopt;
    }
    const std::string pidText = std::to_string(pid);
    const auto sync = [&]() -> std::optional<double> {
        httplib::Client local("localhost", port);
        local.set_read_timeout(600, 0);
        auto result = local.Get("/api/sync");
        const auto size = bench::residentSize(pidText);
        if (!result || result->status != 200 || !size) return std::nullopt;
        return static_cast<double>(size->peakKiB) * 1024 / 1e6;
    };
    RealServerFigures figures;
    const auto before = bench::residentSize(pidText);
    if (before) figures.beforeMB = static_cast<double>(before->currentKiB) * 1024 / 1e6;
    const auto first = sync();
    const auto second = first ? sync() : std::nullopt;
    stop();
    if (!before || !first || !second) {
        std::fprintf(stderr, "tolva-server's sync failed\n");
        return std::nullopt;
    }
    figures.firstPeakMB = *first;
    figures.secondPeakMB = *second;
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    const std::size_t rowBytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
    if (count <= kSnapshots || rowBytes == 0) {
        std::fprintf(stderr, "usage: sync_bench [rows > %zu] [row bytes]\n", kSnapshots);
        return 2;
    }
    const auto home = bench::setUpEnvironment();
    const std::string passphrase = Config::shared().string("store_passphrase");

    // The response, the reference's records of the same rows and the
    // server's process first, while this process has no other thread.
    RemoteProcess remote;
    const bool started = startRemoteProcess(
        [&] {
            const Json items = makeFormsResponse(count, rowBytes);
            return ChildWork{items.dump(), referenceRecords(items)};
        },
        home / "reference.sqlite", passphrase, remote);
    if (!started) {
        std::fprintf(stderr, "the fake remote server did not start\n");
        return 1;
    }
    const double responseMB = static_cast<double>(remote.report.bodyBytes) / 1e6;

    if (!bench::openDefaultStore()) return 1;
    VLSharedSettings::setServerDomain("localhost:" + std::to_string(remote.report.port));

    bench::FakeRemoteClient remoteClient;
    RemoteAPIClient* client = &remoteClient.client();
    {
        bool done = false;
        bool ok = false;
        client->loginWithUsername(
            "demo", "demo", [&] { done = ok = true; }, [&](const std::string&) { done = true; });
        while (!done) g_main_context_iteration(nullptr, TRUE);
        if (!ok) {
            std::fprintf(stderr, "cannot log on to the fake remote server\n");
            return 1;
        }
    }

    TolvaServer server(0);
    TolvaServer::Services services;
    services.remoteClient = client;
    services.clientHasInternet = [] { return true; };
    services.alertPresenter = std::make_shared<test::RecordingAlertPresenter>();
    server.setServices(services);
    server.startServer();
    if (!server.serverStarted()) return 1;
    client->setLocalPort(server.port());

    std::printf(
        "GET /api/sync: %zu form rows of about %zu bytes in 4 tables, %zu snapshots; "
        "response %.1f MB; medians of %zu runs\n",
        count, rowBytes, kSnapshots, responseMB, kRuns);
    std::vector<SyncFigures> firsts;
    std::vector<SyncFigures> seconds;
    std::vector<double> referenceInserts;
    std::vector<double> referenceUpdates;
    for (std::size_t run = 0; run < kRuns; ++run) {
        if (auto round = remote.referenceRound()) {
            referenceInserts.push_back(round->insertSeconds);
            referenceUpdates.push_back(round->updateSeconds);
        }
        if (run > 0 && !replaceDefaultStore()) return 1;
        Db checkpointer(Store::defaultStorePath().string(), passphrase);
        firsts.push_back(timedSync(server.port(), checkpointer));
        seconds.push_back(timedSync(server.port(), checkpointer));
    }

    const auto rowsPerSecond = [&](double seconds) { return static_cast<double>(count) / seconds; };
    const auto reference = [](const std::vector<double>& runs) -> std::optional<double> {
        if (runs.size() != kRuns) return std::nullopt;
        return median(runs);
    };
    const auto referenceInsert = reference(referenceInserts);
    const auto referenceUpdate = reference(referenceUpdates);
    for (const auto& [label, runs, bare] :
         {std::tuple{"first sync (new rows)", &firsts, referenceInsert},
          std::tuple{"second sync (all updated)", &seconds, referenceUpdate}}) {
        std::vector<double> toReply;
        std::vector<double> settled;
        double peakMB = 0;
        double growthMB = 0;
        bool peakMeasured = true;
        for (const SyncFigures& sync : *runs) {
            if (sync.status != 200 || sync.settledSeconds == 0) continue;
            toReply.push_back(sync.seconds);
            settled.push_back(sync.settledSeconds);
            peakMeasured = peakMeasured && sync.peak.has_value();
            if (sync.peak) {
                peakMB = std::max(peakMB, sync.peak->peakMB);
                growthMB = std::max(growthMB, sync.peak->growthMB);
            }
        }
        if (settled.size() != kRuns) {
            std::printf("  %-28s failed in %zu of %zu runs\n", label, kRuns - settled.size(),
                        kRuns);
            continue;
        }
        const double replySeconds = median(toReply);
        const double settledSeconds = median(settled);
        std::printf("  %-28s %7.2f s to the reply  %9.0f rows/s (aim >= 100000: %s)\n", label,
                    replySeconds, rowsPerSecond(replySeconds),
                    met(rowsPerSecond(replySeconds) >= 100000));
        std::printf("  %-28s %7.2f s to the log copied into the file\n", "", settledSeconds);
        if (peakMeasured) {
            std::printf(
                "  %-28s peak RSS %.1f MB, +%.1f MB during the sync = %.2fx the response (aim "
                "<= 3x: %s; the largest of the runs)\n",
                "", peakMB, growthMB, peakMB / responseMB, met(peakMB <= 3 * responseMB));
        } else {
            std::printf("  %-28s peak RSS not measured (/proc/self/clear_refs refused)\n", "");
        }
        if (bare) {
            std::printf("  %-28s %7.2f s bare loop; sync / bare loop = %.2fx (aim < 1.0x: %s)\n",
                        "", *bare, settledSeconds / *bare, met(settledSeconds < *bare));
        } else {
            std::printf("  %-28s the bare loop failed\n", "");
        }
    }

    server.shutdown();
    Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    logging::flush();

    std::vector<double> realBefore;
    std::vector<double> realFirst;
    std::vector<double> realSecond;
    for (std::size_t run = 0; run < kRealServerRuns; ++run) {
        const auto figures = measureRealServer(home, remote.report.port, run);
        if (!figures) break;
        realBefore.push_back(figures->beforeMB);
        realFirst.push_back(figures->firstPeakMB);
        realSecond.push_back(figures->secondPeakMB);
    }
    const bool real = realSecond.size() == kRealServerRuns;
    if (real) {
        const double first = median(realFirst);
        const double second = median(realSecond);
        std::printf(
            "  %-28s peak RSS %.1f MB after the first sync = %.2fx the response, %.1f MB after "
            "the second = %.2fx (%.2f-%.2fx; aim <= 3x: %s; %.1f MB before; medians of %zu "
            "programs)\n",
            "the real tolva-server", first, first / responseMB, second, second / responseMB,
            *std::min_element(realSecond.begin(), realSecond.end()) / responseMB,
            *std::max_element(realSecond.begin(), realSecond.end()) / responseMB,
            met(std::max(first, second) <= 3 * responseMB), median(realBefore), kRealServerRuns);
    } else {
        std::printf("  %-28s not measured\n", "the real tolva-server");
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    const auto allSynced = [](const std::vector<SyncFigures>& runs) {
        return std::all_of(runs.begin(), runs.end(),
                           [](const SyncFigures& sync) { return sync.status == 200; });
    };
    return allSynced(firsts) && allSynced(seconds) && real ? 0 : 1;
}
