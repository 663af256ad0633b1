// The tray layer on QSystemTrayIcon and QMenu. See platform/tray/tray.h for the contract.
//
// Each icon keeps the state last requested (visibility, tooltip, item texts and enabled
// states) under its own lock. A change updates that state and then brings the toolkit objects
// in line with it on the main thread; since every such step copies the state as it is when the
// step runs, the toolkit ends in the last requested state whatever order the threads' steps
// reach the main thread in.

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QThread>

#include <future>
#include <mutex>
#include <set>
#include <utility>

#include "platform/log/log.h"
#include "platform/tray/tray.h"

namespace vorlan::platform::tray {
namespace {

inline constexpr log::Target kLog{"vorlan::tray"};

bool on_main_thread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

// Runs `step` on the main thread: at once when called there, else posted to `context` and
// waited for, at most kApplyWait.
Status on_main(QObject* context, std::function<void()> step, std::string_view what) {
  // Waiting here would block the very event loop that has to run the step. The context is not
  // looked at in this case, so steps also run after the toolkit objects are gone and must check
  // their own pointers.
  if (on_main_thread()) {
    step();
    return {};
  }
  if (!context) return fail("{}: the application is gone", what);
  // Shared between this call and the posted step, because either can outlast the other: the wait
  // may time out before the step runs.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> applied = done->get_future();
  if (!QMetaObject::invokeMethod(
          context,
          [step = std::move(step), done] {
            step();
            done->set_value();
          },
          Qt::QueuedConnection)) {
    return fail("{}: could not reach the main thread", what);
  }
  // A timeout does not take the step back. It stays queued and may still run later, so a step must
  // own what it uses and not refer to the caller's stack. If the context is deleted first, the
  // step is dropped and the wait runs its full time.
  if (applied.wait_for(kApplyWait) != std::future_status::ready) {
    return fail("{}: the main thread did not apply it within {} ms", what, kApplyWait.count());
  }
  return {};
}

struct ItemState {
  std::string text;
  bool enabled = true;
};

// The requested state, shared by the icon, its menu items and the steps posted for them. `mu`
// guards the other fields once the icon has been handed out.
struct IconState {
  std::mutex mu;
  bool visible = false;
  std::string tooltip;
  std::vector<ItemState> items;
};

// Owner of the toolkit objects; lives on the main thread and is deleted there.
struct Native {
  // Receiver of the posted steps and of the signal connections. It is made on the main thread, so
  // steps posted to it run there, and deleting it ends those connections.
  QPointer<QObject> context;
  QPointer<QSystemTrayIcon> icon;  // none without a notification area
  QPointer<QMenu> menu;
  // Same order and length as IconState::items. The menu owns the actions, so these pointers turn
  // null when it is deleted.
  std::vector<QPointer<QAction>> actions;
};

// A handle to one menu entry, found by its index in both the state and the actions. Neither vector
// grows or shrinks after creation, so the index stays valid, and the shared pointers let a handle
// outlive its icon.
class QtMenuItem final : public MenuItem {
 public:
  QtMenuItem(std::string id, std::size_t index, std::shared_ptr<IconState> state, std::shared_ptr<Native> native)
      : id_(std::move(id)), index_(index), state_(std::move(state)), native_(std::move(native)) {}

  const std::string& id() const override { return id_; }
  Status set_text(std::string text) override {
    {
      // The lock must end before sync(): on the main thread the step runs at once and locks the
      // same mutex, which is not recursive.
      std::lock_guard lk(state_->mu);
      state_->items[index_].text = std::move(text);
    }
    return sync("menu item text");
  }
  Status set_enabled(bool enabled) override {
    {
      std::lock_guard lk(state_->mu);
      state_->items[index_].enabled = enabled;
    }
    return sync("menu item state");
  }
  // Gives the last requested text, which the menu may not show yet. When set_text() fails, the new
  // text stays recorded and goes out with the next step that runs for this item.
  std::string text() const override {
    std::lock_guard lk(state_->mu);
    return state_->items[index_].text;
  }
  bool enabled() const override {
    std::lock_guard lk(state_->mu);
    return state_->items[index_].enabled;
  }

