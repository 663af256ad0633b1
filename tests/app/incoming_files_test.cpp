// Files a host sends to the viewer, written as they arrive: what ends up in the folder for each
// way a transfer can go (whole, cut, corrupted, out of order, over its size, under a taken or
// hostile name), the bound on open transfers and the idle rule, that nothing partial outlives
// the store, and the four commands through the real dispatcher with the chunk as bytes.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "app/commands.h"
#include "app/file_messages.h"
#include "app/files_send.h"
#include "app/incoming_files.h"
#include "app/lib.h"
#include "platform/json/json.h"
#include "platform/runtime/runtime.h"
#include "tests/support/wait.h"

namespace vorlan {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using namespace std::chrono_literals;

using Bytes = std::vector<std::uint8_t>;

// Byte i is seed + 31*i + i/256, modulo 256. With seed 7 the data starts 7, 38, 69. The last term
// shifts each 256-byte block, so byte 256 is 8 and not 7 again, and a block written in its
// neighbour's place changes the content.
Bytes content(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
  return b;
}

// A file that cannot be opened reads as an empty string, so a missing file fails a comparison with
// real content instead of throwing.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Names alone, in a set, so two listings compare equal whatever order the directory returns them
// in.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Time stands still until a test adds to ms, so idle limits can be crossed without sleeping. The
// atomic lets the store read the clock from another thread.
struct ManualClock {
  std::atomic<std::int64_t> ms{1'000'000};
  IncomingFiles::Clock::time_point now() const { return IncomingFiles::Clock::time_point(std::chrono::milliseconds(ms.load())); }
};

class IncomingFilesTest : public ::testing::Test {
 protected:
  IncomingFilesTest() {
    // The process number and test name keep parallel runs out of each other's folder. Leftovers
    // under the same name are cleared first, because the tests compare whole listings.
    dir_ = fs::temp_directory_path() / ("vorlan-incoming-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~IncomingFilesTest() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Both callbacks capture the fixture, so the store must not outlive it.
  std::unique_ptr<IncomingFiles> store() {
    return std::make_unique<IncomingFiles>([this]() -> Result<fs::path> { return dir_; }, [this] { return clock_.now(); });
  }
  // Pads the number to twelve digits to form a valid UUID: id(42) ends in 000000000042.
  static std::string id(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }
  // The id must parse, as the result is dereferenced unchecked. Offset and payload are
  // independent, which lets a case send bytes at a place they do not belong.
  static Bytes frame(const std::string& id, std::uint64_t offset, std::span<const std::uint8_t> payload) {
    return encode_file_chunk(*TransferId::parse(id), offset, payload);
  }

  fs::path dir_;
  ManualClock clock_;
};

TEST_F(IncomingFilesTest, WhatEachTransferLeavesInTheFolder) {
  // At 65,512 bytes a chunk this takes two full chunks and one of 18,976, so the three-chunk case
  // also ends on a short one.
  const Bytes data = content(150'000, 7);
  const std::string sha = to_hex(Sha256::of(data));
  // The temporary stream closes at the end of the statement, so the file and its text are on disk
  // before the first transfer starts.
  std::ofstream(dir_ / "taken.bin") << "kept";
  const std::string long_name = std::string(10'000, 'n') + ".txt";

  struct Case {
    const char* what;
    std::string offered;
    std::vector<std::pair<std::uint64_t, std::pair<std::size_t, std::size_t>>> writes;  // offset, [from, to)
    std::string digest;
    std::string write_error;  // of the last write; empty: all succeed
    std::string finish_error;  // empty: saved
    std::string saved;         // the final name (empty: check by rule below)
  };
  const std::size_t n = data.size();
  // A refused write does not end its transfer. In "gap" the count stays at 1000 after the bad
  // chunk, and finish reports that size. In "over" the surplus byte is refused but the 150,000
  // good ones are still saved.
  const Case cases[] = {
      {"whole, in three chunks", "report.bin", {{0, {0, 65512}}, {65512, {65512, 131024}}, {131024, {131024, n}}}, sha, "", "", "report.bin"},
      {"one frame carrying several chunks", "joined.bin", {{0, {0, n}}}, sha, "", "", "joined.bin"},
      {"a taken name gets a number, the old file stays", "taken.bin", {{0, {0, n}}}, sha, "", "", "taken (1).bin"},
      {"a bidirectional override is removed", "photo\u202Egnp.desktop", {{0, {0, n}}}, sha, "", "", "photognp.desktop"},
      {"a folder part is dropped", "../../.profile", {{0, {0, n}}}, sha, "", "", "profile"},
      {"a wrong digest", "bad.bin", {{0, {0, n}}}, std::string(64, '0'), "", "SHA256 mismatch", ""},
      {"a cut transfer", "cut.bin", {{0, {0, 65512}}}, sha, "", "size mismatch: got 65512, expected 150000", ""},
      {"a chunk out of order", "gap.bin", {{0, {0, 1000}}, {2000, {2000, 3000}}}, sha, "offset mismatch: got 2000, expected 1000",
       "size mismatch: got 1000, expected 150000", ""},
      {"bytes past the offered size", "over.bin", {{0, {0, n}}, {n, {0, 1}}}, sha, "past the offered size", "", "over.bin"},
  };
  int next = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new store for each case, so no transfer carries over. The folder is shared, and taken.bin
    // stays in it throughout.
    auto files = store();
    const auto before = listing(dir_);
    const std::string tid = id(next++);
    auto name = files->begin(tid, c.offered, n);
    ASSERT_TRUE(name) << name.error().display();
    EXPECT_EQ(listing(dir_).size(), before.size() + 1) << "the partial file exists while the bytes arrive";
    std::string last_error;
    for (const auto& [offset, range] : c.writes) {
      auto ok = files->write(frame(tid, offset, std::span(data).subspan(range.first, range.second - range.first)));
      // Overwritten on each pass, so the comparison after the loop judges the last write. An
      // earlier refusal would show in the later ones or at finish.
      last_error = ok ? "" : ok.error().display();
    }
    EXPECT_EQ(last_error, c.write_error);
    auto saved = files->finish(tid, c.digest);
    // finish closes the transfer whether it saves the file or refuses it.
    EXPECT_EQ(files->active(), 0u);
    if (c.finish_error.empty()) {
      ASSERT_TRUE(saved) << saved.error().display();
      EXPECT_EQ(saved->filename().string(), c.saved);
      EXPECT_EQ(read_file(*saved), std::string(data.begin(), data.end()));
      // Taking the saved name out must give back the earlier listing, which proves that the
      // partial file is gone and taken.bin was not replaced.
      auto after = listing(dir_);
      after.erase(c.saved);
      EXPECT_EQ(after, before) << "nothing but the file itself was added";
      // Removed so that the next case starts from the same listing.
      fs::remove(*saved);
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().display(), c.finish_error);
      EXPECT_EQ(listing(dir_), before) << "a failed transfer leaves nothing behind";
    }
  }
  EXPECT_EQ(read_file(dir_ / "taken.bin"), "kept");

  // A name of 10,000 characters is cut by bytes before anything is written, and keeps its
  // extension; a second one with the same name gets its own file.
  auto files = store();
  // The offered name is 10,004 bytes long and 255 is the usual limit for one file name on Linux.
  // The first file is left in place, so the second transfer meets a taken name that is already at
  // full length.
  for (int i = 0; i < 2; ++i) {
    const std::string tid = id(100 + i);
    ASSERT_TRUE(files->begin(tid, long_name, 3));
    ASSERT_TRUE(files->write(frame(tid, 0, Bytes{1, 2, 3})));
    auto saved = files->finish(tid, to_hex(Sha256::of(Bytes{1, 2, 3})));
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_LE(saved->filename().string().size(), 255u);
    EXPECT_TRUE(saved->filename().string().ends_with(".txt"));
  }
}

TEST_F(IncomingFilesTest, AtMostThreeOpenAndIdleOnesMakeRoom) {
  auto files = store();
  // Three transfers may share one offered name, since each has its own partial file.
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(files->begin(id(i), "f.bin", 10));
  auto fourth = files->begin(id(4), "f.bin", 10);
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error().display(), "too many transfers");
  // The table is full here as well, yet the repeated id is what gets reported. The size error
  // below likewise wins over the full table.
  EXPECT_EQ(files->begin(id(1), "again.bin", 10).error().display(), "transfer already open");
  auto too_large = files->begin(id(5), "big.bin", IncomingFiles::kMaxSize + 1);
  EXPECT_EQ(too_large.error().display(), "file too large: 1073741825 > 1073741824 bytes");
  EXPECT_EQ(listing(dir_).size(), 3u);

  // the first two stay busy, the third goes idle
  clock_.ms += 30'000;
  ASSERT_TRUE(files->write(frame(id(1), 0, Bytes{1})));
  ASSERT_TRUE(files->write(frame(id(2), 0, Bytes{1})));
  // Transfers 1 and 2 wrote 31 s ago, but 3 has been silent for 61 s. The next begin finds the
  // table full, drops 3 as idle and takes its place, so the count stays at three.
  clock_.ms += 31'000;
  ASSERT_TRUE(files->begin(id(6), "f.bin", 10));
  EXPECT_EQ(files->write(frame(id(3), 0, Bytes{1})).error().display(), "unknown transfer");
  EXPECT_EQ(files->active(), 3u);
  EXPECT_EQ(listing(dir_).size(), 3u) << "the idle transfer's partial file went with it";

  files->abort(id(1));
  files->abort(id(1));  // twice is no error
  // Transfers 2 and 6 remain open, so destroying the store below has two partial files to clean
  // up.
  EXPECT_EQ(listing(dir_).size(), 2u);
  files.reset();
  EXPECT_TRUE(listing(dir_).empty()) << "no partial file outlives the store";
}

// The commands through the program's table: the page hands a chunk over as bytes.
TEST_F(IncomingFilesTest, CommandsSaveAFileThroughTheDispatcher) {
  // Must be set before the first command, because here the program picks the download folder
  // itself instead of getting it from the fixture's store().
  ASSERT_EQ(::setenv("XDG_DOWNLOAD_DIR", dir_.c_str(), 1), 0);
  platform::runtime::Runtime runtime{2, 2};
  RunnerState state;
  CommandEnv env;
  env.state = &state;
  env.runtime = runtime.executor();
  env.blocking_pool = &runtime.blocking_pool();
  // Sends one command and waits for its reply, returning the success flag and the text. The reply
  // may arrive on another thread, hence the mutex.
  auto call = [&](std::string name, CommandArgs::Payload payload) {
    struct Answer {
      std::mutex mu;
      bool done = false, ok = false;
      std::string text;
    };
    // Shared with the reply callback, so an answer that arrives after the wait has given up still
    // writes to live memory.
    auto answer = std::make_shared<Answer>();
    platform::webview::Reply reply(name, [answer](bool ok, std::string text) {
      std::lock_guard lk(answer->mu);
      answer->done = true;
      answer->ok = ok;
      answer->text = std::move(text);
    });
    dispatch_command(command_table(), env, platform::webview::CommandCall{name, std::move(payload), "main"}, std::move(reply));
    EXPECT_TRUE(test::eventually(
        [&] {
          std::lock_guard lk(answer->mu);
          return answer->done;
        },
        30s));
    std::lock_guard lk(answer->mu);
    return std::pair(answer->ok, answer->text);
  };
  const std::string tid = id(42);
  const Bytes data = content(70'000, 3);
  EXPECT_EQ(call("incoming_file_begin", R"({"transferId":")" + tid + R"(","filename":"a\u202Eb.txt","size":70000})"),
            std::pair(true, std::string(R"({"name":"ab.txt"})")));
  EXPECT_EQ(call("incoming_file_write", frame(tid, 0, data)), std::pair(true, std::string("null")));
  // The same frame again: 70,000 bytes are already in, so offset 0 is refused. The transfer
  // survives this and the wrongly typed payload below, and finish still saves the file.
  EXPECT_EQ(call("incoming_file_write", frame(tid, 0, data)),
            std::pair(false, json::quote("offset mismatch: got 0, expected 70000")));
  EXPECT_EQ(call("incoming_file_write", std::string("{}")).first, false);
  EXPECT_FALSE(fs::exists(dir_ / "ab.txt")) << "not under its final name before it is checked";
  EXPECT_EQ(call("incoming_file_finish", R"({"transferId":")" + tid + R"(","sha256":")" + to_hex(Sha256::of(data)) + "\"}"),
            std::pair(true, std::string(R"({"name":"ab.txt"})")));
  EXPECT_EQ(read_file(dir_ / "ab.txt"), std::string(data.begin(), data.end()));
  // Aborting a finished transfer is no error and must leave the saved file alone, as the listing
  // below confirms.
  EXPECT_EQ(call("incoming_file_abort", R"({"transferId":")" + tid + "\"}"), std::pair(true, std::string("null")));
  EXPECT_EQ(listing(dir_), std::set<std::string>{"ab.txt"});
  runtime.shutdown();
}

}  // namespace
}  // namespace vorlan
