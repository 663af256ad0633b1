// vorlan-service: keeps the desktop program running in the console user's session. It runs only
// as the systemd service VorlanHost (Type=notify); started any other way it says so and exits 1.

#include <cstdio>
#include <cstdlib>

#include "platform/sessions/sessions.h"
#include "service/service_main.h"
#include "service/system_parts.h"

int main() {
  using namespace vorlan;
  using namespace vorlan::service;
  const char* notify = std::getenv("NOTIFY_SOCKET");
  const char* invocation = std::getenv("INVOCATION_ID");
  if (!notify || !*notify || !invocation || !*invocation) {
    std::fputs(
        "Error: vorlan-service runs only as the systemd service VorlanHost "
        "(NOTIFY_SOCKET and INVOCATION_ID are not set: not started by the service manager)\n",
        stderr);
    return 1;
  }
  if (auto s = block_stop_signal(); !s) {
    std::fprintf(stderr, "Error: %s\n", s.error().display().c_str());
    return 1;
  }

  FileServiceLog log;
  NotifyStatus status;
  ServiceParts parts{
      log,
      status,
      []() -> platform::Result<std::unique_ptr<EventSource>> {
        auto watcher = platform::sessions::watch_logind();
        if (!watcher) return std::unexpected(watcher.error());
        return make_system_events(std::move(*watcher));
      },
      []() -> std::unique_ptr<Spawner> {
        return std::make_unique<SessionSpawner>([] { return platform::sessions::connect_logind(); },
                                                desktop_program_path());
      },
      [] { return MonoClock::now(); },
  };
  service_main(parts);
  return 0;
}
