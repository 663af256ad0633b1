#include "app/startup_logging.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/paths/paths.h"
#include "platform/runtime/utf8.h"

namespace vorlan {

namespace fs = std::filesystem;
namespace plog = platform::log;

namespace {

constexpr plog::Target kLog{"vorlan_app_lib"};

void stderr_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// A variable whose value is not UTF-8 counts as absent.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !platform::utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

// The user pkexec ran an elevated copy for (PKEXEC_UID): the log files in that user's folder stay
// the user's, so that the user's own later starts can append to them.
std::optional<std::pair<uid_t, gid_t>> invoking_user(const std::function<std::optional<std::string>(const char*)>& getenv) {
  if (::geteuid() != 0) return std::nullopt;
  auto text = getenv("PKEXEC_UID");
  if (!text || text->empty()) return std::nullopt;
  unsigned long uid = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), uid);
  if (ec != std::errc() || end != text->data() + text->size() || uid == 0 || uid > 0xfffffffeUL) return std::nullopt;
  gid_t gid = static_cast<gid_t>(-1);
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf, sizeof buf, &found) == 0 && found) gid = pw.pw_gid;
  return std::pair{static_cast<uid_t>(uid), gid};
}

}  // namespace

plog::Filter log_filter_from(const std::optional<std::string>& value) {
  if (value && platform::utf8::is_valid(*value))
    if (auto f = plog::Filter::parse_strict(*value)) return std::move(*f);
  return *plog::Filter::parse_strict(kDefaultLogFilter);
}

std::optional<fs::path> setup_logging(const LoggingSetupOptions& options) {
  auto report = options.report_stderr ? options.report_stderr : stderr_line;
  auto getenv = options.getenv ? options.getenv : env_text;

  plog::Filter filter = log_filter_from(getenv(kLogFilterVariable));

  std::optional<fs::path> log_dir;
  if (options.roaming_dir) {
    if (auto roaming = options.roaming_dir()) log_dir = *roaming / "Vorlan" / "logs";
  } else if (auto roaming = platform::paths::roaming_app_data_dir()) {
    log_dir = *roaming / "Vorlan" / "logs";
  }

  std::vector<std::shared_ptr<plog::Sink>> sinks;
  if (log_dir) {
    std::error_code ec;
    fs::create_directories(*log_dir, ec);
    if (ec) {
      report("could not create log dir: " + ec.message());
    } else {
      auto file = plog::DailyFileSink::open(
          *log_dir, {.clock = options.clock, .report = report, .owner = invoking_user(getenv)});
      if (file)
        sinks.push_back(std::move(*file));
      else
        report("rolling appender setup failed: " + file.error().display());
    }
  }

  const auto no_color = getenv("NO_COLOR");
  sinks.push_back(std::make_shared<plog::StdoutSink>(!(no_color && !no_color->empty())));

  if (auto installed = plog::install(std::move(filter), std::move(sinks)); !installed)
    report("tracing init failed: " + installed.error().display());
  return log_dir;
}

std::string optional_path_debug(const std::optional<fs::path>& p) {
  if (!p) return "None";
  return "Some(" + plog::debug_quoted(p->string()) + ")";
}

void log_app_starting(const std::optional<fs::path>& log_dir) {
  kLog.info("Vorlan unified app starting", {plog::Field::debug("log_path", optional_path_debug(log_dir)),
                                            {"platform", "linux"},
                                            {"host_available", true}});
}

}  // namespace vorlan
