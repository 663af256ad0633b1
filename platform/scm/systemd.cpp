/*
 * Drives systemd over sd-bus in three layers: the control opens a bus, the connection finds a unit
 * or links a new one, and the service object works on that one unit. State is read as properties
 * at the unit's object path, while changes go through authorised_call to the manager under the
 * unit's name. Each layer borrows from the one that made it: connections and services refer to the
 * control's options, and services use the connection's raw bus pointer. So the control must
 * outlive its connections, and a connection its services.
 */
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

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

// The suffix is added unconditionally, so callers pass the bare name: "foo" gives "foo.service",
// but "foo.service" would give "foo.service.service".
std::string unit_name(const std::string& name) { return name + ".service"; }

// A call of the manager that may need authorisation: polkit's agent may ask the user while it
// runs, so its bound is the prompt's. `append` adds the arguments.
template <typename Append>
Status authorised_call(sd_bus* bus, const SystemdOptions& opt, const char* member, Append append) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus, &m, kDest, kPath, kManager, member);
  // Takes over the reference at once, so the early return below frees the message too. If creation
  // failed, `m` is still null, which the unref accepts.
  bus::MessageGuard hold(m);
  // Without this flag polkit refuses an action that needs a password instead of asking for it. It
  // has to be set before the message is sent. Each step runs only if the one before succeeded, so
  // `r` keeps the first failure.
  if (r >= 0) r = sd_bus_message_set_allow_interactive_authorization(m, 1);
  if (r >= 0) r = append(m);
  if (r < 0) return fail(bus::errno_text(member, r));
  bus::ErrorGuard err;
  sd_bus_message* reply = nullptr;
  // sd-bus counts in microseconds: a bound of 2 s becomes 2000000. Passed to the call, it takes
  // the place of the connection's own, usually shorter, call timeout; 0 would select that one
  // again.
  const auto usec = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(opt.authorisation_timeout).count());
  r = sd_bus_call(bus, m, usec, &err.e, &reply);
  bus::MessageGuard hold_reply(reply);
  if (r < 0) return fail(bus::error_text(member, err.e, r));
  return {};
}

// Makes the manager read its unit files again, which linking or unlinking a file does not do by
// itself. The method takes no arguments, so the callback adds nothing and reports success.
Status reload(sd_bus* bus, const SystemdOptions& opt) {
  return authorised_call(bus, opt, "Reload", [](sd_bus_message*) { return 0; });
}

// Links `file` into the manager's persistent configuration; a file of that name already there
// (not a link to `file`) is not replaced.
Status link_unit_file(sd_bus* bus, const SystemdOptions& opt, const fs::path& file) {
  return authorised_call(bus, opt, "LinkUnitFiles", [&](sd_bus_message* m) {
    // An array of one path, then two flags: runtime off, so that the link survives a reboot, and
    // force off, so that an existing file is kept.
    return sd_bus_message_append(m, "asbb", 1, file.c_str(), 0, 0);
  });
}
// Removes the links of `unit` from the manager's persistent configuration.
Status unlink_unit(sd_bus* bus, const SystemdOptions& opt, const std::string& unit) {
  return authorised_call(bus, opt, "DisableUnitFiles", [&](sd_bus_message* m) {
    // An array of one unit name, then runtime off, to match the persistent link that
    // link_unit_file makes.
    return sd_bus_message_append(m, "asb", 1, unit.c_str(), 0);
  });
}

// Reads one string property of the object at `path`. sd-bus hands back an allocated copy that the
// caller must free, so it is moved into a std::string and released here; the error text starts
// with the property's name.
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
  // A reloading service is still up while it rereads its configuration, so it counts as running:
  // start() refuses it and stop() accepts it.
  if (active == "active" || active == "reloading") return static_cast<std::uint32_t>(State::Running);
  if (active == "activating") return static_cast<std::uint32_t>(State::StartPending);
  if (active == "deactivating") return static_cast<std::uint32_t>(State::StopPending);
  if (active == "inactive" || active == "failed" || active == "maintenance") return static_cast<std::uint32_t>(State::Stopped);
  return 0;
}

// The object path of `unit` when the manager has it loaded; none when it has no such unit (no
// unit file). A manager that cannot be asked is an error.
Result<std::optional<std::string>> find_unit(sd_bus* bus, const std::string& unit) {
  bus::ErrorGuard err;
  sd_bus_message* reply = nullptr;
  // LoadUnit reads the unit file from disk if need be, so a unit that is installed but idle is
  // found as well. GetUnit would know only the units already in memory.
  int r = sd_bus_call_method(bus, kDest, kPath, kManager, "LoadUnit", &err.e, &reply, "s", unit.c_str());
  bus::MessageGuard hold(reply);
  if (r < 0) {
    if (sd_bus_error_has_name(&err.e, "org.freedesktop.systemd1.NoSuchUnit")) return std::nullopt;
    return fail(bus::error_text("LoadUnit", err.e, r));
  }
  const char* path = nullptr;
  if ((r = sd_bus_message_read(reply, "o", &path)) < 0) return fail(bus::errno_text("LoadUnit", r));
  // `path` points into the reply, which the guard frees on return, hence the copy.
  std::string out(path);
  // LoadUnit can also succeed for a name without a unit file: the manager then returns a
  // placeholder object whose LoadState is "not-found". Only "loaded" counts as an existing unit
  // here.
  auto load = unit_string(bus, out, kUnit, "LoadState");
  if (!load) return std::unexpected(load.error());
  if (*load != "loaded") return std::nullopt;
  return out;
}

