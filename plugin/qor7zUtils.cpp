#include "plugin/qor7zUtils.h"

#include <cstdarg>
#include <cstdio>

#include <new>

void RaiseHResult(HRESULT code) { throw EOleSysError(code); }

std::string FormatTextV(const char* format, va_list args) {
  char text[512];
  const int n = std::vsnprintf(text, sizeof(text), format, args);
  return n < 0 ? std::string("(no reason)") : std::string(text);
}

std::string FormatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatTextV(format, args);
  va_end(args);
  return text;
}

bool Unproven(std::string* reason, const char* format, ...) {
  if (!reason) return false;
  va_list args;
  va_start(args, format);
  *reason = FormatTextV(format, args);
  va_end(args);
  return false;
}

void Refuse(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatTextV(format, args);
  va_end(args);
  throw ERefusal(text);
}

void RefuseOwnData(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatTextV(format, args);
  va_end(args);
  throw EOwnDataRefusal(text);
}

HRESULT CheckHResult(HRESULT code) {
  if (code < 0) RaiseHResult(code);
  return code;
}

void RequirePointer(const void* pointer) {
  if (!pointer) throw EInvalidPointer();
}

void RequireArgument(bool condition) {
  if (!condition) throw EArgumentException();
}

HRESULT HResultFromException(const Exception& e) {
  // The first class that matches decides; a class matches its descendants.
  if (dynamic_cast<const EAbort*>(&e)) return kHResultCancelled;
  if (auto ole = dynamic_cast<const EOleSysError*>(&e)) return ole->ErrorCode;
  if (dynamic_cast<const EOutOfMemory*>(&e)) return E_OUTOFMEMORY;
  if (auto os = dynamic_cast<const EOSError*>(&e)) {
    if (os->ErrorCode == 0) return S_OK;
    return static_cast<HRESULT>(0x80070000u | (os->ErrorCode & 0xFFFFu));
  }
  if (dynamic_cast<const EArgumentException*>(&e)) return E_INVALIDARG;
  if (dynamic_cast<const EInvalidPointer*>(&e)) return E_POINTER;
  return E_UNEXPECTED;
}

HRESULT HResultFromCurrentException() noexcept {
  try {
    throw;
  } catch (const Exception& e) {
    return HResultFromException(e);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

HRESULT STDMETHODCALLTYPE TqorInterfacedObject::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  void* found = FindInterface(iid);
  if (!found) return E_NOINTERFACE;
  *out = found;
  AddRef();
  return S_OK;
}

ULONG STDMETHODCALLTYPE TqorInterfacedObject::AddRef() {
  return static_cast<ULONG>(FRefCount.fetch_add(1) + 1);
}

ULONG STDMETHODCALLTYPE TqorInterfacedObject::Release() {
  int32_t count = FRefCount.fetch_sub(1) - 1;
  if (count == 0) {
    // Keep the object alive through clean-up that may pass itself around.
    FRefCount.store(1);
    BeforeDestruction();
    delete this;
    return 0;
  }
  return static_cast<ULONG>(count);
}

void* TqorInterfacedObject::FindInterface(REFIID iid) {
  if (SameGuid(iid, kIID_IUnknown)) return static_cast<IUnknown*>(this);
  return nullptr;
}
