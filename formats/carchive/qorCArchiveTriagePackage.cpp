// The triage of an opened package: the handler hands its entries' names,
// types and first bytes, and the names of its PYZ entries' modules, to the
// triage (qorCArchiveTriage).
#include <cstring>

#include "formats/carchive/qorCArchive.h"
#include "formats/carchive/qorNestedPyz.h"
#include "streams/qor7zPropValue.h"

namespace {

// The bytes of a PYZ entry's header that the triage reads: the 12-byte
// header and the encryption flag after it.
constexpr size_t kPyzHeadBytes = 13;
// A module's first bytes: a .pyc magic, or the start of marshalled code.
constexpr size_t kModuleHeadBytes = 4;

// Appends the item paths of an opened PYZ archive (UTF-8) to names.
void AddModuleNames(IInArchive* archive, std::vector<std::string>& names) {
  UInt32 count = 0;
  CheckHResult(archive->GetNumberOfItems(&count));
  for (UInt32 i = 0; i < count; ++i) {
    PROPVARIANT value;
    value.vt = VT_EMPTY;
    CheckHResult(archive->GetProperty(i, kpidPath, &value));
    if (value.vt == VT_BSTR && value.bstrVal) {
      const std::wstring path(value.bstrVal, SysStringLen(value.bstrVal));
      std::string name;
      for (wchar_t c : path) name += c < 0x80 ? static_cast<char>(c) : '?';
      names.push_back(name);
    }
    ClearPropValue(&value);
  }
}

}  // namespace

void Tqor7zCArchiveArchive::TriageOpenedPackage() {
  TqorTriageInput input;
  input.CookieSize = FCookie.Size;
  input.CookieVersion = FCookie.PythonVersion;
  input.PythonVersion = NormalizePythonVersion(FCookie.PythonVersion);
  input.Entries.reserve(FFiles.Count());
  bool moduleDecided = false;
  for (UInt32 i = 0; i < FFiles.Count(); ++i) {
    const Tqor7zCArchiveFile& file = FFiles[i];
    TqorTriageEntry entry;
    entry.TypeCode = file.TypeCode;
    // Entries over another's bytes are damage, not part of the program.
    if (file.Damage & kDamageOverlap) continue;
    // Data files, links, dependencies and splash screens count by their
    // type alone: their names are not copied (a package may hold many).
    const bool named = std::strchr("xndl", file.TypeCode) == nullptr || file.TypeCode == 0;
    if (named && file.NameLength != 0) entry.Name.assign(FNames, file.NameStart, file.NameLength);
    if (file.TypeCode == 'z' || file.TypeCode == 'Z') {
      entry.Head = ReadEntryHead(file, kPyzHeadBytes);
    } else if ((file.TypeCode == 'm' || file.TypeCode == 'M') && !moduleDecided) {
      // How one module is stored is how all are: the heads are read up to
      // the first module that shows it.
      entry.Head = ReadEntryHead(file, kModuleHeadBytes);
      moduleDecided = entry.Head.size() >= kModuleHeadBytes;
    }
    input.Entries.push_back(std::move(entry));
  }

  // Module names of the PYZ entries: from the archives the listing already
  // holds, else from each stored PYZ entry opened for its TOC alone.
  for (UInt32 i = 0; i < FFiles.Count(); ++i) {
    const Tqor7zCArchiveFile& file = FFiles[i];
    if ((file.TypeCode != 'z' && file.TypeCode != 'Z') || (file.Damage & kDamageOverlap)) continue;
    if (IInArchive* listed = FModules.ArchiveOfEntry(i)) {
      AddModuleNames(listed, input.ModuleNames);
      continue;
    }
    if (file.CompressFlag != 0 || file.PackSize != file.DataSize ||
        file.Position > FDataEnd || file.PackSize > FDataEnd - file.Position)
      continue;
    TqorComPtr<IInArchive> archive =
        OpenNestedPyz(FStream.Get(), FPackageStart + file.Position, file.PackSize, false);
    if (!archive) continue;
    AddModuleNames(archive.Get(), input.ModuleNames);
    archive->Close();
  }
  FTriage = TriagePackage(input);
}
