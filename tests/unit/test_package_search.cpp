// Packages as analysts find them: a cookie whose magic was altered (taken
// only when its package proves it, with a warning that shows the magic),
// bytes appended after the package of an executable (the cookie searched
// back from the end, never inside the executable's own image), where each
// kind of executable's image ends, and no false opening of the files of a
// system, random bytes or zeros.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#endif

#include "formats/carchive/qorCArchive.h"
#include "formats/carchive/qorCArchiveProof.h"
#include "formats/executable/qorExecutableLayout.h"
#include "tests/fakehost/Harness.h"
#include "tests/support/ExecutableBuilder.h"
#include "tests/support/PackageBuilder.h"

using namespace fakehost;
using testexe::BuildElf;
using testexe::BuildFat;
using testexe::BuildMachO;
using testexe::BuildPe;

namespace {

// ---------------------------------------------------------------------------
// Packages and executables

TPackageLayout DemoLayout() {
  return TPackageLayout({{"readme.txt", PatternBytes(300, 1), 'x', false},
                         {"data/blob.bin", PatternBytes(5000, 2), 'x', true},
                         {"u", {}, 'o'},
                         {"pkg", CodeBytes(90, 4), 'M', true},
                         {"main", CodeBytes(200, 3), 's', true}});
}

Bytes Package(bool shortCookie = false) {
  TPackageLayout layout = DemoLayout();
  layout.ShortCookie = shortCookie;
  return BuildPackage(layout);
}

// A program as PyInstaller's bootloader is one: its sections, without
// certificate table; a package appended to it lies after its image.
testexe::TPeLayout Program(bool plus = true) {
  testexe::TPeLayout s;
  s.Plus = plus;
  s.CertificateTable = false;
  s.Signed = false;
  s.Sections = {{".text", testexe::PeReturnOnly()},
                {".rdata", testexe::Filler(0x600, 3)},
                {".data", testexe::Filler(0x200, 4)}};
  return s;
}

Bytes PeImage(bool plus = true) { return BuildPe(Program(plus)).File; }

// An ELF program without "pydata" (as older PyInstaller versions built it):
// the package is appended after the section header table.
Bytes ElfImage(bool is64 = true, bool big = false) {
  testexe::TElfLayout s;
  s.Is64 = is64;
  s.Big = big;
  s.PackageSection = false;
  return BuildElf(s).File;
}

// A thin Mach-O program that PyInstaller appended a package to: __TEXT
// holds the header and the code, __LINKEDIT is grown over the package.
testexe::TMachOLayout MachOProgram(uint64_t packageSize, bool is64 = true) {
  testexe::TMachOLayout s;
  s.Is64 = is64;
  s.Signed = false;
  s.SignatureBlob = false;
  const uint32_t segment = is64 ? testexe::kLcSegment64 : testexe::kLcSegment;
  const uint32_t size = is64 ? 72 : 56;
  const uint64_t codeEnd = s.CodeAt + s.Code.size();
  s.Commands = {{segment, size, "__PAGEZERO", 0, 0},
                {segment, size, "__TEXT", 0, codeEnd},
                {segment, size, "__LINKEDIT", codeEnd, packageSize},
                {testexe::kLcSymtab, 24, ""}};
  return s;
}

// A fat file of two unsigned programs.
Bytes FatImage() {
  testexe::TFatLayout fat;
  for (uint32_t cpu : {testexe::kCpuTypeArm64, testexe::kCpuTypeX86_64}) {
    testexe::TMachOLayout thin = MachOProgram(0);
    thin.CpuType = cpu;
    fat.Slices.push_back({cpu, 0, BuildMachO(thin).File, 14, {}, {}, {}});
  }
  return BuildFat(fat).File;
}

Bytes Joined(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  AppendBytes(out, b);
  return out;
}

// The cookie's magic of a package that ends at end, overwritten.
Bytes WithMagic(Bytes file, UInt64 end, const std::string& magic, bool shortCookie = false) {
  const size_t at = end - (shortCookie ? kShortCookieSize : kCookieSize);
  std::memcpy(file.data() + at, magic.data(), 8);
  return file;
}

const std::string kAltered3("AAA\x0c\x0b\x0a\x0b\x0e", 8);
const std::string kAltered8("\x13\x37\xC0\xDE\x00\xFF\x7FZ", 8);

// ---------------------------------------------------------------------------
// What an opened package shows

Tqor7zCArchiveArchive* Handler(THarness& o) {
  return static_cast<Tqor7zCArchiveArchive*>(o.Archive.Get());
}

typedef std::vector<std::tuple<std::wstring, UInt64, UInt64, std::wstring>> TListing;

TListing Listing(THarness& o) {
  TListing rows;
  for (UInt32 i = 0; i < o.Count(); ++i)
    rows.emplace_back(o.Path(i), o.Number(i, kpidSize), o.Number(i, kpidPackSize),
                      o.Text(i, kpidMethod));
  return rows;
}

std::vector<Bytes> Extracted(THarness& o) {
  TExtractOutcome x = o.Extract(false);
  EXPECT_EQ(S_OK, x.Result);
  std::vector<Bytes> out;
  for (UInt32 i = 0; i < o.Count(); ++i) out.push_back(x.Output(i));
  EXPECT_EQ(std::vector<Int32>(o.Count(), kOK), x.Results());
  return out;
}

// The listing and bytes of the demo package on its own.
const TListing& DemoListing() {
  static const TListing listing = [] {
    THarness o = OpenArchive(kCArchiveClassID, Package());
    return Listing(o);
  }();
  return listing;
}

const std::vector<Bytes>& DemoBytes() {
  static const std::vector<Bytes> bytes = [] {
    THarness o = OpenArchive(kCArchiveClassID, Package());
    return Extracted(o);
  }();
  return bytes;
}

void ExpectDemo(THarness& o, const std::string& what) {
  ASSERT_EQ(S_OK, o.OpenResult) << what << ": " << Handler(o)->Refusal();
  EXPECT_EQ(DemoListing(), Listing(o)) << what;
  EXPECT_EQ(DemoBytes(), Extracted(o)) << what;
}

std::wstring Warning(THarness& o) {
  TValue v = o.ArchiveProperty(kpidWarning);
  return v.Type == VT_BSTR ? v.Text : std::wstring();
}

}  // namespace

// --- what a proof asks of a package

