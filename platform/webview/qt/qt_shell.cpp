// The shell on Qt Widgets and Qt WebEngine. See platform/webview/shell.h for the contract.

#include "platform/webview/qt/qt_shell.h"

#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFile>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "platform/log/log.h"
#include "platform/webview/qt/downloads.h"
#include "platform/webview/qt/external_links.h"
#include "platform/webview/qt/rendering.h"
#include "platform/webview/qt/toolkit_log.h"
#include "platform/webview/shell.h"

namespace vorlan::platform::webview::qt {
namespace {

inline constexpr log::Target kLog{"vorlan::webview"};

std::string to_std(const QString& s) { return s.toStdString(); }

// What a log line shows of a URL: its scheme and host, never its path, query or fragment.
std::string url_origin(const QUrl& url) {
  return to_std(url.scheme() + QStringLiteral("://") + url.host());
}

bool is_web_link(const QUrl& url) { return is_external_link(url); }

// Gives an empty string when the resource cannot be opened; build() takes an empty result as a
// missing script and fails.
QString read_resource(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

}  // namespace

// Joins the backend's calls, which may come from other threads, to Qt objects that live on the
// main thread. listeners_ and byte_results_ have no lock: they are touched only in functions run
// on the main thread, so new code must go through post() to reach them. The object must be owned
// by a shared_ptr, because listen() and get_window() call shared_from_this(), and build() has to
// succeed before anything is posted.
class QtShell : public Shell, public std::enable_shared_from_this<QtShell> {
 public:
  explicit QtShell(ShellConfig config) : config_(std::move(config)) {}

  Status build(int& argc, char** argv);

  // Shell
  int exec() override;
  void request_exit(int code) override;
  void listen(std::string event, std::function<void(const json::Json&)> cb) override;
  std::string origin() const override { return config_.scheme + "://" + config_.host; }
  // AppHandle
  Status emit(std::string_view event, std::optional<json::Json> payload) override;
  std::shared_ptr<Window> get_window(std::string_view label) override;

  // For the Qt pieces, on the main thread.
  bool is_our_origin(const QUrl& url) const {
    // A port of -1 means the URL names none, so the right scheme and host followed by an explicit
    // port is still a foreign origin.
    return url.scheme() == QString::fromStdString(config_.scheme) && url.host() == QString::fromStdString(config_.host) &&
           url.port() == -1;
  }
  const AssetTable* assets() const { return config_.assets; }
  const std::string& content_policy() const { return config_.content_policy; }
  ByteResults& byte_results() { return byte_results_; }
  void drag_drop(const std::string& label, const QString& payload, const std::vector<std::string>* dropped_paths);
  QWebEngineProfile* profile() const { return profile_; }
  void open_externally(const QUrl& url);
  void handle_command(Bridge& from, CommandCall call, const QString& id);
  void handle_plugin(Bridge& from, const QString& name, const QString& args, const QString& id);
  // A close the user asked for: true when the window should hide or the program end itself.
  bool close_requested(const std::string& label) {
    // Without a hook every close is granted. With one, a false answer leaves the window as it is.
    return !config_.on_close_requested || config_.on_close_requested(label);
  }
  // Runs `fn` on the main thread, after everything posted before it.
  void post(std::function<void()> fn) {
    // The queued connection defers `fn` even when the caller is already on the main thread, so it
    // never runs inside this call. context_ decides the thread and is created in build().
    QMetaObject::invokeMethod(context_, std::move(fn), Qt::QueuedConnection);
  }

 private:
  friend class WindowHandle;
  Reply make_reply(Bridge& from, std::string command, const QString& id);
  View* create_window(const WindowSpec& spec, bool first);

