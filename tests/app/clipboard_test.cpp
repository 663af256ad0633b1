#include "app/clipboard.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/utf8.h"
#include "tests/support/wait.h"
#include "tests/support/input_x11.h"

// After everything else: Xlib defines macros (None, Status, Bool) that clash with other headers.
#include <X11/Xlib.h>
#undef Status

namespace vorlan {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
using test::x11::ClipboardOwner;
using test::x11::read_clipboard;
using test::x11::Xvfb;

// What the watcher hands to the viewer.
class Sent {
 public:
  // The next `n` sends fail (as a send on a closed or full channel does).
  void refuse_next(int n) {
    std::lock_guard lk(mu_);
    refuse_ = n;
  }
  // The returned callable runs on the watcher's side while the test thread reads the results, so
  // everything it touches is locked by `mu_`. Its return value is the send's outcome: false means
  // the text was not delivered.
  ClipboardSend sender() {
    return [this](const std::string& text) {
      std::lock_guard lk(mu_);
      // After refuse_next(2) the first two calls land here and leave `texts_` alone; the third
      // finds `refuse_` at 0 and stores its text.
      if (refuse_ > 0) {
        --refuse_;
        ++refused_;
        cv_.notify_all();
        return false;
      }
      texts_.push_back(text);
      cv_.notify_all();
      return true;
    };
  }
  int refused() {
    std::lock_guard lk(mu_);
    return refused_;
  }
  // Counts all texts since construction, not those since the last wait, so wait_for(2) after
  // wait_for(1) waits for one more. The predicate is checked before sleeping, so a text that came
  // early is not missed. Returns false on timeout.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return texts_.size() >= n; });
  }
  // Returns a copy made under the lock, so a test can compare it while the watcher goes on
  // sending.
  std::vector<std::string> texts() {
    std::lock_guard lk(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
  int refuse_ = 0;
  int refused_ = 0;
};

// Appends whole units past the target, then cuts to exactly `bytes`, which may split a multi-byte
// character. `unit` must not be empty, or the loop never ends.
std::string repeat(std::string_view unit, std::size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += unit;
  s.resize(bytes);
  return s;
}

class ClipboardSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion here makes gtest skip the test body but still run TearDown(), so the
    // teardown has to cope with a fixture that was only partly set up.
    ASSERT_TRUE(server_.ok()) << server_.error();
    sync_ = ClipboardSync::create(server_.display());
  }
  // The watcher is cancelled and joined before the runtime that executes it shuts down. This also
  // runs in tests that never called watch(), where the handle is still a default one.
  void TearDown() override {
    stop_watching();
    runtime_.shutdown();
  }

  void watch(Sent& sent) {
    // Each watcher gets a fresh token, because stop_watching() cancels the current one and a test
    // may start a second watcher on the same `sync_`.
    token_ = rt::CancellationToken();
    watcher_ = rt::spawn(runtime_.executor(), "clipboard-watch", watch_clipboard(20ms, token_, sync_, sent.sender()));
  }
  // Returns the outcome of a join limited to 5 s. Tests may call it themselves, and TearDown()
  // then calls it a second time, so repeating it must stay harmless.
  bool stop_watching() {
    token_.cancel();
    return watcher_.join_for(5s);
  }

  // Members are destroyed in reverse order, so the server declared first outlives the sync that is
  // connected to it.
  Xvfb server_{64, 64};
  rt::Runtime runtime_{2, 2};
  std::shared_ptr<ClipboardSync> sync_;
  rt::CancellationToken token_;
  rt::TaskHandle watcher_;
};

