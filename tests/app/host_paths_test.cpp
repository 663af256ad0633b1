/*
 * Checks where host files live, how an old per-user copy is brought over to the machine-wide
 * folder, and how a clock time becomes whole Unix seconds. The migration tests plant files, links
 * or folders at the old or new place, call migrate_host_file, and then judge it by what is on disk
 * and by the captured log records. Those two traces are the only evidence the tests use, so
 * message texts and field names are compared exactly. The folder rule that depends on the
 * effective user is tested in forked children, which report back through their exit codes.
 */
#include "app/host_paths.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "tests/support/store_env.h"

namespace vorlan {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// GoogleTest builds a new fixture object for each test, so the log capture starts afresh and
// record counts can be compared as absolute numbers. old_file and new_file name the two ends of a
// migration.
class HostPaths : public ::testing::Test {
 protected:
  test::StoreEnv env;
  platform::log::ScopedCapture cap;
  fs::path old_file(const char* name) const { return env.user_dir() / name; }
  fs::path new_file(const char* name) const { return env.machine_dir() / name; }
};

TEST_F(HostPaths, HostFilesLiveInTheMachineWideProductFolder) {
  EXPECT_EQ(host_file_path("host.password"), env.root() / "ProgramData" / "Vorlan" / "host.password");
  EXPECT_FALSE(fs::exists(env.root() / "ProgramData")) << "naming a path touches nothing";
  EXPECT_EQ(user_data_dir().value(), env.root() / "AppData" / "Roaming" / "Vorlan");
}

// Without ProgramData: /var/lib for root, the user's state folder for anyone else (who could
// not write /var/lib). Each case runs in a child whose effective user is the one given.
TEST_F(HostPaths, WithoutProgramDataTheFolderDependsOnTheEffectiveUser) {
  // Root gets /var/lib even when XDG_STATE_HOME is set. For uid 65534 an absolute XDG_STATE_HOME
  // is used, while a relative one counts as unset and gives home/.local/state.
  struct Case {
    uid_t euid;
    const char* xdg_state_home;
    fs::path expected;
  } cases[] = {
      {0, nullptr, "/var/lib/Vorlan/host.id"},
      {0, "/state", "/var/lib/Vorlan/host.id"},
      {65534, nullptr, env.root() / "home" / ".local" / "state" / "Vorlan" / "host.id"},
      {65534, "/xdg/state", "/xdg/state/Vorlan/host.id"},
      {65534, "relative/state", env.root() / "home" / ".local" / "state" / "Vorlan" / "host.id"},
  };
  ::unsetenv("ProgramData");
  for (const auto& c : cases) {
    // Set before the fork, because the child takes its environment from the parent.
    if (c.xdg_state_home)
      ::setenv("XDG_STATE_HOME", c.xdg_state_home, 1);
    else
      ::unsetenv("XDG_STATE_HOME");
    // An ordinary user cannot become root, so the root rows are passed over.
    if (::geteuid() != 0 && c.euid == 0) continue;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Changing the user only in the child leaves the test process with its own rights. The child
    // leaves by _exit, which runs no exit handlers and does not flush the output buffers copied
    // from the parent. Exit code 0 means the path matched, 1 that it differed, 2 that the user
    // could not be changed.
    if (pid == 0) {
      if (c.euid != ::geteuid() && ::seteuid(c.euid) != 0) ::_exit(2);
      ::_exit(host_file_path("host.id") == c.expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot change the effective user here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "euid " << c.euid << ", XDG_STATE_HOME "
                                      << (c.xdg_state_home ? c.xdg_state_home : "unset") << ": expected "
                                      << c.expected;
  }
  ::unsetenv("XDG_STATE_HOME");
}

TEST_F(HostPaths, NothingToMigrateIsSilent) {
  migrate_host_file("host.password");
  EXPECT_TRUE(cap->records().empty());
  // With no old file, not even the destination folder may appear.
  EXPECT_FALSE(fs::exists(env.machine_dir()));
}

TEST_F(HostPaths, OldCopyMovesOverOnceAndStays) {
  write_file(old_file("host.password"), "135790");
  migrate_host_file("host.password");
  EXPECT_EQ(read_file(new_file("host.password")), "135790");
  EXPECT_EQ(test::file_mode(new_file("host.password")), 0600u);
  EXPECT_EQ(read_file(old_file("host.password")), "135790") << "the old file is left where it was";
  ASSERT_EQ(cap->count("migrated host file from %APPDATA% to %ProgramData%"), 1u);
  auto r = cap->with_message("migrated host file from %APPDATA% to %ProgramData%")[0];
  EXPECT_EQ(r.field("from"), old_file("host.password").string());
  EXPECT_EQ(r.field("to"), new_file("host.password").string());
  EXPECT_EQ(r.field("bytes"), "6");
  EXPECT_EQ(r.target, "vorlan_app_lib::host_paths");

  // Different content in the old file makes a second copy visible: 999999 would replace 135790.
  write_file(old_file("host.password"), "999999");
  migrate_host_file("host.password");
  EXPECT_EQ(cap->records().size(), 1u) << "the second read finds the machine-wide file";
  EXPECT_EQ(read_file(new_file("host.password")), "135790") << "an existing file is never overwritten";
}

TEST_F(HostPaths, OnlyARegularOldFileIsCopied) {
  write_file(env.root() / "elsewhere", "secret of someone else");
  // create_symlink does not make parent folders, so the user folder must exist first.
  fs::create_directories(env.user_dir());
  fs::create_symlink(env.root() / "elsewhere", old_file("host.password"));
  fs::create_directories(old_file("host.password.meta"));
  migrate_host_file("host.password");
  migrate_host_file("host.password.meta");
  EXPECT_FALSE(fs::exists(new_file("host.password")));
  EXPECT_FALSE(fs::exists(new_file("host.password.meta")));
  auto warns = cap->with_message("host file migration failed (will fall back to fresh-generate)");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0].level, platform::log::Level::Warn);
  EXPECT_EQ(warns[0].field("from"), old_file("host.password").string());
  EXPECT_EQ(warns[0].field("to"), new_file("host.password").string());
  EXPECT_TRUE(warns[0].field("error").has_value());
}

TEST_F(HostPaths, ALinkAtTheDestinationIsNeverWrittenThrough) {
  write_file(old_file("host.password"), "135790");
  fs::create_directories(env.machine_dir());
  fs::path target = env.root() / "target-of-link";
  // exists() follows links and reports a dangling one as absent, yet an ordinary creating open
  // would go through it and make the target. The target must therefore stay missing and the link
  // stay a link.
  fs::create_symlink(target, new_file("host.password"));  // dangling
  migrate_host_file("host.password");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(new_file("host.password")));
}

