#pragma once
// The host's tray icon `vorlan-tray` and its menu: a status line and the actions Show window,
// Regenerate code, Disconnect session and Quit. The icon is built hidden at setup; `start_host`
// shows it and `stop_host` hides it (through `find_tray_icon`). The web interface pushes the
// texts (`set_tray_tooltip`, `set_tray_menu_labels`); the backend sets only the initial texts
// and keeps Disconnect session enabled exactly while a viewer is connecting or connected.
//
// Contract
// - A `Tray` is filled once (`fill`) and only read afterwards; filling again keeps the first
//   icon, items and hook. Readers that find it empty skip their work. `process_tray()` is the
//   program's one instance; tests build their own.
// - `on_tray_icon_event` and `on_tray_menu_event` run on the main thread (the tray layer calls
//   them there). The menu handler holds `RunnerState::runner_handle_mu` for its whole run; the
//   runner commands it sends never block.
// - `tray_snapshot_hook` may run on any thread: the item change is applied on the main thread
//   and waited for with the tray layer's bound.
// - The command bodies run on the main thread.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/commands.h"
#include "platform/runtime/error.h"
#include "platform/tray/tray.h"
#include "platform/webview/app_handle.h"

namespace vorlan {

struct AppSnapshot;
struct AppStatus;
struct RunnerState;

inline constexpr std::string_view kTrayId = "vorlan-tray";
inline constexpr std::string_view kTrayTooltip = "Vorlan Host";

// What the tray's handlers act on. Everything it points to outlives the tray.
struct TrayEnv {
  RunnerState* state = nullptr;
  std::shared_ptr<platform::webview::AppHandle> app;
  // The program's exit request: returns at once; the event loop ends with the code.
  std::function<void(int code)> request_exit;
};

// The five items in menu order.
struct TrayMenuItems {
  std::shared_ptr<platform::tray::MenuItem> status, show, regenerate, disconnect, quit;
};

class Tray {
 public:
  // Single assignment: the first call stores; later calls keep what is there.
  void fill(std::shared_ptr<platform::tray::TrayIcon> icon, TrayMenuItems items);

  // None before `fill`.
  std::shared_ptr<platform::tray::TrayIcon> icon() const;
  std::optional<TrayMenuItems> items() const;
  // Sets Disconnect session by the snapshot's status; skipped before `fill`.
  void snapshot_hook(const AppSnapshot& snapshot) const;

 private:
  struct Filled {
    std::shared_ptr<platform::tray::TrayIcon> icon;
    TrayMenuItems items;
  };
  std::shared_ptr<const Filled> filled() const;
  std::atomic<std::shared_ptr<const Filled>> filled_;
};

Tray& process_tray();

// Whether Disconnect session is enabled for a host in this status.
bool disconnect_enabled(const AppStatus& status);

using TrayFactory = std::function<platform::Result<std::shared_ptr<platform::tray::TrayIcon>>(platform::tray::TraySpec)>;

// Setup step 2: creates the icon with its menu through `create` (the picture is the default
// window icon; none: the fatal error "default window icon missing"), fills `tray` and hides the
// icon. An error of `create` is returned unchanged.
platform::Status build_tray(Tray& tray, const TrayFactory& create, std::optional<platform::tray::Image> icon,
                            TrayEnv env);

void on_tray_icon_event(const TrayEnv& env, platform::tray::IconEvent event);
void on_tray_menu_event(const TrayEnv& env, std::string_view item_id);

// The icon `vorlan-tray` of the program's tray, none before setup. For `start_host` (shows it)
// and `stop_host` (hides it); failures there are ignored.
std::shared_ptr<platform::tray::TrayIcon> find_tray_icon();

// `set_tray_tooltip` {text} -> null and `set_tray_menu_labels` {labels} -> null, on `tray`.
CommandResult set_tray_tooltip(Tray& tray, CommandArgs& args);
CommandResult set_tray_menu_labels(Tray& tray, CommandArgs& args);
// The same on the program's tray, as the command table binds them.
CommandResult set_tray_tooltip_command(CommandEnv& env, CommandArgs& args);
CommandResult set_tray_menu_labels_command(CommandEnv& env, CommandArgs& args);

}  // namespace vorlan
