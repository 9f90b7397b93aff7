#include "archive/qor7zArchive.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "streams/qor7zProgress.h"
#include "streams/qor7zPropValue.h"

namespace {

// The list is built on the first call, so a registration that runs during static initialisation of
// another source file still finds it constructed.
TqorClassList<const Tqor7zArchiveClass*>& MutableFormatRegistry() {
  static TqorClassList<const Tqor7zArchiveClass*> registry;
  return registry;
}

// Holds the handler's lock for a scope.
class TLockGuard {
 public:
  explicit TLockGuard(CRITICAL_SECTION& lock) : FLock(lock) { EnterCriticalSection(&FLock); }
  ~TLockGuard() { LeaveCriticalSection(&FLock); }
  TLockGuard(const TLockGuard&) = delete;
  TLockGuard& operator=(const TLockGuard&) = delete;

 private:
  CRITICAL_SECTION& FLock;
};

// Lower-cases the letters A-Z only.
std::wstring AsciiLower(const wchar_t* text) {
  // A null name becomes the empty string here, so callers need no check of their own.
  std::wstring s(text ? text : L"");
  for (auto& c : s)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return s;
}

// The one archive property that is put to the format also while closed.
constexpr PROPID kArchivePropAskedWhenClosed = 63;

}  // namespace

const TqorClassList<const Tqor7zArchiveClass*>& FormatRegistry() { return MutableFormatRegistry(); }

void RegisterFormatClass(const Tqor7zArchiveClass* archiveClass) {
  RegisterObjectClass(archiveClass);
  // The position in this list is the format index, so the order of registration decides the
  // numbering.
  MutableFormatRegistry().Append(archiveClass);
}

// ---------------------------------------------------------------------------
// Values handed to the host

BSTR AllocBstr(const std::wstring& text) {
  // The length is passed explicitly, so a zero character inside the text is copied instead of
  // ending it. The caller owns the returned string.
  BSTR s = SysAllocStringLen(text.c_str(), static_cast<UINT>(text.size()));
  if (!s) throw EOutOfMemory();
  return s;
}

void SetPropText(PROPVARIANT* value, const std::wstring& text) {
  // The string is allocated before the type is set: if the allocation raises, the value keeps its
  // earlier type and nobody later frees a pointer that was never stored. An earlier content of the
  // value is not released here.
  value->bstrVal = AllocBstr(text);
  value->vt = VT_BSTR;
}

void SetPropUInt32(PROPVARIANT* value, UInt32 number) {
  value->vt = VT_UI4;
  value->ulVal = number;
}

void SetPropUInt64(PROPVARIANT* value, UInt64 number) {
  value->vt = VT_UI8;
  value->uhVal.QuadPart = number;
}

void SetPropBool(PROPVARIANT* value, bool flag) {
  value->vt = VT_BOOL;
  // VARIANT_TRUE is -1, not 1, so a C++ bool must not be stored directly.
  value->boolVal = flag ? VARIANT_TRUE : VARIANT_FALSE;
}

// ---------------------------------------------------------------------------
// Construction and destruction

Tqor7zArchive::Tqor7zArchive() {
  // DoInitProperties is not called here because a virtual call in a constructor would not reach
  // the format's override; CreateArchiveInstance calls it once the whole object exists.
  InitializeCriticalSection(&FLock);
  FCodecsInfo = new Tqor7zCompressCodecsInfo();
}

void Tqor7zArchive::AddWarning(const std::wstring& text) {
  if (text.empty()) return;
  // Each warning once: the same finding made twice is one warning.
  for (size_t at = FWarning.find(text); at != std::wstring::npos;
       at = FWarning.find(text, at + 1)) {
    const size_t end = at + text.size();
    if ((at == 0 || (at >= 2 && FWarning.compare(at - 2, 2, L"; ") == 0)) &&
        (end == FWarning.size() || FWarning.compare(end, 2, L"; ") == 0))
      return;
  }
  if (!FWarning.empty()) FWarning += L"; ";
  FWarning += text;
}