  ShellConfig config_;
  QApplication* app_ = nullptr;
  QObject* context_ = nullptr;
  QWebEngineProfile* profile_ = nullptr;
  // The bridge script with the channel library, scheme and host already filled in; only the label
  // is left open for each window.
  QString bridge_template_;
  // Filled once in build(), in the order of the configured windows. An entry turns null if its
  // view is deleted, so test it before use.
  std::vector<std::pair<std::string, QPointer<View>>> views_;
  std::vector<QPointer<Bridge>> bridges_;
  std::multimap<std::string, std::function<void(const json::Json&)>, std::less<>> listeners_;
  ByteResults byte_results_;
};

// ---------------------------------------------------------------------------------------------
// Windows as the backend sees them

class WindowHandle : public Window {
 public:
  // The handle keeps the shell alive but not the view; once the view is gone its calls fail
  // instead of touching it.
  WindowHandle(std::shared_ptr<QtShell> shell, QPointer<View> view) : shell_(std::move(shell)), view_(std::move(view)) {}
  Status show() override {
    return act([](View& v) {
      v.show();
      v.raise();
    });
  }
  Status unminimize() override {
    return act([](View& v) { v.setWindowState(v.windowState() & ~Qt::WindowMinimized); });
  }
  Status set_focus() override {
    return act([](View& v) { v.activateWindow(); });
  }
  Status request_user_attention(AttentionKind kind) override {
    // A duration of 0 keeps the alert up until the window becomes active; other kinds end after
    // 3000 ms.
    return act([kind](View& v) { QApplication::alert(&v, kind == AttentionKind::Critical ? 0 : 3000); });
  }
  Status hide() override {
    return act([](View& v) { v.hide(); });
  }
  Status set_click_through() override {
    return act([](View& v) { make_click_through(v); });
  }

 private:
  // Window changes run at once on the main thread; from elsewhere they are handed to it and not
  // waited for.
  Status act(std::function<void(View&)> fn) {
    // Off the main thread, a success means only that the change was queued. The view may still go
    // before its turn comes, which is why it is tested a second time in the posted function.
    if (!view_) return fail("the window is gone");
    if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
      fn(*view_);
      return {};
    }
    // The posted function takes its own copy of the pointer and not `this`, since the caller may
    // drop the handle before it runs.
    QPointer<View> view = view_;
    shell_->post([view, fn = std::move(fn)] {
      if (view) fn(*view);
    });
    return {};
  }
  std::shared_ptr<QtShell> shell_;
  QPointer<View> view_;
};

// ---------------------------------------------------------------------------------------------
// Bridge

Bridge::Bridge(QtShell* shell, std::string label, QWebEnginePage* page)
    : QObject(page), shell_(shell), label_(std::move(label)), page_(page) {}

// Each of the three calls open to the page begins with this test of the address the page has now,
// not the one it was created with. A call that fails it is dropped without a reply, so nothing is
// ever emitted for its id.
bool Bridge::from_our_document(const QString& what) const {
  if (page_ && shell_->is_our_origin(page_->url())) return true;
  kLog.warn("bridge call from a foreign document dropped",
            {{"window", label_}, {"call", to_std(what)}, {"origin", page_ ? url_origin(page_->url()) : std::string("none")}});
  return false;
}

void Bridge::invoke(const QString& id, const QString& command, const QString& args) {
  if (!from_our_document(command)) return;
  shell_->handle_command(*this, CommandCall{to_std(command), to_std(args), label_}, id);
}

// The web channel carries text, so binary arguments arrive as base64 and are decoded here; the
// command then receives them as a byte vector, where invoke() passes a string.
void Bridge::invokeBytes(const QString& id, const QString& command, const QString& base64) {
  if (!from_our_document(command)) return;
  QByteArray raw = QByteArray::fromBase64(base64.toLatin1());
  std::vector<std::uint8_t> bytes(raw.begin(), raw.end());
  shell_->handle_command(*this, CommandCall{to_std(command), std::move(bytes), label_}, id);
}

void Bridge::plugin(const QString& id, const QString& name, const QString& args) {
  if (!from_our_document(name)) return;
  shell_->handle_plugin(*this, name, args, id);
}

// ---------------------------------------------------------------------------------------------
// Pages

Page::Page(QtShell* shell, QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent), shell_(shell) {}

// The tests run from the widest permission to the narrowest, and what matches none is refused. A
// web address leaves for the system only from a clicked link in the main frame: the same link
// clicked inside a subframe, or a script that sets the page's location to it, ends at the refusal.
// Returning false keeps the current document in place.
bool Page::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
  if (shell_->is_our_origin(url)) return true;
  // A frame the page builds from its own markup (srcdoc, blank) loads nothing from elsewhere.
  if (!is_main_frame && url.scheme() == QLatin1String("about")) return true;
  if (is_main_frame && type == NavigationTypeLinkClicked && is_web_link(url)) {
    shell_->open_externally(url);
    return false;
  }
  kLog.warn("navigation refused", {{"url", url_origin(url)}, {"main_frame", is_main_frame}});
  return false;
}

