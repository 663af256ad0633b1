// The host's peer against a real answerer (a second webrtcbin) on loopback.

#include "app/webrtc_peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/log/log.h"
#include "tests/support/paths.h"
#include "tests/support/wait.h"
#include "tests/support/webrtc_answerer.h"

namespace vorlan {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
using platform::log::ScopedCapture;
using test::TestAnswerer;
using test::eventually;

// Cuts SDP text at newlines and drops the carriage return SDP lines end with, so tests can compare
// lines without it. Blank lines stay as empty strings; empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string& sdp) {
  std::vector<std::string> out;
  std::istringstream in(sdp);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
  }
  return out;
}

// The lines of the first media section whose m= line starts with `prefix`.
std::vector<std::string> section(const std::string& sdp, const std::string& prefix) {
  std::vector<std::string> out;
  bool in = false;
  for (const auto& l : lines_of(sdp)) {
    // Each m= line decides afresh whether copying goes on. Once out holds a line, the next m= line
    // ends the section even if it has the same prefix.
    if (l.starts_with("m=")) in = l.starts_with(prefix) && out.empty();
    if (in) out.push_back(l);
  }
  return out;
}

// Records what the peer's handlers see, for waits with a bound.
struct Events {
  // Handlers write the fields below under mu through update(), and wait() reads them under it,
  // since the peer may call a handler on another thread than the test's.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PeerConnectionState> states;
  std::vector<ClientMessage> control;
  std::vector<FileControlMessage> file_control;
  std::vector<std::vector<std::uint8_t>> chunks;
  int control_opened = 0;
  bool gathering_done = false;

  // The predicate runs with mu held, so it may read the fields directly but must not call update()
  // or wait(), which would lock the same non-recursive mutex again. Returns the predicate's last
  // result, so false means the timeout passed without it coming true.
  template <class Pred>
  bool wait(Pred p, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, [&] { return p(); });
  }
  template <class F>
  void update(F f) {
    {
      std::lock_guard lk(mu);
      f();
    }
    // Notified after the lock is released, so a woken waiter does not at once block on mu. All
    // waiters are woken because each may watch a different field.
    cv.notify_all();
  }
};

