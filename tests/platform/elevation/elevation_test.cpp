/*
 * Checks which files count as trusted to run as root, and how a relaunch through pkexec reports
 * its outcome. The relaunch tests place a small program in the build tree, because the check also
 * covers every folder above a file, and put a shell script in the place of pkexec. The script's
 * exit code, its death by a signal or the files it writes beside itself show what
 * relaunch_elevated did. Where the build tree does not pass the check, these tests are skipped,
 * since every program in it would be refused.
 */
#include "platform/elevation/elevation.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "tests/support/paths.h"

namespace vorlan::platform::elevation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder inside the build tree (root-owned and 0755 all the way up when the build is), removed
// when the object goes. The system's temporary folder cannot serve: it is writable by everyone.
struct TrustedDir {
  fs::path path;
  TrustedDir() {
    // The process id keeps test processes that run at the same time out of each other's folder.
    path = test::binary_dir() / fmt::format("elevation-test-{}", ::getpid());
    fs::create_directories(path);
    // Set explicitly, because a umask such as 002 would leave the folder writable by its group and
    // make the check refuse it.
    fs::permissions(path, fs::perms(0755));
  }
  ~TrustedDir() { fs::remove_all(path); }
};

fs::path make_program(const fs::path& at, mode_t mode) {
  // The temporary stream closes at the end of this statement, so the content is on file before the
  // mode changes. The chmod then gives the exact mode whatever the umask is; 0777 could not be had
  // from creation alone.
  std::ofstream(at) << "#!/bin/sh\nexit 0\n";
  ::chmod(at.c_str(), mode);
  return at;
}

// CMake writes this file into the build folder, so it serves as a probe: it passes only if its own
// owner and mode and those of the folders above it do.
bool build_tree_is_trusted() { return check_trusted_path(test::binary_dir() / "CMakeCache.txt").has_value(); }

TEST(TrustedPath, OwnerAndModeOfTheFileAndEveryFolderAbove) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to other owners";
  if (!build_tree_is_trusted()) GTEST_SKIP() << "the build tree itself is not root-owned and closed";
  TrustedDir dir;
  fs::create_directories(dir.path / "sub");
  ::chmod((dir.path / "sub").c_str(), 0755);
  struct Case {
    const char* name;
    std::function<fs::path()> make;
    std::string error;  // empty: trusted
  };
  // The cases share one folder but use different names in it, so a file made untrusted by one case
  // does not affect the next. Each make function runs just before its own check.
  const Case cases[] = {
      {"root-owned 0755", [&] { return make_program(dir.path / "ok", 0755); }, ""},
      {"writable by others", [&] { return make_program(dir.path / "o+w", 0757); }, "/o+w is writable by group or others"},
      {"writable by group", [&] { return make_program(dir.path / "g+w", 0775); }, "/g+w is writable by group or others"},
      {"owned by a user",
       [&] {
         auto p = make_program(dir.path / "user", 0755);
         // Root can hand a file to a numeric id that has no account, so user 1000 need not exist.
         EXPECT_EQ(::chown(p.c_str(), 1000, 1000), 0);
         return p;
       },
       "/user is not owned by root"},
      {"a folder above writable by group",
       [&] {
         fs::create_directories(dir.path / "open");
         ::chmod((dir.path / "open").c_str(), 0775);
         // The program itself is in order; the message therefore names the folder and not the
         // file.
         return make_program(dir.path / "open" / "prog", 0755);
       },
       "/open is writable by group or others"},
      {"a link to a trusted file",
       [&] {
         fs::create_symlink(make_program(dir.path / "sub" / "target", 0755), dir.path / "link");
         return dir.path / "link";
       },
       ""},
      {"a link to an untrusted file",
       [&] {
         // The link is followed and its target is judged, so the message names /sub/bad and not
         // badlink.
         fs::create_symlink(make_program(dir.path / "sub" / "bad", 0777), dir.path / "badlink");
         return dir.path / "badlink";
       },
       "/sub/bad is writable by group or others"},
      {"not a regular file", [&] { return dir.path / "sub"; }, "/sub is not a regular file"},
  };
  for (const auto& c : cases) {
    auto r = check_trusted_path(c.make());
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(r) << c.name << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r) << c.name;
      // Only the end is compared, because the start of the path depends on where the build tree
      // lies.
      EXPECT_TRUE(r.error().display().ends_with(c.error)) << c.name << ": " << r.error().display();
    }
  }
  // This is a folder and is normally writable by everyone. Either is enough for a refusal, so the
  // message is left open.
  auto in_tmp = check_trusted_path("/tmp");
  EXPECT_FALSE(in_tmp);
}