TEST(PackageProof, PythonVersionsTypeCodesZlibHeadersAndUtf8) {
  for (UInt32 v : {26u, 27u, 30u, 35u, 38u, 39u, 300u, 308u, 310u, 312u, 314u, 315u, 316u, 399u})
    EXPECT_TRUE(IsPyInstallerPythonVersion(v)) << v;
  for (UInt32 v : {0u, 3u, 25u, 28u, 29u, 40u, 206u, 207u, 299u, 400u, 0x137u << 8, 0xFFFFFFFFu})
    EXPECT_FALSE(IsPyInstallerPythonVersion(v)) << v;

  for (char c : std::string("bdlmMnosxzZ")) EXPECT_TRUE(IsPyInstallerTypeCode(c)) << c;
  for (int c : {0, int('a'), int('c'), int('B'), int('X'), int('q'), 0xFF})
    EXPECT_FALSE(IsPyInstallerTypeCode(c)) << c;

  // What zlib writes at each level and window, and what it never does.
  for (int level : {0, 1, 6, 9}) {
    const Bytes packed = ZlibCompress(PatternBytes(100), level);
    EXPECT_TRUE(IsZlibHeader(packed[0], packed[1])) << level;
  }
  struct Header {
    uint8_t Cmf, Flg;
    bool Valid;
  };
  const Header headers[] = {
      {0x78, 0x9C, true},  {0x78, 0x01, true},  {0x78, 0xDA, true},
      {0x08, 0x1D, true},  {0x78, 0x9D, false},  // the check fails
      {0x79, 0x9C, false},                       // not deflate
      {0x88, 0x98, false},                       // a window above 32 KiB
      {0x78, 0xBB, false},                       // a preset dictionary
      {0x00, 0x00, false}, {'M', 'E', false},
  };
  for (const Header& h : headers)
    EXPECT_EQ(h.Valid, IsZlibHeader(h.Cmf, h.Flg)) << int(h.Cmf) << " " << int(h.Flg);

  struct Text {
    std::string Bytes;
    bool Valid;
  };
  const Text texts[] = {
      {"", true},
      {"lib/helper.dll", true},
      {"caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x90\x8D", true},
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"\xFF", false},
      {"\xC0\xAF", false},          // an overlong "/"
      {"\xE0\x80\xAF", false},      // another
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"caf\xC3", false},           // cut
      {"\x80", false},
  };
  for (const Text& t : texts) EXPECT_EQ(t.Valid, IsUtf8(t.Bytes.data(), t.Bytes.size())) << t.Bytes;
}

TEST(PackageProof, EveryPartMustAddUp) {
  struct Case {
    const char* What;
    std::function<void(TPackageLayout&)> Change;
    std::string Reason;  // empty: proven
    UInt64 LowestStart = 0;
  };
  const Case cases[] = {
      {"the demo", [](TPackageLayout&) {}, ""},
      {"a short cookie", [](TPackageLayout& s) { s.ShortCookie = true; }, ""},
      {"Python 2.6, old form", [](TPackageLayout& s) { s.PythonVersion = 26; }, ""},
      {"Python 3.14", [](TPackageLayout& s) { s.PythonVersion = 314; }, ""},
      {"Python 4.0", [](TPackageLayout& s) { s.PythonVersion = 400; },
       "Python version 400 is none that PyInstaller writes"},
      {"Python 0", [](TPackageLayout& s) { s.PythonVersion = 0; }, "Python version 0 "},
      {"a package longer than the file", [](TPackageLayout& s) { s.PackageLength = 0x7FFFFFFF; },
       "would start before 0"},
      {"a package starting before the lowest start", [](TPackageLayout&) {},
       "would start before 101", 101},
      {"the TOC over the cookie", [](TPackageLayout& s) { s.TocLength = 5 * 32 + 16; },
       "does not lie before the cookie"},
      {"no TOC", [](TPackageLayout& s) { s.TocLength = 0; }, "the TOC (0 bytes) holds no entry"},
      {"a TOC of 17 bytes", [](TPackageLayout& s) { s.TocLength = 17; }, "holds no entry"},
      {"an entry length below 18",
       [](TPackageLayout& s) {
         s.Entries[1].EntryLength = 17;
         s.Entries[1].Pad = false;
       },
       "EntryLength 17 is below 18"},
      {"a walk that leaves bytes", [](TPackageLayout& s) { s.TocLength = 4 * 32 + 16; },
       "TOC: 16 bytes after entry 4 are too few for an entry"},
      {"compress flag 2", [](TPackageLayout& s) { s.Entries[2].CompressFlag = 2; },
       "CompressFlag 2 is neither 0 nor 1"},
      {"data past the TOC", [](TPackageLayout& s) { s.Entries[0].Position = 0x10000; },
       "TOC entry 0: its data (300 bytes at 65536) run past the TOC"},
      {"a packed size past the TOC", [](TPackageLayout& s) { s.Entries[3].PackSize = 6000; },
       "TOC entry 3: its data (6000 bytes at "},
      {"the last entry's data one byte into the TOC",
       [](TPackageLayout& s) {
         s.Entries[4].PackSize = int64_t(ZlibCompress(s.Entries[4].Data).size()) + 1;
       },
       "TOC entry 4: its data ("},
      {"type code q", [](TPackageLayout& s) { s.Entries[1].Type = 'q'; },
       "TOC entry 1: type code 0x71 is none that PyInstaller writes"},
      {"type code 0", [](TPackageLayout& s) { s.Entries[4].Type = 0; }, "type code 0x00"},
      {"a name of Latin-1", [](TPackageLayout& s) { s.Entries[0].Name = "caf\xE9"; },
       "TOC entry 0: its name is not UTF-8"},
      {"an overlong name: U+07FF in three bytes",
       [](TPackageLayout& s) { s.Entries[2].Name = "u\xE0\x9F\xBF"; },
       "TOC entry 2: its name is not UTF-8"},
      {"bytes after the name's zero are not looked at",
       [](TPackageLayout& s) { s.Entries[0].Name = std::string("ok\0\xFF\xFE", 5); }, ""},
      {"a compressed entry stored as it is",
       [](TPackageLayout& s) { s.Entries[1].Stored = PatternBytes(5000, 2); },
       "the compressed entry at 300 starts with "},
      {"a compressed entry of one byte",
       [](TPackageLayout& s) { s.Entries[3].Stored = Bytes{0x78}; },
       "TOC entry 3: compressed into 1 bytes"},
  };
  for (const Case& c : cases) {
    TPackageLayout layout = DemoLayout();
    layout.Prefix = PatternBytes(100, 7);
    c.Change(layout);
    const Bytes file = BuildPackage(layout);
    auto stream = Make<TFakeInStream>(file);
    Tqor7zCArchiveCookie cookie;
    ASSERT_TRUE(ReadCArchiveCookie(stream.Get(), file.size(), cookie)) << c.What;
    std::string reason;
    bool proven = false;
    const HRESULT hr = Guard([&] {
      proven = ProveCArchivePackage(stream.Get(), file.size(), cookie, c.LowestStart, &reason);
      return S_OK;
    });
    ASSERT_EQ(S_OK, hr) << c.What;
    EXPECT_EQ(c.Reason.empty(), proven) << c.What << ": " << reason;
    EXPECT_NE(std::string::npos, reason.find(c.Reason)) << c.What << ": " << reason;
    if (c.Reason.empty()) {
      EXPECT_EQ("", reason) << c.What;
    }
  }
}

