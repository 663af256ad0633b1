#pragma once
// systemd and polkit on a private system bus, for the service-control tests: python-dbusmock's
// "systemd" and "polkitd" templates, with what the systemd template lacks added through the mock's
// AddMethod. Every user may connect to the bus, so a test can make its calls as another user.
//
// The stand-in manager keeps unit files linked by name, as the real one keeps links in its
// configuration folder. LinkUnitFiles and DisableUnitFiles change the links; Reload loads every
// linked unit it does not know yet (its Description and ExecStart read from the file) and drops
// every stopped unit that is no longer linked; LoadUnit answers only for a loaded unit. Each of
// LinkUnitFiles, DisableUnitFiles, Reload, StartUnit and StopUnit first asks polkit, as systemd
// does: allowed goes on; "not authorised, challenge" (polkit's answer while no authentication
// agent is registered) fails with InteractiveAuthorizationRequired "Interactive authentication
// required."; "not authorised" (a refused or cancelled prompt) fails with AccessDenied "Access
// denied". A failed call changes nothing.
//
// snapshot() is the manager's whole state (links, units and their active states) as one text, to
// show that nothing changed. monitor() watches the bus, so that a test can read which calls
// allowed interactive authorisation.

#include <systemd/sd-bus.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/sessions/dbus_stand_in.h"

namespace vorlan::test {

class SystemdStandIn {
 public:
  enum class Authority {
    Allow,    // polkit allows every action
    Deny,     // the user refused or cancelled the prompt
    NoAgent,  // no authentication agent is there to ask
  };

  SystemdStandIn() : bus_("systemd", "org.freedesktop.systemd1", {}, DbusStandIn::Users::Any) {
    if (!bus_.ready() || !bus_.add_template("polkitd", "org.freedesktop.PolicyKit1")) return;
    ok_ = add("org.freedesktop.systemd1.Manager", "LoadUnit", "s", "o",
              "if args[0] not in self.units:\n"
              "    raise dbus.exceptions.DBusException('Unit ' + args[0] + ' not found.', "
              "name='org.freedesktop.systemd1.NoSuchUnit')\n"
              "ret = self.units[args[0]]") &&
          add("org.freedesktop.systemd1.Manager", "LinkUnitFiles", "asbb", "a(sss)",
              authorise("org.freedesktop.systemd1.manage-unit-files") + kLink) &&
          add("org.freedesktop.systemd1.Manager", "DisableUnitFiles", "asb", "a(sss)",
              authorise("org.freedesktop.systemd1.manage-unit-files") +
                  "links = self.__dict__.setdefault('links', {})\n"
                  "ret = []\n"
                  "for n in args[0]:\n"
                  "    if links.pop(n, None):\n"
                  "        ret.append(('unlink', '/etc/systemd/system/' + n, ''))\n") &&
          add("org.freedesktop.systemd1.Manager", "Reload", "", "", authorise("org.freedesktop.systemd1.reload-daemon") + kSync) &&
          add("org.freedesktop.systemd1.Manager", "StartUnit", "ss", "o",
              authorise("org.freedesktop.systemd1.manage-units") + active("active", 4321)) &&
          add("org.freedesktop.systemd1.Manager", "StopUnit", "ss", "o",
              authorise("org.freedesktop.systemd1.manage-units") + active("inactive", 0)) &&
          // The test's own hands, asking no one.
          add("org.vorlan.Test", "Link", "s", "", std::string(kLink) + kSync + "del ret\n") &&
          add("org.vorlan.Test", "SetActive", "ss", "",
              "p = self.units[args[0]]\n"
              "objects[p].UpdateProperties('org.freedesktop.systemd1.Unit', {'ActiveState': args[1]})\n") &&
          add("org.vorlan.Test", "Snapshot", "", "s",
              "ret = repr((sorted(self.__dict__.get('links', {}).items()), sorted((n, str(objects[p].Get("
              "'org.freedesktop.systemd1.Unit', 'ActiveState'))) for n, p in self.units.items())))\n");
    if (ok_) set_authority(Authority::Allow);
  }

  bool ready() const { return ok_; }
  const std::string& address() const { return bus_.address(); }

