/*
 * Runs the daily log file sink against real files in temporary folders, while a clock moved by
 * hand decides what day it is. A typical test sets the clock, opens the sink, writes records,
 * moves the clock past midnight UTC, writes again, then reads the files back or lists the folder.
 * The clock and the list of reports sit behind shared pointers, so the callbacks given to the sink
 * and the test itself see one state. The clock has to move before the write whose line should land
 * in the next day's file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "tests/support/paths.h"

namespace vorlan::platform::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// sys_days counts from the Unix epoch without a time zone, so the result does not depend on the
// machine's TZ. The cast turns the millisecond sum into the clock's own tick type. For example,
// utc(2025, 3, 1, 23, 59, 59, 999) is one millisecond before utc(2025, 3, 2).
system_clock::time_point utc(int y, unsigned m, unsigned d, int h = 0, int min = 0, int s = 0, int ms = 0) {
  return time_point_cast<system_clock::duration>(sys_days{year{y} / month{m} / day{d}} + hours(h) + minutes(min) +
                                                 seconds(s) + milliseconds(ms));
}

// A clock the test moves by hand, shared by every thread that logs.
struct ManualClock {
  // Ticks since the epoch, atomic because one thread may move the time while others are reading it
  // inside a write.
  std::shared_ptr<std::atomic<system_clock::rep>> now = std::make_shared<std::atomic<system_clock::rep>>(0);
  void set(system_clock::time_point t) { now->store(t.time_since_epoch().count()); }
  Clock clock() const {
    // The closure copies the pointer, not the time, so a later set() reaches a sink that was
    // opened earlier, and the counter lives as long as any closure that holds it.
    return [n = now] { return system_clock::time_point(system_clock::duration(n->load())); };
  }
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened yields no characters, so a missing file reads as an empty string,
  // just like an empty one.
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read_all(p));
  // getline drops the newline, so code that adds up file sizes must count one more byte per line.
  // A last line without a newline still counts as a line.
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A sorted set makes comparisons independent of the order in which the folder is listed.
// Subfolders and symbolic links are included.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The time stamped on the record is the real one, while the sink picks its file by the manual
// clock. The dates inside the lines therefore differ from the file names, and tests compare line
// endings instead.
Record record(std::string message) { return Record{system_clock::now(), Level::Info, "t", std::move(message), {}}; }

// Collects what the sink reports about its own trouble. The vector has no lock, so it is used in
// the tests that write from a single thread.
struct Reports {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::function<void(std::string_view)> sink() const {
    return [l = lines](std::string_view t) { l->emplace_back(t); };
  }
};

// The time of day has no effect on the name: the last millisecond of March 1 still belongs to
// March 1. Month and day are padded to two digits.
TEST(DailyFile, NamedByUtcDate) {
  EXPECT_EQ(DailyFileSink::file_name("vorlan", "log", utc(2025, 3, 1, 23, 59, 59, 999)), "vorlan.2025-03-01.log");
  EXPECT_EQ(DailyFileSink::file_name("vorlan", "log", utc(2025, 3, 2)), "vorlan.2025-03-02.log");
  EXPECT_EQ(DailyFileSink::file_name("vorlan", "log", utc(1999, 12, 31, 12)), "vorlan.1999-12-31.log");
}

TEST(DailyFile, RollsAtMidnightUtcAndAppendsWithinADay) {
  test::TempDir tmp;
  // Neither of these two folder levels has been made, so open() has to create the whole path.
  const fs::path dir = tmp.path() / "Vorlan" / "logs";
  ManualClock clock;
  clock.set(utc(2025, 3, 1, 23, 59, 58));
  Reports reports;
  {
    // A first start that day, then a second one: both append to the same file.
    auto first = DailyFileSink::open(dir, {.clock = clock.clock(), .report = reports.sink()});
    ASSERT_TRUE(first) << first.error().display();
    (*first)->write(record("first start"));
  }
  auto sink = DailyFileSink::open(dir, {.clock = clock.clock(), .report = reports.sink()});
  ASSERT_TRUE(sink) << sink.error().display();
  (*sink)->write(record("before midnight"));
  clock.set(utc(2025, 3, 1, 23, 59, 59, 999));
  (*sink)->write(record("last moment of the day"));
  // Exactly midnight is the first moment of the new day, so this line must go to the March 2 file.
  clock.set(utc(2025, 3, 2));
  (*sink)->write(record("first after midnight"));
  clock.set(utc(2025, 3, 2, 13));
  (*sink)->write(record("later that day"));

  const auto day1 = lines_of(dir / "vorlan.2025-03-01.log");
  const auto day2 = lines_of(dir / "vorlan.2025-03-02.log");
  // One line from the first start and two from the second: had the second open truncated the file,
  // only two would be left.
  ASSERT_EQ(day1.size(), 3u);
  EXPECT_TRUE(day1[0].ends_with(" INFO first start"));
  EXPECT_TRUE(day1[2].ends_with(" INFO last moment of the day"));
  ASSERT_EQ(day2.size(), 2u);
  EXPECT_TRUE(day2[0].ends_with(" INFO first after midnight"));
  EXPECT_EQ((*sink)->current_path(), dir / "vorlan.2025-03-02.log");
  EXPECT_TRUE(reports.lines->empty()) << (reports.lines->empty() ? "" : reports.lines->front());
}

TEST(DailyFile, LocalTimeZonePlaysNoPart) {
  test::TempDir tmp;
  const char* old_tz = std::getenv("TZ");
  // Copied because the pointer from getenv may no longer be valid once setenv has changed the
  // variable.
  std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14: local midnight falls at 10:00 UTC
  ::tzset();
  ManualClock clock;
  // 09:59 UTC is 23:59 on March 1 in the test's zone, and 10:01 UTC is 00:01 on March 2 there. A
  // sink that used local dates would start a second file between the two.
  clock.set(utc(2025, 3, 1, 9, 59));
  auto sink = DailyFileSink::open(tmp.path(), {.clock = clock.clock()});
  ASSERT_TRUE(sink);
  clock.set(utc(2025, 3, 1, 10, 1));
  (*sink)->write(record("after local midnight"));
  // An unset TZ is not the same as an empty one, so a variable that was absent is removed again,
  // not set to an empty string.
  if (old_tz) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"vorlan.2025-03-01.log"});
}

// A file's birth time as the file system keeps it.
std::pair<std::int64_t, std::uint32_t> birth_time(const fs::path& path) {
  struct statx stx {};
  // statx can succeed without supplying a birth time, hence the check of the mask. The {0, 0}
  // result is not greater than the starting value in make_files_in_order, so a file system without
  // birth times ends in that function's assertion instead of a wrong order.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &stx) != 0 || !(stx.stx_mask & STATX_BTIME)) return {0, 0};
  return {stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec};
}

// Makes files one after the other, each born strictly after the one before (the kernel stamps
// births with its coarse clock, one tick of up to 10 ms, so files made within a tick tie), and
// gives them modification times in the opposite order, so that only the creation time sorts
// them right.
void make_files_in_order(const fs::path& dir, const std::vector<std::string>& names) {
  fs::create_directories(dir);
  std::pair<std::int64_t, std::uint32_t> previous{0, 0};
  for (std::size_t i = 0; i < names.size(); ++i) {
    // If the new file's birth ties with the previous one, it is removed and made again 5 ms later,
    // since rewriting it in place would keep its old birth time. After 100 such waits, about half
    // a second, the helper gives up.
    for (int attempt = 0;; ++attempt) {
      std::ofstream(dir / names[i]) << "x\n";
      if (birth_time(dir / names[i]) > previous) break;
      ASSERT_LT(attempt, 100) << "the file system keeps no distinct birth times";
      fs::remove(dir / names[i]);
      std::this_thread::sleep_for(milliseconds(5));
    }
    previous = birth_time(dir / names[i]);
    // Each later file gets a modification time 1000 seconds earlier: the first has 2,000,000,000,
    // the second 1,999,999,000. Pruning by modification time would thus delete the newest files
    // first.
    struct timeval tv[2] = {{static_cast<time_t>(2'000'000'000 - i * 1000), 0},
                            {static_cast<time_t>(2'000'000'000 - i * 1000), 0}};
    ASSERT_EQ(::utimes((dir / names[i]).c_str(), tv), 0);
  }
}

TEST(DailyFile, PruningKeepsSevenByCreationTime) {
  test::TempDir tmp;
  const fs::path dir = tmp.path();
  // Created oldest first, in an order that neither their names nor their modification times show.
  make_files_in_order(dir, {"vorlan.2025-02-27.log", "vorlan.2025-02-20.log", "vorlan.2025-02-28.log",
                            "vorlan.2025-02-21.log", "vorlan.2025-02-22.log", "vorlan.2025-02-23.log",
                            "vorlan.2025-02-24.log", "vorlan.2025-02-25.log"});
  ManualClock clock;
  clock.set(utc(2025, 3, 1, 12));
  Reports reports;
  auto sink = DailyFileSink::open(dir, {.clock = clock.clock(), .report = reports.sink()});
  ASSERT_TRUE(sink);
  // Eight files were there. Pruning leaves six to make room for today's, so the two created first,
  // 02-27 and 02-20, are gone. Sorting by name would have removed 02-20 and 02-21 instead.
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"vorlan.2025-02-28.log", "vorlan.2025-02-21.log",
                                                  "vorlan.2025-02-22.log", "vorlan.2025-02-23.log",
                                                  "vorlan.2025-02-24.log", "vorlan.2025-02-25.log",
                                                  "vorlan.2025-03-01.log"}));

  // Each rotation prunes again: the oldest goes, seven stay.
  clock.set(utc(2025, 3, 2));
  (*sink)->write(record("next day"));
  auto names = names_in(dir);
  EXPECT_EQ(names.size(), 7u);
  EXPECT_FALSE(names.contains("vorlan.2025-02-28.log"));
  EXPECT_TRUE(names.contains("vorlan.2025-03-02.log"));
  EXPECT_TRUE(reports.lines->empty());
}

TEST(DailyFile, WhatCountsAsALogFile) {
  test::TempDir tmp;
  const fs::path dir = tmp.path();
  // Names that begin with "vorlan" and end with "log" count, whatever lies between; a folder,
  // a symbolic link and a name that is not UTF-8 do not.
  make_files_in_order(dir, {"vorlanX.log", "vorlan-notes.txt", "vorlan.catalog", "vorlan.log.1", "other.log",
                            "vorlan.2025-02-01.log", "vorlan.2025-02-02.log", "vorlan.2025-02-03.log",
                            "vorlan.2025-02-04.log", std::string("vorlan\xff.log")});
  fs::create_directory(dir / "vorlan.dir.log");
  fs::create_symlink(dir / "vorlan.2025-02-04.log", dir / "vorlan.link.log");
  ManualClock clock;
  clock.set(utc(2025, 3, 1));
  // Counted: vorlanX.log, vorlan.catalog, and the four dated files: 6 < 7, nothing goes.
  ASSERT_TRUE(DailyFileSink::open(dir, {.clock = clock.clock()}));
  // Ten files, the folder, the link and the newly opened file of March 1 make 13.
  EXPECT_EQ(names_in(dir).size(), 13u);
  // The next start counts seven (today's file too) and deletes the oldest: vorlanX.log.
  ASSERT_TRUE(DailyFileSink::open(dir, {.clock = clock.clock()}));
  auto names = names_in(dir);
  EXPECT_FALSE(names.contains("vorlanX.log"));
  EXPECT_EQ(names.size(), 12u);
  for (const char* kept : {"vorlan-notes.txt", "vorlan.log.1", "other.log", "vorlan.dir.log", "vorlan.link.log"})
    EXPECT_TRUE(names.contains(kept)) << kept;
}

TEST(DailyFile, ARotationThatCannotOpenKeepsThePreviousFile) {
  test::TempDir tmp;
  ManualClock clock;
  clock.set(utc(2025, 3, 1, 22));
  Reports reports;
  auto sink = DailyFileSink::open(tmp.path(), {.clock = clock.clock(), .report = reports.sink()});
  ASSERT_TRUE(sink);
  // A folder under that name makes the open fail even for root, which a permission change would
  // not do.
  fs::create_directory(tmp.path() / "vorlan.2025-03-02.log");  // the new day's name is taken
  clock.set(utc(2025, 3, 2, 0, 0, 1));
  (*sink)->write(record("still written"));
  ASSERT_EQ(reports.lines->size(), 1u);
  EXPECT_EQ((*reports.lines)[0], "Couldn't create writer for logs: Is a directory");
  // The line that triggered the failed rotation must not be lost: it goes to the file that is
  // still open.
  EXPECT_EQ(lines_of(tmp.path() / "vorlan.2025-03-01.log").size(), 1u);
  // The next rotation is the following midnight, not the next line.
  (*sink)->write(record("also written"));
  EXPECT_EQ(reports.lines->size(), 1u);
  EXPECT_EQ(lines_of(tmp.path() / "vorlan.2025-03-01.log").size(), 2u);
}

TEST(DailyFile, OpenFailsWithTheCauseAndAVanishedFolderIsMadeAgain) {
  test::TempDir tmp;
  // A regular file in the middle of the path makes it impossible to create the folder below it.
  std::ofstream(tmp.path() / "file") << "x";
  auto blocked = DailyFileSink::open(tmp.path() / "file" / "logs", {});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().display(), "Not a directory");

  ManualClock clock;
  clock.set(utc(2025, 3, 1, 23));
  const fs::path dir = tmp.path() / "logs";
  auto sink = DailyFileSink::open(dir, {.clock = clock.clock()});
  ASSERT_TRUE(sink);
  // The sink still has its file open here. The next rotation has to create the folder again before
  // it can open the new day's file.
  fs::remove_all(dir);
  clock.set(utc(2025, 3, 2, 1));
  (*sink)->write(record("into a new folder"));
  EXPECT_EQ(lines_of(dir / "vorlan.2025-03-02.log").size(), 1u);
}

TEST(DailyFile, FilesCanBeHandedToTheUserTheyBelongTo) {
  // Giving a file to another user needs root, so the test is skipped elsewhere.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  test::TempDir tmp;
  ManualClock clock;
  clock.set(utc(2025, 3, 1, 23));
  auto sink = DailyFileSink::open(tmp.path(), {.clock = clock.clock(), .owner = std::pair<uid_t, gid_t>{1234, 1235}});
  ASSERT_TRUE(sink);
  clock.set(utc(2025, 3, 2, 1));
  (*sink)->write(record("rotated"));
  // Both the file made by open() and the one made by rotation must get the owner. The user and
  // group ids differ so that a swap of the two would show.
  for (const char* name : {"vorlan.2025-03-01.log", "vorlan.2025-03-02.log"}) {
    struct stat st {};
    ASSERT_EQ(::stat((tmp.path() / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u) << name;
    EXPECT_EQ(st.st_gid, 1235u) << name;
  }
}

TEST(DailyFile, ThreadsCrossingMidnightLoseAndSplitNoLine) {
  test::TempDir tmp;
  ManualClock clock;
  clock.set(utc(2025, 3, 1, 23, 59, 59));
  auto opened = DailyFileSink::open(tmp.path(), {.clock = clock.clock()});
  ASSERT_TRUE(opened);
  auto sink = *opened;
  constexpr int kThreads = 6, kLines = 400;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      for (int i = 0; i < kLines; ++i) {
        if (t == 0 && i == kLines / 2) clock.set(utc(2025, 3, 2));
        sink->write(Record{system_clock::now(), Level::Info, "t", fmt::format("thread {} line {} {}", t, i, std::string(200, 'x')), {}});
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> seen;
  std::size_t total = 0;
  for (const char* name : {"vorlan.2025-03-01.log", "vorlan.2025-03-02.log"}) {
    for (const auto& l : lines_of(tmp.path() / name)) {
      ++total;
      auto at = l.find("thread ");
      ASSERT_NE(at, std::string::npos) << l;
      EXPECT_TRUE(l.ends_with(std::string(200, 'x'))) << l;
      seen.insert(l.substr(at, l.size() - at - 201));
    }
  }
  EXPECT_EQ(total, std::size_t{kThreads * kLines});
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kLines});
  EXPECT_FALSE(lines_of(tmp.path() / "vorlan.2025-03-02.log").empty());
}

// A day's file stops growing at its cap with one line that says so, also when threads write at
// once and when a second start that day finds it full; the next day's file starts afresh.
TEST(DailyFile, ADaysFileStopsAtItsCapWithOneLineThatSaysSo) {
  test::TempDir tmp;
  ManualClock clock;
  clock.set(utc(2025, 3, 1, 12));
  constexpr std::uint64_t kCap = 64 * 1024;
  const std::string notice = "log file size cap reached, further lines of the day are dropped cap_bytes=65536";
  const fs::path day1 = tmp.path() / "vorlan.2025-03-01.log";
  {
    auto sink = DailyFileSink::open(tmp.path(), {.clock = clock.clock(), .max_file_bytes = kCap});
    ASSERT_TRUE(sink);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        // 8000 lines with more than 40 bytes each come to over 320,000 bytes, far beyond the
        // 65,536 of the cap, so the threads are sure to reach it.
        for (int i = 0; i < 2000; ++i) (*sink)->write(record(fmt::format("thread {} line {} {}", t, i, std::string(40, 'x'))));
      });
    for (auto& t : threads) t.join();
  }
  auto lines = lines_of(day1);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with(" WARN " + notice)) << lines.back();
  std::size_t notices = 0, size = 0;
  for (const auto& l : lines) {
    notices += l.find("size cap reached") != std::string::npos;
    size += l.size() + 1;
    EXPECT_TRUE(l.find(" INFO thread ") != std::string::npos || l.find(notice) != std::string::npos) << l;
  }
  EXPECT_EQ(notices, 1u);
  // The notice itself may go past the cap, so it is taken off, newline included, before the
  // comparison.
  EXPECT_LE(size - (lines.back().size() + 1), kCap);
  EXPECT_GT(size, kCap - 200) << "stopped well before the cap";

  {
    // A second start that day: the file is full; one more notice, nothing else.
    auto sink = DailyFileSink::open(tmp.path(), {.clock = clock.clock(), .max_file_bytes = kCap});
    ASSERT_TRUE(sink);
    (*sink)->write(record("second start"));
    (*sink)->write(record("more"));
    clock.set(utc(2025, 3, 2, 0, 0, 1));
    (*sink)->write(record("next day"));
  }
  auto again = lines_of(day1);
  // Of the two records written after the second start, the first brings a notice in its place and
  // the second adds nothing. The cap thus covers the bytes already in the file, not just those of
  // the current run.
  ASSERT_EQ(again.size(), lines.size() + 1);
  EXPECT_TRUE(again.back().ends_with(notice));
  auto day2 = lines_of(tmp.path() / "vorlan.2025-03-02.log");
  ASSERT_EQ(day2.size(), 1u);
  EXPECT_TRUE(day2[0].ends_with(" INFO next day"));
}

}  // namespace
}  // namespace vorlan::platform::log
