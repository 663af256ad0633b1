#pragma once
// Test helpers for H.264 streams: Annex B parsing and a libavcodec decoder that returns the
// decoded pictures as I420 planes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vorlan::test {

struct NalUnit {
  std::uint8_t type = 0;           // nal_unit_type (5 IDR, 7 SPS, 8 PPS, 1 non-IDR slice, ...)
  std::vector<std::uint8_t> bytes;  // without the start code
};

// The NAL units of an Annex B byte stream.
std::vector<NalUnit> split_annexb(const std::vector<std::uint8_t>& stream);
bool has_nal_type(const std::vector<std::uint8_t>& stream, std::uint8_t type);
// profile_idc, constraint flags and level_idc of the first SPS as six hex digits ("42e01f"),
// empty when there is none.
std::string sps_profile_level_id(const std::vector<std::uint8_t>& stream);

struct Rgb {
  int r = 0, g = 0, b = 0;
};

struct DecodedPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> y, u, v;  // tightly packed planes, chroma at half size
  // The BT.601 limited-range RGB value of the pixel (x, y).
  Rgb rgb_at(int x, int y) const;
};

// A libavcodec H.264 decoder, one picture out per access unit in.
class H264Decoder {
 public:
  H264Decoder();
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // Decodes one access unit; the pictures it completed (empty on a decoding error, with
  // last_error() set).
  std::vector<DecodedPicture> decode(const std::vector<std::uint8_t>& access_unit);
  const std::string& last_error() const { return error_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string error_;
};

}  // namespace vorlan::test
