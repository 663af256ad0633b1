/*
 * Finds the system's H.264 encoders and turns a chosen one into a transform set up for NV12 input.
 * Control runs from enumerate_h264_encoders, which brings the platform up first, through
 * activate_transform on one of its candidates, to configure_transform on the object that yields.
 * The functions share no state beyond the once flag of the start-up; each step hands its result to
 * the caller. Failures that leave no usable transform are returned, while a missing attribute
 * store or refused codec settings are only logged.
 */
#include "app/mf_encoder/transform.h"

#include <mutex>
#include <utility>

#include "app/encoder.h"
#include "platform/log/log.h"

namespace vorlan {
namespace {

using namespace platform::mf;
namespace log = platform::log;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;

inline constexpr log::Target kLog{"vorlan_app_lib::mf_encoder::transform"};

// Strict UTF-16 to UTF-8: a lone surrogate is an error.
Result<std::string> decode_utf16(std::u16string_view s) {
  std::string out;
  // One byte per unit is exact for ASCII; other text needs up to three per unit and makes the
  // string grow.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate must be followed by a low one; the length test comes first so that a high
      // surrogate at the end never reads past the view.
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return fail("invalid utf-16: lone surrogate found");
      // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
      // which the last branch below writes as F0 9F 98 80.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      // The pair used two units, so the low half is skipped here; otherwise the next round would
      // refuse it as a lone surrogate.
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return fail("invalid utf-16: lone surrogate found");
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Asks for the attribute's length only, never its text. An absent attribute makes the call fail,
// which counts as software just as an empty one does.
bool has_hardware_url(IMFActivate& activate) {
  UINT32 len = 0;
  return SUCCEEDED(activate.GetStringLength(MFT_ENUM_HARDWARE_URL_Attribute, &len)) && len > 0;
}

// Lets make_type test each setter in one line. Any success code passes, not just S_OK.
Status check(HRESULT hr) {
  if (FAILED(hr)) return std::unexpected(hresult_error(hr));
  return {};
}

// Builds one media type attribute by attribute; the first failure is returned.
Result<Ref<IMFMediaType>> make_type(bool output, std::uint32_t width, std::uint32_t height, std::uint32_t bitrate_bps,
                                    std::uint32_t fps) {
  Ref<IMFMediaType> t;
  // A call that succeeds but leaves the pointer null is reported as E_POINTER, so the setters
  // below never dereference null.
  if (HRESULT hr = MFCreateMediaType(&t); FAILED(hr) || !t) return std::unexpected(hresult_error(FAILED(hr) ? hr : E_POINTER));
  if (auto s = check(t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video)); !s) return std::unexpected(s.error());
  if (auto s = check(t->SetGUID(MF_MT_SUBTYPE, output ? MFVideoFormat_H264 : MFVideoFormat_NV12)); !s)
    return std::unexpected(s.error());
  // The bit rate, like the profile further down, describes the compressed stream, so the NV12 type
  // goes without it.
  if (output) {
    if (auto s = check(t->SetUINT32(MF_MT_AVG_BITRATE, bitrate_bps)); !s) return std::unexpected(s.error());
  }
  if (auto s = check(t->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive)); !s)
    return std::unexpected(s.error());
  // Both numbers travel in one 64-bit attribute, width in the high half: 1920 x 1080 is
  // 0x0000078000000438. The frame rate below is packed likewise as a fraction, fps over 1.
  if (auto s = check(t->SetUINT64(MF_MT_FRAME_SIZE, pack_2_uint32_as_uint64(width, height))); !s)
    return std::unexpected(s.error());
  if (auto s = check(t->SetUINT64(MF_MT_FRAME_RATE, pack_2_uint32_as_uint64(fps, 1))); !s)
    return std::unexpected(s.error());
  if (output) {
    if (auto s = check(t->SetUINT32(MF_MT_MPEG2_PROFILE, eAVEncH264VProfile_Base)); !s)
      return std::unexpected(s.error());
  }
  // The colours of convert_bgra_to_nv12, on both types: the input's describe the picture, the
  // output's are what the encoder writes into the SPS (without them it writes none, and
  // decoders read the BT.601 picture as BT.709).
  static_assert(kStreamColour.primaries == 1 && kStreamColour.transfer == 1 && kStreamColour.matrix == 6 &&
                    !kStreamColour.full_range,
                "the Media Foundation values below state kStreamColour");
  const std::pair<GUID, UINT32> colour[] = {
      {MF_MT_VIDEO_PRIMARIES, MFVideoPrimaries_BT709},
      {MF_MT_TRANSFER_FUNCTION, MFVideoTransFunc_709},
      {MF_MT_YUV_MATRIX, MFVideoTransferMatrix_BT601},
      {MF_MT_VIDEO_NOMINAL_RANGE, MFNominalRange_16_235},
  };
  for (const auto& [key, value] : colour)
    if (auto s = check(t->SetUINT32(key, value)); !s) return std::unexpected(s.error());
  return t;
}

// Stops at the first refused setting, so a transform that rejects low latency gets neither CBR nor
// the mean bit rate from here. The caller logs the error and carries on with the transform.
Status apply_codec_settings(const Ref<IMFTransform>& transform, std::uint32_t bitrate_bps) {
  Ref<ICodecAPI> api;
  if (HRESULT hr = QueryInterface(transform, &api); FAILED(hr) || !api)
    return fail("MFT ICodecAPI interface'ini expose etmiyor");
  VARIANT low_latency{VT_BOOL, VARIANT_TRUE};
  if (HRESULT hr = api->SetValue(CODECAPI_AVLowLatencyMode, &low_latency); FAILED(hr))
    return fail_hr("AVLowLatencyMode set edilemedi", hr);
  // The second initializer is the boolean slot used by low_latency above; unsigned values leave it
  // 0 and go third, with VT_UI4 naming which slot counts.
  VARIANT cbr{VT_UI4, 0, eAVEncCommonRateControlMode_CBR};
  if (HRESULT hr = api->SetValue(CODECAPI_AVEncCommonRateControlMode, &cbr); FAILED(hr))
    return fail_hr("RateControlMode=CBR set edilemedi", hr);
  VARIANT mean{VT_UI4, 0, bitrate_bps};
  if (HRESULT hr = api->SetValue(CODECAPI_AVEncCommonMeanBitRate, &mean); FAILED(hr))
    return fail_hr("MeanBitRate set edilemedi", hr);
  return {};
}

}  // namespace

