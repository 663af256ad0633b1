/*
 * Runs a throwaway X server and acts as ordinary X clients on it, so tests can see what reaches a
 * window or passes through the clipboard. Each client opens its own connection from the display
 * string that the server start-up produces, so the server must be up first and outlive them.
 * Waiting is built on one pattern: drain Xlib's queue, compare with a steady-clock deadline, then
 * poll the connection's socket for the time left. The recorder pumps events on the caller's
 * thread, while the clipboard owner answers requests on a thread of its own until a byte in a pipe
 * ends it. Clipboard reads go through a short-lived client that speaks the requesting side of the
 * same selection protocol, including INCR.
 */
#include "tests/support/input_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace vorlan::test::x11 {
namespace {

using Clock = std::chrono::steady_clock;

// The header keeps connections as void* and does not include Xlib; this restores the type.
Display* D(void* p) { return static_cast<Display*>(p); }

// Clamped at 0 because poll takes a negative timeout as "wait forever": a deadline 3 ms in the
// past gives 0, not -3. The cast drops fractions, so 0.9 ms left also gives 0.
int remaining_ms(Clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

// Waits until the connection has input or the deadline passes.
bool wait_readable(Display* dpy, Clock::time_point deadline) {
  // Must come before the poll: Xlib may already have read events into its own queue, and then the
  // socket looks idle although there is work. XPending also flushes buffered requests, so the
  // server has them before the wait begins.
  if (XPending(dpy) > 0) return true;
  pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
  return ::poll(&fd, 1, remaining_ms(deadline)) > 0;
}

// Waits for an event of `type` on `win` (others are dropped).
bool next_event(Display* dpy, Window win, int type, XEvent& ev, Clock::time_point deadline) {
  for (;;) {
    while (XPending(dpy) > 0) {
      XNextEvent(dpy, &ev);
      if (ev.type == type && ev.xany.window == win) return true;
    }
    // The deadline is checked only after the queue is drained, so an event that has already
    // arrived is found even when time is up.
    if (Clock::now() >= deadline) return false;
    if (!wait_readable(dpy, deadline)) return false;
  }
}

}  // namespace

// ---- Xvfb ----

Xvfb::Xvfb(int width, int height) {
  int fds[2];
  if (::pipe(fds) != 0) {
    error_ = "pipe failed";
    return;
  }
  // With -displayfd the server picks a free display number itself and writes it, followed by a
  // newline, to this descriptor. The child inherits the write end across exec.
  std::string fd_arg = std::to_string(fds[1]);
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  const char* argv[] = {"Xvfb",  "-displayfd", fd_arg.c_str(), "-screen", "0", screen.c_str(), "-nolisten",
                        "tcp",   "-noreset",   nullptr};
  // Taken before the fork so that the child can compare it with its own parent.
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // The server goes with the test process, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl. If the parent went earlier, the
    // child has been re-parented and no signal would come, so it leaves here.
    if (::getppid() != parent) ::_exit(1);
    ::close(fds[0]);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp("Xvfb", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid_ < 0) {
    ::close(fds[0]);
    error_ = "fork failed";
    return;
  }
  auto deadline = Clock::now() + 20s;
  std::string got;
  // The number may arrive in pieces, so reading goes on until the newline: "99\n" becomes ":99".
  while (got.find('\n') == std::string::npos) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) break;
    char buf[32];
    auto n = ::read(fds[0], buf, sizeof buf);
    // End of file means that the child is gone without reporting, for example when exec failed.
    // The parent has closed its own write end, which lets this show at once instead of after the
    // full 20 seconds.
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (auto nl = got.find('\n'); nl != std::string::npos) {
    display_ = ":" + got.substr(0, nl);
  } else {
    error_ = "Xvfb did not report a display";
    stop();
  }
}

Xvfb::~Xvfb() { stop(); }

// Asks with SIGTERM, polls for up to 5 seconds, then kills. Resetting pid_ at the end makes a
// second call, such as the destructor's after an explicit stop, do nothing, so a reused process ID
// is not signalled.
void Xvfb::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto deadline = Clock::now() + 5s;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || r < 0) break;
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    ::usleep(2000);
  }
  pid_ = -1;
}

// ---- EventRecorder ----