TEST_F(ClipboardSyncTest, HostTextReachesTheViewer) {
  // The capture starts before the watcher, so that the watcher's start message is among the
  // captured ones.
  platform::log::ScopedCapture cap;
  Sent sent;
  watch(sent);
  ClipboardOwner owner(server_.display(), "kopyalanan metin");
  ASSERT_TRUE(owner.ok());
  ASSERT_TRUE(sent.wait_for(1));
  EXPECT_EQ(sent.texts(), std::vector<std::string>{"kopyalanan metin"});
  auto started = cap->with_message("[vorlan-clipboard] watcher başladı");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].field("period"), "20ms");
  auto fired = cap->with_message("[vorlan-clipboard] watcher fired -> viewer");
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].target, "vorlan_app_lib::clipboard");
  // "kopyalanan metin" is 10 + 1 + 5 ASCII characters, hence 16 bytes.
  EXPECT_EQ(fired[0].field("bytes"), "16");
  // Polled rather than compared at once: wait_for() can wake while the sender is still returning,
  // before the watcher has noted the text as seen.
  EXPECT_TRUE(test::eventually([&] { return sync_->last_seen() == "kopyalanan metin"; }, 5s));
}

// A text whose send failed is not taken for sent: the next look tries it again.
TEST_F(ClipboardSyncTest, ATextThatCouldNotBeSentIsTriedAgain) {
  Sent sent;
  // Set before the watcher starts, so the refusals hit the first sends.
  sent.refuse_next(2);
  watch(sent);
  ClipboardOwner owner(server_.display(), "ikinci deneme");
  ASSERT_TRUE(owner.ok());
  ASSERT_TRUE(sent.wait_for(1));
  EXPECT_EQ(sent.refused(), 2);
  EXPECT_EQ(sent.texts(), std::vector<std::string>{"ikinci deneme"});
}

TEST_F(ClipboardSyncTest, ViewerTextLandsOnTheHostClipboard) {
  platform::log::ScopedCapture cap;
  ASSERT_TRUE(apply_viewer_clipboard(sync_, "görüntüleyiciden ✓"));
  auto got = read_clipboard(server_.display());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "görüntüleyiciden ✓");
  auto applied = cap->with_message("[vorlan-clipboard] write applied");
  ASSERT_EQ(applied.size(), 1u);
  // The field counts UTF-8 bytes, not characters: this text has 18 characters but 23 bytes, as ö
  // and both ü take two each and ✓ takes three.
  EXPECT_EQ(applied[0].field("bytes"), std::to_string(std::string("görüntüleyiciden ✓").size()));
  // An empty text leaves an empty clipboard.
  ASSERT_TRUE(apply_viewer_clipboard(sync_, ""));
  got = read_clipboard(server_.display());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "");
}

TEST_F(ClipboardSyncTest, ViewerTextIsNotSentBack) {
  Sent sent;
  watch(sent);
  ASSERT_TRUE(apply_viewer_clipboard(sync_, "from the viewer"));
  // The watcher reads the viewer's text back at least once: it sees a new owner.
  ASSERT_TRUE(read_clipboard(server_.display()));
  ASSERT_TRUE(apply_viewer_clipboard(sync_, "again from the viewer"));
  // Ticks run in order: anything echoed would arrive before the host's own copy.
  ClipboardOwner owner(server_.display(), "copied on the host");
  ASSERT_TRUE(owner.ok());
  ASSERT_TRUE(sent.wait_for(1));
  // Comparing the whole list is what catches an echo; wait_for(1) alone would also be satisfied by
  // a viewer text sent back.
  EXPECT_EQ(sent.texts(), std::vector<std::string>{"copied on the host"});
}

