/*
 * Encodes captured BGRA frames to H.264 through one Media Foundation transform, either synchronous
 * or asynchronous. Construction picks and activates the first listed encoder, optionally attaches
 * Direct3D, and configures it; the first encode call then starts streaming. A synchronous
 * transform is fed and drained within the call. An asynchronous one is driven by events: each
 * request for input adds a token that one ProcessInput spends, and each announced output is
 * collected into a queue from which a call takes at most one unit. The presence of async_ selects
 * the path, and process_output serves both.
 */
#include "app/mf_encoder/encoder.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "app/mf_encoder/nv12.h"
#include "app/mf_encoder/transform.h"
#include "platform/log/log.h"

namespace vorlan {
namespace {

using namespace platform::mf;
namespace log = platform::log;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;

inline constexpr log::Target kLog{"vorlan_app_lib::mf_encoder::encoder"};
// Waiting pumps encode_async allows while it has no input token. With the default 250 ms limit,
// eight silent ones add up to 2 seconds before the call fails.
inline constexpr int kWaitRounds = 8;
// Input times kept for the units still inside an asynchronous transform; a transform that
// swallows inputs without output cannot make the list grow past this.
inline constexpr std::size_t kMaxInputsInside = 32;
// The output vector is reserved up to the transform's sample size, but never more than this:
// a transform announcing a huge size must not make every frame claim that much memory.
inline constexpr std::size_t kMaxReserve = 16u << 20;

// The match is exact and case-sensitive: "1" or "true" turns Direct3D on, while an unset variable,
// "TRUE" or "yes" leaves it off.
bool d3d_requested() {
  const char* v = std::getenv("VORLAN_MF_D3D");
  return v && (std::strcmp(v, "1") == 0 || std::strcmp(v, "true") == 0);
}

}  // namespace

// Receives the event an outstanding BeginGetEvent asked for, on the transform's thread.
struct MfEncoder::EventWaiter final : IMFAsyncCallback {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. One slot is enough because next_event keeps at most one request outstanding.
  Ref<IMFAsyncResult> result;

  HRESULT Invoke(const Ref<IMFAsyncResult>& r) override {
    std::lock_guard lk(mu);
    result = r;
    cv.notify_all();
    return S_OK;
  }
  // The completed request, waiting until `deadline` at most (none: not yet).
  Ref<IMFAsyncResult> take(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mu);
    // The predicate is tested before sleeping, so a completion that arrived earlier is returned at
    // once, and a deadline of now turns this into a poll.
    cv.wait_until(lk, deadline, [&] { return result != nullptr; });
    // Emptying the slot keeps the same completion from being taken twice and readies it for the
    // next request.
    return std::exchange(result, nullptr);
  }
};

Result<std::unique_ptr<MfEncoder>> MfEncoder::create_hw(std::uint32_t width, std::uint32_t height,
                                                        std::uint32_t bitrate_bps, std::uint32_t fps) {
  return construct(width, height, bitrate_bps, fps, true);
}

Result<std::unique_ptr<MfEncoder>> MfEncoder::create(std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t bitrate_bps, std::uint32_t fps) {
  return construct(width, height, bitrate_bps, fps, false);
}

