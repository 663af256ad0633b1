/*
 * Supplies the two window descriptions and the default icon as built-in data. The descriptions are
 * built afresh on each call and returned by value. The icon is computed from geometry instead of
 * being loaded: distances to a circle and to two line segments become soft-edged coverage values,
 * which are mixed into RGBA bytes once and kept for the life of the process.
 */
#include "config/config.h"

#include <algorithm>
#include <cmath>

namespace vorlan::config {

std::vector<platform::webview::WindowSpec> windows() {
  platform::webview::WindowSpec main;
  main.label = "main";
  main.page = "index.html";
  main.title = std::string(kProductName);
  main.width = 1280;
  main.height = 800;
  main.min_size = std::pair{960, 640};
  main.visible = true;
  main.centered = true;

  platform::webview::WindowSpec overlay;
  overlay.label = "overlay";
  overlay.page = "overlay.html";
  overlay.title = "Vorlan overlay";
  overlay.width = 800;
  overlay.height = 600;
  overlay.visible = false;
  overlay.fullscreen = true;
  overlay.resizable = false;
  overlay.decorations = false;
  overlay.transparent = true;
  overlay.always_on_top = true;
  overlay.skip_taskbar = true;
  overlay.focus = false;

  return {std::move(main), std::move(overlay)};
}

namespace {

// Distance from (px, py) to the segment (ax, ay)-(bx, by).
double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  // The clamp keeps the nearest point on the segment, not on the endless line through it. The end
  // points must differ, since their squared distance is the divisor.
  const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// Coverage of a shape edge at signed distance `d` (negative inside), one pixel wide.
double coverage(double d) { return std::clamp(0.5 - d, 0.0, 1.0); }

}  // namespace

const std::vector<std::uint8_t>& default_window_icon() {
  // The function-local static runs the drawing on the first call only, so the returned reference
  // stays valid afterwards.
  static const std::vector<std::uint8_t> icon = [] {
    constexpr int n = kWindowIconSize;
    std::vector<std::uint8_t> px(static_cast<std::size_t>(n * n * 4));
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) {
        const double cx = x + 0.5, cy = y + 0.5;
        // Distances are taken from pixel centres. Pixel (0, 0) lies about 21.9 from the centre,
        // 6.9 outside the radius of 15, so its coverage is 0.
        const double disc = coverage(std::hypot(cx - 16.0, cy - 16.0) - 15.0);
        const double stroke = std::min(segment_distance(cx, cy, 9.5, 9.0, 16.0, 24.0), segment_distance(cx, cy, 22.5, 9.0, 16.0, 24.0));
        const double v = coverage(stroke - 2.2) * disc;
        // Blue #2563EB under white.
        const double r = 0x25 * (1 - v) + 255 * v, g = 0x63 * (1 - v) + 255 * v, b = 0xEB * (1 - v) + 255 * v;
        std::uint8_t* p = &px[static_cast<std::size_t>((y * n + x) * 4)];
        p[0] = static_cast<std::uint8_t>(std::lround(r));
        p[1] = static_cast<std::uint8_t>(std::lround(g));
        p[2] = static_cast<std::uint8_t>(std::lround(b));
        p[3] = static_cast<std::uint8_t>(std::lround(255 * disc));
      }
    }
    return px;
  }();
  return icon;
}

}  // namespace vorlan::config
