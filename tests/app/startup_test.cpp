// The program's first start-up steps in a process of their own (tests/support/startup_probe_main.cpp):
// logging, the first line, the check of the user it runs as, and the crash report of a fatal
// start-up error received by a loopback HTTPS endpoint.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/crash_reporting.h"
#include "app/elevation.h"
#include "app/lib.h"
#include "app/startup_logging.h"
#include "platform/json/json.h"
#include "tests/support/paths.h"
#include "tests/support/run_command.h"
#include "tests/support/test_http_server.h"
#include "tests/support/wait.h"

namespace vorlan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// One run of the probe in a clean environment with its own HOME and XDG folders.
struct Probe {
  test::TempDir home;
  std::vector<std::string> env;
  fs::path program = test::built_program("tests/support/vorlan-startup-probe");

  Probe() {
    env = {"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
           "DISPLAY=:77", "VORLAN_SIGNALING_URL=ws://127.0.0.1:1/ws", "PATH=/usr/bin:/bin", "NO_COLOR=1",
           "UNRELATED_SECRET=never-carried"};
  }
  fs::path log_dir() const { return home.path() / "config" / "Vorlan" / "logs"; }
  std::string log_text() const {
    std::string all;
    if (fs::exists(log_dir()))
      for (const auto& e : fs::directory_iterator(log_dir())) all += read_all(e.path());
    return all;
  }
  // Runs the probe; the result's text holds its standard output and standard error.
  test::CommandOutput run(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh", "/usr/bin/env", "-i"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(program.string());
    return test::run_command(argv, "", 30000);
  }
};

// Step 3 decides by the effective user alone: the switch is read only as root, and only "1" opens
// it. A refused root start writes its one line and ends with 1 before crash reporting or anything
// later; an allowed one says that the engine runs without its sandbox.
TEST(StartupUser, RootIsRefusedUnlessTheSwitchSaysOne) {
  const std::string refused =
      " ERROR vorlan runs as the desktop's user, not as root; start it as that user (VORLAN_ALLOW_ROOT=1 allows root "
      "in containers and CI)\n";
  const std::string allowed = " WARN running as root (VORLAN_ALLOW_ROOT=1): the web engine runs without its sandbox\n";
  struct Case {
    bool root;
    std::optional<std::string> allow;
    int exit_code;
    const std::string* line;  // none: neither line
  };
  const Case cases[] = {
      {false, std::nullopt, 0, nullptr}, {false, "1", 0, nullptr},        {false, "0", 0, nullptr},
      {true, std::nullopt, 1, &refused}, {true, "", 1, &refused},         {true, "0", 1, &refused},
      {true, "true", 1, &refused},       {true, " 1", 1, &refused},       {true, "1", 0, &allowed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("root={} allow={}", c.root, c.allow ? "\"" + *c.allow + "\"" : "<absent>"));
    Probe probe;
    std::vector<std::string> extra{"VORLAN_SENTRY_DSN=http://publickey@127.0.0.1:9/42"};
    if (c.root) extra.push_back("ELEVATION_STUB_ROOT=1");
    if (c.allow) extra.push_back("VORLAN_ALLOW_ROOT=" + *c.allow);
    auto out = probe.run(extra);
    EXPECT_EQ(out.exit_code, c.exit_code) << out.out;
    EXPECT_EQ(count_of(out.out, refused), c.line == &refused ? 1u : 0u) << out.out;
    EXPECT_EQ(count_of(out.out, allowed), c.line == &allowed ? 1u : 0u) << out.out;
    const bool went_on = c.exit_code == 0;
    EXPECT_EQ(count_of(out.out, "startup probe went on"), went_on ? 1u : 0u) << out.out;
    EXPECT_EQ(count_of(out.out, "sentry initialized"), went_on ? 1u : 0u) << out.out;
    // Nothing of the old relaunch is left.
    EXPECT_EQ(out.out.find("not running elevated"), std::string::npos) << out.out;
    if (!went_on) {
      // The first line, then the refusal, and nothing after it.
      EXPECT_EQ(count_of(out.out, "\n"), 2u) << out.out;
      EXPECT_TRUE(out.out.ends_with(refused)) << out.out;
    }
  }
}

