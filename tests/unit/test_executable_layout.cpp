// Packages inside executables that carry more data after them: a signed PE
// (certificate table), an ELF file (the "pydata" section), a signed thin
// Mach-O file (code signature) and a fat Mach-O file (a slice, or a slice's
// code signature). Minimal executables are built in code
// (tests/support/ExecutableBuilder.h) around a generated package; malformed
// headers must give "not found", each for its own reason.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <set>

#include "formats/carchive/qorCArchive.h"
#include "formats/executable/qorExecutableLayout.h"
#include "library/qor7zExports.h"
#include "tests/support/ExecutableBuilder.h"
#include "tests/support/PackageBuilder.h"

using namespace fakehost;
using testexe::Append;
using testexe::BuildElf;
using testexe::BuildFat;
using testexe::BuildMachO;
using testexe::BuildPe;
using testexe::kCpuTypeArm64;
using testexe::TBuilt;
using testexe::TFatLayout;
using testexe::TFatSlice;
using testexe::TWriter;

namespace {

const GUID kCArchiveID =
    MakeGuid(0x85EA5C9F, 0xED3A, 0x4812, 0xBA, 0x2A, 0xCB, 0x4E, 0x6D, 0x6D, 0x34, 0xC7);

// ---------------------------------------------------------------------------
// The package

TEntryLayout Entry(const std::string& name, const Bytes& data, char type, bool compress) {
  TEntryLayout e;
  e.Name = name;
  e.Data = data;
  e.Type = type;
  e.Compress = compress;
  return e;
}

TPackageLayout DemoLayout() {
  TPackageLayout s;
  s.Entries = {Entry("readme.txt", PatternBytes(300, 1), 'x', false),
               Entry("data/blob.bin", PatternBytes(5000, 2), 'x', true),
               Entry("main", CodeBytes(200, 3), 's', true)};
  return s;
}

Bytes DemoPackage() { return BuildPackage(DemoLayout()); }

Bytes ShortCookiePackage() {
  TPackageLayout s = DemoLayout();
  s.ShortCookie = true;
  return BuildPackage(s);
}

// ---------------------------------------------------------------------------
// Executables

// The builder's layouts around the demo package.
struct TPeLayout : testexe::TPeLayout {
  TPeLayout() { Package = DemoPackage(); }
};
struct TElfLayout : testexe::TElfLayout {
  TElfLayout() { Package = DemoPackage(); }
};
struct TMachOLayout : testexe::TMachOLayout {
  TMachOLayout() { Package = DemoPackage(); }
};

// Where the default layouts put the package.
const uint64_t kElfPackageAt = BuildElf(TElfLayout{}).PackageStart;
const uint64_t kMachOPackageAt = BuildMachO(TMachOLayout{}).PackageStart;

// An ELF64 file with 65536 sections (the table padded with empty ones) whose
// names section is also found at index 0xFF00: through SHN_XINDEX, or, when
// escaped is false, with 0xFF00 written into e_shstrndx itself.
Bytes ElfWithManySections(bool escaped) {
  TElfLayout s;
  s.ZeroCount = true;
  s.Section0Size = 0x10000;
  s.XIndex = escaped;
  s.Section0Link = 0xFF00;
  if (!escaped) s.NamesIndexField = 0xFF00;
  Bytes f = BuildElf(s).File;
  const size_t table = f.size() - 4 * 64;
  f.resize(table + 0x10000 * 64, 0);
  std::copy(f.begin() + static_cast<std::ptrdiff_t>(table + 3 * 64),
            f.begin() + static_cast<std::ptrdiff_t>(table + 4 * 64),
            f.begin() + static_cast<std::ptrdiff_t>(table + 0xFF00 * 64));
  return f;
}

// A fat file with one thin image at 0x1000.
Bytes FatOf(const Bytes& thin, bool is64 = false) {
  TFatLayout fat;
  fat.Is64 = is64;
  fat.Slices.push_back({kCpuTypeArm64, 0, thin, 12, {}, {}, {}});
  return BuildFat(fat).File;
}

// A thin program without package, signed, for the slices around the one
// that holds the package.
TMachOLayout SignedProgram(bool is64 = true) {
  TMachOLayout s;
  s.Is64 = is64;
  s.Package.clear();
  s.Code = testexe::Filler(0x3000, 21);
  return s;
}

// A fat file of count slices laid out as lipo lays them out (aligned to
// 2^14), slice at holding the package (its layout given), the others
// signed programs without package; where its package lies in the file.
TBuilt FatWithPackage(size_t count, size_t at, const TMachOLayout& layout, bool wide = false) {
  TFatLayout fat;
  fat.Is64 = wide;
  TBuilt thin;
  for (size_t i = 0; i < count; ++i) {
    TFatSlice slice;
    slice.CpuType = i % 2 ? testexe::kCpuTypeX86_64 : kCpuTypeArm64;
    if (i == at) {
      thin = BuildMachO(layout);
      slice.Image = thin.File;
    } else {
      slice.Image = BuildMachO(SignedProgram()).File;
    }
    fat.Slices.push_back(slice);
  }
  testexe::TFatBuilt built = BuildFat(fat);
  TBuilt out;
  out.File = built.File;
  const uint64_t base = built.SliceOffsets[at];
  out.PackageStart = base + thin.PackageStart;
  out.PackageEnd = base + thin.PackageEnd;
  // Signed: before the code signature; else the end of the slice.
  out.StructureEnd = base + (layout.Signed ? thin.StructureEnd : thin.File.size());
  return out;
}

// The slices' code signatures of a fat file of signed slices (for reasons).
std::vector<uint64_t> SignatureEnds(const testexe::TFatBuilt& built) {
  std::vector<uint64_t> ends;
  for (uint64_t offset : built.SliceOffsets) {
    const Bytes slice(built.File.begin() + static_cast<std::ptrdiff_t>(offset), built.File.end());
    // The signature's offset in LC_CODE_SIGNATURE, the last of three commands
    // after a 64-bit header.
    const size_t command = 32 + 24 + 16;
    ends.push_back(offset + (uint64_t(slice[command + 8]) | uint64_t(slice[command + 9]) << 8 |
                             uint64_t(slice[command + 10]) << 16 |
                             uint64_t(slice[command + 11]) << 24));
  }
  return ends;
}

// ---------------------------------------------------------------------------
// A foreign file

// A zip archive with one stored file.
Bytes BuildZip() {
  Bytes data = PatternBytes(2000, 9);
  const std::string name = "file.txt";
  const uint32_t crc = static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
  Bytes f;
  TWriter w{f, false};
  w.Put(0, 0x04034B50, 4);
  w.Put(4, 10, 2);
  w.Put(14, crc, 4);
  w.Put(18, data.size(), 4);
  w.Put(22, data.size(), 4);
  w.Put(26, name.size(), 2);
  w.Text(30, name);
  Append(f, data);
  const size_t central = f.size();
  w.Put(central, 0x02014B50, 4);
  w.Put(central + 4, 20, 2);
  w.Put(central + 6, 10, 2);
  w.Put(central + 16, crc, 4);
  w.Put(central + 20, data.size(), 4);
  w.Put(central + 24, data.size(), 4);
  w.Put(central + 28, name.size(), 2);
  w.Text(central + 46, name);
  const size_t end = f.size();
  w.Put(end, 0x06054B50, 4);
  w.Put(end + 8, 1, 2);
  w.Put(end + 10, 1, 2);
  w.Put(end + 12, end - central, 4);
  w.Put(end + 16, central, 4);
  return f;
}

// ---------------------------------------------------------------------------
// Opening

struct TOpened {
  TqorComPtr<IInArchive> Archive;
  TqorComPtr<TFakeInStream> Stream;
  HRESULT OpenResult = E_FAIL;

