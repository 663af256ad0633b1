/*
 * Sends one local file to the viewer and matches the viewer's replies to the transfer that waits
 * for them. send_file is a coroutine: it hashes the file on the blocking pool, registers two
 * one-shot senders in PendingTransfers, offers the file, waits for the acceptance, streams the
 * chunks and waits for a verdict. Replies come in through deliver_answer, which shares that table
 * with the coroutine under the table's mutex. The entry must be in the table before the offer
 * leaves, and a guard takes it out however the coroutine ends.
 */
#include "app/files_send.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <variant>

#include <openssl/evp.h>

#include "app/control_messages.h"
#include "app/webrtc_peer.h"
#include "platform/log/log.h"
#include "platform/runtime/utf8.h"

namespace vorlan {

namespace rt = platform::runtime;
namespace fs = std::filesystem;
using platform::Error;
using platform::fail;

namespace {

inline constexpr platform::log::Target kLog{"vorlan_app_lib::files_send"};

class PeerFilesChannel final : public FilesChannel {
 public:
  explicit PeerFilesChannel(std::weak_ptr<WebRtcPeer> peer) : peer_(std::move(peer)) {}

  Status send_file_control(const FileControlMessage& message) override {
    // The strong reference lasts for this call only, so the peer can go away between two sends.
    auto peer = peer_.lock();
    if (!peer) return fail("files DC send_text başarısız: {}", "peer connection closed");
    return peer->send_file_control(message);
  }

  Task<Status> send_file_chunk(std::vector<std::uint8_t> frame) override {
    // Held across the co_await below, so the peer stays alive until this chunk's send has ended.
    auto peer = peer_.lock();
    if (!peer) co_return fail("files DC send binary başarısız: {}", "peer connection closed");
    auto task = peer->send_file_chunk(std::move(frame));
    co_return co_await std::move(task);
  }

 private:
  std::weak_ptr<WebRtcPeer> peer_;
};

// An owned read-only descriptor of a regular file.
struct ReadFile {
  int fd = -1;
  ReadFile() = default;
  // Copying is barred because two owners would close the same descriptor number twice, and by then
  // it may belong to another open file.
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  ~ReadFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens `path` for reading. O_NONBLOCK keeps a path swapped for a FIFO from hanging the open;
// anything but a regular file is refused.
int open_regular(const fs::path& path, ReadFile& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return e;
  }
  // Ownership passes to `out` only on success. `out` must come in empty: a descriptor it already
  // held would be overwritten and not closed.
  out.fd = fd;
  return 0;
}

// One read of at most `n` bytes; the count, or -errno.
long read_some(int fd, std::uint8_t* buf, std::size_t n) {
  // A read interrupted by a signal before it got any data is repeated. A count of 0 means end of
  // file, and fewer than `n` bytes is a normal result, so callers loop or use the count.
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<long>(r);
    if (errno != EINTR) return -errno;
  }
}

Error os_error(int code) { return Error(os_error_text(code)); }

struct FileFacts {
  std::uint64_t size = 0;
  std::string filename;
  Sha256::Digest digest{};
};

// Steps that read the disk before anything is sent: metadata, name and digest.
Result<FileFacts> examine(const fs::path& path) {
  // These checks go by path, before any open, so a directory or an oversized file is turned down
  // without reading it.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return fail(os_error(errno).context(fmt::format("stat başarısız: {}", debug_path(path))));
  if (!S_ISREG(st.st_mode)) return fail("dosya değil: {}", debug_path(path));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > SendFileLimits::kMaxFileSize)
    return fail("dosya çok büyük: {} > {} byte limit", size, SendFileLimits::kMaxFileSize);

  FileFacts facts;
  facts.size = size;
  facts.filename = path.filename().string();
  // The name travels in the offer's text message, so it has to be valid UTF-8 and a real name, not
  // empty or a directory reference.
  if (facts.filename.empty() || facts.filename == "." || facts.filename == ".." ||
      !platform::utf8::is_valid(facts.filename))
    return fail("dosya adı UTF-8 değil: {}", debug_path(path));

