// The CArchive writer: packages rewritten with entries kept, replaced, added,
// renamed and left out, standalone and inside Windows and Linux programs,
// and what it refuses before writing anything.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "formats/carchive/qorCArchive.h"
#include "formats/carchive/qorCArchiveWriter.h"
#include "formats/executable/qorExecutableRewrite.h"
#include "streams/qorSwap.h"
#include "tests/fakehost/Harness.h"
#include "tests/fakehost/UpdateSession.h"
#include "tests/support/ExecutableBuilder.h"
#include "tests/support/PackageBuilder.h"
#include "tests/support/PyzBuilder.h"
#include "tests/support/TestBytes.h"

using namespace fakehost;
using namespace testexe;

namespace {

// The host's side of a rewrite: the new data by update index, the output
// written over where the writer goes back.
class TChangeHost : public TqorPackageChangeHost {
 public:
  bool OpenData(UInt32 index, TqorComPtr<ISequentialInStream>& stream) override {
    auto it = Data.find(index);
    if (it == Data.end()) return false;
    TqorComPtr<TFakeInStream> in = Make<TFakeInStream>(it->second);
    in->MaxChunk = 1000;  // the data come in pieces
    stream = static_cast<ISequentialInStream*>(in.Get());
    Opened.push_back(index);
    return true;
  }
  void DataDone(UInt32 index) override { Done.push_back(index); }
  void SetTotal(UInt64 total) override { Total = total; }
  void SetCompleted(UInt64 done) override {
    Completed = done;
    if (CancelAt && done >= CancelAt) RaiseHResult(E_ABORT);
  }
  bool CanWriteBack() const override { return Seekable; }
  void WriteBack(UInt64 offset, const void* data, UInt32 size) override {
    ASSERT_LE(offset + size, Out->Data.size());
    std::memcpy(Out->Data.data() + offset, data, size);
  }

  std::map<UInt32, Bytes> Data;
  std::vector<UInt32> Opened, Done;
  UInt64 Total = 0, Completed = 0, CancelAt = 0;
  bool Seekable = true;
  TqorComPtr<TFakeOutStream> Out = Make<TFakeOutStream>();
};

// An opened file and its rewrite.
struct TRewrite {
  explicit TRewrite(const Bytes& file) : Opened(OpenArchive(kCArchiveClassID, file)) {
    EXPECT_EQ(S_OK, Opened.OpenResult) << Opened.Refusal();
  }
  Tqor7zCArchiveArchive& Handler() {
    return *static_cast<Tqor7zCArchiveArchive*>(Opened.Archive.Get());
  }
  UInt32 Entries() { return Handler().Files().Count(); }
  // Every entry kept, in its order.
  std::vector<TqorPackageChange> KeepAll() {
    std::vector<TqorPackageChange> changes;
    for (UInt32 i = 0; i < Entries(); ++i)
      changes.push_back({TqorPackageChange::kKeep, i, i, L"", 0, nullptr});
    return changes;
  }
  // Writes; the refusal's reason, or "" when it wrote.
  std::string Write(const std::vector<TqorPackageChange>& changes,
                    const TqorPackageWriteOptions& options = {}) {
    TqorCArchiveWriter writer(Handler());
    const std::string reason =
        RefusalOf([&] { writer.Write(Host.Out.Get(), changes, Host, options); });
    Warnings = writer.Warnings();
    return reason == "(accepted)" ? std::string() : reason;
  }
  const Bytes& Output() const { return Host.Out->Data; }

