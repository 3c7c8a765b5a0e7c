// The X client side of the Xvfb helper, apart from GoogleTest (whose names
// clash with Xlib's macros).
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>

#include "xvfb.h"

namespace {
// A window below parent (at most depth levels) whose name is title; 0 when none.
Window find_window(Display* d, Window parent, const char* title, int depth) {
    Window root_ret, parent_ret, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, parent, &root_ret, &parent_ret, &children, &n)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < n && !found; i++) {
        char* name = nullptr;
        if (XFetchName(d, children[i], &name) && name) {
            if (strcmp(name, title) == 0) found = children[i];
            XFree(name);
        }
        if (!found && depth > 0) found = find_window(d, children[i], title, depth - 1);
    }
    if (children) XFree(children);
    return found;
}
}  // namespace

bool x_window_close(const std::string& display, const char* title) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    Window w = find_window(d, DefaultRootWindow(d), title, 2);
    if (w) {
        XEvent e = {};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, w, False, NoEventMask, &e);
        XSync(d, False);
    }
    XCloseDisplay(d);
    return w != 0;
}

