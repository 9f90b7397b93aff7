#include "archive/qor7zGlobalExternalCodecs.h"

#include "streams/qor7zPropValue.h"

namespace {

// Method and hasher property IDs of the host's codec tables.
enum : PROPID {
  kMethodID = 0,
  kMethodName = 1,
  kMethodPackStreams = 4,
  kMethodUnpackStreams = 5,
  kMethodDecoderIsAssigned = 7,
  kMethodEncoderIsAssigned = 8,
};

// Reads one property into a value that is released on every path.
class TPropReader {
 public:
  TPropReader() { FValue.vt = VT_EMPTY; }
  ~TPropReader() { ClearPropValue(&FValue); }
  PROPVARIANT* Value() { return &FValue; }
  UInt64 AsNumber() const {
    switch (FValue.vt) {
      case VT_UI4: return FValue.ulVal;
      case VT_UI8: return FValue.uhVal.QuadPart;
      default: return 0;
    }
  }
  bool AsBool() const { return FValue.vt == VT_BOOL && FValue.boolVal != VARIANT_FALSE; }
  std::wstring AsText() const {
    return FValue.vt == VT_BSTR && FValue.bstrVal ? std::wstring(FValue.bstrVal) : std::wstring();
  }

 private:
  PROPVARIANT FValue;
};

}  // namespace

void Tqor7zCompressCodecsInfo::SetCodecsInfo(ICompressCodecsInfo* codecs) {
  FCodecs.Reset();
  FHashers.Reset();
  FCodecs = codecs;
  if (FCodecs) FCodecs.QueryTo(kIID_IHashers, FHashers);
}

UInt32 Tqor7zCompressCodecsInfo::GetCodecCount() const {
  UInt32 n = 0;
  if (FCodecs && FCodecs->GetNumMethods(&n) != S_OK) n = 0;
  return n;
}

#define QOR_CODEC_PROP(Method, Id, Convert, Type, Empty)                            \
  Type Tqor7zCompressCodecsInfo::Method(Int32 AIndex) const {                       \
    if (!FCodecs) return Empty;                                                     \
    TPropReader r;                                                                  \
    CheckHResult(FCodecs->GetProperty(static_cast<UInt32>(AIndex), Id, r.Value())); \
    return static_cast<Type>(r.Convert());                                          \
  }

QOR_CODEC_PROP(GetCodecID, kMethodID, AsNumber, UInt64, 0)
QOR_CODEC_PROP(GetCodecName, kMethodName, AsText, std::wstring, std::wstring())
QOR_CODEC_PROP(GetDecoderIsAssigned, kMethodDecoderIsAssigned, AsBool, bool, false)
QOR_CODEC_PROP(GetEncoderIsAssigned, kMethodEncoderIsAssigned, AsBool, bool, false)
QOR_CODEC_PROP(GetCodecInStreamCount, kMethodPackStreams, AsNumber, UInt32, 0)
QOR_CODEC_PROP(GetCodecOutStreamCount, kMethodUnpackStreams, AsNumber, UInt32, 0)

#undef QOR_CODEC_PROP

UInt32 Tqor7zCompressCodecsInfo::GetHasherCount() const {
  return FHashers ? FHashers->GetNumHashers() : 0;
}

UInt64 Tqor7zCompressCodecsInfo::GetHasherID(Int32 AIndex) const {
  if (!FHashers) return 0;
  TPropReader r;
  CheckHResult(FHashers->GetHasherProp(static_cast<UInt32>(AIndex), kMethodID, r.Value()));
  return r.AsNumber();
}

std::wstring Tqor7zCompressCodecsInfo::GetHasherName(Int32 AIndex) const {
  if (!FHashers) return std::wstring();
  TPropReader r;
  CheckHResult(FHashers->GetHasherProp(static_cast<UInt32>(AIndex), kMethodName, r.Value()));
  return r.AsText();
}
