// The emulated H.264 encoder transforms, their activation objects and MFTEnumEx.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/log/log.h"
#include "platform/mf/emulation.h"
#include "platform/mf/h264_engine.h"
#include "platform/mf/objects.h"

namespace vorlan::platform::mf {

// Defined in objects.cpp. It is declared outside the unnamed namespace so that it names that
// function and not a new local one.
int startup_count();

namespace {

inline constexpr log::Target kLog{"vorlan::platform::mf"};
// With this flag a type is validated but not stored.
inline constexpr DWORD MFT_SET_TYPE_TEST_ONLY = 0x1;

// Instance counts reported by emulation_stats(). The worker count drops only after the thread has
// been joined, so zero means that no worker is still running.
std::atomic<int> g_transforms_alive{0};
std::atomic<int> g_workers_alive{0};

// Media Foundation's colour enumerations as H.264 code points; what has none (and Unknown)
// becomes 2, unspecified.
std::uint8_t h264_primaries(UINT32 v) {
  switch (v) {
    case MFVideoPrimaries_BT709: return 1;
    case MFVideoPrimaries_BT470_2_SysM: return 4;
    case MFVideoPrimaries_BT470_2_SysBG: return 5;
    case MFVideoPrimaries_SMPTE170M:
    // Both enumerators describe the same primaries and share code point 6.
    case MFVideoPrimaries_SMPTE_C: return 6;
    case MFVideoPrimaries_SMPTE240M: return 7;
    case MFVideoPrimaries_BT2020: return 9;
    case MFVideoPrimaries_EBU3213: return 22;
    default: return 2;
  }
}

std::uint8_t h264_transfer(UINT32 v) {
  switch (v) {
    case MFVideoTransFunc_709: return 1;
    case MFVideoTransFunc_22: return 4;
    case MFVideoTransFunc_28: return 5;
    case MFVideoTransFunc_240M: return 7;
    // MFVideoTransFunc_10 is a gamma of 1.0, that is linear light, which H.264 numbers 8.
    case MFVideoTransFunc_10: return 8;
    case MFVideoTransFunc_sRGB: return 13;
    case MFVideoTransFunc_2020: return 14;
    default: return 2;
  }
}

std::uint8_t h264_matrix(UINT32 v) {
  switch (v) {
    case MFVideoTransferMatrix_BT709: return 1;
    case MFVideoTransferMatrix_BT601: return 6;
    case MFVideoTransferMatrix_SMPTE240M: return 7;
    // The 10-bit and 12-bit variants use the same matrix, so both map to 9.
    case MFVideoTransferMatrix_BT2020_10:
    case MFVideoTransferMatrix_BT2020_12: return 9;
    default: return 2;
  }
}

// One encoded access unit: the joined packets of a single input, with that input's timing.
struct Output {
  std::vector<std::uint8_t> data;
  bool key = false;
  std::optional<LONGLONG> time;
  std::optional<LONGLONG> duration;
};

// One picture waiting to be encoded. The pixels are a copy of their own, so the caller's sample
// may be reused once ProcessInput returns.
struct Input {
  std::vector<std::uint8_t> nv12;
  bool force_key = false;
  std::optional<LONGLONG> time;
  std::optional<LONGLONG> duration;
};

// An H.264 encoder transform whose quirks come from a TransformDescription. A synchronous one
// encodes inside ProcessInput on the caller's thread. An asynchronous one queues pictures for
// worker_ and works on credits: each NeedInput event permits one ProcessInput and each HaveOutput
// event one ProcessOutput. Either way, encoded units pass through held_ into ready_, where
// ProcessOutput picks them up. The output type must be set before the input type, and both before
// the engine can open.
class X264Transform final : public IMFTransform, public ICodecAPI, public IMFMediaEventGenerator {
 public:
  explicit X264Transform(TransformDescription desc) : desc_(std::move(desc)) {
    g_transforms_alive.fetch_add(1);
    attrs_ = std::make_shared<MediaType>();
    if (desc_.async) attrs_->SetUINT32(MF_TRANSFORM_ASYNC, 1);
    // These two start from the description but are kept apart from the const desc_, because a
    // stream change in ProcessOutput replaces them.
    cb_size_override_ = desc_.output_cb_size;
    provides_samples_ = desc_.provides_samples;
    if (desc_.async) {
      g_workers_alive.fetch_add(1);
      // Started last, when the state that work() reads is in place.
      worker_ = std::thread([this] { work(); });
    }
  }

  // Raises stop_ and joins the worker before any member is destroyed, since work() uses the
  // engine, the queues and events_. The queue is shut down after that, which completes a parked
  // callback with MF_E_SHUTDOWN.
  ~X264Transform() override {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    // A synchronous transform has no thread, and joining it would throw.
    if (worker_.joinable()) {
      worker_.join();
      g_workers_alive.fetch_sub(1);
    }
    events_.shutdown();
    g_transforms_alive.fetch_sub(1);
  }

  // ---- IMFTransform ----
  HRESULT GetAttributes(Ref<IMFAttributes>* attributes) override {
    if (!attributes) return E_POINTER;
    if (!desc_.attribute_store) return E_NOTIMPL;
    *attributes = attrs_;
    return S_OK;
  }

