// Asks every shown window whose title holds the given text to close, as a window manager
// does when the person clicks its close button (WM_DELETE_WINDOW): the program decides what a
// close means. Prints the number of windows asked; exits 1 when there was none.
// Usage: close_request <title text>   (on $DISPLAY)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <cstdio>
#include <cstring>
#include <string>

static int asked = 0;

// The window's title as the program set it (UTF-8), else its legacy name.
static std::string title_of(Display* display, Window window) {
  std::string title;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* value = nullptr;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024,
                         False, XInternAtom(display, "UTF8_STRING", False), &type, &format, &count,
                         &after, &value) == Success &&
      value) {
    title.assign(reinterpret_cast<char*>(value), count);
    XFree(value);
  }
  if (title.empty()) {
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
      title = name;
      XFree(name);
    }
  }
  return title;
}

static void visit(Display* display, Window window, const char* text, Atom protocols,
                  Atom delete_window) {
  XWindowAttributes attributes;
  const std::string title = title_of(display, window);
  if (!title.empty() && title.find(text) != std::string::npos &&
      XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) {
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(delete_window);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    std::fprintf(stderr, "asked 0x%lx \"%s\" to close\n", window, title.c_str());
    ++asked;
  }
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return;
  for (unsigned int i = 0; i < count; ++i)
    visit(display, children[i], text, protocols, delete_window);
  if (children) XFree(children);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: close_request <title text>\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    fprintf(stderr, "close_request: no display\n");
    return 2;
  }
  visit(display, DefaultRootWindow(display), argv[1], XInternAtom(display, "WM_PROTOCOLS", False),
        XInternAtom(display, "WM_DELETE_WINDOW", False));
  XSync(display, False);
  XCloseDisplay(display);
  printf("%d\n", asked);
  return asked > 0 ? 0 : 1;
}
