// Offline writes into a form table filled as a user's is: GET /api/sync
// downloads the table from the fake remote server (HTTPS on loopback) into a
// fresh encrypted store, so the table's record holds the whole row list as
// a sync stores it, with rows of about 1 KB like a clinic's. Then PUTs of
// single rows (edits of synced rows), one at a time over one keep-alive
// connection with TCP_NODELAY, each answered once the store has committed
// it. Beside them, in the same run and store, the reference: the same store
// work written directly in SQL (the queued write inserted and the row's
// overlay set, in one save). Three rounds of each, taken in turn; a figure is
// the median of the three rounds' p50s.
//
// The table is "visit": the sync prunes the rows of "form-patient" whose
// patient the response lists no snapshot for.
// Usage: offline_write_bench [writes per round] [rows ...]  (300; 10000 100000)
#include <glib.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Classes/Model/CachedURL.h"
#include "Classes/Model/Sqlite.h"
#include "Classes/Model/Store.h"
#include "Classes/Model/VLSharedSettings.h"
#include "Classes/Networking/TolvaServer.h"
#include "bench/BenchData.h"
#include "bench/BenchEnvironment.h"
#include "bench/BenchRemote.h"
#include "support/FakeRemoteServer.h"
#include "support/TestDoubles.h"

namespace {

using namespace tolva;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;
constexpr const char* kTable = "visit";

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The forms response of a sync: one "form" item holding the table's rows.
std::string formsResponse(std::size_t rows) {
    Json item = Json::object();
    item["type"] = "form";
    item["key"] = kTable;
    item["value"] = bench::makePatientRows(rows);
    return Json::array({std::move(item)}).dump();
}

// Runs the main queue until `done`, which another thread sets.
void runMainQueueUntil(const std::atomic<bool>& done) {
    while (!done) g_main_context_iteration(nullptr, TRUE);
}

// GET /api/sync from another thread while the main queue runs; its status.
int sync(int port) {
    std::atomic<bool> done{false};
    int status = 0;
    std::thread requester([&] {
        httplib::Client local("localhost", port);
        local.set_read_timeout(600, 0);
        if (auto result = local.Get("/api/sync")) status = result->status;
        done = true;
        g_main_context_wakeup(nullptr);
    });
    runMainQueueUntil(done);
    requester.join();
    return status;
}

// The row id that write `i` edits: spread over the whole table.
std::int64_t editedID(int i, std::size_t rows) {
    return 1 + static_cast<std::int64_t>((static_cast<std::size_t>(i) * 7919) % rows);
}

// The PUT of write `i`: the edited row, about 1 KB.
std::string editBody(const Json& bodies, int i, std::size_t rows) {
    Json row = bodies[static_cast<std::size_t>(i) % bodies.size()];
    row["id"] = editedID(i, rows);
    return row.dump();
}

// One round of PUTs over one keep-alive connection; the latencies in ms.
std::vector<double> putRound(int port, int first, int writes, std::size_t rows, const Json& bodies,
                             int& failures) {
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(writes));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        httplib::Client client("127.0.0.1", port);
        client.set_keep_alive(true);
        // Headers and body go out in two writes; without this the body waits
        // for the server's delayed ACK.
        client.set_tcp_nodelay(true);
        const httplib::Headers headers{{"Host", "localhost:" + std::to_string(port)}};
        for (int i = first; i < first + writes; ++i) {
            const std::string target =
                std::string("/api/form/") + kTable + "/" + std::to_string(editedID(i, rows));
            const std::string body = editBody(bodies, i, rows);
            const auto start = Clock::now();
            auto result = client.Put(target.c_str(), headers, body, "application/json");
            latencies.push_back(millisecondsSince(start));
            if (!result || result->status != 200) ++failures;
        }
        done = true;
        g_main_context_wakeup(nullptr);
    });
    runMainQueueUntil(done);
    writer.join();
    return latencies;
}

