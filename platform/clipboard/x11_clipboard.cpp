// The CLIPBOARD selection on X11. One thread owns the connection: it answers other programs'
// requests while this program owns the clipboard, reads the clipboard on request, and counts
// owner changes reported by XFixes. Callers talk to it through a command queue.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
// Xlib defines Status as a macro; ours is a type.
#undef Status

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "platform/clipboard/clipboard.h"
#include "platform/log/log.h"
#include "platform/monitors/x11_display.h"
#include "platform/runtime/utf8.h"

namespace vorlan::platform::clipboard {
namespace {

inline constexpr log::Target kLog{"vorlan::platform::clipboard"};

using Clock = std::chrono::steady_clock;

// Latin-1 bytes equal the first 256 code points, so each byte is appended as one: 0xE9 becomes the
// two bytes C3 A9. The unsigned loop variable keeps bytes from 0x80 up from turning negative.
std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) utf8::append(out, c);
  return out;
}

// Characters beyond U+00FF have no Latin-1 form and become '?', as the euro sign U+20AC does. An
// ill-formed byte also becomes '?' and is stepped over by hand so that the loop moves on.
std::string utf8_to_latin1(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (auto cp = utf8::decode(s, pos)) {
      out.push_back(*cp <= 0xFF ? static_cast<char>(*cp) : '?');
    } else {
      out.push_back('?');
      ++pos;
    }
  }
  return out;
}

// Clipboard text as the rest of the program sees it: up to the first NUL, valid UTF-8.
std::string normalize(std::string_view s) {
  if (auto nul = s.find('\0'); nul != std::string_view::npos) s = s.substr(0, nul);
  return utf8::is_valid(s) ? std::string(s) : utf8::lossy(s);
}

struct ReadCommand {
  Clipboard::ReadCallback done;
};
struct SetCommand {
  std::string text;
  std::shared_ptr<std::promise<Status>> result;
  // Set by a caller that stopped waiting, so that a command still in the queue does not take the
  // clipboard after its failure was reported.
  std::shared_ptr<std::atomic<bool>> abandoned;
};
using Command = std::variant<ReadCommand, SetCommand>;

// All X traffic after start() happens on one thread, which runs at most one read, write or drain
// at a time, while transfers to other programs proceed alongside. Public calls only queue a
// command and write to an eventfd that wakes the thread's poll. Answers come back through the read
// callback or a promise.
class X11Clipboard final : public Clipboard {
 public:
  // The connection's protocol errors (a requestor window that vanished mid-transfer raises
  // BadWindow) are recorded by it and passed over; a lost server marks it dead.
  X11Clipboard(X11Options opts, std::unique_ptr<monitors::XConnection> conn, int wake_fd)
      : opts_(std::move(opts)), conn_(std::move(conn)), dpy_(conn_->get()), wake_fd_(wake_fd) {}

  // The stop flag is set before the wake so that the thread finds it when poll returns. The
  // eventfd is closed only after the join, because the thread polls it until then.
  ~X11Clipboard() override {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    conn_.reset();
    ::close(wake_fd_);
  }

  // Creates the window, atoms and limits before the thread exists, so the thread can use them
  // without a lock. On failure no thread has been started, and the destructor copes with that.
  Status start() {
    XSetWindowAttributes attrs{};
    // Property changes on this window drive the timestamp for taking ownership as well as the
    // pieces of incoming INCR transfers.
    attrs.event_mask = PropertyChangeMask;
    // The window is never mapped; it serves only as the selection's owner and as the place where
    // other programs leave their answers.
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                         CopyFromParent, CWEventMask, &attrs);
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    timestamp_ = atom("TIMESTAMP");
    utf8_string_ = atom("UTF8_STRING");
    text_ = atom("TEXT");
    incr_ = atom("INCR");
    mime_utf8_ = atom("text/plain;charset=utf-8");
    mime_plain_ = atom("text/plain");
    stamp_prop_ = atom("VORLAN_CLIPBOARD_STAMP");
    for (int i = 0; i < kReadProps; ++i) read_props_[i] = atom(("VORLAN_CLIPBOARD_" + std::to_string(i)).c_str());

