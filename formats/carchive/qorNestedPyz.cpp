#include "formats/carchive/qorNestedPyz.h"

#include <algorithm>

#include "streams/qor7zLimitStreams.h"
#include "streams/qor7zPropValue.h"

namespace {

constexpr wchar_t kModulesFolderSuffix[] = L"_extracted";

// The format that reads PYZ archives, from the registry.
const Tqor7zArchiveClass* PyzFormat() {
  const auto& formats = FormatRegistry();
  for (int32_t i = 0; i < formats.Count(); ++i)
    if (formats[i]->GetFormatName() == L"ZlibArchive") return formats[i];
  return nullptr;
}

// The host's extract callback as one module's extraction by the nested
// archive sees it: its output goes to the stream the package's extraction
// was given for that item, its result is kept, and its password is the
// package's key (or the host's, asked for once per call of the package's
// extraction: each module's extraction is a call of its own to the PYZ
// handler, which would ask again).
class TModuleCallback : public TqorInterfacedObject,
                        public IArchiveExtractCallback,
                        public ICryptoGetTextPassword {
 public:
  TModuleCallback(ISequentialOutStream* out, IArchiveExtractCallback* host, const std::string* key,
                  TqorNestedPyzArchives::TKeyState& state)
      : FOut(out), FHost(host), FKey(key), FState(state) {}
  QOR_IUNKNOWN_FORWARD

  HRESULT STDMETHODCALLTYPE SetTotal(UInt64) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetCompleted(const UInt64*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetStream(UInt32, ISequentialOutStream** stream, Int32) override {
    if (!stream) return E_POINTER;
    *stream = FOut.Get();
    if (*stream) (*stream)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PrepareOperation(Int32) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetOperationResult(Int32 result) override {
    Result = result;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CryptoGetTextPassword(BSTR* password) override {
    if (!password) return E_POINTER;
    *password = nullptr;
    if (FKey) {
      UsedPackageKey = true;
      return Guard([&] {
        *password = AllocBstr(DecodeText(CP_UTF8, FKey->data(), FKey->size()));
        return S_OK;
      });
    }
    if (!FState.HostAsked) {
      TqorComPtr<ICryptoGetTextPassword> host;
      if (FHost->QueryInterface(kIID_ICryptoGetTextPassword,
                                reinterpret_cast<void**>(host.Receive())) != S_OK ||
          !host)
        return E_NOINTERFACE;
      BSTR text = nullptr;
      FState.HostAnswer = host->CryptoGetTextPassword(&text);
      FState.HostAsked = true;
      FState.HostNull = !text;
      if (text) {
        FState.HostPassword.assign(text, SysStringLen(text));
        SysFreeString(text);
      }
    }
    if (FState.HostAnswer != S_OK || FState.HostNull) return FState.HostAnswer;
    return Guard([&] {
      *password = AllocBstr(FState.HostPassword);
      return S_OK;
    });
  }

  Int32 Result = kOK;
  bool UsedPackageKey = false;

 protected:
  void* FindInterface(REFIID iid) override {
    if (SameGuid(iid, kIID_IProgress)) return static_cast<IProgress*>(this);
    if (SameGuid(iid, kIID_IArchiveExtractCallback))
      return static_cast<IArchiveExtractCallback*>(this);
    // A password is offered only where there is one to give: the package's
    // key, or the host's prompt. Without either, the PYZ handler sees no
    // password at all, as it would from the host itself.
    if (SameGuid(iid, kIID_ICryptoGetTextPassword) && (FKey || HostOffersPassword()))
      return static_cast<ICryptoGetTextPassword*>(this);
    return TqorInterfacedObject::FindInterface(iid);
  }

 private:
  bool HostOffersPassword() const {
    TqorComPtr<ICryptoGetTextPassword> host;
    return FHost->QueryInterface(kIID_ICryptoGetTextPassword,
                                 reinterpret_cast<void**>(host.Receive())) == S_OK &&
           host;
  }

  TqorComPtr<ISequentialOutStream> FOut;
  IArchiveExtractCallback* FHost;
  const std::string* FKey;
  TqorNestedPyzArchives::TKeyState& FState;
};

// Whether an opened archive announces the Encrypted item property (an
// encrypted PYZ does).
bool AnnouncesEncrypted(IInArchive* archive) {
  bool encrypted = false;
  UInt32 props = 0;
  CheckHResult(archive->GetNumberOfProperties(&props));
  for (UInt32 k = 0; k < props; ++k) {
    BSTR name = nullptr;
    PROPID id = 0;
    VARTYPE type = 0;
    CheckHResult(archive->GetPropertyInfo(k, &name, &id, &type));
    if (name) SysFreeString(name);
    if (id == kpidEncrypted) encrypted = true;
  }
  return encrypted;
}

}  // namespace

TqorComPtr<IInArchive> OpenNestedPyz(IInStream* stream, UInt64 start, UInt64 size, bool encrypted,
                                     std::string* refusal) {
  TqorComPtr<IInArchive> archive;
  const Tqor7zArchiveClass* format = PyzFormat();
  if (!format) {
    if (refusal) *refusal = "no format for PYZ archives";
    return archive;
  }
  TqorComPtr<Tqor7zLimitInStream> bytes(new Tqor7zLimitInStream());
  bytes->AddSegment(stream, start, size);
  TqorComPtr<IInStream> range;
  CheckHResult(bytes->QueryInterface(kIID_IInStream, reinterpret_cast<void**>(range.Receive())));
  {
    Tqor7zObject* object = format->Create();
    TqorComPtr<IUnknown> hold(
        static_cast<IUnknown*>(static_cast<IInArchive*>(static_cast<Tqor7zArchive*>(object))));
    CheckHResult(
        hold->QueryInterface(kIID_IInArchive, reinterpret_cast<void**>(archive.Receive())));
  }
  if (encrypted) {
    TqorComPtr<ISetProperties> setter;
    CheckHResult(
        archive->QueryInterface(kIID_ISetProperties, reinterpret_cast<void**>(setter.Receive())));
    const wchar_t* names[] = {kEncryptedSwitch};
    PROPVARIANT on{};
    on.vt = VT_BOOL;
    on.boolVal = VARIANT_TRUE;
    CheckHResult(setter->SetProperties(names, &on, 1));
  }
  const HRESULT hr = archive->Open(range.Get(), nullptr, nullptr);
  if (hr < 0) RaiseHResult(hr);
  if (hr != S_OK) {
    if (refusal) *refusal = static_cast<Tqor7zArchive*>(archive.Get())->Refusal();
    archive->Close();
    archive.Reset();
  }
  return archive;
}

void TqorNestedPyzArchives::Open(IInStream* stream, const std::vector<TSource>& sources,
                                 UInt32 firstItem, bool withKey, std::wstring* problems,
                                 std::vector<UInt32>* unlisted) {
  Close();
  if (!PyzFormat()) return;
  FStream = stream;
  FWithKey = withKey;
  UInt32 next = firstItem;
  auto problem = [&](const std::wstring& text) {
    *problems += (problems->empty() ? L"" : L"; ") + text;
  };
  for (const TSource& source : sources) {
    // A PYZ entry that is compressed would need a copy of itself to be read
    // at random: its modules are not listed (PyInstaller stores PYZ
    // entries).
    if (source.Compressed) {
      problem(source.Path + L": a compressed PYZ entry, its modules are not listed");
      continue;
    }
    if (!source.Whole) {
      problem(source.Path + L": the entry is damaged, its modules are not listed");
      continue;
    }
    std::string reason;
    TqorComPtr<IInArchive> archive =
        OpenNestedPyz(stream, source.Start, source.Size, withKey, &reason);
    if (!archive) {
      problem(source.Path + L": not a PYZ archive (" +
              ::DecodeText(CP_UTF8, reason.data(), reason.size()) + L")");
      // The modules that should be listed are lost.
      unlisted->push_back(source.Entry);
      continue;
    }
    TNested nested;
    nested.Entry = source.Entry;
    nested.First = next;
    nested.Start = source.Start;
    nested.Size = source.Size;
    CheckHResult(archive->GetNumberOfItems(&nested.Count));
    nested.Prefix = source.Path + kModulesFolderSuffix + kItemPathSeparator;
    if (AnnouncesEncrypted(archive.Get())) FEncrypted = true;
    next += nested.Count;
    FItems += nested.Count;
    FNested.push_back(nested);
    KeepOpen(FNested.size() - 1, archive);
  }
}

void TqorNestedPyzArchives::Close() {
  for (TOpen& open : FOpen) open.Archive->Close();
  FOpen.clear();
  FNested.clear();
  FStream.Reset();
  FWithKey = false;
  FItems = 0;
  FEncrypted = false;
}

namespace {

struct TSpinLock {
  std::atomic_flag& Flag;
  explicit TSpinLock(std::atomic_flag& flag) : Flag(flag) {
    while (Flag.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~TSpinLock() { Flag.clear(std::memory_order_release); }
};

}  // namespace

void TqorNestedPyzArchives::KeepOpen(size_t nested, const TqorComPtr<IInArchive>& archive) const {
  TSpinLock lock(FOpenLock);
  for (size_t i = 0; i < FOpen.size(); ++i)
    if (FOpen[i].Nested == nested) {
      FOpen.erase(FOpen.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  // The one asked for the longest ago goes (a call that still uses it holds
  // its own reference).
  if (FOpen.size() == kOpenArchives) FOpen.erase(FOpen.begin());
  FOpen.push_back({nested, archive});
}

TqorComPtr<IInArchive> TqorNestedPyzArchives::Archive(const TNested& nested) const {
  const size_t index = static_cast<size_t>(&nested - FNested.data());
  TqorComPtr<IInArchive> archive;
  {
    TSpinLock lock(FOpenLock);
    for (const TOpen& open : FOpen)
      if (open.Nested == index) archive = open.Archive;
  }
  if (!archive) archive = OpenNestedPyz(FStream.Get(), nested.Start, nested.Size, FWithKey);
  if (archive) KeepOpen(index, archive);
  return archive;
}

const TqorNestedPyzArchives::TNested* TqorNestedPyzArchives::Find(UInt32 index,
                                                                  UInt32* inner) const {
  // The last nested archive whose first item is at or before index: the
  // archives follow each other in item order (one without modules shares
  // its first index with the next).
  auto after = std::upper_bound(FNested.begin(), FNested.end(), index,
                                [](UInt32 i, const TNested& n) { return i < n.First; });
  if (after == FNested.begin()) return nullptr;
  const TNested& nested = *(after - 1);
  if (index - nested.First >= nested.Count) return nullptr;
  *inner = index - nested.First;
  return &nested;
}

bool TqorNestedPyzArchives::Holds(UInt32 index) const {
  UInt32 inner = 0;
  return Find(index, &inner) != nullptr;
}

bool TqorNestedPyzArchives::Locate(UInt32 index, UInt32* entry, UInt32* inner) const {
  const TNested* nested = Find(index, inner);
  if (!nested) return false;
  *entry = nested->Entry;
  return true;
}

TqorComPtr<IInArchive> TqorNestedPyzArchives::ArchiveOfEntry(UInt32 entry) const {
  // The archives are opened in the order of their entries.
  auto at = std::lower_bound(FNested.begin(), FNested.end(), entry,
                             [](const TNested& n, UInt32 e) { return n.Entry < e; });
  if (at == FNested.end() || at->Entry != entry) return TqorComPtr<IInArchive>();
  return Archive(*at);
}

void TqorNestedPyzArchives::GetProperty(UInt32 index, PROPID propID, PROPVARIANT* value) const {
  UInt32 inner = 0;
  const TNested* nested = Find(index, &inner);
  if (!nested) return;
  const TqorComPtr<IInArchive> archive = Archive(*nested);
  if (!archive) return;
  CheckHResult(archive->GetProperty(inner, propID, value));
  if (propID == kpidOffset && value->vt == VT_UI8) {
    // The module's place in the PYZ archive, in the package's stream.
    const UInt64 position = value->uhVal.QuadPart;
    ClearPropValue(value);
    if (position <= nested->Size) SetPropUInt64(value, nested->Start + position);
  }
  if (propID == kpidPath && value->vt == VT_BSTR) {
    std::wstring path = nested->Prefix + std::wstring(value->bstrVal, SysStringLen(value->bstrVal));
    ShortenItemPath(path, index);
    ClearPropValue(value);
    SetPropText(value, path);
  }
}

UInt64 TqorNestedPyzArchives::PackSize(UInt32 index) const {
  UInt32 inner = 0;
  const TNested* nested = Find(index, &inner);
  if (!nested) return 0;
  const TqorComPtr<IInArchive> archive = Archive(*nested);
  if (!archive) return 0;
  PROPVARIANT value;
  value.vt = VT_EMPTY;
  CheckHResult(archive->GetProperty(inner, kpidPackSize, &value));
  const UInt64 size = value.vt == VT_UI8 ? value.uhVal.QuadPart : 0;
  ClearPropValue(&value);
  return size;
}

Int32 TqorNestedPyzArchives::ExtractWith(const TNested& nested, UInt32 inner,
                                         const std::string* key, TKeyState& state,
                                         IArchiveExtractCallback* host, ISequentialOutStream* out,
                                         bool* usedKey) const {
  *usedKey = false;
  const TqorComPtr<IInArchive> archive = Archive(nested);
  if (!archive) return kDataError;
  TqorComPtr<TModuleCallback> callback(new TModuleCallback(out, host, key, state));
  const HRESULT hr = archive->Extract(&inner, 1, 0, callback.Get());
  if (hr != S_OK) RaiseHResult(hr < 0 ? hr : E_FAIL);
  *usedKey = callback->UsedPackageKey;
  return callback->Result;
}

Int32 TqorNestedPyzArchives::Extract(UInt32 index, const std::vector<std::string>& keys,
                                     TKeyState& state, IArchiveExtractCallback* host,
                                     ISequentialOutStream* out) const {
  UInt32 inner = 0;
  const TNested* nested = Find(index, &inner);
  if (!nested) return kDataError;
  // A key that opens no module writes nothing: the next one.
  while (!state.PackageKeysFailed && state.Key < keys.size()) {
    bool usedKey = false;
    const Int32 result = ExtractWith(*nested, inner, &keys[state.Key], state, host, out, &usedKey);
    if (!(result == kWrongPassword && usedKey)) return result;
    if (++state.Key == keys.size()) state.PackageKeysFailed = true;
  }
  bool usedKey = false;
  return ExtractWith(*nested, inner, nullptr, state, host, out, &usedKey);
}
