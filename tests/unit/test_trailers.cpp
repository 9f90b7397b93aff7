// What follows a package in the items 7-Zip's own handlers hand out of an
// executable (a signed PE's "[0]": the package and the zero bytes that align
// the certificate table; a signed Mach-O's "__LINKEDIT": the package, zero
// bytes and the code signature), and the package file next to an
// executable that carries the side-load signature.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "formats/carchive/qorCArchive.h"
#include "formats/carchive/qorPackageTrailer.h"
#include "tests/fakehost/Harness.h"
#include "tests/support/ExecutableBuilder.h"
#include "tests/support/PackageBuilder.h"

using namespace fakehost;

namespace {

Bytes Package(bool shortCookie = false) {
  TPackageLayout layout({{"readme.txt", PatternBytes(300, 1), 'x', false},
                         {"data/blob.bin", PatternBytes(5000, 2), 'x', true},
                         {"main", CodeBytes(200, 3), 's', true}});
  layout.ShortCookie = shortCookie;
  return BuildPackage(layout);
}

Bytes Joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) AppendBytes(out, part);
  return out;
}

void PutBE32(Bytes& to, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) to.push_back(static_cast<uint8_t>(v >> shift));
}

// A blob: "FA DE", its kind, its length, its content.
Bytes Blob(uint16_t kind, const Bytes& content) {
  Bytes b = {0xFA, 0xDE, static_cast<uint8_t>(kind >> 8), static_cast<uint8_t>(kind)};
  PutBE32(b, static_cast<uint32_t>(8 + content.size()));
  AppendBytes(b, content);
  return b;
}

// A code signature as codesign -s - writes it: a code directory, the
// requirements and the empty CMS blob, in a superblob.
Bytes CodeSignature(const Bytes& cms = {}) {
  const std::vector<std::pair<uint32_t, Bytes>> blobs = {{0, Blob(0x0C02, PatternBytes(120, 9))},
                                                         {2, Blob(0x0C01, Bytes(4, 0))},
                                                         {0x10000, Blob(0x0B01, cms)}};
  Bytes sb = {0xFA, 0xDE, 0x0C, 0xC0};
  uint32_t size = 12 + 8 * static_cast<uint32_t>(blobs.size());
  const uint32_t indexEnd = size;
  for (const auto& b : blobs) size += static_cast<uint32_t>(b.second.size());
  PutBE32(sb, size);
  PutBE32(sb, static_cast<uint32_t>(blobs.size()));
  uint32_t at = indexEnd;
  for (const auto& b : blobs) {
    PutBE32(sb, b.first);
    PutBE32(sb, at);
    at += static_cast<uint32_t>(b.second.size());
  }
  for (const auto& b : blobs) AppendBytes(sb, b.second);
  return sb;
}

Tqor7zCArchiveArchive* Handler(THarness& o) {
  return static_cast<Tqor7zCArchiveArchive*>(o.Archive.Get());
}

typedef std::vector<std::tuple<std::wstring, UInt64, Bytes>> TContents;

// Every item's path, size and extracted bytes.
TContents Contents(THarness& o) {
  TContents rows;
  TExtractOutcome x = o.Extract();
  EXPECT_EQ(S_OK, x.Result);
  for (UInt32 i = 0; i < o.Count(); ++i)
    rows.emplace_back(o.Path(i), o.Number(i, kpidSize), x.Output(i));
  return rows;
}

std::string RefusalOf(THarness& o) { return Handler(o)->Refusal(); }

}  // namespace

