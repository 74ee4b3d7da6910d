#include "Platform/UI/ActivityOverlay.h"

#include <algorithm>

namespace tolva::ui {

namespace {

// The view's cover is found through this key on the view; the cover's state
// lives on the cover itself and is freed with it.
constexpr const char* kCoverKey = "tolva-activity-overlay-cover";
constexpr const char* kStateKey = "tolva-activity-overlay-state";
// Marks a display whose style provider is installed.
constexpr const char* kStyleKey = "tolva-activity-overlay-style";

// The cover dims the screen; the panel on it is opaque, so that its text
// reads the same over whatever lies below (a logo, a form).
constexpr const char* kStyle =
    ".tolva-activity-overlay { background-color: rgba(0, 0, 0, 0.45); }\n"
    ".tolva-activity-panel { background-color: rgb(28, 28, 30); border-radius: 12px;"
    " padding: 24px 36px; color: white; }\n"
    ".tolva-activity-panel label { color: white; font-weight: bold; }\n";

struct CoverState {
    GtkWidget* cover = nullptr;  // not owned: the state is data of the cover
    GtkWidget* spinner = nullptr;
    GtkWidget* label = nullptr;
    bool shown = false;
    guint tickId = 0;
    double fromOpacity = 0;
    double toOpacity = 0;
    gint64 startTime = 0;  // frame time of the fade's first tick; 0 until then
};

void installStyleOnce(GtkWidget* widget) {
    GdkDisplay* display = gtk_widget_get_display(widget);
    if (g_object_get_data(G_OBJECT(display), kStyleKey)) return;
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, kStyle, -1);
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_set_data_full(G_OBJECT(display), kStyleKey, provider, g_object_unref);
}

CoverState* stateOf(GtkWidget* view) {
    auto* cover = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(view), kCoverKey));
    return cover ? static_cast<CoverState*>(g_object_get_data(G_OBJECT(cover), kStateKey))
                 : nullptr;
}

// Called when the cover is finalized: the view no longer has one.
void coverGone(gpointer view, GObject* /*cover*/) {
    g_object_set_data(G_OBJECT(view), kCoverKey, nullptr);
}