  THarness Opened;
  TChangeHost Host;
  std::vector<std::string> Warnings;
};

TqorPackageChange Replace(UInt32 entry, UInt32 updateIndex) {
  return {TqorPackageChange::kReplace, entry, updateIndex, L"", 0, nullptr};
}
TqorPackageChange Add(const std::wstring& path, UInt32 updateIndex) {
  return {TqorPackageChange::kAdd, 0, updateIndex, path, 0, nullptr};
}
TqorPackageChange Rename(UInt32 entry, const std::wstring& path) {
  return {TqorPackageChange::kRename, entry, entry, path, 0, nullptr};
}

// A package's TOC as the independent walk reads it: name, type, flag,
// position, sizes, entry length.
struct TTocRow {
  std::string Name;
  char Type;
  int Flag;
  uint32_t Position, PackSize, Size, EntryLength;
};

struct TReadPackage {
  uint32_t PackageLength = 0, TocOffset = 0, TocLength = 0, Python = 0;
  uint64_t Start = 0;
  std::vector<TTocRow> Toc;
  Bytes Data(const Bytes& file, size_t i) const {
    const TTocRow& r = Toc[i];
    return Bytes(file.begin() + Start + r.Position, file.begin() + Start + r.Position + r.PackSize);
  }
};

// The package whose cookie ends at end.
TReadPackage ReadPackage(const Bytes& file, uint64_t end) {
  TReadPackage p;
  const uint8_t* c = file.data() + end - 88;
  EXPECT_EQ(0, std::memcmp(c, "MEI\x0C\x0B\x0A\x0B\x0E", 8));
  p.PackageLength = LoadBE32(c + 8);
  p.TocOffset = LoadBE32(c + 12);
  p.TocLength = LoadBE32(c + 16);
  p.Python = LoadBE32(c + 20);
  p.Start = end - p.PackageLength;
  for (uint32_t at = 0; at < p.TocLength;) {
    const uint8_t* e = file.data() + p.Start + p.TocOffset + at;
    TTocRow r;
    r.EntryLength = LoadBE32(e);
    r.Position = LoadBE32(e + 4);
    r.PackSize = LoadBE32(e + 8);
    r.Size = LoadBE32(e + 12);
    r.Flag = e[16];
    r.Type = static_cast<char>(e[17]);
    r.Name.assign(reinterpret_cast<const char*>(e + 18));
    if (r.EntryLength < 18) break;
    p.Toc.push_back(r);
    at += r.EntryLength;
  }
  return p;
}

Bytes Pyc311(const Bytes& code) {
  Bytes b = Hex("A70D0D0A000000000000000000000000");
  AppendBytes(b, code);
  return b;
}

TPackageLayout DemoLayout() {
  // In PyInstaller's order: the bootstrap group, then by type and name.
  return TPackageLayout({{"struct", CodeBytes(200, 1), 'm', true},
                         {"pyimod01_archive", CodeBytes(300, 2), 'm', true},
                         {"pyiboot01_bootstrap", CodeBytes(400, 3), 's', true},
                         {"hello", CodeBytes(500, 4), 's', true},
                         {"lib/libssl.so.3", PatternBytes(700, 5), 'b', true},
                         {"link.so", Bytes({'l', 'i', 'b', '.', 's', 'o', 0}), 'n'},
                         {"pyi-contents-directory _internal", {}, 'o'},
                         {"data/readme.txt", PatternBytes(100, 6), 'x', true},
                         {"PYZ.pyz", Bytes(), 'z', false}});
}

Bytes DemoPyz() {
  Bytes pyz = Hex("50595A00A70D0D0A0000000C");
  AppendBytes(pyz, PatternBytes(64, 12));
  return pyz;
}

Bytes DemoPackage() {
  TPackageLayout layout = DemoLayout();
  layout.Entries[8].Data = DemoPyz();
  return BuildPackage(layout);
}

// pefile's checksum, as PyInstaller's build computes it where it has no
// Windows: 32-bit words summed with their carries, folded to 16 bits.
uint32_t PefileChecksum(const Bytes& data, size_t fieldOffset) {
  uint64_t checksum = 0;
  const uint64_t top = 1ull << 32;
  Bytes padded = data;
  padded.resize((data.size() + 3) / 4 * 4, 0);
  for (size_t i = 0; i < padded.size() / 4; ++i) {
    if (i == fieldOffset / 4) continue;
    const uint64_t dword = LoadLE32(padded.data() + 4 * i);
    checksum = (checksum & 0xFFFFFFFF) + dword + (checksum >> 32);
    if (checksum > top) checksum = (checksum & 0xFFFFFFFF) + (checksum >> 32);
  }
  checksum = (checksum & 0xFFFF) + (checksum >> 16);
  checksum = checksum + (checksum >> 16);
  checksum = checksum & 0xFFFF;
  return static_cast<uint32_t>(checksum + data.size());
}

constexpr size_t kPeChecksumAt = 0x80 + 24 + 64;

// A program as PyInstaller leaves it: its checksum made over the whole file.
Bytes WithChecksum(Bytes file) {
  const uint32_t sum = PefileChecksum(file, kPeChecksumAt);
  for (int i = 0; i < 4; ++i) file[kPeChecksumAt + i] = static_cast<uint8_t>(sum >> (8 * i));
  return file;
}

}  // namespace

// --- nothing changed: the same bytes