    int event_base = 0, error_base = 0;
    if (XFixesQueryExtension(dpy_, &event_base, &error_base)) {
      xfixes_event_ = event_base + XFixesSelectionNotify;
      XFixesSelectSelectionInput(dpy_, win_, clipboard_,
                                 XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
      has_xfixes_ = true;
    } else {
      kLog.info("X display has no XFixes; clipboard changes are found by reading");
    }

    long max_req = XExtendedMaxRequestSize(dpy_);
    if (max_req == 0) max_req = XMaxRequestSize(dpy_);
    // Request sizes are counted in units of four bytes, and 1024 bytes are held back for the
    // request's own header. A server limit of 65535 units gives 262140 bytes and leaves 261116,
    // slightly below the default piece of 262144, so the server's limit wins.
    std::size_t request_bytes = static_cast<std::size_t>(max_req) * 4;
    std::size_t limit = request_bytes > 1024 ? request_bytes - 1024 : 256;
    chunk_ = std::min(opts_.incr_chunk ? opts_.incr_chunk : std::size_t{256} << 10, limit);
    // The round trip makes a lost connection show up here, before the thread is started.
    XSync(dpy_, False);
    if (dead()) return fail("X display connection lost");

    thread_ = std::thread([this] { run(); });
    return {};
  }

  void read_text(ReadCallback done) override {
    {
      std::lock_guard lk(mu_);
      // Testing closed_ and queueing under one lock means a command is either accepted before the
      // shutdown empties the queue or refused here; none can be lost between the two.
      if (!closed_) {
        commands_.push_back(ReadCommand{std::move(done)});
        wake();
        return;
      }
    }
    // The callback runs outside the lock, so it may call back into the clipboard.
    done(ReadResult{ReadResult::Kind::Failed, {}, "clipboard is closed"});
  }

  // Blocks until the clipboard thread answers. It must not be called from a read callback running
  // on that thread, which could not serve the command while it waits.
  Status set_text(std::string text) override {
    auto result = std::make_shared<std::promise<Status>>();
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    auto fut = result->get_future();
    {
      std::lock_guard lk(mu_);
      if (closed_) return fail("clipboard is closed");
      commands_.push_back(SetCommand{std::move(text), result, abandoned});
    }
    wake();
    // The thread itself gives up after the timeout; this bound covers a stuck connection.
    if (fut.wait_for(opts_.timeout * 2 + std::chrono::milliseconds(500)) != std::future_status::ready) {
      abandoned->store(true);
      return fail("clipboard write timed out");
    }
    return fut.get();
  }

  std::optional<std::uint64_t> change_count() const override {
    if (!has_xfixes_) return std::nullopt;
    return changes_.load(std::memory_order_acquire);
  }