  ReadFile file;
  if (int e = open_regular(path, file); e != 0)
    return fail(os_error(e).context(fmt::format("hash için dosya açılamadı: {}", debug_path(path))));
  Sha256 hasher;
  std::vector<std::uint8_t> buf(kMaxFileChunkPayload);
  for (;;) {
    // One buffer of a chunk's size is reused, so hashing takes the same memory whatever the size
    // of the file.
    long n = read_some(file.fd, buf.data(), buf.size());
    if (n < 0) return fail(os_error(static_cast<int>(-n)).context("hash okuma hatası"));
    if (n == 0) break;
    hasher.update({buf.data(), static_cast<std::size_t>(n)});
  }
  facts.digest = hasher.finish();
  return facts;
}

// Waits for one answer on `rx` for at most `timeout`: the answer, or none on time-out, or an
// empty outer optional when the channel closed without a value.
enum class WaitOutcome { Answer, TimedOut, Closed };
// `answer` counts only when `outcome` is Answer. There an empty one means success, which is why a
// time-out or a closed channel needs an outcome of its own.
struct Waited {
  WaitOutcome outcome;
  TransferAnswer answer;
};
Task<Waited> wait_answer(rt::Receiver<TransferAnswer>& rx, std::chrono::seconds timeout) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto recv = rx.recv();
  auto timer = rt::sleep_for(timeout);
  // The first of the two to finish wins and the other is cancelled. The variant's index tells
  // which: 0 is the receive, 1 is the timer.
  auto r = co_await (std::move(recv) || std::move(timer));
  if (r.index() == 1) co_return Waited{WaitOutcome::TimedOut, std::nullopt};
  auto& got = std::get<0>(r);
  // Two optionals are nested here: the outer is empty when the channel closed, the inner is empty
  // when the viewer agreed.
  if (!got) co_return Waited{WaitOutcome::Closed, std::nullopt};
  co_return Waited{WaitOutcome::Answer, std::move(*got)};
}

}  // namespace

std::shared_ptr<FilesChannel> files_channel_of(const std::shared_ptr<WebRtcPeer>& peer) {
  return std::make_shared<PeerFilesChannel>(peer);
}

// --- SHA-256 ---

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // Either failure is reported as std::bad_alloc, so a constructed hasher is ready for update.
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}
Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }
// The moved-from hasher holds a null context. It may be destroyed or assigned to, since
// EVP_MD_CTX_free accepts null, but not fed or finished.
Sha256::Sha256(Sha256&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}
Sha256& Sha256::operator=(Sha256&& o) noexcept {
  if (this != &o) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(o.ctx_, nullptr);
  }
  return *this;
}
void Sha256::update(std::span<const std::uint8_t> data) {
  // An empty span may carry a null pointer, and it would not change the digest anyway.
  if (!data.empty()) EVP_DigestUpdate(ctx_, data.data(), data.size());
}
Sha256::Digest Sha256::finish() {
  Digest d{};
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx_, d.data(), &len);
  return d;
}
Sha256::Digest Sha256::of(std::span<const std::uint8_t> data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

std::string to_hex(const Sha256::Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : d) {
    // High half first, so each byte gives exactly two digits: 0xAF becomes "af" and 0x05 becomes
    // "05".
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

std::string debug_path(const fs::path& p) { return debug_quoted(p.string()); }

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::system_category().message(code), code);
}

// --- the table of outgoing transfers ---

void PendingTransfers::insert(const TransferId& id, PendingTransfer t) {
  std::lock_guard lk(mu_);
  // An entry already stored under this id would be replaced and its senders dropped, which ends
  // the waits on them.
  map_.insert_or_assign(id, std::move(t));
}

void PendingTransfers::remove(const TransferId& id) {
  PendingTransfer gone;  // its senders close after the lock is released
  std::lock_guard lk(mu_);
  auto it = map_.find(id);
  // A missing entry is normal: deliver_answer has already erased it after a reject, done or error
  // when the guard calls here.
  if (it == map_.end()) return;
  gone = std::move(it->second);
  map_.erase(it);
}

bool PendingTransfers::contains(const TransferId& id) const {
  std::lock_guard lk(mu_);
  return map_.contains(id);
}

std::size_t PendingTransfers::size() const {
  std::lock_guard lk(mu_);
  return map_.size();
}

