#pragma once
// A process's resident size and its peak, read from /proc/<pid>/status, and
// a reset of the peak (writing "5" to /proc/<pid>/clear_refs), so that the
// peak of one piece of work can be measured in a long-running process. The
// process is this one unless another's id is given.
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

namespace tolva::bench {

struct ResidentSize {
    long currentKiB = 0;  // VmRSS
    long peakKiB = 0;     // VmHWM
};

inline std::string procFile(const std::string& pid, const char* name) {
    return "/proc/" + pid + "/" + name;
}

inline std::optional<ResidentSize> residentSize(const std::string& pid = "self") {
    std::ifstream status(procFile(pid, "status"));
    ResidentSize size;
    bool rss = false, hwm = false;
    for (std::string line; std::getline(status, line);) {
        long value = 0;
        if (std::sscanf(line.c_str(), "VmRSS: %ld kB", &value) == 1) {
            size.currentKiB = value;
            rss = true;
        } else if (std::sscanf(line.c_str(), "VmHWM: %ld kB", &value) == 1) {
            size.peakKiB = value;
            hwm = true;
        }
    }
    if (!rss || !hwm) return std::nullopt;
    return size;
}

// Sets the peak to the current resident size; false when the kernel refused.
inline bool resetPeakResidentSize(const std::string& pid = "self") {
    std::ofstream clearRefs(procFile(pid, "clear_refs"));
    clearRefs << "5";
    clearRefs.close();
    return static_cast<bool>(clearRefs);
}

// What one piece of work added to the resident size at its peak, and the
// peak itself, in MB.
struct PeakFigures {
    double peakMB = 0;
    double growthMB = 0;
};

template <typename Work>
std::optional<PeakFigures> measurePeak(Work&& work) {
    const auto before = residentSize();
    if (!before || !resetPeakResidentSize()) {
        work();
        return std::nullopt;
    }
    work();
    const auto after = residentSize();
    if (!after) return std::nullopt;
    return PeakFigures{static_cast<double>(after->peakKiB) * 1024 / 1e6,
                       static_cast<double>(after->peakKiB - before->currentKiB) * 1024 / 1e6};
}

}  // namespace tolva::bench
