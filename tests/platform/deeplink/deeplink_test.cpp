/*
 * Checks how a URL scheme gets its handler on an XDG desktop, from quoting one path to a real
 * launch. The text functions are compared with exact strings first: the Exec argument, the desktop
 * entry and the edited default list. Registration then writes the entry and the list into
 * temporary folders, and xdg-mime and gio read them back as outside judges. Tests that touch files
 * or XDG folders create an XdgEnv first, because registration finds its folders through
 * environment variables and would otherwise reach the user's own.
 */
#include "platform/deeplink/deeplink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "tests/support/paths.h"
#include "tests/support/run_command.h"
#include "tests/support/store_env.h"
#include "tests/support/wait.h"

namespace vorlan::platform::deeplink {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Points HOME and the XDG folders of the entry and the default list into a fresh folder.
class XdgEnv {
 public:
  XdgEnv() {
    for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS"}) {
      const char* v = std::getenv(var);
      // Values are copied because a later setenv may invalidate the pointer from getenv; nullopt
      // keeps "unset" apart from "set but empty".
      saved_.emplace_back(var, v ? std::optional<std::string>(v) : std::nullopt);
    }
    setenv("HOME", (root() / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", data_home().c_str(), 1);
    setenv("XDG_CONFIG_HOME", config_home().c_str(), 1);
    // Nothing system-wide decides a default behind our back.
    setenv("XDG_DATA_DIRS", (root() / "none-data").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root() / "none-config").c_str(), 1);
  }
  // Runs before tmp_ is destroyed, so the variables stop pointing into the folder first. A
  // variable that was unset is removed again, not left as an empty string.
  ~XdgEnv() {
    for (auto& [var, v] : saved_) v ? setenv(var.c_str(), v->c_str(), 1) : unsetenv(var.c_str());
  }
  fs::path root() const { return tmp_.path(); }
  fs::path data_home() const { return root() / "data"; }
  fs::path config_home() const { return root() / "config"; }
  fs::path entry() const { return data_home() / "applications" / "vorlan-test-handler.desktop"; }
  fs::path list() const { return config_home() / "mimeapps.list"; }

