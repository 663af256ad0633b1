#pragma once
// Which H.264 encoder transforms the Media Foundation stand-in offers, and how each behaves.
//
// The system's list comes from the environment variable VORLAN_MF_TRANSFORMS: a comma-separated
// list of "hw" (the asynchronous hardware transform) and "sync" (the synchronous software
// transform) in the order MFTEnumEx finds them; unset means "hw,sync", an empty value means no
// transform at all. Tests replace the list with ScopedTransforms and shape individual
// transforms (quirks of real drivers: no ICodecAPI, held-back output, stream changes, an event
// queue that stalls) through the fields below. Every transform encodes with libx264.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/mf/mf.h"

namespace vorlan::platform::mf {

struct TransformDescription {
  // MFT_FRIENDLY_NAME_Attribute of the activation object; none leaves the attribute out.
  std::optional<std::u16string> friendly_name;
  // GetString of the friendly name fails (GetStringLength still works).
  bool friendly_name_read_fails = false;
  // MFT_ENUM_HARDWARE_URL_Attribute; non-empty marks a hardware transform.
  std::u16string hardware_url;
  // Asynchronous: MF_TRANSFORM_ASYNC is 1, the transform is locked until
  // MF_TRANSFORM_ASYNC_UNLOCK is set, and it encodes on a worker thread, driven by events.
  bool async = false;
  // ActivateObject fails with this code.
  HRESULT activate_result = S_OK;
  // GetAttributes works (otherwise E_NOTIMPL).
  bool attribute_store = true;
  // The transform exposes ICodecAPI.
  bool codec_api = true;
  // ICodecAPI::SetValue of this property fails with E_INVALIDARG.
  std::optional<GUID> failing_codec_property;
  // GetOutputStreamInfo: MFT_OUTPUT_STREAM_PROVIDES_SAMPLES, and the cbSize reported
  // (none: the NV12 picture size, at least 64 KiB).
  bool provides_samples = false;
  std::optional<DWORD> output_cb_size;
  // The transform accepts MFT_MESSAGE_SET_D3D_MANAGER (else E_NOTIMPL).
  bool accepts_d3d_manager = true;
  // Output is held back until this many further inputs have arrived.
  unsigned output_delay = 0;
  // Before handing out its Nth output (1-based) ProcessOutput reports
  // MF_E_TRANSFORM_STREAM_CHANGE once; afterwards GetOutputStreamInfo reports
  // stream_change_cb_size (and stream_change_provides_samples).
  unsigned stream_change_at_output = 0;
  DWORD stream_change_cb_size = 0;
  bool stream_change_provides_samples = false;
  // Asynchronous only: METransformNeedInput events queued at MFT_MESSAGE_NOTIFY_START_OF_STREAM.
  unsigned initial_need_input = 1;
  // Asynchronous only: a METransformMarker event before every METransformNeedInput.
  bool marker_events = false;
  // Asynchronous only: no METransformNeedInput after this many have been sent in all.
  std::optional<unsigned> need_input_limit;
  // Asynchronous only: after this many inputs the transform sends no event any more.
  std::optional<unsigned> stall_after_inputs;
  // Asynchronous only: the worker takes this much longer over its first input (a driver slow
  // to start, or a machine too busy for it), then hands the access unit out as usual.
  std::chrono::milliseconds first_output_delay{0};
};

// The two transforms the system offers by default.
TransformDescription hardware_transform();  // asynchronous, hardware URL set
TransformDescription software_transform();  // synchronous

// Parses a VORLAN_MF_TRANSFORMS value; none for an unknown word.
std::optional<std::vector<TransformDescription>> parse_transform_list(std::string_view value);

// The list MFTEnumEx filters: the scoped override when one is active, else the environment's.
std::vector<TransformDescription> system_transforms();

// Replaces the system's transforms while it lives (not nested across threads).
class ScopedTransforms {
 public:
  explicit ScopedTransforms(std::vector<TransformDescription> list);
  ~ScopedTransforms();
  ScopedTransforms(const ScopedTransforms&) = delete;
  ScopedTransforms& operator=(const ScopedTransforms&) = delete;

 private:
  std::optional<std::vector<TransformDescription>> previous_;
};

// Counters for tests: transforms alive, worker threads alive, MFStartup calls.
struct EmulationStats {
  int transforms_alive = 0;
  int workers_alive = 0;
  int startups = 0;
};
EmulationStats emulation_stats();

// Creates the transform of a description directly (what ActivateObject does).
HRESULT create_transform(const TransformDescription& desc, Ref<IMFTransform>* out);

}  // namespace vorlan::platform::mf
