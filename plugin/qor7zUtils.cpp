#include "plugin/qor7zUtils.h"

#include <cstdarg>
#include <cstdio>

#include <new>

void RaiseHResult(HRESULT code) { throw EOleSysError(code); }

std::string WideToUtf8(const wchar_t* text, size_t length) {
  if (length > 0) RequirePointer(text);
  constexpr uint32_t kReplacement = 0xFFFD;
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    // NOLINTNEXTLINE(bugprone-signed-char-misuse): a wchar_t, not a char: each value is a code unit
    uint32_t c = static_cast<uint32_t>(text[i]);
    if (sizeof(wchar_t) == 2) c &= 0xFFFF;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length) {
      const uint32_t low = static_cast<uint32_t>(text[i + 1]) & 0xFFFF;
      if (sizeof(wchar_t) == 2 && low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string FormatTextV(const char* format, va_list args) {
  char text[512];
  // Longer text is cut, not refused; a negative result means a formatting error.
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
  if (const auto* ole = dynamic_cast<const EOleSysError*>(&e)) return ole->ErrorCode;
  if (dynamic_cast<const EOutOfMemory*>(&e)) return E_OUTOFMEMORY;
  if (const auto* os = dynamic_cast<const EOSError*>(&e)) {
    if (os->ErrorCode == 0) return S_OK;
    return static_cast<HRESULT>(0x80070000u | (os->ErrorCode & 0xFFFFu));
  }
  if (dynamic_cast<const EArgumentException*>(&e)) return E_INVALIDARG;
  if (dynamic_cast<const EInvalidPointer*>(&e)) return E_POINTER;
  return E_UNEXPECTED;
}

HRESULT HResultFromCurrentException() noexcept {
  try {
    // Rethrows the exception in flight to learn its type; with none in flight this would terminate
    // the program.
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
  // fetch_sub returns the old count, so 1 is subtracted again to get the new one.
  int32_t count = FRefCount.fetch_sub(1) - 1;
  if (count == 0) {
    // Keep the object alive through clean-up that may pass itself around.
    FRefCount.store(1);
    // An AddRef and Release pair in here goes from 1 to 2 and back, so it cannot start a second
    // deletion.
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