TEST(StartupCrashReport, AFatalStartErrorIsReportedBeforeTheProcessEnds) {
  test::TestHttpServer server(true);
  server.set_reply("/api/42/envelope/", {200, "{}"});
  Probe probe;
  auto out = probe.run({"VORLAN_SENTRY_DSN=https://publickey@127.0.0.1:" + std::to_string(server.port()) + "/42",
                        "VORLAN_TLS_CA_FILE=" + server.ca_file().string(), "STARTUP_PROBE_FATAL=Failed to setup app: boom"});
  EXPECT_EQ(out.exit_code, 1) << out.out;
  EXPECT_NE(out.out.find(" INFO sentry initialized release=0.6.1\n"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("Failed to setup app: boom\n"), std::string::npos) << out.out;
  // The report is in before the process ends: no waiting here.
  bool found = false;
  for (const auto& r : server.requests()) {
    if (r.body.find("\"type\":\"event\"") == std::string::npos) continue;
    auto payload = platform::json::parse(std::string_view(r.body).substr(r.body.rfind("\n{", r.body.size() - 2) + 1));
    ASSERT_TRUE(payload) << r.body;
    EXPECT_EQ((*payload)["level"], "fatal");
    EXPECT_EQ((*payload)["release"], "vorlan-app@0.6.1");
    EXPECT_EQ((*payload)["message"]["formatted"], "Failed to setup app: boom");
    EXPECT_FALSE((*payload)["threads"]["values"][0]["stacktrace"]["frames"].empty());
    found = true;
  }
  EXPECT_TRUE(found) << server.requests().size() << " requests";
}

TEST(StartupCrashReport, EmptyOrUnreadableDsnLeavesReportingOff) {
  Probe probe;
  auto empty = probe.run({"VORLAN_SENTRY_DSN="});
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out.find("sentry"), std::string::npos) << empty.out;
  EXPECT_EQ(empty.out.find("crash reporting"), std::string::npos) << empty.out;
  auto bad = probe.run({"VORLAN_SENTRY_DSN=not a dsn"});
  EXPECT_EQ(bad.exit_code, 0);
  EXPECT_NE(bad.out.find(" WARN crash reporting disabled error=the crash-report DSN does not read: missing scheme\n"),
            std::string::npos)
      << bad.out;
  EXPECT_NE(bad.out.find("startup probe went on"), std::string::npos);
}

TEST(StartupLogging, FilterVariableTable) {
  namespace plog = platform::log;
  struct Case {
    std::optional<std::string> value;
    const char* target;
    plog::Level level;
    bool logged;
  };
  const Case cases[] = {
      {std::nullopt, "vorlan_app_lib::x", plog::Level::Info, true},
      {std::nullopt, "webrtcbin", plog::Level::Info, true},
      {std::nullopt, "vorlan_app_lib::x", plog::Level::Debug, false},
      {"debug", "anything", plog::Level::Debug, true},
      {"debug", "anything", plog::Level::Trace, false},
      {"vorlan_app_lib=debug", "vorlan_app_lib::x", plog::Level::Debug, true},
      {"vorlan_app_lib=debug", "webrtcbin", plog::Level::Error, false},
      {"info,nonsense=bogus", "vorlan_app_lib::x", plog::Level::Info, true},  // the default
      {"info,nonsense=bogus", "nonsense", plog::Level::Info, true},
      {"info,nonsense=bogus", "x", plog::Level::Debug, false},
      {"", "vorlan_app_lib", plog::Level::Error, false},
      {std::string("debug\xff"), "x", plog::Level::Debug, false},  // not UTF-8: the default
  };
  for (const auto& c : cases)
    EXPECT_EQ(log_filter_from(c.value).enabled(c.target, c.level), c.logged)
        << (c.value ? *c.value : "<absent>") << " / " << c.target;
}