// Shared by both factories. Arguments are checked first, before any transform is touched; on a
// later failure the partly built encoder is destroyed on return, which releases the transform.
Result<std::unique_ptr<MfEncoder>> MfEncoder::construct(std::uint32_t width, std::uint32_t height,
                                                        std::uint32_t bitrate_bps, std::uint32_t fps,
                                                        bool require_async_hw) {
  if (width == 0 || height == 0) return fail("geçersiz boyut: {}x{}", width, height);
  // NV12 stores one chroma pair for each 2 x 2 block of pixels, so an odd width or height would
  // leave a block incomplete.
  if (width % 2 || height % 2) return fail("NV12 için boyut çift olmalı: {}x{}", width, height);
  if (bitrate_bps == 0) return fail("bitrate_bps > 0 olmalı");
  if (fps == 0) return fail("fps > 0 olmalı");

  // The hardware set also lists synchronous transforms, so the first candidate may turn out to be
  // one; that is rejected further down, once activation has told which kind it is.
  const std::uint32_t flags =
      require_async_hw
          ? (MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_ASYNCMFT | MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER)
          : (MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_SORTANDFILTER);
  auto candidates = enumerate_h264_encoders(flags);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  if (candidates->empty()) return fail("H.264 encoder MFT adayı yok");
  EncoderCandidate chosen = std::move(candidates->front());
  candidates->clear();  // the others are released here

  kLog.info("MF encoder seçildi, configure ediliyor",
            {{"encoder", chosen.name},
             {"is_hardware", chosen.is_hardware},
             {"require_async_hw", require_async_hw},
             {"width", width},
             {"height", height},
             {"bitrate_bps", bitrate_bps},
             {"fps", fps}});

  auto activated = activate_transform(chosen);
  chosen.activate.reset();  // released (not shut down) whatever follows
  if (!activated) return std::unexpected(std::move(activated.error()));

  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<MfEncoder> enc(new MfEncoder());
  enc->name_ = chosen.name;
  enc->transform_ = std::move(activated->transform);
  enc->width_ = width;
  enc->height_ = height;
  enc->bitrate_bps_ = bitrate_bps;
  enc->fps_ = fps;
  enc->is_hardware_ = chosen.is_hardware;
  const bool is_async = activated->is_async;

  if (require_async_hw && !is_async)
    return fail("new_hw() async HW MFT istedi ama seçilen MFT sync: {}. Sync path için new() kullan.", chosen.name);

  // Direct3D is an optional extra for asynchronous transforms. If the device cannot be made or the
  // transform refuses the manager, a warning is logged and encoding goes on with CPU memory. The
  // manager is offered before configure_transform, so it is already in place when the transform is
  // configured.
  if (is_async && d3d_requested()) {
    auto ctx = D3DContext::create();
    if (!ctx) {
      kLog.warn("D3D11 bağlanamadı, CPU-input path'te devam",
                {{"error", std::move(ctx.error()).context("D3DContext::new")}});
    } else if (HRESULT hr = enc->transform_->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, pointer_param(ctx->manager));
               FAILED(hr)) {
      kLog.warn("D3D11 bağlanamadı, CPU-input path'te devam",
                {{"error", hresult_error(hr).context("ProcessMessage(SET_D3D_MANAGER) başarısız")}});
    } else {
      kLog.info("T4.7a: D3D11 device manager bağlandı (VORLAN_MF_D3D=1)", {{"is_warp", ctx->is_warp}});
      // Stored only after the transform accepted the manager, so has_d3d() is true just when the
      // device is really attached; the member then keeps the device alive as long as the encoder.
      enc->d3d_ = std::move(*ctx);
    }
  }

  auto setup = configure_transform(enc->transform_, width, height, bitrate_bps, fps);
  if (!setup) return std::unexpected(std::move(setup.error()));
  enc->output_buf_size_ = setup->output_buf_size;

  // Only here is async_ filled in, and the rest of the class takes its presence to mean an
  // event-driven transform.
  if (is_async) {
    AsyncState st;
    // Events come from the transform object itself, through a second interface; without it no
    // input request could ever be seen.
    if (FAILED(QueryInterface(enc->transform_, &st.event_generator)) || !st.event_generator)
      return fail("async MFT IMFMediaEventGenerator expose etmiyor");
    st.provides_samples = setup->provides_samples;
    st.waiter = std::make_shared<EventWaiter>();
    enc->async_ = std::move(st);
  }
  return enc;
}

MfEncoder::~MfEncoder() {
  // The transform first, then the event generator and the Direct3D device; nothing is
  // flushed and the transform is not shut down.
  transform_.reset();
  name_.clear();
  async_.reset();
  d3d_.reset();
}

