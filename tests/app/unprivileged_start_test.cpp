// The program started by a normal user, with no ProgramData: its host files go to the user's
// state folder, so the host ID and the PIN stay the same from one start to the next.

#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/media_xvfb.h"
#include "tests/support/paths.h"
#include "tests/support/run_command.h"
#include "tests/support/signaling_server.h"
#include "tests/support/store_env.h"

namespace vorlan {
namespace {

namespace fs = std::filesystem;
constexpr uid_t kNobody = 65534;

struct Identity {
  std::string host_id, pin;
};

// The host ID and PIN (undisplayed forms) of the last snapshot that had both.
Identity last_identity(const std::string& out) {
  static const std::regex id(R"re("hostId":"([0-9-]+)")re"), pin(R"re("password":"([0-9]{3}-[0-9]{3})")re");
  Identity found;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch i, p;
    if (std::regex_search(line, i, id) && std::regex_search(line, p, pin)) {
      found = {i[1], p[1]};
      std::erase(found.host_id, '-');
      std::erase(found.pin, '-');
    }
  }
  return found;
}

TEST(UnprivilegedStart, KeepsItsHostIdAndPinAcrossTwoStarts) {
  if (::geteuid() != 0) GTEST_SKIP() << "running the host as another user needs root";
  test::TempDir home;
  ASSERT_EQ(::chown(home.path().c_str(), kNobody, kNobody), 0);
  std::string err;
  auto xvfb = test::Xvfb::start(320, 240, &err);
  ASSERT_TRUE(xvfb) << err;
  test::TestSignalingServer server;
  ASSERT_TRUE(server.start());

  // A copy of the program the other user can reach whatever the build tree's folders allow (a
  // checkout under a private folder is not theirs to enter).
  test::TempDir bin;
  ASSERT_EQ(::chmod(bin.path().c_str(), 0755), 0);
  const fs::path host_copy = bin.path() / "vorlan-headless-host";
  fs::copy_file(fs::path(VORLAN_BINARY_DIR) / "tests/support/vorlan-headless-host", host_copy);
  fs::permissions(host_copy, fs::perms(0755));
  const std::string host = host_copy.string();
  auto start = [&] {
    return test::run_command({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env", "-i",
                              "HOME=" + home.path().string(), "PATH=/usr/bin:/bin", "DISPLAY=" + xvfb->display(),
                              "VORLAN_INPUT_DRY_RUN=1", "VORLAN_LOG=info", host, "--signaling-url", server.ws_url()},
                             "stop\n", 30000);
  };
  auto first = start();
  ASSERT_EQ(first.exit_code, 0) << first.out;
  auto second = start();
  ASSERT_EQ(second.exit_code, 0) << second.out;

  const Identity a = last_identity(first.out), b = last_identity(second.out);
  ASSERT_FALSE(a.host_id.empty()) << first.out;
  EXPECT_EQ(b.host_id, a.host_id) << "a new host ID on the second start";
  EXPECT_EQ(b.pin, a.pin) << "a new PIN on the second start";

  const fs::path dir = home.path() / ".local" / "state" / "Vorlan";
  EXPECT_EQ(test::read_file(dir / "host.id").value_or(""), a.host_id);
  EXPECT_EQ(test::read_file(dir / "host.password").value_or(""), a.pin);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "host.password").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace vorlan
