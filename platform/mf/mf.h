#pragma once
// A stand-in for the parts of Media Foundation that the H.264 encoder path uses: start-up,
// transform enumeration with its flags, activation objects and attribute stores, media types,
// ICodecAPI, synchronous ProcessInput/ProcessOutput, the asynchronous event queue with
// METransformNeedInput/METransformHaveOutput, samples, memory buffers and the DXGI device
// manager. Calls keep the shape and the HRESULT results of the real ones.
//
// The transforms behind MFTEnumEx are H.264 encoders built on libavcodec's libx264: a
// synchronous software transform and an asynchronous transform that presents itself as
// hardware and encodes on a worker thread. Which ones the system offers is chosen in
// platform/mf/emulation.h.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/mf/com.h"

namespace vorlan::platform::mf {

// ---- GUIDs ---------------------------------------------------------------------------------
inline constexpr GUID MF_MT_MAJOR_TYPE{0x48eba18e, 0xf8c9, 0x4687, {0xbf, 0x11, 0x0a, 0x74, 0xc9, 0xf9, 0x6a, 0x8f}};
inline constexpr GUID MF_MT_SUBTYPE{0xf7e34c9a, 0x42e8, 0x4714, {0xb7, 0x4b, 0xcb, 0x29, 0xd7, 0x2c, 0x35, 0xe5}};
inline constexpr GUID MF_MT_FRAME_SIZE{0x1652c33d, 0xd6b2, 0x4012, {0xb8, 0x34, 0x72, 0x03, 0x08, 0x49, 0xa3, 0x7d}};
inline constexpr GUID MF_MT_FRAME_RATE{0xc459a2e8, 0x3d2c, 0x4e44, {0xb1, 0x32, 0xfe, 0xe5, 0x15, 0x6c, 0x7b, 0xb0}};
inline constexpr GUID MF_MT_AVG_BITRATE{0x20332624, 0xfb0d, 0x4d9e, {0xbd, 0x0d, 0xcb, 0xf6, 0x78, 0x6c, 0x10, 0x2e}};
inline constexpr GUID MF_MT_INTERLACE_MODE{0xe2724bb8, 0xe676, 0x4806, {0xb4, 0xb2, 0xa8, 0xd6, 0xef, 0xb4, 0x4c, 0xcd}};
inline constexpr GUID MF_MT_MPEG2_PROFILE{0xad76a80b, 0x2d5c, 0x4e0b, {0xb3, 0x75, 0x64, 0xe5, 0x20, 0x13, 0x70, 0x36}};
inline constexpr GUID MF_MT_VIDEO_NOMINAL_RANGE{0xc21b8ee5, 0xb956, 0x4071, {0x8d, 0xaf, 0x32, 0x5e, 0xdf, 0x5c, 0xab, 0x11}};
inline constexpr GUID MF_MT_YUV_MATRIX{0x3e23d450, 0x2c75, 0x4d25, {0xa0, 0x0e, 0xb9, 0x16, 0x70, 0xd1, 0x23, 0x27}};
inline constexpr GUID MF_MT_VIDEO_PRIMARIES{0xdbfbe4d7, 0x0740, 0x4ee0, {0x81, 0x92, 0x85, 0x0a, 0xb0, 0xe2, 0x19, 0x35}};
inline constexpr GUID MF_MT_TRANSFER_FUNCTION{0x5fb0fce9, 0xbe5c, 0x4935, {0xa8, 0x11, 0xec, 0x83, 0x8f, 0x8e, 0xed, 0x93}};
inline constexpr GUID MFMediaType_Video{0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
inline constexpr GUID MFVideoFormat_H264{0x34363248, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
inline constexpr GUID MFVideoFormat_NV12{0x3231564e, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
inline constexpr GUID MFT_CATEGORY_VIDEO_ENCODER{0xf79eac7d, 0xe545, 0x4387, {0xbd, 0xee, 0xd6, 0x47, 0xd7, 0xbd, 0xe4, 0x2a}};
inline constexpr GUID MFT_FRIENDLY_NAME_Attribute{0x314ffbae, 0x5b41, 0x4c95, {0x9c, 0x19, 0x4e, 0x7d, 0x58, 0x6f, 0xac, 0xe3}};
inline constexpr GUID MFT_ENUM_HARDWARE_URL_Attribute{0x2fb866ac, 0xb078, 0x4942, {0xab, 0x6c, 0x00, 0x3d, 0x05, 0xcd, 0xa6, 0x74}};
inline constexpr GUID MF_TRANSFORM_ASYNC{0xf81a699a, 0x649a, 0x497d, {0x8c, 0x73, 0x29, 0xf8, 0xfe, 0xd6, 0xad, 0x7a}};
inline constexpr GUID MF_TRANSFORM_ASYNC_UNLOCK{0xe5666d6b, 0x3422, 0x4eb6, {0xa4, 0x21, 0xda, 0x7d, 0xb1, 0xf8, 0xe2, 0x07}};
inline constexpr GUID MFSampleExtension_CleanPoint{0x9cdf01d8, 0xa0f0, 0x43ba, {0xb0, 0x77, 0xea, 0xa0, 0x6c, 0xbd, 0x72, 0x8a}};
inline constexpr GUID CODECAPI_AVLowLatencyMode{0x9c27891a, 0xed7a, 0x40e1, {0x88, 0xe8, 0xb2, 0x27, 0x27, 0xa0, 0x24, 0xee}};
inline constexpr GUID CODECAPI_AVEncCommonRateControlMode{0x1c0608e9, 0x370c, 0x4710, {0x8a, 0x58, 0xcb, 0x61, 0x81, 0xc4, 0x24, 0x23}};
inline constexpr GUID CODECAPI_AVEncCommonMeanBitRate{0xf7222374, 0x2144, 0x4815, {0xb5, 0x50, 0xa3, 0x7f, 0x8e, 0x12, 0xee, 0x52}};
inline constexpr GUID CODECAPI_AVEncVideoForceKeyFrame{0x398c1b98, 0x8353, 0x475a, {0x9e, 0xf2, 0x8f, 0x26, 0x5d, 0x26, 0x03, 0x45}};

// ---- constants -----------------------------------------------------------------------------
inline constexpr UINT32 MF_VERSION = 0x20070;
inline constexpr DWORD MFSTARTUP_LITE = 1;
inline constexpr DWORD COINIT_MULTITHREADED = 0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 2;

enum MFT_ENUM_FLAG : UINT32 {
  MFT_ENUM_FLAG_SYNCMFT = 0x1,
  MFT_ENUM_FLAG_ASYNCMFT = 0x2,
  MFT_ENUM_FLAG_HARDWARE = 0x4,
  MFT_ENUM_FLAG_FIELDOFUSE = 0x8,
  MFT_ENUM_FLAG_LOCALMFT = 0x10,
  MFT_ENUM_FLAG_TRANSCODE_ONLY = 0x20,
  MFT_ENUM_FLAG_SORTANDFILTER = 0x40,
};

enum MFT_MESSAGE_TYPE : UINT32 {
  MFT_MESSAGE_COMMAND_FLUSH = 0,
  MFT_MESSAGE_COMMAND_DRAIN = 1,
  MFT_MESSAGE_SET_D3D_MANAGER = 2,
  MFT_MESSAGE_NOTIFY_BEGIN_STREAMING = 0x10000000,
  MFT_MESSAGE_NOTIFY_END_STREAMING = 0x10000001,
  MFT_MESSAGE_NOTIFY_END_OF_STREAM = 0x10000002,
  MFT_MESSAGE_NOTIFY_START_OF_STREAM = 0x10000003,
};

using MediaEventType = DWORD;
inline constexpr MediaEventType MEUnknown = 0;
inline constexpr MediaEventType METransformNeedInput = 601;
inline constexpr MediaEventType METransformHaveOutput = 602;
inline constexpr MediaEventType METransformDrainComplete = 603;
inline constexpr MediaEventType METransformMarker = 604;

inline constexpr DWORD MF_EVENT_FLAG_NO_WAIT = 0x1;
inline constexpr DWORD MFT_OUTPUT_STREAM_WHOLE_SAMPLES = 0x1;
inline constexpr DWORD MFT_OUTPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER = 0x2;
inline constexpr DWORD MFT_OUTPUT_STREAM_FIXED_SAMPLE_SIZE = 0x4;
inline constexpr DWORD MFT_OUTPUT_STREAM_PROVIDES_SAMPLES = 0x100;
inline constexpr UINT32 MFVideoInterlace_Progressive = 2;
inline constexpr UINT32 eAVEncH264VProfile_Base = 66;
// MF_MT_VIDEO_NOMINAL_RANGE (MFNominalRange)
inline constexpr UINT32 MFNominalRange_Unknown = 0;
inline constexpr UINT32 MFNominalRange_0_255 = 1;
inline constexpr UINT32 MFNominalRange_16_235 = 2;
inline constexpr UINT32 MFNominalRange_48_208 = 3;
inline constexpr UINT32 MFNominalRange_64_127 = 4;
// MF_MT_YUV_MATRIX (MFVideoTransferMatrix)
inline constexpr UINT32 MFVideoTransferMatrix_Unknown = 0;
inline constexpr UINT32 MFVideoTransferMatrix_BT709 = 1;
inline constexpr UINT32 MFVideoTransferMatrix_BT601 = 2;
inline constexpr UINT32 MFVideoTransferMatrix_SMPTE240M = 3;
inline constexpr UINT32 MFVideoTransferMatrix_BT2020_10 = 4;
inline constexpr UINT32 MFVideoTransferMatrix_BT2020_12 = 5;
// MF_MT_VIDEO_PRIMARIES (MFVideoPrimaries)
inline constexpr UINT32 MFVideoPrimaries_Unknown = 0;
inline constexpr UINT32 MFVideoPrimaries_BT709 = 2;
inline constexpr UINT32 MFVideoPrimaries_BT470_2_SysM = 3;
inline constexpr UINT32 MFVideoPrimaries_BT470_2_SysBG = 4;
inline constexpr UINT32 MFVideoPrimaries_SMPTE170M = 5;
inline constexpr UINT32 MFVideoPrimaries_SMPTE240M = 6;
inline constexpr UINT32 MFVideoPrimaries_EBU3213 = 7;
inline constexpr UINT32 MFVideoPrimaries_SMPTE_C = 8;
inline constexpr UINT32 MFVideoPrimaries_BT2020 = 9;
// MF_MT_TRANSFER_FUNCTION (MFVideoTransferFunction)
inline constexpr UINT32 MFVideoTransFunc_Unknown = 0;
inline constexpr UINT32 MFVideoTransFunc_10 = 1;
inline constexpr UINT32 MFVideoTransFunc_22 = 4;
inline constexpr UINT32 MFVideoTransFunc_709 = 5;
inline constexpr UINT32 MFVideoTransFunc_240M = 6;
inline constexpr UINT32 MFVideoTransFunc_sRGB = 7;
inline constexpr UINT32 MFVideoTransFunc_28 = 8;
inline constexpr UINT32 MFVideoTransFunc_2020 = 13;
inline constexpr UINT32 eAVEncCommonRateControlMode_CBR = 0;
inline constexpr UINT32 eAVEncCommonRateControlMode_PeakConstrainedVBR = 1;
inline constexpr UINT32 eAVEncCommonRateControlMode_UnconstrainedVBR = 2;

// ---- VARIANT (ICodecAPI values) -----------------------------------------------------------
enum VARTYPE : std::uint16_t { VT_EMPTY = 0, VT_BOOL = 11, VT_UI4 = 19, VT_UI8 = 21 };
inline constexpr std::int16_t VARIANT_TRUE = -1;
inline constexpr std::int16_t VARIANT_FALSE = 0;
struct VARIANT {
  VARTYPE vt = VT_EMPTY;
  std::int16_t boolVal = 0;
  UINT32 ulVal = 0;
  UINT64 ullVal = 0;
};

// ---- attribute stores ------------------------------------------------------------------------
class IMFAttributes : public virtual IUnknown {
 public:
  virtual HRESULT GetUINT32(const GUID& key, UINT32* value) = 0;
  virtual HRESULT SetUINT32(const GUID& key, UINT32 value) = 0;
  virtual HRESULT GetUINT64(const GUID& key, UINT64* value) = 0;
  virtual HRESULT SetUINT64(const GUID& key, UINT64 value) = 0;
  virtual HRESULT GetGUID(const GUID& key, GUID* value) = 0;
  virtual HRESULT SetGUID(const GUID& key, const GUID& value) = 0;
  // Length in UTF-16 units, without the terminating zero.
  virtual HRESULT GetStringLength(const GUID& key, UINT32* length) = 0;
  // Copies the string and a terminating zero into `buf` (`cch` units); `length` gets the
  // length without the zero. E_NOT_SUFFICIENT_BUFFER when it does not fit.
  virtual HRESULT GetString(const GUID& key, char16_t* buf, UINT32 cch, UINT32* length) = 0;
  virtual HRESULT SetString(const GUID& key, const std::u16string& value) = 0;
  virtual HRESULT DeleteItem(const GUID& key) = 0;
  virtual HRESULT GetCount(UINT32* count) = 0;
  // Copies every item of this store into `dest`.
  virtual HRESULT CopyAllItems(IMFAttributes* dest) = 0;
};

class IMFMediaType : public virtual IMFAttributes {};

// ---- buffers and samples ---------------------------------------------------------------------
class IMFMediaBuffer : public virtual IUnknown {
 public:
  virtual HRESULT Lock(std::uint8_t** data, DWORD* max_length, DWORD* current_length) = 0;
  virtual HRESULT Unlock() = 0;
  virtual HRESULT GetCurrentLength(DWORD* length) = 0;
  virtual HRESULT SetCurrentLength(DWORD length) = 0;
  virtual HRESULT GetMaxLength(DWORD* length) = 0;
};

class IMFSample : public virtual IMFAttributes {
 public:
  virtual HRESULT AddBuffer(const Ref<IMFMediaBuffer>& buffer) = 0;
  virtual HRESULT GetBufferCount(DWORD* count) = 0;
  virtual HRESULT GetBufferByIndex(DWORD index, Ref<IMFMediaBuffer>* buffer) = 0;
  virtual HRESULT RemoveAllBuffers() = 0;
  virtual HRESULT ConvertToContiguousBuffer(Ref<IMFMediaBuffer>* buffer) = 0;
  virtual HRESULT GetTotalLength(DWORD* length) = 0;
  virtual HRESULT SetSampleTime(LONGLONG time) = 0;
  virtual HRESULT GetSampleTime(LONGLONG* time) = 0;
  virtual HRESULT SetSampleDuration(LONGLONG duration) = 0;
  virtual HRESULT GetSampleDuration(LONGLONG* duration) = 0;
};

class IMFCollection : public virtual IUnknown {};

// ---- events ----------------------------------------------------------------------------------
class IMFMediaEvent : public virtual IMFAttributes {
 public:
  virtual HRESULT GetType(MediaEventType* type) = 0;
  virtual HRESULT GetStatus(HRESULT* status) = 0;
};

class IMFAsyncResult : public virtual IUnknown {
 public:
  virtual HRESULT GetStatus() = 0;
  virtual Ref<IUnknown> GetStateNoAddRef() = 0;
};

class IMFAsyncCallback : public virtual IUnknown {
 public:
  // Called on a thread of the event source (with its state locked) once an event is ready for
  // EndGetEvent: hand the result over and return; never call back into the source from here.
  virtual HRESULT Invoke(const Ref<IMFAsyncResult>& result) = 0;
};

class IMFMediaEventGenerator : public virtual IUnknown {
 public:
  // Takes the next event; blocks until there is one unless MF_EVENT_FLAG_NO_WAIT is given
  // (then MF_E_NO_EVENTS_AVAILABLE). MF_E_MULTIPLE_SUBSCRIBERS while a BeginGetEvent request
  // is outstanding.
  virtual HRESULT GetEvent(DWORD flags, Ref<IMFMediaEvent>* event) = 0;
  // Asks for the next event without blocking: `callback` is invoked once it is ready, and
  // EndGetEvent then hands it over. One request at a time.
  virtual HRESULT BeginGetEvent(const Ref<IMFAsyncCallback>& callback, const Ref<IUnknown>& state) = 0;
  virtual HRESULT EndGetEvent(const Ref<IMFAsyncResult>& result, Ref<IMFMediaEvent>* event) = 0;
};

// ---- ICodecAPI -------------------------------------------------------------------------------
class ICodecAPI : public virtual IUnknown {
 public:
  virtual HRESULT IsSupported(const GUID& api) = 0;
  virtual HRESULT GetValue(const GUID& api, VARIANT* value) = 0;
  virtual HRESULT SetValue(const GUID& api, const VARIANT* value) = 0;
};

// ---- transforms ------------------------------------------------------------------------------
struct MFT_OUTPUT_STREAM_INFO {
  DWORD dwFlags = 0;
  DWORD cbSize = 0;
  DWORD cbAlignment = 0;
};

struct MFT_OUTPUT_DATA_BUFFER {
  DWORD dwStreamID = 0;
  Ref<IMFSample> pSample;
  DWORD dwStatus = 0;
  Ref<IMFCollection> pEvents;
};

class IMFTransform : public virtual IUnknown {
 public:
  virtual HRESULT GetAttributes(Ref<IMFAttributes>* attributes) = 0;
  virtual HRESULT GetOutputStreamInfo(DWORD stream, MFT_OUTPUT_STREAM_INFO* info) = 0;
  virtual HRESULT GetOutputAvailableType(DWORD stream, DWORD index, Ref<IMFMediaType>* type) = 0;
  virtual HRESULT SetOutputType(DWORD stream, const Ref<IMFMediaType>& type, DWORD flags) = 0;
  virtual HRESULT SetInputType(DWORD stream, const Ref<IMFMediaType>& type, DWORD flags) = 0;
  virtual HRESULT GetOutputCurrentType(DWORD stream, Ref<IMFMediaType>* type) = 0;
  virtual HRESULT GetInputCurrentType(DWORD stream, Ref<IMFMediaType>* type) = 0;
  virtual HRESULT ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) = 0;
  virtual HRESULT ProcessInput(DWORD stream, const Ref<IMFSample>& sample, DWORD flags) = 0;
  virtual HRESULT ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers, DWORD* status) = 0;
};

class IMFActivate : public virtual IMFAttributes {
 public:
  // Creates the object (an IMFTransform) the first time; later calls return the same one
  // until ShutdownObject.
  virtual HRESULT ActivateObject(Ref<IMFTransform>* object) = 0;
  virtual HRESULT ShutdownObject() = 0;
  virtual HRESULT DetachObject() = 0;
};

struct MFT_REGISTER_TYPE_INFO {
  GUID guidMajorType;
  GUID guidSubtype;
};

// ---- DXGI device manager ---------------------------------------------------------------------
class IMFDXGIDeviceManager : public virtual IUnknown {
 public:
  // Hands the manager a Direct3D device; `reset_token` must be the manager's own token.
  virtual HRESULT ResetDevice(const Ref<IUnknown>& device, UINT32 reset_token) = 0;
  // The device currently held (null before ResetDevice).
  virtual Ref<IUnknown> device() const = 0;
};

// ---- functions -------------------------------------------------------------------------------
// Per-thread COM apartment: S_OK the first time, S_FALSE again for the same model,
// RPC_E_CHANGED_MODE when the thread is already in the other one.
HRESULT CoInitializeEx(void* reserved, DWORD coinit);
HRESULT MFStartup(UINT32 version, DWORD flags);

// Lists the activation objects of `category` matching the flags and the types (either type
// info may be null for "any"). A synchronous transform is listed with MFT_ENUM_FLAG_SYNCMFT,
// an asynchronous software one with MFT_ENUM_FLAG_ASYNCMFT, a hardware one with
// MFT_ENUM_FLAG_HARDWARE; no flag of the three counts as MFT_ENUM_FLAG_SYNCMFT. With
// MFT_ENUM_FLAG_SORTANDFILTER hardware transforms come first.
HRESULT MFTEnumEx(const GUID& category, UINT32 flags, const MFT_REGISTER_TYPE_INFO* input_type,
                  const MFT_REGISTER_TYPE_INFO* output_type, std::vector<Ref<IMFActivate>>* activates);

HRESULT MFCreateMediaType(Ref<IMFMediaType>* type);
HRESULT MFCreateAttributes(Ref<IMFAttributes>* attributes, UINT32 initial_size);
// A buffer in system memory of `max_length` bytes (contents not initialised), current length 0.
HRESULT MFCreateMemoryBuffer(DWORD max_length, Ref<IMFMediaBuffer>* buffer);
HRESULT MFCreateSample(Ref<IMFSample>* sample);
HRESULT MFCreateDXGIDeviceManager(UINT32* reset_token, Ref<IMFDXGIDeviceManager>* manager);

// Helpers of mfapi.h: two 32-bit values packed into one 64-bit attribute.
inline UINT64 pack_2_uint32_as_uint64(UINT32 high, UINT32 low) {
  return (static_cast<UINT64>(high) << 32) | low;
}
HRESULT MFSetAttributeSize(IMFAttributes* attrs, const GUID& key, UINT32 width, UINT32 height);
HRESULT MFSetAttributeRatio(IMFAttributes* attrs, const GUID& key, UINT32 numerator, UINT32 denominator);
HRESULT MFGetAttributeSize(IMFAttributes* attrs, const GUID& key, UINT32* width, UINT32* height);

}  // namespace vorlan::platform::mf