// Each test gets a fresh runtime, host peer and event record. The answerer exists only once
// connect() has run, so tests that look at the offer or the log alone leave it null.
class WebRtcPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before create(), so that the peer is built with it. Both this address and the STUN URL
    // below are loopback, which keeps the fixture from depending on an outside server.
    set_webrtc_peer_settings({{"127.0.0.1"}});
    auto p = WebRtcPeer::create(runtime.executor(), {IceServerEntry{{"stun:127.0.0.1:9"}, "", ""}});
    ASSERT_TRUE(p.has_value()) << p.error().chain();
    peer = *p;
  }

  void TearDown() override {
    // The order matters: close() needs the executor, so it runs before shutdown(), and the peer
    // goes before the answerer because its ICE handler holds a raw pointer to the answerer. The
    // peer is null here when SetUp failed or a test released it itself.
    if (peer) (void)rt::block_on(runtime.executor(), peer->close());
    peer.reset();
    answerer.reset();
    runtime.shutdown();
  }

  // Fills the slots the way the session does, then offers, answers and runs ICE to the end.
  // `answer_edit` changes the answer's text before the host sets it, as another viewer might
  // write it.
  void connect(std::function<std::string(std::string)> answer_edit = {}) {
    // The handlers share ownership of the record instead of capturing the fixture, so a call that
    // comes late still writes to a live object. They are all in place before create_offer(), so no
    // early event is missed.
    auto ev = events;
    peer->on_control_message->set([ev](ClientMessage m) { ev->update([&] { ev->control.push_back(std::move(m)); }); });
    peer->on_control_open->set([ev] { ev->update([&] { ++ev->control_opened; }); });
    peer->on_file_control->set([ev](FileControlMessage m) { ev->update([&] { ev->file_control.push_back(std::move(m)); }); });
    peer->on_file_chunk->set([ev](SharedBytes b) { ev->update([&] { ev->chunks.push_back(*b); }); });
    peer->on_connection_state([ev](PeerConnectionState s) { ev->update([&] { ev->states.push_back(s); }); });
    // Created before the ICE handler is installed, since that handler passes host candidates
    // straight to this object.
    answerer = std::make_unique<TestAnswerer>();
    TestAnswerer* ans = answerer.get();
    peer->on_ice_candidate([ans, ev](std::optional<IceCandidateInit> c) {
      if (!c) {
        ev->update([&] { ev->gathering_done = true; });
        return;
      }
      // The host leaves the mid empty, so the m-line index alone tells the answerer which section
      // a candidate belongs to.
      EXPECT_EQ(c->sdp_mid, "");
      ans->add_ice_candidate(c->sdp_mline_index, c->candidate);
    });

    auto offer = rt::block_on(runtime.executor(), peer->create_offer());
    // Two results are nested: the outer one comes from block_on, the inner one from create_offer()
    // itself. The message picks the layer that failed, because error() may be read only on a
    // result without a value.
    ASSERT_TRUE(offer.has_value() && offer->has_value()) << (offer ? offer->error().chain() : offer.error().chain());
    offer_sdp = **offer;
    std::string answer = answerer->answer(offer_sdp);
    if (answer_edit) answer = answer_edit(answer);
    // With VORLAN_TEST_DUMP_SDP set, both descriptions go to stderr, the answer as the host will
    // see it after any edit.
    if (std::getenv("VORLAN_TEST_DUMP_SDP")) fprintf(stderr, "OFFER:\n%s\nANSWER:\n%s\n", offer_sdp.c_str(), answer.c_str());
    ASSERT_FALSE(answer.empty()) << answerer->last_error();
    auto desc = WebRtcPeer::parse_answer(answer);
    ASSERT_TRUE(desc.has_value()) << desc.error().chain();
    // The remote answer is set before the loop below adds the answerer's candidates, since a
    // remote candidate belongs to a remote description that must already be there.
    auto st = rt::block_on(runtime.executor(), peer->set_remote_answer(*desc));
    ASSERT_TRUE(st.has_value() && st->has_value());

    auto deadline = std::chrono::steady_clock::now() + 15s;
    // Searches the whole history and not just the latest state, so a Connected that another state
    // followed still counts. The lock is dropped on return, which leaves the handlers free to
    // record while the loop body blocks on the executor.
    auto connected = [&] {
      std::lock_guard lk(events->mu);
      return std::find(events->states.begin(), events->states.end(), PeerConnectionState::Connected) !=
             events->states.end();
    };
    while (!connected() && std::chrono::steady_clock::now() < deadline) {
      // Candidates travel two ways: the host's reach the answerer through the handler above, the
      // answerer's are fetched here and handed to the host. They are named by m-line index, with
      // no mid.
      for (auto& [mline, cand] : answerer->take_candidates()) {
        auto r = rt::block_on(runtime.executor(),
                              peer->add_ice_candidate(cand, std::nullopt, static_cast<std::uint16_t>(mline)));
        ASSERT_TRUE(r.has_value() && r->has_value());
      }
      // The predicate is never true, so this is a plain 20 ms pause between polls that a
      // notification does not cut short.
      events->wait([&] { return false; }, 20ms);
    }
    ASSERT_TRUE(connected()) << "the peer connection never reached connected";
    // The host's Connected says nothing yet about the other end or the data channels. Waiting for
    // all three lets a test send from either side as soon as connect() returns.
    ASSERT_TRUE(answerer->wait_connected(10s));
    ASSERT_TRUE(answerer->wait_channel_open("control", 10s));
    ASSERT_TRUE(answerer->wait_channel_open("files", 10s));
  }

  // Label, kind and whole content must match, so a binary message with the same bytes or a longer
  // text does not count.
  bool wait_text(const std::string& label, const std::string& text) {
    return answerer->wait_message([&](const auto& m) { return m.label == label && m.is_text && m.data == text; }, 10s);
  }

  // Declared first and so destroyed last: the peer runs on this runtime's executor and must not
  // outlive it.
  rt::Runtime runtime{2, 2};
  std::shared_ptr<WebRtcPeer> peer;
  std::unique_ptr<TestAnswerer> answerer;
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::string offer_sdp;
};

TEST_F(WebRtcPeerTest, OfferVideoSectionIsTheH264CodecWithItsFeedbackAndRetransmission) {
  // An offer needs no remote side, so this test does without connect().
  auto offer = rt::block_on(runtime.executor(), peer->create_offer());
  ASSERT_TRUE(offer.has_value() && offer->has_value());
  const std::string& sdp = **offer;

  std::vector<std::string> media;
  for (const auto& l : lines_of(sdp))
    if (l.starts_with("m=")) media.push_back(l);
  // Exactly two sections, video first and the data channels second, and the checks below index
  // them in that order.
  ASSERT_EQ(media.size(), 2u) << sdp;
  EXPECT_EQ(media[0], "m=video 9 UDP/TLS/RTP/SAVPF 96 97");
  // The channels' section rides on the video's transport (bundle-only, port 0).
  EXPECT_THAT(media[1], ::testing::MatchesRegex("m=application [09] UDP/DTLS/SCTP webrtc-datachannel"));

  // Keeps only lines with fixed text. ICE credentials and the DTLS fingerprint differ from run to
  // run and could not be compared literally.
  std::vector<std::string> codec_lines;
  for (const auto& l : section(sdp, "m=video"))
    if (l.starts_with("a=rtpmap:") || l.starts_with("a=fmtp:") || l.starts_with("a=rtcp-fb:") ||
        l.starts_with("a=msid:") || l.starts_with("a=extmap:") || l == "a=sendrecv")
      codec_lines.push_back(l);
  // ElementsAre checks order and completeness, so an extra codec or feedback line fails too.
  // Payload 97 is the retransmission stream for 96 (apt=96), and the transport-cc feedback goes
  // with the extmap line that numbers the packets. In 42e01f the last byte, 0x1f = 31, means level
  // 3.1.
  EXPECT_THAT(codec_lines, ::testing::ElementsAre(
                               "a=sendrecv", "a=msid:vorlan video", "a=rtpmap:96 H264/90000", "a=rtcp-fb:96 nack",
                               "a=rtcp-fb:96 nack pli", "a=rtcp-fb:96 ccm fir", "a=rtcp-fb:96 goog-remb",
                               "a=rtcp-fb:96 transport-cc",
                               "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                               "a=extmap:1 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
                               "a=rtpmap:97 rtx/90000", "a=fmtp:97 apt=96"))
      << sdp;
  EXPECT_EQ(sdp.find("m=audio"), std::string::npos);
  EXPECT_THAT(lines_of(sdp), ::testing::Contains(::testing::StartsWith("a=group:BUNDLE ")));
}

