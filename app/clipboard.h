#pragma once
// Clipboard sync: the host's and the viewer's text clipboards kept in step while a session runs.
// Host to viewer, a watcher polls the host clipboard and sends changed text; viewer to host,
// text from the viewer replaces the host clipboard. `last_seen` keeps a text from being sent
// straight back to the side it came from.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clipboard/clipboard.h"
#include "platform/runtime/runtime.h"

namespace vorlan {

using platform::Result;
using platform::Status;

// The most clipboard text that crosses in either direction, in bytes of UTF-8.
inline constexpr std::size_t kClipboardMaxBytes = 65536;

class ClipboardSync {
 public:
  // Opens the desktop's clipboard, or says why it cannot.
  using Opener = std::function<Result<std::shared_ptr<platform::clipboard::Clipboard>>()>;
  // How long after a failed open the next use of the clipboard tries again.
  static constexpr std::chrono::seconds kReopenInterval{5};

  // The X clipboard of `display` (DISPLAY when none), made whether or not it opens now (see
  // `opening`).
  static std::shared_ptr<ClipboardSync> create(const std::optional<std::string>& display = std::nullopt);
  // Opens the clipboard with `open` at once. While it does not open, each use (a look of the
  // watcher, a viewer text) tries again, at most once per `retry_every`; meanwhile reads find
  // nothing and writes fail with the open's error. The first failure is logged once at warn
  // "clipboard açılamadı, tekrar denenecek" (field `error`), an open after it at info
  // "clipboard açıldı"; the failures in between are not logged. `open` runs under the clipboard
  // lock, on the thread of the use that tries.
  static std::shared_ptr<ClipboardSync> opening(Opener open,
                                                std::chrono::steady_clock::duration retry_every = kReopenInterval);
  static std::shared_ptr<ClipboardSync> with_clipboard(std::shared_ptr<platform::clipboard::Clipboard> clipboard);

  ClipboardSync(const ClipboardSync&) = delete;
  ClipboardSync& operator=(const ClipboardSync&) = delete;

  std::optional<std::string> last_seen() const;

 private:
  ClipboardSync() = default;
  friend platform::runtime::Task<void> watch_clipboard(std::chrono::steady_clock::duration,
                                                       platform::runtime::CancellationToken,
                                                       std::shared_ptr<ClipboardSync>,
                                                       std::function<bool(const std::string&)>);
  friend Status apply_viewer_clipboard(const std::shared_ptr<ClipboardSync>&, std::string);

  // The clipboard, opened now if it is not open yet and a try is due; none while it cannot be.
  // Under clipboard_mu_.
  std::shared_ptr<platform::clipboard::Clipboard> clipboard_locked();

  // "clipboard": serializes this program's reads and writes of the clipboard. A write holds it
  // until its text is in `last_seen`, so no read can see the text before that.
  std::mutex clipboard_mu_;
  std::shared_ptr<platform::clipboard::Clipboard> clipboard_;  // under clipboard_mu_, as the rest
  Opener open_;
  std::chrono::steady_clock::duration retry_every_{};
  std::optional<std::chrono::steady_clock::time_point> next_try_;
  std::string open_error_;  // why the last open failed
  std::uint64_t writes_ = 0;  // under clipboard_mu_
  // "last_seen": the last text sent to the viewer or written from the viewer.
  mutable std::mutex last_seen_mu_;
  std::optional<std::string> last_seen_;
};

// Hands one host text to the viewer without waiting; true once it is on its way.
using ClipboardSend = std::function<bool(const std::string& text)>;

// Watches the host clipboard every `period` (the first look at once) until `clipboard_token`
// is cancelled, and hands each changed text to `send_update`. A text counts as seen only once
// it was sent: one that could not go is tried again at the next look.
platform::runtime::Task<void> watch_clipboard(std::chrono::steady_clock::duration period,
                                              platform::runtime::CancellationToken clipboard_token,
                                              std::shared_ptr<ClipboardSync> sync, ClipboardSend send_update);

// Puts the viewer's text on the host clipboard. Blocking (bounded): run it on the blocking
// pool. Fails for texts over kClipboardMaxBytes and when the clipboard cannot be written; the
// text itself never reaches the log.
Status apply_viewer_clipboard(const std::shared_ptr<ClipboardSync>& sync, std::string text);

}  // namespace vorlan
