// Click-through windows. See make_click_through in platform/webview/qt/qt_shell.h.

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include "platform/webview/qt/qt_shell.h"

namespace vorlan::platform::webview::qt {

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
  if (was_visible) window.show();
}

}  // namespace vorlan::platform::webview::qt