EventRecorder::EventRecorder(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return;
  dpy_ = dpy;
  int screen = DefaultScreen(dpy);
  XSetWindowAttributes attrs{};
  attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                     StructureNotifyMask | FocusChangeMask;
  // Keeps a window manager from redirecting the map request or moving the window, so it stays at
  // the root origin.
  attrs.override_redirect = True;
  win_ = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, static_cast<unsigned>(DisplayWidth(dpy, screen)),
                       static_cast<unsigned>(DisplayHeight(dpy, screen)), 0, CopyFromParent, InputOutput,
                       CopyFromParent, CWEventMask | CWOverrideRedirect, &attrs);
  XMapRaised(dpy, win_);
  XEvent ev;
  // Focus can be set only on a viewable window; asking before the map has taken effect would raise
  // a BadMatch error. MapNotify arrives because StructureNotifyMask is selected.
  if (!next_event(dpy, win_, MapNotify, ev, Clock::now() + 5s)) return;
  XSetInputFocus(dpy, win_, RevertToParent, CurrentTime);
  XSync(dpy, False);
  ok_ = true;
}

EventRecorder::~EventRecorder() {
  if (dpy_) XCloseDisplay(D(dpy_));
}

// Waits at most `wait` for the first input, then records everything queued and returns without
// waiting out the rest. With 0 ms it just collects what is already there.
void EventRecorder::pump(std::chrono::milliseconds wait) {
  Display* dpy = D(dpy_);
  auto deadline = Clock::now() + wait;
  bool first = true;
  while (first || XPending(dpy) > 0) {
    first = false;
    if (XPending(dpy) == 0 && !wait_readable(dpy, deadline)) return;
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      Event e{};
      switch (ev.type) {
        case KeyPress:
        case KeyRelease: {
          e.type = ev.type == KeyPress ? Event::KeyDown : Event::KeyUp;
          e.keycode = ev.xkey.keycode;
          e.x = ev.xkey.x_root;
          e.y = ev.xkey.y_root;
          char buf[32];
          KeySym sym = 0;
          // Applies the modifier state stored in the event, so Shift with the A key gives "A". The
          // buffer is not null-terminated, hence the explicit length; a key such as Shift alone
          // gives 0 characters.
          int n = XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
          e.keysym = sym;
          e.text.assign(buf, static_cast<std::size_t>(std::max(n, 0)));
          break;
        }
        case ButtonPress:
        case ButtonRelease:
          e.type = ev.type == ButtonPress ? Event::ButtonDown : Event::ButtonUp;
          e.button = ev.xbutton.button;
          e.x = ev.xbutton.x_root;
          e.y = ev.xbutton.y_root;
          break;
        case MotionNotify:
          e.type = Event::Motion;
          e.x = ev.xmotion.x_root;
          e.y = ev.xmotion.y_root;
          break;
        // Continues the inner loop and so skips the push_back: focus and structure events leave no
        // entry.
        default: continue;
      }
      events_.push_back(std::move(e));
    }
  }
}

// The predicate sees the whole history, since events_ is not cleared between calls. It runs once
// before the deadline check, so events that arrived during the last wait still count.
bool EventRecorder::wait_for(const std::function<bool(const std::vector<Event>&)>& pred,
                             std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    pump(0ms);
    if (pred(events_)) return true;
    if (Clock::now() >= deadline) return false;
    pump(std::chrono::milliseconds(remaining_ms(deadline)));
  }
}

std::string EventRecorder::typed() const {
  std::string s;
  for (const auto& e : events_)
    if (e.type == Event::KeyDown) s += e.text;
  return s;
}

// Asks the server for the current position instead of using recorded motion, so it is right even
// when motion events are still unread.
std::pair<int, int> EventRecorder::pointer() {
  Display* dpy = D(dpy_);
  Window root, child;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return {rx, ry};
}

bool EventRecorder::wait_for_pointer(int x, int y, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (pointer() == std::pair{x, y}) return true;
    if (Clock::now() >= deadline) return false;
    // Serves as the pause between queries, and keeps recording events meanwhile. It returns early
    // when input arrives.
    pump(10ms);
  }
}

void EventRecorder::settle() {
  // A round trip from a third client orders this after everything the injector flushed before.
  if (Display* other = XOpenDisplay(DisplayString(D(dpy_)))) {
    XSync(other, False);
    XCloseDisplay(other);
  }
  // False keeps the events that the round trip brings in; discarding them would lose the very
  // input that pump is about to record.
  XSync(D(dpy_), False);
  pump(0ms);
}

