// The "pyz" property (7-Zip's -mpyz): the package's listing holds the
// modules of its PYZ entries too (TqorNestedPyzArchives).
#include <string>
#include <vector>

#include "formats/carchive/qorCArchive.h"

void Tqor7zCArchiveArchive::DoSetProperties(const wchar_t* const* names,
                                            const PROPVARIANT* values, UInt32 count) {
  // Each call says everything: what it does not name is off.
  FListModules = false;
  Tqor7zArchive::DoSetProperties(names, values, count);
}

void Tqor7zCArchiveArchive::DoSetProperty(const std::wstring& name, const PROPVARIANT* value) {
  if (name == kModulesSwitch) FListModules = TarnSwitchValue(value);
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
