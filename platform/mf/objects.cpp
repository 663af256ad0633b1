/*
 * Implements in-process versions of the Media Foundation building blocks that the transforms and
 * their callers exchange: keyed attributes, an event queue, buffers, samples, a device manager and
 * the functions that create them. Results travel as HRESULTs, and objects are handed out through
 * shared references. Attribute access goes through two templated helpers over one locked map, so a
 * value has to be read back with the type it was stored as. Events reach a consumer either from
 * the queue or through a single pending callback, which is run after the queue's lock is released.
 * Startup and device-token counters are process-wide, while the COM apartment model is kept per
 * thread.
 */
#include "platform/mf/objects.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "platform/mf/emulation.h"

namespace vorlan::platform::mf {

// ---- HRESULT and GUID texts ------------------------------------------------------------------

std::string_view hresult_name(HRESULT hr) {
  // Failure codes have the top bit set and are negative as a signed HRESULT, so the switch works
  // on the unsigned value to match the hexadecimal labels.
  switch (static_cast<std::uint32_t>(hr)) {
    case 0x00000000: return "S_OK";
    case 0x00000001: return "S_FALSE";
    case 0x80004001: return "E_NOTIMPL";
    case 0x80004002: return "E_NOINTERFACE";
    case 0x80004003: return "E_POINTER";
    case 0x80004005: return "E_FAIL";
    case 0x8000FFFF: return "E_UNEXPECTED";
    case 0x80070057: return "E_INVALIDARG";
    case 0x8007000E: return "E_OUTOFMEMORY";
    case 0x8007007A: return "E_NOT_SUFFICIENT_BUFFER";
    case 0x80010106: return "RPC_E_CHANGED_MODE";
    case 0x887A0004: return "DXGI_ERROR_UNSUPPORTED";
    case 0xC00D36B1: return "MF_E_BUFFERTOOSMALL";
    case 0xC00D36B2: return "MF_E_INVALIDREQUEST";
    case 0xC00D36B4: return "MF_E_INVALIDMEDIATYPE";
    case 0xC00D36B5: return "MF_E_NOTACCEPTING";
    case 0xC00D36B9: return "MF_E_NO_MORE_TYPES";
    case 0xC00D36BD: return "MF_E_INVALIDTYPE";
    case 0xC00D36E3: return "MF_E_BAD_STARTUP_VERSION";
    case 0xC00D36E6: return "MF_E_ATTRIBUTENOTFOUND";
    case 0xC00D3E80: return "MF_E_NO_EVENTS_AVAILABLE";
    case 0xC00D3E83: return "MF_E_MULTIPLE_SUBSCRIBERS";
    case 0xC00D3E85: return "MF_E_SHUTDOWN";
    case 0xC00D6D60: return "MF_E_TRANSFORM_TYPE_NOT_SET";
    case 0xC00D6D61: return "MF_E_TRANSFORM_STREAM_CHANGE";
    case 0xC00D6D72: return "MF_E_TRANSFORM_NEED_MORE_INPUT";
    case 0xC00D6D76: return "MF_E_UNSUPPORTED_D3D_TYPE";
    case 0xC00D6D77: return "MF_E_TRANSFORM_ASYNC_LOCKED";
    // An empty view means the code has no name here; hresult_text tests for it and falls back to
    // plain hexadecimal.
    default: return {};
  }
}

// A known code gives its name and value, such as "E_FAIL (0x80004005)"; a code missing from the
// table, such as 0x80070005, gives "HRESULT 0x80070005".
std::string hresult_text(HRESULT hr) {
  auto name = hresult_name(hr);
  if (name.empty()) return fmt::format("HRESULT 0x{:08X}", static_cast<std::uint32_t>(hr));
  return fmt::format("{} (0x{:08X})", name, static_cast<std::uint32_t>(hr));
}

Error hresult_error(HRESULT hr) { return Error(hresult_text(hr)); }

std::string guid_text(const GUID& g) {
  // Doubled braces are fmt escapes for literal ones, so the text comes out enclosed in a single
  // pair of braces with upper-case digits.
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", g.Data1,
                     g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                     g.Data4[6], g.Data4[7]);
}