// ---- ClipboardOwner ----

ClipboardOwner::ClipboardOwner(const std::string& display, std::string data, std::string type,
                               std::vector<std::string> targets, std::size_t incr_chunk)
    : data_(std::move(data)), type_(std::move(type)), targets_(std::move(targets)), chunk_(incr_chunk) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return;
  dpy_ = dpy;
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  win_ = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                       CWEventMask, &attrs);
  Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  XSetSelectionOwner(dpy, clipboard, win_, CurrentTime);
  // Reading the owner back confirms that the server accepted the claim; the set request itself
  // reports nothing.
  if (XGetSelectionOwner(dpy, clipboard) != win_) return;
  if (::pipe(wake_) != 0) return;
  ok_ = true;
  // Started last, once the connection and pipe are ready. From here until the join, the thread
  // alone uses this connection.
  thread_ = std::thread([this] { run(); });
}

// The order matters: wake the thread, join it, and only then close the pipe and the connection it
// was using. After a failed constructor there is no thread, and only what was opened is closed.
ClipboardOwner::~ClipboardOwner() {
  if (thread_.joinable()) {
    char c = 0;
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
    thread_.join();
  }
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
  if (dpy_) XCloseDisplay(D(dpy_));
}

void ClipboardOwner::run() {
  Display* dpy = D(dpy_);
  Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  Atom targets_atom = XInternAtom(dpy, "TARGETS", False);
  Atom incr = XInternAtom(dpy, "INCR", False);
  Atom type = XInternAtom(dpy, type_.c_str(), False);
  std::vector<Atom> offered;
  for (const auto& t : targets_) offered.push_back(XInternAtom(dpy, t.c_str(), False));

  // One INCR transfer in progress, identified by the requestor's window and property; `offset`
  // counts the bytes already sent. Several readers can be served side by side.
  struct Transfer {
    Window w;
    Atom prop;
    std::size_t offset;
  };
  std::vector<Transfer> transfers;
  for (;;) {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == SelectionRequest) {
        auto& req = ev.xselectionrequest;
        // Counts TARGETS queries and refused requests too, not just deliveries of the data.
        ++requests_;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        // None tells the requestor that the conversion was refused. It stays so unless one of the
        // branches below has written the property.
        reply.property = None;
        if (req.selection == clipboard && req.target == targets_atom) {
          // Xlib takes format 32 data as an array of long, even where long has 64 bits, so the
          // atoms must not be packed into 32-bit integers.
          std::vector<long> list{static_cast<long>(targets_atom)};
          for (Atom a : offered) list.push_back(static_cast<long>(a));
          XChangeProperty(dpy, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
          reply.property = req.property;
        } else if (req.selection == clipboard &&
                   std::find(offered.begin(), offered.end(), req.target) != offered.end()) {
          if (chunk_ && data_.size() > chunk_) {
            // Selected before the property is written, so that the reader's deletion of it, which
            // asks for the first piece, cannot be missed.
            XSelectInput(dpy, req.requestor, PropertyChangeMask);
            long size = static_cast<long>(data_.size());
            XChangeProperty(dpy, req.requestor, req.property, incr, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&size), 1);
            transfers.push_back({req.requestor, req.property, 0});
          } else {
            XChangeProperty(dpy, req.requestor, req.property, type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(data_.data()), static_cast<int>(data_.size()));
          }
          reply.property = req.property;
        }
        XSendEvent(dpy, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(dpy);
      } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
        auto it = std::find_if(transfers.begin(), transfers.end(), [&](const Transfer& t) {
          return t.w == ev.xproperty.window && t.prop == ev.xproperty.atom;
        });
        // Readers also delete the property after a plain delivery; such deletions match no
        // transfer and need no answer.
        if (it == transfers.end()) continue;
        // Each deletion asks for one more piece. With 10 bytes and a chunk of 4, the pieces are 4,
        // 4 and 2, and the next deletion gives n = 0. That empty property is the protocol's end
        // mark, so the transfer is erased only after it has been written.
        std::size_t n = std::min(chunk_, data_.size() - it->offset);
        XChangeProperty(dpy, it->w, it->prop, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data_.data() + it->offset), static_cast<int>(n));
        it->offset += n;
        if (n == 0) transfers.erase(it);
        XFlush(dpy);
      }
    }
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    ::poll(fds, 2, 1000);
    // Ends the thread even if a transfer is unfinished; its reader then runs into its own timeout.
    if (fds[1].revents & POLLIN) return;
  }
}

