// The layer against a real answerer: limits on incoming messages, candidates, close.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "platform/log/log.h"
#include "platform/webrtc/webrtc.h"
#include "tests/support/wait.h"
#include "tests/support/webrtc_answerer.h"

namespace vorlan::platform::webrtc {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;

// Exercises a peer connection against an in-process answerer over loopback: size limits, inbox and
// receive budgets, candidate checks, socket buffers and close. The fixture creates the connection
// and its data channel up front; `connect()` then swaps offer and answer and passes candidates
// until the connection is up. Tests that set limits or replace a handler do so before calling it.
// Callbacks write into a mutex-guarded inbox held by shared pointers, and tests wait on its
// condition variable or poll the channel's counters and the captured log.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Message> messages;
  bool connected = false;
};

class PeerConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config cfg;
    cfg.video.rtcp_feedback = {"nack", "nack pli"};
    cfg.local_addresses = {"127.0.0.1"};
    // The tests' sizes hang on this limit: 1000 bytes must pass and 1001 must not, in both
    // directions.
    cfg.max_message_size = 1000;
    auto p = PeerConnection::create(runtime.executor(), cfg);
    ASSERT_TRUE(p.has_value()) << p.error().chain();
    pc = *p;
    // The channel has to exist before the offer is made, or the offer would carry no data section
    // to negotiate. The answerer addresses it by the same label.
    auto ch = pc->create_data_channel("data");
    ASSERT_TRUE(ch.has_value());
    channel = *ch;
    // The handlers share ownership of the inbox instead of capturing the fixture, so a late
    // callback still writes to live memory.
    auto in = inbox;
    channel->on_message([in](DataChannel&, Message m) {
      {
        std::lock_guard lk(in->mu);
        in->messages.push_back(std::move(m));
      }
      in->cv.notify_all();
    });
    pc->on_connection_state([in](PeerConnectionState s) {
      {
        std::lock_guard lk(in->mu);
        // Set once and not cleared by later states, so a waiter cannot miss a short-lived
        // Connected.
        if (s == PeerConnectionState::Connected) in->connected = true;
      }
      in->cv.notify_all();
    });
    auto* ans = &answerer;
    pc->on_ice_candidate([ans](std::optional<IceCandidate> c) {
      // An empty optional carries no candidate to pass on. The answerer is captured as a raw
      // pointer and must outlive the callbacks.
      if (c) ans->add_ice_candidate(c->sdp_mline_index.value_or(0), c->candidate);
    });
  }
  // Closing comes before the runtime stops, and both before the members the callbacks point to are
  // destroyed. `pc` is null if creation failed in SetUp.
  void TearDown() override {
    if (pc) pc->close();
    runtime.shutdown();
  }

  void connect() {
    auto offer = rt::block_on(runtime.executor(), pc->create_offer());
    // The outer value tells whether `block_on` got a result, the inner one whether the operation
    // itself succeeded.
    ASSERT_TRUE(offer.has_value() && offer->has_value());
    auto desc = SessionDescription::parse(SdpType::Offer, **offer);
    ASSERT_TRUE(desc.has_value());
    ASSERT_TRUE(rt::block_on(runtime.executor(), pc->set_local_description(*desc)).has_value());
    auto answer = SessionDescription::parse(SdpType::Answer, answerer.answer(**offer));
    ASSERT_TRUE(answer.has_value()) << answerer.last_error();
    auto st = rt::block_on(runtime.executor(), pc->set_remote_description(*answer));
    ASSERT_TRUE(st.has_value() && st->has_value());
    auto deadline = std::chrono::steady_clock::now() + 15s;
    std::unique_lock lk(inbox->mu);
    while (!inbox->connected && std::chrono::steady_clock::now() < deadline) {
      // The lock is dropped while calling into the connection, because the state callback takes
      // the same mutex. The 20 ms wait below also paces the collection of new candidates from the
      // answerer.
      lk.unlock();
      for (auto& [m, c] : answerer.take_candidates()) ASSERT_TRUE(pc->add_ice_candidate({c, std::nullopt, m}).has_value());
      lk.lock();
      inbox->cv.wait_for(lk, 20ms);
    }
    ASSERT_TRUE(inbox->connected);
    lk.unlock();
    // A connected transport does not yet mean an open channel, and the tests send from the
    // answerer's side straight away.
    ASSERT_TRUE(answerer.wait_channel_open("data", 10s));
  }

  // Declared first so that it is destroyed last, after the connection and channel that use its
  // executor.
  rt::Runtime runtime{2, 1};
  test::TestAnswerer answerer;
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<DataChannel> channel;
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
};