  void set_authority(Authority a) {
    const char* answer = a == Authority::Allow  ? "ret = (True, False, {})"
                         : a == Authority::Deny ? "ret = (False, False, {'polkit.dismissed': 'true'})"
                                                : "ret = (False, True, {})";
    ASSERT_GE(sd_bus_call_method(bus_.bus(), "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                                 "org.freedesktop.DBus.Mock", "AddMethod", nullptr, nullptr, "sssss",
                                 "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization", "(sa{sv})sa{ss}us",
                                 "(bba{ss})", answer),
              0);
  }

  // Links `unit_file` and loads it, asking no one (as an administrator would have).
  void link(const std::string& unit_file) { ASSERT_TRUE(test_call("Link", "s", unit_file.c_str())); }
  void set_active(const std::string& unit, const std::string& state) {
    ASSERT_TRUE(test_call("SetActive", "ss", unit.c_str(), state.c_str()));
  }

  std::string snapshot() {
    sd_bus_message* reply = nullptr;
    std::string out = "<no answer>";
    const char* text = nullptr;
    if (sd_bus_call_method(bus_.bus(), "org.freedesktop.systemd1", "/org/freedesktop/systemd1", "org.vorlan.Test",
                           "Snapshot", nullptr, &reply, "") >= 0 &&
        sd_bus_message_read(reply, "s", &text) >= 0)
      out = text;
    sd_bus_message_unref(reply);
    return out;
  }

 private:
  // What systemd asks polkit before a change, and its error when polkit says no.
  static std::string authorise(const std::string& action) {
    return "pk = dbus.SystemBus().get_object('org.freedesktop.PolicyKit1', '/org/freedesktop/PolicyKit1/Authority')\n"
           "subject = ('system-bus-name', {'name': dbus.String('caller', variant_level=1)})\n"
           "ok, challenge, details = pk.CheckAuthorization(subject, '" +
           action +
           "', dbus.Dictionary({}, signature='ss'), dbus.UInt32(1), '', "
           "dbus_interface='org.freedesktop.PolicyKit1.Authority')\n"
           "if not ok and challenge:\n"
           "    raise dbus.exceptions.DBusException('Interactive authentication required.', "
           "name='org.freedesktop.DBus.Error.InteractiveAuthorizationRequired')\n"
           "if not ok:\n"
           "    raise dbus.exceptions.DBusException('Access denied', name='org.freedesktop.DBus.Error.AccessDenied')\n";
  }
  static std::string active(const std::string& state, unsigned pid) {
    return "p = self.units[args[0]]\n"
           "objects[p].UpdateProperties('org.freedesktop.systemd1.Unit', {'ActiveState': '" +
           state +
           "'})\n"
           "objects[p].UpdateProperties('org.freedesktop.systemd1.Service', {'MainPID': dbus.UInt32(" +
           std::to_string(pid) +
           ")})\n"
           "ret = dbus.ObjectPath('/org/freedesktop/systemd1/job/1')\n";
  }
  static constexpr const char* kLink =
      "import os\n"
      "links = self.__dict__.setdefault('links', {})\n"
      "files = args[0] if isinstance(args[0], list) else [args[0]]\n"
      "ret = []\n"
      "for f in files:\n"
      "    n = os.path.basename(f)\n"
      "    if links.get(n, f) != f:\n"
      "        raise dbus.exceptions.DBusException('File exists', name='org.freedesktop.DBus.Error.FileExists')\n"
      "for f in files:\n"
      "    n = os.path.basename(f)\n"
      "    if n not in links:\n"
      "        links[n] = f\n"
      "        ret.append(('symlink', '/etc/systemd/system/' + n, f))\n";
  static constexpr const char* kSync =
      "import re\n"
      "links = self.__dict__.setdefault('links', {})\n"
      "for n, f in links.items():\n"
      "    if n in self.units:\n"
      "        continue\n"
      "    text = open(f).read()\n"
      "    exe = re.search(r'^ExecStart=\"?(.*?)\"?$', text, re.M).group(1)\n"
      "    desc = re.search(r'^Description=(.*)$', text, re.M)\n"
      "    p = '/org/freedesktop/systemd1/unit/' + n.replace('.', '_').replace('-', '_')\n"
      "    self.units[n] = p\n"
      "    self.AddObject(p, 'org.freedesktop.systemd1.Unit', {'Id': n, 'Names': [n], 'LoadState': 'loaded', "
      "'ActiveState': 'inactive', 'Description': desc.group(1) if desc else n}, [])\n"
      "    objects[p].AddProperties('org.freedesktop.systemd1.Service', {'MainPID': dbus.UInt32(0), "
      "'ExecStart': dbus.Array([(exe, [exe], False, dbus.UInt64(0), dbus.UInt64(0), dbus.UInt64(0), "
      "dbus.UInt64(0), dbus.UInt32(0), dbus.Int32(0), dbus.Int32(0))], signature='(sasbttttuii)')})\n"
      "for n in list(self.units):\n"
      "    if n not in links and str(objects[self.units[n]].Get('org.freedesktop.systemd1.Unit', 'ActiveState')) "
      "== 'inactive':\n"
      "        self.RemoveObject(self.units.pop(n))\n";

