// vorlan-e2e-xclient: an ordinary X client on the host's display, for the browser end-to-end
// tests of viewer input and the clipboard. It sees the display the way a program of the host
// user does.
//
//   vorlan-e2e-xclient <display> record [<x> <y> <w> <h>]
//       Maps a window over the rectangle (default: the whole screen), gives it the input focus
//       and prints one JSON line per button and key event it receives, until stdin closes:
//         {"type":"ready","x":0,"y":0,"width":1280,"height":720}
//         {"type":"button","pressed":true,"button":1,"x":640,"y":360,"root_x":640,"root_y":360}
//         {"type":"key","pressed":true,"keycode":38,"keysym":"a"}
//       Wheel notches are buttons 4 (up), 5 (down), 6 (left) and 7 (right).
//   vorlan-e2e-xclient <display> own <hex>
//       Owns the CLIPBOARD selection with the given bytes (any bytes; they are served as they
//       are under UTF8_STRING, STRING and TEXT) until stdin closes. Prints {"type":"owned"}
//       once it owns it, {"type":"served","target":"UTF8_STRING"} per answered request and
//       {"type":"lost"} when another program takes the clipboard.
//   vorlan-e2e-xclient <display> read [<timeout ms>]
//       Prints the CLIPBOARD's text as UTF8_STRING, in hex: {"owned":true,"hex":"..."}, or
//       {"owned":false} when nobody owns it. Exits 1 when the owner does not answer in time.
//   vorlan-e2e-xclient <display> paint <RRGGBB>@<x>,<y>,<w>x<h> ...
//       Paints rectangles of the root window's background (it stays after the program ends).
//
// Exit status 2 on a bad command line, 1 on an X failure.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: vorlan-e2e-xclient <display> record [<x> <y> <w> <h>]\n"
               "       vorlan-e2e-xclient <display> own <hex>\n"
               "       vorlan-e2e-xclient <display> read [<timeout ms>]\n"
               "       vorlan-e2e-xclient <display> paint <RRGGBB>@<x>,<y>,<w>x<h> ...\n");
  return 2;
}

// One JSON line on stdout, flushed at once (the tests read it while the program runs).
void emit(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

template <typename T>
bool parse_number(std::string_view text, T& out, int base = 10) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool from_hex(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    if (!parse_number(hex.substr(i, 2), v, 16)) return false;
    out.push_back(static_cast<char>(v));
  }
  return true;
}

std::string to_hex(const unsigned char* data, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

// Waits until the X connection has input or stdin ends; false once stdin has ended.
bool wait_x_or_stdin(Display* dpy) {
  if (XPending(dpy) > 0) return true;
  pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    int n = poll(fds, 2, -1);
    if (n < 0) continue;
    if (fds[1].revents) {
      char buf[256];
      ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
      if (got <= 0) return false;  // anything written is ignored; only the end counts
      fds[1].revents = 0;
      if (!fds[0].revents) continue;
    }
    return true;
  }
}

// ---- record ---------------------------------------------------------------------------------

