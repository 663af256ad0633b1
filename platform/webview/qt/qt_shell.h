#pragma once
// Qt pieces of the shell that need the meta-object compiler. Internal to platform/webview/qt.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWebEnginePage>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <functional>
#include <string>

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
// which goes to the system browser when it is http(s). It never shows anything.
class LinkCatcher : public QWebEnginePage {
  Q_OBJECT
 public:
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
// and, on X11, no window manager either. A full-screen window keeps covering its screen. Main
// thread only (window_flags_qt.cpp).
void make_click_through(QWidget& window);

class View : public QWebEngineView {
  Q_OBJECT
 public:
  View(QtShell* shell, std::string label, bool first);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QtShell* shell_;
  std::string label_;
  bool first_;
};

}  // namespace vorlan::platform::webview::qt
