#pragma once
// The host PIN store: host.password in the machine-wide folder (six digits, mode 0600) and a
// process-wide slot that holds the PIN once it is loaded. The slot is the PIN for the rest of
// the run: later edits of the file by other means are not read.

#include <string>
#include <string_view>

#include "app/host_paths.h"
#include "platform/runtime/error.h"

namespace vorlan {

inline constexpr std::string_view kPasswordFile = "host.password";

// The current PIN (six digits, undisplayed form), read from the file or made and written on
// first need. Fails only when a new PIN could not be written.
platform::Result<std::string> load_or_generate_pin();

// Writes `pin` to host.password (whole, through a temporary file and a rename). Leaves the slot
// alone.
platform::Status write_pin(std::string_view pin);

// Makes, writes and installs a new PIN and stamps the rotation time. Fails only when the new PIN
// could not be written; then nothing changes.
platform::Result<std::string> rotate_pin(const StoreClock& clock = system_now);

// Tests only: empty the slot.
void reset_pin_slot_for_test();

}  // namespace vorlan
