/*
 * Carries text between the host clipboard and a viewer through one shared `ClipboardSync`. The
 * watcher polls on a timer, skips a clipboard whose change count stands still, drops text equal to
 * `last_seen_` and sends the rest. The viewer path writes the clipboard and then updates `writes_`
 * and `last_seen_`, which keeps the watcher from echoing that text. Where both mutexes are held,
 * the clipboard lock is taken first.
 */
#include "app/clipboard.h"

#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/runtime/utf8.h"

namespace vorlan {
namespace {

inline constexpr platform::log::Target kLog{"vorlan_app_lib::clipboard"};

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
namespace cb = platform::clipboard;
namespace rt = platform::runtime;
using platform::fail;

// Largest host text read at all; longer ones are skipped like an unreadable clipboard.
constexpr std::size_t kMaxHostRead = std::size_t{16} << 20;

std::string duration_text(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // 2000 ms prints as "2s", while 1500 ms stays "1500ms" rather than losing its fraction.
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

}  // namespace

std::shared_ptr<ClipboardSync> ClipboardSync::create(const std::optional<std::string>& display) {
  return opening([display]() -> Result<std::shared_ptr<cb::Clipboard>> {
    cb::X11Options opts;
    opts.display = display;
    opts.max_read_bytes = kMaxHostRead;
    return cb::open_x11(std::move(opts));
  });
}

std::shared_ptr<ClipboardSync> ClipboardSync::opening(Opener open, std::chrono::steady_clock::duration retry_every) {
  std::shared_ptr<ClipboardSync> s(new ClipboardSync());
  s->open_ = std::move(open);
  s->retry_every_ = retry_every;
  std::lock_guard lk(s->clipboard_mu_);
  // The result is ignored on purpose: a failed open is recorded inside, and the object stays
  // usable for later tries.
  s->clipboard_locked();
  return s;
}

std::shared_ptr<cb::Clipboard> ClipboardSync::clipboard_locked() {
  if (clipboard_ || !open_) return clipboard_;
  const auto now = std::chrono::steady_clock::now();
  if (next_try_ && now < *next_try_) return nullptr;
  // `next_try_` also serves as the memory of an earlier failure, which limits the warning to the
  // first one. With a 5 s interval and a failure at 0 s, a use at 3 s returns null without trying
  // and one at 6 s tries again.
  const bool failed_before = next_try_.has_value();
  auto opened = open_();
  if (!opened) {
    open_error_ = opened.error().chain();
    if (!failed_before) kLog.warn("clipboard açılamadı, tekrar denenecek", {{"error", opened.error()}});
    next_try_ = now + retry_every_;
    return nullptr;
  }
  if (failed_before) kLog.info("clipboard açıldı");
  clipboard_ = std::move(*opened);
  return clipboard_;
}

std::shared_ptr<ClipboardSync> ClipboardSync::with_clipboard(std::shared_ptr<cb::Clipboard> clipboard) {
  std::shared_ptr<ClipboardSync> s(new ClipboardSync());
  s->clipboard_ = std::move(clipboard);
  return s;
}

std::optional<std::string> ClipboardSync::last_seen() const {
  std::lock_guard lk(last_seen_mu_);
  return last_seen_;
}

rt::Task<void> watch_clipboard(std::chrono::steady_clock::duration period, rt::CancellationToken clipboard_token,
                               std::shared_ptr<ClipboardSync> sync, ClipboardSend send_update) {
  kLog.info("[vorlan-clipboard] watcher başladı", {{"period", duration_text(period)}});
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  // The owner-change count when the clipboard was last read to an answer: while it stays the
  // same the clipboard holds the same text, and reading it again is skipped.
  std::optional<std::uint64_t> read_at;

  for (;;) {
    timer.expires_at(next);
    auto stopped = clipboard_token.cancelled();
    auto ticked = timer.async_wait(asio::use_awaitable);
    // The first branch to finish cancels the other; index 0 means the token fired.
    auto woke = co_await (std::move(stopped) || std::move(ticked));
    if (woke.index() == 0) break;
    next += period;
    // Missed ticks collapse into one immediate look instead of a burst. With a 500 ms period and a
    // tick due at 0 that is handled at 1700 ms, the next is moved from 500 to 1700.
    if (auto now = std::chrono::steady_clock::now(); next < now) next = now;

    auto read_channel = rt::oneshot<cb::ReadResult>();
    auto tx = std::move(read_channel.first);
    auto rx = std::move(read_channel.second);
    std::optional<std::uint64_t> count;
    std::uint64_t writes = 0;
    {
      // A write in progress holds the lock; its text is not worth reading before it is done.
      std::unique_lock lk(sync->clipboard_mu_, std::try_to_lock);
      if (!lk.owns_lock()) continue;
      auto clipboard = sync->clipboard_locked();
      if (!clipboard) continue;
      count = clipboard->change_count();
      // Without a change count there is nothing to compare, so the clipboard is read at each look.
      if (count && read_at && *count == *read_at) continue;
      // Remembered before the read starts, so a viewer write that lands before the answer shows up
      // as a difference below.
      writes = sync->writes_;
      clipboard->read_text([tx](cb::ReadResult r) mutable { tx.try_send(std::move(r)); });
    }
    auto stopped_reading = clipboard_token.cancelled();
    auto read = rx.recv();
    auto got = co_await (std::move(stopped_reading) || std::move(read));
    if (got.index() == 0) break;
    auto& maybe = std::get<1>(got);
    if (!maybe) continue;
    cb::ReadResult result = std::move(*maybe);
    if (result.kind == cb::ReadResult::Kind::Failed) continue;
    {
      // A viewer text written (or being written) while this read was on its way makes the
      // read stale.
      std::unique_lock lk(sync->clipboard_mu_, std::try_to_lock);
      if (!lk.owns_lock() || sync->writes_ != writes) continue;
    }
    // Failed and stale reads never get here and are repeated at the next look. Empty or non-text
    // content does, and is not read again until the count moves.
    read_at = count;
    if (result.kind != cb::ReadResult::Kind::Text || result.text.empty()) continue;

    std::string text = std::move(result.text);
    if (text.size() > kClipboardMaxBytes) {
      kLog.warn("clipboard text > limit, truncated", {{"size", text.size()}, {"max", kClipboardMaxBytes}});
      // Cut before the comparison, so `last_seen_` holds the shortened form and the same long text
      // is not sent twice.
      text = std::string(platform::utf8::truncate(text, kClipboardMaxBytes));
    }
    {
      std::lock_guard lk(sync->last_seen_mu_);
      if (sync->last_seen_ == text) continue;
    }
    kLog.info("[vorlan-clipboard] watcher fired -> viewer", {{"bytes", text.size()}});
    if (!send_update(text)) {
      // Without this the unchanged count would skip the clipboard and the unsent text would never
      // be retried.
      read_at.reset();  // not sent: read it again at the next look
      continue;
    }
    std::lock_guard lk(sync->last_seen_mu_);
    sync->last_seen_ = std::move(text);
  }
  kLog.info("[vorlan-clipboard] watcher kapandı");
}

Status apply_viewer_clipboard(const std::shared_ptr<ClipboardSync>& sync, std::string text) {
  if (text.size() > kClipboardMaxBytes)
    return fail("clipboard payload too large: {} bytes > {} cap", text.size(), kClipboardMaxBytes);
  std::lock_guard clipboard_lock(sync->clipboard_mu_);
  // Taken now because `text` is moved from before the size is logged.
  std::size_t bytes = text.size();
  auto clipboard = sync->clipboard_locked();
  if (!clipboard) return fail("clipboard set_text: {}", sync->open_error_);
  if (auto s = clipboard->set_text(text); !s) return fail("clipboard set_text: {}", s.error().chain());
  // Counted only after a successful write, so a failed one does not make the watcher discard a
  // valid read.
  ++sync->writes_;
  {
    std::lock_guard lk(sync->last_seen_mu_);
    sync->last_seen_ = std::move(text);
  }
  kLog.info("[vorlan-clipboard] write applied", {{"bytes", bytes}});
  return {};
}

}  // namespace vorlan
