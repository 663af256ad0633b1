#pragma once
// A private D-Bus daemon standing in for the system bus, with python-dbusmock serving one of its
// templates ("logind", "systemd") on it, and more through add_template ("polkitd"). Tests point
// the real implementations at address() and drive the mocks through bus(). Every process ends
// with the object. With an empty template name only the bus runs, for tests that bring their own
// peers. Users::Any lets processes of every user connect, as on the system bus (by default only
// the user who runs the test may).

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
  enum class Users { Own, Any };

  // `name`: the bus name the template owns, waited for before the constructor returns.
  DbusStandIn(const std::string& template_name, const std::string& name, std::vector<std::string> env = {},
              Users users = Users::Own) {
    start(template_name, name, std::move(env), users);
  }
  // The bus alone.
  DbusStandIn() { start("", "", {}, Users::Own); }
  ~DbusStandIn() {
    if (bus_) sd_bus_flush_close_unref(bus_);
    mocks_.push_back(daemon_);
    for (pid_t pid : mocks_) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (!config_.empty()) ::unlink(config_.c_str());
  }
  DbusStandIn(const DbusStandIn&) = delete;
  DbusStandIn& operator=(const DbusStandIn&) = delete;

  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }
  sd_bus* bus() const { return bus_; }

  // Takes `name` on the test's own connection, which reads no message unless the test makes it:
  // a peer that never answers.
  bool own_silently(const std::string& name) { return bus_ && sd_bus_request_name(bus_, name.c_str(), 0) >= 0; }

  // One more template on the same bus, owning `name`; true once it does.
  bool add_template(const std::string& template_name, const std::string& name) {
    if (!bus_) return false;
    mocks_.push_back(spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", template_name},
                           {"DBUS_SYSTEM_BUS_ADDRESS=" + address_}, -1));
    return wait_for_name(name);
  }

 private:
  void start(const std::string& template_name, const std::string& name, std::vector<std::string> env, Users users) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> daemon = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"};
    if (users == Users::Any) {
      // The session bus's rules, with every user let in; the socket is abstract, so any user reaches it.
      char path[] = "/tmp/vorlan-bus-XXXXXX";
      int fd = ::mkstemp(path);
      if (fd < 0) return;
      const std::string text =
          "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
          "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
          "<busconfig><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
          "<policy context=\"default\"><allow user=\"*\"/><allow send_destination=\"*\" eavesdrop=\"true\"/>"
          "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
      const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::close(fd);
      config_ = path;
      if (!written) return;
      daemon = {"dbus-daemon", "--config-file=" + config_, "--nofork", "--nopidfile", "--print-address=1"};
    }
    daemon_ = spawn(daemon, {}, out[1]);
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
      mocks_.push_back(spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", template_name}, env, -1));
    }

    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address_.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_start(bus_) < 0)
      return;
    ready_ = template_name.empty() || wait_for_name(name);
  }
  bool wait_for_name(const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      sd_bus_message* reply = nullptr;
      int has = 0;
      if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", nullptr, &reply, "s", name.c_str()) >= 0 &&
          sd_bus_message_read(reply, "b", &has) >= 0 && has) {
        sd_bus_message_unref(reply);
        return true;
      }
      sd_bus_message_unref(reply);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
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
  std::vector<pid_t> mocks_;
  std::string config_;
  std::string address_;
  sd_bus* bus_ = nullptr;
  bool ready_ = false;
};

}  // namespace vorlan::test
