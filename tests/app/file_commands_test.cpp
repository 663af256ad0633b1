// The file commands through the real dispatcher and the program's own table: which paths they
// take (only what a drop on the calling window delivered, for a few minutes), what
// read_dropped_file gives for each kind of path at the size limit and around it, that its bytes
// leave as bytes, and send_file_to_viewer's answers before there is anything to send to.

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>

#include "app/commands.h"
#include "app/dropped_files.h"
#include "app/lib.h"
#include "platform/json/json.h"
#include "platform/runtime/runtime.h"
#include "tests/support/wait.h"

namespace vorlan {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace rt = platform::runtime;
using namespace std::chrono_literals;

constexpr std::uint64_t kGiB = 1073741824;

// What the page received for one call.
struct Answer {
  std::mutex mu;
  int count = 0;
  bool ok = false;
  std::string text;                                // a JSON result or failure text
  std::optional<std::vector<std::uint8_t>> bytes;  // a bytes result
};

struct Outcome {
  bool ok = false;
  std::string text;
  std::optional<std::vector<std::uint8_t>> bytes;
};

// A clock the test moves by hand.
struct ManualClock {
  std::atomic<std::int64_t> ms{1'000'000};
  DroppedFiles::Clock::time_point now() const { return DroppedFiles::Clock::time_point(std::chrono::milliseconds(ms.load())); }
  void advance(std::chrono::milliseconds d) { ms += d.count(); }
};

class FileCommandsTest : public ::testing::Test {
 protected:
  FileCommandsTest() {
    dir_ = fs::temp_directory_path() / fs::path("vorlan-file-commands-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    env_.state = &state_;
    env_.runtime = runtime_.executor();
    env_.blocking_pool = &runtime_.blocking_pool();
    env_.dropped_files = dropped_;
  }
  ~FileCommandsTest() override {
    runtime_.shutdown();
    for (auto& a : answers_) EXPECT_EQ(a->count, 1);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Outcome call(std::string name, std::string args, std::string window = "main") {
    auto answer = std::make_shared<Answer>();
    answers_.push_back(answer);
    platform::webview::Reply reply(
        name,
        [answer](bool ok, std::string text) {
          std::lock_guard lk(answer->mu);
          ++answer->count;
          answer->ok = ok;
          answer->text = std::move(text);
        },
        [answer](std::vector<std::uint8_t> bytes) {
          std::lock_guard lk(answer->mu);
          ++answer->count;
          answer->ok = true;
          answer->bytes = std::move(bytes);
        });
    dispatch_command(command_table(), env_, platform::webview::CommandCall{std::move(name), std::move(args), std::move(window)},
                     std::move(reply));
    EXPECT_TRUE(test::eventually(
        [&] {
          std::lock_guard lk(answer->mu);
          return answer->count > 0;
        },
        60s));
    std::lock_guard lk(answer->mu);
    return {answer->ok, std::move(answer->text), std::move(answer->bytes)};
  }

  static std::string path_args(const fs::path& p) { return R"({"path":)" + json::quote(p.string()) + "}"; }

  fs::path file_of_size(const std::string& name, std::uint64_t size) {
    fs::path p = dir_ / name;
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);  // sparse: no disk used
    ::close(fd);
    return p;
  }
  fs::path file_with(const std::string& name, const std::vector<std::uint8_t>& content) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return p;
  }
  void drop(const std::vector<fs::path>& paths, std::string window = "main") {
    std::vector<std::string> texts;
    for (const auto& p : paths) texts.push_back(p.string());
    dropped_->record(window, texts);
  }

  // A running host as the commands see it: its handle in the slot, no session yet.
  void host_without_session() {
    auto ctx = std::make_shared<HostContext>();
    ctx->blocking_pool = &runtime_.blocking_pool();
    ctx->executor = runtime_.executor();
    ctx->pending_transfers = std::make_shared<PendingTransfers>();
    auto [tx, rx] = rt::unbounded_channel<RunnerCommand>();
    runner_rx_.emplace(std::move(rx));
    std::lock_guard lk(state_.runner_handle_mu);
    state_.runner_handle = RunnerHandle{std::move(ctx), std::move(tx), rt::CancellationToken{}};
  }

