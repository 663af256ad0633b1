/*
 * Runs the path and file helpers against real files in a temporary folder and against a changed
 * environment. The folder tests add or remove one source at a time to show which one wins. The
 * file tests check what is on disk as well as the returned value or errno code: modes, contents,
 * link targets left alone and no stray temporary files. The environment and the umask belong to
 * the whole process, so other threads must not depend on them meanwhile.
 */
#include "platform/paths/paths.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/store_env.h"

namespace vorlan::platform::paths {
namespace {

using test::file_mode;
using test::read_file;
using test::write_file;

// Sets or clears environment variables for one test and puts them back afterwards.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  // A null value clears the variable. The old value is copied before the change, since setenv may
  // invalidate the pointer getenv returned.
  void set(const std::string& name, const char* value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name.c_str(), value, 1);
    else
      ::unsetenv(name.c_str());
  }

 private:
  // nullopt records a variable that was not set, which differs from one set to an empty string.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The order is APPDATA, an absolute XDG_CONFIG_HOME, then .config under HOME; each step disables
// the current winner to expose the next.
TEST(Folders, RoamingFolderOrder) {
  EnvGuard env;
  env.set("APPDATA", "/a/Roaming");
  env.set("XDG_CONFIG_HOME", "/x/config");
  env.set("HOME", "/h");
  EXPECT_EQ(roaming_app_data_dir().value(), fs::path("/a/Roaming"));
  env.set("APPDATA", nullptr);
  EXPECT_EQ(roaming_app_data_dir().value(), fs::path("/x/config"));
  env.set("XDG_CONFIG_HOME", "relative/config");  // not absolute: ignored
  EXPECT_EQ(roaming_app_data_dir().value(), fs::path("/h/.config"));
  env.set("XDG_CONFIG_HOME", nullptr);
  env.set("HOME", nullptr);
  // Without HOME the passwd entry's home folder is used.
  auto r = roaming_app_data_dir();
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  // The home folder depends on the account running the test, so only the last part and
  // absoluteness are checked.
  EXPECT_EQ(r->filename(), ".config");
  EXPECT_TRUE(r->is_absolute());
}

TEST(Folders, DownloadsFolder) {
  test::TempDir tmp;
  EnvGuard env;
  env.set("HOME", tmp.path().c_str());
  env.set("XDG_CONFIG_HOME", nullptr);
  env.set("XDG_DOWNLOAD_DIR", nullptr);
  EXPECT_EQ(downloads_dir().value(), tmp.path() / "Downloads");
  // With XDG_CONFIG_HOME unset the file is looked up under .config in HOME. Its $HOME stands for
  // the temporary folder, and the desktop line must not be taken for the answer.
  write_file(tmp.path() / ".config" / "user-dirs.dirs",
             "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/İndirilenler\"\n");
  EXPECT_EQ(downloads_dir().value(), tmp.path() / "İndirilenler");
  env.set("XDG_DOWNLOAD_DIR", "/data/dl");
  EXPECT_EQ(downloads_dir().value(), fs::path("/data/dl"));
}

class Files : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path p(const char* name) const { return tmp.path() / name; }
};

TEST_F(Files, ReadRefusesWhatIsNotAPlainFile) {
  write_file(p("plain"), "hello");
  // Unqualified read_file is the test helper brought in above; the paths:: prefix picks the
  // function under test.
  EXPECT_EQ(paths::read_file(p("plain"), 100).value(), "hello");

  auto missing = paths::read_file(p("missing"), 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());

  fs::create_symlink(p("plain"), p("link"));
  auto link = paths::read_file(p("link"), 100);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().code, ELOOP);
  EXPECT_NE(link.error().error.display().find("symbolic link"), std::string::npos);

  fs::create_directory(p("dir"));
  EXPECT_EQ(paths::read_file(p("dir"), 100).error().code, EISDIR);

  // A pipe with no writer would block a plain open: it must fail at once instead.
  ASSERT_EQ(::mkfifo(p("fifo").c_str(), 0600), 0);
  EXPECT_EQ(paths::read_file(p("fifo"), 100).error().code, EINVAL);

  // ftruncate sets the size to 100 MiB without writing any data, a cheap way to exceed the 1 MiB
  // limit.
  int fd = ::open(p("huge").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_EQ(::ftruncate(fd, 100LL * 1024 * 1024), 0);
  ::close(fd);
  EXPECT_EQ(paths::read_file(p("huge"), 1024 * 1024).error().code, EFBIG);
  write_file(p("exact"), std::string(100, 'x'));
  // The limit is inclusive: 100 bytes pass at 100 and fail at 99.
  EXPECT_TRUE(paths::read_file(p("exact"), 100).has_value());
  EXPECT_EQ(paths::read_file(p("exact"), 99).error().code, EFBIG);
}