// ---- reading as another client ----

namespace {

struct Reader {
  Display* dpy = nullptr;
  Window win = 0;
  explicit Reader(const std::string& display) {
    dpy = XOpenDisplay(display.c_str());
    if (!dpy) return;
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    win = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                        CWEventMask, &attrs);
  }
  ~Reader() {
    if (dpy) XCloseDisplay(dpy);
  }

  std::optional<SelectionData> read(const std::string& target, std::chrono::milliseconds timeout) {
    if (!dpy) return std::nullopt;
    auto deadline = Clock::now() + timeout;
    Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
    Atom prop = XInternAtom(dpy, "TEST_SELECTION", False);
    Atom incr = XInternAtom(dpy, "INCR", False);
    XConvertSelection(dpy, clipboard, XInternAtom(dpy, target.c_str(), False), prop, win, CurrentTime);
    XEvent ev;
    // A property of None means that the owner refused; the server sends the same answer itself
    // when the selection has no owner. Waiting for this event also drops the PropertyNotify caused
    // by the owner's first write, which comes before it and must not be taken for an INCR piece
    // later.
    if (!next_event(dpy, win, SelectionNotify, ev, deadline) || ev.xselection.property == None) return std::nullopt;
    auto take = [&](bool del) -> std::optional<SelectionData> {
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy, win, prop, 0, 0x7fffffff, del ? True : False, AnyPropertyType, &type, &format,
                             &items, &after, &data) != Success)
        return std::nullopt;
      SelectionData out;
      if (type != None) {
        char* name = XGetAtomName(dpy, type);
        out.type = name ? name : "";
        if (name) XFree(name);
      }
      if (data) {
        // Xlib hands out format 32 items as longs, so where long has 8 bytes, three atoms take 24
        // bytes here, not 12.
        std::size_t unit = format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long);
        out.data.assign(reinterpret_cast<const char*>(data), items * unit);
        XFree(data);
      }
      return out;
    };
    // Read without deleting, because the type decides what comes next and, for INCR, the deletion
    // is itself the signal to start sending.
    auto first = take(false);
    if (!first) return std::nullopt;
    Atom type_atom = XInternAtom(dpy, first->type.c_str(), False);
    if (type_atom != incr) {
      XDeleteProperty(dpy, win, prop);
      return first;
    }
    XDeleteProperty(dpy, win, prop);
    XFlush(dpy);
    SelectionData all;
    for (;;) {
      if (!next_event(dpy, win, PropertyNotify, ev, deadline)) return std::nullopt;
      // Our own deletions are reported on this window as well; only a new value carries a piece.
      if (ev.xproperty.atom != prop || ev.xproperty.state != PropertyNewValue) continue;
      // Reading and deleting in one request acknowledges this piece and asks the owner for the
      // next.
      auto piece = take(true);
      if (!piece) return std::nullopt;
      XFlush(dpy);
      // The type comes from the pieces, since the first property's type was just INCR.
      if (all.type.empty()) all.type = piece->type;
      if (piece->data.empty()) return all;
      all.data += piece->data;
    }
  }
};

}  // namespace

std::optional<SelectionData> read_clipboard(const std::string& display, const std::string& target,
                                            std::chrono::milliseconds timeout) {
  Reader r(display);
  return r.read(target, timeout);
}

std::vector<std::string> clipboard_targets(const std::string& display, std::chrono::milliseconds timeout) {
  // The reader must outlive the read, as its connection is used again below to turn atoms into
  // names.
  Reader r(display);
  auto got = r.read("TARGETS", timeout);
  std::vector<std::string> out;
  // A timeout, a refusal and an answer of another type all give an empty list.
  if (!got || got->type != "ATOM") return out;
  const long* atoms = reinterpret_cast<const long*>(got->data.data());
  std::size_t n = got->data.size() / sizeof(long);
  for (std::size_t i = 0; i < n; ++i) {
    char* name = XGetAtomName(r.dpy, static_cast<Atom>(atoms[i]));
    if (name) {
      out.emplace_back(name);
      XFree(name);
    }
  }
  return out;
}

}  // namespace vorlan::test::x11