TEST(Trailers, AlignmentPaddingAfterTheCookie) {
  // A signed PE's "[0]": the package and 1 to 7 zero bytes; both cookie
  // forms. The padding is the tail.
  for (bool shortCookie : {false, true}) {
    const Bytes pkg = Package(shortCookie);
    THarness bare = OpenArchive(kCArchiveClassID, pkg);
    ASSERT_EQ(S_OK, bare.OpenResult);
    const TContents want = Contents(bare);
    for (size_t padding = 1; padding <= 7; ++padding) {
      THarness o = OpenArchive(kCArchiveClassID, Joined({pkg, Bytes(padding, 0)}));
      ASSERT_EQ(S_OK, o.OpenResult) << padding << ": " << RefusalOf(o);
      EXPECT_EQ(TqorPackageFound::BeforePadding, Handler(o)->Found());
      EXPECT_EQ(padding, o.ArchiveProperty(kpidBytesAfterPackage).Number);
      EXPECT_EQ(0u, o.ArchiveProperty(kpidPackageOffset).Number);
      EXPECT_EQ(want, Contents(o)) << padding;
      // The cookie at the end, then the cookie before the padding.
      EXPECT_LE(o.Stream->Reads, 2 + 8) << padding;
    }
  }
}

TEST(Trailers, WhatIsNoAlignmentPaddingIsRefused) {
  const Bytes pkg = Package();
  const std::string plain = "no cookie at the end of the file; not an executable: the file starts";
  struct Case {
    const char* What;
    Bytes File;
    std::string Reason;
  };
  const Case cases[] = {
      {"eight zero bytes", Joined({pkg, Bytes(8, 0)}), plain},
      {"a byte that is not zero", Joined({pkg, Bytes(1, 0x20)}), plain},
      {"zeros after a byte that is not zero", Joined({pkg, Bytes{7}, Bytes(3, 0)}), plain},
      {"a cookie whose magic differs",
       [&] {
         Bytes f = Joined({pkg, Bytes(2, 0)});
         f[f.size() - 2 - kCookieSize + 3] = 0x0D;
         return f;
       }(),
       "; no cookie ends 1 to 7 zero bytes before the end"},
  };
  for (const Case& c : cases) {
    THarness o = OpenArchive(kCArchiveClassID, c.File);
    EXPECT_EQ(S_FALSE, o.OpenResult) << c.What;
    EXPECT_NE(std::string::npos, RefusalOf(o).find(c.Reason)) << c.What << ": " << RefusalOf(o);
    EXPECT_EQ(0u, o.Count());
  }
  // A file whose last bytes cannot end a padded cookie costs what it did:
  // the cookie at the end and the first bytes.
  for (const Bytes& file :
       {Joined({NoiseBytes(6000, 4), Bytes(5, 0)}), Joined({pkg, Bytes(9, 0)})}) {
    THarness o = OpenArchive(kCArchiveClassID, file);
    EXPECT_EQ(S_FALSE, o.OpenResult);
    EXPECT_LE(o.Stream->Reads, 2) << RefusalOf(o);
  }
}

TEST(Trailers, CodeSignatureAfterThePackage) {
  // A signed Mach-O's "__LINKEDIT": the package, zero bytes to 16, the
  // superblob, and what the signing left in the space it reserved (zeros,
  // or the bytes of an earlier signature before them).
  const Bytes pkg = Package();
  THarness bare = OpenArchive(kCArchiveClassID, pkg);
  ASSERT_EQ(S_OK, bare.OpenResult);
  const TContents want = Contents(bare);
  const Bytes stale = Joined({Bytes{0}, Blob(0x0B01, {}), Bytes(300, 0)});
  const std::vector<std::pair<const char*, Bytes>> afters = {
      {"nothing", {}}, {"zeros", Bytes(5000, 0)}, {"an earlier signature's end", stale}};
  for (const auto& after : afters) {
    for (size_t padding : {0, 1, 7, 10, 15}) {
      const Bytes signature = CodeSignature();
      const Bytes item = Joined({pkg, Bytes(padding, 0), signature, after.second});
      THarness o = OpenArchive(kCArchiveClassID, item);
      ASSERT_EQ(S_OK, o.OpenResult) << after.first << " " << padding << ": " << RefusalOf(o);
      EXPECT_EQ(TqorPackageFound::BeforeSignature, Handler(o)->Found());
      EXPECT_EQ(item.size() - pkg.size(), o.ArchiveProperty(kpidBytesAfterPackage).Number);
      EXPECT_EQ(want, Contents(o)) << after.first << " " << padding;
    }
  }
}