// The engine wants a page to load the new window's address into. It gets one without a view, whose
// first navigation request reveals the address and is then always turned down.
QWebEnginePage* Page::createWindow(WebWindowType) { return new LinkCatcher(shell_, profile(), this); }

void Page::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                    const QString& source) {
  // Only the page's errors reach the log as warnings; its own warnings and plain messages are
  // logged at debug level.
  auto lvl = level == ErrorMessageLevel ? log::Level::Warn : log::Level::Debug;
  kLog.log(lvl, "page console", {{"message", to_std(message)}, {"source", url_origin(QUrl(source))}, {"line", line}});
}

LinkCatcher::LinkCatcher(QtShell* shell, QWebEngineProfile* profile, QObject* parent)
    : QWebEnginePage(profile, parent), shell_(shell) {
  // A window that is never sent anywhere (an empty window.open(), one its opener closes before
  // using it) gets no navigation request; without these it would stay until its opener goes,
  // which for our windows is the end of the program: one page per call.
  connect(this, &QWebEnginePage::windowCloseRequested, this, &QObject::deleteLater);
  QTimer::singleShot(kUnusedWindowLifetime, this, &QObject::deleteLater);
}

// Unlike Page, this ignores the navigation type, because the address of a new window need not
// arrive as a clicked link.
bool LinkCatcher::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
  if (is_web_link(url)) {
    shell_->open_externally(url);
  } else {
    kLog.warn("new window refused", {{"url", url_origin(url)}});
  }
  // The engine is still inside a call on this page, so the page is removed later from the event
  // loop and not deleted here. The timer or a close request may ask for the same removal, which
  // does no harm.
  deleteLater();
  return false;
}

// ---------------------------------------------------------------------------------------------
// Embedded files

namespace {

// A QBuffer over part of bytes it keeps alive, read without a copy.
class SharedBytesBuffer : public QBuffer {
 public:
  // Only the pointer to the bytes is moved out of `piece`; its offset and length are still valid
  // in the body. fromRawData makes no copy, so bytes_ has to stay alive for as long as the buffer
  // can be read.
  SharedBytesBuffer(ByteResults::Piece piece, QObject* parent) : QBuffer(parent), bytes_(std::move(piece.bytes)) {
    setData(QByteArray::fromRawData(reinterpret_cast<const char*>(bytes_->data()) + piece.offset,
                                    static_cast<qsizetype>(piece.length)));
  }
  // bytes_ is destroyed before the QBuffer base, so the buffer is closed while its data still
  // exists.
  ~SharedBytesBuffer() override { close(); }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

// One fetch of a piece of a command's byte result, by a document of our own origin only.
void serve_bytes(QtShell& shell, QWebEngineUrlRequestJob* job) {
  // This comes before take(), which marks a piece as fetched: a refused request must not use up a
  // piece that the page has yet to read.
  if (!shell.is_our_origin(job->initiator())) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  // The last path segment is the piece number, counted from 0. A request ending in "/2" gets the
  // third piece, and a second request for it finds nothing and fails as not found.
  auto piece = shell.byte_results().take(job->requestUrl().path());
  if (!piece) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // The job is the buffer's parent, so the buffer and its share of the bytes live until the engine
  // is done with the request.
  auto* buffer = new SharedBytesBuffer(std::move(*piece), job);
  buffer->open(QIODevice::ReadOnly);
  job->reply(QByteArrayLiteral("application/octet-stream"), buffer);
}

}  // namespace

SchemeHandler::SchemeHandler(QtShell* shell, QObject* parent) : QWebEngineUrlSchemeHandler(parent), shell_(shell) {}

void SchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  // The address itself is checked here for every request; who is asking is checked only for byte
  // results, in serve_bytes().
  if (job->requestMethod() != "GET" || !shell_->is_our_origin(url)) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  if (url.path().startsWith(QLatin1String(ByteResults::kPrefix))) {
    serve_bytes(*shell_, job);
    return;
  }
  // The lookup uses the percent-encoded path, so a space in a file name is searched for as "%20".
  // Without an asset table every file is reported as not found.
  const std::string path = to_std(url.path(QUrl::FullyEncoded));
  const Asset* asset = shell_->assets() ? shell_->assets()->find(path) : nullptr;
  if (!asset) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto bytes = decompress(*asset);
  if (!bytes) {
    kLog.error("embedded file unreadable", {{"error", bytes.error()}});
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
    return;
  }
  if (content_type_for(path).starts_with("text/html") && !shell_->content_policy().empty()) {
    // A document never goes out without its policy.
    bytes = with_content_policy(*bytes, shell_->content_policy());
    if (!bytes) {
      kLog.error("document not served", {{"path", path}, {"error", bytes.error()}});
      job->fail(QWebEngineUrlRequestJob::RequestFailed);
      return;
    }
  }
  auto* buffer = new QBuffer(job);
  // This overload copies the data, which it must, since `bytes` ends with this function while the
  // engine reads the buffer later.
  buffer->setData(bytes->data(), static_cast<qsizetype>(bytes->size()));
  buffer->open(QIODevice::ReadOnly);
  job->reply(QByteArray(content_type_for(path).data(), static_cast<qsizetype>(content_type_for(path).size())), buffer);
}