TEST(PackageProof, CheapChecksComeBeforeAnyRead) {
  // A cookie that its own numbers disprove costs no read.
  const Bytes file = Package();
  auto stream = Make<TFakeInStream>(file);
  Tqor7zCArchiveCookie cookie;
  ASSERT_TRUE(ReadCArchiveCookie(stream.Get(), file.size(), cookie));
  const std::vector<std::function<void(Tqor7zCArchiveCookie&)>> changes = {
      [](Tqor7zCArchiveCookie& c) { c.PythonVersion = 0x01370000; },
      [&](Tqor7zCArchiveCookie& c) { c.PackageLength = UInt32(file.size() + 1); },
      [](Tqor7zCArchiveCookie& c) { c.TocLength += 1; },
      [](Tqor7zCArchiveCookie& c) { c.TocLength = 10; }};
  for (const auto& change : changes) {
    Tqor7zCArchiveCookie changed = cookie;
    change(changed);
    const int reads = stream->Reads;
    std::string reason;
    EXPECT_FALSE(ProveCArchivePackage(stream.Get(), file.size(), changed, 0, &reason));
    EXPECT_EQ(reads, stream->Reads) << reason;
  }
}

// --- an altered magic

TEST(AlteredMagic, OpensWithAWarningThatShowsTheMagic) {
  struct Case {
    std::string What;
    Bytes File;
    UInt64 End;
    bool ShortCookie;
  };
  std::vector<Case> cases;
  for (bool shortCookie : {false, true}) {
    const Bytes pkg = Package(shortCookie);
    const std::string form = shortCookie ? ", short cookie" : "";
    cases.push_back({"a package file" + form, pkg, pkg.size(), shortCookie});
    const Bytes exe = Joined(PeImage(), pkg);
    cases.push_back({"an executable" + form, exe, exe.size(), shortCookie});
  }
  for (const Case& c : cases) {
    THarness plain = OpenArchive(kCArchiveClassID, c.File);
    ASSERT_EQ(S_OK, plain.OpenResult) << c.What;
    EXPECT_EQ(VT_EMPTY, plain.ArchiveProperty(kpidWarning).Type) << c.What;
    struct Magic {
      std::string Bytes;
      std::wstring Shown;
    };
    const Magic magics[] = {{kAltered3, L"41 41 41 0C 0B 0A 0B 0E"},
                            {kAltered8, L"13 37 C0 DE 00 FF 7F 5A"}};
    for (const Magic& m : magics) {
      const std::string what = c.What + ", magic " + std::string(m.Shown.begin(), m.Shown.end());
      THarness o = OpenArchive(kCArchiveClassID, WithMagic(c.File, c.End, m.Bytes, c.ShortCookie));
      ExpectDemo(o, what);
      EXPECT_EQ(TqorPackageFound::AlteredMagic, Handler(o)->Found()) << what;
      EXPECT_EQ(L"the cookie's magic is altered: " + m.Shown, Warning(o)) << what;
      EXPECT_EQ(plain.ArchiveProperty(kpidUnpackVer).Number,
                o.ArchiveProperty(kpidUnpackVer).Number);
      EXPECT_EQ(0u, o.ArchiveProperty(kpidBytesAfterPackage).Number) << what;
      // The warning goes with the archive: reopened on the original, none.
      ASSERT_EQ(S_OK, o.Open(c.File)) << what;
      EXPECT_EQ(VT_EMPTY, o.ArchiveProperty(kpidWarning).Type) << what;
    }
  }
}

TEST(AlteredMagic, AtTheEndsThatTheHeadersGive) {
  struct Case {
    std::string What;
    testexe::TBuilt Built;
  };
  testexe::TPeLayout signedPe;
  signedPe.Package = Package();
  signedPe.Padding = 5;
  testexe::TElfLayout elf;
  elf.Package = Package();
  testexe::TMachOLayout signedMachO;
  signedMachO.Package = Package();
  testexe::TMachOLayout unsignedSlice = MachOProgram(Package().size());
  unsignedSlice.Package = Package();
  testexe::TFatLayout fat;
  const testexe::TBuilt slice = BuildMachO(unsignedSlice);
  fat.Slices.push_back({testexe::kCpuTypeArm64, 0, slice.File, 14, {}, {}, {}});
  fat.Slices.push_back(
      {testexe::kCpuTypeX86_64, 0, BuildMachO(MachOProgram(0)).File, 14, {}, {}, {}});
  const testexe::TFatBuilt fatBuilt = BuildFat(fat);
  testexe::TBuilt inFat;
  inFat.File = fatBuilt.File;
  inFat.PackageEnd = fatBuilt.SliceOffsets[0] + slice.PackageEnd;
  const Case cases[] = {{"a signed PE", BuildPe(signedPe)},
                        {"an ELF section", BuildElf(elf)},
                        {"a signed Mach-O", BuildMachO(signedMachO)},
                        {"the first slice of a fat file", inFat}};
  for (const Case& c : cases) {
    for (const std::string& magic : {kAltered3, kAltered8}) {
      THarness o =
          OpenArchive(kCArchiveClassID, WithMagic(c.Built.File, c.Built.PackageEnd, magic));
      ExpectDemo(o, c.What);
      EXPECT_EQ(TqorPackageFound::AlteredMagic, Handler(o)->Found()) << c.What;
      EXPECT_EQ(c.Built.PackageEnd, Handler(o)->PackageEnd()) << c.What;
      EXPECT_EQ(0u, Warning(o).find(L"the cookie's magic is altered: ")) << c.What;
    }
  }
}

