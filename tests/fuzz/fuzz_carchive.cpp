// Fuzz target: any bytes as a CArchive package, through the plug-in boundary
// as the host uses it (see tests/fakehost/HostSession.h), once with whole
// reads and once with a stream that delivers at most 7 bytes per Read; then
// once more with the modules of its PYZ entries listed (-mpyz), each PYZ
// entry opened as a nested archive (with the package's key when it has one).
// A package that opens is then rewritten with every entry kept: it is
// refused with a reason or written, and what is written opens again with
// the same entries, costs about the file's bytes to read and write, and is
// no longer than the file but for an ELF's realignment. Then through the
// host's route (tests/fakehost/UpdateSession.h): the last entry deleted, a
// file added; and under -mpyz the last module listed deleted (its PYZ entry
// rewritten); a success must read back, a refusal must say why.
#include <cstring>
#include <vector>

#include "formats/carchive/qorCArchive.h"
#include "formats/carchive/qorCArchiveWriter.h"
#include "tests/fakehost/UpdateSession.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

class TKeepHost : public TqorPackageChangeHost {
 public:
  bool OpenData(UInt32, TqorComPtr<ISequentialInStream>&) override { return false; }
  void DataDone(UInt32) override {}
  void SetTotal(UInt64) override {}
  void SetCompleted(UInt64) override {}
  bool CanWriteBack() const override { return true; }
  void WriteBack(UInt64 offset, const void* data, UInt32 size) override {
    TarnFuzzRequire(offset + size <= Out->Data.size(), "fuzz_carchive rewrite",
                    "a write-back past the end written");
    std::memcpy(Out->Data.data() + offset, data, size);
  }
  TqorComPtr<fakehost::TFakeOutStream> Out = fakehost::Make<fakehost::TFakeOutStream>();
};

void Rewrite(const uint8_t* data, size_t size) {
  TqorComPtr<IInArchive> archive;
  if (fakehost::CreateHandler(fakehost::kCArchiveClassID, archive) != S_OK) return;
  TqorComPtr<fakehost::TFakeInStream> in =
      fakehost::Make<fakehost::TFakeInStream>(fakehost::Bytes(data, data + size));
  if (archive->Open(in.Get(), nullptr, nullptr) != S_OK) return;
  auto& handler = *static_cast<Tqor7zCArchiveArchive*>(archive.Get());
  std::vector<TqorPackageChange> changes;
  const UInt32 count = handler.Files().Count();
  for (UInt32 i = 0; i < count; ++i)
    changes.push_back({TqorPackageChange::kKeep, i, i, L"", 0, nullptr});
  TKeepHost host;
  const UInt64 readBefore = in->BytesRead;
  try {
    TqorCArchiveWriter writer(handler);
    writer.Write(host.Out.Get(), changes, host, {});
  } catch (const ERefusal&) {
    TarnFuzzRequire(host.Out->Data.empty(), "fuzz_carchive rewrite",
                    "a refusal after bytes were written");
    return;
  } catch (const EOleSysError&) {
    return;
  }
  const fakehost::Bytes& out = host.Out->Data;
  TarnFuzzRequire(out.size() <= size + 4096, "fuzz_carchive rewrite", "the rewrite grew the file");
  TarnFuzzRequire(in->BytesRead - readBefore <= 3 * UInt64(size) + 65536, "fuzz_carchive rewrite",
                  "the rewrite read more than the file's bytes");
  TqorComPtr<IInArchive> back;
  fakehost::CreateHandler(fakehost::kCArchiveClassID, back);
  TqorComPtr<fakehost::TFakeInStream> again = fakehost::Make<fakehost::TFakeInStream>(out);
  TarnFuzzRequire(back->Open(again.Get(), nullptr, nullptr) == S_OK, "fuzz_carchive rewrite",
                  "the rewritten package does not open");
  UInt32 items = 0;
  back->GetNumberOfItems(&items);
  TarnFuzzRequire(items == count, "fuzz_carchive rewrite", "the rewritten package lost entries");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TarnFuzzFormat("fuzz_carchive", fakehost::kCArchiveClassID, data, size);
  fakehost::TSessionOptions modules;
  modules.ListModules = true;
  const fakehost::TSessionReport listed =
      fakehost::RunHostSession(fakehost::kCArchiveClassID, data, size, modules);
  TarnFuzzCheck("fuzz_carchive -mpyz", listed);
  Rewrite(data, size);
  const fakehost::TSessionReport opened =
      fakehost::RunHostSession(fakehost::kCArchiveClassID, data, size);
  if (opened.OpenResult == S_OK && listed.OpenResult == S_OK && listed.Items > opened.Items) {
    // -mpyz: the last module listed deleted, so that its PYZ entry is
    // rewritten inside the package.
    fakehost::TUpdateOptions update;
    update.CheckResult = false;
    update.Properties = {{L"pyz", L""}};
    const fakehost::TUpdateOutcome outcome = fakehost::RunUpdateSession(
        fakehost::kCArchiveClassID, fakehost::Bytes(data, data + size),
        fakehost::TUpdateList::KeepAll(listed.Items).Delete(listed.Items - 1), update);
    TarnFuzzRequire(outcome.Ok(), "fuzz_carchive -mpyz update", outcome.Describe());
    if (outcome.Result == S_OK) {
      const fakehost::TSessionReport again =
          fakehost::RunHostSession(fakehost::kCArchiveClassID, outcome.Output, modules);
      TarnFuzzRequire(
          again.Ok() && again.OpenResult == S_OK && again.Items + 1 == listed.Items,
          "fuzz_carchive -mpyz update",
          "what was written does not read back with one module less: " + again.Describe());
      TarnFuzzRequire(outcome.Output.size() <= size + 8192, "fuzz_carchive -mpyz update",
                      "the rewrite is larger than its input allows: " + outcome.Describe());
    }
  }
  if (opened.OpenResult == S_OK && opened.Items > 0) {
    fakehost::TUpdateList list = fakehost::TUpdateList::KeepAll(opened.Items)
                                     .Delete(opened.Items - 1)
                                     .Add(L"fuzz_added.txt", fakehost::Bytes(100, 'f'));
    fakehost::TUpdateOptions update;
    update.CheckResult = false;  // the kept entries may not extract: damaged input
    const fakehost::TUpdateOutcome outcome = fakehost::RunUpdateSession(
        fakehost::kCArchiveClassID, fakehost::Bytes(data, data + size), list, update);
    TarnFuzzRequire(outcome.Ok(), "fuzz_carchive update", outcome.Describe());
    if (outcome.Result == S_OK) {
      const fakehost::TSessionReport again =
          fakehost::RunHostSession(fakehost::kCArchiveClassID, outcome.Output);
      TarnFuzzRequire(again.Ok() && again.OpenResult == S_OK, "fuzz_carchive update",
                      "what was written does not read back: " + again.Describe());
      TarnFuzzRequire(outcome.Output.size() <= size + 8192, "fuzz_carchive update",
                      "the rewrite is larger than its input allows: " + outcome.Describe());
    }
  }
  return 0;
}
