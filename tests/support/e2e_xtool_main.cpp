// vorlan-e2e-xtool: the small X11 jobs of the browser end-to-end tests, on the host's display.
//
//   vorlan-e2e-xtool <display> paint <RRGGBB>   paints the root window one solid colour
//   vorlan-e2e-xtool <display> pointer          prints the pointer position: "<x> <y>"
//   vorlan-e2e-xtool <display> close <title>    asks the top-level window of that title to close
//                                               (WM_DELETE_WINDOW, as a window manager's close does)
//
// A painted colour becomes the root window's background and stays after the program ends (on
// a true-colour visual, as Xvfb's 24-bit screens are, the pixel value needs no allocation kept).

#include <X11/Xlib.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

int usage() {
  std::fprintf(stderr, "usage: vorlan-e2e-xtool <display> paint <RRGGBB> | <display> pointer | <display> close <title>\n");
  return 2;
}

int paint(Display* dpy, std::string_view hex) {
  if (!hex.empty() && hex.front() == '#') hex.remove_prefix(1);
  std::uint32_t rgb = 0;
  auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), rgb, 16);
  if (hex.size() != 6 || ec != std::errc() || end != hex.data() + hex.size()) {
    std::fprintf(stderr, "vorlan-e2e-xtool: not a colour: %.*s\n", static_cast<int>(hex.size()), hex.data());
    return 2;
  }
  const int screen = DefaultScreen(dpy);
  XColor color{};
  color.red = static_cast<unsigned short>(((rgb >> 16) & 0xff) * 0x101);
  color.green = static_cast<unsigned short>(((rgb >> 8) & 0xff) * 0x101);
  color.blue = static_cast<unsigned short>((rgb & 0xff) * 0x101);
  color.flags = DoRed | DoGreen | DoBlue;
  if (!XAllocColor(dpy, DefaultColormap(dpy, screen), &color)) {
    std::fprintf(stderr, "vorlan-e2e-xtool: cannot allocate the colour\n");
    return 1;
  }
  const Window root = RootWindow(dpy, screen);
  XSetWindowBackground(dpy, root, color.pixel);
  XClearWindow(dpy, root);
  XSync(dpy, False);
  return 0;
}

int pointer(Display* dpy) {
  Window root_return = 0, child = 0;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(dpy, DefaultRootWindow(dpy), &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask)) {
    std::fprintf(stderr, "vorlan-e2e-xtool: the pointer is on another screen\n");
    return 1;
  }
  std::printf("%d %d\n", root_x, root_y);
  return 0;
}

// The window named `title` among the root's children and their children (toolkits may wrap it).
Window find_named(Display* dpy, Window parent, const char* title, int depth) {
  Window root = 0, up = 0, *kids = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(dpy, parent, &root, &up, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(dpy, kids[i], &name) && name) {
      if (std::strcmp(name, title) == 0) found = kids[i];
      XFree(name);
    }
    if (!found && depth > 0) found = find_named(dpy, kids[i], title, depth - 1);
  }
  if (kids) XFree(kids);
  return found;
}

int close_window(Display* dpy, const char* title) {
  const Window w = find_named(dpy, DefaultRootWindow(dpy), title, 2);
  if (!w) {
    std::fprintf(stderr, "vorlan-e2e-xtool: no window named %s\n", title);
    return 1;
  }
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, w, False, NoEventMask, &ev);
  XSync(dpy, False);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string_view command = argv[2];
  if (!((command == "paint" && argc == 4) || (command == "pointer" && argc == 3) || (command == "close" && argc == 4))) {
    return usage();
  }
  Display* dpy = XOpenDisplay(argv[1]);
  if (!dpy) {
    std::fprintf(stderr, "vorlan-e2e-xtool: cannot open display %s\n", argv[1]);
    return 1;
  }
  const int rc = command == "paint" ? paint(dpy, argv[3]) : command == "close" ? close_window(dpy, argv[3]) : pointer(dpy);
  XCloseDisplay(dpy);
  return rc;
}