  Tqor7zCArchiveArchive* Handler() const {
    return static_cast<Tqor7zCArchiveArchive*>(Archive.Get());
  }
  UInt32 Count() {
    UInt32 n = 0;
    EXPECT_EQ(S_OK, Archive->GetNumberOfItems(&n));
    return n;
  }
  std::wstring Path(UInt32 index) {
    TPropVariant v;
    EXPECT_EQ(S_OK, Archive->GetProperty(index, kpidPath, &v));
    return v.Text();
  }
};

// Fails the n-th Read (from 0) with a code.
class TFailingReadStream : public TFakeInStream {
 public:
  using TFakeInStream::TFakeInStream;
  HRESULT STDMETHODCALLTYPE Read(void* data, UInt32 size, UInt32* processedSize) override {
    if (Reads == FailReadAtCall) {
      ++Reads;
      if (processedSize) *processedSize = 0;
      return Failure;
    }
    return TFakeInStream::Read(data, size, processedSize);
  }
  int FailReadAtCall = -1;
  HRESULT Failure = E_FAIL;
};

TOpened Open(TqorComPtr<TFakeInStream> stream) {
  TOpened o;
  EXPECT_EQ(S_OK, CreateObject(&kCArchiveID, &kIID_IInArchive,
                               reinterpret_cast<void**>(o.Archive.Receive())));
  o.Stream = stream;
  o.OpenResult = o.Archive->Open(o.Stream.Get(), nullptr, nullptr);
  return o;
}

TOpened OpenBytes(const Bytes& file) { return Open(Make<TFakeInStream>(file)); }

// What the layout finds, without the handler.
struct TFound {
  bool Found = false;
  std::vector<TqorPackageEndCandidate> Candidates;
  std::string Reason;
  HRESULT Result = S_OK;
  int Reads = 0;
};

TFound Find(const Bytes& file) {
  TFound r;
  auto stream = Make<TFakeInStream>(file);
  r.Result = Guard([&] {
    r.Found = FindExecutablePackageEnds(stream.Get(), file.size(), r.Candidates, r.Reason);
    return S_OK;
  });
  r.Reads = stream->Reads;
  return r;
}

constexpr char kNoCookieAtTheEnd[] = "no cookie at the end of the file; ";

const char* KindName(TqorExecutableKind kind) {
  switch (kind) {
    case TqorExecutableKind::PE: return "PE";
    case TqorExecutableKind::ELF: return "ELF";
    case TqorExecutableKind::MachO: return "Mach-O";
    case TqorExecutableKind::FatMachO: return "Mach-O fat";
    default: return "none";
  }
}

// Every well-formed executable of the tests, with what must be found.
struct TKindCase {
  std::string What;
  TBuilt Built;
  TqorExecutableKind Kind;
  UInt32 MaxPadding;
};

std::vector<TKindCase> WellFormedCases() {
  std::vector<TKindCase> cases;
  auto pe = [&](const std::string& what, TPeLayout s) {
    cases.push_back({what, BuildPe(s), TqorExecutableKind::PE, 7});
  };
  auto elf = [&](const std::string& what, TElfLayout s) {
    cases.push_back({what, BuildElf(s), TqorExecutableKind::ELF, 0});
  };
  auto macho = [&](const std::string& what, TMachOLayout s) {
    cases.push_back({what, BuildMachO(s), TqorExecutableKind::MachO, 15});
  };
  TPeLayout pe32;
  pe32.Plus = false;
  pe("PE32+", TPeLayout{});
  pe("PE32", pe32);
  TPeLayout fewDirectories;
  fewDirectories.RvaCount = 5;
  fewDirectories.OptionalSize = 112 + 5 * 8;
  pe("PE32+ with 5 directories", fewDirectories);
  for (bool is64 : {false, true}) {
    for (bool big : {false, true}) {
      TElfLayout s;
      s.Is64 = is64;
      s.Big = big;
      std::string what = std::string("ELF") + (is64 ? "64" : "32") + (big ? " BE" : " LE");
      elf(what, s);
      s.XIndex = true;
      elf(what + " SHN_XINDEX", s);
      s.XIndex = false;
      s.ZeroCount = true;
      elf(what + " e_shnum 0", s);
      s.XIndex = true;
      elf(what + " both escapes", s);
    }
  }
  {
    TElfLayout many;
    TBuilt built = BuildElf(many);
    built.File = ElfWithManySections(true);
    cases.push_back({"ELF64 65536 sections, names at 0xFF00", built, TqorExecutableKind::ELF, 0});
  }
  TElfLayout shared;
  shared.SharedName = true;
  elf("ELF name shared with xpydata", shared);
  TElfLayout bigNames;
  bigNames.NamesFill = 70000;  // past the first block of the name table
  elf("ELF with 70000 bytes of names", bigNames);
  TElfLayout straddling;
  straddling.NamesFill = 65536 - 3 - 7;  // "pydata" at 65533: across the first block's end
  elf("ELF with pydata's name across a block end", straddling);
  TElfLayout decoys;
  decoys.DecoyNames = 4095;  // with the real one, as many as a name table may hold
  elf("ELF with 4095 unused pydata names", decoys);
  for (bool is64 : {false, true}) {
    for (bool big : {false, true}) {
      TMachOLayout s;
      s.Is64 = is64;
      s.Big = big;
      macho(std::string("Mach-O ") + (is64 ? "64" : "32") + (big ? " BE" : " LE"), s);
    }
  }

  // Fat files: the package in one slice, before its code signature or at
  // its end.
  auto fat = [&](const std::string& what, size_t count, size_t at, const TMachOLayout& s,
                 bool wide) {
    cases.push_back({what, FatWithPackage(count, at, s, wide), TqorExecutableKind::FatMachO,
                     s.Signed ? 15u : 0u});
  };
  TMachOLayout unsignedSlice;
  unsignedSlice.Signed = false;
  unsignedSlice.SignatureBlob = false;
  TMachOLayout bigEndian32;
  bigEndian32.Is64 = false;
  bigEndian32.Big = true;
  fat("fat: the first of one slice", 1, 0, TMachOLayout{}, false);
  fat("fat: the first of two slices", 2, 0, TMachOLayout{}, false);
  fat("fat: the last of three slices", 3, 2, TMachOLayout{}, false);
  fat("fat: the middle of three slices, 32-bit big-endian", 3, 1, bigEndian32, false);
  fat("fat64: the last of two slices", 2, 1, TMachOLayout{}, true);
  fat("fat: the end of the first of two unsigned slices", 2, 0, unsignedSlice, false);
  fat("fat: the end of the last slice, the end of the file", 2, 1, unsignedSlice, false);
  return cases;
}

void ExpectDemoListing(TOpened& o, const std::string& what) {
  ASSERT_EQ(3u, o.Count()) << what;
  EXPECT_EQ(L"readme.txt", o.Path(0)) << what;
  EXPECT_EQ(L"data/blob.bin", o.Path(1)) << what;
  EXPECT_EQ(L"main.pyc", o.Path(2)) << what;
}

}  // namespace

// --- finding the end

TEST(ExecutableLayout, FindsThePackageEndInEachKind) {
  for (const auto& c : WellFormedCases()) {
    TFound found = Find(c.Built.File);
    ASSERT_EQ(S_OK, found.Result) << c.What;
    ASSERT_TRUE(found.Found) << c.What;
    EXPECT_EQ("", found.Reason) << c.What;
    // One end for a thin file; one per slice for a fat one.
    if (c.Kind != TqorExecutableKind::FatMachO) {
      EXPECT_EQ(1u, found.Candidates.size()) << c.What;
    }
    size_t hits = 0;
    for (const auto& candidate : found.Candidates) {
      EXPECT_EQ(c.Kind, candidate.Kind) << c.What << ": " << KindName(candidate.Kind);
      EXPECT_LE(candidate.End, c.Built.File.size()) << c.What;
      if (candidate.End != c.Built.StructureEnd) continue;
      ++hits;
      EXPECT_EQ(c.MaxPadding, candidate.MaxPadding) << c.What;
    }
    EXPECT_EQ(1u, hits) << c.What;
  }
}

TEST(ExecutableLayout, HandlerListsAndExtractsFromEachKind) {
  for (const auto& c : WellFormedCases()) {
    TOpened o = OpenBytes(c.Built.File);
    ASSERT_EQ(S_OK, o.OpenResult) << c.What;
    EXPECT_EQ(c.Built.PackageStart, o.Handler()->PackageStart()) << c.What;
    EXPECT_EQ(c.Built.PackageEnd, o.Handler()->PackageEnd()) << c.What;
    ExpectDemoListing(o, c.What);
    TPropVariant comment;
    EXPECT_EQ(S_OK, o.Archive->GetArchiveProperty(kpidComment, &comment));
    EXPECT_EQ(L"python311.dll", comment.Text()) << c.What;

    auto callback = Make<TFakeExtractCallback>();
    ASSERT_EQ(S_OK, o.Archive->Extract(nullptr, 0xFFFFFFFF, false, callback.Get())) << c.What;
    EXPECT_EQ((std::vector<Int32>{kOK, kOK, kOK}), callback->Results()) << c.What;
    EXPECT_EQ(PatternBytes(300, 1), callback->Streams[0]->Data) << c.What;
    EXPECT_EQ(PatternBytes(5000, 2), callback->Streams[1]->Data) << c.What;
    Bytes script = {0xA7, 0x0D, 0x0D, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Append(script, CodeBytes(200, 3));
    EXPECT_EQ(script, callback->Streams[2]->Data) << c.What;

    // Test mode reads the same data.
    auto tester = Make<TFakeExtractCallback>();
    ASSERT_EQ(S_OK, o.Archive->Extract(nullptr, 0xFFFFFFFF, true, tester.Get())) << c.What;
    EXPECT_EQ((std::vector<Int32>{kOK, kOK, kOK}), tester->Results()) << c.What;

    // A stored entry as a stream of its own.
    TqorComPtr<IInArchiveGetStream> getStream;
    ASSERT_EQ(S_OK, o.Archive.QueryTo(kIID_IInArchiveGetStream, getStream));
    TqorComPtr<ISequentialInStream> item;
    ASSERT_EQ(S_OK, getStream->GetStream(0, item.Receive())) << c.What;
    Bytes read(400);
    UInt32 got = 0, total = 0;
    do {
      ASSERT_EQ(S_OK, item->Read(read.data() + total, UInt32(read.size() - total), &got));
      total += got;
    } while (got);
    read.resize(total);
    EXPECT_EQ(PatternBytes(300, 1), read) << c.What;
  }
}

TEST(ExecutableLayout, ShortCookieInEachKind) {
  TPeLayout pe;
  pe.Package = ShortCookiePackage();
  TElfLayout elf;
  elf.Package = ShortCookiePackage();
  TMachOLayout macho;
  macho.Package = ShortCookiePackage();
  for (const TBuilt& built : {BuildPe(pe), BuildElf(elf), BuildMachO(macho)}) {
    TOpened o = OpenBytes(built.File);
    ASSERT_EQ(S_OK, o.OpenResult);
    EXPECT_EQ(built.PackageStart, o.Handler()->PackageStart());
    ExpectDemoListing(o, "short cookie");
    TPropVariant comment;
    EXPECT_EQ(S_OK, o.Archive->GetArchiveProperty(kpidComment, &comment));
    EXPECT_EQ(VT_EMPTY, comment->vt);
  }
}

TEST(ExecutableLayout, CookieAtTheStreamEndComesFirst) {
  // An ELF whose last section is the package: found at the end, as any
  // package, without reading the headers (three reads: the cookie, the TOC,
  // and the first bytes of the script).
  Bytes file = BuildElf(TElfLayout{}).File;
  TPackageLayout layout = DemoLayout();
  layout.Prefix = file;
  Bytes both = BuildPackage(layout);
  TOpened o = OpenBytes(both);
  ASSERT_EQ(S_OK, o.OpenResult);
  EXPECT_EQ(file.size(), o.Handler()->PackageStart());
  EXPECT_EQ(both.size(), o.Handler()->PackageEnd());
  EXPECT_EQ(3, o.Stream->Reads);
}

// --- universal (fat) files

TEST(ExecutableLayout, FatFileEndsFollowTheSlices) {
  // Three slices as lipo lays them out: a signed program, an unsigned one
  // and a signed one with the package. One end per slice, in the order of
  // the fat header.
  TMachOLayout unsignedProgram = SignedProgram();
  unsignedProgram.Signed = false;
  unsignedProgram.SignatureBlob = false;
  TFatLayout s;
  s.Slices.push_back({kCpuTypeArm64, 0, BuildMachO(SignedProgram()).File, 14, {}, {}, {}});
  s.Slices.push_back({testexe::kCpuTypeX86_64, 3, BuildMachO(unsignedProgram).File, 12, {}, {},
                      {}});
  const TBuilt last = BuildMachO(TMachOLayout{});
  s.Slices.push_back({kCpuTypeArm64, 2, last.File, 14, {}, {}, {}});
  const testexe::TFatBuilt built = BuildFat(s);
  const std::vector<uint64_t>& at = built.SliceOffsets;
  EXPECT_EQ((std::vector<uint64_t>{0x4000, 0x8000, 0xC000}), at);  // each at its 2^align

  const TFound found = Find(built.File);
  ASSERT_TRUE(found.Found) << found.Reason;
  ASSERT_EQ(3u, found.Candidates.size());
  const std::vector<uint64_t> ends = {at[0] + BuildMachO(SignedProgram()).StructureEnd,
                                      at[1] + s.Slices[1].Image.size(),
                                      at[2] + last.StructureEnd};
  const char* where[] = {"slice 0's code signature", "the end of slice 1",
                         "slice 2's code signature"};
  const UInt32 padding[] = {15, 0, 15};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(TqorExecutableKind::FatMachO, found.Candidates[i].Kind) << i;
    EXPECT_EQ(ends[i], found.Candidates[i].End) << i;
    EXPECT_EQ(padding[i], found.Candidates[i].MaxPadding) << i;
    EXPECT_EQ(where[i], found.Candidates[i].Where) << i;
  }
  // The fat header's first 4 KB, then the first 4 KB of each slice.
  EXPECT_EQ(4, found.Reads);

  TOpened o = OpenBytes(built.File);
  ASSERT_EQ(S_OK, o.OpenResult) << o.Handler()->Refusal();
  EXPECT_EQ(at[2] + last.PackageStart, o.Handler()->PackageStart());
  EXPECT_EQ(at[2] + last.PackageEnd, o.Handler()->PackageEnd());
  ExpectDemoListing(o, "the package in the last slice");
}

