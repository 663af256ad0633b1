// A stand-in for the desktop program in the service's tests. It reads its plan from the file
// "<own path>.plan" ("<exit code> <delay ms>", or "signal <number> <delay ms>"), writes what it
// runs as to "<own path>.seen" when that file exists (uid, gid, groups, then the environment),
// waits, and ends as planned.

#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

int main(int, char** argv) {
  const std::string self = argv[0];
  std::ifstream plan(self + ".plan");
  std::string first;
  int value = 0;
  int delay_ms = 0;
  plan >> first;
  bool by_signal = first == "signal";
  if (by_signal)
    plan >> value >> delay_ms;
  else {
    value = std::stoi(first);
    plan >> delay_ms;
  }
  {
    std::ofstream seen(self + ".seen", std::ios::app);
    if (seen) {
      seen << "uid=" << getuid() << " euid=" << geteuid() << " gid=" << getgid() << " groups=";
      std::vector<gid_t> groups(static_cast<std::size_t>(getgroups(0, nullptr)));
      getgroups(static_cast<int>(groups.size()), groups.data());
      for (gid_t g : groups) seen << g << ",";
      seen << "\n";
      for (char** e = environ; *e; ++e) seen << *e << "\n";
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  if (by_signal) {
    signal(value, SIG_DFL);
    raise(value);
  }
  return value;
}
