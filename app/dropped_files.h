#pragma once
// The file commands of the web interface (`read_dropped_file`, `send_file_to_viewer`) and the
// one record that decides which local files they may touch.
//
// Safety model
// - A page never names a file of its own choosing: the only paths these commands take are the
//   ones a real drop on one of the program's windows delivered, called from that same window,
//   within `DroppedFiles::kMaxAge` of the drop. Any other path fails with a clear text before
//   anything of the file is looked at.
// - The shell records a drop (`DroppedFiles::record`) on the main thread before the window's
//   page hears of it, so a page that reacts to "window://drag-drop" always finds its paths.
// - `read_dropped_file` reads at most `kMaxDroppedFileSize` + 1 bytes, whatever the file holds
//   by the time it is read: a file that has grown past the limit since its size was checked is
//   refused, not read without bound. All of its file access runs on the blocking pool.
//
// Threads: `DroppedFiles` may be used from any thread (one lock, held only for a look-up or an
// insert). The command bodies run as tasks on the runtime.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.h"
#include "platform/runtime/error.h"
#include "platform/runtime/runtime.h"

namespace vorlan {

inline constexpr std::uint64_t kMaxDroppedFileSize = 1073741824;  // 1 GiB, itself allowed

// Paths delivered by drops on the program's windows, each with its window and time.
class DroppedFiles {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kMaxAge{5};
  // Older drops are forgotten first once this many paths are held.
  static constexpr std::size_t kMaxPaths = 4096;

  // `now` is the clock the record and the checks read (tests move it).
  explicit DroppedFiles(std::function<Clock::time_point()> now = Clock::now);

  // A drop of `paths` on the window `window`, now. A path dropped again gets the new window
  // and time.
  void record(std::string_view window, const std::vector<std::string>& paths);

  // Ok when `path` (compared byte for byte) was dropped on `window` no longer than kMaxAge
  // ago. Errors: "path was not dropped on this window", "the drop of this path is older than
  // 5 minutes; drop the file again".
  platform::Status check(std::string_view window, std::string_view path) const;

 private:
  struct Drop {
    std::string window;
    Clock::time_point at;
  };
  void forget_old_locked(Clock::time_point now);

  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::map<std::string, Drop, std::less<>> drops_;
};

// `read_dropped_file` {path}: the file's bytes as a binary result (platform::json binary).
platform::runtime::Task<CommandResult> read_dropped_file_command(CommandEnv env, CommandArgs args);
// `send_file_to_viewer` {path}: null once the viewer has confirmed the whole file.
platform::runtime::Task<CommandResult> send_file_to_viewer_command(CommandEnv env, CommandArgs args);

// The reading part of `read_dropped_file`, for a path already allowed: metadata, the limit and
// the bounded read, each on `blocking`. The failure texts are the command's.
platform::runtime::Task<std::expected<std::vector<std::uint8_t>, std::string>> read_dropped_file(
    std::string path, boost::asio::thread_pool& blocking, std::uint64_t limit = kMaxDroppedFileSize);

}  // namespace vorlan
