/*
 * Answers monitor queries either from a live X server through RandR or from a scripted in-memory
 * list, behind one interface. On the X11 side each query reads the server's whole monitor list
 * again and picks the wanted entry by id, so an id can stop resolving between two calls. The
 * connection and a cache of atom names are kept between queries under a mutex. A process-wide slot
 * with its own mutex decides which system callers get, and falls back to X11 when empty.
 */
#include "platform/monitors/monitors.h"

#include <algorithm>
#include <map>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#undef Status  // Xlib's macro; ours is platform::Status

#include "platform/monitors/x11_display.h"

namespace vorlan::platform::monitors {

namespace {

struct XMonitor {
  std::uint64_t id = 0;  // the monitor's name atom
  std::string name;
  Rect rect;
  bool primary = false;
};

// Keeps no monitor list, so layout changes show up in the next call, at the price of a server
// query per call.
class X11System final : public MonitorSystem {
 public:
  explicit X11System(std::string display) : display_(std::move(display)) {}

  Result<std::vector<std::uint64_t>> enumerate() override {
    auto list = query();
    if (!list) return fail(std::move(list.error()));
    std::vector<std::uint64_t> ids;
    for (const auto& m : *list) ids.push_back(m.id);
    return ids;
  }

  Result<MonitorDetails> details(std::uint64_t id) override {
    auto m = find([&](const XMonitor& x) { return x.id == id; });
    if (!m) return fail(std::move(m.error()));
    return MonitorDetails{m->name, m->rect, m->primary};
  }

  // The size comes from the same rectangle that details() reports, so the two agree unless the
  // layout changes between the calls.
  Result<Size> mode_size(std::uint64_t id) override {
    auto m = find([&](const XMonitor& x) { return x.id == id; });
    if (!m) return fail(std::move(m.error()));
    return Size{m->rect.width, m->rect.height};
  }

  Result<CaptureArea> capture_area(std::uint64_t id) override {
    auto m = find([&](const XMonitor& x) { return x.id == id; });
    if (!m) return fail(std::move(m.error()));
    return CaptureArea{display_, m->rect};
  }

 private:
  // Fetches a new list through query(), which takes mu_ itself; a caller must not already hold it.
  // The match can be moved out because the list is local.
  template <class Pred>
  Result<XMonitor> find(Pred pred) {
    auto list = query();
    if (!list) return fail(std::move(list.error()));
    for (auto& m : *list)
      if (pred(m)) return std::move(m);
    return fail("no such monitor");
  }

  // Holds mu_ for the whole exchange, so concurrent callers take turns on the one connection.
  Result<std::vector<XMonitor>> query() {
    std::lock_guard lk(mu_);
    if (conn_ && conn_->dead()) conn_.reset();
    if (!conn_) {
      auto c = XConnection::open(display_);
      if (!c) return fail(std::move(c.error()));
      int ev = 0, er = 0, major = 0, minor = 0;
      // XRRGetMonitors needs RandR 1.5: 1.4 is refused, 1.5 and 2.0 pass. On refusal conn_ stays
      // null, so the next query opens and checks again.
      if (!XRRQueryExtension((*c)->get(), &ev, &er) || !XRRQueryVersion((*c)->get(), &major, &minor) ||
          major < 1 || (major == 1 && minor < 5))
        return fail("the X server has no RandR 1.5");
      conn_ = std::move(*c);
      // Atom numbers hold only for one run of the server; after a reconnect the same number may
      // stand for another name.
      names_.clear();
    }
    Display* d = conn_->get();
    XErrorTrap trap(d);
    int n = 0;
    // True limits the list to active monitors.
    XRRMonitorInfo* info = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
    if (!info || trap.failed()) {
      if (info) XRRFreeMonitors(info);
      std::string why = trap.failed() ? trap.message() : "XRRGetMonitors returned nothing";
      if (conn_->dead()) conn_.reset();
      return fail(std::move(why));
    }
    std::vector<XMonitor> out;
    out.reserve(std::size_t(std::max(n, 0)));
    for (int i = 0; i < n; ++i) {
      XMonitor m;
      m.id = info[i].name;
      m.name = atom_name(d, info[i].name);
      // Clamps before the unsigned cast, since a width of -1 would otherwise become 4294967295.
      m.rect = Rect{info[i].x, info[i].y, static_cast<std::uint32_t>(std::max(info[i].width, 0)),
                    static_cast<std::uint32_t>(std::max(info[i].height, 0))};
      m.primary = info[i].primary != 0;
      out.push_back(std::move(m));
    }
    XRRFreeMonitors(info);
    return out;
  }

