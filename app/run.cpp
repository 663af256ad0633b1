// Start-up of the desktop program: logging, the first log line, the user check, the signaling URL,
// crash reports, the application with its state and command surface, the built-in
// configuration, and the window event loop until the process ends.
//
// Everything here runs on the process's main thread. The process ends inside `run`: at a root
// start that is not allowed (exit code 1), at a fatal start-up error, or with the event loop's
// exit code; nothing runs after the loop (no clean-up of the host, no flush beyond what each log
// line already did).

#include <pthread.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/auto_rotate.h"
#include "app/commands.h"
#include "app/content_policy.h"
#include "app/crash_reporting.h"
#include "app/dropped_files.h"
#include "app/elevation.h"
#include "app/lib.h"
#include "app/session_runner.h"
#include "app/startup_logging.h"
#include "app/tray.h"
#include "app/updater.h"
#include "app/updater_settings.h"
#include "app/window_events.h"
#include "config/config.h"
#include "platform/deeplink/deeplink.h"
#include "platform/deeplink/single_instance.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "platform/tray/tray.h"
#include "platform/webview/shell.h"

namespace vorlan {
namespace {

namespace webview = platform::webview;

inline constexpr platform::log::Target kLog{"vorlan_app_lib"};
constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

// The part of the shell's configuration that the built-in configuration gives.
struct BuiltConfig {
  std::vector<webview::WindowSpec> windows;
  const webview::AssetTable* assets = nullptr;
};

// Builds the built-in configuration on a thread of its own with an 8 MiB stack and waits for it.
std::optional<BuiltConfig> build_config_on_own_thread() {
  struct Job {
    BuiltConfig out;
    bool ok = false;
  } job;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::nullopt;
  pthread_attr_setstacksize(&attr, kConfigThreadStack);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    j->out.windows = config::windows();
    j->out.assets = &config::embedded_assets();
    j->ok = !j->out.windows.empty() && !j->out.assets->items.empty();
    return nullptr;
  };
  int rc = pthread_create(&thread, &attr, body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) exit_fatal_startup_error("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.ok) return std::nullopt;
  return std::move(job.out);
}

// The link the program was started with: its one argument, when that is a "vorlan" link. No
// other argument is read.
std::optional<std::string> start_link(int argc, char** argv) {
  if (argc != 2 || !argv[1] || !platform::deeplink::is_scheme_link(argv[1], config::kDeepLinkScheme))
    return std::nullopt;
  return std::string(argv[1]);
}

// Hands the start link to a copy of the program that already runs; true when it took it.
bool handed_to_running_copy(const std::string& link) {
  auto path = platform::deeplink::link_socket_path();
  if (!path) {
    kLog.warn("no link socket; opening the link here", {{"error", path.error().chain()}});
    return false;
  }
  auto sent = platform::deeplink::forward_link(*path, link);
  if (!sent) {
    kLog.warn("the running copy did not take the link; opening it here", {{"error", sent.error().chain()}});
    return false;
  }
  return *sent == platform::deeplink::Forwarded::Delivered;
}

// The links later copies hand over: received from start-up until the program ends, or until an
// update starts the new program, which then listens in this one's place.
std::mutex link_receiver_mu;
std::unique_ptr<platform::deeplink::LinkReceiver> link_receiver;

// Receives the links later copies hand over and passes each to the pages as
// "deep-link://open" [link].
void receive_links(std::weak_ptr<webview::AppHandle> weak_app) {
  auto path = platform::deeplink::link_socket_path();
  platform::Status ready = path ? platform::deeplink::prepare_socket_folder(*path) : platform::Status(std::unexpected(path.error()));
  if (!ready) {
    kLog.warn("links for the running program are off", {{"error", ready.error().chain()}});
    return;
  }
  auto started = platform::deeplink::LinkReceiver::start(
      *path, std::string(config::kDeepLinkScheme), [weak_app](std::string link) {
        if (auto a = weak_app.lock()) (void)a->emit("deep-link://open", platform::json::Json::array({std::move(link)}));
      });
  if (!started) {
    kLog.warn("links for the running program are off", {{"error", started.error().chain()}});
    return;
  }
  std::lock_guard lock(link_receiver_mu);
  link_receiver = std::move(*started);
}

// Stops receiving links and frees the socket. The receiver's thread is joined after the lock
// is released.
void stop_receiving_links() {
  std::unique_ptr<platform::deeplink::LinkReceiver> stopping;
  {
    std::lock_guard lock(link_receiver_mu);
    stopping = std::move(link_receiver);
  }
}

// The release the last check offered, by the id the page holds for it.
struct OfferedRelease {
  std::mutex mu;
  std::uint64_t rid = 0;
  std::optional<updater::Release> release;
};

updater::Settings built_update_settings() {
  return {std::string(updater::kBuiltManifestUrl), std::string(updater::kBuiltPublicKey)};
}

platform::runtime::Task<void> update_check(std::shared_ptr<OfferedRelease> offered, webview::Reply reply) {
  std::string current(config::kVersion);
  auto found = co_await updater::check(built_update_settings(), current);
  if (!found) {
    kLog.warn("update check failed", {{"error", found.error().chain()}});
    reply.fail(found.error().chain());
    co_return;
  }
  if (!*found) {
    reply.ok(nullptr);
    co_return;
  }
  std::uint64_t rid;
  {
    std::lock_guard lock(offered->mu);
    rid = ++offered->rid;
    offered->release = (*found)->release;
  }
  const auto& r = (*found)->release;
  platform::json::Json answer = {{"rid", rid},
                                 {"version", r.version},
                                 {"currentVersion", (*found)->current_version},
                                 {"body", r.notes.empty() ? platform::json::Json(nullptr) : platform::json::Json(r.notes)},
                                 {"date", r.date.empty() ? platform::json::Json(nullptr) : platform::json::Json(r.date)}};
  reply.ok(answer);
}

// Starts the installed program on its own; it outlives this process.
platform::Status start_program(const std::filesystem::path& program) {
  pid_t pid;
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  int rc = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return platform::fail("starting {}: {}", path, std::strerror(rc));
  return {};
}

platform::runtime::Task<void> update_install(std::shared_ptr<OfferedRelease> offered, std::weak_ptr<webview::AppHandle> weak_app,
                                             std::function<void(int)> request_exit, std::uint64_t rid, std::string channel,
                                             webview::Reply reply) {
  std::optional<updater::Release> release;
  {
    std::lock_guard lock(offered->mu);
    if (offered->rid == rid) release = offered->release;
  }
  if (!release) {
    reply.fail("no update available");
    co_return;
  }
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    reply.fail(fmt::format("the program's own path is unknown: {}", ec.message()));
    co_return;
  }
  auto emit = [weak_app, channel](platform::json::Json event) {
    if (auto a = weak_app.lock()) (void)a->emit(channel, std::move(event));
  };
  std::function<void(updater::Progress)> on_progress = [emit](updater::Progress p) {
    using K = updater::Progress::Kind;
    if (p.kind == K::Started) {
      platform::json::Json data = platform::json::Json::object();
      if (p.content_length) data["contentLength"] = *p.content_length;
      emit({{"event", "Started"}, {"data", data}});
    } else if (p.kind == K::Chunk) {
      emit({{"event", "Progress"}, {"data", {{"chunkLength", p.chunk}}}});
    } else {
      emit({{"event", "Finished"}});
    }
  };
  std::string program_name = self.filename().string();
  std::string running_version(config::kVersion);
  auto installed = co_await updater::download_and_install(built_update_settings(), *release, running_version,
                                                          self.parent_path(), program_name, on_progress);
  if (!installed) {
    kLog.warn("update failed", {{"error", installed.error().chain()}});
    reply.fail(installed.error().chain());
    co_return;
  }
  kLog.info("update installed; starting the new program", {{"program", installed->string()}});
  // The new program takes over the link socket, so this one lets it go first (the receiver's
  // thread ends at once: it only ever waits on its socket or, bounded, on one sender).
  stop_receiving_links();
  if (auto started = start_program(*installed); !started) {
    receive_links(weak_app);
    reply.fail(started.error().chain());
    co_return;
  }
  reply.ok(nullptr);
  if (request_exit) request_exit(0);
}

// The framework calls that are not commands of the program: the link the program was started
// with, and the updater.
std::vector<std::pair<std::string, webview::PluginHook>> plugins(std::optional<std::string> link,
                                                                 platform::runtime::Executor runtime,
                                                                 std::shared_ptr<CommandEnv> env) {
  auto offered = std::make_shared<OfferedRelease>();
  return {
      {"deep-link:get-current",
       [link = std::move(link)](webview::PluginCall, webview::Reply reply) {
         if (link) reply.ok(platform::json::Json::array({*link}));
         else reply.ok(nullptr);
       }},
      {"updater:check",
       [runtime, offered](webview::PluginCall, webview::Reply reply) {
         platform::runtime::spawn(runtime, "update_check", update_check(offered, std::move(reply)));
       }},
      {"updater:download-and-install",
       [runtime, offered, env](webview::PluginCall call, webview::Reply reply) {
         auto args = platform::json::ObjectReader::of(call.args, "arguments");
         auto rid = args ? args->uint("rid") : platform::Result<std::uint64_t>(std::unexpected(args.error()));
         auto channel = args ? args->str("channel") : platform::Result<std::string>(std::unexpected(args.error()));
         // Progress goes only to the page's own progress channel, never to another event.
         if (!rid || !channel || !channel->starts_with("updater://progress/")) {
           reply.fail("updater: bad arguments");
           return;
         }
         platform::runtime::spawn(runtime, "update_install",
                                  update_install(offered, env->app, env->request_exit, *rid, *channel, std::move(reply)));
       }},
  };
}

// The setup step, once, on the main thread when the event loop has started: deep links, the
// tray, the overlay's resting state, the snapshot listener and the PIN's automatic rotation.
platform::Status setup_app(platform::runtime::Executor runtime, const CommandEnv& env, std::shared_ptr<webview::Shell> shell) {
  // 1: deep links: this program becomes the user's handler of "vorlan" links at every start.
  std::error_code ec;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  platform::Status registered =
      ec ? platform::fail("program path unknown: {}", ec.message())
         : platform::deeplink::register_scheme_handler({std::string(config::kDeepLinkScheme),
                                                        fmt::format("{}.url-handler", config::kIdentifier),
                                                        fmt::format("URL:{} protocol", config::kIdentifier), program});
  if (!registered)
    kLog.warn("deep link scheme registration failed (non-fatal)", {{"error", registered.error().chain()}});
  receive_links(env.app);
  if (shell) {
    // A link handed over brings the main window forward.
    std::weak_ptr<webview::AppHandle> weak_app = env.app;
    shell->listen("deep-link://open", [weak_app](const platform::json::Json&) {
      auto a = weak_app.lock();
      auto main = a ? a->get_window("main") : nullptr;
      if (!main) return;
      (void)main->unminimize();
      (void)main->show();
      (void)main->set_focus();
    });
  }

  // 2: the tray icon, hidden until a host runs.
  const auto& picture = config::default_window_icon();
  std::optional<platform::tray::Image> icon;
  if (!picture.empty()) icon = platform::tray::Image{config::kWindowIconSize, config::kWindowIconSize, picture};
  if (auto built = build_tray(process_tray(), platform::tray::create_system_tray, std::move(icon),
                              TrayEnv{env.state, env.app, env.request_exit});
      !built) {
    return built;
  }

  // 3: the overlay: click-through and hidden; only snapshots and stop_host change it from now on.
  if (auto overlay = env.app ? env.app->get_window("overlay") : nullptr) {
    if (auto st = overlay->set_click_through(); !st)
      kLog.warn("could not set overlay click-through", {{"error", st.error().chain()}});
    (void)overlay->hide();
  } else {
    kLog.warn("overlay window missing: the built-in configuration's window list has no \"overlay\" entry");
  }

  // 4: the backend's own listener of the host's snapshots, for the life of the process.
  if (shell) {
    std::weak_ptr<webview::AppHandle> weak_app = env.app;
    shell->listen("app:snapshot", [weak_app](const platform::json::Json& payload) {
      if (auto a = weak_app.lock()) on_snapshot_event(process_tray(), *a, payload);
    });
  }

  // 5: the PIN's automatic rotation, for as long as the program runs; nothing waits for it.
  // A rotated PIN reaches the pages with a snapshot of the running host, as a rotation by hand does.
  AutoRotateSchedule rotation;
  rotation.on_rotated = [state = env.state] {
    if (!state) return;
    std::lock_guard lk(state->runner_handle_mu);
    if (state->runner_handle && state->runner_handle->host_context) emit_snapshot(*state->runner_handle->host_context);
  };
  // The end-to-end tests' program checks every few seconds instead of every hour.
  const char* e2e = std::getenv("VORLAN_E2E_COMMANDS");
  if (const char* check = std::getenv("VORLAN_E2E_PIN_CHECK_SECONDS"); e2e && std::string_view(e2e) == "1" && check) {
    if (const int seconds = std::atoi(check); seconds > 0) rotation.period = std::chrono::seconds(seconds);
  }
  platform::runtime::spawn(runtime, "auto_rotate", auto_rotate_task(std::move(rotation)));
  return {};
}

}  // namespace