// ---- attribute store -------------------------------------------------------------------------

template <class T>
HRESULT AttributeStore::get(const GUID& key, T* out) {
  // The getters share this path: a null out fails first, then a missing key, then a type mismatch.
  // There is no conversion, so a value stored with SetUINT32 and read with GetUINT64 gives
  // MF_E_INVALIDTYPE. On failure *out is left untouched, which lets callers preset a default and
  // ignore the result.
  if (!out) return E_POINTER;
  std::lock_guard lk(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return MF_E_ATTRIBUTENOTFOUND;
  const T* v = std::get_if<T>(&it->second);
  if (!v) return MF_E_INVALIDTYPE;
  *out = *v;
  return S_OK;
}

template <class T>
HRESULT AttributeStore::set(const GUID& key, T v) {
  std::lock_guard lk(mu_);
  // Replaces an earlier value under the same key even if it had another type, because the variant
  // takes on the new alternative.
  items_[key] = std::move(v);
  return S_OK;
}

HRESULT AttributeStore::GetUINT32(const GUID& key, UINT32* value) { return get(key, value); }
HRESULT AttributeStore::SetUINT32(const GUID& key, UINT32 value) { return set(key, value); }
HRESULT AttributeStore::GetUINT64(const GUID& key, UINT64* value) { return get(key, value); }
HRESULT AttributeStore::SetUINT64(const GUID& key, UINT64 value) { return set(key, value); }
HRESULT AttributeStore::GetGUID(const GUID& key, GUID* value) { return get(key, value); }
HRESULT AttributeStore::SetGUID(const GUID& key, const GUID& value) { return set(key, value); }
HRESULT AttributeStore::SetString(const GUID& key, const std::u16string& value) { return set(key, value); }

// The length is in UTF-16 units without the terminator, so a buffer for GetString needs one unit
// more than this reports.
HRESULT AttributeStore::GetStringLength(const GUID& key, UINT32* length) {
  if (!length) return E_POINTER;
  std::u16string s;
  if (HRESULT hr = get(key, &s); FAILED(hr)) return hr;
  *length = static_cast<UINT32>(s.size());
  return S_OK;
}

HRESULT AttributeStore::GetString(const GUID& key, char16_t* buf, UINT32 cch, UINT32* length) {
  if (!buf) return E_POINTER;
  std::u16string s;
  if (HRESULT hr = get(key, &s); FAILED(hr)) return hr;
  // cch counts the terminator too: a four-unit string needs cch of at least 5. When the buffer is
  // too small, neither buf nor length is written.
  if (cch < s.size() + 1) return E_NOT_SUFFICIENT_BUFFER;
  std::memcpy(buf, s.data(), s.size() * sizeof(char16_t));
  buf[s.size()] = 0;
  if (length) *length = static_cast<UINT32>(s.size());
  return S_OK;
}

// Deleting a key that is not there also succeeds.
HRESULT AttributeStore::DeleteItem(const GUID& key) {
  std::lock_guard lk(mu_);
  items_.erase(key);
  return S_OK;
}

HRESULT AttributeStore::GetCount(UINT32* count) {
  if (!count) return E_POINTER;
  std::lock_guard lk(mu_);
  *count = static_cast<UINT32>(items_.size());
  return S_OK;
}

HRESULT AttributeStore::CopyAllItems(IMFAttributes* dest) {
  if (!dest) return E_POINTER;
  // The items are copied under the lock and written to dest after it is released. Holding mu_
  // across the calls into dest would deadlock if dest were this same store.
  std::map<GUID, Value> copy;
  {
    std::lock_guard lk(mu_);
    copy = items_;
  }
  for (const auto& [k, v] : copy) {
    // Picks the setter that matches the stored alternative, so types survive the copy. The first
    // setter that fails ends the loop, leaving the items written before it in dest.
    HRESULT hr = std::visit(
        [&](const auto& x) -> HRESULT {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, UINT32>) return dest->SetUINT32(k, x);
          else if constexpr (std::is_same_v<T, UINT64>) return dest->SetUINT64(k, x);
          else if constexpr (std::is_same_v<T, GUID>) return dest->SetGUID(k, x);
          else return dest->SetString(k, x);
        },
        v);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// ---- events ----------------------------------------------------------------------------------

HRESULT MediaEvent::GetType(MediaEventType* type) {
  if (!type) return E_POINTER;
  *type = type_;
  return S_OK;
}

HRESULT MediaEvent::GetStatus(HRESULT* status) {
  if (!status) return E_POINTER;
  *status = status_;
  return S_OK;
}

namespace {

// Carries one event, or a failure status, from the queue to EndGetEvent. The caller's state object
// travels along unchanged.
class AsyncResult final : public IMFAsyncResult {
 public:
  AsyncResult(HRESULT status, Ref<IUnknown> state, Ref<IMFMediaEvent> event)
      : status_(status), state_(std::move(state)), event_(std::move(event)) {}
  HRESULT GetStatus() override { return status_; }
  Ref<IUnknown> GetStateNoAddRef() override { return state_; }
  // Moves the event out, so a result yields it once; a second EndGetEvent on the same result finds
  // null and returns E_INVALIDARG.
  Ref<IMFMediaEvent> take_event() {
    std::lock_guard lk(mu_);
    return std::exchange(event_, nullptr);
  }

 private:
  HRESULT status_;
  Ref<IUnknown> state_;
  std::mutex mu_;
  Ref<IMFMediaEvent> event_;
};

}  // namespace

HRESULT EventQueue::GetEvent(DWORD flags, Ref<IMFMediaEvent>* event) {
  if (!event) return E_POINTER;
  std::unique_lock lk(mu_);
  if (shut_down_) return MF_E_SHUTDOWN;
  // A pending callback has a claim on the next event, so a synchronous read is refused while one
  // is registered.
  if (pending_callback_) return MF_E_MULTIPLE_SUBSCRIBERS;
  if (events_.empty()) {
    if (flags & MF_EVENT_FLAG_NO_WAIT) return MF_E_NO_EVENTS_AVAILABLE;
    // Waits without a time limit until queue() adds an event or shutdown() sets the flag. The
    // predicate covers spurious wake-ups and the case where another waiter took the event first.
    cv_.wait(lk, [&] { return shut_down_ || !events_.empty(); });
    if (shut_down_) return MF_E_SHUTDOWN;
  }
  *event = std::move(events_.front());
  events_.pop_front();
  return S_OK;
}

// Subscribes for a single event. If one is already queued, the callback runs on this thread before
// the call returns; otherwise callback and state are parked for queue() or shutdown(). To get
// further events the caller has to subscribe again.
HRESULT EventQueue::BeginGetEvent(const Ref<IMFAsyncCallback>& callback, const Ref<IUnknown>& state) {
  if (!callback) return E_POINTER;
  Ref<IMFMediaEvent> ready;
  {
    std::lock_guard lk(mu_);
    if (shut_down_) return MF_E_SHUTDOWN;
    if (pending_callback_) return MF_E_MULTIPLE_SUBSCRIBERS;
    // A callback is parked only while events_ is empty, and queue() adds to events_ only while no
    // callback is parked, so the two are never both present and events keep their order.
    if (events_.empty()) {
      pending_callback_ = callback;
      pending_state_ = state;
      return S_OK;
    }
    ready = std::move(events_.front());
    events_.pop_front();
  }
  // Invoked outside mu_, since the callback may well call BeginGetEvent again and the mutex is not
  // recursive.
  callback->Invoke(std::make_shared<AsyncResult>(S_OK, state, std::move(ready)));
  return S_OK;
}

HRESULT EventQueue::EndGetEvent(const Ref<IMFAsyncResult>& result, Ref<IMFMediaEvent>* event) {
  if (!event) return E_POINTER;
  // Accepts only results made by this queue code; a null or foreign result fails the cast and
  // gives E_INVALIDARG.
  auto r = std::dynamic_pointer_cast<AsyncResult>(result);
  if (!r) return E_INVALIDARG;
  // After shutdown the result carries MF_E_SHUTDOWN and no event, so the status has to be passed
  // on before the event is looked at.
  if (FAILED(r->GetStatus())) return r->GetStatus();
  *event = r->take_event();
  return *event ? S_OK : E_INVALIDARG;
}

// Delivers to the parked callback if there is one, otherwise stores the event and wakes blocked
// GetEvent calls. After shutdown the event is dropped silently.
void EventQueue::queue(MediaEventType type, HRESULT status) {
  auto ev = std::make_shared<MediaEvent>(type, status);
  Ref<IMFAsyncCallback> cb;
  Ref<IUnknown> state;
  {
    std::lock_guard lk(mu_);
    if (shut_down_) return;
    if (pending_callback_) {
      // The subscription is cleared before the callback runs, so a BeginGetEvent made from inside
      // it is not refused as a second subscriber.
      cb = std::exchange(pending_callback_, nullptr);
      state = std::exchange(pending_state_, nullptr);
    } else {
      events_.push_back(std::move(ev));
      cv_.notify_all();
      return;
    }
  }
  cb->Invoke(std::make_shared<AsyncResult>(S_OK, std::move(state), std::move(ev)));
}

// Discards undelivered events, wakes blocked readers and completes a parked callback with
// MF_E_SHUTDOWN. A repeated call returns early.
void EventQueue::shutdown() {
  Ref<IMFAsyncCallback> cb;
  Ref<IUnknown> state;
  {
    std::lock_guard lk(mu_);
    if (shut_down_) return;
    shut_down_ = true;
    events_.clear();
    cb = std::exchange(pending_callback_, nullptr);
    state = std::exchange(pending_state_, nullptr);
    cv_.notify_all();
  }
  if (cb) cb->Invoke(std::make_shared<AsyncResult>(MF_E_SHUTDOWN, std::move(state), nullptr));
}

// ---- buffers and samples ---------------------------------------------------------------------

namespace {

// A fixed-capacity byte buffer with a separately tracked used length. Lock counts its holders
// rather than excluding them, so several may hold the same pointer at once.
class MemoryBuffer final : public IMFMediaBuffer {
 public:
  // The bytes start uninitialised and the used length starts at 0. A max of 0 still allocates one
  // byte, but max_ stays 0 and no other length is accepted.
  explicit MemoryBuffer(DWORD max) : data_(new std::uint8_t[max == 0 ? 1 : max]), max_(max) {}
  HRESULT Lock(std::uint8_t** data, DWORD* max_length, DWORD* current_length) override {
    if (!data) return E_POINTER;
    std::lock_guard lk(mu_);
    ++locks_;
    *data = data_.get();
    if (max_length) *max_length = max_;
    if (current_length) *current_length = current_;
    return S_OK;
  }
  HRESULT Unlock() override {
    std::lock_guard lk(mu_);
    // An Unlock without a matching Lock is refused, which keeps the unsigned counter from
    // wrapping.
    if (locks_ == 0) return E_UNEXPECTED;
    --locks_;
    return S_OK;
  }
  HRESULT GetCurrentLength(DWORD* length) override {
    if (!length) return E_POINTER;
    std::lock_guard lk(mu_);
    *length = current_;
    return S_OK;
  }
  // Writing through the locked pointer does not change the length, so whoever fills the buffer has
  // to call this afterwards or readers will see the old length.
  HRESULT SetCurrentLength(DWORD length) override {
    std::lock_guard lk(mu_);
    if (length > max_) return E_INVALIDARG;
    current_ = length;
    return S_OK;
  }
  HRESULT GetMaxLength(DWORD* length) override {
    if (!length) return E_POINTER;
    *length = max_;
    return S_OK;
  }

 private:
  std::mutex mu_;
  std::unique_ptr<std::uint8_t[]> data_;
  DWORD max_;
  DWORD current_ = 0;
  unsigned locks_ = 0;
};

// An ordered list of buffers with optional timing. Its mu_ is separate from the private mutex of
// AttributeStore, so attributes and buffers are locked independently.
class Sample final : public AttributeStore, public IMFSample {
 public:
  HRESULT AddBuffer(const Ref<IMFMediaBuffer>& buffer) override {
    if (!buffer) return E_POINTER;
    std::lock_guard lk(mu_);
    buffers_.push_back(buffer);
    return S_OK;
  }
  HRESULT GetBufferCount(DWORD* count) override {
    if (!count) return E_POINTER;
    std::lock_guard lk(mu_);
    *count = static_cast<DWORD>(buffers_.size());
    return S_OK;
  }
  HRESULT GetBufferByIndex(DWORD index, Ref<IMFMediaBuffer>* buffer) override {
    if (!buffer) return E_POINTER;
    std::lock_guard lk(mu_);
    if (index >= buffers_.size()) return E_INVALIDARG;
    *buffer = buffers_[index];
    return S_OK;
  }
  HRESULT RemoveAllBuffers() override {
    std::lock_guard lk(mu_);
    buffers_.clear();
    return S_OK;
  }
  // A lone buffer is returned as it is, shared and not copied. Several are joined in order into a
  // new buffer that replaces them in the sample: lengths of 100 and 50 leave one buffer of 150,
  // and GetBufferCount then reports 1.
  HRESULT ConvertToContiguousBuffer(Ref<IMFMediaBuffer>* buffer) override {
    if (!buffer) return E_POINTER;
    std::lock_guard lk(mu_);
    if (buffers_.empty()) return E_UNEXPECTED;
    if (buffers_.size() == 1) {
      *buffer = buffers_[0];
      return S_OK;
    }
    DWORD total = 0;
    for (auto& b : buffers_) {
      DWORD n = 0;
      b->GetCurrentLength(&n);
      total += n;
    }
    auto joined = std::make_shared<MemoryBuffer>(total);
    std::uint8_t* dst = nullptr;
    joined->Lock(&dst, nullptr, nullptr);
    for (auto& b : buffers_) {
      std::uint8_t* src = nullptr;
      DWORD n = 0;
      // A failure here leaves buffers_ as it was, because the list is replaced only after every
      // piece has been copied.
      if (HRESULT hr = b->Lock(&src, nullptr, &n); FAILED(hr)) {
        joined->Unlock();
        return hr;
      }
      std::memcpy(dst, src, n);
      dst += n;
      b->Unlock();
    }
    joined->Unlock();
    // A new MemoryBuffer has a length of 0, so without this the joined data would look empty.
    joined->SetCurrentLength(total);
    buffers_.clear();
    buffers_.push_back(joined);
    *buffer = joined;
    return S_OK;
  }
  HRESULT GetTotalLength(DWORD* length) override {
    if (!length) return E_POINTER;
    std::lock_guard lk(mu_);
    DWORD total = 0;
    for (auto& b : buffers_) {
      DWORD n = 0;
      b->GetCurrentLength(&n);
      total += n;
    }
    *length = total;
    return S_OK;
  }
  HRESULT SetSampleTime(LONGLONG time) override {
    std::lock_guard lk(mu_);
    time_ = time;
    return S_OK;
  }
  HRESULT GetSampleTime(LONGLONG* time) override {
    if (!time) return E_POINTER;
    std::lock_guard lk(mu_);
    // The optional separates a time that was not set from a genuine time of 0.
    if (!time_) return MF_E_ATTRIBUTENOTFOUND;
    *time = *time_;
    return S_OK;
  }
  HRESULT SetSampleDuration(LONGLONG duration) override {
    std::lock_guard lk(mu_);
    duration_ = duration;
    return S_OK;
  }
  HRESULT GetSampleDuration(LONGLONG* duration) override {
    if (!duration) return E_POINTER;
    std::lock_guard lk(mu_);
    if (!duration_) return MF_E_ATTRIBUTENOTFOUND;
    *duration = *duration_;
    return S_OK;
  }

 private:
  std::mutex mu_;
  std::vector<Ref<IMFMediaBuffer>> buffers_;
  std::optional<LONGLONG> time_;
  std::optional<LONGLONG> duration_;
};

class DxgiDeviceManager final : public IMFDXGIDeviceManager {
 public:
  explicit DxgiDeviceManager(UINT32 token) : token_(token) {}
  HRESULT ResetDevice(const Ref<IUnknown>& device, UINT32 reset_token) override {
    if (!device) return E_INVALIDARG;
    // The caller must present the token issued when this manager was created, so a token from
    // another manager is refused.
    if (reset_token != token_) return E_INVALIDARG;
    std::lock_guard lk(mu_);
    device_ = device;
    return S_OK;
  }
  Ref<IUnknown> device() const override {
    std::lock_guard lk(mu_);
    return device_;
  }

 private:
  UINT32 token_;
  mutable std::mutex mu_;
  Ref<IUnknown> device_;
};

// Per thread, as COM apartments are. COINIT_MULTITHREADED is 0, so zero could not stand for "not
// initialised".
thread_local int t_apartment = -1;  // -1: not initialised, else the COINIT value
std::atomic<int> g_startups{0};
std::atomic<UINT32> g_next_token{0x5eed};

}  // namespace

int startup_count() { return g_startups.load(); }

// ---- functions -------------------------------------------------------------------------------

HRESULT CoInitializeEx(void*, DWORD coinit) {
  const int model = (coinit & COINIT_APARTMENTTHREADED) ? static_cast<int>(COINIT_APARTMENTTHREADED)
                                                        : static_cast<int>(COINIT_MULTITHREADED);
  if (t_apartment == -1) {
    t_apartment = model;
    return S_OK;
  }
  // Asking again for the same model gives S_FALSE, which still counts as success; asking for the
  // other model fails and leaves the first in force.
  return t_apartment == model ? S_FALSE : RPC_E_CHANGED_MODE;
}

HRESULT MFStartup(UINT32 version, DWORD) {
  if (version != MF_VERSION) return MF_E_BAD_STARTUP_VERSION;
  // Counts the calls that passed the version check; startup_count() exposes the number.
  g_startups.fetch_add(1);
  return S_OK;
}

HRESULT MFCreateMediaType(Ref<IMFMediaType>* type) {
  if (!type) return E_POINTER;
  *type = std::make_shared<MediaType>();
  return S_OK;
}

// MediaType adds nothing to AttributeStore, so it also serves as a plain store. The initial-size
// argument is ignored because the map grows on demand.
HRESULT MFCreateAttributes(Ref<IMFAttributes>* attributes, UINT32) {
  if (!attributes) return E_POINTER;
  *attributes = std::make_shared<MediaType>();
  return S_OK;
}

HRESULT MFCreateMemoryBuffer(DWORD max_length, Ref<IMFMediaBuffer>* buffer) {
  if (!buffer) return E_POINTER;
  try {
    *buffer = std::make_shared<MemoryBuffer>(max_length);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT MFCreateSample(Ref<IMFSample>* sample) {
  if (!sample) return E_POINTER;
  *sample = std::make_shared<Sample>();
  return S_OK;
}

HRESULT MFCreateDXGIDeviceManager(UINT32* reset_token, Ref<IMFDXGIDeviceManager>* manager) {
  if (!reset_token || !manager) return E_POINTER;
  *reset_token = g_next_token.fetch_add(1);
  *manager = std::make_shared<DxgiDeviceManager>(*reset_token);
  return S_OK;
}

// Both numbers share one UINT64 attribute, and MFGetAttributeSize expects the first in the upper
// half: 1920x1080 is 0x0000078000000438.
HRESULT MFSetAttributeSize(IMFAttributes* attrs, const GUID& key, UINT32 width, UINT32 height) {
  if (!attrs) return E_POINTER;
  return attrs->SetUINT64(key, pack_2_uint32_as_uint64(width, height));
}

HRESULT MFSetAttributeRatio(IMFAttributes* attrs, const GUID& key, UINT32 numerator, UINT32 denominator) {
  if (!attrs) return E_POINTER;
  return attrs->SetUINT64(key, pack_2_uint32_as_uint64(numerator, denominator));
}

// Also reads ratios, which are stored the same way: for a frame rate, width receives the numerator
// and height the denominator.
HRESULT MFGetAttributeSize(IMFAttributes* attrs, const GUID& key, UINT32* width, UINT32* height) {
  if (!attrs || !width || !height) return E_POINTER;
  UINT64 v = 0;
  if (HRESULT hr = attrs->GetUINT64(key, &v); FAILED(hr)) return hr;
  *width = static_cast<UINT32>(v >> 32);
  *height = static_cast<UINT32>(v);
  return S_OK;
}

}  // namespace vorlan::platform::mf
