#pragma once
// The monitors of the desktop: an enumeration in the system's order, each monitor's device
// name, position, size and primary flag, the size of its display mode, and the screen area a
// capture reads. The real system is X11 with RandR (every RandR monitor, virtual ones made with
// XRRSetMonitor included); FakeMonitorSystem stands in for layouts a test X server cannot show
// and for failures.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/error.h"

namespace vorlan::platform::monitors {

struct Rect {
  std::int32_t x = 0;  // position in the virtual screen
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Rect&) const = default;
};

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// What the system reports about one monitor.
struct MonitorDetails {
  // The device name as the system reports it: raw bytes, not checked for UTF-8 and not cut.
  std::string device_name;
  Rect rect;
  bool primary = false;
};

// Where a capture reads a monitor's pixels: an X display and a rectangle of its root window.
struct CaptureArea {
  std::string display;  // X display name, empty for $DISPLAY
  Rect rect;
  bool operator==(const CaptureArea&) const = default;
};

class MonitorSystem {
 public:
  virtual ~MonitorSystem() = default;
  // The ids of the monitors in the system's order.
  virtual Result<std::vector<std::uint64_t>> enumerate() = 0;
  // A monitor's device name, rectangle and primary flag; fails when it cannot be read.
  virtual Result<MonitorDetails> details(std::uint64_t id) = 0;
  // The size of the monitor's current display mode.
  virtual Result<Size> mode_size(std::uint64_t id) = 0;
  // The area a capture of this monitor reads now; fails once the monitor is gone.
  virtual Result<CaptureArea> capture_area(std::uint64_t id) = 0;
};

// A monitor as enumeration yields it: not owned, needs no release. It stays valid while the
// monitor exists; its area may change meanwhile (capture_area reports the current one).
struct MonitorHandle {
  std::shared_ptr<MonitorSystem> system;
  std::uint64_t id = 0;
  bool operator==(const MonitorHandle& o) const { return system == o.system && id == o.id; }
};

// The monitors of an X display ("" = $DISPLAY) through RandR. The connection opens at first
// use and again after the server went away.
std::shared_ptr<MonitorSystem> x11_system(std::string display = {});

// The process-wide system: the one installed last, else X11 on $DISPLAY (made once).
std::shared_ptr<MonitorSystem> current_system();
void install_system(std::shared_ptr<MonitorSystem> system);

// A scripted set of monitors. Thread-safe; changes apply to the next call.
class FakeMonitorSystem final : public MonitorSystem {
 public:
  struct Monitor {
    std::string device_name;
    Rect rect;
    bool primary = false;
    bool details_fail = false;     // details() fails for this monitor
    bool mode_fail = false;        // mode_size() fails for it
    std::optional<Size> mode;      // the display-mode size when it differs from the rectangle
    std::string capture_display;   // the X display whose root window holds this monitor
    std::optional<Rect> capture_rect;  // where on that display, when not `rect`
  };

  explicit FakeMonitorSystem(std::vector<Monitor> monitors = {});

  // Ids are stable per monitor: the position at which it was first added, plus one.
  std::vector<std::uint64_t> ids() const;
  void set(std::size_t index, Monitor m);
  void add(Monitor m);
  void remove(std::size_t index);
  // The next enumerate() calls fail or succeed in this order (then they succeed).
  void script_enumeration(std::deque<bool> succeed);
  std::size_t enumerate_calls() const;

  Result<std::vector<std::uint64_t>> enumerate() override;
  Result<MonitorDetails> details(std::uint64_t id) override;
  Result<Size> mode_size(std::uint64_t id) override;
  Result<CaptureArea> capture_area(std::uint64_t id) override;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::uint64_t, Monitor>> monitors_;
  std::uint64_t next_id_ = 1;
  std::deque<bool> script_;
  std::size_t calls_ = 0;
};

}  // namespace vorlan::platform::monitors
