// GET /api/sync of a large forms response: the fake remote server (HTTPS on
// loopback) serves "/api/bi/sync/" with `rows` rows of about 1 KB in a few
// form tables plus 1,000 patient snapshots, and "/api/bi/dsl/" with two
// small DSL tables; a real TolvaServer downloads and writes them into a
// fresh encrypted store. Printed: rows/s, the time from the request to the
// reply, the process's peak resident size during the sync and the growth
// over the size before it, and the response's size. Beside it, in the same
// run, the sqlcipher tool inserting the same rows into the same schema (same
// passphrase, default cipher settings, WAL) in one transaction. Then a
// second sync of the same response, which updates every row.
//
// The fake remote server runs in a child process forked before anything
// else starts, and makes the response there, so that the resident size
// measured is the sync's own: neither the server's copies of the body nor
// the making of it are in it.
// Usage: sync_bench [rows] [row bytes]
#include <glib.h>
#include <httplib.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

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

std::string sqlQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted.push_back(c);
        if (c == '\'') quoted.push_back('\'');
    }
    quoted.push_back('\'');
    return quoted;
}

// The SQL that the tool runs: the store's schema, then every table, snapshot
// and row of the response inserted in one transaction, each as the sync
// stores it (a new table's record holds its whole list of rows).
bool writeToolScript(const std::filesystem::path& file, const Json& items,
                     const std::string& passphrase) {
    std::ofstream out(file);
    out << "PRAGMA key=" << sqlQuoted(passphrase) << ";\n"
        << "PRAGMA journal_mode=WAL;\nPRAGMA foreign_keys=ON;\n"
        << "CREATE TABLE cached_url (pk INTEGER PRIMARY KEY AUTOINCREMENT, tablename TEXT NOT "
           "NULL DEFAULT '', path TEXT NOT NULL DEFAULT '', content TEXT NOT NULL DEFAULT '', "
           "lastCalled REAL, type INTEGER NOT NULL DEFAULT 0);\n"
        << "CREATE INDEX cached_url_tablename_type ON cached_url (tablename, type);\n"
        << "CREATE TABLE cached_object (pk INTEGER PRIMARY KEY AUTOINCREMENT, cached_url "
           "INTEGER NOT NULL REFERENCES cached_url (pk) ON DELETE CASCADE, id TEXT, auto_name "
           "TEXT, content TEXT NOT NULL DEFAULT '', unsyncedContent TEXT, lastUpdated REAL, "
           "medication INTEGER NOT NULL DEFAULT 0);\n"
        << "CREATE INDEX cached_object_url_id ON cached_object (cached_url, id);\n"
        << "CREATE INDEX cached_object_id ON cached_object (id);\n"
        << "BEGIN;\n";
    std::size_t snapshot = 0;
    for (const Json& item : items) {
        if (item["type"] == "snapshot") {
            out << "INSERT INTO cached_url (tablename, path, content, lastCalled, type) VALUES ("
                << sqlQuoted("http://localhost:36869/api/snapshot/patient/" +
                             std::to_string(++snapshot) + "/")
                << ", '/api/snapshot/patient/', " << sqlQuoted(item["value"].dump())
                << ", julianday('now'), 2);\n";
            continue;
        }
        const std::string key = item["key"].get<std::string>();
        out << "INSERT INTO cached_url (tablename, path, content, lastCalled, type) VALUES ("
            << sqlQuoted("form-" + key) << ", " << sqlQuoted("api/form/" + key) << ", "
            << sqlQuoted(item["value"].dump()) << ", julianday('now'), 1);\n";
        for (const Json& row : item["value"]) {
            out << "INSERT INTO cached_object (cached_url, id, auto_name, content, lastUpdated) "
                   "VALUES ((SELECT pk FROM cached_url WHERE tablename = "
                << sqlQuoted("form-" + key) << " AND type = 1), "
                << sqlQuoted(std::to_string(row["id"].get<std::int64_t>())) << ", "
                << sqlQuoted(row["auto_name"].get<std::string>()) << ", "
                << sqlQuoted(row.dump()) << ", julianday('now'));\n";
        }
    }
    out << "COMMIT;\n";
    return static_cast<bool>(out);
}

// Seconds of the sqlcipher tool running the script (process start and key
// derivation included); none when it failed.
std::optional<double> timedTool(const std::filesystem::path& database,
                                const std::filesystem::path& script) {
    const std::string command = "sqlcipher '" + database.string() + "' < '" + script.string() +
                                "' > /dev/null 2>&1";
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) return std::nullopt;
    return Seconds(Clock::now() - start).count();
}

struct SyncFigures {
    double seconds = 0;
    int status = 0;
    std::optional<bench::PeakFigures> peak;
};

// One GET /api/sync from another thread while the main thread runs the
// main queue, where the downloads' and saves' completions run.
SyncFigures timedSync(int port) {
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
            done = true;
            g_main_context_wakeup(nullptr);
        });
        while (!done) g_main_context_iteration(nullptr, TRUE);
        requester.join();
    });
    return figures;
}