TEST_F(WebRtcPeerTest, ConstructionLogsTheCodecAndChannels) {
  // The capture starts after SetUp has built the fixture's own peer, so only the peer created
  // below is recorded and exactly one record is expected.
  ScopedCapture cap;
  set_fallback_stun_url("stun:127.0.0.1:3478");
  auto p = WebRtcPeer::create(runtime.executor(), {IceServerEntry{{"stun:127.0.0.1:9"}, "", ""}});
  ASSERT_TRUE(p.has_value());
  auto recs = cap->with_message("WebRtcPeer hazır");
  ASSERT_EQ(recs.size(), 1u);
  // The record shows the fallback URL on port 3478, not the server with port 9 that was passed to
  // create().
  EXPECT_EQ(recs[0].field("stun"), "stun:127.0.0.1:3478");
  EXPECT_EQ(recs[0].field("codec"), "H.264 Constrained Baseline (42e01f)");
  EXPECT_EQ(recs[0].field("dc_labels"), "[\"control\", \"files\"]");
  // A new peer starts with no keyframe request pending.
  EXPECT_FALSE((*p)->keyframe_requested->load());
  (void)rt::block_on(runtime.executor(), (*p)->close());
}

TEST_F(WebRtcPeerTest, ChannelsOpenAndCarryTextAndBinaryBothWays) {
  ScopedCapture cap;
  connect();
  EXPECT_THAT(answerer->channel_labels(), ::testing::UnorderedElementsAre("control", "files"));
  EXPECT_TRUE(answerer->channel_ordered("control"));
  EXPECT_TRUE(answerer->channel_ordered("files"));
  EXPECT_TRUE(events->wait([&] { return events->control_opened == 1; }));
  // Read without a wait once the slot has been called, so the record must be logged before the
  // callback runs. Nothing in Events reports the opening of "files", hence the polling on the next
  // line.
  EXPECT_EQ(cap->count("data channel açıldı"), 1u);
  EXPECT_TRUE(eventually([&] { return cap->count("files data channel açıldı") == 1; }, 10s));

  // Local gathering ends with the call without a candidate.
  EXPECT_TRUE(events->wait([&] { return events->gathering_done; }));

  // Host to viewer.
  ASSERT_TRUE(peer->send_control("{\"type\":\"monitors\"}").has_value());
  EXPECT_TRUE(wait_text("control", "{\"type\":\"monitors\"}"));
  auto id = *TransferId::parse("00112233-4455-6677-8899-aabbccddeeff");
  ASSERT_TRUE(peer->send_file_control(FileControlMessage{FileControlMessage::Accept{id}}).has_value());
  EXPECT_TRUE(wait_text("files", "{\"type\":\"accept\",\"transfer_id\":\"00112233-4455-6677-8899-aabbccddeeff\"}"));
  // The largest payload allowed: its frame comes to kMaxFileChunkLen bytes and must arrive as one
  // binary message of that size.
  std::vector<std::uint8_t> payload(kMaxFileChunkPayload, 0xAB);
  auto frame = encode_file_chunk(id, 0, payload);
  auto sent = rt::block_on(runtime.executor(), peer->send_file_chunk(frame));
  ASSERT_TRUE(sent.has_value() && sent->has_value()) << (sent ? sent->error().chain() : "");
  EXPECT_TRUE(answerer->wait_message(
      [&](const auto& m) { return m.label == "files" && !m.is_text && m.data.size() == kMaxFileChunkLen; }, 10s));

  // Viewer to host: a control message reaches its slot, files text and binary reach theirs.
  ASSERT_TRUE(answerer->send_text("control", "{\"type\":\"mouse_move\",\"x\":0.5,\"y\":0.25}\n"));
  ASSERT_TRUE(events->wait([&] { return events->control.size() == 1; }));
  EXPECT_EQ(events->control[0], (ClientMessage{ClientMessage::MouseMove{0.5f, 0.25f}}));
  // The same id as above, but without hyphens and in upper case. Comparing it with id shows that
  // parsing accepts both spellings, while the host writes lower case with hyphens.
  ASSERT_TRUE(answerer->send_text("files", "{\"type\":\"done\",\"transfer_id\":\"00112233445566778899AABBCCDDEEFF\"}"));
  ASSERT_TRUE(events->wait([&] { return events->file_control.size() == 1; }));
  EXPECT_EQ(events->file_control[0], (FileControlMessage{FileControlMessage::Done{id}}));
  std::vector<std::uint8_t> chunk = encode_file_chunk(id, 65512, std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_TRUE(answerer->send_binary("files", chunk));
  ASSERT_TRUE(events->wait([&] { return events->chunks.size() == 1; }));
  // The slot receives the frame as it came over the wire, header included; decoding it is left to
  // whoever fills the slot.
  EXPECT_EQ(events->chunks[0], chunk);
}

TEST_F(WebRtcPeerTest, ControlTextThatIsNoMessageGetsPongOrEcho) {
  ScopedCapture cap;
  connect();
  ASSERT_TRUE(answerer->send_text("control", "ping:42"));
  EXPECT_TRUE(wait_text("control", "pong:42"));
  ASSERT_TRUE(answerer->send_text("control", "{\"type\":\"nope\"}"));
  EXPECT_TRUE(wait_text("control", "echo:{\"type\":\"nope\"}"));
  // A binary message on "control" gets no answer and reaches no callback; the next text
  // shows it was passed over.
  ASSERT_TRUE(answerer->send_binary("control", {1, 2, 3}));
  ASSERT_TRUE(answerer->send_text("control", "ping"));
  // Without the colon, "ping" is no probe and is echoed like other text that is no client message.
  EXPECT_TRUE(wait_text("control", "echo:ping"));
  EXPECT_EQ(cap->count("DC binary mesajı (ignore)"), 1u);
  EXPECT_TRUE(events->control.empty());
  // No message of any kind came back as binary, so the binary input was not echoed either.
  for (const auto& m : answerer->messages()) EXPECT_TRUE(m.is_text) << m.label;
}

TEST_F(WebRtcPeerTest, BadFilesTextIsLoggedAndUnsendableMessagesAreRefused) {
  ScopedCapture cap;
  connect();
  ASSERT_TRUE(answerer->send_text("files", "not json"));
  ASSERT_TRUE(eventually([&] { return cap->count("files control JSON parse hatası") == 1; }, 10s));
  EXPECT_EQ(cap->with_message("files control JSON parse hatası")[0].field("raw"), "not json");

  // The host refuses to send what would not arrive intact.
  auto nul = peer->send_control(std::string("a\0b", 3));
  // The explicit length 3 keeps the NUL inside the string; built from the bare literal it would be
  // just "a" and would be sent.
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().display(), "control DC send_text başarısız: text message holds a NUL character");
  // One byte over the limit. The outer result is good because the task ran to its end; the refusal
  // is in the inner one.
  auto big = rt::block_on(runtime.executor(), peer->send_file_chunk(std::vector<std::uint8_t>(kMaxFileChunkLen + 1)));
  ASSERT_TRUE(big.has_value());
  ASSERT_FALSE(big->has_value());
  EXPECT_THAT(big->error().display(), ::testing::StartsWith("files DC send binary başarısız: "));
}