// Runs its messages once, on the first encode. The flag is set only after they all succeed, so
// after a failure the next call sends them again from the start.
Status MfEncoder::ensure_streaming() {
  if (streaming_started_) return {};
  if (HRESULT hr = transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0); FAILED(hr))
    return fail_hr("MFT BEGIN_STREAMING başarısız", hr);
  // An asynchronous transform asks for input only after START_OF_STREAM; without this message
  // encode_async would wait for a token that never comes.
  if (async_) {
    if (HRESULT hr = transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0); FAILED(hr))
      return fail_hr("MFT START_OF_STREAM başarısız", hr);
  }
  streaming_started_ = true;
  kLog.debug("MFT streaming başlatıldı", {{"is_async", async_.has_value()}});
  return {};
}

// An empty optional is not an error: the transform took the frame but has no access unit to give
// yet. The size checks precede ensure_streaming, so a mismatched frame never reaches the
// transform.
Result<std::optional<EncodedFrame>> MfEncoder::encode(const CapturedFrame& frame) {
  if (frame.width != width_ || frame.height != height_)
    return fail("frame boyutu encoder ile uyumsuz: {}x{} vs {}x{}", frame.width, frame.height, width_, height_);
  // Four bytes per pixel with no row padding, computed in size_t so the product is not cut to 32
  // bits. A 1920 x 1080 frame must hold exactly 8294400 bytes.
  const std::size_t expected = std::size_t{width_} * height_ * 4;
  if (frame.pixels.size() != expected)
    return fail("BGRA buffer beklenen uzunlukta değil: {} vs {}", frame.pixels.size(), expected);
  if (auto s = ensure_streaming(); !s) return std::unexpected(std::move(s.error()));
  return async_ ? encode_async(frame) : encode_sync(frame);
}

// Whatever both drains produce is appended to one buffer, so a call returns a single frame, marked
// as a keyframe if any piece of it was.
Result<std::optional<EncodedFrame>> MfEncoder::encode_sync(const CapturedFrame& frame) {
  auto sample = bgra_to_nv12(fps_, frame);
  if (!sample) return std::unexpected(std::move(sample.error()));
  std::vector<std::uint8_t> out;
  out.reserve(std::min<std::size_t>(output_buf_size_, kMaxReserve));
  bool keyframe = false;
  HRESULT hr = transform_->ProcessInput(0, *sample, 0);
  if (hr == MF_E_NOTACCEPTING) {
    // The transform still holds output (left behind by a stream change): collect it, then
    // the input fits.
    if (auto s = drain_sync(out, keyframe); !s) return std::unexpected(std::move(s.error()));
    hr = transform_->ProcessInput(0, *sample, 0);
  }
  if (FAILED(hr)) return fail_hr("ProcessInput (sync)", hr);
  if (auto s = drain_sync(out, keyframe); !s) return std::unexpected(std::move(s.error()));
  return finish_encode(std::move(out), keyframe, frame.timestamp_ms);
}

// Collects output until the transform wants input. process_output also answers NeedMoreInput after
// a stream change, so a drain can end with output still inside; the retry in encode_sync deals
// with that.
Status MfEncoder::drain_sync(std::vector<std::uint8_t>& out, bool& keyframe) {
  for (;;) {
    auto r = process_output(out, keyframe);
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r == OutputResult::NeedMoreInput) return {};
  }
}