void start_media_foundation() {
  // This fails, for example, when the thread already belongs to a single-threaded apartment. Media
  // Foundation is still started afterwards, so the failure is only a warning.
  if (HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED); FAILED(hr))
    kLog.warn("CoInitializeEx MTA başarısız — MF gene deneyecek", {{"hr", hresult_text(hr)}});
  if (HRESULT hr = MFStartup(MF_VERSION, MFSTARTUP_LITE); FAILED(hr)) {
    kLog.warn("MFStartup başarısız", {{"error", hresult_error(hr)}});
  } else {
    kLog.info("Media Foundation başlatıldı", {{"version", MF_VERSION}});
  }
}

void ensure_media_foundation() {
  static std::once_flag once;
  // The body returns normally even when start-up failed, so the flag is spent and no later call
  // retries; such a failure then shows up in the Media Foundation calls that follow.
  std::call_once(once, start_media_foundation);
}

std::string enum_flags_text(std::uint32_t flags) { return fmt::format("MFT_ENUM_FLAG({})", flags); }

// Problems come back as placeholder text instead of an error, so an encoder with an unreadable
// name still stays in the list.
std::string read_friendly_name(IMFActivate& activate) {
  UINT32 len = 0;
  if (FAILED(activate.GetStringLength(MFT_FRIENDLY_NAME_Attribute, &len)))
    return "(isim okunamadı: friendly-name uzunluğu alınamadı)";
  if (len == 0) return "";
  // The length excludes the terminator, but GetString needs room for it: a 5-unit name takes a
  // buffer of 6.
  std::u16string buf(std::size_t{len} + 1, u'\0');
  UINT32 got = 0;
  if (FAILED(activate.GetString(MFT_FRIENDLY_NAME_Attribute, buf.data(), len + 1, &got)))
    return "(isim okunamadı: friendly-name okuma hatası)";
  // Cuts the terminator off again, and the cap at len keeps the string within the length first
  // reported.
  buf.resize(std::min<std::size_t>(got, len));
  auto name = decode_utf16(buf);
  if (!name) return fmt::format("(isim okunamadı: {})", name.error().display());
  return *name;
}

Result<std::vector<EncoderCandidate>> enumerate_h264_encoders(std::uint32_t flags) {
  ensure_media_foundation();
  const MFT_REGISTER_TYPE_INFO input{MFMediaType_Video, MFVideoFormat_NV12};
  const MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_H264};
  std::vector<Ref<IMFActivate>> activates;
  if (HRESULT hr = MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, flags, &input, &output, &activates); FAILED(hr))
    return fail_hr("MFTEnumEx H.264 encoder listesi alınamadı", hr);
  // An empty list is an error here, so callers need not tell it apart from a successful search.
  if (activates.empty()) return fail("hiç H.264 encoder MFT bulunamadı (flags={})", enum_flags_text(flags));
  std::vector<EncoderCandidate> out;
  std::size_t hw = 0;
  for (auto& a : activates) {
    if (!a) continue;
    EncoderCandidate c;
    c.name = read_friendly_name(*a);
    c.is_hardware = has_hardware_url(*a);
    kLog.debug("encoder MFT aday", {{"name", c.name}, {"is_hardware", c.is_hardware}});
    // Moved only after the name and hardware checks, which still read through a; afterwards the
    // candidate owns the reference.
    c.activate = std::move(a);
    if (c.is_hardware) ++hw;
    out.push_back(std::move(c));
  }
  kLog.info("H.264 encoder MFT'leri enumerate edildi",
            {{"total", out.size()}, {"hw", hw}, {"flags", enum_flags_text(flags)}});
  return out;
}