TEST_F(HostPaths, UncreatableMachineFolderSkipsTheMigration) {
  write_file(old_file("host.password"), "135790");
  // A regular file in the parent's place makes folder creation fail even for root, whom permission
  // bits would not stop.
  write_file(env.root() / "ProgramData", "a file where the folder should be");
  migrate_host_file("host.password");
  auto warns = cap->with_message("%ProgramData%\\Vorlan dir oluşturulamadı, migration atlandı");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].field("path"), env.machine_dir().string());
  EXPECT_EQ(warns[0].field("filename"), "host.password");
  EXPECT_TRUE(warns[0].field("error").has_value());
}

// 1999 ms gives 1, not 2. One millisecond before 1970 truncates to 0 anyway; the case a full day
// before, -86400 s, is the one that needs the clamp.
TEST(UnixSeconds, TruncatesAndClampsBefore1970) {
  using namespace std::chrono;
  auto at = [](auto d) { return system_clock::time_point(duration_cast<system_clock::duration>(d)); };
  EXPECT_EQ(unix_seconds(at(milliseconds(1999))), 1u);
  EXPECT_EQ(unix_seconds(at(seconds(1700000000) + microseconds(999999))), 1700000000u);
  EXPECT_EQ(unix_seconds(at(milliseconds(-1))), 0u);
  EXPECT_EQ(unix_seconds(at(seconds(-86400))), 0u);
}

}  // namespace
}  // namespace vorlan