void run(int argc, char** argv) {
  // 1, 2: logging and the first line.
  std::optional<std::filesystem::path> log_dir = setup_logging();
  log_app_starting(log_dir);

  // 3: the user. As root only when allowed, and then the engine runs without its sandbox.
  const StartUser user = check_start_user();
  if (user == StartUser::RootRefused) end_process(1);

  // A "vorlan" link for a copy that already runs goes there, and this copy ends.
  std::optional<std::string> link = start_link(argc, argv);
  if (link && handed_to_running_copy(*link)) {
    kLog.info("link handed to the running copy");
    end_process(0);
  }

  // 4: the signaling URL, 5: crash reports.
  std::string signaling_url = default_signaling_url();
  init_crash_reporting();

  // 6: the application's parts: its one managed state, the runtime, the command surface.
  auto* state = new RunnerState{};
  state->signaling_url = signaling_url;
  if (log_dir) state->log_path = log_dir->string();
  auto* runtime = new platform::runtime::Runtime();

  // 7: the built-in configuration.
  std::optional<BuiltConfig> built = build_config_on_own_thread();
  if (!built) exit_fatal_startup_error("building the built-in configuration failed");

  // 8: the application and its windows.
  // The toolkit and its web engine see the program's name only: they read options from their
  // arguments (plug-in paths, engine switches), and the one argument a link start brings is
  // outside text.
  static int qt_argc = argc > 0 ? 1 : 0;
  auto env = std::make_shared<CommandEnv>();
  env->state = state;
  env->runtime = runtime->executor();
  env->blocking_pool = &runtime->blocking_pool();
  env->dropped_files = std::make_shared<DroppedFiles>();

  webview::ShellConfig cfg;
  cfg.app_name = "vorlan";
  cfg.profile_name = "vorlan";
  cfg.sandbox = user != StartUser::RootAllowed;
  cfg.scheme = std::string(config::kAssetScheme);
  cfg.host = std::string(config::kAssetHost);
  cfg.windows = std::move(built->windows);
  cfg.assets = built->assets;
  cfg.content_policy = content_policy(config::embedded_script_sources(), signaling_url, config::built_account_url());
  cfg.plugins = plugins(std::move(link), runtime->executor(), env);
  const char* e2e = std::getenv("VORLAN_E2E_COMMANDS");
  const std::vector<CommandSpec>& table = e2e && std::string_view(e2e) == "1" ? test_command_table() : command_table();
  cfg.on_command = [env, &table](webview::CommandCall call, webview::Reply reply) {
    dispatch_command(table, *env, std::move(call), std::move(reply));
  };
  cfg.on_files_dropped = [dropped = env->dropped_files](std::string_view window, const std::vector<std::string>& paths) {
    dropped->record(window, paths);
  };
  auto shell_slot = std::make_shared<std::weak_ptr<webview::Shell>>();
  cfg.setup = [ex = runtime->executor(), env, shell_slot]() -> platform::Status {
    auto done = setup_app(ex, *env, shell_slot->lock());
    if (!done) exit_fatal_startup_error(fmt::format("Failed to setup app: {}", done.error().chain()));
    return done;
  };
  cfg.on_close_requested = [env](std::string_view label) {
    return on_window_event(WindowEventEnv{env->state, env->app, env->request_exit}, label);
  };
  cfg.on_fatal = [](std::string_view message) {
    exit_fatal_startup_error(fmt::format("the desktop shell failed to start: {}", message));
  };

  auto shell = webview::Shell::create(qt_argc, argv, std::move(cfg));
  if (!shell) exit_fatal_startup_error(fmt::format("the desktop shell failed to start: {}", shell.error()));
  std::shared_ptr<webview::Shell> app = *shell;
  env->app = app;
  *shell_slot = app;
  std::weak_ptr<webview::Shell> weak_app = app;
  env->request_exit = [weak_app](int code) {
    if (auto a = weak_app.lock()) a->request_exit(code);
  };

  // 9: the event loop, until an exit is requested.
  int code = app->exec();
  kLog.debug("event loop ended", {{"code", code}});
  end_process(code);
}

}  // namespace vorlan