  HRESULT GetOutputStreamInfo(DWORD stream, MFT_OUTPUT_STREAM_INFO* info) override {
    if (HRESULT hr = check_unlocked(); FAILED(hr)) return hr;
    if (!info) return E_POINTER;
    if (stream != 0) return E_INVALIDARG;
    std::lock_guard lk(mu_);
    if (!out_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    info->dwFlags = MFT_OUTPUT_STREAM_WHOLE_SAMPLES | MFT_OUTPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER |
                    (provides_samples_ ? MFT_OUTPUT_STREAM_PROVIDES_SAMPLES : 0);
    // Without an override, the size is that of a raw NV12 picture but at least 65536 bytes:
    // 1920x1080 gives 3110400, while 160x120 would need 28800 and gets 65536.
    info->cbSize = cb_size_override_ ? *cb_size_override_
                                     : std::max<DWORD>(width_ * height_ * 3 / 2, 64 * 1024);
    info->cbAlignment = 0;
    return S_OK;
  }

  // Offers a single type. Once an output type is set, a copy of it is returned; before that, a
  // bare video/H.264 type for the caller to complete with size and rate.
  HRESULT GetOutputAvailableType(DWORD stream, DWORD index, Ref<IMFMediaType>* type) override {
    if (HRESULT hr = check_unlocked(); FAILED(hr)) return hr;
    if (!type) return E_POINTER;
    if (stream != 0) return E_INVALIDARG;
    if (index > 0) return MF_E_NO_MORE_TYPES;
    auto t = std::make_shared<MediaType>();
    std::lock_guard lk(mu_);
    if (out_type_) {
      out_type_->CopyAllItems(t.get());
    } else {
      t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
      t->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
    }
    *type = t;
    return S_OK;
  }

  // Validates the whole type before touching any state, so a refused type leaves the current one
  // in force. After a stream change, a successful call also ends the renegotiation.
  HRESULT SetOutputType(DWORD stream, const Ref<IMFMediaType>& type, DWORD flags) override {
    if (HRESULT hr = check_unlocked(); FAILED(hr)) return hr;
    if (stream != 0) return E_INVALIDARG;
    if (!type) return E_POINTER;
    GUID major{}, sub{};
    UINT32 w = 0, h = 0, fn = 0, fd = 0;
    if (FAILED(type->GetGUID(MF_MT_MAJOR_TYPE, &major)) || major != MFMediaType_Video) return MF_E_INVALIDMEDIATYPE;
    if (FAILED(type->GetGUID(MF_MT_SUBTYPE, &sub)) || sub != MFVideoFormat_H264) return MF_E_INVALIDMEDIATYPE;
    // NV12 shares its chroma between blocks of 2x2 pixels, so odd sizes are refused. The 8192
    // limit also keeps width * height * 3 within 32 bits: at most 201326592.
    if (FAILED(MFGetAttributeSize(type.get(), MF_MT_FRAME_SIZE, &w, &h)) || w == 0 || h == 0 || w % 2 || h % 2 ||
        w > 8192 || h > 8192)
      return MF_E_INVALIDMEDIATYPE;
    if (FAILED(MFGetAttributeSize(type.get(), MF_MT_FRAME_RATE, &fn, &fd)) || fn == 0 || fd == 0)
      return MF_E_INVALIDMEDIATYPE;
    UINT32 interlace = MFVideoInterlace_Progressive;
    if (SUCCEEDED(type->GetUINT32(MF_MT_INTERLACE_MODE, &interlace)) && interlace != MFVideoInterlace_Progressive)
      return MF_E_INVALIDMEDIATYPE;
    UINT32 profile = eAVEncH264VProfile_Base;
    // The result is ignored on purpose: a missing attribute leaves the default set on the line
    // before. The bitrate below works the same way.
    type->GetUINT32(MF_MT_MPEG2_PROFILE, &profile);
    UINT32 bitrate = 0;
    type->GetUINT32(MF_MT_AVG_BITRATE, &bitrate);
    // H.264 knows full and limited range only; Unknown counts as limited.
    UINT32 range = MFNominalRange_Unknown;
    if (SUCCEEDED(type->GetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, &range)) && range != MFNominalRange_Unknown &&
        range != MFNominalRange_0_255 && range != MFNominalRange_16_235)
      return MF_E_INVALIDMEDIATYPE;
    if (flags & MFT_SET_TYPE_TEST_ONLY) return S_OK;
    std::lock_guard lk(mu_);
    // An engine is opened for one picture size, so the size is fixed from then on; setting a type
    // with the same size is still allowed.
    if (engine_ && (w != width_ || h != height_)) return MF_E_INVALIDREQUEST;
    // Stores a private copy, so later changes to the caller's object do not reach the transform.
    auto copy = std::make_shared<MediaType>();
    type->CopyAllItems(copy.get());
    out_type_ = copy;
    width_ = w;
    height_ = h;
    fps_num_ = fn;
    fps_den_ = fd;
    baseline_ = profile == eAVEncH264VProfile_Base;
    // A type without a bitrate, or with 0, keeps the rate given by an earlier type.
    if (bitrate) type_bitrate_ = bitrate;
    if (in_type_) {
      UINT32 iw = 0, ih = 0;
      MFGetAttributeSize(in_type_.get(), MF_MT_FRAME_SIZE, &iw, &ih);
      // The input type has to match the output size. After a change it is dropped, and the caller
      // must set it again before streaming.
      if (iw != w || ih != h) in_type_.reset();
    }
    // ProcessOutput took back one output credit when it reported the stream change, but left the
    // unit in ready_. The credit is returned and the unit announced again here; otherwise an
    // asynchronous caller waiting for an event would not learn that it is there.
    if (type_change_pending_) {
      type_change_pending_ = false;
      if (desc_.async) {
        ++have_output_outstanding_;
        emit(METransformHaveOutput);
      }
    }
    return S_OK;
  }

