#pragma once
// Small sd-bus helpers shared by the layers that talk to systemd and logind: owning handles and
// error texts. Internal to platform/.

#include <systemd/sd-bus.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/error.h"

namespace vorlan::platform::bus {

struct BusUnref {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;

// How long one method call (and the connection's set-up before it) may take before it fails
// with a timeout: a peer that never answers must not hold the caller.
inline constexpr std::chrono::milliseconds kCallTimeout{5000};

// The system bus, or the bus at `address` when one is given. Every method call on it is bounded
// by `call_timeout`.
Result<Bus> open_system(const std::optional<std::string>& address,
                        std::chrono::milliseconds call_timeout = kCallTimeout);

struct ErrorGuard {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ErrorGuard() = default;
  ErrorGuard(const ErrorGuard&) = delete;
  ErrorGuard& operator=(const ErrorGuard&) = delete;
  ~ErrorGuard() { sd_bus_error_free(&e); }
};

struct MessageGuard {
  sd_bus_message* m;
  explicit MessageGuard(sd_bus_message* msg) : m(msg) {}
  MessageGuard(const MessageGuard&) = delete;
  MessageGuard& operator=(const MessageGuard&) = delete;
  ~MessageGuard() { sd_bus_message_unref(m); }
};

// "<what>: <the bus error's message>", or the errno text when the error is not set.
std::string error_text(const std::string& what, const sd_bus_error& e, int r);
// "<what>: <strerror(-r)> (os error <-r>)".
std::string errno_text(const std::string& what, int r);

}  // namespace vorlan::platform::bus