TEST_F(ClipboardSyncTest, ViewerTextsOverTheLimitAreRefused) {
  // Gives the selection a known owner, so the test can tell that a refused write leaves the
  // clipboard's content as it was.
  ClipboardOwner owner(server_.display(), "keep me");
  ASSERT_TRUE(owner.ok());
  struct Case {
    std::size_t bytes;
    const char* error;
  };
  // The cap is 64 KiB. 5u << 20 is 5 * 1048576 = 5242880 bytes, far over it, and 65537 is the
  // smallest size that must fail.
  for (auto c : {Case{5u << 20, "clipboard payload too large: 5242880 bytes > 65536 cap"},
                 Case{65537, "clipboard payload too large: 65537 bytes > 65536 cap"}}) {
    auto r = apply_viewer_clipboard(sync_, std::string(c.bytes, 'x'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
  }
  auto got = read_clipboard(server_.display());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "keep me");
  // No watcher runs here, so a value could only come from the refused writes, which must not count
  // as seen.
  EXPECT_EQ(sync_->last_seen(), std::nullopt);

  const std::string exact(65536, 'y');
  ASSERT_TRUE(apply_viewer_clipboard(sync_, exact));
  got = read_clipboard(server_.display());
  ASSERT_TRUE(got);
  // Compared inside EXPECT_TRUE so that a failure does not print two 64 KiB strings.
  EXPECT_TRUE(got->data == exact);
}

TEST_F(ClipboardSyncTest, LongHostTextsAreCutOnACharacter) {
  platform::log::ScopedCapture cap;
  Sent sent;
  watch(sent);
  {
    // Byte 65536 falls inside the last character.
    ClipboardOwner owner(server_.display(), std::string(65535, 'a') + "é");
    // The owner stays in scope until its text has been sent, since X keeps no copy of a selection
    // and a reader needs a live owner to answer.
    ASSERT_TRUE(owner.ok());
    ASSERT_TRUE(sent.wait_for(1));
  }
  {
    ClipboardOwner owner(server_.display(), std::string(65536, 'b'));
    ASSERT_TRUE(owner.ok());
    ASSERT_TRUE(sent.wait_for(2));
  }
  {
    // 5 MB, handed over in pieces.
    ClipboardOwner owner(server_.display(), repeat("çok uzun ", 5 << 20), "UTF8_STRING", {"UTF8_STRING"}, 64 << 10);
    ASSERT_TRUE(owner.ok());
    ASSERT_TRUE(sent.wait_for(3));
  }
  auto texts = sent.texts();
  ASSERT_EQ(texts.size(), 3u);
  // 65535 bytes of 'a' plus the two bytes of é make 65537. Cutting at 65536 would keep half of é,
  // so the whole character goes and 65535 bytes remain.
  EXPECT_TRUE(texts[0] == std::string(65535, 'a'));
  EXPECT_TRUE(texts[1] == std::string(65536, 'b'));
  EXPECT_LE(texts[2].size(), 65536u);
  // A UTF-8 character has at most four bytes, so backing up to a boundary can drop at most three.
  EXPECT_GE(texts[2].size(), 65536u - 3);
  EXPECT_TRUE(platform::utf8::is_valid(texts[2]));
  auto cut = cap->with_message("clipboard text > limit, truncated");
  // Two warnings for three texts: the 65536 bytes of 'b' fit exactly and are not cut.
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0].level, platform::log::Level::Warn);
  EXPECT_EQ(cut[0].field("size"), "65537");
  EXPECT_EQ(cut[0].field("max"), "65536");
  // The logged size is that of the full text before the cut.
  EXPECT_EQ(cut[1].field("size"), std::to_string(5u << 20));
}

TEST_F(ClipboardSyncTest, TextThatIsNotUtf8StillTravels) {
  Sent sent;
  watch(sent);
  ClipboardOwner owner(server_.display(), "bozuk \xff\xfe metin");
  ASSERT_TRUE(owner.ok());
  ASSERT_TRUE(sent.wait_for(1));
  auto text = sent.texts()[0];
  // Each invalid byte becomes its own U+FFFD, encoded as EF BF BD, so \xff\xfe turns into two
  // replacement characters and the text around them is kept.
  EXPECT_EQ(text, "bozuk \xEF\xBF\xBD\xEF\xBF\xBD metin");
  // It makes a valid control message.
  platform::json::Json msg = {{"type", "clipboard_update"}, {"content", text}};
  EXPECT_NO_THROW((void)platform::json::dump_compact(msg));
}

