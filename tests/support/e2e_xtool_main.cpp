// vorlan-e2e-xtool: the small X11 jobs of the browser end-to-end tests, on the host's display.
//
//   vorlan-e2e-xtool <display> paint <RRGGBB>   paints the root window one solid colour
//   vorlan-e2e-xtool <display> pointer          prints the pointer position: "<x> <y>"
//   vorlan-e2e-xtool <display> close <title>    asks the top-level window of that title to close
//                                               (WM_DELETE_WINDOW, as a window manager's close does)
//   vorlan-e2e-xtool <display> drop <title> <x> <y> <path>...
//                                               drags the files onto that window and drops them at
//                                               (x, y) of it: a real X drag (the XDND protocol, as
//                                               a file manager's drag is), with this program as the
//                                               drag source; prints "dropped" once the target
//                                               has taken the drop, exits 1 when it refused it
//
// A painted colour becomes the root window's background and stays after the program ends (on
// a true-colour visual, as Xvfb's 24-bit screens are, the pixel value needs no allocation kept).

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <vector>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: vorlan-e2e-xtool <display> paint <RRGGBB> | <display> pointer | <display> close <title> |\n"
               "       <display> drop <title> <x> <y> <path>...\n");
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

// --- a file drag as the XDND protocol (version 5) carries it ---------------------------------

std::string uri_list(const std::vector<std::string>& paths) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const std::string& p : paths) {
    out += "file://";
    for (unsigned char c : p) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         std::strchr("/-._~", c) != nullptr;
      if (plain) {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    out += "\r\n";
  }
  return out;
}

int drop_files(Display* dpy, const char* title, int x, int y, const std::vector<std::string>& paths) {
  const Window root = DefaultRootWindow(dpy);
  const Window target = find_named(dpy, root, title, 2);
  if (!target) {
    std::fprintf(stderr, "vorlan-e2e-xtool: no window named %s\n", title);
    return 1;
  }
  auto atom = [dpy](const char* name) { return XInternAtom(dpy, name, False); };
  const Atom aware = atom("XdndAware"), selection = atom("XdndSelection"), enter = atom("XdndEnter"),
             position = atom("XdndPosition"), status = atom("XdndStatus"), drop = atom("XdndDrop"),
             finished = atom("XdndFinished"), copy = atom("XdndActionCopy"), uris = atom("text/uri-list");
  {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(dpy, target, aware, 0, 1, False, XA_ATOM, &type, &format, &count, &left, &data);
    if (data) XFree(data);
    if (count == 0) {
      std::fprintf(stderr, "vorlan-e2e-xtool: window %s takes no drops (no XdndAware)\n", title);
      return 1;
    }
  }

  // The source: a window of our own that owns the drag's selection. Its time stamp comes from
  // the server (a property change), as the selection rules want.
  const Window source = XCreateSimpleWindow(dpy, root, -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(dpy, source, PropertyChangeMask);
  XChangeProperty(dpy, source, XA_WM_NAME, XA_STRING, 8, PropModeReplace, reinterpret_cast<const unsigned char*>("drag"), 4);
  XEvent ev{};
  XWindowEvent(dpy, source, PropertyChangeMask, &ev);
  const Time time = ev.xproperty.time;
  XSetSelectionOwner(dpy, selection, source, time);

  int rx = 0, ry = 0;
  Window child = 0;
  XTranslateCoordinates(dpy, target, root, x, y, &rx, &ry, &child);
  auto send = [&](Atom type, long l1, long l2, long l3, long l4) {
    XEvent m{};
    m.xclient.type = ClientMessage;
    m.xclient.window = target;
    m.xclient.message_type = type;
    m.xclient.format = 32;
    m.xclient.data.l[0] = static_cast<long>(source);
    m.xclient.data.l[1] = l1;
    m.xclient.data.l[2] = l2;
    m.xclient.data.l[3] = l3;
    m.xclient.data.l[4] = l4;
    XSendEvent(dpy, target, False, NoEventMask, &m);
    XFlush(dpy);
  };
  send(enter, 5L << 24, static_cast<long>(uris), 0, 0);
  send(position, 0, (static_cast<long>(rx) << 16) | ry, static_cast<long>(time), static_cast<long>(copy));

  const std::string data = uri_list(paths);
  bool dropped = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!XPending(dpy)) {
      pollfd pfd{ConnectionNumber(dpy), POLLIN, 0};
      ::poll(&pfd, 1, 100);
      continue;
    }
    XNextEvent(dpy, &ev);
    if (ev.type == SelectionRequest) {
      const XSelectionRequestEvent& req = ev.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = req.requestor;
      reply.xselection.selection = req.selection;
      reply.xselection.target = req.target;
      reply.xselection.time = req.time;
      reply.xselection.property = None;
      if (req.selection == selection && req.target == uris) {
        const Atom prop = req.property != None ? req.property : req.target;
        XChangeProperty(dpy, req.requestor, prop, uris, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
        reply.xselection.property = prop;
      }
      XSendEvent(dpy, req.requestor, False, NoEventMask, &reply);
      XFlush(dpy);
    } else if (ev.type == ClientMessage && ev.xclient.message_type == status && !dropped) {
      if ((ev.xclient.data.l[1] & 1) == 0) {
        std::fprintf(stderr, "vorlan-e2e-xtool: the window refused the drag\n");
        send(atom("XdndLeave"), 0, 0, 0, 0);
        return 1;
      }
      send(drop, 0, static_cast<long>(time), 0, 0);
      dropped = true;
    } else if (ev.type == ClientMessage && ev.xclient.message_type == finished) {
      if ((ev.xclient.data.l[1] & 1) == 0) {
        std::fprintf(stderr, "vorlan-e2e-xtool: the window did not take the drop\n");
        return 1;
      }
      std::printf("dropped\n");
      return 0;
    }
  }
  std::fprintf(stderr, "vorlan-e2e-xtool: no answer from the window in time\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string_view command = argv[2];
  if (!((command == "paint" && argc == 4) || (command == "pointer" && argc == 3) || (command == "close" && argc == 4) ||
        (command == "drop" && argc >= 7))) {
    return usage();
  }
  Display* dpy = XOpenDisplay(argv[1]);
  if (!dpy) {
    std::fprintf(stderr, "vorlan-e2e-xtool: cannot open display %s\n", argv[1]);
    return 1;
  }
  int rc = 0;
  if (command == "drop") {
    rc = drop_files(dpy, argv[3], std::atoi(argv[4]), std::atoi(argv[5]), std::vector<std::string>(argv + 6, argv + argc));
  } else {
    rc = command == "paint" ? paint(dpy, argv[3]) : command == "close" ? close_window(dpy, argv[3]) : pointer(dpy);
  }
  XCloseDisplay(dpy);
  return rc;
}
