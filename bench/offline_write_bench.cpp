// Offline writes: PUTs of single rows into a cached 10,000-row form table,
// one at a time over real HTTP on loopback, each answered only once the
// store has committed it. Beside them, in the same run, the two parts of the
// save measured in-process: the bare queue write alone, and the queue write
// with the merge into the form table.
#include <glib.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Classes/Helpers/JSONHelpers.h"
#include "Classes/Model/CacheWriters.h"
#include "Classes/Model/CachedPost.h"
#include "Classes/Model/Store.h"
#include "Classes/Networking/TolvaServer.h"
#include "bench/BenchEnvironment.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRows = 10000;
constexpr int kWrites = 2000;
constexpr int kSaves = 1000;

std::string rowBody(int id, int round) {
    return R"({"id":)" + std::to_string(id) + R"(,"first_name":"Ann)" + std::to_string(round) +
           R"(","last_name":"Smith","dob":"1970-01-01","mrn":"MRN)" + std::to_string(id) +
           R"(","archived":false,"deleted":false})";
}

struct Figures {
    double p50 = 0;
    double p99 = 0;
    double mean = 0;
};

Figures figuresOf(std::vector<double> ms) {
    Figures f;
    if (ms.empty()) return f;
    std::sort(ms.begin(), ms.end());
    f.p50 = ms[ms.size() / 2];
    f.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    double total = 0;
    for (double m : ms) total += m;
    f.mean = total / static_cast<double>(ms.size());
    return f;
}

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
    const auto home = tolva::bench::setUpEnvironment();
    auto store = tolva::bench::openDefaultStore();
    if (!store) return 1;

    // The cached table "patient" with 10,000 server rows.
    tolva::Json rows = tolva::Json::array();
    for (int id = 1; id <= kRows; ++id) rows.push_back(tolva::parseJson(rowBody(id, 0)));
    std::optional<tolva::Error> error;
    store->blockingSave(
        [&](tolva::Db& db) {
            tolva::cacheFormTablesWithData(tolva::Json{{"patient", rows}}, "api/form", false,
                                           false, std::nullopt, std::nullopt, false, std::nullopt,
                                           db);
        },
        &error);
    if (error) {
        std::fprintf(stderr, "filling the table failed: %s\n", error->toString().c_str());
        return 1;
    }

    // In-process: the queue write alone, and with the merge (what one
    // offline write commits), each in a blocking save of its own.
    std::vector<double> bare;
    std::vector<double> merged;
    for (int i = 0; i < kSaves; ++i) {
        const int id = 1 + (i * 7919) % kRows;
        const std::string body = rowBody(id, 1);
        const std::string key = std::to_string(id);
        auto queueWrite = [&](tolva::Db& db) {
            auto queued = tolva::CachedPost::fetchByTableAndId(db, "form-bench", key);
            tolva::CachedPost post = queued.empty() ? tolva::CachedPost{} : queued.back();
            post.tablename = "form-bench";
            post.id = key;
            post.url = "http://localhost:36869/api/form/patient/" + key;
            post.headers = "{}";
            post.content = body;
            tolva::CachedPost::save(db, post);
        };
        auto start = Clock::now();
        store->blockingSave(queueWrite);
        bare.push_back(millisecondsSince(start));

        start = Clock::now();
        store->blockingSave([&](tolva::Db& db) {
            queueWrite(db);
            tolva::cacheFormTablesWithData(
                tolva::Json{{"patient", tolva::Json::object()}}, "api/form", false, false,
                tolva::JSONString(tolva::parseJson(body)), key, false, std::nullopt, db);
        });
        merged.push_back(millisecondsSince(start));
    }
    store->blockingSave([](tolva::Db& db) { db.exec("DELETE FROM cached_post"); });

    tolva::TolvaServer server(0);
    tolva::TolvaServer::Services services;
    services.clientHasInternet = [] { return false; };
    services.username = [] { return std::optional<std::string>("bench"); };
    server.setServices(services);
    server.startServer();
    if (!server.serverStarted()) return 1;
    const int port = server.port();

    // The client writes from its own thread; the main thread runs the main
    // queue, where the saves' completions reply.
    std::vector<double> latencies;
    latencies.reserve(kWrites);
    std::atomic<bool> done{false};
    int failures = 0;
    double seconds = 0;
    std::thread writer([&] {
        httplib::Client client("127.0.0.1", port);
        client.set_keep_alive(true);
        // Headers and body go out in two writes; without this the body waits
        // for the server's delayed ACK.
        client.set_tcp_nodelay(true);
        const httplib::Headers headers{{"Host", "localhost:" + std::to_string(port)}};
        const auto all = Clock::now();
        for (int i = 0; i < kWrites; ++i) {
            const int id = 1 + (i * 7919) % kRows;
            const std::string target = "/api/form/patient/" + std::to_string(id);
            const auto start = Clock::now();
            auto result = client.Put(target.c_str(), headers, rowBody(id, 2), "application/json");
            latencies.push_back(millisecondsSince(start));
            if (!result || result->status != 200) ++failures;
        }
        seconds = millisecondsSince(all) / 1000;
        done = true;
        g_main_context_wakeup(nullptr);
    });
    while (!done) g_main_context_iteration(nullptr, TRUE);
    writer.join();

    const Figures put = figuresOf(latencies);
    const Figures bareSave = figuresOf(bare);
    const Figures mergedSave = figuresOf(merged);
    std::printf("Offline PUTs of one row into a cached %d-row form table, one at a time\n", kRows);
    std::printf("  %d PUTs: p50 %.3f ms, p99 %.3f ms, %.0f writes/s, %d failed\n", kWrites,
                put.p50, put.p99, kWrites / seconds, failures);
    std::printf("  blocking save, queue write alone:      p50 %.3f ms, p99 %.3f ms, mean %.3f ms\n",
                bareSave.p50, bareSave.p99, bareSave.mean);
    std::printf("  blocking save, queue write and merge:  p50 %.3f ms, p99 %.3f ms, mean %.3f ms\n",
                mergedSave.p50, mergedSave.p99, mergedSave.mean);
    std::printf("  merge alone (difference of the means): %.3f ms\n",
                mergedSave.mean - bareSave.mean);

    server.shutdown();
    tolva::Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return failures == 0 ? 0 : 1;
}
