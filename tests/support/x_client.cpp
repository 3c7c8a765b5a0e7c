// The X client side of the Xvfb helper, apart from GoogleTest (whose names
// clash with Xlib's macros).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>

#include <cstring>

#include "xvfb.h"

namespace {
// The windows looked at may go at any moment (a crashing runtime's do): an X
// error about one is no failure of this process, which Xlib's default
// handler would end. Requests about a window gone answer as if nothing
// were there. The handler in place before comes back when the display closes.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

struct XConnection {
    Display* d;
    XErrorHandler old;
};

XConnection x_open(const std::string& display) {
    XErrorHandler old = XSetErrorHandler(ignore_x_error);
    Display* d = XOpenDisplay(display.c_str());
    if (!d) XSetErrorHandler(old);
    return {d, old};
}

void x_close(const XConnection& c) {
    XSync(c.d, False);  // errors still on their way reach the quiet handler
    XCloseDisplay(c.d);
    XSetErrorHandler(c.old);
}

// A window below parent (at most depth levels) whose name is title; 0 when none.
// Whether the window's name (WM_NAME, else the UTF-8 _NET_WM_NAME that
// SDL's message boxes set alone) is title.
bool titled(Display* d, Window w, const char* title) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        bool same = strcmp(name, title) == 0;
        XFree(name);
        return same;
    }
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    bool same = XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 256, False,
                                   XInternAtom(d, "UTF8_STRING", False), &type, &format, &items, &after,
                                   &data) == Success &&
                data && format == 8 && items == strlen(title) && memcmp(data, title, items) == 0;
    if (data) XFree(data);
    return same;
}

// The windows below parent (at most depth levels) whose name is title, in
// the order met, up to max of them; answers how many were found.
int find_windows(Display* d, Window parent, const char* title, int depth, Window* out, int max) {
    Window root_ret, parent_ret, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, parent, &root_ret, &parent_ret, &children, &n)) return 0;
    int found = 0;
    for (unsigned i = 0; i < n && found < max; i++) {
        if (titled(d, children[i], title)) out[found++] = children[i];
        if (depth > 0) found += find_windows(d, children[i], title, depth - 1, out + found, max - found);
    }
    if (children) XFree(children);
    return found;
}

// The first such window; 0 when none.
Window find_window(Display* d, Window parent, const char* title, int depth) {
    Window w = 0;
    return find_windows(d, parent, title, depth, &w, 1) ? w : 0;
}

void ask_to_close(Display* d, Window w) {
    XEvent e = {};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
}
}  // namespace

bool x_window_close(const std::string& display, const char* title) {
    XConnection c = x_open(display);
    Display* d = c.d;
    if (!d) return false;
    Window w = find_window(d, DefaultRootWindow(d), title, 2);
    if (w) {
        ask_to_close(d, w);
        XSync(d, False);
    }
    x_close(c);
    return w != 0;
}

int x_windows_titled(const std::string& display, const char* title) {
    XConnection c = x_open(display);
    Display* d = c.d;
    if (!d) return 0;
    Window found[16];
    int n = find_windows(d, DefaultRootWindow(d), title, 2, found, 16);
    x_close(c);
    return n;
}

int x_windows_close(const std::string& display, const char* title) {
    XConnection c = x_open(display);
    Display* d = c.d;
    if (!d) return 0;
    Window found[16];
    int n = find_windows(d, DefaultRootWindow(d), title, 2, found, 16);
    for (int i = 0; i < n; i++) ask_to_close(d, found[i]);
    XSync(d, False);
    x_close(c);
    return n;
}

bool x_window_click(const std::string& display, const char* title, int x, int y) {
    XConnection c = x_open(display);
    Display* d = c.d;
    if (!d) return false;
    Window w = find_window(d, DefaultRootWindow(d), title, 2);
    if (w) {
        XEvent e = {};
        e.xmotion.type = MotionNotify;
        e.xmotion.window = w;
        e.xmotion.root = DefaultRootWindow(d);
        e.xmotion.x = x;
        e.xmotion.y = y;
        e.xmotion.same_screen = True;
        XSendEvent(d, w, False, PointerMotionMask, &e);
        for (int type : {ButtonPress, ButtonRelease}) {
            e = {};
            e.xbutton.type = type;
            e.xbutton.window = w;
            e.xbutton.root = DefaultRootWindow(d);
            e.xbutton.x = x;
            e.xbutton.y = y;
            e.xbutton.button = Button1;
            e.xbutton.state = type == ButtonRelease ? Button1Mask : 0;
            e.xbutton.same_screen = True;
            XSendEvent(d, w, False, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &e);
        }
        XSync(d, False);
    }
    x_close(c);
    return w != 0;
}

bool x_window_icon(const std::string& display, const char* title, uint32_t* width, uint32_t* height) {
    *width = *height = 0;
    XConnection c = x_open(display);
    Display* d = c.d;
    if (!d) return false;
    Window w = find_window(d, DefaultRootWindow(d), title, 2);
    bool got = false;
    if (w) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // The first icon's width and height lead the property (CARDINAL, 32 bits: longs to Xlib).
        if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_ICON", False), 0, 2, False, AnyPropertyType, &type,
                               &format, &items, &after, &data) == Success &&
            data && format == 32 && items == 2) {
            const long* v = (const long*)data;
            *width = (uint32_t)v[0], *height = (uint32_t)v[1];
            got = true;
        }
        if (data) XFree(data);
    }
    x_close(c);
    return got;
}

bool x_hold_window_display(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
    XLockDisplay(info.info.x11.display);
    return true;
}