// ---------------------------------------------------------------------------------------------
// Views

View::View(QtShell* shell, std::string label, bool first) : shell_(shell), label_(std::move(label)), first_(first) {}

// The event is ignored first, so Qt itself never closes a view; the window keeps its page and can
// be shown again. A granted close ends the program with code 0 for the first configured window and
// merely hides any other.
void View::closeEvent(QCloseEvent* event) {
  event->ignore();
  if (!shell_->close_requested(label_)) return;
  if (first_) {
    shell_->request_exit(0);
  } else {
    hide();
  }
}

// ---------------------------------------------------------------------------------------------
// The shell

Status QtShell::build(int& argc, char** argv) {
  // The engine reads both variables when its first profile starts.
  if (config_.sandbox) {
    unsetenv("QTWEBENGINE_DISABLE_SANDBOX");
    if (const char* flags = getenv("QTWEBENGINE_CHROMIUM_FLAGS")) {
      SandboxedFlags kept = without_sandbox_off_flags(flags);
      // The variable is rewritten only when something was taken out: "--no-sandbox --lang=de"
      // becomes "--lang=de", while a value with nothing to remove stays exactly as it was.
      if (!kept.removed.empty()) {
        kLog.warn("engine flags that turn its sandbox off are ignored", {{"flags", kept.removed}});
        setenv("QTWEBENGINE_CHROMIUM_FLAGS", kept.flags.c_str(), 1);
      }
    }
  } else {
    setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  }

  // Qt WebEngine needs custom schemes registered before the application object exists. Host syntax
  // means addresses have a host but no port, which agrees with is_our_origin(). The secure flag
  // gives the pages web features limited to secure contexts, and the CORS flag lets them make
  // cross-origin style requests to the scheme.
  QWebEngineUrlScheme scheme(QByteArray::fromStdString(config_.scheme));
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);

  forward_toolkit_messages(config_.on_fatal);

  // Qt requires this attribute to be set before the application object is created.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QCoreApplication::setApplicationName(QString::fromStdString(config_.app_name));
  // QApplication keeps using argc and argv, so the caller's variables must outlive it.
  app_ = new QApplication(argc, argv);
  // Windows are hidden and not closed, and the program may run with none visible; the loop
  // therefore ends through an explicit exit and not with the last window.
  app_->setQuitOnLastWindowClosed(false);
  context_ = new QObject(app_);
  install_drop_filter(app_);
  // Before the first profile: the engine reads the choice when it starts.
  switch (const RendererChoice renderer = choose_renderer(); renderer.kind) {
    case RendererChoice::Kind::Software:
      kLog.info("windows draw in software", {{"opengl", renderer.detail}});
      break;
    case RendererChoice::Kind::OpenGl:
      kLog.info("windows draw with OpenGL", {{"opengl", renderer.detail}});
      break;
    case RendererChoice::Kind::FromEnvironment:
      kLog.info("the windows' renderer is left to the environment", {{"variable", renderer.detail}});
      break;
  }

  QString channel_js = read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  bridge_template_ = read_resource(QStringLiteral(":/vorlan/webview/bridge.js"));
  if (channel_js.isEmpty() || bridge_template_.isEmpty()) return fail("the bridge script is missing from the program");
  // The replacements change the template in place. "@LABEL@" is left standing on purpose:
  // create_window() fills it in on a copy.
  bridge_template_.replace(QStringLiteral("// @QWEBCHANNEL@"), channel_js)
      .replace(QStringLiteral("@SCHEME@"), QString::fromStdString(config_.scheme))
      .replace(QStringLiteral("@HOST@"), QString::fromStdString(config_.host));

  profile_ = new QWebEngineProfile(QString::fromStdString(config_.profile_name), app_);
  // The scheme handler and the download hook have to be in place before the windows are made,
  // because create_window() starts loading at once.
  profile_->installUrlSchemeHandler(QByteArray::fromStdString(config_.scheme), new SchemeHandler(this, app_));
  install_downloads(profile_);
  QWebEngineSettings* s = profile_->settings();
  // This stops scripts from opening windows without a user action. One opened by the user's click
  // still arrives at Page::createWindow().
  s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  s->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
  // Pasting has an effect only together with the clipboard access granted above.
  s->setAttribute(QWebEngineSettings::JavascriptCanPaste, true);
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  s->setAttribute(QWebEngineSettings::PluginsEnabled, false);

  bool first = true;
  for (const WindowSpec& spec : config_.windows) {
    views_.emplace_back(spec.label, create_window(spec, first));
    first = false;
  }
  return {};
}

