#pragma once
// Screenshots of a real window under the test's X server, for tests that
// want to see what the user would see.
#include <gtk/gtk.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

namespace tolva::test {

// What a screenshot holds, for "is anything drawn" checks.
struct ScreenshotSummary {
    int width = 0;
    int height = 0;
    // Distinct colours (each channel reduced to 5 bits) over the whole image.
    size_t distinctColours = 0;
    // Distinct colours inside the given region (see summarizeScreenshot).
    size_t regionDistinctColours = 0;
    // Those colours, each as its reduced channels in the image's byte order
    // (first << 10 | second << 5 | third).
    std::set<uint32_t> regionColours;
};

// Renders `window` as it is on screen now, web views included, and writes
// it as a PNG to `path` (folders are made). Returns false, with `error`
// set, when nothing could be rendered or written.
bool saveWindowScreenshot(GtkWindow* window, const std::filesystem::path& path,
                          std::string* error = nullptr);

// Reads the PNG at `path` and counts its colours; the region is x, y, width,
// height in the image's pixels (clipped to it).
ScreenshotSummary summarizeScreenshot(const std::filesystem::path& path, int x, int y, int width,
                                      int height);

// The folder the tests' pictures go to: "artefacts" next to the test program
// ("<build>/tests/artefacts").
std::filesystem::path artefactsDirectory();

}  // namespace tolva::test
