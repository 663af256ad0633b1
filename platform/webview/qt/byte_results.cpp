// Command results of raw bytes. The web channel carries text only, and a large file as text
// would cost a multiple of its size; so the bytes wait on the main thread under an unguessable
// path of our own origin, the page is told that path, and its one fetch takes them (the scheme
// handler serves them without copying). Bytes nobody fetches are dropped after a while.

#include <QRandomGenerator>
#include <QTimer>

#include <array>

#include "platform/webview/qt/qt_shell.h"

namespace vorlan::platform::webview::qt {

QString ByteResults::offer(std::shared_ptr<const std::vector<std::uint8_t>> bytes, QObject* context, int ttl_ms) {
  std::array<quint32, 4> token{};
  QRandomGenerator::system()->fillRange(token.data(), token.size());
  QString path = QString::fromLatin1(kPrefix);
  for (quint32 word : token) path += QStringLiteral("%1").arg(word, 8, 16, QLatin1Char('0'));
  offered_[path] = std::move(bytes);
  QTimer::singleShot(ttl_ms, context, [this, path] { offered_.erase(path); });
  return path;
}

std::shared_ptr<const std::vector<std::uint8_t>> ByteResults::take(const QString& path) {
  auto it = offered_.find(path);
  if (it == offered_.end()) return nullptr;
  auto bytes = std::move(it->second);
  offered_.erase(it);
  return bytes;
}

}  // namespace vorlan::platform::webview::qt