TEST_F(ClipboardSyncTest, TheSameTextIsSentOnce) {
  Sent sent;
  watch(sent);
  {
    ClipboardOwner owner(server_.display(), "aynı");
    ASSERT_TRUE(owner.ok());
    ASSERT_TRUE(sent.wait_for(1));
  }
  {
    ClipboardOwner owner(server_.display(), "aynı");  // copied again
    ASSERT_TRUE(owner.ok());
    // Wait until the watcher has asked the new owner at least once.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (owner.requests() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Without this check the test could pass merely because the watcher never looked at the second
    // owner.
    ASSERT_GT(owner.requests(), 0);
  }
  {
    // Neither an image nor an empty text is sent.
    ClipboardOwner image(server_.display(), "\x89PNG", "image/png", {"image/png"});
    ASSERT_TRUE(image.ok());
  }
  {
    ClipboardOwner empty(server_.display(), "");
    ASSERT_TRUE(empty.ok());
  }
  ClipboardOwner owner(server_.display(), "başka");
  ASSERT_TRUE(owner.ok());
  ASSERT_TRUE(sent.wait_for(2));
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(sent.texts(), (std::vector<std::string>{"aynı", "başka"}));
}

TEST_F(ClipboardSyncTest, ANewSessionDoesNotResendAnUnchangedText) {
  Sent first;
  watch(first);
  ClipboardOwner owner(server_.display(), "eski oturum");
  ASSERT_TRUE(owner.ok());
  ASSERT_TRUE(first.wait_for(1));
  // The first watcher has to be gone before the second starts. `sync_` is shared by both, and the
  // text it remembers is what stops the second one from sending it again.
  ASSERT_TRUE(stop_watching());

  Sent second;
  // Taken after the first watcher was joined, so any later increase comes from the second one.
  int asked = owner.requests();
  watch(second);
  // The new watcher reads the clipboard (its first look), and finds nothing new.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (owner.requests() == asked && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_GT(owner.requests(), asked);
  ClipboardOwner next(server_.display(), "yeni oturum");
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE(second.wait_for(1));
  EXPECT_EQ(second.texts(), std::vector<std::string>{"yeni oturum"});
}

TEST_F(ClipboardSyncTest, CancellingEndsTheWatcher) {
  platform::log::ScopedCapture cap;
  Sent sent;
  watch(sent);
  ASSERT_TRUE(stop_watching());
  EXPECT_EQ(cap->count("[vorlan-clipboard] watcher kapandı"), 1u);
}

TEST_F(ClipboardSyncTest, CancellingEndsTheWatcherWhileAReadWaits) {
  // An owner that never answers keeps the watcher's read waiting.
  Display* silent = XOpenDisplay(server_.display().c_str());
  ASSERT_NE(silent, nullptr);
  // The window is never mapped; it exists only because a selection must be owned by a window.
  Window w = XCreateSimpleWindow(silent, DefaultRootWindow(silent), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(silent, XInternAtom(silent, "CLIPBOARD", False), w, CurrentTime);
  // A round trip to the server, so the ownership is in force before the watcher makes its first
  // request.
  XSync(silent, False);
  platform::log::ScopedCapture cap;
  Sent sent;
  watch(sent);
  // Let the first read go out.
  XEvent ev;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  bool asked = false;
  while (!asked && std::chrono::steady_clock::now() < deadline) {
    // XNextEvent() blocks on an empty queue, so XPending() is asked first to keep the deadline
    // effective.
    if (XPending(silent) > 0) {
      XNextEvent(silent, &ev);
      // The request is taken off the queue and left without the SelectionNotify that would
      // complete it, so the read stays pending.
      asked = ev.type == SelectionRequest;
    } else {
      std::this_thread::yield();
    }
  }
  ASSERT_TRUE(asked);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(stop_watching());
  // The join alone allows 5 s; this tighter bound shows that cancelling interrupts the read
  // instead of waiting it out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(cap->count("[vorlan-clipboard] watcher kapandı"), 1u);
  // Closed only after the watcher ended: closing the connection destroys the window and its
  // ownership, which could end the pending read by itself.
  XCloseDisplay(silent);
}

TEST_F(ClipboardSyncTest, TextsNeverReachTheLog) {
  platform::log::ScopedCapture cap;
  Sent sent;
  watch(sent);
  ASSERT_TRUE(apply_viewer_clipboard(sync_, "viewer-secret-8271"));
  (void)apply_viewer_clipboard(sync_, "too-long-secret-" + std::string(70000, 'z'));
  ClipboardOwner owner(server_.display(), "host-secret-3306");
  ASSERT_TRUE(owner.ok());
  ASSERT_TRUE(sent.wait_for(1));
  // All three texts contain "secret" and take different paths: an applied write, a write refused
  // for its 70016 bytes, and a host text that is sent.
  EXPECT_FALSE(cap->contains_text("secret"));
}

TEST_F(ClipboardSyncTest, AWriteToALostDisplayFails) {
  server_.stop();
  std::optional<platform::Status> r;
  // The loss reaches the clipboard's thread on its next look at the connection.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Writes may still succeed until the loss is noticed, so success means try again; the loop ends
  // at the first failure or the deadline.
  do {
    r = apply_viewer_clipboard(sync_, "nowhere");
  } while (*r && std::chrono::steady_clock::now() < deadline);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().display().starts_with("clipboard set_text: ")) << r->error().display();
  EXPECT_EQ(sync_->last_seen(), std::nullopt);
}

