// Sending a file to the viewer: what goes out on "files" and in which order, the limits, the
// waits for the viewer's answers, the table of outgoing transfers, and a real transfer over a
// loopback data channel.

#include "app/files_send.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "app/files.h"
#include "platform/log/log.h"
#include "tests/support/files_harness.h"
#include "tests/support/paths.h"

namespace vorlan {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rt = platform::runtime;
using platform::log::ScopedCapture;
using test::RecordingFilesChannel;
using ::testing::HasSubstr;
using Msg = FileControlMessage;
using Bytes = std::vector<std::uint8_t>;

// A repeatable byte sequence: the same length and seed give the same bytes. The unsigned
// arithmetic wraps at 2^32, and the top byte is taken because the low bits of such a generator
// repeat after a short cycle. With seed 3 the first x is 1018897798, which gives the byte 60.
Bytes pattern(std::size_t n, std::uint8_t seed = 3) {
  Bytes b(n);
  std::uint32_t x = seed;
  for (auto& v : b) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<std::uint8_t>(x >> 24);
  }
  return b;
}

// Replaces whatever the file held. The stream closes on return, so the content is written out
// before a send opens the file.
void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Runs send_file against a channel that records what goes out, with a scripted viewer answering
// through the same table of pending transfers that the sender waits on. Tests swap in a new
// channel when they need an empty record; the table stays the same throughout, so an entry left
// behind by one send shows up later.
class SendFileTest : public ::testing::Test {
 protected:
  // Members are destroyed only after TearDown, so the runtime stops while the channel, the table
  // and the directory still exist.
  void TearDown() override { runtime.shutdown(); }

  // Answers the way a viewer would, as soon as the host's message goes out: `on_offer` is
  // "accept", "reject: <reason>" or "" (no answer); `on_complete` is "done", "error: <message>"
  // or "".
  void viewer_answers(std::string on_offer, std::string on_complete) {
    // The callback holds its own reference to the table. It is installed on the current channel
    // only, so call this again after replacing the channel.
    auto table = pending;
    // The answer is delivered before this callback returns, while the message is still being sent.
    // It therefore arrives before the sender begins to wait, and it finds its entry only if the
    // sender put that in the table before offering.
    channel->on_control = [table, on_offer, on_complete](const Msg& m) -> Status {
      // The last branch makes the whole expression a temporary string; binding it to a const
      // reference keeps it alive to the end of the callback.
      const std::string& script = std::holds_alternative<Msg::Offer>(m.value)      ? on_offer
                                  : std::holds_alternative<Msg::Complete>(m.value) ? on_complete
                                                                                   : std::string();
      if (script == "accept") deliver_answer(*table, Msg{Msg::Accept{m.transfer_id()}});
      if (script == "done") deliver_answer(*table, Msg{Msg::Done{m.transfer_id()}});
      // 8 is the length of the prefix with its space; for the error prefix below it is 7.
      if (script.starts_with("reject: ")) deliver_answer(*table, Msg{Msg::Reject{m.transfer_id(), script.substr(8)}});
      if (script.starts_with("error: ")) deliver_answer(*table, Msg{Msg::Error{m.transfer_id(), script.substr(7)}});
      return {};
    };
  }

  Status send(const fs::path& path, SendFileLimits limits = {}) {
    // Two results are nested here: the outer one belongs to the wait, limited to 60 s, and the
    // inner one to send_file. They are merged so that tests look at a single status.
    auto r = rt::block_on(runtime.executor(), send_file(channel, pending, path, runtime.blocking_pool(), limits), 60s);
    if (!r) return std::unexpected(r.error());
    return *r;
  }

  // Declared first and so destroyed last, after the runtime and whatever might still have a file
  // in the directory open.
  test::TempDir tmp;
  rt::Runtime runtime{2, 2};
  std::shared_ptr<PendingTransfers> pending = std::make_shared<PendingTransfers>();
  std::shared_ptr<RecordingFilesChannel> channel = std::make_shared<RecordingFilesChannel>();
};

