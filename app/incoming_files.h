#pragma once
// Files a host sends to this program's viewer, written to disk as they arrive: the page takes
// the host's offer and hands every chunk over, and the file grows in a hidden partial file in
// the user's download folder; only once its size and SHA-256 match is it renamed to its final
// name, and only then does the page answer the host `done`.
//
// Safety model (the same rules as every download of the program, platform/paths):
// - the offered name is made safe (last part only, control and format characters removed, cut
//   to the file system's limit by bytes) before anything is written; the partial file and the
//   final name are both created new, never over an existing file or through a link;
// - at most kMaxActive transfers are open at once; a transfer no write touched for kIdle is
//   dropped (with its partial file) when room is needed;
// - nothing is written past the offered size or at any offset but the next byte;
// - a transfer that is aborted, fails its checks, is left idle or outlives the store leaves no
//   partial file behind.
//
// Threads: IncomingFiles may be used from any thread (one lock for the table, held only for a
// look-up; each transfer's own lock is held over its file work, never across a wait). The
// commands run on the runtime and do their file work on the blocking pool.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "app/commands.h"
#include "app/file_messages.h"
#include "platform/runtime/error.h"
#include "platform/runtime/runtime.h"

namespace vorlan {

class IncomingFiles {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxActive = 3;
  static constexpr std::chrono::seconds kIdle{60};
  static constexpr std::uint64_t kMaxSize = 1073741824;  // 1 GiB, the largest file a host sends

  // `folder` gives the folder files are saved into (the user's download folder by default);
  // `now` the clock of the idle rule.
  explicit IncomingFiles(std::function<Result<std::filesystem::path>()> folder = {},
                         std::function<Clock::time_point()> now = Clock::now);
  // Removes the partial files of every transfer still open.
  ~IncomingFiles();
  IncomingFiles(const IncomingFiles&) = delete;
  IncomingFiles& operator=(const IncomingFiles&) = delete;

  // Opens a transfer: `id` is its UUID text, `offered` the name the host gave. Returns the
  // safe name the file will be saved under (a number may be added at the end if it is taken).
  // Errors: "invalid transfer_id", "transfer already open", "file too large: {} > {} bytes",
  // "too many transfers", or why the partial file could not be made.
  Result<std::string> begin(std::string_view id, std::string_view offered, std::uint64_t size);
  // One FileChunk frame (id, offset, payload) or several chunks' payloads joined behind one
  // header. Errors: "unknown transfer", "offset mismatch: got {}, expected {}", "past the
  // offered size", or the write's error (the transfer is then dropped).
  platform::Status write(std::span<const std::uint8_t> frame);
  // Checks size and digest and renames the file to a free form of its safe name; returns the
  // final path. Every failure drops the transfer and its partial file. Errors: "unknown
  // transfer", "size mismatch: got {}, expected {}", "SHA256 mismatch", or the file's error.
  Result<std::filesystem::path> finish(std::string_view id, std::string_view sha256_hex);
  // Drops the transfer and its partial file; an unknown id is no error.
  void abort(std::string_view id);

  std::size_t active() const;

 private:
  struct Transfer;
  std::shared_ptr<Transfer> take(const TransferId& id);
  std::shared_ptr<Transfer> find(const TransferId& id);
  static void discard(Transfer& t);

  std::function<Result<std::filesystem::path>()> folder_;
  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::map<TransferId, std::shared_ptr<Transfer>> open_;
};

// The program's one store.
IncomingFiles& incoming_files();

// `incoming_file_begin` {transferId, filename, size}: {"name": the safe name}.
platform::runtime::Task<CommandResult> incoming_file_begin_command(CommandEnv env, CommandArgs args);
// `incoming_file_write` with a bytes payload (a FileChunk frame): null.
platform::runtime::Task<CommandResult> incoming_file_write_command(CommandEnv env, CommandArgs args);
// `incoming_file_finish` {transferId, sha256}: {"name": the final file name}, once the file is
// whole on disk under that name.
platform::runtime::Task<CommandResult> incoming_file_finish_command(CommandEnv env, CommandArgs args);
// `incoming_file_abort` {transferId}: null.
platform::runtime::Task<CommandResult> incoming_file_abort_command(CommandEnv env, CommandArgs args);

}  // namespace vorlan