TEST(ExecutableLayout, FatFileTheFirstSliceWithAPackageWins) {
  // A package in the first and another in the last slice: the first.
  TPackageLayout other;
  other.Entries = {Entry("other.txt", PatternBytes(10, 9), 'x', false)};
  TMachOLayout second;
  second.Package = BuildPackage(other);
  TFatLayout s;
  const TBuilt first = BuildMachO(TMachOLayout{});
  s.Slices.push_back({kCpuTypeArm64, 0, first.File, 14, {}, {}, {}});
  s.Slices.push_back({testexe::kCpuTypeX86_64, 3, BuildMachO(second).File, 14, {}, {}, {}});
  const testexe::TFatBuilt built = BuildFat(s);
  TOpened o = OpenBytes(built.File);
  ASSERT_EQ(S_OK, o.OpenResult) << o.Handler()->Refusal();
  EXPECT_EQ(built.SliceOffsets[0] + first.PackageStart, o.Handler()->PackageStart());
  ExpectDemoListing(o, "two packages");

  // Without the first package, the second.
  s.Slices[0].Image = BuildMachO(SignedProgram()).File;
  o = OpenBytes(BuildFat(s).File);
  ASSERT_EQ(S_OK, o.OpenResult) << o.Handler()->Refusal();
  ASSERT_EQ(1u, o.Count());
  EXPECT_EQ(L"other.txt", o.Path(0));

  // A package appended to the whole fat file: found at the end first,
  // without the fat header being read (the cookie, the TOC and the
  // script's first bytes).
  Bytes appended = BuildFat(s).File;
  Append(appended, DemoPackage());
  o = OpenBytes(appended);
  ASSERT_EQ(S_OK, o.OpenResult);
  EXPECT_EQ(appended.size() - DemoPackage().size(), o.Handler()->PackageStart());
  EXPECT_EQ(3, o.Stream->Reads);
  ExpectDemoListing(o, "appended to the fat file");
}

// --- padding

// Up to the padding that signing adds, zero bytes between the package and
// the structure after it are taken at the end the headers give; more of
// them, or a byte that is not zero, are bytes after the package, which the
// search back from the end finds it before.
TEST(ExecutableLayout, ZeroPaddingBeforeTheCertificateTable) {
  for (uint64_t padding = 0; padding <= 8; ++padding) {
    TPeLayout s;
    s.Padding = padding;
    TBuilt built = BuildPe(s);
    TOpened o = OpenBytes(built.File);
    ASSERT_EQ(S_OK, o.OpenResult) << padding;
    EXPECT_EQ(built.PackageStart, o.Handler()->PackageStart()) << padding;
    EXPECT_EQ(built.PackageEnd, o.Handler()->PackageEnd()) << padding;
    EXPECT_EQ(3u, o.Count());
    EXPECT_EQ(padding <= 7 ? TqorPackageFound::AtStructureEnd : TqorPackageFound::BySearch,
              o.Handler()->Found())
        << padding;
    // One byte that is not zero anywhere in the padding.
    for (uint64_t at = 0; at < padding; ++at) {
      s.NonZeroPaddingAt = at;
      TOpened nonZero = OpenBytes(BuildPe(s).File);
      ASSERT_EQ(S_OK, nonZero.OpenResult) << padding << " " << at;
      EXPECT_EQ(TqorPackageFound::BySearch, nonZero.Handler()->Found()) << padding << " " << at;
      EXPECT_EQ(built.PackageEnd, nonZero.Handler()->PackageEnd()) << padding << " " << at;
    }
  }
}

TEST(ExecutableLayout, ZeroPaddingBeforeTheCodeSignature) {
  for (uint64_t padding = 0; padding <= 16; ++padding) {
    for (bool shortCookie : {false, true}) {
      TMachOLayout s;
      s.Padding = padding;
      if (shortCookie) s.Package = ShortCookiePackage();
      TBuilt built = BuildMachO(s);
      TOpened o = OpenBytes(built.File);
      if (shortCookie && padding + testexe::kMachOSignatureLength == kCookieSize - kShortCookieSize) {
        // The last 88 bytes of the file start with the short cookie's
        // magic: a full cookie at the end of the file is taken at its word,
        // and its package does not add up: its error is shown.
        EXPECT_EQ(S_OK, o.OpenResult) << padding;
        EXPECT_TRUE(o.Handler()->OnlyError()) << padding;
        EXPECT_EQ(0u, o.Handler()->Refusal().find("TOC entry")) << o.Handler()->Refusal();
        continue;
      }
      ASSERT_EQ(S_OK, o.OpenResult) << padding;
      EXPECT_EQ(built.PackageStart, o.Handler()->PackageStart()) << padding;
      EXPECT_EQ(3u, o.Count());
      EXPECT_EQ(padding <= 15 ? TqorPackageFound::AtStructureEnd : TqorPackageFound::BySearch,
                o.Handler()->Found())
          << padding;
      for (uint64_t at = 0; at < padding; ++at) {
        s.NonZeroPaddingAt = at;
        TOpened nonZero = OpenBytes(BuildMachO(s).File);
        ASSERT_EQ(S_OK, nonZero.OpenResult) << padding << " " << at;
        EXPECT_EQ(TqorPackageFound::BySearch, nonZero.Handler()->Found())
            << padding << " " << at;
      }
    }
  }
}

TEST(ExecutableLayout, ThePackageOfAnElfIsExactlyTheSection) {
  // A section longer than the package (even by zero bytes) is refused: the
  // cookie must end where the section ends.
  for (const Bytes& after : {Bytes{0}, Bytes(7, 0), Bytes{1, 2, 3}}) {
    TElfLayout s;
    s.InSectionAfter = after;
    EXPECT_EQ(S_FALSE, OpenBytes(BuildElf(s).File).OpenResult) << after.size();
  }
}

TEST(ExecutableLayout, WhichEndHoldsTheCookie) {
  const uint8_t magic[8] = {0x4D, 0x45, 0x49, 0x0C, 0x0B, 0x0A, 0x0B, 0x0E};
  // A full cookie whose library name is 64 bytes without a zero.
  TPackageLayout full64 = DemoLayout();
  full64.PythonLibrary = std::string(64, 'L');
  // A library name that holds the magic where a short cookie ending 2 bytes
  // after the real cookie would have it: with 5 zero bytes of padding the
  // nearer end wins.
  TPackageLayout decoy = DemoLayout();
  decoy.PythonLibrary = std::string(43, 'p') + std::string(reinterpret_cast<const char*>(magic), 8);
  // Its last 24 bytes begin with the magic: the full cookie still wins at the
  // exact end.
  TPackageLayout fullFirst = DemoLayout();
  fullFirst.PythonLibrary = std::string(40, 'q') + std::string(reinterpret_cast<const char*>(magic), 8);

  struct Case {
    const char* what;
    Bytes package;
    size_t padding;
    UInt32 maxPadding;
    bool found;
    UInt64 backFromEnd;  // where the package ends, counted back from end
    bool isShort;
  };
  const Case cases[] = {
      {"full cookie at the end", DemoPackage(), 0, 7, true, 0, false},
      {"full cookie, 3 zeros", DemoPackage(), 3, 7, true, 3, false},
      {"full cookie, 7 zeros", DemoPackage(), 7, 7, true, 7, false},
      {"full cookie, 8 zeros", DemoPackage(), 8, 7, false, 0, false},
      {"full cookie, 15 zeros", DemoPackage(), 15, 15, true, 15, false},
      {"zeros not allowed", DemoPackage(), 3, 0, false, 0, false},
      {"short cookie, 5 zeros", ShortCookiePackage(), 5, 7, true, 5, true},
      {"library name without zero, 7 zeros", BuildPackage(full64), 7, 7, true, 7, false},
      {"the nearer end wins", BuildPackage(decoy), 5, 7, true, 2, true},
      {"full before short at one end", BuildPackage(fullFirst), 0, 7, true, 0, false},
  };
  for (const auto& c : cases) {
    Bytes file = PatternBytes(100, 4);
    Append(file, c.package);
    file.resize(file.size() + c.padding, 0);
    auto stream = Make<TFakeInStream>(file);
    Tqor7zCArchiveCookie cookie;
    UInt64 end = 0;
    bool found = ReadCArchiveCookieBefore(stream.Get(), file.size(), c.maxPadding, cookie, end);
    EXPECT_EQ(c.found, found) << c.what;
    EXPECT_EQ(1, stream->Reads) << c.what;
    if (!found || !c.found) continue;
    EXPECT_EQ(file.size() - c.backFromEnd, end) << c.what;
    EXPECT_EQ(0, std::memcmp(cookie.Magic, magic, 8)) << c.what;
    if (!c.isShort) {
      EXPECT_EQ(c.package.size(), cookie.PackageLength) << c.what;
      EXPECT_EQ(311u, cookie.PythonVersion) << c.what;
    }
  }

  // The padding allowed is small by contract.
  {
    auto stream = Make<TFakeInStream>(DemoPackage());
    Tqor7zCArchiveCookie cookie;
    UInt64 end = 0;
    EXPECT_EQ(E_INVALIDARG, Guard([&] {
                ReadCArchiveCookieBefore(stream.Get(), 100, 0xFFFFFFFF, cookie, end);
                return S_OK;
              }));
    EXPECT_EQ(0, stream->Reads);
  }

  // Too short for any cookie, and a short cookie alone.
  for (size_t n : {0, 1, 23}) {
    auto stream = Make<TFakeInStream>(Bytes(n, 0));
    Tqor7zCArchiveCookie cookie;
    UInt64 end = 0;
    EXPECT_FALSE(ReadCArchiveCookieBefore(stream.Get(), n, 15, cookie, end)) << n;
  }
  TPackageLayout empty;
  empty.ShortCookie = true;
  Bytes tiny = BuildPackage(empty);
  tiny.resize(tiny.size() + 4, 0);
  auto stream = Make<TFakeInStream>(tiny);
  Tqor7zCArchiveCookie cookie;
  UInt64 end = 0;
  ASSERT_TRUE(ReadCArchiveCookieBefore(stream.Get(), tiny.size(), 7, cookie, end));
  EXPECT_EQ(24u, end);
  EXPECT_EQ(24u, cookie.PackageLength);
}