  bool add(const char* iface, const char* name, const char* in, const char* out, const std::string& code) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus_.bus(), "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                               "org.freedesktop.DBus.Mock", "AddMethod", &err, nullptr, "sssss", iface, name, in, out,
                               code.c_str());
    EXPECT_GE(r, 0) << name << ": " << (err.message ? err.message : "");
    sd_bus_error_free(&err);
    return r >= 0;
  }
  template <typename... A>
  bool test_call(const char* member, const char* types, A... args) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus_.bus(), "org.freedesktop.systemd1", "/org/freedesktop/systemd1", "org.vorlan.Test",
                               member, &err, nullptr, types, args...);
    EXPECT_GE(r, 0) << member << ": " << (err.message ? err.message : "");
    sd_bus_error_free(&err);
    return r >= 0;
  }

  DbusStandIn bus_;
  bool ok_ = false;
};

// A watcher of every message on a private bus (D-Bus's monitoring interface). Messages queue on
// its connection until calls() reads them.
class BusMonitor {
 public:
  struct Call {
    std::string member;
    bool interactive = false;  // the call allowed interactive authorisation
  };

  explicit BusMonitor(const std::string& address) {
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_set_monitor(bus_, 1) < 0 || sd_bus_start(bus_) < 0)
      return;
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_method_call(bus_, &m, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus.Monitoring", "BecomeMonitor") >= 0 &&
        sd_bus_message_append(m, "asu", 0, 0u) >= 0)
      ready_ = sd_bus_call(bus_, m, 0, nullptr, nullptr) >= 0;
    sd_bus_message_unref(m);
  }
  ~BusMonitor() {
    if (bus_) sd_bus_flush_close_unref(bus_);
  }
  BusMonitor(const BusMonitor&) = delete;
  BusMonitor& operator=(const BusMonitor&) = delete;

  bool ready() const { return ready_; }

  // The method calls to the manager seen so far, in order (waits up to 500 ms for the last ones).
  std::vector<Call> manager_calls() {
    for (;;) {
      sd_bus_message* m = nullptr;
      int r = sd_bus_process(bus_, &m);
      if (r < 0) break;
      if (m) {
        const char* dest = sd_bus_message_get_destination(m);
        const char* iface = sd_bus_message_get_interface(m);
        if (sd_bus_message_is_method_call(m, nullptr, nullptr) && dest &&
            std::string(dest) == "org.freedesktop.systemd1" && iface &&
            std::string(iface) == "org.freedesktop.systemd1.Manager")
          calls_.push_back({sd_bus_message_get_member(m), sd_bus_message_get_allow_interactive_authorization(m) > 0});
        sd_bus_message_unref(m);
        continue;
      }
      if (r > 0) continue;
      if (sd_bus_wait(bus_, 500'000) <= 0) break;
    }
    return calls_;
  }

  // The changes asked of the manager so far, in order. Each must have allowed the manager to ask
  // the user; the state reads (LoadUnit) must not have.
  std::vector<std::string> changes_asking_the_user() {
    std::vector<std::string> changes;
    for (const auto& c : manager_calls()) {
      if (c.member == "LoadUnit") {
        EXPECT_FALSE(c.interactive);
        continue;
      }
      EXPECT_TRUE(c.interactive) << c.member;
      changes.push_back(c.member);
    }
    return changes;
  }

 private:
  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  std::vector<Call> calls_;
};

}  // namespace vorlan::test