// Offers whose size cannot be read get one reject each over the real channel; the log keeps a
// few short lines however many bad texts a viewer sends, so a day's file stays small.
TEST_F(WebRtcPeerTest, UnreadableOffersAreRejectedAndAFloodOfBadTextsLeavesASmallLog) {
  connect();
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The first is 2^64, one more than a 64-bit size can hold; the others are a negative number and
  // an exponent form.
  const std::string sizes[] = {"18446744073709551616", "-1", "1e12"};
  for (const auto& size : sizes)
    ASSERT_TRUE(answerer->send_text("files", R"({"type":"offer","transfer_id":")" + id +
                                                 R"(","filename":"a.txt","size":)" + size + R"(,"sha256":"00"})"));
  auto rejects = [&] {
    std::vector<std::string> out;
    for (const auto& m : answerer->messages())
      if (m.label == "files" && m.is_text) out.push_back(m.data);
    return out;
  };
  ASSERT_TRUE(eventually([&] { return rejects().size() >= 3; }, 10s));
  for (const auto& r : rejects()) {
    EXPECT_THAT(r, ::testing::StartsWith(R"({"type":"reject","transfer_id":")" + id + R"(","reason":"invalid offer: )"));
    auto parsed = parse_file_control(r);
    ASSERT_TRUE(parsed.has_value()) << r;
    EXPECT_TRUE(std::holds_alternative<FileControlMessage::Reject>(parsed->value));
  }

  // The flood, written by the program's own file output with its default filter.
  test::TempDir dir;
  auto file = platform::log::DailyFileSink::open(dir.path(), {});
  ASSERT_TRUE(file.has_value()) << file.error().chain();
  // Filter and sink come after the three offers were answered, so the file starts with the flood
  // while the session's warning count already stands at three.
  platform::log::set_filter(*platform::log::Filter::parse_strict("info,vorlan_app_lib=info"));
  platform::log::add_sink(*file);
  // 16 characters and 200 more make 216 bytes per text, about 21.6 MB over the whole flood,
  // against a log that must stay under 1 MiB.
  const std::string bad = "{\"type\":\"offer\"," + std::string(200, 'x');  // no JSON: no answer either
  constexpr int kFlood = 100'000;
  // The header has no increment because a pass that only waits for the send queue to drain must
  // not count as a sent text.
  for (int i = 0; i < kFlood;) {
    if (answerer->buffered_amount("files") > (1u << 20)) {
      std::this_thread::sleep_for(1ms);  // the sender's own queue is not what is measured
      continue;
    }
    ASSERT_TRUE(answerer->send_text("files", bad));
    ++i;
  }
  // The channel is ordered and its handler takes one message after the other: once a readable
  // message behind the flood has arrived, every bad text has been handled.
  ASSERT_TRUE(answerer->send_text("files", R"({"type":"accept","transfer_id":")" + id + R"("})"));
  ASSERT_TRUE(events->wait([&] { return !events->file_control.empty(); }, 120s));
  const auto path = (*file)->current_path();
  const auto log_text = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Closing comes first because the final total is logged when the session's warning counter ends,
  // and the sink must still be attached then. Only after that is the sink removed and the file
  // read.
  ASSERT_TRUE(rt::block_on(runtime.executor(), peer->close()).has_value());
  platform::log::remove_sink(*file);
  const std::string text = log_text();
  EXPECT_LT(text.size(), std::size_t{1} << 20);
  // Every count line names the warning as well, so full takes in 2 whole lines and 5 count lines,
  // 7 in all. Stepping pos by one after a hit keeps find from returning the same place again.
  std::size_t full = 0, counts = 0, pos = 0;
  while ((pos = text.find("files control JSON parse hatası", pos)) != std::string::npos) ++pos, ++full;
  pos = 0;
  while ((pos = text.find("repeated warnings suppressed", pos)) != std::string::npos) ++pos, ++counts;
  // The three offers above were the session's first three such warnings: two of the flood are
  // logged whole, the rest counted (each count line names the warning once).
  EXPECT_EQ(full - counts, 2u) << text;
  EXPECT_EQ(counts, 5u) << text;  // 10, 100, 1000, 10000 and the total at the end
  // 100,003 bad texts in the session less the 5 logged whole leave 99,998. That is short of
  // 100,000, so no count line comes at that step.
  EXPECT_NE(text.find("suppressed=99998\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(std::string(201, 'x')), std::string::npos) << "a bad text was copied whole";
}

TEST_F(WebRtcPeerTest, VideoFlowsAndPliAndFirSetTheKeyframeFlag) {
  ScopedCapture cap;
  connect();
  auto aus = test::make_h264_access_units(12);
  ASSERT_EQ(aus.size(), 12u);
  for (auto& au : aus) ASSERT_TRUE(peer->write_sample(std::move(au), 33ms).has_value());
  // Twelve is a lower bound, as each access unit takes at least one packet and a large one takes
  // more.
  ASSERT_TRUE(answerer->wait_rtp_packets(12, 10s));

  // The RTP time stamp advances by the sample duration at 90 kHz.
  auto ts = answerer->rtp_timestamps();
  ASSERT_GE(ts.size(), 2u);
  // 33 ms at 90 ticks per millisecond is 2970.
  for (std::size_t i = 1; i < ts.size(); ++i) EXPECT_EQ(ts[i] - ts[i - 1], 2970u) << i;

  // The handler raises the flag first and logs after it, from the RTCP thread: the record is
  // waited for, not taken as there once the flag shows.
  const std::string flagged = "RTCP keyframe request alındı → flag set";
  // Cleared first, so that a raised flag can only come from a request that arrives from here on.
  peer->keyframe_requested->store(false);
  ASSERT_TRUE(answerer->request_keyframe(false));
  ASSERT_TRUE(eventually([&] { return peer->keyframe_requested->load(); }, 10s));
  ASSERT_TRUE(eventually([&] { return cap->count(flagged) >= 1; }, 10s));
  auto recs = cap->with_message(flagged);
  // The last record is read, and not a count of one, because requests made while connecting may
  // have been logged before.
  EXPECT_EQ(recs.back().field("kind"), "PLI");

  // Emptying the capture lets the FIR part expect exactly one record. The exchange below then
  // checks that the PLI left the flag raised and lowers it in the same step.
  cap.sink().clear();
  ASSERT_TRUE(peer->keyframe_requested->exchange(false));
  ASSERT_TRUE(answerer->request_keyframe(true));
  ASSERT_TRUE(eventually([&] { return peer->keyframe_requested->load(); }, 10s));
  ASSERT_TRUE(eventually([&] { return cap->count(flagged) >= 1; }, 10s));
  recs = cap->with_message(flagged);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].field("kind"), "FIR");
}

