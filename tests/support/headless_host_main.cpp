// vorlan-headless-host: the real host without its desktop shell, for the browser end-to-end
// tests and the connection benchmark.
//
//   vorlan-headless-host --signaling-url <ws url>
//
// It starts the host exactly as the program does (the start_host command on a Runtime, with the real
// services: the monitors of the X display in DISPLAY, the input executor, which honours
// VORLAN_INPUT_DRY_RUN, the file receiver of VORLAN_INCOMING_DIR, the clipboard of the same
// display). The stores live where ProgramData and APPDATA say; VORLAN_AUTO_ACCEPT,
// VORLAN_FALLBACK_STUN_URL, VORLAN_ICE_LOCAL_ADDRESSES and the other VORLAN_* switches work as
// in the program. VORLAN_LOG sets the stderr log filter (default "info,vorlan_app_lib=debug").
//
// VORLAN_E2E_FAKE_MONITORS replaces the display's monitors by a made-up layout on the same
// screen, for multi-monitor tests on one Xvfb screen: "NAME:x,y,WxH" entries separated by ";",
// the primary one marked by a trailing "*", e.g. "LEFT:0,0,640x720;RIGHT:640,0,640x720*". Each
// monitor is captured from its rectangle of the display in DISPLAY.
//
// Stdout: every event the host emits, one JSON line each, flushed per line:
//   {"event":"app:snapshot","payload":{...}}
// and the calls on the window labelled "main", which the host makes to bring it forward:
//   {"event":"window:main","payload":"show"}   ("unminimize", "set_focus",
//   "request_user_attention:informational" or ":critical")
// Logs go to stderr.
//
// Stdin, one command a line, each run through the program's command table as the page calls it:
// "accept host", "accept normal" (accept_pending), "reject", "disconnect", "regenerate",
// "grant" (grant_control: the input executor to host mode; logs "grant_control done"), "stop",
// and "send-file <path>", which sends that file to the viewer of the running session as the
// program's command does (send_file_to_viewer) and reports the result when the transfer has
// ended:
//   {"event":"test:send_file","payload":{"path":"<path>","ok":true}}
//   {"event":"test:send_file","payload":{"path":"<path>","ok":false,"error":"<outermost text>",
//    "chain":"<the whole error>"}}
// Several transfers may run at once. On "stop", stdin's end, SIGINT or SIGTERM the host is
// shut down; the program exits 0 once the runner has reported "shutting_down", 1 when it did
// not within 10 seconds, 2 on a bad command line, a layout it cannot read or a host that could
// not start.

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <future>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "app/input.h"
#include "app/lib.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/monitors/monitors.h"
#include "platform/runtime/runtime.h"
#include "platform/webview/app_handle.h"
#include "tests/support/event_lines.h"

namespace vorlan {
namespace {

namespace rt = platform::runtime;
namespace json = platform::json;
namespace webview = platform::webview;
using json::Json;
using namespace std::chrono_literals;

inline constexpr platform::log::Target kLog{"vorlan::headless_host"};
inline constexpr auto kShutdownBound = 10s;
inline constexpr auto kStartBound = 30s;

// Writes one {"event":...,"payload":...} line to stdout. Lines never interleave.
class EventWriter {
 public:
  void write(std::string_view event, const Json& payload) { test::write_event_line(event, payload); }
};

class StdoutWindow final : public webview::Window {
 public:
  StdoutWindow(std::shared_ptr<EventWriter> out, std::string label) : out_(std::move(out)), event_("window:" + label) {}

  platform::Status show() override { return report("show"); }
  platform::Status unminimize() override { return report("unminimize"); }
  platform::Status set_focus() override { return report("set_focus"); }
  platform::Status request_user_attention(webview::AttentionKind kind) override {
    return report(kind == webview::AttentionKind::Critical ? "request_user_attention:critical"
                                                           : "request_user_attention:informational");
  }

 private:
  platform::Status report(std::string_view call) {
    out_->write(event_, Json(call));
    return {};
  }
  std::shared_ptr<EventWriter> out_;
  std::string event_;
};

// The application handle: events go to stdout; the one window is "main". It also notes the
// status kind of each snapshot, so the exit can wait for "shutting_down".
class StdoutAppHandle final : public webview::AppHandle {
 public:
  StdoutAppHandle() : main_(std::make_shared<StdoutWindow>(out_, "main")) {}

  platform::Status emit(std::string_view event, std::optional<Json> payload) override {
    const Json& p = payload ? *payload : Json(nullptr);
    out_->write(event, p);
    if (event == "app:snapshot" && p.is_object()) {
      auto status = p.find("status");
      if (status != p.end() && status->is_object()) {
        auto kind = status->find("kind");
        if (kind != status->end() && kind->is_string() && kind->get<std::string>() == "shutting_down") {
          std::lock_guard lk(mu_);
          shutting_down_ = true;
          cv_.notify_all();
        }
      }
    }
    return {};
  }

