#pragma once
// The desktop shell: one application object, its web-view windows, the embedded pages they show
// and the bridge between those pages and the backend. No toolkit type appears here; the Qt
// implementation lives in platform/webview/qt and is linked only into the desktop program.
//
// Contract
// - `Shell::create` and `Shell::exec` run on the process's main thread, which then belongs to
//   the window event loop. Every window, and every call of the command, plugin, close and
//   setup hooks, runs on that thread.
// - What the windows load: only the embedded asset table, served from our own scheme
//   (`scheme`://`host`/...) by exact path; a path that is not in the table gets "not found".
//   A window never leaves that origin: an http(s) link the user follows opens in the system
//   browser, every other navigation is refused, and no second window is ever opened.
// - The bridge object `window.__VORLAN_NATIVE__` exists only in the top frame of a document of
//   our origin; calls from anywhere else are dropped before they reach the command hook.
// - Commands: each call reaches `on_command` on the main thread with a `Reply` that answers the
//   page exactly once; the reply may be given later and from any thread.
// - Events (`AppHandle::emit`) may be emitted from any thread; they reach the backend's own
//   listeners and every page in emission order, one at a time, on the main thread.
// - `request_exit` may be called from any thread; it returns at once and the event loop ends
//   with that code.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/json.h"
#include "platform/runtime/error.h"
#include "platform/webview/app_handle.h"
#include "platform/webview/assets.h"

namespace vorlan::platform::webview {

// One window as the program declares it. Sizes are logical pixels.
struct WindowSpec {
  std::string label;
  std::string page;  // asset path without the leading "/", e.g. "index.html"
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<std::pair<int, int>> min_size;
  bool visible = true;
  bool centered = false;
  bool fullscreen = false;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus = true;  // takes focus when shown
};

// The payload of a command call: the argument text as the page sent it, or raw bytes.
struct CommandCall {
  std::string name;
  std::variant<std::string, std::vector<std::uint8_t>> args;
  std::string window_label;
};

// The answer slot of one call. Answered at most once: the first ok()/ok_bytes()/fail() wins
// and later ones are ignored. A slot dropped without an answer fails the call with a text
// naming the command, so a page never waits forever. Cheap to move; safe to answer from any
// thread.
//
// Bytes (ok_bytes, or ok() with a JSON binary value) go to the bytes sink whole, and the page
// receives them as a Uint8Array, never as JSON text. A slot made without a bytes sink fails
// such an answer instead.
class Reply {
 public:
  using Sink = std::function<void(bool ok, std::string json_text)>;
  using BytesSink = std::function<void(std::vector<std::uint8_t> bytes)>;
  Reply() = default;
  Reply(std::string command, Sink sink, BytesSink bytes_sink = {});
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void ok(const json::Json& value);
  void ok(json::Json&& value);
  void ok_bytes(std::vector<std::uint8_t> bytes);
  void fail(std::string_view text);  // the page receives this text as a JSON string
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
  void answer(bool ok, std::string json_text);
};

using CommandHook = std::function<void(CommandCall call, Reply reply)>;

// A framework call that is not a command of the program (deep links, updater): name -> hook.
struct PluginCall {
  std::string name;
  json::Json args;
};
using PluginHook = std::function<void(PluginCall call, Reply reply)>;

struct ShellConfig {
  std::string app_name;          // application and desktop-file name
  std::string profile_name;      // the persistent web storage's name
  std::string scheme;            // our URL scheme, e.g. "vorlan-app"
  std::string host = "localhost";
  // The web engine's sandbox. On, the engine ignores every setting of its environment that
  // would turn it off (QTWEBENGINE_DISABLE_SANDBOX, and --no-sandbox and its kin among its
  // flags). Off only for a process that runs as root, where the engine cannot sandbox itself.
  bool sandbox = true;
  std::vector<WindowSpec> windows;  // created in this order
  const AssetTable* assets = nullptr;
  // The content policy written into every HTML document served from `assets` (see
  // with_content_policy); empty: the documents are served as built.
  std::string content_policy;
  CommandHook on_command;
  std::vector<std::pair<std::string, PluginHook>> plugins;
  // Asked when the user closes a window; true lets the default happen (the first window's
  // close ends the program with 0, any other window hides). None: the defaults.
  std::function<bool(std::string_view label)> on_close_requested;
  // Runs once on the main thread when the loop has started; an error ends the loop with 1.
  std::function<Status()> setup;
  // A drop of local files on a window: called on the main thread with the window's label and
  // the files' absolute paths, before that window's page receives its "window://drag-drop"
  // event {type: "drop", paths, position}. The drag's other steps reach the page as
  // {type: "enter", paths, position}, {type: "over", position} and {type: "leave"}; a drag
  // that carries no local file is left to the page as an ordinary web drag.
  std::function<void(std::string_view window, const std::vector<std::string>& paths)> on_files_dropped;
  // Called with the toolkit's message when it cannot go on (no display, no platform plugin);
  // expected not to return. Without it the toolkit aborts the process.
  std::function<void(std::string_view message)> on_fatal;
};

class Shell : public AppHandle {
 public:
  // Builds the application object and every window of `config`. Call once, on the main thread.
  static Result<std::shared_ptr<Shell>> create(int& argc, char** argv, ShellConfig config);

  // Runs the window event loop; returns the loop's exit code.
  virtual int exec() = 0;
  // Ends the loop with `code`; any thread, returns at once.
  virtual void request_exit(int code) = 0;
  // Registers a backend listener of `event`, called on the main thread with the payload.
  virtual void listen(std::string event, std::function<void(const json::Json&)> cb) = 0;
  // The origin of the embedded pages, e.g. "vorlan-app://localhost".
  virtual std::string origin() const = 0;
};

// Content type of an asset path by its extension ("text/html; charset=utf-8", "text/javascript",
// "font/woff2", ...); "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view path);

// The web engine's flags (QTWEBENGINE_CHROMIUM_FLAGS: blank-separated) less those that would turn
// its sandbox off: --no-sandbox, --no-zygote, --single-process and every --disable-...sandbox...
// switch, with or without a value. `removed` lists those, blank-separated; empty when none.
struct SandboxedFlags {
  std::string flags;
  std::string removed;
};
SandboxedFlags without_sandbox_off_flags(std::string_view flags);

}  // namespace vorlan::platform::webview
