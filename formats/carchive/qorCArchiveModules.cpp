// The modules of a package's PYZ entries in the package's own listing (the
// "pyz" property, 7-Zip's -mpyz): each PYZ entry is opened as an archive of
// its own, by the format the registry holds for PYZ archives, over the
// entry's bytes in the package (no copy), and its modules follow the
// package's entries under "<entry>_extracted/", listed and extracted exactly
// as that format lists and extracts them. An encrypted PYZ gets the key the
// package's key module holds; where there is none, or it fits nothing, the
// host's password.
#include <algorithm>
#include <cstring>

#include "formats/carchive/qorCArchive.h"
#include "streams/qor7zLimitStreams.h"
#include "streams/qor7zPropValue.h"

namespace {

constexpr wchar_t kModulesProperty[] = L"pyz";
constexpr wchar_t kModulesFolderSuffix[] = L"_extracted";

// The format that reads PYZ archives, from the registry.
const Tqor7zArchiveClass* PyzFormat() {
  const auto& formats = FormatRegistry();
  for (int32_t i = 0; i < formats.Count(); ++i)
    if (formats[i]->GetFormatName() == L"ZlibArchive") return formats[i];
  return nullptr;
}

// A boolean switch's value as 7-Zip passes it: none (on), a flag (+, -) or
// a text (on, off, +, -).
bool SwitchValue(const PROPVARIANT* value) {
  switch (value->vt) {
    case VT_EMPTY: return true;
    case VT_BOOL: return value->boolVal != VARIANT_FALSE;
    case VT_UI4: return value->ulVal != 0;
    case VT_BSTR: {
      std::wstring text(value->bstrVal ? value->bstrVal : L"");
      for (auto& c : text)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
      if (text.empty() || text == L"on" || text == L"+") return true;
      if (text == L"off" || text == L"-") return false;
      break;
    }
    default: break;
  }
  RaiseHResult(E_INVALIDARG);
}

}  // namespace

void Tqor7zCArchiveArchive::DoListPropertyNames() {
  FPropNames.assign(1, kModulesProperty);
  FPropNameCount = 1;
}

void Tqor7zCArchiveArchive::DoSetProperties(const wchar_t* const* names,
                                            const PROPVARIANT* values, UInt32 count) {
  // Each call says everything: what it does not name is off.
  FListModules = false;
  Tqor7zArchive::DoSetProperties(names, values, count);
}

void Tqor7zCArchiveArchive::DoSetProperty(const std::wstring& name, const PROPVARIANT* value) {
  if (name == kModulesProperty) FListModules = SwitchValue(value);
}

void Tqor7zCArchiveArchive::DoGetNumberOfProperties(UInt32* count) {
  *count = FNestedEncrypted ? kPlainItemProps + 1 : kPlainItemProps;
}

void Tqor7zCArchiveArchive::DoGetPropertyInfo(UInt32 index, BSTR* name, PROPID* propID,
                                              VARTYPE* varType) {
  UInt32 rows = 0;
  DoGetNumberOfProperties(&rows);
  AnswerPropInfo(kItemProps, rows, index, name, propID, varType);
}