TEST(CArchiveWriter, EverythingKeptWritesTheSameBytes) {
  TPackageLayout shortCookie = DemoLayout();
  shortCookie.ShortCookie = true;
  shortCookie.PythonVersion = 27;
  TPackageLayout prefixed = DemoLayout();
  prefixed.Prefix = NoiseBytes(333, 3);
  TPackageLayout odd = DemoLayout();
  odd.Entries[0].Pad = false;  // a name field that an older writer did not pad
  odd.PythonLibrary = "libpython3.11.so.1.0";
  TPackageLayout strange = DemoLayout();
  strange.Entries.push_back(TEntryLayout("zero type", {}, '\0'));     // a code of no meaning
  strange.Entries.push_back(TEntryLayout("", PatternBytes(9), 'x'));  // no name
  TElfLayout elf;
  elf.Package = DemoPackage();
  TElfLayout elf32 = elf;
  elf32.Is64 = false;
  elf32.Big = true;
  TPeLayout pe;
  pe.Package = DemoPackage();
  pe.CertificateTable = false;
  struct {
    const char* Name;
    Bytes File;
  } cases[] = {
      {"standalone", DemoPackage()},
      {"short cookie", BuildPackage(shortCookie)},
      {"bytes before", BuildPackage(prefixed)},
      {"unpadded name, other library", BuildPackage(odd)},
      {"type code 0, no name", BuildPackage(strange)},
      {"ELF pydata", BuildElf(elf).File},
      {"ELF 32-bit big-endian", BuildElf(elf32).File},
  };
  for (auto& c : cases) {
    TRewrite r(c.File);
    EXPECT_EQ("", r.Write(r.KeepAll())) << c.Name;
    EXPECT_TRUE(r.Output() == c.File) << c.Name;
    EXPECT_EQ(r.Host.Total, r.Host.Completed) << c.Name;
  }
  // A Windows program, its checksum right or left as the bootloader's.
  for (bool right : {true, false}) {
    TBuilt built = BuildPe(pe);
    if (right) built.File = WithChecksum(built.File);
    TRewrite r(built.File);
    EXPECT_EQ("", r.Write(r.KeepAll()));
    EXPECT_TRUE(r.Output() == built.File) << right;
  }
}

// --- scripts, modules, new files

TEST(CArchiveWriter, ReplacedScriptLosesItsHeaderAndIsCompressedAtLevel9) {
  const Bytes file = DemoPackage();
  TRewrite r(file);
  auto changes = r.KeepAll();
  changes[3] = Replace(3, 50);
  const Bytes code = CodeBytes(4000, 44);
  r.Host.Data[50] = Pyc311(code);
  ASSERT_EQ("", r.Write(changes));
  const TReadPackage before = ReadPackage(file, file.size());
  const TReadPackage after = ReadPackage(r.Output(), r.Output().size());
  ASSERT_EQ(before.Toc.size(), after.Toc.size());
  for (size_t i = 0; i < after.Toc.size(); ++i) {
    EXPECT_EQ(before.Toc[i].Name, after.Toc[i].Name);
    EXPECT_EQ(before.Toc[i].Type, after.Toc[i].Type);
    EXPECT_EQ(before.Toc[i].EntryLength, after.Toc[i].EntryLength);
    if (i != 3) {
      EXPECT_TRUE(before.Data(file, i) == after.Data(r.Output(), i)) << i;
    }
  }
  EXPECT_EQ(1, after.Toc[3].Flag);
  EXPECT_EQ(code.size(), after.Toc[3].Size);
  EXPECT_TRUE(after.Data(r.Output(), 3) == ZlibCompress(code, 9));
  EXPECT_EQ(std::vector<UInt32>{50}, r.Host.Done);
  // Read back: the script comes out with the header in front again.
  TExtractOutcome x = ExtractArchive(kCArchiveClassID, r.Output(), false, nullptr, {3});
  EXPECT_TRUE(x.Output(3) == Pyc311(code));
}

TEST(CArchiveWriter, CompiledCodeMustCarryThePackagesMagic) {
  struct {
    const char* Name;
    Bytes Given;
    const char* Reason;
  } cases[] = {
      {"Python 3.12's magic", Hex("CB0D0D0A000000000000000000000000E3"),
       "hello.pyc: its magic CB 0D 0D 0A is Python 3.12's; the package's Python needs A7 0D 0D "
       "0A (Python 3.11's)"},
      {"no header", Hex("E3000000"),
       "hello.pyc: its magic E3 00 00 00 is no Python's; the package's Python needs A7 0D 0D 0A "
       "(Python 3.11's)"},
      {"too short", Hex("A70D"), "hello.pyc: not a compiled-Python file (shorter than its header)"},
      {"no code after the header", Pyc311(PatternBytes(10)),
       "hello.pyc: no compiled code after its 16-byte header"},
  };
  for (auto& c : cases) {
    TRewrite r(DemoPackage());
    auto changes = r.KeepAll();
    changes[3] = Replace(3, 7);
    r.Host.Data[7] = c.Given;
    EXPECT_EQ(c.Reason, r.Write(changes)) << c.Name;
  }
}

TEST(CArchiveWriter, SourceScriptsStaySourceAndHeaderedModulesKeepTheirHeader) {
  // An old build: a script of source text, a module stored with its header.
  const Bytes source = ToBytes("print('old')\n");
  TPackageLayout layout(
      {{"mod", Pyc311(CodeBytes(100, 1)), 'm', true}, {"main", source, 's', true}});
  TRewrite r(BuildPackage(layout));
  EXPECT_EQ(L"main.py", r.Opened.Path(1));
  auto changes = r.KeepAll();
  changes[0] = Replace(0, 1);
  changes[1] = Replace(1, 2);
  const Bytes module = Pyc311(CodeBytes(150, 2));
  const Bytes script = ToBytes("print('new')\n");
  r.Host.Data[1] = module;
  r.Host.Data[2] = script;
  ASSERT_EQ("", r.Write(changes));
  const TReadPackage after = ReadPackage(r.Output(), r.Output().size());
  EXPECT_TRUE(after.Data(r.Output(), 0) == ZlibCompress(module, 9));
  EXPECT_TRUE(after.Data(r.Output(), 1) == ZlibCompress(script, 9));
}