TEST_F(SendFileTest, TheFileGoesOutAsOfferChunksAndComplete) {
  struct Case {
    std::size_t size;
    std::vector<std::pair<std::uint64_t, std::size_t>> chunks;  // offset, payload length
  };
  // The sizes sit on the edges of a chunk: a full one carries 65512 bytes, which with the 24-byte
  // header makes a frame of 65536. An empty file sends no chunk at all. For 200000, three full
  // chunks cover 196536 bytes and the fourth carries the remaining 3464.
  const Case cases[] = {
      {0, {}},
      {1, {{0, 1}}},
      {65512, {{0, 65512}}},
      {65513, {{0, 65512}, {65512, 1}}},
      {200000, {{0, 65512}, {65512, 65512}, {131024, 65512}, {196536, 3464}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // A fresh channel keeps the record to this size alone; the script has to be installed after
    // it.
    channel = std::make_shared<RecordingFilesChannel>();
    viewer_answers("accept", "done");
    auto content = pattern(c.size);
    const fs::path path = tmp.path() / "rapor ç.bin";
    write_file(path, content);
    ScopedCapture cap;
    auto st = send(path);
    ASSERT_TRUE(st.has_value()) << st.error().chain();

    auto sent = channel->sent();
    // The two extra messages are the offer in front and the complete at the end.
    ASSERT_EQ(sent.size(), c.chunks.size() + 2);
    ASSERT_FALSE(sent.front().is_chunk);
    const auto offer = std::get<Msg::Offer>(sent.front().control->value);
    // Only the last part of the path is announced, with its space and its non-ASCII letter intact.
    EXPECT_EQ(offer.filename, "rapor ç.bin");
    EXPECT_EQ(offer.size, c.size);
    EXPECT_EQ(offer.sha256, to_hex(Sha256::of(content)));
    Bytes got;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      ASSERT_TRUE(sent[i + 1].is_chunk);
      auto chunk = decode_file_chunk(sent[i + 1].chunk);
      ASSERT_TRUE(chunk.has_value());
      EXPECT_EQ(chunk->transfer_id, offer.transfer_id);
      EXPECT_EQ(chunk->offset, c.chunks[i].first);
      EXPECT_EQ(chunk->payload.size(), c.chunks[i].second);
      // Joined in the order sent. Together with the offsets checked above, this shows that the
      // chunks cover the file without gap or overlap.
      got.insert(got.end(), chunk->payload.begin(), chunk->payload.end());
    }
    EXPECT_EQ(got, content);
    EXPECT_EQ(*sent.back().control, (Msg{Msg::Complete{offer.transfer_id}}));
    EXPECT_EQ(pending->size(), 0u);

    auto start = cap->with_message("send_file başlıyor");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].field("transfer_id"), offer.transfer_id.to_string());
    EXPECT_EQ(start[0].field("size"), std::to_string(c.size));
    EXPECT_EQ(start[0].field("sha256"), offer.sha256);
    EXPECT_EQ(cap->count("send_file tamamlandı"), 1u);
  }
  // The digest of empty input, in lower case.
  EXPECT_EQ(to_hex(Sha256::of({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(SendFileTest, EveryFourFullChunksThereIsAPause) {
  viewer_answers("accept", "done");
  write_file(tmp.path() / "m.bin", pattern(1048576));
  ASSERT_TRUE(send(tmp.path() / "m.bin").has_value());
  auto sent = channel->sent();
  // 1048576 bytes are 16 full chunks (1048192 bytes) and one of 384, so 17 chunks between the
  // offer and the complete.
  ASSERT_EQ(sent.size(), 17u + 2);
  // sent[k] is chunk k (1-based); a pause follows chunks 4, 8, 12 and 16.
  for (int k : {4, 8, 12, 16}) EXPECT_GE(sent[k + 1].at - sent[k].at, 1ms) << "after chunk " << k;
}

TEST_F(SendFileTest, WhatCannotBeSentFailsBeforeAnythingGoesOut) {
  const fs::path big = tmp.path() / "big.bin";
  { std::ofstream create(big); }
  // Sets the length without writing data: one byte over 1 GiB.
  ASSERT_EQ(::truncate(big.c_str(), 1073741825), 0);

  struct Case {
    fs::path path;
    std::string error;
    std::string cause;
  };
  // An empty cause means there is no underlying system error to compare; only the failed stat has
  // one.
  const Case cases[] = {
      {big, "dosya çok büyük: 1073741825 > 1073741824 byte limit", ""},
      {tmp.path(), "dosya değil: \"" + tmp.path().string() + "\"", ""},
      {tmp.path() / "yok.txt", "stat başarısız: \"" + (tmp.path() / "yok.txt").string() + "\"",
       "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto st = send(c.path);
    ASSERT_FALSE(st.has_value()) << c.path;
    EXPECT_EQ(st.error().display(), c.error);
    if (!c.cause.empty()) {
      EXPECT_EQ(st.error().root(), c.cause);
    }
  }
  // The channel was not replaced in between, so this covers all three failures.
  EXPECT_TRUE(channel->sent().empty());

  // Exactly 1 GiB is allowed (the viewer refuses it here, so nothing is streamed).
  ASSERT_EQ(::truncate(big.c_str(), 1073741824), 0);
  viewer_answers("reject: too many transfers", "");
  // The offer carries the digest, so the whole 1 GiB is still read before the viewer can refuse
  // it.
  auto st = send(big);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().display(), "viewer reddetti: too many transfers");
  ASSERT_EQ(channel->sent().size(), 1u);
  EXPECT_EQ(std::get<Msg::Offer>(channel->sent()[0].control->value).size, 1073741824u);
}

TEST_F(SendFileTest, TheViewersAnswersDecide) {
  write_file(tmp.path() / "a.bin", pattern(100000));
  // Shortened so that the rows without an answer take about a second each. The limit also appears
  // in the error text, hence the "(1s)" below.
  SendFileLimits quick;
  quick.accept_timeout = 1s;
  quick.verdict_timeout = 1s;
  struct Case {
    std::string on_offer, on_complete;
    std::string error;
    bool streamed;
  };
  // The last column tells whether the chunks went out: nothing is streamed before an accept, while
  // a missing or bad verdict comes only after the stream.
  const Case cases[] = {
      {"", "", "Accept zaman aşımı (1s)", false},
      {"reject: too many transfers", "", "viewer reddetti: too many transfers", false},
      {"accept", "", "Done zaman aşımı (1s)", true},
      {"accept", "error: SHA256 mismatch", "viewer hata bildirdi: SHA256 mismatch", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    channel = std::make_shared<RecordingFilesChannel>();
    viewer_answers(c.on_offer, c.on_complete);
    auto st = send(tmp.path() / "a.bin", quick);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().display(), c.error);
    // 100000 bytes make two chunks, 65512 and 34488.
    EXPECT_EQ(channel->chunks().size(), c.streamed ? 2u : 0u);
    EXPECT_EQ(pending->size(), 0u);
    // A late answer finds nothing to go to.
    auto id = channel->controls().front().transfer_id();
    EXPECT_FALSE(deliver_answer(*pending, Msg{Msg::Accept{id}}));
  }
  // The default waits.
  EXPECT_EQ(SendFileLimits{}.accept_timeout, 10s);
  EXPECT_EQ(SendFileLimits{}.verdict_timeout, 30s);
}

TEST_F(SendFileTest, AnErrorDuringTheStreamIsReportedAfterComplete) {
  write_file(tmp.path() / "a.bin", pattern(200000));
  // No answer to the complete is scripted, so the error sent during the stream is the only verdict
  // the sender can get.
  viewer_answers("accept", "");
  auto table = pending;
  channel->on_chunk = [table](const Bytes& frame) -> Status {
    auto chunk = decode_file_chunk(frame);
    // Sent with the first chunk, while three are still to go. The sender does not stop for it: the
    // verdict waits until the complete is out, so four chunks are expected below.
    if (chunk->offset == 0) deliver_answer(*table, Msg{Msg::Error{chunk->transfer_id, "SHA256 mismatch"}});
    return {};
  };
  auto st = send(tmp.path() / "a.bin");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().display(), "viewer hata bildirdi: SHA256 mismatch");
  EXPECT_EQ(channel->chunks().size(), 4u);
  EXPECT_TRUE(std::holds_alternative<Msg::Complete>(channel->controls().back().value));
}

TEST_F(SendFileTest, AFileChangedAfterHashingSendsNoMoreThanItAnnounced) {
  const fs::path path = tmp.path() / "a.bin";
  // Shrunk: the stream stops short and no complete goes out.
  write_file(path, pattern(200000));
  viewer_answers("accept", "done");
  // The scripted answer is kept and called from a wrapper, so the file can be altered at a precise
  // moment.
  auto on_offer = channel->on_control;
  channel->on_control = [on_offer, path](const Msg& m) {
    // The offer already holds the size and digest, and the accept has not been given yet, so the
    // file changes after hashing and before the first chunk.
    if (std::holds_alternative<Msg::Offer>(m.value)) fs::resize_file(path, 100000);
    return on_offer(m);
  };
  auto st = send(path);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().display(), "chunk stream eksik: 100000 / 200000 byte");
  // A complete would tell the viewer that all announced bytes were sent, which is no longer true.
  EXPECT_FALSE(std::holds_alternative<Msg::Complete>(channel->controls().back().value));

  // Grown: exactly the announced bytes go out.
  channel = std::make_shared<RecordingFilesChannel>();
  // Writing the file anew also sets its length back, to 100000 bytes.
  write_file(path, pattern(100000));
  viewer_answers("accept", "done");
  on_offer = channel->on_control;
  channel->on_control = [on_offer, path](const Msg& m) {
    if (std::holds_alternative<Msg::Offer>(m.value)) fs::resize_file(path, 300000);
    return on_offer(m);
  };
  ASSERT_TRUE(send(path).has_value());
  std::size_t total = 0;
  // The recorded frames include their headers, which are not file content.
  for (const auto& c : channel->chunks()) total += c.size() - kFileChunkHeaderLen;
  EXPECT_EQ(total, 100000u);
}

TEST_F(SendFileTest, SendFailuresNameTheStep) {
  write_file(tmp.path() / "a.bin", pattern(100000));
  viewer_answers("accept", "done");
  // Kept for the second part, which needs a viewer that accepts again.
  auto answers = channel->on_control;
  channel->on_control = [](const Msg&) -> Status { return platform::fail("files DC send_text başarısız: kapalı"); };
  auto st = send(tmp.path() / "a.bin");
  ASSERT_FALSE(st.has_value());
  // The chain reads from the failed step to its cause, so both the sender's context and the
  // channel's own text must be there.
  EXPECT_EQ(st.error().chain(), "Offer gönderilemedi: files DC send_text başarısız: kapalı");

  channel->on_control = answers;
  channel->on_chunk = [](const Bytes& frame) -> Status {
    // The first chunk passes and the second fails, which shows that the error carries the offset
    // of the chunk that was refused, 65512.
    if (decode_file_chunk(frame)->offset > 0) return platform::fail("files DC send binary başarısız: dolu");
    return {};
  };
  st = send(tmp.path() / "a.bin");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().chain(), "chunk @65512 gönderilemedi: files DC send binary başarısız: dolu");

  channel->on_chunk = {};
  channel->on_control = [this](const Msg& m) -> Status {
    // Removing the entry destroys the sending ends it owns. The waiting side must notice this as a
    // dropped channel and not sit out its 10 s timeout.
    if (std::holds_alternative<Msg::Offer>(m.value)) pending->remove(m.transfer_id());
    return {};
  };
  st = send(tmp.path() / "a.bin");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().display(), "accept channel düştü");
  // Also covers the two failures above, since all three sends shared this table.
  EXPECT_EQ(pending->size(), 0u);
}