TEST_F(PeerConnectionTest, IncomingMessagesOverTheLimitAreDroppedWithALogLine) {
  log::ScopedCapture cap;
  connect();
  // The oversized pair goes first: once both later messages have arrived in order, the earlier
  // ones have been dealt with and the exact counts below hold.
  ASSERT_TRUE(answerer.send_binary("data", std::vector<std::uint8_t>(1001, 1)));
  ASSERT_TRUE(answerer.send_text("data", std::string(1001, 'a')));
  ASSERT_TRUE(answerer.send_binary("data", std::vector<std::uint8_t>(1000, 2)));
  ASSERT_TRUE(answerer.send_text("data", std::string(1000, 'b')));
  std::unique_lock lk(inbox->mu);
  ASSERT_TRUE(inbox->cv.wait_for(lk, 10s, [&] { return inbox->messages.size() >= 2; }));
  ASSERT_EQ(inbox->messages.size(), 2u);
  EXPECT_FALSE(inbox->messages[0].is_text);
  EXPECT_EQ(inbox->messages[0].size(), 1000u);
  EXPECT_TRUE(inbox->messages[1].is_text);
  EXPECT_EQ(inbox->messages[1].text(), std::string(1000, 'b'));
  EXPECT_EQ(cap->count("data channel message over the size limit dropped"), 2u);
}

// A handler that cannot keep up: what waits for it stays within the inbox's bound (small
// messages within four times it), the drop is logged, and what was let in arrives whole.
TEST_F(PeerConnectionTest, AnInboxBoundHoldsWhileTheHandlerIsStuck) {
  log::ScopedCapture cap;
  constexpr std::size_t kLimit = 4000;
  channel->set_inbox_limit(kLimit);
  auto gate = std::make_shared<Inbox>();  // `connected` doubles as "open"
  auto in = inbox;
  channel->on_message([in, gate](DataChannel&, Message m) {
    {
      std::unique_lock lk(gate->mu);
      // The 20 s cap outlasts the 10 s wait for the log line, so the handler is still stuck when
      // the bound is checked, yet a failed test does not hang on it.
      gate->cv.wait_for(lk, 20s, [&] { return gate->connected; });
    }
    {
      std::lock_guard lk(in->mu);
      in->messages.push_back(std::move(m));
    }
    in->cv.notify_all();
  });
  connect();
  // 60 messages of 1000 bytes make 60,000 bytes against a ceiling of 4 * 4000 = 16,000, so some
  // have to be dropped.
  constexpr int kSent = 60;
  for (int i = 0; i < kSent; ++i) ASSERT_TRUE(answerer.send_text("data", std::string(1000, char('a' + i % 26))));
  ASSERT_TRUE(test::eventually([&] { return cap->count("data channel inbox full, messages dropped") == 1; }, 10s));
  EXPECT_LE(channel->inbox_bytes(), 4 * kLimit);
  {
    std::lock_guard lk(gate->mu);
    // Changed under the mutex, so a handler between its check and its wait cannot miss the
    // wake-up.
    gate->connected = true;
  }
  gate->cv.notify_all();
  ASSERT_TRUE(test::eventually([&] { return channel->inbox_bytes() == 0; }, 10s));
  std::lock_guard lk(inbox->mu);
  EXPECT_GE(inbox->messages.size(), 2u);
  EXPECT_LT(inbox->messages.size(), std::size_t{kSent});
  for (const auto& m : inbox->messages) EXPECT_EQ(m.size(), 1000u);
}

