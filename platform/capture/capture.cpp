/*
 * Reads one monitor's area of the X root window at a paced rate on a detached thread and passes
 * the frames to a handler. The starting call blocks until the thread reports that it runs or has
 * ended, and both sides then communicate through a shared block of state and a halt flag. Each
 * pass waits for its due time or a quit, refreshes the monitor's area when that is due, grabs the
 * pixels and calls the handler. The thread opens its own X connection and closes it before it
 * reports that it is done.
 */
#include "platform/capture/capture.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#undef Status  // Xlib's macro; ours is platform::Status

#include "platform/log/log.h"
#include "platform/monitors/x11_display.h"

namespace vorlan::platform::capture {

namespace {

constexpr log::Target kLog{"vorlan::platform::capture"};
using Clock = std::chrono::steady_clock;
using monitors::Rect;
using monitors::XConnection;
using monitors::XErrorTrap;

// How often the monitor's area is looked up again while frames flow.
constexpr auto kAreaRefresh = std::chrono::milliseconds(100);
// Reads that keep failing this long end the capture as if the monitor had gone.
constexpr auto kFailureLimit = std::chrono::seconds(5);

// Gives the position of the mask's lowest set bit: 0xff0000 gives 16. The test for zero keeps an
// empty mask from looping forever and yields 0.
int shift_of(unsigned long mask) {
  int s = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++s;
  }
  return s;
}

// Reads a rectangle of the root window into memory, through a shared-memory image when the
// server allows it.
class Grabber {
 public:
  // The display is borrowed and must stay open for as long as the Grabber lives, because its
  // destructor still makes X calls.
  static Result<std::unique_ptr<Grabber>> create(Display* dpy, bool draw_cursor) {
    std::unique_ptr<Grabber> g(new Grabber(dpy));
    const int screen = DefaultScreen(dpy);
    g->visual_ = DefaultVisual(dpy, screen);
    g->depth_ = DefaultDepth(dpy, screen);
    // These two classes describe pixels by red, green and blue masks, which the format test and
    // the conversion both depend on.
    if (g->visual_->c_class != TrueColor && g->visual_->c_class != DirectColor)
      return fail("unsupported visual class {}", g->visual_->c_class);
    if (g->depth_ != 24 && g->depth_ != 32) return fail("unsupported screen depth {}", g->depth_);
    int major = 0, minor = 0;
    Bool pixmaps = False;
    g->use_shm_ = XShmQueryVersion(dpy, &major, &minor, &pixmaps) == True;
    if (draw_cursor) {
      int ev = 0, er = 0;
      g->cursor_ = XFixesQueryExtension(dpy, &ev, &er) == True;
      if (g->cursor_) {
        int fmaj = 0, fmin = 0;
        // XFixes expects the client to negotiate a version before its other requests. The pointer
        // stays enabled only if the extension exists and reports at least version 1.
        XFixesQueryVersion(dpy, &fmaj, &fmin);
        g->cursor_ = fmaj >= 1;
      }
    }
    return g;
  }

  ~Grabber() { release(); }

