// The update of a package (IOutArchive through the base): the base's plan
// turned into the writer's changes, the base's context as the writer's
// host, and why a file cannot be rewritten at all. Under -mpyz, the items
// under "<entry>_extracted/" are that PYZ entry's modules: the entry is
// rewritten by the PYZ format (IqorModuleArchiveWriter, with the package's
// key) and written as the entry's new, stored bytes, in the same update.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "formats/carchive/qorCArchive.h"
#include "formats/carchive/qorCArchiveWriter.h"
#include "formats/qorModuleArchiveWriter.h"
#include "formats/qorModuleNames.h"

namespace {

// The base's context as the writer asks for it.
class TContextHost : public TqorPackageChangeHost {
 public:
  // totalGiven: the update's total was announced already (the writer's is
  // then not announced again).
  TContextHost(Tqor7zArchive::TUpdateContext& update, bool totalGiven)
      : FUpdate(update), FTotalGiven(totalGiven) {}

  bool OpenData(UInt32 item, TqorComPtr<ISequentialInStream>& stream) override {
    return FUpdate.OpenNewData(item, stream);
  }
  void DataDone(UInt32) override { FUpdate.FinishNewData(kOK); }
  void SetTotal(UInt64 total) override {
    if (!FTotalGiven) FUpdate.SetTotal(total);
  }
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
  bool FTotalGiven;
  UInt64 FDone = 0;
};

}  // namespace

std::string Tqor7zCArchiveArchive::DoReadOnlyReason() {
  return TqorCArchiveWriter::ReadOnlyReason(*this);
}

namespace {

// The modules of one PYZ entry as the host's list gives them: a plan of
// that PYZ archive's own (its module indices, paths relative to it).
struct TModulePlan {
  std::vector<Tqor7zArchive::TUpdateItem> Items;
  bool Changed = false;  // a module replaced, added, deleted or renamed
};

bool StartsWith(const std::string& text, const std::string& head) {
  return text.size() >= head.size() && text.compare(0, head.size(), head) == 0;
}

}  // namespace