TEST_F(SendFileTest, AnAbandonedSendLeavesTheTable) {
  write_file(tmp.path() / "a.bin", pattern(10));
  // The lambda captures nothing and takes its arguments by value, because a coroutine keeps its
  // parameters but not the captures of the lambda it came from. The pool is a reference and
  // belongs to the fixture's runtime, which outlives the task.
  auto body = [](std::shared_ptr<FilesChannel> ch, std::shared_ptr<PendingTransfers> table, fs::path path,
                 boost::asio::thread_pool& pool) -> Task<void> {
    auto sending = send_file(std::move(ch), std::move(table), std::move(path), pool);
    (void)co_await std::move(sending);
  };
  auto task = rt::spawn(runtime.executor(), "send", body(channel, pending, tmp.path() / "a.bin", runtime.blocking_pool()));
  // No answer is scripted, so once the offer is out the send is waiting for an accept that will
  // not come.
  ASSERT_TRUE(channel->wait_controls(1));
  EXPECT_EQ(pending->size(), 1u);
  task.abort();
  // The table may be checked only after the task has ended. The 5 s are less than the default
  // accept timeout of 10 s, so a timeout cannot be what cleared the entry.
  ASSERT_TRUE(task.join_for(5s));
  EXPECT_EQ(pending->size(), 0u);
}