int record(Display* dpy, int x, int y, int w, int h) {
  const int screen = DefaultScreen(dpy);
  if (w <= 0 || h <= 0) {
    w = DisplayWidth(dpy, screen);
    h = DisplayHeight(dpy, screen);
  }
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = BlackPixel(dpy, screen);
  attrs.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | StructureNotifyMask;
  Window win = XCreateWindow(dpy, RootWindow(dpy, screen), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                             CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
  XMapRaised(dpy, win);
  XEvent ev;
  do {
    XNextEvent(dpy, &ev);
  } while (ev.type != MapNotify || ev.xmap.window != win);
  XSetInputFocus(dpy, win, RevertToPointerRoot, CurrentTime);
  XSync(dpy, False);
  emit("{\"type\":\"ready\",\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) +
       ",\"width\":" + std::to_string(w) + ",\"height\":" + std::to_string(h) + "}");

  while (wait_x_or_stdin(dpy)) {
    while (XPending(dpy) > 0) {
      XNextEvent(dpy, &ev);
      if (ev.type == ButtonPress || ev.type == ButtonRelease) {
        const XButtonEvent& b = ev.xbutton;
        emit(std::string("{\"type\":\"button\",\"pressed\":") + (ev.type == ButtonPress ? "true" : "false") +
             ",\"button\":" + std::to_string(b.button) + ",\"x\":" + std::to_string(b.x) +
             ",\"y\":" + std::to_string(b.y) + ",\"root_x\":" + std::to_string(b.x_root) +
             ",\"root_y\":" + std::to_string(b.y_root) + "}");
      } else if (ev.type == KeyPress || ev.type == KeyRelease) {
        KeySym sym = XLookupKeysym(&ev.xkey, 0);
        const char* name = sym == NoSymbol ? nullptr : XKeysymToString(sym);
        // Keysym names are plain identifiers, safe inside a JSON string.
        emit(std::string("{\"type\":\"key\",\"pressed\":") + (ev.type == KeyPress ? "true" : "false") +
             ",\"keycode\":" + std::to_string(ev.xkey.keycode) + ",\"keysym\":" +
             (name ? "\"" + std::string(name) + "\"" : "null") + "}");
      }
    }
  }
  XDestroyWindow(dpy, win);
  XSync(dpy, False);
  return 0;
}

// ---- own ------------------------------------------------------------------------------------

int own(Display* dpy, const std::string& bytes) {
  const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  const Atom targets = XInternAtom(dpy, "TARGETS", False);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  const Atom text = XInternAtom(dpy, "TEXT", False);
  const Atom timestamp = XInternAtom(dpy, "TIMESTAMP", False);
  const Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  // A server time for the ownership: from a property change of our own window.
  XSelectInput(dpy, win, PropertyChangeMask);
  XChangeProperty(dpy, win, XA_WM_NAME, XA_STRING, 8, PropModeReplace, nullptr, 0);
  XEvent ev;
  do {
    XNextEvent(dpy, &ev);
  } while (ev.type != PropertyNotify);
  const Time owned_at = ev.xproperty.time;
  XSetSelectionOwner(dpy, clipboard, win, owned_at);
  if (XGetSelectionOwner(dpy, clipboard) != win) {
    std::fprintf(stderr, "vorlan-e2e-xclient: could not own CLIPBOARD\n");
    return 1;
  }
  emit("{\"type\":\"owned\"}");

  bool owner = true;
  while (wait_x_or_stdin(dpy)) {
    while (XPending(dpy) > 0) {
      XNextEvent(dpy, &ev);
      if (ev.type == SelectionClear && ev.xselectionclear.selection == clipboard) {
        owner = false;
        emit("{\"type\":\"lost\"}");
      } else if (ev.type == SelectionRequest) {
        const XSelectionRequestEvent& req = ev.xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = req.display;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        reply.property = None;
        const Atom property = req.property == None ? req.target : req.property;
        std::string served;
        if (owner && req.selection == clipboard) {
          if (req.target == targets) {
            Atom list[] = {targets, timestamp, utf8, XA_STRING, text};
            XChangeProperty(dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(list), 5);
            reply.property = property;
            served = "TARGETS";
          } else if (req.target == timestamp) {
            long t = static_cast<long>(owned_at);
            XChangeProperty(dpy, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&t), 1);
            reply.property = property;
            served = "TIMESTAMP";
          } else if (req.target == utf8 || req.target == XA_STRING || req.target == text) {
            XChangeProperty(dpy, req.requestor, property, req.target == text ? utf8 : req.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
            reply.property = property;
            char* name = XGetAtomName(dpy, req.target);
            served = name ? name : "?";
            if (name) XFree(name);
          }
        }
        XSendEvent(dpy, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(dpy);
        if (!served.empty()) emit("{\"type\":\"served\",\"target\":\"" + served + "\"}");
      }
    }
  }
  XDestroyWindow(dpy, win);
  XSync(dpy, False);
  return 0;
}

// ---- read -----------------------------------------------------------------------------------

// Waits for an event of `type` on `win` up to `deadline`; false on timeout.
bool wait_event(Display* dpy, Window win, int type, XEvent& ev, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (XCheckTypedWindowEvent(dpy, win, type, &ev)) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left.count()));
  }
}

int read_clipboard(Display* dpy, int timeout_ms) {
  const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  const Atom incr = XInternAtom(dpy, "INCR", False);
  const Atom property = XInternAtom(dpy, "VORLAN_E2E_READ", False);
  if (XGetSelectionOwner(dpy, clipboard) == None) {
    emit("{\"owned\":false}");
    return 0;
  }
  const Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(dpy, win, PropertyChangeMask);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  XConvertSelection(dpy, clipboard, utf8, property, win, CurrentTime);
  XFlush(dpy);
  XEvent ev;
  if (!wait_event(dpy, win, SelectionNotify, ev, deadline)) {
    std::fprintf(stderr, "vorlan-e2e-xclient: the clipboard owner did not answer\n");
    return 1;
  }
  if (ev.xselection.property == None) {
    emit("{\"owned\":true,\"refused\":true}");
    return 0;
  }
  auto take = [&](Atom& type, std::string& out) {
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, win, property, 0, 0x7fffffff, True, AnyPropertyType, &type, &format, &items, &after,
                           &data) != Success)
      return false;
    if (data) {
      out.assign(reinterpret_cast<const char*>(data), items * static_cast<unsigned long>(format / 8));
      XFree(data);
    }
    return true;
  };
  Atom type = None;
  std::string bytes;
  if (!take(type, bytes)) return 1;
  if (type == incr) {
    bytes.clear();
    for (;;) {
      do {
        if (!wait_event(dpy, win, PropertyNotify, ev, deadline)) {
          std::fprintf(stderr, "vorlan-e2e-xclient: the INCR transfer stalled\n");
          return 1;
        }
      } while (ev.xproperty.state != PropertyNewValue || ev.xproperty.atom != property);
      std::string piece;
      if (!take(type, piece)) return 1;
      if (type == None) continue;  // the notice of a piece already taken
      if (piece.empty()) break;    // an empty piece ends the transfer
      bytes += piece;
    }
  }
  emit("{\"owned\":true,\"hex\":\"" +
       to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) + "\"}");
  XDestroyWindow(dpy, win);
  XSync(dpy, False);
  return 0;
}