TEST(CArchiveWriter, NewFilesTakeTheirTypeAndSortedPlace) {
  struct {
    std::wstring Path;
    char Type;
  } files[] = {
      {L"zlib.pyd", 'b'},        {L"lib/libfoo.so", 'b'}, {L"lib/libbar.so.1.2", 'b'},
      {L"Qt.DLL", 'b'},          {L"x/libz.dylib", 'b'},  {L"a.txt", 'x'},
      {L"zz/notes.so.txt", 'x'}, {L"data/aaa", 'x'},
  };
  for (auto& f : files)
    EXPECT_EQ(f.Type, TqorCArchiveWriter::NewFileType(std::string(f.Path.begin(), f.Path.end())))
        << std::string(f.Path.begin(), f.Path.end());

  const Bytes file = DemoPackage();
  TRewrite r(file);
  auto changes = r.KeepAll();
  changes.push_back(Add(L"a.txt", 100));
  changes.push_back(Add(std::wstring(L"lib") + kItemPathSeparator + L"zz.so", 101));
  changes.push_back(Add(L"zzz.txt", 102));
  r.Host.Data[100] = PatternBytes(20, 1);
  r.Host.Data[101] = NoiseBytes(3000, 2);
  r.Host.Data[102] = Bytes();
  ASSERT_EQ("", r.Write(changes));
  const TReadPackage after = ReadPackage(r.Output(), r.Output().size());
  std::vector<std::string> names;
  for (const TTocRow& row : after.Toc) names.push_back(std::string(1, row.Type) + ":" + row.Name);
  const std::vector<std::string> expected = {"m:struct",
                                             "m:pyimod01_archive",
                                             "s:pyiboot01_bootstrap",
                                             "s:hello",
                                             "b:lib/libssl.so.3",
                                             "b:lib/zz.so",
                                             "n:link.so",
                                             "o:pyi-contents-directory _internal",
                                             "x:a.txt",
                                             "x:data/readme.txt",
                                             "x:zzz.txt",
                                             "z:PYZ.pyz"};
  EXPECT_EQ(expected, names);
  for (const TTocRow& row : after.Toc) EXPECT_EQ(0u, row.EntryLength % 16) << row.Name;
  EXPECT_EQ(1, after.Toc[5].Flag);
  EXPECT_TRUE(after.Data(r.Output(), 5) == ZlibCompress(NoiseBytes(3000, 2), 9));
  EXPECT_EQ(0u, after.Toc[10].Size);
  // The entries lie back to back, the TOC right after them.
  uint32_t at = 0;
  for (const TTocRow& row : after.Toc) {
    EXPECT_EQ(at, row.Position) << row.Name;
    at += row.PackSize;
  }
  EXPECT_EQ(at, after.TocOffset);
  EXPECT_EQ(311u, after.Python);
  // Tarn reads it back, the new file as given.
  THarness back = OpenArchive(kCArchiveClassID, r.Output());
  ASSERT_EQ(S_OK, back.OpenResult);
  TExtractOutcome x = ExtractArchive(kCArchiveClassID, r.Output(), false, nullptr, {5});
  EXPECT_TRUE(x.Output(5) == NoiseBytes(3000, 2));
}

TEST(CArchiveWriter, DeletedRenamedAndSkippedItems) {
  const Bytes file = DemoPackage();
  TRewrite r(file);
  std::vector<TqorPackageChange> changes = r.KeepAll();
  changes.erase(changes.begin() + 7);   // data/readme.txt deleted
  changes[3] = Rename(3, L"main.pyc");  // a script renamed: stays in place
  changes[4] = Rename(4, std::wstring(L"zlib") + kItemPathSeparator + L"libssl.so.3");
  changes.push_back(Add(L"skipped.txt", 200));  // the host gives no data
  changes.push_back(Replace(0, 201));           // nor here: kept as it was
  changes.erase(changes.begin());
  ASSERT_EQ("", r.Write(changes));
  const TReadPackage before = ReadPackage(file, file.size());
  const TReadPackage after = ReadPackage(r.Output(), r.Output().size());
  std::vector<std::string> names;
  for (const TTocRow& row : after.Toc) names.push_back(row.Name);
  const std::vector<std::string> expected = {"struct",
                                             "pyimod01_archive",
                                             "pyiboot01_bootstrap",
                                             "main",
                                             "zlib/libssl.so.3",
                                             "link.so",
                                             "pyi-contents-directory _internal",
                                             "PYZ.pyz"};
  EXPECT_EQ(expected, names);
  EXPECT_TRUE(before.Data(file, 0) == after.Data(r.Output(), 0));
  EXPECT_TRUE(before.Data(file, 3) == after.Data(r.Output(), 3));
  EXPECT_TRUE(before.Data(file, 4) == after.Data(r.Output(), 4));
  EXPECT_TRUE(before.Data(file, 8) == after.Data(r.Output(), 7));
  EXPECT_TRUE(r.Host.Done.empty());

  // A compiled entry keeps its extension.
  TRewrite q(file);
  auto list = q.KeepAll();
  list[3] = Rename(3, L"main");
  EXPECT_EQ("main: hello.pyc is compiled Python; its new name must end in .pyc", q.Write(list));
}