void Tqor7zArchive::AddWarning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = FormatTextV(format, args);
  va_end(args);
  // The formatted bytes are read as UTF-8, so text passed for a %s should be UTF-8 too. The
  // leading :: is needed, since the member DecodeText would otherwise be found and would decode
  // with the archive's own code page.
  AddWarning(::DecodeText(CP_UTF8, text.data(), text.size()));
}

// Closing has to happen before the destructors run: from the base destructor, DoClose and
// DoInitProperties would reach only the base's empty versions, and the format's clean-up would be
// left out.
void Tqor7zArchive::BeforeDestruction() {
  try {
    InternalClose();
  } catch (...) {
    // The object goes away whatever its format's clean-up said.
  }
}

Tqor7zArchive::~Tqor7zArchive() {
  delete FCodecsInfo;
  DeleteCriticalSection(&FLock);
  // The buffer comes from malloc in EnsureBuffer, hence free. It is still null if no format asked
  // for it, which free accepts.
  std::free(FBuffer);
}

// ---------------------------------------------------------------------------
// Interfaces

HRESULT STDMETHODCALLTYPE Tqor7zArchive::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  const Tqor7zArchiveClass& cls = GetClass();
  if (SameGuid(iid, kIID_IArchiveOpenSeq) && !cls.OverridesDoOpenSeq) return E_NOINTERFACE;
  if (SameGuid(iid, kIID_IInArchiveGetStream) && !cls.OverridesDoGetStream) return E_NOINTERFACE;
  if (SameGuid(iid, kIID_IOutArchive) && !(cls.GetFormatUpdate() && cls.OverridesDoUpdate))
    return E_NOINTERFACE;
  return TqorInterfacedObject::QueryInterface(iid, out);
}

void* Tqor7zArchive::FindInterface(REFIID iid) {
  if (SameGuid(iid, kIID_IInArchive)) return static_cast<IInArchive*>(this);
  if (SameGuid(iid, kIID_IArchiveGetRawProps)) return static_cast<IArchiveGetRawProps*>(this);
  if (SameGuid(iid, kIID_IInArchiveGetStream)) return static_cast<IInArchiveGetStream*>(this);
  if (SameGuid(iid, kIID_IOutArchive)) return static_cast<IOutArchive*>(this);
  if (SameGuid(iid, kIID_ISetProperties)) return static_cast<ISetProperties*>(this);
  if (SameGuid(iid, kIID_ISetCompressCodecsInfo)) return static_cast<ISetCompressCodecsInfo*>(this);
  return Tqor7zObject::FindInterface(iid);
}

// ---------------------------------------------------------------------------
// Open and close

HRESULT STDMETHODCALLTYPE Tqor7zArchive::Open(IInStream* stream,
                                              const UInt64* maxCheckStartPosition,
                                              IArchiveOpenCallback* openCallback) {
  HRESULT failure = S_OK;
  bool ownData = false;
  {
    TLockGuard lock(FLock);
    FRefusal.clear();
    try {
      InternalClose();
      FStream = stream;
      FOpenCallback = openCallback;
      try {
        ReadArchiveName();
        DoOpen(maxCheckStartPosition, openCallback);
      } catch (...) {
        FOpenCallback.Reset();
        throw;
      }
      FOpenCallback.Reset();
    } catch (const ERefusal& refusal) {
      failure = S_FALSE;
      ownData = dynamic_cast<const EOwnDataRefusal*>(&refusal) != nullptr;
      try {
        FRefusal = refusal.Reason;
        if (std::getenv("TARN_DEBUG"))
          std::fprintf(stderr, "Tarn: %ls: not opened: %s\n", GetClass().GetFormatName().c_str(),
                       FRefusal.c_str());
      } catch (...) {
        // The reason is for whoever looks; the host hears S_FALSE anyway.
      }
    } catch (...) {
      failure = HResultFromCurrentException();
      if (failure == S_OK) failure = E_UNEXPECTED;
    }
  }
  if (failure == S_OK) return S_OK;
  // The failed archive is dropped after the lock has been released.
  try {
    InternalClose();
  } catch (...) {
    // The open's own failure is what the host hears.
  }
  if (!ownData) return failure;
  // Data that are the format's own beyond doubt: an archive without items
  // that stands for its error, which 7-Zip shows (it would show only that
  // no format opened the file).
  try {
    TLockGuard lock(FLock);
    FError = ::DecodeText(CP_UTF8, FRefusal.data(), FRefusal.size());
    FErrorFlags = kArcErrorHeaders;
    FOnlyError = true;
    FStream = stream;
  } catch (...) {
    FOnlyError = false;
    FStream.Reset();
    return S_FALSE;
  }
  return S_OK;
}