// GStreamer's and Qt's own lines meet our filter and reach our daily file in our format; our own
// target's lines beside them.
TEST(StartupLogging, EmbeddedComponentsLogThroughTheFilterIntoTheFile) {
  const std::string gst_warning = " WARN probe gst warning object=\"probe-webrtc\"\n";
  const std::string gst_per_buffer = "TRACE probe gst per-buffer line object=\"probe-webrtc\"\n";
  const std::string qt_warning = " WARN probe qt warning\n";
  const std::string own_debug = "DEBUG probe own debug line\n";
  struct Case {
    std::optional<std::string> filter;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {std::nullopt, {gst_warning, qt_warning}, {gst_per_buffer, own_debug}},
      {"info", {gst_warning, qt_warning}, {gst_per_buffer, own_debug}},
      {"vorlan_app_lib=debug", {own_debug}, {"probe gst", "probe qt"}},
      {"gst::webrtcbin=trace,qt::webengine=error", {gst_warning, gst_per_buffer}, {"probe qt", own_debug}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter.value_or("<absent>"));
    Probe probe;
    probe.program = test::built_program("tests/support/vorlan-embedded-logs-probe");
    std::vector<std::string> extra;
    if (c.filter) extra.push_back("VORLAN_LOG=" + *c.filter);
    auto out = probe.run(extra);
    ASSERT_EQ(out.exit_code, 0) << out.out;
    const std::string log = probe.log_text();
    for (const auto& line : c.present) {
      EXPECT_EQ(count_of(log, line), 1u) << line << "\n" << log;
      EXPECT_EQ(count_of(out.out, line), 1u) << line << "\n" << out.out;  // the console, once
    }
    for (const auto& text : c.absent) {
      EXPECT_EQ(count_of(log, text), 0u) << text << "\n" << log;
      EXPECT_EQ(count_of(out.out, text), 0u) << text << "\n" << out.out;
    }
  }
}

TEST(StartupLogging, FirstLineShowsTheFolderOrNone) {
  EXPECT_EQ(optional_path_debug(std::nullopt), "None");
  EXPECT_EQ(optional_path_debug(fs::path("/home/u/.config/Vorlan/logs")), R"(Some("/home/u/.config/Vorlan/logs"))");
  EXPECT_EQ(optional_path_debug(fs::path("/home/a\"b\\c/logs")), R"(Some("/home/a\"b\\c/logs"))");
}

TEST(StartupLogging, WithoutARoamingFolderConsoleOnlyAndASecondSetUpIsRefused) {
  // In this process: the one installation of the logger that this test binary makes.
  auto reports = std::make_shared<std::vector<std::string>>();
  LoggingSetupOptions o;
  o.roaming_dir = [] { return std::optional<fs::path>(); };
  o.report_stderr = [reports](std::string_view t) { reports->emplace_back(t); };
  EXPECT_EQ(setup_logging(o), std::nullopt);
  EXPECT_TRUE(reports->empty());
  EXPECT_EQ(setup_logging(o), std::nullopt);
  ASSERT_EQ(reports->size(), 1u);
  EXPECT_EQ((*reports)[0], "tracing init failed: a global logger has already been installed");
}

TEST(StartupLogging, AnUncreatableFolderIsStillReported) {
  // A file where the folder should be: the error on stderr, the folder still in the first line.
  Probe blocked;
  std::ofstream(blocked.home.path() / "config") << "not a folder";
  auto out = blocked.run({});
  EXPECT_EQ(out.exit_code, 0) << out.out;
  EXPECT_NE(out.out.find("could not create log dir: Not a directory\n"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("log_path=Some(\"" + blocked.log_dir().string() + "\")"), std::string::npos) << out.out;
}

TEST(StartupLogging, ConsoleColoursUnlessNoColorIsSetAndNotEmpty) {
  Probe probe;
  std::erase(probe.env, "NO_COLOR=1");
  auto empty = probe.run({"NO_COLOR="});
  EXPECT_NE(empty.out.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << empty.out;
  auto set = probe.run({"NO_COLOR=1"});
  EXPECT_EQ(set.out.find("\x1b["), std::string::npos) << set.out;
  // The file never has colours.
  EXPECT_EQ(probe.log_text().find("\x1b["), std::string::npos);
  EXPECT_EQ(count_of(probe.log_text(), "Vorlan unified app starting"), 2u);
}

TEST(ElevationCommands, Status) {
  ElevationOptions o;
  o.is_elevated = [] { return true; };
  EXPECT_EQ(platform::json::dump_compact(get_elevation_status(o).to_json()), R"({"isElevated":true})");
  o.is_elevated = [] { return false; };
  EXPECT_EQ(platform::json::dump_compact(get_elevation_status(o).to_json()), R"({"isElevated":false})");
}

}  // namespace
}  // namespace vorlan