  // Called with mu_ held, which guards names_; locking here again would deadlock. The cache saves
  // a server round trip per monitor on later queries.
  std::string atom_name(Display* d, Atom a) {
    if (auto it = names_.find(a); it != names_.end()) return it->second;
    std::string name;
    if (char* s = XGetAtomName(d, a)) {
      name = s;
      XFree(s);
    }
    names_[a] = name;
    return name;
  }

  std::string display_;
  // Guards conn_ and names_. display_ is not changed after construction, so capture_area() reads
  // it without the lock.
  std::mutex mu_;
  std::unique_ptr<XConnection> conn_;
  std::map<Atom, std::string> names_;
};

std::mutex g_mu;
// Callers must hold g_mu while they use the returned reference.
std::shared_ptr<MonitorSystem>& g_system() {
  static std::shared_ptr<MonitorSystem> s;
  return s;
}

}  // namespace

std::shared_ptr<MonitorSystem> x11_system(std::string display) { return std::make_shared<X11System>(std::move(display)); }

std::shared_ptr<MonitorSystem> current_system() {
  std::lock_guard lk(g_mu);
  auto& s = g_system();
  if (!s) s = x11_system();
  return s;
}

// Holders of the earlier system keep it alive through their own pointer. Installing null makes the
// next current_system() create a new X11 system.
void install_system(std::shared_ptr<MonitorSystem> system) {
  std::lock_guard lk(g_mu);
  g_system() = std::move(system);
}

// ---------------------------------------------------------------------------------------------

FakeMonitorSystem::FakeMonitorSystem(std::vector<Monitor> monitors) {
  for (auto& m : monitors) monitors_.emplace_back(next_id_++, std::move(m));
}

// Neither counts as an enumeration nor uses up the script, unlike enumerate().
std::vector<std::uint64_t> FakeMonitorSystem::ids() const {
  std::lock_guard lk(mu_);
  std::vector<std::uint64_t> out;
  for (const auto& [id, m] : monitors_) out.push_back(id);
  return out;
}

// Replaces the monitor's data but keeps its id; an index past the end is ignored.
void FakeMonitorSystem::set(std::size_t index, Monitor m) {
  std::lock_guard lk(mu_);
  if (index < monitors_.size()) monitors_[index].second = std::move(m);
}

void FakeMonitorSystem::add(Monitor m) {
  std::lock_guard lk(mu_);
  monitors_.emplace_back(next_id_++, std::move(m));
}

// Later monitors move down one index but keep their ids, and ids are not reused: with ids 1 and 2,
// removing index 0 leaves id 2 at index 0, and the next add() gets 3.
void FakeMonitorSystem::remove(std::size_t index) {
  std::lock_guard lk(mu_);
  if (index < monitors_.size()) monitors_.erase(monitors_.begin() + static_cast<std::ptrdiff_t>(index));
}

// Replaces what is left of an earlier script. With {false, true} the next call fails and the ones
// after it succeed.
void FakeMonitorSystem::script_enumeration(std::deque<bool> succeed) {
  std::lock_guard lk(mu_);
  script_ = std::move(succeed);
}

std::size_t FakeMonitorSystem::enumerate_calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

Result<std::vector<std::uint64_t>> FakeMonitorSystem::enumerate() {
  std::lock_guard lk(mu_);
  // Counted before the script is consulted, so scripted failures are included.
  ++calls_;
  if (!script_.empty()) {
    const bool ok = script_.front();
    script_.pop_front();
    if (!ok) return fail("enumeration failed (scripted)");
  }
  std::vector<std::uint64_t> out;
  for (const auto& [id, m] : monitors_) out.push_back(id);
  return out;
}

Result<MonitorDetails> FakeMonitorSystem::details(std::uint64_t id) {
  std::lock_guard lk(mu_);
  for (const auto& [mid, m] : monitors_) {
    if (mid != id) continue;
    if (m.details_fail) return fail("monitor information unavailable (scripted)");
    return MonitorDetails{m.device_name, m.rect, m.primary};
  }
  return fail("no such monitor");
}

Result<Size> FakeMonitorSystem::mode_size(std::uint64_t id) {
  std::lock_guard lk(mu_);
  for (const auto& [mid, m] : monitors_) {
    if (mid != id) continue;
    if (m.mode_fail) return fail("display mode unavailable (scripted)");
    return m.mode ? *m.mode : Size{m.rect.width, m.rect.height};
  }
  return fail("no such display device");
}

// Ignores details_fail and mode_fail, so a monitor whose other queries fail can still yield an
// area.
Result<CaptureArea> FakeMonitorSystem::capture_area(std::uint64_t id) {
  std::lock_guard lk(mu_);
  for (const auto& [mid, m] : monitors_)
    if (mid == id) return CaptureArea{m.capture_display, m.capture_rect ? *m.capture_rect : m.rect};
  return fail("no such monitor");
}

}  // namespace vorlan::platform::monitors