// ---- paint ----------------------------------------------------------------------------------

int paint(Display* dpy, int argc, char** argv) {
  const int screen = DefaultScreen(dpy);
  const Window root = RootWindow(dpy, screen);
  const unsigned width = static_cast<unsigned>(DisplayWidth(dpy, screen));
  const unsigned height = static_cast<unsigned>(DisplayHeight(dpy, screen));
  Pixmap pixmap = XCreatePixmap(dpy, root, width, height, static_cast<unsigned>(DefaultDepth(dpy, screen)));
  GC gc = XCreateGC(dpy, pixmap, 0, nullptr);
  XSetForeground(dpy, gc, BlackPixel(dpy, screen));
  XFillRectangle(dpy, pixmap, gc, 0, 0, width, height);
  for (int i = 0; i < argc; ++i) {
    // RRGGBB@x,y,WxH
    std::string_view spec = argv[i];
    auto at = spec.find('@');
    auto c1 = spec.find(',', at);
    auto c2 = spec.find(',', c1 == std::string_view::npos ? c1 : c1 + 1);
    auto xpos = spec.find('x', c2 == std::string_view::npos ? c2 : c2 + 1);
    std::uint32_t rgb = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0;
    if (at != 6 || c1 == std::string_view::npos || c2 == std::string_view::npos || xpos == std::string_view::npos ||
        !parse_number(spec.substr(0, 6), rgb, 16) || !parse_number(spec.substr(at + 1, c1 - at - 1), x) ||
        !parse_number(spec.substr(c1 + 1, c2 - c1 - 1), y) || !parse_number(spec.substr(c2 + 1, xpos - c2 - 1), w) ||
        !parse_number(spec.substr(xpos + 1), h)) {
      std::fprintf(stderr, "vorlan-e2e-xclient: not a rectangle: %s\n", argv[i]);
      return 2;
    }
    XColor color{};
    color.red = static_cast<unsigned short>(((rgb >> 16) & 0xff) * 0x101);
    color.green = static_cast<unsigned short>(((rgb >> 8) & 0xff) * 0x101);
    color.blue = static_cast<unsigned short>((rgb & 0xff) * 0x101);
    color.flags = DoRed | DoGreen | DoBlue;
    if (!XAllocColor(dpy, DefaultColormap(dpy, screen), &color)) {
      std::fprintf(stderr, "vorlan-e2e-xclient: cannot allocate the colour\n");
      return 1;
    }
    XSetForeground(dpy, gc, color.pixel);
    XFillRectangle(dpy, pixmap, gc, x, y, w, h);
  }
  // The window keeps the pixmap as its background after the pixmap's id is freed.
  XSetWindowBackgroundPixmap(dpy, root, pixmap);
  XClearWindow(dpy, root);
  XFreeGC(dpy, gc);
  XFreePixmap(dpy, pixmap);
  XSync(dpy, False);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string_view command = argv[2];
  int rx = 0, ry = 0, rw = 0, rh = 0;
  std::string bytes;
  int timeout_ms = 5000;
  if (command == "record") {
    if (argc != 3 && !(argc == 7 && parse_number(std::string_view(argv[3]), rx) &&
                       parse_number(std::string_view(argv[4]), ry) && parse_number(std::string_view(argv[5]), rw) &&
                       parse_number(std::string_view(argv[6]), rh)))
      return usage();
  } else if (command == "own") {
    if (argc != 4 || !from_hex(argv[3], bytes)) return usage();
  } else if (command == "read") {
    if (argc > 4 || (argc == 4 && !parse_number(std::string_view(argv[3]), timeout_ms))) return usage();
  } else if (command == "paint") {
    if (argc < 4) return usage();
  } else {
    return usage();
  }
  Display* dpy = XOpenDisplay(argv[1]);
  if (!dpy) {
    std::fprintf(stderr, "vorlan-e2e-xclient: cannot open display %s\n", argv[1]);
    return 1;
  }
  int rc = 0;
  if (command == "record")
    rc = record(dpy, rx, ry, rw, rh);
  else if (command == "own")
    rc = own(dpy, bytes);
  else if (command == "read")
    rc = read_clipboard(dpy, timeout_ms);
  else
    rc = paint(dpy, argc - 3, argv + 3);
  XCloseDisplay(dpy);
  return rc;
}
