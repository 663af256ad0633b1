#pragma once
// The notification-area icon with its context menu. No toolkit type appears here; the desktop
// shell's toolkit library (vorlan_platform_webview_qt) provides `create_system_tray`, and the
// rest of the program sees only these interfaces.
//
// Contract
// - `create_system_tray` runs on the main thread (the window event loop's), after the shell
//   exists. The icon starts hidden; the menu holds the items in the order given.
// - Every change (visibility, tooltip, an item's text or enabled state) is carried out on the
//   main thread. Called on the main thread, it applies at once; called from any other thread,
//   the caller waits until the main thread has applied it, for at most `kApplyWait`. A change
//   that the main thread has not reached by then still applies later, in order; the caller
//   goes on with an error.
// - The getters answer the state last requested, from any thread, without waiting.
// - `on_icon_event` and `on_menu_event` run on the main thread, one at a time, in between the
//   loop's other work. They are called only while the icon exists.
// - Without a notification area (no StatusNotifierWatcher on the session bus and no XEmbed tray
//   manager, as under a bare Xvfb) the icon is kept as state only: every call succeeds, nothing
//   is shown, and this is logged once. Nothing waits for a notification area to appear.
// - A tooltip keeps at most `kTooltipUnits` UTF-16 units (never half a surrogate pair).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/error.h"

namespace vorlan::platform::tray {

inline constexpr std::chrono::milliseconds kApplyWait{2000};
inline constexpr std::size_t kTooltipUnits = 128;

// Straight (not premultiplied) 8-bit RGBA, row by row, `width * height * 4` bytes.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct ItemSpec {
  std::string id;
  std::string text;
  bool enabled = true;
};

enum class MouseButton { Left, Right, Middle };
enum class IconEventKind {
  Click,        // a button went up over the icon
  DoubleClick,  // a second click in quick succession (its release was already a Click)
};
struct IconEvent {
  IconEventKind kind = IconEventKind::Click;
  MouseButton button = MouseButton::Left;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  Image icon;
  std::vector<ItemSpec> items;  // the context menu, which a right click opens and a left click does not
  std::function<void(IconEvent)> on_icon_event;
  std::function<void(std::string_view item_id)> on_menu_event;
};

class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual const std::string& id() const = 0;
  virtual Status set_text(std::string text) = 0;
  virtual Status set_enabled(bool enabled) = 0;
  virtual std::string text() const = 0;
  virtual bool enabled() const = 0;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
  virtual Status set_visible(bool visible) = 0;
  virtual Status set_tooltip(std::string text) = 0;
  virtual bool visible() const = 0;
  virtual std::string tooltip() const = 0;
  // The items in menu order.
  virtual std::vector<std::shared_ptr<MenuItem>> items() const = 0;
  // False when the icon is kept as state only (no notification area).
  virtual bool shown_by_desktop() const = 0;
};

// Builds the icon and its menu (main thread only). Fails on an empty or malformed image, or on
// an empty or repeated item id.
Result<std::shared_ptr<TrayIcon>> create_system_tray(TraySpec spec);

// `text` cut to at most `max_units` UTF-16 units, on a code point boundary. Invalid UTF-8 is
// kept byte for byte up to the cut.
std::string cut_to_utf16_units(std::string_view text, std::size_t max_units);

}  // namespace vorlan::platform::tray
