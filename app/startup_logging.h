#pragma once
// The program's log, set up first thing at start-up, and the first line of every start.
//
// `setup_logging` runs once on the main thread before anything else logs:
//   1. the filter from VORLAN_LOG, parsed strictly; absent, not UTF-8 or with a piece that does
//      not read: "info,vorlan_app_lib=info" (nothing printed); empty: nothing is logged;
//   2. the log folder <roaming user data>/Vorlan/logs, created with its parents;
//   3. pruning and today's file (UTC date, "vorlan.YYYY-MM-DD.log", at most 7 files);
//   4. the console on standard output, coloured unless NO_COLOR is present and not empty;
//   5. installation as the process-wide logger.
// No failure stops the program; each is one line on standard error:
//   "could not create log dir: <error>"       (console only; the folder is still returned)
//   "rolling appender setup failed: <error>"  (console only)
//   "tracing init failed: <error>"            (no logging)
// plus the file output's own lines (see DailyFileSink in platform/log/log.h).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/log/log.h"

namespace vorlan {

inline constexpr const char* kLogFilterVariable = "VORLAN_LOG";
inline constexpr std::string_view kDefaultLogFilter = "info,vorlan_app_lib=info";

// Seams for tests; the defaults are the real ones.
struct LoggingSetupOptions {
  // The roaming user data folder (default: platform::paths::roaming_app_data_dir); nullopt when
  // it cannot be found.
  std::function<std::optional<std::filesystem::path>()> roaming_dir;
  platform::log::Clock clock;                             // the file output's clock
  std::function<void(std::string_view)> report_stderr;   // default: the line to stderr
  // Environment reader (default: std::getenv).
  std::function<std::optional<std::string>(const char*)> getenv;
};

// Step 1 of start-up. Returns the log folder: set when the roaming folder was found, even when
// the log folder could not be created; nullopt otherwise.
std::optional<std::filesystem::path> setup_logging(const LoggingSetupOptions& options = {});

// The filter step alone: VORLAN_LOG's value (nullopt: absent or not UTF-8) to the filter.
platform::log::Filter log_filter_from(const std::optional<std::string>& value);

// Step 2 of start-up: logs, target "vorlan_app_lib", at info:
//   Vorlan unified app starting log_path=Some("/home/u/.config/Vorlan/logs") platform="linux" host_available=true
// (`log_path=None` without a folder).
void log_app_starting(const std::optional<std::filesystem::path>& log_dir);

// The debug form of an optional path: `Some("...")` with the path quoted and escaped, or `None`.
std::string optional_path_debug(const std::optional<std::filesystem::path>& p);

}  // namespace vorlan