// --- malformed headers

TEST(ExecutableLayout, MalformedHeadersAreNotFound) {
  // A few headers are well formed but put the end where no cookie ends
  // (endOnly): the structure is found, the package is not.
  // Each row names the reason it must be refused for (a piece of the text
  // that no other reason has), so that a row refused for another reason
  // fails.
  struct Case {
    std::string what;
    Bytes file;
    std::string reason;
    bool endOnly = false;
  };
  std::vector<Case> cases;
  auto pe = [&](const std::string& what, std::function<void(TPeLayout&)> change,
                const std::string& reason, bool endOnly = false) {
    TPeLayout s;
    change(s);
    cases.push_back({"PE: " + what, BuildPe(s).File, reason, endOnly});
  };
  auto elf = [&](const std::string& what, std::function<void(TElfLayout&)> change,
                 const std::string& reason, bool endOnly = false) {
    TElfLayout s;
    change(s);
    cases.push_back({"ELF: " + what, BuildElf(s).File, reason, endOnly});
  };
  auto macho = [&](const std::string& what, std::function<void(TMachOLayout&)> change,
                   const std::string& reason, bool endOnly = false) {
    TMachOLayout s;
    change(s);
    cases.push_back({"Mach-O: " + what, BuildMachO(s).File, reason, endOnly});
  };
  const std::string peMissed = "PE: no cookie ends at the certificate table (";
  const std::string elfMissed = "ELF: no cookie ends at the end of section \"pydata\" (";
  const std::string machoMissed = "Mach-O: no cookie ends at the code signature (";

  pe("not signed", [](TPeLayout& s) { s.Signed = false; },
     "PE: not signed: the security directory's size is 0");
  pe("e_lfanew past the end", [](TPeLayout& s) { s.LfanewField = 0x7FFFFFF0; },
     "PE: the NT headers at 2147483632 (e_lfanew) run past the end of the file");
  pe("e_lfanew 0xFFFFFFFF", [](TPeLayout& s) { s.LfanewField = 0xFFFFFFFF; },
     "PE: the NT headers at 4294967295 (e_lfanew) run past the end of the file");
  const size_t peSize = BuildPe(TPeLayout{}).File.size();
  pe("e_lfanew just before the end", [&](TPeLayout& s) { s.LfanewField = peSize - 10; },
     "PE: the NT headers at " + std::to_string(peSize - 10) + " (e_lfanew) run past");
  pe("no PE signature", [](TPeLayout& s) { s.Signature = false; },
     "PE: no \"PE\\0\\0\" signature at 128 (e_lfanew)");
  pe("ROM optional header", [](TPeLayout& s) { s.OptionalMagic = 0x107; },
     "PE: optional header magic 0x107 is neither PE32 (0x10B) nor PE32+ (0x20B)");
  pe("4 directories", [](TPeLayout& s) { s.RvaCount = 4; },
     "PE: 4 data directories, none for the security directory (index 4)");
  pe("0 directories", [](TPeLayout& s) { s.RvaCount = 0; },
     "PE: 0 data directories, none for the security directory");
  pe("optional header too small for directory 4",
     [](TPeLayout& s) { s.OptionalSize = 112 + 4 * 8 + 7; },
     "PE: the optional header (151 bytes) is too small for the security directory (152 bytes)");
  pe("PE32 optional header too small",
     [](TPeLayout& s) { s.Plus = false; s.OptionalSize = 96 + 4 * 8; },
     "PE: the optional header (128 bytes) is too small for the security directory (136 bytes)");
  pe("file ends inside the NT headers", [](TPeLayout& s) { s.TruncateTo = testexe::kPeNtHeadersAt + 100; },
     "PE: the optional header (152 bytes at 152) runs past the end of the file (228 bytes)");
  pe("table size 0", [](TPeLayout& s) { s.TableSize = 0; },
     "PE: not signed: the security directory's size is 0");
  const std::string peTable = std::to_string(BuildPe(TPeLayout{}).StructureEnd);
  pe("table does not reach the end", [](TPeLayout& s) { s.TableSize = 32; },
     "PE: the certificate table (32 bytes at " + peTable +
         ") ends 8 bytes before the end of the file");
  pe("bytes after the table", [](TPeLayout& s) { s.After = {0, 0, 0, 0, 0, 0, 0, 0}; },
     "PE: the certificate table (40 bytes at " + peTable +
         ") ends 8 bytes before the end of the file");
  pe("table past the end", [](TPeLayout& s) { s.TableOffset = 0x7FFFFFF0; },
     "PE: the certificate table at 2147483632 starts past the end of the file");
  pe("offset + size overflows 32 bits",
     [](TPeLayout& s) { s.TableOffset = 0xFFFFFFF0; s.TableSize = 0x40; },
     "PE: the certificate table at 4294967280 starts past the end of the file");
  pe("table size larger than the file", [](TPeLayout& s) { s.TableSize = 0xFFFFFFFF; },
     "PE: the certificate table (4294967295 bytes at " + peTable + ") runs 4294967255 bytes past the end of the file");
  pe("table inside the headers", [&](TPeLayout& s) {
    s.TableOffset = 0x100;
    s.TableSize = peSize - 0x100;
  }, "PE: the certificate table at 256 lies inside the headers (they end at 392)");
  TPeLayout padded;
  padded.Padding = 8;
  pe("package 8 bytes before the table", [](TPeLayout& s) { s.Padding = 8; },
     peMissed + std::to_string(BuildPe(padded).StructureEnd) +
         ") or up to 7 zero bytes before it",
     true);

  const std::string noPydata = "ELF: none of the 4 sections is named \"pydata\"";
  elf("no pydata section", [](TElfLayout& s) { s.Name = "pydatb"; }, noPydata);
  elf("a longer name", [](TElfLayout& s) { s.Name = "pydata2"; }, noPydata);
  elf("a shorter name", [](TElfLayout& s) { s.Name = "pydat"; }, noPydata);
  elf("class 3", [](TElfLayout& s) { s.Class = 3; },
      "ELF: class 3 is neither 32-bit (1) nor 64-bit (2)");
  elf("byte order 0", [](TElfLayout& s) { s.Data = 0; },
      "ELF: byte order 0 is neither little (1) nor big endian (2)");
  elf("byte order 3", [](TElfLayout& s) { s.Data = 3; }, "ELF: byte order 3 is neither");
  elf("no section table", [](TElfLayout& s) { s.TableOffsetField = 0; },
      "ELF: no section header table (e_shoff 0)");
  elf("table past the end", [](TElfLayout& s) { s.TableOffsetField = 0x7FFFFFFF0; },
      "ELF: the section header table at 34359738352 runs past the end of the file");
  elf("table offset near 2^64", [](TElfLayout& s) { s.TableOffsetField = ~uint64_t(15); },
      "ELF: the section header table at 18446744073709551600 runs past the end of the file");
  elf("ELF32 table past the end",
      [](TElfLayout& s) { s.Is64 = false; s.TableOffsetField = 0xFFFFFFF0; },
      "ELF: the section header table at 4294967280 runs past the end of the file");
  elf("entry size below a section header", [](TElfLayout& s) { s.EntrySizeField = 63; },
      "ELF: section header size 63 (e_shentsize) is below 64");
  elf("entry size 0", [](TElfLayout& s) { s.EntrySizeField = 0; },
      "ELF: section header size 0 (e_shentsize) is below 64");
  elf("entry size 0xFFFF", [](TElfLayout& s) { s.EntrySizeField = 0xFFFF; },
      "ELF: 4 sections of 65535 bytes at ");
  elf("more sections than the file holds", [](TElfLayout& s) { s.CountField = 0xFEFF; },
      "ELF: 65279 sections of 64 bytes at ");
  elf("e_shnum 0, section 0 says 0",
      [](TElfLayout& s) { s.ZeroCount = true; s.Section0Size = 0; },
      "ELF: no sections (e_shnum 0, section 0 says 0)");
  elf("e_shnum 0, section 0 says 2^62",
      [](TElfLayout& s) { s.ZeroCount = true; s.Section0Size = uint64_t(1) << 62; },
      "ELF: 4611686018427387904 sections of 64 bytes at ");
  elf("e_shnum 0, section 0 says 2^64-1",
      [](TElfLayout& s) { s.ZeroCount = true; s.Section0Size = ~uint64_t(0); },
      "ELF: 18446744073709551615 sections of 64 bytes at ");
  elf("names index 0", [](TElfLayout& s) { s.NamesIndexField = 0; },
      "ELF: the name table's index 0 is not a section (1 to 3)");
  elf("names index past the table", [](TElfLayout& s) { s.NamesIndexField = 4; },
      "ELF: the name table's index 4 is not a section (1 to 3)");
  elf("names index reserved", [](TElfLayout& s) { s.NamesIndexField = 0xFF00; },
      "ELF: the name table's index 0xFF00 (e_shstrndx) is reserved");
  elf("names index reserved 0xFFFE", [](TElfLayout& s) { s.NamesIndexField = 0xFFFE; },
      "ELF: the name table's index 0xFFFE (e_shstrndx) is reserved");
  cases.push_back({"ELF: names index 0xFF00 in e_shstrndx", ElfWithManySections(false),
                   "ELF: the name table's index 0xFF00 (e_shstrndx) is reserved"});
  elf("SHN_XINDEX, section 0 says 0",
      [](TElfLayout& s) { s.XIndex = true; s.Section0Link = 0; },
      "ELF: the name table's index 0 is not a section (1 to 3)");
  elf("SHN_XINDEX, section 0 says 4",
      [](TElfLayout& s) { s.XIndex = true; s.Section0Link = 4; },
      "ELF: the name table's index 4 is not a section (1 to 3)");
  elf("SHN_XINDEX, section 0 says 0xFFFFFFFF",
      [](TElfLayout& s) { s.XIndex = true; s.Section0Link = 0xFFFFFFFF; },
      "ELF: the name table's index 4294967295 is not a section (1 to 3)");
  elf("names past the end", [](TElfLayout& s) { s.NamesOffset = 0x7FFFFFFF0; },
      "ELF: the name table (section 3, 24 bytes at 34359738352) runs past the end of the file");
  elf("names size past the end", [](TElfLayout& s) { s.NamesSize = 0x7FFFFFFF; },
      "ELF: the name table (section 3, 2147483647 bytes at ");
  elf("names offset + size overflow",
      [](TElfLayout& s) { s.NamesOffset = ~uint64_t(7); s.NamesSize = 0x100; },
      "ELF: the name table (section 3, 256 bytes at 18446744073709551608) runs past the end");
  elf("names too short for pydata", [](TElfLayout& s) { s.NamesSize = 6; },
      "ELF: the name table (6 bytes) is too short for \"pydata\"");
  elf("name offset past the names", [](TElfLayout& s) { s.PydataNameOffset = 0x10000; },
      noPydata);
  elf("4097 pydata names", [](TElfLayout& s) { s.DecoyNames = 4096; },
      "ELF: the name table (28696 bytes) reads \"pydata\" in more than 4096 places");
  elf("name cut by the end of the names", [](TElfLayout& s) {
    s.NamesSize = 1 + 6 + 7 - 1;  // "\0.text\0pydata" without its zero byte
  }, noPydata);
  elf("pydata outside the file", [](TElfLayout& s) { s.PydataOffset = 0x7FFFFFFF0; },
      "ELF: section 2 \"pydata\" (" + std::to_string(DemoPackage().size()) +
          " bytes at 34359738352) runs past the end of the file");
  elf("pydata runs past the end", [](TElfLayout& s) { s.PydataSize = 0x7FFFFFFF; },
      "ELF: section 2 \"pydata\" (2147483647 bytes at 320) runs past the end of the file");
  elf("pydata offset + size overflow",
      [](TElfLayout& s) { s.PydataOffset = ~uint64_t(15); s.PydataSize = 0x100; },
      "ELF: section 2 \"pydata\" (256 bytes at 18446744073709551600) runs past the end");
  elf("ELF32 pydata offset + size overflow",
      [](TElfLayout& s) { s.Is64 = false; s.PydataOffset = 0xFFFFFFF0; s.PydataSize = 0x100; },
      "ELF: section 2 \"pydata\" (256 bytes at 4294967280) runs past the end");
  elf("pydata without bytes in the file", [](TElfLayout& s) { s.PydataType = 8; },
      "ELF: section 2 \"pydata\" has no bytes in the file (SHT_NOBITS)");
  elf("pydata one byte short", [](TElfLayout& s) {
    s.PydataSize = DemoPackage().size() - 1;
  }, elfMissed + std::to_string(kElfPackageAt + DemoPackage().size() - 1) + ")", true);

  macho("not signed", [](TMachOLayout& s) { s.Signed = false; },
        "Mach-O: not signed: no LC_CODE_SIGNATURE among its 2 load commands");
  macho("commands past the end", [](TMachOLayout& s) { s.CommandsSizeField = 0x7FFFFFFF; },
        "Mach-O: the load commands (2147483647 bytes, sizeofcmds) run past the end of the file");
  macho("commands size 0xFFFFFFFF", [](TMachOLayout& s) { s.CommandsSizeField = 0xFFFFFFFF; },
        "Mach-O: the load commands (4294967295 bytes, sizeofcmds) run past the end");
  macho("more commands than their size holds", [](TMachOLayout& s) { s.CommandCountField = 8; },
        "Mach-O: 8 load commands cannot fit in their 56 bytes");
  macho("count 0xFFFFFFFF", [](TMachOLayout& s) { s.CommandCountField = 0xFFFFFFFF; },
        "Mach-O: 4294967295 load commands cannot fit in their 56 bytes");
  macho("commands cut before the signature",
        [](TMachOLayout& s) { s.CommandsSizeField = 24 + 16 + 8; },
        "Mach-O: load command 2 (16 bytes) runs past the commands' end (8 bytes left)");
  macho("command size below 8", [](TMachOLayout& s) { s.FirstCommandSizeField = 4; },
        "Mach-O: load command 0's size 4 is below 8");
  macho("command size 0", [](TMachOLayout& s) { s.FirstCommandSizeField = 0; },
        "Mach-O: load command 0's size 0 is below 8");
  macho("command size past the commands", [](TMachOLayout& s) { s.FirstCommandSizeField = 0x1000; },
        "Mach-O: load command 0 (4096 bytes) runs past the commands' end (56 bytes left)");
  macho("signature command of 8 bytes", [](TMachOLayout& s) { s.SignatureCommandSize = 8; },
        "Mach-O: LC_CODE_SIGNATURE (load command 2) of 8 bytes, below 16");
  macho("signature past the end", [](TMachOLayout& s) { s.DataOffset = 0x7FFFFFF0; },
        "Mach-O: the code signature (48 bytes at 2147483632) runs past the end of the file");
  macho("signature size past the end", [](TMachOLayout& s) { s.DataSize = 0x7FFFFFFF; },
        "Mach-O: the code signature (2147483647 bytes at ");
  macho("offset + size overflows 32 bits",
        [](TMachOLayout& s) { s.DataOffset = 0xFFFFFFF0; s.DataSize = 0x100; },
        "Mach-O: the code signature (256 bytes at 4294967280) runs past the end of the file");
  TMachOLayout farSignature;
  farSignature.Padding = 16;
  macho("package 16 bytes before the signature", [](TMachOLayout& s) { s.Padding = 16; },
        machoMissed + std::to_string(BuildMachO(farSignature).StructureEnd) +
            ") or up to 15 zero bytes before it",
        true);
  macho("signature offset at the package start", [](TMachOLayout& s) {
    s.DataOffset = kMachOPackageAt;
  }, machoMissed + std::to_string(kMachOPackageAt) + ")", true);

  // Fat files: the header and the slices must be plausible, and a slice's
  // headers as consistent as a thin file's.
  auto fat = [&](const std::string& what, std::function<void(TFatLayout&)> change,
                 const std::string& reason, bool endOnly = false) {
    TFatLayout s;
    s.Slices.push_back({kCpuTypeArm64, 0, BuildMachO(TMachOLayout{}).File, 14, {}, {}, {}});
    s.Slices.push_back(
        {testexe::kCpuTypeX86_64, 3, BuildMachO(SignedProgram()).File, 14, {}, {}, {}});
    change(s);
    cases.push_back({"Mach-O fat: " + what, BuildFat(s).File, reason, endOnly});
  };
  const size_t sliceSize = BuildMachO(TMachOLayout{}).File.size();
  fat("no architectures", [](TFatLayout& s) { s.ArchCountField = 0; },
      "Mach-O fat: 0 architectures (nfat_arch), not 1 to 32");
  fat("33 architectures", [](TFatLayout& s) { s.ArchCountField = 33; },
      "Mach-O fat: 33 architectures (nfat_arch), not 1 to 32");
  fat("entries past the end of the file", [](TFatLayout& s) {
    s.ArchCountField = 32;
    s.Slices.clear();
  }, "Mach-O fat: the header and its 32 entries (648 bytes) run past the end of the file "
     "(8 bytes)");
  fat("slice past the end of the file", [](TFatLayout& s) { s.Slices[1].SizeField = 0x7FFFFFFF; },
      "Mach-O fat: slice 1 (2147483647 bytes at 32768) runs past the end of the file");
  fat("slice offset past 2^32", [](TFatLayout& s) {
    s.Is64 = true;
    s.Slices[0].OffsetField = uint64_t(1) << 32;
  }, "Mach-O fat: slice 0 (" + std::to_string(sliceSize) + " bytes at 4294967296) runs past the end");
  fat("slice inside the fat header", [](TFatLayout& s) { s.Slices[0].OffsetField = 16; },
      "Mach-O fat: slice 0 at 16 starts inside the fat header (48 bytes)");
  fat("slice offset not aligned", [](TFatLayout& s) {
    s.Slices[0].OffsetField = 0x4000 + 0x800;
    s.Slices[0].SizeField = 0x100;
  }, "Mach-O fat: slice 0 at 18432 is not aligned to 2^14");
  fat("alignment 2^21", [](TFatLayout& s) { s.Slices[0].AlignField = 21; },
      "Mach-O fat: slice 0's alignment 2^21 is above 2^20");
  fat("alignment 2^0xFFFFFFFF", [](TFatLayout& s) { s.Slices[1].AlignField = 0xFFFFFFFF; },
      "Mach-O fat: slice 1's alignment 2^4294967295 is above 2^20");
  fat("slice of 3 bytes", [](TFatLayout& s) { s.Slices[1].SizeField = 3; },
      "Mach-O fat: slice 1 (3 bytes at 32768) is too short for a Mach-O header");
  fat("slice of zeros", [](TFatLayout& s) { s.Slices[1].Image = Bytes(4096, 0); },
      "Mach-O fat: slice 1 (4096 bytes at 32768) does not start with a Mach-O header "
      "(00 00 00 00)");
  fat("a fat slice", [](TFatLayout& s) { s.Slices[0].Image = FatOf(Bytes(64, 1)); },
      "Mach-O fat: slice 0 (4160 bytes at 16384) does not start with a Mach-O header "
      "(CA FE BA BE)");
  fat("slice cut inside its header", [](TFatLayout& s) { s.Slices[0].SizeField = 20; },
      "Mach-O fat: slice 0: the slice (20 bytes) ends inside the 32-byte header");
  fat("slice's commands past the slice", [](TFatLayout& s) {
    TMachOLayout thin = SignedProgram();
    thin.CommandsSizeField = 0x7FFFFFFF;
    s.Slices[1].Image = BuildMachO(thin).File;
  }, "Mach-O fat: slice 1: the load commands (2147483647 bytes, sizeofcmds) run past the end "
     "of the slice");
  fat("slice's command of size 0", [](TFatLayout& s) {
    TMachOLayout thin;
    thin.FirstCommandSizeField = 0;
    s.Slices[0].Image = BuildMachO(thin).File;
  }, "Mach-O fat: slice 0: load command 0's size 0 is below 8");
  fat("a signature past the slice, inside the file", [](TFatLayout& s) {
    s.Slices[0].SizeField = s.Slices[0].Image.size() - 1;
  }, "Mach-O fat: slice 0: the code signature (48 bytes at " +
         std::to_string(sliceSize - 48) + ") runs past the end of the slice (" +
         std::to_string(sliceSize - 1) + " bytes)");
  {
    // A Java class file: the same magic, then the class file version.
    Bytes java = {0xCA, 0xFE, 0xBA, 0xBE, 0x00, 0x00, 0x00, 0x34};
    Append(java, PatternBytes(2000, 17));
    cases.push_back({"Mach-O fat: a Java class file", java,
                     "Mach-O fat: 52 architectures (nfat_arch), not 1 to 32"});
  }
  {
    // Well formed, no package in either slice.
    TFatLayout s;
    s.Slices.push_back({kCpuTypeArm64, 0, BuildMachO(SignedProgram()).File, 14, {}, {}, {}});
    s.Slices.push_back(
        {testexe::kCpuTypeX86_64, 3, BuildMachO(SignedProgram()).File, 14, {}, {}, {}});
    const testexe::TFatBuilt built = BuildFat(s);
    const std::vector<uint64_t> ends = SignatureEnds(built);
    cases.push_back({"Mach-O fat: no package in either slice", built.File,
                     "Mach-O fat: no cookie ends at slice 0's code signature (" +
                         std::to_string(ends[0]) +
                         ") or up to 15 zero bytes before it, nor at slice 1's code signature (" +
                         std::to_string(ends[1]) + ") or up to 15 zero bytes before it",
                     true});
  }
  fat("the package 16 bytes before slice 0's signature", [](TFatLayout& s) {
    TMachOLayout distant;
    distant.Padding = 16;
    s.Slices[0].Image = BuildMachO(distant).File;
  }, "Mach-O fat: no cookie ends at slice 0's code signature (", true);

  // Files cut anywhere inside their headers.
  for (size_t n : {1, 3, 4, 16, 27, 31, 40, 63}) {
    const std::string tooShort =
        "not an executable: the file is " + std::to_string(n) + " bytes long";
    const std::string cut = "the file (" + std::to_string(n) + " bytes) ends inside the ";
    Bytes cutElf = BuildElf(TElfLayout{}).File;
    cutElf.resize(n);
    cases.push_back({"ELF cut to " + std::to_string(n), cutElf,
                     n < 4    ? tooShort
                     : n < 16 ? "ELF: " + cut + "16-byte identification"
                              : "ELF: " + cut + "64-byte file header"});
    Bytes cutMachO = BuildMachO(TMachOLayout{}).File;
    cutMachO.resize(n);
    cases.push_back({"Mach-O cut to " + std::to_string(n), cutMachO,
                     n < 4    ? tooShort
                     : n < 32 ? "Mach-O: " + cut + "32-byte header"
                              : "Mach-O: the load commands (56 bytes, sizeofcmds) run past the "
                                "end of the file (" + std::to_string(n) + " bytes)"});
    Bytes cutPe = BuildPe(TPeLayout{}).File;
    cutPe.resize(n);
    cases.push_back({"PE cut to " + std::to_string(n), cutPe,
                     n < 4 ? tooShort : "PE: " + cut + "64-byte DOS header"});
    Bytes cutFat = FatOf(BuildMachO(TMachOLayout{}).File);
    cutFat.resize(n);
    cases.push_back({"Mach-O fat cut to " + std::to_string(n), cutFat,
                     n < 4    ? tooShort
                     : n < 8  ? "Mach-O fat: " + cut + "8-byte header"
                     : n < 28 ? "Mach-O fat: the header and its 1 entries (28 bytes) run past "
                                "the end of the file (" + std::to_string(n) + " bytes)"
                              : "Mach-O fat: slice 0 ("});
  }

  // These rows hold the package after the executable's image, whose end
  // their headers still give: the handler finds it by searching back from
  // the end of the file (the layout still gives the reason above).
  const std::set<std::string> searched = {
      "PE: not signed",
      "PE: 4 directories",
      "PE: 0 directories",
      "PE: optional header too small for directory 4",
      "PE: PE32 optional header too small",
      "PE: table size 0",
      "PE: table does not reach the end",
      "PE: bytes after the table",
      "PE: table past the end",
      "PE: offset + size overflows 32 bits",
      "PE: table size larger than the file",
      "PE: table inside the headers",
      "PE: package 8 bytes before the table",
      "ELF: no section table",
      "Mach-O: not signed",
      "Mach-O: package 16 bytes before the signature",
      "Mach-O: signature offset at the package start",
  };
  // What a refusal may add after the layout's reason: why no search was
  // made, or what it found.
  const std::vector<std::string> searchNotes = {"", "; not searched: ",
                                                "; nothing follows the executable's image",
                                                "; no magic in the last "};

  for (const auto& c : cases) {
    TOpened o = OpenBytes(c.file);
    TFound found = Find(c.file);
    EXPECT_EQ(S_OK, found.Result) << c.what;
    EXPECT_EQ(c.endOnly, found.Found) << c.what;
    EXPECT_EQ(c.endOnly, !found.Candidates.empty()) << c.what;
    if (c.endOnly) {
      EXPECT_EQ("", found.Reason) << c.what;
    } else {
      EXPECT_NE(std::string::npos, found.Reason.find(c.reason))
          << c.what << ": \"" << found.Reason << "\", not \"" << c.reason << "\"";
    }
    if (searched.count(c.what)) {
      ASSERT_EQ(S_OK, o.OpenResult) << c.what << ": " << o.Handler()->Refusal();
      EXPECT_EQ(TqorPackageFound::BySearch, o.Handler()->Found()) << c.what;
      ExpectDemoListing(o, c.what);
      continue;
    }
    EXPECT_EQ(S_FALSE, o.OpenResult) << c.what;
    EXPECT_EQ(0u, o.Count()) << c.what;
    // The handler refuses with the reason of the layout, and what the
    // search (or why there was none) adds.
    const std::string& refusal = o.Handler()->Refusal();
    EXPECT_EQ(0u, refusal.find(kNoCookieAtTheEnd)) << c.what << ": " << refusal;
    EXPECT_NE(std::string::npos, refusal.find(c.reason))
        << c.what << ": refused for \"" << refusal << "\", not for \"" << c.reason << "\"";
    if (!c.endOnly) {
      const std::string head = kNoCookieAtTheEnd + found.Reason;
      ASSERT_EQ(0u, refusal.find(head)) << c.what << ": " << refusal;
      const std::string rest = refusal.substr(head.size());
      bool known = false;
      for (const std::string& note : searchNotes)
        known = known || (note.empty() ? rest.empty() : rest.find(note) == 0);
      EXPECT_TRUE(known) << c.what << ": " << rest;
    }
  }
}

