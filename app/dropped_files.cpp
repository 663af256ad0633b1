/*
 * Lets a page read or send a local file only when that path was recently dropped on the calling
 * window. DroppedFiles keeps path, window and time under one mutex, and both commands ask it
 * through allowed() before the file is touched. Reading then runs a stat and a bounded read as two
 * jobs on the blocking pool, and the read checks its own descriptor again because the file may
 * have changed in between. Sending needs the context of a running host instead. Failures travel
 * back as text.
 */
#include "app/dropped_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "app/files_send.h"
#include "app/lib.h"

namespace vorlan {

namespace json = platform::json;
namespace rt = platform::runtime;

// ---- the record of drops ------------------------------------------------------------------------

DroppedFiles::DroppedFiles(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

void DroppedFiles::record(std::string_view window, const std::vector<std::string>& paths) {
  // Read before the lock is taken, so the supplied clock function never runs while mu_ is held.
  const Clock::time_point now = now_();
  std::lock_guard lk(mu_);
  // Expired entries are removed only here. Until the next drop they stay in the map, which is how
  // check() can still tell a path that is too old from one that was never dropped.
  forget_old_locked(now);
  for (const std::string& p : paths) {
    if (p.empty()) continue;
    drops_.insert_or_assign(p, Drop{std::string(window), now});
  }
  // Still too many: the oldest go first.
  while (drops_.size() > kMaxPaths) {
    // One linear scan for each surplus path: 4094 held and 5 new ones make 4099, so three passes
    // run. Among equal times the first path in map order goes.
    auto oldest = std::min_element(drops_.begin(), drops_.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    drops_.erase(oldest);
  }
}

platform::Status DroppedFiles::check(std::string_view window, std::string_view path) const {
  const Clock::time_point now = now_();
  std::lock_guard lk(mu_);
  // The map's std::less<> lets a string_view be looked up without building a string.
  auto it = drops_.find(path);
  // A path dropped on another window gets the same text as one never dropped, so the answer does
  // not reveal the other window's drop.
  if (it == drops_.end() || it->second.window != window) return platform::fail("path was not dropped on this window");
  if (now - it->second.at > kMaxAge) {
    return platform::fail("the drop of this path is older than {} minutes; drop the file again", kMaxAge.count());
  }
  return {};
}

// The caller holds mu_. An entry exactly kMaxAge old stays, in step with the comparison in
// check().
void DroppedFiles::forget_old_locked(Clock::time_point now) {
  std::erase_if(drops_, [&](const auto& entry) { return now - entry.second.at > kMaxAge; });
}

namespace {

platform::Status allowed(const CommandEnv& env, std::string_view path) {
  // Without a record no drop can be shown, so the path is refused.
  if (!env.dropped_files) return platform::fail("path was not dropped on this window");
  return env.dropped_files->check(env.window, path);
}

// Closes a descriptor when it goes.
struct Fd {
  // Negative means there is nothing to close, as after a failed open.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

using Bytes = std::vector<std::uint8_t>;
using ReadResult = std::expected<Bytes, std::string>;

std::string too_large(std::uint64_t size, std::uint64_t limit) {
  return fmt::format("file too large: {} bytes (max {} bytes)", size, limit);
}

// A buffer of `size` bytes. A large one asks for huge pages first: filling hundreds of
// megabytes one small page at a time costs more than reading the file itself.
Bytes fresh_buffer(std::size_t size) {
  Bytes buf;
  // reserve allocates without writing to the elements, so the advice below comes before resize
  // fills them with zeros. After that first write it would be too late to choose the page size for
  // them.
  buf.reserve(size);
  constexpr std::uintptr_t kHuge = 2 * 1024 * 1024;
  if (size >= 4 * kHuge) {
    // Only whole 2 MiB pages inside the buffer are advised, so the start rounds up and the end
    // down. An 8 MiB buffer at address 5 MiB spans 5 to 13 and gets advice for 6 to 12. The result
    // is ignored because the advice is only a hint.
    auto begin = (reinterpret_cast<std::uintptr_t>(buf.data()) + kHuge - 1) & ~(kHuge - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(buf.data()) + size) & ~(kHuge - 1);
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
  buf.resize(size);
  return buf;
}

// Opens `path` (following links) and reads at most `limit` + 1 bytes of it.
ReadResult read_bounded(const std::string& path, std::uint64_t limit) {
  Fd f;
  // Non-blocking, so a path swapped for a pipe since its check cannot hold the open.
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (f.fd < 0) return std::unexpected(fmt::format("read failed: {}", os_error_text(errno)));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(fmt::format("read failed: {}", os_error_text(errno)));
  // Tested on the open descriptor, since the path may by now lead to another file than the one
  // stat saw.
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("path is not a regular file"));

  // Room for what the file says it holds and one byte more, which shows growth past the size.
  const std::uint64_t cap = limit + 1;
  // With a limit of 100, a 40-byte file gets 41 bytes of room: the first read fills 40, the next
  // returns 0, and the buffer never has to grow.
  Bytes buf = fresh_buffer(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit) + 1));
  std::uint64_t total = 0;
  while (total < cap) {
    if (total == buf.size()) {
      // Doubles, with 64 KiB as the least step and cap as the ceiling. With a limit of 100, a full
      // 41-byte buffer grows to 101, so one byte over the limit can be seen but no more.
      std::uint64_t grown = std::min<std::uint64_t>(cap, std::max<std::uint64_t>(buf.size() * 2, 64 * 1024));
      buf.resize(static_cast<std::size_t>(grown));
    }
    // Never 0, because a full buffer has just been grown. A read that returns 0 therefore means
    // the end of the file.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size() - total, 1u << 30));
    ssize_t n = ::read(f.fd, buf.data() + total, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("read failed: {}", os_error_text(errno)));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
  }
  if (total > limit) {
    struct stat now {};
    std::uint64_t size = total;
    // Reading stopped at limit + 1, so the file's present size is asked for to give the message a
    // truer number.
    if (::fstat(f.fd, &now) == 0) size = std::max<std::uint64_t>(size, static_cast<std::uint64_t>(now.st_size));
    return std::unexpected(too_large(size, limit));
  }
  buf.resize(static_cast<std::size_t>(total));
  return buf;
}

}  // namespace

rt::Task<std::expected<Bytes, std::string>> read_dropped_file(std::string path, boost::asio::thread_pool& blocking,
                                                              std::uint64_t limit) {
  // 1. Metadata, links followed.
  using StatResult = std::expected<struct stat, int>;
  auto stat_job = [path]() -> StatResult {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
    return st;
  };
  // Empty means the job itself threw. A stat that ran and failed arrives as an errno inside the
  // value.
  std::optional<StatResult> meta;
  try {
    auto stat_task = run_blocking(blocking, std::move(stat_job));
    meta = co_await std::move(stat_task);
  } catch (const std::exception&) {
    meta.reset();
  }
  if (!meta) co_return std::unexpected(std::string("stat failed: background task failed"));
  if (!*meta) co_return std::unexpected(fmt::format("stat failed: {}", os_error_text(meta->error())));

  // 2. The limit, 3. a regular file.
  const std::uint64_t size = static_cast<std::uint64_t>((*meta)->st_size);
  // The limit itself passes. This test comes before the type test, so an oversized non-regular
  // file is reported as too large.
  if (size > limit) co_return std::unexpected(too_large(size, limit));
  if (!S_ISREG((*meta)->st_mode)) co_return std::unexpected(std::string("path is not a regular file"));

  // 4. The content, bounded whatever the file holds by now.
  auto read_job = [path, limit]() { return read_bounded(path, limit); };
  std::optional<ReadResult> read;
  try {
    auto read_task = run_blocking(blocking, std::move(read_job));
    read = co_await std::move(read_task);
  } catch (const std::exception&) {
    read.reset();
  }
  if (!read) co_return std::unexpected(std::string("read failed: background task failed"));
  co_return std::move(*read);
}

rt::Task<CommandResult> read_dropped_file_command(CommandEnv env, CommandArgs args) {
  auto path = args.text("path");
  if (!path) co_return std::unexpected(path.error());
  // Comes before any file access, so the answer for a path that was not dropped does not show
  // whether it exists.
  if (auto ok = allowed(env, *path); !ok) co_return std::unexpected(ok.error().display());
  if (!env.blocking_pool) co_return std::unexpected(std::string("stat failed: background task failed"));
  auto reading = read_dropped_file(*path, *env.blocking_pool);
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  co_return json::Json::binary(std::move(*bytes));
}

rt::Task<CommandResult> send_file_to_viewer_command(CommandEnv env, CommandArgs args) {
  auto path = args.text("path");
  if (!path) co_return std::unexpected(path.error());
  // The running host's context, kept until the answer; no lock is held while the file goes.
  std::shared_ptr<HostContext> ctx;
  if (env.state) {
    // The lock covers only the copy of the shared pointer and ends before the co_await below,
    // after which the coroutine may resume on another thread.
    std::lock_guard lk(env.state->runner_handle_mu);
    if (env.state->runner_handle) ctx = env.state->runner_handle->host_context;
  }
  // Tested before the drop record, so without a running host this is the answer for any path.
  if (!ctx) co_return std::unexpected(std::string("host çalışmıyor"));
  if (auto ok = allowed(env, *path); !ok) co_return std::unexpected(ok.error().display());
  auto sending = send_file_to_viewer(std::move(ctx), *path);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(sent.error().display());
  co_return json::Json(nullptr);
}

}  // namespace vorlan