TEST(AlteredMagic, TakenOnlyWhenTheWholePackageProvesIt) {
  // Each damage refuses a package whose magic was altered; the lenient
  // reading of a package with PyInstaller's magic opens most of them.
  struct Case {
    const char* What;
    std::function<void(TPackageLayout&)> Change;
    bool OpensWithTheMagic;
  };
  const Case cases[] = {
      {"Python 4.0", [](TPackageLayout& s) { s.PythonVersion = 400; }, true},
      {"type code q", [](TPackageLayout& s) { s.Entries[1].Type = 'q'; }, true},
      {"a name of Latin-1", [](TPackageLayout& s) { s.Entries[0].Name = "caf\xE9"; }, true},
      {"no zlib header", [](TPackageLayout& s) { s.Entries[3].Stored = CodeBytes(90, 4); }, true},
      {"data past the TOC", [](TPackageLayout& s) { s.Entries[0].PackSize = 0x100000; }, true},
      {"no entry", [](TPackageLayout& s) { s.Entries.clear(); }, true},
      {"a walk that leaves bytes", [](TPackageLayout& s) { s.TocLength = 4 * 32 + 16; }, false},
  };
  for (const Case& c : cases) {
    TPackageLayout layout = DemoLayout();
    c.Change(layout);
    const Bytes file = BuildPackage(layout);
    // With PyInstaller's magic a package that does not add up shows its
    // error; an altered magic is taken only when its package proves it.
    THarness plain = OpenArchive(kCArchiveClassID, file);
    EXPECT_EQ(S_OK, plain.OpenResult) << c.What;
    EXPECT_EQ(!c.OpensWithTheMagic, plain.ShowsRefusal()) << c.What;
    for (const std::string& magic : {kAltered3, kAltered8}) {
      THarness o = OpenArchive(kCArchiveClassID, WithMagic(file, file.size(), magic));
      EXPECT_EQ(S_FALSE, o.OpenResult) << c.What;
      EXPECT_EQ(0u, o.Count()) << c.What;
    }
  }
}

TEST(AlteredMagic, NotSearchedForAfterBytesAppended) {
  // An altered magic is looked at only where the cookie would stand: with
  // bytes after the package, the search looks for PyInstaller's magic only.
  const Bytes exe = Joined(PeImage(), Package());
  for (const std::string& magic : {kAltered3, kAltered8}) {
    const Bytes altered = WithMagic(exe, exe.size(), magic);
    for (size_t n : {1, 7, 4096, 100000}) {
      THarness o = OpenArchive(kCArchiveClassID, Joined(altered, Bytes(n, 0)));
      EXPECT_EQ(S_FALSE, o.OpenResult) << n;
      EXPECT_NE(std::string::npos, Handler(o)->Refusal().find("; no magic in the last "))
          << Handler(o)->Refusal();
    }
  }
}

// --- bytes after the package

TEST(BytesAfterThePackage, FoundInEachKindOfExecutable) {
  struct Kind {
    std::string What;
    Bytes Image;  // what the package is appended to
  };
  std::vector<Kind> kinds = {{"PE32+", PeImage(true)},
                             {"PE32", PeImage(false)},
                             {"ELF64", ElfImage(true, false)},
                             {"ELF32 big-endian", ElfImage(false, true)},
                             {"fat Mach-O", FatImage()}};
  for (bool shortCookie : {false, true}) {
    // The thin Mach-O's __LINKEDIT takes the package in, as PyInstaller
    // grows it.
    const Bytes pkg = Package(shortCookie);
    testexe::TMachOLayout macho = MachOProgram(pkg.size());
    macho.Package = pkg;
    const Bytes thin = BuildMachO(macho).File;
    for (const Kind& k : kinds) {
      for (size_t n : {0, 1, 7, 4096, 100000}) {
        for (uint8_t fill : {0x00, 0x5A}) {
          if (n == 0 && fill) continue;
          const std::string what = k.What + (shortCookie ? " short cookie" : "") + " + " +
                                   std::to_string(n) + " bytes of " + std::to_string(fill);
          const Bytes file = Joined(Joined(k.Image, pkg), Bytes(n, fill));
          THarness o = OpenArchive(kCArchiveClassID, file);
          ExpectDemo(o, what);
          EXPECT_EQ(n == 0 ? TqorPackageFound::AtEnd : TqorPackageFound::BySearch,
                    Handler(o)->Found())
              << what;
          EXPECT_EQ(k.Image.size(), Handler(o)->PackageStart()) << what;
          EXPECT_EQ(k.Image.size() + pkg.size(), Handler(o)->PackageEnd()) << what;
          EXPECT_EQ(n, o.ArchiveProperty(kpidBytesAfterPackage).Number) << what;
          EXPECT_EQ(k.Image.size(), o.ArchiveProperty(kpidPackageOffset).Number) << what;
          EXPECT_EQ(VT_EMPTY, o.ArchiveProperty(kpidWarning).Type) << what;
        }
      }
    }
    THarness o = OpenArchive(kCArchiveClassID, Joined(thin, Bytes(7, 0)));
    ExpectDemo(o, "thin Mach-O");
    EXPECT_EQ(TqorPackageFound::BySearch, Handler(o)->Found());
    EXPECT_EQ(7u, o.ArchiveProperty(kpidBytesAfterPackage).Number);
  }
}

TEST(BytesAfterThePackage, TheSearchCoversTheLastMiB) {
  // The magic must start in the last kCookieSearchWindow bytes.
  const Bytes image = PeImage();
  for (bool shortCookie : {false, true}) {
    const Bytes pkg = Package(shortCookie);
    const size_t cookie = shortCookie ? kShortCookieSize : kCookieSize;
    for (size_t n : {kCookieSearchWindow - cookie, kCookieSearchWindow - cookie + 1}) {
      const bool inside = n + cookie <= kCookieSearchWindow;
      THarness o = OpenArchive(kCArchiveClassID, Joined(Joined(image, pkg), Bytes(n, 0)));
      EXPECT_EQ(inside ? S_OK : S_FALSE, o.OpenResult) << n << " " << shortCookie;
      if (inside) {
        EXPECT_EQ(n, o.ArchiveProperty(kpidBytesAfterPackage).Number);
      }
    }
  }
}