  fs::path dir_;
  rt::Runtime runtime_{2, 2};
  RunnerState state_;
  ManualClock clock_;
  std::shared_ptr<DroppedFiles> dropped_ = std::make_shared<DroppedFiles>([this] { return clock_.now(); });
  CommandEnv env_;
  std::optional<rt::Receiver<RunnerCommand>> runner_rx_;
  std::vector<std::shared_ptr<Answer>> answers_;
};

std::string failure(std::string_view text) { return json::quote(text); }

TEST_F(FileCommandsTest, ReadDroppedFileOfEachKindOfPath) {
  std::vector<std::uint8_t> every_byte(256);
  for (int i = 0; i < 256; ++i) every_byte[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(255 - i);
  const fs::path exact = file_of_size("exact.bin", kGiB);
  const fs::path over = file_of_size("over.bin", kGiB + 1);
  const fs::path empty = file_of_size("empty.bin", 0);
  const fs::path binary = file_with("every byte.bin", every_byte);
  const fs::path folder = dir_ / "folder";
  fs::create_directory(folder);
  const fs::path missing = dir_ / "missing.bin";
  const fs::path link = dir_ / "link-to-binary";
  fs::create_symlink(binary, link);
  const fs::path dangling = dir_ / "dangling";
  fs::create_symlink(dir_ / "nowhere", dangling);
  drop({exact, over, empty, binary, folder, missing, link, dangling});

  struct Case {
    const char* what;
    fs::path path;
    std::optional<std::uint64_t> size;  // bytes expected; none: the failure below
    std::string failure;
  };
  const Case cases[] = {
      {"exactly 1 GiB is read", exact, kGiB, ""},
      {"one byte more is refused", over, std::nullopt, "file too large: 1073741825 bytes (max 1073741824 bytes)"},
      {"an empty file gives no bytes", empty, 0, ""},
      {"a link is followed", link, 256, ""},
      {"a folder", folder, std::nullopt, "path is not a regular file"},
      {"a missing path", missing, std::nullopt, "stat failed: No such file or directory (os error 2)"},
      {"a link that leads nowhere", dangling, std::nullopt, "stat failed: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome out = call("read_dropped_file", path_args(c.path));
    if (c.size) {
      ASSERT_TRUE(out.ok) << out.text;
      ASSERT_TRUE(out.bytes) << "the result left as JSON: " << out.text.substr(0, 80);
      EXPECT_EQ(out.bytes->size(), *c.size);
    } else {
      EXPECT_FALSE(out.ok);
      EXPECT_FALSE(out.bytes);
      EXPECT_EQ(out.text, failure(c.failure));
    }
  }
  // The bytes are the file's, every value and in order.
  Outcome read = call("read_dropped_file", path_args(binary));
  ASSERT_TRUE(read.bytes);
  EXPECT_EQ(*read.bytes, every_byte);
}

TEST_F(FileCommandsTest, TakesOnlyPathsDroppedOnTheCallingWindowForAFewMinutes) {
  const fs::path dropped = file_with("dropped.txt", {'o', 'k'});
  const fs::path other = file_with("other.txt", {'n', 'o'});
  const fs::path on_overlay = file_with("overlay.txt", {'o', 'v'});
  drop({dropped});
  drop({on_overlay}, "overlay");

  const std::string not_dropped = failure("path was not dropped on this window");
  // A path that names the same file another way is not the dropped path.
  const fs::path spelled_otherwise = dir_ / "." / "dropped.txt";
  struct Case {
    const char* what;
    fs::path path;
    const char* window;
    bool ok;
  };
  const Case cases[] = {
      {"the dropped path from its window", dropped, "main", true},
      {"a path never dropped", other, "main", false},
      {"the same file spelled otherwise", spelled_otherwise, "main", false},
      {"a path dropped on another window", on_overlay, "main", false},
      {"that path from its own window", on_overlay, "overlay", true},
      {"a file the program can read but nobody dropped", "/etc/passwd", "main", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome out = call("read_dropped_file", path_args(c.path), c.window);
    EXPECT_EQ(out.ok, c.ok) << out.text;
    if (!c.ok) {
      EXPECT_EQ(out.text, not_dropped);
    }
  }

  // Exactly five minutes after the drop it still reads; a moment later it no longer does.
  clock_.advance(5min);
  EXPECT_TRUE(call("read_dropped_file", path_args(dropped)).ok);
  clock_.advance(1ms);
  Outcome old = call("read_dropped_file", path_args(dropped));
  EXPECT_FALSE(old.ok);
  EXPECT_EQ(old.text, failure("the drop of this path is older than 5 minutes; drop the file again"));
  // A new drop of the same file makes it readable again.
  drop({dropped});
  Outcome again = call("read_dropped_file", path_args(dropped));
  ASSERT_TRUE(again.bytes);
  EXPECT_EQ(*again.bytes, (std::vector<std::uint8_t>{'o', 'k'}));
}

TEST_F(FileCommandsTest, AFileNobodyDroppedIsNeverOpened) {
  const fs::path secret = file_with("secret.txt", {'s'});
  const fs::path dropped = file_with("dropped.txt", {'d'});
  drop({dropped});
  // Who opens which of the two files, as the kernel reports it.
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  const int secret_wd = ::inotify_add_watch(watch, secret.c_str(), IN_OPEN | IN_ACCESS);
  const int dropped_wd = ::inotify_add_watch(watch, dropped.c_str(), IN_OPEN | IN_ACCESS);
  auto opened = [&] {
    std::set<int> wds;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        wds.insert(e->wd);
        p += sizeof(inotify_event) + e->len;
      }
    }
    return wds;
  };

  EXPECT_EQ(call("read_dropped_file", path_args(secret)).text, failure("path was not dropped on this window"));
  host_without_session();
  EXPECT_EQ(call("send_file_to_viewer", path_args(secret)).text, failure("path was not dropped on this window"));
  env_.dropped_files = nullptr;  // a program without a record of drops takes no path at all
  EXPECT_EQ(call("read_dropped_file", path_args(dropped)).text, failure("path was not dropped on this window"));
  EXPECT_TRUE(opened().empty());

  // The watch does see a read of a file that was dropped.
  env_.dropped_files = dropped_;
  EXPECT_TRUE(call("read_dropped_file", path_args(dropped)).ok);
  EXPECT_EQ(opened(), (std::set<int>{dropped_wd}));
  EXPECT_NE(secret_wd, dropped_wd);
  ::close(watch);
}

TEST_F(FileCommandsTest, ArgumentFailures) {
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "invalid args `path` for command `read_dropped_file`: command read_dropped_file missing required key path"},
      {R"({"path":7})", "invalid args `path` for command `read_dropped_file`: invalid type: integer `7`, expected a string"},
  };
  for (const auto& [args, text] : cases) {
    SCOPED_TRACE(args);
    EXPECT_EQ(call("read_dropped_file", args).text, failure(text));
  }
  EXPECT_EQ(call("send_file_to_viewer", "{}").text,
            failure("invalid args `path` for command `send_file_to_viewer`: command send_file_to_viewer missing required key path"));
}

