#include "service/service_log.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/store_env.h"

namespace vorlan::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ServiceLogFormat, LineLayout) {
  struct Case {
    system_clock::time_point at;
    const char* line;
  };
  const Case cases[] = {
      {system_clock::time_point(seconds(1781360820)) + milliseconds(999),
       "2026-06-13 14:27:00 UTC [vorlan-service] service starting\n"},
      {system_clock::time_point(seconds(0)), "1970-01-01 00:00:00 UTC [vorlan-service] service starting\n"},
      {system_clock::time_point(-seconds(86400)), "1970-01-01 00:00:00 UTC [vorlan-service] service starting\n"},
      {system_clock::time_point(-milliseconds(1)), "1970-01-01 00:00:00 UTC [vorlan-service] service starting\n"},
      {system_clock::time_point(seconds(951782400 + 86399)), "2000-02-29 23:59:59 UTC [vorlan-service] service starting\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_service_log_line(c.at, "service starting"), c.line);
  // Messages go out unchanged, the em dash as its three UTF-8 bytes.
  EXPECT_EQ(format_service_log_line(system_clock::time_point(), "a — b"),
            "1970-01-01 00:00:00 UTC [vorlan-service] a \xE2\x80\x94 b\n");
}

TEST(ServiceLogFormat, ExitCodeTable) {
  struct Case {
    bool available;
    std::uint32_t code;
    const char* text;
  };
  const Case cases[] = {
      {true, 0, "0x00000000 (0)"},
      {true, 1, "0x00000001 (1)"},
      {true, 259, "0x00000103 (259)"},
      {true, 0xC0000005u, "0xC0000005 (-1073741819)"},
      {true, 0xFFFFFFFFu, "0xFFFFFFFF (-1)"},
      {true, 0x80000000u, "0x80000000 (-2147483648)"},
      {false, 7, "<unavailable>"},
  };
  for (const Case& c : cases) EXPECT_EQ(exit_code_text(c.available, c.code), c.text);
}

class ServiceLogFile : public ::testing::Test {
 protected:
  test::StoreEnv env;
  fs::path file() const { return env.machine_dir() / "service.log"; }
};

TEST_F(ServiceLogFile, CreatesTheMissingFolderAndAppends) {
  ASSERT_FALSE(fs::exists(env.machine_dir()));
  EXPECT_EQ(service_log_path(), file());
  ASSERT_TRUE(append_service_log("service starting"));
  ASSERT_TRUE(append_service_log("service running, awaiting SCM events"));
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC \[vorlan-service\] (.*)\n)");
  std::string text = slurp(file());
  std::vector<std::string> messages;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) messages.push_back((*it)[1]);
  EXPECT_THAT(messages, ::testing::ElementsAre("service starting", "service running, awaiting SCM events"));
  EXPECT_EQ(text.size(), 2 * 42u + 16 + 36);
}

TEST_F(ServiceLogFile, AFileDeletedMeanwhileIsCreatedAgain) {
  ASSERT_TRUE(append_service_log("one"));
  // Another process holds it open while it is deleted; the next line goes to a new file.
  int held = ::open(file().c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  fs::remove(file());
  ASSERT_TRUE(append_service_log("two"));
  ::close(held);
  const std::string text = slurp(file());
  EXPECT_THAT(text, ::testing::EndsWith("[vorlan-service] two\n"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST_F(ServiceLogFile, APlantedLinkIsRefusedAndNeverWrittenThrough) {
  fs::create_directories(env.machine_dir());
  const fs::path target = env.root() / "target";
  { std::ofstream(target) << "keep\n"; }
  fs::create_symlink(target, file());
  auto s = append_service_log("service starting");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(slurp(target), "keep\n");

  // A dangling link is not followed into creating its target either.
  fs::remove(file());
  fs::create_symlink(env.root() / "made-by-link", file());
  EXPECT_FALSE(append_service_log("service starting"));
  EXPECT_FALSE(fs::exists(env.root() / "made-by-link"));

  // Nor a second name of another file.
  fs::remove(file());
  fs::create_hard_link(target, file());
  EXPECT_FALSE(append_service_log("service starting"));
  EXPECT_EQ(slurp(target), "keep\n");
}

TEST_F(ServiceLogFile, AFolderOthersCanWriteIsRefused) {
  fs::create_directories(env.machine_dir());
  ::chmod(env.machine_dir().c_str(), 0777);
  auto s = append_service_log("service starting");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().display(), ::testing::HasSubstr("writable by others"));
  EXPECT_FALSE(fs::exists(file()));
  // A linked folder is refused as well.
  fs::remove(env.machine_dir());
  fs::create_directories(env.root() / "elsewhere");
  fs::create_directory_symlink(env.root() / "elsewhere", env.machine_dir());
  EXPECT_FALSE(append_service_log("service starting"));
  EXPECT_FALSE(fs::exists(env.root() / "elsewhere" / "service.log"));
}

// Root writes through any mode bits, so the read-only case runs in a child as an unprivileged user.
TEST_F(ServiceLogFile, AReadOnlyFolderFailsWithTheSystemError) {
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr) << "the test needs the user nobody";
  ::chmod(env.root().c_str(), 0755);
  fs::create_directories(env.machine_dir());
  ::chmod(env.machine_dir().c_str(), 0755);  // root's, read-only to nobody
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
    auto s = append_service_log("service starting");
    std::string text = s ? "ok" : s.error().display();
    (void)!::write(pipefd[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(got, "Permission denied (os error 13)");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ServiceLogFile, AFolderThatCannotBeCreatedFails) {
  { std::ofstream(env.root() / "notadir") << "a file where the folder should be"; }
  ::setenv("ProgramData", (env.root() / "notadir").c_str(), 1);
  auto s = append_service_log("service starting");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().display(), ::testing::EndsWith("(os error 20)"));
}

}  // namespace
}  // namespace vorlan::service