TEST(BytesAfterThePackage, TheNearestProvenCookieWins) {
  const Bytes image = PeImage();
  const Bytes pkg = Package();
  const std::string magic(reinterpret_cast<const char*>(kCArchiveMagic), 8);
  // A cookie of plausible numbers whose TOC does not add up.
  Bytes plausible = ToBytes(magic);
  for (UInt32 v : {UInt32(pkg.size() + 200), 16u, 64u, 311u}) PutBE32(plausible, v);
  plausible.resize(88, 0);
  TPackageLayout otherLayout({{"other.txt", PatternBytes(10, 9), 'x', false}});
  const Bytes other = BuildPackage(otherLayout);
  // A package that only the lenient reading of a cookie at the very end
  // would take.
  otherLayout.Entries[0].Type = 'q';
  const Bytes unproven = BuildPackage(otherLayout);
  struct Case {
    const char* What;
    Bytes After;     // after the demo package
    bool OtherWins;  // the package "other" comes last and wins
  };
  const Case cases[] = {
      {"the magic alone", Joined(ToBytes("xx" + magic), Bytes(300, 0)), false},
      {"the magic at the very end", ToBytes(magic), false},
      {"a cookie whose numbers do not add up", Joined(plausible, Bytes(50, 1)), false},
      // The first block read holds the last 65536 places of the magic.
      {"the cookie's magic across the start of the first block", Bytes(65536 - 88 + 4, 0), false},
      {"another package after it", Joined(other, Bytes(9, 0)), true},
      {"another package after it, not proven", Joined(unproven, Bytes(9, 0)), false},
  };
  for (const Case& c : cases) {
    const Bytes file = Joined(Joined(image, pkg), c.After);
    THarness o = OpenArchive(kCArchiveClassID, file);
    ASSERT_EQ(S_OK, o.OpenResult) << c.What << ": " << Handler(o)->Refusal();
    if (c.OtherWins) {
      ASSERT_EQ(1u, o.Count()) << c.What;
      EXPECT_EQ(L"other.txt", o.Path(0)) << c.What;
      continue;
    }
    ExpectDemo(o, c.What);
    EXPECT_EQ(image.size(), Handler(o)->PackageStart()) << c.What;
    EXPECT_EQ(c.After.size(), o.ArchiveProperty(kpidBytesAfterPackage).Number) << c.What;
  }
}

TEST(BytesAfterThePackage, InsideTheImageOfAPeOnly) {
  // The bootloader holds the magic, and a whole package may lie in its
  // data: after an ELF file's image, no package that starts before the
  // image's end is taken. A PE's last MiB is searched once more with its
  // image (its last section may be stretched over the package and what
  // follows it): a package proven there opens, the magic of the bootloader
  // is never proven.
  const Bytes pkg = Package();
  testexe::TPeLayout carrier = Program();
  carrier.Sections.push_back({".rsrc", Joined(pkg, Bytes{1})});
  const Bytes pe = BuildPe(carrier).File;
  testexe::TElfLayout elf;
  elf.PackageSection = false;
  elf.Sections.push_back({".rodata", testexe::kShtProgBits, pkg, 0});
  const Bytes elfFile = BuildElf(elf).File;
  // A program whose last section's raw data run 16 bytes into the package
  // appended to it, or over all of it.
  testexe::TPeLayout overlapping = Program();
  overlapping.Sections.back().RawSizeField = 0x200 + 16;
  const Bytes overlap = Joined(BuildPe(overlapping).File, pkg);
  testexe::TPeLayout stretched = Program();
  stretched.Sections.back().RawSizeField = 0x200 + static_cast<UInt32>(pkg.size());
  const Bytes over = Joined(BuildPe(stretched).File, pkg);
  // A bootloader's magic among its data.
  testexe::TPeLayout bootloader = Program();
  bootloader.Sections.push_back(
      {".rdata2", Joined(Bytes(kCArchiveMagic, kCArchiveMagic + 8), NoiseBytes(300, 9))});
  const UInt64 inSection =
      static_cast<UInt64>(std::search(pe.begin(), pe.end(), pkg.begin(), pkg.end()) - pe.begin()) +
      pkg.size();
  struct Case {
    const char* What;
    Bytes File;
    std::string Reason;  // empty: opens, the package ending at PackageEnd
    UInt64 PackageEnd;
  };
  const Case cases[] = {
      {"a package in a PE's last section", Joined(pe, Bytes(5, 0)), "", inSection},
      {"a package in a PE's last section, nothing after it", pe, "", inSection},
      {"a package that starts inside a PE's image", Joined(overlap, Bytes(3, 0)), "",
       overlap.size()},
      {"a PE's last section stretched over the package, 1 byte after", Joined(over, Bytes{7}), "",
       over.size()},
      {"a package in an ELF section", Joined(elfFile, Bytes(100, 0)),
       "; no magic in the last 100 bytes", 0},
      {"a bootloader's magic in a PE's image", Joined(BuildPe(bootloader).File, Bytes(9, 0)),
       "; the magic at 1 places in the last ", 0},
  };
  for (const Case& c : cases) {
    THarness o = OpenArchive(kCArchiveClassID, c.File);
    if (c.Reason.empty()) {
      ASSERT_EQ(S_OK, o.OpenResult) << c.What << ": " << Handler(o)->Refusal();
      EXPECT_EQ(c.PackageEnd, Handler(o)->PackageEnd()) << c.What;
      EXPECT_EQ(TqorPackageFound::BySearch, Handler(o)->Found()) << c.What;
      ExpectDemo(o, c.What);
      continue;
    }
    EXPECT_EQ(S_FALSE, o.OpenResult) << c.What;
    EXPECT_NE(std::string::npos, Handler(o)->Refusal().find(c.Reason))
        << c.What << ": " << Handler(o)->Refusal();
  }
  // Without bytes after it, the package that starts inside the image is
  // found at the end of the file, as any package.
  EXPECT_EQ(S_OK, OpenArchive(kCArchiveClassID, overlap).OpenResult);
}

TEST(BytesAfterThePackage, OtherFilesAreNotSearched) {
  // A file that is no executable is refused as cheaply as before: the
  // cookie at its end and its first bytes. (Up to 7 zero bytes after a
  // cookie are alignment padding, which such a file may end with.)
  const Bytes pkg = Package();
  struct Case {
    const char* What;
    Bytes File;
  };
  Bytes stub = PeImage();
  stub[0x80] = 'X';  // "PE\0\0" gone: no image to search after
  Bytes random = NoiseBytes(5000, 3);
  random[0] = 'r';
  const Case cases[] = {
      {"a package file", Joined(pkg, Bytes(1, 1))},
      {"a package after random bytes", Joined(Joined(random, pkg), Bytes(8, 0))},
      {"a package after an MZ stub without PE headers", Joined(Joined(stub, pkg), Bytes(9, 0))},
      {"a package before a non-zero byte and zeros", Joined(Joined(pkg, Bytes(1, 5)), Bytes(6, 0))},
  };
  for (const Case& c : cases) {
    THarness o = OpenArchive(kCArchiveClassID, c.File);
    EXPECT_EQ(S_FALSE, o.OpenResult) << c.What;
    EXPECT_LE(o.Stream->Reads, 2) << c.What << ": " << Handler(o)->Refusal();
    EXPECT_LE(o.Stream->BytesRead, 88u + 4096u) << c.What;
  }
}