  std::shared_ptr<webview::Window> get_window(std::string_view label) override {
    if (label == "main") return main_;
    return nullptr;
  }

  bool wait_shutting_down(std::chrono::milliseconds bound) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] { return shutting_down_; });
  }

 private:
  std::shared_ptr<EventWriter> out_ = std::make_shared<EventWriter>();
  std::shared_ptr<StdoutWindow> main_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool shutting_down_ = false;
};

// What ends the program: "stop", stdin's end or a signal, whichever comes first.
struct StopRequest {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> reason;

  void request(std::string why) {
    std::lock_guard lk(mu);
    if (!reason) reason = std::move(why);
    cv.notify_all();
  }
  std::string wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return reason.has_value(); });
    return *reason;
  }
};

// One "send-file": the transfer runs as a task of the host's runtime and reports on stdout.
Task<void> send_file_command(std::shared_ptr<HostContext> ctx, std::shared_ptr<webview::AppHandle> app,
                             std::string path) {
  auto sending = send_file_to_viewer(ctx, path);
  platform::Status result = co_await std::move(sending);
  Json payload = Json::object();
  payload["path"] = path;
  payload["ok"] = result.has_value();
  if (!result) {
    payload["error"] = result.error().display();
    payload["chain"] = result.error().chain();
  }
  (void)app->emit("test:send_file", std::move(payload));
}

// The program's commands that the stdin lines stand for, with their argument texts.
struct LineCommand {
  std::string_view line;
  const char* command;
  const char* args;
};
constexpr LineCommand kLineCommands[] = {
    {"accept host", "accept_pending", R"({"mode":"host"})"},
    {"accept normal", "accept_pending", R"({"mode":"normal"})"},
    {"reject", "reject_pending", "{}"},
    {"disconnect", "disconnect_active_host", "{}"},
    {"regenerate", "regenerate_code", "{}"},
    {"grant", "grant_control", "{}"},
};

// Handles one stdin line through the program's own command table; false for "stop".
bool on_line(const CommandEnv& env, const RunnerHandle& handle, const std::shared_ptr<webview::AppHandle>& app,
             rt::Executor ex, std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  if (line.empty()) return true;
  if (line == "stop") return false;
  if (constexpr std::string_view kSendFile = "send-file "; line.starts_with(kSendFile)) {
    rt::spawn(ex, "send-file", send_file_command(handle.host_context, app, line.substr(kSendFile.size())));
    return true;
  }
  for (const LineCommand& c : kLineCommands) {
    if (c.line != line) continue;
    // These commands answer inside the call; a failure is only logged.
    std::string name = c.command;
    webview::Reply reply(name, [name](bool ok, std::string text) {
      if (!ok) kLog.warn("command failed", {{"command", name}, {"error", text}});
    });
    dispatch_command(command_table(), env, webview::CommandCall{name, std::string(c.args), "main"}, std::move(reply));
    if (line == "grant") kLog.info("grant_control done");
    return true;
  }
  kLog.warn("unknown command", {{"line", line}});
  return true;
}

namespace pm = platform::monitors;

