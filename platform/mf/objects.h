#pragma once
// Concrete objects of the Media Foundation stand-in shared by its source files.

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <variant>

#include "platform/mf/mf.h"

namespace vorlan::platform::mf {

// A thread-safe attribute store; the base of media types, samples, events and activation
// objects.
class AttributeStore : public virtual IMFAttributes {
 public:
  HRESULT GetUINT32(const GUID& key, UINT32* value) override;
  HRESULT SetUINT32(const GUID& key, UINT32 value) override;
  HRESULT GetUINT64(const GUID& key, UINT64* value) override;
  HRESULT SetUINT64(const GUID& key, UINT64 value) override;
  HRESULT GetGUID(const GUID& key, GUID* value) override;
  HRESULT SetGUID(const GUID& key, const GUID& value) override;
  HRESULT GetStringLength(const GUID& key, UINT32* length) override;
  HRESULT GetString(const GUID& key, char16_t* buf, UINT32 cch, UINT32* length) override;
  HRESULT SetString(const GUID& key, const std::u16string& value) override;
  HRESULT DeleteItem(const GUID& key) override;
  HRESULT GetCount(UINT32* count) override;
  HRESULT CopyAllItems(IMFAttributes* dest) override;

 private:
  using Value = std::variant<UINT32, UINT64, GUID, std::u16string>;
  template <class T>
  HRESULT get(const GUID& key, T* out);
  template <class T>
  HRESULT set(const GUID& key, T v);

  mutable std::mutex mu_;
  std::map<GUID, Value> items_;
};

class MediaType final : public AttributeStore, public IMFMediaType {};

class MediaEvent final : public AttributeStore, public IMFMediaEvent {
 public:
  MediaEvent(MediaEventType type, HRESULT status) : type_(type), status_(status) {}
  HRESULT GetType(MediaEventType* type) override;
  HRESULT GetStatus(HRESULT* status) override;

 private:
  MediaEventType type_;
  HRESULT status_;
};

// The event queue of an asynchronous transform, which forwards IMFMediaEventGenerator to it.
class EventQueue {
 public:
  HRESULT GetEvent(DWORD flags, Ref<IMFMediaEvent>* event);
  HRESULT BeginGetEvent(const Ref<IMFAsyncCallback>& callback, const Ref<IUnknown>& state);
  HRESULT EndGetEvent(const Ref<IMFAsyncResult>& result, Ref<IMFMediaEvent>* event);

  void queue(MediaEventType type, HRESULT status = S_OK);
  // Ends every wait with MF_E_SHUTDOWN; later calls fail the same way.
  void shutdown();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Ref<IMFMediaEvent>> events_;
  Ref<IMFAsyncCallback> pending_callback_;
  Ref<IUnknown> pending_state_;
  bool shut_down_ = false;
};

}  // namespace vorlan::platform::mf
