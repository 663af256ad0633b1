/*
 * Decides by scheme whether a URL goes to the desktop's handler; the opener repeats that check
 * itself.
 */
#include "platform/webview/qt/external_links.h"

#include <QDesktopServices>
#include <QUrl>

namespace vorlan::platform::webview::qt {

bool is_external_link(const QUrl& url) {
  if (!url.isValid()) return false;
  const QString scheme = url.scheme();
  if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) return !url.host().isEmpty();
  // An address such as "mailto:?subject=x" has an empty path and is refused.
  if (scheme == QLatin1String("mailto")) return url.path().contains(QLatin1Char('@'));
  return false;
}

bool open_external_link(const QUrl& url) {
  if (!is_external_link(url)) return false;
  return QDesktopServices::openUrl(url);
}

}  // namespace vorlan::platform::webview::qt