TEST(CArchiveWriter, KeptAsTheyAre) {
  // The key module, options, dependencies and links: what the writer does
  // not change, with the reason.
  TPackageLayout layout = DemoLayout();
  layout.Entries.insert(layout.Entries.begin(),
                        TEntryLayout("pyimod00_crypto_key", CodeBytes(40, 9), 'm', true));
  layout.Entries.push_back(TEntryLayout("lib:dep", {}, 'd'));
  const Bytes file = BuildPackage(layout);
  struct {
    const char* Name;
    std::function<void(std::vector<TqorPackageChange>&)> Edit;
    std::string Reason;
  } cases[] = {
      {"key replaced", [](auto& c) { c[0] = Replace(0, 1); },
       "pyimod00_crypto_key.pyc is the key of the encrypted modules: replacing or renaming it "
       "would need other modules; it is kept as it is"},
      {"key deleted", [](auto& c) { c.erase(c.begin()); },
       "pyimod00_crypto_key.pyc is the key of the encrypted modules: it cannot be deleted"},
      {"option replaced", [](auto& c) { c[7] = Replace(7, 1); },
       "pyi-contents-directory _internal is an option or dependency of the bootloader: it is "
       "kept as it is, its data cannot be replaced"},
      {"dependency replaced", [](auto& c) { c[10] = Replace(10, 1); },
       "lib:dep is an option or dependency of the bootloader: it is kept as it is, its data "
       "cannot be replaced"},
      {"link replaced", [](auto& c) { c[6] = Replace(6, 1); },
       "link.so is a symbolic link: it is kept as it is, its data cannot be replaced"},
      {"new file in [metadata]",
       [](auto& c) {
         c.push_back(Add(std::wstring(L"[metadata]") + kItemPathSeparator + L"x", 1));
       },
       std::string("[metadata]") + static_cast<char>(kItemPathSeparator) +
           "x: the folder [metadata] holds the bootloader's options only"},
  };
  for (auto& c : cases) {
    TRewrite r(file);
    auto changes = r.KeepAll();
    c.Edit(changes);
    r.Host.Data[1] = Pyc311(CodeBytes(10));
    EXPECT_EQ(c.Reason, r.Write(changes)) << c.Name;
    EXPECT_TRUE(r.Output().empty()) << c.Name;  // nothing written
  }
}

TEST(CArchiveWriter, PyzEntryIsWrittenStoredWithThePackagesMagic) {
  TRewrite r(DemoPackage());
  auto changes = r.KeepAll();
  changes[8] = Replace(8, 9);
  Bytes pyz = DemoPyz();
  AppendBytes(pyz, PatternBytes(5000, 8));
  r.Host.Data[9] = pyz;
  ASSERT_EQ("", r.Write(changes));
  const TReadPackage after = ReadPackage(r.Output(), r.Output().size());
  EXPECT_EQ(0, after.Toc[8].Flag);
  EXPECT_TRUE(after.Data(r.Output(), 8) == pyz);

  // New bytes the caller made (a PYZ rewritten by the nested writer), not
  // the host's: read from the stream given, no host data asked for.
  TRewrite own(DemoPackage());
  changes = own.KeepAll();
  changes[8] = Replace(8, 77);
  TqorComPtr<TFakeInStream> made = Make<TFakeInStream>(pyz);
  changes[8].Data = static_cast<ISequentialInStream*>(made.Get());
  ASSERT_EQ("", own.Write(changes));
  const TReadPackage mine = ReadPackage(own.Output(), own.Output().size());
  EXPECT_TRUE(mine.Data(own.Output(), 8) == pyz);
  EXPECT_TRUE(own.Host.Opened.empty());
  EXPECT_TRUE(own.Host.Done.empty());

  TRewrite wrong(DemoPackage());
  changes = wrong.KeepAll();
  changes[8] = Replace(8, 9);
  wrong.Host.Data[9] = Hex("50595A00CB0D0D0A0000000C");
  EXPECT_EQ("PYZ.pyz: its magic CB 0D 0D 0A is Python 3.12's; the package's Python needs A7 0D "
            "0D 0A (Python 3.11's)",
            wrong.Write(changes));
  wrong.Host.Data[9] = ToBytes("PK\x03\x04 not a pyz");
  EXPECT_EQ("PYZ.pyz: not a PYZ archive (it does not start with PYZ\\0 and a .pyc magic)",
            wrong.Write(changes));
}