HRESULT STDMETHODCALLTYPE Tqor7zArchive::Close() {
  return Guard([&] {
    TLockGuard lock(FLock);
    InternalClose();
    return S_OK;
  });
}

void Tqor7zArchive::InternalClose() {
  struct TReset {
    Tqor7zArchive& A;
    ~TReset() {
      try {
        A.DoInitProperties();
      } catch (...) {
      }
      A.FStream.Reset();
      A.FOnlyError = false;
      A.FOpenedSizeKnown = false;
      A.FOpenedSize = 0;
      A.FWarningFlags = 0;
      A.FWarning.clear();
      A.FErrorFlags = 0;
      A.FError.clear();
      A.FErrorType.clear();
    }
  } reset{*this};
  DoClose();
}

void Tqor7zArchive::ReadArchiveName() {
  if (!FOpenCallback) return;
  TqorComPtr<IArchiveOpenVolumeCallback> volume;
  if (FOpenCallback.QueryTo(kIID_IArchiveOpenVolumeCallback, volume) < 0 || !volume) return;
  PROPVARIANT value;
  // A C struct of the Windows API, zeroed as Windows does; all-zero bits are 0.0 everywhere:
  // cppcheck-suppress memsetClassFloat
  std::memset(&value, 0, sizeof(value));
  value.vt = VT_EMPTY;
  struct TClear {
    PROPVARIANT& V;
    ~TClear() { ClearPropValue(&V); }
  } clear{value};
  // The size of the file opened: 7-Zip's callback names it for a file, and
  // nothing for an item of another archive that it opens as an archive.
  if (volume->GetProperty(kpidSize, &value) == S_OK && value.vt == VT_UI8) {
    FOpenedSizeKnown = true;
    FOpenedSize = value.uhVal.QuadPart;
  }
  ClearPropValue(&value);
  value.vt = VT_EMPTY;
  if (volume->GetProperty(kpidName, &value) != S_OK || value.vt == VT_EMPTY) return;
  std::wstring name;
  PropValueToText(value, name);
  FArchiveName = name;
  size_t sep = name.find_last_of(L"\\:");
  std::wstring component = sep == std::wstring::npos ? name : name.substr(sep + 1);
  size_t dot = component.rfind(L'.');
  std::wstring ext = dot == std::wstring::npos ? std::wstring() : component.substr(dot);
  if (!ext.empty()) CharLowerBuffW(ext.data(), static_cast<DWORD>(ext.size()));
  FArchiveExt = ext;
}

// ---------------------------------------------------------------------------
// Properties

HRESULT STDMETHODCALLTYPE Tqor7zArchive::GetNumberOfItems(UInt32* numItems) {
  return Guard([&] {
    *numItems = 0;
    if (!IsOpen() || FOnlyError) return S_OK;
    DoGetNumberOfItems(numItems);
    return S_OK;
  });
}

