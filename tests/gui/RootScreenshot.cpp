/*
 * Saves and inspects window screenshots for GUI tests. saveWindowScreenshot snapshots the window's
 * widget tree into a render node, has the window's own renderer turn it into a texture and writes
 * that as a PNG. summarizeScreenshot loads such a PNG back, downloads its pixels and counts
 * colours over the whole image and over a clipped rectangle. The two meet only through the file on
 * disk, normally under artefactsDirectory().
 */
#include "RootScreenshot.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace tolva::test {

namespace {

// Lets every failure path report through an optional out-parameter; a null `error` drops the text.
void setError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

}  // namespace

std::filesystem::path artefactsDirectory() {
    // Next to the test program, wherever it is run from.
    std::error_code ec;
    // On Linux, /proc/self/exe names the running program; where it cannot be read, the folder
    // falls back to the working directory.
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path() / "artefacts";
    return program.parent_path() / "artefacts";
}

bool saveWindowScreenshot(GtkWindow* window, const std::filesystem::path& path,
                          std::string* error) {
    GtkWidget* widget = GTK_WIDGET(window);
    const int width = gtk_widget_get_width(widget);
    const int height = gtk_widget_get_height(widget);
    // A window that has not been allocated yet reports a size of 0, so it is refused before any
    // rendering.
    if (width <= 0 || height <= 0) {
        setError(error, "the window has no size (not shown yet?)");
        return false;
    }
    GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(window));
    if (!renderer) {
        setError(error, "the window has no renderer (not realized?)");
        return false;
    }
    // What the window draws now, its children's current frames included.
    GdkPaintable* paintable = gtk_widget_paintable_new(widget);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, GDK_SNAPSHOT(snapshot), width, height);
    // This consumes the snapshot, so it is not freed separately; the paintable is released once
    // the node exists.
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    g_object_unref(paintable);
    if (!node) {
        setError(error, "the window drew nothing");
        return false;
    }
    graphene_rect_t bounds =
        GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
    GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds);
    gsk_render_node_unref(node);
    if (!texture) {
        setError(error, "the renderer made no texture");
        return false;
    }
    std::error_code ec;
    // A failure to make the folders is not reported here; it shows up as the PNG write failing.
    std::filesystem::create_directories(path.parent_path(), ec);
    const bool saved = gdk_texture_save_to_png(texture, path.c_str());
    g_object_unref(texture);
    if (!saved) setError(error, "could not write " + path.string());
    return saved;
}

ScreenshotSummary summarizeScreenshot(const std::filesystem::path& path, int x, int y, int width,
                                      int height) {
    ScreenshotSummary summary;
    GError* gerror = nullptr;
    GdkTexture* texture = gdk_texture_new_from_filename(path.c_str(), &gerror);
    // An unreadable file gives the all-zero summary, so a caller's size check catches it.
    if (!texture) {
        if (gerror) g_error_free(gerror);
        return summary;
    }
    summary.width = gdk_texture_get_width(texture);
    summary.height = gdk_texture_get_height(texture);
    // The download writes 4 bytes per pixel, with rows packed at exactly this stride.
    const size_t stride = static_cast<size_t>(summary.width) * 4;
    std::vector<guchar> pixels(stride * static_cast<size_t>(summary.height));
    gdk_texture_download(texture, pixels.data(), stride);
    g_object_unref(texture);

    // The region is clamped to the image and is half-open: for a 100-pixel-wide image, x = -10 and
    // width = 50 give columns 0 to 39. A region wholly outside, or with a negative size, leaves
    // regionColours empty.
    const int x0 = std::clamp(x, 0, summary.width);
    const int y0 = std::clamp(y, 0, summary.height);
    const int x1 = std::clamp(x + width, 0, summary.width);
    const int y1 = std::clamp(y + height, 0, summary.height);
    std::set<uint32_t> all;
    std::set<uint32_t> region;
    for (int row = 0; row < summary.height; ++row) {
        for (int column = 0; column < summary.width; ++column) {
            const guchar* p =
                &pixels[static_cast<size_t>(row) * stride + static_cast<size_t>(column) * 4];
            // Each of the first three bytes keeps its top 5 bits and the fourth byte is ignored:
            // bytes 255, 128, 7 give 31 << 10 | 16 << 5 | 0 = 32256, so at most 32768 values
            // exist.
            const uint32_t colour =
                (uint32_t(p[0] >> 3) << 10) | (uint32_t(p[1] >> 3) << 5) | uint32_t(p[2] >> 3);
            all.insert(colour);
            if (column >= x0 && column < x1 && row >= y0 && row < y1) region.insert(colour);
        }
    }
    summary.distinctColours = all.size();
    summary.regionDistinctColours = region.size();
    summary.regionColours = std::move(region);
    return summary;
}

}  // namespace tolva::test
