// File drops on the program's windows. A drag that carries local files belongs to the program:
// the page sees it only as "window://drag-drop" events (the engine's own web drag is not
// started), and a drop's paths are recorded by the program before its page hears of them.
// Every other drag (text, links, the page's own elements) stays an ordinary web drag.

#include <QMimeData>
#include <QUrl>

#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/webview/qt/qt_shell.h"

namespace vorlan::platform::webview::qt {
namespace {

// The absolute paths of the local files a drag carries, in its order.
std::vector<std::string> local_paths(const QMimeData* mime) {
  std::vector<std::string> out;
  if (!mime || !mime->hasUrls()) return out;
  for (const QUrl& url : mime->urls()) {
    if (!url.isLocalFile()) continue;
    std::string path = url.toLocalFile().toStdString();
    if (!path.empty()) out.push_back(std::move(path));
  }
  return out;
}

QString payload(const char* type, const std::vector<std::string>* paths, std::optional<QPointF> at) {
  json::Json p = json::Json::object();
  p["type"] = type;
  if (paths) {
    json::Json list = json::Json::array();
    for (const std::string& s : *paths) list.push_back(s);
    p["paths"] = std::move(list);
  }
  if (at) {
    json::Json pos = json::Json::object();
    pos["x"] = at->x();
    pos["y"] = at->y();
    p["position"] = std::move(pos);
  }
  return QString::fromStdString(json::dump_compact(p));
}

}  // namespace

void View::dragEnterEvent(QDragEnterEvent* event) {
  std::vector<std::string> paths = local_paths(event->mimeData());
  file_drag_ = !paths.empty();
  if (!file_drag_) {
    QWebEngineView::dragEnterEvent(event);
    return;
  }
  event->setDropAction(Qt::CopyAction);
  event->accept();
  window_drag_drop(shell_, label_, payload("enter", &paths, event->position()), nullptr);
}

void View::dragMoveEvent(QDragMoveEvent* event) {
  if (!file_drag_) {
    QWebEngineView::dragMoveEvent(event);
    return;
  }
  event->setDropAction(Qt::CopyAction);
  event->accept();
  window_drag_drop(shell_, label_, payload("over", nullptr, event->position()), nullptr);
}

void View::dragLeaveEvent(QDragLeaveEvent* event) {
  if (!file_drag_) {
    QWebEngineView::dragLeaveEvent(event);
    return;
  }
  file_drag_ = false;
  event->accept();
  window_drag_drop(shell_, label_, payload("leave", nullptr, std::nullopt), nullptr);
}

void View::dropEvent(QDropEvent* event) {
  if (!file_drag_) {
    QWebEngineView::dropEvent(event);
    return;
  }
  file_drag_ = false;
  std::vector<std::string> paths = local_paths(event->mimeData());
  event->setDropAction(Qt::CopyAction);
  event->accept();
  window_drag_drop(shell_, label_, payload("drop", &paths, event->position()), &paths);
}

}  // namespace vorlan::platform::webview::qt
