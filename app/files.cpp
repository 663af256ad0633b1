/*
 * Takes offered files from a peer, writes them into one folder and keeps them only if size and
 * SHA-256 match the offer. Each session runs a loop that handles one event at a time: an offer is
 * checked, given a place in the shared table and two files on disk, chunks then append in strict
 * order, and a completion verifies and renames. The table, under the receiver's mutex, is what
 * sessions share; it limits parallel transfers and tells an offer how much disk space is already
 * promised. File creation, writes and renames run on a blocking pool. A transfer that fails, or is
 * left when the loop ends, loses both its files.
 */
#include "app/files.h"

#include <sys/statvfs.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "app/webrtc_peer.h"
#include "platform/log/log.h"
#include "platform/runtime/utf8.h"

namespace vorlan {

namespace rt = platform::runtime;
namespace fs = std::filesystem;
using platform::Error;
using platform::fail;

namespace {

inline constexpr platform::log::Target kLog{"vorlan_app_lib::files"};

// Both the most that BufferedWriter holds back and the size from which data goes to the file
// directly.
constexpr std::size_t kWriteBuffer = 8192;
// Counted in bytes, not characters: 128 letters of two bytes each make 256 and are over the limit.
constexpr std::size_t kMaxNameBytes = 255;
// The last number tried before clash_candidate turns to a random suffix; create_incoming ends its
// search one step later, at 10000.
constexpr int kMaxClashNumber = 9999;

// --- the download folder ---

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> home_folder() {
  // An empty HOME counts as unset, so the user database is asked instead.
  if (auto h = env_text("HOME"); h && !h->empty()) return fs::path(*h);
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. The
  // strings of pw live in buf, hence pw_dir is copied into a path before buf goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

// The XDG_DOWNLOAD_DIR line of user-dirs.dirs: "$HOME/..." or an absolute path, in quotes.
std::optional<fs::path> download_dir_from_user_dirs(const fs::path& config, const fs::path& home) {
  std::ifstream in(config / "user-dirs.dirs");
  if (!in) return std::nullopt;
  std::string line;
  // The line count bounds the work on a file that could be arbitrarily long.
  for (int lines = 0; lines < 1000 && std::getline(in, line); ++lines) {
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
    std::string_view l = platform::utf8::trim(line);
    if (!l.starts_with(kKey)) continue;
    l.remove_prefix(kKey.size());
    // The first line with the key decides: if its value is not in quotes, the search ends here and
    // the caller falls back to its default folder.
    if (l.size() < 2 || l.front() != '"' || l.back() != '"') return std::nullopt;
    l = l.substr(1, l.size() - 2);
    std::string value;
    // With a home of /home/u, "$HOME/Indir" becomes /home/u/Indir: the five characters of $HOME
    // are cut and the rest is appended.
    if (l.starts_with("$HOME")) {
      value = home.string();
      value += l.substr(5);
    } else {
      value = l;
    }
    fs::path p(value);
    // A relative value has no defined base here, so it is treated as no setting at all.
    if (p.is_absolute()) return p;
    return std::nullopt;
  }
  return std::nullopt;
}

// --- file names ---

constexpr std::string_view kReserved[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                          "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                          "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

// Gives 0 to 15, or -1 for any other character, which lets the caller test the sign before it
// combines two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The n-th candidate of the clash rule: the name itself, then stem_n.ext (or name_n without an
// extension) for n = 1..9999, then the name with 32 random hex digits.
std::string clash_candidate(const std::string& name, int n) {
  if (n == 0) return name;
  const std::string suffix =
      n > kMaxClashNumber ? fmt::format("_{}", TransferId::random_v4().simple()) : fmt::format("_{}", n);
  std::string_view stem = name;
  std::string_view ext;
  // The split is at the last dot, so "a.tar.gz" with n = 2 gives "a.tar_2.gz", and ".profile" with
  // n = 1 gives "_1.profile" because its stem is empty. The random form keeps ext empty and goes
  // after the whole name.
  if (n <= kMaxClashNumber) {
    if (auto dot = name.rfind('.'); dot != std::string::npos) {
      stem = std::string_view(name).substr(0, dot);
      ext = std::string_view(name).substr(dot);
    }
  }
  // A long name gives up the end of its stem, so the numbered name still fits the file
  // system's limit; a long "extension" is numbered at its end instead.
  if (stem.size() + suffix.size() + ext.size() > kMaxNameBytes) {
    // Reached when suffix and extension alone leave no byte for a stem. Treating the whole name as
    // stem also keeps the subtraction below from wrapping.
    if (suffix.size() + ext.size() >= kMaxNameBytes) {
      stem = name;
      ext = {};
    }
    // A 251-byte stem with ".txt" and suffix "_1" would need 257 bytes, so the stem is cut to at
    // most 255 - 2 - 4 = 249.
    stem = platform::utf8::truncate(stem, kMaxNameBytes - suffix.size() - ext.size());
  }
  return fmt::format("{}{}{}", stem, suffix, ext);
}

// --- writing ---

int write_all(int fd, const std::uint8_t* p, std::size_t n) {
  // write may take only part of the data or be interrupted by a signal, so the loop goes on from
  // where it stopped. The result is 0 or an errno value; with n = 0 the descriptor is not touched.
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

// A new file behind a small write buffer.
class BufferedWriter {
 public:
  BufferedWriter() = default;
  explicit BufferedWriter(int fd) : fd_(fd) { buf_.reserve(kWriteBuffer); }
  // The source is left with -1, so its destructor does not close the descriptor that now belongs
  // to this object.
  BufferedWriter(BufferedWriter&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}
  BufferedWriter& operator=(BufferedWriter&& o) noexcept {
    // The file held so far is closed before the new one is taken over; without the self check that
    // would close the very file being assigned.
    if (this != &o) {
      (void)close();
      fd_ = std::exchange(o.fd_, -1);
      buf_ = std::move(o.buf_);
    }
    return *this;
  }
  // Closing does not flush: bytes still in the buffer are dropped. A file that is to be kept needs
  // flush() and then close(), as handle_complete does.
  ~BufferedWriter() { (void)close(); }

  // 0 or the errno of the failed write.
  int write(std::span<const std::uint8_t> data) {
    // Buffered bytes must reach the file before newer ones. With 5000 bytes held and 4000
    // arriving, 9000 exceeds 8192, so the 5000 are written first and the 4000 are then buffered.
    if (buf_.size() + data.size() > kWriteBuffer) {
      if (int e = flush()) return e;
    }
    // The buffer is empty at this point: had it held even one byte, the test above would have
    // flushed it. Writing directly therefore keeps the order.
    if (data.size() >= kWriteBuffer) return write_all(fd_, data.data(), data.size());
    buf_.insert(buf_.end(), data.begin(), data.end());
    return 0;
  }
  int flush() {
    int e = write_all(fd_, buf_.data(), buf_.size());
    // Cleared after a failed write too, so the content is then incomplete; both callers answer an
    // error by deleting the transfer's files.
    buf_.clear();
    return e;
  }
  // Closes the file; a delayed write error shows here.
  int close() {
    if (fd_ < 0) return 0;
    // The descriptor is forgotten before the result is known, so a second call does nothing and
    // returns 0, and a failed close is not repeated on a number that may have been reused.
    int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
  std::vector<std::uint8_t> buf_;
};

void remove_quietly(const fs::path& p) {
  if (!p.empty()) (void)::unlink(p.c_str());
}

// Starts at 1 because 0 is the default owner of a transfer and must match no session. Atomic,
// since sessions may start on different threads.
std::atomic<std::uint64_t> g_next_owner{1};

}  // namespace

// One accepted, unfinished incoming transfer.
struct FileReceiver::IncomingTransfer {
  TransferId transfer_id;
  std::string filename;
  fs::path path;       // the final name, held by an empty file until the content is verified
  fs::path part_path;  // the hidden file the content is written to
  // The size the offer announced. It is set before the transfer enters the table, because offers
  // of other sessions read it there.
  std::uint64_t size = 0;
  Sha256::Digest sha256{};
  std::uint64_t received = 0;  // changed only by its own task, under the receiver's lock
  BufferedWriter writer;
  // Fed with the same bytes in the same order as the writer, so the finished file need not be read
  // back for its digest.
  Sha256 hasher;
  std::chrono::steady_clock::time_point started;
  std::uint64_t owner = 0;  // the session task that accepted it
  bool opened = false;      // false while its files are being created

  // Closes and deletes both files (errors ignored).
  void discard() {
    (void)writer.close();
    // Until the files are open both paths are unset and there is nothing to delete.
    if (!opened) return;
    remove_quietly(part_path);
    remove_quietly(path);
  }
};

namespace {

// With err at 0 both paths are set and fd is open; whoever receives the value must take over fd,
// or it stays open.
struct Created {
  int err = 0;
  fs::path path;       // the final name (or, on failure, the name that failed)
  fs::path part_path;
  int fd = -1;
};

// What an accepted file must leave free on its disk.
constexpr std::uint64_t kFreeSpaceMargin = std::uint64_t{64} << 20;

// 0 when the folder's disk has room for a file of `size` bytes, the `promised` bytes that
// accepted transfers have still to write, and the margin besides; else the error the offer is
// refused with (ENOSPC, or what statvfs reported).
int room_for(const fs::path& dir, std::uint64_t size, std::uint64_t promised) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return errno;
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize. The product is taken
  // in 128 bits, as it could pass 64.
  const unsigned __int128 avail = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
  // Widening the first operand carries the whole sum in 128 bits, so a huge announced size cannot
  // wrap to a small one. An offer of 100 MiB with 50 MiB promised needs 100 + 50 + 64 = 214 MiB;
  // exactly that much free is enough.
  if (static_cast<unsigned __int128>(size) + promised + kFreeSpaceMargin > avail) return ENOSPC;
  return 0;
}

// Reserves the first free name of the clash rule with an empty file and creates the hidden
// part file beside it. Both are created new: O_EXCL never opens an existing file or follows a
// link planted under the name.
Created create_incoming(const fs::path& dir, const std::string& filename) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  Created out;
  // Opening with O_EXCL is both the test for a free name and its reservation, so two transfers
  // offered the same name cannot both get it. Only EEXIST moves on to the next candidate; other
  // errors end the search.
  for (int n = 0;; ++n) {
    fs::path candidate = dir / clash_candidate(filename, n);
    int fd = ::open(candidate.c_str(), kFlags, 0666);
    if (fd >= 0) {
      ::close(fd);
      out.path = std::move(candidate);
      break;
    }
    if (errno != EEXIST || n > kMaxClashNumber) {
      out.err = errno;
      out.path = std::move(candidate);
      return out;
    }
  }
  // The part name is random, so a clash is hardly expected; after four tries, or at once on an
  // error other than EEXIST, the creation fails.
  for (int attempt = 0;; ++attempt) {
    fs::path part = dir / fmt::format(".{}.part", TransferId::random_v4().simple());
    int fd = ::open(part.c_str(), kFlags, 0666);
    if (fd >= 0) {
      out.part_path = std::move(part);
      out.fd = fd;
      return out;
    }
    if (errno != EEXIST || attempt >= 3) {
      // Saved before the unlink below, which may change errno. The reserved name is removed so
      // that a refused offer leaves no empty file.
      out.err = errno;
      remove_quietly(out.path);
      out.path = std::move(part);
      return out;
    }
  }
}

}  // namespace

Result<fs::path> user_downloads_dir() {
  // A relative value is ignored, here and for XDG_CONFIG_HOME below, and the next source is tried.
  if (auto v = env_text("XDG_DOWNLOAD_DIR"); v && fs::path(*v).is_absolute()) return fs::path(*v);
  auto home = home_folder();
  if (!home) return fail("Downloads klasörü bulunamadı");
  fs::path config = *home / ".config";
  if (auto c = env_text("XDG_CONFIG_HOME"); c && fs::path(*c).is_absolute()) config = *c;
  if (auto d = download_dir_from_user_dirs(config, *home)) return *d;
  return *home / "Downloads";
}

Status validate_filename(std::string_view name) {
  if (name.empty()) return fail("boş");
  if (name.size() > kMaxNameBytes) return fail("255 karakterden uzun");
  // Refused anywhere in the name, not only as a path step, so "a..b" fails as well.
  if (name.find("..") != std::string_view::npos) return fail("'..' içeriyor");
  // The explicit length of 4 brings the zero byte into the set; without it the text would end
  // before that byte.
  if (name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos)
    return fail("path separator içeriyor");
  // The loop has no step of its own: decode moves pos past the character it read.
  for (std::size_t pos = 0; pos < name.size();) {
    auto c = platform::utf8::decode(name, pos);
    if (!c) return fail("UTF-8 değil");
    if (*c <= 0x1F || (*c >= 0x7F && *c <= 0x9F)) return fail("kontrol karakter içeriyor");
  }
  // Only the part before the first dot is compared, in upper case, so "con.tar.gz" is refused as
  // CON while "console.txt" passes.
  std::string head(name.substr(0, name.find('.')));
  for (auto& ch : head)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  for (auto r : kReserved)
    if (head == r) return fail("Windows reserved isim");
  return {};
}

Result<Sha256::Digest> decode_sha256_hex(std::string_view text) {
  if (text.size() != 64) return fail("64 hex karakter olmalı, {} geldi", text.size());
  Sha256::Digest d{};
  for (std::size_t i = 0; i < 32; ++i) {
    std::string_view group = text.substr(2 * i, 2);
    // A pair can cut a multi-byte character in half, and the raw bytes would then make the error
    // text invalid UTF-8; such pairs are shown in replaced form.
    if (!platform::utf8::is_valid(group)) return fail("geçersiz hex: {}", platform::utf8::lossy(group));
    int hi = hex_value(group[0]), lo = hex_value(group[1]);
    if (hi < 0 || lo < 0) return fail("geçersiz hex: {}", group);
    // The pair "a3" gives 10 * 16 + 3 = 163.
    d[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return d;
}

// --- FileReceiver ---

FileReceiver::FileReceiver(fs::path dir, bool auto_accept) : incoming_dir_(std::move(dir)), auto_accept_(auto_accept) {}

FileReceiver::~FileReceiver() = default;

Result<std::shared_ptr<FileReceiver>> FileReceiver::create() {
  fs::path dir;
  // A value that is not valid UTF-8 is passed over in favour of the download folder.
  if (auto v = env_text("VORLAN_INCOMING_DIR"); v && platform::utf8::is_valid(*v)) {
    dir = *v;
  } else {
    auto downloads = user_downloads_dir();
    if (!downloads) return fail(std::move(downloads.error()));
    dir = *downloads / "vorlan";
  }
  bool auto_accept = true;
  if (auto v = env_text("VORLAN_FILE_AUTO_ACCEPT")) {
    std::string lower = *v;
    for (auto& ch : lower)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    // Other values, such as "no" or an empty text, leave acceptance on.
    if (lower == "0" || lower == "false") auto_accept = false;
  }
  return create(std::move(dir), auto_accept);
}

Result<std::shared_ptr<FileReceiver>> FileReceiver::create(fs::path incoming_dir, bool auto_accept) {
  if (!incoming_dir.empty()) {
    std::error_code ec;
    fs::create_directories(incoming_dir, ec);
    if (ec)
      return fail(Error(os_error_text(ec.value()))
                      .context(fmt::format("klasör oluşturulamadı: {}", debug_path(incoming_dir))));
  }
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<FileReceiver> r(new FileReceiver(std::move(incoming_dir), auto_accept));
  kLog.info("[vorlan-files] FileReceiver hazır", {{"incoming_dir", r->incoming_dir_.string()},
                                                 {"auto_accept", auto_accept},
                                                 {"max_parallel", kMaxParallel}});
  return r;
}

std::size_t FileReceiver::active_count() const {
  // The count includes offers that hold a place while their files are still being created.
  std::lock_guard lk(mu_);
  return active_transfers_.size();
}

// The state of one session's file task.
class FileReceiver::Session {
 public:
  Session(std::shared_ptr<FileReceiver> receiver, std::shared_ptr<PendingTransfers> pending,
          boost::asio::thread_pool& blocking)
      : r_(std::move(receiver)), pending_(std::move(pending)), blocking_(blocking), owner_(g_next_owner++) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A task that is abandoned still leaves nothing behind.
  ~Session() {
    // A destructor cannot await, so the files are deleted on the current thread. After finish()
    // the table holds nothing of this session and the loop is empty.
    for (auto& t : take_all_owned()) drop_unfinished(*t);
  }

  // Awaitables are made in named locals before they are awaited (GCC 12 mishandles
  // temporaries with destructors inside a co_await expression).
  Task<std::optional<FileControlMessage>> handle(FileEvent& ev) {
    if (auto* c = std::get_if<FileEvent::Control>(&ev.value)) {
      auto task = handle_control(std::move(c->message));
      co_return co_await std::move(task);
    }
    auto task = handle_chunk(std::get<FileEvent::Chunk>(ev.value).bytes);
    co_return co_await std::move(task);
  }

  // Removes the transfers this session left unfinished and deletes their files.
  Task<void> finish() {
    // The entries leave the table first, which frees their places at once; the slower deletion
    // then runs on the pool, with the job's copy of the list keeping the transfers alive.
    auto left = take_all_owned();
    if (left.empty()) co_return;
    auto job = [left]() {
      for (auto& t : left) drop_unfinished(*t);
    };
    auto job_task = run_blocking(blocking_, std::move(job));
    co_await std::move(job_task);
  }

 private:
  using Transfer = FileReceiver::IncomingTransfer;
  using Msg = FileControlMessage;

  static void drop_unfinished(Transfer& t) {
    kLog.warn("[vorlan-files] oturum bitti, yarım transfer silindi",
              {{"transfer_id", t.transfer_id.to_string()},
               {"path", t.path.string()},
               {"received", t.received},
               {"size", t.size}});
    t.discard();
  }

  // Only collects under the lock. Callers delete the files after it is released, so other sessions
  // do not wait for the disk.
  std::vector<std::shared_ptr<Transfer>> take_all_owned() {
    std::vector<std::shared_ptr<Transfer>> out;
    std::lock_guard lk(r_->mu_);
    for (auto it = r_->active_transfers_.begin(); it != r_->active_transfers_.end();) {
      if (it->second->owner == owner_) {
        out.push_back(std::move(it->second));
        it = r_->active_transfers_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

  // The transfer `id` if this session accepted it; transfers of other sessions count as
  // unknown here.
  std::shared_ptr<Transfer> find_owned(const TransferId& id, bool take) {
    // Lookup, owner check and removal happen under one lock. The returned pointer keeps the
    // transfer alive after its entry is gone.
    std::lock_guard lk(r_->mu_);
    auto it = r_->active_transfers_.find(id);
    if (it == r_->active_transfers_.end() || it->second->owner != owner_) return nullptr;
    auto t = it->second;
    if (take) r_->active_transfers_.erase(it);
    return t;
  }

  // Does not check the owner, so callers may pass only the id of an entry that this session
  // placed.
  void forget(const TransferId& id) {
    std::lock_guard lk(r_->mu_);
    r_->active_transfers_.erase(id);
  }

  // Takes `t` out of the table and deletes its files.
  Task<void> fail_transfer(std::shared_ptr<Transfer> t) {
    forget(t->transfer_id);
    auto dropping = discard(std::move(t));
    co_await std::move(dropping);
  }

  Task<void> discard(std::shared_ptr<Transfer> t) {
    auto job = [t] { t->discard(); };
    auto job_task = run_blocking(blocking_, std::move(job));
    co_await std::move(job_task);
  }

  Task<std::optional<Msg>> handle_control(Msg msg) {
    // Offers and completions concern incoming files. Other messages are tried as answers to the
    // host's own outgoing transfers, and produce no reply.
    if (std::holds_alternative<Msg::Offer>(msg.value)) {
      auto task = handle_offer(std::get<Msg::Offer>(std::move(msg.value)));
      co_return co_await std::move(task);
    }
    if (auto* c = std::get_if<Msg::Complete>(&msg.value)) {
      auto task = handle_complete(c->transfer_id);
      co_return co_await std::move(task);
    }
    if (!deliver_answer(*pending_, msg))
      kLog.debug("beklenmedik control mesajı, ignore", {{"msg", debug_string(msg)}});
    co_return std::nullopt;
  }

  static Msg reject(const TransferId& id, std::string reason) { return Msg{Msg::Reject{id, std::move(reason)}}; }
  static Msg error(const TransferId& id, std::string message) { return Msg{Msg::Error{id, std::move(message)}}; }

  // Checks that need no shared state come first, then a place in the table is taken, then the
  // files are created. Events are handled one by one, so no chunk of this transfer can be
  // processed before its files are open.
  Task<std::optional<Msg>> handle_offer(Msg::Offer offer) {
    const TransferId id = offer.transfer_id;
    const std::string id_text = id.to_string();
    if (!r_->auto_accept_) {
      kLog.info("auto-accept kapalı, reddediliyor", {{"transfer_id", id_text}, {"filename", offer.filename}});
      co_return reject(id, "auto-accept disabled");
    }
    if (auto ok = validate_filename(offer.filename); !ok) {
      kLog.warn("filename reddedildi",
                {{"transfer_id", id_text}, {"filename", offer.filename}, {"error", ok.error().display()}});
      co_return reject(id, fmt::format("invalid filename: {}", ok.error().display()));
    }
    auto digest = decode_sha256_hex(offer.sha256);
    if (!digest) co_return reject(id, fmt::format("invalid sha256: {}", digest.error().display()));

    auto t = std::make_shared<Transfer>();
    t->transfer_id = id;
    t->filename = offer.filename;
    t->size = offer.size;
    t->sha256 = *digest;
    t->owner = owner_;
    // Carries the count out of the locked block, so that logging and answering happen without the
    // lock.
    std::optional<std::size_t> full;
    bool duplicate = false;
    // What the transfers already accepted (by any session) have still to write: their bytes
    // are spoken for, so the free space they will take is not there for this offer. Counted
    // under the same lock that places this offer, so offers that arrive together each see the
    // others.
    std::uint64_t promised = 0;
    {
      std::lock_guard lk(r_->mu_);
      // Tested before the duplicate check, so a repeated id is told "too many transfers" when
      // three are active.
      if (r_->active_transfers_.size() >= kMaxParallel)
        full = r_->active_transfers_.size();
      else if (r_->active_transfers_.contains(id))
        duplicate = true;
      else {
        // A transfer of 10 MB with 4 MB received still claims 6. The difference cannot go below
        // zero, because handle_chunk refuses bytes beyond the announced size.
        for (const auto& entry : r_->active_transfers_) promised += entry.second->size - entry.second->received;
        r_->active_transfers_.emplace(id, t);  // holds the place while the files are created
      }
    }
    if (full) {
      kLog.info("max parallel doldu, reddediliyor", {{"transfer_id", id_text}, {"current", *full}});
      co_return reject(id, "too many transfers");
    }
    if (duplicate) co_return reject(id, "transfer_id already in use");

    auto dir = r_->incoming_dir_;
    auto name = offer.filename;
    const std::uint64_t size = offer.size;
    // The job runs on a pool thread and works on its own copies, not on this coroutine's
    // variables.
    auto job = [dir, name, size, promised] {
      if (int e = room_for(dir, size, promised); e != 0) return Created{e, dir / name, {}, -1};
      return create_incoming(dir, name);
    };
    auto job_task = run_blocking(blocking_, std::move(job));
    Created c = co_await std::move(job_task);
    if (c.err != 0) {
      // Gives back the place taken above; otherwise a failed offer would keep counting against the
      // limit and the free space.
      forget(id);
      std::string err = os_error_text(c.err);
      kLog.warn("dosya açılamadı", {{"transfer_id", id_text}, {"path", c.path.string()}, {"error", err}});
      co_return reject(id, fmt::format("cannot create file: {}", err));
    }
    // No lock is needed for these fields: other sessions read only the owner, size and received
    // count of an entry.
    t->path = std::move(c.path);
    t->part_path = std::move(c.part_path);
    t->writer = BufferedWriter(c.fd);
    t->started = std::chrono::steady_clock::now();
    t->opened = true;
    kLog.info("[vorlan-files] transfer accepted", {{"transfer_id", id_text}, {"path", t->path.string()}, {"size", t->size}});
    co_return Msg{Msg::Accept{id}};
  }

  // Returns no answer when a chunk is stored or dropped, and an error message when the transfer
  // has failed and its files are gone.
  Task<std::optional<Msg>> handle_chunk(SharedBytes bytes) {
    const std::size_t len = bytes ? bytes->size() : 0;
    if (len > kMaxFileChunkLen) {
      too_large_.warn({{"size", len}});
      co_return std::nullopt;
    }
    static const std::vector<std::uint8_t> kEmpty;
    // A null message is handed to the decoder as an empty one. The reference stays valid because
    // bytes lives in this coroutine's frame.
    const auto& data = bytes ? *bytes : kEmpty;
    auto chunk = decode_file_chunk(data);
    if (!chunk) {
      undecodable_.warn({{"error", chunk.error().display()}});
      co_return std::nullopt;
    }
    auto t = find_owned(chunk->transfer_id, false);
    // Chunks still on their way when their transfer failed end up here, so they are dropped
    // without an error to the peer.
    if (!t) {
      kLog.debug("chunk geldi ama aktif transfer yok, drop", {{"id", chunk->transfer_id.to_string()}});
      co_return std::nullopt;
    }
    const std::string id_text = t->transfer_id.to_string();
    // Content is only appended. After 4096 bytes the next offset must be 4096; a gap or a repeated
    // chunk ends the transfer.
    if (chunk->offset != t->received) {
      kLog.warn("chunk offset", {{"id", id_text}, {"expected", t->received}, {"got", chunk->offset}});
      std::string message = fmt::format("offset mismatch: beklenen {} geldi {}", t->received, chunk->offset);
      // Passes a copy of the pointer, as t is still needed for the answer after the files are
      // deleted.
      auto failing = fail_transfer(t);
      co_await std::move(failing);
      co_return error(t->transfer_id, std::move(message));
    }
    const auto payload = chunk->payload;
    // Subtracting avoids a sum that could wrap. With 10000 announced and 8000 received, 2000 bytes
    // still fit and 2001 fail.
    if (payload.size() > t->size - t->received) {
      // More bytes than the offer announced: the transfer fails here, before any of them is
      // written.
      std::string message = fmt::format("size mismatch: beklenen {} yazılan {}", t->size,
                                        t->received + static_cast<std::uint64_t>(payload.size()));
      kLog.warn("", {{"transfer_id", id_text}, {"msg", message}});
      auto failing = fail_transfer(t);
      co_await std::move(failing);
      co_return error(t->transfer_id, std::move(message));
    }
    // The job does not read bytes itself; capturing it keeps the message's memory alive while the
    // payload is written and hashed.
    auto job = [t, bytes, payload] {
      int e = t->writer.write(payload);
      if (e == 0) t->hasher.update(payload);
      return e;
    };
    auto job_task = run_blocking(blocking_, std::move(job));
    int err = co_await std::move(job_task);
    if (err != 0) {
      std::string text = os_error_text(err);
      kLog.warn("chunk yazım hatası", {{"id", id_text}, {"error", text}});
      auto failing = fail_transfer(t);
      co_await std::move(failing);
      co_return error(t->transfer_id, fmt::format("disk write: {}", text));
    }
    {
      // Other sessions' offers read it (under the lock) to count what is still to come.
      std::lock_guard lk(r_->mu_);
      // Counted only after the write succeeded. This task is the sole writer, so its own reads
      // elsewhere take no lock.
      t->received += payload.size();
    }
    kLog.debug("chunk yazıldı",
               {{"id", id_text}, {"bytes", payload.size()}, {"total", t->received}, {"expected", t->size}});
    co_return std::nullopt;
  }

  // A nonzero flush_err means that flushing, closing or renaming failed; 0 with kept false means
  // the digest differed; kept true means the file is in place.
  struct Finished {
    int flush_err = 0;
    Sha256::Digest digest{};
    bool kept = false;
  };

  Task<std::optional<Msg>> handle_complete(TransferId id) {
    // Taken out of the table whatever the outcome, so a second completion for the same id gets
    // "unknown transfer".
    auto t = find_owned(id, true);
    if (!t) co_return error(id, "unknown transfer");
    const std::string id_text = id.to_string();
    // Too many bytes are already refused per chunk, so a difference here means some are missing.
    // An offer of 0 bytes passes without a chunk and goes on to the digest check.
    if (t->received != t->size) {
      std::string message = fmt::format("size mismatch: beklenen {} yazılan {}", t->size, t->received);
      kLog.warn("", {{"transfer_id", id_text}, {"msg", message}});
      auto dropping = discard(t);
      co_await std::move(dropping);
      co_return error(id, std::move(message));
    }
    auto job = [t] {
      Finished out;
      out.flush_err = t->writer.flush();
      // The close runs even after a failed flush, but the earlier error is the one kept.
      if (int e = t->writer.close(); out.flush_err == 0) out.flush_err = e;
      if (out.flush_err != 0) {
        t->discard();
        return out;
      }
      // Computed only once the content has been flushed and the file closed without error.
      out.digest = t->hasher.finish();
      if (out.digest != t->sha256) {
        t->discard();
        return out;
      }
      // The verified content takes the final name in one step, replacing the empty file
      // that held it.
      if (::rename(t->part_path.c_str(), t->path.c_str()) != 0) {
        out.flush_err = errno;
        t->discard();
        return out;
      }
      out.kept = true;
      return out;
    };
    auto job_task = run_blocking(blocking_, std::move(job));
    Finished f = co_await std::move(job_task);
    if (f.flush_err != 0) co_return error(id, fmt::format("flush: {}", os_error_text(f.flush_err)));
    if (!f.kept) {
      kLog.warn("[vorlan-files] SHA256 mismatch",
                {{"transfer_id", id_text}, {"expected", to_hex(t->sha256)}, {"computed", to_hex(f.digest)}});
      co_return error(id, "SHA256 mismatch");
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t->started);
    kLog.info("[vorlan-files] transfer complete SHA256 match", {{"transfer_id", id_text},
                                                                {"filename", t->filename},
                                                                {"path", t->path.string()},
                                                                {"size", t->size},
                                                                {"elapsed_ms", elapsed.count()}});
    co_return Msg{Msg::Done{id}};
  }

  // Shared ownership keeps the table and its mutex alive for as long as the session can touch
  // them.
  std::shared_ptr<FileReceiver> r_;
  std::shared_ptr<PendingTransfers> pending_;
  // Held by reference, so the pool must outlive the session.
  boost::asio::thread_pool& blocking_;
  const std::uint64_t owner_;
  // A viewer that sends bad chunks in a loop leaves a few lines per session, not one per chunk.
  RepeatedWarning too_large_{kLog.name, "chunk çok büyük, drop"};
  RepeatedWarning undecodable_{kLog.name, "chunk decode hatası"};
};

Task<void> FileReceiver::run(std::shared_ptr<FileReceiver> receiver, rt::Receiver<FileEvent> events,
                             std::shared_ptr<PendingTransfers> pending, std::shared_ptr<FilesChannel> channel,
                             boost::asio::thread_pool& blocking) {
  // Lives in the coroutine's frame: if the task is destroyed while suspended, the destructor does
  // the cleanup that finish() would have done.
  Session session(std::move(receiver), std::move(pending), blocking);
  for (;;) {
    auto ev = co_await events.recv();
    if (!ev) break;
    auto handling = session.handle(*ev);
    auto answer = co_await std::move(handling);
    if (!answer) continue;
    // A failed send is only logged. The loop goes on and ends when the event channel closes.
    if (auto st = channel->send_file_control(*answer); !st)
      kLog.warn("files response gönderilemedi", {{"error", st.error()}});
  }
  // On a normal end the remaining files are deleted on the pool, leaving nothing for the
  // destructor.
  co_await session.finish();
}

Task<void> FileReceiver::run(std::shared_ptr<FileReceiver> receiver, rt::Receiver<FileEvent> events,
                             std::shared_ptr<PendingTransfers> pending, std::shared_ptr<WebRtcPeer> peer,
                             boost::asio::thread_pool& blocking) {
  auto channel = files_channel_of(peer);
  // Only the channel is needed from here on; keeping the pointer would let this task hold the peer
  // alive for the whole session.
  peer.reset();
  auto task = run(std::move(receiver), std::move(events), std::move(pending), std::move(channel), blocking);
  co_await std::move(task);
}

}  // namespace vorlan