HRESULT STDMETHODCALLTYPE Tqor7zArchive::GetProperty(UInt32 index, PROPID propID,
                                                     PROPVARIANT* value) {
  return Guard([&] {
    value->vt = VT_EMPTY;
    if (!TryEnterCriticalSection(&FLock)) return S_OK;
    struct TLeave {
      CRITICAL_SECTION& L;
      ~TLeave() { LeaveCriticalSection(&L); }
    } leave{FLock};
    if (IsOpen() && !FOnlyError) DoGetProperty(index, propID, value);
    return S_OK;
  });
}

HRESULT STDMETHODCALLTYPE Tqor7zArchive::GetArchiveProperty(PROPID propID, PROPVARIANT* value) {
  return Guard([&] {
    value->vt = VT_EMPTY;
    if (!IsOpen()) {
      // After a refusal, its reason: 7-Zip shows it for the one format the
      // user named (by -t or the file's extension). No error flags: they
      // would tell 7-Zip to try no other format.
      if (propID == kpidError && !FRefusal.empty()) {
        SetPropText(value, ::DecodeText(CP_UTF8, FRefusal.data(), FRefusal.size()));
        return S_OK;
      }
      if (propID != kArchivePropAskedWhenClosed) return S_OK;
    }
    if (!FOnlyError) DoGetArchiveProperty(propID, value);
    if (value->vt != VT_EMPTY) return S_OK;
    switch (propID) {
      case kpidError:
        if (!FError.empty()) SetPropText(value, FError);
        break;
      case kpidErrorType:
        if (!FErrorType.empty()) SetPropText(value, FErrorType);
        break;
      case kpidErrorFlags: SetPropUInt32(value, FErrorFlags); break;
      case kpidWarningFlags: SetPropUInt32(value, FWarningFlags); break;
      case kpidWarning:
        if (!FWarning.empty()) SetPropText(value, FWarning);
        break;
      case kpidReadOnly:
        // Only a format that writes says which of its archives it cannot.
        if (IsOpen() && GetClass().GetFormatUpdate() && GetClass().OverridesDoUpdate &&
            (!OpenedAsFile() || !DoReadOnlyReason().empty()))
          SetPropBool(value, true);
        break;
      default: break;
    }
    return S_OK;
  });
}

HRESULT STDMETHODCALLTYPE Tqor7zArchive::GetNumberOfProperties(UInt32* numProps) {
  return Guard([&] {
    *numProps = 0;
    // Property descriptions are asked for without an IsOpen check; the base answers them from the
    // class's constant tables, which need no stream.
    DoGetNumberOfProperties(numProps);
    return S_OK;
  });
}

HRESULT STDMETHODCALLTYPE Tqor7zArchive::GetPropertyInfo(UInt32 index, BSTR* name, PROPID* propID,
                                                         VARTYPE* varType) {
  return Guard([&] {
    *name = nullptr;
    *propID = 0;
    *varType = 0;
    DoGetPropertyInfo(index, name, propID, varType);
    return S_OK;
  });
}

HRESULT STDMETHODCALLTYPE Tqor7zArchive::GetNumberOfArchiveProperties(UInt32* numProps) {
  return Guard([&] {
    *numProps = 0;
    DoGetNumberOfArchiveProperties(numProps);
    return S_OK;
  });
}

HRESULT STDMETHODCALLTYPE Tqor7zArchive::GetArchivePropertyInfo(UInt32 index, BSTR* name,
                                                                PROPID* propID, VARTYPE* varType) {
  return Guard([&] {
    *name = nullptr;
    *propID = 0;
    *varType = 0;
    DoGetArchivePropertyInfo(index, name, propID, varType);
    return S_OK;
  });
}

HRESULT STDMETHODCALLTYPE Tqor7zArchive::GetStream(UInt32 index, ISequentialInStream** stream) {
  return Guard([&] {
    *stream = nullptr;
    if (!IsOpen()) return E_INVALIDARG;
    if (FOnlyError) return S_FALSE;
    UInt32 count = 0;
    DoGetNumberOfItems(&count);
    if (index < count) DoGetStream(index, stream);
    return *stream ? S_OK : S_FALSE;
  });
}