// An empty TransferAnswer is an answer that was delivered and is favourable, one with text gives
// the reason for a refusal, and nullopt means nothing arrived on that side.
TEST(DeliverAnswer, RoutesEachAnswerOnce) {
  struct Case {
    Msg message;
    bool consumed;
    std::optional<TransferAnswer> on_accept, on_finish;  // what each waiting side receives
    bool entry_stays;
  };
  TransferId id = TransferId::random_v4();
  TransferId other = TransferId::random_v4();
  // An accept leaves the entry in place because the verdict is still to come; a reject, done or
  // error ends the transfer and removes it. An unknown id, or a message that only the sender
  // issues, is not consumed and changes nothing.
  const Case cases[] = {
      {Msg{Msg::Accept{id}}, true, TransferAnswer{}, std::nullopt, true},
      {Msg{Msg::Reject{id, "auto-accept disabled"}}, true, TransferAnswer{"auto-accept disabled"}, std::nullopt, false},
      {Msg{Msg::Done{id}}, true, std::nullopt, TransferAnswer{}, false},
      {Msg{Msg::Error{id, "disk write: dolu"}}, true, std::nullopt, TransferAnswer{"disk write: dolu"}, false},
      {Msg{Msg::Accept{other}}, false, std::nullopt, std::nullopt, true},
      {Msg{Msg::Offer{id, "a", 1, std::string(64, '0')}}, false, std::nullopt, std::nullopt, true},
      {Msg{Msg::Complete{id}}, false, std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_string(c.message));
    // Each case gets its own table, because several of them use up the entry.
    PendingTransfers table;
    auto [atx, arx] = rt::oneshot<TransferAnswer>();
    auto [ftx, frx] = rt::oneshot<TransferAnswer>();
    table.insert(id, PendingTransfer{std::move(atx), std::move(ftx)});
    EXPECT_EQ(deliver_answer(table, c.message), c.consumed);
    EXPECT_EQ(arx.try_recv(), c.on_accept);
    EXPECT_EQ(frx.try_recv(), c.on_finish);
    EXPECT_EQ(table.contains(id), c.entry_stays);
  }

  // A second accept is consumed but delivers nothing more.
  PendingTransfers table;
  auto [atx, arx] = rt::oneshot<TransferAnswer>();
  table.insert(id, PendingTransfer{std::move(atx), std::nullopt});
  EXPECT_TRUE(deliver_answer(table, Msg{Msg::Accept{id}}));
  // The first accept left the entry but spent its one-time sender, so the repeat still finds the
  // transfer and has nothing left to deliver with.
  EXPECT_TRUE(deliver_answer(table, Msg{Msg::Accept{id}}));
  EXPECT_TRUE(arx.try_recv().has_value());
  EXPECT_FALSE(arx.try_recv().has_value());
}