CoverState* addCover(GtkWidget* view) {
    installStyleOnce(view);
    auto* state = new CoverState;

    GtkWidget* cover = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_name(cover, "activity-overlay");
    gtk_widget_add_css_class(cover, "tolva-activity-overlay");
    gtk_widget_set_hexpand(cover, TRUE);
    gtk_widget_set_vexpand(cover, TRUE);
    gtk_widget_set_halign(cover, GTK_ALIGN_FILL);
    gtk_widget_set_valign(cover, GTK_ALIGN_FILL);

    GtkWidget* panel = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_add_css_class(panel, "tolva-activity-panel");
    gtk_widget_set_halign(panel, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(panel, GTK_ALIGN_CENTER);
    gtk_widget_set_vexpand(panel, TRUE);

    state->spinner = gtk_spinner_new();
    gtk_widget_set_size_request(state->spinner, 32, 32);
    state->label = gtk_label_new(nullptr);
    gtk_label_set_wrap(GTK_LABEL(state->label), TRUE);
    gtk_label_set_justify(GTK_LABEL(state->label), GTK_JUSTIFY_CENTER);
    gtk_box_append(GTK_BOX(panel), state->spinner);
    gtk_box_append(GTK_BOX(panel), state->label);
    gtk_box_append(GTK_BOX(cover), panel);

    state->cover = cover;
    g_object_set_data_full(G_OBJECT(cover), kStateKey, state,
                           [](gpointer data) { delete static_cast<CoverState*>(data); });
    gtk_widget_set_visible(cover, FALSE);
    gtk_widget_set_opacity(cover, 0);
    gtk_overlay_add_overlay(GTK_OVERLAY(view), cover);
    g_object_set_data(G_OBJECT(view), kCoverKey, cover);
    g_object_weak_ref(G_OBJECT(cover), coverGone, view);
    return state;
}

// The end of a fade (or of an immediate change): the final opacity, and a
// hidden cover leaves the widget tree's layout and picking.
void settle(CoverState* state) {
    if (state->tickId) {
        gtk_widget_remove_tick_callback(state->cover, state->tickId);
        state->tickId = 0;
    }
    gtk_widget_set_opacity(state->cover, state->shown ? 1 : 0);
    if (!state->shown) {
        gtk_spinner_stop(GTK_SPINNER(state->spinner));
        gtk_widget_set_visible(state->cover, FALSE);
    }
}

gboolean fadeTick(GtkWidget* /*cover*/, GdkFrameClock* clock, gpointer data) {
    auto* state = static_cast<CoverState*>(data);
    const gint64 now = gdk_frame_clock_get_frame_time(clock);
    if (state->startTime == 0) state->startTime = now;
    const double progress = std::clamp(
        (now - state->startTime) / (ActivityOverlay::kFadeSeconds * G_USEC_PER_SEC), 0.0, 1.0);
    if (progress >= 1) {
        state->tickId = 0;  // removed by returning G_SOURCE_REMOVE
        settle(state);
        return G_SOURCE_REMOVE;
    }
    gtk_widget_set_opacity(state->cover,
                           state->fromOpacity + (state->toOpacity - state->fromOpacity) * progress);
    return G_SOURCE_CONTINUE;
}

// Moves the cover towards its shown or hidden look, fading when asked and
// when the cover is on screen (an unmapped widget gets no frames).
void moveTo(CoverState* state, bool animated) {
    if (state->tickId) {
        gtk_widget_remove_tick_callback(state->cover, state->tickId);
        state->tickId = 0;
    }
    if (!animated || !gtk_widget_get_mapped(state->cover)) {
        settle(state);
        return;
    }
    state->fromOpacity = gtk_widget_get_opacity(state->cover);
    state->toOpacity = state->shown ? 1 : 0;
    state->startTime = 0;
    state->tickId = gtk_widget_add_tick_callback(state->cover, fadeTick, state, nullptr);
}

}  // namespace

ActivityOverlay::ActivityOverlay(GtkWidget* view)
    : view_(view && GTK_IS_OVERLAY(view) ? view : nullptr) {
    g_return_if_fail(view_);  // not an overlay: show() and hide() do nothing
    g_object_ref(view_);
}

ActivityOverlay::~ActivityOverlay() {
    if (view_) g_object_unref(view_);
}

void ActivityOverlay::show(const std::string& text, bool animated) {
    if (!view_) return;
    CoverState* state = stateOf(view_);
    if (!state) state = addCover(view_);
    gtk_label_set_text(GTK_LABEL(state->label), text.c_str());
    state->shown = true;
    gtk_widget_set_can_target(state->cover, TRUE);
    gtk_widget_set_visible(state->cover, TRUE);
    gtk_spinner_start(GTK_SPINNER(state->spinner));
    // The cover only stops the pointer; the keyboard is stopped here.
    if (GtkWidget* content = gtk_overlay_get_child(GTK_OVERLAY(view_))) {
        gtk_widget_set_sensitive(content, FALSE);
    }
    moveTo(state, animated);
}

void ActivityOverlay::hide(bool animated) {
    if (!view_) return;
    CoverState* state = stateOf(view_);
    if (!state) return;
    state->shown = false;
    gtk_widget_set_can_target(state->cover, FALSE);
    if (GtkWidget* content = gtk_overlay_get_child(GTK_OVERLAY(view_))) {
        gtk_widget_set_sensitive(content, TRUE);
    }
    moveTo(state, animated);
}

std::optional<std::string> ActivityOverlay::shownText(GtkWidget* view) {
    if (!view) return std::nullopt;
    const CoverState* state = stateOf(view);
    if (!state || !state->shown) return std::nullopt;
    return std::string(gtk_label_get_text(GTK_LABEL(state->label)));
}

}  // namespace tolva::ui
