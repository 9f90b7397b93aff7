// The reference-counted object base, the exception classes and the error
// convention of the library.
//
// Inside the library failures travel as exceptions; every exported function
// and every interface method catches them at its boundary (Guard) and turns
// them into an HRESULT by one fixed mapping (HResultFromException).
#pragma once

#include <cstdarg>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/qorWinApi.h"

typedef uint32_t UInt32;
typedef int32_t Int32;
typedef uint64_t UInt64;
typedef int64_t Int64;

// Status codes that the host understands but the common headers lack.
constexpr HRESULT kHResultCancelled = static_cast<HRESULT>(0x800704C7);  // ERROR_CANCELLED
constexpr HRESULT kHResultNegativeSeek = static_cast<HRESULT>(0x80070083);
constexpr HRESULT kHResultInvalidFunction = static_cast<HRESULT>(0x80070001);

// ---------------------------------------------------------------------------
// Exceptions

class Exception {
 public:
  explicit Exception(std::wstring message = std::wstring()) : FMessage(std::move(message)) {}
  virtual ~Exception() = default;
  const std::wstring& Message() const { return FMessage; }

 private:
  std::wstring FMessage;
};

// The operation was cancelled.
class EAbort : public Exception {
 public:
  using Exception::Exception;
};

// A failure that already has an HRESULT.
class EOleSysError : public Exception {
 public:
  explicit EOleSysError(HRESULT code) : ErrorCode(code) {}
  HRESULT ErrorCode;
};

// The data are not of the format asked for: the host receives S_FALSE, and
// the reason stays with the handler for tests and for TARN_DEBUG.
class ERefusal : public EOleSysError {
 public:
  explicit ERefusal(std::string reason) : EOleSysError(S_FALSE), Reason(std::move(reason)) {}
  std::string Reason;
};

// The data are the format's own beyond doubt (a mark that only this format
// puts where it stands, e.g. a package's cookie) and no other format opens
// them, but they cannot be opened: the host receives an archive without
// items, with its "headers error" flag and the reason as the error text, so
// that 7-Zip shows why (the console prints "ERRORS: Headers Error" and the
// text and exits with 2, the file manager shows it). Everything else is an
// ERefusal, which lets the host try its other formats.
class EOwnDataRefusal : public ERefusal {
 public:
  using ERefusal::ERefusal;
};

// Failures of the memory manager.
class EHeapException : public Exception {
 public:
  using Exception::Exception;
};

class EOutOfMemory : public EHeapException {
 public:
  using EHeapException::EHeapException;
};

class EInvalidPointer : public EHeapException {
 public:
  using EHeapException::EHeapException;
};

// A Windows call failed; carries the Windows error code.
class EOSError : public Exception {
 public:
  explicit EOSError(uint32_t code) : ErrorCode(code) {}
  uint32_t ErrorCode;
};

class EArgumentException : public Exception {
 public:
  using Exception::Exception;
};

// A value that cannot be converted (outside the mapping: E_UNEXPECTED).
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

[[noreturn]] void RaiseHResult(HRESULT code);
// Wide text as the host gives it (UTF-16 on Windows, UTF-32 elsewhere) in
// UTF-8: for names in reasons and texts, link targets, passwords. An
// unpaired surrogate or a value past U+10FFFF becomes U+FFFD.
std::string WideToUtf8(const wchar_t* text, size_t length);
inline std::string WideToUtf8(const std::wstring& text) {
  return WideToUtf8(text.data(), text.size());
}
// The printf-style text of every reason and warning (at most 511 bytes).
std::string FormatTextV(const char* format, va_list args);
std::string FormatText(const char* format, ...)
#if defined(_WIN32)
    __attribute__((format(gnu_printf, 1, 2)))
#else
    __attribute__((format(printf, 1, 2)))
#endif
    ;
// How a check that does not throw says why it failed: sets *reason (when
// one is asked for) and returns false, printf-style.
bool Unproven(std::string* reason, const char* format, ...)
#if defined(_WIN32)
    __attribute__((format(gnu_printf, 2, 3)))
#else
    __attribute__((format(printf, 2, 3)))
#endif
    ;
// Refuses the data with S_FALSE and the reason, printf-style ("TOC entry %u:
// EntryLength %u is below 18"). The reason names the offending numbers.
[[noreturn]] void Refuse(const char* format, ...)
#if defined(_WIN32)
    __attribute__((format(gnu_printf, 1, 2)))
#else
    __attribute__((format(printf, 1, 2)))
#endif
    ;
// The same for data that are the format's own beyond doubt: EOwnDataRefusal.
[[noreturn]] void RefuseOwnData(const char* format, ...)
#if defined(_WIN32)
    __attribute__((format(gnu_printf, 1, 2)))
#else
    __attribute__((format(printf, 1, 2)))
#endif
    ;