  HRESULT SetInputType(DWORD stream, const Ref<IMFMediaType>& type, DWORD flags) override {
    if (HRESULT hr = check_unlocked(); FAILED(hr)) return hr;
    if (stream != 0) return E_INVALIDARG;
    if (!type) return E_POINTER;
    std::lock_guard lk(mu_);
    // The output type comes first because the input size is checked against it. The lock is taken
    // before validation for the same reason.
    if (!out_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    GUID major{}, sub{};
    UINT32 w = 0, h = 0, fn = 0, fd = 0;
    if (FAILED(type->GetGUID(MF_MT_MAJOR_TYPE, &major)) || major != MFMediaType_Video) return MF_E_INVALIDMEDIATYPE;
    if (FAILED(type->GetGUID(MF_MT_SUBTYPE, &sub)) || sub != MFVideoFormat_NV12) return MF_E_INVALIDMEDIATYPE;
    if (FAILED(MFGetAttributeSize(type.get(), MF_MT_FRAME_SIZE, &w, &h)) || w != width_ || h != height_)
      return MF_E_INVALIDMEDIATYPE;
    // A non-zero rate is required, but it is not compared with the output type's rate, and that
    // one is what the engine gets.
    if (FAILED(MFGetAttributeSize(type.get(), MF_MT_FRAME_RATE, &fn, &fd)) || fn == 0 || fd == 0)
      return MF_E_INVALIDMEDIATYPE;
    if (flags & MFT_SET_TYPE_TEST_ONLY) return S_OK;
    auto copy = std::make_shared<MediaType>();
    type->CopyAllItems(copy.get());
    in_type_ = copy;
    return S_OK;
  }

  HRESULT GetOutputCurrentType(DWORD stream, Ref<IMFMediaType>* type) override {
    return current_type(stream, type, /*output=*/true);
  }
  HRESULT GetInputCurrentType(DWORD stream, Ref<IMFMediaType>* type) override {
    return current_type(stream, type, /*output=*/false);
  }

  HRESULT ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) override {
    if (HRESULT hr = check_unlocked(); FAILED(hr)) return hr;
    std::lock_guard lk(mu_);
    switch (message) {
      case MFT_MESSAGE_SET_D3D_MANAGER: {
        if (!desc_.accepts_d3d_manager) return E_NOTIMPL;
        if (param == 0) {
          d3d_manager_.reset();
          return S_OK;
        }
        // The message parameter carries the manager's address as an integer; 0 was handled above
        // as a request to drop the manager. A manager that has not yet received a device through
        // ResetDevice is refused.
        auto manager = ref_from_pointer<IMFDXGIDeviceManager>(param);
        if (!manager || !manager->device()) return MF_E_UNSUPPORTED_D3D_TYPE;
        d3d_manager_ = std::move(manager);
        return S_OK;
      }
      case MFT_MESSAGE_NOTIFY_BEGIN_STREAMING:
        return open_engine_locked();
      case MFT_MESSAGE_NOTIFY_START_OF_STREAM:
        // Opens the engine here too, so a caller may leave out the begin-streaming message.
        if (HRESULT hr = open_engine_locked(); FAILED(hr)) return hr;
        // started_ lets the first batch of requests go out once. With initial_need_input of 2, two
        // NeedInput events are sent and two pictures are accepted before the worker has to ask for
        // more.
        if (desc_.async && !started_) {
          for (unsigned i = 0; i < desc_.initial_need_input; ++i) request_input_locked();
        }
        started_ = true;
        return S_OK;
      case MFT_MESSAGE_NOTIFY_END_OF_STREAM:
      case MFT_MESSAGE_NOTIFY_END_STREAMING:
        return S_OK;
      case MFT_MESSAGE_COMMAND_FLUSH:
        inputs_.clear();
        held_.clear();
        ready_.clear();
        // The credits stood for units in ready_, so they are cleared together with it; a
        // ProcessOutput for an event sent earlier then gets E_UNEXPECTED.
        have_output_outstanding_ = 0;
        return S_OK;
      case MFT_MESSAGE_COMMAND_DRAIN:
        if (desc_.async) emit(METransformDrainComplete);
        return S_OK;
    }
    return E_INVALIDARG;
  }