  // Reads `r` (clipped to the root window). Fails on a protocol error or a lost server.
  Result<PixelView> grab(const Rect& r, std::uint32_t& width, std::uint32_t& height, PixelFormat& format) {
    if (r.width == 0 || r.height == 0) return fail("monitor area is empty");
    // The image is kept between calls and rebuilt only when the size changes. A monitor that
    // merely moves needs new coordinates, not new buffers.
    if (!image_ || r.width != img_w_ || r.height != img_h_) {
      release();
      if (auto st = allocate(r.width, r.height); !st) return fail(std::move(st.error()));
    }
    // A rectangle that no longer fits the root window raises a protocol error. The trap turns that
    // into a failed read, which the capture loop can retry.
    XErrorTrap trap(dpy_);
    const Window root = DefaultRootWindow(dpy_);
    bool ok;
    if (shm_attached_) {
      ok = XShmGetImage(dpy_, root, image_, r.x, r.y, AllPlanes) == True;
    } else {
      // XGetSubImage fills the existing image and returns that same pointer, so there is no second
      // image to free.
      XImage* got = XGetSubImage(dpy_, root, r.x, r.y, r.width, r.height, AllPlanes, ZPixmap, image_, 0, 0);
      ok = got != nullptr;
    }
    if (!ok || trap.failed()) return fail("reading the screen failed: {}", trap.failed() ? trap.message() : "no image");

    std::uint8_t* data = reinterpret_cast<std::uint8_t*>(image_->data);
    const std::size_t pitch = std::size_t(image_->bytes_per_line);
    format = PixelFormat::Bgrx;
    if (!native_) {
      convert_to_bgra();
      format = PixelFormat::Bgra;
    }
    // The pointer goes into the buffer that is about to be returned. The next read overwrites the
    // whole buffer, so old pointer images do not pile up.
    if (cursor_) draw_cursor(r, native_ ? data : staging_.data(), native_ ? pitch : std::size_t(r.width) * 4);
    width = r.width;
    height = r.height;
    // The view borrows the Grabber's own memory: the next grab overwrites it and a change of size
    // frees it.
    if (native_) return PixelView{data, pitch, pitch * r.height};
    return PixelView{staging_.data(), std::size_t(r.width) * 4, staging_.size()};
  }

 private:
  explicit Grabber(Display* dpy) : dpy_(dpy) {}

  Status allocate(std::uint32_t w, std::uint32_t h) {
    if (use_shm_) {
      image_ = XShmCreateImage(dpy_, visual_, unsigned(depth_), ZPixmap, nullptr, &shm_, w, h);
      if (image_) {
        shm_.shmid = shmget(IPC_PRIVATE, std::size_t(image_->bytes_per_line) * h, IPC_CREAT | 0600);
        if (shm_.shmid >= 0) {
          void* addr = shmat(shm_.shmid, nullptr, 0);
          // shmat signals failure with the address -1, not with a null pointer.
          if (addr != reinterpret_cast<void*>(-1)) {
            shm_.shmaddr = image_->data = static_cast<char*>(addr);
            shm_.readOnly = False;
            XErrorTrap trap(dpy_);
            XShmAttach(dpy_, &shm_);
            // XShmAttach has no reply of its own, so a refusal, for instance from a server on
            // another machine, shows up only as a protocol error after a sync.
            shm_attached_ = !trap.sync_failed();
          }
          // Freed by the system once both sides detach, even if this process dies.
          shmctl(shm_.shmid, IPC_RMID, nullptr);
        }
        if (!shm_attached_) {
          kLog.debug("shared memory not available, reading the screen through GetImage");
          release();
          // The fallback is lasting: later size changes go straight to the plain image instead of
          // trying shared memory again.
          use_shm_ = false;
        }
      } else {
        use_shm_ = false;
      }
    }
    if (!image_) {
      image_ = XCreateImage(dpy_, visual_, unsigned(depth_), ZPixmap, 0, nullptr, w, h, 32, 0);
      if (!image_) return fail("cannot create an image of {}x{}", w, h);
      // The buffer must come from the malloc family, because XDestroyImage releases it with free.
      image_->data = static_cast<char*>(std::calloc(std::size_t(image_->bytes_per_line) * h, 1));
      if (!image_->data) {
        XDestroyImage(image_);
        image_ = nullptr;
        return fail("out of memory for an image of {}x{}", w, h);
      }
    }
    if (image_->bits_per_pixel != 32) {
      release();
      return fail("unsupported pixel size of {} bits", image_->bits_per_pixel);
    }
    // Least significant byte first with these masks puts pixel 0x00RRGGBB in memory as B, G, R, x,
    // which is the output layout already, so no conversion is needed.
    native_ = image_->byte_order == LSBFirst && image_->red_mask == 0xff0000 && image_->green_mask == 0xff00 &&
              image_->blue_mask == 0xff;
    if (!native_) staging_.assign(std::size_t(w) * h * 4, 0);
    img_w_ = w;
    img_h_ = h;
    return {};
  }