Result<std::optional<EncodedFrame>> MfEncoder::encode_async(const CapturedFrame& frame) {
  AsyncState& st = *async_;
  // First take in what was queued since the last call, without blocking: tokens for this frame and
  // units that finished late.
  if (auto s = pump_events(false); !s) return std::unexpected(std::move(s.error()));
  // A waiting pump returns on a token, on a produced unit or at the time limit, so a round may
  // pass without a token and still have filled the ready queue.
  for (int round = 0; st.need_input_tokens == 0; ++round) {
    if (round == kWaitRounds) return fail("async MFT NeedInput token yok (pump 8 tur sonra); encoder hung?");
    if (auto s = pump_events(true); !s) return std::unexpected(std::move(s.error()));
  }
  // An access unit that came after its own call had stopped waiting (the transform took
  // longer than the wait bound) leaves now, and this frame is passed over. Feeding the frame
  // as well would leave its unit for the next call, and every later unit one call late.
  if (!st.ready.empty()) {
    kLog.debug("geciken access unit gönderiliyor, bu frame atlandı",
               {{"late_units", st.ready.size()}, {"skipped_timestamp_ms", frame.timestamp_ms}});
    return take_ready();
  }
  auto sample = bgra_to_nv12(fps_, frame);
  if (!sample) return std::unexpected(std::move(sample.error()));
  if (HRESULT hr = transform_->ProcessInput(0, *sample, 0); FAILED(hr)) return fail_hr("ProcessInput (async)", hr);
  // One token pays for one accepted input. It is spent after ProcessInput succeeded, so a refused
  // frame does not use it up.
  if (st.need_input_tokens > 0) --st.need_input_tokens;
  st.input_times.push_back(frame.timestamp_ms);
  if (st.input_times.size() > kMaxInputsInside) st.input_times.pop_front();
  // A transform that takes one picture at a time is busy with this one now: wait one round for
  // it to hand the access unit out (or to ask for the next input, when it holds output back).
  // Without the wait the picture would leave with the next call, a whole frame interval later.
  if (st.need_input_tokens == 0) {
    if (auto s = pump_events(true); !s) return std::unexpected(std::move(s.error()));
  }
  // The waiting pump stops at the first token or unit, so anything queued behind it is picked up
  // here. If tokens were left over, no wait took place and this is the only look for output after
  // the input.
  if (auto s = pump_events(false); !s) return std::unexpected(std::move(s.error()));
  // The capture time stays in input_times, ready for the later call that returns this picture.
  if (st.ready.empty()) return std::optional<EncodedFrame>{};
  return take_ready();
}

// The oldest access unit handed out, stamped with the time of the input it came from: units
// leave in the order their inputs went in.
std::optional<EncodedFrame> MfEncoder::take_ready() {
  // Callers must have checked that the ready queue is not empty, since front() is read without a
  // test.
  AsyncState& st = *async_;
  std::vector<std::uint8_t> out = std::move(st.ready.front().first);
  const bool keyframe = st.ready.front().second;
  st.ready.pop_front();
  // Stays 0 when no recorded input time is left to pair with the unit.
  std::uint64_t timestamp_ms = 0;
  if (!st.input_times.empty()) {
    timestamp_ms = st.input_times.front();
    st.input_times.pop_front();
  }
  return finish_encode(std::move(out), keyframe, timestamp_ms);
}

// The next event: without waiting, none when nothing is queued; waiting, none when the wait
// limit passed first. A wait that timed out leaves its request outstanding, and the event it
// brings later is taken by the next call.
Result<Ref<IMFMediaEvent>> MfEncoder::next_event(bool wait) {
  AsyncState& st = *async_;
  auto finish = [&](const Ref<IMFAsyncResult>& r) -> Result<Ref<IMFMediaEvent>> {
    // The request is over whether or not EndGetEvent succeeds; clearing the flag first lets the
    // next waiting call issue a new one even after an error.
    st.request_pending = false;
    Ref<IMFMediaEvent> ev;
    if (HRESULT hr = st.event_generator->EndGetEvent(r, &ev); FAILED(hr) || !ev)
      return fail_hr("IMFMediaEventGenerator::GetEvent", FAILED(hr) ? hr : E_POINTER);
    return ev;
  };
  if (!wait) {
    // While a BeginGetEvent is outstanding, the next event goes to its callback and GetEvent may
    // not be called, so the waiter is polled instead.
    if (st.request_pending) {
      auto r = st.waiter->take(std::chrono::steady_clock::now());
      if (!r) return Ref<IMFMediaEvent>{};
      return finish(r);
    }
    Ref<IMFMediaEvent> ev;
    HRESULT hr = st.event_generator->GetEvent(MF_EVENT_FLAG_NO_WAIT, &ev);
    if (hr == MF_E_NO_EVENTS_AVAILABLE) return Ref<IMFMediaEvent>{};
    if (FAILED(hr) || !ev) return fail_hr("IMFMediaEventGenerator::GetEvent", FAILED(hr) ? hr : E_POINTER);
    return ev;
  }
  const auto deadline = std::chrono::steady_clock::now() + event_wait_;
  // A request left over from a timed-out wait is reused, because a second BeginGetEvent may not be
  // issued while one is pending.
  if (!st.request_pending) {
    if (HRESULT hr = st.event_generator->BeginGetEvent(st.waiter, nullptr); FAILED(hr))
      return fail_hr("IMFMediaEventGenerator::GetEvent", hr);
    // The callback may already have run on another thread by now. Nothing is lost, as its result
    // stays in the waiter until take() fetches it.
    st.request_pending = true;
  }
  auto r = st.waiter->take(deadline);
  if (!r) return Ref<IMFMediaEvent>{};
  return finish(r);
}

