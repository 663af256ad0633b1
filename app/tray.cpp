/*
 * Builds the tray icon and its menu, routes their events to the main window and the session
 * runner, and applies texts that arrive as commands. build_tray creates the icon and stores it
 * with its items in a Tray, whose record is put in place atomically; the snapshot hook and the
 * commands read that record and change nothing while it is empty. Menu events reach the runner
 * through the handle in RunnerState, read under its mutex. Item ids tie the menu table, the stored
 * items and the event handler together.
 */
#include "app/tray.h"

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/lib.h"
#include "app/session_runner.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace vorlan {
namespace {

namespace json = platform::json;
namespace tray = platform::tray;


// The menu as it is built: id, text and enabled state at creation.
struct ItemRow {
  std::string_view id;
  std::string_view text;
  bool enabled;
};
// The ids are compared as text in build_tray and on_tray_menu_event, so an id changed here must
// change there too. "status" has no branch in the handler: it is a disabled line that shows text.
constexpr std::array<ItemRow, 5> kItems{{
    {"status", "Vorlan — idle", false},
    {"show", "Show window", true},
    {"regenerate", "Regenerate code", true},
    {"disconnect", "Disconnect session", false},
    {"quit", "Quit", true},
}};

// The members of `labels`, read in this order, each with the item it names.
constexpr std::array<std::pair<std::string_view, std::shared_ptr<tray::MenuItem> TrayMenuItems::*>, 5> kLabels{{
    {"status", &TrayMenuItems::status},
    {"showWindow", &TrayMenuItems::show},
    {"regenerate", &TrayMenuItems::regenerate},
    {"disconnect", &TrayMenuItems::disconnect},
    {"quit", &TrayMenuItems::quit},
}};

}  // namespace

// ---- the process-wide record ------------------------------------------------------------------

void Tray::fill(std::shared_ptr<tray::TrayIcon> icon, TrayMenuItems items) {
  // Single assignment: a later fill finds the slot taken and drops its own handles.
  std::shared_ptr<const Filled> empty;
  // The exchange succeeds against an empty slot. Otherwise it loads the present record into
  // `empty` and leaves the slot as it was.
  filled_.compare_exchange_strong(empty, std::make_shared<const Filled>(Filled{std::move(icon), std::move(items)}));
}

std::shared_ptr<const Tray::Filled> Tray::filled() const { return filled_.load(); }

std::shared_ptr<tray::TrayIcon> Tray::icon() const {
  auto f = filled();
  return f ? f->icon : nullptr;
}

// The copy shares ownership of the items with the record. A filled record may still hold null
// items, so callers test each pointer.
std::optional<TrayMenuItems> Tray::items() const {
  auto f = filled();
  if (!f) return std::nullopt;
  return f->items;
}

void Tray::snapshot_hook(const AppSnapshot& snapshot) const {
  // One load serves the whole call, so the test and the use below see the same record.
  auto f = filled();
  if (!f || !f->items.disconnect) return;
  (void)f->items.disconnect->set_enabled(disconnect_enabled(snapshot.status));
}

Tray& process_tray() {
  static Tray tray;
  return tray;
}

bool disconnect_enabled(const AppStatus& status) {
  return status.kind == AppStatus::Kind::Connecting || status.kind == AppStatus::Kind::Connected;
}

std::shared_ptr<tray::TrayIcon> find_tray_icon() { return process_tray().icon(); }

// ---- building ---------------------------------------------------------------------------------

platform::Status build_tray(Tray& t, const TrayFactory& create, std::optional<tray::Image> icon, TrayEnv env) {
  // Tested before `create` runs, so a missing picture leaves no icon behind and `t` stays empty.
  if (!icon) return platform::fail("default window icon missing");
  tray::TraySpec spec;
  spec.id = std::string(kTrayId);
  spec.tooltip = std::string(kTrayTooltip);
  spec.icon = std::move(*icon);
  for (const ItemRow& row : kItems) spec.items.push_back({std::string(row.id), std::string(row.text), row.enabled});
  // Each handler keeps its own copy of `env`, since the parameter is gone by the time events
  // arrive. The copy does not own `state`, which must outlive the icon.
  spec.on_icon_event = [env](tray::IconEvent ev) { on_tray_icon_event(env, ev); };
  spec.on_menu_event = [env](std::string_view id) { on_tray_menu_event(env, id); };

  auto built = create(std::move(spec));
  if (!built) return std::unexpected(built.error());
  std::shared_ptr<tray::TrayIcon> made = *built;
  TrayMenuItems items;
  // Items are found by id, not by position. One that the built icon lacks stays null, which
  // snapshot_hook and set_tray_menu_labels test for.
  for (const auto& item : made->items()) {
    if (item->id() == "status") items.status = item;
    if (item->id() == "show") items.show = item;
    if (item->id() == "regenerate") items.regenerate = item;
    if (item->id() == "disconnect") items.disconnect = item;
    if (item->id() == "quit") items.quit = item;
  }
  t.fill(made, std::move(items));
  (void)made->set_visible(false);
  return {};
}

