#pragma once
// The desktop's text clipboard: read it, replace it, and notice when another program takes it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/error.h"

namespace vorlan::platform::clipboard {

struct ReadResult {
  enum class Kind : std::uint8_t {
    Text,      // `text` holds the clipboard's text
    NoText,    // the clipboard is empty or holds no text
    TooLarge,  // the text is longer than the reader's limit
    Failed,    // the owner did not answer, or the display went away; `error` says which
  };
  Kind kind = Kind::NoText;
  // Valid UTF-8 (ill-formed input is replaced by U+FFFD), up to the first NUL.
  std::string text;
  std::string error;
};

class Clipboard {
 public:
  using ReadCallback = std::function<void(ReadResult)>;
  virtual ~Clipboard() = default;

  // Starts reading the text. `done` runs exactly once, on the clipboard's own thread (or at
  // once on the caller's when the clipboard is closed).
  virtual void read_text(ReadCallback done) = 0;
  // Replaces the clipboard's content with `text` (UTF-8) and waits, bounded, until this
  // program owns the clipboard.
  virtual Status set_text(std::string text) = 0;
  // A number that grows each time the clipboard changes owner; none when changes cannot be
  // observed (then every read must be done again to see a change).
  virtual std::optional<std::uint64_t> change_count() const = 0;
};

// Blocks the calling thread until the read is done, or `timeout` passes (then Failed).
ReadResult read_text_blocking(Clipboard& cb, std::chrono::milliseconds timeout);

struct X11Options {
  std::optional<std::string> display;  // none: DISPLAY
  // Longer texts are not read (TooLarge).
  std::size_t max_read_bytes = std::size_t{16} << 20;
  // An answer from another program that takes longer than this fails the read or write.
  std::chrono::milliseconds timeout{2000};
  // Texts longer than this are handed out in pieces (the INCR protocol); 0: 256 KiB, or less
  // when the server takes smaller requests.
  std::size_t incr_chunk = 0;
};

// The CLIPBOARD selection of an X display, served and read on a thread of its own (UTF8_STRING,
// STRING and TEXT, with INCR for large texts; owner changes through XFixes).
Result<std::shared_ptr<Clipboard>> open_x11(X11Options options = {});

}  // namespace vorlan::platform::clipboard
