// A "form-patient" table of 10,000 rows of about 1 KB: written through the
// form-table wrapper into a fresh encrypted store (rows/s), then read over
// real HTTP as GET /api/form/patient with a plain filter, a pattern filter
// and a two-field sort (p50/p99 latency and reply size), next to the same
// table's rows read by a bare SELECT in this process, on a connection keyed
// beforehand with the server's reader settings. Then the whole table read
// without a filter, and 20-row pages of a 50,000-row table "form-big", each
// with the server process's peak resident size during one read (the reply
// is fetched by a curl child, so the client's copy does not count), next to
// the table's stored size.
// Usage: form_table_bench [rows] [row bytes] [rows of the big table]
#include <glib.h>
#include <httplib.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "Classes/Model/CacheWriters.h"
#include "Classes/Model/Sqlite.h"
#include "Classes/Model/Store.h"
#include "Classes/Networking/TolvaServer.h"
#include "Platform/Config.h"
#include "bench/BenchData.h"
#include "bench/BenchEnvironment.h"
#include "bench/BenchMemory.h"

namespace {

using namespace tolva;
using Seconds = std::chrono::duration<double>;

// The page cache of the server's read connections (the store's setting).
constexpr const char* kServerReaderCacheSize = "PRAGMA cache_size = -131072";  // KiB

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

// Seconds of a bare scan of the table's stored rows (each row's content
// read, nothing parsed) on `db`, a connection keyed beforehand, as the
// server's readers are: key derivation is in neither figure.
std::optional<double> timedBareScan(Db& db, size_t* bytes) {
    try {
        const auto start = std::chrono::steady_clock::now();
        auto scan = db.prepare(
            "SELECT content FROM cached_object WHERE cached_url = (SELECT pk FROM cached_url "
            "WHERE tablename = 'form-patient' AND type = 1)");
        size_t total = 0;
        while (scan.step()) total += scan.textView(0).size();
        *bytes = total;
        return Seconds(std::chrono::steady_clock::now() - start).count();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the bare scan failed: %s\n", e.what());
        return std::nullopt;
    }
}

// The bytes of the rows of the form table `tablename` as stored (contents
// and overlays).
double storedTableMB(const std::string& tablename) {
    const auto store = Store::defaultStore();
    const double bytes = store->read([&](Db& db) {
        auto statement = db.prepare(
            "SELECT total(length(CAST(content AS BLOB))) + "
            "total(length(CAST(unsyncedContent AS BLOB))) FROM cached_object WHERE cached_url = "
            "(SELECT pk FROM cached_url WHERE tablename = ? AND type = 1 ORDER BY pk LIMIT 1)");
        statement.bind(1, tablename);
        return statement.step() ? statement.real(0) : 0.0;
    });
    return bytes / 1e6;
}

struct ReadFigures {
    double p50 = 0;
    double p99 = 0;
    size_t replyBytes = 0;
};

std::optional<ReadFigures> timedReads(httplib::Client& client, const std::string& path, int reads) {
    std::vector<double> latencies;
    ReadFigures figures;
    for (int i = 0; i < reads; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto result = client.Get(path);
        latencies.push_back(Seconds(std::chrono::steady_clock::now() - start).count());
        if (!result || result->status != 200) {
            std::fprintf(stderr, "the read of %s failed\n", path.c_str());
            return std::nullopt;
        }
        figures.replyBytes = result->body.size();
    }
    figures.p50 = percentile(latencies, 0.5);
    figures.p99 = percentile(latencies, 0.99);
    return figures;
}

// The server process's peak resident size during one read of `path`, made
// by a curl child process that throws the reply away, and the read's time
// as curl measured it.
struct OneRead {
    bench::PeakFigures peak;
    double seconds = 0;
};

std::optional<OneRead> peakOfOneRead(int port, const std::string& path) {
    malloc_trim(0);
    const std::string command =
        "curl -s -o /dev/null -w '%{http_code} %{time_total}' "
        "'http://127.0.0.1:" +
        std::to_string(port) + path + "'";
    bool ok = false;
    double seconds = 0;
    auto figures = bench::measurePeak([&] {
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return;
        char output[64] = {};
        const size_t n = fread(output, 1, sizeof output - 1, pipe);
        int status = 0;
        ok = pclose(pipe) == 0 &&
             std::sscanf(std::string(output, n).c_str(), "%d %lf", &status, &seconds) == 2 &&
             status == 200;
    });
    if (!ok || !figures) return std::nullopt;
    return OneRead{*figures, seconds};
}

void printPeak(const char* label, const std::optional<OneRead>& read, double storedMB) {
    if (!read) {
        std::printf("  %-34s peak RSS not measured (curl or /proc/self/clear_refs missing)\n",
                    label);
        return;
    }
    std::printf(
        "  %-34s %7.1f ms, peak RSS %.1f MB, +%.1f MB during the read = %.2fx the stored "
        "%.1f MB (aim < 2x = %.1f MB)\n",
        label, read->seconds * 1e3, read->peak.peakMB, read->peak.growthMB,
        read->peak.growthMB / storedMB, storedMB, 2 * storedMB);
}

// One line: latency beside its aim.
void printRead(const char* label, const std::optional<ReadFigures>& read, const char* latencyAim) {
    if (!read) {
        std::printf("  %-34s failed\n", label);
        return;
    }
    std::printf("  %-34s p50 %7.1f ms%s  reply %.1f MB\n", label, read->p50 * 1e3, latencyAim,
                static_cast<double>(read->replyBytes) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
    const std::size_t rowBytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
    const std::size_t bigCount = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 50000;
    if (count == 0 || rowBytes == 0 || bigCount == 0) {
        std::fprintf(stderr,
                     "usage: form_table_bench [rows] [row bytes] [rows of the big table]\n");
        return 2;
    }
    const auto home = bench::setUpEnvironment();

    if (!bench::openDefaultStore()) return 1;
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

    {
        Json tables = Json::object();
        tables["big"] = bench::makePatientRows(bigCount, rowBytes, 7);
        const auto seconds = timedWrite(std::move(tables));
        if (!seconds) return 1;
        std::printf("form-big: %zu rows written in %.3f s\n", bigCount, *seconds);
    }
    malloc_trim(0);
    const double patientMB = storedTableMB("form-patient");
    const double bigMB = storedTableMB("form-big");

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
    printPeak("  one read (curl)", peakOfOneRead(server.port(), path), patientMB);
    std::printf(
        "  whole table, pages; \"cold\": the first read of the table (the store's page "
        "cache holds none of it), \"warm\": after ten reads:\n");
    const std::string whole = "/api/form/patient";
    (void)timedReads(client, whole, 1);
    printRead("GET /api/form/patient", timedReads(client, whole, 10), "");
    printPeak("  warm read (curl)", peakOfOneRead(server.port(), whole), patientMB);
    char aim[64];
    bool cold = true;
    for (const char* page : {"/api/form/big?start=1000&end=1020",
                             "/api/form/big?sort=last_name&sort=dob&start=1000&end=1020"}) {
        std::printf("  GET %s\n", page);
        if (cold) printPeak("  cold read (curl)", peakOfOneRead(server.port(), page), bigMB);
        cold = false;
        (void)timedReads(client, page, 1);
        const auto pageRead = timedReads(client, page, 10);
        std::snprintf(aim, sizeof aim, " (aim < 250 ms%s)",
                      pageRead && pageRead->p50 < 0.25 ? ", met" : "");
        printRead("  warm reads", pageRead, aim);
        printPeak("  warm read (curl)", peakOfOneRead(server.port(), page), bigMB);
    }
    server.stopServer();

    // The reference: a read-only connection with the page cache of the
    // server's readers, keyed once; the first of its scans fills the cache,
    // as the server's first reads filled its reader's.
    std::vector<double> scans;
    size_t scanBytes = 0;
    try {
        Db reader(Store::defaultStorePath().string(), Config::shared().string("store_passphrase"),
                  true);
        reader.exec(kServerReaderCacheSize);
        (void)timedBareScan(reader, &scanBytes);
        for (int i = 0; i < kReads; ++i) {
            if (auto seconds = timedBareScan(reader, &scanBytes)) scans.push_back(*seconds);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the store did not open for the bare scan: %s\n", e.what());
    }
    if (scans.empty()) {
        std::printf("  %-26s did not run\n", "bare scan");
    } else {
        const double scan = percentile(scans, 0.5);
        std::printf(
            "  %-26s p50 %7.1f ms  (%.1f MB of rows read; in process, keyed beforehand, "
            "%d scans)\n",
            "bare SELECT content", scan * 1e3, static_cast<double>(scanBytes) / 1e6, kReads);
        const double ratio = percentile(latencies, 0.5) / scan;
        std::printf("  filtered, sorted read / bare scan: %.2fx (aim <= 1.0x%s)\n", ratio,
                    ratio <= 1.0 ? ", met" : "");
    }

    Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    logging::flush();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return 0;
}
