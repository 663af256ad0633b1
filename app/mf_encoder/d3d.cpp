/*
 * Builds the Direct3D 11 side of an encoder: a device with its immediate context, multithread
 * protection, and a DXGI device manager bound to that device. D3DContext::create drives it all,
 * calling create_d3d11_device once for hardware and a second time for WARP if the first attempt
 * fails. Each later step needs the result of the one before it, so any failure there returns an
 * error and drops the partly filled context.
 */
#include "app/mf_encoder/d3d.h"

#include "app/mf_encoder/transform.h"
#include "platform/log/log.h"

namespace vorlan {
namespace {

using namespace platform::mf;
using namespace platform::d3d;
namespace log = platform::log;
using platform::fail;
using platform::Result;

inline constexpr log::Target kLog{"vorlan_app_lib::mf_encoder::d3d"};

}  // namespace

Result<std::pair<Ref<ID3D11Device>, Ref<ID3D11DeviceContext>>> create_d3d11_device(D3D_DRIVER_TYPE driver_type) {
  Ref<ID3D11Device> device;
  Ref<ID3D11DeviceContext> context;
  HRESULT hr = D3D11CreateDevice(nullptr, driver_type, nullptr,
                                 D3D11_CREATE_DEVICE_VIDEO_SUPPORT | D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                                 D3D11_SDK_VERSION, &device, nullptr, &context);
  if (FAILED(hr)) return fail_hr("D3D11CreateDevice başarısız", hr);
  // A success code with a null pointer counts as a failure too, so callers can use both references
  // without testing them.
  if (!device) return fail("D3D11CreateDevice device=None döndürdü");
  if (!context) return fail("D3D11CreateDevice context=None döndürdü");
  kLog.debug("D3D11 device yaratıldı", {{"driver_type", fmt::format("D3D_DRIVER_TYPE({})", static_cast<int>(driver_type))}});
  return std::pair{std::move(device), std::move(context)};
}

Result<D3DContext> D3DContext::create() {
  ensure_media_foundation();
  D3DContext ctx;
  auto made = create_d3d11_device(D3D_DRIVER_TYPE_HARDWARE);
  if (!made) {
    kLog.warn("D3D11 HW adapter başarısız, WARP deneniyor", {{"error", made.error()}});
    // The WARP result replaces the failed one in the same variable, so the code below handles both
    // cases alike.
    made = create_d3d11_device(D3D_DRIVER_TYPE_WARP);
    if (!made) return std::unexpected(std::move(made.error()).context("WARP adapter da başarısız — D3D11 tamamen yok"));
    ctx.is_warp = true;
  }
  ctx.device = std::move(made->first);
  ctx.context = std::move(made->second);

  // Media Foundation may use the device from its own worker threads, so protection is switched on
  // before the manager hands the device out.
  Ref<ID3D10Multithread> multithread;
  if (FAILED(QueryInterface(ctx.device, &multithread)) || !multithread) return fail("ID3D11Multithread query başarısız");
  const bool previously = multithread->SetMultithreadProtected(1) != 0;
  kLog.debug("D3D11 multithread protection açıldı", {{"previously", previously}});

  if (HRESULT hr = MFCreateDXGIDeviceManager(&ctx.reset_token, &ctx.manager); FAILED(hr))
    return fail_hr("MFCreateDXGIDeviceManager başarısız", hr);
  if (!ctx.manager) return fail("MFCreateDXGIDeviceManager manager=None döndürdü");
  // The token issued together with the manager must accompany the device; ResetDevice rejects a
  // token from elsewhere.
  if (HRESULT hr = ctx.manager->ResetDevice(ctx.device, ctx.reset_token); FAILED(hr))
    return fail_hr("IMFDXGIDeviceManager::ResetDevice başarısız", hr);
  kLog.info("D3D11 + MF DXGI manager hazır", {{"is_warp", ctx.is_warp}, {"reset_token", ctx.reset_token}});
  return ctx;
}

}  // namespace vorlan