// A stub pkexec: a shell script in a folder of its own.
struct Stub {
  // A folder for each stub lets its script write files next to itself, through dirname "$0", for
  // the test to read.
  test::TempDir dir;
  fs::path path;
  explicit Stub(const std::string& body) {
    path = dir.path() / "pkexec";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
};

RelaunchOptions options_for(const fs::path& pkexec, const fs::path& program) {
  RelaunchOptions o;
  o.pkexec = pkexec;
  o.program = program;
  // Programs made by the test belong to the user who runs it, so that user is named as the trusted
  // owner.
  o.trusted_owner = ::geteuid();
  return o;
}

TEST(Relaunch, StatusOfPkexecWhenTheCopyNeverStarts) {
  if (!build_tree_is_trusted()) GTEST_SKIP() << "the build tree is not root-owned and closed";
  TrustedDir dir;
  auto program = make_program(dir.path / "prog", 0755);
  struct Case {
    const char* body;
    int status;
  };
  // Exit codes come through unchanged. A death by signal is reported as 128 plus its number, as
  // shells do: SIGKILL is 9, giving 137.
  const Case cases[] = {{"exit 126", 126}, {"exit 127", 127}, {"exit 1", 1}, {"kill -9 $$", 128 + 9}};
  for (const auto& c : cases) {
    Stub stub(c.body);
    auto r = relaunch_elevated(options_for(stub.path, program));
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind, RelaunchError::Kind::Launcher);
    EXPECT_EQ(r.error().status, c.status) << c.body;
  }
  auto missing = relaunch_elevated(options_for(dir.path / "no-pkexec-here", program));
  ASSERT_FALSE(missing);
  // A launcher that does not exist gives the same status as a shell's "command not found".
  EXPECT_EQ(missing.error().status, 127);
}

TEST(Relaunch, AnOpenPromptIsBounded) {
  if (!build_tree_is_trusted()) GTEST_SKIP() << "the build tree is not root-owned and closed";
  TrustedDir dir;
  auto program = make_program(dir.path / "prog", 0755);
  // exec turns the shell itself into sleep, so SIGTERM hits the process that is being awaited and
  // leaves no sleep behind.
  Stub stub("exec sleep 30");
  auto o = options_for(stub.path, program);
  o.prompt_timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto r = relaunch_elevated(o);
  // The bound is well below the 30 seconds of the stub, so passing it shows that the wait was cut
  // short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 128 + SIGTERM);
}

// pkexec that has turned root may refuse SIGTERM (EPERM) or ignore it: the relaunch still ends,
// within the grace, and leaves pkexec behind with a warning.
TEST(Relaunch, APromptThatWillNotStopIsLeftBehind) {
  if (!build_tree_is_trusted()) GTEST_SKIP() << "the build tree is not root-owned and closed";
  TrustedDir dir;
  auto program = make_program(dir.path / "prog", 0755);
  // An ignored signal stays ignored across exec, so sleep does not end on SIGTERM either. exec
  // also keeps the process id, so the number written to the file is still that of the sleeping
  // process.
  Stub stub("trap '' TERM\necho $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 30");
  auto o = options_for(stub.path, program);
  // The time leaves the shell room to set its trap and write the pid file before SIGTERM comes.
  // With the grace below, the relaunch should end after about 1.5 seconds.
  o.prompt_timeout = 1s;
  o.stop_grace = 500ms;
  platform::log::ScopedCapture cap("warn");
  auto start = std::chrono::steady_clock::now();
  auto r = relaunch_elevated(o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RelaunchError::Kind::Launcher);
  // The process has not ended, so there is no exit status to report.
  EXPECT_EQ(r.error().status, -1);
  EXPECT_NE(r.error().detail.find("did not end after SIGTERM"), std::string::npos) << r.error().detail;
  EXPECT_EQ(cap->count("pkexec did not end when stopped; going on without it"), 1u);

  // It is still running, unreaped: end it here.
  pid_t pid = 0;
  std::ifstream(stub.dir.path() / "pid") >> pid;
  ASSERT_GT(pid, 0);
  int st = 0;
  // With WNOHANG, 0 means a child that is still running; a child already awaited would give -1.
  // This works because the stub is a direct child of the test process.
  EXPECT_EQ(::waitpid(pid, &st, WNOHANG), 0) << "the stub was awaited although it would not stop";
  ::kill(pid, SIGKILL);
  // Collects the killed child so that it does not stay behind as a zombie.
  EXPECT_EQ(::waitpid(pid, &st, 0), pid);
}