TEST(Trailers, WhatIsNoCodeSignatureIsRefused) {
  const Bytes pkg = Package();
  const Bytes signature = CodeSignature();
  const std::string none = "; no code signature in the last ";
  struct Case {
    const char* What;
    Bytes File;
    std::string Reason;
  };
  // A superblob whose length runs past the end, one whose index names a
  // blob past it, one whose blob is no blob.
  Bytes tooLong = signature;
  tooLong[7] += 100;
  Bytes badOffset = signature;
  badOffset[12 + 4 + 3] = 0xF0;
  Bytes notBlob = signature;
  notBlob[12 + 3 * 8] = 0x00;
  const Case cases[] = {
      {"16 zero bytes before the signature", Joined({pkg, Bytes(16, 0), signature}),
       "; a code signature at " + std::to_string(pkg.size() + 16) + ", no cookie before it"},
      {"no package before it", Joined({PatternBytes(3000), signature, Bytes(100, 0)}),
       "; a code signature at 3000, no cookie before it"},
      {"its length past the end", Joined({pkg, tooLong}), none},
      {"a blob past its end", Joined({pkg, badOffset, Bytes(200, 0)}), none},
      {"a blob without FA DE", Joined({pkg, notBlob}), none},
      {"zeros alone", Joined({PatternBytes(3000), Bytes(4000, 0)}), none},
  };
  for (const Case& c : cases) {
    THarness o = OpenArchive(kCArchiveClassID, c.File);
    EXPECT_EQ(S_FALSE, o.OpenResult) << c.What;
    EXPECT_NE(std::string::npos, RefusalOf(o).find(c.Reason)) << c.What << ": " << RefusalOf(o);
  }
  // A signature whose CMS blob holds data does not end with zeros or the
  // empty CMS blob: it is not looked for, and the refusal costs what it did.
  THarness signedByKey =
      OpenArchive(kCArchiveClassID, Joined({pkg, CodeSignature(PatternBytes(50, 7))}));
  EXPECT_EQ(S_FALSE, signedByKey.OpenResult);
  EXPECT_LE(signedByKey.Stream->Reads, 2) << RefusalOf(signedByKey);
}

TEST(Trailers, SignatureSearchReadsTheWindowOnly) {
  // Zeros at the end of a large file: the search reads the last MiB (or the
  // last 32nd of the file) in blocks, nothing before it.
  const size_t size = 48u << 20;
  Bytes file(size, 0);
  file[0] = 'q';
  THarness o = OpenArchive(kCArchiveClassID, file);
  EXPECT_EQ(S_FALSE, o.OpenResult);
  EXPECT_NE(std::string::npos,
            RefusalOf(o).find("; no code signature in the last 1572864 bytes (from 48758784)"))
      << RefusalOf(o);
  EXPECT_LE(o.Stream->BytesRead, (size / 32) + 64 * 1024 + 4096);
}

// ---------------------------------------------------------------------------
// Side-loaded packages