  HRESULT ProcessInput(DWORD stream, const Ref<IMFSample>& sample, DWORD) override {
    if (HRESULT hr = check_unlocked(); FAILED(hr)) return hr;
    if (stream != 0) return E_INVALIDARG;
    if (!sample) return E_POINTER;
    std::unique_lock lk(mu_);
    if (!in_type_ || !out_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    if (desc_.async) {
      // Each picture uses up one NeedInput event. Input without an outstanding request is refused.
      if (need_input_outstanding_ == 0) return MF_E_NOTACCEPTING;
    } else if (!ready_.empty()) {
      // A synchronous transform takes no new picture until the finished output has been fetched.
      return MF_E_NOTACCEPTING;
    }
    // Opens the engine if no message has done so. This comes before anything is queued, so the
    // worker can rely on engine_ being set.
    if (HRESULT hr = open_engine_locked(); FAILED(hr)) return hr;
    Input in;
    if (HRESULT hr = read_picture(sample, &in); FAILED(hr)) return hr;
    // A key-frame request applies to one picture. It is cleared only after the picture was read,
    // so a rejected sample does not use it up.
    in.force_key = std::exchange(force_key_, false);
    if (desc_.async) {
      --need_input_outstanding_;
      ++inputs_received_;
      inputs_.push_back(std::move(in));
      cv_.notify_all();
      return S_OK;
    }
    // The synchronous path encodes with mu_ held, so other calls that need the lock wait until the
    // picture is done.
    auto packets = engine_->encode(in.nv12.data(), in.force_key);
    if (!packets) {
      kLog.warn("emulated transform: encode failed", {{"error", packets.error()}});
      return E_FAIL;
    }
    take_packets_locked(std::move(*packets), in);
    return S_OK;
  }

  // Hands over one access unit, either in the caller's sample or, if provides_samples_ is set, in
  // a new one. A planned stream change is reported in place of the unit it precedes.
  HRESULT ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers, DWORD* status) override {
    (void)flags;
    if (HRESULT hr = check_unlocked(); FAILED(hr)) return hr;
    if (count != 1 || !buffers || !status) return E_INVALIDARG;
    *status = 0;
    std::lock_guard lk(mu_);
    // The credit is checked before ready_ because a stalled transform can hold units that were not
    // announced; those are not handed out.
    if (desc_.async && have_output_outstanding_ == 0) return E_UNEXPECTED;
    if (ready_.empty()) return desc_.async ? E_UNEXPECTED : MF_E_TRANSFORM_NEED_MORE_INPUT;
    // The position counts from 1. With stream_change_at_output of 3, the call that would return
    // the third unit reports the change while outputs_handed_ is 2. That count does not move here,
    // so without stream_change_done_ the change would be reported again and again.
    if (desc_.stream_change_at_output != 0 && !stream_change_done_ &&
        outputs_handed_ + 1 == desc_.stream_change_at_output) {
      stream_change_done_ = true;
      type_change_pending_ = true;
      // From here on GetOutputStreamInfo reports the new buffer size and sample ownership, so the
      // caller has to ask again before its next ProcessOutput.
      cb_size_override_ = desc_.stream_change_cb_size;
      provides_samples_ = desc_.stream_change_provides_samples;
      if (desc_.async) --have_output_outstanding_;
      buffers[0].dwStatus = 0;
      return MF_E_TRANSFORM_STREAM_CHANGE;
    }
    // The waiting unit is withheld until SetOutputType has accepted a type.
    if (type_change_pending_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    Output out = std::move(ready_.front());
    ready_.pop_front();
    if (desc_.async) --have_output_outstanding_;
    ++outputs_handed_;

    Ref<IMFSample> sample = buffers[0].pSample;
    Ref<IMFMediaBuffer> buffer;
    if (!sample) {
      if (!provides_samples_) return E_INVALIDARG;
      MFCreateSample(&sample);
      MFCreateMemoryBuffer(static_cast<DWORD>(out.data.size()), &buffer);
      sample->AddBuffer(buffer);
    } else if (HRESULT hr = sample->GetBufferByIndex(0, &buffer); FAILED(hr)) {
      return hr;
    }
    std::uint8_t* dst = nullptr;
    DWORD max = 0;
    if (HRESULT hr = buffer->Lock(&dst, &max, nullptr); FAILED(hr)) return hr;
    if (max < out.data.size()) {
      // The access unit is lost: a real encoder gives no way to fetch it again either.
      buffer->Unlock();
      return MF_E_BUFFERTOOSMALL;
    }
    std::memcpy(dst, out.data.data(), out.data.size());
    buffer->Unlock();
    // The copy alone does not change the buffer's length; a buffer just created above would still
    // report 0.
    buffer->SetCurrentLength(static_cast<DWORD>(out.data.size()));
    if (out.time) sample->SetSampleTime(*out.time);
    if (out.duration) sample->SetSampleDuration(*out.duration);
    // Marks whether decoding can start at this unit. It is written as 0 as well, so a reused
    // sample does not keep an old mark.
    sample->SetUINT32(MFSampleExtension_CleanPoint, out.key ? 1 : 0);
    buffers[0].pSample = sample;
    return S_OK;
  }

  // ---- ICodecAPI ----
  HRESULT IsSupported(const GUID& api) override {
    return known_property(api) ? S_OK : E_NOTIMPL;
  }

  HRESULT GetValue(const GUID& api, VARIANT* value) override {
    if (!value) return E_POINTER;
    std::lock_guard lk(mu_);
    if (api == CODECAPI_AVLowLatencyMode) {
      *value = VARIANT{VT_BOOL, low_latency_ ? VARIANT_TRUE : VARIANT_FALSE};
    } else if (api == CODECAPI_AVEncCommonRateControlMode) {
      *value = VARIANT{VT_UI4, 0, rate_control_};
    } else if (api == CODECAPI_AVEncCommonMeanBitRate) {
      *value = VARIANT{VT_UI4, 0, mean_bitrate_};
    } else if (api == CODECAPI_AVEncVideoForceKeyFrame) {
      *value = VARIANT{VT_UI4, 0, force_key_ ? 1u : 0u};
    } else {
      return E_NOTIMPL;
    }
    return S_OK;
  }

  // Values are checked for both type and range before they are stored. A property named by
  // failing_codec_property is refused here, though GetValue can still read it.
  HRESULT SetValue(const GUID& api, const VARIANT* value) override {
    if (!value) return E_POINTER;
    if (desc_.failing_codec_property && *desc_.failing_codec_property == api) return E_INVALIDARG;
    std::lock_guard lk(mu_);
    if (api == CODECAPI_AVLowLatencyMode) {
      if (value->vt != VT_BOOL) return E_INVALIDARG;
      // The engine always encodes without frame delay; the mode is only recorded.
      low_latency_ = value->boolVal != VARIANT_FALSE;
    } else if (api == CODECAPI_AVEncCommonRateControlMode) {
      // The mode is read when the engine is opened, so it has to be set before streaming starts to
      // have an effect. Modes numbered above UnconstrainedVBR are refused.
      if (value->vt != VT_UI4 || value->ulVal > eAVEncCommonRateControlMode_UnconstrainedVBR) return E_INVALIDARG;
      rate_control_ = value->ulVal;
    } else if (api == CODECAPI_AVEncCommonMeanBitRate) {
      if (value->vt != VT_UI4 || value->ulVal == 0) return E_INVALIDARG;
      mean_bitrate_ = value->ulVal;
      // Unlike the rate-control mode, a new bitrate also reaches an engine that is already open.
      if (engine_) engine_->set_bitrate(mean_bitrate_);
    } else if (api == CODECAPI_AVEncVideoForceKeyFrame) {
      if (value->vt != VT_UI4) return E_INVALIDARG;
      force_key_ = value->ulVal != 0;
    } else {
      return E_NOTIMPL;
    }
    return S_OK;
  }

  // ---- IMFMediaEventGenerator ----
  HRESULT GetEvent(DWORD flags, Ref<IMFMediaEvent>* event) override { return events_.GetEvent(flags, event); }
  // Neither this nor the other two event methods takes mu_ or checks the unlock attribute. Events
  // are emitted with mu_ held, so a callback can subscribe again from inside Invoke without
  // deadlocking.
  HRESULT BeginGetEvent(const Ref<IMFAsyncCallback>& callback, const Ref<IUnknown>& state) override {
    return events_.BeginGetEvent(callback, state);
  }
  HRESULT EndGetEvent(const Ref<IMFAsyncResult>& result, Ref<IMFMediaEvent>* event) override {
    return events_.EndGetEvent(result, event);
  }

 protected:
  // Reports interfaces the class implements but the description switches off as absent: ICodecAPI
  // depends on codec_api, and the event generator exists for asynchronous transforms only.
  bool exposes(const std::type_info& iface) const override {
    if (iface == typeid(ICodecAPI)) return desc_.codec_api;
    if (iface == typeid(IMFMediaEventGenerator)) return desc_.async;
    return true;
  }

 private:
  static bool known_property(const GUID& api) {
    return api == CODECAPI_AVLowLatencyMode || api == CODECAPI_AVEncCommonRateControlMode ||
           api == CODECAPI_AVEncCommonMeanBitRate || api == CODECAPI_AVEncVideoForceKeyFrame;
  }

  // An asynchronous transform refuses work until the caller has set MF_TRANSFORM_ASYNC_UNLOCK to a
  // non-zero value, which shows that it knows the event-driven protocol. Synchronous ones pass
  // straight away.
  HRESULT check_unlocked() {
    if (!desc_.async) return S_OK;
    UINT32 unlocked = 0;
    if (FAILED(attrs_->GetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, &unlocked)) || unlocked == 0)
      return MF_E_TRANSFORM_ASYNC_LOCKED;
    return S_OK;
  }

