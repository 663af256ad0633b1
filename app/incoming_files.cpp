/*
 * Keeps a table of files being received, keyed by transfer id, and offers it to the page as four
 * commands. begin reserves a table slot and creates the partial file, write looks the transfer up
 * and appends, and finish or abort takes it out of the table before touching the file. The table's
 * lock may be taken while a transfer's lock is held, but not the other way round, or two threads
 * could deadlock. A thread may still hold a transfer that another has just dropped, so its
 * descriptor is checked again under the transfer's lock.
 */
#include "app/incoming_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/files.h"
#include "app/files_send.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/paths/download_names.h"
#include "platform/paths/paths.h"
#include "platform/runtime/utf8.h"

namespace vorlan {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace rt = platform::runtime;
namespace paths = platform::paths;
using platform::fail;
using platform::Status;

inline constexpr platform::log::Target kLog{"vorlan::incoming_files"};

// The partial file's name: hidden, marked, and short enough to take a number.
std::string partial_name(std::string_view safe) {
  // The 32 bytes held back cover the leading dot and ".part", 6 bytes together, and leave 26 for a
  // number.
  return fmt::format(".{}.part", platform::utf8::truncate(safe, paths::kMaxSavedNameBytes - 32));
}

// A single write may accept only part of the data, so the span is advanced until it is empty: of
// 65536 bytes with 40960 accepted, 24576 go into the next call. After an error some bytes may
// already be in the file, so the caller cannot simply repeat the chunk.
Status write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write failed: {}", std::strerror(errno));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// Held by shared_ptr so that a thread that found it can finish its work after another has removed
// it from the table.
struct IncomingFiles::Transfer {
  std::mutex mu;  // held over this transfer's file work
  TransferId id;
  std::string name;  // the safe name
  fs::path folder;
  fs::path partial;
  // -1 until the partial file exists and again once it is closed; write and finish treat -1 as an
  // unknown transfer.
  int fd = -1;
  std::uint64_t size = 0;
  // Both the bytes stored so far and the only offset the next chunk may have. It does not exceed
  // `size`.
  std::uint64_t written = 0;
  Sha256 hash;
  // The time of begin or of the last successful write; a refused chunk does not renew it.
  Clock::time_point last;
};

IncomingFiles::IncomingFiles(std::function<Result<fs::path>()> folder, std::function<Clock::time_point()> now)
    : folder_(folder ? std::move(folder) : std::function<Result<fs::path>()>(paths::downloads_dir)), now_(std::move(now)) {}

// The table is emptied under its lock, and the files are then removed without it, which keeps to
// the lock order.
IncomingFiles::~IncomingFiles() {
  std::map<TransferId, std::shared_ptr<Transfer>> left;
  {
    std::lock_guard lk(mu_);
    left.swap(open_);
  }
  for (auto& [id, t] : left) {
    std::lock_guard lk(t->mu);
    discard(*t);
  }
}

// The caller holds t.mu. Calling it again is harmless, since the descriptor and the path are both
// reset. An empty path means there is nothing to delete, which is how a file that was already
// renamed is left alone.
void IncomingFiles::discard(Transfer& t) {
  if (t.fd >= 0) ::close(t.fd);
  t.fd = -1;
  if (!t.partial.empty()) {
    std::error_code ec;
    fs::remove(t.partial, ec);
    t.partial.clear();
  }
}

std::size_t IncomingFiles::active() const {
  std::lock_guard lk(mu_);
  return open_.size();
}

// Look-up and removal happen under one lock, so when finish and abort race for the same id only
// one of them gets the transfer.
std::shared_ptr<IncomingFiles::Transfer> IncomingFiles::take(const TransferId& id) {
  std::lock_guard lk(mu_);
  auto it = open_.find(id);
  if (it == open_.end()) return nullptr;
  auto t = std::move(it->second);
  open_.erase(it);
  return t;
}

std::shared_ptr<IncomingFiles::Transfer> IncomingFiles::find(const TransferId& id) {
  std::lock_guard lk(mu_);
  auto it = open_.find(id);
  return it == open_.end() ? nullptr : it->second;
}

// The slot is claimed in the table before the partial file is made, so that the file work runs
// without the table's lock and the limit still counts this transfer.
Result<std::string> IncomingFiles::begin(std::string_view id_text, std::string_view offered, std::uint64_t size) {
  auto id = TransferId::parse(id_text);
  if (!id) return fail("invalid transfer_id");
  if (size > kMaxSize) return fail("file too large: {} > {} bytes", size, kMaxSize);
  auto folder = folder_();
  if (!folder) return fail("no download folder: {}", folder.error().display());

  auto t = std::make_shared<Transfer>();
  t->id = *id;
  t->name = paths::safe_file_name(offered);
  t->folder = *folder;
  t->size = size;
  t->last = now_();
  std::vector<std::shared_ptr<Transfer>> idle;
  {
    std::lock_guard lk(mu_);
    // Tested before room is made, so a repeated id does not cost an idle transfer its place.
    if (open_.contains(*id)) return fail("transfer already open");
    // room is made from transfers nobody wrote to for a while
    for (auto it = open_.begin(); open_.size() >= kMaxActive && it != open_.end();) {
      // The walk follows the order of the ids, not of age, and stops once a slot is free. With
      // three open transfers last written 70, 10 and 90 seconds ago, the first is dropped, two
      // remain, and the third stays although it is idle too.
      if (t->last - it->second->last >= kIdle) {
        idle.push_back(std::move(it->second));
        it = open_.erase(it);
      } else {
        ++it;
      }
    }
    if (open_.size() >= kMaxActive) return fail("too many transfers");
    open_.emplace(*id, t);
  }
  // A write that already found one of these may be running; taking its lock waits for that write,
  // and a later one sees the closed descriptor.
  for (auto& old : idle) {
    std::lock_guard lk(old->mu);
    kLog.warn("idle incoming file dropped", {{"transfer_id", old->id.to_string()}, {"written", old->written}});
    discard(*old);
  }

  std::lock_guard lk(t->mu);
  std::error_code ec;
  fs::create_directories(t->folder, ec);
  auto file = paths::create_free_file(t->folder, partial_name(t->name));
  if (!file) {
    // Gives the slot back; otherwise a transfer without a file would count towards the limit until
    // it became idle.
    take(*id);
    return fail(std::move(file.error()));
  }
  t->partial = std::move(file->path);
  t->fd = file->fd;
  kLog.info("incoming file opened", {{"transfer_id", id->to_string()}, {"partial", t->partial.string()}, {"size", size}});
  return t->name;
}

Status IncomingFiles::write(std::span<const std::uint8_t> frame) {
  auto chunk = decode_file_chunk(frame);
  if (!chunk) return fail(std::move(chunk.error()));
  auto t = find(chunk->transfer_id);
  if (!t) return fail("unknown transfer");
  std::lock_guard lk(t->mu);
  if (t->fd < 0) return fail("unknown transfer");  // dropped meanwhile
  // After 1000 bytes only offset 1000 is accepted. A repeated or skipped chunk is refused, but the
  // transfer stays open and the right chunk can still follow.
  if (chunk->offset != t->written) return fail("offset mismatch: got {}, expected {}", chunk->offset, t->written);
  // Compares with the space left instead of adding to `written`, so the check cannot overflow.
  if (chunk->payload.size() > t->size - t->written) return fail("past the offered size");
  if (auto ok = write_all(t->fd, chunk->payload); !ok) {
    kLog.warn("incoming file write failed", {{"transfer_id", t->id.to_string()}, {"error", ok.error().display()}});
    discard(*t);
    take(t->id);
    return ok;
  }
  // Hashed only after the whole payload was written, so the digest covers the same bytes as the
  // file.
  t->hash.update(chunk->payload);
  t->written += chunk->payload.size();
  t->last = now_();
  return {};
}

Result<fs::path> IncomingFiles::finish(std::string_view id_text, std::string_view sha256_hex) {
  auto id = TransferId::parse(id_text);
  if (!id) return fail("unknown transfer");
  // Taken out first, so the id is used up whatever the outcome; a failed finish cannot be tried
  // again.
  auto t = take(*id);
  if (!t) return fail("unknown transfer");
  std::lock_guard lk(t->mu);
  if (t->fd < 0) return fail("unknown transfer");
  auto failed = [&](platform::Error e) -> Result<fs::path> {
    kLog.warn("incoming file not saved", {{"transfer_id", t->id.to_string()}, {"error", e.display()}});
    discard(*t);
    return fail(std::move(e));
  };
  if (t->written != t->size) return failed(platform::Error(fmt::format("size mismatch: got {}, expected {}", t->written, t->size)));
  auto want = decode_sha256_hex(sha256_hex);
  // Text that does not decode as a digest is reported as a mismatch too.
  if (!want || *want != t->hash.finish()) return failed(platform::Error("SHA256 mismatch"));
  // The contents are flushed before the rename, so the final name is not given to data that is
  // still only in memory.
  if (::fsync(t->fd) != 0) return failed(platform::Error(fmt::format("write failed: {}", std::strerror(errno))));
  ::close(t->fd);
  // Keeps a later discard from closing this number again, when it may already belong to another
  // open file.
  t->fd = -1;
  // The final name is reserved new (never an existing file), then the whole file takes its place.
  auto final_path = paths::reserve_free_name(t->folder, t->name);
  if (!final_path) return failed(std::move(final_path.error()));
  std::error_code ec;
  // Both names lie in the same folder, so this is a rename within one directory that replaces the
  // reserved file.
  fs::rename(t->partial, *final_path, ec);
  if (ec) {
    fs::remove(*final_path, ec);
    return failed(platform::Error(fmt::format("rename failed: {}", ec.message())));
  }
  t->partial.clear();
  kLog.info("incoming file saved", {{"transfer_id", t->id.to_string()}, {"path", final_path->string()}, {"bytes", t->size}});
  return std::move(*final_path);
}

void IncomingFiles::abort(std::string_view id_text) {
  auto id = TransferId::parse(id_text);
  if (!id) return;
  auto t = take(*id);
  if (!t) return;
  std::lock_guard lk(t->mu);
  kLog.info("incoming file dropped", {{"transfer_id", t->id.to_string()}, {"written", t->written}});
  discard(*t);
}

// Built on first use; its destructor at program exit removes the partial files still open.
IncomingFiles& incoming_files() {
  static IncomingFiles store;
  return store;
}

// ---- commands ----------------------------------------------------------------------------------

namespace {

using Outcome = std::expected<json::Json, std::string>;

// A missing pool and an exception from the job give the same fixed text, while an error the job
// returns reaches the page with its own words.
rt::Task<CommandResult> on_pool(CommandEnv env, std::function<Outcome()> job) {
  if (!env.blocking_pool) co_return std::unexpected(std::string("background task failed"));
  std::optional<Outcome> out;
  try {
    auto task = run_blocking(*env.blocking_pool, std::move(job));
    out = co_await std::move(task);
  } catch (const std::exception&) {
    out.reset();
  }
  if (!out) co_return std::unexpected(std::string("background task failed"));
  co_return std::move(*out);
}

}  // namespace

rt::Task<CommandResult> incoming_file_begin_command(CommandEnv env, CommandArgs args) {
  auto id = args.text("transferId");
  if (!id) co_return std::unexpected(id.error());
  auto name = args.text("filename");
  if (!name) co_return std::unexpected(name.error());
  auto size = args.opt_uint("size", std::numeric_limits<std::uint64_t>::max());
  if (!size) co_return std::unexpected(size.error());
  // The outer result tells of a malformed size, the inner optional of an absent one. The upper
  // limit is left to begin.
  if (!*size) co_return std::unexpected(args.invalid("size", "missing"));
  std::function<Outcome()> job = [id = *id, name = *name, size = **size]() -> Outcome {
    auto safe = incoming_files().begin(id, name, size);
    if (!safe) return std::unexpected(safe.error().display());
    json::Json out = json::Json::object();
    out["name"] = *safe;
    return out;
  };
  auto running = on_pool(std::move(env), std::move(job));
  co_return co_await std::move(running);
}

rt::Task<CommandResult> incoming_file_write_command(CommandEnv env, CommandArgs args) {
  auto* bytes = args.bytes();
  if (!bytes) co_return std::unexpected(args.invalid("bytes", "expected a bytes payload"));
  // std::function needs a copyable callable; sharing the buffer makes a copy of the job copy a
  // pointer, not the payload.
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
  std::function<Outcome()> job = [shared]() -> Outcome {
    if (auto ok = incoming_files().write(*shared); !ok) return std::unexpected(ok.error().display());
    return json::Json(nullptr);
  };
  auto running = on_pool(std::move(env), std::move(job));
  co_return co_await std::move(running);
}

rt::Task<CommandResult> incoming_file_finish_command(CommandEnv env, CommandArgs args) {
  auto id = args.text("transferId");
  if (!id) co_return std::unexpected(id.error());
  auto sha = args.text("sha256");
  if (!sha) co_return std::unexpected(sha.error());
  std::function<Outcome()> job = [id = *id, sha = *sha]() -> Outcome {
    auto saved = incoming_files().finish(id, sha);
    if (!saved) return std::unexpected(saved.error().display());
    json::Json out = json::Json::object();
    // Only the file name is returned, not the folder. It can differ from the name begin gave if
    // that one was taken.
    out["name"] = saved->filename().string();
    return out;
  };
  auto running = on_pool(std::move(env), std::move(job));
  co_return co_await std::move(running);
}

rt::Task<CommandResult> incoming_file_abort_command(CommandEnv env, CommandArgs args) {
  auto id = args.text("transferId");
  if (!id) co_return std::unexpected(id.error());
  std::function<Outcome()> job = [id = *id]() -> Outcome {
    // An unknown or malformed id also ends in null, so the page may abort a transfer that is
    // already gone.
    incoming_files().abort(id);
    return json::Json(nullptr);
  };
  auto running = on_pool(std::move(env), std::move(job));
  co_return co_await std::move(running);
}

}  // namespace vorlan
