// The update of a package (IOutArchive through the base): the base's plan
// turned into the writer's changes, the base's context as the writer's
// host, and why a file cannot be rewritten at all.
#include <cstdio>
#include <string>
#include <vector>

#include "formats/carchive/qorCArchive.h"
#include "formats/carchive/qorCArchiveWriter.h"

namespace {

// The base's context as the writer asks for it.
class TContextHost : public TqorPackageChangeHost {
 public:
  explicit TContextHost(Tqor7zArchive::TUpdateContext& update) : FUpdate(update) {}

  bool OpenData(UInt32 item, TqorComPtr<ISequentialInStream>& stream) override {
    return FUpdate.OpenNewData(item, stream);
  }
  void DataDone(UInt32) override { FUpdate.FinishNewData(kOK); }
  void SetTotal(UInt64 total) override { FUpdate.SetTotal(total); }
  void SetCompleted(UInt64 done) override {
    if (done > FDone) FUpdate.AddCompleted(done - FDone);
    FDone = done;
  }
  bool CanWriteBack() const override { return FUpdate.Out().CanSeek(); }
  void WriteBack(UInt64 offset, const void* data, UInt32 size) override {
    Tqor7zUpdateOutStream& out = FUpdate.Out();
    const UInt64 end = out.Size();
    out.SeekTo(offset);
    out.WriteAll(data, size);
    out.SeekTo(end);
  }

 private:
  Tqor7zArchive::TUpdateContext& FUpdate;
  UInt64 FDone = 0;
};

}  // namespace

std::string Tqor7zCArchiveArchive::DoReadOnlyReason() {
  return TqorCArchiveWriter::ReadOnlyReason(*this);
}

void Tqor7zCArchiveArchive::DoUpdate(TUpdateContext& update) {
  const TUpdatePlan& plan = update.Plan;
  const UInt32 entries = FFiles.Count();
  // The modules of a PYZ entry (-mpyz) come along in the host's list; kept
  // as they are, they are the PYZ entry's bytes.
  for (UInt32 index = entries; index < plan.EntriesInArchive; ++index) {
    const Int32 item = plan.ItemOfEntry[index];
    if (item < 0 || !plan.Items[static_cast<size_t>(item)].IsKept())
      RefuseUpdate(E_NOTIMPL,
                   "%s: a module of a PYZ entry is changed through the PYZ entry itself (open "
                   "it as an archive in the package)",
                   update.ItemName(item < 0 ? 0 : static_cast<size_t>(item)).c_str());
  }
  // The folders under which -mpyz lists the modules of the PYZ entries: a
  // new path there is a module for the PYZ, which the package's writer does
  // not make.
  std::vector<std::wstring> moduleFolders;
  for (UInt32 i = 0; i < entries; ++i)
    if (FFiles[i].TypeCode == 'z' || FFiles[i].TypeCode == 'Z')
      moduleFolders.push_back(ItemPath(i) + L"_extracted" + kItemPathSeparator);
  std::vector<TqorPackageChange> changes;
  changes.reserve(plan.Items.size());
  for (size_t i = 0; i < plan.Items.size(); ++i) {
    const TUpdateItem& item = plan.Items[i];
    if (item.IndexInArchive != kNoIndexInArchive && item.IndexInArchive >= entries) continue;
    TqorPackageChange change;
    change.UpdateIndex = static_cast<UInt32>(i);
    change.Size = item.HasSize ? item.Size : 0;
    if (item.NewProps) {
      change.Path = ::DecodeText(CP_UTF8, item.Path.data(), item.Path.size());
      ToHostSeparators(change.Path);
      if (kItemPathSeparator != L'/')
        for (auto& c : change.Path)
          if (c == L'/') c = kItemPathSeparator;
    }
    for (const std::wstring& folder : moduleFolders)
      if (item.NewProps && change.Path.compare(0, folder.size(), folder) == 0)
        RefuseUpdate(E_NOTIMPL,
                     "%s: a module of a PYZ entry is changed through the PYZ entry itself (open "
                     "it as an archive in the package)",
                     item.Path.c_str());
    if (item.IndexInArchive == kNoIndexInArchive) {
      // A folder is no entry of a package: its files carry their paths.
      if (item.IsDir) continue;
      change.Kind = TqorPackageChange::kAdd;
    } else {
      change.Entry = item.IndexInArchive;
      if (item.NewData)
        change.Kind = TqorPackageChange::kReplace;
      else if (item.NewProps &&
               !TqorCArchiveWriter::SamePath(change.Path, ItemPath(change.Entry)))
        change.Kind = TqorPackageChange::kRename;
      else
        change.Kind = TqorPackageChange::kKeep;
    }
    changes.push_back(std::move(change));
  }
  TContextHost host(update);
  TqorPackageWriteOptions options;
  options.DropCertificate = FDropCertificate;
  TqorCArchiveWriter writer(*this);
  writer.Write(&update.Out(), changes, host, options);
  for (const std::string& warning : writer.Warnings())
    std::fprintf(stderr, "Tarn: CArchive: %s\n", warning.c_str());
  if (writer.Verified()) update.SetVerified();
}