  HRESULT current_type(DWORD stream, Ref<IMFMediaType>* type, bool output) {
    if (HRESULT hr = check_unlocked(); FAILED(hr)) return hr;
    if (!type) return E_POINTER;
    if (stream != 0) return E_INVALIDARG;
    std::lock_guard lk(mu_);
    const auto& t = output ? out_type_ : in_type_;
    if (!t) return MF_E_TRANSFORM_TYPE_NOT_SET;
    // Returns a copy, so the caller cannot alter the type in use by editing the result.
    auto copy = std::make_shared<MediaType>();
    t->CopyAllItems(copy.get());
    *type = copy;
    return S_OK;
  }

  // Requires mu_ to be held. Repeated calls are harmless: once an engine is open it is kept with
  // its configuration, and a failed attempt leaves engine_ empty so that a later call tries again.
  HRESULT open_engine_locked() {
    if (engine_) return S_OK;
    if (!in_type_ || !out_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    H264Engine::Config cfg;
    cfg.width = width_;
    cfg.height = height_;
    cfg.fps_num = fps_num_;
    cfg.fps_den = fps_den_;
    // A bitrate set through ICodecAPI wins over the type's, and 2000000 is the fallback. A type
    // with 4000000 and no codec property therefore opens at 4000000.
    cfg.bitrate_bps = mean_bitrate_ ? mean_bitrate_ : (type_bitrate_ ? type_bitrate_ : 2'000'000);
    cfg.cbr = rate_control_ == eAVEncCommonRateControlMode_CBR;
    cfg.baseline = baseline_;
    // The stream states the colours the types give, the output type's first.
    auto colour = [this](const GUID& key) {
      UINT32 v = 0;
      // An attribute present in the output type wins even if its value is 0; the input type is
      // asked only when the output type lacks the key.
      if (SUCCEEDED(out_type_->GetUINT32(key, &v)) || SUCCEEDED(in_type_->GetUINT32(key, &v))) return v;
      return UINT32{0};
    };
    cfg.colour_primaries = h264_primaries(colour(MF_MT_VIDEO_PRIMARIES));
    cfg.transfer = h264_transfer(colour(MF_MT_TRANSFER_FUNCTION));
    cfg.matrix = h264_matrix(colour(MF_MT_YUV_MATRIX));
    cfg.full_range = colour(MF_MT_VIDEO_NOMINAL_RANGE) == MFNominalRange_0_255;
    auto engine = H264Engine::open(cfg);
    if (!engine) {
      kLog.warn("emulated transform: engine unavailable", {{"error", engine.error()}});
      return E_FAIL;
    }
    engine_ = std::move(*engine);
    return S_OK;
  }

  // Copies one picture and its timing out of the sample. A sample made of several buffers is
  // merged in place on the way.
  HRESULT read_picture(const Ref<IMFSample>& sample, Input* in) {
    Ref<IMFMediaBuffer> buf;
    if (HRESULT hr = sample->ConvertToContiguousBuffer(&buf); FAILED(hr)) return hr;
    std::uint8_t* src = nullptr;
    DWORD len = 0;
    if (HRESULT hr = buf->Lock(&src, nullptr, &len); FAILED(hr)) return hr;
    // For 1920x1080 this is 3110400 bytes: a full luma plane plus half as much chroma. A shorter
    // buffer is refused and surplus bytes are ignored, so the rows have to be packed without
    // padding.
    const std::size_t need = std::size_t{width_} * height_ * 3 / 2;
    if (len < need) {
      buf->Unlock();
      return E_INVALIDARG;
    }
    in->nv12.assign(src, src + need);
    buf->Unlock();
    LONGLONG t = 0, d = 0;
    // A sample without a time or duration leaves the field empty, and ProcessOutput then does not
    // set it on the output.
    if (SUCCEEDED(sample->GetSampleTime(&t))) in->time = t;
    if (SUCCEEDED(sample->GetSampleDuration(&d))) in->duration = d;
    return S_OK;
  }

  // New packets of one input go behind the held-back ones; whatever passed the delay becomes
  // ready (and, for an asynchronous transform, is announced).
  void take_packets_locked(std::vector<H264Engine::Packet> packets, const Input& in) {
    if (packets.empty()) return;
    Output out;
    // The packets of one picture are joined into one unit, which is a key unit if at least one of
    // them is.
    for (auto& p : packets) {
      out.data.insert(out.data.end(), p.data.begin(), p.data.end());
      out.key = out.key || p.key;
    }
    out.time = in.time;
    out.duration = in.duration;
    held_.push_back(std::move(out));
    // With output_delay of 2 the first two units stay held, and the third one's arrival releases
    // the first. With 0 a unit passes straight through.
    while (held_.size() > desc_.output_delay) {
      ready_.push_back(std::move(held_.front()));
      held_.pop_front();
      // Once stalled, units still reach ready_ but are neither counted nor announced.
      if (desc_.async && !stalled_locked()) {
        ++have_output_outstanding_;
        emit(METransformHaveOutput);
      }
    }
  }

  // Counts accepted inputs: with stall_after_inputs of 3, accepting the third picture stops output
  // announcements and input requests from then on, even for earlier pictures still being encoded.
  bool stalled_locked() const { return desc_.stall_after_inputs && inputs_received_ >= *desc_.stall_after_inputs; }

  void request_input_locked() {
    if (stalled_locked()) return;
    // The limit covers requests over the transform's whole life, including those sent at the start
    // of the stream.
    if (desc_.need_input_limit && need_input_sent_ >= *desc_.need_input_limit) return;
    if (desc_.marker_events) emit(METransformMarker);
    ++need_input_sent_;
    // The credit is added before the event goes out, so a ProcessInput that answers the event
    // finds it.
    ++need_input_outstanding_;
    emit(METransformNeedInput);
  }

  void emit(MediaEventType type) { events_.queue(type); }

  // The worker's loop. It holds mu_ except while waiting and while encoding.
  void work() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !inputs_.empty(); });
      // Stopping takes priority over queued pictures, which are dropped.
      if (stop_) return;
      if (stalled_locked()) {
        // A stalled transform swallows its inputs without encoding them and asks for no more.
        inputs_.clear();
        continue;
      }
      Input in = std::move(inputs_.front());
      inputs_.pop_front();
      // Non-null, since ProcessInput opens the engine before queueing. An open engine is not
      // replaced while the transform lives, so the pointer stays valid without the lock.
      H264Engine* engine = engine_.get();
      // Encoding is the slow part; with the lock released, callers can fetch output or change
      // settings in the meantime.
      lk.unlock();
      auto packets = engine->encode(in.nv12.data(), in.force_key);
      lk.lock();
      // Delays only the first result. The wait gives up mu_ and ends early when stop_ is set, so
      // destruction does not have to sit out the delay.
      if (worked_++ == 0 && desc_.first_output_delay.count() > 0)
        cv_.wait_for(lk, desc_.first_output_delay, [&] { return stop_; });
      if (stop_) return;
      // A picture that fails to encode is logged and yields no output, but the next input is still
      // requested, so the stream goes on.
      if (!packets)
        kLog.warn("emulated transform: encode failed", {{"error", packets.error()}});
      else
        take_packets_locked(std::move(*packets), in);
      // One picture at a time, as an encoder with a single input slot: the output is announced
      // the moment it exists, and only then is the next input asked for. A caller waiting for
      // either gets this picture's access unit at once, not with its next call.
      request_input_locked();
    }
  }

  const TransformDescription desc_;
  Ref<MediaType> attrs_;
  // Has a lock of its own, which is taken while mu_ is held but not the other way round.
  EventQueue events_;

  // Guards the mutable state below. desc_ is const and is read without it.
  std::mutex mu_;
  std::condition_variable cv_;
  Ref<IMFMediaType> out_type_;
  Ref<IMFMediaType> in_type_;
  UINT32 width_ = 0, height_ = 0, fps_num_ = 0, fps_den_ = 1;
  UINT32 type_bitrate_ = 0;
  bool baseline_ = true;
  bool low_latency_ = false;
  UINT32 rate_control_ = eAVEncCommonRateControlMode_UnconstrainedVBR;
  UINT32 mean_bitrate_ = 0;
  bool force_key_ = false;
  Ref<IMFDXGIDeviceManager> d3d_manager_;
  std::unique_ptr<H264Engine> engine_;
  std::optional<DWORD> cb_size_override_;
  bool provides_samples_ = false;

  // Units kept back by output_delay; they cannot be fetched yet.
  std::deque<Output> held_;
  std::deque<Output> ready_;
  unsigned outputs_handed_ = 0;
  bool stream_change_done_ = false;
  bool type_change_pending_ = false;

  bool started_ = false;
  std::deque<Input> inputs_;
  // NeedInput events not yet answered by a ProcessInput, whereas need_input_sent_ only grows and
  // serves the limit.
  unsigned need_input_outstanding_ = 0;
  unsigned need_input_sent_ = 0;
  unsigned inputs_received_ = 0;
  unsigned worked_ = 0;  // inputs the worker has encoded
  // HaveOutput events not yet answered by a ProcessOutput; units that became ready during a stall
  // are not included.
  unsigned have_output_outstanding_ = 0;
  bool stop_ = false;
  std::thread worker_;
};