  // Returns to the state without an image, and may be called when there is none. The server
  // detaches first, then the image goes, then the local mapping that held its pixels.
  void release() {
    if (shm_attached_) {
      XShmDetach(dpy_, &shm_);
      shm_attached_ = false;
    }
    if (image_) {
      if (shm_.shmaddr) {
        image_->data = nullptr;  // not malloc'ed: XDestroyImage must not free it
        XDestroyImage(image_);
        shmdt(shm_.shmaddr);
        shm_.shmaddr = nullptr;
      } else {
        XDestroyImage(image_);
      }
      image_ = nullptr;
    }
    shm_ = XShmSegmentInfo{};
    img_w_ = img_h_ = 0;
  }

  // Any other 32-bit TrueColor layout: through the masks into BGRA.
  void convert_to_bgra() {
    const int rs = shift_of(image_->red_mask), gs = shift_of(image_->green_mask), bs = shift_of(image_->blue_mask);
    for (std::uint32_t y = 0; y < img_h_; ++y)
      for (std::uint32_t x = 0; x < img_w_; ++x) {
        const unsigned long p = XGetPixel(image_, int(x), int(y));
        std::uint8_t* d = staging_.data() + (std::size_t(y) * img_w_ + x) * 4;
        d[0] = std::uint8_t((p & image_->blue_mask) >> bs);
        d[1] = std::uint8_t((p & image_->green_mask) >> gs);
        d[2] = std::uint8_t((p & image_->red_mask) >> rs);
        d[3] = 255;
      }
  }

  // Blends the pointer image (premultiplied ARGB) into the frame.
  void draw_cursor(const Rect& r, std::uint8_t* data, std::size_t pitch) {
    XErrorTrap trap(dpy_);
    XFixesCursorImage* c = XFixesGetCursorImage(dpy_);
    if (!c) return;
    // The pointer's position names its hotspot, so the image's corner is found by subtracting it.
    // With the monitor at x 1920, the pointer at 1930 and a hotspot of 4, left is 6. Negative
    // values are normal at the edges, and the loops skip pixels outside the frame.
    const int left = int(c->x) - int(c->xhot) - r.x, top = int(c->y) - int(c->yhot) - r.y;
    for (int cy = 0; cy < int(c->height); ++cy) {
      const int fy = top + cy;
      if (fy < 0 || fy >= int(r.height)) continue;
      for (int cx = 0; cx < int(c->width); ++cx) {
        const int fx = left + cx;
        if (fx < 0 || fx >= int(r.width)) continue;
        // XFixes delivers each pixel in an unsigned long, which may be 64 bits wide; only the low
        // 32 bits hold the colour.
        const auto argb = static_cast<std::uint32_t>(c->pixels[std::size_t(cy) * c->width + cx]);
        const std::uint32_t a = argb >> 24;
        if (a == 0) continue;
        std::uint8_t* d = data + std::size_t(fy) * pitch + std::size_t(fx) * 4;
        const std::uint32_t inv = 255 - a;
        // The source is already multiplied by its alpha, so only the background is scaled. With
        // alpha 128, source 100 and background 200, this gives 100 + (200 * 127 + 127) / 255 =
        // 200. Adding 127 rounds to nearest, and the cap stops a byte from wrapping.
        d[0] = std::uint8_t(std::min<std::uint32_t>(255, (argb & 0xff) + (d[0] * inv + 127) / 255));
        d[1] = std::uint8_t(std::min<std::uint32_t>(255, ((argb >> 8) & 0xff) + (d[1] * inv + 127) / 255));
        d[2] = std::uint8_t(std::min<std::uint32_t>(255, ((argb >> 16) & 0xff) + (d[2] * inv + 127) / 255));
      }
    }
    XFree(c);
  }

  Display* dpy_;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  bool use_shm_ = false;
  bool cursor_ = false;
  bool shm_attached_ = false;
  bool native_ = true;
  XShmSegmentInfo shm_{};
  XImage* image_ = nullptr;
  std::uint32_t img_w_ = 0, img_h_ = 0;
  // Holds the converted pixels, tightly packed at four bytes each; used only when the image is not
  // native.
  std::vector<std::uint8_t> staging_;
};

}  // namespace

