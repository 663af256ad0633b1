/*
 * Checks how the Direct3D context picks its device: hardware first, then WARP, and an error if
 * neither can be made. A scoped availability object decides which driver kinds exist and must be
 * in place before create(); the log capture shows the path taken.
 */
#include <gtest/gtest.h>

#include "app/mf_encoder/d3d.h"
#include "platform/log/log.h"

namespace vorlan {
namespace {

namespace d3d = platform::d3d;
using platform::log::ScopedCapture;

TEST(D3DContext, FallsBackToWarpWithoutAGpu) {
  ScopedCapture cap;
  auto ctx = D3DContext::create();
  ASSERT_TRUE(ctx) << ctx.error().chain();
  EXPECT_TRUE(ctx->is_warp);
  // Matches the 5 in the logged driver_type below; a hardware device logs 1.
  EXPECT_EQ(ctx->device->driver_type(), d3d::D3D_DRIVER_TYPE_WARP);
  EXPECT_EQ(ctx->manager->device(), ctx->device);
  auto warned = cap->with_message("D3D11 HW adapter başarısız, WARP deneniyor");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "D3D11CreateDevice başarısız: DXGI_ERROR_UNSUPPORTED (0x887A0004)");
  auto created = cap->with_message("D3D11 device yaratıldı");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].field("driver_type"), "D3D_DRIVER_TYPE(5)");
  auto protection = cap->with_message("D3D11 multithread protection açıldı");
  ASSERT_EQ(protection.size(), 1u);
  EXPECT_EQ(protection[0].field("previously"), "false");
  // Asks the device itself whether protection is on, as the log line alone would not prove it.
  platform::mf::Ref<d3d::ID3D10Multithread> mt;
  ASSERT_EQ(platform::mf::QueryInterface(ctx->device, &mt), platform::mf::S_OK);
  EXPECT_EQ(mt->GetMultithreadProtected(), 1);
  auto ready = cap->with_message("D3D11 + MF DXGI manager hazır");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].field("is_warp"), "true");
  EXPECT_EQ(ready[0].field("reset_token"), std::to_string(ctx->reset_token));
}

TEST(D3DContext, HardwareDeviceWhenThereIsOne) {
  // With both kinds on offer hardware must win, without the fallback warning.
  d3d::ScopedDriverAvailability gpu({d3d::D3D_DRIVER_TYPE_HARDWARE, d3d::D3D_DRIVER_TYPE_WARP});
  ScopedCapture cap;
  auto ctx = D3DContext::create();
  ASSERT_TRUE(ctx);
  EXPECT_FALSE(ctx->is_warp);
  EXPECT_EQ(cap->count("D3D11 HW adapter başarısız, WARP deneniyor"), 0u);
  EXPECT_EQ(cap->with_message("D3D11 device yaratıldı")[0].field("driver_type"), "D3D_DRIVER_TYPE(1)");
}

TEST(D3DContext, NeitherDeviceKind) {
  // No driver kind at all: the error chain puts the WARP failure before its cause.
  d3d::ScopedDriverAvailability none({});
  auto ctx = D3DContext::create();
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().chain(),
            "WARP adapter da başarısız — D3D11 tamamen yok: D3D11CreateDevice başarısız: DXGI_ERROR_UNSUPPORTED "
            "(0x887A0004)");
}

}  // namespace
}  // namespace vorlan
