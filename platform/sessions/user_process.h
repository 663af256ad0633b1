#pragma once
// Starting a program as the user of a console session, and watching it through a pidfd.
//
// The caller runs as root. Everything that is not safe between fork and exec in a threaded
// process (the user and group look-up, the environment, the argument list) is prepared first; the
// child then only resets its signal mask, leaves the caller's session, drops to the user
// (supplementary groups, group, user, in that order) and executes the program. Descriptors the
// caller did not mark close-on-exec are not inherited. A failure of any of these steps in the
// child comes back to the caller as the start's error.
//
// The environment is the user's own, not the caller's: HOME, USER, LOGNAME, SHELL, a default
// PATH, the session's runtime folder and bus, DISPLAY and the X authority file of the session.
//
// A UserProcess belongs to one thread. Destroying it kills the process (a process that has already
// ended is unaffected) and reaps it, waiting at most about 2 s; a killed process that cannot be
// reaped by then (a tracer holds it) is reaped later by a thread of its own, never left a zombie.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/error.h"
#include "platform/sessions/sessions.h"

namespace vorlan::platform::sessions {

struct ProcessExit {
  bool available = true;  // false: the status could not be read
  // The exit status, or 128 + the signal number for a process killed by a signal.
  int code = 0;
};

class UserProcess {
 public:
  UserProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~UserProcess();
  UserProcess(const UserProcess&) = delete;
  UserProcess& operator=(const UserProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Without waiting: none while the process runs. Once it has ended the same answer repeats.
  std::optional<ProcessExit> try_exit();
  // Kills the process (SIGKILL) and reaps it, waiting at most about 2 s for it to go; afterwards
  // try_exit() tells whether it was reaped.
  void terminate();

 private:
  pid_t pid_;
  int pidfd_;
  std::optional<ProcessExit> exit_;
};

// The environment a program of `s` gets (NAME=value entries), given the user's passwd fields.
std::vector<std::string> session_environment(const ConsoleSession& s, const std::string& home,
                                             const std::string& shell, const std::string& user_name);

// Starts `program` (an absolute path, no arguments) as the user of `s`. Errors name the failed
// step: "getpwuid_r: ...", "getgrouplist: ...", "fork: ...", "pidfd_open: ...", "setgroups: ...",
// "setgid: ...", "setuid: ...", "execve: ...".
Result<std::unique_ptr<UserProcess>> start_in_session(const std::filesystem::path& program, const ConsoleSession& s);

}  // namespace vorlan::platform::sessions