// Keeps both the name and the object path because the two kinds of call need different ones:
// properties are read at path_, the manager's methods take the unit name built from name_.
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
    // MainPID belongs to the Service interface, not to Unit, and is 0 when no main process runs.
    // It is fetched in a second call, so state and pid may stem from slightly different moments.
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
    // ExecStart is an array with one struct per command. Entering the array and then its first
    // struct leaves the reader at the program path. Entering a struct gives 0 when the array is
    // empty, and that is reported as ENOENT, since 0 would read as "no error".
    if ((r = sd_bus_message_enter_container(reply, 'a', "(sasbttttuii)")) < 0 ||
        (r = sd_bus_message_enter_container(reply, 'r', "sasbttttuii")) <= 0)
      return fail(bus::errno_text("query config: ExecStart", r == 0 ? -ENOENT : r));
    const char* program = nullptr;
    if ((r = sd_bus_message_read(reply, "s", &program)) < 0) return fail(bus::errno_text("query config: ExecStart", r));
    // Only the program path is taken; the arguments and the run times that follow it in the struct
    // stay unread. The path is quoted if it needs to be, so it can stand as a command line.
    c.binary_path = command_line_text(program ? program : "");
    return c;
  }

  // The description is the shipped unit file's: nothing here changes it.
  Status set_description(const std::string& text) override {
    auto current = unit_string(bus_, path_, kUnit, "Description");
    if (!current) return std::unexpected(current.error().context("set description"));
    // Succeeds only if the wanted text already equals the unit file's, so a caller learns of a
    // mismatch instead of believing that the text was changed.
    if (*current != text) return fail("set description: the unit file says \"{}\"", *current);
    return {};
  }

  Status start() override {
    auto active = unit_string(bus_, path_, kUnit, "ActiveState");
    if (!active) return std::unexpected(active.error());
    // systemd itself accepts a start of a running unit and does nothing, so the refusal has to be
    // made here. A unit that is still activating or deactivating is refused as well.
    if (state_number(*active) != static_cast<std::uint32_t>(State::Stopped))
      return fail("an instance of the service is already running");
    // The manager answers once the job is queued, not once the service is up; query_status() shows
    // how it went on. "replace" lets this job displace a conflicting one that is already queued.
    return authorised_call(bus_, opt_, "StartUnit", [&](sd_bus_message* m) {
      return sd_bus_message_append(m, "ss", unit_name(name_).c_str(), "replace");
    });
  }

  Status stop() override {
    auto active = unit_string(bus_, path_, kUnit, "ActiveState");
    if (!active) return std::unexpected(active.error());
    // The mirror of the check in start(): the manager would accept stopping an idle unit without
    // complaint. As there, success means that the job is queued.
    if (state_number(*active) == static_cast<std::uint32_t>(State::Stopped)) return fail("the service has not been started");
    return authorised_call(bus_, opt_, "StopUnit", [&](sd_bus_message* m) {
      return sd_bus_message_append(m, "ss", unit_name(name_).c_str(), "replace");
    });
  }

  // Unlinks the unit file and reloads. A refused unlink changes nothing; a refused reload after
  // it leaves the link gone and the manager told at its next reload, which the next removal
  // asks for again.
  Status remove() override {
    if (auto s = unlink_unit(bus_, opt_, unit_name(name_)); !s) return s;
    return reload(bus_, opt_);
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

  // The access mask is ignored: polkit decides on each change when it is asked for. A missing unit
  // is an error here, whereas create_service takes the same answer from find_unit as leave to go
  // on.
  Result<std::unique_ptr<Service>> open_service(const std::string& name, std::uint32_t) override {
    auto path = find_unit(bus_.get(), unit_name(name));
    if (!path) return std::unexpected(path.error());
    if (!*path) return fail("{}: no such unit", unit_name(name));
    return std::unique_ptr<Service>(std::make_unique<SystemdService>(bus_.get(), opt_, name, **path));
  }

  Result<std::unique_ptr<Service>> create_service(const NewService& spec) override {
    const std::string unit = unit_name(spec.name);
    // The link takes the file's own name, so that name must be the unit's: service "foo" needs a
    // path such as /opt/x/foo.service. The path must be absolute because the manager, not this
    // process, resolves it.
    if (spec.unit_file.filename() != unit || !spec.unit_file.is_absolute())
      return fail("{}: not an absolute path to {}", spec.unit_file.string(), unit);
    // Asked before anything is changed. A manager that cannot be asked stops the creation too,
    // rather than passing for "no such unit".
    auto existing = find_unit(bus_.get(), unit);
    if (!existing) return std::unexpected(existing.error());
    if (*existing) return fail("{} exists", unit);
    if (auto s = link_unit_file(bus_.get(), opt_, spec.unit_file); !s) return std::unexpected(s.error());
    if (auto s = reload(bus_.get(), opt_); !s) {
      // Undone, so that a refused reload leaves no link behind.
      (void)unlink_unit(bus_.get(), opt_, unit);
      return std::unexpected(s.error());
    }
    // The unit is looked up afresh, since its object path is known only after the manager has
    // loaded it.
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
    // Without a configured timeout the default of bus::open_system applies. The access argument
    // goes unused, as in open_service.
    auto b = opt_.call_timeout ? bus::open_system(opt_.bus_address, *opt_.call_timeout) : bus::open_system(opt_.bus_address);
    if (!b) return std::unexpected(b.error());
    return std::unique_ptr<Connection>(std::make_unique<SystemdConnection>(std::move(*b), opt_));
  }

 private:
  SystemdOptions opt_;
};

}  // namespace

// No bus is opened here; a bus that cannot be reached shows up as an error of connect().
std::unique_ptr<ServiceControl> systemd_control(SystemdOptions options) {
  return std::make_unique<SystemdControl>(std::move(options));
}

}  // namespace vorlan::platform::scm
