#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/paths/paths.h"
#include "platform/scm/scm.h"
#include "platform/sessions/bus.h"

namespace vorlan::platform::scm {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDest = "org.freedesktop.systemd1";
constexpr const char* kPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceIface = "org.freedesktop.systemd1.Service";

std::string unit_name(const std::string& name) { return name + ".service"; }

Status call_void(sd_bus* bus, const char* what, const char* member, const char* types, const std::string& a = {},
                 const std::string& b = {}) {
  bus::ErrorGuard err;
  sd_bus_message* reply = nullptr;
  int r = types[0] == '\0'
              ? sd_bus_call_method(bus, kDest, kPath, kManager, member, &err.e, &reply, "")
              : sd_bus_call_method(bus, kDest, kPath, kManager, member, &err.e, &reply, types, a.c_str(), b.c_str());
  bus::MessageGuard hold(reply);
  if (r < 0) return fail(bus::error_text(what, err.e, r));
  return {};
}

Result<std::string> unit_string(sd_bus* bus, const std::string& path, const char* iface, const char* name) {
  bus::ErrorGuard err;
  char* value = nullptr;
  int r = sd_bus_get_property_string(bus, kDest, path.c_str(), iface, name, &err.e, &value);
  if (r < 0) return fail(bus::error_text(name, err.e, r));
  std::string out(value ? value : "");
  std::free(value);
  return out;
}

// systemd's active states in the manager's numbers; 0 for a state it does not know.
std::uint32_t state_number(const std::string& active) {
  if (active == "active" || active == "reloading") return static_cast<std::uint32_t>(State::Running);
  if (active == "activating") return static_cast<std::uint32_t>(State::StartPending);
  if (active == "deactivating") return static_cast<std::uint32_t>(State::StopPending);
  if (active == "inactive" || active == "failed" || active == "maintenance") return static_cast<std::uint32_t>(State::Stopped);
  return 0;
}

class SystemdService : public Service {
 public:
  SystemdService(sd_bus* bus, const SystemdOptions& opt, std::string name, std::string path)
      : bus_(bus), opt_(opt), name_(std::move(name)), path_(std::move(path)) {}

  Result<ServiceStatus> query_status() override {
    auto active = unit_string(bus_, path_, kUnit, "ActiveState");
    if (!active) return std::unexpected(active.error().context("query status"));
    ServiceStatus st{state_number(*active), 0};
    bus::ErrorGuard err;
    std::uint32_t pid = 0;
    int r = sd_bus_get_property_trivial(bus_, kDest, path_.c_str(), kServiceIface, "MainPID", &err.e, 'u', &pid);
    if (r < 0) return fail(bus::error_text("query status: MainPID", err.e, r));
    st.process_id = pid;
    return st;
  }

  Result<Config> query_config() override {
    bus::ErrorGuard err;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_get_property(bus_, kDest, path_.c_str(), kServiceIface, "ExecStart", &err.e, &reply,
                                "a(sasbttttuii)");
    bus::MessageGuard hold(reply);
    if (r < 0) return fail(bus::error_text("query config: ExecStart", err.e, r));
    Config c;
    if ((r = sd_bus_message_enter_container(reply, 'a', "(sasbttttuii)")) < 0 ||
        (r = sd_bus_message_enter_container(reply, 'r', "sasbttttuii")) <= 0)
      return fail(bus::errno_text("query config: ExecStart", r == 0 ? -ENOENT : r));
    const char* program = nullptr;
    if ((r = sd_bus_message_read(reply, "s", &program)) < 0) return fail(bus::errno_text("query config: ExecStart", r));
    c.binary_path = command_line_text(program ? program : "");
    return c;
  }

  Status set_description(const std::string& text) override {
    const fs::path file = opt_.unit_dir / unit_name(name_);
    auto current = paths::read_file(file, 64 * 1024);
    if (!current) return fail("set description: {}", current.error().error.display());
    std::string out;
    bool done = false;
    std::size_t pos = 0;
    while (pos < current->size()) {
      std::size_t end = current->find('\n', pos);
      if (end == std::string::npos) end = current->size();
      std::string_view line(current->data() + pos, end - pos);
      if (!done && line.starts_with("Description=")) {
        NewService probe{name_, text, {}};
        std::string fresh = unit_file_text(probe, std::nullopt);
        std::size_t d = fresh.find("Description=");
        out += fresh.substr(d, fresh.find('\n', d) - d);
        done = true;
      } else {
        out += line;
      }
      out += '\n';
      pos = end + 1;
    }
    if (auto w = paths::write_file_atomic(file, out, 0644); !w) return fail("set description: {}", w.error().error.display());
    return call_void(bus_, "reload", "Reload", "");
  }

