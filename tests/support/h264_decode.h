#pragma once
// Decodes H.264 Annex B access units with libavcodec's software decoder, so tests can check
// what an encoder produced: that it decodes at all, its size, and the colours of its pictures.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vorlan::test {

struct DecodedPicture {
  int width = 0;
  int height = 0;
  bool key = false;
  // Planar 4:2:0, tightly packed: y is width x height, u and v (width/2) x (height/2).
  std::vector<std::uint8_t> y, u, v;

  std::uint8_t y_at(int x, int yy) const { return y[static_cast<std::size_t>(yy) * width + x]; }
  std::uint8_t u_at(int x, int yy) const { return u[static_cast<std::size_t>(yy / 2) * (width / 2) + x / 2]; }
  std::uint8_t v_at(int x, int yy) const { return v[static_cast<std::size_t>(yy / 2) * (width / 2) + x / 2]; }
};

class H264Decoder {
 public:
  H264Decoder();
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // Feeds one chunk of Annex B bytes (one or more access units); returns the pictures that
  // came out. `error` is set (and nothing returned) when the decoder refuses the data.
  std::vector<DecodedPicture> decode(const std::vector<std::uint8_t>& annexb, std::string* error = nullptr);
  // Drains the pictures the decoder still holds.
  std::vector<DecodedPicture> flush();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The NAL unit types (5 = IDR slice, 7 = SPS, 8 = PPS, ...) of an Annex B byte string, in order.
std::vector<int> nal_types(const std::vector<std::uint8_t>& annexb);

}  // namespace vorlan::test