// The page belongs to the view, and the bridge and channel belong to the page, so deleting a view
// takes all of them and turns the pointers kept in views_ and bridges_ null. Channel and script
// are attached before load(), since the first document already needs them.
View* QtShell::create_window(const WindowSpec& spec, bool first) {
  auto* view = new View(this, spec.label, first);
  auto* page = new Page(this, profile_, view);
  view->setPage(page);

  auto* bridge = new Bridge(this, spec.label, page);
  bridges_.emplace_back(bridge);
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("vorlanBridge"), bridge);
  page->setWebChannel(channel, QWebEngineScript::MainWorld);

  QWebEngineScript script;
  script.setName(QStringLiteral("vorlan-bridge"));
  // The script runs before any script of the document, in the same world as the page's code, so
  // the page finds the bridge ready. Subframes do not get it.
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  // replace() changes the string it is called on, so it works on a copy; otherwise the first
  // window's label would end up in every later window.
  QString source = bridge_template_;
  script.setSourceCode(source.replace(QStringLiteral("@LABEL@"), QString::fromStdString(spec.label)));
  page->scripts().insert(script);

  Qt::WindowFlags flags = Qt::Window;
  if (!spec.decorations) flags |= Qt::FramelessWindowHint;
  if (spec.always_on_top) flags |= Qt::WindowStaysOnTopHint;
  if (spec.skip_taskbar) flags |= Qt::Tool;
  if (!spec.focus) flags |= Qt::WindowDoesNotAcceptFocus;
  // Changing the flags of a shown window hides it again, so they are set before show().
  view->setWindowFlags(flags);
  // The flag refuses focus later on; this attribute keeps show() itself from activating the
  // window.
  if (!spec.focus) view->setAttribute(Qt::WA_ShowWithoutActivating);
  if (spec.transparent) {
    view->setAttribute(Qt::WA_TranslucentBackground);
    // Both settings are needed: the page would otherwise paint its own opaque background over the
    // translucent widget.
    page->setBackgroundColor(Qt::transparent);
  }
  view->setWindowTitle(QString::fromStdString(spec.title));
  view->resize(spec.width, spec.height);
  if (spec.min_size) view->setMinimumSize(spec.min_size->first, spec.min_size->second);
  // A fixed size would keep a fullscreen window from growing to the screen, so fullscreen wins
  // over not resizable.
  if (!spec.resizable && !spec.fullscreen) view->setFixedSize(spec.width, spec.height);
  if (spec.centered) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect area = screen->availableGeometry();
      // The available area leaves out panels and docks. For an area of 1920 by 1040 at the origin,
      // center() is (959, 519), so a window of 800 by 600 moves to (559, 219).
      view->move(area.center() - QPoint(spec.width / 2, spec.height / 2));
    }
  }
  if (spec.fullscreen) view->setWindowState(Qt::WindowFullScreen);

  QUrl url;
  url.setScheme(QString::fromStdString(config_.scheme));
  url.setHost(QString::fromStdString(config_.host));
  // spec.page is given without a leading slash: "index.html" becomes "/index.html".
  url.setPath(QStringLiteral("/") + QString::fromStdString(spec.page));
  view->load(url);
  if (spec.visible) view->show();
  return view;
}

