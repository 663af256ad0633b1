/*
 * Opens bus connections with a bounded call time and turns sd-bus failures into text. The raw
 * pointer goes into an owning Bus as soon as it exists, so each later failure closes it.
 */
#include "platform/sessions/bus.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace vorlan::platform::bus {

Result<Bus> open_system(const std::optional<std::string>& address, std::chrono::milliseconds call_timeout) {
  // At least 1 ms, since sd-bus takes 0 as "use the default": 0 becomes 1000 microseconds.
  const auto usec = static_cast<std::uint64_t>(std::max<std::int64_t>(call_timeout.count(), 1)) * 1000;
  sd_bus* raw = nullptr;
  if (!address) {
    int r = sd_bus_open_system(&raw);
    if (r < 0) return fail(errno_text("system bus", r));
    Bus b(raw);
    if ((r = sd_bus_set_method_call_timeout(raw, usec)) < 0) return fail(errno_text("system bus", r));
    return b;
  }
  int r = sd_bus_new(&raw);
  if (r < 0) return fail(errno_text("bus", r));
  Bus b(raw);
  // The address and the client role, which makes sd-bus register with the bus daemon, must be set
  // before the start.
  if ((r = sd_bus_set_address(raw, address->c_str())) < 0 || (r = sd_bus_set_bus_client(raw, 1)) < 0 ||
      (r = sd_bus_set_method_call_timeout(raw, usec)) < 0 || (r = sd_bus_start(raw)) < 0)
    return fail(errno_text("bus " + *address, r));
  return b;
}

std::string errno_text(const std::string& what, int r) {
  // Takes either sign: -2 and 2 both print "os error 2".
  int err = r < 0 ? -r : r;
  char buf[256];
  return fmt::format("{}: {} (os error {})", what, ::strerror_r(err, buf, sizeof buf), err);
}

std::string error_text(const std::string& what, const sd_bus_error& e, int r) {
  if (sd_bus_error_is_set(&e) && e.message) return fmt::format("{}: {}", what, e.message);
  return errno_text(what, r);
}

}  // namespace vorlan::platform::bus
