// The program's first start-up steps in a process of their own (tests/support/startup_probe_main.cpp):
// logging, the first line, the elevated relaunch through a stub pkexec, and the crash report of
// a fatal start-up error received by a loopback HTTPS endpoint.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/crash_reporting.h"
#include "app/elevation.h"
#include "app/lib.h"
#include "app/startup_logging.h"
#include "platform/elevation/elevation.h"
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

// A stub pkexec, as the real one behaves: a clean environment, then the given program in the same
// process; the copy counts as elevated.
struct StubPkexec {
  test::TempDir dir;
  fs::path path;
  explicit StubPkexec(const std::string& body) {
    path = dir.path() / "pkexec";
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  std::string args() const { return read_all(dir.path() / "args"); }
};

const char* kAccepting = "exec /usr/bin/env -i ELEVATION_STUB_ROOT=1 PKEXEC_UID=1000 \"$@\"";

bool probe_is_trusted() {
  return platform::elevation::check_trusted_path(test::built_program("tests/support/vorlan-startup-probe")).has_value();
}

TEST(StartupElevation, AcceptedPromptEndsTheFirstProcessAndTheCopyLogsItsOwnStart) {
  if (!probe_is_trusted()) GTEST_SKIP() << "the build tree is not root-owned and closed";
  Probe probe;
  StubPkexec stub(kAccepting);
  auto out = probe.run({"STARTUP_PROBE_PKEXEC=" + stub.path.string()});
  EXPECT_EQ(out.exit_code, 0) << out.out;
  // The first process: its start, the relaunch line, and nothing of what comes after step 3.
  EXPECT_EQ(count_of(out.out, " INFO not running elevated -> pkexec and exit\n"), 1u) << out.out;
  EXPECT_EQ(count_of(out.out, "startup probe went on elevated=false"), 0u) << out.out;
  // The copy: its own start and the rest of start-up, elevated, writing into the same log folder.
  ASSERT_TRUE(test::eventually([&] { return probe.log_text().find("startup probe went on elevated=true") != std::string::npos; }, 20s))
      << probe.log_text();
  const std::string log = probe.log_text();
  EXPECT_EQ(count_of(log, " INFO Vorlan unified app starting log_path=Some(\"" + probe.log_dir().string() +
                              "\") platform=\"linux\" host_available=true\n"),
            2u)
      << log;
  EXPECT_EQ(count_of(log, "not running elevated"), 1u) << log;
  // The elevated copy hands the log file back to the user pkexec names (PKEXEC_UID=1000).
  if (::geteuid() == 0) {
    struct stat st {};
    ASSERT_EQ(::stat((probe.log_dir() / platform::log::DailyFileSink::file_name("vorlan", "log", std::chrono::system_clock::now())).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1000u);
  }

  // What pkexec was given: env with the display, HOME, XDG folders and VORLAN_* variables, then
  // the program's absolute path.
  const std::string args = stub.args();
  EXPECT_TRUE(args.starts_with("/usr/bin/env\n")) << args;
  EXPECT_TRUE(args.ends_with(fs::canonical(probe.program).string() + "\n")) << args;
  for (const char* carried : {"DISPLAY=:77\n", "XDG_CONFIG_HOME=", "HOME=", "VORLAN_SIGNALING_URL=ws://127.0.0.1:1/ws\n",
                              "VORLAN_ELEVATION_READY="})
    EXPECT_NE(args.find(carried), std::string::npos) << carried;
  EXPECT_EQ(args.find("UNRELATED_SECRET"), std::string::npos);
  EXPECT_EQ(args.find("PATH="), std::string::npos);
}

TEST(StartupElevation, DeclinedPromptWarnsAndStartUpGoesOn) {
  if (!probe_is_trusted()) GTEST_SKIP() << "the build tree is not root-owned and closed";
  for (int status : {126, 127}) {
    Probe probe;
    StubPkexec stub(fmt::format("exit {}", status));
    auto out = probe.run({"STARTUP_PROBE_PKEXEC=" + stub.path.string()});
    EXPECT_EQ(out.exit_code, 0) << out.out;
    EXPECT_NE(out.out.find(fmt::format(
                  " WARN auto-elevate failed; continuing as standard user (capture + input may fail against "
                  "elevated windows) error=pkexec returned {}\n",
                  status)),
              std::string::npos)
        << out.out;
    EXPECT_NE(out.out.find("startup probe went on elevated=false"), std::string::npos) << out.out;
  }
}

TEST(StartupElevation, AProgramFileTheUserCanWriteIsNeverRunAsRoot) {
  if (!probe_is_trusted()) GTEST_SKIP() << "the build tree is not root-owned and closed";
  // A copy of the probe in a root-owned folder, but writable by everyone.
  const fs::path dir = test::binary_dir() / fmt::format("startup-test-{}", ::getpid());
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms(0755));
  struct Cleanup {
    fs::path d;
    ~Cleanup() { fs::remove_all(d); }
  } cleanup{dir};
  Probe probe;
  probe.program = dir / "vorlan-startup-probe";
  fs::copy_file(test::built_program("tests/support/vorlan-startup-probe"), probe.program);
  ::chmod(probe.program.c_str(), 0777);
  StubPkexec stub(kAccepting);
  auto out = probe.run({"STARTUP_PROBE_PKEXEC=" + stub.path.string()});
  EXPECT_EQ(out.exit_code, 0) << out.out;
  EXPECT_NE(out.out.find("error=current_exe: " + probe.program.string() + " is writable by group or others\n"),
            std::string::npos)
      << out.out;
  EXPECT_NE(out.out.find("startup probe went on elevated=false"), std::string::npos) << out.out;
  EXPECT_FALSE(fs::exists(stub.dir.path() / "args")) << "pkexec ran";
}

TEST(StartupElevation, SkipVariableEvenEmptyMeansNoCheckAndNoLine) {
  Probe probe;
  StubPkexec stub(kAccepting);
  auto out = probe.run({"STARTUP_PROBE_PKEXEC=" + stub.path.string(), "VORLAN_SKIP_ELEVATE="});
  EXPECT_EQ(out.exit_code, 0) << out.out;
  EXPECT_EQ(out.out.find("elevat"), out.out.find("elevated=false")) << out.out;
  EXPECT_NE(out.out.find("startup probe went on elevated=false"), std::string::npos);
  EXPECT_FALSE(fs::exists(stub.dir.path() / "args"));
}

TEST(StartupCrashReport, AFatalStartErrorIsReportedBeforeTheProcessEnds) {
  test::TestHttpServer server(true);
  server.set_reply("/api/42/envelope/", {200, "{}"});
  Probe probe;
  auto out = probe.run({"VORLAN_SKIP_ELEVATE=1",
                        "VORLAN_SENTRY_DSN=https://publickey@127.0.0.1:" + std::to_string(server.port()) + "/42",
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
  auto empty = probe.run({"VORLAN_SKIP_ELEVATE=1", "VORLAN_SENTRY_DSN="});
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out.find("sentry"), std::string::npos) << empty.out;
  EXPECT_EQ(empty.out.find("crash reporting"), std::string::npos) << empty.out;
  auto bad = probe.run({"VORLAN_SKIP_ELEVATE=1", "VORLAN_SENTRY_DSN=not a dsn"});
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
  auto out = blocked.run({"VORLAN_SKIP_ELEVATE=1"});
  EXPECT_EQ(out.exit_code, 0) << out.out;
  EXPECT_NE(out.out.find("could not create log dir: Not a directory\n"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("log_path=Some(\"" + blocked.log_dir().string() + "\")"), std::string::npos) << out.out;
}

TEST(StartupLogging, ConsoleColoursUnlessNoColorIsSetAndNotEmpty) {
  Probe probe;
  std::erase(probe.env, "NO_COLOR=1");
  auto empty = probe.run({"VORLAN_SKIP_ELEVATE=1", "NO_COLOR="});
  EXPECT_NE(empty.out.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << empty.out;
  auto set = probe.run({"VORLAN_SKIP_ELEVATE=1", "NO_COLOR=1"});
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

TEST(ElevationCommands, RestartAsAdminExitsAfterItsDelayOnlyWhenTheRelaunchWorked) {
  if (!probe_is_trusted()) GTEST_SKIP() << "the build tree is not root-owned and closed";
  platform::runtime::Runtime rt(2, 1);
  RunnerState state;
  auto exits = std::make_shared<std::atomic<int>>(0);
  ElevationOptions o;
  o.relaunch.program = test::built_program("tests/support/vorlan-startup-probe");
  o.exit_delay = 100ms;

  StubPkexec declined("exit 126");
  o.relaunch.pkexec = declined.path;
  auto failed = restart_as_admin(state, rt.executor(), [exits] { ++*exits; }, o);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "pkexec returned 126");

  StubPkexec accepted("exit 0");  // the copy ran (and is done)
  o.relaunch.pkexec = accepted.path;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(restart_as_admin(state, rt.executor(), [exits] { ++*exits; }, o));
  ASSERT_TRUE(test::eventually([&] { return exits->load() == 1; }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_FALSE(state.runner_handle.has_value());
}

}  // namespace
}  // namespace vorlan