TEST(BytesAfterThePackage, ReadsStayInsideTheWindow) {
  // An executable followed by megabytes without a package: the cookie at
  // the end, the headers (and the cookie before each end they give), and
  // the search over the last MiB in blocks of 64, 128, 256 and 512 KiB and
  // what is left.
  const size_t after = 3 << 20;
  struct Case {
    const char* What;
    Bytes File;
    int Reads;  // besides the search's
  };
  const Case cases[] = {
      // The cookie at the end, the first 4 KB.
      {"PE", Joined(PeImage(), NoiseBytes(after, 5)), 2},
      // The same: the first 4 KB hold the whole small program, its
      // section header table too.
      {"ELF", Joined(ElfImage(), NoiseBytes(after, 6)), 2},
      // Also each slice's first 4 KB and the cookie before its end; the
      // image's end comes from the same walk of the slices.
      {"fat Mach-O", Joined(FatImage(), NoiseBytes(after, 7)), 2 + 2 + 2},
  };
  for (const Case& c : cases) {
    THarness o = OpenArchive(kCArchiveClassID, c.File);
    EXPECT_EQ(S_FALSE, o.OpenResult) << c.What;
    EXPECT_NE(std::string::npos,
              Handler(o)->Refusal().find("; no magic in the last 1048576 bytes (from " +
                                         std::to_string(c.File.size() - kCookieSearchWindow) + ")"))
        << c.What << ": " << Handler(o)->Refusal();
    EXPECT_EQ(c.Reads + 5, o.Stream->Reads) << c.What;
    // Each block reads the 87 bytes after it that a cookie starting in it
    // needs.
    EXPECT_LE(o.Stream->BytesRead, 88u + 4096u * (c.Reads - 1) + kCookieSearchWindow + 4 * 87)
        << c.What;
  }
}

TEST(BytesAfterThePackage, AFloodOfMagicsCostsABoundedNumberOfProofs) {
  // The last MiB full of cookies whose numbers pass the cheap checks (each
  // proof reads a TOC that does not add up): the search gives up after
  // kMaxSearchedCookies places, having read a bounded number of bytes.
  Bytes cookie(kCArchiveMagic, kCArchiveMagic + 8);
  for (UInt32 v : {1000u, 0u, 100u, 311u}) PutBE32(cookie, v);
  cookie.resize(kCookieSize, 0);
  Bytes flood;
  while (flood.size() < kCookieSearchWindow) AppendBytes(flood, cookie);
  const Bytes file = Joined(Joined(Joined(PeImage(), Package()), flood), Bytes(5, 0));
  THarness o = OpenArchive(kCArchiveClassID, file);
  EXPECT_EQ(S_FALSE, o.OpenResult);
  EXPECT_NE(std::string::npos,
            Handler(o)->Refusal().find("the magic at 256 places in the last 1048576 bytes (from " +
                                       std::to_string(file.size() - kCookieSearchWindow) +
                                       "), none proven by its package: more places than are "
                                       "looked at"))
      << Handler(o)->Refusal();
  // The blocks, and a TOC read for each form of each cookie looked at.
  EXPECT_LE(o.Stream->Reads, 2 + 5 + 2 * int(kMaxSearchedCookies));
  EXPECT_LE(o.Stream->BytesRead, 4096u + 2 * kCookieSearchWindow);
}

TEST(BytesAfterThePackage, CookiesNamingOneTocShareItsWalk) {
  // A program, a TOC of 20000 entries whose last is bad, and 200 cookies
  // after it (then a byte): every cookie names that TOC, from one package
  // start, or each from a start of its own (the TOC offset moved with it).
  // The walks are shared, or held to twice the file: the bytes read follow
  // the file, not the cookies.
  std::vector<TEntryLayout> entries;
  for (int i = 0; i < 20000; ++i)
    entries.push_back({"e" + std::to_string(i), PatternBytes(4), 'x'});
  entries.back().Type = '!';
  TPackageLayout layout(entries);
  const Bytes pkg = BuildPackage(layout);
  const Bytes image = PeImage();
  const UInt32 cookieSize = kCookieSize;
  const UInt32 tocLength = static_cast<UInt32>(pkg.size() - cookieSize - 20000 * 4);
  for (bool ownStarts : {false, true}) {
    Bytes file = Joined(image, Bytes(pkg.begin(), pkg.end() - cookieSize));
    const UInt64 start = image.size();  // the package's
    for (UInt32 i = 0; i < 200; ++i) {
      const UInt64 end = file.size() + cookieSize;
      const UInt64 shift = ownStarts ? i : 0;  // the package starts this much later
      Bytes cookie(kCArchiveMagic, kCArchiveMagic + 8);
      PutBE32(cookie, static_cast<UInt32>(end - start - shift));
      PutBE32(cookie, static_cast<UInt32>(20000 * 4 - shift));
      PutBE32(cookie, tocLength);
      PutBE32(cookie, 311);
      cookie.resize(cookieSize, 0);
      AppendBytes(file, cookie);
    }
    file.push_back(0);
    THarness o = OpenArchive(kCArchiveClassID, file);
    EXPECT_EQ(S_FALSE, o.OpenResult) << ownStarts;
    const std::string& refusal = Handler(o)->Refusal();
    EXPECT_NE(std::string::npos, refusal.find("the magic at 200 places")) << refusal;
    // Each cookie is tried as a full one: the walk, or what is left for it.
    Tqor7zCArchiveCookie first;
    ParseCArchiveCookie(file.data() + start + pkg.size() - cookieSize, cookieSize, first);
    std::string reason;
    EXPECT_FALSE(ProveCArchivePackage(o.Stream.Get(), start + pkg.size(), first, 0, &reason));
    EXPECT_NE(std::string::npos, reason.find("type code 0x21 is none that PyInstaller writes"))
        << reason;
    EXPECT_LE(o.Stream->BytesRead, 4 * file.size() + 2 * kCookieSearchWindow)
        << ownStarts << ": " << o.Stream->BytesRead << " of " << file.size();
  }
}

