// Click-through windows. See make_click_through in platform/webview/qt/qt_shell.h.

#include <QGuiApplication>
#include <QRegion>
#include <QScreen>
#include <QWidget>

#include "platform/webview/qt/qt_shell.h"

namespace vorlan::platform::webview::qt {

namespace {

// The part of a click-through window that is drawn: a band along its edges and the top right
// corner (where a page puts its frame and its badge). The rest is cut out of the window's
// shape, so the windows beneath show through it also where no compositing manager runs: there
// an X server shows a translucent window's transparent pixels as black, and a window that
// covers the screen would black out the user's screen and every picture captured of it.
constexpr int kEdgeBand = 16;
constexpr int kCornerWidth = 380;
constexpr int kCornerHeight = 64;

QRegion drawn_part(const QSize& size) {
  const QRect all(QPoint(0, 0), size);
  QRegion region(all);
  region -= QRegion(all.adjusted(kEdgeBand, kEdgeBand, -kEdgeBand, -kEdgeBand));
  region += QRegion(QRect(size.width() - kCornerWidth, 0, kCornerWidth, kCornerHeight)).intersected(all);
  return region;
}

}  // namespace

void make_click_through(QWidget& window) {
  const bool was_visible = window.isVisible();
  const bool full_screen = window.windowState() & Qt::WindowFullScreen;
  Qt::WindowFlags flags = window.windowFlags() | Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus;
  // Under a window manager the frame would still be managed: framed, placed, given the focus or
  // kept below other windows. Bypassing it (override-redirect) leaves the window where it is
  // put and above the managed ones; without a window manager the hint changes nothing.
  if (QGuiApplication::platformName() == QLatin1String("xcb")) flags |= Qt::X11BypassWindowManagerHint;
  window.setWindowFlags(flags);  // hides the window
  window.setAttribute(Qt::WA_ShowWithoutActivating);
  if (full_screen) {
    // No window manager applies the full-screen state of a bypassing window: cover the screen
    // directly.
    QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    if (screen) window.setGeometry(screen->geometry());
  }
  window.setMask(drawn_part(window.size()));
  if (was_visible) window.show();
}

}  // namespace vorlan::platform::webview::qt