const char* met(bool yes) { return yes ? "met" : "missed"; }

// The fake remote server in a child process, serving the response made by
// `makeBody` at "/api/bi/sync/". The child ends when the parent closes the
// pipe (or dies).
struct RemoteProcess {
    pid_t pid = -1;
    int keepAlive = -1;  // the parent's end; closing it stops the child
    // What the child reports once it serves.
    struct Report {
        int port = 0;
        std::size_t bodyBytes = 0;
    } report;

    ~RemoteProcess() {
        if (keepAlive >= 0) close(keepAlive);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
};

// Forks while the parent has no thread. The response is made in the child,
// so that the parent's heap never held it: the parent then starts the sync
// as the program would, without megabytes of freed memory at hand. Returns
// false when the child did not report a port.
bool startRemoteProcess(const std::function<std::string()>& makeBody, RemoteProcess& process) {
    int reportPipe[2];
    int alivePipe[2];
    if (pipe(reportPipe) != 0 || pipe(alivePipe) != 0) return false;
    process.pid = fork();
    if (process.pid < 0) return false;
    if (process.pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        close(reportPipe[0]);
        close(alivePipe[1]);
        RemoteProcess::Report report;
        {
            std::string body = makeBody();
            report.bodyBytes = body.size();
            test::FakeRemoteServer remote;
            if (!body.empty() && remote.start()) {
                // With a parameter in the type the fake server sends the body
                // as it is: compressing 100 MB with brotli would be the
                // remote server's cost, not the sync's.
                remote.setReply("/api/bi/sync/",
                                test::ScriptedReply::content(200, std::move(body),
                                                             "application/json; charset=utf-8"));
                remote.setReply("/api/bi/dsl/",
                                test::ScriptedReply::content(
                                    200, R"({"wards":[{"id":1,"name":"A"}],"drugs":[{"id":1,"name":"B"}]})"));
                report.port = remote.port();
            }
            if (write(reportPipe[1], &report, sizeof report) != sizeof report) report.port = 0;
            close(reportPipe[1]);
            char byte;
            while (report.port != 0 && read(alivePipe[0], &byte, 1) > 0) {
            }
            remote.stop();
        }
        _exit(0);
    }
    close(reportPipe[1]);
    close(alivePipe[0]);
    process.keepAlive = alivePipe[1];
    const bool reported = read(reportPipe[0], &process.report, sizeof process.report) ==
                          static_cast<ssize_t>(sizeof process.report);
    close(reportPipe[0]);
    return reported && process.report.port != 0;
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

    // The response, the tool's script of the same rows and the server's
    // process first, while this process has no other thread.
    const auto script = home / "bulk-insert.sql";
    RemoteProcess remote;
    const bool started = startRemoteProcess(
        [&]() -> std::string {
            const Json items = makeFormsResponse(count, rowBytes);
            if (!writeToolScript(script, items, passphrase)) {
                std::fprintf(stderr, "cannot write the tool's script\n");
                return {};
            }
            return items.dump();
        },
        remote);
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

    std::printf("GET /api/sync: %zu form rows of about %zu bytes in 4 tables, %zu snapshots; "
                "response %.1f MB\n",
                count, rowBytes, kSnapshots, responseMB);
    const auto first = timedSync(server.port());
    const auto second = timedSync(server.port());
    const auto tool = timedTool(home / "tool.db", script);

    const auto rowsPerSecond = [&](double seconds) { return static_cast<double>(count) / seconds; };
    for (const auto& [label, sync] : {std::pair{"first sync (new rows)", first},
                                      std::pair{"second sync (all updated)", second}}) {
        if (sync.status != 200) {
            std::printf("  %-28s failed (status %d)\n", label, sync.status);
            continue;
        }
        std::printf("  %-28s %7.2f s to the reply  %9.0f rows/s (aim >= 100000: %s)\n", label,
                    sync.seconds, rowsPerSecond(sync.seconds),
                    met(rowsPerSecond(sync.seconds) >= 100000));
        if (sync.peak) {
            std::printf(
                "  %-28s peak RSS %.1f MB, +%.1f MB during the sync = %.2fx the response (aim "
                "<= 3x: %s)\n",
                "", sync.peak->peakMB, sync.peak->growthMB, sync.peak->peakMB / responseMB,
                met(sync.peak->peakMB <= 3 * responseMB));
        } else {
            std::printf("  %-28s peak RSS not measured (/proc/self/clear_refs refused)\n", "");
        }
        if (tool) {
            std::printf("  %-28s sync / tool = %.2fx (aim < 1.0x: %s)\n", "",
                        sync.seconds / *tool, met(sync.seconds < *tool));
        }
    }
    if (tool) {
        std::printf("  %-28s %7.2f s  %9.0f rows/s (one transaction; process start and key "
                    "derivation included)\n",
                    "sqlcipher tool bulk insert", *tool, rowsPerSecond(*tool));
    } else {
        std::printf("  %-28s did not run\n", "sqlcipher tool bulk insert");
    }

    server.shutdown();
    Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    logging::flush();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return first.status == 200 && second.status == 200 ? 0 : 1;
}