TEST(BytesAfterThePackage, FatSlicesNamingOneImageShareItsWalk) {
  // 32 fat slices that all name the one image of 4000 load commands cost
  // the reads of one slice, give or take a cookie per slice.
  testexe::TMachOLayout thin = MachOProgram(0);
  thin.Signed = false;
  thin.SignatureBlob = false;
  for (int i = 0; i < 4000; ++i) thin.Commands.push_back({testexe::kLcUuid, 24, ""});
  thin.CodeAt = 0x20000;
  const Bytes image = BuildMachO(thin).File;
  auto fatOf = [&](size_t count) {
    testexe::TFatLayout fat;
    fat.Slices.push_back({testexe::kCpuTypeArm64, 0, image, 14, {}, {}, {}});
    for (size_t i = 1; i < count; ++i)
      fat.Slices.push_back(
          {testexe::kCpuTypeArm64, 0, {}, 14, uint64_t(1) << 14, image.size(), {}});
    return Joined(BuildFat(fat).File, NoiseBytes(5000, 3));
  };
  const Bytes one = fatOf(1), many = fatOf(32);
  THarness a = OpenArchive(kCArchiveClassID, one);
  THarness b = OpenArchive(kCArchiveClassID, many);
  EXPECT_EQ(S_FALSE, a.OpenResult);
  EXPECT_EQ(S_FALSE, b.OpenResult);
  EXPECT_GT(a.Stream->BytesRead, 4000u * 24);
  EXPECT_LE(b.Stream->BytesRead, a.Stream->BytesRead + 32 * 4096)
      << a.Stream->BytesRead << " " << b.Stream->BytesRead;
}

// --- where an executable's image ends

TEST(ExecutableImageEnd, EachKind) {
  struct Case {
    std::string What;
    Bytes File;
    UInt64 End;  // 0: not found
    std::string Reason;
  };
  std::vector<Case> cases;
  const size_t peEnd = 0x200 + 0x200 + 0x600 + 0x200;
  cases.push_back({"PE32+", PeImage(true), peEnd, ""});
  cases.push_back({"PE32", Joined(PeImage(false), Bytes(100, 1)), peEnd, ""});
  {
    // A section without raw data counts for nothing, whatever its pointer.
    testexe::TPeLayout s = Program();
    s.SectionsAt = 0x400;  // room for a fourth section header
    s.Sections.push_back({".bss", {}, 0, 0x7FFFFFFF});
    cases.push_back({"PE with .bss", BuildPe(s).File, peEnd + 0x200, ""});
    // The furthest raw data, not the last header's.
    testexe::TPeLayout distant = Program();
    distant.Sections[0].RawPointerField = 0x3000;
    cases.push_back({"PE whose first section lies furthest", BuildPe(distant).File, 0x3200, ""});
  }
  {
    testexe::TElfLayout s;
    s.PackageSection = false;
    const testexe::TBuilt built = BuildElf(s);
    cases.push_back(
        {"ELF: the section header table", Joined(built.File, Bytes(64, 0)), built.File.size(), ""});
    testexe::TElfLayout segment = s;
    segment.Segments = {{0, 0x100}, {0x100, built.File.size() + 40}};
    cases.push_back({"ELF: a segment past the table", Joined(BuildElf(segment).File, Bytes(64, 0)),
                     0x100 + built.File.size() + 40, ""});
    // A section whose bytes lie after the table (the sections are walked).
    testexe::TElfLayout section;
    section.PydataOffset = 0x10000;
    section.PydataSize = 24;
    section.Package = PatternBytes(24);
    const Bytes withSection = BuildElf(section).File;
    cases.push_back({"ELF: a section after the table",
                     Joined(withSection, Bytes(0x10000 + 100 - withSection.size(), 0)),
                     0x10000 + 24, ""});
  }
  {
    testexe::TMachOLayout s = MachOProgram(5000);
    const testexe::TBuilt built = BuildMachO(s);
    cases.push_back({"Mach-O: before __LINKEDIT", Joined(built.File, Bytes(5000, 0)),
                     s.CodeAt + s.Code.size(), ""});
    testexe::TMachOLayout thin32 = MachOProgram(5000, false);
    cases.push_back({"Mach-O 32: before __LINKEDIT", Joined(BuildMachO(thin32).File, Bytes(9, 0)),
                     thin32.CodeAt + thin32.Code.size(), ""});
    testexe::TMachOLayout bare;
    bare.Signed = false;
    bare.SignatureBlob = false;
    cases.push_back(
        {"Mach-O without segments: its load commands", BuildMachO(bare).File, 32 + 24 + 16, ""});
    const Bytes fat = FatImage();
    cases.push_back({"fat Mach-O: the last slice's", fat, 0x8000 + s.CodeAt + s.Code.size(), ""});
  }
  Bytes noSignature = PeImage();
  noSignature[0x80] = 'X';
  cases.push_back({"no PE signature", noSignature, 0, "PE: no \"PE\\0\\0\" signature at 128"});
  cases.push_back({"a zip", ToBytes("PK\x03\x04 and more"), 0,
                   "not an executable: the file starts with 50 4B 03 04"});
  {
    // 3000 section headers: read in a few growing blocks, not one by one.
    testexe::TPeLayout many = Program();
    many.SectionsAt = 0x200 * 240;
    for (int i = 0; i < 3000; ++i) many.Sections.push_back({".empty", {}});
    const Bytes file = BuildPe(many).File;
    cases.push_back({"PE with 3000 sections", file, file.size(), ""});
  }
  for (const Case& c : cases) {
    auto stream = Make<TFakeInStream>(c.File);
    UInt64 end = 0;
    std::string reason;
    bool found = false;
    ASSERT_EQ(S_OK, Guard([&] {
                found = FindExecutableImageEnd(stream.Get(), c.File.size(), end, reason);
                return S_OK;
              }))
        << c.What;
    EXPECT_EQ(c.End != 0, found) << c.What << ": " << reason;
    if (found) {
      EXPECT_EQ(c.End, end) << c.What;
    }
    EXPECT_EQ(0u, reason.find(c.Reason)) << c.What << ": " << reason;
    EXPECT_LE(stream->Reads, 4) << c.What;
  }
}

// --- no false openings

