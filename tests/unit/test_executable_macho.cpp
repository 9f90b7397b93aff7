// A signed thin Mach-O file (code signature) and a fat Mach-O file (a slice,
// or a slice's code signature): the slices, the padding before the
// signature, malformed headers, and the lookup of sections by name.
#include "tests/unit/ExecutableLayoutTest.h"

using namespace exelayout;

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
  s.Slices.push_back(
      {testexe::kCpuTypeX86_64, 3, BuildMachO(unsignedProgram).File, 12, {}, {}, {}});
  const TBuilt last = BuildMachO(TMachOLayout{});
  s.Slices.push_back({kCpuTypeArm64, 2, last.File, 14, {}, {}, {}});
  const testexe::TFatBuilt built = BuildFat(s);
  const std::vector<uint64_t>& at = built.SliceOffsets;
  EXPECT_EQ((std::vector<uint64_t>{0x4000, 0x8000, 0xC000}), at);  // each at its 2^align

  const TFound found = Find(built.File);
  ASSERT_TRUE(found.Found) << found.Reason;
  ASSERT_EQ(3u, found.Candidates.size());
  const std::vector<uint64_t> ends = {at[0] + BuildMachO(SignedProgram()).StructureEnd,
                                      at[1] + s.Slices[1].Image.size(), at[2] + last.StructureEnd};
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

// Up to the 15 zero bytes of the signature's alignment stand between the
// package and the code signature (see test_executable_pe.cpp).
TEST(ExecutableLayout, ZeroPaddingBeforeTheCodeSignature) {
  for (uint64_t padding = 0; padding <= 16; ++padding) {
    for (bool shortCookie : {false, true}) {
      TMachOLayout s;
      s.Padding = padding;
      if (shortCookie) s.Package = ShortCookiePackage();
      TBuilt built = BuildMachO(s);
      TOpened o = OpenBytes(built.File);
      if (shortCookie &&
          padding + testexe::kMachOSignatureLength == kCookieSize - kShortCookieSize) {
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
        EXPECT_EQ(TqorPackageFound::BySearch, nonZero.Handler()->Found()) << padding << " " << at;
      }
    }
  }
}

// --- malformed headers

TEST(ExecutableLayout, MalformedMachOHeadersAreNotFound) {
  std::vector<TMalformedCase> cases;
  auto macho = [&](const std::string& what, std::function<void(TMachOLayout&)> change,
                   const std::string& reason, bool endOnly = false) {
    TMachOLayout s;
    change(s);
    cases.push_back({"Mach-O: " + what, BuildMachO(s).File, reason, endOnly});
  };
  const std::string machoMissed = "Mach-O: no cookie ends at the code signature (";

  macho(
      "not signed", [](TMachOLayout& s) { s.Signed = false; },
      "Mach-O: not signed: no LC_CODE_SIGNATURE among its 2 load commands");
  macho(
      "commands past the end", [](TMachOLayout& s) { s.CommandsSizeField = 0x7FFFFFFF; },
      "Mach-O: the load commands (2147483647 bytes, sizeofcmds) run past the end of the file");
  macho(
      "commands size 0xFFFFFFFF", [](TMachOLayout& s) { s.CommandsSizeField = 0xFFFFFFFF; },
      "Mach-O: the load commands (4294967295 bytes, sizeofcmds) run past the end");
  macho(
      "more commands than their size holds", [](TMachOLayout& s) { s.CommandCountField = 8; },
      "Mach-O: 8 load commands cannot fit in their 56 bytes");
  macho(
      "count 0xFFFFFFFF", [](TMachOLayout& s) { s.CommandCountField = 0xFFFFFFFF; },
      "Mach-O: 4294967295 load commands cannot fit in their 56 bytes");
  macho(
      "commands cut before the signature",
      [](TMachOLayout& s) { s.CommandsSizeField = 24 + 16 + 8; },
      "Mach-O: load command 2 (16 bytes) runs past the commands' end (8 bytes left)");
  macho(
      "command size below 8", [](TMachOLayout& s) { s.FirstCommandSizeField = 4; },
      "Mach-O: load command 0's size 4 is below 8");
  macho(
      "command size 0", [](TMachOLayout& s) { s.FirstCommandSizeField = 0; },
      "Mach-O: load command 0's size 0 is below 8");
  macho(
      "command size past the commands", [](TMachOLayout& s) { s.FirstCommandSizeField = 0x1000; },
      "Mach-O: load command 0 (4096 bytes) runs past the commands' end (56 bytes left)");
  macho(
      "signature command of 8 bytes", [](TMachOLayout& s) { s.SignatureCommandSize = 8; },
      "Mach-O: LC_CODE_SIGNATURE (load command 2) of 8 bytes, below 16");
  macho(
      "signature past the end", [](TMachOLayout& s) { s.DataOffset = 0x7FFFFFF0; },
      "Mach-O: the code signature (48 bytes at 2147483632) runs past the end of the file");
  macho(
      "signature size past the end", [](TMachOLayout& s) { s.DataSize = 0x7FFFFFFF; },
      "Mach-O: the code signature (2147483647 bytes at ");
  macho(
      "offset + size overflows 32 bits",
      [](TMachOLayout& s) {
        s.DataOffset = 0xFFFFFFF0;
        s.DataSize = 0x100;
      },
      "Mach-O: the code signature (256 bytes at 4294967280) runs past the end of the file");
  TMachOLayout farSignature;
  farSignature.Padding = 16;
  macho(
      "package 16 bytes before the signature", [](TMachOLayout& s) { s.Padding = 16; },
      machoMissed + std::to_string(BuildMachO(farSignature).StructureEnd) +
          ") or up to 15 zero bytes before it",
      true);
  macho(
      "signature offset at the package start",
      [](TMachOLayout& s) { s.DataOffset = kMachOPackageAt; },
      machoMissed + std::to_string(kMachOPackageAt) + ")", true);

  ExpectMalformedRefused(cases);
}

