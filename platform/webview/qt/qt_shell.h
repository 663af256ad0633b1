#pragma once
// Qt pieces of the shell that need the meta-object compiler. Internal to platform/webview/qt.

#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWebEnginePage>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorlan::platform::webview::qt {

class QtShell;

// The object a window's page reaches over the web channel. Slots run on the main thread.
class Bridge : public QObject {
  Q_OBJECT
 public:
  Bridge(QtShell* shell, std::string label, QWebEnginePage* page);

  const std::string& label() const { return label_; }

 public Q_SLOTS:
  void invoke(const QString& id, const QString& command, const QString& args);
  void invokeBytes(const QString& id, const QString& command, const QString& base64);
  void plugin(const QString& id, const QString& name, const QString& args);

 Q_SIGNALS:
  void replied(const QString& id, bool ok, const QString& json);
  // A result of raw bytes: the page fetches them from `path` (our origin), in pieces of
  // `piece` bytes, each once, and checks that `size` bytes came.
  void repliedBytes(const QString& id, const QString& path, double size, double piece);
  void emitted(const QString& name, const QString& json);

 private:
  bool from_our_document(const QString& what) const;

  QtShell* shell_;
  std::string label_;
  QPointer<QWebEnginePage> page_;
};

// A window's page: stays on our origin, opens no window of its own.
class Page : public QWebEnginePage {
  Q_OBJECT
 public:
  Page(QtShell* shell, QWebEngineProfile* profile, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString& source) override;

 private:
  QtShell* shell_;
};

// Stands in for a window the page asked for: its first navigation is a link the user followed,
// which goes to the system browser when it is http(s). It never shows anything. It deletes itself
// after that navigation, when its opener closes it, or kUnusedWindowLifetime after it was made,
// whichever comes first; it lives on the main thread, a child of the opener's page.
class LinkCatcher : public QWebEnginePage {
  Q_OBJECT
 public:
  // Far longer than a page takes to send a window it opened somewhere.
  static constexpr std::chrono::milliseconds kUnusedWindowLifetime{10'000};

  LinkCatcher(QtShell* shell, QWebEngineProfile* profile, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;

 private:
  QtShell* shell_;
};

class SchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  SchemeHandler(QtShell* shell, QObject* parent);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  QtShell* shell_;
};

// Turns `window` into a click-through frame: no input (every click reaches the window beneath)
// and, on X11, no window manager either. A full-screen window keeps covering its screen. Only a
// band along its edges and its top right corner stay part of it; the rest is cut out of its
// shape, so it never hides what is beneath, with or without a compositing manager. Main thread
// only (window_flags_qt.cpp).
void make_click_through(QWidget& window);

class View : public QWebEngineView {
  Q_OBJECT
 public:
  View(QtShell* shell, std::string label, bool first);

  // A drag event for this view or a widget inside it (the engine draws the page in a child
  // widget of its own), at `pos` of the view (qt/drops.cpp). A drag of local files is the
  // program's, not the page's: true when it was handled here and must go no further.
  bool file_drag_event(QEvent* event, QPointF pos);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QtShell* shell_;
  std::string label_;
  bool first_;
  bool file_drag_ = false;  // the drag in progress carries local files
};

// Sends the drag events of every view's widgets to View::file_drag_event first.
void install_drop_filter(QObject* application);

// A step of a file drag on the window `label` ("enter", "over", "leave" or "drop"), from the
// view's drag handlers on the main thread. A drop's paths are handed to the program's hook
// first; then the page of that window alone receives "window://drag-drop" with `payload`.
void window_drag_drop(QtShell* shell, const std::string& label, const QString& payload_json,
                      const std::vector<std::string>* dropped_paths);

// The bytes of one command result, served to our own pages from paths of our origin, in
// pieces ("<path>/<index>"), each piece once. A result of up to kWhole bytes is one piece, which
// the page takes as it arrives; a larger one comes in pieces of kPiece bytes, which the page
// fetches a few at a time into one array, so it never holds a second whole copy of a large
// result. Main thread only.
class ByteResults {
 public:
  static constexpr const char* kPrefix = "/.vorlan/bytes/";
  static constexpr std::size_t kPiece = 16 * 1024 * 1024;
  static constexpr std::size_t kWhole = 128 * 1024 * 1024;

  // The length of each piece (the last one may be shorter) of a result of `total` bytes.
  static std::size_t piece_size(std::size_t total) { return total <= kWhole ? std::max<std::size_t>(total, 1) : kPiece; }

  // A piece handed out: `length` bytes of `bytes` from `offset`.
  struct Piece {
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    std::size_t offset = 0;
    std::size_t length = 0;
  };

  // Keeps `bytes` until every piece was fetched, or until `idle_ms` pass without a fetch;
  // returns the path.
  QString offer(std::shared_ptr<const std::vector<std::uint8_t>> bytes, QObject* context, int idle_ms = 60'000);
  // Takes the piece at `path` ("<path>/<index>"); none when unknown, expired, out of range or
  // already taken.
  std::optional<Piece> take(const QString& path);

 private:
  struct Offered {
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    std::size_t piece = 0;
    std::vector<bool> taken;
    std::size_t left = 0;
    std::chrono::steady_clock::time_point last_fetch;
  };
  // Drops the bytes at `path` once they have waited `idle_ms` since their last fetch.
  void expire_later(const QString& path, QObject* context, int idle_ms, int delay_ms);
  std::map<QString, Offered> offered_;
};

}  // namespace vorlan::platform::webview::qt
