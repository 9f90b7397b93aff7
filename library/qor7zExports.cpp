/*
 * Answers the host's questions about the registered archive formats and creates objects through
 * the registry. A format is addressed by its index, which runs below the count from
 * GetNumberOfFormats, and its properties are read from its class object into a PROPVARIANT. Except
 * for CreateObject, which forwards directly, the exports run their bodies inside Guard, because
 * helpers such as SetPropBytes can throw.
 */
#include "library/qor7zExports.h"

#include "archive/qor7zArchive.h"
#include "library/qor7zVersion.h"

namespace {

// Loading the library fills the registries.
struct TStartUp {
  TStartUp() { RegisterTarnFormats(); }
} gStartUp;

// Stores raw bytes in a BSTR whose length prefix counts bytes, so zeros inside a GUID or signature
// don't cut it short. The type is set last: if the allocation fails, value keeps the type it had.
void SetPropBytes(PROPVARIANT* value, const void* bytes, size_t length) {
  BSTR s = SysAllocStringByteLen(static_cast<const char*>(bytes), static_cast<UINT>(length));
  if (!s) throw EOutOfMemory();
  value->bstrVal = s;
  value->vt = VT_BSTR;
}

// Empty text leaves value untouched, so the host sees the VT_EMPTY set by the caller.
void SetPropTextIfAny(PROPVARIANT* value, const std::wstring& text) {
  if (!text.empty()) SetPropText(value, text);
}

}  // namespace

extern "C" {

HRESULT WINAPI CreateObject(const GUID* classID, const GUID* iid, void** out) {
  return CreateObjectFromRegistry(classID, iid, out);
}

HRESULT WINAPI GetNumberOfFormats(UInt32* count) {
  return Guard([&] {
    RequirePointer(count);
    *count = static_cast<UInt32>(FormatRegistry().Count());
    return S_OK;
  });
}

HRESULT WINAPI GetHandlerProperty2(UInt32 formatIndex, PROPID propID, PROPVARIANT* value) {
  return Guard([&] {
    RequirePointer(value);
    // Set before the index is checked, so a rejected call also hands back a defined, empty value.
    value->vt = VT_EMPTY;
    const auto& formats = FormatRegistry();
    // With three formats registered, indexes 0 to 2 pass and 3 is refused. Only after this check
    // is the cast to a signed index sound.
    if (formatIndex >= static_cast<UInt32>(formats.Count())) return E_INVALIDARG;
    const Tqor7zArchiveClass& cls = *formats[static_cast<int32_t>(formatIndex)];
    uint16_t flags = cls.GetFormatFlags();
    switch (propID) {
      case kHandlerName: SetPropTextIfAny(value, cls.GetFormatName()); break;
      case kHandlerClassID: {
        GUID id = cls.GetFormatClassID();
        SetPropBytes(value, &id, sizeof(id));
        break;
      }
      case kHandlerExtension: SetPropTextIfAny(value, cls.GetFormatExtension()); break;
      case kHandlerAddExtension: SetPropTextIfAny(value, cls.GetFormatAddExtension()); break;
      case kHandlerUpdate: SetPropBool(value, cls.GetFormatUpdate()); break;
      case kHandlerKeepName: SetPropBool(value, (flags & kFormatFlagKeepName) != 0); break;
      case kHandlerSignature: {
        std::string signature = cls.GetFormatSignature();
        if (!signature.empty()) SetPropBytes(value, signature.data(), signature.size());
        break;
      }
      case kHandlerSignatureOffset: SetPropUInt32(value, cls.GetFormatSignatureOffset()); break;
      case kHandlerAltStreams: SetPropBool(value, (flags & kFormatFlagAltStreams) != 0); break;
      case kHandlerNtSecure: SetPropBool(value, (flags & kFormatFlagNtSecure) != 0); break;
      // Hands over the whole flag word, the same one whose single bits answer the KeepName,
      // AltStreams and NtSecure cases.
      case kHandlerFlags: SetPropUInt32(value, flags); break;
      // An unknown property is no error: the call gives S_OK with VT_EMPTY.
      default: break;  // kHandlerMultiSignature and the rest are not answered
    }
    return S_OK;
  });
}

HRESULT WINAPI GetIsArc(UInt32 formatIndex, Func_IsArc* isArc) {
  return Guard([&] {
    RequirePointer(isArc);
    *isArc = nullptr;
    const auto& formats = FormatRegistry();
    if (formatIndex >= static_cast<UInt32>(formats.Count())) return E_INVALIDARG;
    formats[static_cast<int32_t>(formatIndex)]->GetFormatIsArc(isArc);
    return S_OK;
  });
}

#ifndef _WIN32
HRESULT WINAPI GetModuleProp(PROPID propID, PROPVARIANT* value) {
  return Guard([&] {
    RequirePointer(value);
    value->vt = VT_EMPTY;
    switch (propID) {
      case 0: SetPropUInt32(value, 0); break;
      case 1: SetPropUInt32(value, TARN_VERSION_MODULE_PROP); break;
      default: break;
    }
    return S_OK;
  });
}
#endif

}  // extern "C"
