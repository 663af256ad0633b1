/*
 * Builds the process-wide log at start-up: the filter comes first, then the folder and its file
 * sink, then the console sink, and one install call takes them all. Failures on the way go to the
 * report callback and do not stop the later steps. Folder, clock, error output and environment can
 * each be replaced through the options.
 */
#include "app/startup_logging.h"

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
  // Text and newline are joined first so that the line goes out in one fwrite.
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

}  // namespace

plog::Filter log_filter_from(const std::optional<std::string>& value) {
  if (value && platform::utf8::is_valid(*value))
    if (auto f = plog::Filter::parse_strict(*value)) return std::move(*f);
  // The default is dereferenced unchecked, so kDefaultLogFilter must itself parse.
  return *plog::Filter::parse_strict(kDefaultLogFilter);
}

std::optional<fs::path> setup_logging(const LoggingSetupOptions& options) {
  auto report = options.report_stderr ? options.report_stderr : stderr_line;
  // Hides the C function of the same name for the rest of this function.
  auto getenv = options.getenv ? options.getenv : env_text;

  plog::Filter filter = log_filter_from(getenv(kLogFilterVariable));

  std::optional<fs::path> log_dir;
  // A roaming_dir that returns nullopt is final: the real folder is not tried in its place.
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
          *log_dir, {.clock = options.clock, .report = report});
      if (file)
        sinks.push_back(std::move(*file));
      else
        report("rolling appender setup failed: " + file.error().display());
    }
  }

  const auto no_color = getenv("NO_COLOR");
  // Added whatever happened to the file, so the list is never empty. NO_COLOR=1 turns colour off;
  // an empty NO_COLOR leaves it on.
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