TEST(Relaunch, OnlyTheCopyItselfCanReportItsStart) {
  if (!build_tree_is_trusted()) GTEST_SKIP() << "the build tree is not root-owned and closed";
  TrustedDir dir;
  auto program = make_program(dir.path / "prog", 0755);
  // Another process (a child of the stub) connects to the socket; the stub then declines.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  // The script finds the ready variable among its arguments, exports it and runs this same test
  // binary with only the helper test. That process reports a start, but it is a child of the stub
  // and not the process that was launched, so the result must remain the stub's 126 and not become
  // a success.
  Stub stub(fmt::format(
      "for a in \"$@\"; do case \"$a\" in VORLAN_ELEVATION_READY=*) export \"$a\";; esac; done\n"
      "\"{}\" --gtest_filter=RelaunchHelper.SignalStarted --gtest_also_run_disabled_tests >/dev/null 2>&1\n"
      "exit 126",
      self.string()));
  auto r = relaunch_elevated(options_for(stub.path, program));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 126);
}

// Run by the stub above as a separate process.
TEST(RelaunchHelper, SignalStarted) {
  // In an ordinary run of the whole suite the variable is not set and there is nothing to signal.
  if (!std::getenv("VORLAN_ELEVATION_READY")) GTEST_SKIP();
  signal_started();
  EXPECT_EQ(std::getenv("VORLAN_ELEVATION_READY"), nullptr);
}

TEST(Relaunch, CarriesTheDisplayHomeXdgAndOwnVariablesOnly) {
  if (!build_tree_is_trusted()) GTEST_SKIP() << "the build tree is not root-owned and closed";
  TrustedDir dir;
  auto program = make_program(dir.path / "prog", 0755);
  Stub stub("printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\nexit 0");
  ::setenv("DISPLAY", ":42", 1);
  ::setenv("XDG_CONFIG_HOME", "/home/u/.config", 1);
  ::setenv("VORLAN_SIGNALING_URL", "wss://example/ws", 1);
  ::setenv("UNRELATED_SECRET", "x", 1);
  // The unrelated variable is still set during this call; otherwise its absence from the arguments
  // would prove nothing.
  auto r = relaunch_elevated(options_for(stub.path, program));
  ::unsetenv("UNRELATED_SECRET");
  ::unsetenv("VORLAN_SIGNALING_URL");
  ASSERT_TRUE(r) << r.error().status;  // pkexec ended with 0: the copy ran
  std::ifstream in(stub.dir.path() / "args");
  std::vector<std::string> args;
  for (std::string l; std::getline(in, l);) args.push_back(l);
  ASSERT_GE(args.size(), 3u);
  // pkexec gives programs a reduced environment, so the kept variables travel as NAME=value
  // arguments to env. That puts env first and the program, by its canonical path, last.
  EXPECT_EQ(args.front(), "/usr/bin/env");
  EXPECT_EQ(args.back(), fs::canonical(program).string());
  auto has = [&](const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); };
  EXPECT_TRUE(has("DISPLAY=:42"));
  EXPECT_TRUE(has("XDG_CONFIG_HOME=/home/u/.config"));
  EXPECT_TRUE(has("VORLAN_SIGNALING_URL=wss://example/ws"));
  EXPECT_TRUE(has(std::string("HOME=") + std::getenv("HOME")));
  EXPECT_FALSE(has("UNRELATED_SECRET=x"));
  EXPECT_TRUE(std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a.starts_with("VORLAN_ELEVATION_READY=vorlan-elevation-");
  }));
}

TEST(Relaunch, RefusesAProgramOthersCanChange) {
  if (!build_tree_is_trusted()) GTEST_SKIP() << "the build tree is not root-owned and closed";
  TrustedDir dir;
  auto program = make_program(dir.path / "prog", 0777);
  Stub stub("touch \"$(dirname \"$0\")/ran\"\nexit 0");
  auto r = relaunch_elevated(options_for(stub.path, program));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RelaunchError::Kind::UnsafePath);
  EXPECT_TRUE(r.error().detail.ends_with("/prog is writable by group or others")) << r.error().detail;
  // The stub would have left this file, so its absence shows that the refusal came before pkexec
  // was started.
  EXPECT_FALSE(fs::exists(stub.dir.path() / "ran"));
}

}  // namespace
}  // namespace vorlan::platform::elevation