// Describes a transform through attributes before one exists and creates it on demand. The
// attributes are filled in from the description, so a caller can choose by name or hardware URL
// without activating anything.
class Activate final : public AttributeStore, public IMFActivate {
 public:
  explicit Activate(TransformDescription desc) : desc_(std::move(desc)) {
    if (desc_.friendly_name) SetString(MFT_FRIENDLY_NAME_Attribute, *desc_.friendly_name);
    if (!desc_.hardware_url.empty()) SetString(MFT_ENUM_HARDWARE_URL_Attribute, desc_.hardware_url);
    if (desc_.async) SetUINT32(MF_TRANSFORM_ASYNC, 1);
  }

  HRESULT GetString(const GUID& key, char16_t* buf, UINT32 cch, UINT32* length) override {
    // Simulates an unreadable name. GetStringLength is not overridden, so it still succeeds and
    // only the read itself fails.
    if (key == MFT_FRIENDLY_NAME_Attribute && desc_.friendly_name_read_fails) return E_FAIL;
    return AttributeStore::GetString(key, buf, cch, length);
  }

  HRESULT ActivateObject(Ref<IMFTransform>* object) override {
    if (!object) return E_POINTER;
    if (FAILED(desc_.activate_result)) return desc_.activate_result;
    std::lock_guard lk(mu_);
    // The transform is created once and shared: repeated calls return the same object until
    // ShutdownObject drops it, after which the next call builds a new one.
    if (!object_) {
      if (HRESULT hr = create_transform(desc_, &object_); FAILED(hr)) return hr;
    }
    *object = object_;
    return S_OK;
  }
  HRESULT ShutdownObject() override {
    std::lock_guard lk(mu_);
    // Releases only this object's reference; a transform the caller still holds lives on and keeps
    // working.
    object_.reset();
    return S_OK;
  }
  HRESULT DetachObject() override { return ShutdownObject(); }