TEST(ExecutableLayout, MalformedCasesAreFoundWhenRepaired) {
  // The builders' defaults are well formed: each malformed case above
  // differs from a found one by the field it changes.
  EXPECT_TRUE(Find(BuildPe(TPeLayout{}).File).Found);
  EXPECT_TRUE(Find(BuildElf(TElfLayout{}).File).Found);
  EXPECT_TRUE(Find(BuildMachO(TMachOLayout{}).File).Found);
  EXPECT_TRUE(Find(FatWithPackage(2, 0, TMachOLayout{}).File).Found);
  // A thin image taken out of the fat file is found.
  Bytes fat = FatOf(BuildMachO(TMachOLayout{}).File);
  Bytes thin(fat.begin() + 0x1000, fat.end());
  EXPECT_EQ(S_OK, OpenBytes(thin).OpenResult);
}

// --- failures of the stream

TEST(ExecutableLayout, FailingReadsAndSeeksKeepTheirCode) {
  struct Kind {
    const char* what;
    Bytes file;
  };
  // A program with the package appended and bytes after it (found by the
  // search back from the end), and one whose cookie's magic was altered
  // (proven by its package).
  TPeLayout appended;
  appended.CertificateTable = false;
  appended.Signed = false;
  Bytes after = BuildPe(appended).File;
  after.resize(after.size() + 5, 0);
  Bytes altered = BuildPe(appended).File;
  altered[altered.size() - kCookieSize] = 'A';
  const Kind kinds[] = {{"PE", BuildPe(TPeLayout{}).File},
                        {"ELF", BuildElf(TElfLayout{}).File},
                        {"Mach-O", BuildMachO(TMachOLayout{}).File},
                        {"Mach-O fat", FatWithPackage(2, 1, TMachOLayout{}).File},
                        {"PE with bytes after the package", after},
                        {"PE with an altered magic", altered}};
  for (const auto& k : kinds) {
    // How many reads and seeks a clean open takes.
    TOpened clean = OpenBytes(k.file);
    ASSERT_EQ(S_OK, clean.OpenResult) << k.what;
    // Every read of the open: the cookie at the end, the headers, the
    // cookie before the structure, the search and the proof, the TOC; a
    // failure of any of them is the open's result.
    for (int call = 0; call < clean.Stream->Reads; ++call) {
      auto stream = Make<TFailingReadStream>(k.file);
      stream->FailReadAtCall = call;
      stream->Failure = static_cast<HRESULT>(0x80070017);  // data error (CRC)
      TOpened o = Open(TqorComPtr<TFakeInStream>(stream.Get()));
      EXPECT_EQ(static_cast<HRESULT>(0x80070017), o.OpenResult) << k.what << " read " << call;
      EXPECT_EQ(0u, o.Count());
    }
    for (int call = 0; call < clean.Stream->Seeks; ++call) {
      auto stream = Make<TFakeInStream>(k.file);
      stream->FailSeekAtCall = call;
      stream->SeekFailure = E_ABORT;
      TOpened o = Open(stream);
      EXPECT_EQ(E_ABORT, o.OpenResult) << k.what << " seek " << call;
    }
    // Short reads are no problem.
    auto chunked = Make<TFakeInStream>(k.file);
    chunked->MaxChunk = 5;
    EXPECT_EQ(S_OK, Open(chunked).OpenResult) << k.what;
  }
}