namespace {

Bytes PeProgram() {
  testexe::TPeLayout s;
  s.CertificateTable = false;
  s.Signed = false;
  s.Sections = {{".text", testexe::PeReturnOnly()}, {".rdata", testexe::Filler(0x600, 3)}};
  return testexe::BuildPe(s).File;
}

Bytes ElfProgram() {
  testexe::TElfLayout s;
  s.PackageSection = false;
  return testexe::BuildElf(s).File;
}

const Bytes kSideLoadMagicBytes(kSideLoadMagic, kSideLoadMagic + 8);

// The side-load signature as it may stand where the package would end: the
// magic alone (what PyInstaller writes), or the package's own cookie (88 or
// 24 bytes) with the side-load magic.
Bytes SideLoadSignature(const Bytes& pkg, UInt32 form) {
  if (form == kSideLoadMagicSize) return kSideLoadMagicBytes;
  Bytes cookie(pkg.end() - form, pkg.end());
  std::memcpy(cookie.data(), kSideLoadMagic, 8);
  return cookie;
}

// The executable with the signature appended.
Bytes SideLoading(const Bytes& program, const Bytes& pkg, UInt32 form) {
  return Joined({program, SideLoadSignature(pkg, form)});
}

// Executables of every container with the signature where PyInstaller's
// build puts it: appended, before a certificate table (signed later, 0 to 7
// zero bytes that align it between), in the ELF section "pydata" with the
// section header table after it, before a code signature (0 to 15 zero
// bytes between), in a slice of a fat file.
struct TSideLoadedBuild {
  const char* What;
  Bytes File;
  bool Windows;
};

std::vector<TSideLoadedBuild> SideLoadedBuilds(const Bytes& signature) {
  std::vector<TSideLoadedBuild> builds;
  {
    testexe::TPeLayout s;
    s.CertificateTable = false;
    s.Signed = false;
    s.Package = signature;
    builds.push_back({"an unsigned PE", testexe::BuildPe(s).File, true});
  }
  for (uint64_t padding : {0, 3, 7}) {
    testexe::TPeLayout s;
    s.Package = signature;
    s.Padding = padding;
    builds.push_back({padding == 0   ? "a signed PE"
                      : padding == 3 ? "a signed PE, 3 zero bytes"
                                     : "a signed PE, 7 zero bytes",
                      testexe::BuildPe(s).File, true});
  }
  {
    testexe::TElfLayout s;
    s.Package = signature;
    const testexe::TBuilt elf = testexe::BuildElf(s);
    EXPECT_GT(elf.SectionTableAt, elf.PackageEnd);  // the section header table follows it
    builds.push_back({"an ELF, section pydata", elf.File, false});
  }
  {
    testexe::TElfLayout s;
    s.PackageSection = false;
    builds.push_back({"an ELF, appended", Joined({testexe::BuildElf(s).File, signature}), false});
  }
  {
    testexe::TMachOLayout s;
    s.SignatureBlob = false;
    s.Signed = false;
    s.Package = signature;
    builds.push_back({"an unsigned Mach-O", testexe::BuildMachO(s).File, false});
  }
  for (uint64_t padding : {0, 8, 15}) {
    testexe::TMachOLayout s;
    s.Package = signature;
    s.Padding = padding;
    builds.push_back({padding == 0   ? "a signed Mach-O"
                      : padding == 8 ? "a signed Mach-O, 8 zero bytes"
                                     : "a signed Mach-O, 15 zero bytes",
                      testexe::BuildMachO(s).File, false});
  }
  for (bool signedSlices : {false, true}) {
    testexe::TMachOLayout plain;
    plain.SignatureBlob = plain.Signed = signedSlices;
    testexe::TMachOLayout loading = plain;
    loading.Package = signature;
    loading.CpuType = 0x01000007;  // x86_64
    // The slice with the signature first: its end is not the file's.
    testexe::TFatLayout fat;
    fat.Slices.resize(2);
    fat.Slices[0].Image = testexe::BuildMachO(loading).File;
    fat.Slices[0].CpuType = 0x01000007;
    fat.Slices[1].Image = testexe::BuildMachO(plain).File;
    builds.push_back({signedSlices ? "a fat Mach-O, signed slices" : "a fat Mach-O",
                      testexe::BuildFat(fat).File, false});
  }
  return builds;
}

struct TOpened {
  THarness Archive{kCArchiveClassID};
  TqorComPtr<TFakeOpenCallback> Callback = Make<TFakeOpenCallback>();
};

void OpenWith(TOpened& o, const Bytes& file, const std::wstring& name,
              std::map<std::wstring, Bytes> siblings) {
  o.Callback->HasName = !name.empty();
  o.Callback->Name = name;
  o.Callback->Siblings = std::move(siblings);
  o.Archive.Open(Make<TFakeInStream>(file), o.Callback.Get());
}

}  // namespace

