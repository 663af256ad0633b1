#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/webrtc/webrtc.h"

namespace vorlan::platform::webrtc {
namespace {

VideoCodec codec() {
  VideoCodec c;
  c.fmtp = {{"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}, {"profile-level-id", "42e01f"}};
  c.rtcp_feedback = {"nack", "nack pli", "ccm fir", "goog-remb", "transport-cc"};
  return c;
}

TEST(RewriteOffer, WritesTheVideoSectionsCodecLinesAndLeavesTheRest) {
  const std::string in =
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=sendrecv\r\na=rtpmap:96 H264/90000\r\n"
      "a=rtcp-fb:96 nack\r\na=rtcp-fb:96 transport-cc\r\na=rtcp-fb:96 nack pli\r\n"
      "a=fmtp:96 packetization-mode=1\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\na=rtcp-fb:97 nack\r\n"
      "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=fmtp:96 untouched\r\na=mid:1\r\n";
  const std::string want =
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=sendrecv\r\na=msid:vorlan video\r\na=rtpmap:96 H264/90000\r\n"
      "a=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\na=rtcp-fb:96 ccm fir\r\na=rtcp-fb:96 goog-remb\r\n"
      "a=rtcp-fb:96 transport-cc\r\n"
      "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
      "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\na=rtcp-fb:97 nack\r\n"
      "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=fmtp:96 untouched\r\na=mid:1\r\n";
  EXPECT_EQ(rewrite_offer(in, codec(), "vorlan", "video"), want);
  // Applying it twice changes nothing more.
  EXPECT_EQ(rewrite_offer(want, codec(), "vorlan", "video"), want);
}

TEST(IceUrls, BecomeWebrtcbinsForms) {
  struct Case {
    std::string url, user, pass, want;
  } ok[] = {
      {"stun:stun.l.google.com:19302", "", "", "stun://stun.l.google.com:19302"},
      {"stun:127.0.0.1", "", "", "stun://127.0.0.1:3478"},
      {"stun:[::1]:3478", "", "", "stun://[::1]:3478"},
      {"turn:127.0.0.1:3478?transport=udp", "user", "p@ss:w/rd", "turn://user:p%40ss%3Aw%2Frd@127.0.0.1:3478?transport=udp"},
      {"turns:t.example", "u", "c", "turns://u:c@t.example:5349"},
  };
  for (const auto& c : ok) {
    auto r = to_gst_ice_url(c.url, c.user, c.pass);
    ASSERT_TRUE(r.has_value()) << c.url << ": " << r.error().chain();
    EXPECT_EQ(*r, c.want);
  }
  for (const char* bad : {"", "http://x", "stun:", "stun:host:port", "stun:h:70000", "stun:a b", "turn:u@h:1", "stun:[::1"})
    EXPECT_FALSE(to_gst_ice_url(bad, "", "").has_value()) << bad;
}

TEST(ConstrainedBaselineSps, GainsConstraintSet2) {
  // start code, SPS 42 c0 1f ..., start code, PPS, start code, IDR
  std::vector<std::uint8_t> au = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0xDA, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88};
  auto want = au;
  want[6] = 0xE0;
  EXPECT_TRUE(normalize_constrained_baseline_sps(au));
  EXPECT_EQ(au, want);
  EXPECT_FALSE(normalize_constrained_baseline_sps(au));  // already in that form

  std::vector<std::uint8_t> main_profile = {0, 0, 1, 0x67, 0x4D, 0x40, 0x1F};
  EXPECT_FALSE(normalize_constrained_baseline_sps(main_profile));
  std::vector<std::uint8_t> plain_baseline = {0, 0, 1, 0x67, 0x42, 0x00, 0x1F};  // not constrained
  EXPECT_FALSE(normalize_constrained_baseline_sps(plain_baseline));
  std::vector<std::uint8_t> cut = {0, 0, 1, 0x67, 0x42};
  EXPECT_FALSE(normalize_constrained_baseline_sps(cut));
  std::vector<std::uint8_t> none;
  EXPECT_FALSE(normalize_constrained_baseline_sps(none));
}

TEST(SessionDescriptionParse, RefusesWhatIsNoDescription) {
  EXPECT_TRUE(SessionDescription::parse(SdpType::Answer, "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
                                                         "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n")
                  .has_value());
  for (std::string bad : {std::string(), std::string("hello"), std::string("v=0\r\n"),
                          std::string("v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\n"), std::string("v=0\r\n\0m=", 7)})
    EXPECT_FALSE(SessionDescription::parse(SdpType::Answer, bad).has_value()) << bad;
}

}  // namespace
}  // namespace vorlan::platform::webrtc