// A peer that sends faster than the channel's receive budget loses, inside the stack, what is
// past it: one warning for the flood, what passes keeps its order, and after a quiet second
// messages pass again.
TEST_F(PeerConnectionTest, AReceiveBudgetShedsAFloodWithOneWarning) {
  log::ScopedCapture cap;
  constexpr std::size_t kPerSecond = 100;
  channel->set_receive_budget({.max_in_stack = 0, .per_second = kPerSecond});
  connect();
  constexpr int kSent = 3000;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kSent; ++i) ASSERT_TRUE(answerer.send_text("data", std::to_string(i)));
  // Takes the inbox mutex itself, so it must not be called while that lock is held; the blocks
  // that read messages directly are scoped for this reason.
  auto delivered = [&] {
    std::lock_guard lk(inbox->mu);
    return inbox->messages.size();
  };
  // Each message ends up either delivered or shed, so the sum reaching 3000 marks the end of the
  // flood without fixing how it splits.
  ASSERT_TRUE(test::eventually([&] { return delivered() + channel->shed_messages() == std::size_t{kSent}; }, 20s))
      << delivered() << " delivered, " << channel->shed_messages() << " shed";
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(delivered(), kPerSecond) << "the first second's worth passes";
  // One second's allowance up front plus the rate over the elapsed time: after 0.5 s at most 100 +
  // 50 + 1 = 151. The 1 makes up for the truncating cast.
  EXPECT_LE(delivered(), kPerSecond + static_cast<std::size_t>(seconds * kPerSecond) + 1);
  EXPECT_EQ(cap->count("data channel over its receive budget, messages dropped"), 1u);
  {
    std::lock_guard lk(inbox->mu);
    // Starts below the first payload, "0". Gaps are allowed, but a repeat or a step back fails.
    int last = -1;
    for (const auto& m : inbox->messages) {
      const int n = std::stoi(std::string(m.text()));
      EXPECT_GT(n, last);
      last = n;
    }
  }

  // Longer than a full second, so the budget has room again. The flood is already settled, so the
  // next delivery can only be the new message.
  std::this_thread::sleep_for(1200ms);
  const std::size_t before = delivered();
  ASSERT_TRUE(answerer.send_text("data", "after"));
  ASSERT_TRUE(test::eventually([&] { return delivered() == before + 1; }, 10s));
  std::lock_guard lk(inbox->mu);
  EXPECT_EQ(inbox->messages.back().text(), "after");
  EXPECT_EQ(cap->count("data channel over its receive budget, messages dropped"), 1u);
}

// With a `droppable` rule, past the rate only what it calls droppable goes: every other message
// of the flood arrives, in order.
TEST_F(PeerConnectionTest, PastTheRateOnlyDroppableMessagesGo) {
  log::ScopedCapture cap;
  channel->set_receive_budget({.max_in_stack = 0, .per_second = 50, .droppable = [](std::span<const std::uint8_t> b) {
                                 // The emptiness check must come first, as `b[0]` on an empty span
                                 // is undefined.
                                 return !b.empty() && b[0] == 'm';
                               }});
  connect();
  constexpr int kSent = 2000;
  // Every tenth message is a keeper: k9, k19 and so on up to k1999, 200 of the 2000.
  for (int i = 0; i < kSent; ++i) ASSERT_TRUE(answerer.send_text("data", (i % 10 == 9 ? "k" : "m") + std::to_string(i)));
  // Returns copies, so callers can compare texts without holding the lock.
  auto texts = [&] {
    std::lock_guard lk(inbox->mu);
    std::vector<std::string> out;
    for (const auto& m : inbox->messages) out.emplace_back(m.text());
    return out;
  };
  ASSERT_TRUE(test::eventually([&] { return texts().size() + channel->shed_messages() == std::size_t{kSent}; }, 20s));
  std::vector<std::string> keys;
  for (const auto& t : texts())
    if (t[0] == 'k') keys.push_back(t);
  ASSERT_EQ(keys.size(), std::size_t{kSent / 10});
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], "k" + std::to_string(10 * i + 9));
  // Without any shedding the rate was not exceeded, and the keepers' arrival would prove nothing.
  EXPECT_GT(channel->shed_messages(), 0u);
  EXPECT_EQ(cap->count("data channel over its receive budget, messages dropped"), 1u);
}

