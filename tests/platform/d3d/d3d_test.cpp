/*
 * Exercises D3D11CreateDevice where a test can decide which driver types succeed: by default a
 * hardware device is refused and a WARP one is made, and a ScopedDriverAvailability replaces that
 * set until its block ends.
 */
#include <gtest/gtest.h>

#include "platform/d3d/d3d.h"

namespace vorlan::platform::d3d {
namespace {

HRESULT create(D3D_DRIVER_TYPE type, Ref<ID3D11Device>* dev, Ref<ID3D11DeviceContext>* ctx) {
  return D3D11CreateDevice(nullptr, type, nullptr, D3D11_CREATE_DEVICE_VIDEO_SUPPORT | D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                           nullptr, 0, D3D11_SDK_VERSION, dev, nullptr, ctx);
}

TEST(D3DStandIn, NoHardwareButAWarpDevice) {
  Ref<ID3D11Device> dev;
  Ref<ID3D11DeviceContext> ctx;
  EXPECT_EQ(create(D3D_DRIVER_TYPE_HARDWARE, &dev, &ctx), mf::DXGI_ERROR_UNSUPPORTED);
  EXPECT_FALSE(dev);
  ASSERT_EQ(create(D3D_DRIVER_TYPE_WARP, &dev, &ctx), mf::S_OK);
  ASSERT_TRUE(dev);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(dev->driver_type(), D3D_DRIVER_TYPE_WARP);
  EXPECT_EQ(dev->GetFeatureLevel(), D3D_FEATURE_LEVEL_11_1);

  Ref<ID3D10Multithread> mt;
  ASSERT_EQ(mf::QueryInterface(dev, &mt), mf::S_OK);
  // The call returns the earlier setting, not the new one: 0 on a fresh device, then 1 once
  // protection is on.
  EXPECT_EQ(mt->SetMultithreadProtected(1), 0);
  EXPECT_EQ(mt->SetMultithreadProtected(1), 1);
  EXPECT_EQ(mt->GetMultithreadProtected(), 1);
}

TEST(D3DStandIn, AvailabilityIsChosenByTests) {
  Ref<ID3D11Device> dev;
  {
    ScopedDriverAvailability none({});
    EXPECT_EQ(create(D3D_DRIVER_TYPE_WARP, &dev, nullptr), mf::DXGI_ERROR_UNSUPPORTED);
  }
  {
    ScopedDriverAvailability gpu({D3D_DRIVER_TYPE_HARDWARE});
    ASSERT_EQ(create(D3D_DRIVER_TYPE_HARDWARE, &dev, nullptr), mf::S_OK);
    EXPECT_EQ(dev->driver_type(), D3D_DRIVER_TYPE_HARDWARE);
  }
  // Both scopes are gone, so WARP works again although the last one listed hardware alone.
  EXPECT_EQ(create(D3D_DRIVER_TYPE_WARP, &dev, nullptr), mf::S_OK);
  // WARP is available here, so passing 6 instead of D3D11_SDK_VERSION gives E_INVALIDARG, not
  // DXGI_ERROR_UNSUPPORTED.
  EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_WARP, nullptr, 0, nullptr, 0, 6, &dev, nullptr, nullptr),
            mf::E_INVALIDARG);
}

}  // namespace
}  // namespace vorlan::platform::d3d
