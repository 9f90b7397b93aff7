// Figure 14: rewriting one module of a PYZ archive.
// bench_main.cpp lists every figure with its goal.

#include "tests/bench/BenchCommon.h"

namespace bench {

namespace {

TqorComPtr<IInArchive> OpenAsFile(const GUID& classID, const Bytes& file) {
  TqorComPtr<IInArchive> archive = CreateArchive(classID);
  TqorComPtr<TMemoryInStream> in(new TMemoryInStream(file.data(), file.size()));
  TqorComPtr<TFileOpenCallback> callback(new TFileOpenCallback(file.size()));
  Check(archive->Open(in.Get(), nullptr, callback.Get()), S_OK, "Open");
  return archive;
}

UInt64 RewriteOne(IInArchive* archive, UInt32 items, const Bytes& pyc) {
  TqorComPtr<IOutArchive> out;
  Check(archive->QueryInterface(kIID_IOutArchive, reinterpret_cast<void**>(out.Receive())), S_OK,
        "IOutArchive");
  TqorComPtr<TUpdateCallback> callback(new TUpdateCallback(1, L"pkg000/sub1/mod00001.pyc", pyc));
  TqorComPtr<TDiscardOutStream> sink(new TDiscardOutStream());
  Check(out->UpdateItems(sink.Get(), items, callback.Get()), S_OK, "UpdateItems");
  return sink->Bytes;
}

}  // namespace

void Figure14(const TOptions& o) {
  const size_t modules = o.Tiny ? 200 : 20000;
  TPyzArchive a = MakePyz(modules, o.Tiny);
  const UInt32 items = static_cast<UInt32>(modules);
  // The new module: a .pyc of Python 3.11 around 16 KiB of code.
  Bytes pyc = {0xA7, 0x0D, 0x0D, 0x0A};
  pyc.resize(16, 0);
  Bytes code = MakeContent(16 * KiB, 77, true);
  code[0] = 0xE3;
  pyc.insert(pyc.end(), code.begin(), code.end());
  Heading(Format("14. rewriting one module of the PYZ archive of figure 3 (%zu modules, %.1f MB)",
                 modules, a.File.size() / 1e6));
  {
    TqorComPtr<IInArchive> archive = OpenAsFile(kPyzID, a.File);
    const UInt64 written = RewriteOne(archive.Get(), items, pyc);
    if (written < a.File.size() / 2) Fail("figure 14: bytes written");
  }
  auto rounds = SideBySide({[&] {
                              TqorComPtr<IInArchive> archive = OpenAsFile(kPyzID, a.File);
                              RewriteOne(archive.Get(), items, pyc);
                            },
                            [&] { ExtractAll(kPyzID, a.File, true, modules); }},
                           o);
  Figure("14a", "PYZ: rewrite one module / read (open, test)",
         RatioOf(rounds, [](const std::vector<double>& t) { return t[0] / t[1]; }), "<= 1.00",
         Format("rewrite %.1f ms, read %.1f ms ", MedianColumn(rounds, 0) * 1e3,
                MedianColumn(rounds, 1) * 1e3));
  TqorComPtr<IInArchive> opened = OpenAsFile(kPyzID, a.File);
  Bytes copy;
  auto alone = SideBySide({[&] { RewriteOne(opened.Get(), items, pyc); },
                           [&] {
                             copy.assign(a.File.begin(), a.File.end());
                             if (ZlibStream(code).empty()) Fail("figure 14: zlib");
                           }},
                          o);
  Figure("14b", "PYZ: the update alone / copy + compress",
         RatioOf(alone, [](const std::vector<double>& t) { return t[0] / t[1]; }), "<= 4.00",
         Format("update %.2f ms, copy and compress %.2f ms", MedianColumn(alone, 0) * 1e3,
                MedianColumn(alone, 1) * 1e3));
}

}  // namespace bench