// Owned jointly by the thread and the CaptureThread object, so either may go first. The mutex
// guards state, quit and result, and the condition variable announces changes to them.
struct CaptureThread::Shared {
  std::mutex mu;
  std::condition_variable cv;
  enum class State { Starting, Running, Done } state = State::Starting;
  bool quit = false;
  std::optional<Error> result;  // the thread's error, if any
  std::atomic<std::int64_t> interval_us{33'333};
  std::mutex handler_mu;  // serializes the handler's calls
};

namespace {

struct ThreadArgs {
  std::shared_ptr<CaptureThread::Shared> s;
  std::shared_ptr<std::atomic<bool>> halt;
  std::shared_ptr<Handler> handler;
  Settings settings;
};

}  // namespace

// The body of the capture thread.
static void run_capture(ThreadArgs a) {
  using State = CaptureThread::Shared::State;
  auto& s = *a.s;
  // Stores the result and the Done state under one lock, so a waiter that sees Done also sees the
  // result.
  auto finish = [&](std::optional<Error> err) {
    std::lock_guard lk(s.mu);
    s.result = std::move(err);
    s.state = State::Done;
    s.cv.notify_all();
  };

  std::unique_ptr<XConnection> conn;
  // Declared after the connection so that an early return destroys it first, while the display is
  // still open.
  std::unique_ptr<Grabber> grabber;
  monitors::MonitorHandle monitor = a.settings.monitor;
  if (!monitor.system) return finish(Error("no monitor"));
  auto area = monitor.system->capture_area(monitor.id);
  if (!area) return finish(std::move(area.error()).context("monitor area"));
  {
    auto c = XConnection::open(area->display);
    if (!c) return finish(std::move(c.error()));
    conn = std::move(*c);
    auto g = Grabber::create(conn->get(), a.settings.draw_cursor);
    if (!g) return finish(std::move(g.error()));
    grabber = std::move(*g);
  }
  {
    std::lock_guard lk(s.mu);
    // A start that timed out has already set quit. The thread then ends here without ever calling
    // the handler.
    if (s.quit) {
      s.state = State::Done;
      s.cv.notify_all();
      return;
    }
    s.state = State::Running;
    s.cv.notify_all();
  }

  Rect rect = area->rect;
  auto last_lookup = Clock::now();
  std::optional<Clock::time_point> failing_since;
  auto next = Clock::now();
  std::optional<Error> result;

  auto closed = [&] {
    a.halt->store(true);
    std::lock_guard hk(s.handler_mu);
    a.handler->on_closed();
  };

  for (;;) {
    {
      std::unique_lock lk(s.mu);
      if (a.halt->load()) {
        // Halted: no more frames; wait for the quit message only.
        s.cv.wait(lk, [&] { return s.quit; });
      } else {
        // Setting the halt flag does not signal the condition variable, so it is noticed when this
        // wait ends, at the next frame's due time.
        s.cv.wait_until(lk, next, [&] { return s.quit; });
      }
      if (s.quit) break;
    }
    if (a.halt->load()) continue;
    const auto now = Clock::now();
    const auto interval = std::chrono::microseconds(std::max<std::int64_t>(1000, s.interval_us.load()));
    // Due times advance from the previous due time, so small delays do not add up. With an
    // interval of 33 ms, a frame due at 100 and handled at 101 is followed by one at 133; if
    // handled at 150, the next is due at 183.
    next += interval;
    if (next <= now) next = now + interval;  // fell behind: skip the missed frames

    // While reads fail, the area is looked up on every pass, since a changed or removed monitor is
    // a likely cause.
    if (failing_since || now - last_lookup >= kAreaRefresh) {
      last_lookup = now;
      auto fresh = monitor.system->capture_area(monitor.id);
      if (!fresh) {
        kLog.debug("monitor is gone, capture closes", {{"error", fresh.error()}});
        closed();
        break;
      }
      rect = fresh->rect;
    }

    std::uint32_t w = 0, h = 0;
    PixelFormat format = PixelFormat::Bgrx;
    auto view = grabber->grab(rect, w, h, format);
    if (!view) {
      if (conn->dead()) {
        kLog.debug("X server connection lost, capture closes");
        closed();
        break;
      }
      // Only the start of an unbroken run of failures is kept; one good read clears it.
      if (!failing_since) failing_since = now;
      if (now - *failing_since >= kFailureLimit) {
        kLog.debug("screen reads keep failing, capture closes", {{"error", view.error()}});
        closed();
        break;
      }
      continue;
    }
    failing_since.reset();

    Frame frame(w, h, format, view->data, view->row_pitch);
    StopRequest stop;
    Status st;
    {
      std::lock_guard hk(s.handler_mu);
      // The flag may have been set while the screen was being read, so it is tested again just
      // before the frame is handed over.
      if (a.halt->load()) continue;
      st = a.handler->on_frame_arrived(frame, stop);
    }
    if (!st || stop.requested()) {
      if (!st) result = std::move(st.error());
      a.halt->store(true);
      break;
    }
  }
  // The Grabber must go before the connection, and both before Done is reported, so that a
  // finished capture holds no X resources.
  grabber.reset();
  conn.reset();
  finish(std::move(result));
}

Result<CaptureThread> CaptureThread::start(Settings settings, std::shared_ptr<Handler> handler) {
  auto s = std::make_shared<Shared>();
  s->interval_us.store(std::max<std::int64_t>(1000, settings.frame_interval.count()));
  auto halt = std::make_shared<std::atomic<bool>>(false);
  const auto timeout = settings.start_timeout;
  try {
    // The thread is detached, so its end is observed through the shared state and not by joining
    // the std::thread.
    std::thread(run_capture, ThreadArgs{s, halt, std::move(handler), std::move(settings)}).detach();
  } catch (const std::system_error& e) {
    return fail("cannot start the capture thread: {}", e.what());
  }
  std::unique_lock lk(s->mu);
  if (!s->cv.wait_for(lk, timeout, [&] { return s->state != Shared::State::Starting; })) {
    // The thread may still be busy connecting. It keeps its own references to the shared state and
    // leaves when it sees quit.
    s->quit = true;
    s->cv.notify_all();
    return fail("the capture thread did not report within {} ms", timeout.count());
  }
  if (s->state == Shared::State::Done) {
    if (s->result) return fail(std::move(*s->result));
    return fail("the capture thread ended at start");
  }
  lk.unlock();
  return CaptureThread(std::move(s), std::move(halt));
}

CaptureThread::~CaptureThread() {
  // A moved-from object has no shared state and therefore nothing to stop.
  if (s_) post_quit();
}

void CaptureThread::post_quit() const {
  if (!s_) return;
  std::lock_guard lk(s_->mu);
  s_->quit = true;
  s_->cv.notify_all();
}

// Only waits; post_quit is what asks the thread to end. The result is handed over once, so a
// second call after an error returns success.
Status CaptureThread::join(std::chrono::milliseconds timeout) {
  if (!s_) return {};
  std::unique_lock lk(s_->mu);
  if (!s_->cv.wait_for(lk, timeout, [&] { return s_->state == Shared::State::Done; }))
    return fail("capture thread did not end within {} ms", timeout.count());
  std::optional<Error> err = std::move(s_->result);
  s_->result.reset();
  if (err) return fail(std::move(*err));
  return {};
}

bool CaptureThread::finished() const {
  if (!s_) return true;
  std::lock_guard lk(s_->mu);
  return s_->state == Shared::State::Done;
}

void CaptureThread::set_frame_interval(std::chrono::microseconds interval) const {
  // The floor of 1000 microseconds allows at most 1000 reads a second. The loop loads the value on
  // each pass, so a wait already under way keeps its old due time.
  if (s_) s_->interval_us.store(std::max<std::int64_t>(1000, interval.count()));
}

}  // namespace vorlan::platform::capture
