#pragma once
// The service's own log: one file, service.log, in the machine-wide product folder, one line per
// event. It is opened, appended to and closed for every line, so nothing is cached and the file is
// complete after each line; only the service thread writes.
//
// Safety: the service runs as root and the folder may be reachable by others, so the file is
// never written through a symbolic link or a second hard link, and the folder must belong to root
// (or to this process's user) and be writable by no one else. Anything else is refused with an
// error, which the supervisor treats as fatal.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/runtime/error.h"

namespace vorlan::service {

inline constexpr std::string_view kServiceLogName = "service.log";

// <machine-wide folder>/Vorlan/service.log, read from the environment anew on every call.
std::filesystem::path service_log_path();

// "2026-06-13 14:27:00 UTC [vorlan-service] service starting\n": UTC, truncated to whole
// seconds; a time before 1970 is written as 1970-01-01 00:00:00.
std::string format_service_log_line(std::chrono::system_clock::time_point now, std::string_view message);

// Appends one line to service_log_path(). A failure carries the system's text and the errno value
// ("Permission denied (os error 13)"), or a text of its own for a refused folder or file.
platform::Status append_service_log(std::string_view message);
// The same, into `file` (its folder is created when missing).
platform::Status append_service_log_to(const std::filesystem::path& file, std::string_view message);

// A child's exit code as "0x{:08X} ({})" (the 32 bits unsigned in hex, then read as signed), or
// "<unavailable>".
std::string exit_code_text(bool available, std::uint32_t code);

// "Permission denied (os error 13)": the text a failed system call carries in this service.
std::string os_error_text(int err);

}  // namespace vorlan::service
