// The daily log files: one file per UTC date, pruned by creation time.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "platform/log/log.h"

namespace vorlan::platform::log {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

std::int64_t next_midnight(system_clock::time_point now) {
  using namespace std::chrono;
  auto day = floor<days>(now);
  return duration_cast<seconds>((day + days(1)).time_since_epoch()).count();
}

std::int64_t seconds_of(system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

void report_to_stderr(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Opens `path` for appending, creating it (and its folder, should that have vanished).
std::expected<int, std::error_code> open_append(const fs::path& path,
                                                const std::optional<std::pair<uid_t, gid_t>>& owner) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      if (owner && ::fchown(fd, owner->first, owner->second) != 0) {
        // The file stays root's; logging goes on.
      }
      return fd;
    }
    std::error_code ec(errno, std::generic_category());
    if (errno != ENOENT || attempt > 0) return std::unexpected(ec);
    std::error_code mk;
    fs::create_directories(path.parent_path(), mk);
    if (mk) return std::unexpected(mk);
  }
  return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

std::uint64_t size_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The creation (birth) time where the file system keeps one, else the modification time.
std::optional<std::pair<std::int64_t, std::uint32_t>> created_at(const fs::path& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &stx) != 0) return std::nullopt;
  if (stx.stx_mask & STATX_BTIME) return std::pair{static_cast<std::int64_t>(stx.stx_btime.tv_sec), stx.stx_btime.tv_nsec};
  return std::pair{static_cast<std::int64_t>(stx.stx_mtime.tv_sec), stx.stx_mtime.tv_nsec};
}

}  // namespace

struct DailyFileSink::State {
  fs::path dir;
  Options options;
  std::shared_mutex mu;  // shared by writers, exclusive for the swap of a rotation
  int fd = -1;
  fs::path current;
  std::atomic<std::int64_t> next_rotation{0};  // seconds since the epoch
  std::atomic<std::uint64_t> bytes{0};        // in the current file, with the lines being written
  std::atomic<bool> capped{false};             // the current file has reached the cap
  std::uint64_t generation = 0;                // files opened so far, under `mu`

  ~State() {
    if (fd >= 0) ::close(fd);
  }
  void report(std::string_view text) const { options.report(text); }
};

std::string DailyFileSink::file_name(std::string_view prefix, std::string_view suffix, system_clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{}.{:04}-{:02}-{:02}.{}", prefix, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, suffix);
}

void DailyFileSink::prune(const fs::path& dir, const Options& options) {
  auto report = options.report ? options.report : report_to_stderr;
  struct Entry {
    fs::path path;
    std::pair<std::int64_t, std::uint32_t> created;
  };
  std::vector<Entry> files;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return;  // a folder not made yet holds nothing old
  if (ec) {
    report(fmt::format("Error reading the log directory/files: {}", ec.message()));
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
    std::string name = it->path().filename().string();
    if (!valid_utf8(name) || !name.starts_with(options.prefix) || !name.ends_with(options.suffix)) continue;
    auto created = created_at(it->path());
    if (!created) continue;
    files.push_back({it->path(), *created});
  }
  if (ec) {
    report(fmt::format("Error reading the log directory/files: {}", ec.message()));
    return;
  }
  if (options.max_files == 0 || files.size() < options.max_files) return;
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) { return a.created < b.created; });
  const std::size_t remove = files.size() - (options.max_files - 1);
  for (std::size_t i = 0; i < remove; ++i) {
    std::error_code rm;
    fs::remove(files[i].path, rm);
    if (rm) report(fmt::format("Failed to remove old log file {}: {}", files[i].path.string(), rm.message()));
  }
}

Result<std::shared_ptr<DailyFileSink>> DailyFileSink::open(fs::path dir, Options options) {
  if (!options.clock) options.clock = [] { return system_clock::now(); };
  if (!options.report) options.report = report_to_stderr;
  auto s = std::make_shared<State>();
  s->dir = std::move(dir);
  s->options = std::move(options);
  const auto now = s->options.clock();
  prune(s->dir, s->options);
  s->current = s->dir / file_name(s->options.prefix, s->options.suffix, now);
  auto fd = open_append(s->current, s->options.owner);
  if (!fd) return fail(fd.error().message());
  s->fd = *fd;
  s->bytes.store(size_of(*fd));
  s->next_rotation.store(next_midnight(now));
  return std::shared_ptr<DailyFileSink>(new DailyFileSink(std::move(s)));
}

DailyFileSink::~DailyFileSink() = default;

fs::path DailyFileSink::current_path() const {
  std::shared_lock lk(s_->mu);
  return s_->current;
}

void DailyFileSink::write(const Record& r) {
  auto& s = *s_;
  const std::string line = format_event_line(r, false);
  const auto now = s.options.clock();
  std::int64_t due = s.next_rotation.load();
  if (seconds_of(now) >= due && s.next_rotation.compare_exchange_strong(due, next_midnight(now))) {
    // This thread rotates; the others keep writing to the old file until the swap.
    prune(s.dir, s.options);
    auto path = s.dir / file_name(s.options.prefix, s.options.suffix, now);
    auto fd = open_append(path, s.options.owner);
    if (!fd) {
      s.report(fmt::format("Couldn't create writer for logs: {}", fd.error().message()));
    } else {
      std::unique_lock lk(s.mu);
      if (s.fd >= 0) ::close(s.fd);
      s.fd = *fd;
      s.current = std::move(path);
      s.bytes.store(size_of(*fd));
      s.capped.store(false);
      ++s.generation;
    }
  }
  std::shared_lock lk(s.mu);
  if (s.fd < 0) return;
  const std::uint64_t cap = s.options.max_file_bytes;
  // Room is taken under the shared lock, before the write: once a line finds none, every later
  // one finds none either (until the next day's file).
  if (cap != 0 && s.bytes.fetch_add(line.size()) + line.size() > cap) {
    if (s.capped.exchange(true)) return;
    // The notice goes last: the exclusive lock waits for the lines that found room to be written.
    const std::uint64_t generation = s.generation;
    lk.unlock();
    std::unique_lock ex(s.mu);
    if (s.generation != generation || s.fd < 0) return;  // a new day's file meanwhile
    Record notice{now, Level::Warn, std::string(r.target), "log file size cap reached, further lines of the day are dropped",
                  {{"cap_bytes", cap}}};
    const std::string text = format_event_line(notice, false);
    [[maybe_unused]] auto n = ::write(s.fd, text.data(), text.size());
    return;
  }
  // One write; a short or failed write loses (the rest of) the line.
  [[maybe_unused]] auto n = ::write(s.fd, line.data(), line.size());
}

}  // namespace vorlan::platform::log
