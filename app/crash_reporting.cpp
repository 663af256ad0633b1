/*
 * Starts the crash-report client from a DSN and ends the process on a fatal start-up error. The
 * two parts meet in the process-wide installed client: init_crash_reporting installs it and
 * exit_fatal_startup_error looks it up, so an error that comes before or without a client is still
 * printed and only the report is left out.
 */
#include "app/crash_reporting.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/runtime/utf8.h"

namespace vorlan {

namespace crash = platform::crash;

namespace {
constexpr platform::log::Target kLog{"vorlan_app_lib"};
}  // namespace

const std::string& crash_report_release() {
  static const std::string release = fmt::format("{}@{}", kCrashReportPackage, kAppVersion);
  return release;
}

std::shared_ptr<crash::Client> init_crash_reporting(std::optional<std::string> dsn_override) {
  std::string dsn_text;
  // An override wins even when it is empty: the environment is then not read and reporting stays
  // off.
  if (dsn_override) {
    dsn_text = std::move(*dsn_override);
  } else if (const char* v = std::getenv("VORLAN_SENTRY_DSN"); v && platform::utf8::is_valid(v)) {
    dsn_text = v;
  }
  if (dsn_text.empty()) return nullptr;
  auto dsn = crash::Dsn::parse(dsn_text);
  if (!dsn) {
    kLog.warn("crash reporting disabled", {{"error", dsn.error().context("the crash-report DSN does not read")}});
    return nullptr;
  }
  auto client = crash::Client::start(std::move(*dsn), {.release = crash_report_release(), .attach_stacktrace = true});
  if (!client) {
    kLog.warn("crash reporting disabled", {{"error", client.error()}});
    return nullptr;
  }
  crash::install(*client);
  kLog.info("sentry initialized release=0.6.1");
  return *client;
}

void exit_fatal_startup_error(std::string_view message, std::chrono::milliseconds flush_limit) {
  std::string line(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  if (auto client = crash::installed()) {
    client->capture_message(message, crash::EventLevel::Fatal);
    client->mark_crashed();
    client->close(flush_limit);
  }
  // _Exit runs no static destructors or atexit handlers, which is why standard error and the
  // client are flushed by hand above.
  std::_Exit(1);
}

}  // namespace vorlan