// One round of the reference: what an offline PUT of a synced row stores,
// in a blocking save each, written directly in SQL.
std::vector<double> referenceRound(Store& store, std::int64_t table, int first, int writes,
                                   std::size_t rows, const Json& bodies, int& failures) {
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(writes));
    for (int i = first; i < first + writes; ++i) {
        const std::string id = std::to_string(editedID(i, rows));
        const std::string body = editBody(bodies, i, rows);
        const auto start = Clock::now();
        const bool saved = store.blockingSave([&](Db& db) {
            db.prepare(
                  "INSERT INTO cached_post (url, type, id, tablename, headers, content) "
                  "VALUES (?, 1, ?, 'form-reference', '{}', ?)")
                .bind(1, "http://localhost:36869/api/form/reference/" + id)
                .bind(2, id)
                .bind(3, body)
                .run();
            db.prepare(
                  "UPDATE cached_object SET unsyncedContent = ?, lastUpdated = "
                  "julianday('now') WHERE cached_url = ? AND id = ?")
                .bind(1, body)
                .bind(2, table)
                .bind(3, id)
                .run();
        });
        latencies.push_back(millisecondsSince(start));
        if (!saved) ++failures;
    }
    return latencies;
}

const char* met(bool yes) { return yes ? "met" : "missed"; }

}  // namespace

int main(int argc, char** argv) {
    const int writes = argc > 1 ? std::atoi(argv[1]) : 300;
    std::vector<std::size_t> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {10000, 100000};
    if (writes <= 0 || std::find(sizes.begin(), sizes.end(), 0u) != sizes.end()) {
        std::fprintf(stderr, "usage: offline_write_bench [writes per round] [rows ...]\n");
        return 2;
    }

    const auto home = bench::setUpEnvironment();
    auto store = bench::openDefaultStore();
    if (!store) return 1;
    test::FakeRemoteServer remote;
    if (!remote.start()) {
        std::fprintf(stderr, "the fake remote server did not start\n");
        return 1;
    }
    VLSharedSettings::setServerDomain(remote.domain());
    remote.setReply("/api/bi/dsl/", test::ScriptedReply::content(200, "{}"));

    bench::FakeRemoteClient remoteClient;
    std::atomic<bool> online{true};
    TolvaServer server(0);
    TolvaServer::Services services;
    services.remoteClient = &remoteClient.client();
    services.clientHasInternet = [&online] { return online.load(); };
    services.username = [] { return std::optional<std::string>("bench"); };
    services.alertPresenter = std::make_shared<test::RecordingAlertPresenter>();
    server.setServices(services);
    server.startServer();
    if (!server.serverStarted()) return 1;
    const int port = server.port();
    remoteClient.client().setLocalPort(port);

    // The bodies of the edits: rows of about 1 KB of their own.
    const Json bodies = bench::makePatientRows(257, 1024, 7);

    std::printf(
        "Offline PUTs of one row (about 1 KB) into a synced form table, one at a time "
        "over keep-alive; median of %d rounds of %d\n",
        kRounds, writes);
    int failures = 0;
    for (const std::size_t rows : sizes) {
        if (!store->truncateAll()) return 1;
        remote.setReply("/api/bi/sync/",
                        test::ScriptedReply::content(200, formsResponse(rows),
                                                     "application/json; charset=utf-8"));
        online = true;
        const int status = sync(port);
        online = false;
        const auto table = store->read([](Db& db) {
            return CachedURL::firstRowidByTablename(db, std::string("form-") + kTable,
                                                    kCacheKindFormTable);
        });
        if (status != 200 || !table) {
            std::fprintf(stderr, "the sync of %zu rows failed (status %d)\n", rows, status);
            return 1;
        }

        std::vector<double> putP50s;
        std::vector<double> referenceP50s;
        for (int round = 0; round < kRounds; ++round) {
            const int first = round * writes;
            putP50s.push_back(median(putRound(port, first, writes, rows, bodies, failures)));
            referenceP50s.push_back(
                median(referenceRound(*store, *table, first, writes, rows, bodies, failures)));
        }
        const double put = median(putP50s);
        const double reference = median(referenceP50s);
        const double aim = rows <= 10000 ? 2.0 : 3.0;
        std::printf("  %6zu rows: PUT p50 %.3f ms (rounds %.3f, %.3f, %.3f; aim <= %.0f ms: %s)\n",
                    rows, put, putP50s[0], putP50s[1], putP50s[2], aim, met(put <= aim));
        std::printf(
            "  %6s       reference (the same store work in SQL) p50 %.3f ms; PUT / "
            "reference %.2fx\n",
            "", reference, put / reference);
    }
    if (failures > 0) std::printf("  %d writes failed\n", failures);

    server.shutdown();
    remote.stop();
    Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return failures == 0 ? 0 : 1;
}
