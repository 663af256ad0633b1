#pragma once
// The service's real surroundings: stop requests as SIGTERM (read through a signalfd), session
// changes from logind, status reports to systemd through sd_notify, and starts of the desktop
// program as the console user.
//
// All of it runs on the service thread. SIGTERM must be blocked in every thread before anything
// else starts (block_stop_signal), so that it reaches only the signalfd.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/error.h"
#include "platform/sessions/sessions.h"
#include "service/service_main.h"

namespace vorlan::service {

// The reason text of a session change, as the supervisor reads it.
std::string_view reason_text(platform::sessions::ChangeKind kind);
// The session number printed in the log: logind's id when it is a decimal number, else 0.
std::uint32_t session_number(const std::string& id);

// Blocks SIGTERM in the calling thread (and the threads it starts later).
platform::Status block_stop_signal();

// Stop requests from SIGTERM and session changes from `watcher`, in order of arrival.
platform::Result<std::unique_ptr<EventSource>> make_system_events(std::unique_ptr<platform::sessions::SessionWatcher> watcher);

// READY=1 and STOPPING=1 to systemd; stopped is the process's exit.
class NotifyStatus : public StatusReporter {
 public:
  platform::Status report_running() override;
  platform::Status report_stop_pending() override;
  platform::Status report_stopped() override;
};

// Writes service.log.
class FileServiceLog : public ServiceLog {
 public:
  platform::Status append(std::string_view message) override;
};

// The desktop program beside this service's own file; an error when the own path is unknown
// (the program is never looked up by a bare name).
platform::Result<std::filesystem::path> desktop_program_path();

// Starts `program` in the active console session. Before every start the program must be a
// file that only root can change (it runs as the user, but a user who could replace it could run
// anything in every other user's session). `sessions` is asked afresh for each start.
class SessionSpawner : public Spawner {
 public:
  using SourceFactory = std::function<platform::Result<std::unique_ptr<platform::sessions::SessionSource>>()>;
  SessionSpawner(SourceFactory sessions, platform::Result<std::filesystem::path> program);
  SpawnOutcome spawn_in_user_session() override;

 private:
  SourceFactory sessions_;
  platform::Result<std::filesystem::path> program_;
};

}  // namespace vorlan::service
