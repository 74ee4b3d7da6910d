// A "form-patient" table of 10,000 rows of about 1 KB: written through the
// form-table wrapper into a fresh encrypted store (rows/s), then read over
// real HTTP as GET /api/form/patient with a plain filter, a pattern filter
// and a two-field sort (p50/p99 latency and reply size), next to the same
// table's contents read by the sqlcipher tool with a bare SELECT.
// Usage: form_table_bench [rows] [row bytes]
#include <glib.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "Classes/Model/CacheWriters.h"
#include "Classes/Model/Store.h"
#include "Classes/Networking/TolvaServer.h"
#include "Platform/Config.h"
#include "bench/BenchData.h"
#include "bench/BenchEnvironment.h"

namespace {

using namespace tolva;
using Seconds = std::chrono::duration<double>;

// Runs one wrapper write and the main loop until its completion; returns the
// seconds from the call to the completion, or none when the save failed.
std::optional<double> timedWrite(Json tables) {
    bool done = false;
    bool success = false;
    std::optional<Error> failure;
    const auto start = std::chrono::steady_clock::now();
    cacheFormTablesWithData(std::move(tables), "api/form", false, false,
                            [&](bool ok, std::optional<Error> error, SyncPartCode) {
                                done = true;
                                success = ok;
                                failure = std::move(error);
                            });
    while (!done) g_main_context_iteration(nullptr, TRUE);
    const Seconds elapsed = std::chrono::steady_clock::now() - start;
    if (!success) {
        std::fprintf(stderr, "the save failed: %s\n",
                     failure ? failure->toString().c_str() : "nothing changed");
        return std::nullopt;
    }
    return elapsed.count();
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// Wall time of the sqlcipher tool keying the store and selecting every
// stored row of the table (process start and key derivation included).
std::optional<double> timedBareScan(const std::string& passphrase, size_t* bytes) {
    const std::string sql =
        "PRAGMA key='" + passphrase +
        "'; SELECT content FROM cached_object WHERE cached_url = (SELECT pk FROM cached_url "
        "WHERE tablename = 'form-patient' AND type = 1);";
    const std::string command =
        "printf '%s\\n' \"" + sql + "\" | sqlcipher '" + Store::defaultStorePath().string() + "'";
    const auto start = std::chrono::steady_clock::now();
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    char buffer[65536];
    size_t total = 0;
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) total += n;
    if (pclose(pipe) != 0) return std::nullopt;
    *bytes = total;
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
    const std::size_t rowBytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
    if (count == 0 || rowBytes == 0) {
        std::fprintf(stderr, "usage: form_table_bench [rows] [row bytes]\n");
        return 2;
    }
    const auto home = bench::setUpEnvironment();

    Store::setupEncryptedAutoMigratingCoreDataStack();
    if (!Store::defaultStore()) {
        std::fprintf(stderr, "the store did not open\n");
        return 1;
    }
    const Json rows = bench::makePatientRows(count, rowBytes);
    std::printf("form-patient: %zu rows of about %zu bytes (%.1f MB of JSON)\n", count, rowBytes,
                static_cast<double>(rows.dump().size()) / 1e6);
    for (const char* pass : {"write, new table", "write, over stored"}) {
        Json tables = Json::object();
        tables["patient"] = rows;
        const auto seconds = timedWrite(std::move(tables));
        if (!seconds) return 1;
        std::printf("  %-26s %8.3f s  %10.0f rows/s\n", pass, *seconds,
                    static_cast<double>(count) / *seconds);
    }

    TolvaServer server(0);
    server.startServer();
    if (!server.serverStarted()) return 1;
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(60, 0);
    const char* path =
        "/api/form/patient?filter=first_name:Ann&filter=last_name:sm.th*&sort=last_name&sort=dob";
    constexpr int kReads = 30;
    std::vector<double> latencies;
    size_t replyBytes = 0;
    for (int i = 0; i < kReads; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto result = client.Get(path);
        latencies.push_back(Seconds(std::chrono::steady_clock::now() - start).count());
        if (!result || result->status != 200) {
            std::fprintf(stderr, "the read failed\n");
            return 1;
        }
        replyBytes = result->body.size();
    }
    std::printf("  GET %s\n", path);
    std::printf("  %-26s p50 %7.1f ms  p99 %7.1f ms  reply %.1f KB (%d reads)\n", "read over HTTP",
                percentile(latencies, 0.5) * 1e3, percentile(latencies, 0.99) * 1e3,
                static_cast<double>(replyBytes) / 1e3, kReads);
    server.stopServer();

    std::vector<double> scans;
    size_t scanBytes = 0;
    for (int i = 0; i < 5; ++i) {
        if (auto seconds = timedBareScan(Config::shared().string("store_passphrase"), &scanBytes)) {
            scans.push_back(*seconds);
        }
    }
    if (scans.empty()) {
        std::printf("  %-26s sqlcipher tool did not run\n", "bare scan");
    } else {
        const double scan = percentile(scans, 0.5);
        std::printf("  %-26s p50 %7.1f ms  (%.1f MB out; key derivation and process start "
                    "included)\n",
                    "sqlcipher SELECT content", scan * 1e3, static_cast<double>(scanBytes) / 1e6);
        std::printf("  read / bare scan: %.2fx\n", percentile(latencies, 0.5) / scan);
    }

    Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    logging::flush();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return 0;
}
