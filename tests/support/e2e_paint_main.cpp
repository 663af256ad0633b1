// vorlan-e2e-paint: paints the root window of an X display one solid colour, so a browser test
// can check what the host's screen capture streams.
//
//   vorlan-e2e-paint <display> <RRGGBB>
//
// The colour becomes the root window's background and stays after the program ends (on a
// true-colour visual, as Xvfb's 24-bit screens are, the pixel value needs no allocation kept).

#include <X11/Xlib.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vorlan-e2e-paint <display> <RRGGBB>\n");
    return 2;
  }
  std::string_view hex = argv[2];
  if (!hex.empty() && hex.front() == '#') hex.remove_prefix(1);
  std::uint32_t rgb = 0;
  auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), rgb, 16);
  if (hex.size() != 6 || ec != std::errc() || end != hex.data() + hex.size()) {
    std::fprintf(stderr, "vorlan-e2e-paint: not a colour: %s\n", argv[2]);
    return 2;
  }
  Display* dpy = XOpenDisplay(argv[1]);
  if (!dpy) {
    std::fprintf(stderr, "vorlan-e2e-paint: cannot open display %s\n", argv[1]);
    return 1;
  }
  const int screen = DefaultScreen(dpy);
  XColor color{};
  color.red = static_cast<unsigned short>(((rgb >> 16) & 0xff) * 0x101);
  color.green = static_cast<unsigned short>(((rgb >> 8) & 0xff) * 0x101);
  color.blue = static_cast<unsigned short>((rgb & 0xff) * 0x101);
  color.flags = DoRed | DoGreen | DoBlue;
  if (!XAllocColor(dpy, DefaultColormap(dpy, screen), &color)) {
    std::fprintf(stderr, "vorlan-e2e-paint: cannot allocate the colour\n");
    XCloseDisplay(dpy);
    return 1;
  }
  const Window root = RootWindow(dpy, screen);
  XSetWindowBackground(dpy, root, color.pixel);
  XClearWindow(dpy, root);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return 0;
}
