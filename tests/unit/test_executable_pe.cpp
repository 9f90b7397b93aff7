// A signed PE file (certificate table): the padding signing adds, malformed
// headers, and the lookups of a resource and of the certificate table.
#include "tests/unit/ExecutableLayoutTest.h"

using namespace exelayout;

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

// --- malformed headers

TEST(ExecutableLayout, MalformedPeHeadersAreNotFound) {
  std::vector<TMalformedCase> cases;
  auto pe = [&](const std::string& what, std::function<void(TPeLayout&)> change,
                const std::string& reason, bool endOnly = false) {
    TPeLayout s;
    change(s);
    cases.push_back({"PE: " + what, BuildPe(s).File, reason, endOnly});
  };
  const std::string peMissed = "PE: no cookie ends at the certificate table (";

  pe(
      "not signed", [](TPeLayout& s) { s.Signed = false; },
      "PE: not signed: the security directory's size is 0");
  pe(
      "e_lfanew past the end", [](TPeLayout& s) { s.LfanewField = 0x7FFFFFF0; },
      "PE: the NT headers at 2147483632 (e_lfanew) run past the end of the file");
  pe(
      "e_lfanew 0xFFFFFFFF", [](TPeLayout& s) { s.LfanewField = 0xFFFFFFFF; },
      "PE: the NT headers at 4294967295 (e_lfanew) run past the end of the file");
  const size_t peSize = BuildPe(TPeLayout{}).File.size();
  pe(
      "e_lfanew just before the end", [&](TPeLayout& s) { s.LfanewField = peSize - 10; },
      "PE: the NT headers at " + std::to_string(peSize - 10) + " (e_lfanew) run past");
  pe(
      "no PE signature", [](TPeLayout& s) { s.Signature = false; },
      "PE: no \"PE\\0\\0\" signature at 128 (e_lfanew)");
  pe(
      "ROM optional header", [](TPeLayout& s) { s.OptionalMagic = 0x107; },
      "PE: optional header magic 0x107 is neither PE32 (0x10B) nor PE32+ (0x20B)");
  pe(
      "4 directories", [](TPeLayout& s) { s.RvaCount = 4; },
      "PE: 4 data directories, none for the security directory (index 4)");
  pe(
      "0 directories", [](TPeLayout& s) { s.RvaCount = 0; },
      "PE: 0 data directories, none for the security directory");
  pe(
      "optional header too small for directory 4",
      [](TPeLayout& s) { s.OptionalSize = 112 + 4 * 8 + 7; },
      "PE: the optional header (151 bytes) is too small for the security directory (152 bytes)");
  pe(
      "PE32 optional header too small",
      [](TPeLayout& s) {
        s.Plus = false;
        s.OptionalSize = 96 + 4 * 8;
      },
      "PE: the optional header (128 bytes) is too small for the security directory (136 bytes)");
  pe(
      "file ends inside the NT headers",
      [](TPeLayout& s) { s.TruncateTo = testexe::kPeNtHeadersAt + 100; },
      "PE: the optional header (152 bytes at 152) runs past the end of the file (228 bytes)");
  pe(
      "table size 0", [](TPeLayout& s) { s.TableSize = 0; },
      "PE: not signed: the security directory's size is 0");
  const std::string peTable = std::to_string(BuildPe(TPeLayout{}).StructureEnd);
  pe(
      "table does not reach the end", [](TPeLayout& s) { s.TableSize = 32; },
      "PE: the certificate table (32 bytes at " + peTable +
          ") ends 8 bytes before the end of the file");
  pe(
      "bytes after the table", [](TPeLayout& s) { s.After = {0, 0, 0, 0, 0, 0, 0, 0}; },
      "PE: the certificate table (40 bytes at " + peTable +
          ") ends 8 bytes before the end of the file");
  pe(
      "table past the end", [](TPeLayout& s) { s.TableOffset = 0x7FFFFFF0; },
      "PE: the certificate table at 2147483632 starts past the end of the file");
  pe(
      "offset + size overflows 32 bits",
      [](TPeLayout& s) {
        s.TableOffset = 0xFFFFFFF0;
        s.TableSize = 0x40;
      },
      "PE: the certificate table at 4294967280 starts past the end of the file");
  pe(
      "table size larger than the file", [](TPeLayout& s) { s.TableSize = 0xFFFFFFFF; },
      "PE: the certificate table (4294967295 bytes at " + peTable +
          ") runs 4294967255 bytes past the end of the file");
  pe(
      "table inside the headers",
      [&](TPeLayout& s) {
        s.TableOffset = 0x100;
        s.TableSize = peSize - 0x100;
      },
      "PE: the certificate table at 256 lies inside the headers (they end at 392)");
  TPeLayout padded;
  padded.Padding = 8;
  pe(
      "package 8 bytes before the table", [](TPeLayout& s) { s.Padding = 8; },
      peMissed + std::to_string(BuildPe(padded).StructureEnd) + ") or up to 7 zero bytes before it",
      true);

  ExpectMalformedRefused(cases);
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