namespace {

#if !defined(_WIN32)
// A file of the machine as an input stream.
class TFileInStream : public TFakeObject, public IInStream {
 public:
  explicit TFileInStream(int fd, UInt64 size) : FFile(fd), FSize(size) {}
  ~TFileInStream() override { close(FFile); }
  QOR_IUNKNOWN_FORWARD
  HRESULT STDMETHODCALLTYPE Read(void* data, UInt32 size, UInt32* processedSize) override {
    if (processedSize) *processedSize = 0;
    if (FPosition >= FSize || size == 0) return S_OK;
    const ssize_t n = pread(FFile, data, size, static_cast<off_t>(FPosition));
    if (n < 0) return E_FAIL;
    FPosition += static_cast<UInt64>(n);
    BytesRead += static_cast<UInt64>(n);
    if (processedSize) *processedSize = static_cast<UInt32>(n);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Seek(Int64 offset, UInt32 origin, UInt64* newPosition) override {
    const Int64 base = origin == 0 ? 0 : origin == 1 ? Int64(FPosition) : Int64(FSize);
    if (origin > 2) return kHResultInvalidFunction;
    if (offset < 0 && -offset > base) return kHResultNegativeSeek;
    FPosition = static_cast<UInt64>(base + offset);
    if (newPosition) *newPosition = FPosition;
    return S_OK;
  }
  UInt64 BytesRead = 0;

 protected:
  void* FindInterface(REFIID iid) override {
    if (SameGuid(iid, kIID_ISequentialInStream)) return static_cast<ISequentialInStream*>(this);
    if (SameGuid(iid, kIID_IInStream)) return static_cast<IInStream*>(this);
    return TFakeObject::FindInterface(iid);
  }

 private:
  int FFile;
  UInt64 FSize;
  UInt64 FPosition = 0;
};

std::string ProjectRoot() {
  std::string source = __FILE__;
  for (int i = 0; i < 3; ++i) {
    const size_t slash = source.find_last_of('/');
    source = slash == std::string::npos ? std::string(".") : source.substr(0, slash);
  }
  return source;
}
#endif

}  // namespace

TEST(NoFalseOpenings, RandomBytesAndZeros) {
  // Random bytes, zeros, and both behind the first bytes of each kind of
  // executable, of lengths around the cookie's and the search's.
  std::vector<Bytes> heads = {
      {}, {'M', 'Z'}, {0x7F, 'E', 'L', 'F', 2, 1, 1}, {0xCF, 0xFA, 0xED, 0xFE}};
  heads.push_back(PeImage());
  heads.push_back(ElfImage());
  heads.push_back(FatImage());
  int opened = 0, files = 0;
  uint32_t seed = 1;
  for (const Bytes& head : heads) {
    for (size_t n : {size_t(0), size_t(1), size_t(23), size_t(24), size_t(87), size_t(88),
                     size_t(89), size_t(4096), size_t(65543), size_t(kCookieSearchWindow) + 77}) {
      for (bool zeros : {true, false}) {
        Bytes file = Joined(head, zeros ? Bytes(n, 0) : NoiseBytes(n, ++seed));
        ++files;
        THarness o = OpenArchive(kCArchiveClassID, file);
        if (o.OpenResult == S_OK) {
          ++opened;
          ADD_FAILURE() << "opened: " << head.size() << " + " << n
                        << (zeros ? " zeros" : " random");
        }
      }
    }
  }
  EXPECT_EQ(0, opened) << "of " << files;
}

TEST(NoFalseOpenings, TheFilesOfTheSystem) {
#if defined(_WIN32)
  GTEST_SKIP() << "the folders are read through the Linux file system";
#else
  namespace fs = std::filesystem;
  // Programs and libraries of Linux and Windows, 7-Zip's own files (Tarn's
  // DLL among them: it holds the magic) and the wine prefix's system DLLs:
  // every file of the folders (about 7500 here, in two seconds), up to a
  // number per folder spread over it and within a time budget.
  const std::string root = ProjectRoot();
  const std::vector<std::string> folders = {"/usr/bin", "/usr/lib/x86_64-linux-gnu",
                                            root + "/.deps/7zip-win",
                                            root + "/.deps/wineprefix/drive_c/windows/system32"};
  const size_t kPerFolder = 20000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  std::set<std::pair<dev_t, ino_t>> seen;
  size_t checked = 0, searched = 0, folderCount = 0;
  UInt64 bytes = 0;
  for (const std::string& folder : folders) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) continue;
    ++folderCount;
    std::vector<std::string> paths;
    for (auto it = fs::recursive_directory_iterator(
             folder, fs::directory_options::skip_permission_denied, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (it->is_regular_file(error)) paths.push_back(it->path().string());
    }
    std::sort(paths.begin(), paths.end());
    const size_t step = paths.size() > kPerFolder ? paths.size() / kPerFolder + 1 : 1;
    for (size_t i = 0; i < paths.size(); i += step) {
      if (std::chrono::steady_clock::now() > deadline) break;
      struct stat st;
      if (stat(paths[i].c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (!seen.insert({st.st_dev, st.st_ino}).second) continue;
      const int fd = open(paths[i].c_str(), O_RDONLY);
      if (fd < 0) continue;
      TqorComPtr<TFileInStream> stream(new TFileInStream(fd, static_cast<UInt64>(st.st_size)));
      TqorComPtr<IInArchive> archive;
      ASSERT_EQ(S_OK, CreateHandler(kCArchiveClassID, archive));
      const HRESULT hr = archive->Open(stream.Get(), nullptr, nullptr);
      EXPECT_NE(S_OK, hr) << "opened as CArchive: " << paths[i];
      const std::string& refusal = static_cast<Tqor7zCArchiveArchive*>(archive.Get())->Refusal();
      if (refusal.find("; no magic in the last ") != std::string::npos ||
          refusal.find("none proven") != std::string::npos)
        ++searched;
      archive->Close();
      // Nor as a Nuitka payload: none of these files carries one.
      TqorComPtr<IInArchive> nuitka;
      ASSERT_EQ(S_OK, CreateHandler(kNuitkaClassID, nuitka));
      EXPECT_NE(S_OK, nuitka->Open(stream.Get(), nullptr, nullptr))
          << "opened as Nuitka: " << paths[i];
      nuitka->Close();
      ++checked;
      bytes += stream->BytesRead;
    }
  }
  if (folderCount == 0) GTEST_SKIP() << "none of the folders is there";
  std::printf("[          ] %zu files of %zu folders refused (%zu searched after their image), "
              "%llu bytes read\n",
              checked, folderCount, searched, static_cast<unsigned long long>(bytes));
  EXPECT_GT(checked, 0u);
#endif
}
