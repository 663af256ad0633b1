/*
 * Checks an emulated Media Foundation: how transforms are enumerated, how an H.264 encoder is
 * driven by hand, and the small COM and start-up helpers. The encoder tests follow one path:
 * create a transform from a description, set the output type and then the input type, push NV12
 * samples, and pull the bytes out. Several of them decode those bytes again and compare the
 * picture with the input. Synchronous transforms alternate input and output directly, while
 * asynchronous ones must first be unlocked and then take input and give output against events.
 * Fields of the description bring on the rarer cases, such as delayed output, a stream change or a
 * stall.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/d3d/d3d.h"
#include "platform/mf/emulation.h"
#include "platform/mf/mf.h"
#include "tests/support/media_h264.h"

namespace vorlan::platform::mf {
namespace {

using namespace std::chrono_literals;

// Reads the friendly names in list order, so a comparison checks the order of an enumeration as
// well as its content. The reported length leaves out the terminator: the buffer gets one
// character more for GetString, and the resize drops it again.
std::vector<std::u16string> names(const std::vector<Ref<IMFActivate>>& list) {
  std::vector<std::u16string> out;
  for (auto& a : list) {
    UINT32 len = 0;
    a->GetStringLength(MFT_FRIENDLY_NAME_Attribute, &len);
    std::u16string s(len + 1, u'\0');
    a->GetString(MFT_FRIENDLY_NAME_Attribute, s.data(), len + 1, nullptr);
    s.resize(len);
    out.push_back(s);
  }
  return out;
}

// Takes the description by value, so a temporary can be renamed inside an initializer list.
TransformDescription named(TransformDescription d, std::u16string name) {
  d.friendly_name = std::move(name);
  return d;
}

// Asks for encoders from NV12 to H.264. The check is an EXPECT because a fatal ASSERT can't be
// used in a function that returns a value; after a failure the caller still gets the list as it
// stands.
std::vector<Ref<IMFActivate>> enumerate(UINT32 flags) {
  MFT_REGISTER_TYPE_INFO in{MFMediaType_Video, MFVideoFormat_NV12};
  MFT_REGISTER_TYPE_INFO out{MFMediaType_Video, MFVideoFormat_H264};
  std::vector<Ref<IMFActivate>> list;
  EXPECT_EQ(MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, flags, &in, &out, &list), S_OK);
  return list;
}

TEST(MfEnumeration, FlagsChooseTransformKinds) {
  // The order here, sync, hw, async-sw, is the one the unsorted case below expects back.
  ScopedTransforms scope({named(software_transform(), u"sync"), named(hardware_transform(), u"hw"),
                          [] {
                            // The changed copy is built in a lambda called on the spot, because
                            // async has to be set by a statement and the list takes only
                            // expressions.
                            auto d = named(software_transform(), u"async-sw");
                            d.async = true;
                            return d;
                          }()});
  // The numbers are sums of the flag bits: SYNC 1, ASYNC 2, HARDWARE 4 and SORTANDFILTER 64. So 71
  // is 1+2+4+64, 7 is the same without sorting, and 65 is 64+1. ASYNC alone does not list the
  // hardware transform, although that one is asynchronous too; it needs its own flag.
  struct Case {
    UINT32 flags;
    std::vector<std::u16string> expected;
  };
  const Case cases[] = {
      {71, {u"hw", u"sync", u"async-sw"}},  // SYNC|ASYNC|HARDWARE|SORTANDFILTER: hardware first
      {7, {u"sync", u"hw", u"async-sw"}},   // without sorting: the system's order
      {65, {u"sync"}},                      // SYNC|SORTANDFILTER
      {0, {u"sync"}},                       // no kind flag counts as SYNC
      {MFT_ENUM_FLAG_ASYNCMFT, {u"async-sw"}},
      {MFT_ENUM_FLAG_HARDWARE, {u"hw"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(enumerate(c.flags)), c.expected) << "flags " << c.flags;

  std::vector<Ref<IMFActivate>> list;
  MFT_REGISTER_TYPE_INFO wrong_out{MFMediaType_Video, MFVideoFormat_NV12};
  // A null input type puts no limit on the input. No encoder here gives NV12 out, and finding
  // nothing is a success with an empty list, not an error code.
  EXPECT_EQ(MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, 71, nullptr, &wrong_out, &list), S_OK);
  EXPECT_TRUE(list.empty());
}

TEST(MfEnumeration, SystemListFromTheEnvironment) {
  struct Case {
    const char* value;
    std::vector<std::u16string> expected;
  };
  // These are copies, because the descriptions they come from are temporaries that end with this
  // statement.
  const std::u16string hw = *hardware_transform().friendly_name, sw = *software_transform().friendly_name;
  // A null value stands for an unset variable. Flags 71 sort, so "sync,hw" still lists the
  // hardware transform first. The unknown word "gpu" gives the same list as an unset variable.
  const Case cases[] = {{nullptr, {hw, sw}}, {"sync", {sw}}, {"", {}}, {"sync,hw", {hw, sw}}, {"gpu", {hw, sw}}};
  for (const auto& c : cases) {
    // The variable changes between enumerations in one process, so its value must take effect at
    // the next call and not be kept from the first. The checks in the loop are not fatal, so the
    // final unsetenv is reached and later tests don't inherit the last value.
    if (c.value) ::setenv("VORLAN_MF_TRANSFORMS", c.value, 1);
    else ::unsetenv("VORLAN_MF_TRANSFORMS");
    EXPECT_EQ(names(enumerate(71)), c.expected) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("VORLAN_MF_TRANSFORMS");
}

TEST(MfEnumeration, TransformListFromItsText) {
  // The parsed list keeps the order of the text, sync at index 0 and hw at index 1; the sorting
  // seen above belongs to the enumeration. The size is asserted first because the lines below
  // index into the list.
  auto both = parse_transform_list("sync,hw");
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_FALSE((*both)[0].async);
  EXPECT_TRUE((*both)[1].async);
  EXPECT_FALSE((*both)[1].hardware_url.empty());
  EXPECT_EQ(parse_transform_list("")->size(), 0u);
  // One unknown word makes the whole text fail, even next to a known one. The enumeration test
  // above shows what the system list does with such a value.
  EXPECT_FALSE(parse_transform_list("hw,gpu"));
}

// ---- helpers for driving a transform by hand ----

Ref<IMFMediaType> video_type(const GUID& subtype, UINT32 w, UINT32 h, UINT32 fps) {
  Ref<IMFMediaType> t;
  MFCreateMediaType(&t);
  t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  t->SetGUID(MF_MT_SUBTYPE, subtype);
  // Only the compressed type carries a bit rate, here one million bits per second; NV12 is
  // uncompressed and has no use for one.
  if (subtype == MFVideoFormat_H264) t->SetUINT32(MF_MT_AVG_BITRATE, 1'000'000);
  t->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
  // Frame size and frame rate are each one 64-bit attribute holding two 32-bit halves: width and
  // height, or numerator and denominator. The helpers do the packing.
  MFSetAttributeSize(t.get(), MF_MT_FRAME_SIZE, w, h);
  MFSetAttributeRatio(t.get(), MF_MT_FRAME_RATE, fps, 1);
  return t;
}

// The output type must come first, since the input type is refused until it is set. An ASSERT that
// fails in here ends only this helper, not the test that called it.
void configure(const Ref<IMFTransform>& t, UINT32 w, UINT32 h) {
  ASSERT_EQ(t->SetOutputType(0, video_type(MFVideoFormat_H264, w, h, 30), 0), S_OK);
  ASSERT_EQ(t->SetInputType(0, video_type(MFVideoFormat_NV12, w, h, 30), 0), S_OK);
}

// Builds one NV12 picture of a single colour: a full-size Y plane followed by a half-height plane
// of interleaved U and V bytes. For 64x48 that is 3072 + 1536 = 4608 bytes. Width and height must
// be even for the chroma plane to come out right.
Ref<IMFSample> nv12_sample(UINT32 w, UINT32 h, std::uint8_t y, std::uint8_t u, std::uint8_t v, LONGLONG time) {
  const DWORD size = w * h * 3 / 2;
  Ref<IMFMediaBuffer> buf;
  MFCreateMemoryBuffer(size, &buf);
  std::uint8_t* p = nullptr;
  buf->Lock(&p, nullptr, nullptr);
  std::fill(p, p + w * h, y);
  for (DWORD i = w * h; i < size; i += 2) {
    p[i] = u;
    p[i + 1] = v;
  }
  buf->Unlock();
  // Writing through the locked pointer does not tell the buffer how much of it is valid, so the
  // length has to be set explicitly.
  buf->SetCurrentLength(size);
  Ref<IMFSample> s;
  MFCreateSample(&s);
  s->AddBuffer(buf);
  s->SetSampleTime(time);
  // Media Foundation counts time in units of 100 ns, so 333,333 is one frame at 30 frames per
  // second.
  s->SetSampleDuration(333'333);
  return s;
}

// These three take luma coordinates and do no range check. The chroma planes have half the width
// and height, so in a picture 64 wide the point (10, 10) reads U and V at 5 * 32 + 5 = 165.
int y_at(const test::DecodedPicture& p, int x, int y) { return p.y[static_cast<std::size_t>(y) * p.width + x]; }
int u_at(const test::DecodedPicture& p, int x, int y) { return p.u[static_cast<std::size_t>(y / 2) * (p.width / 2) + x / 2]; }
int v_at(const test::DecodedPicture& p, int x, int y) { return p.v[static_cast<std::size_t>(y / 2) * (p.width / 2) + x / 2]; }

// What collect() took from one output sample. The time starts at -1, a value no sample in these
// tests carries, so an output that was never collected can't pass for the one at time 0.
struct Collected {
  std::vector<std::uint8_t> bytes;
  bool clean_point = false;
  LONGLONG time = -1;
};

// Makes one ProcessOutput call and returns its result, so tests can check the refusals too. A
// buffer_size of 0 leaves the sample pointer null, for transforms that provide their own sample.
// On failure *out is untouched; on success the bytes are appended, while the clean point and time
// are replaced.
HRESULT collect(const Ref<IMFTransform>& t, DWORD buffer_size, Collected* out) {
  MFT_OUTPUT_DATA_BUFFER b{};
  if (buffer_size) {
    Ref<IMFMediaBuffer> buf;
    MFCreateMemoryBuffer(buffer_size, &buf);
    MFCreateSample(&b.pSample);
    b.pSample->AddBuffer(buf);
  }
  DWORD status = 0;
  HRESULT hr = t->ProcessOutput(0, 1, &b, &status);
  if (FAILED(hr)) return hr;
  Ref<IMFMediaBuffer> buf;
  b.pSample->ConvertToContiguousBuffer(&buf);
  std::uint8_t* p = nullptr;
  DWORD len = 0;
  buf->Lock(&p, nullptr, &len);
  out->bytes.insert(out->bytes.end(), p, p + len);
  buf->Unlock();
  UINT32 clean = 0;
  b.pSample->GetUINT32(MFSampleExtension_CleanPoint, &clean);
  out->clean_point = clean != 0;
  b.pSample->GetSampleTime(&out->time);
  return hr;
}

// With flags 0 GetEvent blocks until an event arrives, so call this only where one is due;
// otherwise the test hangs instead of failing.
MediaEventType next_event(const Ref<IMFMediaEventGenerator>& gen) {
  Ref<IMFMediaEvent> ev;
  EXPECT_EQ(gen->GetEvent(0, &ev), S_OK);
  MediaEventType type = MEUnknown;
  ev->GetType(&type);
  return type;
}

// ---- synchronous transform ----

TEST(MfSyncTransform, EncodesDecodablePicturesOfTheInputColours) {
  Ref<IMFTransform> t;
  ASSERT_EQ(create_transform(software_transform(), &t), S_OK);
  configure(t, 64, 48);
  MFT_OUTPUT_STREAM_INFO info{};
  // The stream info tells the caller who allocates. Without the PROVIDES_SAMPLES flag the caller
  // must bring a buffer, and cbSize gives the size that the collect() calls below use.
  ASSERT_EQ(t->GetOutputStreamInfo(0, &info), S_OK);
  EXPECT_EQ(info.dwFlags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES, 0u);
  ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0), S_OK);

  // One decoder serves all three pictures: only the first is a clean point, so the later ones
  // can't be decoded on their own.
  test::H264Decoder dec;
  // Y, U and V of black, white and a strong red in limited range, so that both luma and chroma are
  // exercised.
  const std::uint8_t colours[][3] = {{16, 128, 128}, {235, 128, 128}, {82, 90, 240}};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(t->ProcessInput(0, nv12_sample(64, 48, colours[i][0], colours[i][1], colours[i][2], i * 1000), 0),
              S_OK);
    // It holds the output: no second input until it is collected.
    EXPECT_EQ(t->ProcessInput(0, nv12_sample(64, 48, 0, 0, 0, 0), 0), MF_E_NOTACCEPTING);
    Collected c;
    ASSERT_EQ(collect(t, info.cbSize, &c), S_OK);
    EXPECT_EQ(c.time, i * 1000);
    EXPECT_EQ(c.clean_point, i == 0);
    Collected none;
    // One input gives exactly one output here; a second call finds nothing left and asks for more
    // input.
    EXPECT_EQ(collect(t, info.cbSize, &none), MF_E_TRANSFORM_NEED_MORE_INPUT);
    auto pics = dec.decode(c.bytes);
    ASSERT_EQ(pics.size(), 1u) << dec.last_error();
    EXPECT_EQ(pics[0].width, 64);
    // Encoding is lossy, hence a tolerance of 3 steps instead of equality.
    EXPECT_NEAR(y_at(pics[0], 10, 10), colours[i][0], 3);
    EXPECT_NEAR(u_at(pics[0], 10, 10), colours[i][1], 3);
    EXPECT_NEAR(v_at(pics[0], 10, 10), colours[i][2], 3);
  }
}

// The colour attributes of the types become the SPS colour description, the output type's
// before the input type's; none gives none. The output type takes full or limited range only.
TEST(MfSyncTransform, StreamStatesTheColoursOfTheTypes) {
  struct Attr {
    GUID key;
    UINT32 value;
  };
  struct Case {
    const char* what;
    std::vector<Attr> output, input;
    // Primaries, transfer function and matrix as H.264 code numbers, then the range. The number 2
    // means unspecified, which is what the case without attributes expects.
    test::ColourDescription stated;
  };
  // The last case shows the precedence for each attribute on its own. Both types name a transfer
  // function, and the output type's sRGB (13) wins over the input type's BT.709 (1). Primaries,
  // matrix and range are missing from the output type, so they come from the input type, giving 1,
  // 13, 1 and full.
  const Case cases[] = {
      {"none", {}, {}, {2, 2, 2, test::Range::Unstated}},
      {"BT.601 limited on the output type",
       {{MF_MT_VIDEO_PRIMARIES, MFVideoPrimaries_SMPTE170M},
        {MF_MT_TRANSFER_FUNCTION, MFVideoTransFunc_709},
        {MF_MT_YUV_MATRIX, MFVideoTransferMatrix_BT601},
        {MF_MT_VIDEO_NOMINAL_RANGE, MFNominalRange_16_235}},
       {},
       {6, 1, 6, test::Range::Limited}},
      {"BT.709 full range on the input type, sRGB curve on the output type",
       {{MF_MT_TRANSFER_FUNCTION, MFVideoTransFunc_sRGB}},
       {{MF_MT_VIDEO_PRIMARIES, MFVideoPrimaries_BT709},
        {MF_MT_TRANSFER_FUNCTION, MFVideoTransFunc_709},
        {MF_MT_YUV_MATRIX, MFVideoTransferMatrix_BT709},
        {MF_MT_VIDEO_NOMINAL_RANGE, MFNominalRange_0_255}},
       {1, 13, 1, test::Range::Full}},
  };
  for (const auto& c : cases) {
    Ref<IMFTransform> t;
    ASSERT_EQ(create_transform(software_transform(), &t), S_OK);
    auto out = video_type(MFVideoFormat_H264, 32, 32, 30);
    auto in = video_type(MFVideoFormat_NV12, 32, 32, 30);
    // The attributes go on before the types are handed over, because the transform takes its
    // description from the types it is given.
    for (const auto& a : c.output) out->SetUINT32(a.key, a.value);
    for (const auto& a : c.input) in->SetUINT32(a.key, a.value);
    ASSERT_EQ(t->SetOutputType(0, out, 0), S_OK) << c.what;
    ASSERT_EQ(t->SetInputType(0, in, 0), S_OK) << c.what;
    ASSERT_EQ(t->ProcessInput(0, nv12_sample(32, 32, 81, 90, 240, 0), 0), S_OK) << c.what;
    Collected got;
    ASSERT_EQ(collect(t, 1 << 16, &got), S_OK) << c.what;
    test::H264Decoder dec;
    auto pics = dec.decode(got.bytes);
    ASSERT_EQ(pics.size(), 1u) << dec.last_error();
    EXPECT_EQ(pics[0].colour, c.stated) << c.what;
  }

  Ref<IMFTransform> t;
  ASSERT_EQ(create_transform(software_transform(), &t), S_OK);
  // H.264 states the range in a single full-range flag, so these other ranges could not be written
  // into the stream. The refusal comes at SetOutputType, before any input type is set.
  for (UINT32 range : {MFNominalRange_48_208, MFNominalRange_64_127, UINT32{9}}) {
    auto out = video_type(MFVideoFormat_H264, 32, 32, 30);
    out->SetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, range);
    EXPECT_EQ(t->SetOutputType(0, out, 0), MF_E_INVALIDMEDIATYPE) << range;
  }
}

TEST(MfSyncTransform, ForcedKeyFrameThroughCodecApi) {
  Ref<IMFTransform> t;
  ASSERT_EQ(create_transform(software_transform(), &t), S_OK);
  configure(t, 32, 32);
  Ref<ICodecAPI> api;
  ASSERT_EQ(QueryInterface(t, &api), S_OK);
  for (int i = 0; i < 4; ++i) {
    // The key frame is requested just before the fourth input. Pictures 1 and 2 are ordinary ones,
    // so a clean point at 3 can only come from the request.
    if (i == 3) {
      VARIANT v{VT_UI4, 0, 1};
      ASSERT_EQ(api->SetValue(CODECAPI_AVEncVideoForceKeyFrame, &v), S_OK);
    }
    ASSERT_EQ(t->ProcessInput(0, nv12_sample(32, 32, 100 + i, 128, 128, i), 0), S_OK);
    Collected c;
    ASSERT_EQ(collect(t, 1 << 16, &c), S_OK);
    EXPECT_EQ(c.clean_point, i == 0 || i == 3) << i;
    EXPECT_EQ(test::has_nal_type(c.bytes, 5), c.clean_point) << "IDR slice iff clean point";
  }
  // The mean bit rate does not accept a boolean variant; the type tag is checked, not just the
  // value.
  VARIANT wrong{VT_BOOL, VARIANT_TRUE};
  EXPECT_EQ(api->SetValue(CODECAPI_AVEncCommonMeanBitRate, &wrong), E_INVALIDARG);
}

TEST(MfSyncTransform, HeldBackOutputAndStreamChange) {
  auto d = software_transform();
  // With a delay of 2, inputs 0 and 1 give nothing and input 2 releases the picture of input 0.
  // Input 3 would release the second output, but the stream change is reported in its place. Once
  // the new type is set, that output, with time 1, comes without further input.
  d.output_delay = 2;
  d.stream_change_at_output = 2;
  d.stream_change_cb_size = 4096;
  Ref<IMFTransform> t;
  ASSERT_EQ(create_transform(d, &t), S_OK);
  configure(t, 32, 32);
  Collected c;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(t->ProcessInput(0, nv12_sample(32, 32, 50, 128, 128, i), 0), S_OK);
    EXPECT_EQ(collect(t, 1 << 16, &c), MF_E_TRANSFORM_NEED_MORE_INPUT) << "input " << i << " is held back";
  }
  ASSERT_EQ(t->ProcessInput(0, nv12_sample(32, 32, 50, 128, 128, 2), 0), S_OK);
  ASSERT_EQ(collect(t, 1 << 16, &c), S_OK);
  EXPECT_EQ(c.time, 0);
  ASSERT_EQ(t->ProcessInput(0, nv12_sample(32, 32, 50, 128, 128, 3), 0), S_OK);
  EXPECT_EQ(collect(t, 1 << 16, &c), MF_E_TRANSFORM_STREAM_CHANGE);
  Ref<IMFMediaType> type;
  // The caller answers a stream change by taking the type the transform now offers and setting it
  // again. After that the stream info must be read anew, since the required buffer size has
  // changed to 4096.
  ASSERT_EQ(t->GetOutputAvailableType(0, 0, &type), S_OK);
  ASSERT_EQ(t->SetOutputType(0, type, 0), S_OK);
  MFT_OUTPUT_STREAM_INFO info{};
  ASSERT_EQ(t->GetOutputStreamInfo(0, &info), S_OK);
  EXPECT_EQ(info.cbSize, 4096u);
  Collected second;
  ASSERT_EQ(collect(t, info.cbSize, &second), S_OK);
  EXPECT_EQ(second.time, 1);
}

// A buffer that is too small costs the caller the picture: the output is gone afterwards, so
// retrying with a larger buffer gets a request for more input. The transform itself goes on and
// accepts the next sample.
TEST(MfSyncTransform, OutputLargerThanTheCallersBufferIsRefused) {
  Ref<IMFTransform> t;
  ASSERT_EQ(create_transform(software_transform(), &t), S_OK);
  configure(t, 32, 32);
  ASSERT_EQ(t->ProcessInput(0, nv12_sample(32, 32, 50, 128, 128, 0), 0), S_OK);
  Collected c;
  EXPECT_EQ(collect(t, 1, &c), MF_E_BUFFERTOOSMALL);
  EXPECT_EQ(collect(t, 1 << 16, &c), MF_E_TRANSFORM_NEED_MORE_INPUT);
  EXPECT_EQ(t->ProcessInput(0, nv12_sample(32, 32, 50, 128, 128, 1), 0), S_OK);
}

TEST(MfSyncTransform, TypesAreCheckedAndOrdered) {
  Ref<IMFTransform> t;
  ASSERT_EQ(create_transform(software_transform(), &t), S_OK);
  // The steps build on each other. Input before output is refused, then an odd width and a wrong
  // output subtype. After a good output type, an input type of another size is refused and leaves
  // the input type unset, which is why ProcessInput still fails.
  EXPECT_EQ(t->SetInputType(0, video_type(MFVideoFormat_NV12, 32, 32, 30), 0), MF_E_TRANSFORM_TYPE_NOT_SET);
  EXPECT_EQ(t->SetOutputType(0, video_type(MFVideoFormat_H264, 33, 32, 30), 0), MF_E_INVALIDMEDIATYPE);
  EXPECT_EQ(t->SetOutputType(0, video_type(MFVideoFormat_NV12, 32, 32, 30), 0), MF_E_INVALIDMEDIATYPE);
  ASSERT_EQ(t->SetOutputType(0, video_type(MFVideoFormat_H264, 32, 32, 30), 0), S_OK);
  EXPECT_EQ(t->SetInputType(0, video_type(MFVideoFormat_NV12, 64, 32, 30), 0), MF_E_INVALIDMEDIATYPE);
  EXPECT_EQ(t->ProcessInput(0, nv12_sample(32, 32, 0, 0, 0, 0), 0), MF_E_TRANSFORM_TYPE_NOT_SET);
  Ref<IMFMediaEventGenerator> gen;
  // A synchronous transform has no event generator; callers can tell the two kinds apart by this
  // interface.
  EXPECT_EQ(QueryInterface(t, &gen), E_NOINTERFACE);
  EXPECT_EQ(t->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, 0), S_OK);
}

// ---- asynchronous transform ----

Ref<IMFTransform> unlocked_async(TransformDescription d = hardware_transform()) {
  Ref<IMFTransform> t;
  EXPECT_EQ(create_transform(d, &t), S_OK);
  Ref<IMFAttributes> attrs;
  EXPECT_EQ(t->GetAttributes(&attrs), S_OK);
  // Asynchronous transforms refuse work until the caller states, through this attribute, that it
  // knows the event-driven model.
  EXPECT_EQ(attrs->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1), S_OK);
  return t;
}

TEST(MfAsyncTransform, LockedUntilUnlocked) {
  Ref<IMFTransform> t;
  ASSERT_EQ(create_transform(hardware_transform(), &t), S_OK);
  EXPECT_EQ(t->SetOutputType(0, video_type(MFVideoFormat_H264, 32, 32, 30), 0), MF_E_TRANSFORM_ASYNC_LOCKED);
  Ref<IMFAttributes> attrs;
  // The attributes must be reachable while the transform is still locked, because the unlocking
  // itself goes through them.
  ASSERT_EQ(t->GetAttributes(&attrs), S_OK);
  UINT32 async = 0;
  ASSERT_EQ(attrs->GetUINT32(MF_TRANSFORM_ASYNC, &async), S_OK);
  EXPECT_EQ(async, 1u);
  attrs->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1);
  EXPECT_EQ(t->SetOutputType(0, video_type(MFVideoFormat_H264, 32, 32, 30), 0), S_OK);
}

TEST(MfAsyncTransform, NeedInputHaveOutputDance) {
  auto t = unlocked_async();
  configure(t, 64, 64);
  Ref<IMFMediaEventGenerator> gen;
  ASSERT_EQ(QueryInterface(t, &gen), S_OK);
  Ref<IMFMediaEvent> ev;
  // Setting the types alone sends no event. Until the stream is started there is no request for
  // input, so the ProcessInput below is refused as well.
  EXPECT_EQ(gen->GetEvent(MF_EVENT_FLAG_NO_WAIT, &ev), MF_E_NO_EVENTS_AVAILABLE);
  EXPECT_EQ(t->ProcessInput(0, nv12_sample(64, 64, 60, 128, 128, 0), 0), MF_E_NOTACCEPTING);
  ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0), S_OK);
  ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);

  test::H264Decoder dec;
  int outputs = 0;
  EXPECT_EQ(next_event(gen), METransformNeedInput);
  for (int frame = 0; frame < 3; ++frame) {
    ASSERT_EQ(t->ProcessInput(0, nv12_sample(64, 64, 60 + 40 * frame, 128, 128, frame), 0), S_OK);
    // The worker frees the slot (NeedInput) and announces the output (HaveOutput).
    bool need = false, have = false;
    // The two events may come in either order, so the loop waits until it has seen both. Leaving
    // after HaveOutput alone could send the next frame before its NeedInput had arrived.
    while (!need || !have) {
      auto type = next_event(gen);
      if (type == METransformNeedInput) need = true;
      if (type == METransformHaveOutput) {
        have = true;
        Collected c;
        ASSERT_EQ(collect(t, 0, &c), S_OK);  // the transform provides the sample
        EXPECT_EQ(c.time, frame);
        auto pics = dec.decode(c.bytes);
        ASSERT_EQ(pics.size(), 1u);
        EXPECT_NEAR(y_at(pics[0], 5, 5), 60 + 40 * frame, 3);
        ++outputs;
      }
    }
  }
  EXPECT_EQ(outputs, 3);
  Collected c;
  EXPECT_EQ(collect(t, 0, &c), E_UNEXPECTED);  // no HaveOutput outstanding
}

TEST(MfAsyncTransform, InputOnlyAgainstNeedInput) {
  auto d = hardware_transform();
  // The transform asks for input just once. The second sample is refused for want of a request,
  // and the next event is the output of the first.
  d.need_input_limit = 1;
  auto t = unlocked_async(d);
  configure(t, 32, 32);
  Ref<IMFMediaEventGenerator> gen;
  ASSERT_EQ(QueryInterface(t, &gen), S_OK);
  ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  EXPECT_EQ(next_event(gen), METransformNeedInput);
  ASSERT_EQ(t->ProcessInput(0, nv12_sample(32, 32, 60, 128, 128, 0), 0), S_OK);
  EXPECT_EQ(t->ProcessInput(0, nv12_sample(32, 32, 60, 128, 128, 1), 0), MF_E_NOTACCEPTING);
  EXPECT_EQ(next_event(gen), METransformHaveOutput) << "output still comes";
}

// Callback that keeps the result it was given and wakes the waiting test. Invoke may run on
// another thread, so the mutex guards the result.
struct Waiter final : IMFAsyncCallback {
  std::mutex mu;
  std::condition_variable cv;
  Ref<IMFAsyncResult> result;
  HRESULT Invoke(const Ref<IMFAsyncResult>& r) override {
    std::lock_guard lk(mu);
    result = r;
    cv.notify_all();
    return S_OK;
  }
  Ref<IMFAsyncResult> wait(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    // The predicate covers a callback that ran before the wait began, as well as spurious
    // wake-ups. On a timeout the result is still null, and the caller may wait again.
    cv.wait_for(lk, limit, [&] { return result != nullptr; });
    return result;
  }
};

TEST(MfAsyncTransform, BeginGetEventDeliversLaterEvents) {
  auto t = unlocked_async();
  configure(t, 32, 32);
  Ref<IMFMediaEventGenerator> gen;
  ASSERT_EQ(QueryInterface(t, &gen), S_OK);
  auto waiter = std::make_shared<Waiter>();
  ASSERT_EQ(gen->BeginGetEvent(waiter, nullptr), S_OK);
  Ref<IMFMediaEvent> ev;
  // While one asynchronous request is pending it is the only permitted reader of the queue: a
  // direct GetEvent and a second BeginGetEvent are both refused.
  EXPECT_EQ(gen->GetEvent(MF_EVENT_FLAG_NO_WAIT, &ev), MF_E_MULTIPLE_SUBSCRIBERS);
  EXPECT_EQ(gen->BeginGetEvent(waiter, nullptr), MF_E_MULTIPLE_SUBSCRIBERS);
  ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  auto r = waiter->wait(5s);
  ASSERT_TRUE(r);
  ASSERT_EQ(gen->EndGetEvent(r, &ev), S_OK);
  MediaEventType type = MEUnknown;
  ev->GetType(&type);
  EXPECT_EQ(type, METransformNeedInput);
}

TEST(MfAsyncTransform, StalledTransformEndsPendingWaitsWhenReleased) {
  auto d = hardware_transform();
  // After one input the transform falls silent: neither NeedInput nor HaveOutput follows, so the
  // request below stays pending.
  d.stall_after_inputs = 1;
  auto t = unlocked_async(d);
  configure(t, 32, 32);
  Ref<IMFMediaEventGenerator> gen;
  ASSERT_EQ(QueryInterface(t, &gen), S_OK);
  ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  EXPECT_EQ(next_event(gen), METransformNeedInput);
  ASSERT_EQ(t->ProcessInput(0, nv12_sample(32, 32, 60, 128, 128, 0), 0), S_OK);
  auto waiter = std::make_shared<Waiter>();
  ASSERT_EQ(gen->BeginGetEvent(waiter, nullptr), S_OK);
  EXPECT_FALSE(waiter->wait(100ms)) << "a stalled transform sends nothing";
  EXPECT_EQ(emulation_stats().workers_alive, 1);
  // Both references lead to the same transform, so both must go before it is released. The pending
  // callback then completes with a shutdown status instead of being left waiting.
  gen.reset();
  t.reset();
  auto r = waiter->wait(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->GetStatus(), MF_E_SHUTDOWN);
  // These counts are not tied to this transform, so a transform left alive elsewhere in the
  // process would upset them.
  EXPECT_EQ(emulation_stats().workers_alive, 0);
  EXPECT_EQ(emulation_stats().transforms_alive, 0);
}

TEST(MfAsyncTransform, AcceptsDeviceManagerHoldingADevice) {
  auto t = unlocked_async();
  UINT32 token = 0;
  Ref<IMFDXGIDeviceManager> manager;
  ASSERT_EQ(MFCreateDXGIDeviceManager(&token, &manager), S_OK);
  // A manager that holds no device yet is refused; the same call succeeds once ResetDevice has
  // given it one. ResetDevice in turn accepts only the token handed out with the manager.
  EXPECT_EQ(t->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, pointer_param(manager)), MF_E_UNSUPPORTED_D3D_TYPE);
  Ref<d3d::ID3D11Device> device;
  ASSERT_EQ(d3d::D3D11CreateDevice(nullptr, d3d::D3D_DRIVER_TYPE_WARP, nullptr, 0, nullptr, 0, d3d::D3D11_SDK_VERSION,
                                   &device, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(manager->ResetDevice(device, token + 1), E_INVALIDARG);
  ASSERT_EQ(manager->ResetDevice(device, token), S_OK);
  EXPECT_EQ(t->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, pointer_param(manager)), S_OK);

  auto no_d3d = software_transform();
  no_d3d.accepts_d3d_manager = false;
  Ref<IMFTransform> sync;
  ASSERT_EQ(create_transform(no_d3d, &sync), S_OK);
  EXPECT_EQ(sync->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, pointer_param(manager)), E_NOTIMPL);
}

TEST(MfCom, ApartmentsAndStartup) {
  // The apartment belongs to a thread, so a fresh one starts uninitialized and leaves the test's
  // own thread alone. Repeating the same mode gives S_FALSE, a success code, while changing it is
  // an error.
  std::thread([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
  }).join();
  EXPECT_EQ(MFStartup(0x10070, MFSTARTUP_LITE), MF_E_BAD_STARTUP_VERSION);
  EXPECT_EQ(MFStartup(MF_VERSION, MFSTARTUP_LITE), S_OK);
  // A known code is shown by name with its number, an unknown one by number alone.
  EXPECT_EQ(hresult_text(MF_E_NOTACCEPTING), "MF_E_NOTACCEPTING (0xC00D36B5)");
  EXPECT_EQ(hresult_text(hr_from(0x80041234)), "HRESULT 0x80041234");
  EXPECT_EQ(guid_text(MF_MT_MAJOR_TYPE), "{48EBA18E-F8C9-4687-BF11-0A74C9F96A8F}");
}

}  // namespace
}  // namespace vorlan::platform::mf