 private:
  static constexpr int kReadProps = 4;
  static constexpr std::size_t kNoTarget = static_cast<std::size_t>(-1);

  Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }

  // The eventfd keeps a count, so a wake sent before the thread reaches poll is not lost, and
  // several wakes merge into one read.
  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

  // ---- the thread ----

  void run() {
    const int xfd = ConnectionNumber(dpy_);
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (stop_) break;
      }
      if (dead()) break;
      if (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        handle_event(ev);
        continue;
      }
      // XPending talks to the server and may be the call that discovers the loss, so the
      // connection is tested again before a command uses it.
      if (dead()) break;
      if (start_next_command()) continue;
      if (expire(Clock::now())) continue;
      XFlush(dpy_);
      // Calls that wait for a reply can pull events into Xlib's own queue. Those no longer make
      // the socket readable, so poll would sleep past them.
      if (XEventsQueued(dpy_, QueuedAlready) > 0) continue;

      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int timeout_ms = -1;
      if (auto next = next_deadline()) {
        // Rounding up matters: rounding down would wake the loop just before the deadline and make
        // it spin with a timeout of 0 until the time came. Without a deadline, -1 sleeps until
        // there is input.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
        timeout_ms = static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
      }
      ::poll(fds, 2, timeout_ms);
      if (fds[1].revents & POLLIN) {
        std::uint64_t v;
        // One read resets the counter to zero; otherwise poll would return at once on every later
        // pass.
        [[maybe_unused]] auto n = ::read(wake_fd_, &v, sizeof v);
      }
    }
    shut_down();
  }

  // Answers everything still open exactly once: the running read, the running write and the queued
  // commands. It runs on the clipboard thread after the loop has ended.
  void shut_down() {
    std::deque<Command> left;
    {
      std::lock_guard lk(mu_);
      // Closing and emptying the queue under the same lock leaves no gap in which a new command
      // could be queued and never answered.
      closed_ = true;
      left.swap(commands_);
    }
    std::string why = dead() ? "X display connection lost" : "clipboard is closed";
    if (read_) finish_read(ReadResult{ReadResult::Kind::Failed, {}, why});
    if (set_) finish_set(fail(why));
    for (auto& c : left) {
      if (auto* r = std::get_if<ReadCommand>(&c)) r->done(ReadResult{ReadResult::Kind::Failed, {}, why});
      if (auto* s = std::get_if<SetCommand>(&c)) s->result->set_value(fail(why));
    }
    // On a dead connection the window is already out of reach, so no request is made for it.
    if (!dead()) XDestroyWindow(dpy_, win_);
    conn_.reset();
  }

  bool dead() const { return conn_->dead(); }

  // A drain counts as busy, so the next read does not start while pieces of an abandoned transfer
  // are still arriving.
  bool busy() const { return read_.has_value() || set_.has_value() || drain_.has_value(); }

  bool start_next_command() {
    if (busy()) return false;
    Command cmd;
    {
      std::lock_guard lk(mu_);
      if (commands_.empty()) return false;
      // The command is taken out under the lock but run without it, since running it may call a
      // user's callback or wait for the server.
      cmd = std::move(commands_.front());
      commands_.pop_front();
    }
    if (auto* r = std::get_if<ReadCommand>(&cmd))
      begin_read(std::move(r->done));
    else
      begin_set(std::move(std::get<SetCommand>(cmd)));
    return true;
  }

  // Gives the earliest of all running deadlines, so the loop's sleep ends in time for whichever
  // expires first.
  std::optional<Clock::time_point> next_deadline() const {
    std::optional<Clock::time_point> next;
    auto consider = [&](Clock::time_point t) {
      if (!next || t < *next) next = t;
    };
    if (read_) consider(std::min(read_->step_deadline, read_->total_deadline));
    if (set_) consider(set_->deadline);
    if (drain_) consider(drain_->deadline);
    for (const auto& o : outgoing_) consider(o.deadline);
    return next;
  }

  // Ends what ran out of time; true when something did.
  bool expire(Clock::time_point now) {
    bool any = false;
    if (read_ && (now >= read_->step_deadline || now >= read_->total_deadline)) {
      any = true;
      // Saved before finish_read, which clears the pending read.
      bool incr = read_->incr;
      finish_read(ReadResult{ReadResult::Kind::Failed, {},
                             incr ? "clipboard transfer stalled" : "clipboard owner did not answer in time"});
    }
    if (set_ && now >= set_->deadline) {
      any = true;
      finish_set(fail("no answer from the X server while taking the clipboard"));
    }
    if (drain_ && now >= drain_->deadline) {
      any = true;
      drain_.reset();
    }
    for (auto it = outgoing_.begin(); it != outgoing_.end();) {
      if (now < it->deadline) {
        ++it;
        continue;
      }
      any = true;
      kLog.debug("clipboard transfer to another program stalled, dropped");
      Window w = it->requestor;
      // The entry is removed first, so that forget_requestor looks only at the transfers that
      // remain for this window.
      it = outgoing_.erase(it);
      forget_requestor(w, nullptr);
    }
    return any;
  }

  // ---- events ----

  void handle_event(XEvent& ev) {
    if (has_xfixes_ && ev.type == xfixes_event_) {
      auto& n = reinterpret_cast<XFixesSelectionNotifyEvent&>(ev);
      if (n.selection != clipboard_) return;
      // Counts this program's own takeovers too, as XFixes reports each new owner including this
      // window.
      changes_.fetch_add(1, std::memory_order_acq_rel);
      // A transfer from the old owner will not go on.
      if (n.owner != win_) drain_.reset();
      // Only a transfer in pieces is ended here, as it needs the old owner to continue. A read
      // still awaiting its first answer goes on and is bounded by its deadlines.
      if (read_ && read_->incr && n.owner != win_)
        finish_read(ReadResult{ReadResult::Kind::Failed, {}, "clipboard owner went away during the transfer"});
      return;
    }
    switch (ev.type) {
      case SelectionRequest: on_selection_request(ev.xselectionrequest); break;
      case SelectionClear:
        if (ev.xselectionclear.selection == clipboard_ && ev.xselectionclear.window == win_) {
          // Another program has taken the clipboard, so reads must go to that owner from now on.
          // Outgoing transfers keep their own reference to the text and can still finish.
          owned_.reset();
        }
        break;
      case SelectionNotify: on_selection_notify(ev.xselection); break;
      case PropertyNotify: on_property_notify(ev.xproperty); break;
      default: break;
    }
  }

  // ---- owning: taking the clipboard ----

  struct PendingSet {
    std::string text;
    std::shared_ptr<std::promise<Status>> result;
    Clock::time_point deadline;
  };

  void begin_set(SetCommand cmd) {
    if (cmd.abandoned->load()) {
      cmd.result->set_value(fail("clipboard write timed out"));
      return;
    }
    // The ownership needs a server timestamp: a zero-length append to our own window's property
    // comes back as a PropertyNotify carrying the current server time.
    XChangeProperty(dpy_, win_, stamp_prop_, XA_STRING, 8, PropModeAppend, nullptr, 0);
    set_ = PendingSet{std::move(cmd.text), std::move(cmd.result), Clock::now() + opts_.timeout};
  }

  void complete_set(Time when) {
    // Selection ownership is requested with the server's own time, which lets the server settle
    // competing claims by age.
    XSetSelectionOwner(dpy_, clipboard_, win_, when);
    // XSetSelectionOwner reports no outcome, and a request with an outdated time is ignored, so
    // asking for the owner is the only way to know that it worked.
    if (XGetSelectionOwner(dpy_, clipboard_) != win_) {
      finish_set(fail("the X server did not give this program the clipboard"));
      return;
    }
    owned_ = Owned{std::make_shared<const std::string>(std::move(set_->text)), when};
    finish_set({});
  }

  void finish_set(Status s) {
    // The promise is moved out before the pending write is cleared and fulfilled last, so the
    // state is already free when the caller wakes.
    auto p = std::move(set_->result);
    set_.reset();
    p->set_value(std::move(s));
  }

  // ---- owning: answering other programs ----

  struct Owned {
    std::shared_ptr<const std::string> text;  // UTF-8
    Time since = CurrentTime;
  };

  // A text handed out in pieces: each time the requestor deletes the property, the next piece
  // goes in; an empty piece ends it.
  struct Outgoing {
    Window requestor = None;
    Atom property = None;
    Atom type = None;
    std::shared_ptr<const std::string> data;
    std::size_t offset = 0;
    bool ended = false;
    Clock::time_point deadline;
  };

  // Every request gets a SelectionNotify, refused ones with the property None; without it the
  // requestor would wait for its own timeout.
  void on_selection_request(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = dpy_;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    // Obsolete clients leave the property out; the target's name stands in for it.
    Atom property = req.property == None ? req.target : req.property;
    reply.property = answer(req, property) ? property : None;
    XSendEvent(dpy_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  }

  // Puts the requested form of the text into the requestor's property and returns true, or returns
  // false without writing anything. The reply is sent after this, when the property is in place.
  bool answer(const XSelectionRequestEvent& req, Atom property) {
    if (req.selection != clipboard_ || !owned_) return false;
    // A request dated before this program took the clipboard was meant for the previous owner. The
    // comparison is skipped when either side carries no real time.
    if (req.time != CurrentTime && owned_->since != CurrentTime && req.time < owned_->since) return false;
    if (req.target == targets_) {
      // Xlib takes format 32 data as an array of long, even where long has 64 bits, so the atoms
      // must not be packed as 32-bit integers.
      long list[] = {static_cast<long>(targets_),    static_cast<long>(timestamp_),
                     static_cast<long>(utf8_string_), static_cast<long>(mime_utf8_),
                     static_cast<long>(XA_STRING),    static_cast<long>(text_),
                     static_cast<long>(mime_plain_)};
      XChangeProperty(dpy_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list), static_cast<int>(std::size(list)));
      return true;
    }
    if (req.target == timestamp_) {
      long t = static_cast<long>(owned_->since);
      XChangeProperty(dpy_, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&t), 1);
      return true;
    }
    std::shared_ptr<const std::string> data;
    Atom type = None;
    if (req.target == utf8_string_ || req.target == text_) {
      data = owned_->text;
      type = utf8_string_;
    } else if (req.target == mime_utf8_) {
      data = owned_->text;
      type = mime_utf8_;
    } else if (req.target == XA_STRING || req.target == mime_plain_) {
      data = std::make_shared<const std::string>(utf8_to_latin1(*owned_->text));
      type = req.target;
    } else {
      return false;
    }
    if (data->size() <= chunk_) {
      XChangeProperty(dpy_, req.requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
      return true;
    }
    // Too large for one request: announce INCR with the size and wait for the requestor to
    // delete the property before each piece.
    XSelectInput(dpy_, req.requestor, PropertyChangeMask);
    long size = static_cast<long>(data->size());
    XChangeProperty(dpy_, req.requestor, property, incr_, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size),
                    1);
    // A new request for the same window and property replaces the old transfer; with two entries,
    // each deletion would feed only the first one found.
    std::erase_if(outgoing_, [&](const Outgoing& o) { return o.requestor == req.requestor && o.property == property; });
    outgoing_.push_back(Outgoing{req.requestor, property, type, std::move(data), 0, false, Clock::now() + opts_.timeout});
    return true;
  }

  // Called when a property on another window has been deleted, which is the requestor's sign that
  // it wants the next piece. Deletions that match no transfer are ignored.
  void continue_outgoing(const XPropertyEvent& ev) {
    auto it = std::find_if(outgoing_.begin(), outgoing_.end(),
                           [&](const Outgoing& o) { return o.requestor == ev.window && o.property == ev.atom; });
    if (it == outgoing_.end()) return;
    Outgoing& o = *it;
    // With pieces of 261116 bytes, a text of 600000 goes out as 261116, 261116 and 77768. The next
    // deletion finds nothing left and writes the empty piece that ends the transfer.
    std::size_t n = std::min(chunk_, o.data->size() - o.offset);
    XChangeProperty(dpy_, o.requestor, o.property, o.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(o.data->data() + o.offset), static_cast<int>(n));
    o.offset += n;
    o.deadline = Clock::now() + opts_.timeout;
    if (n == 0) {
      Window w = o.requestor;
      outgoing_.erase(it);
      forget_requestor(w, nullptr);
    }
  }

  // Stops watching a requestor's window once no transfer to it is left.
  void forget_requestor(Window w, const Outgoing* leaving) {
    bool other = std::any_of(outgoing_.begin(), outgoing_.end(),
                             [&](const Outgoing& o) { return o.requestor == w && &o != leaving; });
    // This program's own window is spared, since clearing its event mask would cut off the
    // property events that reads and writes rely on.
    if (!other && w != win_) XSelectInput(dpy_, w, NoEventMask);
  }

  // ---- reading ----

  struct PendingRead {
    Clipboard::ReadCallback done;
    Atom property = None;
    std::size_t target = 0;  // index into read_targets()
    bool incr = false;
    Atom type = None;
    std::string data;
    // Renewed by each request and each piece that arrives, while total_deadline is fixed at the
    // start, so a slow but steady owner cannot hold the queue for ever.
    Clock::time_point step_deadline;
    Clock::time_point total_deadline;
  };
  // After a transfer is given up, the owner's remaining pieces are taken and thrown away, so
  // that they cannot mix with the next read.
  struct Drain {
    Atom property = None;
    Clock::time_point deadline;
  };

  // The order is the order of preference: UTF-8 first, then Latin-1, then whatever text encoding
  // the owner chooses.
  std::vector<Atom> read_targets() const { return {utf8_string_, XA_STRING, text_}; }

  void begin_read(Clipboard::ReadCallback done) {
    // This program's own text is answered from memory. Asking the server would mean waiting for an
    // answer that this same thread has to give.
    if (owned_) {
      done(ReadResult{ReadResult::Kind::Text, normalize(*owned_->text), {}});
      return;
    }
    Window owner = XGetSelectionOwner(dpy_, clipboard_);
    if (dead()) {
      done(ReadResult{ReadResult::Kind::Failed, {}, "X display connection lost"});
      return;
    }
    if (owner == None || owner == win_) {
      done(ReadResult{ReadResult::Kind::NoText, {}, {}});
      return;
    }
    auto now = Clock::now();
    // Successive reads use different properties, so a late answer to an abandoned read lands under
    // another name and is ignored. A name comes round again after four reads.
    next_prop_ = (next_prop_ + 1) % kReadProps;
    // With the default timeout each step has 2 seconds and the whole read 16.
    read_ = PendingRead{std::move(done), read_props_[next_prop_], 0, false, None, {}, now + opts_.timeout,
                        now + opts_.timeout * 8};
    // Removes anything an earlier read may have left there, so that it is not taken for the new
    // answer.
    XDeleteProperty(dpy_, win_, read_->property);
    request_target();
  }

  void request_target() {
    XConvertSelection(dpy_, clipboard_, read_targets()[read_->target], read_->property, win_, CurrentTime);
    read_->step_deadline = Clock::now() + opts_.timeout;
  }

  void finish_read(ReadResult r) {
    auto done = std::move(read_->done);
    // Cleared before the callback runs, so the callback finds no half-finished read.
    read_.reset();
    done(std::move(r));
  }

  std::string convert(Atom type, std::string raw) const {
    // The result's type decides the decoding, not the requested target, since an owner asked for
    // TEXT may answer with another type.
    if (type == XA_STRING || type == mime_plain_) return normalize(latin1_to_utf8(raw));
    return normalize(raw);
  }

  bool is_text_type(Atom type) const {
    return type == utf8_string_ || type == XA_STRING || type == mime_utf8_ || type == mime_plain_;
  }

  void on_selection_notify(const XSelectionEvent& ev) {
    // Once a transfer in pieces has begun, property events drive it, so further notices are
    // ignored, as are answers for a target that is no longer being asked for.
    if (!read_ || read_->incr || ev.requestor != win_ || ev.selection != clipboard_ ||
        ev.target != read_targets()[read_->target])
      return;
    if (ev.property != read_->property) {
      // Refused (None), or the answer to an older request.
      if (ev.property != None) return;
      try_next_target();
      return;
    }
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // Reading zero bytes returns just the type, the format and, in after, the full size. The size
    // limit can thus be applied before any text is copied.
    if (XGetWindowProperty(dpy_, win_, read_->property, 0, 0, False, AnyPropertyType, &type, &format, &items, &after,
                           &data) != Success) {
      try_next_target();
      return;
    }
    if (data) XFree(data);
    if (type == incr_) {
      // The owner hands the text out in pieces; deleting the property asks for the first one.
      read_->incr = true;
      read_->step_deadline = Clock::now() + opts_.timeout;
      XDeleteProperty(dpy_, win_, read_->property);
      return;
    }
    if (type == None || !is_text_type(type) || format != 8) {
      XDeleteProperty(dpy_, win_, read_->property);
      try_next_target();
      return;
    }
    if (after > opts_.max_read_bytes) {
      XDeleteProperty(dpy_, win_, read_->property);
      finish_read(ReadResult{ReadResult::Kind::TooLarge, {}, {}});
      return;
    }
    auto raw = take_property(read_->property, after);
    if (!raw) {
      try_next_target();
      return;
    }
    deliver(type, std::move(*raw));
  }

  void try_next_target() {
    // Ends with NoText once every target has been refused or has given something unusable;
    // otherwise the same property is used for the next target.
    if (++read_->target >= read_targets().size()) {
      finish_read(ReadResult{ReadResult::Kind::NoText, {}, {}});
      return;
    }
    request_target();
  }

  void deliver(Atom type, std::string raw) {
    if (!is_text_type(type)) {
      finish_read(ReadResult{ReadResult::Kind::NoText, {}, {}});
      return;
    }
    auto text = convert(type, std::move(raw));
    // An owner that delivers an empty string is reported like one that has no text.
    if (text.empty())
      finish_read(ReadResult{ReadResult::Kind::NoText, {}, {}});
    else
      finish_read(ReadResult{ReadResult::Kind::Text, std::move(text), {}});
  }

  // Reads and deletes a format-8 property of our window of `bytes` bytes.
  std::optional<std::string> take_property(Atom property, unsigned long bytes) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // XGetWindowProperty counts lengths in units of four bytes, so the size is rounded up: 5 bytes
    // need 2 units.
    long words = static_cast<long>((bytes + 3) / 4);
    if (XGetWindowProperty(dpy_, win_, property, 0, words, True, AnyPropertyType, &type, &format, &items, &after,
                           &data) != Success)
      return std::nullopt;
    std::string out;
    if (data && format == 8) out.assign(reinterpret_cast<const char*>(data), items);
    if (data) XFree(data);
    if (format != 8 && type != None) return std::nullopt;
    return out;
  }

  // Deletions on other windows advance outgoing transfers. On this window, an event belongs to the
  // timestamp request, the drain or the running transfer, tested in that order.
  void on_property_notify(const XPropertyEvent& ev) {
    if (ev.window != win_) {
      if (ev.state == PropertyDelete) continue_outgoing(ev);
      return;
    }
    if (set_ && ev.atom == stamp_prop_) {
      complete_set(ev.time);
      return;
    }
    if (ev.state != PropertyNewValue) return;
    if (drain_ && ev.atom == drain_->property) {
      auto piece = peek_size(ev.atom);
      // Deleting the piece unread asks the owner for the next one, which moves the abandoned
      // transfer on to its empty last piece.
      XDeleteProperty(dpy_, win_, ev.atom);
      if (piece == 0)
        drain_.reset();
      else
        drain_->deadline = Clock::now() + opts_.timeout;
      return;
    }
    if (!read_ || !read_->incr || ev.atom != read_->property) return;
    unsigned long size = peek_size(ev.atom);
    // The limit is tested before the piece is read, so the collected data never grows past
    // max_read_bytes.
    if (read_->data.size() + size > opts_.max_read_bytes) {
      XDeleteProperty(dpy_, win_, ev.atom);
      // The property is noted in the drain before finish_read clears the pending read that holds
      // it.
      drain_ = Drain{read_->property, Clock::now() + opts_.timeout};
      finish_read(ReadResult{ReadResult::Kind::TooLarge, {}, {}});
      return;
    }
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // The True argument deletes the property once it is read to its end, and that deletion is what
    // asks the owner for the next piece.
    if (XGetWindowProperty(dpy_, win_, ev.atom, 0, static_cast<long>((size + 3) / 4), True, AnyPropertyType, &type,
                           &format, &items, &after, &data) != Success) {
      finish_read(ReadResult{ReadResult::Kind::Failed, {}, "clipboard transfer could not be read"});
      return;
    }
    std::size_t got = (data && format == 8) ? items : 0;
    if (got) read_->data.append(reinterpret_cast<const char*>(data), got);
    if (data) XFree(data);
    // The INCR notice does not carry the text's type, so it is taken from the first piece that has
    // one.
    if (type != None && read_->type == None) read_->type = type;
    read_->step_deadline = Clock::now() + opts_.timeout;
    if (got == 0) {
      Atom t = read_->type;
      deliver(t, std::move(read_->data));
    }
  }

  // The size in bytes of a property of our window, without reading it.
  unsigned long peek_size(Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, win_, property, 0, 0, False, AnyPropertyType, &type, &format, &items, &after, &data) !=
        Success)
      return 0;
    if (data) XFree(data);
    return after;
  }

  X11Options opts_;
  std::unique_ptr<monitors::XConnection> conn_;
  // Borrowed from conn_; valid only while that connection exists.
  Display* dpy_;
  int wake_fd_;
  Window win_ = None;
  std::thread thread_;

  // Guards commands_, stop_ and closed_, the state that callers and the clipboard thread both
  // touch.
  std::mutex mu_;
  std::deque<Command> commands_;
  bool stop_ = false;
  bool closed_ = false;

  bool has_xfixes_ = false;
  int xfixes_event_ = -1;
  // Atomic because the thread increments it while callers read it without taking the mutex.
  std::atomic<std::uint64_t> changes_{0};

  Atom clipboard_ = None, targets_ = None, timestamp_ = None, utf8_string_ = None, text_ = None, incr_ = None;
  Atom mime_utf8_ = None, mime_plain_ = None, stamp_prop_ = None;
  Atom read_props_[kReadProps] = {};
  int next_prop_ = 0;
  // The largest piece of text put into one property; longer texts go out through INCR.
  std::size_t chunk_ = 0;

  // Thread-only state.
  std::optional<Owned> owned_;
  std::vector<Outgoing> outgoing_;
  std::optional<PendingRead> read_;
  std::optional<PendingSet> set_;
  std::optional<Drain> drain_;
};

}  // namespace