// One number of a layout entry; false unless the whole text is a number in range.
template <typename T>
bool layout_number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// "NAME:x,y,WxH[*];..." as fake monitors captured from `display`; none when malformed.
std::optional<std::vector<pm::FakeMonitorSystem::Monitor>> parse_fake_monitors(std::string_view spec,
                                                                               const std::string& display) {
  std::vector<pm::FakeMonitorSystem::Monitor> out;
  while (!spec.empty()) {
    auto semi = spec.find(';');
    std::string_view entry = spec.substr(0, semi);
    spec = semi == std::string_view::npos ? std::string_view{} : spec.substr(semi + 1);
    pm::FakeMonitorSystem::Monitor m;
    if (!entry.empty() && entry.back() == '*') {
      m.primary = true;
      entry.remove_suffix(1);
    }
    auto colon = entry.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    m.device_name = std::string(entry.substr(0, colon));
    std::string_view geo = entry.substr(colon + 1);
    auto c1 = geo.find(',');
    auto c2 = c1 == std::string_view::npos ? c1 : geo.find(',', c1 + 1);
    auto x = c2 == std::string_view::npos ? c2 : geo.find('x', c2 + 1);
    if (x == std::string_view::npos || !layout_number(geo.substr(0, c1), m.rect.x) ||
        !layout_number(geo.substr(c1 + 1, c2 - c1 - 1), m.rect.y) ||
        !layout_number(geo.substr(c2 + 1, x - c2 - 1), m.rect.width) ||
        !layout_number(geo.substr(x + 1), m.rect.height) || m.rect.width == 0 || m.rect.height == 0)
      return std::nullopt;
    m.capture_display = display;
    out.push_back(std::move(m));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

int usage() {
  std::fprintf(stderr, "usage: vorlan-headless-host --signaling-url <ws url>\n");
  return 2;
}

int main_impl(int argc, char** argv) {
  // Every session brings its own media threads; without a cap each of them keeps a malloc arena
  // of freed frame buffers, and the resident size climbs by hundreds of MB over a few dozen
  // sessions without any leak.
  mallopt(M_ARENA_MAX, 2);
  std::string url;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--signaling-url" && i + 1 < argc) {
      url = argv[++i];
    } else {
      return usage();
    }
  }
  if (url.empty()) return usage();

  // A reader that went away must not kill the host mid-write; SIGINT and SIGTERM are taken by a
  // thread of their own (blocked here, before any other thread exists, so every thread inherits
  // the mask).
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const char* filter = std::getenv("VORLAN_LOG");
  platform::log::set_filter(
      platform::log::Filter::parse(filter && *filter ? filter : "info,vorlan_app_lib=debug"));
  platform::log::add_sink(std::make_shared<platform::log::ConsoleSink>());

  if (const char* layout = std::getenv("VORLAN_E2E_FAKE_MONITORS"); layout && *layout) {
    const char* display = std::getenv("DISPLAY");
    auto monitors = parse_fake_monitors(layout, display ? display : "");
    if (!monitors) {
      std::fprintf(stderr, "vorlan-headless-host: VORLAN_E2E_FAKE_MONITORS is not a layout: %s\n", layout);
      return 2;
    }
    kLog.info("fake monitor layout installed", {{"count", monitors->size()}, {"layout", layout}});
    pm::install_system(std::make_shared<pm::FakeMonitorSystem>(std::move(*monitors)));
  }

  rt::Runtime runtime(4, 4);
  auto app = std::make_shared<StdoutAppHandle>();

  // The host starts through the program's own command, as the page starts it.
  RunnerState state;
  state.signaling_url = url;
  CommandEnv env;
  env.state = &state;
  env.app = app;
  env.runtime = runtime.executor();
  env.blocking_pool = &runtime.blocking_pool();
  std::promise<std::pair<bool, std::string>> answered;
  auto answer = answered.get_future();
  webview::Reply reply("start_host", [&answered](bool ok, std::string text) { answered.set_value({ok, std::move(text)}); });
  dispatch_command(command_table(), env, webview::CommandCall{"start_host", std::string("{}"), "main"}, std::move(reply));
  if (answer.wait_for(kStartBound) != std::future_status::ready) {
    kLog.error("host could not start", {{"error", "start_host did not answer in time"}});
    std::fflush(stdout);
    std::_Exit(2);
  }
  auto [ok, text] = answer.get();
  std::optional<RunnerHandle> started;
  {
    std::lock_guard lk(state.runner_handle_mu);
    started = state.runner_handle;
  }
  if (!ok || !started) {
    kLog.error("host could not start", {{"error", text}});
    std::fflush(stdout);
    std::_Exit(2);
  }
  const RunnerHandle handle = std::move(*started);

  auto stop = std::make_shared<StopRequest>();
  // Stdin on a thread of its own; a blocked read does not hold the exit back (it is detached).
  std::shared_ptr<webview::AppHandle> app_handle = app;
  std::thread([stop, env, handle, app_handle, ex = runtime.executor()] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!on_line(env, handle, app_handle, ex, line)) {
        stop->request("stop");
        return;
      }
    }
    stop->request("stdin closed");
  }).detach();
  std::thread([stop, stop_signals] {
    int sig = 0;
    if (sigwait(&stop_signals, &sig) == 0) stop->request(sig == SIGINT ? "SIGINT" : "SIGTERM");
  }).detach();

  std::string reason = stop->wait();
  kLog.info("shutting the host down", {{"reason", reason}});
  handle.shutdown();
  const bool down = app->wait_shutting_down(kShutdownBound);
  if (!down) {
    kLog.error("the runner did not report shutting_down in time",
               {{"bound_ms", std::chrono::duration_cast<std::chrono::milliseconds>(kShutdownBound).count()}});
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // The stdin and signal threads may still block in their reads, and the session's threads
  // (GStreamer, capture) belong to a host that has already cleaned up: end the process here.
  std::_Exit(down ? 0 : 1);
}

}  // namespace
}  // namespace vorlan

int main(int argc, char** argv) { return vorlan::main_impl(argc, argv); }
