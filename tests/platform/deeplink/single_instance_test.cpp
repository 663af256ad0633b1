/*
 * Checks how a link given to one start of the program reaches the copy that is already running,
 * over a Unix stream socket. The socket folder is prepared first, then a test starts a
 * LinkReceiver on the path and sends to it through forward_link, or through a bare socket where
 * the exact answer bytes matter. Links that are accepted arrive in Received on the receiver's
 * thread, so the tests poll for them with a time limit instead of reading once.
 */
#include "platform/deeplink/single_instance.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/paths.h"
#include "tests/support/wait.h"

namespace vorlan::platform::deeplink {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The links a receiver passed on, from its thread.
struct Received {
  // Held for the push and for the copy, because the receiver's thread writes while the test thread
  // reads.
  std::mutex mu;
  std::vector<std::string> links;
  // The callback keeps a pointer to this object, so a Received must outlive the receiver that uses
  // it. The fixture holds it as a member while receivers are locals of the test body, which are
  // destroyed earlier.
  LinkReceiver::OnLink sink() {
    return [this](std::string link) {
      std::lock_guard lock(mu);
      links.push_back(std::move(link));
    };
  }
  // Returns a copy, so callers compare it without holding the lock.
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return links;
  }
};

// A raw client: connects, sends `bytes` (then ends its writing unless `keep_open`), and reads
// the answer until the receiver closes.
std::string raw_exchange(const fs::path& path, const std::string& bytes, bool keep_open = false) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // After ten seconds without data recv fails and the read loop ends, so a receiver that never
  // answers gives a failed comparison and not a hung test.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Empty input sends nothing, and the receiver then sees only the end of the stream. MSG_NOSIGNAL
  // keeps a receiver that has already closed from killing the test with SIGPIPE.
  if (!bytes.empty()) (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  // Only the writing half is closed: the receiver learns that the link is complete, and the answer
  // can still come back.
  if (!keep_open) ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[64];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

class LinkSocket : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Initialised from dir, so it must stay declared after it.
  fs::path path = dir.path() / "vorlan" / "links.sock";
  Received received;
  void SetUp() override { ASSERT_TRUE(prepare_socket_folder(path)); }
};

TEST(SchemeLink, AcceptsOnlyItsSchemeWithoutControlCharacters) {
  struct Case {
    std::string arg;
    bool ok;
  };
  const Case cases[] = {
      {"vorlan://connect/1234567890", true},
      {"VORLAN://auth/verify?x=1", true},
      {"vorlan:x", true},
      {"vorlan:", false},
      {"vorlan", false},
      {"vorlanx://connect/1", false},
      {"xvorlan://connect/1", false},
      {"https://vorlan.app", false},
      {"--vorlan://connect/1", false},
      {"vorlan://connect/1\nsecond line", false},
      {std::string("vorlan://a\0b", 12), false},
      {"vorlan://" + std::string(kMaxLinkBytes - 9, 'a'), true},
      {"vorlan://" + std::string(kMaxLinkBytes - 8, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_scheme_link(c.arg, "vorlan"), c.ok) << c.arg.substr(0, 40);
}

TEST_F(LinkSocket, HandsALinkToTheRunningReceiver) {
  auto receiver = LinkReceiver::start(path, "vorlan", received.sink());
  ASSERT_TRUE(receiver) << receiver.error().chain();
  auto sent = forward_link(path, "vorlan://connect/123-456-7890");
  ASSERT_TRUE(sent) << sent.error().chain();
  EXPECT_EQ(*sent, Forwarded::Delivered);
  auto second = forward_link(path, "VORLAN://connect/1112223333?x=1");
  ASSERT_TRUE(second);
  // Waiting for the count comes first; the full comparison then also checks the order of arrival
  // and that the upper-case scheme is passed on unchanged.
  EXPECT_TRUE(test::eventually([&] { return received.get().size() == 2; }, 5s));
  EXPECT_EQ(received.get(), (std::vector<std::string>{"vorlan://connect/123-456-7890", "VORLAN://connect/1112223333?x=1"}));
}

TEST_F(LinkSocket, ReportsNoReceiverWithoutASocketOrWithOneLeftBehind) {
  // Having no receiver is a successful result with the value NoReceiver, not an error, so both
  // parts are checked.
  auto none = forward_link(path, "vorlan://connect/1");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Forwarded::NoReceiver);

  // a socket file whose program ended without removing it
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  // bind creates the file, and closing the descriptor does not remove it. Nothing listens on it,
  // so connecting fails although the path exists.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(fs::exists(path));
  auto stale = forward_link(path, "vorlan://connect/1");
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, Forwarded::NoReceiver);

  // a new receiver takes the place over
  auto receiver = LinkReceiver::start(path, "vorlan", received.sink());
  ASSERT_TRUE(receiver) << receiver.error().chain();
  // The fallback is the opposite of the expected value, so an error fails this check too.
  EXPECT_EQ(forward_link(path, "vorlan://connect/2").value_or(Forwarded::NoReceiver), Forwarded::Delivered);
}