TEST(ExecutableLayout, MalformedFatHeadersAreNotFound) {
  std::vector<TMalformedCase> cases;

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
  fat(
      "no architectures", [](TFatLayout& s) { s.ArchCountField = 0; },
      "Mach-O fat: 0 architectures (nfat_arch), not 1 to 32");
  fat(
      "33 architectures", [](TFatLayout& s) { s.ArchCountField = 33; },
      "Mach-O fat: 33 architectures (nfat_arch), not 1 to 32");
  fat(
      "entries past the end of the file",
      [](TFatLayout& s) {
        s.ArchCountField = 32;
        s.Slices.clear();
      },
      "Mach-O fat: the header and its 32 entries (648 bytes) run past the end of the file "
      "(8 bytes)");
  fat(
      "slice past the end of the file", [](TFatLayout& s) { s.Slices[1].SizeField = 0x7FFFFFFF; },
      "Mach-O fat: slice 1 (2147483647 bytes at 32768) runs past the end of the file");
  fat(
      "slice offset past 2^32",
      [](TFatLayout& s) {
        s.Is64 = true;
        s.Slices[0].OffsetField = uint64_t(1) << 32;
      },
      "Mach-O fat: slice 0 (" + std::to_string(sliceSize) +
          " bytes at 4294967296) runs past the end");
  fat(
      "slice inside the fat header", [](TFatLayout& s) { s.Slices[0].OffsetField = 16; },
      "Mach-O fat: slice 0 at 16 starts inside the fat header (48 bytes)");
  fat(
      "slice offset not aligned",
      [](TFatLayout& s) {
        s.Slices[0].OffsetField = 0x4000 + 0x800;
        s.Slices[0].SizeField = 0x100;
      },
      "Mach-O fat: slice 0 at 18432 is not aligned to 2^14");
  fat(
      "alignment 2^21", [](TFatLayout& s) { s.Slices[0].AlignField = 21; },
      "Mach-O fat: slice 0's alignment 2^21 is above 2^20");
  fat(
      "alignment 2^0xFFFFFFFF", [](TFatLayout& s) { s.Slices[1].AlignField = 0xFFFFFFFF; },
      "Mach-O fat: slice 1's alignment 2^4294967295 is above 2^20");
  fat(
      "slice of 3 bytes", [](TFatLayout& s) { s.Slices[1].SizeField = 3; },
      "Mach-O fat: slice 1 (3 bytes at 32768) is too short for a Mach-O header");
  fat(
      "slice of zeros", [](TFatLayout& s) { s.Slices[1].Image = Bytes(4096, 0); },
      "Mach-O fat: slice 1 (4096 bytes at 32768) does not start with a Mach-O header "
      "(00 00 00 00)");
  fat(
      "a fat slice", [](TFatLayout& s) { s.Slices[0].Image = FatOf(Bytes(64, 1)); },
      "Mach-O fat: slice 0 (4160 bytes at 16384) does not start with a Mach-O header "
      "(CA FE BA BE)");
  fat(
      "slice cut inside its header", [](TFatLayout& s) { s.Slices[0].SizeField = 20; },
      "Mach-O fat: slice 0: the slice (20 bytes) ends inside the 32-byte header");
  fat(
      "slice's commands past the slice",
      [](TFatLayout& s) {
        TMachOLayout thin = SignedProgram();
        thin.CommandsSizeField = 0x7FFFFFFF;
        s.Slices[1].Image = BuildMachO(thin).File;
      },
      "Mach-O fat: slice 1: the load commands (2147483647 bytes, sizeofcmds) run past the end "
      "of the slice");
  fat(
      "slice's command of size 0",
      [](TFatLayout& s) {
        TMachOLayout thin;
        thin.FirstCommandSizeField = 0;
        s.Slices[0].Image = BuildMachO(thin).File;
      },
      "Mach-O fat: slice 0: load command 0's size 0 is below 8");
  fat(
      "a signature past the slice, inside the file",
      [](TFatLayout& s) { s.Slices[0].SizeField = s.Slices[0].Image.size() - 1; },
      "Mach-O fat: slice 0: the code signature (48 bytes at " + std::to_string(sliceSize - 48) +
          ") runs past the end of the slice (" + std::to_string(sliceSize - 1) + " bytes)");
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
  fat(
      "the package 16 bytes before slice 0's signature",
      [](TFatLayout& s) {
        TMachOLayout distant;
        distant.Padding = 16;
        s.Slices[0].Image = BuildMachO(distant).File;
      },
      "Mach-O fat: no cookie ends at slice 0's code signature (", true);

  ExpectMalformedRefused(cases);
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
  fat.Slices.push_back(
      {kCpuTypeArm64, 1, MachOWithSections({{"payload_bin", other}}), 14, {}, {}, {}});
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