void Tqor7zCArchiveArchive::OpenNestedArchives() {
  const Tqor7zArchiveClass* format = PyzFormat();
  if (!format) return;
  UInt32 next = FFiles.Count();
  std::wstring problems;
  for (UInt32 i = 0; i < FFiles.Count(); ++i) {
    Tqor7zCArchiveFile& file = FFiles[i];
    if (file.TypeCode != 'z' && file.TypeCode != 'Z') continue;
    // An entry whose bytes are another's is damaged and not opened: so many
    // entries naming one PYZ archive open it once, and list its modules
    // once. The archive's warning counts them.
    if (file.Damage & kDamageOverlap) continue;
    const std::wstring path = ItemPath(i);
    // A PYZ entry that is compressed would need a copy of itself to be read
    // at random: its modules are not listed (PyInstaller stores PYZ
    // entries).
    const UInt64 end = UInt64(file.Position) + file.PackSize;
    if (file.CompressFlag != 0 || file.PackSize != file.DataSize || end > FDataEnd) {
      problems += (problems.empty() ? L"" : L"; ") + path +
                  (file.CompressFlag != 0 ? L": a compressed PYZ entry, its modules are not listed"
                                          : L": the entry is damaged, its modules are not listed");
      continue;
    }
    TqorComPtr<Tqor7zLimitInStream> bytes(new Tqor7zLimitInStream());
    bytes->AddSegment(FStream.Get(), FPackageStart + file.Position, file.PackSize);
    TqorComPtr<IInStream> stream;
    CheckHResult(bytes->QueryInterface(kIID_IInStream, reinterpret_cast<void**>(stream.Receive())));
    TqorComPtr<IInArchive> archive;
    {
      Tqor7zObject* object = format->Create();
      TqorComPtr<IUnknown> hold(static_cast<IUnknown*>(static_cast<IInArchive*>(
          static_cast<Tqor7zArchive*>(object))));
      CheckHResult(hold->QueryInterface(kIID_IInArchive, reinterpret_cast<void**>(archive.Receive())));
    }
    // A package with a key: modules that do not inflate as they stand are
    // decrypted, whatever the PYZ's header and first modules say.
    if (!FKeyText.empty()) {
      TqorComPtr<ISetProperties> setter;
      CheckHResult(archive->QueryInterface(kIID_ISetProperties,
                                           reinterpret_cast<void**>(setter.Receive())));
      const wchar_t* names[] = {L"encrypted"};
      PROPVARIANT on{};
      on.vt = VT_BOOL;
      on.boolVal = VARIANT_TRUE;
      CheckHResult(setter->SetProperties(names, &on, 1));
    }
    const HRESULT hr = archive->Open(stream.Get(), nullptr, nullptr);
    if (hr < 0) RaiseHResult(hr);
    if (hr != S_OK) {
      const std::string& reason = static_cast<Tqor7zArchive*>(archive.Get())->Refusal();
      problems += (problems.empty() ? L"" : L"; ") + path + L": not a PYZ archive (" +
                  ::DecodeText(CP_UTF8, reason.data(), reason.size()) + L")";
      // The modules that should be listed are lost: the entry is damaged.
      file.Damage |= kDamageModulesUnlisted;
      continue;
    }
    UInt32 count = 0;
    CheckHResult(archive->GetNumberOfItems(&count));
    TNestedPyz nested;
    nested.Entry = i;
    nested.First = next;
    nested.Count = count;
    nested.Archive = archive;
    nested.Prefix = path + kModulesFolderSuffix + kItemPathSeparator;
    // Encrypted: the PYZ format announces one more item property.
    UInt32 props = 0;
    CheckHResult(archive->GetNumberOfProperties(&props));
    for (UInt32 k = 0; k < props; ++k) {
      BSTR name = nullptr;
      PROPID id = 0;
      VARTYPE type = 0;
      CheckHResult(archive->GetPropertyInfo(k, &name, &id, &type));
      if (name) SysFreeString(name);
      if (id == kpidEncrypted) FNestedEncrypted = true;
    }
    FNested.push_back(nested);
    next += count;
    FModuleItems += count;
  }
  if (!problems.empty()) AddWarning(problems);
}

const Tqor7zCArchiveArchive::TNestedPyz* Tqor7zCArchiveArchive::NestedOf(UInt32 index,
                                                                        UInt32* inner) const {
  // The last nested archive whose first item is at or before index: the
  // archives follow each other in item order (one without modules shares
  // its first index with the next).
  auto after = std::upper_bound(FNested.begin(), FNested.end(), index,
                                [](UInt32 i, const TNestedPyz& n) { return i < n.First; });
  if (after == FNested.begin()) return nullptr;
  const TNestedPyz& nested = *(after - 1);
  if (index - nested.First >= nested.Count) return nullptr;
  *inner = index - nested.First;
  return &nested;
}

