#pragma once
// Shared set-up of the benchmark programs: a temporary home (XDG folders),
// the source tree's resources as the bundle, quiet logging, and wrk runs
// against a local URL with their figures read back.
#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "Classes/Model/Store.h"
#include "Platform/Dispatch.h"
#include "Platform/Logging.h"
#include "tests/support/TemporaryHome.h"

namespace tolva::bench {

inline std::filesystem::path setUpEnvironment() {
    const std::filesystem::path home = test::useTemporaryHome("tolva-bench");
    Dispatch::markMainThread();
    logging::Options options;
    options.console = false;
    options.systemLog = false;
    options.file = false;
    logging::setUp(options);
    logging::logger()->set_level(spdlog::level::err);
    return home;
}

// Sets the default store up in the temporary home; none (with a line on
// stderr) when it does not open.
inline std::shared_ptr<Store> openDefaultStore() {
    Store::setupEncryptedAutoMigratingCoreDataStack();
    auto store = Store::defaultStore();
    if (!store) std::fprintf(stderr, "the store did not open\n");
    return store;
}

struct WrkFigures {
    double requestsPerSecond = 0;
    std::string p50;
    std::string p99;
    std::string transferPerSecond;
};

// Runs wrk with latency figures against url; none when wrk is missing or failed.
inline std::optional<WrkFigures> runWrk(const std::string& url, int seconds = 5,
                                        int connections = 4, int threads = 2) {
    const std::string command = "wrk -t" + std::to_string(threads) + " -c" +
                                std::to_string(connections) + " -d" + std::to_string(seconds) +
                                "s --latency '" + url + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string output;
    std::array<char, 4096> buffer{};
    while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
    if (pclose(pipe) != 0) {
        std::fprintf(stderr, "wrk failed:\n%s\n", output.c_str());
        return std::nullopt;
    }
    WrkFigures figures;
    std::smatch m;
    if (std::regex_search(output, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
        figures.requestsPerSecond = std::stod(m[1]);
    }
    if (std::regex_search(output, m, std::regex(R"(\n\s+50%\s+(\S+))"))) figures.p50 = m[1];
    if (std::regex_search(output, m, std::regex(R"(\n\s+99%\s+(\S+))"))) figures.p99 = m[1];
    if (std::regex_search(output, m, std::regex(R"(Transfer/sec:\s+(\S+))"))) {
        figures.transferPerSecond = m[1];
    }
    return figures;
}

inline void printWrk(const char* label, const std::optional<WrkFigures>& figures) {
    if (!figures) {
        std::printf("%-28s wrk did not run\n", label);
        return;
    }
    std::printf("%-28s %10.0f req/s   p50 %-9s p99 %-9s (%s/s)\n", label,
                figures->requestsPerSecond, figures->p50.c_str(), figures->p99.c_str(),
                figures->transferPerSecond.c_str());
}

}  // namespace tolva::bench