// Each sample's RTP time stamp keeps the gap before it, uneven gaps included: a stamp that
// carried the previous sample's gap would show the viewer jitter that is not there, and the
// browser would hold every frame back to absorb it.
TEST_F(WebRtcPeerTest, RtpTimeStampsKeepTheGapBeforeEachSample) {
  connect();
  // Neighbouring gaps mostly differ, so a shift by one sample shows: the second stamp must lie 5
  // ms, or 450 ticks, after the first, where the previous sample's gap would give 2970.
  const std::chrono::milliseconds gaps[] = {33ms, 5ms, 61ms, 33ms, 12ms, 54ms, 33ms, 33ms};
  auto aus = test::make_h264_access_units(static_cast<int>(std::size(gaps)));
  ASSERT_EQ(aus.size(), std::size(gaps));
  for (std::size_t i = 0; i < aus.size(); ++i) ASSERT_TRUE(peer->write_sample(std::move(aus[i]), gaps[i]).has_value());
  ASSERT_TRUE(eventually([&] { return answerer->rtp_timestamps().size() >= std::size(gaps); }, 10s));
  auto ts = answerer->rtp_timestamps();
  // An exact count: one stamp per sample, however many packets carry it. The loop below relies on
  // this to index gaps, and it starts at 1 because the first sample has no earlier stamp to
  // compare with.
  ASSERT_EQ(ts.size(), std::size(gaps));
  for (std::size_t i = 1; i < ts.size(); ++i)
    EXPECT_EQ(ts[i] - ts[i - 1], static_cast<std::uint32_t>(gaps[i].count() * 90)) << "sample " << i;
}