TEST(SideLoaded, OpensThePackageNextToTheExecutable) {
  const Bytes pkg = Package();
  THarness bare = OpenArchive(kCArchiveClassID, pkg);
  ASSERT_EQ(S_OK, bare.OpenResult);
  const TContents want = Contents(bare);
  struct Case {
    const char* What;
    Bytes Program;
    std::wstring Name;
    std::wstring Package;
  };
  const Case cases[] = {
      {"a Windows program", PeProgram(), L"app.exe", L"app.pkg"},
      {"a Windows program, upper case", PeProgram(), L"APP.EXE", L"APP.pkg"},
      {"a Windows program of another suffix", PeProgram(), L"sample.bin", L"sample.pkg"},
      {"a Windows program without a suffix", PeProgram(), L"program", L"progpkg"},
      {"a Linux program", ElfProgram(), L"app", L"app.pkg"},
      {"a Linux program named .exe", ElfProgram(), L"tool.exe", L"tool.exe.pkg"},
      {"a name beyond ASCII", PeProgram(), L"pr\u00f6gr\u00e4mm \u6a21.exe",
       L"pr\u00f6gr\u00e4mm \u6a21.pkg"},
  };
  for (const Case& c : cases) {
    for (UInt32 form : {kSideLoadMagicSize, kShortCookieSize, kCookieSize}) {
      TOpened o;
      OpenWith(o, SideLoading(c.Program, pkg, form), c.Name, {{c.Package, pkg}});
      ASSERT_EQ(S_OK, o.Archive.OpenResult) << c.What << ": " << RefusalOf(o.Archive);
      EXPECT_EQ(std::vector<std::wstring>{c.Package}, o.Callback->Asked) << c.What;
      EXPECT_TRUE(Handler(o.Archive)->SideLoaded());
      EXPECT_EQ(TqorPackageFound::SideLoaded, Handler(o.Archive)->Found());
      EXPECT_EQ(c.Package, o.Archive.ArchiveProperty(kpidSideLoadedPackage).Text);
      EXPECT_EQ(0u, o.Archive.ArchiveProperty(kpidBytesAfterPackage).Number);
      EXPECT_EQ(want, Contents(o.Archive)) << c.What;
    }
  }
  // An appended package says nothing of a package file.
  THarness appended = OpenArchive(kCArchiveClassID, Joined({PeProgram(), pkg}));
  ASSERT_EQ(S_OK, appended.OpenResult);
  EXPECT_FALSE(Handler(appended)->SideLoaded());
  EXPECT_EQ(VT_EMPTY, appended.ArchiveProperty(kpidSideLoadedPackage).Type);
  // The package file by itself opens as any package.
  TOpened alone;
  OpenWith(alone, pkg, L"app.pkg", {});
  EXPECT_EQ(S_OK, alone.Archive.OpenResult);
  EXPECT_TRUE(alone.Callback->Asked.empty());
}

TEST(SideLoaded, TheSignatureWhereTheHeadersEndThePackage) {
  // Every container, with the signature where the build puts it, in each
  // of its forms: the package next to it opens. The name looked for is the
  // bootloader's of the platform.
  const Bytes pkg = Package();
  THarness bare = OpenArchive(kCArchiveClassID, pkg);
  ASSERT_EQ(S_OK, bare.OpenResult);
  const TContents want = Contents(bare);
  for (UInt32 form : {kSideLoadMagicSize, kShortCookieSize, kCookieSize}) {
    for (const TSideLoadedBuild& b : SideLoadedBuilds(SideLoadSignature(pkg, form))) {
      const std::wstring package = b.Windows ? L"sample.pkg" : L"sample.bin.pkg";
      TOpened o;
      OpenWith(o, b.File, L"sample.bin", {{package, pkg}});
      ASSERT_EQ(S_OK, o.Archive.OpenResult)
          << b.What << " " << form << ": " << RefusalOf(o.Archive);
      EXPECT_EQ(std::vector<std::wstring>{package}, o.Callback->Asked) << b.What;
      EXPECT_EQ(TqorPackageFound::SideLoaded, Handler(o.Archive)->Found()) << b.What;
      EXPECT_EQ(package, o.Archive.ArchiveProperty(kpidSideLoadedPackage).Text) << b.What;
      EXPECT_EQ(want, Contents(o.Archive)) << b.What << " " << form;
    }
  }
}