void Tqor7zCArchiveArchive::DoUpdate(TUpdateContext& update) {
  const TUpdatePlan& plan = update.Plan;
  const UInt32 entries = FFiles.Count();
  auto EntryName = [this](UInt32 entry) {
    const std::wstring path = ItemPath(entry);
    return PlanPathOf(path.data(), path.size());
  };
  // The folders under which -mpyz lists the modules of the PYZ entries, in
  // the plan's form of paths.
  std::vector<std::pair<UInt32, std::string>> moduleFolders;
  for (UInt32 i = 0; i < entries; ++i)
    if (FFiles[i].TypeCode == 'z' || FFiles[i].TypeCode == 'Z') {
      const std::wstring folder = ItemPath(i) + L"_extracted" + kItemPathSeparator;
      moduleFolders.emplace_back(i, PlanPathOf(folder.data(), folder.size()));
    }
  auto folderOf = [&](const std::string& path) -> const std::pair<UInt32, std::string>* {
    for (const auto& folder : moduleFolders)
      if (StartsWith(path, folder.second)) return &folder;
    return nullptr;
  };
  // Each PYZ entry's modules in the list (-mpyz): kept, renamed, replaced,
  // added under its folder, or deleted (absent).
  std::map<UInt32, TModulePlan> modulePlans;
  auto planOf = [&](UInt32 entry, const std::string& what) -> TModulePlan& {
    if (!FListModules || !FModules.ArchiveOfEntry(entry))
      RefuseUpdate(
          E_NOTIMPL,
          "%s: the modules of %s are changed under -mpyz, which lists them as items "
          "of the package (-mpyz -tCArchive)%s",
          what.c_str(), EntryName(entry).c_str(),
          FListModules ? "; its modules are not listed: it is no PYZ archive Tarn reads" : "");
    return modulePlans[entry];
  };
  for (UInt32 index = entries; index < plan.EntriesInArchive; ++index) {
    UInt32 entry = 0, inner = 0;
    if (!FModules.Locate(index, &entry, &inner)) continue;
    TModulePlan& modules = modulePlans[entry];
    const Int32 at = plan.ItemOfEntry[index];
    if (at < 0) {
      modules.Changed = true;  // deleted
      continue;
    }
    TUpdateItem item = plan.Items[static_cast<size_t>(at)];
    item.IndexInArchive = inner;
    if (item.NewProps && item.Path.empty()) item.NewProps = false;  // its own path
    if (item.NewProps) {
      const auto* folder = folderOf(item.Path);
      if (folder && folder->first == entry)
        item.Path.erase(0, folder->second.size());
      else
        RefuseUpdate(E_NOTIMPL,
                     "%s: a module of %s cannot leave its PYZ archive (a module goes into "
                     "another archive as a new .pyc file)",
                     item.Path.c_str(), EntryName(entry).c_str());
    }
    if (!item.IsKept()) modules.Changed = true;
    modules.Items.push_back(std::move(item));
  }
  // New items under a module folder are modules for that PYZ entry.
  std::vector<bool> toModules(plan.Items.size(), false);
  for (size_t i = 0; i < plan.Items.size(); ++i) {
    const TUpdateItem& item = plan.Items[i];
    if (!item.NewProps ||
        (item.IndexInArchive != kNoIndexInArchive && item.IndexInArchive >= entries))
      continue;
    const auto* folder = folderOf(item.Path);
    if (!folder) continue;
    if (item.IndexInArchive != kNoIndexInArchive)
      RefuseUpdate(E_NOTIMPL,
                   "%s: an entry of the package cannot become a module of a PYZ entry (add it "
                   "as a new .pyc file)",
                   item.Path.c_str());
    TModulePlan& modules = planOf(folder->first, item.Path);
    TUpdateItem module = item;
    module.Path.erase(0, folder->second.size());
    modules.Items.push_back(std::move(module));
    modules.Changed = true;
    toModules[i] = true;
  }

  std::vector<TqorPackageChange> changes;
  changes.reserve(plan.Items.size());
  for (size_t i = 0; i < plan.Items.size(); ++i) {
    const TUpdateItem& item = plan.Items[i];
    if (toModules[i]) continue;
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
    if (item.IndexInArchive == kNoIndexInArchive) {
      // A folder is no entry of a package: its files carry their paths.
      if (item.IsDir) continue;
      change.Kind = TqorPackageChange::kAdd;
    } else {
      change.Entry = item.IndexInArchive;
      if (item.NewData)
        change.Kind = TqorPackageChange::kReplace;
      else if (item.NewProps && !TqorCArchiveWriter::SamePath(change.Path, ItemPath(change.Entry)))
        change.Kind = TqorPackageChange::kRename;
      else
        change.Kind = TqorPackageChange::kKeep;
    }
    changes.push_back(std::move(change));
  }

  // The PYZ entries whose modules change are rewritten by their own format
  // (with the package's key), before the package's writer writes a byte;
  // the new archives become those entries' new data. Their archives stay
  // open while the package is written: the new ones read from them.
  // Progress: the new modules are read first, then the package is written,
  // about as many bytes as the file has; that total is announced once.
  std::vector<TqorComPtr<IInArchive>> rewrittenFrom;
  bool rewriting = false;
  UInt64 moduleBytes = 0;
  for (const auto& modules : modulePlans)
    if (modules.second.Changed) {
      rewriting = true;
      for (const TUpdateItem& item : modules.second.Items)
        moduleBytes += item.NewData && item.HasSize ? item.Size : 0;
    }
  if (rewriting) update.SetTotal(FileLength() + moduleBytes);
  for (auto& modules : modulePlans) {
    if (!modules.second.Changed) continue;
    const UInt32 entry = modules.first;
    const std::string shown = EntryName(entry);
    size_t at = changes.size();
    for (size_t c = 0; c < changes.size(); ++c)
      if (changes[c].Kind != TqorPackageChange::kAdd && changes[c].Entry == entry) at = c;
    if (at == changes.size())
      RefuseUpdate(E_NOTIMPL, "%s is deleted while its modules are changed", shown.c_str());
    TqorPackageChange& own = changes[at];
    if (own.Kind == TqorPackageChange::kReplace)
      RefuseUpdate(E_NOTIMPL,
                   "%s is replaced while its modules are changed: change the one or the other",
                   shown.c_str());
    TqorComPtr<IInArchive> archive = FModules.ArchiveOfEntry(entry);
    if (!archive) RefuseUpdate(E_FAIL, "%s no longer opens as a PYZ archive", shown.c_str());
    // The package's key that opens this archive's modules (the first where
    // none does: the PYZ's writer says why it does not fit).
    const std::string* key = FKeyTexts.empty() ? nullptr : &FKeyTexts.front();
    for (const std::string& candidate : FKeyTexts)
      if (ModuleCipherOf(archive.Get(), candidate) != TqorModuleCipher::Unknown) {
        key = &candidate;
        break;
      }
    TqorRewrittenArchive rewritten;
    bool offered = false;
    try {
      offered = RewriteModulesOf(archive.Get(), update, modules.second.Items, key, rewritten);
    } catch (const ERefusal& refusal) {
      // The PYZ's reason, under the entry it is about (its paths are the
      // archive's own).
      RefuseUpdate(
          refusal.ErrorCode == S_FALSE || refusal.ErrorCode >= 0 ? E_FAIL : refusal.ErrorCode,
          "%s: %s", shown.c_str(), refusal.Reason.c_str());
    }
    if (!offered || !rewritten.Stream)
      RefuseUpdate(E_NOTIMPL, "%s: its format does not rewrite its modules", shown.c_str());
    CheckHResult(rewritten.Stream->Seek(0, STREAM_SEEK_SET_, nullptr));
    TqorComPtr<ISequentialInStream> data;
    CheckHResult(rewritten.Stream->QueryInterface(kIID_ISequentialInStream,
                                                  reinterpret_cast<void**>(data.Receive())));
    own.Kind = TqorPackageChange::kReplace;
    own.Data = data;
    own.Size = rewritten.Size;
    rewrittenFrom.push_back(archive);
  }

  TContextHost host(update, rewriting);
  TqorPackageWriteOptions options;
  options.DropCertificate = FDropCertificate;
  TqorCArchiveWriter writer(*this);
  writer.Write(&update.Out(), changes, host, options);
  for (const std::string& warning : writer.Warnings())
    std::fprintf(stderr, "Tarn: CArchive: %s\n", warning.c_str());
  if (writer.Verified()) update.SetVerified();
}