  Status start() override {
    auto active = unit_string(bus_, path_, kUnit, "ActiveState");
    if (!active) return std::unexpected(active.error());
    if (state_number(*active) != static_cast<std::uint32_t>(State::Stopped))
      return fail("an instance of the service is already running");
    return call_void(bus_, "StartUnit", "StartUnit", "ss", unit_name(name_), "replace");
  }

  Status stop() override {
    auto active = unit_string(bus_, path_, kUnit, "ActiveState");
    if (!active) return std::unexpected(active.error());
    if (state_number(*active) == static_cast<std::uint32_t>(State::Stopped)) return fail("the service has not been started");
    return call_void(bus_, "StopUnit", "StopUnit", "ss", unit_name(name_), "replace");
  }

  Status remove() override {
    const fs::path file = opt_.unit_dir / unit_name(name_);
    std::error_code ec;
    if (!fs::remove(file, ec) || ec) return fail("remove {}: {}", file.string(), ec ? ec.message() : "no such file");
    return call_void(bus_, "reload", "Reload", "");
  }

 private:
  sd_bus* bus_;
  const SystemdOptions& opt_;
  std::string name_;
  std::string path_;
};

class SystemdConnection : public Connection {
 public:
  SystemdConnection(bus::Bus b, const SystemdOptions& opt) : bus_(std::move(b)), opt_(opt) {}

  Result<std::unique_ptr<Service>> open_service(const std::string& name, std::uint32_t) override {
    bus::ErrorGuard err;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_.get(), kDest, kPath, kManager, "LoadUnit", &err.e, &reply, "s",
                               unit_name(name).c_str());
    bus::MessageGuard hold(reply);
    if (r < 0) return fail(bus::error_text("LoadUnit", err.e, r));
    const char* path = nullptr;
    if ((r = sd_bus_message_read(reply, "o", &path)) < 0) return fail(bus::errno_text("LoadUnit", r));
    auto load = unit_string(bus_.get(), path, kUnit, "LoadState");
    if (!load) return std::unexpected(load.error());
    if (*load != "loaded") return fail("{}: load state {}", unit_name(name), *load);
    return std::unique_ptr<Service>(std::make_unique<SystemdService>(bus_.get(), opt_, name, path));
  }

  Result<std::unique_ptr<Service>> create_service(const NewService& spec) override {
    const fs::path file = opt_.unit_dir / unit_name(spec.name);
    if (paths::exists_no_follow(file)) return fail("{} exists", file.string());
    if (auto w = paths::write_file_atomic(file, unit_file_text(spec, std::nullopt), 0644); !w)
      return fail("write {}: {}", file.string(), w.error().error.display());
    if (auto s = call_void(bus_.get(), "reload", "Reload", ""); !s) return std::unexpected(s.error());
    return open_service(spec.name, kChangeConfig);
  }

 private:
  bus::Bus bus_;
  const SystemdOptions& opt_;
};

class SystemdControl : public ServiceControl {
 public:
  explicit SystemdControl(SystemdOptions opt) : opt_(std::move(opt)) {}
  Result<std::unique_ptr<Connection>> connect(std::uint32_t) override {
    auto b = opt_.call_timeout ? bus::open_system(opt_.bus_address, *opt_.call_timeout) : bus::open_system(opt_.bus_address);
    if (!b) return std::unexpected(b.error());
    return std::unique_ptr<Connection>(std::make_unique<SystemdConnection>(std::move(*b), opt_));
  }

 private:
  SystemdOptions opt_;
};

}  // namespace

std::unique_ptr<ServiceControl> systemd_control(SystemdOptions options) {
  return std::make_unique<SystemdControl>(std::move(options));
}

}  // namespace vorlan::platform::scm