// Without waiting, handles events until none is queued. Waiting, returns after the first token or
// produced unit, or when one wait times out; other events go round the loop again with a fresh
// time limit.
Status MfEncoder::pump_events(bool wait) {
  if (!async_) return {};
  AsyncState& st = *async_;
  for (;;) {
    auto ev = next_event(wait);
    if (!ev) return std::unexpected(std::move(ev.error()));
    if (!*ev) {
      if (wait)
        kLog.debug("async MFT event beklemesi süre sınırında bitti",
                   {{"wait_ms", static_cast<std::int64_t>(event_wait_.count())}});
      return {};
    }
    MediaEventType type = MEUnknown;
    if (HRESULT hr = (*ev)->GetType(&type); FAILED(hr)) return fail_hr("IMFMediaEvent::GetType", hr);
    if (type == METransformNeedInput) {
      // Stops at the maximum instead of wrapping to 0, which would read as having no token at all.
      if (st.need_input_tokens < std::numeric_limits<std::uint32_t>::max()) ++st.need_input_tokens;
      if (wait) return {};
    } else if (type == METransformHaveOutput) {
      std::vector<std::uint8_t> out;
      out.reserve(std::min<std::size_t>(output_buf_size_, kMaxReserve));
      bool keyframe = false;
      auto r = process_output(out, keyframe);
      if (!r) return std::unexpected(std::move(r.error()));
      // An output without bytes is not queued, so a unit found in ready is never empty.
      if (*r == OutputResult::Produced && !out.empty()) st.ready.emplace_back(std::move(out), keyframe);
      // A stream change yields no unit, so it does not end the wait; the loop goes on to the next
      // event.
      if (wait && *r == OutputResult::Produced) return {};
    } else {
      kLog.debug("async MFT: bilinmeyen event ignore edildi", {{"event_type", type}});
    }
  }
}

