// The "pyz" property (7-Zip's -mpyz): the package's listing holds the
// modules of its PYZ entries too (TqorNestedPyzArchives). And the "cert"
// property of an update (-mcert=drop): a signed program's certificate table
// is dropped instead of refusing the rewrite.
#include <string>
#include <vector>

#include "formats/carchive/qorCArchive.h"

namespace {

constexpr wchar_t kModulesProperty[] = L"pyz";
constexpr wchar_t kCertificateProperty[] = L"cert";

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
  FPropNames.assign({kModulesProperty, kCertificateProperty});
  FPropNameCount = 2;
}

void Tqor7zCArchiveArchive::DoSetProperties(const wchar_t* const* names,
                                            const PROPVARIANT* values, UInt32 count) {
  // Each call says everything: what it does not name is off.
  FListModules = false;
  FDropCertificate = false;
  Tqor7zArchive::DoSetProperties(names, values, count);
}

void Tqor7zCArchiveArchive::DoSetProperty(const std::wstring& name, const PROPVARIANT* value) {
  if (name == kModulesProperty) FListModules = SwitchValue(value);
  if (name == kCertificateProperty) {
    // "drop", or "keep" (the default: a signed program is refused).
    std::wstring text(value->vt == VT_BSTR && value->bstrVal ? value->bstrVal : L"");
    for (auto& c : text)
      if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    if (text != L"drop" && text != L"keep") RaiseHResult(E_INVALIDARG);
    FDropCertificate = text == L"drop";
  }
}

void Tqor7zCArchiveArchive::DoGetNumberOfProperties(UInt32* count) {
  *count = FModules.AnyEncrypted() ? kPlainItemProps + 1 : kPlainItemProps;
}

void Tqor7zCArchiveArchive::DoGetPropertyInfo(UInt32 index, BSTR* name, PROPID* propID,
                                              VARTYPE* varType) {
  UInt32 rows = 0;
  DoGetNumberOfProperties(&rows);
  AnswerPropInfo(kItemProps, rows, index, name, propID, varType);
}

void Tqor7zCArchiveArchive::OpenNestedArchives() {
  std::vector<TqorNestedPyzArchives::TSource> sources;
  for (UInt32 i = 0; i < FFiles.Count(); ++i) {
    const Tqor7zCArchiveFile& file = FFiles[i];
    if (file.TypeCode != 'z' && file.TypeCode != 'Z') continue;
    // An entry whose bytes are another's is damaged and not opened: so many
    // entries naming one PYZ archive open it once, and list its modules
    // once. The archive's warning counts them.
    if (file.Damage & kDamageOverlap) continue;
    const UInt64 end = UInt64(file.Position) + file.PackSize;
    sources.push_back({i, ItemPath(i), FPackageStart + file.Position, file.PackSize,
                       file.CompressFlag != 0,
                       file.PackSize == file.DataSize && end <= FDataEnd});
  }
  std::wstring problems;
  std::vector<UInt32> unlisted;
  FModules.Open(FStream.Get(), sources, FFiles.Count(), !FKeyText.empty(), &problems, &unlisted);
  for (UInt32 entry : unlisted) FFiles[entry].Damage |= kDamageModulesUnlisted;
  if (!problems.empty()) AddWarning(problems);
}