TEST(CArchiveWriter, CancelAndHostFailuresEndTheWrite) {
  TRewrite r(DemoPackage());
  auto changes = r.KeepAll();
  r.Host.CancelAt = 1000;
  EXPECT_EQ("(accepted)", RefusalOf([&] {
              try {
                TqorCArchiveWriter(r.Handler()).Write(r.Host.Out.Get(), changes, r.Host, {});
              } catch (const EOleSysError& e) {
                EXPECT_EQ(E_ABORT, e.ErrorCode);
                return;
              }
              ADD_FAILURE() << "not cancelled";
            }));
  TRewrite f(DemoPackage());
  f.Host.Out->FailAtCall = 0;
  EXPECT_THROW(TqorCArchiveWriter(f.Handler()).Write(f.Host.Out.Get(), f.KeepAll(), f.Host, {}),
               EOleSysError);
}

// --- programs around the package

TEST(CArchiveWriter, PeChecksumIsTheStandardOne) {
  for (size_t length : {1000u, 1001u, 1002u, 1003u, 70001u}) {
    Bytes data = NoiseBytes(length, static_cast<uint32_t>(length));
    TqorPeChecksum sum(kPeChecksumAt);
    // In uneven pieces.
    for (size_t at = 0; at < data.size();) {
      const size_t n = std::min<size_t>(data.size() - at, 1 + at % 7);
      sum.Add(data.data() + at, n);
      at += n;
    }
    EXPECT_EQ(PefileChecksum(data, kPeChecksumAt), sum.Value()) << length;
  }
}

TEST(CArchiveWriter, WindowsProgram) {
  TPeLayout unsignedPe;
  unsignedPe.Package = DemoPackage();
  unsignedPe.CertificateTable = false;
  TPeLayout signedPe = unsignedPe;
  signedPe.CertificateTable = true;
  TPeLayout junk = unsignedPe;
  const Bytes junkBytes = ToBytes("appended by someone");
  junk.Package.insert(junk.Package.end(), junkBytes.begin(), junkBytes.end());

  // A replaced script: the stub as it was but for its checksum, the
  // package after it, the checksum of the new file.
  for (const TPeLayout* layout : {&unsignedPe, &junk}) {
    TBuilt built = BuildPe(*layout);
    built.File = WithChecksum(built.File);
    TRewrite r(built.File);
    auto changes = r.KeepAll();
    changes[3] = Replace(3, 1);
    r.Host.Data[1] = Pyc311(CodeBytes(9000, 3));
    ASSERT_EQ("", r.Write(changes));
    const Bytes& out = r.Output();
    for (size_t i = 0; i < built.PackageStart; ++i)
      if (i < kPeChecksumAt || i >= kPeChecksumAt + 4) {
        ASSERT_EQ(built.File[i], out[i]) << i;
      }
    EXPECT_EQ(PefileChecksum(out, kPeChecksumAt), LoadLE32(out.data() + kPeChecksumAt));
    if (layout == &junk) {
      EXPECT_TRUE(Bytes(out.end() - junkBytes.size(), out.end()) == junkBytes);
    }
    THarness back = OpenArchive(kCArchiveClassID, out);
    EXPECT_EQ(S_OK, back.OpenResult) << back.Refusal();
  }

  // A checksum that older builders left as it was (zero, or the
  // bootloader's) stays.
  for (uint32_t stale : {0u, 0x2637Au}) {
    Bytes file = BuildPe(unsignedPe).File;
    for (int i = 0; i < 4; ++i) file[kPeChecksumAt + i] = static_cast<uint8_t>(stale >> (8 * i));
    TRewrite r(file);
    auto changes = r.KeepAll();
    changes[3] = Replace(3, 1);
    r.Host.Data[1] = Pyc311(CodeBytes(9000, 3));
    ASSERT_EQ("", r.Write(changes));
    EXPECT_EQ(stale, LoadLE32(r.Output().data() + kPeChecksumAt));
  }

  // Signed: refused, unless the certificate table is to be dropped.
  TBuilt built = BuildPe(signedPe);
  built.File = WithChecksum(built.File);
  TRewrite r(built.File);
  EXPECT_EQ("the program is signed (a certificate table of 40 bytes at " +
                std::to_string(built.StructureEnd) +
                "): the signature covers the package and cannot survive a rewrite; the switch "
                "-mcert=drop drops it",
            r.Write(r.KeepAll()));
  EXPECT_TRUE(r.Output().empty());
  TqorPackageWriteOptions drop;
  drop.DropCertificate = true;
  ASSERT_EQ("", r.Write(r.KeepAll(), drop));
  const Bytes& out = r.Output();
  ASSERT_EQ(built.PackageEnd, out.size());  // the table and its padding are gone
  EXPECT_EQ(0u, LoadLE64(out.data() + 0x80 + 24 + 112 + 4 * 8));  // the security directory
  EXPECT_EQ(PefileChecksum(out, kPeChecksumAt), LoadLE32(out.data() + kPeChecksumAt));
  EXPECT_EQ(std::vector<std::string>{"the certificate table (40 bytes) is dropped: the program "
                                     "is no longer signed"},
            r.Warnings);

  // Without an output to go back on, nothing is written.
  TRewrite sequential(BuildPe(unsignedPe).File);
  sequential.Host.Seekable = false;
  EXPECT_NE("", sequential.Write(sequential.KeepAll()));
  EXPECT_TRUE(sequential.Output().empty());
}

