// The triage of an opened package: the handler hands its entries' names,
// types and first bytes, and the names of its PYZ entries' modules, to the
// triage (qorCArchiveTriage), one at a time and without copies.
#include <cstring>

#include "formats/carchive/qorCArchive.h"
#include "formats/carchive/qorNestedPyz.h"
#include "formats/qorModuleNames.h"

namespace {

// The bytes of a PYZ entry's header that the triage reads: the 12-byte
// header and the encryption flag after it.
constexpr size_t kPyzHeadBytes = 13;
// A module's first bytes: a .pyc magic, or the start of marshalled code.
constexpr size_t kModuleHeadBytes = 4;

// Hands the distinct module names of an opened PYZ archive to the triage.
class TModuleNames : public TqorModuleNameVisitor {
 public:
  explicit TModuleNames(TqorTriageBuilder& triage) : FTriage(triage) {}
  void Visit(const char* name, size_t length) override { FTriage.AddModuleName(name, length); }

 private:
  TqorTriageBuilder& FTriage;
};

}  // namespace

void Tqor7zCArchiveArchive::TriageOpenedPackage() {
  TqorTriageBuilder triage(FCookie.Size, FCookie.PythonVersion);
  for (UInt32 i = 0; i < FFiles.Count(); ++i) {
    const Tqor7zCArchiveFile& file = FFiles[i];
    // Entries over another's bytes are damage, not part of the program.
    if (file.Damage & kDamageOverlap) continue;
    // Data files, links, dependencies and splash screens count by their
    // type alone.
    const bool named = std::strchr("xndl", file.TypeCode) == nullptr || file.TypeCode == 0;
    const char* name = named && file.NameLength != 0 ? FNames.data() + file.NameStart : nullptr;
    std::string head;
    if (IsPyzTypeCode(file.TypeCode)) {
      head = ReadEntryHead(file, kPyzHeadBytes);
    } else if ((file.TypeCode == 'm' || file.TypeCode == 'M') && !triage.ModuleFormKnown()) {
      // How one module is stored is how all are: the heads are read up to
      // the first module that shows it.
      head = ReadEntryHead(file, kModuleHeadBytes);
    }
    triage.AddEntry(file.TypeCode, name, name ? file.NameLength : 0, head.data(), head.size());
  }

  // Module names of the PYZ entries: from the archives the listing already
  // holds, else from each stored PYZ entry opened for its TOC alone; with
  // the package's key, the cipher of the first PYZ whose modules it opens.
  TModuleNames names(triage);
  bool cipherKnown = FKeyText.empty();
  auto look = [&](IInArchive* archive) {
    VisitModuleNamesOf(archive, names);
    if (cipherKnown) return;
    const TqorModuleCipher cipher = ModuleCipherOf(archive, FKeyText);
    triage.SetModuleCipher(cipher);
    cipherKnown = cipher != TqorModuleCipher::Unknown;
  };
  for (UInt32 i = 0; i < FFiles.Count(); ++i) {
    const Tqor7zCArchiveFile& file = FFiles[i];
    if (!IsPyzTypeCode(file.TypeCode) || (file.Damage & kDamageOverlap)) continue;
    if (const TqorComPtr<IInArchive> listed = FModules.ArchiveOfEntry(i)) {
      look(listed.Get());
      continue;
    }
    if (file.CompressFlag != 0 || file.PackSize != file.DataSize || RunsOutside(file)) continue;
    TqorComPtr<IInArchive> archive =
        OpenNestedPyz(FStream.Get(), FPackageStart + file.Position, file.PackSize, false);
    if (!archive) continue;
    look(archive.Get());
    archive->Close();
  }
  FTriage = triage.Finish();
}
