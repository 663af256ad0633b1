#pragma once
// The host's input executor: a viewer's pointer, button, wheel and key messages become
// synthesized input on the monitor being streamed. One executor exists per running host;
// every method locks it, so it can be shared as it is.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "app/control_messages.h"
#include "platform/input/input.h"
#include "platform/runtime/error.h"

namespace vorlan {

using platform::Result;
using platform::Status;

// How viewer input is applied: Host passes everything through, Normal drops input while the
// screen is locked.
enum class InputMode : std::uint8_t { Host = 0, Normal = 1 };
std::string_view to_string(InputMode mode);  // "Host", "Normal"

// The monitor the executor maps pointer positions onto, in desktop pixels.
struct InputMonitor {
  std::uint32_t index = 0;
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool is_primary = false;
};

// One input message of a viewer.
struct InputEvent {
  // Pointer position as fractions of the active monitor's width and height.
  struct MouseMove {
    float x = 0;
    float y = 0;
  };
  struct MouseButton {
    platform::input::Button button = platform::input::Button::Left;
    bool pressed = false;
  };
  // Wheel deltas as the viewer's wheel event reports them (positive = right / down).
  struct MouseScroll {
    float dx = 0;
    float dy = 0;
  };
  // A Windows virtual-key code.
  struct Key {
    std::uint32_t code = 0;
    bool pressed = false;
  };
  std::variant<MouseMove, MouseButton, MouseScroll, Key> value;
};

// The message's log form, for example "MouseMove { x: 0.5, y: 0.25 }".
std::string describe(const InputEvent& event);

// The input carried by a viewer message: pointer, button, wheel and key messages; none for
// the others (monitor choice, control request, clipboard).
std::optional<InputEvent> input_event(const ClientMessage& message);

// Where a pointer message lands: the fractions clamped to 0..1 and scaled onto the monitor,
// so 1 is the first pixel right of (below) the monitor.
struct PixelPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PixelPosition&) const = default;
};
PixelPosition map_pointer(std::int32_t mon_x, std::int32_t mon_y, std::int32_t width, std::int32_t height, float x,
                          float y);

// Wheel notches for one delta: one notch per 100 units, rounded half away from zero, at least
// one for any non-zero delta.
std::int32_t scroll_notches(float delta);

struct InputExecutorOptions {
  // None: on when VORLAN_INPUT_DRY_RUN is "1" or "true" (any letter case).
  std::optional<bool> dry_run;
  // None: XTest on `display` (DISPLAY when that is empty too). Not opened in a dry run.
  std::unique_ptr<platform::input::Injector> injector;
  std::optional<std::string> display;
  // None: the session's own probe (on X11 the screen never counts as locked).
  std::unique_ptr<platform::input::SecureDesktopProbe> secure_desktop;
};

class InputExecutor {
 public:
  // Fails with "geçersiz monitör boyutu: {}x{}" for a monitor without area, or when the
  // injection cannot be set up.
  static Result<std::shared_ptr<InputExecutor>> create(const InputMonitor& monitor, InputExecutorOptions options = {});

  InputExecutor(const InputExecutor&) = delete;
  InputExecutor& operator=(const InputExecutor&) = delete;

  void set_mode(InputMode mode);
  InputMode mode() const;
  void set_active_monitor(const InputMonitor& monitor);
  bool dry_run() const { return dry_run_; }

  // Applies one message. Errors are texts for the caller to log.
  Status apply(const InputEvent& event);
  // The same for a viewer message as read from the control channel; messages that carry no
  // input are only logged at debug (they belong to other handlers).
  Status apply(const ClientMessage& message);

  // Releases every key and button still held down by earlier messages (at the end of a
  // session, so nothing stays pressed on the host).
  Status release_held();

 private:
  InputExecutor() = default;
  Status apply_locked(const InputEvent& event);

  mutable std::mutex mu_;
  std::unique_ptr<platform::input::Injector> injector_;
  std::unique_ptr<platform::input::SecureDesktopProbe> secure_desktop_;
  std::int32_t x_ = 0;
  std::int32_t y_ = 0;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  bool dry_run_ = false;
  InputMode mode_ = InputMode::Host;
};

// Used by the grant-control command.
void set_host_mode(const std::shared_ptr<InputExecutor>& executor);

// One session's input, applied on the blocking pool strictly in the order it was received.
// Submitting never waits. Pointer moves coalesce: a move that follows a move still waiting
// replaces it, so only the latest position waits. The queue holds at most `capacity` events;
// when it is full the oldest waiting move (then the oldest wheel step) gives way, with one
// warning per overflow; a key or button is refused only when nothing else can give way, and
// then the caller is told (false). When the session ends, close() drops what is still queued
// and releases every key and button the viewer left pressed.
class InputQueue : public std::enable_shared_from_this<InputQueue> {
 public:
  static constexpr std::size_t kDefaultCapacity = 1024;

  // `pool` runs the work (the blocking pool's executor).
  static std::shared_ptr<InputQueue> create(std::shared_ptr<InputExecutor> executor, boost::asio::any_io_executor pool,
                                            std::size_t capacity = kDefaultCapacity);

  // Queues one message. False when the queue is closed, or full of keys and buttons (the
  // message is dropped).
  bool submit(InputEvent event);
  // Events waiting to be applied.
  std::size_t size() const;
  void close();

 private:
  InputQueue() = default;
  void drain();

  struct Item {
    std::optional<InputEvent> event;  // none: release what is held
  };
  std::shared_ptr<InputExecutor> executor_;
  boost::asio::any_io_executor pool_;
  std::size_t capacity_ = kDefaultCapacity;
  mutable std::mutex mu_;
  std::deque<Item> items_;
  bool draining_ = false;
  bool closed_ = false;
  bool overflowing_ = false;
};

}  // namespace vorlan
