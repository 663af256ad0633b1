// File drops on the program's windows. A drag that carries local files belongs to the program:
// the page sees it only as "window://drag-drop" events (the engine's own web drag is not
// started), and a drop's paths are recorded by the program before its page hears of them.
// Every other drag (text, links, the page's own elements) stays an ordinary web drag.

#include <QMimeData>
#include <QWidget>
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

bool View::file_drag_event(QEvent* event, QPointF pos) {
  switch (event->type()) {
    case QEvent::DragEnter: {
      auto* e = static_cast<QDragEnterEvent*>(event);
      std::vector<std::string> paths = local_paths(e->mimeData());
      file_drag_ = !paths.empty();
      if (!file_drag_) return false;
      e->setDropAction(Qt::CopyAction);
      e->accept();
      window_drag_drop(shell_, label_, payload("enter", &paths, pos), nullptr);
      return true;
    }
    case QEvent::DragMove: {
      if (!file_drag_) return false;
      auto* e = static_cast<QDragMoveEvent*>(event);
      e->setDropAction(Qt::CopyAction);
      e->accept();
      window_drag_drop(shell_, label_, payload("over", nullptr, pos), nullptr);
      return true;
    }
    case QEvent::DragLeave: {
      if (!file_drag_) return false;
      file_drag_ = false;
      event->accept();
      window_drag_drop(shell_, label_, payload("leave", nullptr, std::nullopt), nullptr);
      return true;
    }
    case QEvent::Drop: {
      if (!file_drag_) return false;
      file_drag_ = false;
      auto* e = static_cast<QDropEvent*>(event);
      std::vector<std::string> paths = local_paths(e->mimeData());
      e->setDropAction(Qt::CopyAction);
      e->accept();
      window_drag_drop(shell_, label_, payload("drop", &paths, pos), &paths);
      return true;
    }
    default:
      return false;
  }
}

namespace {

class DropFilter : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type t = event->type();
    if (t != QEvent::DragEnter && t != QEvent::DragMove && t != QEvent::DragLeave && t != QEvent::Drop) return false;
    if (!watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    View* view = nullptr;
    for (QWidget* w = widget; w && !view; w = w->parentWidget()) view = dynamic_cast<View*>(w);
    if (!view) return false;
    QPointF pos;
    if (t == QEvent::DragEnter || t == QEvent::DragMove || t == QEvent::Drop) {
      pos = widget->mapTo(view, static_cast<QDropEvent*>(event)->position().toPoint());
    }
    return view->file_drag_event(event, pos);
  }
};

}  // namespace

void install_drop_filter(QObject* application) { application->installEventFilter(new DropFilter(application)); }

}  // namespace vorlan::platform::webview::qt