// --- the cost of refusing

TEST(ExecutableLayout, RefusingForeignFilesTakesOnlyHeaderReads) {
  TPeLayout plainPe;
  plainPe.Signed = false;
  plainPe.Package.clear();
  TPeLayout signedPe;
  signedPe.Package.clear();
  TElfLayout plainElf;
  plainElf.Name = ".data";
  plainElf.Package = PatternBytes(100000, 11);  // the section table far from the start
  TElfLayout emptyPydata;
  emptyPydata.Package.clear();
  TMachOLayout plainMachO;
  plainMachO.Signed = false;
  plainMachO.Package.clear();
  TMachOLayout signedMachO;
  signedMachO.Package.clear();
  TFatLayout fatWithoutPackage;
  for (int i = 0; i < 3; ++i)
    fatWithoutPackage.Slices.push_back(
        {kCpuTypeArm64, 0, BuildMachO(SignedProgram()).File, 14, {}, {}, {}});
  TFatLayout fatUnsigned = fatWithoutPackage;
  for (auto& slice : fatUnsigned.Slices) slice.Image = BuildMachO(plainMachO).File;
  const size_t unsignedSize = BuildMachO(plainMachO).File.size();  // each slice at 2^14 * n
  Bytes java = {0xCA, 0xFE, 0xBA, 0xBE, 0x00, 0x00, 0x00, 0x3D};
  Append(java, PatternBytes(3000, 18));
  Bytes random(1 << 20);
  uint32_t x = 12345;
  for (auto& b : random) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  struct Case {
    const char* what;
    Bytes file;
    int reads;  // exactly
    std::string reason;
    int64_t imageEnd;  // after which the search looks; -1: not an executable
  };
  // 1 read for the cookie at the end, 1 for the first 4 KB; an ELF file
  // adds its section table and its section names (unless the 4 KB before
  // hold them), a fat file the first 4 KB of each slice; each end that the
  // structure gives, one read before that end. An executable's image end
  // takes no read: the headers were read once, for both questions; the
  // search after it, one read here. A PE's last
  // MiB is searched once more, its image included (a last section may be
  // stretched over the package): one read more.
  const int64_t slice = 0xC000;  // the last slice
  const Case cases[] = {
      {"random 1 MB", random, 2, "not an executable: the file starts with ", -1},
      {"zip", BuildZip(), 2, "not an executable: the file starts with 50 4B 03 04", -1},
      {"PE without certificates", BuildPe(plainPe).File, 3 + 1, "PE: not signed", 0x400},
      {"signed PE without package", BuildPe(signedPe).File, 4 + 1,
       "PE: no cookie ends at the certificate table", 0x400},
      {"ELF without pydata", BuildElf(plainElf).File, 4,
       "ELF: none of the 4 sections is named \"pydata\"",
       static_cast<int64_t>(BuildElf(plainElf).File.size())},
      {"ELF with an empty pydata", BuildElf(emptyPydata).File, 3,
       "ELF: no cookie ends at the end of section \"pydata\" (320)",
       static_cast<int64_t>(BuildElf(emptyPydata).File.size())},
      {"Mach-O without signature", BuildMachO(plainMachO).File, 3,
       "Mach-O: not signed: no LC_CODE_SIGNATURE among its 2 load commands", 32 + 40},
      {"signed Mach-O without package", BuildMachO(signedMachO).File, 4,
       "Mach-O: no cookie ends at the code signature (384)", 32 + 56},
      {"fat Mach-O of 3 signed slices without package", BuildFat(fatWithoutPackage).File,
       2 + 3 + 3 + 1, "Mach-O fat: no cookie ends at slice 0's code signature",
       slice + 32 + 56},
      {"fat Mach-O of 3 unsigned slices without package", BuildFat(fatUnsigned).File,
       2 + 3 + 3 + 1,
       "Mach-O fat: no cookie ends at the end of slice 0 (" + std::to_string(0x4000 + unsignedSize) +
           "), nor at the end of slice 1 (" + std::to_string(0x8000 + unsignedSize) +
           "), nor at the end of slice 2 (" + std::to_string(0xC000 + unsignedSize) + ")",
       slice + 32 + 40},
      {"Java class file", java, 2, "Mach-O fat: 61 architectures (nfat_arch), not 1 to 32", -1},
  };
  for (const auto& c : cases) {
    TOpened o = OpenBytes(c.file);
    EXPECT_EQ(S_FALSE, o.OpenResult) << c.what;
    const std::string& refusal = o.Handler()->Refusal();
    EXPECT_EQ(0u, refusal.find(kNoCookieAtTheEnd + c.reason)) << c.what << ": " << refusal;
    EXPECT_EQ(c.reads, o.Stream->Reads) << c.what;
    // What the search looked at, at the end of the reason.
    const int64_t size = static_cast<int64_t>(c.file.size());
    std::string note;
    if (c.imageEnd >= size)
      note = "; nothing follows the executable's image (it ends at " +
             std::to_string(c.imageEnd) + ")";
    else if (c.imageEnd >= 0)
      note = "; no magic in the last " + std::to_string(size - c.imageEnd) + " bytes (from " +
             std::to_string(c.imageEnd) + ")";
    EXPECT_EQ(note, refusal.substr(refusal.size() - std::min(note.size(), refusal.size())))
        << c.what << ": " << refusal;
    // Past the cookie at the end, a header window or a cookie and its
    // padding at most per read, and the bytes after the image.
    const bool pe = c.file[0] == 'M' && c.file[1] == 'Z';
    const int64_t searched = (c.imageEnd >= 0 && c.imageEnd < size ? size - c.imageEnd : 0) +
                             (pe ? size : 0);
    const int searchReads = (searched > 0 ? 1 : 0) + (pe ? 1 : 0);
    EXPECT_LE(o.Stream->BytesRead, 88u + 4096u * (c.reads - 1 - searchReads) + searched)
        << c.what;
    EXPECT_LE(o.Stream->Seeks, c.reads + 1) << c.what;
  }
}

