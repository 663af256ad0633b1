#pragma once
// Test helpers for H.264 streams: Annex B parsing and a libavcodec decoder that returns the
// decoded pictures as I420 planes.

#include <cstdint>
#include <memory>
#include <ostream>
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
  friend bool operator==(const Rgb&, const Rgb&) = default;
};
std::ostream& operator<<(std::ostream& os, const Rgb& c);  // "#20c040"

enum class Range { Unstated, Limited, Full };

// What a stream says of its colours: the SPS colour description as H.264 code points (2 is
// unspecified, also when the stream carries none) and the range flag.
struct ColourDescription {
  int primaries = 2;
  int transfer = 2;
  int matrix = 2;
  Range range = Range::Unstated;
  friend bool operator==(const ColourDescription&, const ColourDescription&) = default;
};
std::ostream& operator<<(std::ostream& os, const ColourDescription& d);

struct DecodedPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> y, u, v;  // tightly packed planes, chroma at half size
  ColourDescription colour;           // as the decoder read it from the stream
  // The RGB value of the pixel (x, y), converted with the matrix and range the stream states.
  // A stream that states none is read as BT.709 limited range, the way browsers read it.
  Rgb rgb_at(int x, int y) const;
};

// The colours whose round trip shows a wrong matrix or range: saturated ones (a BT.601 picture
// read as BT.709 moves them 10 to 40 steps) and greys (which no matrix moves, but the range
// does).
inline constexpr Rgb kColourChart[] = {
    {0x20, 0xc0, 0x40}, {0xd0, 0x4a, 0x1c}, {0xff, 0x00, 0x00}, {0x00, 0xff, 0x00},
    {0x00, 0x00, 0xff}, {0x30, 0x40, 0xc0}, {0xff, 0xff, 0x00}, {0xff, 0x00, 0xff},
    {0x00, 0xff, 0xff}, {0x80, 0x80, 0x80}, {0xff, 0xff, 0xff}, {0x10, 0x10, 0x10},
};
// The chart as a picture: 4 x 3 flat squares of 32 x 32 pixels, row by row.
inline constexpr int kColourChartWidth = 128;
inline constexpr int kColourChartHeight = 96;
// How far a chart colour may come back off after a round trip through an encoder: the
// conversions round down (pure blue comes back 3 steps low even from a lossless encoder), while
// a wrong matrix moves saturated colours 10 to 40 steps and a wrong range moves black and white
// 14 to 20.
inline constexpr int kColourChartTolerance = 4;
// The chart's pixels in BGRA (alpha 255), tightly packed.
std::vector<std::uint8_t> colour_chart_bgra();
// The squares of a decoded chart whose centre, converted by rgb_at, is further than `tolerance`
// steps from its colour in some channel, one line each ("#ff0000 came out #fc0101"); empty
// when every square fits.
std::string colour_chart_mismatches(const DecodedPicture& picture, int tolerance);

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