// Raises negative codes; returns success codes (S_FALSE included) unchanged.
HRESULT CheckHResult(HRESULT code);
void RequirePointer(const void* pointer);
void RequireArgument(bool condition);
// The mapping of a caught exception to the HRESULT the host receives.
HRESULT HResultFromException(const Exception& e);
// The same for the exception being handled (call it inside a catch block).
// std::bad_alloc is the out-of-memory case; anything outside the mapping's
// classes gives E_UNEXPECTED.
HRESULT HResultFromCurrentException() noexcept;

// The exception boundary of an exported function or interface method: runs
// the body and maps whatever it throws.
template <class F>
HRESULT Guard(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return HResultFromCurrentException();
  }
}

// ---------------------------------------------------------------------------
// GUIDs

// A GUID from its fields as written in 7-Zip's headers, at compile time.
constexpr GUID MakeGuid(uint32_t d1, uint16_t d2, uint16_t d3, uint8_t b0, uint8_t b1, uint8_t b2,
                        uint8_t b3, uint8_t b4, uint8_t b5, uint8_t b6, uint8_t b7) {
  return GUID{d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}};
}

inline bool SameGuid(const GUID& a, const GUID& b) {
  return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

constexpr GUID kIID_IUnknown =
    MakeGuid(0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

// ---------------------------------------------------------------------------
// Reference-counted object base

// Base of every reference-counted class of the library. Born with a count of
// 0; whoever creates an object takes the first reference. The object is its
// own IUnknown; derived classes that add interfaces list them in
// FindInterface and forward their IUnknown methods here (QOR_IUNKNOWN_FORWARD).
class TqorInterfacedObject : public IUnknown {
 public:
  TqorInterfacedObject() = default;
  TqorInterfacedObject(const TqorInterfacedObject&) = delete;
  TqorInterfacedObject& operator=(const TqorInterfacedObject&) = delete;
  virtual ~TqorInterfacedObject() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  int32_t RefCount() const { return FRefCount.load(); }

 protected:
  // The interface table: the pointer that answers iid, or null. A class
  // looks at its own interfaces first, then asks its parent.
  virtual void* FindInterface(REFIID iid);
  // Runs when the last reference goes, before the destructor, while the
  // object is still whole (virtual calls reach the most derived class).
  virtual void BeforeDestruction() {}

 private:
  std::atomic<int32_t> FRefCount{0};
};

#define QOR_IUNKNOWN_FORWARD                                                           \
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {          \
    return TqorInterfacedObject::QueryInterface(iid, out);                             \
  }                                                                                    \
  ULONG STDMETHODCALLTYPE AddRef() override { return TqorInterfacedObject::AddRef(); } \
  ULONG STDMETHODCALLTYPE Release() override { return TqorInterfacedObject::Release(); }

// ---------------------------------------------------------------------------
// A counted reference to an interface.

template <class T>
class TqorComPtr {
 public:
  TqorComPtr() = default;
  TqorComPtr(T* p) : FPtr(p) {  // NOLINT: implicit from a raw pointer takes a reference
    if (FPtr) FPtr->AddRef();
  }
  TqorComPtr(const TqorComPtr& other) : TqorComPtr(other.FPtr) {}
  TqorComPtr(TqorComPtr&& other) noexcept : FPtr(other.FPtr) { other.FPtr = nullptr; }
  ~TqorComPtr() { Reset(); }

  TqorComPtr& operator=(T* p) {
    if (p) p->AddRef();
    T* old = FPtr;
    FPtr = p;
    if (old) old->Release();
    return *this;
  }
  // NOLINTNEXTLINE(bugprone-unhandled-self-assignment): operator=(T*) adds the reference first
  TqorComPtr& operator=(const TqorComPtr& other) { return *this = other.FPtr; }
  TqorComPtr& operator=(TqorComPtr&& other) noexcept {
    if (this != &other) {
      Reset();
      FPtr = other.FPtr;
      other.FPtr = nullptr;
    }
    return *this;
  }

  void Reset() {
    T* old = FPtr;
    FPtr = nullptr;
    if (old) old->Release();
  }
  // Takes over a reference the caller already holds.
  void Attach(T* p) {
    Reset();
    FPtr = p;
  }
  T* Detach() {
    T* p = FPtr;
    FPtr = nullptr;
    return p;
  }
  // For out-parameters: releases what is held and returns the slot.
  T** Receive() {
    Reset();
    return &FPtr;
  }
  // Asks the held object for another interface; null when refused.
  template <class Q>
  HRESULT QueryTo(REFIID iid, TqorComPtr<Q>& out) const {
    out.Reset();
    if (!FPtr) return E_NOINTERFACE;
    return FPtr->QueryInterface(iid, reinterpret_cast<void**>(out.Receive()));
  }

  T* Get() const { return FPtr; }
  T* operator->() const { return FPtr; }
  explicit operator bool() const { return FPtr != nullptr; }

 private:
  T* FPtr = nullptr;
};
