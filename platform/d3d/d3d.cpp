/*
 * Builds inert device and context objects once the arguments and the driver type have been
 * accepted. Which driver types succeed is decided by one process-wide set; the scope object swaps
 * in another set and puts the former one back when it ends. Creation and both swaps take the same
 * mutex, while a finished device depends only on its own fields.
 */
#include "platform/d3d/d3d.h"

#include <atomic>
#include <mutex>

namespace vorlan::platform::d3d {
namespace {

std::mutex g_mu;
std::set<D3D_DRIVER_TYPE> g_available{D3D_DRIVER_TYPE_WARP};

class Context final : public ID3D11DeviceContext {};

class Device final : public ID3D11Device, public ID3D10Multithread {
 public:
  Device(D3D_DRIVER_TYPE type, D3D_FEATURE_LEVEL level) : type_(type), level_(level) {}
  D3D_DRIVER_TYPE driver_type() const override { return type_; }
  D3D_FEATURE_LEVEL GetFeatureLevel() override { return level_; }
  // The exchange reads the old flag and stores the new one in one atomic step, so of two threads
  // switching protection on together only one is told it was off.
  BOOL SetMultithreadProtected(BOOL protect) override { return protected_.exchange(protect != 0) ? 1 : 0; }
  BOOL GetMultithreadProtected() override { return protected_.load() ? 1 : 0; }

 private:
  D3D_DRIVER_TYPE type_;
  D3D_FEATURE_LEVEL level_;
  std::atomic<bool> protected_{false};
};

}  // namespace

HRESULT D3D11CreateDevice(void* adapter, D3D_DRIVER_TYPE driver_type, void* software, UINT32 flags,
                          const D3D_FEATURE_LEVEL* feature_levels, UINT32 feature_level_count, UINT32 sdk_version,
                          Ref<ID3D11Device>* device, D3D_FEATURE_LEVEL* feature_level,
                          Ref<ID3D11DeviceContext>* context) {
  (void)flags;
  if (adapter != nullptr || software != nullptr) return mf::E_INVALIDARG;
  if (sdk_version != D3D11_SDK_VERSION) return mf::E_INVALIDARG;
  if (feature_levels == nullptr && feature_level_count != 0) return mf::E_INVALIDARG;
  {
    std::lock_guard lk(g_mu);
    if (!g_available.contains(driver_type)) return mf::DXGI_ERROR_UNSUPPORTED;
  }
  // The highest level asked for that the stand-in offers (11_1 and below).
  D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_1;
  // The caller's order decides: the first entry at or below 11_1 wins, so {11_1, 11_0} gives 11_1.
  // A null list keeps 11_1, but a non-null list with a count of 0 finds nothing and is refused.
  if (feature_levels) {
    bool found = false;
    for (UINT32 i = 0; i < feature_level_count && !found; ++i) {
      if (feature_levels[i] <= D3D_FEATURE_LEVEL_11_1) {
        level = feature_levels[i];
        found = true;
      }
    }
    if (!found) return mf::E_INVALIDARG;
  }
  auto dev = std::make_shared<Device>(driver_type, level);
  // Outputs are written only after every check has passed, so a failed call leaves them untouched.
  if (device) *device = dev;
  if (context) *context = std::make_shared<Context>();
  if (feature_level) *feature_level = level;
  return mf::S_OK;
}

ScopedDriverAvailability::ScopedDriverAvailability(std::set<D3D_DRIVER_TYPE> available) {
  std::lock_guard lk(g_mu);
  // Each scope restores the set it found, so nested scopes must end in reverse order.
  previous_ = std::exchange(g_available, std::move(available));
}

ScopedDriverAvailability::~ScopedDriverAvailability() {
  std::lock_guard lk(g_mu);
  g_available = std::move(previous_);
}

}  // namespace vorlan::platform::d3d
