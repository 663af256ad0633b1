#include "platform/clipboard/clipboard.h"

#include <gtest/gtest.h>

#include "tests/support/input_x11.h"

// After everything else: Xlib defines macros (None, Status, Bool) that clash with other headers.
#include <X11/Xlib.h>
#undef Status

namespace vorlan::platform::clipboard {
namespace {

using namespace std::chrono_literals;
using test::x11::ClipboardOwner;
using test::x11::read_clipboard;
using test::x11::Xvfb;
using Kind = ReadResult::Kind;

std::string pattern(std::size_t n) {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.error(); }

  std::shared_ptr<Clipboard> open(X11Options opts = {}) {
    opts.display = server_.display();
    auto cb = open_x11(std::move(opts));
    EXPECT_TRUE(cb) << cb.error().chain();
    return cb ? *cb : nullptr;
  }

  ReadResult read(Clipboard& cb) { return read_text_blocking(cb, 10s); }

  Xvfb server_{64, 64};
};

TEST_F(X11ClipboardTest, ReadsTextOfferedByAnotherProgram) {
  auto cb = open();
  struct Case {
    std::string data, type;
    std::vector<std::string> targets;
    Kind kind;
    std::string want;
  };
  const Case cases[] = {
      {"héllo wörld", "UTF8_STRING", {"UTF8_STRING"}, Kind::Text, "héllo wörld"},
      // Only STRING: Latin-1, turned into UTF-8.
      {"caf\xe9", "STRING", {"STRING"}, Kind::Text, "café"},
      // Only TEXT, answered as STRING.
      {"na\xefve", "STRING", {"TEXT"}, Kind::Text, "naïve"},
      // Bytes that are not UTF-8 under UTF8_STRING come out as replacement characters.
      {"ab\xff\xfe" "c", "UTF8_STRING", {"UTF8_STRING"}, Kind::Text, "ab\xEF\xBF\xBD\xEF\xBF\xBD" "c"},
      // The text ends at its first NUL.
      {std::string("abc\0def", 7), "UTF8_STRING", {"UTF8_STRING"}, Kind::Text, "abc"},
      // No text at all: an image, or a TEXT answer in an encoding we do not read.
      {"\x89PNG....", "image/png", {"image/png"}, Kind::NoText, ""},
      {"\x1b%G", "COMPOUND_TEXT", {"TEXT"}, Kind::NoText, ""},
      {"", "UTF8_STRING", {"UTF8_STRING"}, Kind::NoText, ""},
  };
  for (const auto& c : cases) {
    ClipboardOwner owner(server_.display(), c.data, c.type, c.targets);
    ASSERT_TRUE(owner.ok());
    auto r = read(*cb);
    EXPECT_EQ(r.kind, c.kind) << c.type << " " << r.error;
    EXPECT_EQ(r.text, c.want) << c.type;
  }
}

TEST_F(X11ClipboardTest, AnEmptyClipboardHasNoText) {
  auto cb = open();
  EXPECT_EQ(read(*cb).kind, Kind::NoText);
}

TEST_F(X11ClipboardTest, ReadsLargeTextsInPieces) {
  auto cb = open();
  const std::string big = pattern(1 << 20);
  ClipboardOwner owner(server_.display(), big, "UTF8_STRING", {"UTF8_STRING"}, 4096);
  ASSERT_TRUE(owner.ok());
  auto r = read(*cb);
  ASSERT_EQ(r.kind, Kind::Text) << r.error;
  EXPECT_EQ(r.text, big);
}

TEST_F(X11ClipboardTest, RefusesTextsOverItsLimitAndStaysUsable) {
  X11Options opts;
  opts.max_read_bytes = 64 << 10;
  auto cb = open(opts);
  {
    ClipboardOwner owner(server_.display(), pattern(200 << 10));  // in one property
    ASSERT_TRUE(owner.ok());
    EXPECT_EQ(read(*cb).kind, Kind::TooLarge);
  }
  {
    ClipboardOwner owner(server_.display(), pattern(1 << 20), "UTF8_STRING", {"UTF8_STRING"}, 8192);  // INCR
    ASSERT_TRUE(owner.ok());
    EXPECT_EQ(read(*cb).kind, Kind::TooLarge);
  }
  ClipboardOwner owner(server_.display(), "small again");
  ASSERT_TRUE(owner.ok());
  auto r = read(*cb);
  EXPECT_EQ(r.kind, Kind::Text) << r.error;
  EXPECT_EQ(r.text, "small again");
}

TEST_F(X11ClipboardTest, ServesItsTextToOtherPrograms) {
  auto cb = open();
  ASSERT_TRUE(cb->set_text("Grüße — ✓"));
  auto targets = test::x11::clipboard_targets(server_.display());
  for (const char* t : {"TARGETS", "UTF8_STRING", "STRING", "TEXT", "text/plain;charset=utf-8"})
    EXPECT_NE(std::find(targets.begin(), targets.end(), t), targets.end()) << t;

  struct Case {
    const char* target;
    const char* type;
    std::string want;
  };
  const Case cases[] = {
      {"UTF8_STRING", "UTF8_STRING", "Grüße — ✓"},
      {"TEXT", "UTF8_STRING", "Grüße — ✓"},
      {"text/plain;charset=utf-8", "text/plain;charset=utf-8", "Grüße — ✓"},
      // Latin-1: what it cannot hold becomes '?'.
      {"STRING", "STRING", "Gr\xfc\xdf" "e ? ?"},
  };
  for (const auto& c : cases) {
    auto got = read_clipboard(server_.display(), c.target);
    ASSERT_TRUE(got) << c.target;
    EXPECT_EQ(got->type, c.type);
    EXPECT_EQ(got->data, c.want) << c.target;
  }
  EXPECT_FALSE(read_clipboard(server_.display(), "image/png"));
  // Its own text reads back without a trip through the server.
  auto r = read(*cb);
  EXPECT_EQ(r.kind, Kind::Text);
  EXPECT_EQ(r.text, "Grüße — ✓");
}

TEST_F(X11ClipboardTest, ServesLargeTextsInPieces) {
  X11Options opts;
  opts.incr_chunk = 16 << 10;
  auto cb = open(opts);
  const std::string big = pattern(3 << 20);
  ASSERT_TRUE(cb->set_text(big));
  auto got = read_clipboard(server_.display(), "UTF8_STRING", 20s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, "UTF8_STRING");
  EXPECT_EQ(got->data.size(), big.size());
  EXPECT_TRUE(got->data == big);
  // Two of its own instances: one serves, the other reads, both through INCR.
  auto reader = open();
  auto r = read(*reader);
  ASSERT_EQ(r.kind, Kind::Text) << r.error;
  EXPECT_TRUE(r.text == big);
}

TEST_F(X11ClipboardTest, LosesOwnershipWhenAnotherProgramCopies) {
  auto cb = open();
  ASSERT_TRUE(cb->set_text("ours"));
  ClipboardOwner owner(server_.display(), "theirs");
  ASSERT_TRUE(owner.ok());
  // The change reaches the clipboard's thread through the server; wait for it, bounded.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  ReadResult r;
  do {
    r = read(*cb);
  } while (r.text != "theirs" && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(r.text, "theirs");
}

TEST_F(X11ClipboardTest, CountsOwnerChanges) {
  auto cb = open();
  auto first = cb->change_count();
  ASSERT_TRUE(first.has_value()) << "Xvfb has XFixes";
  auto wait_past = [&](std::uint64_t n) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (*cb->change_count() <= n && std::chrono::steady_clock::now() < deadline) (void)read(*cb);
    return *cb->change_count() > n;
  };
  {
    ClipboardOwner owner(server_.display(), "one");
    ASSERT_TRUE(owner.ok());
    EXPECT_TRUE(wait_past(*first));
  }
  auto second = *cb->change_count();
  ClipboardOwner owner(server_.display(), "two");
  ASSERT_TRUE(owner.ok());
  EXPECT_TRUE(wait_past(second));
}

TEST_F(X11ClipboardTest, AnOwnerThatNeverAnswersTimesOut) {
  X11Options opts;
  opts.timeout = 300ms;
  auto cb = open(opts);
  // A client that takes the clipboard and then never reads its events.
  Display* silent = XOpenDisplay(server_.display().c_str());
  ASSERT_NE(silent, nullptr);
  Window w = XCreateSimpleWindow(silent, DefaultRootWindow(silent), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(silent, XInternAtom(silent, "CLIPBOARD", False), w, CurrentTime);
  XSync(silent, False);
  auto start = std::chrono::steady_clock::now();
  auto r = read(*cb);
  EXPECT_EQ(r.kind, Kind::Failed);
  EXPECT_EQ(r.error, "clipboard owner did not answer in time");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  XCloseDisplay(silent);
  // A later owner is read normally.
  ClipboardOwner owner(server_.display(), "after");
  ASSERT_TRUE(owner.ok());
  EXPECT_EQ(read(*cb).text, "after");
}

TEST_F(X11ClipboardTest, ALostServerFailsCallsWithoutHanging) {
  auto cb = open();
  ASSERT_TRUE(cb->set_text("before"));
  server_.stop();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  ReadResult r;
  do {
    r = read(*cb);
  } while (r.kind != Kind::Failed && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(r.kind, Kind::Failed);
  auto s = cb->set_text("after");
  ASSERT_FALSE(s);
  cb.reset();
}

TEST(X11ClipboardOpen, FailsWithoutADisplay) {
  X11Options opts;
  opts.display = ":98764";
  auto r = open_x11(opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "cannot open X display :98764");
}

}  // namespace
}  // namespace vorlan::platform::clipboard
