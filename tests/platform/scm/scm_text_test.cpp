#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/scm/scm.h"
#include "tests/support/paths.h"
#include "tests/support/run_command.h"

namespace vorlan::platform::scm {
namespace {

namespace fs = std::filesystem;

TEST(CommandLineText, QuotesOnlyWhenNeeded) {
  struct Case {
    const char* path;
    const char* text;
  };
  const Case cases[] = {
      {"/opt/vorlan/vorlan-service", "/opt/vorlan/vorlan-service"},
      {"/opt/Vorlan Remote/vorlan-service", "\"/opt/Vorlan Remote/vorlan-service\""},
      {"C:\\Program Files\\Vorlan\\vorlan-service.exe", "\"C:\\Program Files\\Vorlan\\vorlan-service.exe\""},
      {"/a\tb", "\"/a\tb\""},
      {"/a\vb", "\"/a\vb\""},
      {"/a\nb", "\"/a\nb\""},
      {"/say \"hi\"", "\"/say \\\"hi\\\"\""},
      {"/x\\\"y", "\"/x\\\\\\\"y\""},     // backslashes before a quote are doubled, plus one for the quote
      {"/dir with blank\\", "\"/dir with blank\\\\\""},  // and before the closing quote
      {"/a\\\\b c", "\"/a\\\\b c\""},     // elsewhere they stay as they are
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(command_line_text(c.path), c.text) << c.path;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The unit file the build writes beside vorlan-service, and the same generator run on paths that
// need escaping. The manager must run exactly the program that was checked, as root, on request.
TEST(UnitFile, ManualStartRootNotifyAndEscapedPath) {
  const std::string head =
      "[Unit]\nDescription=Vorlan unattended host service \xE2\x80\x94 accepts incoming connections while the user is "
      "logged out.\n\n[Service]\nType=notify\nNotifyAccess=main\nExecStart=";
  const std::string built = slurp(test::binary_dir() / "service" / "VorlanHost.service");
  EXPECT_EQ(built, head + "\"" + (test::binary_dir() / "service" / "vorlan-service").string() + "\"\n");

  test::TempDir dir;
  struct Case {
    const char* program;
    const char* exec_start;
  };
  const Case cases[] = {
      {"/opt/vorlan/vorlan-service", "\"/opt/vorlan/vorlan-service\""},
      {"/opt/Vorlan 100%/$HOME\\vorlan-service", "\"/opt/Vorlan 100%%/$$HOME\\\\vorlan-service\""},
      {"/opt/say \"hi\"/vorlan-service", "\"/opt/say \\\"hi\\\"/vorlan-service\""},
  };
  for (const Case& c : cases) {
    const fs::path out = dir.path() / "VorlanHost.service";
    auto run = test::run_command({"cmake", "-DOUTPUT=" + out.string(), std::string("-DPROGRAM=") + c.program, "-P",
                                  (test::source_dir() / "cmake" / "service_unit.cmake").string()},
                                 "", 30000);
    ASSERT_EQ(run.exit_code, 0) << run.out;
    const std::string text = slurp(out);
    EXPECT_EQ(text, head + c.exec_start + "\n") << c.program;
    // No [Install] section and no User=: started only on request, as root.
    EXPECT_EQ(text.find("[Install]"), std::string::npos);
    EXPECT_EQ(text.find("User="), std::string::npos);
  }
}

TEST(RootOwned, TheFileAndEveryFolderAboveIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the test files";
  test::TempDir tmp;  // under /tmp: writable by everyone
  const fs::path in_tmp = tmp.path() / "vorlan-service";
  std::ofstream(in_tmp) << "x";
  auto r = check_root_owned(in_tmp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), fs::temp_directory_path().string() + " is writable by group or others");

  // A root-owned chain: / then /run (or the build tree).
  fs::path base = fs::exists("/run") ? fs::path("/run") : test::binary_dir();
  std::string templ = (base / "vorlan-owned-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const fs::path dir = templ;
  ::chmod(dir.c_str(), 0755);
  const fs::path program = dir / "vorlan-service";
  std::ofstream(program) << "x";
  ::chmod(program.c_str(), 0755);
  auto ok = check_root_owned(program);
  if (!ok) {
    fs::remove_all(dir);
    GTEST_SKIP() << "no root-owned folder chain here: " << ok.error().display();
  }
  EXPECT_EQ(*ok, program);

  // A link resolves to its target, which is what is checked.
  fs::create_symlink(in_tmp, dir / "link");
  EXPECT_FALSE(check_root_owned(dir / "link"));

  struct Change {
    std::function<void()> apply;
    std::string error;
  };
  const Change changes[] = {
      {[&] { ::chmod(program.c_str(), 0775); }, program.string() + " is writable by group or others"},
      {[&] { ::chmod(program.c_str(), 0757); }, program.string() + " is writable by group or others"},
      {[&] { ::chown(program.c_str(), 65534, 0); }, program.string() + " belongs to user id 65534, not to root"},
      {[&] { ::chmod(dir.c_str(), 0775); }, dir.string() + " is writable by group or others"},
      {[&] { ::chown(dir.c_str(), 65534, 0); }, dir.string() + " belongs to user id 65534, not to root"},
  };
  for (const Change& c : changes) {
    ::chmod(program.c_str(), 0755);
    ::chown(program.c_str(), 0, 0);
    ::chmod(dir.c_str(), 0755);
    ::chown(dir.c_str(), 0, 0);
    c.apply();
    auto bad = check_root_owned(program);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), c.error);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vorlan::platform::scm
