// Figure 15: rewriting one entry of a large package.
// bench_main.cpp lists every figure with its goal.

#include "formats/carchive/qorCArchiveWriter.h"
#include "tests/bench/BenchCommon.h"

namespace bench {

namespace {

constexpr UInt32 kReadSize = 65536;  // what a host reads an item stream with

// The writer's host: the new data of the one entry, no going back.
class TPackageRewriteHost : public TqorPackageChangeHost {
 public:
  explicit TPackageRewriteHost(const Bytes& data) : FData(data) {}
  bool OpenData(UInt32, TqorComPtr<ISequentialInStream>& stream) override {
    stream = static_cast<ISequentialInStream*>(new TMemoryInStream(FData.data(), FData.size()));
    return true;
  }
  void DataDone(UInt32) override {}
  void SetTotal(UInt64) override {}
  void SetCompleted(UInt64) override {}
  bool CanWriteBack() const override { return false; }
  void WriteBack(UInt64, const void*, UInt32) override { Fail("figure 15: a write-back"); }

 private:
  const Bytes& FData;
};

UInt64 RewritePackageEntry(IInArchive* archive, UInt32 entries, const Bytes& replacement) {
  auto& handler = *static_cast<Tqor7zCArchiveArchive*>(archive);
  std::vector<TqorPackageChange> changes;
  for (UInt32 i = 0; i < entries; ++i)
    changes.push_back({TqorPackageChange::kKeep, i, i, L"", 0, nullptr});
  changes[entries / 2] = {TqorPackageChange::kReplace, entries / 2, entries / 2, L"",
                          replacement.size(),          nullptr};
  TPackageRewriteHost host(replacement);
  TqorComPtr<TDiscardOutStream> out(new TDiscardOutStream());
  TqorCArchiveWriter writer(handler);
  writer.Write(out.Get(), changes, host, {});
  return out->Bytes;
}

UInt64 CopyPackageFile(const Bytes& file) {
  static uint8_t buffer[kReadSize];
  TqorComPtr<TMemoryInStream> memory(new TMemoryInStream(file.data(), file.size()));
  TqorComPtr<TDiscardOutStream> out(new TDiscardOutStream());
  Check(memory->Seek(0, STREAM_SEEK_SET_, nullptr), S_OK, "Seek");
  for (;;) {
    UInt32 got = 0;
    memory->Read(buffer, kReadSize, &got);
    if (got == 0) break;
    out->Write(buffer, got, nullptr);
  }
  return out->Bytes;
}

}  // namespace

void Figure15(const TOptions& o) {
  TStoredPackage p = MakeStoredPackage(o.Tiny);
  const UInt32 entries = static_cast<UInt32>(p.Entries.size());
  Heading(Format("15. Rewriting a package of %u stored entries, %.1f MB, with one entry "
                 "replaced, against copying the file",
                 entries, p.File.size() / 1e6));
  TqorComPtr<IInArchive> archive = OpenArchive(kCArchiveID, p.File);
  const Bytes replacement = RandomBytes(4 * KiB, 11);
  const UInt64 written = RewritePackageEntry(archive.Get(), entries, replacement);
  const UInt64 replaced = p.Entries[entries / 2].Size;
  if (written > p.File.size() + replacement.size() + 64 || written + replaced < p.File.size())
    Fail("figure 15: the rewrite's length");
  if (CopyPackageFile(p.File) != p.File.size()) Fail("figure 15: copy bytes");
  auto rounds = SideBySide({[&] { RewritePackageEntry(archive.Get(), entries, replacement); },
                            [&] { CopyPackageFile(p.File); }},
                           o);
  TRatio ratio = RatioOf(rounds, [](const std::vector<double>& t) { return t[0] / t[1]; });
  Figure("15", "rewrite with one entry replaced / copy of the file", ratio, "<= 1.50",
         "rewrite " + Rate(p.File.size(), MedianColumn(rounds, 0)) + ", copy " +
             Rate(p.File.size(), MedianColumn(rounds, 1)));
  archive->Close();
}

}  // namespace bench
