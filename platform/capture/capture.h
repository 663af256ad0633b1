#pragma once
// The screen-capture library: captures one monitor on a thread of its own and hands each frame
// to a handler. X11 stand-in for a desktop-duplication capture: the root window area of the
// monitor is read through MIT-SHM (plain GetImage when shared memory is not available), at a
// paced rate, with the pointer drawn in.
//
// Contract, as the program relies on it:
// - start() returns once the thread reports that capture runs, or with the error that stopped
//   it (the thread has then ended);
// - the handler is called only while the halt flag is clear, under the library's handler
//   mutex, so calls for one capture never overlap;
// - after a stop request or a handler error the library stores the error as the thread's
//   result, sets the halt flag and ends the thread;
// - when the monitor goes away or the X server is lost, the library sets the halt flag, calls
//   on_closed under the handler mutex and ends the thread;
// - when the monitor's size changes, later frames carry the new size.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/monitors/monitors.h"
#include "platform/runtime/error.h"

namespace vorlan::platform::capture {

enum class PixelFormat {
  Bgra,  // B, G, R, A bytes
  Bgrx,  // B, G, R and an undefined fourth byte
};

struct PixelView {
  const std::uint8_t* data = nullptr;
  std::size_t row_pitch = 0;  // at least width * 4
  std::size_t length = 0;     // row_pitch * height
};

// One frame, valid during the handler call only.
class Frame {
 public:
  Frame(std::uint32_t width, std::uint32_t height, PixelFormat format, const std::uint8_t* data, std::size_t row_pitch)
      : width_(width), height_(height), format_(format), data_(data), row_pitch_(row_pitch) {}
  // A frame whose pixels cannot be read.
  Frame(std::uint32_t width, std::uint32_t height, Error read_error)
      : width_(width), height_(height), format_(PixelFormat::Bgra), error_(std::move(read_error)) {}

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  PixelFormat format() const { return format_; }
  Result<PixelView> read_pixels() const {
    if (error_) return fail(*error_);
    return PixelView{data_, row_pitch_, row_pitch_ * height_};
  }

 private:
  std::uint32_t width_, height_;
  PixelFormat format_;
  const std::uint8_t* data_ = nullptr;
  std::size_t row_pitch_ = 0;
  std::optional<Error> error_;
};

// Lets a handler ask the library to end the capture after the current call.
class StopRequest {
 public:
  void request() { requested_ = true; }
  bool requested() const { return requested_; }

 private:
  bool requested_ = false;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual Status on_frame_arrived(const Frame& frame, StopRequest& stop) = 0;
  virtual void on_closed() = 0;
};

struct Settings {
  monitors::MonitorHandle monitor;
  // Frames are read at most this often; changeable while running (set_frame_interval).
  std::chrono::microseconds frame_interval{33'333};
  bool draw_cursor = true;
  // How long start() waits for the thread's report.
  std::chrono::milliseconds start_timeout{10'000};
};

class CaptureThread {
 public:
  // Starts the capture thread and waits (blocking, bounded) for its report.
  static Result<CaptureThread> start(Settings settings, std::shared_ptr<Handler> handler);

  CaptureThread(CaptureThread&&) noexcept = default;
  CaptureThread& operator=(CaptureThread&&) noexcept = default;
  // Releasing a thread that was not joined asks it to end and lets it finish alone.
  ~CaptureThread();

  // The halt flag: once set, no further frames reach the handler.
  const std::shared_ptr<std::atomic<bool>>& halt() const { return halt_; }
  // Ends the thread's loop at its next wake (the thread's quit message). Never fails.
  void post_quit() const;
  // Waits up to `timeout` for the thread to end; its result (the handler's error, if any).
  // Fails with "capture thread did not end within ..." on timeout (the thread is let go).
  Status join(std::chrono::milliseconds timeout);
  bool finished() const;
  void set_frame_interval(std::chrono::microseconds interval) const;

  struct Shared;

 private:
  CaptureThread(std::shared_ptr<Shared> s, std::shared_ptr<std::atomic<bool>> halt)
      : s_(std::move(s)), halt_(std::move(halt)) {}
  std::shared_ptr<Shared> s_;
  std::shared_ptr<std::atomic<bool>> halt_;
};

}  // namespace vorlan::platform::capture