int QtShell::exec() {
  if (config_.setup) {
    auto setup = config_.setup;
    // The hook runs from the event loop, not before it, because QCoreApplication::exit() has no
    // effect until the loop is running and a failed setup would then go unnoticed.
    QTimer::singleShot(0, context_, [setup] {
      if (auto s = setup(); !s) {
        // The setup hook reports its own failure; the loop ends with a failure code.
        QCoreApplication::exit(1);
      }
    });
  }
  return app_->exec();
}

void QtShell::request_exit(int code) {
  // Being posted, the exit can be asked for from another thread, and events emitted before it are
  // still delivered first.
  post([code] { QCoreApplication::exit(code); });
}

void QtShell::listen(std::string event, std::function<void(const json::Json&)> cb) {
  auto self = shared_from_this();
  // Registration is queued like the events are, so a callback receives events emitted after this
  // call but not those already waiting.
  post([self, event = std::move(event), cb = std::move(cb)]() mutable { self->listeners_.emplace(std::move(event), std::move(cb)); });
}

// The payload is turned into text once, on the calling thread, and a missing payload becomes null.
// Delivery happens later on the main thread, first to the backend's listeners and then to every
// window, so success here means queued and not received.
Status QtShell::emit(std::string_view event, std::optional<json::Json> payload) {
  json::Json value = payload ? std::move(*payload) : json::Json(nullptr);
  QString text = QString::fromStdString(json::dump_compact(value));
  std::weak_ptr<QtShell> weak = weak_from_this();
  post([weak, name = std::string(event), value = std::move(value), text = std::move(text)] {
    auto self = weak.lock();
    if (!self) return;
    auto [from, to] = self->listeners_.equal_range(name);
    // A callback that calls listen() does not disturb this loop, since its registration is posted
    // and changes the map only afterwards.
    for (auto it = from; it != to; ++it) it->second(value);
    QString qname = QString::fromStdString(name);
    for (const QPointer<Bridge>& b : self->bridges_) {
      if (b) Q_EMIT b->emitted(qname, text);
    }
  });
  return {};
}

std::shared_ptr<Window> QtShell::get_window(std::string_view label) {
  // Labels are expected to be unique; with duplicates the first configured window is found. Each
  // call makes a new handle, and an unknown label gives null.
  for (auto& [l, view] : views_) {
    if (l == label) return std::make_shared<WindowHandle>(shared_from_this(), view);
  }
  return nullptr;
}

void QtShell::open_externally(const QUrl& url) {
  kLog.info("link opened in the system browser", {{"url", url_origin(url)}});
  open_external_link(url);
}

