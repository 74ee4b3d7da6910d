/*
 * Drives the test's X server as a user or a window manager would: pointer clicks and key presses
 * go through XTEST, and top-level windows are found, closed, unmapped or mapped with plain Xlib
 * calls. Every function is resolved with dlsym at run time, XTEST from a dlopen'd libXtst and the
 * rest from symbols already loaded in the process. Each entry point returns false when a function,
 * the X11 display or the target window is missing. The window-manager functions share one path:
 * scan the root's children for a matching WM_CLASS and title, then check the window is viewable
 * before acting.
 */
#include "gui/XServerInput.h"

#include <X11/Xatom.h>
#include <dlfcn.h>
#include <gdk/x11/gdkx.h>

#include <cstring>

namespace tolva::test {

bool clickWithPointer(GtkWidget* widget) {
    // libXtst has no development files here, and the test program does not
    // link Xlib itself (GTK does): the calls are looked up at run time.
    using FakeMotion = int (*)(Display*, int, int, int, unsigned long);
    using FakeButton = int (*)(Display*, unsigned, int, unsigned long);
    using Translate = int (*)(Display*, Window, Window, int, int, int*, int*, Window*);
    using Flush = int (*)(Display*);
    // The static handle is opened once per process; if dlopen fails it stays null, so every later
    // call returns false at once.
    static void* library = dlopen("libXtst.so.6", RTLD_NOW | RTLD_GLOBAL);
    if (!library) return false;
    auto motion = reinterpret_cast<FakeMotion>(dlsym(library, "XTestFakeMotionEvent"));
    auto button = reinterpret_cast<FakeButton>(dlsym(library, "XTestFakeButtonEvent"));
    auto translate = reinterpret_cast<Translate>(dlsym(RTLD_DEFAULT, "XTranslateCoordinates"));
    auto flush = reinterpret_cast<Flush>(dlsym(RTLD_DEFAULT, "XFlush"));
    if (!translate || !flush) return false;
    GtkNative* native = gtk_widget_get_native(widget);
    GdkSurface* surface = native ? gtk_native_get_surface(native) : nullptr;
    if (!motion || !button || !surface || !GDK_IS_X11_SURFACE(surface)) return false;

    // The middle point is in the widget's own coordinates: a 200×40 button gives (100, 20).
    graphene_point_t middle = GRAPHENE_POINT_INIT(gtk_widget_get_width(widget) / 2.0f,
                                                  gtk_widget_get_height(widget) / 2.0f);
    graphene_point_t inNative;
    // compute_point maps it into the native's coordinates; adding the native's surface transform
    // then gives coordinates in its X window.
    if (!gtk_widget_compute_point(widget, GTK_WIDGET(native), &middle, &inNative)) return false;
    double dx = 0;
    double dy = 0;
    gtk_native_get_surface_transform(native, &dx, &dy);
    Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
    int x = 0;
    int y = 0;
    Window child = 0;
    // XTEST motion wants root-window coordinates: a point (100, 20) in a window placed at (50, 80)
    // becomes (150, 100).
    translate(display, gdk_x11_surface_get_xid(surface), DefaultRootWindow(display),
              static_cast<int>(inNative.x + dx), static_cast<int>(inNative.y + dy), &x, &y, &child);
    // Screen -1 means the pointer's current screen and a delay of 0 makes each event happen at
    // once; the flush sends the queued requests now rather than at GDK's next flush.
    motion(display, -1, x, y, 0);
    button(display, 1, True, 0);
    button(display, 1, False, 0);
    flush(display);
    return true;
}

bool typeWithKeyboard(const std::vector<std::string>& keys) {
    using FakeKey = int (*)(Display*, unsigned, int, unsigned long);
    using StringToKeysym = KeySym (*)(const char*);
    using KeysymToKeycode = KeyCode (*)(Display*, KeySym);
    using Flush = int (*)(Display*);
    static void* library = dlopen("libXtst.so.6", RTLD_NOW | RTLD_GLOBAL);
    if (!library) return false;
    auto fakeKey = reinterpret_cast<FakeKey>(dlsym(library, "XTestFakeKeyEvent"));
    auto toKeysym = reinterpret_cast<StringToKeysym>(dlsym(RTLD_DEFAULT, "XStringToKeysym"));
    auto toKeycode = reinterpret_cast<KeysymToKeycode>(dlsym(RTLD_DEFAULT, "XKeysymToKeycode"));
    auto flush = reinterpret_cast<Flush>(dlsym(RTLD_DEFAULT, "XFlush"));
    GdkDisplay* gdkDisplay = gdk_display_get_default();
    if (!fakeKey || !toKeysym || !toKeycode || !flush || !gdkDisplay ||
        !GDK_IS_X11_DISPLAY(gdkDisplay)) {
        return false;
    }
    Display* display = gdk_x11_display_get_xdisplay(gdkDisplay);
    // Every name is turned into a keycode before any key is sent, so an unknown name, or a keysym
    // with no keycode in the current keymap, returns false with nothing typed.
    std::vector<KeyCode> codes;
    for (const auto& key : keys) {
        const KeySym symbol = toKeysym(key.c_str());
        const KeyCode code = symbol == NoSymbol ? 0 : toKeycode(display, symbol);
        if (code == 0) return false;
        codes.push_back(code);
    }
    // Each key is released before the next is pressed, so keys are never held together: a modifier
    // name such as Shift_L is pressed and released on its own and does not change the key after
    // it.
    for (KeyCode code : codes) {
        fakeKey(display, code, True, 0);
        fakeKey(display, code, False, 0);
    }
    flush(display);
    return true;
}

}  // namespace tolva::test