TEST_F(SendFileTest, FilesToTheViewerOverALoopbackDataChannel) {
  auto receiver = FileReceiver::create(tmp.path() / "in", true);
  ASSERT_TRUE(receiver.has_value());
  test::FilesLoopback loop(runtime, *receiver);
  ASSERT_TRUE(loop.ok()) << loop.error();
  // No chunk, one byte, exactly one full chunk, one byte into a second, and a size long enough to
  // pass several pauses. All five go over the same connection.
  const std::size_t sizes[] = {0, 1, kMaxFileChunkPayload, kMaxFileChunkPayload + 1, 3 * 1048576 + 5};
  for (auto size : sizes) {
    SCOPED_TRACE(size);
    // The seed follows the size, so bytes left over from an earlier transfer would not match.
    auto content = pattern(size, static_cast<std::uint8_t>(size));
    const fs::path path = tmp.path() / fmt::format("h{}.bin", size);
    write_file(path, content);
    // The receiving side needs its own thread: the send below blocks this one until the viewer has
    // given its verdict.
    auto viewer = std::async(std::launch::async, [&loop] { return loop.viewer_receive(30s); });
    auto st = rt::block_on(runtime.executor(), send_file(loop.peer(), loop.pending(), path, runtime.blocking_pool()), 60s);
    // The message takes the inner error if the wait itself succeeded, otherwise the outer one.
    ASSERT_TRUE(st.has_value() && st->has_value()) << (st ? st->error().chain() : st.error().chain());
    auto got = viewer.get();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->filename, path.filename().string());
    EXPECT_TRUE(got->digest_matches);
    // Comparing digests keeps a failure message short where the content runs to megabytes.
    EXPECT_EQ(to_hex(Sha256::of(got->content)), to_hex(Sha256::of(content)));
  }
  EXPECT_EQ(loop.pending()->size(), 0u);
  EXPECT_TRUE(loop.close());
}

}  // namespace
}  // namespace vorlan
