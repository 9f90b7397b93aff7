// The "pyz" property (7-Zip's -mpyz): the package's listing holds the
// modules of its PYZ entries too (TqorNestedPyzArchives). And the "cert"
// property of an update (-mcert=drop): a signed program's certificate table
// is dropped instead of refusing the rewrite.
#include <string>
#include <vector>

#include "formats/carchive/qorCArchive.h"

void Tqor7zCArchiveArchive::DoSetProperties(const wchar_t* const* names, const PROPVARIANT* values,
                                            UInt32 count) {
  // Each call says everything: what it does not name is off.
  FListModules = false;
  FDropCertificate = false;
  Tqor7zArchive::DoSetProperties(names, values, count);
}

void Tqor7zCArchiveArchive::DoSetSwitch(const std::wstring& name, bool on) {
  if (name == kModulesSwitch) FListModules = on;
}

void Tqor7zCArchiveArchive::DoSetProperty(const std::wstring& name, const PROPVARIANT* value) {
  if (name == kCertificateSwitch) FDropCertificate = TarnDropsCertificate(value);
}

bool Tqor7zCArchiveArchive::AnnouncesColumn(PROPID propID) const {
  switch (propID) {
    // Only a package with symbolic links has targets and modes to show.
    case kpidSymLink:
    case kpidPosixAttrib: return FHasLinks;
    // Only a listing that holds the modules of an encrypted PYZ entry.
    case kpidEncrypted: return FModules.AnyEncrypted();
    default: return true;
  }
}

void Tqor7zCArchiveArchive::DoGetNumberOfProperties(UInt32* count) {
  *count = 0;
  for (const Tqor7zPropInfo& row : kItemProps)
    if (AnnouncesColumn(row.PropID)) ++*count;
}

void Tqor7zCArchiveArchive::DoGetPropertyInfo(UInt32 index, BSTR* name, PROPID* propID,
                                              VARTYPE* varType) {
  for (const Tqor7zPropInfo& row : kItemProps) {
    if (!AnnouncesColumn(row.PropID)) continue;
    if (index-- == 0) return AnswerPropInfo(&row, 1, 0, name, propID, varType);
  }
}

void Tqor7zCArchiveArchive::OpenNestedArchives() {
  std::vector<TqorNestedPyzArchives::TSource> sources;
  for (UInt32 i = 0; i < FFiles.Count(); ++i) {
    const Tqor7zCArchiveFile& file = FFiles[i];
    if (!IsPyzTypeCode(file.TypeCode)) continue;
    // An entry whose bytes are another's is damaged and not opened: so many
    // entries naming one PYZ archive open it once, and list its modules
    // once. The archive's warning counts them.
    if (file.Damage & kDamageOverlap) continue;
    sources.push_back({i, ItemPath(i), FPackageStart + file.Position, file.PackSize,
                       file.CompressFlag != 0,
                       file.PackSize == file.DataSize && !RunsOutside(file)});
  }
  std::wstring problems;
  std::vector<UInt32> unlisted;
  FModules.Open(FStream.Get(), sources, FFiles.Count(), !FKeyText.empty(), &problems, &unlisted);
  for (UInt32 entry : unlisted) FFiles[entry].Damage |= kDamageModulesUnlisted;
  if (!problems.empty()) AddWarning(problems);
}