bool deliver_answer(PendingTransfers& pending, const FileControlMessage& message) {
  // These three live outside the locked block, so the send and the destruction of a removed
  // entry's senders both happen after the mutex is released.
  std::optional<rt::Sender<TransferAnswer>> tx;
  TransferAnswer answer;
  PendingTransfer removed;
  {
    std::lock_guard lk(pending.mu_);
    auto it = pending.map_.find(message.transfer_id());
    bool known = it != pending.map_.end();
    bool consumed = std::visit(
        [&](const auto& m) -> bool {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, FileControlMessage::Accept>) {
            if (!known) return false;
            // An accept leaves the entry in place, because the verdict is still to come through
            // finish_tx. A repeated accept finds no sender: it is consumed without effect.
            tx = std::exchange(it->second.accept_tx, std::nullopt);
            return true;
          } else if constexpr (std::is_same_v<M, FileControlMessage::Reject>) {
            if (!known) return false;
            // A reject ends the transfer. If it comes after an accept, accept_tx is already used
            // and the reason goes nowhere. Erasing the entry then drops finish_tx, and the verdict
            // wait ends as Closed.
            tx = std::exchange(it->second.accept_tx, std::nullopt);
            answer = m.reason;
          } else if constexpr (std::is_same_v<M, FileControlMessage::Done>) {
            if (!known) return false;
            // Done and error answer the verdict wait. If one comes before any accept, the erased
            // entry takes accept_tx with it and the acceptance wait ends as Closed.
            tx = std::exchange(it->second.finish_tx, std::nullopt);
          } else if constexpr (std::is_same_v<M, FileControlMessage::Error>) {
            if (!known) return false;
            tx = std::exchange(it->second.finish_tx, std::nullopt);
            answer = m.message;
          } else {
            return false;
          }
          // Reached by reject, done and error. The entry is moved out before the erase, which
          // would otherwise destroy its senders under the lock.
          removed = std::move(it->second);
          pending.map_.erase(it);
          return true;
        },
        message.value);
    if (!consumed) return false;
  }
  // A one-slot channel that was never used always has room; a receiver that is gone makes the
  // send fail, which is fine.
  if (tx) (void)tx->try_send(std::move(answer));
  return true;
}

// --- send_file ---