 private:
  TransformDescription desc_;
  std::mutex mu_;
  Ref<IMFTransform> object_;
};

std::mutex g_list_mu;
// An engaged but empty list means that no transforms are offered, which differs from nullopt,
// where the environment or the defaults decide.
std::optional<std::vector<TransformDescription>> g_override;

}  // namespace

HRESULT create_transform(const TransformDescription& desc, Ref<IMFTransform>* out) {
  if (!out) return E_POINTER;
  *out = std::make_shared<X264Transform>(desc);
  return S_OK;
}

TransformDescription hardware_transform() {
  TransformDescription d;
  d.friendly_name = u"x264 H.264 Encoder MFT (async, hardware emulation)";
  // A non-empty URL is what makes MFTEnumEx treat a description as hardware.
  d.hardware_url = u"VEN_VORLAN&DEV_X264ASYNC";
  d.async = true;
  d.provides_samples = true;
  return d;
}

TransformDescription software_transform() {
  TransformDescription d;
  d.friendly_name = u"x264 H.264 Encoder MFT";
  return d;
}

// Reads a comma-separated list, keeping order and duplicates. Empty words are skipped, so
// "hw,,sync" gives two entries. Words must match exactly: "hw, sync" is rejected as a whole
// because of the space.
std::optional<std::vector<TransformDescription>> parse_transform_list(std::string_view value) {
  std::vector<TransformDescription> out;
  while (!value.empty()) {
    auto comma = value.find(',');
    auto word = value.substr(0, comma);
    // At the last word find() returns npos, and npos + 1 wraps to 0; substr would then return the
    // same text again and the loop would not end.
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    if (word == "hw") out.push_back(hardware_transform());
    else if (word == "sync") out.push_back(software_transform());
    else if (!word.empty()) return std::nullopt;
  }
  return out;
}