TEST_F(LinkSocket, OneReceiverAtATimeAndItsSocketGoesWithIt) {
  {
    auto first = LinkReceiver::start(path, "vorlan", received.sink());
    ASSERT_TRUE(first);
    auto second = LinkReceiver::start(path, "vorlan", received.sink());
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().chain().find("another copy"), std::string::npos);
    // The refused second start must leave the first receiver's socket file in place.
    EXPECT_TRUE(fs::exists(path));
  }
  // The receiver went out of scope with the block above, and its end removes the file.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(forward_link(path, "vorlan://connect/1").value_or(Forwarded::Delivered), Forwarded::NoReceiver);
}

TEST_F(LinkSocket, RefusesWhatIsNoLinkOfItsScheme) {
  auto receiver = LinkReceiver::start(path, "vorlan", received.sink());
  ASSERT_TRUE(receiver);
  const std::string refused[] = {
      "https://example.test/",
      "",
      "vorlan://connect/1\n--flag",
      "vorlan://" + std::string(kMaxLinkBytes, 'a'),
  };
  // An empty message, a foreign scheme, a line break and a link 9 bytes over the limit all get the
  // same answer.
  for (const auto& bytes : refused) EXPECT_EQ(raw_exchange(path, bytes), "refused\n") << bytes.substr(0, 30);
  auto sent = forward_link(path, "https://example.test/");
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().chain().find("refused"), std::string::npos);
  EXPECT_FALSE(forward_link(path, "vorlan://" + std::string(kMaxLinkBytes, 'a')));
  EXPECT_EQ(raw_exchange(path, "vorlan://connect/9"), "ok\n");
  // Exactly one link in the list shows that none of the refused ones reached the sink.
  EXPECT_TRUE(test::eventually([&] { return received.get().size() == 1; }, 5s));
  EXPECT_EQ(received.get(), std::vector<std::string>{"vorlan://connect/9"});
}

TEST_F(LinkSocket, DropsASenderThatNeverFinishes) {
  auto receiver = LinkReceiver::start(path, "vorlan", received.sink());
  ASSERT_TRUE(receiver);
  auto begun = std::chrono::steady_clock::now();
  // The text would be a valid link, but the writing side stays open, so the receiver cannot know
  // that it is complete and gives up after its own time limit.
  EXPECT_EQ(raw_exchange(path, "vorlan://connect/1", /*keep_open=*/true), "refused\n");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, kIoTimeout + 5s);
  // and goes on serving
  EXPECT_EQ(forward_link(path, "vorlan://connect/2").value_or(Forwarded::NoReceiver), Forwarded::Delivered);
  // The unfinished link must be missing from the list, not merely late.
  EXPECT_TRUE(test::eventually([&] { return received.get() == std::vector<std::string>{"vorlan://connect/2"}; }, 5s));
}

TEST(LinkSocketFolder, RefusesAFolderOthersCanUseOrALinkInItsPlace) {
  test::TempDir dir;
  fs::path open_dir = dir.path() / "open" / "vorlan";
  fs::create_directories(open_dir);
  ::chmod(open_dir.c_str(), 0755);
  auto open = prepare_socket_folder(open_dir / "links.sock");
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().chain().find("open to other users"), std::string::npos);

  fs::path linked = dir.path() / "linked";
  fs::create_directories(linked);
  fs::create_directory(dir.path() / "elsewhere");
  ::chmod((dir.path() / "elsewhere").c_str(), 0700);
  fs::create_directory_symlink(dir.path() / "elsewhere", linked / "vorlan");
  auto link = prepare_socket_folder(linked / "vorlan" / "links.sock");
  ASSERT_FALSE(link);
  EXPECT_NE(link.error().chain().find("not a folder"), std::string::npos);

  fs::path fresh = dir.path() / "fresh" / "vorlan" / "links.sock";
  ASSERT_TRUE(prepare_socket_folder(fresh));
  struct stat st{};
  ASSERT_EQ(::stat(fresh.parent_path().c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be access for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace vorlan::platform::deeplink