// Builds the object through which a command answers, now or later and from whichever thread it
// finishes on. It holds only weak references, so a slow command keeps neither the shell nor the
// page alive, and an answer that comes too late is dropped. The id lets the page match the answer
// to its request.
Reply QtShell::make_reply(Bridge& from, std::string command, const QString& id) {
  std::weak_ptr<QtShell> weak = weak_from_this();
  QPointer<Bridge> target(&from);
  auto bytes_sink = [weak, target, id](std::vector<std::uint8_t> bytes) {
    auto self = weak.lock();
    if (!self) return;
    auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    self->post([weak, target, id, shared] {
      auto self = weak.lock();
      if (!self || !target) return;
      const double size = static_cast<double>(shared->size());
      // The bytes are stored before the signal goes out, so the page can fetch the path as soon as
      // it hears of it. It also gets the total and the piece size to work out the count: 10 bytes
      // in pieces of 4 make three fetches, the last of 2 bytes. An empty result still counts as
      // one piece.
      QString path = self->byte_results().offer(shared, self->context_);
      Q_EMIT target->repliedBytes(id, path, size, static_cast<double>(ByteResults::piece_size(shared->size())));
    });
  };
  return Reply(
      std::move(command),
      [weak, target, id](bool ok, std::string json_text) {
        auto self = weak.lock();
        if (!self) return;
        self->post([target, id, ok, text = QString::fromStdString(json_text)] {
          if (target) Q_EMIT target->replied(id, ok, text);
        });
      },
      std::move(bytes_sink));
}

// ---------------------------------------------------------------------------------------------
// File drops

void QtShell::drag_drop(const std::string& label, const QString& payload, const std::vector<std::string>* dropped_paths) {
  // Only a drop passes paths; enter, over and leave pass null. The hook is called directly while
  // the page's event is posted below, so the hook has returned before the page can act on the
  // drop.
  if (dropped_paths && !dropped_paths->empty()) {
    kLog.info("files dropped on a window", {{"window", label}, {"count", dropped_paths->size()}});
    if (config_.on_files_dropped) config_.on_files_dropped(label, *dropped_paths);
  }
  // After the events emitted before it, to this window's page alone.
  std::weak_ptr<QtShell> weak = weak_from_this();
  post([weak, label, payload] {
    auto self = weak.lock();
    if (!self) return;
    const QString name = QStringLiteral("window://drag-drop");
    for (const QPointer<Bridge>& b : self->bridges_) {
      if (b && b->label() == label) Q_EMIT b->emitted(name, payload);
    }
  });
}

// QtShell is defined only in this source file, so the drop code reaches it through this function.
void window_drag_drop(QtShell* shell, const std::string& label, const QString& payload_json,
                      const std::vector<std::string>* dropped_paths) {
  shell->drag_drop(label, payload_json, dropped_paths);
}

void QtShell::handle_command(Bridge& from, CommandCall call, const QString& id) {
  // The reply is made before `call` is moved away, because it needs the name.
  Reply reply = make_reply(from, call.name, id);
  if (!config_.on_command) {
    reply.fail(fmt::format("Command {} not found", call.name));
    return;
  }
  config_.on_command(std::move(call), std::move(reply));
}

// The first plugin with the name takes the call and the reply. Arguments that are not valid JSON
// reach it as null, so each hook has to handle null. An unknown name is answered with an error, so
// the page is not left waiting.
void QtShell::handle_plugin(Bridge& from, const QString& name, const QString& args, const QString& id) {
  std::string n = to_std(name);
  Reply reply = make_reply(from, n, id);
  for (auto& [plugin_name, hook] : config_.plugins) {
    if (plugin_name != n) continue;
    auto parsed = json::parse(to_std(args));
    hook(PluginCall{n, parsed ? std::move(*parsed) : json::Json(nullptr)}, std::move(reply));
    return;
  }
  reply.fail(fmt::format("{} is not available", n));
}

}  // namespace vorlan::platform::webview::qt

namespace vorlan::platform::webview {

// The shared_ptr exists before build() runs, as the shell's weak and shared references to itself
// depend on it. When build() fails, its error is returned and the caller gets no shell.
Result<std::shared_ptr<Shell>> Shell::create(int& argc, char** argv, ShellConfig config) {
  auto shell = std::make_shared<qt::QtShell>(std::move(config));
  if (auto s = shell->build(argc, argv); !s) return std::unexpected(s.error());
  return shell;
}

}  // namespace vorlan::platform::webview