TEST_F(PeerConnectionTest, SendsRefuseWhatCannotCrossIntact) {
  // Before the connection the channel is not open: the stack's own refusal.
  EXPECT_FALSE(channel->send_text("early").has_value());
  connect();
  EXPECT_TRUE(channel->send_text(std::string(1000, 'x')).has_value());
  auto big = channel->send_binary(std::vector<std::uint8_t>(1001));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().display(), "message of 1001 bytes is over the limit of 1000 bytes");
  // The explicit length keeps the embedded NUL; built from the bare literal, the string would end
  // after "a".
  EXPECT_FALSE(channel->send_text(std::string("a\0b", 3)).has_value());
}

TEST_F(PeerConnectionTest, RemoteCandidatesMustBeCandidateLines) {
  EXPECT_FALSE(pc->add_ice_candidate({"hello", std::nullopt, 0}).has_value());
  // 13 counts the 11 characters of "candidate:1", the NUL and the "x", so the NUL really reaches
  // the check.
  EXPECT_FALSE(pc->add_ice_candidate({std::string("candidate:1\0x", 13), std::nullopt, 0}).has_value());
  // An empty candidate is WebRTC's end-of-candidates mark, so it is accepted even with no media
  // section named.
  EXPECT_TRUE(pc->add_ice_candidate({"", std::nullopt, std::nullopt}).has_value());
  EXPECT_TRUE(pc->add_ice_candidate({"a=candidate:1 1 UDP 2015363327 127.0.0.1 9 typ host", "", 0}).has_value());
}

// Yields 0 when the option cannot be read, which the callers treat as no size.
int receive_buffer(int fd) {
  int size = 0;
  socklen_t len = sizeof size;
  return ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0 ? size : 0;
}

// The largest receive buffer among this process's UDP sockets.
int largest_udp_receive_buffer() {
  int largest = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  while (const dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    struct stat st {};
    // `atoi` turns "." and ".." into 0, so the first test skips them along with the standard
    // streams; the descriptor of the listing itself is left out too.
    if (fd <= 2 || fd == ::dirfd(dir) || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) continue;
    largest = std::max(largest, receive_buffer(fd));
  }
  ::closedir(dir);
  return largest;
}

// The connected session's socket takes more than the kernel's default, so a busy machine that
// keeps the transport from reading for a while does not drop the peer's packets. The answerer's
// sockets keep the default: only the layer's own connection raises it.
TEST_F(PeerConnectionTest, TheConnectedSocketReceivesIntoALargerBuffer) {
  // The default is measured on a fresh socket because it depends on the machine's settings.
  const int fresh = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fresh, 0);
  const int default_size = receive_buffer(fresh);
  ::close(fresh);
  ASSERT_GT(default_size, 0);
  EXPECT_LE(largest_udp_receive_buffer(), default_size) << "a socket was raised before any connection";
  connect();
  EXPECT_GT(largest_udp_receive_buffer(), default_size);
}

TEST_F(PeerConnectionTest, CloseIsIdempotentAndStopsOperations) {
  EXPECT_TRUE(pc->close().has_value());
  EXPECT_TRUE(pc->close().has_value());
  EXPECT_TRUE(pc->is_closed());
  EXPECT_FALSE(pc->write_sample({0, 0, 1, 0x65}, 33ms).has_value());
  // After close the operation still runs to completion, so `block_on` returns a value, and the
  // refusal is in the inner result.
  auto offer = rt::block_on(runtime.executor(), pc->create_offer());
  ASSERT_TRUE(offer.has_value());
  EXPECT_FALSE(offer->has_value());
}

TEST(PeerConnectionCreate, SkipsUnusableIceServerUrls) {
  log::ScopedCapture cap;
  rt::Runtime runtime{1, 1};
  Config cfg;
  // Of the four URLs only the http one has no ICE scheme. It costs one log line, and creation
  // still succeeds with the others.
  cfg.ice_servers = {{{"stun:127.0.0.1:3478", "stun:127.0.0.2:3478", "http://nope"}, "", ""},
                     {{"turn:127.0.0.1:3478?transport=udp"}, "u", "p"}};
  auto pc = PeerConnection::create(runtime.executor(), cfg);
  ASSERT_TRUE(pc.has_value()) << pc.error().chain();
  EXPECT_EQ(cap->count("ICE server URL skipped"), 1u);
  (*pc)->close();
  runtime.shutdown();
}

}  // namespace
}  // namespace vorlan::platform::webrtc
