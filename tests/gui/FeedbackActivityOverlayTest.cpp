// The activity cover in a real window: one cover per view, reused by every
// show; it keeps clicks and keys from the controls below while it is shown
// and gives them back as soon as it is hidden.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Platform/UI/ActivityOverlay.h"
#include "gui/RootScreenshot.h"
#include "support/MainLoop.h"

namespace tolva::ui {
namespace {

using test::runMainLoopUntil;

// The overlay children of `view` that are activity covers.
int coverCount(GtkWidget* view) {
    int count = 0;
    for (GtkWidget* child = gtk_widget_get_first_child(view); child;
         child = gtk_widget_get_next_sibling(child)) {
        if (gtk_widget_has_css_class(child, "tolva-activity-overlay")) ++count;
    }
    return count;
}

GtkWidget* coverOf(GtkWidget* view) {
    for (GtkWidget* child = gtk_widget_get_first_child(view); child;
         child = gtk_widget_get_next_sibling(child)) {
        if (gtk_widget_has_css_class(child, "tolva-activity-overlay")) return child;
    }
    return nullptr;
}

// The label text shown on the cover.
std::string coverLabel(GtkWidget* view) {
    GtkWidget* cover = coverOf(view);
    if (!cover) return {};
    // cover > panel > {spinner, label}
    GtkWidget* panel = gtk_widget_get_first_child(cover);
    for (GtkWidget* child = gtk_widget_get_first_child(panel); child;
         child = gtk_widget_get_next_sibling(child)) {
        if (GTK_IS_LABEL(child)) return gtk_label_get_text(GTK_LABEL(child));
    }
    return {};
}

// What a click at the middle of `widget` would land on.
GtkWidget* pickedAtMiddleOf(GtkWidget* view, GtkWidget* widget) {
    graphene_point_t middle = GRAPHENE_POINT_INIT(gtk_widget_get_width(widget) / 2.0f,
                                                  gtk_widget_get_height(widget) / 2.0f);
    graphene_point_t inView;
    if (!gtk_widget_compute_point(widget, view, &middle, &inView)) return nullptr;
    return gtk_widget_pick(view, inView.x, inView.y, GTK_PICK_DEFAULT);
}

bool isOrIsInside(GtkWidget* widget, GtkWidget* ancestor) {
    return widget && (widget == ancestor || gtk_widget_is_ancestor(widget, ancestor));
}

// A window whose content is an overlay view holding one button.
class ActivityOverlayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        window = gtk_window_new();
        gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
        view = gtk_overlay_new();
        button = gtk_button_new_with_label("Below");
        gtk_overlay_set_child(GTK_OVERLAY(view), button);
        gtk_window_set_child(GTK_WINDOW(window), view);
        gtk_window_present(GTK_WINDOW(window));
        ASSERT_TRUE(runMainLoopUntil([&] { return gtk_widget_get_mapped(button); }));
    }
    void TearDown() override {
        if (window) gtk_window_destroy(GTK_WINDOW(window));
    }

    // Waits for layout so that picking sees the cover's allocation.
    void settleLayout() {
        runMainLoopUntil([&] {
            GtkWidget* cover = coverOf(view);
            return !cover || !gtk_widget_get_visible(cover) ||
                   (gtk_widget_get_mapped(cover) && gtk_widget_get_width(cover) > 0);
        });
    }

    GtkWidget* window = nullptr;
    GtkWidget* view = nullptr;
    GtkWidget* button = nullptr;
};

TEST_F(ActivityOverlayTest, EveryShowOnAViewReusesItsOneCover) {
    EXPECT_EQ(ActivityOverlay::shownText(view), std::nullopt);
    ActivityOverlay first(view);
    first.hide(true);  // nothing to hide yet
    EXPECT_EQ(coverCount(view), 0);

    first.show("Sending Logs...", true);
    EXPECT_EQ(ActivityOverlay::shownText(view), "Sending Logs...");
    first.show("Sending DB...", false);
    // Another overlay object for the same view drives the same cover.
    ActivityOverlay second(view);
    second.show("Clearing Device...", true);
    EXPECT_EQ(coverCount(view), 1);
    EXPECT_EQ(ActivityOverlay::shownText(view), "Clearing Device...");
    EXPECT_EQ(coverLabel(view), "Clearing Device...");

    first.hide(false);
    EXPECT_EQ(ActivityOverlay::shownText(view), std::nullopt);
    EXPECT_FALSE(gtk_widget_get_visible(coverOf(view)));
    second.show("Generating DB...", true);
    EXPECT_EQ(coverCount(view), 1);
    EXPECT_EQ(ActivityOverlay::shownText(view), "Generating DB...");
}