// The clipboard may not open when the host starts (an X server that comes up later, no access
// yet): the sync is there all the same, says so once, and works as soon as the clipboard opens.
TEST_F(ClipboardSyncTest, AClipboardThatOpensLaterIsTriedAgainAndItsFailureLoggedOnce) {
  platform::log::ScopedCapture cap;
  // Atomic because the opener can run on the watcher's side while the test reads and sets these.
  // The opener shares ownership, so they live as long as the sync holds it.
  struct Opening {
    std::atomic<bool> available{false};
    std::atomic<int> tries{0};
  };
  auto opening = std::make_shared<Opening>();
  // Replaces the sync from SetUp(). The 0 ms interval lets each use of a closed clipboard try
  // again at once.
  sync_ = ClipboardSync::opening(
      [opening, display = server_.display()]() -> Result<std::shared_ptr<platform::clipboard::Clipboard>> {
        ++opening->tries;
        if (!opening->available) return platform::fail("no display yet");
        return platform::clipboard::open_x11({.display = display});
      },
      0ms);
  Sent sent;
  watch(sent);
  ASSERT_TRUE(test::eventually([&] { return opening->tries >= 4; }, 10s));
  auto early = apply_viewer_clipboard(sync_, "erken");
  ASSERT_FALSE(early);
  // The opener's own error text is passed on behind the write's prefix.
  EXPECT_EQ(early.error().display(), "clipboard set_text: no display yet");

  opening->available = true;
  ClipboardOwner owner(server_.display(), "sonra açılan");
  ASSERT_TRUE(owner.ok());
  ASSERT_TRUE(sent.wait_for(1));
  EXPECT_EQ(sent.texts(), std::vector<std::string>{"sonra açılan"});
  ASSERT_TRUE(apply_viewer_clipboard(sync_, "şimdi yazılır"));
  auto got = read_clipboard(server_.display());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "şimdi yazılır");

  auto failed = cap->with_message("clipboard açılamadı, tekrar denenecek");
  // At least four tries failed by now, yet there must be one warning, not one per try.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, platform::log::Level::Warn);
  EXPECT_EQ(failed[0].field("error"), "no display yet");
  EXPECT_EQ(cap->count("clipboard açıldı"), 1u);
}

TEST_F(ClipboardSyncTest, AFailedOpenIsNotTriedAgainBeforeItsInterval) {
  auto tries = std::make_shared<std::atomic<int>>(0);
  sync_ = ClipboardSync::opening(
      [tries]() -> Result<std::shared_ptr<platform::clipboard::Clipboard>> {
        ++*tries;
        return platform::fail("no display yet");
      },
      1h);
  // The first try happens inside opening() itself, before any use of the sync.
  EXPECT_EQ(*tries, 1);  // at once
  EXPECT_FALSE(apply_viewer_clipboard(sync_, "a"));
  EXPECT_FALSE(apply_viewer_clipboard(sync_, "b"));
  // Both writes failed without calling the opener, because the one-hour interval since the first
  // try cannot elapse during the test.
  EXPECT_EQ(*tries, 1);
}

}  // namespace
}  // namespace vorlan