 private:
  Status sync(std::string_view what) {
    auto state = state_;
    auto native = native_;
    std::size_t i = index_;
    return on_main(native->context, [state, native, i] {
      ItemState now;
      {
        // Copied under the lock and applied after it, so no toolkit call runs while the mutex is
        // held.
        std::lock_guard lk(state->mu);
        now = state->items[i];
      }
      // Null once the icon was dropped and its menu deleted; the step then does nothing.
      if (QAction* a = native->actions[i]) {
        a->setText(QString::fromStdString(now.text));
        a->setEnabled(now.enabled);
      }
    }, what);
  }

  std::string id_;
  std::size_t index_;
  std::shared_ptr<IconState> state_;
  std::shared_ptr<Native> native_;
};

class QtTrayIcon final : public TrayIcon {
 public:
  QtTrayIcon(std::string id, std::shared_ptr<IconState> state, std::shared_ptr<Native> native,
             std::vector<std::shared_ptr<MenuItem>> items)
      : id_(std::move(id)), state_(std::move(state)), native_(std::move(native)), items_(std::move(items)) {}

  ~QtTrayIcon() override {
    // The toolkit objects end on the main thread, whichever thread drops the icon.
    auto native = native_;
    // The icon does not own its context menu, so both are deleted here, the icon first so that it
    // never refers to a deleted menu. The lambda holds its own share of `native`, since this
    // object is gone by the time a queued call runs.
    auto drop = [native] {
      delete native->icon.data();
      delete native->menu.data();
      delete native->context.data();
    };
    if (on_main_thread()) {
      drop();
    } else if (native->context) {
      // Posted without waiting, so dropping an icon does not block the calling thread.
      QMetaObject::invokeMethod(native->context, drop, Qt::QueuedConnection);
    }
  }

  const std::string& id() const override { return id_; }
  Status set_visible(bool visible) override {
    {
      std::lock_guard lk(state_->mu);
      state_->visible = visible;
    }
    return sync("tray icon visibility");
  }
  Status set_tooltip(std::string text) override {
    {
      std::lock_guard lk(state_->mu);
      // The shortened text is what is kept, so tooltip() returns it as cut and not as passed in.
      state_->tooltip = cut_to_utf16_units(text, kTooltipUnits);
    }
    return sync("tray tooltip");
  }
  bool visible() const override {
    std::lock_guard lk(state_->mu);
    return state_->visible;
  }
  std::string tooltip() const override {
    std::lock_guard lk(state_->mu);
    return state_->tooltip;
  }
  std::vector<std::shared_ptr<MenuItem>> items() const override { return items_; }
  // Tells whether an icon object exists, not whether it is visible. Without one, the setters still
  // record their values and sync() has nothing to apply.
  bool shown_by_desktop() const override { return native_->icon != nullptr; }

 private:
  Status sync(std::string_view what) {
    auto state = state_;
    auto native = native_;
    return on_main(native->context, [state, native] {
      bool visible = false;
      std::string tooltip;
      {
        std::lock_guard lk(state->mu);
        visible = state->visible;
        tooltip = state->tooltip;
      }
      if (QSystemTrayIcon* icon = native->icon) {
        icon->setToolTip(QString::fromStdString(tooltip));
        icon->setVisible(visible);
      }
    }, what);
  }

