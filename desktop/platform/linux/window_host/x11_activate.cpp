// Finding a running KELO's window on the X display by its class, and bringing
// it back: shown again when minimised, raised and focused.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

bool hasClass(Display* d, Window w, const char* wmClass) {
  XClassHint hint{};
  if (!XGetClassHint(d, w, &hint)) return false;
  const bool match = hint.res_class && std::strcmp(hint.res_class, wmClass) == 0;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return match;
}

// The windows the window manager manages, or, without one, the top-level
// windows and their children (a reparenting manager puts clients one level down).
std::vector<Window> candidates(Display* d, Window root) {
  std::vector<Window> out;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom clientList = XInternAtom(d, "_NET_CLIENT_LIST", False);
  if (XGetWindowProperty(d, root, clientList, 0, 1 << 16, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
          Success &&
      data) {
    if (type == XA_WINDOW && format == 32) {
      const auto* windows = reinterpret_cast<const unsigned long*>(data);
      out.assign(windows, windows + count);
    }
    XFree(data);
  }
  if (!out.empty()) return out;

  Window rootReturn = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, root, &rootReturn, &parent, &children, &n)) return out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(children[i]);
    Window* inner = nullptr;
    unsigned int m = 0;
    if (XQueryTree(d, children[i], &rootReturn, &parent, &inner, &m)) {
      out.insert(out.end(), inner, inner + m);
      if (inner) XFree(inner);
    }
  }
  if (children) XFree(children);
  return out;
}

}  // namespace

void keloShowExisting(const char* wmClass) {
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return;
  Display* d = display.get();
  const Window root = DefaultRootWindow(d);
  for (Window w : candidates(d, root)) {
    if (!hasClass(d, w, wmClass)) continue;
    // Mapping a minimised window asks the window manager to show it again;
    // _NET_ACTIVE_WINDOW (from a pager, so that focus-stealing rules do not
    // refuse it) raises and focuses it.
    XMapRaised(d, w);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(d);
    return;
  }
}
