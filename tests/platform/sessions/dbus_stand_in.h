#pragma once
// A private D-Bus daemon standing in for the system bus, with python-dbusmock serving one of its
// templates ("logind", "systemd") on it. Tests point the real implementations at address() and
// drive the mock through bus(). Both processes end with the object. With an empty template name
// only the bus runs, for tests that bring their own peers.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace vorlan::test {

class DbusStandIn {
 public:
  // `name`: the bus name the template owns, waited for before the constructor returns.
  DbusStandIn(const std::string& template_name, const std::string& name, std::vector<std::string> env = {}) {
    start(template_name, name, std::move(env));
  }
  // The bus alone.
  DbusStandIn() { start("", "", {}); }
  ~DbusStandIn() {
    if (bus_) sd_bus_flush_close_unref(bus_);
    for (pid_t pid : {mock_, daemon_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  DbusStandIn(const DbusStandIn&) = delete;
  DbusStandIn& operator=(const DbusStandIn&) = delete;

  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }
  sd_bus* bus() const { return bus_; }

  // Takes `name` on the test's own connection, which reads no message unless the test makes it:
  // a peer that never answers.
  bool own_silently(const std::string& name) { return bus_ && sd_bus_request_name(bus_, name.c_str(), 0) >= 0; }

 private:
  void start(const std::string& template_name, const std::string& name, std::vector<std::string> env) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    daemon_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, {}, out[1]);
    ::close(out[1]);
    std::string line;
    char c;
    struct pollfd p {out[0], POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.empty()) return;
    address_ = line;
    if (!template_name.empty()) {
      env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + address_);
      mock_ = spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", template_name}, env, -1);
    }

    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address_.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_start(bus_) < 0)
      return;
    if (template_name.empty()) {
      ready_ = true;
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      sd_bus_message* reply = nullptr;
      int has = 0;
      if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", nullptr, &reply, "s", name.c_str()) >= 0 &&
          sd_bus_message_read(reply, "b", &has) >= 0 && has) {
        sd_bus_message_unref(reply);
        ready_ = true;
        return;
      }
      sd_bus_message_unref(reply);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  static pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int out_fd) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    for (auto& e : extra_env) env_strings.push_back(e);
    std::vector<char*> env;
    for (auto& e : env_strings) env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      if (out_fd >= 0) ::dup2(out_fd, 1);
      ::execvpe(args[0], args.data(), env.data());
      ::_exit(127);
    }
    return pid;
  }

  pid_t daemon_ = -1;
  pid_t mock_ = -1;
  std::string address_;
  sd_bus* bus_ = nullptr;
  bool ready_ = false;
};

}  // namespace vorlan::test