namespace tolva::test {

namespace {

// The Xlib calls the window-manager side needs, looked up at run time like
// the XTEST ones above.
struct Xlib {
    using QueryTree = Status (*)(Display*, Window, Window*, Window*, Window**, unsigned*);
    using FetchName = Status (*)(Display*, Window, char**);
    using Free = int (*)(void*);
    using InternAtom = Atom (*)(Display*, const char*, Bool);
    using GetWindowProperty = int (*)(Display*, Window, Atom, long, long, Bool, Atom, Atom*, int*,
                                      unsigned long*, unsigned long*, unsigned char**);
    using SendEvent = Status (*)(Display*, Window, Bool, long, XEvent*);
    using GetWindowAttributes = Status (*)(Display*, Window, XWindowAttributes*);
    using MapOrUnmap = int (*)(Display*, Window);
    // Each member is resolved when an instance is constructed; every function below keeps its own
    // static instance, so the lookups run once per function.
    QueryTree queryTree = reinterpret_cast<QueryTree>(dlsym(RTLD_DEFAULT, "XQueryTree"));
    FetchName fetchName = reinterpret_cast<FetchName>(dlsym(RTLD_DEFAULT, "XFetchName"));
    Free free = reinterpret_cast<Free>(dlsym(RTLD_DEFAULT, "XFree"));
    InternAtom internAtom = reinterpret_cast<InternAtom>(dlsym(RTLD_DEFAULT, "XInternAtom"));
    GetWindowProperty getWindowProperty =
        reinterpret_cast<GetWindowProperty>(dlsym(RTLD_DEFAULT, "XGetWindowProperty"));
    SendEvent sendEvent = reinterpret_cast<SendEvent>(dlsym(RTLD_DEFAULT, "XSendEvent"));
    GetWindowAttributes getWindowAttributes =
        reinterpret_cast<GetWindowAttributes>(dlsym(RTLD_DEFAULT, "XGetWindowAttributes"));
    MapOrUnmap mapWindow = reinterpret_cast<MapOrUnmap>(dlsym(RTLD_DEFAULT, "XMapWindow"));
    MapOrUnmap unmapWindow = reinterpret_cast<MapOrUnmap>(dlsym(RTLD_DEFAULT, "XUnmapWindow"));

