// Command results of raw bytes. The web channel carries text only, and a large file as text
// would cost a multiple of its size; so the bytes wait on the main thread under an unguessable
// path of our own origin, the page is told that path and fetches them, in one piece or in
// several, each once (the scheme handler serves them without copying). Bytes nobody fetches for a
// while are dropped.

#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>
#include <array>

#include "platform/webview/qt/qt_shell.h"

namespace vorlan::platform::webview::qt {

QString ByteResults::offer(std::shared_ptr<const std::vector<std::uint8_t>> bytes, QObject* context, int idle_ms) {
  std::array<quint32, 4> token{};
  QRandomGenerator::system()->fillRange(token.data(), token.size());
  QString path = QString::fromLatin1(kPrefix);
  for (quint32 word : token) path += QStringLiteral("%1").arg(word, 8, 16, QLatin1Char('0'));
  const std::size_t piece = piece_size(bytes->size());
  const std::size_t pieces = std::max<std::size_t>(1, (bytes->size() + piece - 1) / piece);
  offered_[path] = Offered{std::move(bytes), piece, std::vector<bool>(pieces, false), pieces, std::chrono::steady_clock::now()};
  expire_later(path, context, idle_ms, idle_ms);
  return path;
}

void ByteResults::expire_later(const QString& path, QObject* context, int idle_ms, int delay_ms) {
  QTimer::singleShot(delay_ms, context, [this, path, context, idle_ms] {
    auto it = offered_.find(path);
    if (it == offered_.end()) return;
    const auto idle = std::chrono::steady_clock::now() - it->second.last_fetch;
    const auto left = std::chrono::milliseconds(idle_ms) - std::chrono::duration_cast<std::chrono::milliseconds>(idle);
    if (left.count() <= 0) {
      offered_.erase(it);
      return;
    }
    expire_later(path, context, idle_ms, static_cast<int>(left.count()));
  });
}

std::optional<ByteResults::Piece> ByteResults::take(const QString& path) {
  const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
  if (slash <= 0) return std::nullopt;
  bool number = false;
  const qulonglong index = path.mid(slash + 1).toULongLong(&number);
  auto it = offered_.find(path.left(slash));
  if (!number || it == offered_.end()) return std::nullopt;
  Offered& o = it->second;
  if (index >= o.taken.size() || o.taken[index]) return std::nullopt;
  o.taken[index] = true;
  o.last_fetch = std::chrono::steady_clock::now();
  const std::size_t offset = static_cast<std::size_t>(index) * o.piece;
  Piece piece{o.bytes, offset, std::min(o.piece, o.bytes->size() - offset)};
  if (--o.left == 0) offered_.erase(it);
  return piece;
}

}  // namespace vorlan::platform::webview::qt
