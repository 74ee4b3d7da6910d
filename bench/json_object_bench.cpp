// Reading JSON: one object of 10,000 / 40,000 / 80,000 keys (a row as wide as
// a hostile or broken sync could send), and 10,000 ordinary rows of about
// 1 KB, each read with the program's reader (parseJson into tolva::Json)
// and with nlohmann::ordered_json, whose object type searches its keys one
// by one, in the same run. Best of a few runs, in seconds.
// Usage: json_object_bench [width ...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Platform/Json.h"
#include "bench/BenchData.h"

namespace {

using namespace tolva;
using Seconds = std::chrono::duration<double>;

std::string wideObject(std::size_t width) {
    std::string text = "{";
    for (std::size_t i = 0; i < width; ++i) {
        if (i) text += ',';
        text += "\"field_" + std::to_string(i) + "\":" + std::to_string(i);
    }
    return text + "}";
}

// Best wall time of `runs` calls of `read`; `size` is what the read gave,
// to check both readers read the same.
template <class Read>
double bestOf(int runs, Read read, std::size_t& size) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        size = read();
        const Seconds elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count());
    }
    return best;
}

void compare(const char* what, const std::string& text, int runs, int referenceRuns) {
    std::size_t ours = 0, reference = 0;
    const double oursSeconds = bestOf(
        runs, [&] { return parseJson(text).size(); }, ours);
    const double referenceSeconds = bestOf(
        referenceRuns, [&] { return nlohmann::ordered_json::parse(text, nullptr, false).size(); },
        reference);
    std::printf("%-26s %10.4f s %12.4f s %9.1fx%s\n", what, oursSeconds, referenceSeconds,
                referenceSeconds / oursSeconds, ours == reference ? "" : "  (sizes differ!)");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> widths;
    for (int i = 1; i < argc; ++i) widths.push_back(std::strtoul(argv[i], nullptr, 10));
    if (widths.empty()) widths = {10000, 40000, 80000};

    std::printf("%-26s %12s %14s %10s\n", "read", "tolva::Json", "ordered_json", "speed-up");
    for (const std::size_t width : widths) {
        const std::string label = "one object, " + std::to_string(width) + " keys";
        // The quadratic reader takes seconds on the wide ones: run it once.
        compare(label.c_str(), wideObject(width), 5, width > 20000 ? 1 : 3);
    }

    const Json rows = bench::makePatientRows(10000);
    const std::string rowsText = rows.dump();
    const std::size_t keys = rows.empty() ? 0 : rows[0].size();
    const std::string label = "10000 rows, " + std::to_string(keys) + " keys each";
    compare(label.c_str(), rowsText, 5, 5);

    // Row by row, as the cache reader reads stored rows.
    std::vector<std::string> rowTexts;
    for (const auto& row : rows) rowTexts.push_back(row.dump());
    std::size_t ours = 0, reference = 0;
    const double oursSeconds = bestOf(
        5,
        [&] {
            std::size_t total = 0;
            for (const auto& text : rowTexts) total += parseJson(text).size();
            return total;
        },
        ours);
    const double referenceSeconds = bestOf(
        5,
        [&] {
            std::size_t total = 0;
            for (const auto& text : rowTexts)
                total += nlohmann::ordered_json::parse(text, nullptr, false).size();
            return total;
        },
        reference);
    std::printf("%-26s %10.4f s %12.4f s %9.1fx%s\n", "10000 rows, one by one", oursSeconds,
                referenceSeconds, referenceSeconds / oursSeconds,
                ours == reference ? "" : "  (sizes differ!)");
    return 0;
}