 private:
  test::TempDir tmp_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The second field is the entry's file name without ".desktop", so it has to agree with
// XdgEnv::entry().
SchemeHandler handler(fs::path program) {
  return {"vorlan", "vorlan-test-handler", "URL:app.vorlan.desktop protocol", std::move(program)};
}

struct ArgCase {
  const char* arg;
  const char* exec;
};

class ExecArgument : public ::testing::TestWithParam<ArgCase> {};

// Two layers apply in order. For /a"b, quoting puts a backslash before the quote, then string
// escaping doubles that backslash, giving two. A backslash in the path becomes two and then four.
// A tab is touched by the second layer alone, so it ends as one backslash and a t. A percent sign
// is doubled so it isn't read as a field code such as %u.
TEST_P(ExecArgument, QuotesThenEscapesTheString) { EXPECT_EQ(exec_argument(GetParam().arg), GetParam().exec); }

INSTANTIATE_TEST_SUITE_P(Table, ExecArgument,
                         ::testing::Values(ArgCase{"/opt/vorlan/vorlan", R"("/opt/vorlan/vorlan")"},
                                           ArgCase{"/opt/my apps/vorlan", R"("/opt/my apps/vorlan")"},
                                           ArgCase{"/a\"b", R"("/a\\"b")"},
                                           ArgCase{"/a`b", R"("/a\\`b")"},
                                           ArgCase{"/a$HOME", R"("/a\\$HOME")"},
                                           ArgCase{"/a\\b", R"("/a\\\\b")"},
                                           ArgCase{"/100%u", R"("/100%%u")"},
                                           ArgCase{"/a\tb", R"("/a\tb")"}));

TEST(DesktopEntry, TextNamesTheSchemeAndTheProgram) {
  auto text = desktop_entry_text(handler("/opt/vorlan/vorlan"));
  ASSERT_TRUE(text.has_value()) << text.error().chain();
  EXPECT_EQ(*text,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=URL:app.vorlan.desktop protocol\n"
            "Exec=\"/opt/vorlan/vorlan\" %u\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "MimeType=x-scheme-handler/vorlan;\n");
}

TEST(DesktopEntry, APathWithAPercentSignRunsThroughEnv) {
  // With a percent sign in the path, /usr/bin/env becomes the command and the program its first
  // argument, still with the sign doubled.
  auto text = desktop_entry_text(handler("/opt/100%/vorlan"));
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, ::testing::HasSubstr("\nExec=/usr/bin/env \"/opt/100%%/vorlan\" %u\n"));
}

TEST(DesktopEntry, RefusesARelativeOrNonUtf8Program) {
  EXPECT_FALSE(desktop_entry_text(handler("vorlan")).has_value());
  // The byte 0xff can't occur in UTF-8, so this path is refused although it is absolute.
  EXPECT_FALSE(desktop_entry_text(handler("/opt/\xff/vorlan")).has_value());
}

struct ListCase {
  // Becomes the test name's suffix, so it must be unique in the table and hold only letters,
  // digits or underscores.
  const char* name;
  const char* before;
  const char* after;
};

class DefaultApplications : public ::testing::TestWithParam<ListCase> {};

TEST_P(DefaultApplications, SetsOurDefaultAndKeepsEveryOtherLine) {
  // The new line goes directly under the group header and the old one for the same key is dropped,
  // even when written with spaces around "=". The key is matched whole and only inside this group:
  // vorlanx and the entry under Added Associations survive. A missing group is appended after a
  // blank line.
  EXPECT_EQ(with_default_application(GetParam().before, "x-scheme-handler/vorlan", "v.desktop"), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DefaultApplications,
    ::testing::Values(
        ListCase{"Empty", "", "[Default Applications]\nx-scheme-handler/vorlan=v.desktop\n"},
        ListCase{"OtherGroupOnly", "[Added Associations]\ntext/plain=gedit.desktop;\n",
                 "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
                 "x-scheme-handler/vorlan=v.desktop\n"},
        ListCase{"ReplacesAnOlderDefault",
                 "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/vorlan = old.desktop;\n"
                 "# a comment\n",
                 "[Default Applications]\nx-scheme-handler/vorlan=v.desktop\ntext/html=firefox.desktop\n"
                 "# a comment\n"},
        ListCase{"KeepsTheKeyInOtherGroups",
                 "[Added Associations]\nx-scheme-handler/vorlan=other.desktop;\n[Default Applications]\n"
                 "x-scheme-handler/vorlan=old.desktop\n",
                 "[Added Associations]\nx-scheme-handler/vorlan=other.desktop;\n[Default Applications]\n"
                 "x-scheme-handler/vorlan=v.desktop\n"},
        ListCase{"NoFinalNewline", "[Default Applications]\ntext/html=firefox.desktop",
                 "[Default Applications]\nx-scheme-handler/vorlan=v.desktop\ntext/html=firefox.desktop\n"},
        ListCase{"KeySharingAPrefixIsKept", "[Default Applications]\nx-scheme-handler/vorlanx=a.desktop\n",
                 "[Default Applications]\nx-scheme-handler/vorlan=v.desktop\nx-scheme-handler/vorlanx=a.desktop\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Register, WritesTheEntryAndTheDefaultThatXdgMimeReads) {
  XdgEnv env;
  write_file(env.list(), "[Added Associations]\ntext/plain=gedit.desktop;\n");
  ASSERT_TRUE(register_scheme_handler(handler("/opt/vorlan/vorlan")).has_value());
  EXPECT_EQ(read_file(env.entry()), *desktop_entry_text(handler("/opt/vorlan/vorlan")));
  EXPECT_EQ(read_file(env.list()),
            "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
            "x-scheme-handler/vorlan=vorlan-test-handler.desktop\n");
  // Again at the next start: the same files.
  ASSERT_TRUE(register_scheme_handler(handler("/opt/vorlan/vorlan")).has_value());
  EXPECT_EQ(read_file(env.list()),
            "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
            "x-scheme-handler/vorlan=vorlan-test-handler.desktop\n");

  // The tool inherits the variables set by XdgEnv, so its answer comes from the files just
  // written. It has to be installed for this test to pass.
  auto query = test::run_command({"xdg-mime", "query", "default", "x-scheme-handler/vorlan"}, "");
  EXPECT_EQ(query.exit_code, 0);
  EXPECT_EQ(query.out, "vorlan-test-handler.desktop\n");
}

TEST(Register, AMimeappsListThatIsALinkIsLeftAlone) {
  XdgEnv env;
  write_file(env.root() / "dotfiles" / "mimeapps.list", "[Default Applications]\n");
  fs::create_directories(env.config_home());
  // create_symlink makes no parent folders, hence the config folder is created first.
  fs::create_symlink(env.root() / "dotfiles" / "mimeapps.list", env.list());
  EXPECT_FALSE(register_scheme_handler(handler("/opt/vorlan/vorlan")).has_value());
  // Replacing the file by a rename would turn the link into a plain file, and writing through it
  // would change the target; the two checks rule out both.
  EXPECT_TRUE(fs::is_symlink(env.list()));
  EXPECT_EQ(read_file(env.root() / "dotfiles" / "mimeapps.list"), "[Default Applications]\n");
}

TEST(Register, RelativeXdgFoldersFallBackToHome) {
  XdgEnv env;
  // Set after XdgEnv saved the originals, so its destructor undoes these too.
  setenv("XDG_DATA_HOME", "relative/data", 1);
  setenv("XDG_CONFIG_HOME", "relative/config", 1);
  EXPECT_EQ(applications_dir().value(), env.root() / "home" / ".local/share/applications");
  EXPECT_EQ(mimeapps_list_path().value(), env.root() / "home" / ".config/mimeapps.list");
}

// A launcher (GIO's, as desktops use) starts the registered program with the link as its one
// argument, whatever characters the program's path holds.
class Launch : public ::testing::TestWithParam<const char*> {};

TEST_P(Launch, TheProgramGetsTheLinkAsItsOneArgument) {
  XdgEnv env;
  const fs::path dir = env.root() / GetParam();
  fs::create_directories(dir);
  const fs::path program = dir / "vorlan";
  const fs::path out = env.root() / "argv.txt";
  // The script prints its argument count and then each argument on a line of its own. It writes to
  // a .tmp file and renames it, so the polling test below never reads half the output. The output
  // path stands in single quotes, so it must not contain one itself.
  write_file(program, fmt::format("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '{0}.tmp' && mv '{0}.tmp' '{0}'\n",
                                  out.string()));
  fs::permissions(program, fs::perms::owner_all);
  ASSERT_TRUE(register_scheme_handler(handler(program)).has_value());

  auto launched = test::run_command({"gio", "launch", env.entry().string(), "vorlan://connect/1234567890"}, "");
  ASSERT_EQ(launched.exit_code, 0) << launched.out;
  std::optional<std::string> argv;
  // Reading fails until the rename has happened, so a successful read means the output is
  // complete.
  ASSERT_TRUE(test::eventually([&] { return (argv = read_file(out)).has_value(); }, std::chrono::seconds(10)))
      << "gio starts the program without waiting for it";
  EXPECT_EQ(*argv, "1\nvorlan://connect/1234567890\n");
}

// Each name holds a character that one of the layers treats specially. Left undoubled, the %u in
// "per%ucent" would be replaced by the link; an unescaped $HOME could be expanded.
INSTANTIATE_TEST_SUITE_P(Paths, Launch,
                         ::testing::Values("plain", "with space", "quote\"d", "back`tick", "dollar$HOME",
                                           "back\\slash", "per%ucent", "all \" ` $ \\ % of them"));

}  // namespace
}  // namespace vorlan::platform::deeplink
