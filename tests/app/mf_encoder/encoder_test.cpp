/*
 * Runs the H.264 encoder against an emulated set of transforms and decodes what it produces, so
 * colours, sizes and order are judged on the pictures and not only on return values. A test
 * describes its transforms, installs them with ScopedTransforms before creating the encoder, then
 * feeds solid colour frames to encode(). Each result is an error, no output yet, or bytes that may
 * hold several access units. The synchronous and asynchronous paths are tested separately because
 * they differ in when a frame's output appears. One decoder is kept for a whole stream, since
 * later pictures refer to earlier ones.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "app/mf_encoder/encoder.h"
#include "platform/d3d/d3d.h"
#include "platform/log/log.h"
#include "platform/mf/emulation.h"
#include "tests/support/media_h264.h"

namespace vorlan {
namespace {

using namespace std::chrono_literals;
using platform::log::Level;
using platform::log::ScopedCapture;
namespace mf = platform::mf;

// A colour in BGRA byte order, with the limited range YUV values a decoder should give back for
// it. The integer formulas are the usual 8 bit BT.601 ones, where adding 128 before the shift
// rounds.
struct Colour {
  std::uint8_t b, g, r;
  // Red, {0, 0, 255}, gives (16830 + 128) >> 8 = 66, plus 16 is 82; black gives 16 and white 235.
  int y() const { return ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16; }
  // The sum can be negative, and the shift rounds down: red gives -9562 >> 8 = -38, plus 128 is
  // 90.
  int u() const { return ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128; }
  int v() const { return ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128; }
};

// In b, g, r order: red, green, blue, white, a brown and black. Neighbours differ clearly, so a
// picture that is lost, repeated or out of order shows up as a wrong colour.
const Colour kColours[] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {255, 255, 255}, {40, 80, 120}, {0, 0, 0}};

// Fills a frame with one opaque colour, rows packed without padding. The size is computed in
// size_t so that large dimensions do not overflow 32 bits.
CapturedFrame frame_of(std::uint32_t w, std::uint32_t h, Colour c, std::uint64_t ts) {
  CapturedFrame f;
  f.width = w;
  f.height = h;
  f.timestamp_ms = ts;
  f.pixels.resize(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < f.pixels.size(); i += 4) {
    f.pixels[i] = c.b;
    f.pixels[i + 1] = c.g;
    f.pixels[i + 2] = c.r;
    f.pixels[i + 3] = 255;
  }
  return f;
}

// Compares the centre pixel, away from the edges. Chroma planes have half the width and height:
// for 96x64 the luma sample is at 48,32 and the chroma sample at 24,16 in rows of 48. The margin
// of 3 allows for lossy coding.
void expect_colour(const test::DecodedPicture& p, Colour c, const std::string& what) {
  const int x = p.width / 2, y = p.height / 2;
  EXPECT_NEAR(p.y[std::size_t(y) * p.width + x], c.y(), 3) << what;
  EXPECT_NEAR(p.u[std::size_t(y / 2) * (p.width / 2) + x / 2], c.u(), 3) << what;
  EXPECT_NEAR(p.v[std::size_t(y / 2) * (p.width / 2) + x / 2], c.v(), 3) << what;
}

// Splits Annex B bytes that may hold several access units (an asynchronous transform, or a
// held output, can deliver more than one per call) into single access units: a new one starts
// at a parameter set or SEI after a slice, or at a slice whose first_mb_in_slice is 0.
std::vector<std::vector<std::uint8_t>> access_units(const std::vector<std::uint8_t>& b) {
  std::vector<std::size_t> starts;  // offsets of start codes
  // The bound leaves at least one byte after the three byte start code, so the header byte read
  // later exists.
  for (std::size_t i = 0; i + 3 < b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      // A zero just before the pattern belongs to a four byte start code, so the unit is cut there
      // and the zero does not trail the unit before.
      starts.push_back(i > 0 && b[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  std::vector<std::vector<std::uint8_t>> out;
  bool after_slice = false;
  std::size_t au_start = 0;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    // Skips the start code to reach the NAL header: if the third byte is already 1 the code has
    // three bytes, otherwise four.
    std::size_t hdr = starts[k] + (b[starts[k] + 2] == 1 ? 3 : 4);
    // The low five bits are the NAL type; 1 is a slice of an ordinary picture and 5 a slice of an
    // IDR picture.
    int type = b[hdr] & 0x1f;
    bool slice = type == 1 || type == 5;
    // first_mb_in_slice is the first field of the slice header in Exp-Golomb code, where zero is
    // the single bit 1. Testing the top bit is therefore enough, and a second slice of the same
    // picture does not start a new unit.
    bool first_mb_zero = slice && hdr + 1 < b.size() && (b[hdr + 1] & 0x80);
    // Needs a slice before it, so parameter sets stay with the picture they precede. For the types
    // 7, 8, 5, 1 the only cut is before the 1, giving one unit of three NALs and one of a single
    // NAL.
    bool begins = after_slice && (!slice || first_mb_zero);
    if (begins) {
      out.emplace_back(b.begin() + au_start, b.begin() + starts[k]);
      au_start = starts[k];
    }
    after_slice = slice;
  }
  // The last unit has no successor to close it, so the rest is added here; empty input gives no
  // units.
  if (au_start < b.size()) out.emplace_back(b.begin() + au_start, b.end());
  return out;
}

// The caller passes the decoder in, because a stream spread over several encode() calls must be
// decoded with the same reference pictures.
std::vector<test::DecodedPicture> decode_all(test::H264Decoder& dec, const std::vector<std::uint8_t>& bytes) {
  std::vector<test::DecodedPicture> pics;
  for (const auto& au : access_units(bytes))
    for (auto& p : dec.decode(au)) pics.push_back(std::move(p));
  return pics;
}

// Sets an environment variable for the life of the object.
class EnvVar {
 public:
  // A null value removes the variable. The old value is copied into a string first, since setenv
  // may invalidate the pointer that getenv returned.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  // Puts the old value back, or removes the variable if there was none, so a value set for one
  // case does not reach the next.
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

std::string text(const platform::Error& e) { return e.chain(); }

// ---- construction ----

TEST(MfEncoderCreate, ArgumentsAreCheckedBeforeEnumeration) {
  ScopedCapture cap;
  struct Case {
    std::uint32_t w, h, bps, fps;
    const char* error;
  };
  // Each row has a single bad argument. Zero is even, so 0x1080 passes the NV12 check and gets the
  // size error instead.
  const Case cases[] = {
      {1921, 1080, 1000, 30, "NV12 için boyut çift olmalı: 1921x1080"},
      {1920, 1081, 1000, 30, "NV12 için boyut çift olmalı: 1920x1081"},
      {0, 1080, 1000, 30, "geçersiz boyut: 0x1080"},
      {64, 64, 0, 30, "bitrate_bps > 0 olmalı"},
      {64, 64, 1000, 0, "fps > 0 olmalı"},
  };
  for (const auto& c : cases) {
    auto e = MfEncoder::create(c.w, c.h, c.bps, c.fps);
    ASSERT_FALSE(e);
    EXPECT_EQ(text(e.error()), c.error);
  }
  // Bad arguments must be turned away before the system is searched for transforms, so that log
  // line is absent.
  EXPECT_EQ(cap->count("H.264 encoder MFT'leri enumerate edildi"), 0u);
}

TEST(MfEncoderCreate, HardwareRequestRefusesASynchronousFirstCandidate) {
  mf::ScopedTransforms only_sync({mf::software_transform()});
  ScopedCapture cap;
  // The only candidate is synchronous. A hardware request must fail on it and not quietly carry on
  // with a slower path.
  auto hw = MfEncoder::create_hw(64, 64, 1'000'000, 30);
  ASSERT_FALSE(hw);
  EXPECT_EQ(text(hw.error()),
            "new_hw() async HW MFT istedi ama seçilen MFT sync: x264 H.264 Encoder MFT. Sync path için new() kullan.");
  // Neither message appears: the candidate has an attribute store, and it is refused without being
  // unlocked.
  EXPECT_EQ(cap->count("async MFT unlock edildi"), 0u);
  EXPECT_EQ(cap->count("MFT attribute store yok, sync kabul ediliyor"), 0u);
  // The same transform serves a plain create(), which shows that the refusal was about the request
  // and left the transform usable.
  auto sync = MfEncoder::create(64, 64, 1'000'000, 30);
  ASSERT_TRUE(sync) << text(sync.error());
  EXPECT_EQ((*sync)->name(), "x264 H.264 Encoder MFT");
  EXPECT_FALSE((*sync)->is_async());
  EXPECT_EQ(mf::emulation_stats().transforms_alive, 1) << "the refused transform was released";
}

TEST(MfEncoderCreate, DefaultSystemGivesHardwareThenSynchronous) {
  ScopedCapture cap;
  auto hw = MfEncoder::create_hw(64, 64, 4'000'000, 30);
  ASSERT_TRUE(hw) << text(hw.error());
  EXPECT_TRUE((*hw)->is_async());
  EXPECT_TRUE((*hw)->is_hardware());
  auto chosen = cap->with_message("MF encoder seçildi, configure ediliyor");
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0].field("encoder"), (*hw)->name());
  EXPECT_EQ(chosen[0].field("is_hardware"), "true");
  EXPECT_EQ(chosen[0].field("require_async_hw"), "true");
  // Taken before the synchronous encoder is created, so the one unlock belongs to the hardware
  // transform.
  EXPECT_EQ(cap->count("async MFT unlock edildi"), 1u);
  auto listed = cap->with_message("H.264 encoder MFT'leri enumerate edildi");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].field("total"), "2");
  EXPECT_EQ(listed[0].field("hw"), "1");
  EXPECT_EQ(listed[0].field("flags"), "MFT_ENUM_FLAG(71)");

  auto sync = MfEncoder::create(64, 64, 2'000'000, 20);
  ASSERT_TRUE(sync) << text(sync.error());
  EXPECT_FALSE((*sync)->is_async());
  // The capture still holds the hardware search, so the second record is the one for create(). The
  // two requests search with different flags.
  EXPECT_EQ(cap->with_message("H.264 encoder MFT'leri enumerate edildi")[1].field("flags"), "MFT_ENUM_FLAG(65)");
  EXPECT_EQ(cap->count("ICodecAPI: low-latency=on, rate-control=CBR"), 2u);
}

TEST(MfEncoderCreate, FatalTransformFailures) {
  struct Case {
    std::vector<mf::TransformDescription> system;
    const char* error;
  };
  // Start from the working description and break one property, so the error can only come from
  // that step.
  auto failing_activation = mf::software_transform();
  failing_activation.activate_result = mf::E_FAIL;
  const Case cases[] = {
      {{}, "hiç H.264 encoder MFT bulunamadı (flags=MFT_ENUM_FLAG(65))"},
      {{failing_activation},
       "encoder MFT aktive edilemedi: IMFActivate::ActivateObject başarısız: E_FAIL (0x80004005)"},
  };
  for (const auto& c : cases) {
    // Installed per case and undone at the end of the iteration, so the next case begins with its
    // own list.
    mf::ScopedTransforms scope(c.system);
    auto e = MfEncoder::create(64, 64, 1'000'000, 30);
    ASSERT_FALSE(e);
    EXPECT_EQ(text(e.error()), c.error);
  }
}

TEST(MfEncoderCreate, CodecSettingsFailuresOnlyWarn) {
  auto no_api = mf::software_transform();
  no_api.codec_api = false;
  auto bad_rc = mf::software_transform();
  // The interface exists but rejects this one property, unlike no_api, where the interface is
  // missing altogether.
  bad_rc.failing_codec_property = mf::CODECAPI_AVEncCommonRateControlMode;
  struct Case {
    mf::TransformDescription desc;
    const char* warning;
  };
  const Case cases[] = {
      {no_api, "MFT ICodecAPI interface'ini expose etmiyor"},
      {bad_rc, "RateControlMode=CBR set edilemedi: E_INVALIDARG (0x80070057)"},
  };
  // Both cases must leave a working encoder: one warning with the cause, no success line for the
  // settings, and output for the very first frame.
  for (const auto& c : cases) {
    mf::ScopedTransforms scope({c.desc});
    ScopedCapture cap;
    auto enc = MfEncoder::create(64, 64, 1'000'000, 30);
    ASSERT_TRUE(enc) << text(enc.error());
    auto warned = cap->with_message("ICodecAPI attribute ayarlanamadı — devam");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("error"), c.warning);
    EXPECT_EQ(cap->count("ICodecAPI: low-latency=on, rate-control=CBR"), 0u);
    auto out = (*enc)->encode(frame_of(64, 64, kColours[0], 1));
    ASSERT_TRUE(out) << text(out.error());
    EXPECT_TRUE(out->has_value());
  }
}

TEST(MfEncoderCreate, ZeroOutputSizeBecomesOne) {
  auto d = mf::hardware_transform();
  d.output_cb_size = 0;
  mf::ScopedTransforms scope({d});
  ScopedCapture cap;
  auto enc = MfEncoder::create_hw(64, 64, 1'000'000, 30);
  ASSERT_TRUE(enc) << text(enc.error());
  // A transform may report no size of its own when it supplies the samples, as this one does; the
  // encoder then keeps 1 and not 0.
  EXPECT_EQ((*enc)->output_buf_size(), 1u);
  auto info = cap->with_message("output stream info okundu");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].field("output_buf_size"), "1");
  EXPECT_EQ(info[0].field("provides_samples"), "true");
}

TEST(MfEncoderCreate, MissingAttributeStoreMeansSynchronous) {
  auto d = mf::software_transform();
  // Without the store the encoder cannot ask whether the transform is asynchronous, so it logs
  // that and takes the synchronous path.
  d.attribute_store = false;
  mf::ScopedTransforms scope({d});
  ScopedCapture cap;
  auto enc = MfEncoder::create(64, 64, 1'000'000, 30);
  ASSERT_TRUE(enc) << text(enc.error());
  EXPECT_FALSE((*enc)->is_async());
  EXPECT_EQ(cap->count("MFT attribute store yok, sync kabul ediliyor"), 1u);
}

// ---- Direct3D ----

TEST(MfEncoderD3D, DeviceManagerOnlyWhenAskedExactly) {
  struct Case {
    const char* value;
    bool attached;
  };
  // Only "1" and lower case "true" count. This is stricter than VORLAN_INPUT_DRY_RUN, which
  // accepts any letter case.
  const Case cases[] = {{nullptr, false}, {"TRUE", false}, {"True", false}, {"0", false}, {"1", true}, {"true", true}};
  for (const auto& c : cases) {
    // Declared inside the loop so that the earlier value is restored before the next case.
    EnvVar env("VORLAN_MF_D3D", c.value);
    ScopedCapture cap;
    auto enc = MfEncoder::create_hw(64, 64, 1'000'000, 30);
    ASSERT_TRUE(enc) << text(enc.error());
    EXPECT_EQ((*enc)->has_d3d(), c.attached) << (c.value ? c.value : "(unset)");
    if (c.attached) {
      auto attached = cap->with_message("T4.7a: D3D11 device manager bağlandı (VORLAN_MF_D3D=1)");
      ASSERT_EQ(attached.size(), 1u);
      // The default system offers no hardware device, so the context falls back to WARP and the
      // manager is attached all the same.
      EXPECT_EQ(attached[0].field("is_warp"), "true");
      EXPECT_EQ(cap->count("D3D11 HW adapter başarısız, WARP deneniyor"), 1u);
    } else {
      EXPECT_FALSE(cap->contains_text("D3D11")) << "nothing about Direct3D is logged";
    }
    // Encoding must work with and without the manager, as frames are supplied from memory in both
    // cases.
    auto out = (*enc)->encode(frame_of(64, 64, kColours[1], 5));
    ASSERT_TRUE(out) << text(out.error());
  }
}

TEST(MfEncoderD3D, NoDeviceAtAllKeepsTheCpuInputPath) {
  EnvVar env("VORLAN_MF_D3D", "1");
  // With no driver kind available the context cannot be made. The encoder is still created, and
  // the whole error chain ends up in the warning.
  platform::d3d::ScopedDriverAvailability none({});
  ScopedCapture cap;
  auto enc = MfEncoder::create_hw(64, 64, 1'000'000, 30);
  ASSERT_TRUE(enc) << text(enc.error());
  EXPECT_FALSE((*enc)->has_d3d());
  auto warned = cap->with_message("D3D11 bağlanamadı, CPU-input path'te devam");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"),
            "D3DContext::new: WARP adapter da başarısız — D3D11 tamamen yok: D3D11CreateDevice başarısız: "
            "DXGI_ERROR_UNSUPPORTED (0x887A0004)");
}

TEST(MfEncoderD3D, RefusedDeviceManagerKeepsTheCpuInputPath) {
  EnvVar env("VORLAN_MF_D3D", "1");
  auto d = mf::hardware_transform();
  // Here the device can be made but the transform refuses the manager, so has_d3d() must reflect
  // the transform's answer and not merely that a device exists.
  d.accepts_d3d_manager = false;
  mf::ScopedTransforms scope({d});
  ScopedCapture cap;
  auto enc = MfEncoder::create_hw(64, 64, 1'000'000, 30);
  ASSERT_TRUE(enc) << text(enc.error());
  EXPECT_FALSE((*enc)->has_d3d());
  auto warned = cap->with_message("D3D11 bağlanamadı, CPU-input path'te devam");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "ProcessMessage(SET_D3D_MANAGER) başarısız: E_NOTIMPL (0x80004001)");
}

// ---- encoding ----

TEST(MfEncoderSync, EncodesEveryFrameToItsColours) {
  mf::ScopedTransforms scope({mf::software_transform()});
  ScopedCapture cap;
  auto enc = MfEncoder::create(96, 64, 1'000'000, 30);
  ASSERT_TRUE(enc) << text(enc.error());
  test::H264Decoder dec;
  int n = 0;
  for (const auto& c : kColours) {
    auto out = (*enc)->encode(frame_of(96, 64, c, 1000 + n));
    ASSERT_TRUE(out) << text(out.error());
    ASSERT_TRUE(out->has_value()) << "a synchronous transform answers every frame";
    EXPECT_EQ((*out)->timestamp_ms, 1000u + n);
    // Only the first frame is a key frame. The next check looks for a type 5 NAL in the bytes, so
    // the flag cannot disagree with the stream.
    EXPECT_EQ((*out)->is_keyframe, n == 0);
    EXPECT_EQ(test::has_nal_type((*out)->data, 5), n == 0);
    // The same decoder takes each output as it comes; exactly one picture per call shows that
    // nothing is held back or doubled.
    auto pics = dec.decode((*out)->data);
    ASSERT_EQ(pics.size(), 1u) << dec.last_error();
    EXPECT_EQ(pics[0].width, 96);
    EXPECT_EQ(pics[0].height, 64);
    expect_colour(pics[0], c, "frame " + std::to_string(n));
    ++n;
  }
  // seq counts the encoded frames and the first is logged as 1, so after six frames it stands at
  // 6.
  EXPECT_EQ((*enc)->seq(), std::size(kColours));
  EXPECT_EQ(cap->count("MFT streaming başlatıldı"), 1u);
  auto encoded = cap->with_message("MF encode edildi");
  ASSERT_EQ(encoded.size(), std::size(kColours));
  EXPECT_EQ(encoded[0].field("seq"), "1");
  EXPECT_EQ(encoded[0].field("is_keyframe"), "true");
  EXPECT_EQ(encoded[0].field("is_async"), "false");
}

// The SPS states the colours of the NV12 conversion, and a decoder that follows it gives the
// chart's colours back, on both transforms.
TEST(MfEncoderColours, StreamStatesItsColoursAndTheyComeBack) {
  // Built from the encoder's own constants, so the test compares what the decoder reads from the
  // stream with what the code declares.
  const test::ColourDescription stated{kStreamColour.primaries, kStreamColour.transfer, kStreamColour.matrix,
                                       kStreamColour.full_range ? test::Range::Full : test::Range::Limited};
  CapturedFrame chart;
  chart.width = test::kColourChartWidth;
  chart.height = test::kColourChartHeight;
  chart.pixels = test::colour_chart_bgra();
  for (bool hw : {false, true}) {
    const char* which = hw ? "hw" : "sync";
    auto enc = hw ? MfEncoder::create_hw(chart.width, chart.height, 2'000'000, 30)
                  : MfEncoder::create(chart.width, chart.height, 2'000'000, 30);
    ASSERT_TRUE(enc) << text(enc.error());
    test::H264Decoder dec;
    std::vector<test::DecodedPicture> pics;
    // The same chart is sent four times, which gives the asynchronous transform room to deliver
    // late; at least one picture must come out, and each one is checked.
    for (int i = 0; i < 4; ++i) {
      chart.timestamp_ms = i;
      auto out = (*enc)->encode(chart);
      ASSERT_TRUE(out) << which << ": " << text(out.error());
      if (out->has_value())
        for (auto& p : decode_all(dec, (*out)->data)) pics.push_back(std::move(p));
    }
    ASSERT_FALSE(pics.empty()) << which;
    for (const auto& p : pics) {
      EXPECT_EQ(p.colour, stated) << which;
      EXPECT_EQ(test::colour_chart_mismatches(p, test::kColourChartTolerance), "") << which;
    }
  }
}

// Sizes that are not whole macroblocks come out at their own size, on both transforms.
TEST(MfEncoderSizes, UnalignedSizesDecodeAtTheirSize) {
  struct Case {
    std::uint32_t w, h;
  };
  // H.264 codes whole blocks of 16x16: 98x66 is coded as 112x80 and 1366x768 as 1376x768, and the
  // stream must tell the decoder to crop back.
  const Case cases[] = {{2, 2}, {98, 66}, {1366, 768}};
  for (bool hw : {false, true}) {
    for (const auto& c : cases) {
      auto enc = hw ? MfEncoder::create_hw(c.w, c.h, 1'000'000, 30) : MfEncoder::create(c.w, c.h, 1'000'000, 30);
      ASSERT_TRUE(enc) << text(enc.error());
      test::H264Decoder dec;
      std::vector<test::DecodedPicture> pics;
      for (int i = 0; i < 4; ++i) {
        auto out = (*enc)->encode(frame_of(c.w, c.h, kColours[i], i));
        ASSERT_TRUE(out) << c.w << "x" << c.h << ": " << text(out.error());
        if (out->has_value())
          for (auto& p : decode_all(dec, (*out)->data)) pics.push_back(std::move(p));
      }
      ASSERT_FALSE(pics.empty()) << c.w << "x" << c.h << (hw ? " hw" : " sync");
      for (std::size_t i = 0; i < pics.size(); ++i) {
        EXPECT_EQ(pics[i].width, static_cast<int>(c.w));
        EXPECT_EQ(pics[i].height, static_cast<int>(c.h));
        // Picture i is compared with colour i, so this also requires that no early frame is lost
        // or overtaken.
        expect_colour(pics[i], kColours[i], std::to_string(c.w) + "x" + std::to_string(c.h));
      }
    }
  }
}

TEST(MfEncoderSync, FramesThatDoNotFitAreRefusedAndTheEncoderGoesOn) {
  mf::ScopedTransforms scope({mf::software_transform()});
  auto enc = MfEncoder::create(64, 64, 1'000'000, 30);
  ASSERT_TRUE(enc);
  // 62 is even and would pass the NV12 rule, so only the comparison with the encoder's own size
  // can refuse it.
  auto wrong_size = (*enc)->encode(frame_of(64, 62, kColours[0], 1));
  ASSERT_FALSE(wrong_size);
  EXPECT_EQ(text(wrong_size.error()), "frame boyutu encoder ile uyumsuz: 64x62 vs 64x64");
  auto short_frame = frame_of(64, 64, kColours[0], 1);
  // One byte short of 64 * 64 * 4 = 16384. The length has to be checked before conversion, which
  // would otherwise read past the end.
  short_frame.pixels.pop_back();
  auto short_out = (*enc)->encode(short_frame);
  ASSERT_FALSE(short_out);
  EXPECT_EQ(text(short_out.error()), "BGRA buffer beklenen uzunlukta değil: 16383 vs 16384");
  // Refused frames must leave no trace in the encoder, so the next good one is encoded as usual.
  auto ok = (*enc)->encode(frame_of(64, 64, kColours[0], 2));
  ASSERT_TRUE(ok) << text(ok.error());
  EXPECT_TRUE(ok->has_value());
}

TEST(MfEncoderSync, HeldBackInputsGiveNothingThenAnAccessUnit) {
  auto d = mf::software_transform();
  // The transform keeps two inputs before it gives anything out, so frames 0 and 1 succeed with no
  // output.
  d.output_delay = 2;
  mf::ScopedTransforms scope({d});
  auto enc = MfEncoder::create(64, 64, 1'000'000, 30);
  ASSERT_TRUE(enc);
  test::H264Decoder dec;
  for (int i = 0; i < 5; ++i) {
    auto out = (*enc)->encode(frame_of(64, 64, kColours[i], 10 + i));
    ASSERT_TRUE(out) << text(out.error());
    if (i < 2) {
      EXPECT_FALSE(out->has_value()) << "frame " << i;
      continue;
    }
    ASSERT_TRUE(out->has_value()) << "frame " << i;
    // The call with frame 2 returns the picture of frame 0 but carries time 12, not 10: on this
    // path the stamp follows the call and not the picture.
    EXPECT_EQ((*out)->timestamp_ms, 10u + i) << "stamped with the current frame";
    auto pics = dec.decode((*out)->data);
    ASSERT_EQ(pics.size(), 1u);
    expect_colour(pics[0], kColours[i - 2], "output of frame " + std::to_string(i - 2));
  }
}

TEST(MfEncoderSync, StreamChangeRenegotiatesAndLosesNothing) {
  auto d = mf::software_transform();
  d.stream_change_at_output = 2;
  d.stream_change_cb_size = 200'000;
  mf::ScopedTransforms scope({d});
  ScopedCapture cap;
  auto enc = MfEncoder::create(64, 64, 1'000'000, 30);
  ASSERT_TRUE(enc);
  // Read now because renegotiation replaces it; the log record must show this value as the old
  // one.
  const auto before = (*enc)->output_buf_size();
  test::H264Decoder dec;
  auto first = (*enc)->encode(frame_of(64, 64, kColours[0], 1));
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(dec.decode((*first)->data).size(), 1u);

  auto second = (*enc)->encode(frame_of(64, 64, kColours[1], 2));
  ASSERT_TRUE(second) << text(second.error());
  // No output is not an error here: the buffer size has just changed, and the waiting output is
  // collected by the next call.
  EXPECT_FALSE(second->has_value()) << "the stream change ends the collection for this frame";
  auto renegotiated = cap->with_message("MFT output type renegotiate edildi");
  ASSERT_EQ(renegotiated.size(), 1u);
  EXPECT_EQ(renegotiated[0].field("old"), std::to_string(before));
  EXPECT_EQ(renegotiated[0].field("new"), "200000");
  EXPECT_EQ((*enc)->output_buf_size(), 200'000u);

  // The transform still holds the second frame's output; the next frame gets both.
  auto third = (*enc)->encode(frame_of(64, 64, kColours[2], 3));
  ASSERT_TRUE(third) << text(third.error());
  ASSERT_TRUE(third->has_value());
  // One result now holds two access units, so it has to be split before decoding. Their order
  // shows that the held unit comes before the new one.
  auto pics = decode_all(dec, (*third)->data);
  ASSERT_EQ(pics.size(), 2u) << dec.last_error();
  expect_colour(pics[0], kColours[1], "held output");
  expect_colour(pics[1], kColours[2], "own output");
}

TEST(MfEncoderSync, KeyFrameOnRequest) {
  mf::ScopedTransforms scope({mf::software_transform()});
  auto enc = MfEncoder::create(64, 64, 1'000'000, 30);
  ASSERT_TRUE(enc);
  for (int i = 0; i < 6; ++i) {
    // Asked for just before frame 4, and it must act on that very frame and only once: frame 5 is
    // an ordinary picture again.
    if (i == 4) (*enc)->force_keyframe();
    auto out = (*enc)->encode(frame_of(64, 64, kColours[i % 2], i));
    ASSERT_TRUE(out && out->has_value());
    EXPECT_EQ((*out)->is_keyframe, i == 0 || i == 4) << i;
    EXPECT_EQ(test::has_nal_type((*out)->data, 5), i == 0 || i == 4) << i;
  }
}

TEST(MfEncoderSync, KeyFrameRequestWithoutCodecApiOnlyWarns) {
  auto d = mf::software_transform();
  d.codec_api = false;
  mf::ScopedTransforms scope({d});
  auto enc = MfEncoder::create(64, 64, 1'000'000, 30);
  ASSERT_TRUE(enc);
  // Opened after creation, which warns about the missing interface as well, so only the request
  // itself is captured.
  ScopedCapture cap;
  (*enc)->force_keyframe();
  auto warned = cap->with_message("force_keyframe: ICodecAPI yok, no-op");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, Level::Warn);
  EXPECT_EQ(warned[0].field("error"), "E_NOINTERFACE (0x80004002)");
}

// ---- asynchronous transform ----

// Encodes the frames and decodes everything that comes out (the asynchronous transform's
// output of a frame may arrive with a later call).
TEST(MfEncoderAsync, EveryFrameComesOutInOrder) {
  ScopedCapture cap;
  auto enc = MfEncoder::create_hw(128, 96, 4'000'000, 30);
  ASSERT_TRUE(enc) << text(enc.error());
  test::H264Decoder dec;
  std::vector<test::DecodedPicture> pics;
  bool first_key = false;
  std::size_t produced = 0;
  const int frames = 30;
  for (int i = 0; i < frames; ++i) {
    auto out = (*enc)->encode(frame_of(128, 96, kColours[i % std::size(kColours)], 500 + i));
    ASSERT_TRUE(out) << "frame " << i << ": " << text(out.error());
    if (!out->has_value()) continue;
    // The increment happens after the comparison, so this keeps the flag of the first output,
    // whichever call delivers it.
    if (produced++ == 0) first_key = (*out)->is_keyframe;
    EXPECT_EQ((*out)->timestamp_ms, 500u + i);
    for (auto& p : decode_all(dec, (*out)->data)) pics.push_back(std::move(p));
  }
  EXPECT_TRUE(first_key);
  // Only the last few frames may still be inside the transform; none is lost or reordered.
  ASSERT_GE(pics.size(), static_cast<std::size_t>(frames - 5));
  for (std::size_t i = 0; i < pics.size(); ++i)
    expect_colour(pics[i], kColours[i % std::size(kColours)], "picture " + std::to_string(i));
  EXPECT_EQ(cap->count("MFT streaming başlatıldı"), 1u);
  EXPECT_EQ(cap->with_message("MFT streaming başlatıldı")[0].field("is_async"), "true");
}

// The default "hardware" transform encodes one picture at a time: each call hands out the
// access unit of its own frame, not the previous frame's (a whole frame interval later).
TEST(MfEncoderAsync, EachFrameLeavesWithItsOwnCall) {
  auto enc = MfEncoder::create_hw(128, 96, 4'000'000, 30);
  ASSERT_TRUE(enc) << text(enc.error());
  test::H264Decoder dec;
  for (int i = 0; i < 12; ++i) {
    const auto colour = kColours[i % std::size(kColours)];
    auto out = (*enc)->encode(frame_of(128, 96, colour, 900 + i));
    ASSERT_TRUE(out) << "frame " << i << ": " << text(out.error());
    // Stronger than the test above, which tolerates missing outputs: here an empty result for any
    // of the twelve frames is a failure.
    ASSERT_TRUE(out->has_value()) << "frame " << i << " did not leave with its own call";
    // The first is a key frame; a change of the whole picture may make others key frames too.
    if (i == 0) {
      EXPECT_TRUE((*out)->is_keyframe);
    }
    auto pics = decode_all(dec, (*out)->data);
    ASSERT_EQ(pics.size(), 1u) << "frame " << i;
    expect_colour(pics[0], colour, "frame " + std::to_string(i));
  }
}

// A unit that misses its call (here the first: the transform takes longer over it than the
// call waits) leaves with the next call, which passes its own frame over; from then on each
// call again hands out its own frame, stamped with its own time. Feeding that frame too would
// leave every later unit one call (a frame interval) late, with the next frame's time.
TEST(MfEncoderAsync, ALateUnitDoesNotMakeTheFollowingOnesLate) {
  auto d = mf::hardware_transform();
  // Four times the 50 ms limit set below, so the first call gives up long before its unit is
  // ready.
  d.first_output_delay = 200ms;
  mf::ScopedTransforms scope({d});
  auto enc = MfEncoder::create_hw(128, 96, 4'000'000, 30);
  ASSERT_TRUE(enc) << text(enc.error());
  (*enc)->set_event_wait_limit(50ms);
  test::H264Decoder dec;

  auto first = (*enc)->encode(frame_of(128, 96, kColours[0], 100));
  ASSERT_TRUE(first) << text(first.error());
  EXPECT_FALSE(first->has_value()) << "the wait ends before the slow first unit";

  // {frame's time, colour sent; time and colour that must come out}
  struct Step {
    std::uint64_t ts;
    std::size_t colour;
    std::uint64_t out_ts;
    std::size_t out_colour;
  };
  // Frame 101 brings green but receives the red unit of time 100, and green never appears because
  // that frame is passed over. From 102 on, time and colour match the call. The last step sends
  // green again to show that the colour itself is not the cause.
  const Step steps[] = {{101, 1, 100, 0}, {102, 2, 102, 2}, {103, 3, 103, 3}, {104, 4, 104, 4}, {105, 1, 105, 1}};
  for (const auto& s : steps) {
    auto out = (*enc)->encode(frame_of(128, 96, kColours[s.colour], s.ts));
    ASSERT_TRUE(out) << "frame " << s.ts << ": " << text(out.error());
    ASSERT_TRUE(out->has_value()) << "frame " << s.ts;
    EXPECT_EQ((*out)->timestamp_ms, s.out_ts) << "frame " << s.ts;
    auto pics = decode_all(dec, (*out)->data);
    // The decoder sees no gap: the frame passed over was never encoded, so no later picture refers
    // to it.
    ASSERT_EQ(pics.size(), 1u) << "frame " << s.ts;
    expect_colour(pics[0], kColours[s.out_colour], "call with frame " + std::to_string(s.ts));
  }
}

TEST(MfEncoderAsync, KeyFrameOnRequest) {
  auto enc = MfEncoder::create_hw(64, 64, 1'000'000, 30);
  ASSERT_TRUE(enc);
  std::vector<bool> keys;
  for (int i = 0; i < 12; ++i) {
    if (i == 6) (*enc)->force_keyframe();
    auto out = (*enc)->encode(frame_of(64, 64, kColours[i % 2], i));
    ASSERT_TRUE(out) << text(out.error());
    // Calls without output are skipped, so positions in the list need not match frame numbers. The
    // checks below therefore count key frames and do not look for one at index 6.
    if (out->has_value()) keys.push_back((*out)->is_keyframe);
  }
  ASSERT_GE(keys.size(), 8u);
  EXPECT_TRUE(keys[0]);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), true), 2) << "the first and the requested one";
}

TEST(MfEncoderAsync, ProvidedSamplesAndStreamChange) {
  auto d = mf::hardware_transform();
  d.stream_change_at_output = 2;
  d.stream_change_cb_size = 123'456;
  // Before the change the transform supplies the output samples; afterwards the encoder has to
  // allocate them itself, using the new size.
  d.stream_change_provides_samples = false;
  mf::ScopedTransforms scope({d});
  ScopedCapture cap;
  auto enc = MfEncoder::create_hw(64, 64, 1'000'000, 30);
  ASSERT_TRUE(enc);
  test::H264Decoder dec;
  std::vector<test::DecodedPicture> pics;
  for (int i = 0; i < 10; ++i) {
    auto out = (*enc)->encode(frame_of(64, 64, kColours[i % 3], i));
    ASSERT_TRUE(out) << text(out.error());
    if (out->has_value())
      for (auto& p : decode_all(dec, (*out)->data)) pics.push_back(std::move(p));
  }
  auto renegotiated = cap->with_message("MFT output type renegotiate edildi");
  ASSERT_EQ(renegotiated.size(), 1u);
  EXPECT_EQ(renegotiated[0].field("new"), "123456");
  EXPECT_EQ(renegotiated[0].field("provides_samples"), "false");
  EXPECT_EQ((*enc)->output_buf_size(), 123'456u);
  ASSERT_GE(pics.size(), 5u) << "output goes on in the encoder's own samples";
  // Colours repeat every three frames, so one picture lost at the change would shift all later
  // ones onto the wrong colour.
  for (std::size_t i = 0; i < pics.size(); ++i)
    expect_colour(pics[i], kColours[i % 3], "picture " + std::to_string(i) + ", nothing lost at the change");
}

// The mend: a transform that goes silent makes encode fail after its bounded waiting rounds,
// and the encoder can be dropped at once.
TEST(MfEncoderAsync, SilentTransformFailsWithinTheBound) {
  auto d = mf::hardware_transform();
  // The transform takes two frames and then sends nothing more, so the third encode() waits for a
  // request for input that never comes.
  d.stall_after_inputs = 2;
  mf::ScopedTransforms scope({d});
  auto enc = MfEncoder::create_hw(64, 64, 1'000'000, 30);
  ASSERT_TRUE(enc);
  (*enc)->set_event_wait_limit(20ms);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE((*enc)->encode(frame_of(64, 64, kColours[0], i))) << i;
  // Tried twice: the encoder must not hang or change its answer after the first failure.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = (*enc)->encode(frame_of(64, 64, kColours[0], 9));
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(out);
    EXPECT_EQ(text(out.error()), "async MFT NeedInput token yok (pump 8 tur sonra); encoder hung?");
    // Eight rounds of 20 ms make at least 160 ms. The upper limit is loose so that a busy machine
    // does not fail the test.
    EXPECT_GE(took, 8 * 20ms);
    EXPECT_LT(took, 5s);
  }
  const auto t0 = std::chrono::steady_clock::now();
  // Destroys the encoder while its transform is silent. It must return promptly and leave no
  // worker thread behind.
  enc->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(mf::emulation_stats().workers_alive, 0);
}

TEST(MfEncoderAsync, DefaultBoundOfASilentTransform) {
  auto d = mf::hardware_transform();
  d.stall_after_inputs = 1;
  mf::ScopedTransforms scope({d});
  auto enc = MfEncoder::create_hw(64, 64, 1'000'000, 30);
  ASSERT_TRUE(enc);
  ASSERT_TRUE((*enc)->encode(frame_of(64, 64, kColours[0], 1)));
  const auto t0 = std::chrono::steady_clock::now();
  auto out = (*enc)->encode(frame_of(64, 64, kColours[0], 2));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(out);
  // The limit is not overridden here, so the bound is eight times the default wait, with two
  // seconds to spare.
  EXPECT_GE(took, 8 * MfEncoder::kDefaultEventWait);
  EXPECT_LT(took, 8 * MfEncoder::kDefaultEventWait + 2s);
}

TEST(MfEncoderAsync, EventsWithoutNeedInputFailAfterEightRounds) {
  auto d = mf::hardware_transform();
  // One request for input is all this transform makes. Marker events keep arriving, so a round can
  // end without running into its time limit, and only the count of rounds stops the loop.
  d.need_input_limit = 1;
  d.marker_events = true;
  mf::ScopedTransforms scope({d});
  ScopedCapture cap;
  auto enc = MfEncoder::create_hw(64, 64, 1'000'000, 30);
  ASSERT_TRUE(enc);
  (*enc)->set_event_wait_limit(20ms);
  // Uses up the single request, so this frame is accepted and the next one finds none.
  auto first = (*enc)->encode(frame_of(64, 64, kColours[0], 1));
  ASSERT_TRUE(first) << text(first.error());
  auto second = (*enc)->encode(frame_of(64, 64, kColours[1], 2));
  ASSERT_FALSE(second);
  EXPECT_EQ(text(second.error()), "async MFT NeedInput token yok (pump 8 tur sonra); encoder hung?");
  auto unknown = cap->with_message("async MFT: bilinmeyen event ignore edildi");
  // Event types the encoder does not handle are logged by number and skipped; they must not be
  // counted as a request for input, as the zero tokens below confirm.
  ASSERT_FALSE(unknown.empty());
  EXPECT_EQ(unknown[0].field("event_type"), "604");
  EXPECT_EQ((*enc)->need_input_tokens(), 0u);
}

}  // namespace
}  // namespace vorlan