TEST(ExecutableLayout, ManySectionsCostAFewReads) {
  // 100000 sections (e_shnum 0, the count in section 0): a name table that
  // does not hold "pydata" is refused without walking the section headers;
  // a walk reads them in growing blocks, never one by one.
  struct Case {
    const char* what;
    std::function<void(TElfLayout&)> change;
    bool found;
    int maxFindReads;
    std::string reason;
  };
  const Case cases[] = {
      {"no pydata", [](TElfLayout& s) { s.Name = "pydatb"; }, false, 3,
       "ELF: none of the 100000 sections is named \"pydata\" (the name table of 24 bytes "
       "does not hold it)"},
      {"pydata last", [](TElfLayout& s) { s.PydataLast = true; }, true, 16, ""},
      {"the name pydata unused",
       [](TElfLayout& s) { s.PydataLast = true; s.PydataNameOffset = 0; }, false, 16,
       "ELF: none of the 100000 sections is named \"pydata\""},
  };
  for (bool is64 : {false, true}) {
    for (const auto& c : cases) {
      const std::string what = std::string(is64 ? "ELF64 " : "ELF32 ") + c.what;
      TElfLayout s;
      s.Is64 = is64;
      s.EmptySections = 100000 - 4;
      c.change(s);
      const Bytes file = BuildElf(s).File;
      const TFound found = Find(file);
      ASSERT_EQ(c.found, found.Found) << what;
      EXPECT_LE(found.Reads, c.maxFindReads) << what;
      const std::string& reason = found.Reason;
      EXPECT_EQ(0u, reason.find(c.reason)) << what << ": " << reason;

      TOpened o = OpenBytes(file);
      EXPECT_EQ(c.found ? S_OK : S_FALSE, o.OpenResult) << what;
      if (!c.found) {
        // The cookie at the end, then the headers; the section header
        // table ends the file, so that the image's end takes no more reads
        // and leaves nothing to search.
        EXPECT_LE(o.Stream->Reads, 1 + c.maxFindReads) << what;
        EXPECT_EQ(kNoCookieAtTheEnd + reason +
                      "; nothing follows the executable's image (it ends at " +
                      std::to_string(file.size()) + ")",
                  o.Handler()->Refusal())
            << what;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Lookups of data a program carries in its own structure: a PE resource (the
// tree of type, id and language directories in .rsrc), the certificate
// table's start, Mach-O sections by segment and section name.

namespace {

struct TResource {
  uint32_t Type;
  uint32_t Id;
  Bytes Data;
};

// A resource tree as .rsrc holds it at rva: the root's entries (one per
// type, after named ones that the lookup skips), a directory per type, one
// per id with a single language, a data entry and the data, 8-aligned.
Bytes ResourceTree(uint32_t rva, const std::vector<TResource>& resources, uint16_t named = 0) {
  Bytes b;
  TWriter w{b, false};
  std::vector<uint32_t> types;
  for (const TResource& r : resources)
    if (std::find(types.begin(), types.end(), r.Type) == types.end()) types.push_back(r.Type);
  auto directory = [&](size_t at, size_t ids, uint16_t namedEntries) {
    w.Put(at + 12, namedEntries, 2);
    w.Put(at + 14, ids, 2);
  };
  directory(0, types.size(), named);
  const size_t rootEntries = 16 + 8 * size_t(named);
  size_t next = rootEntries + 8 * types.size();
  for (size_t t = 0; t < types.size(); ++t) {
    const size_t typeDir = next;
    size_t count = 0;
    for (const TResource& r : resources) count += r.Type == types[t];
    w.Put(rootEntries + 8 * t, types[t], 4);
    w.Put(rootEntries + 8 * t + 4, 0x80000000u | typeDir, 4);
    directory(typeDir, count, 0);
    next = typeDir + 16 + 8 * count;
    size_t k = 0;
    for (const TResource& r : resources) {
      if (r.Type != types[t]) continue;
      const size_t idDir = next, entry = idDir + 24, data = entry + 16;
      w.Put(typeDir + 16 + 8 * k, r.Id, 4);
      w.Put(typeDir + 16 + 8 * k + 4, 0x80000000u | idDir, 4);
      ++k;
      directory(idDir, 1, 0);
      w.Put(idDir + 16, 1033, 4);  // the language
      w.Put(idDir + 20, entry, 4);
      w.Put(entry, rva + data, 4);
      w.Put(entry + 4, r.Data.size(), 4);
      w.Copy(data, r.Data);
      next = testexe::AlignUp(data + r.Data.size(), 8);
    }
  }
  b.resize(next, 0);
  return b;
}

constexpr uint32_t kRcData = 10;
constexpr uint32_t kRsrcRva = 0x2000;  // the second section's
// The resource directory's entry in the builder's PE32+ optional header.
constexpr size_t kResourceDirectoryAt = testexe::kPeNtHeadersAt + 24 + 108 + 4 + 2 * 8;

// A PE file whose second section is .rsrc with the tree; the resource
// directory points at rva (the tree's own by default).
TBuilt PeWithResources(const Bytes& tree, uint32_t rva = kRsrcRva, bool signed_ = false) {
  testexe::TPeLayout s;
  s.Sections.push_back({".rsrc", tree});
  s.CertificateTable = s.Signed = signed_;
  TBuilt built = BuildPe(s);
  TWriter w{built.File, false};
  w.Put(kResourceDirectoryAt, rva, 4);
  w.Put(kResourceDirectoryAt + 4, tree.size(), 4);
  return built;
}

size_t Where(const Bytes& file, const Bytes& what) {
  return size_t(std::search(file.begin(), file.end(), what.begin(), what.end()) - file.begin());
}

}  // namespace

TEST(ExecutableLookups, PeResourceByTypeAndId) {
  const Bytes payload = PatternBytes(300, 41);
  const Bytes other = PatternBytes(40, 42);
  const Bytes icon = PatternBytes(24, 43);
  const std::vector<TResource> both = {{3, 1, icon}, {kRcData, 5, other}, {kRcData, 27, payload}};
  Bytes cutEntries = ResourceTree(kRsrcRva, {{kRcData, 27, payload}});
  // The type directory's named entries (skipped) put its ids past .rsrc.
  cutEntries[24 + 12] = cutEntries[24 + 13] = 0xFF;
  const Bytes elf = BuildElf(TElfLayout{}).File;
  testexe::TPeLayout manySections;
  for (int i = 0; i < 96; ++i) manySections.Sections.push_back({".s", Bytes(16, 1)});
  testexe::TPeLayout noSignature;
  noSignature.Signature = false;
  struct Case {
    const char* What;
    Bytes File;
    bool Pe;
    std::string Reason;  // empty: payload found where it lies
  } cases[] = {
      {"among other types and ids", PeWithResources(ResourceTree(kRsrcRva, both)).File, true, ""},
      {"after named entries", PeWithResources(ResourceTree(kRsrcRva, both, 2)).File, true, ""},
      {"only id 5", PeWithResources(ResourceTree(kRsrcRva, {{kRcData, 5, other}})).File, true,
       "PE: no resource RT_RCDATA 27"},
      {"entries past the section", PeWithResources(cutEntries).File, true,
       "PE: no resource RT_RCDATA 27"},
      {"no resource directory", BuildPe(testexe::TPeLayout{}).File, true, "PE: no resources"},
      {"the tree in no section", PeWithResources(ResourceTree(kRsrcRva, both), 0x9000).File, true,
       "PE: the resources' RVA 0x9000 lies in no section's bytes"},
      {"the data in no section", PeWithResources(ResourceTree(0x7000, both)).File, true,
       "PE: resource 27's RVA 0x"},
      {"97 sections", BuildPe(manySections).File, true, "PE: 97 sections, more than 96"},
      {"no PE signature", BuildPe(noSignature).File, false, "PE: no \"PE\\0\\0\" signature at 128"},
      {"an ELF file", elf, false, "not a PE file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    auto stream = Make<TFakeInStream>(c.File);
    TqorExecutableLayout layout(stream.Get(), c.File.size());
    UInt64 offset = 0, size = 0;
    std::string reason;
    const bool found = layout.FindPeResource(kRcData, 27, offset, size, reason);
    EXPECT_EQ(c.Pe, layout.IsPe());
    EXPECT_EQ(c.Reason.empty(), found) << reason;
    if (c.Reason.empty()) {
      EXPECT_EQ(Where(c.File, payload), offset);
      EXPECT_EQ(payload.size(), size);
    } else {
      EXPECT_EQ(0u, reason.find(c.Reason)) << reason;
    }
    // Only headers and the tree are read.
    EXPECT_LE(stream->Reads, 8) << c.What;
  }
}

TEST(ExecutableLookups, PeCertificateStart) {
  const Bytes tree = ResourceTree(kRsrcRva, {{kRcData, 27, PatternBytes(64, 44)}});
  const TBuilt signedPe = PeWithResources(tree, kRsrcRva, true);
  const TBuilt plainPe = PeWithResources(tree);
  testexe::TPeLayout past;
  past.TableOffset = 1u << 30;  // the directory points past the file
  const Bytes pastPe = BuildPe(past).File;
  const struct {
    const char* What;
    const Bytes& File;
    UInt64 Start;
  } cases[] = {{"signed", signedPe.File, signedPe.StructureEnd},
               {"not signed", plainPe.File, 0},
               {"past the end", pastPe, 0}};
  for (const auto& c : cases) {
    auto stream = Make<TFakeInStream>(c.File);
    TqorExecutableLayout layout(stream.Get(), c.File.size());
    EXPECT_EQ(c.Start, layout.PeCertificateStart()) << c.What;
  }
}

namespace {

constexpr uint32_t kSegmentCommand64 = 72, kSection64 = 80;

// A thin 64-bit Mach-O file with a segment command whose sections (name,
// data) each name a segment of their own name, claiming count of them
// (default: as many); the data appended after the code.
Bytes MachOWithSections(const std::vector<std::pair<std::string, Bytes>>& sections,
                        std::optional<uint32_t> count = std::nullopt) {
  testexe::TMachOLayout s;
  s.Signed = s.SignatureBlob = false;
  s.Package.clear();
  const uint32_t size = kSegmentCommand64 + kSection64 * uint32_t(sections.size());
  s.Commands.push_back({testexe::kLcSegment64, size, "payload"});
  s.CodeAt = 0x400;
  Bytes f = BuildMachO(s).File;
  TWriter w{f, false};
  const size_t command = 32 + 24 + 16;  // after the two default commands
  w.Put(command + 64, count.value_or(uint32_t(sections.size())), 4);
  for (size_t i = 0; i < sections.size(); ++i) {
    const size_t at = command + kSegmentCommand64 + kSection64 * i;
    const size_t data = f.size();
    Append(f, sections[i].second);
    w.Text(at, sections[i].first);
    w.Text(at + 16, sections[i].first);  // segment name as the section's
    w.Put(at + 40, sections[i].second.size(), 8);
    w.Put(at + 48, data, 4);
  }
  return f;
}

struct TSections {
  bool MachO = false;
  std::vector<TqorMachOSection> Found;
  std::vector<std::string> Notes;
};

TSections Sections(const Bytes& file) {
  TSections r;
  auto stream = Make<TFakeInStream>(file);
  TqorExecutableLayout layout(stream.Get(), file.size());
  r.MachO = layout.FindMachOSections({{"payload", "payload"}, {"payload_bin", "payload_bin"}},
                                     r.Found, r.Notes);
  return r;
}

}  // namespace

TEST(ExecutableLookups, MachOSectionsByName) {
  const Bytes payload = PatternBytes(200, 51), other = PatternBytes(30, 52);
  // Thin: the named sections in command order, others passed over.
  const Bytes thin = MachOWithSections({{"__data", other}, {"payload", payload}});
  TSections r = Sections(thin);
  ASSERT_TRUE(r.MachO);
  ASSERT_EQ(1u, r.Found.size());
  EXPECT_EQ(Where(thin, payload), r.Found[0].Offset);
  EXPECT_EQ(payload.size(), r.Found[0].Size);
  EXPECT_EQ("payload", r.Found[0].Section);
  EXPECT_EQ(-1, r.Found[0].Slice);

  // A count of sections past the command's bytes: those it holds.
  r = Sections(MachOWithSections({{"payload", payload}}, 1000));
  EXPECT_EQ(1u, r.Found.size());

  // None of the names: a Mach-O file, with a note.
  r = Sections(MachOWithSections({{"__data", other}}));
  EXPECT_TRUE(r.MachO);
  EXPECT_TRUE(r.Found.empty());
  ASSERT_EQ(1u, r.Notes.size()) << r.Notes[0];
  EXPECT_EQ("Mach-O: no section payload,payload", r.Notes[0]);

  // Fat: each slice's, at the slice's offset plus the section's.
  TFatLayout fat;
  fat.Slices.push_back({kCpuTypeArm64, 0, thin, 14, {}, {}, {}});
  fat.Slices.push_back({kCpuTypeArm64, 1, MachOWithSections({{"payload_bin", other}}), 14, {}, {}, {}});
  const testexe::TFatBuilt built = BuildFat(fat);
  r = Sections(built.File);
  ASSERT_TRUE(r.MachO);
  ASSERT_EQ(2u, r.Found.size()) << (r.Notes.empty() ? "" : r.Notes[0]);
  EXPECT_EQ(built.SliceOffsets[0] + Where(thin, payload), r.Found[0].Offset);
  EXPECT_EQ(0, r.Found[0].Slice);
  EXPECT_EQ("payload_bin", r.Found[1].Section);
  EXPECT_EQ(1, r.Found[1].Slice);
  EXPECT_EQ(other, Bytes(built.File.begin() + long(r.Found[1].Offset),
                         built.File.begin() + long(r.Found[1].Offset + r.Found[1].Size)));

  // Not Mach-O: a PE file, a Java class file (a fat magic with 61 "architectures").
  EXPECT_FALSE(Sections(BuildPe(testexe::TPeLayout{}).File).MachO);
  Bytes java = {0xCA, 0xFE, 0xBA, 0xBE, 0x00, 0x00, 0x00, 0x3D};
  Append(java, PatternBytes(3000, 18));
  r = Sections(java);
  EXPECT_FALSE(r.MachO);
  ASSERT_EQ(1u, r.Notes.size());
  EXPECT_EQ("Mach-O fat: 61 architectures (nfat_arch), not 1 to 32", r.Notes[0]);
}