    // The window-manager functions act only when every pointer was found.
    bool complete() const {
        return queryTree && fetchName && free && internAtom && getWindowProperty && sendEvent &&
               getWindowAttributes && mapWindow && unmapWindow;
    }
};

// Null unless GDK's default display is an X11 one.
Display* testDisplay() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
    return gdk_x11_display_get_xdisplay(display);
}

// The top-level window titled `title` whose WM_CLASS names `program`, or 0.
// (GDK sets no _NET_WM_PID; the class is the program's name.)
Window findTopLevel(const Xlib& x, Display* display, const std::string& program,
                    const std::string& title) {
    // Only the root window's direct children are looked at, not their descendants.
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!x.queryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        return 0;
    }
    const Atom classAtom = x.internAtom(display, "WM_CLASS", False);
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        bool ours = false;
        // At most 256 32-bit units of WM_CLASS are read; only the first NUL-terminated string,
        // bounded by strnlen to the item count, is compared with `program`.
        if (x.getWindowProperty(display, children[i], classAtom, 0, 256, False, AnyPropertyType,
                                &type, &format, &items, &after, &data) == Success &&
            data) {
            // "instance\0class\0"
            ours = format == 8 &&
                   program == std::string(reinterpret_cast<const char*>(data),
                                          strnlen(reinterpret_cast<const char*>(data), items));
            x.free(data);
        }
        // A window of another program is skipped before its title is fetched; the loop stops at
        // the first match in XQueryTree's bottom-to-top stacking order.
        if (!ours) continue;
        char* name = nullptr;
        if (x.fetchName(display, children[i], &name) && name) {
            if (title == name) found = children[i];
            x.free(name);
        }
    }
    // The child list and each property buffer are Xlib allocations and go back through XFree.
    if (children) x.free(children);
    return found;
}

// IsViewable needs the window and all its ancestors mapped, so an unmapped (minimised) window
// gives false.
bool isViewable(const Xlib& x, Display* display, Window window) {
    XWindowAttributes attributes{};
    return x.getWindowAttributes(display, window, &attributes) &&
           attributes.map_state == IsViewable;
}

// Whether the window's WM_PROTOCOLS name `protocol`: a window manager asks a
// window to close only through a protocol the window takes part in.
bool takesPart(const Xlib& x, Display* display, Window window, const char* protocol) {
    const Atom wanted = x.internAtom(display, protocol, False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    // WM_PROTOCOLS is read as up to 64 atoms; Xlib returns 32-bit property data as longs in the
    // client, hence the unsigned long array, and any other format is ignored.
    if (x.getWindowProperty(display, window, x.internAtom(display, "WM_PROTOCOLS", False), 0, 64,
                            False, XA_ATOM, &type, &format, &items, &after, &data) == Success &&
        data) {
        const auto* atoms = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; format == 32 && i < items && !found; ++i) {
            found = atoms[i] == wanted;
        }
        x.free(data);
    }
    return found;
}

}  // namespace

// False both when no window matches and when the window exists but is unmapped, so after a
// minimise this reports false.
bool hasTopLevelWindow(const std::string& program, const std::string& title) {
    static const Xlib x;
    Display* display = testDisplay();
    if (!display || !x.complete()) return false;
    const Window window = findTopLevel(x, display, program, title);
    return window && isViewable(x, display, window);
}

bool closeLikeTheWindowManager(const std::string& program, const std::string& title) {
    static const Xlib x;
    Display* display = testDisplay();
    if (!display || !x.complete()) return false;
    const Window window = findTopLevel(x, display, program, title);
    if (!window || !isViewable(x, display, window) ||
        !takesPart(x, display, window, "WM_DELETE_WINDOW")) {
        return false;
    }
    // The message follows ICCCM: type WM_PROTOCOLS, first datum the WM_DELETE_WINDOW atom, second
    // a timestamp, here CurrentTime (0).
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = x.internAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(x.internAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window, whichever
    // process it is; the GDK flush sends it at once, as GDK shares this Display connection.
    x.sendEvent(display, window, False, NoEventMask, &event);
    gdk_display_flush(gdk_display_get_default());
    return true;
}

bool minimiseLikeTheWindowManager(const std::string& program, const std::string& title) {
    static const Xlib x;
    Display* display = testDisplay();
    if (!display || !x.complete()) return false;
    const Window window = findTopLevel(x, display, program, title);
    if (!window || !isViewable(x, display, window)) return false;
    // A plain unmap leaves the window in the tree, so restore can still find it and map it again.
    x.unmapWindow(display, window);
    gdk_display_flush(gdk_display_get_default());
    return true;
}

bool restoreLikeTheWindowManager(const std::string& program, const std::string& title) {
    static const Xlib x;
    Display* display = testDisplay();
    if (!display || !x.complete()) return false;
    const Window window = findTopLevel(x, display, program, title);
    // Unlike the others, restore does not require a viewable window, since its target is normally
    // unmapped; mapping an already mapped window has no effect.
    if (!window) return false;
    x.mapWindow(display, window);
    gdk_display_flush(gdk_display_get_default());
    return true;
}

}  // namespace tolva::test