HRESULT STDMETHODCALLTYPE Tqor7zArchive::GetParent(UInt32 index, UInt32* parent,
                                                   UInt32* parentType) {
  return Guard([&] {
    *parent = 0xFFFFFFFF;
    *parentType = 0;
    if (!IsOpen()) return S_OK;
    DoGetParent(index, parent, parentType);
    return S_OK;
  });
}

HRESULT STDMETHODCALLTYPE Tqor7zArchive::GetRawProp(UInt32 index, PROPID propID, const void** data,
                                                    UInt32* dataSize, UInt32* propType) {
  return Guard([&] {
    *data = nullptr;
    *dataSize = 0;
    *propType = 0;
    DoGetRawProp(index, propID, data, dataSize, propType);
    return S_OK;
  });
}

HRESULT STDMETHODCALLTYPE Tqor7zArchive::GetNumRawProps(UInt32* numProps) {
  return Guard([&] {
    *numProps = 0;
    DoGetNumRawProps(numProps);
    return S_OK;
  });
}

HRESULT STDMETHODCALLTYPE Tqor7zArchive::GetRawPropInfo(UInt32 index, BSTR* name, PROPID* propID) {
  return Guard([&] {
    *name = nullptr;
    *propID = 0;
    DoGetRawPropInfo(index, name, propID);
    return S_OK;
  });
}

void Tqor7zArchive::AnswerPropInfo(const Tqor7zPropInfo* table, UInt32 rows, UInt32 index,
                                   BSTR* name, PROPID* propID, VARTYPE* varType) {
  // This also covers a format without a table, where the rows are null and their count is 0.
  if (index >= rows) return;
  const Tqor7zPropInfo& row = table[index];
  // The name is left null when the row has none, so that the host uses its own. Otherwise the host
  // receives a new string that it has to free.
  if (row.Name && *row.Name) *name = AllocBstr(row.Name);
  *propID = row.PropID;
  *varType = row.VarType;
}

// ---------------------------------------------------------------------------
// Extraction

HRESULT STDMETHODCALLTYPE Tqor7zArchive::Extract(const UInt32* indices, UInt32 numItems,
                                                 Int32 testMode,
                                                 IArchiveExtractCallback* extractCallback) {
  return Guard([&] {
    RequireArgument(extractCallback != nullptr);
    if (numItems != 0xFFFFFFFF) RequireArgument(indices != nullptr);
    if (!IsOpen()) return E_INVALIDARG;
    // An archive that stands for its error has no item to extract.
    if (FOnlyError) return numItems == 0 || numItems == 0xFFFFFFFF ? S_OK : E_INVALIDARG;
    DoExtract(indices, numItems, testMode != 0, extractCallback);
    return S_OK;
  });
}

std::unique_ptr<Tqor7zArchive::TExtraction> Tqor7zArchive::DoBeginExtraction(
    IArchiveExtractCallback* callback) {
  return std::unique_ptr<TExtraction>(new TExtraction(callback));
}

UInt64 Tqor7zArchive::DoGetItemExtractSize(UInt32) { return 0; }

bool Tqor7zArchive::DoIsMetadataItem(UInt32) { return false; }

// A format that keeps this base loop has to override this slot, or the call ends at the first item
// that gets an output stream.
Int32 Tqor7zArchive::DoExtractItem(TExtraction&, UInt32, ISequentialOutStream*) {
  RaiseHResult(E_NOTIMPL);
}

