/*
 * Carries the service from its first log line to its last status report on one thread. Start-up
 * subscribes to events, reports running and makes the first start; the loop then feeds events and
 * empty waits to the supervisor. An orderly end releases the child before reporting the stop,
 * while a failed Status from any step leads to the fatal path.
 */
#include "service/service_main.h"

#include <fmt/format.h>

namespace vorlan::service {

namespace {

// How the loop ended: a stop or closed queue (run the stop sequence) or a fatal error.
platform::Status run_loop(EventSource& events, Supervisor& sup, ServiceLog& log) {
  for (;;) {
    WaitResult r = events.wait(kEventWait);
    switch (r.kind) {
      case WaitResult::Kind::Event:
        // The log's own Status becomes the loop's result: a written line leads to the stop
        // sequence, a failed one to the fatal path.
        if (r.event.kind == ServiceEvent::Kind::Stop) return log.append("Stop control received, shutting down");
        if (auto s = sup.handle(r.event); !s) return s;
        break;
      case WaitResult::Kind::Closed:
        return log.append("control channel disconnected, exiting");
      case WaitResult::Kind::Timeout:
        if (auto s = sup.on_timeout(); !s) return s;
        break;
    }
  }
}

}  // namespace

void service_main(ServiceParts& parts) {
  ServiceLog& log = parts.log;
  // Declared outside body so the fatal path can see how far start-up got. The supervisor is
  // destroyed before the spawner it refers to.
  std::unique_ptr<EventSource> events;
  std::unique_ptr<Spawner> spawner;
  std::unique_ptr<Supervisor> sup;

  auto body = [&]() -> platform::Status {
    if (auto s = log.append("service starting"); !s) return s;
    auto registered = parts.register_handler();
    if (!registered) return std::unexpected(registered.error());
    events = std::move(*registered);
    if (auto s = parts.status.report_running(); !s) return s;
    if (auto s = log.append("service running, awaiting SCM events"); !s) return s;
    spawner = parts.make_spawner();
    sup = std::make_unique<Supervisor>(*spawner, log, parts.clock);
    if (auto s = sup->start(); !s) return s;
    if (auto s = run_loop(*events, *sup, log); !s) return s;

    if (auto s = sup->release_for_stop(); !s) return s;
    if (auto s = parts.status.report_stop_pending(); !s) return s;
    if (auto s = log.append("service stopped"); !s) return s;
    return parts.status.report_stopped();
  };

  auto done = body();
  if (done) return;
  if (sup) sup->release_on_fatal();
  (void)log.append(fmt::format("service main exited with error: {}", done.error()));
  // Null here means the first log line or the subscription failed, before running was ever
  // reported.
  if (events) (void)parts.status.report_stopped();
}

}  // namespace vorlan::service
