#pragma once
// Running with administrator rights: "elevated" is an effective user ID of 0, and the elevated
// relaunch of the running program goes through pkexec (polkit).
//
// Safety: the relaunch runs a program file as root, so it first checks that the file and every
// folder above it belong to root and are not writable by group or others; a program that any
// other user could change is never relaunched.
//
// The relaunch runs `pkexec /usr/bin/env NAME=value... <program>`: pkexec drops the caller's
// environment, so env carries the display (DISPLAY, XAUTHORITY), the user's HOME, every XDG_*
// variable and every variable of the given prefix (the program's own settings) to the copy.
// pkexec turns into the copy once authorised; to know that the copy has started, the caller
// listens on an abstract Unix socket whose name travels in `ready_variable`, and the copy calls
// `signal_started()` early in its start-up. The caller returns when the copy has connected (the
// peer must be the pkexec process itself), or when pkexec has ended: status 0 counts as started,
// any other is a failure (126: the prompt was dismissed; 127: not authorised or no agent).
//
// When the prompt stays open past `prompt_timeout` (or waiting on it fails), pkexec gets SIGTERM
// and `stop_grace` to end. pkexec that already runs as root may refuse the signal or ignore it;
// then it is left running, never awaited, the relaunch fails with status -1 and one warning is
// logged.
//
// Threads: every function may run on any thread; `relaunch_elevated` blocks its thread while the
// prompt is open, up to `prompt_timeout` + `stop_grace`. Apart from that warning nothing here logs.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/error.h"

namespace vorlan::platform::elevation {

namespace fs = std::filesystem;

// Whether the process runs with an effective user ID of 0.
bool is_elevated();

struct RelaunchOptions {
  fs::path pkexec = "/usr/bin/pkexec";
  fs::path env_program = "/usr/bin/env";
  // The program to relaunch; default: the running program file (/proc/self/exe).
  std::optional<fs::path> program;
  // Variables that start with this prefix are carried to the copy.
  std::string carried_prefix = "VORLAN_";
  // The variable that names the start-up socket; it begins with `carried_prefix`.
  std::string ready_variable = "VORLAN_ELEVATION_READY";
  // How long the prompt may stay open before pkexec is stopped and the relaunch fails.
  std::chrono::milliseconds prompt_timeout = std::chrono::minutes(10);
  // How long pkexec may take to end once it has been sent SIGTERM; after that it is left behind.
  std::chrono::milliseconds stop_grace = std::chrono::seconds(3);
  // The owner the program file and its folders must have (root; tests may name their own).
  uid_t trusted_owner = 0;
};

struct RelaunchError {
  enum class Kind {
    ProgramPath,  // the running program's path cannot be found (`detail`: the system error)
    UnsafePath,   // the program file or a folder above it is not safe to run as root (`detail`)
    Launcher,     // pkexec failed or ended without starting the copy (`status`)
  };
  Kind kind = Kind::Launcher;
  std::string detail;
  // Launcher: pkexec's exit status; 128 + the signal when a signal ended it; 127 when pkexec
  // itself could not be started; -1 when it did not end when stopped (`detail` says so).
  int status = 0;
};

// Relaunches the program through pkexec (see the contract above).
std::expected<void, RelaunchError> relaunch_elevated(const RelaunchOptions& options = {});

// Checks that `program` and every folder above it are owned by `owner` and writable by neither
// group nor others (symbolic links along the way are resolved first). The error is the reason:
// "<path> is not owned by root" or "<path> is writable by group or others".
Status check_trusted_path(const fs::path& program, uid_t owner = 0);

// In the elevated copy: tells the waiting first process that the copy has started, and removes
// `ready_variable` from the environment so that nothing started later inherits it. Does nothing
// when the variable is absent; a first process that has gone away is not an error.
void signal_started(const std::string& ready_variable = "VORLAN_ELEVATION_READY");

}  // namespace vorlan::platform::elevation