void Tqor7zArchive::DoExtract(const UInt32* indices, UInt32 count, bool testMode,
                              IArchiveExtractCallback* callback) {
  UInt32 itemCount = 0;
  DoGetNumberOfItems(&itemCount);
  const bool all = count == 0xFFFFFFFF;
  const UInt32 n = all ? itemCount : count;
  // Maps a position in the request to an item index. When all items are wanted the two are the
  // same and indices, possibly null, is not touched.
  auto indexAt = [&](UInt32 i) { return all ? i : indices[i]; };

  // Every index is checked before the host hears anything.
  for (UInt32 i = 0; i < n; ++i)
    if (indexAt(i) >= itemCount) RaiseHResult(E_INVALIDARG);

  std::unique_ptr<TExtraction> x = DoBeginExtraction(callback);
  UInt64 total = 0;
  // The sum of claimed sizes stops short of the all-ones value (which stands
  // for an unknown total) rather than wrapping round.
  constexpr UInt64 kMaxTotal = ~static_cast<UInt64>(0) - 1;
  for (UInt32 i = 0; i < n; ++i) {
    // The test subtracts because total + size could already have wrapped. With total 5 below
    // kMaxTotal and a size of 10, 10 > 5 holds and the total stays at kMaxTotal.
    const UInt64 size = DoGetItemExtractSize(indexAt(i));
    total = size > kMaxTotal - total ? kMaxTotal : total + size;
  }
  // Any answer other than S_OK stops the extraction, here and at the later steps. Only GetStream
  // below lets other non-negative codes through.
  HRESULT hr = x->Progress.SetTotal(total);
  if (hr != S_OK) RaiseHResult(hr);

  for (UInt32 i = 0; i < n; ++i) {
    const UInt32 index = indexAt(i);
    const bool metadata = DoIsMetadataItem(index);
    // Metadata takes precedence over test mode, so such an item is announced as skipped in either
    // kind of run.
    Int32 askMode = metadata ? kSkip : testMode ? kTest : kExtract;
    TqorComPtr<ISequentialOutStream> out;
    hr = callback->GetStream(index, out.Receive(), askMode);
    if (hr < 0) RaiseHResult(hr);
    // A non-negative code other than S_OK turns the item into a skip. The stream is released even
    // if the host supplied one, because the presence of out decides below whether the format runs.
    if (hr != S_OK || metadata) {
      out.Reset();
      askMode = kSkip;
    } else if (testMode) {
      // In test mode the discarding stream replaces whatever the host gave, so the format decodes
      // everything and nothing is written.
      out = new Tqor7zTestSequentialOutStream();
    } else if (!out) {
      // The host gave no stream in extract mode: it does not want this item, so PrepareOperation
      // hears of a skip.
      askMode = kSkip;
    }

    hr = callback->PrepareOperation(askMode);
    if (hr != S_OK) RaiseHResult(hr);

    Int32 result = kOK;
    if (out) {
      // The loop counts no progress for an item it hands over; DoExtractItem has to advance
      // x.Progress itself.
      result = DoExtractItem(*x, index, out.Get());
    } else {
      hr = x->Progress.AddCompleted(DoGetItemExtractSize(index));
      if (hr != S_OK) RaiseHResult(hr);
    }
    // The loop gives up its reference before reporting the result, so that the host can finish the
    // output file without this one still holding the stream.
    out.Reset();

    hr = callback->SetOperationResult(result);
    if (hr != S_OK) RaiseHResult(hr);
  }

  // A refusal at this point still fails the whole call, although each item has already been
  // reported.
  hr = x->Progress.Flush();
  if (hr != S_OK) RaiseHResult(hr);
}

// ---------------------------------------------------------------------------
// Properties set by the host

bool TarnSwitchValue(const PROPVARIANT* value) {
  switch (value->vt) {
    case VT_EMPTY: return true;
    case VT_BOOL: return value->boolVal != VARIANT_FALSE;
    case VT_UI4: return value->ulVal != 0;
    case VT_BSTR: {
      const std::wstring text = AsciiLower(value->bstrVal ? value->bstrVal : L"");
      if (text.empty() || text == L"on" || text == L"+") return true;
      if (text == L"off" || text == L"-") return false;
      break;
    }
    default: break;
  }
  RaiseHResult(E_INVALIDARG);
}