// An active ScopedTransforms list comes first, then the environment variable, then the default
// pair. The override is copied under the lock, so callers can change the result freely.
std::vector<TransformDescription> system_transforms() {
  {
    std::lock_guard lk(g_list_mu);
    if (g_override) return *g_override;
  }
  const char* env = std::getenv("VORLAN_MF_TRANSFORMS");
  if (!env) return {hardware_transform(), software_transform()};
  auto list = parse_transform_list(env);
  if (!list) {
    kLog.warn("VORLAN_MF_TRANSFORMS not understood; offering the default transforms", {{"value", env}});
    return {hardware_transform(), software_transform()};
  }
  return *list;
}

// Installs a list for the lifetime of this object and remembers the previous one. Nested instances
// have to be destroyed in reverse order, or an outdated list is put back.
ScopedTransforms::ScopedTransforms(std::vector<TransformDescription> list) {
  std::lock_guard lk(g_list_mu);
  previous_ = std::exchange(g_override, std::move(list));
}

ScopedTransforms::~ScopedTransforms() {
  std::lock_guard lk(g_list_mu);
  g_override = std::move(previous_);
}

EmulationStats emulation_stats() {
  return EmulationStats{g_transforms_alive.load(), g_workers_alive.load(), startup_count()};
}

HRESULT MFTEnumEx(const GUID& category, UINT32 flags, const MFT_REGISTER_TYPE_INFO* input_type,
                  const MFT_REGISTER_TYPE_INFO* output_type, std::vector<Ref<IMFActivate>>* activates) {
  if (!activates) return E_POINTER;
  // A category or type that does not match is not an error: the call succeeds with an empty list.
  activates->clear();
  if (category != MFT_CATEGORY_VIDEO_ENCODER) return S_OK;
  if (input_type && (input_type->guidMajorType != MFMediaType_Video || input_type->guidSubtype != MFVideoFormat_NV12))
    return S_OK;
  if (output_type &&
      (output_type->guidMajorType != MFMediaType_Video || output_type->guidSubtype != MFVideoFormat_H264))
    return S_OK;
  // With none of the three kinds requested, synchronous transforms are listed.
  if ((flags & (MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_ASYNCMFT | MFT_ENUM_FLAG_HARDWARE)) == 0)
    flags |= MFT_ENUM_FLAG_SYNCMFT;
  std::vector<TransformDescription> hardware, other;
  for (auto& d : system_transforms()) {
    // Hardware transforms are selected by the hardware flag alone; an asynchronous one is not
    // listed for MFT_ENUM_FLAG_ASYNCMFT by itself.
    const bool hw = !d.hardware_url.empty();
    const bool listed = hw ? (flags & MFT_ENUM_FLAG_HARDWARE) != 0
                           : (d.async ? (flags & MFT_ENUM_FLAG_ASYNCMFT) != 0 : (flags & MFT_ENUM_FLAG_SYNCMFT) != 0);
    if (!listed) continue;
    ((hw && (flags & MFT_ENUM_FLAG_SORTANDFILTER)) ? hardware : other).push_back(std::move(d));
  }
  // With MFT_ENUM_FLAG_SORTANDFILTER, hardware entries come first. A configured order of sync, hw
  // is then listed as hw, sync; without the flag everything is in other and the configured order
  // stays.
  for (auto& d : hardware) activates->push_back(std::make_shared<Activate>(std::move(d)));
  for (auto& d : other) activates->push_back(std::make_shared<Activate>(std::move(d)));
  return S_OK;
}

}  // namespace vorlan::platform::mf