TEST_F(WebRtcPeerTest, VideoFlowsAtAnyLevelWhenTheAnswerNamesTheProfile) {
  // A browser answers with the offered profile-level-id; a 1080p stream is level 4.0 (42e028).
  connect([](std::string sdp) {
    // Replaces the line up to but not including its CRLF, so the line structure survives. The
    // answer must hold an a=fmtp:96 line, as replace() throws when find() came back with npos.
    auto at = sdp.find("a=fmtp:96 ");
    auto end = sdp.find("\r\n", at);
    return sdp.replace(at, end - at, "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  });
  // These frames are above the level 3.1 that the edited answer names, and the host must send them
  // all the same.
  auto aus = test::make_h264_access_units(4, 1920, 1080);
  ASSERT_GE(aus.size(), 2u);
  for (auto& au : aus) ASSERT_TRUE(peer->write_sample(std::move(au), 33ms).has_value());
  EXPECT_TRUE(answerer->wait_rtp_packets(8, 10s));
}

TEST_F(WebRtcPeerTest, CloseTwiceSucceedsAndFreesPeerAndHandlers) {
  connect();
  // Handlers that hold the peer itself, as the session's connection-state handler does.
  std::weak_ptr<WebRtcPeer> weak = peer;
  // Both handlers own the peer that stores them, which makes a reference cycle. Only close()
  // letting go of them can break it; otherwise weak would still be live at the end of the test.
  peer->on_connection_state([p = peer](PeerConnectionState) { (void)p; });
  peer->on_control_open->set([p = peer] { (void)p; });
  auto first = rt::block_on(runtime.executor(), peer->close());
  ASSERT_TRUE(first.has_value() && first->has_value());
  auto second = rt::block_on(runtime.executor(), peer->close());
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(peer->connection_state(), PeerConnectionState::Closed);
  // After closing, a send reports an error, and the state can still be read as long as someone
  // holds the peer.
  auto send = peer->send_control("late");
  EXPECT_FALSE(send.has_value());
  peer.reset();
  EXPECT_TRUE(weak.expired());
}

TEST_F(WebRtcPeerTest, ReleasedWithoutCloseStopsItsConnection) {
  connect();
  std::weak_ptr<WebRtcPeer> weak = peer;
  // The handlers set by connect() hold the record and the answerer but not the peer, so this is
  // the last reference. An expired weak pointer right after it shows that no callback or task
  // inside keeps the peer alive; TearDown then finds it null and skips close().
  peer.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(WebRtcHandlers, ControlRepliesForTextsThatAreNoClientMessage) {
  CallbackSlot<void(ClientMessage)> empty;
  struct Case {
    std::string in;
    std::optional<std::string> reply;
  } cases[] = {
      {"ping:42", "pong:42"},
      {"ping:", "pong:"},
      {"ping", "echo:ping"},
      {"PING:1", "echo:PING:1"},
      {"{}", "echo:{}"},
      {"{\"type\":\"bogus\"}", "echo:{\"type\":\"bogus\"}"},
      {"{\"type\":\"request_control\"}\n", std::nullopt},
      {"{\"type\":\"request_control\"} x", "echo:{\"type\":\"request_control\"} x"},
      {"{\"type\":\"request_control\"}\xC2\xA0", "echo:{\"type\":\"request_control\"}\xC2\xA0"},
  };
  // The prefix is case-sensitive and may be followed by nothing. A newline after the JSON is
  // allowed whitespace, but the bytes C2 A0, a no-break space, are not, so that text is echoed. A
  // readable message gets no reply even though the slot is empty.
  for (const auto& c : cases) EXPECT_EQ(webrtc_handlers::control_text_reply(c.in, empty), c.reply) << c.in;
}

TEST(WebRtcHandlers, ControlMessageGoesToTheSlotOrIsLoggedWhenEmpty) {
  ScopedCapture cap;
  CallbackSlot<void(ClientMessage)> slot;
  EXPECT_EQ(webrtc_handlers::control_text_reply("{\"type\":\"key\",\"code\":65,\"pressed\":false}", slot), std::nullopt);
  auto recs = cap->with_message("input mesajı geldi ama callback yok");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].field("input"), "Key { code: 65, pressed: false }");

  // Clipboard text stays out of the log, read or not.
  EXPECT_EQ(webrtc_handlers::control_text_reply(R"({"type":"clipboard_update","content":"hunter2"})", slot),
            std::nullopt);
  // Here content is a number, so the message cannot be read and a reply comes back. The text may
  // return to its sender in the echo, but must not show up in any log field.
  EXPECT_TRUE(webrtc_handlers::control_text_reply(R"({"type":"clipboard_update","content":7,"c":"hunter2"})", slot));
  for (const auto& rec : cap->records())
    for (const auto& f : rec.fields) EXPECT_EQ(f.value.find("hunter2"), std::string::npos) << rec.message;
  auto clip = cap->with_message("input mesajı geldi ama callback yok");
  // The key and the readable clipboard message make two records; the unreadable one adds none. The
  // clipboard's record gives only the length, 7 bytes for "hunter2".
  ASSERT_EQ(clip.size(), 2u);
  EXPECT_EQ(clip[1].field("input"), "ClipboardUpdate { content: <7 bytes> }");

  std::vector<ClientMessage> got;
  slot.set([&](ClientMessage m) { got.push_back(std::move(m)); });
  EXPECT_EQ(webrtc_handlers::control_text_reply("{\"type\":\"select_monitor\",\"index\":1}", slot), std::nullopt);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (ClientMessage{ClientMessage::SelectMonitor{1}}));
}

// An offer whose size, id or digest cannot be read gets its reject (once: one reply); other bad
// texts get none. Neither the reason nor the log line copies a long text whole.
TEST(WebRtcHandlers, UnreadableOffersGetARejectAndOtherBadTextsNone) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  const std::string huge(100'000, 'a');
  // The id, size and digest are pasted in as raw JSON, quotes included, so a case can put a number
  // where a string belongs or the other way round.
  auto offer = [&](const std::string& id_json, const std::string& size, const std::string& sha = R"("00")") {
    return R"({"type":"offer","transfer_id":)" + id_json + R"(,"filename":"a.txt","size":)" + size +
           R"(,"sha256":)" + sha + "}";
  };
  // The reject names the offer's id if it can be read, in lower case with hyphens, or a short
  // unreadable id just as it was sent. A missing, non-string or overlong id becomes the nil UUID.
  // Type names are case-sensitive and an offer inside an array is no offer, so neither is
  // answered.
  struct Case {
    std::string text;
    std::optional<std::string> reject_id;  // none: no answer
    std::string reason_has;
  } cases[] = {
      {offer('"' + id + '"', "18446744073709551616"), id, "size"},
      {offer('"' + id + '"', "-1"), id, "size"},
      {offer('"' + id + '"', "1e12"), id, "size"},
      {offer('"' + id + '"', "1.5"), id, "size"},
      {offer('"' + id + '"', "\"12\""), id, "size"},
      {offer('"' + id + '"', "12", "7"), id, "sha256"},
      {offer(R"("0F8FAD5BD9CB469FA16570867728950E")", "-1"), id, "size"},
      {offer(R"("not-a-uuid")", "12"), "not-a-uuid", "transfer_id"},
      {offer("7", "12"), nil, "transfer_id"},
      {offer('"' + huge + '"', "12"), nil, "transfer_id"},
      {R"({"type":"offer","filename":"a.txt","size":1,"sha256":"00"})", nil, "transfer_id"},
      {"not json", std::nullopt, ""},
      {R"({"type":"accept","transfer_id":"nope"})", std::nullopt, ""},
      {R"({"type":"Offer","transfer_id":")" + id + R"(","filename":"a","size":-1,"sha256":"00"})", std::nullopt, ""},
      {"[" + offer('"' + id + '"', "-1") + "]", std::nullopt, ""},
  };
  CallbackSlot<void(FileControlMessage)> slot;
  std::vector<FileControlMessage> delivered;
  slot.set([&](FileControlMessage m) { delivered.push_back(std::move(m)); });
  for (const auto& c : cases) {
    ScopedCapture cap;
    // A fresh counter for each case: a shared one would stop logging whole lines after the fifth
    // warning, and the check for one record per case would fail from the sixth on.
    RepeatedWarning unreadable("vorlan_app_lib::webrtc_peer", "files control JSON parse hatası");
    auto reply = webrtc_handlers::files_text_reply(c.text, slot, unreadable);
    ASSERT_EQ(reply.has_value(), c.reject_id.has_value()) << c.text.substr(0, 120);
    if (reply) {
      // It reads back as a reject wherever the id it names is a UUID.
      if (TransferId::parse(*c.reject_id)) {
        auto parsed = parse_file_control(*reply);
        ASSERT_TRUE(parsed.has_value()) << *reply;
        EXPECT_TRUE(std::holds_alternative<FileControlMessage::Reject>(parsed->value)) << *reply;
      }
      EXPECT_THAT(*reply, ::testing::StartsWith(R"({"type":"reject","transfer_id":")" + *c.reject_id + '"'));
      EXPECT_THAT(*reply, ::testing::HasSubstr(R"("reason":"invalid offer: )"));
      EXPECT_THAT(*reply, ::testing::HasSubstr(c.reason_has));
      // The case with a 100,000-character id is what tests this bound and the one on the log line
      // below.
      EXPECT_LT(reply->size(), 500u);
    }
    auto lines = cap->with_message("files control JSON parse hatası");
    ASSERT_EQ(lines.size(), 1u) << c.text.substr(0, 120);
    EXPECT_LT(lines[0].field("raw").value_or("").size() + lines[0].field("error").value_or("").size(), 600u);
  }
  EXPECT_TRUE(delivered.empty());

  // A readable offer goes to the slot and gets no answer here.
  RepeatedWarning unreadable("vorlan_app_lib::webrtc_peer", "files control JSON parse hatası");
  EXPECT_EQ(webrtc_handlers::files_text_reply(offer('"' + id + '"', "18446744073709551615"), slot, unreadable),
            std::nullopt);
  // 18446744073709551615 is 2^64 - 1, the largest size that fits, and one less than the first
  // rejected case.
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(std::get<FileControlMessage::Offer>(delivered[0].value).size, UINT64_MAX);
}

// Past the control channel's rate only pointer moves may go: never a button, key, wheel step,
// clipboard text or probe, nor anything long.
TEST(WebRtcHandlers, PastTheControlBudgetOnlyPointerMovesMayGo) {
  auto budget = control_receive_budget();
  EXPECT_EQ(budget.per_second, kControlMessagesPerSecond);
  EXPECT_EQ(budget.max_in_stack, kControlMaxInStack);
  // Asserted and not just expected, because the lambda below calls it.
  ASSERT_TRUE(budget.droppable);
  auto droppable = [&](std::string_view t) {
    return budget.droppable(std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
  };
  // A valid pointer move in every other way; its 300 spaces of padding alone make it too long to
  // drop.
  const std::string padded_move = R"({"type":"mouse_move","x":0.5,"y":0.5,"pad":")" + std::string(300, ' ') + R"("})";
  // The clipboard text and the ping both contain the word mouse_move, so searching for it anywhere
  // in the text would not be enough to pick out pointer moves.
  struct Case {
    std::string text;
    bool droppable;
  } cases[] = {
      {R"({"type":"mouse_move","x":0,"y":1})", true},
      {R"({"type":"mouse_move","x":0.25,"y":0.75})", true},
      {R"({"type":"mouse_button","button":"left","pressed":true})", false},
      {R"({"type":"key","code":65,"pressed":false})", false},
      {R"({"type":"mouse_scroll","dx":0,"dy":-120})", false},
      {R"({"type":"clipboard_update","content":"mouse_move"})", false},
      {R"({"type":"request_control"})", false},
      {"ping:mouse_move", false},
      {"", false},
      {padded_move, false},
  };
  for (const auto& c : cases) EXPECT_EQ(droppable(c.text), c.droppable) << c.text;
}

// The first few warnings of a kind are logged whole; after them only count lines, at each
// tenfold and once at the end with the total.
TEST(RepeatedWarning, LogsTheFirstFewThenCountsAtEachTenfoldAndAtTheEnd) {
  // Five warnings are logged whole, the rest counted. With 15, ten are suppressed and the line at
  // 10 already gives the total, so the end adds none; with 16 the end adds 11. With 1,234 the
  // total is 1,229. With 6 the single line "1" comes from the end, since the steps begin at 10.
  struct Case {
    int warnings;
    std::vector<std::string> counts;  // the `suppressed` values of the count lines, in order
  } cases[] = {
      {0, {}},
      {5, {}},
      {6, {"1"}},
      {15, {"10"}},
      {16, {"10", "11"}},
      {1'234, {"10", "100", "1000", "1229"}},
  };
  for (const auto& c : cases) {
    ScopedCapture cap;
    {
      // The inner block ends the counter's life before the capture is read, because the line with
      // the total is written at that point.
      RepeatedWarning w("vorlan_app_lib::files", "chunk decode hatası");
      for (int i = 0; i < c.warnings; ++i) w.warn({{"n", i}});
    }
    auto full = cap->with_message("chunk decode hatası");
    ASSERT_EQ(full.size(), std::min(c.warnings, 5)) << c.warnings;
    // The whole lines are the first ones in order, n = 0 to 4, and not a later sample.
    for (std::size_t i = 0; i < full.size(); ++i) EXPECT_EQ(full[i].field("n"), std::to_string(i));
    std::vector<std::string> counts;
    for (const auto& r : cap->with_message("repeated warnings suppressed")) {
      EXPECT_EQ(r.level, platform::log::Level::Warn);
      EXPECT_EQ(r.field("warning"), "chunk decode hatası");
      counts.push_back(r.field("suppressed").value_or(""));
    }
    EXPECT_EQ(counts, c.counts) << c.warnings;
  }
}

}  // namespace
}  // namespace vorlan
