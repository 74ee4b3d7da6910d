/*
 * Draws and animates a circular progress gauge. setProgress stores the target and either sets the
 * drawn value at once or runs an Animation that moves it there, queuing a redraw at each step;
 * draw() only ever reads the drawn value. fadeOut runs a second Animation on the widget's opacity,
 * and calls made while it runs only add their callbacks, which all run together when it ends. The
 * destructor drops both animations before detaching the draw function.
 */
#include "Platform/UI/ProgressCircle.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace tolva::ui {

namespace {
constexpr double kTrackGrey = 0.85;
constexpr double kRingWidth = 14;
}  // namespace

ProgressCircle::ProgressCircle() : area_(gtk_drawing_area_new()) {
    // Sinks the floating reference, so this object holds the one reference it drops in the
    // destructor; a parent adds its own.
    g_object_ref_sink(area_);
    gtk_widget_set_size_request(area_, kProgressCircleSize, kProgressCircleSize);
    gtk_drawing_area_set_content_width(GTK_DRAWING_AREA(area_), kProgressCircleSize);
    gtk_drawing_area_set_content_height(GTK_DRAWING_AREA(area_), kProgressCircleSize);
    gtk_widget_set_halign(area_, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(area_, GTK_ALIGN_CENTER);
    // Clicks pass through the circle to whatever lies below it.
    gtk_widget_set_can_target(area_, FALSE);
    gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(area_), &ProgressCircle::draw, this, nullptr);
}

ProgressCircle::~ProgressCircle() {
    progressAnimation_.reset();
    fade_.reset();
    // The widget may outlive this object in a parent: it must not draw with it.
    gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(area_), nullptr, nullptr, nullptr);
    g_object_unref(area_);
}

void ProgressCircle::setProgress(double progress, bool animated) {
    if (std::isnan(progress)) progress = 0;
    target_ = std::clamp(progress, 0.0, 1.0);
    // Drops a running change, so an interrupted animation restarts from the value drawn at that
    // moment.
    progressAnimation_.reset();
    if (!animated) {
        shown_ = target_;
        gtk_widget_queue_draw(area_);
        return;
    }
    const double from = shown_;
    const double to = target_;
    progressAnimation_ = std::make_unique<Animation>(
        kProgressAnimationSeconds,
        [this, from, to](double fraction) {
            // From 0.2 to 0.6 at eased fraction 0.5, this draws 0.4.
            shown_ = from + (to - from) * fraction;
            gtk_widget_queue_draw(area_);
        },
        nullptr);
}

void ProgressCircle::fadeOut(double seconds, std::function<void(bool finished)> done) {
    if (done) fadeDone_.push_back(std::move(done));
    // A running fade is joined: its callback is already queued, and no second animation starts.
    if (fading()) return;
    // The fade starts from the present opacity: from 0.8, fraction 0.5 gives 0.4.
    const double from = gtk_widget_get_opacity(area_);
    fade_ = std::make_unique<Animation>(
        seconds,
        [this, from](double fraction) { gtk_widget_set_opacity(area_, from * (1 - fraction)); },
        [this](bool finished) {
            // The callbacks may destroy this circle: nothing touches it after.
            auto callbacks = std::move(fadeDone_);
            // A moved-from vector is valid but of unspecified contents, so this guarantees it is
            // empty.
            fadeDone_.clear();
            for (auto& callback : callbacks) callback(finished);
        });
}

void ProgressCircle::draw(GtkDrawingArea*, cairo_t* cr, int width, int height, gpointer data) {
    const auto* self = static_cast<const ProgressCircle*>(data);
    const double cx = width / 2.0;
    const double cy = height / 2.0;
    // At 250 × 250 this is 125 − 7 − 1 = 117, which keeps the 14-wide stroke inside the area with
    // a 1 px margin.
    const double radius = std::min(width, height) / 2.0 - kRingWidth / 2.0 - 1;
    if (radius <= 0) return;

    cairo_set_line_width(cr, kRingWidth);
    cairo_set_source_rgb(cr, kTrackGrey, kTrackGrey, kTrackGrey);
    cairo_arc(cr, cx, cy, radius, 0, 2 * M_PI);
    cairo_stroke(cr);

    const double progress = self->shown_;
    if (progress > 0) {
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_set_source_rgb(cr, kOverlayRed, kOverlayGreen, kOverlayBlue);
        // The arc starts at twelve o'clock and runs clockwise, since cairo's y axis points down;
        // progress 0.25 ends it at three o'clock.
        const double start = -M_PI / 2;
        cairo_arc(cr, cx, cy, radius, start, start + progress * 2 * M_PI);
        cairo_stroke(cr);
    }

    // The hint: the percentage, white on a disc of the overlay colour.
    const double discRadius = radius * 0.45;
    cairo_set_source_rgb(cr, kOverlayRed, kOverlayGreen, kOverlayBlue);
    cairo_arc(cr, cx, cy, discRadius, 0, 2 * M_PI);
    cairo_fill(cr);
    // Rounds half away from zero: progress 0.125 shows "13%".
    const std::string text = std::to_string(static_cast<int>(std::lround(progress * 100))) + "%";
    cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, discRadius * 0.6);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, text.c_str(), &extents);
    cairo_set_source_rgb(cr, 1, 1, 1);
    // Centres the text's ink box by subtracting half its extents and its bearings.
    cairo_move_to(cr, cx - extents.width / 2 - extents.x_bearing,
                  cy - extents.height / 2 - extents.y_bearing);
    cairo_show_text(cr, text.c_str());
}

}  // namespace tolva::ui
