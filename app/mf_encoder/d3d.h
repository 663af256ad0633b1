#pragma once
// A Direct3D 11 device (hardware, else WARP), multithread-protected, inside a DXGI device
// manager, for an asynchronous Media Foundation encoder transform to work with.

#include <cstdint>
#include <utility>

#include "platform/d3d/d3d.h"
#include "platform/mf/mf.h"
#include "platform/runtime/error.h"

namespace vorlan {

struct D3DContext {
  platform::mf::Ref<platform::d3d::ID3D11Device> device;
  platform::mf::Ref<platform::d3d::ID3D11DeviceContext> context;
  platform::mf::Ref<platform::mf::IMFDXGIDeviceManager> manager;
  std::uint32_t reset_token = 0;
  bool is_warp = false;

  static platform::Result<D3DContext> create();
};

// D3D11CreateDevice on the default adapter with video and BGRA support.
platform::Result<std::pair<platform::mf::Ref<platform::d3d::ID3D11Device>,
                           platform::mf::Ref<platform::d3d::ID3D11DeviceContext>>>
create_d3d11_device(platform::d3d::D3D_DRIVER_TYPE driver_type);

}  // namespace vorlan
