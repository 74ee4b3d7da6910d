/*
 * Adds CSS rule texts to the default display at application priority, remembering each text so it
 * is added once.
 */
#include "Platform/UI/Style.h"

#include <gtk/gtk.h>

#include <set>
#include <string>

namespace tolva::ui {

void addStyleOnce(const char* rules) {
    static std::set<std::string> added;
    GdkDisplay* display = gdk_display_get_default();
    // With no display yet the text is not recorded, so a later call can still add it.
    if (!display || !added.insert(rules).second) return;
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, rules, -1);
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The display keeps its own reference to the provider.
    g_object_unref(provider);
}

}  // namespace tolva::ui
