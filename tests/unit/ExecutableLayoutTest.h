// What the tests of the executable reader share (test_executable_*.cpp):
// the demo package, the builders' layouts around it, opening a file as the
// handler and as the layout alone, every well-formed kind, and the check of
// malformed headers. Minimal executables are built in code
// (tests/support/ExecutableBuilder.h) around a generated package.
#pragma once

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <set>

#include "formats/carchive/qorCArchive.h"
#include "formats/executable/qorExecutableLayout.h"
#include "library/qor7zExports.h"
#include "tests/fakehost/Harness.h"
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

namespace exelayout {

inline const GUID kCArchiveID =
    MakeGuid(0x85EA5C9F, 0xED3A, 0x4812, 0xBA, 0x2A, 0xCB, 0x4E, 0x6D, 0x6D, 0x34, 0xC7);

// ---------------------------------------------------------------------------
// The package

inline TEntryLayout Entry(const std::string& name, const Bytes& data, char type, bool compress) {
  TEntryLayout e;
  e.Name = name;
  e.Data = data;
  e.Type = type;
  e.Compress = compress;
  return e;
}

inline TPackageLayout DemoLayout() {
  TPackageLayout s;
  s.Entries = {Entry("readme.txt", PatternBytes(300, 1), 'x', false),
               Entry("data/blob.bin", PatternBytes(5000, 2), 'x', true),
               Entry("main", CodeBytes(200, 3), 's', true)};
  return s;
}

inline Bytes DemoPackage() { return BuildPackage(DemoLayout()); }

inline Bytes ShortCookiePackage() {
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
inline const uint64_t kElfPackageAt = BuildElf(TElfLayout{}).PackageStart;
inline const uint64_t kMachOPackageAt = BuildMachO(TMachOLayout{}).PackageStart;

// An ELF64 file with 65536 sections (the table padded with empty ones) whose
// names section is also found at index 0xFF00: through SHN_XINDEX, or, when
// escaped is false, with 0xFF00 written into e_shstrndx itself.
inline Bytes ElfWithManySections(bool escaped) {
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
inline Bytes FatOf(const Bytes& thin, bool is64 = false) {
  TFatLayout fat;
  fat.Is64 = is64;
  fat.Slices.push_back({kCpuTypeArm64, 0, thin, 12, {}, {}, {}});
  return BuildFat(fat).File;
}

// A thin program without package, signed, for the slices around the one
// that holds the package.
inline TMachOLayout SignedProgram(bool is64 = true) {
  TMachOLayout s;
  s.Is64 = is64;
  s.Package.clear();
  s.Code = testexe::Filler(0x3000, 21);
  return s;
}

// A fat file of count slices laid out as lipo lays them out (aligned to
// 2^14), slice at holding the package (its layout given), the others
// signed programs without package; where its package lies in the file.
inline TBuilt FatWithPackage(size_t count, size_t at, const TMachOLayout& layout,
                             bool wide = false) {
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
inline std::vector<uint64_t> SignatureEnds(const testexe::TFatBuilt& built) {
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
inline Bytes BuildZip() {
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

// A package handler opened as the fake host opens one (THarness), with the
// handler's own record of where it found the package.
struct TOpened : THarness {
  TOpened() : THarness(kCArchiveID) {}
  Tqor7zCArchiveArchive* Handler() const {
    return static_cast<Tqor7zCArchiveArchive*>(Archive.Get());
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
  HRESULT Failure = E_FAIL;
};

inline TOpened Open(TqorComPtr<TFakeInStream> stream) {
  TOpened o;
  o.THarness::Open(std::move(stream));
  return o;
}

inline TOpened OpenBytes(const Bytes& file) { return Open(Make<TFakeInStream>(file)); }

// What the layout finds, without the handler.
struct TFound {
  bool Found = false;
  std::vector<TqorPackageEndCandidate> Candidates;
  std::string Reason;
  HRESULT Result = S_OK;
  int Reads = 0;
};

inline TFound Find(const Bytes& file) {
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

inline const char* KindName(TqorExecutableKind kind) {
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

inline std::vector<TKindCase> WellFormedCases() {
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

inline void ExpectDemoListing(TOpened& o, const std::string& what) {
  ASSERT_EQ(3u, o.Count()) << what;
  EXPECT_EQ(L"readme.txt", o.Path(0)) << what;
  EXPECT_EQ(L"data/blob.bin", o.Path(1)) << what;
  EXPECT_EQ(L"main.pyc", o.Path(2)) << what;
}

// Where the bytes what first stand in file.
inline size_t Where(const Bytes& file, const Bytes& what) {
  return size_t(std::search(file.begin(), file.end(), what.begin(), what.end()) - file.begin());
}

// A malformed executable: its name, its bytes, and the piece of the reason
// it must be refused for (a piece of the text that no other reason has, so
// that a row refused for another reason fails). A few headers are well
// formed but put the end where no cookie ends (EndOnly): the structure is
// found, the package is not.
struct TMalformedCase {
  std::string what;
  Bytes file;
  std::string reason;
  bool endOnly = false;
};

// The layout finds no package in each case, for its reason; the handler
// refuses with that reason, or finds the package by its search back from
// the end of the file where the case's image leaves one there.
inline void ExpectMalformedRefused(const std::vector<TMalformedCase>& cases) {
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
  const std::vector<std::string> searchNotes = {
      "", "; not searched: ", "; nothing follows the executable's image",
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

}  // namespace exelayout
