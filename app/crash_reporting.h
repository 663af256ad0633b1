#pragma once
// Crash reports of the desktop program (step 5 of start-up) and the end of a fatal start-up error.
//
// Threads: both functions run on the main thread during start-up. The client, once started,
// runs its own sending and session threads for the rest of the process (platform/crash).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crash/crash.h"

namespace vorlan {

inline constexpr std::string_view kCrashReportPackage = "vorlan-app";
inline constexpr std::string_view kAppVersion = "0.6.1";

// "vorlan-app@0.6.1", built once.
const std::string& crash_report_release();

// Step 5 of start-up: when VORLAN_SENTRY_DSN is present and not empty, starts the client with
// that DSN, the release text and stack traces attached to every event, installs it process-wide
// and logs "sentry initialized release=0.6.1" (info, target "vorlan_app_lib"). A DSN that does
// not read, or a client that cannot start, is logged as a warning "crash reporting disabled"
// with the field `error`, and the program runs on without reports. Returns the client, if any.
std::shared_ptr<platform::crash::Client> init_crash_reporting(
    std::optional<std::string> dsn_override = std::nullopt);

// A fatal start-up error: writes `message` and a line end to standard error; with a crash-report
// client installed, reports the message as a fatal event and closes the client (its queue sent,
// within `flush_limit`); then ends the process with exit code 1.
[[noreturn]] void exit_fatal_startup_error(std::string_view message,
                                           std::chrono::milliseconds flush_limit = std::chrono::seconds(5));

}  // namespace vorlan