bool TarnDropsCertificate(const PROPVARIANT* value) {
  const std::wstring text =
      AsciiLower(value->vt == VT_BSTR && value->bstrVal ? value->bstrVal : L"");
  if (text == L"drop") return true;
  if (text == L"keep") return false;
  RaiseHResult(E_INVALIDARG);
}

HRESULT STDMETHODCALLTYPE Tqor7zArchive::SetProperties(const wchar_t* const* names,
                                                       const PROPVARIANT* values, UInt32 numProps) {
  return Guard([&] {
    DoSetProperties(names, values, numProps);
    return S_OK;
  });
}

void Tqor7zArchive::DoSetProperties(const wchar_t* const* names, const PROPVARIANT* values,
                                    UInt32 count) {
  FCodePage = 0;
  DoInitProperties();
  for (UInt32 i = 0; i < count; ++i) {
    std::wstring name = AsciiLower(names[i]);
    const PROPVARIANT& value = values[i];
    if (name == L"cp" && value.vt == VT_UI4) {
      FCodePage = value.ulVal;
      continue;
    }
    bool accepted = name == L"x";
    if (!accepted) {
      if (!FPropNamesListed) {
        FPropNamesListed = true;
        DoListPropertyNames();
      }
      for (int32_t k = 0; k < FPropNameCount && k < static_cast<int32_t>(FPropNames.size()); ++k)
        if (FPropNames[static_cast<size_t>(k)] == name) accepted = true;
    }
    if (!accepted) RaiseHResult(E_INVALIDARG);
    try {
      bool isSwitch = false;
      for (const wchar_t* tarnSwitch : kTarnSwitches)
        if (name == tarnSwitch) isSwitch = true;
      if (name == kCertificateSwitch) {
        // Not on or off: drop or keep, for the format that writes.
        TarnDropsCertificate(&value);
        DoSetProperty(name, &value);
      } else if (isSwitch) {
        DoSetSwitch(name, TarnSwitchValue(&value));
      } else {
        DoSetProperty(name, &value);
      }
    } catch (...) {
      RaiseHResult(E_INVALIDARG);
    }
  }
}

HRESULT STDMETHODCALLTYPE Tqor7zArchive::SetCompressCodecsInfo(ICompressCodecsInfo* info) {
  return Guard([&] {
    FCodecsInfo->SetCodecsInfo(info);
    return S_OK;
  });
}

// ---------------------------------------------------------------------------
// Base slots

HRESULT Tqor7zArchive::DoOpenSeq(ISequentialInStream*) { return E_NOTIMPL; }
void Tqor7zArchive::DoOpen(const UInt64*, IArchiveOpenCallback*) { RaiseHResult(E_NOTIMPL); }
void Tqor7zArchive::DoGetStream(UInt32, ISequentialInStream** stream) { *stream = nullptr; }
void Tqor7zArchive::DoClose() {}
void Tqor7zArchive::DoGetNumberOfArchiveProperties(UInt32* count) {
  *count = GetClass().ArchiveProps.Count;
}
void Tqor7zArchive::DoGetArchivePropertyInfo(UInt32 index, BSTR* name, PROPID* propID,
                                             VARTYPE* varType) {
  const Tqor7zPropTable& table = GetClass().ArchiveProps;
  AnswerPropInfo(table.Rows, table.Count, index, name, propID, varType);
}
void Tqor7zArchive::DoGetArchiveProperty(PROPID, PROPVARIANT*) {}
void Tqor7zArchive::DoGetNumberOfItems(UInt32*) {}
void Tqor7zArchive::DoGetNumberOfProperties(UInt32* count) { *count = GetClass().ItemProps.Count; }
void Tqor7zArchive::DoGetPropertyInfo(UInt32 index, BSTR* name, PROPID* propID, VARTYPE* varType) {
  const Tqor7zPropTable& table = GetClass().ItemProps;
  AnswerPropInfo(table.Rows, table.Count, index, name, propID, varType);
}
void Tqor7zArchive::DoGetProperty(UInt32, PROPID, PROPVARIANT*) {}
void Tqor7zArchive::DoGetNumRawProps(UInt32*) {}
void Tqor7zArchive::DoGetRawPropInfo(UInt32, BSTR*, PROPID*) {}
void Tqor7zArchive::DoGetRawProp(UInt32, PROPID, const void**, UInt32*, UInt32*) {}
void Tqor7zArchive::DoGetParent(UInt32, UInt32*, UInt32*) {}
void Tqor7zArchive::DoInitProperties() {}
void Tqor7zArchive::DoListPropertyNames() {
  FPropNames.assign(std::begin(kTarnSwitches), std::end(kTarnSwitches));
  FPropNameCount = static_cast<int32_t>(FPropNames.size());
}
void Tqor7zArchive::DoSetProperty(const std::wstring&, const PROPVARIANT*) {}

