// Alone in its program: Media Foundation starts once per process, however many encoders are
// built, and the first test of the process sees its one start-up line.

#include <gtest/gtest.h>

#include <thread>

#include "app/mf_encoder/encoder.h"
#include "app/mf_encoder/transform.h"
#include "platform/log/log.h"
#include "platform/mf/emulation.h"

namespace vorlan {
namespace {

TEST(MediaFoundationStart, OncePerProcess) {
  platform::log::ScopedCapture cap;
  std::thread racer([] { ensure_media_foundation(); });
  auto a = MfEncoder::create(64, 64, 1'000'000, 30);
  auto b = MfEncoder::create_hw(64, 64, 1'000'000, 30);
  racer.join();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  auto started = cap->with_message("Media Foundation başlatıldı");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].field("version"), "131184");
  EXPECT_EQ(platform::mf::emulation_stats().startups, 1);
}

}  // namespace
}  // namespace vorlan