TEST(SideLoaded, TheSignatureElsewhereIsNone) {
  // The signature counts only where a cookie would: one byte of padding
  // that is not zero, more zero bytes than the place allows (none at the
  // file's end or a section's, up to 7 before a certificate table, 15
  // before a code signature), or the signature inside the program's image
  // leave the executable refused as before, without asking for a package
  // file.
  const Bytes pkg = Package();
  struct Case {
    const char* What;
    Bytes File;
  };
  std::vector<Case> cases;
  {
    testexe::TPeLayout s;
    s.Package = kSideLoadMagicBytes;
    s.Padding = 4;
    s.NonZeroPaddingAt = 2;
    cases.push_back(
        {"a PE, a byte before the certificate table that is not zero", testexe::BuildPe(s).File});
    s.Package = Joined({kSideLoadMagicBytes, Bytes(8, 0)});
    s.Padding = 0;
    s.NonZeroPaddingAt.reset();
    cases.push_back({"a PE, 8 zero bytes before the certificate table", testexe::BuildPe(s).File});
  }
  cases.push_back({"a PE, a zero byte after the signature",
                   Joined({PeProgram(), kSideLoadMagicBytes, Bytes(1, 0)})});
  cases.push_back(
      {"a PE, a byte after the signature", Joined({PeProgram(), kSideLoadMagicBytes, Bytes{1}})});
  {
    testexe::TPeLayout s;
    s.CertificateTable = false;
    s.Signed = false;
    s.Sections = {{".text", testexe::PeReturnOnly()},
                  {".rdata", Joined({testexe::Filler(0x1F8, 3), kSideLoadMagicBytes})},
                  {".data", testexe::Filler(0x200, 4)}};
    cases.push_back({"a PE, the signature ending a section", testexe::BuildPe(s).File});
  }
  {
    testexe::TElfLayout s;
    s.Package = kSideLoadMagicBytes;
    s.InSectionAfter = Bytes(1, 0);
    cases.push_back({"an ELF, a zero byte after it in pydata", testexe::BuildElf(s).File});
  }
  {
    testexe::TMachOLayout s;
    s.Package = Joined({kSideLoadMagicBytes, Bytes{1}});
    s.Padding = 7;
    cases.push_back({"a Mach-O, a byte after the signature", testexe::BuildMachO(s).File});
  }
  for (const Case& c : cases) {
    TOpened o;
    OpenWith(o, c.File, L"sample.bin", {{L"sample.pkg", pkg}, {L"sample.bin.pkg", pkg}});
    EXPECT_EQ(S_FALSE, o.Archive.OpenResult) << c.What;
    EXPECT_TRUE(o.Callback->Asked.empty()) << c.What;
    EXPECT_EQ(std::string::npos, RefusalOf(o.Archive).find("side-load"))
        << c.What << ": " << RefusalOf(o.Archive);
  }
}