TEST_F(ActivityOverlayTest, TheCoverTakesClicksOnlyWhileShown) {
    ActivityOverlay overlay(view);
    struct Step {
        const char* name;
        bool show;
        bool animated;
    } steps[] = {
        {"shown at once", true, false},
        {"hidden at once", false, false},
        {"fading in", true, true},
        {"fading out", false, true},
        {"shown again while fading out", true, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.show) {
            overlay.show("Working...", step.animated);
        } else {
            overlay.hide(step.animated);
        }
        settleLayout();
        GtkWidget* picked = pickedAtMiddleOf(view, button);
        if (step.show) {
            EXPECT_TRUE(isOrIsInside(picked, coverOf(view))) << "a click would reach the button";
            EXPECT_FALSE(gtk_widget_is_sensitive(button)) << "keys would reach the button";
        } else {
            EXPECT_TRUE(isOrIsInside(picked, button)) << "the button is out of reach";
            EXPECT_TRUE(gtk_widget_is_sensitive(button));
        }
    }
    // The fades end: fully opaque when shown, gone when hidden.
    ASSERT_TRUE(runMainLoopUntil([&] { return gtk_widget_get_opacity(coverOf(view)) == 1.0; }));
    overlay.hide(true);
    ASSERT_TRUE(runMainLoopUntil([&] { return !gtk_widget_get_visible(coverOf(view)); }));
    EXPECT_EQ(gtk_widget_get_opacity(coverOf(view)), 0.0);
}

TEST_F(ActivityOverlayTest, AViewNotOnScreenShowsAndHidesWithoutFrames) {
    GtkWidget* offscreen = gtk_overlay_new();
    g_object_ref_sink(offscreen);
    {
        ActivityOverlay overlay(offscreen);
        overlay.show("Posting Feedback...", true);
        EXPECT_EQ(ActivityOverlay::shownText(offscreen), "Posting Feedback...");
        overlay.hide(true);
        EXPECT_EQ(ActivityOverlay::shownText(offscreen), std::nullopt);
        EXPECT_FALSE(gtk_widget_get_visible(coverOf(offscreen))) << "no frame would end a fade";
    }
    // The overlay object can go before the view, and the view can go while
    // a fade runs on another view's cover.
    ActivityOverlay onScreen(view);
    onScreen.show("Working...", true);
    g_object_unref(offscreen);
    gtk_window_destroy(GTK_WINDOW(window));
    window = nullptr;
    test::runMainLoopFor(0.5);
    EXPECT_EQ(ActivityOverlay::shownText(view), "Working...");
}

// The busy box is readable over whatever lies below: its panel hides what
// is under it, so it looks the same over a red view as over a blue one.
TEST_F(ActivityOverlayTest, ThePanelHidesWhatIsBelowIt) {
    // A plain view below, as a logo is, painted in the colour the test sets.
    struct Colour {
        double red, green, blue;
    };
    static Colour paint{1, 0, 0};
    GtkWidget* below = gtk_drawing_area_new();
    gtk_drawing_area_set_draw_func(
        GTK_DRAWING_AREA(below),
        [](GtkDrawingArea*, cairo_t* cr, int, int, gpointer) {
            cairo_set_source_rgb(cr, paint.red, paint.green, paint.blue);
            cairo_paint(cr);
        },
        nullptr, nullptr);
    gtk_overlay_set_child(GTK_OVERLAY(view), below);
    button = nullptr;
    ActivityOverlay overlay(view);
    overlay.show("Sending Logs...", false);
    settleLayout();
    GtkWidget* panel = gtk_widget_get_first_child(coverOf(view));
    ASSERT_TRUE(panel);
    ASSERT_TRUE(runMainLoopUntil([&] { return gtk_widget_get_width(panel) > 72; }));

    // The panel's left padding, clear of its rounded corners and its content.
    graphene_rect_t bounds;
    ASSERT_TRUE(gtk_widget_compute_bounds(panel, window, &bounds));
    const int x = static_cast<int>(bounds.origin.x) + 4;
    const int y = static_cast<int>(bounds.origin.y) + 14;
    const int height = static_cast<int>(bounds.size.height) - 28;
    const auto path = test::artefactsDirectory() / "activity-panel.png";
    std::set<uint32_t> seen[2];
    uint32_t edgeColour[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        paint = i == 0 ? Colour{1, 0, 0} : Colour{0, 0, 1};
        gtk_widget_queue_draw(below);
        // The view below in its new colour (the middle of its top edge,
        // outside the panel: one colour, not the last one), then the panel's
        // padding over it.
        std::string error;
        ASSERT_TRUE(runMainLoopUntil([&] {
            if (!test::saveWindowScreenshot(GTK_WINDOW(window), path, &error)) return false;
            const int middle = gtk_widget_get_width(view) / 2;
            const auto edge = test::summarizeScreenshot(path, middle, 10, 4, 4).regionColours;
            if (edge.size() != 1 || *edge.begin() == 0) return false;
            edgeColour[i] = *edge.begin();
            return i == 0 || edgeColour[1] != edgeColour[0];
        })) << error;
        seen[i] = test::summarizeScreenshot(path, x, y, 26, height).regionColours;
    }
    EXPECT_EQ(seen[0].size(), 1u) << "the panel's padding shows what is below it";
    EXPECT_EQ(seen[0], seen[1]) << "the panel looks different over another colour: " << path;
}

}  // namespace
}  // namespace tolva::ui