// ---- handlers ---------------------------------------------------------------------------------

void on_tray_icon_event(const TrayEnv& env, tray::IconEvent event) {
  if (event.kind != tray::IconEventKind::Click || event.button != tray::MouseButton::Left) return;
  auto main = env.app ? env.app->get_window("main") : nullptr;
  if (!main) return;
  (void)main->show();
  (void)main->set_focus();
}

void on_tray_menu_event(const TrayEnv& env, std::string_view item_id) {
  // Declared outside the `if` so that the lock lasts until the function returns: `handle` points
  // into the state this mutex guards.
  std::unique_lock<std::mutex> lk;
  const std::optional<RunnerHandle>* handle = nullptr;
  if (env.state) {
    lk = std::unique_lock(env.state->runner_handle_mu);
    handle = &env.state->runner_handle;
  }
  // False without a state and false when the state holds no handle. The runner's actions are then
  // skipped, while "show" and "quit" still do their work.
  const bool running = handle && handle->has_value();
  if (item_id == "regenerate") {
    if (running) (*handle)->regenerate_code();
  } else if (item_id == "disconnect") {
    if (running) (*handle)->disconnect_active();
  } else if (item_id == "show") {
    auto main = env.app ? env.app->get_window("main") : nullptr;
    if (!main) return;
    (void)main->show();
    (void)main->unminimize();
    (void)main->set_focus();
  } else if (item_id == "quit") {
    // The runner is told to shut down before the exit is requested; with no runner the exit
    // request goes out alone.
    if (running) (*handle)->shutdown();
    if (env.request_exit) env.request_exit(0);
  }
}

// ---- commands ---------------------------------------------------------------------------------

CommandResult set_tray_tooltip(Tray& t, CommandArgs& args) {
  auto text = args.text("text");
  if (!text) return std::unexpected(text.error());
  // The argument was read first, so a bad `text` is an error even before the tray exists, while a
  // good one then returns null without effect.
  auto icon = t.icon();
  if (!icon) return json::Json(nullptr);
  if (auto st = icon->set_tooltip(std::move(*text)); !st) return std::unexpected(st.error().display());
  return json::Json(nullptr);
}

CommandResult set_tray_menu_labels(Tray& t, CommandArgs& args) {
  auto labels = args.value("labels");
  if (!labels) return std::unexpected(labels.error());
  auto reader = json::ObjectReader::of(*labels, "struct TrayMenuLabels");
  if (!reader) return std::unexpected(args.invalid("labels", reader.error().display()));
  // All texts are read before an item is touched, so a missing or wrong member changes no label.
  std::array<std::string, kLabels.size()> texts;
  for (std::size_t i = 0; i < kLabels.size(); ++i) {
    auto text = reader->str(kLabels[i].first);
    if (!text) return std::unexpected(args.invalid("labels", text.error().display()));
    texts[i] = std::move(*text);
  }
  auto items = t.items();
  if (!items) return json::Json(nullptr);
  for (std::size_t i = 0; i < kLabels.size(); ++i) {
    const auto& item = (*items).*(kLabels[i].second);
    if (!item) continue;
    // A failure ends the loop, and items handled in earlier rounds keep their new text.
    if (auto st = item->set_text(std::move(texts[i])); !st) return std::unexpected(st.error().display());
  }
  return json::Json(nullptr);
}

CommandResult set_tray_tooltip_command(CommandEnv&, CommandArgs& args) { return set_tray_tooltip(process_tray(), args); }

CommandResult set_tray_menu_labels_command(CommandEnv&, CommandArgs& args) {
  return set_tray_menu_labels(process_tray(), args);
}

}  // namespace vorlan