TEST(SideLoaded, RefusalsNameTheFileLookedFor) {
  // The side-load signature is PyInstaller's: a package that is missing or
  // no package is shown as the archive's error.
  const Bytes pkg = Package();
  const Bytes exe = SideLoading(PeProgram(), pkg, kSideLoadMagicSize);
  const std::string prefix = "the executable carries the side-load signature; ";
  {
    TOpened o;
    OpenWith(o, exe, L"app.exe", {});
    EXPECT_TRUE(o.Archive.ShowsRefusal());
    EXPECT_EQ(prefix + "no file \"app.pkg\" next to it", RefusalOf(o.Archive));
  }
  {
    TOpened o;
    OpenWith(o, exe, L"d\u00e9j\u00e0.exe", {{L"app.pkg", pkg}});
    EXPECT_EQ(prefix + "no file \"d\xc3\xa9j\xc3\xa0.pkg\" next to it", RefusalOf(o.Archive));
  }
  {
    TOpened o;
    OpenWith(o, exe, L"app.exe", {{L"app.pkg", PatternBytes(1000, 5)}});
    EXPECT_TRUE(o.Archive.ShowsRefusal());
    EXPECT_EQ(prefix + "\"app.pkg\" next to it (1000 bytes) has no cookie at its end",
              RefusalOf(o.Archive));
  }
  {
    TOpened o;
    OpenWith(o, exe, L"", {{L"app.pkg", pkg}});
    EXPECT_TRUE(o.Archive.ShowsRefusal());
    EXPECT_EQ(prefix + "the host gives no name of it to find its package by", RefusalOf(o.Archive));
  }
  {
    TOpened o;
    o.Callback->OfferVolume = false;
    OpenWith(o, exe, L"app.exe", {{L"app.pkg", pkg}});
    EXPECT_TRUE(o.Archive.ShowsRefusal());
    EXPECT_EQ(prefix + "its package is a file next to it, which the host offers no way to open",
              RefusalOf(o.Archive));
  }
  THarness noCallback = OpenArchive(kCArchiveClassID, exe);
  EXPECT_TRUE(noCallback.ShowsRefusal());
  EXPECT_NE(std::string::npos, RefusalOf(noCallback).find("offers no way to open"));
  // A file that is not an executable and ends with the magic is no
  // side-loading executable.
  TOpened notExe;
  OpenWith(notExe, Joined({PatternBytes(500), kSideLoadMagicBytes}), L"app", {{L"app.pkg", pkg}});
  EXPECT_EQ(S_FALSE, notExe.Archive.OpenResult);
  EXPECT_TRUE(notExe.Callback->Asked.empty());
}

TEST(SideLoaded, PackageNames) {
  // Windows: the last three characters become "pkg"; elsewhere ".pkg" is
  // appended.
  const std::tuple<std::wstring, bool, std::wstring> cases[] = {
      {L"app.exe", true, L"app.pkg"},
      {L"App.ExE", true, L"App.pkg"},
      {L"sample.bin", true, L"sample.pkg"},
      {L".exe", true, L".pkg"},
      {L"app.exe.exe", true, L"app.exe.pkg"},
      {L"app", true, L"pkg"},
      {L"a.b.c", true, L"a.pkg"},
      {L"\u6a21\u6a21\u6a21\u6a21", true, L"\u6a21pkg"},
      {L"x\U0001F40D.\U0001F40D", true, L"xpkg"},
      {L"ab\U0001F40D.\U0001F40D", true, L"abpkg"},
      {L"app.exe", false, L"app.exe.pkg"},
      {L"a.b.c", false, L"a.b.c.pkg"},
      {L"a", false, L"a.pkg"},
  };
  for (const auto& c : cases) {
    std::wstring name;
    EXPECT_TRUE(SideLoadedPackageName(std::get<0>(c), std::get<1>(c), name))
        << Narrow(std::get<0>(c));
    EXPECT_EQ(std::get<2>(c), name) << Narrow(std::get<0>(c));
  }
  // A Windows name of fewer than three characters has none.
  for (const std::wstring& shorter :
       {std::wstring(L""), std::wstring(L"ab"), std::wstring(L"a\U0001F40D")}) {
    std::wstring name = L"left";
    EXPECT_FALSE(SideLoadedPackageName(shorter, true, name)) << Narrow(shorter);
    EXPECT_EQ(L"", name);
  }
  const Bytes exe = SideLoading(PeProgram(), Package(), kSideLoadMagicSize);
  TOpened o;
  OpenWith(o, exe, L"ab", {{L"pkg", Package()}});
  EXPECT_TRUE(o.Archive.ShowsRefusal());
  EXPECT_EQ("the executable carries the side-load signature; its name \"ab\" is shorter than the "
            "three characters that its package's name replaces",
            RefusalOf(o.Archive));
  EXPECT_TRUE(o.Callback->Asked.empty());
}
