// An ELF file (the "pydata" section): the section is the package, malformed
// headers, and the cost of many sections.
#include "tests/unit/ExecutableLayoutTest.h"

using namespace exelayout;

// An added zero byte, seven zero bytes and three other bytes are each tried. S_FALSE is itself a
// success code, so the result is compared exactly and not merely tested for failure.
TEST(ExecutableLayout, ThePackageOfAnElfIsExactlyTheSection) {
  // A section longer than the package (even by zero bytes) is refused: the
  // cookie must end where the section ends.
  for (const Bytes& after : {Bytes{0}, Bytes(7, 0), Bytes{1, 2, 3}}) {
    TElfLayout s;
    s.InSectionAfter = after;
    EXPECT_EQ(S_FALSE, OpenBytes(BuildElf(s).File).OpenResult) << after.size();
  }
}

// --- malformed headers

TEST(ExecutableLayout, MalformedElfHeadersAreNotFound) {
  std::vector<TMalformedCase> cases;
  // Builds each case from a fresh default layout, so a file departs from a sound one only by what
  // its change does. Nothing is opened here; the cases pile up in the vector until the end of the
  // test.
  auto elf = [&](const std::string& what, std::function<void(TElfLayout&)> change,
                 const std::string& reason, bool endOnly = false) {
    TElfLayout s;
    change(s);
    cases.push_back({"ELF: " + what, BuildElf(s).File, reason, endOnly});
  };
  const std::string elfMissed = "ELF: no cookie ends at the end of section \"pydata\" (";

  // The default layout has 4 sections, numbered 0 to 3. Where a wrong name, or none, is the only
  // fault, this is the text to expect.
  const std::string noPydata = "ELF: none of the 4 sections is named \"pydata\"";
  elf(
      "no pydata section", [](TElfLayout& s) { s.Name = "pydatb"; }, noPydata);
  // Starts with the wanted name, so a comparison of the first six characters alone would accept
  // it.
  elf(
      "a longer name", [](TElfLayout& s) { s.Name = "pydata2"; }, noPydata);
  elf(
      "a shorter name", [](TElfLayout& s) { s.Name = "pydat"; }, noPydata);
  elf(
      "class 3", [](TElfLayout& s) { s.Class = 3; },
      "ELF: class 3 is neither 32-bit (1) nor 64-bit (2)");
  elf(
      "byte order 0", [](TElfLayout& s) { s.Data = 0; },
      "ELF: byte order 0 is neither little (1) nor big endian (2)");
  elf(
      "byte order 3", [](TElfLayout& s) { s.Data = 3; }, "ELF: byte order 3 is neither");
  elf(
      "no section table", [](TElfLayout& s) { s.TableOffsetField = 0; },
      "ELF: no section header table (e_shoff 0)");
  // 0x7FFFFFFF0 is 34359738352, which needs more than 32 bits; the full number in the message
  // shows that the offset was not truncated.
  elf(
      "table past the end", [](TElfLayout& s) { s.TableOffsetField = 0x7FFFFFFF0; },
      "ELF: the section header table at 34359738352 runs past the end of the file");
  // The offset is 2^64 - 16. Adding the table's 4 * 64 = 256 bytes wraps to 240, which lies inside
  // the file, so a bounds check on the plain sum would pass.
  elf(
      "table offset near 2^64", [](TElfLayout& s) { s.TableOffsetField = ~uint64_t(15); },
      "ELF: the section header table at 18446744073709551600 runs past the end of the file");
  // The same trap at 32 bits: 0xFFFFFFF0 is 2^32 - 16, so an end computed in 32 bits would wrap to
  // a small offset.
  elf(
      "ELF32 table past the end",
      [](TElfLayout& s) {
        s.Is64 = false;
        s.TableOffsetField = 0xFFFFFFF0;
      },
      "ELF: the section header table at 4294967280 runs past the end of the file");
  elf(
      "entry size below a section header", [](TElfLayout& s) { s.EntrySizeField = 63; },
      "ELF: section header size 63 (e_shentsize) is below 64");
  elf(
      "entry size 0", [](TElfLayout& s) { s.EntrySizeField = 0; },
      "ELF: section header size 0 (e_shentsize) is below 64");
  // Large enough for a section header, so the minimum size does not refuse it; the table's total
  // does, at 4 * 65535 = 262140 bytes.
  elf(
      "entry size 0xFFFF", [](TElfLayout& s) { s.EntrySizeField = 0xFFFF; },
      "ELF: 4 sections of 65535 bytes at ");
  // 0xFEFF is 65279, the highest count below the reserved values that start at 0xFF00. The table
  // would take 65279 * 64 = 4177856 bytes.
  elf(
      "more sections than the file holds", [](TElfLayout& s) { s.CountField = 0xFEFF; },
      "ELF: 65279 sections of 64 bytes at ");
  elf(
      "e_shnum 0, section 0 says 0",
      [](TElfLayout& s) {
        s.ZeroCount = true;
        s.Section0Size = 0;
      },
      "ELF: no sections (e_shnum 0, section 0 says 0)");
  // 2^62 sections of 64 bytes make 2^68, which is 0 in 64 bits: a size check on the wrapped
  // product would see an empty table and let it through.
  elf(
      "e_shnum 0, section 0 says 2^62",
      [](TElfLayout& s) {
        s.ZeroCount = true;
        s.Section0Size = uint64_t(1) << 62;
      },
      "ELF: 4611686018427387904 sections of 64 bytes at ");
  // Here the product wraps to 2^64 - 64, and adding the table's offset wraps once more, to 64
  // bytes before the table.
  elf(
      "e_shnum 0, section 0 says 2^64-1",
      [](TElfLayout& s) {
        s.ZeroCount = true;
        s.Section0Size = ~uint64_t(0);
      },
      "ELF: 18446744073709551615 sections of 64 bytes at ");
  // Index 0 is the null section, which can't hold names, so the valid range starts at 1; the next
  // case takes the first index past the other end.
  elf(
      "names index 0", [](TElfLayout& s) { s.NamesIndexField = 0; },
      "ELF: the name table's index 0 is not a section (1 to 3)");
  elf(
      "names index past the table", [](TElfLayout& s) { s.NamesIndexField = 4; },
      "ELF: the name table's index 4 is not a section (1 to 3)");
  elf(
      "names index reserved", [](TElfLayout& s) { s.NamesIndexField = 0xFF00; },
      "ELF: the name table's index 0xFF00 (e_shstrndx) is reserved");
  // The last reserved value before 0xFFFF, which is SHN_XINDEX and means that the index is in
  // section 0's link field, as in the cases further down.
  elf(
      "names index reserved 0xFFFE", [](TElfLayout& s) { s.NamesIndexField = 0xFFFE; },
      "ELF: the name table's index 0xFFFE (e_shstrndx) is reserved");
  cases.push_back({"ELF: names index 0xFF00 in e_shstrndx", ElfWithManySections(false),
                   "ELF: the name table's index 0xFF00 (e_shstrndx) is reserved"});
  elf(
      "SHN_XINDEX, section 0 says 0",
      [](TElfLayout& s) {
        s.XIndex = true;
        s.Section0Link = 0;
      },
      "ELF: the name table's index 0 is not a section (1 to 3)");
  elf(
      "SHN_XINDEX, section 0 says 4",
      [](TElfLayout& s) {
        s.XIndex = true;
        s.Section0Link = 4;
      },
      "ELF: the name table's index 4 is not a section (1 to 3)");
  // The largest 32-bit index: adding 1 to it in 32 bits gives 0, so a check written as index + 1
  // against the count would accept it.
  elf(
      "SHN_XINDEX, section 0 says 0xFFFFFFFF",
      [](TElfLayout& s) {
        s.XIndex = true;
        s.Section0Link = 0xFFFFFFFF;
      },
      "ELF: the name table's index 4294967295 is not a section (1 to 3)");
  elf(
      "names past the end", [](TElfLayout& s) { s.NamesOffset = 0x7FFFFFFF0; },
      "ELF: the name table (section 3, 24 bytes at 34359738352) runs past the end of the file");
  elf(
      "names size past the end", [](TElfLayout& s) { s.NamesSize = 0x7FFFFFFF; },
      "ELF: the name table (section 3, 2147483647 bytes at ");
  // 2^64 - 8 plus 256 wraps to 248, so the end of the name table would seem to lie near the start
  // of the file.
  elf(
      "names offset + size overflow",
      [](TElfLayout& s) {
        s.NamesOffset = ~uint64_t(7);
        s.NamesSize = 0x100;
      },
      "ELF: the name table (section 3, 256 bytes at 18446744073709551608) runs past the end");
  // The name with its closing zero takes 7 bytes, so a table of 6 can't hold it anywhere.
  elf(
      "names too short for pydata", [](TElfLayout& s) { s.NamesSize = 6; },
      "ELF: the name table (6 bytes) is too short for \"pydata\"");
  elf(
      "name offset past the names", [](TElfLayout& s) { s.PydataNameOffset = 0x10000; }, noPydata);
  // The 4096 decoys and the real name make 4097, one above the limit. Each decoy adds 7 bytes,
  // hence 24 + 4096 * 7 = 28696.
  elf(
      "4097 pydata names", [](TElfLayout& s) { s.DecoyNames = 4096; },
      "ELF: the name table (28696 bytes) reads \"pydata\" in more than 4096 places");
  elf(
      "name cut by the end of the names",
      [](TElfLayout& s) {
        // Leaves 13 bytes: the name starts at 7 and its six letters fill the table to the end.
        // Unlike the 6-byte table this one is long enough, but the name has no terminator within
        // it.
        s.NamesSize = 1 + 6 + 7 - 1;  // "\0.text\0pydata" without its zero byte
      },
      noPydata);
  elf(
      "pydata outside the file", [](TElfLayout& s) { s.PydataOffset = 0x7FFFFFFF0; },
      "ELF: section 2 \"pydata\" (" + std::to_string(DemoPackage().size()) +
          " bytes at 34359738352) runs past the end of the file");
  elf(
      "pydata runs past the end", [](TElfLayout& s) { s.PydataSize = 0x7FFFFFFF; },
      "ELF: section 2 \"pydata\" (2147483647 bytes at 320) runs past the end of the file");
  elf(
      "pydata offset + size overflow",
      [](TElfLayout& s) {
        s.PydataOffset = ~uint64_t(15);
        s.PydataSize = 0x100;
      },
      "ELF: section 2 \"pydata\" (256 bytes at 18446744073709551600) runs past the end");
  // In 32 bits the end wraps to 0xFFFFFFF0 + 0x100 = 240, so the sum has to be held against the
  // file's size in something wider.
  elf(
      "ELF32 pydata offset + size overflow",
      [](TElfLayout& s) {
        s.Is64 = false;
        s.PydataOffset = 0xFFFFFFF0;
        s.PydataSize = 0x100;
      },
      "ELF: section 2 \"pydata\" (256 bytes at 4294967280) runs past the end");
  elf(
      "pydata without bytes in the file", [](TElfLayout& s) { s.PydataType = 8; },
      "ELF: section 2 \"pydata\" has no bytes in the file (SHT_NOBITS)");
  // The section now ends one byte before the cookie does, and the message gives that section end.
  // This is the one case that passes endOnly as true.
  elf(
      "pydata one byte short", [](TElfLayout& s) { s.PydataSize = DemoPackage().size() - 1; },
      elfMissed + std::to_string(kElfPackageAt + DemoPackage().size() - 1) + ")", true);

  ExpectMalformedRefused(cases);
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
    // Compared as the beginning of the reported reason, so an empty string matches whatever Find
    // reports.
    std::string reason;
  };
  const Case cases[] = {
      {"no pydata", [](TElfLayout& s) { s.Name = "pydatb"; }, false, 3,
       "ELF: none of the 100000 sections is named \"pydata\" (the name table of 24 bytes "
       "does not hold it)"},
      {"pydata last", [](TElfLayout& s) { s.PydataLast = true; }, true, 16, ""},
      {"the name pydata unused",
       [](TElfLayout& s) {
         s.PydataLast = true;
         // The name table still holds "pydata", so the quick refusal doesn't apply, but the
         // section's name offset points at the table's leading zero byte. The headers have to be
         // walked to learn that none uses the name, hence the limit of 16 reads instead of 3.
         s.PydataNameOffset = 0;
       },
       false, 16, "ELF: none of the 100000 sections is named \"pydata\""},
  };
  for (bool is64 : {false, true}) {
    for (const auto& c : cases) {
      const std::string what = std::string(is64 ? "ELF64 " : "ELF32 ") + c.what;
      TElfLayout s;
      s.Is64 = is64;
      // The layout brings 4 sections of its own, so 99996 empty ones make the 100000 that the
      // messages name.
      s.EmptySections = 100000 - 4;
      c.change(s);
      const Bytes file = BuildElf(s).File;
      const TFound found = Find(file);
      ASSERT_EQ(c.found, found.Found) << what;
      EXPECT_LE(found.Reads, c.maxFindReads) << what;
      const std::string& reason = found.Reason;
      EXPECT_EQ(0u, reason.find(c.reason)) << what << ": " << reason;

      // The same file again through the full open, which must agree with Find and, on refusal,
      // pass on its reason word for word inside the longer message.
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