// Decides between synchronous and asynchronous use. The candidate must hold a non-null activation
// object, as those from enumerate_h264_encoders do.
Result<ActivatedTransform> activate_transform(const EncoderCandidate& candidate) {
  ActivatedTransform out;
  if (HRESULT hr = candidate.activate->ActivateObject(&out.transform); FAILED(hr) || !out.transform) {
    return std::unexpected(hresult_error(FAILED(hr) ? hr : E_POINTER)
                               .context("IMFActivate::ActivateObject başarısız")
                               .context("encoder MFT aktive edilemedi"));
  }
  Ref<IMFAttributes> attrs;
  HRESULT hr = out.transform->GetAttributes(&attrs);
  if (FAILED(hr) || !attrs) {
    kLog.warn("MFT attribute store yok, sync kabul ediliyor", {{"error", hresult_error(FAILED(hr) ? hr : E_POINTER)}});
    return out;
  }
  UINT32 async = 0;
  // A missing attribute and a value of 0 both mean synchronous, and is_async keeps its default of
  // false.
  if (FAILED(attrs->GetUINT32(MF_TRANSFORM_ASYNC, &async)) || async == 0) return out;
  // An asynchronous transform refuses most calls until it is unlocked, so this has to precede
  // configure_transform. If it fails, the transform is not handed out at all.
  if (HRESULT uhr = attrs->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1); FAILED(uhr)) {
    return std::unexpected(
        hresult_error(uhr).context("MF_TRANSFORM_ASYNC_UNLOCK=1 yazılamadı").context("async MFT unlock başarısız"));
  }
  kLog.info("async MFT unlock edildi");
  out.is_async = true;
  return out;
}

Result<OutputStreamSetup> configure_transform(const Ref<IMFTransform>& transform, std::uint32_t width,
                                              std::uint32_t height, std::uint32_t bitrate_bps, std::uint32_t fps) {
  {
    // The output type goes first because the H.264 encoder accepts an input type only once its
    // output type is set. Swapping the two blocks would make SetInputType fail.
    auto type = make_type(true, width, height, bitrate_bps, fps);
    if (!type) return std::unexpected(std::move(type.error()).context("output media type (H.264) set edilemedi"));
    if (HRESULT hr = transform->SetOutputType(0, *type, 0); FAILED(hr))
      return fail_hr("output media type (H.264) set edilemedi", hr);
  }
  {
    auto type = make_type(false, width, height, bitrate_bps, fps);
    if (!type) return std::unexpected(std::move(type.error()).context("input media type (NV12) set edilemedi"));
    if (HRESULT hr = transform->SetInputType(0, *type, 0); FAILED(hr))
      return fail_hr("input media type (NV12) set edilemedi", hr);
  }
  // These settings are optional: an encoder without ICodecAPI still has its types, including the
  // average bit rate set by make_type.
  if (auto s = apply_codec_settings(transform, bitrate_bps); !s) {
    kLog.warn("ICodecAPI attribute ayarlanamadı — devam", {{"error", s.error()}});
  } else {
    kLog.info("ICodecAPI: low-latency=on, rate-control=CBR");
  }
  MFT_OUTPUT_STREAM_INFO info{};
  // Read after both types are set, since the buffer size a transform asks for can depend on the
  // format.
  if (HRESULT hr = transform->GetOutputStreamInfo(0, &info); FAILED(hr))
    return fail_hr("GetOutputStreamInfo başarısız", hr);
  OutputStreamSetup setup;
  // A reported size of 0 becomes 1, so the size passed on is never zero.
  setup.output_buf_size = info.cbSize == 0 ? 1 : info.cbSize;
  setup.provides_samples = (info.dwFlags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES) != 0;
  setup.flags = info.dwFlags;
  kLog.info("output stream info okundu", {{"output_buf_size", setup.output_buf_size},
                                           {"provides_samples", setup.provides_samples},
                                           {"flags", setup.flags}});
  return setup;
}

}  // namespace vorlan
