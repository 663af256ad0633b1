/*
 * Turns the viewer's pointer, wheel and key events into injected input on the host's monitor, in
 * the order they were accepted. InputQueue::submit stores an event and posts a drain to the pool
 * if none is active; drain hands the events one by one to InputExecutor::apply, which maps
 * coordinates and calls the injector. Queue and executor each have their own lock, and the queue's
 * is released before the executor is called, so slow injection does not block submit. close throws
 * away what waits and has the drain release the held keys and buttons last.
 */
#include "app/input.h"

#include <algorithm>

#include <cmath>
#include <cstdlib>
#include <limits>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "platform/log/log.h"

namespace vorlan {
namespace {

inline constexpr platform::log::Target kLog{"vorlan_app_lib::input"};

using platform::fail;
using platform::input::Axis;
using platform::input::Button;
using platform::input::Direction;

std::string_view button_name(Button b) {
  switch (b) {
    case Button::Left: return "Left";
    case Button::Middle: return "Middle";
    case Button::Right: return "Right";
  }
  return "Left";
}

std::string_view direction_name(bool pressed) { return pressed ? "Press" : "Release"; }

// Translates the message's button into the injector's own type; a value outside the enum ends up
// as Left.
Button to_button(MouseButton b) {
  switch (b) {
    case MouseButton::Left: return Button::Left;
    case MouseButton::Middle: return Button::Middle;
    case MouseButton::Right: return Button::Right;
  }
  return Button::Left;
}

// A float to a signed 32-bit integer: out-of-range values saturate, NaN becomes 0.
std::int32_t saturate_i32(float v) {
  if (std::isnan(v)) return 0;
  // 2147483648 is 2^31, which a float holds exactly, while the largest int32, 2147483647, has no
  // float form. Both bounds are tested before the cast because converting an out-of-range float is
  // undefined behaviour.
  if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

std::int32_t add_saturating(std::int32_t a, std::int32_t b) {
  // The sum is formed in 64 bits, where two 32-bit values cannot overflow, and then cut to the
  // 32-bit range.
  std::int64_t s = static_cast<std::int64_t>(a) + b;
  if (s > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (s < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(s);
}

float clamp01(float v) {
  // NaN passes through unchanged and lands on the monitor's edge via saturate_i32.
  if (v < 0.0f) return 0.0f;
  if (v > 1.0f) return 1.0f;
  return v;
}

// Only "1" and "true" in any letter case switch it on; unset, empty, "0" or "yes" leave injection
// active.
bool dry_run_from_env() {
  const char* v = std::getenv("VORLAN_INPUT_DRY_RUN");
  if (!v) return false;
  std::string s(v);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s == "1" || s == "true";
}

}  // namespace

std::string_view to_string(InputMode mode) { return mode == InputMode::Host ? "Host" : "Normal"; }

// Text for the debug lines. The doubled braces print as single ones: "MouseButton { button: Left,
// pressed: true }".
std::string describe(const InputEvent& event) {
  struct Visitor {
    std::string operator()(const InputEvent::MouseMove& m) const {
      return fmt::format("MouseMove {{ x: {}, y: {} }}", debug_float(m.x, true), debug_float(m.y, true));
    }
    std::string operator()(const InputEvent::MouseButton& m) const {
      return fmt::format("MouseButton {{ button: {}, pressed: {} }}", button_name(m.button), m.pressed);
    }
    std::string operator()(const InputEvent::MouseScroll& m) const {
      return fmt::format("MouseScroll {{ dx: {}, dy: {} }}", debug_float(m.dx, true), debug_float(m.dy, true));
    }
    std::string operator()(const InputEvent::Key& m) const {
      return fmt::format("Key {{ code: {}, pressed: {} }}", m.code, m.pressed);
    }
  };
  return std::visit(Visitor{}, event.value);
}

// Empty for messages that inject nothing. A message kind added later also lands in the last branch
// until it gets one of its own, and is then not queued as input.
std::optional<InputEvent> input_event(const ClientMessage& message) {
  return std::visit(
      [](const auto& m) -> std::optional<InputEvent> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, ClientMessage::MouseMove>)
          return InputEvent{InputEvent::MouseMove{m.x, m.y}};
        else if constexpr (std::is_same_v<T, ClientMessage::MouseButton>)
          return InputEvent{InputEvent::MouseButton{to_button(m.button), m.pressed}};
        else if constexpr (std::is_same_v<T, ClientMessage::MouseScroll>)
          return InputEvent{InputEvent::MouseScroll{m.dx, m.dy}};
        else if constexpr (std::is_same_v<T, ClientMessage::Key>)
          return InputEvent{InputEvent::Key{m.code, m.pressed}};
        else
          return std::nullopt;
      },
      message.value);
}

// x and y are fractions of the monitor, and the monitor's origin is added after scaling. With a
// monitor at 1920 that is 1920 wide, x = 0.5 gives 960 and then 2880 on the desktop. Fractions
// outside 0 to 1 are clamped first.
PixelPosition map_pointer(std::int32_t mon_x, std::int32_t mon_y, std::int32_t width, std::int32_t height, float x,
                          float y) {
  float px = std::round(clamp01(x) * static_cast<float>(width));
  float py = std::round(static_cast<float>(height) * clamp01(y));
  return {add_saturating(mon_x, saturate_i32(px)), add_saturating(mon_y, saturate_i32(py))};
}

// 100 units make one notch, rounded with halves away from zero: 120 gives 1 and 250 gives 3. A
// small movement still counts as one step in its direction, so 30 gives 1 and -40 gives -1; only
// zero and NaN give 0.
std::int32_t scroll_notches(float delta) {
  std::int32_t n = saturate_i32(std::round(delta / 100.0f));
  if (n == 0) {
    if (delta > 0) return 1;
    if (delta < 0) return -1;
  }
  return n;
}

Result<std::shared_ptr<InputExecutor>> InputExecutor::create(const InputMonitor& monitor,
                                                             InputExecutorOptions options) {
  if (monitor.width == 0 || monitor.height == 0)
    return fail("geçersiz monitör boyutu: {}x{}", monitor.width, monitor.height);
  std::shared_ptr<InputExecutor> ex(new InputExecutor());
  // An explicit option wins over the environment variable.
  ex->dry_run_ = options.dry_run.value_or(dry_run_from_env());
  // In a dry run no injector is opened, so injector_ stays null and no display is needed. Code
  // that uses it must check for that first.
  if (!ex->dry_run_) {
    if (options.injector) {
      ex->injector_ = std::move(options.injector);
    } else {
      auto injector = platform::input::open_xtest(options.display);
      if (!injector) return fail(std::move(injector.error()));
      ex->injector_ = std::move(*injector);
    }
  }
  ex->secure_desktop_ =
      options.secure_desktop ? std::move(options.secure_desktop) : platform::input::open_secure_desktop_probe();
  ex->x_ = monitor.x;
  ex->y_ = monitor.y;
  ex->width_ = static_cast<std::int32_t>(monitor.width);
  ex->height_ = static_cast<std::int32_t>(monitor.height);
  // Host mode is the start state, in which the secure desktop probe does not hold input back.
  ex->mode_ = InputMode::Host;
  kLog.info("InputExecutor hazır", {{"monitor_index", monitor.index},
                                    {"monitor_name", monitor.name},
                                    {"monitor_x", monitor.x},
                                    {"monitor_y", monitor.y},
                                    {"monitor_width", monitor.width},
                                    {"monitor_height", monitor.height},
                                    {"is_primary", monitor.is_primary},
                                    {"dry_run", ex->dry_run_}});
  return ex;
}

void InputExecutor::set_mode(InputMode mode) {
  std::lock_guard lk(mu_);
  if (mode == mode_) return;
  kLog.info("input mode değişti", {{"mode", to_string(mode)}, {"prev", to_string(mode_)}});
  mode_ = mode;
}

InputMode InputExecutor::mode() const {
  std::lock_guard lk(mu_);
  return mode_;
}

// All four values change under the lock that apply holds, so a pointer move is mapped with either
// the old or the new monitor, not a mixture.
void InputExecutor::set_active_monitor(const InputMonitor& monitor) {
  std::lock_guard lk(mu_);
  kLog.info("InputExecutor aktif monitör değiştirildi", {{"monitor_index", monitor.index},
                                                        {"monitor_name", monitor.name},
                                                        {"monitor_x", monitor.x},
                                                        {"monitor_y", monitor.y},
                                                        {"monitor_width", monitor.width},
                                                        {"monitor_height", monitor.height}});
  x_ = monitor.x;
  y_ = monitor.y;
  width_ = static_cast<std::int32_t>(monitor.width);
  height_ = static_cast<std::int32_t>(monitor.height);
}

// The lock is held through the injection, so a change of mode or monitor waits until the current
// event is done.
Status InputExecutor::apply(const InputEvent& event) {
  std::lock_guard lk(mu_);
  return apply_locked(event);
}

Status InputExecutor::apply(const ClientMessage& message) {
  // The event overload takes the lock itself, so this call has to come before the lock below. What
  // remains are messages with nothing to inject; they are logged and count as success.
  if (auto event = input_event(message)) return apply(*event);
  std::lock_guard lk(mu_);
  if (dry_run_) {
    kLog.debug("dry-run: input uygulanmadı", {{"msg", log_string(message)}});
    return {};
  }
  if (mode_ == InputMode::Normal && secure_desktop_->secure_desktop_active()) {
    kLog.debug("secure desktop aktif, normal mode'da input drop edildi", {{"msg", log_string(message)}});
    return {};
  }
  if (auto* m = std::get_if<ClientMessage::SelectMonitor>(&message.value))
    kLog.debug("SelectMonitor executor'a düştü, no-op", {{"index", m->index}});
  else if (std::holds_alternative<ClientMessage::RequestControl>(message.value))
    kLog.debug("RequestControl executor'a düştü, no-op");
  else
    kLog.debug("ClipboardUpdate executor'a düştü, no-op");
  return {};
}

// The caller holds mu_. Input dropped by a dry run or by the secure desktop counts as success, so
// the queue does not warn about it.
Status InputExecutor::apply_locked(const InputEvent& event) {
  // Has to stay ahead of the dereference of injector_, which is null in a dry run.
  if (dry_run_) {
    kLog.debug("dry-run: input uygulanmadı", {{"msg", describe(event)}});
    return {};
  }
  if (mode_ == InputMode::Normal && secure_desktop_->secure_desktop_active()) {
    kLog.debug("secure desktop aktif, normal mode'da input drop edildi", {{"msg", describe(event)}});
    return {};
  }
  auto& inj = *injector_;
  if (auto* m = std::get_if<InputEvent::MouseMove>(&event.value)) {
    auto pos = map_pointer(x_, y_, width_, height_, m->x, m->y);
    if (auto s = inj.move_to(pos.x, pos.y); !s) return fail("move_mouse başarısız: {}", s.error().chain());
    return {};
  }
  if (auto* m = std::get_if<InputEvent::MouseButton>(&event.value)) {
    if (auto s = inj.button(m->button, m->pressed ? Direction::Press : Direction::Release); !s)
      return fail("button {} {} başarısız: {}", button_name(m->button), direction_name(m->pressed),
                  s.error().chain());
    return {};
  }
  if (auto* m = std::get_if<InputEvent::MouseScroll>(&event.value)) {
    // A zero axis is skipped, so a purely vertical scroll sends no horizontal step. If the
    // vertical step fails, the horizontal one is not tried.
    if (m->dy != 0.0f) {
      if (auto s = inj.scroll(Axis::Vertical, scroll_notches(m->dy)); !s)
        return fail("scroll vertical başarısız: {}", s.error().chain());
    }
    if (m->dx != 0.0f) {
      if (auto s = inj.scroll(Axis::Horizontal, scroll_notches(m->dx)); !s)
        return fail("scroll horizontal başarısız: {}", s.error().chain());
    }
    return {};
  }
  const auto& k = std::get<InputEvent::Key>(event.value);
  if (auto s = inj.key(k.code, k.pressed ? Direction::Press : Direction::Release); !s) {
    // The failure goes to a warning; which key it was stays at debug, with the keystrokes.
    kLog.debug("key injection failed", {{"code", k.code}, {"pressed", k.pressed}});
    return fail("key {} başarısız: {}", direction_name(k.pressed), s.error().chain());
  }
  return {};
}

// Goes to the injector without asking for the mode or the secure desktop, so that what was pressed
// earlier is let go even while new input is being dropped. In a dry run there is nothing to
// release.
Status InputExecutor::release_held() {
  std::lock_guard lk(mu_);
  if (!injector_) return {};
  return injector_->release_all();
}

void set_host_mode(const std::shared_ptr<InputExecutor>& executor) { executor->set_mode(InputMode::Host); }

std::shared_ptr<InputQueue> InputQueue::create(std::shared_ptr<InputExecutor> executor,
                                               boost::asio::any_io_executor pool, std::size_t capacity) {
  std::shared_ptr<InputQueue> q(new InputQueue());
  q->executor_ = std::move(executor);
  q->pool_ = std::move(pool);
  // With a capacity of 0 each event would find the queue full with nothing to evict and be
  // refused, so at least one slot is kept.
  q->capacity_ = capacity == 0 ? 1 : capacity;
  return q;
}

namespace {

// False for an empty optional, so the marker that close queues does not match any kind of event.
template <class Kind>
bool holds(const std::optional<InputEvent>& e) {
  return e && std::holds_alternative<Kind>(e->value);
}

}  // namespace

// False means this event was not queued: the queue is closed, or it is full and holds neither a
// move nor a wheel step. True does not promise injection, since a waiting event can still be
// replaced or evicted later.
bool InputQueue::submit(InputEvent event) {
  bool start = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    const bool move = std::holds_alternative<InputEvent::MouseMove>(event.value);
    // Only the last item is replaced. A move before a click stays where it is, so the click still
    // lands at the position the pointer had then. No drain needs starting here, because a
    // non-empty queue already has one.
    if (move && !items_.empty() && holds<InputEvent::MouseMove>(items_.back().event)) {
      items_.back().event = std::move(event);  // only the latest position waits
      return true;
    }
    if (items_.size() >= capacity_) {
      // Moves give way first, then wheel steps: the oldest of them goes.
      auto victim = std::find_if(items_.begin(), items_.end(),
                                 [](const Item& i) { return holds<InputEvent::MouseMove>(i.event); });
      // Keys and buttons are not evicted, since losing a release would leave something held down.
      // With room for 3 and [move, key, scroll] waiting, a new button event pushes out the move
      // and leaves [key, scroll, button].
      if (victim == items_.end())
        victim = std::find_if(items_.begin(), items_.end(),
                              [](const Item& i) { return holds<InputEvent::MouseScroll>(i.event); });
      // One warning per full spell; the flag is cleared when a later event finds a free slot.
      if (!overflowing_) {
        overflowing_ = true;
        kLog.warn("input kuyruğu dolu, mesajlar atılıyor", {{"capacity", capacity_}});
      }
      if (victim == items_.end()) return false;
      items_.erase(victim);
    } else {
      overflowing_ = false;
    }
    items_.push_back(Item{std::move(event)});
    // At most one drain is posted or running at a time, which keeps the events in order.
    if (!draining_) draining_ = start = true;
  }
  // Posted after the lock is released. The captured pointer keeps the queue alive until the drain
  // has ended.
  if (start) boost::asio::post(pool_, [self = shared_from_this()] { self->drain(); });
  return true;
}

// Counts what waits, including the closing marker, but not the event being applied.
std::size_t InputQueue::size() const {
  std::lock_guard lk(mu_);
  return items_.size();
}

void InputQueue::close() {
  bool start = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    items_.clear();
    // An item without an event tells drain to release what is held. submit refuses everything from
    // here on, so it stays the last item, and an event already being applied is finished before
    // it.
    items_.push_back(Item{std::nullopt});
    if (!draining_) draining_ = start = true;
  }
  if (start) boost::asio::post(pool_, [self = shared_from_this()] { self->drain(); });
}

void InputQueue::drain() {
  for (;;) {
    Item item;
    {
      std::lock_guard lk(mu_);
      // The empty test and the reset of draining_ share one lock: a submit either adds its item
      // before the test or sees the flag cleared and posts a new drain. Apart, an event could be
      // left waiting with nobody to take it.
      if (items_.empty()) {
        draining_ = false;
        return;
      }
      item = std::move(items_.front());
      items_.pop_front();
    }
    if (item.event) {
      // An event that fails is logged and the loop goes on, so one error does not hold up those
      // behind it.
      if (auto s = executor_->apply(*item.event); !s) kLog.warn("input apply hatası", {{"error", s.error()}});
    } else if (auto s = executor_->release_held(); !s) {
      kLog.warn("basılı tuşlar bırakılamadı", {{"error", s.error()}});
    }
  }
}

}  // namespace vorlan
