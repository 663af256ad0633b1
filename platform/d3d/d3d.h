#pragma once
// A stand-in for Direct3D 11 device creation. There is no GPU on these machines: creating a
// hardware device fails with DXGI_ERROR_UNSUPPORTED, and the WARP software rasteriser is
// available. The devices are inert (nothing renders); they exist to be handed to a Media
// Foundation transform through a DXGI device manager. Tests choose which driver types succeed
// with ScopedDriverAvailability.

#include <cstdint>
#include <set>

#include "platform/mf/com.h"

namespace vorlan::platform::d3d {

using mf::BOOL;
using mf::HRESULT;
using mf::Ref;
using mf::UINT32;

enum D3D_DRIVER_TYPE : std::int32_t {
  D3D_DRIVER_TYPE_UNKNOWN = 0,
  D3D_DRIVER_TYPE_HARDWARE = 1,
  D3D_DRIVER_TYPE_REFERENCE = 2,
  D3D_DRIVER_TYPE_NULL = 3,
  D3D_DRIVER_TYPE_SOFTWARE = 4,
  D3D_DRIVER_TYPE_WARP = 5,
};

enum D3D_FEATURE_LEVEL : std::int32_t {
  D3D_FEATURE_LEVEL_10_0 = 0xa000,
  D3D_FEATURE_LEVEL_10_1 = 0xa100,
  D3D_FEATURE_LEVEL_11_0 = 0xb000,
  D3D_FEATURE_LEVEL_11_1 = 0xb100,
};

inline constexpr UINT32 D3D11_CREATE_DEVICE_BGRA_SUPPORT = 0x20;
inline constexpr UINT32 D3D11_CREATE_DEVICE_VIDEO_SUPPORT = 0x800;
inline constexpr UINT32 D3D11_SDK_VERSION = 7;

class ID3D11DeviceContext : public virtual mf::IUnknown {};

class ID3D10Multithread : public virtual mf::IUnknown {
 public:
  // Returns whether protection was on before the call.
  virtual BOOL SetMultithreadProtected(BOOL protect) = 0;
  virtual BOOL GetMultithreadProtected() = 0;
};

class ID3D11Device : public virtual mf::IUnknown {
 public:
  virtual D3D_DRIVER_TYPE driver_type() const = 0;
  virtual D3D_FEATURE_LEVEL GetFeatureLevel() = 0;
};

// Same arguments as the real call: adapter (must be null here), driver type, software module
// (must be null), creation flags, feature levels (null for the default list), SDK version; the
// outputs may each be null.
HRESULT D3D11CreateDevice(void* adapter, D3D_DRIVER_TYPE driver_type, void* software, UINT32 flags,
                          const D3D_FEATURE_LEVEL* feature_levels, UINT32 feature_level_count, UINT32 sdk_version,
                          Ref<ID3D11Device>* device, D3D_FEATURE_LEVEL* feature_level,
                          Ref<ID3D11DeviceContext>* context);

// Which driver types can be created while it lives (default: WARP only).
class ScopedDriverAvailability {
 public:
  explicit ScopedDriverAvailability(std::set<D3D_DRIVER_TYPE> available);
  ~ScopedDriverAvailability();
  ScopedDriverAvailability(const ScopedDriverAvailability&) = delete;
  ScopedDriverAvailability& operator=(const ScopedDriverAvailability&) = delete;

 private:
  std::set<D3D_DRIVER_TYPE> previous_;
};

}  // namespace vorlan::platform::d3d