TEST(CArchiveWriter, LinuxProgramSectionGrowsAndWhatFollowsMoves) {
  for (bool is64 : {true, false}) {
    TElfLayout layout;
    layout.Is64 = is64;
    layout.Big = !is64;
    layout.Package = DemoPackage();
    const TBuilt built = BuildElf(layout);
    for (size_t size : {10u, 5000u, 20000u}) {
      TRewrite r(built.File);
      auto changes = r.KeepAll();
      changes[7] = Replace(7, 1);  // data/readme.txt
      r.Host.Data[1] = NoiseBytes(size, 4);
      ASSERT_EQ("", r.Write(changes)) << is64;
      const Bytes& out = r.Output();
      // The package found where the section says, every entry readable.
      THarness back = OpenArchive(kCArchiveClassID, out);
      ASSERT_EQ(S_OK, back.OpenResult) << back.Refusal();
      auto* handler = static_cast<Tqor7zCArchiveArchive*>(back.Archive.Get());
      EXPECT_EQ(TqorPackageFound::AtStructureEnd, handler->Found());
      EXPECT_EQ(built.PackageStart, handler->PackageStart());
      TExtractOutcome x = back.Extract();
      for (Int32 result : x.Results()) EXPECT_EQ(kOK, result);
      EXPECT_TRUE(x.Output(7) == NoiseBytes(size, 4));
      // What followed the package (the names, the section header table)
      // moved by a multiple of 16, to the first such place after the new
      // package, and e_shoff with it.
      const uint64_t shoff = is64 ? LoadLE64(out.data() + 0x28) : LoadBE32(out.data() + 0x20);
      const Int64 shift = Int64(shoff) - Int64(built.SectionTableAt);
      EXPECT_EQ(0, shift % 16);
      const uint64_t names = built.NamesAt + shift;
      EXPECT_GE(names, handler->PackageEnd());
      EXPECT_LT(names, handler->PackageEnd() + 16);
      EXPECT_TRUE(Bytes(out.begin() + names, out.begin() + names + built.NamesSize) ==
                  Bytes(built.File.begin() + built.NamesAt,
                        built.File.begin() + built.NamesAt + built.NamesSize));
      EXPECT_EQ(built.File.size() - built.NamesAt, out.size() - names);

      // The same entry back: the file as a rewrite of the original with it
      // (what follows the package comes back to its place).
      auto withText = [&](const Bytes& from) {
        TRewrite again(from);
        auto list = again.KeepAll();
        list[7] = Replace(7, 1);
        again.Host.Data[1] = PatternBytes(100, 6);
        EXPECT_EQ("", again.Write(list));
        return again.Output();
      };
      EXPECT_TRUE(withText(out) == withText(built.File)) << is64 << " " << size;
    }
  }
}

TEST(CArchiveWriter, RefusedFiles) {
  // A macOS program, a side-loaded build, a package inside a PE's image.
  TMachOLayout macho;
  macho.Package = DemoPackage();
  TRewrite m(BuildMachO(macho).File);
  EXPECT_EQ("a macOS program's code signature covers its package, and a plug-in cannot sign it "
            "again: it stays read-only",
            m.Write(m.KeepAll()));
  EXPECT_EQ("a macOS program's code signature covers its package, and a plug-in cannot sign it "
            "again: it stays read-only",
            TqorCArchiveWriter::ReadOnlyReason(m.Handler()));
  // The host hears it as the archive's kpidReadOnly.
  EXPECT_EQ(VARIANT_TRUE, m.Opened.ArchiveProperty(kpidReadOnly).Bool);

  TPackageLayout overlapping({{"a", PatternBytes(100), 'x'}, {"b", PatternBytes(100), 'x'}});
  overlapping.Entries[1].Position = 10;
  TRewrite o(BuildPackage(overlapping));
  EXPECT_EQ("entry 1's bytes overlap another entry's: the package is damaged",
            o.Write(o.KeepAll()));
}

// --- through the host's interface: UpdateItems with the host's list