// Fetches one output and appends its bytes to `out`. NeedMoreInput means that nothing was
// appended, either because the transform is out of data or because it changed its output format.
// `keyframe` is only ever raised, so the caller must start it at false.
Result<MfEncoder::OutputResult> MfEncoder::process_output(std::vector<std::uint8_t>& out, bool& keyframe) {
  MFT_OUTPUT_DATA_BUFFER data{};
  data.dwStreamID = 0;
  // The caller brings the output sample unless an asynchronous transform announced that it
  // allocates its own, in which case pSample must go in as null.
  if (!(async_ && async_->provides_samples)) {
    Ref<IMFMediaBuffer> buffer;
    if (HRESULT hr = MFCreateMemoryBuffer(output_buf_size_, &buffer); FAILED(hr) || !buffer)
      return std::unexpected(hresult_error(FAILED(hr) ? hr : E_POINTER));
    if (HRESULT hr = MFCreateSample(&data.pSample); FAILED(hr) || !data.pSample)
      return std::unexpected(hresult_error(FAILED(hr) ? hr : E_POINTER));
    if (HRESULT hr = data.pSample->AddBuffer(buffer); FAILED(hr)) return fail_hr("output sample AddBuffer", hr);
  }
  DWORD status = 0;
  HRESULT hr = transform_->ProcessOutput(0, 1, &data, &status);
  // Events attached to the output belong to the caller, so they are released before the result
  // code is looked at.
  data.pEvents.reset();
  if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) return OutputResult::NeedMoreInput;
  // The transform produces nothing more until a new output type is set. The first type it offers
  // is accepted, then buffer size and sample ownership are read again, since both may differ under
  // the new type.
  if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
    Ref<IMFMediaType> type;
    if (HRESULT h = transform_->GetOutputAvailableType(0, 0, &type); FAILED(h) || !type)
      return fail_hr("GetOutputAvailableType(0, 0)", FAILED(h) ? h : E_POINTER);
    if (HRESULT h = transform_->SetOutputType(0, type, 0); FAILED(h)) return fail_hr("SetOutputType (renegotiate)", h);
    MFT_OUTPUT_STREAM_INFO info{};
    if (HRESULT h = transform_->GetOutputStreamInfo(0, &info); FAILED(h))
      return fail_hr("GetOutputStreamInfo (renegotiate)", h);
    // A reported size of 0 becomes 1, so the next MFCreateMemoryBuffer is not asked for an empty
    // buffer.
    const std::uint32_t new_size = info.cbSize == 0 ? 1 : info.cbSize;
    const bool provides = (info.dwFlags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES) != 0;
    kLog.info("MFT output type renegotiate edildi",
              {{"old", output_buf_size_}, {"new", new_size}, {"provides_samples", provides}});
    output_buf_size_ = new_size;
    if (async_) async_->provides_samples = provides;
    return OutputResult::NeedMoreInput;
  }
  if (FAILED(hr)) return fail_hr("ProcessOutput", hr);
  if (!data.pSample) return fail("ProcessOutput Ok ama pSample None");
  Ref<IMFMediaBuffer> contiguous;
  // A sample may consist of several buffers; joining them gives one pointer and length that cover
  // the whole access unit.
  if (HRESULT h = data.pSample->ConvertToContiguousBuffer(&contiguous); FAILED(h) || !contiguous)
    return std::unexpected(hresult_error(FAILED(h) ? h : E_POINTER));
  std::uint8_t* bytes = nullptr;
  DWORD length = 0;
  if (HRESULT h = contiguous->Lock(&bytes, nullptr, &length); FAILED(h)) return fail_hr("output buffer lock", h);
  // The pointer is valid only until Unlock, so the bytes are copied now. Inserting at the end
  // keeps pieces that drain_sync collected earlier.
  out.insert(out.end(), bytes, bytes + length);
  if (HRESULT h = contiguous->Unlock(); FAILED(h)) return fail_hr("output buffer unlock", h);
  UINT32 clean = 0;
  // A sample without the clean point attribute is treated as an ordinary picture.
  if (SUCCEEDED(data.pSample->GetUINT32(MFSampleExtension_CleanPoint, &clean)) && clean != 0) keyframe = true;
  return OutputResult::Produced;
}

std::optional<EncodedFrame> MfEncoder::finish_encode(std::vector<std::uint8_t> out, bool keyframe,
                                                     std::uint64_t timestamp_ms) {
  // Empty output leaves before the counter moves, so seq_ counts the frames really returned, not
  // the calls.
  if (out.empty()) return std::nullopt;
  ++seq_;
  kLog.debug("MF encode edildi",
             {{"seq", seq_}, {"bytes", out.size()}, {"is_keyframe", keyframe}, {"is_async", async_.has_value()}});
  return EncodedFrame{std::move(out), timestamp_ms, keyframe};
}

// Best effort: a transform without ICodecAPI, or one that refuses the value, only causes a
// warning, and encoding continues with its regular keyframes.
void MfEncoder::force_keyframe() {
  Ref<ICodecAPI> api;
  if (HRESULT hr = QueryInterface(transform_, &api); FAILED(hr) || !api) {
    kLog.warn("force_keyframe: ICodecAPI yok, no-op", {{"error", hresult_error(FAILED(hr) ? hr : E_NOINTERFACE)}});
    return;
  }
  // The codec property expects an unsigned 32-bit variant, and the value 1 asks for a keyframe at
  // the next picture.
  VARIANT v{VT_UI4, 0, 1};
  if (HRESULT hr = api->SetValue(CODECAPI_AVEncVideoForceKeyFrame, &v); FAILED(hr))
    kLog.warn("ForceKeyFrame SetValue başarısız", {{"error", hresult_error(hr)}});
}

}  // namespace vorlan