Task<Status> send_file(std::shared_ptr<FilesChannel> channel, std::shared_ptr<PendingTransfers> pending,
                       fs::path path, boost::asio::thread_pool& blocking, SendFileLimits limits) {
  // The job gets its own copy of the path, as `path` is needed again for the second open and for
  // error texts.
  auto examine_job = [path] { return examine(path); };
  auto examine_job_task = run_blocking(blocking, std::move(examine_job));
  auto facts = co_await std::move(examine_job_task);
  if (!facts) co_return fail(std::move(facts.error()));
  const std::uint64_t length = facts->size;
  const std::string sha_hex = to_hex(facts->digest);

  const TransferId id = TransferId::random_v4();
  const std::string id_text = id.to_string();
  kLog.info("send_file başlıyor",
            {{"transfer_id", id_text}, {"filename", facts->filename}, {"size", length}, {"sha256", sha_hex}});

  auto accept_channel = rt::oneshot<TransferAnswer>();
  auto finish_channel = rt::oneshot<TransferAnswer>();
  auto accept_rx = std::move(accept_channel.second);
  auto finish_rx = std::move(finish_channel.second);
  // Registered before the offer is sent: a quick viewer could otherwise answer before the table
  // knows the id, and deliver_answer would return false.
  pending->insert(id, PendingTransfer{std::move(accept_channel.first), std::move(finish_channel.first)});
  // From here each co_return, and an exception too, removes the entry.
  PendingTransferGuard guard(pending, id);

  FileControlMessage offer{FileControlMessage::Offer{id, facts->filename, length, sha_hex}};
  if (auto st = channel->send_file_control(offer); !st) co_return fail(std::move(st.error()).context("Offer gönderilemedi"));

  auto accepted = co_await wait_answer(accept_rx, limits.accept_timeout);
  switch (accepted.outcome) {
    case WaitOutcome::TimedOut:
      co_return fail("Accept zaman aşımı ({}s)", limits.accept_timeout.count());
    case WaitOutcome::Closed:
      co_return fail("accept channel düştü");
    case WaitOutcome::Answer:
      // Text in the answer is the viewer's reason for refusing. An empty answer is the acceptance.
      if (accepted.answer) co_return fail("viewer reddetti: {}", *accepted.answer);
      break;
  }

  // The file is opened anew, so no descriptor stays open while the viewer decides. Jobs on the
  // pool share ownership, so the descriptor cannot close under a running read.
  auto file = std::make_shared<ReadFile>();
  auto open_job = [file, path] { return open_regular(path, *file); };
  auto open_job_task = run_blocking(blocking, std::move(open_job));
  int open_err = co_await std::move(open_job_task);
  if (open_err != 0)
    co_return fail(os_error(open_err).context(fmt::format("dosya açılamadı: {}", debug_path(path))));

  // Exactly the announced bytes go out: a file that grew since it was hashed is sent as the
  // prefix that was announced (the viewer's digest check decides), one that shrank stops short.
  std::uint64_t offset = 0;
  while (offset < length) {
    // The last chunk is cut to what is left. With a payload limit of 65512, a length of 100000
    // gives reads of 65512 and 34488. A length of 0 skips the loop and goes straight to
    // `complete`.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kMaxFileChunkPayload, length - offset));
    auto frame = encode_file_chunk(id, offset, {});
    // Room for the payload is made behind the header, so the read fills the frame without a second
    // copy. The vector must not be resized until the job is done, as the job holds a raw pointer
    // into it.
    frame.resize(kFileChunkHeaderLen + want);
    auto read_job = [file, ptr = frame.data() + kFileChunkHeaderLen, want] { return read_some(file->fd, ptr, want); };
    auto read_job_task = run_blocking(blocking, std::move(read_job));
    long n = co_await std::move(read_job_task);
    if (n < 0) co_return fail(os_error(static_cast<int>(-n)).context("dosya okuma hatası"));
    if (n == 0) break;
    // A short read shrinks the frame to the bytes that came. The next round continues from the new
    // offset.
    frame.resize(kFileChunkHeaderLen + static_cast<std::size_t>(n));
    auto sending = channel->send_file_chunk(std::move(frame));
    auto sent = co_await std::move(sending);
    if (!sent) co_return fail(std::move(sent.error()).context(fmt::format("chunk @{} gönderilemedi", offset)));
    offset += static_cast<std::uint64_t>(n);
    // With full chunks the offset reaches a multiple of 262048 after every fourth one: 4 x 65512.
    if (offset % SendFileLimits::kPaceEvery == 0) co_await rt::sleep_for(SendFileLimits::kPause);
  }
  // The file ended before the announced length, so `complete` must not be sent.
  if (offset != length) co_return fail("chunk stream eksik: {} / {} byte", offset, length);

  FileControlMessage complete{FileControlMessage::Complete{id}};
  if (auto st = channel->send_file_control(complete); !st)
    co_return fail(std::move(st.error()).context("Complete gönderilemedi"));

  // A verdict that came while chunks were still going out waits in its channel and is picked up
  // here at once.
  auto verdict = co_await wait_answer(finish_rx, limits.verdict_timeout);
  switch (verdict.outcome) {
    case WaitOutcome::TimedOut:
      co_return fail("Done zaman aşımı ({}s)", limits.verdict_timeout.count());
    case WaitOutcome::Closed:
      co_return fail("finish channel düştü");
    case WaitOutcome::Answer:
      if (verdict.answer) co_return fail("viewer hata bildirdi: {}", *verdict.answer);
      break;
  }
  kLog.info("send_file tamamlandı", {{"transfer_id", id_text}, {"filename", facts->filename}});
  co_return Status{};
}

Task<Status> send_file(std::shared_ptr<WebRtcPeer> peer, std::shared_ptr<PendingTransfers> pending, fs::path path,
                       boost::asio::thread_pool& blocking) {
  auto channel = files_channel_of(peer);
  // Drops this coroutine's strong reference. From here the transfer reaches the peer only through
  // the channel's weak one.
  peer.reset();
  auto task = send_file(std::move(channel), std::move(pending), std::move(path), blocking);
  co_return co_await std::move(task);
}

}  // namespace vorlan
