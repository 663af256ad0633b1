#pragma once
// Small sd-bus helpers shared by the layers that talk to systemd and logind: owning handles and
// error texts. Internal to platform/.

#include <systemd/sd-bus.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/error.h"

namespace vorlan::platform::bus {

struct BusUnref {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;

// The system bus, or the bus at `address` when one is given.
Result<Bus> open_system(const std::optional<std::string>& address);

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
