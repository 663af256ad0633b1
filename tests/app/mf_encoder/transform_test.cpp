/*
 * Runs encoder enumeration, activation and configuration against emulated transforms, registered
 * for the length of each test by a scope object. Control follows the order the code needs:
 * enumerate with flags, activate a candidate, then configure the activated transform. Results are
 * checked through return values, captured log lines and, for configuration, by asking the
 * transform itself what it was given.
 */
#include <gtest/gtest.h>

#include "app/mf_encoder/transform.h"
#include "platform/log/log.h"
#include "platform/mf/emulation.h"

namespace vorlan {
namespace {

namespace mf = platform::mf;
using platform::log::ScopedCapture;

// Separates two failures: nullopt leaves no name to find, while read_fails keeps a name whose
// reading then fails.
mf::TransformDescription named(std::optional<std::u16string> name, bool read_fails = false) {
  auto d = mf::software_transform();
  d.friendly_name = std::move(name);
  d.friendly_name_read_fails = read_fails;
  return d;
}

TEST(EncoderEnumeration, NamesAsTheyCanBeRead) {
  // A name that cannot be read does not drop its candidate. The reason goes into the name in
  // parentheses, so all six entries survive in order, and the empty string stays a valid name.
  mf::ScopedTransforms scope({
      named(u"Kodlayıcı ğ €"),
      named(u""),
      named(std::nullopt),
      named(u"gizli", true),
      named(std::u16string(u"bad") + char16_t(0xD800) + u"x"),
      named(std::u16string(u"pair ") + char16_t(0xD83D) + char16_t(0xDE00)),
  });
  ScopedCapture cap;
  auto list = enumerate_h264_encoders(65);
  ASSERT_TRUE(list) << list.error().chain();
  std::vector<std::string> names;
  for (auto& c : *list) names.push_back(c.name);
  // The pair D83D DE00 decodes to U+1F600, the four bytes F0 9F 98 80. D800 followed by x has no
  // second half and is reported as a lone surrogate.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "Kodlayıcı ğ €",
                       "",
                       "(isim okunamadı: friendly-name uzunluğu alınamadı)",
                       "(isim okunamadı: friendly-name okuma hatası)",
                       "(isim okunamadı: invalid utf-16: lone surrogate found)",
                       "pair \xF0\x9F\x98\x80",
                   }));
  EXPECT_EQ(cap->count("encoder MFT aday"), 6u);
  auto summary = cap->with_message("H.264 encoder MFT'leri enumerate edildi");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].field("total"), "6");
  EXPECT_EQ(summary[0].field("hw"), "0");
  EXPECT_EQ(summary[0].field("flags"), "MFT_ENUM_FLAG(65)");
}

TEST(EncoderEnumeration, HardwareMarkAndOrder) {
  // Software is registered first, yet hardware must come out first, so the result does not simply
  // follow registration order.
  mf::ScopedTransforms scope({mf::software_transform(), mf::hardware_transform()});
  auto list = enumerate_h264_encoders(71);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE((*list)[0].is_hardware);
  EXPECT_FALSE((*list)[1].is_hardware);
  // With this flag alone neither transform matches, and an empty result is returned as an error,
  // not as an empty list.
  auto none = enumerate_h264_encoders(mf::MFT_ENUM_FLAG_ASYNCMFT);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "hiç H.264 encoder MFT bulunamadı (flags=MFT_ENUM_FLAG(2))");
}

TEST(EncoderActivation, SynchronousFirstCandidateIsNotUnlocked) {
  mf::ScopedTransforms scope({mf::software_transform()});
  ScopedCapture cap;
  auto list = enumerate_h264_encoders(71);
  ASSERT_TRUE(list);
  auto t = activate_transform(list->front());
  ASSERT_TRUE(t) << t.error().chain();
  EXPECT_FALSE(t->is_async);
  EXPECT_EQ(cap->count("async MFT unlock edildi"), 0u);
  // No fallback line may appear either: the sync verdict must come from reading the attributes,
  // not from a missing attribute store.
  EXPECT_EQ(cap->count("MFT attribute store yok, sync kabul ediliyor"), 0u);
}

TEST(EncoderActivation, AsynchronousTransformIsUnlocked) {
  mf::ScopedTransforms scope({mf::hardware_transform()});
  ScopedCapture cap;
  auto list = enumerate_h264_encoders(71);
  ASSERT_TRUE(list);
  auto t = activate_transform(list->front());
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->is_async);
  // An asynchronous MFT rejects most calls until it is unlocked, so this has to happen before
  // configure_transform.
  EXPECT_EQ(cap->count("async MFT unlock edildi"), 1u);
  auto setup = configure_transform(t->transform, 64, 32, 500'000, 15);
  ASSERT_TRUE(setup) << setup.error().chain();
  EXPECT_TRUE(setup->provides_samples);
  EXPECT_EQ(setup->output_buf_size, 64u * 1024);

  // What the transform was told.
  mf::Ref<mf::IMFMediaType> out;
  ASSERT_EQ(t->transform->GetOutputCurrentType(0, &out), mf::S_OK);
  // Starting at zero makes a read that stores nothing fail the checks below, as none of them
  // expects zero.
  mf::UINT32 w = 0, h = 0, num = 0, den = 0, bitrate = 0, profile = 0;
  mf::MFGetAttributeSize(out.get(), mf::MF_MT_FRAME_SIZE, &w, &h);
  // The size helper also works for the rate, because both attributes pack two 32-bit values into
  // one 64-bit value. Here they are 15 and 1.
  mf::MFGetAttributeSize(out.get(), mf::MF_MT_FRAME_RATE, &num, &den);
  out->GetUINT32(mf::MF_MT_AVG_BITRATE, &bitrate);
  out->GetUINT32(mf::MF_MT_MPEG2_PROFILE, &profile);
  EXPECT_EQ(w, 64u);
  EXPECT_EQ(h, 32u);
  EXPECT_EQ(num, 15u);
  EXPECT_EQ(den, 1u);
  EXPECT_EQ(bitrate, 500'000u);
  EXPECT_EQ(profile, 66u);
  mf::Ref<mf::ICodecAPI> api;
  ASSERT_EQ(mf::QueryInterface(t->transform, &api), mf::S_OK);
  mf::VARIANT v;
  api->GetValue(mf::CODECAPI_AVLowLatencyMode, &v);
  // VARIANT_TRUE is -1, so the value is compared with the constant and not with 1.
  EXPECT_EQ(v.boolVal, mf::VARIANT_TRUE);
  api->GetValue(mf::CODECAPI_AVEncCommonRateControlMode, &v);
  EXPECT_EQ(v.ulVal, mf::eAVEncCommonRateControlMode_CBR);
  api->GetValue(mf::CODECAPI_AVEncCommonMeanBitRate, &v);
  // The bitrate is given twice, in the output type and through ICodecAPI, and both must hold the
  // same 500,000.
  EXPECT_EQ(v.ulVal, 500'000u);
}

}  // namespace
}  // namespace vorlan
