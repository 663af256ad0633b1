#pragma once
// The small part of COM that the Media Foundation and Direct3D stand-ins share: HRESULT codes,
// GUIDs, reference-counted interface pointers and QueryInterface.
//
// Interfaces are C++ classes deriving (virtually) from IUnknown and are held through Ref<T>, a
// shared pointer: copying a Ref is AddRef, dropping it is Release. QueryInterface<I>(obj, &out)
// hands out another interface of the same object, or E_NOINTERFACE.

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>

#include <fmt/format.h>

#include "platform/runtime/error.h"

namespace vorlan::platform::mf {

using HRESULT = std::int32_t;
using DWORD = std::uint32_t;
using UINT32 = std::uint32_t;
using UINT64 = std::uint64_t;
using LONGLONG = std::int64_t;
using ULONG_PTR = std::uintptr_t;
using BOOL = int;

constexpr HRESULT hr_from(std::uint32_t v) { return static_cast<HRESULT>(v); }

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = hr_from(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = hr_from(0x80004002);
inline constexpr HRESULT E_POINTER = hr_from(0x80004003);
inline constexpr HRESULT E_FAIL = hr_from(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = hr_from(0x8000FFFF);
inline constexpr HRESULT E_INVALIDARG = hr_from(0x80070057);
inline constexpr HRESULT E_OUTOFMEMORY = hr_from(0x8007000E);
inline constexpr HRESULT E_NOT_SUFFICIENT_BUFFER = hr_from(0x8007007A);
inline constexpr HRESULT RPC_E_CHANGED_MODE = hr_from(0x80010106);
inline constexpr HRESULT DXGI_ERROR_UNSUPPORTED = hr_from(0x887A0004);

inline constexpr HRESULT MF_E_BUFFERTOOSMALL = hr_from(0xC00D36B1);
inline constexpr HRESULT MF_E_INVALIDREQUEST = hr_from(0xC00D36B2);
inline constexpr HRESULT MF_E_INVALIDMEDIATYPE = hr_from(0xC00D36B4);
inline constexpr HRESULT MF_E_NOTACCEPTING = hr_from(0xC00D36B5);
inline constexpr HRESULT MF_E_NO_MORE_TYPES = hr_from(0xC00D36B9);
inline constexpr HRESULT MF_E_INVALIDTYPE = hr_from(0xC00D36BD);
inline constexpr HRESULT MF_E_BAD_STARTUP_VERSION = hr_from(0xC00D36E3);
inline constexpr HRESULT MF_E_ATTRIBUTENOTFOUND = hr_from(0xC00D36E6);
inline constexpr HRESULT MF_E_NO_EVENTS_AVAILABLE = hr_from(0xC00D3E80);
inline constexpr HRESULT MF_E_MULTIPLE_SUBSCRIBERS = hr_from(0xC00D3E83);
inline constexpr HRESULT MF_E_SHUTDOWN = hr_from(0xC00D3E85);
inline constexpr HRESULT MF_E_TRANSFORM_TYPE_NOT_SET = hr_from(0xC00D6D60);
inline constexpr HRESULT MF_E_TRANSFORM_STREAM_CHANGE = hr_from(0xC00D6D61);
inline constexpr HRESULT MF_E_TRANSFORM_NEED_MORE_INPUT = hr_from(0xC00D6D72);
inline constexpr HRESULT MF_E_UNSUPPORTED_D3D_TYPE = hr_from(0xC00D6D76);
inline constexpr HRESULT MF_E_TRANSFORM_ASYNC_LOCKED = hr_from(0xC00D6D77);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// The symbolic name of a known code ("MF_E_NOTACCEPTING"), else empty.
std::string_view hresult_name(HRESULT hr);
// "MF_E_NOTACCEPTING (0xC00D36B5)", or "HRESULT 0x80041234" for an unknown code.
std::string hresult_text(HRESULT hr);
// An Error whose text is hresult_text(hr); callers put their own context over it.
Error hresult_error(HRESULT hr);
// fail() with `ctx` over the HRESULT error.
inline std::unexpected<Error> fail_hr(std::string ctx, HRESULT hr) {
  return std::unexpected(hresult_error(hr).context(std::move(ctx)));
}

struct GUID {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::uint8_t Data4[8] = {};

  friend constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
      if (a.Data4[i] != b.Data4[i]) return false;
    return true;
  }
  friend constexpr std::strong_ordering operator<=>(const GUID& a, const GUID& b) {
    if (auto c = a.Data1 <=> b.Data1; c != 0) return c;
    if (auto c = a.Data2 <=> b.Data2; c != 0) return c;
    if (auto c = a.Data3 <=> b.Data3; c != 0) return c;
    for (int i = 0; i < 8; ++i)
      if (auto c = a.Data4[i] <=> b.Data4[i]; c != 0) return c;
    return std::strong_ordering::equal;
  }
};
// Registry form: "{48EBA18E-F8C9-4687-BF11-0A74C9F96A8F}".
std::string guid_text(const GUID& g);

template <class T>
using Ref = std::shared_ptr<T>;

// The root of every interface. Objects are always owned by a Ref (create them with
// std::make_shared), so an interface pointer handed over as a plain number (ProcessMessage's
// parameter) can be turned back into a reference.
class IUnknown : public std::enable_shared_from_this<IUnknown> {
 public:
  virtual ~IUnknown() = default;

 protected:
  // Whether this object hands out interface `iface` through QueryInterface. By default every
  // interface the class implements; objects that emulate a component lacking one override it.
  virtual bool exposes(const std::type_info& iface) const {
    (void)iface;
    return true;
  }

  template <class I, class T>
  friend HRESULT QueryInterface(const Ref<T>& obj, Ref<I>* out);
  template <class I>
  friend Ref<I> ref_from_pointer(ULONG_PTR p);
};

template <class I, class T>
HRESULT QueryInterface(const Ref<T>& obj, Ref<I>* out) {
  if (!out) return E_POINTER;
  out->reset();
  if (!obj) return E_POINTER;
  const IUnknown& base = *obj;
  if (!base.exposes(typeid(I))) return E_NOINTERFACE;
  auto p = std::dynamic_pointer_cast<I>(obj);
  if (!p) return E_NOINTERFACE;
  *out = std::move(p);
  return S_OK;
}

// The interface pointer as the number that travels in a message parameter.
template <class T>
ULONG_PTR pointer_param(const Ref<T>& p) {
  return reinterpret_cast<ULONG_PTR>(static_cast<IUnknown*>(p.get()));
}
// Back from such a number to a reference (null when it is 0 or not an `I`).
template <class I>
Ref<I> ref_from_pointer(ULONG_PTR p) {
  if (p == 0) return nullptr;
  auto* unk = reinterpret_cast<IUnknown*>(p);
  auto self = unk->weak_from_this().lock();
  if (!self || !unk->exposes(typeid(I))) return nullptr;
  return std::dynamic_pointer_cast<I>(self);
}

}  // namespace vorlan::platform::mf