TEST_F(FileCommandsTest, SendFileToViewerBeforeThereIsAViewer) {
  const fs::path dropped = file_with("for the viewer.txt", {'h', 'i'});
  const fs::path other = file_with("not dropped.txt", {'n', 'o'});
  drop({dropped});

  // No host: its own text, whatever the path.
  EXPECT_EQ(call("send_file_to_viewer", path_args(dropped)).text, failure("host çalışmıyor"));
  EXPECT_EQ(call("send_file_to_viewer", path_args(other)).text, failure("host çalışmıyor"));

  host_without_session();
  EXPECT_EQ(call("send_file_to_viewer", path_args(other)).text, failure("path was not dropped on this window"));
  EXPECT_EQ(call("send_file_to_viewer", path_args(dropped)).text, failure("aktif viewer oturumu yok"));
  EXPECT_EQ(call("send_file_to_viewer", path_args(dropped), "overlay").text, failure("path was not dropped on this window"));
  clock_.advance(DroppedFiles::kMaxAge + 1s);
  EXPECT_EQ(call("send_file_to_viewer", path_args(dropped)).text,
            failure("the drop of this path is older than 5 minutes; drop the file again"));
}

// A file that holds more than its size said when it was checked (as a file growing meanwhile
// does, and as kernel files always do: they report size 0) is read only to the limit plus one
// byte, then refused; under the limit it is read whole whatever its size said.
TEST(ReadDroppedFile, ReadsAtMostTheLimitPlusOneByte) {
  rt::Runtime runtime{1, 1};
  const char* kernel_file = "/proc/self/maps";  // size 0, content far longer than 64 bytes
  struct stat st {};
  ASSERT_EQ(::stat(kernel_file, &st), 0);
  ASSERT_EQ(st.st_size, 0);

  auto refused = rt::block_on(runtime.executor(), read_dropped_file(kernel_file, runtime.blocking_pool(), 64), 10s);
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_THAT(refused->error(), ::testing::MatchesRegex("file too large: [0-9]+ bytes \\(max 64 bytes\\)"));
  EXPECT_NE(refused->error(), "file too large: 0 bytes (max 64 bytes)");

  auto whole = rt::block_on(runtime.executor(), read_dropped_file(kernel_file, runtime.blocking_pool(), 1 << 24), 10s);
  ASSERT_TRUE(whole);
  ASSERT_TRUE(*whole) << whole->error();
  EXPECT_GT((*whole)->size(), 64u);
  runtime.shutdown();
}

// The record forgets drops past their age and keeps at most kMaxPaths paths, oldest out first.
TEST(DroppedFilesRecord, StaysBounded) {
  ManualClock clock;
  DroppedFiles record([&] { return clock.now(); });
  record.record("main", {"/first"});
  for (std::size_t i = 0; i < DroppedFiles::kMaxPaths; ++i) {
    clock.advance(1ms);
    record.record("main", {"/p" + std::to_string(i)});
  }
  EXPECT_FALSE(record.check("main", "/first"));
  EXPECT_TRUE(record.check("main", "/p0"));
  EXPECT_TRUE(record.check("main", "/p" + std::to_string(DroppedFiles::kMaxPaths - 1)));
  EXPECT_FALSE(record.check("main", ""));
}

}  // namespace
}  // namespace vorlan