void Tqor7zArchive::DoSetSwitch(const std::wstring&, bool) {}

// ---------------------------------------------------------------------------
// Helpers for formats

std::wstring DecodeText(UINT codePage, const char* bytes, size_t length) {
  if (length == 0) return std::wstring();
  if (length > 0x7FFFFFFF) throw EArgumentException();
  int len = static_cast<int>(length);
  int n = codePage == 0 ? 0 : MultiByteToWideChar(codePage, 0, bytes, len, nullptr, 0);
  if (n == 0) {
    codePage = CP_ACP;
    n = MultiByteToWideChar(CP_ACP, 0, bytes, len, nullptr, 0);
    if (n == 0) return std::wstring();
  }
  std::wstring text(static_cast<size_t>(n), L'\0');
  n = MultiByteToWideChar(codePage, 0, bytes, len, text.data(), n);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

std::wstring Tqor7zArchive::DecodeText(const char* bytes, size_t length) const {
  return ::DecodeText(FCodePage, bytes, length);
}

void ShortenItemPath(std::wstring& path, UInt32 index) {
  if (path.size() <= kMaxItemPath) return;
  const std::wstring tail = L"~" + std::to_wstring(index) + L"~";
  // For 5000 characters and index 12 the tail "~12~" takes 4, so 4092 are kept and the result has
  // 4096. An index has at most 10 digits, so the tail never exceeds 12 and the subtraction cannot
  // go below zero.
  size_t keep = kMaxItemPath - tail.size();
  // Never between the two halves of a UTF-16 surrogate pair.
  if (sizeof(wchar_t) == 2 && keep > 0 && path[keep - 1] >= 0xD800 && path[keep - 1] <= 0xDBFF)
    --keep;
  path.resize(keep);
  path += tail;
}

// Allocates on first use and then keeps the same block until destruction, across closes and
// reopens. Its contents start out undefined.
void Tqor7zArchive::EnsureBuffer() {
  if (FBuffer) return;
  FBuffer = static_cast<unsigned char*>(std::malloc(kBufferSize));
  if (!FBuffer) throw EOutOfMemory();
}

// ---------------------------------------------------------------------------
// Test output stream

HRESULT STDMETHODCALLTYPE Tqor7zTestSequentialOutStream::Write(const void*, UInt32 size,
                                                               UInt32* processedSize) {
  // The full size is reported as written, so that a decoder does not take the discarding for a
  // short write. The count pointer may be null.
  if (processedSize) *processedSize = size;
  return S_OK;
}

void* Tqor7zTestSequentialOutStream::FindInterface(REFIID iid) {
  if (SameGuid(iid, kIID_ISequentialOutStream)) return static_cast<ISequentialOutStream*>(this);
  return TqorInterfacedObject::FindInterface(iid);
}
