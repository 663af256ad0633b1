#pragma once
// The service's life: start-up, the supervision loop and the stop sequence, over interfaces so
// that the same code runs against systemd and logind in production and against fakes in tests.
//
// One thread runs all of it. Events come from an EventSource whose wait is bounded (200 ms a
// pass); status reports go to a StatusReporter; every step is written to the ServiceLog, and a
// line that cannot be written ends the service at once (the child is terminated first).

#include <chrono>
#include <functional>
#include <memory>

#include "platform/runtime/error.h"
#include "service/supervisor.h"

namespace vorlan::service {

inline constexpr std::chrono::milliseconds kEventWait{200};

struct WaitResult {
  enum class Kind : std::uint8_t { Event, Timeout, Closed };
  Kind kind = Kind::Timeout;
  ServiceEvent event;
};

// The receiving end of the service's events (stop requests and session changes), in order.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // The next event, waiting at most `timeout`; Closed once no event can come any more.
  virtual WaitResult wait(std::chrono::milliseconds timeout) = 0;
};

// The service manager's view of the service: running, stopping, stopped.
class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  virtual platform::Status report_running() = 0;
  virtual platform::Status report_stop_pending() = 0;
  virtual platform::Status report_stopped() = 0;
};

struct ServiceParts {
  ServiceLog& log;
  StatusReporter& status;
  // Subscribes to stop requests and session changes; called once, after the first log line.
  std::function<platform::Result<std::unique_ptr<EventSource>>()> register_handler;
  // Called once, after the running report: settles the program path and how to start it.
  std::function<std::unique_ptr<Spawner>()> make_spawner;
  Clock clock;
};

// Runs the service until a stop request, the end of the events or a fatal error, and returns.
void service_main(ServiceParts& parts);

}  // namespace vorlan::service