TEST_F(Files, ReadTextWantsUtf8) {
  write_file(p("latin1"), "caf\xe9");
  // A lone 0xe9 starts a three-byte UTF-8 sequence that never continues. The plain read returns it
  // anyway; the text read reports EILSEQ.
  EXPECT_TRUE(paths::read_file(p("latin1"), 100).has_value());
  EXPECT_EQ(read_text_file(p("latin1"), 100).error().code, EILSEQ);
  write_file(p("utf8"), "kafe \u00e7ay");
  EXPECT_EQ(read_text_file(p("utf8"), 100).value(), "kafe \u00e7ay");
}

TEST_F(Files, AtomicWriteSetsExactModeAndLeavesNoTemporaryFile) {
  // With the umask at 0 nothing trims the mode, so 0600 has to come from the write itself. The old
  // mask is put back before the first assertion, which could leave the test early.
  mode_t old = ::umask(0);
  auto w = write_file_atomic(p("secret"), "123456", 0600);
  ::umask(old);
  ASSERT_TRUE(w.has_value()) << w.error().error.chain();
  EXPECT_EQ(read_file(p("secret")), "123456");
  EXPECT_EQ(file_mode(p("secret")), 0600u);
  // A wider file is narrowed by the next write.
  ::chmod(p("secret").c_str(), 0666);
  ASSERT_TRUE(write_file_atomic(p("secret"), "654321", 0600));
  EXPECT_EQ(file_mode(p("secret")), 0600u);
  EXPECT_EQ(read_file(p("secret")), "654321");
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(Files, AtomicWriteReplacesASymlinkInsteadOfWritingThroughIt) {
  write_file(p("victim"), "precious");
  fs::create_symlink(p("victim"), p("store"));
  ASSERT_TRUE(write_file_atomic(p("store"), "new", 0600));
  EXPECT_EQ(read_file(p("victim")), "precious");
  EXPECT_FALSE(fs::is_symlink(p("store")));
  EXPECT_EQ(read_file(p("store")), "new");
}

TEST_F(Files, AtomicWriteOntoAFolderFailsAndKeepsIt) {
  // A file cannot be renamed over a folder, so the write fails at its last step, when a temporary
  // file may already exist.
  fs::create_directories(p("store") / "sub");
  auto w = write_file_atomic(p("store"), "x", 0600);
  ASSERT_FALSE(w);
  EXPECT_TRUE(fs::is_directory(p("store") / "sub"));
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "the temporary file is removed again";
  EXPECT_FALSE(write_file_atomic(p("no-such-dir") / "f", "x", 0600));
}

TEST_F(Files, CopyOnlyARegularFileAndNeverThroughALinkAtTheDestination) {
  write_file(p("from"), "abc");
  auto n = copy_regular_file(p("from"), p("to"), 0600);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(read_file(p("to")), "abc");
  EXPECT_EQ(file_mode(p("to")), 0600u);

  fs::create_symlink(p("from"), p("from-link"));
  // A refused source must not leave an empty destination behind, hence the check on to2.
  EXPECT_EQ(copy_regular_file(p("from-link"), p("to2"), 0600).error().code, ELOOP);
  EXPECT_FALSE(fs::exists(p("to2")));

  write_file(p("victim"), "precious");
  fs::create_symlink(p("victim"), p("to3"));
  ASSERT_TRUE(copy_regular_file(p("from"), p("to3"), 0600));
  EXPECT_EQ(read_file(p("victim")), "precious");
  EXPECT_EQ(read_file(p("to3")), "abc");
}

TEST_F(Files, RenameNoReplaceAndExistence) {
  write_file(p("a"), "a");
  write_file(p("b"), "b");
  EXPECT_EQ(rename_no_replace(p("a"), p("b")).error().code, EEXIST);
  EXPECT_EQ(read_file(p("b")), "b");
  ASSERT_TRUE(rename_no_replace(p("a"), p("c")));
  EXPECT_FALSE(exists_no_follow(p("a")));
  EXPECT_EQ(read_file(p("c")), "a");
  // The link's target does not exist, so a check that follows links would say no, yet the name is
  // taken.
  fs::create_symlink(p("nowhere"), p("dangling"));
  EXPECT_TRUE(exists_no_follow(p("dangling")));
  EXPECT_TRUE(create_dirs(p("x") / "y" / "z"));
  EXPECT_TRUE(create_dirs(p("x") / "y" / "z"));
  // Since the rename above, c is a regular file, so no folder can be made below it.
  EXPECT_FALSE(create_dirs(p("c") / "below-a-file"));
}

}  // namespace
}  // namespace vorlan::platform::paths