  std::string id_;
  std::shared_ptr<IconState> state_;
  std::shared_ptr<Native> native_;
  std::vector<std::shared_ptr<MenuItem>> items_;
};

std::optional<IconEvent> icon_event(QSystemTrayIcon::ActivationReason reason) {
  switch (reason) {
    case QSystemTrayIcon::Trigger: return IconEvent{IconEventKind::Click, MouseButton::Left};
    case QSystemTrayIcon::DoubleClick: return IconEvent{IconEventKind::DoubleClick, MouseButton::Left};
    case QSystemTrayIcon::MiddleClick: return IconEvent{IconEventKind::Click, MouseButton::Middle};
    case QSystemTrayIcon::Context: return IconEvent{IconEventKind::Click, MouseButton::Right};
    // Reasons without a matching event, such as Unknown, are not reported to the program.
    default: return std::nullopt;
  }
}

}  // namespace

Result<std::shared_ptr<TrayIcon>> create_system_tray(TraySpec spec) {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return fail("tray icon: no application");
  if (!on_main_thread()) return fail("tray icon: not on the main thread");
  if (spec.id.empty()) return fail("tray icon: empty id");
  const Image& img = spec.icon;
  // The pixels are later read through a bare pointer, so the buffer must match the size exactly:
  // 32x32 needs 4096 bytes. Widening before the multiplication keeps large sizes from overflowing
  // int.
  if (img.width <= 0 || img.height <= 0 ||
      img.rgba.size() != static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height) * 4) {
    return fail("tray icon {}: the picture is not {}x{} RGBA", spec.id, img.width, img.height);
  }
  std::set<std::string_view> ids;
  for (const ItemSpec& item : spec.items) {
    // insert() reports false for an id already in the set, so a second "open" is refused. The set
    // holds views into `spec.items`, which stays unchanged meanwhile.
    if (item.id.empty() || !ids.insert(item.id).second) return fail("tray menu item: empty or repeated id `{}`", item.id);
  }

  auto state = std::make_shared<IconState>();
  state->tooltip = cut_to_utf16_units(spec.tooltip, kTooltipUnits);
  auto native = std::make_shared<Native>();
  native->context = new QObject();
  // Made even without a notification area, so that the menu items have actions to work on either
  // way.
  native->menu = new QMenu();

  // One callback serves all the actions; each connection holds a share of it, and the clicked
  // item's id tells them apart.
  auto on_menu = std::make_shared<std::function<void(std::string_view)>>(std::move(spec.on_menu_event));
  std::vector<std::shared_ptr<MenuItem>> items;
  for (std::size_t i = 0; i < spec.items.size(); ++i) {
    const ItemSpec& s = spec.items[i];
    // No lock is needed yet, as nothing outside this function has the state. State, action and
    // handle are added in the same pass, which gives them the same index.
    state->items.push_back({s.text, s.enabled});
    auto* action = native->menu->addAction(QString::fromStdString(s.text));
    action->setEnabled(s.enabled);
    QObject::connect(action, &QAction::triggered, native->context, [on_menu, id = s.id] {
      if (*on_menu) (*on_menu)(id);
    });
    native->actions.emplace_back(action);
    items.push_back(std::make_shared<QtMenuItem>(s.id, i, state, native));
  }

  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    // QImage only wraps the caller's buffer here; copy() below gives the pixmap pixels that do not
    // depend on `spec`.
    QImage image(img.rgba.data(), img.width, img.height, img.width * 4, QImage::Format_RGBA8888);
    // The icon starts hidden, in line with IconState::visible; set_visible(true) brings it up.
    auto* icon = new QSystemTrayIcon(QIcon(QPixmap::fromImage(image.copy())));
    icon->setToolTip(QString::fromStdString(state->tooltip));
    icon->setContextMenu(native->menu);
    auto on_icon = std::move(spec.on_icon_event);
    QObject::connect(icon, &QSystemTrayIcon::activated, native->context,
                     [on_icon](QSystemTrayIcon::ActivationReason reason) {
                       if (auto ev = icon_event(reason); ev && on_icon) on_icon(*ev);
                     });
    native->icon = icon;
  } else {
    // Logged once per process, however many icons are created.
    static std::once_flag logged;
    std::call_once(logged, [&] {
      kLog.info("no notification area on this desktop: the program runs without a tray icon", {{"id", spec.id}});
    });
  }
  return std::make_shared<QtTrayIcon>(spec.id, std::move(state), std::move(native), std::move(items));
}

}  // namespace vorlan::platform::tray
