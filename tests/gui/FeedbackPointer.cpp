/*
 * Sends a real button-1 press and release through the X server at the centre of a widget. The
 * widget's middle is mapped into its native's coordinates, then shifted by the surface transform.
 * It is then translated from the X window into root-window coordinates, where XTEST calls found at
 * run time move the pointer and click.
 */
#include "gui/FeedbackPointer.h"

#include <dlfcn.h>
#include <gdk/x11/gdkx.h>

namespace tolva::test {

bool clickWithPointer(GtkWidget* widget) {
    // libXtst has no development files here, and the test program does not
    // link Xlib itself (GTK does): the calls are looked up at run time.
    using FakeMotion = int (*)(Display*, int, int, int, unsigned long);
    using FakeButton = int (*)(Display*, unsigned, int, unsigned long);
    using Translate = int (*)(Display*, Window, Window, int, int, int*, int*, Window*);
    using Flush = int (*)(Display*);
    // The static initializer loads the library once per process, and RTLD_GLOBAL keeps its symbols
    // visible to later lookups. If the load fails, the pointer stays null for every later call.
    static void* library = dlopen("libXtst.so.6", RTLD_NOW | RTLD_GLOBAL);
    if (!library) return false;
    auto motion = reinterpret_cast<FakeMotion>(dlsym(library, "XTestFakeMotionEvent"));
    auto button = reinterpret_cast<FakeButton>(dlsym(library, "XTestFakeButtonEvent"));
    // Xlib is already in the process through GTK, so RTLD_DEFAULT searches the global symbols
    // rather than libXtst.
    auto translate = reinterpret_cast<Translate>(dlsym(RTLD_DEFAULT, "XTranslateCoordinates"));
    auto flush = reinterpret_cast<Flush>(dlsym(RTLD_DEFAULT, "XFlush"));
    if (!translate || !flush) return false;
    GtkNative* native = gtk_widget_get_native(widget);
    GdkSurface* surface = native ? gtk_native_get_surface(native) : nullptr;
    if (!motion || !button || !surface || !GDK_IS_X11_SURFACE(surface)) return false;

    graphene_point_t middle = GRAPHENE_POINT_INIT(gtk_widget_get_width(widget) / 2.0f,
                                                  gtk_widget_get_height(widget) / 2.0f);
    graphene_point_t inNative;
    // gtk_widget_compute_point fails when the widget and its native share no common ancestor, and
    // the click is then given up.
    if (!gtk_widget_compute_point(widget, GTK_WIDGET(native), &middle, &inNative)) return false;
    double dx = 0;
    double dy = 0;
    // The surface transform is the offset of the native widget's origin inside its surface, so it
    // is added to reach surface coordinates.
    gtk_native_get_surface_transform(native, &dx, &dy);
    Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
    int x = 0;
    int y = 0;
    Window child = 0;
    translate(display, gdk_x11_surface_get_xid(surface), DefaultRootWindow(display),
              static_cast<int>(inNative.x + dx), static_cast<int>(inNative.y + dy), &x, &y, &child);
    // In XTEST, screen -1 means the current screen, and delay 0 sends the event at once.
    motion(display, -1, x, y, 0);
    button(display, 1, True, 0);
    button(display, 1, False, 0);
    // Flushing pushes the queued requests to the server now, instead of leaving them in Xlib's
    // buffer while the caller waits on the main loop.
    flush(display);
    return true;
}

}  // namespace tolva::test
