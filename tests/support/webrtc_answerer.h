#pragma once
// A viewer stand-in for WebRTC tests: a second webrtcbin that answers an offer, receives the
// video (and records its RTP time stamps), takes the offerer's in-band data channels, sends
// and records messages on them, and asks for key frames (PLI or FIR). Loopback only.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vorlan::test {

class TestAnswerer {
 public:
  TestAnswerer();
  ~TestAnswerer();
  TestAnswerer(const TestAnswerer&) = delete;
  TestAnswerer& operator=(const TestAnswerer&) = delete;

  // Sets the offer, creates and sets the answer, and returns the answer's SDP text (empty on
  // failure).
  std::string answer(const std::string& offer_sdp);
  void add_ice_candidate(unsigned mline, const std::string& candidate);
  // The local candidates gathered since the last call.
  std::vector<std::pair<unsigned, std::string>> take_candidates();

  struct Received {
    std::string label;
    bool is_text = false;
    std::string data;
  };

  bool wait_connected(std::chrono::milliseconds timeout);
  bool wait_channel_open(const std::string& label, std::chrono::milliseconds timeout);
  // Waits until the channel `label` closed; `while_connected` tells whether the connection
  // was still "connected" when it did (the offerer closed the channel, not the connection).
  bool wait_channel_closed(const std::string& label, std::chrono::milliseconds timeout, bool* while_connected = nullptr);
  bool wait_message(const std::function<bool(const Received&)>& match, std::chrono::milliseconds timeout);
  std::vector<Received> messages() const;
  std::vector<std::string> channel_labels() const;
  bool channel_ordered(const std::string& label) const;

  bool send_text(const std::string& label, const std::string& text);
  bool send_binary(const std::string& label, const std::vector<std::uint8_t>& data);
  // Bytes queued on the channel and not yet handed to the transport.
  std::uint64_t buffered_amount(const std::string& label) const;

  // Sends a key-frame request upstream on the received video: a PLI, or a FIR when `fir`.
  bool request_keyframe(bool fir);
  // Waits until at least `count` RTP packets of the video arrived.
  bool wait_rtp_packets(std::size_t count, std::chrono::milliseconds timeout);
  // RTP time stamps of the first packet of each distinct time stamp, in arrival order.
  std::vector<std::uint32_t> rtp_timestamps() const;
  std::string last_error() const;

  struct Impl;

 private:
  Impl* impl_;
};

// `count` encoded H.264 access units (Annex B, one per frame, the first a key frame) from the
// OpenH264 encoder (its SPS says Constrained Baseline as 42c0xx).
std::vector<std::vector<std::uint8_t>> make_h264_access_units(int count, int width = 320, int height = 240);

}  // namespace vorlan::test