ReadResult read_text_blocking(Clipboard& cb, std::chrono::milliseconds timeout) {
  // The callback shares ownership of the promise, so an answer that arrives after the timeout
  // still has a live promise to fulfil.
  auto p = std::make_shared<std::promise<ReadResult>>();
  auto fut = p->get_future();
  cb.read_text([p](ReadResult r) { p->set_value(std::move(r)); });
  if (fut.wait_for(timeout) != std::future_status::ready)
    return ReadResult{ReadResult::Kind::Failed, {}, "clipboard read timed out"};
  return fut.get();
}

Result<std::shared_ptr<Clipboard>> open_x11(X11Options options) {
  auto conn = monitors::XConnection::open(options.display.value_or(""));
  if (!conn) {
    const char* env = std::getenv("DISPLAY");
    return fail("cannot open X display {}", options.display.value_or(env ? env : ""));
  }
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return fail("eventfd failed");
  auto cb = std::make_shared<X11Clipboard>(std::move(options), std::move(*conn), wake_fd);
  // If start() fails, dropping the object closes the connection and the eventfd, both of which it
  // owns by now.
  if (auto s = cb->start(); !s) return fail(s.error());
  return std::shared_ptr<Clipboard>(std::move(cb));
}

}  // namespace vorlan::platform::clipboard