TEST(CArchiveUpdate, TheHostsListBecomesTheNewPackage) {
  const Bytes file = DemoPackage();
  const std::wstring sep(1, kItemPathSeparator);
  TUpdateList list = TUpdateList::KeepAll(9);
  list.Replace(3, L"hello.pyc", Pyc311(CodeBytes(300, 7)));  // the same path
  list.Rename(7, L"data" + sep + L"readme.txt");             // the same path: kept
  list.Add(L"docs", {}, true);                               // a folder
  list.Add(L"docs" + sep + L"new.txt", PatternBytes(40));
  const TUpdateOutcome o = RunUpdateSession(kCArchiveClassID, file, list);
  ASSERT_EQ(S_OK, o.Result) << o.Describe();
  EXPECT_TRUE(o.Ok()) << o.Describe();
  const TReadPackage after = ReadPackage(o.Output, o.Output.size());
  std::vector<std::string> names;
  for (const TTocRow& row : after.Toc) names.push_back(row.Name);
  EXPECT_EQ(
      std::vector<std::string>({"struct", "pyimod01_archive", "pyiboot01_bootstrap", "hello",
                                "lib/libssl.so.3", "link.so", "pyi-contents-directory _internal",
                                "data/readme.txt", "docs/new.txt", "PYZ.pyz"}),
      names);
  const TReadPackage before = ReadPackage(file, file.size());
  EXPECT_TRUE(before.Data(file, 7) == after.Data(o.Output, 7));
  EXPECT_TRUE(after.Data(o.Output, 3) == ZlibCompress(CodeBytes(300, 7), 9));
}

TEST(CArchiveUpdate, ProgramsAndTheirSwitch) {
  TPeLayout signedPe;
  signedPe.Package = DemoPackage();
  const Bytes file = WithChecksum(BuildPe(signedPe).File);
  TUpdateList list = TUpdateList::KeepAll(9);
  list.Replace(3, L"hello.pyc", Pyc311(CodeBytes(300, 7)));
  TUpdateOptions drop;
  drop.Properties = {{L"cert", L"drop"}};
  const TUpdateOutcome o = RunUpdateSession(kCArchiveClassID, file, list, drop);
  ASSERT_EQ(S_OK, o.Result) << o.Describe();
  EXPECT_TRUE(o.Ok()) << o.Describe();
  EXPECT_EQ(PefileChecksum(o.Output, kPeChecksumAt), LoadLE32(o.Output.data() + kPeChecksumAt));
  TUpdateOptions wrong;
  wrong.Properties = {{L"cert", L"maybe"}};
  EXPECT_NE(S_OK, RunUpdateSession(kCArchiveClassID, file, list, wrong).Result);
}

TEST(CArchiveUpdate, RefusalsLeaveNothingWritten) {
  TPackageLayout withModules = DemoLayout();
  withModules.Entries[8].Data = BuildPyz({{"mod", 0, CodeBytes(50)}, {"pkg", 1, CodeBytes(20)}});
  TPeLayout signedPe;
  signedPe.Package = DemoPackage();
  TPeLayout unsignedPe = signedPe;
  unsignedPe.CertificateTable = false;
  TMachOLayout macho;
  macho.Package = DemoPackage();
  TUpdateOptions modules;
  modules.Properties = {{L"pyz", L""}};
  TUpdateOptions sequential;
  sequential.Seekable = false;
  TUpdateOptions nested;
  nested.AsItemOfArchive = true;
  struct {
    const char* Name;
    Bytes File;
    TUpdateOptions Options;
    UInt32 Items;
    bool ChangeLast;
    const char* Reason;
  } cases[] = {
      {"signed", BuildPe(signedPe).File, {}, 9, false, "the program is signed"},
      {"macOS", BuildMachO(macho).File, {}, 9, false, "a macOS program's code signature"},
      {"a module of the PYZ entry that is no .pyc", BuildPackage(withModules), modules, 11, true,
       "PYZ.pyz: pkg/__init__.pyc: its magic is"},
      {"a new module under the PYZ entry's folder", BuildPackage(withModules), modules, 11, false,
       "PYZ.pyz: new.pyc: its magic is"},
      {"a program without a seekable output", BuildPe(unsignedPe).File, sequential, 9, false,
       "needs an output that can be written over"},
      {"an item of another archive", DemoPackage(), nested, 9, false,
       "was opened as an item of another archive"},
  };
  for (auto& c : cases) {
    TUpdateList list = TUpdateList::KeepAll(c.Items);
    if (c.ChangeLast) list.Replace(c.Items - 1, L"", CodeBytes(10));
    if (std::string(c.Name).find("new module") != std::string::npos)
      list.Add(std::wstring(L"PYZ.pyz_extracted") + kItemPathSeparator + L"new.pyc", CodeBytes(9));
    const TUpdateOutcome o = RunUpdateSession(kCArchiveClassID, c.File, list, c.Options);
    EXPECT_NE(S_OK, o.Result) << c.Name;
    EXPECT_TRUE(o.Ok()) << c.Name << ": " << o.Describe();
    EXPECT_NE(std::string::npos, o.Refusal.find(c.Reason)) << c.Name << ": " << o.Refusal;
    EXPECT_TRUE(o.Output.empty()) << c.Name;
  }
}
