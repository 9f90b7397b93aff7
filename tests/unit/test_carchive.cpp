// CArchive packages: finding the cookie, walking the TOC, listing, item
// streams, the compiled-module header and extraction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "formats/carchive/qorCArchive.h"
#include "formats/qorPycHeader.h"
#include "library/qor7zExports.h"
#include "tests/fakehost/Harness.h"
#include "tests/support/PackageBuilder.h"
#include "tests/support/PyzBuilder.h"

using namespace fakehost;

namespace {

// Builds small CArchive packages in memory, opens them through the handler against a fake host and
// checks what comes back. A test fills a package layout, sometimes bends a field of it, and turns
// it into bytes; the harness then holds the open result, the item and archive properties and the
// text of a refusal. Extraction tests go on to an outcome that pairs the host's recorded callback
// calls with the result and output of items. Further tests call the compiled-module header
// functions and the Python version table directly. Tests share no state, so they can run in any
// order.
THarness OpenPackage(const TPackageLayout& layout) {
  return OpenArchive(kCArchiveClassID, BuildPackage(layout));
}

TExtractOutcome ExtractPackage(const Bytes& file, bool test = false,
                               const TConfigureExtract& configure = nullptr,
                               const std::vector<UInt32>& indices = {}) {
  return ExtractArchive(kCArchiveClassID, file, test, configure, indices);
}

}  // namespace

// --- opening

TEST(CArchiveOpen, ListsEveryEntryWithItsProperties) {
  // 1000 bytes of code make an item of 1016: with no other version set, the layout is for Python
  // 3.11, whose header takes 16 bytes in front of the code.
  Bytes script = CodeBytes(1000);
  TPackageLayout layout({{"lib/helper.dll", PatternBytes(300, 2), 'b'},
                         {"main", script, 's', true},
                         {"pkg", PatternBytes(50, 3), 'M', true},
                         {"mod", PatternBytes(60, 4), 'm'},
                         {"u", {}, 'o'},
                         {"PYZ-00.pyz", PatternBytes(70, 5), 'z'},
                         {"odd", PatternBytes(7, 6), 'q'}});
  THarness o = OpenPackage(layout);
  // Assertions that end the test guard the open result and the item count, because the loop below
  // indexes seven items; the checks inside it only record a failure and go on.
  ASSERT_EQ(S_OK, o.OpenResult);
  ASSERT_EQ(7u, o.Count());
  struct Row {
    std::wstring path, type, method;
    UInt64 size;
  };
  // A row's place is its item index. The last entry has a type letter without a description of its
  // own, so its type is shown as the bare letter. The package of 50 pattern bytes stays at 50: its
  // bytes do not start like compiled code, so no header is counted.
  const Row rows[] = {
      {L"lib/helper.dll", L"binary", L"Store", 300},
      {L"main.pyc", L"Python script", L"ZLib", 1016},
      {L"pkg.pyc", L"Python package", L"ZLib", 50},
      {L"mod.pyc", L"Python module", L"Store", 60},
      {L"u", L"runtime option", L"Store", 0},
      {L"PYZ-00.pyz", L"frozen Python code", L"Store", 70},
      {L"odd", L"q", L"Store", 7},
  };
  for (UInt32 i = 0; i < 7; ++i) {
    EXPECT_EQ(rows[i].path, o.Text(i, kpidPath)) << i;
    EXPECT_EQ(rows[i].type, o.Text(i, kpidType)) << i;
    EXPECT_EQ(rows[i].method, o.Text(i, kpidMethod)) << i;
    EXPECT_EQ(rows[i].size, o.Number(i, kpidSize)) << i;
    TValue dir = o.Property(i, kpidIsDir);
    EXPECT_EQ(VT_BOOL, dir.Type);
    EXPECT_EQ(VARIANT_FALSE, dir.Bool);
  }
  // The script's packed size is the TOC's, without the header.
  EXPECT_EQ(ZlibCompress(script).size(), o.Number(1, kpidPackSize));

  TValue version = o.ArchiveProperty(kpidUnpackVer);
  EXPECT_EQ(VT_UI4, version.Type);
  EXPECT_EQ(311u, version.Number);
  EXPECT_EQ(L"python311.dll", o.ArchiveProperty(kpidComment).Text);

  // Beyond the item count and the tables: empty answers.
  EXPECT_EQ(VT_EMPTY, o.Property(7, kpidPath).Type);
  // The largest 32-bit index catches a bounds check that adds to the index before comparing, since
  // the sum would wrap round to a small number.
  EXPECT_EQ(VT_EMPTY, o.Property(0xFFFFFFFF, kpidSize).Type);
  BSTR name = nullptr;
  // Both outputs start at 1, so the zero expected in the ID can only have been written by the
  // call.
  PROPID id = 1;
  VARTYPE vt = 1;
  // Index 9 is the first past the nine item properties (0 to 8), and 13 the first past the
  // thirteen of the archive. Both calls succeed and answer with ID 0 instead of an error.
  EXPECT_EQ(S_OK, o.Archive->GetPropertyInfo(9, &name, &id, &vt));
  EXPECT_EQ(0u, id);
  EXPECT_EQ(S_OK, o.Archive->GetArchivePropertyInfo(13, &name, &id, &vt));
  EXPECT_EQ(0u, id);
}

TEST(CArchiveOpen, PropertyTables) {
  // The columns that carry something for the open package: Symbolic Link
  // and Mode only where it has links.
  const std::vector<std::pair<PROPID, VARTYPE>> plainRows = {
      {kpidPath, VT_BSTR},   {kpidType, VT_BSTR},     {kpidSize, VT_UI8},  {kpidPackSize, VT_UI8},
      {kpidMethod, VT_BSTR}, {kpidCharacts, VT_BSTR}, {kpidOffset, VT_UI8}};
  const std::vector<std::pair<PROPID, VARTYPE>> linkRows = {
      {kpidPath, VT_BSTR},       {kpidType, VT_BSTR},     {kpidSize, VT_UI8},
      {kpidPackSize, VT_UI8},    {kpidMethod, VT_BSTR},   {kpidSymLink, VT_BSTR},
      {kpidPosixAttrib, VT_UI4}, {kpidCharacts, VT_BSTR}, {kpidOffset, VT_UI8}};
  TPackageLayout withLink;
  withLink.Entries.push_back(TEntryLayout("lib/libpython3.12.so", PatternBytes(40), 'x'));
  withLink.Entries.push_back(TEntryLayout("libpython3.12.so", Bytes{'l', 'i', 'b', '/', 'x'}, 'n'));
  for (const auto& c :
       {std::make_pair(TPackageLayout(), &plainRows), std::make_pair(withLink, &linkRows)}) {
    THarness p = OpenPackage(c.first);
    const std::vector<TPropertyInfo> items = p.ItemTable();
    const auto& rows = *c.second;
    ASSERT_EQ(rows.size(), items.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_FALSE(items[i].Named) << i;
      EXPECT_EQ(rows[i].first, items[i].Id) << i;
      EXPECT_EQ(rows[i].second, items[i].Type) << i;
    }
    // Past the last row, nothing.
    BSTR name = nullptr;
    PROPID id = 1;
    VARTYPE vt = 1;
    EXPECT_EQ(S_OK, p.Archive->GetPropertyInfo(UInt32(rows.size()), &name, &id, &vt));
    EXPECT_EQ(0u, id);
  }
  THarness o = OpenPackage(TPackageLayout());
  // The host names its own properties; those it has no ID for are named
  // here.
  const std::vector<TPropertyInfo> arc = o.ArchiveTable();
  const struct {
    PROPID Id;
    VARTYPE Type;
    bool Named;
  } arcRows[] = {{kpidUnpackVer, VT_UI4, false},       {kpidComment, VT_BSTR, false},
                 {kpidUserDefined, VT_BSTR, true},     {kpidUserDefined + 2, VT_UI8, true},
                 {kpidUserDefined + 3, VT_UI8, true},  {kpidUserDefined + 4, VT_UI8, true},
                 {kpidUserDefined + 1, VT_BSTR, true}, {kpidEncrypted, VT_BOOL, false},
                 {kpidUserDefined + 5, VT_BSTR, true}, {kpidUserDefined + 6, VT_BSTR, true},
                 {kpidCharacts, VT_BSTR, false},       {kpidUserDefined + 7, VT_BSTR, true},
                 {kpidUserDefined + 8, VT_BSTR, true}};
  ASSERT_EQ(13u, arc.size());
  for (UInt32 i = 0; i < 13; ++i) {
    EXPECT_EQ(arcRows[i].Id, arc[i].Id) << i;
    EXPECT_EQ(arcRows[i].Type, arc[i].Type) << i;
    EXPECT_EQ(arcRows[i].Named, arc[i].Named) << i;
  }
}

TEST(CArchiveOpen, NamesAndMadeUpNames) {
  // The fixed part of a TOC entry is 18 bytes and the rest is its name. This entry has a name
  // field that holds nothing but the closing zero.
  TEntryLayout nameless1("", PatternBytes(5), 'x');
  nameless1.Pad = false;  // EntryLength 19: a lone zero byte
  TEntryLayout nameless2("", PatternBytes(5), 'm');
  // A length of exactly 18 leaves no name field at all. It is the smallest length accepted, as 17
  // is refused in the Refusals test.
  nameless2.EntryLength = 18;
  nameless2.Pad = false;
  // 18 bytes, three letters and a zero make 22, which padding brings to 32. The name must end at
  // its first zero and not carry the padding along.
  TEntryLayout padded("abc", PatternBytes(5));  // "abc", then zeros to 32 bytes
  TEntryLayout noZero("whole", PatternBytes(5));
  noZero.Pad = false;
  // 18 + 5 = 23 ends the entry right after the last letter, so the end of the entry has to stop
  // the name where no zero does.
  noZero.EntryLength = 18 + 5;  // the name field without its zero byte
  TEntryLayout utf8("caf\xC3\xA9/\xE2\x82\xAC", PatternBytes(5));
  THarness o = OpenPackage(TPackageLayout({nameless1, padded, nameless2, noZero, utf8}));
  ASSERT_EQ(S_OK, o.OpenResult);
  ASSERT_EQ(5u, o.Count());
  // Made-up names are numbered by a count of nameless entries, not by TOC index: the second
  // nameless entry is item 2 but gets number 1. The suffix for its type is still added.
  EXPECT_EQ(L"*NoName0*", o.Text(0, kpidPath));
  EXPECT_EQ(L"abc", o.Text(1, kpidPath));
  EXPECT_EQ(L"*NoName1*.pyc", o.Text(2, kpidPath));
  EXPECT_EQ(L"whole", o.Text(3, kpidPath));
  // The expected text is put together from code points, so it does not depend on the encoding of
  // the source: C3 A9 is U+00E9 and E2 82 AC is U+20AC.
  EXPECT_EQ(std::wstring(L"caf") + wchar_t(0xE9) + L"/" + wchar_t(0x20AC), o.Text(4, kpidPath));
}

TEST(CArchiveOpen, ScriptSizeIncludesTheHeaderByVersion) {
  struct Case {
    uint32_t version;
    UInt64 header;
  };
  for (Case c : {Case{311, 16}, Case{307, 16}, Case{37, 16}, Case{38, 16}, Case{306, 12},
                 Case{303, 12}, Case{36, 12}, Case{302, 8}, Case{27, 8}, Case{26, 8}}) {
    TPackageLayout layout({{"s", CodeBytes(100), 's', true}, {"m", PatternBytes(100), 'm', true}});
    layout.PythonVersion = c.version;
    THarness o = OpenPackage(layout);
    ASSERT_EQ(S_OK, o.OpenResult) << c.version;
    EXPECT_EQ(100 + c.header, o.Number(0, kpidSize)) << c.version;
    EXPECT_EQ(100u, o.Number(1, kpidSize)) << c.version;
    EXPECT_EQ(c.version, o.ArchiveProperty(kpidUnpackVer).Number);  // as the cookie has it
  }
}

// Scripts and modules come out as their first bytes say: compiled code
// without a header gets the package's header, source text stays text.
TEST(CArchiveOpen, ScriptsAndModulesByTheirFirstBytes) {
  const Bytes header311 = {0xA7, 0x0D, 0x0D, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes source = ToBytes("import sys\nprint(sys.argv)\n");
  Bytes python2Code = PatternBytes(60, 5);
  python2Code[0] = 'c';
  Bytes withHeader = header311;
  AppendBytes(withHeader, CodeBytes(40, 6));
  struct Case {
    const char* What;
    TEntryLayout Entry;
    std::wstring Path;
    Bytes Out;
  };
  const Case cases[] = {
      {"compiled script", {"main", CodeBytes(50, 1), 's', true}, L"main.pyc", header311},
      {"Python 2 script", {"old", python2Code, 's', false}, L"old.pyc", header311},
      {"source script, compressed", {"src", source, 's', true}, L"src.py", {}},
      {"source script, stored", {"src2", source, 's', false}, L"src2.py", {}},
      {"module with its header", {"mod", withHeader, 'm', true}, L"mod.pyc", {}},
      {"module without a header", {"bare", CodeBytes(70, 7), 'm', true}, L"bare.pyc", header311},
      {"package without a header", {"pkg", CodeBytes(30, 8), 'M', false}, L"pkg.pyc", header311},
      {"module of other bytes", {"odd", PatternBytes(30, 9), 'm', false}, L"odd.pyc", {}},
  };
  std::vector<TEntryLayout> entries;
  for (const Case& c : cases) entries.push_back(c.Entry);
  const TPackageLayout layout(entries);
  THarness o = OpenPackage(layout);
  ASSERT_EQ(S_OK, o.OpenResult);
  TExtractOutcome x = ExtractPackage(BuildPackage(layout), false);
  ASSERT_EQ(S_OK, x.Result);
  for (UInt32 i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Bytes expected = c.Out;
    AppendBytes(expected, c.Entry.Data);
    EXPECT_EQ(c.Path, o.Path(i)) << c.What;
    EXPECT_EQ(expected.size(), o.Number(i, kpidSize)) << c.What;
    EXPECT_EQ(expected, x.Output(i)) << c.What;
    EXPECT_EQ(kOK, x.Results()[i]) << c.What;
  }
}

// A Python whose header the table does not know: the magic of the package's
// own PYZ archive, else of a module that carries a header, else 3.8's.
// The header's magic: the package's own (its PYZ's, else a module's) where
// it is of the package's Python, else the table's for that Python, and for a
// Python newer than the table the newest magic Tarn knows, with a warning
// that names both; never the magic of an older Python.
TEST(CArchiveOpen, HeaderMagicOfThePackagesPython) {
  auto pyz = [](uint16_t magic) {
    return Bytes{
        'P', 'Y', 'Z', 0, static_cast<uint8_t>(magic), static_cast<uint8_t>(magic >> 8), 0x0D, 0x0A,
        0,   0,   0,   12};
  };
  auto module = [](uint16_t magic) {
    Bytes b = {static_cast<uint8_t>(magic),
               static_cast<uint8_t>(magic >> 8),
               0x0D,
               0x0A,
               0,
               0,
               0,
               0,
               0,
               0,
               0,
               0,
               0,
               0,
               0,
               0};
    AppendBytes(b, CodeBytes(20, 2));
    return b;
  };
  const TEntryLayout main("main", CodeBytes(30), 's', true);
  const std::wstring fromPackage =
      L"Python 3.99 is newer than Tarn knows (3.16 is the newest): compiled-module headers carry "
      "the magic of the package's own modules";
  const std::wstring newest =
      L"Python 3.99 is newer than Tarn knows (3.16 is the newest): compiled-module headers carry "
      "magic 3706, Python 3.16's, as the package gives none";
  struct Case {
    const char* What;
    UInt32 Version;
    std::vector<TEntryLayout> Entries;
    uint16_t Magic;
    std::wstring Warning;
  };
  const Case cases[] = {
      {"3.99: from the PYZ",
       399,
       {main, {"mod", module(8000), 'm'}, {"PYZ-00.pyz", pyz(8721), 'z'}},
       8721,
       fromPackage},
      {"3.99: from a module", 399, {main, {"mod", module(8000), 'm'}}, 8000, fromPackage},
      {"3.99: neither", 399, {main}, 3706, newest},
      {"3.99: an older Python's PYZ and module are not taken",
       399,
       {main, {"mod", module(3413), 'm'}, {"PYZ-00.pyz", pyz(3700), 'z'}},
       3706,
       newest},
      {"3.99: no magic of any Python", 399, {main, {"PYZ-00.pyz", pyz(10000), 'z'}}, 3706, newest},
      {"3.15 without a PYZ: its final magic", 315, {main}, 3666, L""},
      {"3.15: its own PYZ's magic", 315, {main, {"PYZ-00.pyz", pyz(3660), 'z'}}, 3660, L""},
      {"3.16: the newest known stands in", 316, {main}, 3706, L""},
      {"3.12 with a 3.11 PYZ: the table's", 312, {main, {"PYZ-00.pyz", pyz(3495), 'z'}}, 3531, L""},
      {"3.12 with a 3.12 beta's module", 312, {main, {"mod", module(3520), 'm'}}, 3520, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TPackageLayout layout(c.Entries);
    layout.PythonVersion = c.Version;
    const Bytes file = BuildPackage(layout);
    TExtractOutcome x = ExtractPackage(file, false);
    ASSERT_EQ(S_OK, x.Result);
    const Bytes out = x.Output(0);
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(
        (Bytes{static_cast<uint8_t>(c.Magic), static_cast<uint8_t>(c.Magic >> 8), 0x0D, 0x0A}),
        Bytes(out.begin(), out.begin() + 4));
    THarness o = OpenArchive(kCArchiveClassID, file);
    EXPECT_EQ(c.Warning, o.ArchiveProperty(kpidWarning).Text);
  }
}

TEST(CArchiveOpen, ShortCookieAndSmallFiles) {
  TPackageLayout layout({{"a", PatternBytes(10)}});
  // The short cookie has no field for the name of the Python library, so the archive comment is
  // expected to be empty while the version is still reported.
  layout.ShortCookie = true;
  THarness o = OpenPackage(layout);
  ASSERT_EQ(S_OK, o.OpenResult);
  EXPECT_EQ(1u, o.Count());
  EXPECT_EQ(VT_EMPTY, o.ArchiveProperty(kpidComment).Type);
  EXPECT_EQ(311u, o.ArchiveProperty(kpidUnpackVer).Number);

  // A short cookie alone is 24 bytes: a file shorter than 88 bytes is still
  // looked at for it; shorter than 24 it is simply not a package.
  TPackageLayout empty;
  empty.ShortCookie = true;
  Bytes tiny = BuildPackage(empty);
  ASSERT_EQ(24u, tiny.size());
  EXPECT_EQ(S_OK, OpenArchive(kCArchiveClassID, tiny).OpenResult);
  // The lengths lie around the limits: 23 is one short of the small cookie, 40 is between the two
  // cookies and 87 is one short of the large one. With 0 or 1 byte the refusal gives the length
  // instead of the first bytes.
  for (size_t n : {0, 1, 23, 40, 87}) {
    THarness junk = OpenArchive(kCArchiveClassID, PatternBytes(n));
    EXPECT_EQ(S_FALSE, junk.OpenResult) << n;
    EXPECT_EQ(n < 2 ? "no cookie at the end of the file; not an executable: the file is " +
                          std::to_string(n) + " bytes long"
                    : std::string("no cookie at the end of the file; not an executable: the file "
                                  "starts with 64 66 66 63"),
              junk.Refusal())
        << n;
  }
}

TEST(CArchiveOpen, Refusals) {
  // Two entries of 10 stored bytes, each TOC entry padded to 32 bytes: the
  // TOC starts at 20, the cookie at 84, the file is 172 bytes long.
  struct Case {
    const char* what;
    std::function<void(TPackageLayout&)> change;
    const char* reason;
  };
  const Case cases[] = {
      {"one more byte after the cookie", [](TPackageLayout& s) { s.Suffix = {1}; },
       "no cookie at the end of the file; not an executable: the file starts with 64 66 66 63"},
      {"eight zero bytes after the cookie", [](TPackageLayout& s) { s.Suffix = Bytes(8, 0); },
       "no cookie at the end of the file; not an executable: the file starts with 64 66 66 63"},
      {"TOC length 1", [](TPackageLayout& s) { s.TocLength = 1; },
       "TOC: 1 bytes after entry 0 are too few for an entry (18)"},
      {"TOC length 17", [](TPackageLayout& s) { s.TocLength = 17; },
       "TOC: 17 bytes after entry 0 are too few for an entry (18)"},
      {"TOC shorter than its last entry", [](TPackageLayout& s) { s.TocLength = 32 + 10; },
       "TOC: 10 bytes after entry 1 are too few for an entry (18)"},
      {"entry length below 18", [](TPackageLayout& s) { s.Entries[0].EntryLength = 17; },
       "TOC entry 0: EntryLength 17 is below 18"},
      {"entry length past the TOC", [](TPackageLayout& s) { s.Entries[1].EntryLength = 4096; },
       "TOC entry 1: EntryLength 4096 runs past the 32 bytes left in the TOC"},
      {"compress flag 2 in the last entry",
       [](TPackageLayout& s) { s.Entries[1].CompressFlag = 2; },
       "TOC entry 1: CompressFlag 2 is neither 0 nor 1"},
      {"package longer than the file", [](TPackageLayout& s) { s.PackageLength = 0x7FFFFFFF; },
       "cookie: PackageLength 2147483647 is larger than the 172 bytes before the package end"},
      {"package one byte longer than the file", [](TPackageLayout& s) { s.PackageLength = 173; },
       "cookie: PackageLength 173 is larger than the 172 bytes before the package end"},
      {"TOC length beyond its entries", [](TPackageLayout& s) { s.TocLength = 32 + 32 + 16; },
       "TOC: 16 bytes after entry 2 are too few for an entry (18)"},
  };
  for (const auto& c : cases) {
    TPackageLayout layout({{"first", PatternBytes(10)}, {"second", PatternBytes(10)}});
    c.change(layout);
    THarness o = OpenPackage(layout);
    // Where PyInstaller's cookie ends the file, the package's error is
    // shown; without one (bytes after it), the file is refused.
    const bool cookieAtEnd = layout.Suffix.empty();
    if (cookieAtEnd) {
      EXPECT_TRUE(o.ShowsRefusal()) << c.what;
    } else {
      EXPECT_EQ(S_FALSE, o.OpenResult) << c.what;
    }
    EXPECT_EQ(c.reason, o.Refusal()) << c.what;
    // The reason is the archive's error text, or the refusal's (which
    // 7-Zip shows for a format named by -t).
    EXPECT_EQ(c.reason, Narrow(o.ArchiveProperty(kpidError).Text)) << c.what;
    EXPECT_EQ(0u, o.Count()) << c.what;
  }
  // The layout itself opens, and says nothing.
  THarness whole =
      OpenPackage(TPackageLayout({{"first", PatternBytes(10)}, {"second", PatternBytes(10)}}));
  ASSERT_EQ(S_OK, whole.OpenResult);
  EXPECT_EQ("", whole.Refusal());
  // Random bytes.
  THarness random = OpenArchive(kCArchiveClassID, PatternBytes(5000));
  EXPECT_EQ(S_FALSE, random.OpenResult);
  EXPECT_EQ("no cookie at the end of the file; not an executable: the file starts with 64 66 66 63",
            random.Refusal());
}

TEST(CArchiveOpen, EmptyTocAndPrefix) {
  TPackageLayout layout;
  // A package without entries is a valid one: it opens with zero items and is not refused.
  THarness o = OpenPackage(layout);
  ASSERT_EQ(S_OK, o.OpenResult);
  EXPECT_EQ(0u, o.Count());

  TPackageLayout withExe({{"a", PatternBytes(10)}});
  // Bytes in front of the package stand for the executable it is appended to. The package start
  // has to be worked out from the end of the file and comes to 4096 here.
  withExe.Prefix = PatternBytes(4096, 9);
  withExe.Prefix[0] = 'M';
  withExe.Prefix[1] = 'Z';
  o = OpenPackage(withExe);
  ASSERT_EQ(S_OK, o.OpenResult);
  // The package start is not part of the archive interface, so the test needs the concrete class.
  // The downcast holds because OpenPackage creates the handler from the CArchive class ID.
  auto* handler = static_cast<Tqor7zCArchiveArchive*>(o.Archive.Get());
  EXPECT_EQ(4096u, handler->PackageStart());
  EXPECT_EQ(0u, handler->Cookie().TocLength);
}

TEST(CArchiveOpen, StreamFailuresKeepTheirCode) {
  Bytes file = BuildPackage(TPackageLayout({{"a", PatternBytes(10)}}));
  THarness seekFails = OpenArchive(kCArchiveClassID, file, [](TFakeInStream& s) {
    // The very first seek fails. Its code must reach the host as it is: S_FALSE would tell the
    // host that the file is merely of another format.
    s.FailSeekAtCall = 0;
    s.SeekFailure = static_cast<HRESULT>(0x80070005);
  });
  EXPECT_EQ(static_cast<HRESULT>(0x80070005), seekFails.OpenResult);
  THarness readFails = OpenArchive(kCArchiveClassID, file, [&](TFakeInStream& s) {
    // Ten bytes before the end lies inside the 88-byte cookie, so the failure strikes while the
    // cookie is being read.
    s.FailReadAtByte = file.size() - 10;
    s.ReadFailure = E_ABORT;
  });
  EXPECT_EQ(E_ABORT, readFails.OpenResult);
  // Short reads are no problem.
  THarness chunked = OpenArchive(kCArchiveClassID, file, [](TFakeInStream& s) { s.MaxChunk = 3; });
  EXPECT_EQ(S_OK, chunked.OpenResult);
}

TEST(CArchiveOpen, CodePagePropertyDoesNotSurviveOpen) {
  THarness h(kCArchiveClassID);
  ASSERT_EQ(S_OK, h.CreateResult);
  TqorComPtr<ISetProperties> props;
  ASSERT_EQ(S_OK, h.Archive.QueryTo(kIID_ISetProperties, props));
  const wchar_t* name = L"cp";
  PROPVARIANT cp;
  cp.vt = VT_UI4;
  // Under code page 1252 the bytes C3 A9 would become two characters. The single U+00E9 expected
  // below shows that the name was read as UTF-8 although the property had been accepted.
  cp.ulVal = 1252;
  ASSERT_EQ(S_OK, props->SetProperties(&name, &cp, 1));
  ASSERT_EQ(S_OK, h.Open(BuildPackage(TPackageLayout({{"caf\xC3\xA9", Bytes()}}))));
  EXPECT_EQ(std::wstring(L"caf") + wchar_t(0xE9), h.Path(0));
}

// --- item streams

TEST(CArchiveStreams, StoredEntriesOnly) {
  Bytes stored = PatternBytes(70000, 3);
  // One entry of each sort: stored bytes that can be handed out directly, a compressed entry, and
  // a stored script whose output differs from its stored bytes by the header in front.
  TPackageLayout layout({{"stored", stored, 'b'},
                         {"packed", PatternBytes(10), 'x', true},
                         {"script", CodeBytes(10), 's', false}});
  // With a prefix, entry positions count from the package start and not from the start of the
  // file. A stream that left out these 100 bytes would return the wrong data.
  layout.Prefix = PatternBytes(100, 4);
  THarness o = OpenPackage(layout);
  ASSERT_EQ(S_OK, o.OpenResult);
  TqorComPtr<IInArchiveGetStream> getStream;
  ASSERT_EQ(S_OK, o.Archive.QueryTo(kIID_IInArchiveGetStream, getStream));

  TqorComPtr<ISequentialInStream> s;
  EXPECT_EQ(S_FALSE, getStream->GetStream(1, s.Receive()));
  EXPECT_FALSE(s);
  EXPECT_EQ(S_FALSE, getStream->GetStream(2, s.Receive()));  // stored script
  EXPECT_FALSE(s);
  // Index 3 is one past the last item. It gets the same S_FALSE as an entry that cannot be
  // streamed, not an error code.
  EXPECT_EQ(S_FALSE, getStream->GetStream(3, s.Receive()));
  ASSERT_EQ(S_OK, getStream->GetStream(0, s.Receive()));
  ASSERT_TRUE(s);
  TqorComPtr<IStreamGetSize> size;
  ASSERT_EQ(S_OK, s.QueryTo(kIID_IStreamGetSize, size));
  UInt64 n = 0;
  size->GetSize(&n);
  EXPECT_EQ(stored.size(), n);
  // The stream keeps working after the handler closed, with its own position.
  EXPECT_EQ(S_OK, o.Archive->Close());
  // Ten bytes more than the entry holds, so a stream that ran on past its end would return more
  // than 70000 bytes and fail the comparison.
  Bytes read(stored.size() + 10);
  UInt32 got = 0;
  UInt32 total = 0;
  // The end of the stream is a successful read of zero bytes. Shorter reads before that are
  // allowed and are simply added up.
  do {
    ASSERT_EQ(S_OK, s->Read(read.data() + total, UInt32(read.size() - total), &got));
    total += got;
  } while (got);
  read.resize(total);
  EXPECT_EQ(stored, read);
}

// --- the compiled-module header

TEST(PycHeader, LengthAndMagicByVersion) {
  struct Case {
    UInt32 version;
    UInt32 length;
    uint8_t magic0, magic1;
  };
  const Case cases[] = {
      {0, 8, 0x7A, 0x0E},    {27, 8, 0x03, 0xF3},   {207, 8, 0x03, 0xF3},  {26, 8, 0xD1, 0xF2},
      {302, 8, 0x6C, 0x0C},  {303, 12, 0x9E, 0x0C}, {306, 12, 0x33, 0x0D}, {36, 12, 0x33, 0x0D},
      {307, 16, 0x42, 0x0D}, {37, 16, 0x42, 0x0D},  {38, 16, 0x55, 0x0D},  {309, 16, 0x61, 0x0D},
      {310, 16, 0x6F, 0x0D}, {311, 16, 0xA7, 0x0D}, {312, 16, 0xCB, 0x0D}, {313, 16, 0xF3, 0x0D},
      {314, 16, 0x2B, 0x0E}, {315, 16, 0x52, 0x0E}, {316, 16, 0x7A, 0x0E}, {399, 16, 0x7A, 0x0E},
      {205, 8, 0x77, 0xF2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.length, PycHeaderSize(c.version)) << c.version;
    TqorPycHeader h = PycHeaderForVersion(c.version);
    EXPECT_EQ(c.length, h.Length);
    EXPECT_EQ(c.magic0, h.Magic[0]) << c.version;
    EXPECT_EQ(c.magic1, h.Magic[1]) << c.version;
    EXPECT_EQ(0x0D, h.Magic[2]);
    EXPECT_EQ(0x0A, h.Magic[3]);
  }
}

TEST(PycHeader, LengthFromAnArchiveMagic) {
  struct Case {
    uint8_t magic[4];
    UInt32 length;
    bool python2;
  };
  // Python 2 magics are larger numbers than those of Python 3, 62211 for 2.7 against 3394 for 3.7.
  // A plain "3394 or more means 16 bytes" would give Python 2 the wrong length. The last case has
  // the first two bytes of 2.7 without the 0D 0A that makes a magic.
  const Case cases[] = {
      {{0x03, 0xF3, 0x0D, 0x0A}, 8, true},    // 2.7
      {{0xD1, 0xF2, 0x0D, 0x0A}, 8, true},    // 2.6
      {{0x87, 0xC6, 0x0D, 0x0A}, 8, true},    // 2.0
      {{0x6C, 0x0C, 0x0D, 0x0A}, 8, false},   // 3.2
      {{0x9E, 0x0C, 0x0D, 0x0A}, 12, false},  // 3.3
      {{0x17, 0x0D, 0x0D, 0x0A}, 12, false},  // 3.5
      {{0x42, 0x0D, 0x0D, 0x0A}, 16, false},  // 3.7
      {{0xCB, 0x0D, 0x0D, 0x0A}, 16, false},  // 3.12
      {{0x03, 0xF3, 0x00, 0x00}, 16, false},  // not a magic at all
  };
  for (const auto& c : cases) {
    TqorPycHeader h = PycHeaderForMagic(c.magic);
    EXPECT_EQ(c.length, h.Length) << int(c.magic[0]);
    // The four bytes are copied into the header as given, even those that are no magic.
    EXPECT_EQ(0, std::memcmp(c.magic, h.Magic, 4));
    EXPECT_EQ(c.python2, PycMagicIsPython2(c.magic)) << int(c.magic[0]);
  }
}

// Every fact of the Python table agrees with the others: each final magic
// lies in its own version's range and maps back to it, in both cookie
// encodings; newer versions are plausible up to 3.99 and no further.
TEST(PythonTable, OneRowPerVersionAndTheFactsAgree) {
  const UInt32 known[] = {206, 207, 300, 301, 302, 303, 304, 305, 306, 307,
                          308, 309, 310, 311, 312, 313, 314, 315, 316};
  for (UInt32 version : known) {
    const TqorPythonRow* row = FindPythonRow(version);
    ASSERT_NE(nullptr, row) << version;
    EXPECT_TRUE(row->PyInstallerWrites) << version;
    // Python 2 is written only in the older encoding (27).
    EXPECT_EQ(version >= 300, IsPyInstallerPythonVersion(version)) << version;
    if (version % 100 <= 9) {
      const UInt32 old = version / 100 * 10 + version % 100;
      EXPECT_EQ(row, FindPythonRow(old)) << old;
      EXPECT_TRUE(IsPyInstallerPythonVersion(old)) << old;
    }
    const uint8_t first[4] = {static_cast<uint8_t>(row->FirstMagic & 0xFF),
                              static_cast<uint8_t>(row->FirstMagic >> 8), 0x0D, 0x0A};
    EXPECT_EQ(version, PythonVersionOfMagic(first)) << version;
    if (row->FinalMagic == 0) continue;
    EXPECT_GE(row->FinalMagic, row->FirstMagic) << version;
    const uint8_t final[4] = {static_cast<uint8_t>(row->FinalMagic & 0xFF),
                              static_cast<uint8_t>(row->FinalMagic >> 8), 0x0D, 0x0A};
    EXPECT_EQ(version, PythonVersionOfMagic(final)) << version;
    EXPECT_EQ(PycHeaderSize(version), PycHeaderForMagic(final).Length) << version;
    EXPECT_TRUE(PycMagicKnown(version)) << version;
  }
  // 3.15's final magic is its first beta's; 3.16's newest known stands in
  // for its final one and is the newest Tarn knows.
  EXPECT_EQ(3666, FinalPycMagic(315));
  EXPECT_EQ(3706, FinalPycMagic(316));
  // kNewestKnownPython is the table's last row.
  EXPECT_NE(nullptr, FindPythonRow(kNewestKnownPython));
  EXPECT_EQ(nullptr, FindPythonRow(kNewestKnownPython + 1));
  EXPECT_EQ(FinalPycMagic(kNewestKnownPython), NewestKnownPycMagic());
  EXPECT_FALSE(PycMagicKnown(317));
  EXPECT_EQ(L"3.15", PythonVersionText(NormalizePythonVersion(315)));

  for (UInt32 v : {317u, 350u, 399u}) {
    EXPECT_TRUE(IsPyInstallerPythonVersion(v)) << v;
    EXPECT_TRUE(IsNewerThanKnownPython(v)) << v;
    EXPECT_EQ(nullptr, FindPythonRow(v)) << v;
  }
  for (UInt32 v : {38u, 314u, 315u, 316u, 400u, 206u, 31u})
    EXPECT_FALSE(IsNewerThanKnownPython(v)) << v;
  // Python 2 never had the newer encoding; 1.5 to 2.5 never had PyInstaller.
  for (UInt32 v : {206u, 207u, 25u, 205u, 105u, 400u, 3000u})
    EXPECT_FALSE(IsPyInstallerPythonVersion(v)) << v;

  // Magics past the table: a later Python 3, not a version of the table.
  const uint8_t later[4] = {0xA6, 0x0E, 0x0D, 0x0A};  // 3750
  EXPECT_EQ(0u, PythonVersionOfMagic(later));
  EXPECT_TRUE(IsNewerThanKnownPythonMagic(later));
  const uint8_t last316[4] = {0xA5, 0x0E, 0x0D, 0x0A};  // 3749
  EXPECT_EQ(316u, PythonVersionOfMagic(last316));
  EXPECT_FALSE(IsNewerThanKnownPythonMagic(last316));
  const uint8_t first316[4] = {0x74, 0x0E, 0x0D, 0x0A};  // 3700
  EXPECT_EQ(316u, PythonVersionOfMagic(first316));
  const uint8_t last315[4] = {0x73, 0x0E, 0x0D, 0x0A};  // 3699
  EXPECT_EQ(315u, PythonVersionOfMagic(last315));
  const uint8_t python27[4] = {0x03, 0xF3, 0x0D, 0x0A};
  EXPECT_EQ(207u, PythonVersionOfMagic(python27));
  EXPECT_FALSE(IsNewerThanKnownPythonMagic(python27));
  const uint8_t noMagic[4] = {0x03, 0xF3, 0x00, 0x00};
  EXPECT_EQ(0u, PythonVersionOfMagic(noMagic));
}

TEST(PycHeader, WritesMagicThenZerosAndRaisesOnRefusal) {
  auto out = Make<TFakeOutStream>();
  WritePycHeader(out.Get(), 311);
  EXPECT_EQ((Bytes{0xA7, 0x0D, 0x0D, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), out->Data);
  // The header goes out in pieces of four bytes, which makes four writes for a header of 16. The
  // failure below relies on this to strike between two of them.
  EXPECT_EQ((std::vector<UInt32>{4, 4, 4, 4}), out->WriteSizes);

  auto failing = Make<TFakeOutStream>();
  // Calls count from 0, so the magic gets through and the second write fails. That is why four
  // bytes are in the stream afterwards.
  failing->FailAtCall = 1;
  failing->Failure = E_ABORT;
  // WritePycHeader returns no code but raises on failure. Guard turns what was raised back into an
  // HRESULT, and the S_OK in the lambda is reached only if nothing was raised.
  EXPECT_EQ(E_ABORT, Guard([&] {
              WritePycHeader(failing.Get(), 27);
              return S_OK;
            }));
  EXPECT_EQ(4u, failing->Data.size());
  auto refusing = Make<TFakeOutStream>();
  refusing->Refuse = true;
  // A stream that takes nothing has failed: E_FAIL, never a success code.
  EXPECT_EQ(E_FAIL, Guard([&] {
              WritePycHeader(refusing.Get(), 27);
              return S_OK;
            }));
}

// --- extraction

TEST(CArchiveExtract, WritesEveryEntry) {
  Bytes big = PatternBytes(200000, 7);
  Bytes script = CodeBytes(1000, 8);
  TPackageLayout layout({{"big", big, 'x', true},
                         {"stored", PatternBytes(70000, 9), 'b'},
                         {"main", script, 's', true},
                         {"empty", {}, 'x', true}});
  // An odd prefix of 333 bytes puts the entries at unaligned places in the file, which must make
  // no difference to the output.
  layout.Prefix = PatternBytes(333, 1);
  TExtractOutcome r = ExtractPackage(BuildPackage(layout));
  ASSERT_EQ(S_OK, r.Result);
  EXPECT_EQ((std::vector<Int32>{kOK, kOK, kOK, kOK}), r.Results());
  EXPECT_EQ(big, r.Output(0));
  EXPECT_EQ(PatternBytes(70000, 9), r.Output(1));
  Bytes expected = {0xA7, 0x0D, 0x0D, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  expected.insert(expected.end(), script.begin(), script.end());
  EXPECT_EQ(expected, r.Output(2));
  EXPECT_TRUE(r.Output(3).empty());
  // The total is announced first, then item by item.
  ASSERT_FALSE(r.Callback->Calls.empty());
  EXPECT_EQ("SetTotal", r.Callback->Calls[0].Method);
  // The total counts bytes as written, so the script adds 1016 and not 1000. The sum is 271016,
  // and the last progress report has to reach the same number.
  EXPECT_EQ(200000u + 70000u + 1016u, r.Callback->Calls[0].Arg);
  // The empty entry adds nothing to the total but still goes through the whole sequence of calls,
  // which makes four.
  EXPECT_EQ(4, r.Callback->Count("PrepareOperation"));
  EXPECT_EQ("SetCompleted", r.Callback->Calls.back().Method);
  EXPECT_EQ(200000u + 70000u + 1016u, r.Callback->Calls.back().Arg);
}

TEST(CArchiveExtract, StoredScriptGetsTheHeaderToo) {
  Bytes script = CodeBytes(40, 8);
  TPackageLayout layout({{"main", script, 's', false}});
  // The version in the older encoding gives Python 2.7 and its header of 8 bytes, so 40 bytes of
  // code come out as 48.
  layout.PythonVersion = 27;
  TExtractOutcome r = ExtractPackage(BuildPackage(layout));
  ASSERT_EQ(S_OK, r.Result);
  EXPECT_EQ((std::vector<Int32>{kOK}), r.Results());
  Bytes expected = {0x03, 0xF3, 0x0D, 0x0A, 0, 0, 0, 0};
  expected.insert(expected.end(), script.begin(), script.end());
  EXPECT_EQ(expected, r.Output(0));
}

TEST(CArchiveExtract, PerItemResults) {
  Bytes data = PatternBytes(500, 2);
  Bytes packed = ZlibCompress(data);
  Bytes damaged = packed;
  damaged[packed.size() / 2] ^= 0xFF;
  damaged[packed.size() / 2 + 1] ^= 0x55;

  TEntryLayout bad("bad", data, 'x', true);
  bad.Stored = damaged;
  TEntryLayout fewer("fewer", data, 'x', true);
  fewer.Size = 600;
  TEntryLayout more("more", data, 'x', true);
  more.Size = 400;
  TEntryLayout storedShort("storedShort", data, 'b');
  storedShort.Size = 100000;  // runs past the end of the file
  storedShort.PackSize = 100000;
  TEntryLayout zeroSize("zero", data, 'x', true);
  zeroSize.Size = 0;
  zeroSize.Position = 0x7FFFFFF0;  // data outside the package: damaged
  TEntryLayout good("good", data, 'x', true);
  TPackageLayout layout({bad, fewer, more, good, zeroSize, storedShort});
  TExtractOutcome r = ExtractPackage(BuildPackage(layout), true);
  ASSERT_EQ(S_OK, r.Result);
  EXPECT_EQ(
      (std::vector<Int32>{kDataError, kUnexpectedEnd, kDataError, kOK, kDataError, kUnexpectedEnd}),
      r.Results());
  // Test mode: the host's streams were replaced by discarding ones.
  EXPECT_TRUE(r.Output(3).empty());

  // The last entry's packed bytes one byte into the TOC, compressed or
  // stored: its bytes up to the TOC come out, and it is damaged.
  for (bool compress : {true, false}) {
    TEntryLayout last("last", data, 'x', compress);
    last.PackSize = int64_t(compress ? packed.size() : data.size()) + 1;
    if (!compress) last.Size = last.PackSize;
    TExtractOutcome past = ExtractPackage(
        BuildPackage(TPackageLayout({TEntryLayout("first", data, 'x', true), last})));
    ASSERT_EQ(S_OK, past.Result);
    EXPECT_EQ((std::vector<Int32>{kOK, compress ? kDataError : kUnexpectedEnd}), past.Results())
        << compress;
    EXPECT_EQ(data, past.Output(1)) << compress;
  }
}

TEST(CArchiveExtract, CompressedEntryReadsOnlyItsPackedBytes) {
  Bytes data = PatternBytes(5000, 2);
  TEntryLayout e("e", data, 'x', true);
  // The packed size ends before the zlib stream does: data error, and the
  // decoder did not read the next entry's bytes as its own.
  e.PackSize = ZlibCompress(data).size() - 4;
  TPackageLayout layout({e, {"next", PatternBytes(100, 3), 'x', true}});
  TExtractOutcome r = ExtractPackage(BuildPackage(layout));
  ASSERT_EQ(S_OK, r.Result);
  EXPECT_EQ((std::vector<Int32>{kDataError, kOK}), r.Results());
}

TEST(CArchiveExtract, CompressedEntriesAskTheHostForTheirPackedBytesOnly) {
  // Each stream ends where its packed size does: the host is asked for those
  // bytes, each entry's in one read (it is decoded whole), and for nothing
  // after them.
  std::vector<TEntryLayout> entries;
  // Sizes run from 300 to 3100 in steps of 700, each with its own pattern, followed by one large
  // entry.
  for (int i = 0; i < 5; ++i)
    entries.push_back(
        {"small" + std::to_string(i), PatternBytes(300 + 700 * size_t(i), i + 1), 'x', true});
  entries.push_back({"large", PatternBytes(600000, 9), 'x', true});
  UInt64 packed = 0;
  int reads = 0;
  for (const auto& e : entries) {
    const size_t n = ZlibCompress(e.Data).size();
    packed += n;
    ++reads;
  }
  // Makes sure the large entry really packs to more than 64 KB. Otherwise its single read would
  // say nothing about entries bigger than a buffer of that size.
  ASSERT_GT(ZlibCompress(entries.back().Data).size(), 65536u);
  for (bool test : {true, false}) {
    THarness o = OpenArchive(kCArchiveClassID, BuildPackage(TPackageLayout(entries)));
    ASSERT_EQ(S_OK, o.OpenResult);
    // Opening reads from the same stream, so the counters are noted after it and only the
    // difference is charged to the extraction.
    const int readsBefore = o.Stream->Reads;
    const UInt64 bytesBefore = o.Stream->BytesRead;
    TExtractOutcome x = o.Extract(test);
    ASSERT_EQ(S_OK, x.Result);
    EXPECT_EQ(std::vector<Int32>(entries.size(), kOK), x.Results());
    // Both counts are exact: fewer bytes would mean that data was left out, more that a read went
    // past a packed size, and a seventh read that an entry was fetched in pieces.
    EXPECT_EQ(packed, o.Stream->BytesRead - bytesBefore);
    EXPECT_EQ(reads, o.Stream->Reads - readsBefore);
  }
}

TEST(CArchiveExtract, SkippedItems) {
  TPackageLayout layout({{"a", PatternBytes(10)}, {"b", PatternBytes(20)}});
  TExtractOutcome r = ExtractPackage(BuildPackage(layout), false, [](TFakeExtractCallback& cb) {
    cb.StreamAnswer = TFakeExtractCallback::TStreamAnswer::False;
  });
  ASSERT_EQ(S_OK, r.Result);
  std::vector<std::string> methods;
  for (const auto& c : r.Callback->Calls)
    if (c.Method != "SetCompleted") methods.push_back(c.Method);
  EXPECT_EQ(
      (std::vector<std::string>{"SetTotal", "GetStream", "PrepareOperation", "SetOperationResult",
                                "GetStream", "PrepareOperation", "SetOperationResult"}),
      methods);
  EXPECT_EQ(UInt64(kSkip), r.Callback->Calls[2].Arg);
  EXPECT_EQ("SetCompleted", r.Callback->Calls.back().Method);
  EXPECT_EQ(30u, r.Callback->Calls.back().Arg);
  EXPECT_EQ((std::vector<Int32>{kOK, kOK}), r.Results());

  TExtractOutcome nullStream =
      ExtractPackage(BuildPackage(layout), false, [](TFakeExtractCallback& cb) {
        cb.StreamAnswer = TFakeExtractCallback::TStreamAnswer::Null;
      });
  EXPECT_EQ(S_OK, nullStream.Result);
  EXPECT_EQ(UInt64(kSkip), nullStream.Callback->Calls[2].Arg);
}

TEST(CArchiveExtract, IndexListAndBadIndex) {
  TPackageLayout layout({{"a", PatternBytes(10)}, {"b", PatternBytes(20)}});
  // The list is taken as it stands, neither sorted nor cleared of repeats: 20 + 10 + 20 gives a
  // total of 50, and item 1 is asked for twice.
  TExtractOutcome r = ExtractPackage(BuildPackage(layout), false, nullptr, {1, 0, 1});
  ASSERT_EQ(S_OK, r.Result);
  EXPECT_EQ(50u, r.Callback->Calls[0].Arg);
  EXPECT_EQ(3, r.Callback->Count("GetStream"));

  // Index 2 is one past the end. The whole list is checked before the host is called, so not even
  // the valid index 0 in front of it is begun.
  TExtractOutcome bad = ExtractPackage(BuildPackage(layout), false, nullptr, {0, 2});
  EXPECT_EQ(E_INVALIDARG, bad.Result);
  EXPECT_TRUE(bad.Callback->Calls.empty());

  TExtractOutcome none = ExtractPackage(BuildPackage(TPackageLayout()));
  EXPECT_EQ(S_OK, none.Result);
  // An extraction of nothing still opens with a total of 0 and closes with a progress report.
  ASSERT_EQ(2u, none.Callback->Calls.size());
  EXPECT_EQ("SetTotal", none.Callback->Calls[0].Method);
  EXPECT_EQ(0u, none.Callback->Calls[0].Arg);
  EXPECT_EQ("SetCompleted", none.Callback->Calls[1].Method);
}

TEST(CArchiveExtract, HostFailuresEndTheExtraction) {
  // When the progress report comes depends on the clock.
  const size_t kAnyCount = ~size_t(0);
  TPackageLayout layout({{"packed", PatternBytes(200000, 1), 'x', true},
                         {"stored", PatternBytes(100000, 2), 'b'},
                         {"main", CodeBytes(100, 3), 's', true}});
  Bytes file = BuildPackage(layout);
  struct Case {
    const char* what;
    std::function<void(TFakeExtractCallback&)> configure;
    HRESULT expected;
    size_t results;
  };
  const Case cases[] = {
      {"write fails while inflating",
       [](TFakeExtractCallback& cb) {
         cb.ConfigureStream = [](TFakeOutStream& s) {
           s.FailAtCall = 1;
           s.Failure = static_cast<HRESULT>(0x80070070);  // disk full
         };
       },
       static_cast<HRESULT>(0x80070070), 0},
      {"cancel through the progress",
       [](TFakeExtractCallback& cb) { cb.FailCall("SetCompleted", 0, E_ABORT); }, E_ABORT,
       kAnyCount},
      {"SetTotal", [](TFakeExtractCallback& cb) { cb.FailCall("SetTotal", 0, E_FAIL); }, E_FAIL, 0},
      {"GetStream of the second item",
       [](TFakeExtractCallback& cb) { cb.FailCall("GetStream", 1, kHResultCancelled); },
       kHResultCancelled, 1},
      {"PrepareOperation",
       [](TFakeExtractCallback& cb) { cb.FailCall("PrepareOperation", 0, E_FAIL); }, E_FAIL, 0},
      {"SetOperationResult",
       [](TFakeExtractCallback& cb) { cb.FailCall("SetOperationResult", 2, E_ABORT); }, E_ABORT, 3},
      {"header write of the script refused",
       [](TFakeExtractCallback& cb) {
         cb.ConfigureStream = [](TFakeOutStream& s) { s.Refuse = true; };
       },
       E_FAIL /* a stream that takes nothing has failed, at the first item */, 0},
  };
  for (const auto& c : cases) {
    TExtractOutcome r = ExtractPackage(file, false, c.configure);
    EXPECT_EQ(c.expected, r.Result) << c.what;
    if (c.results != kAnyCount) {
      EXPECT_EQ(c.results, r.Results().size()) << c.what;
    }
  }
}

TEST(CArchiveExtract, ScriptHeaderFailureComesBeforeAnyRead) {
  // The only item is a compiled script, so the first write its stream sees is that of the header.
  TPackageLayout layout({{"main", CodeBytes(100, 3), 's', true}});
  Bytes file = BuildPackage(layout);
  TExtractOutcome refused = ExtractPackage(file, false, [](TFakeExtractCallback& cb) {
    cb.ConfigureStream = [](TFakeOutStream& s) { s.Refuse = true; };
  });
  EXPECT_EQ(E_FAIL, refused.Result);
  TExtractOutcome failed = ExtractPackage(file, false, [](TFakeExtractCallback& cb) {
    cb.ConfigureStream = [](TFakeOutStream& s) {
      // Call 0 is the first piece of the header. The code set here must come back unchanged, in
      // contrast to E_FAIL for the stream above, which gave no code of its own.
      s.FailAtCall = 0;
      s.Failure = static_cast<HRESULT>(0x80070005);
    };
  });
  EXPECT_EQ(static_cast<HRESULT>(0x80070005), failed.Result);
}

TEST(CArchiveOpen, WindowsSeparatorsAreFoldersOnEveryHost) {
  THarness o = OpenPackage(TPackageLayout({{"dir\\sub/file.txt", PatternBytes(5)}}));
  ASSERT_EQ(S_OK, o.OpenResult);
  // Only the backslash of the stored name is exchanged for the host's separator. The slash is
  // expected to stay as it is.
  std::wstring expected = std::wstring(L"dir") + kItemPathSeparator + L"sub/file.txt";
  EXPECT_EQ(expected, o.Text(0, kpidPath));
}

// --- entries that share bytes, entries that stand for facts

namespace {

// The handler opened with the modules of its PYZ entries listed (-mpyz).
THarness OpenWithModules(const Bytes& file) {
  // The property has to be set before Open, because the modules are already part of the item count
  // when Open returns.
  THarness h(kCArchiveClassID);
  TqorComPtr<ISetProperties> props;
  if (h.Archive.QueryTo(kIID_ISetProperties, props) != S_OK) return h;
  const wchar_t* name = L"pyz";
  PROPVARIANT on;
  // A C struct of the Windows API, zeroed as Windows does; all-zero bits are 0.0 everywhere:
  // cppcheck-suppress memsetClassFloat
  std::memset(&on, 0, sizeof(on));
  // An empty value stands for a switch given by its bare name, and it turns the listing on.
  on.vt = VT_EMPTY;
  if (props->SetProperties(&name, &on, 1) != S_OK) return h;
  h.Open(file);
  return h;
}

std::wstring Warning(THarness& h) { return h.ArchiveProperty(kpidWarning).Text; }

}  // namespace

TEST(CArchiveOverlap, EntriesOverBytesOfAnotherAreDamaged) {
  // Each layout: the entries' places (position, packed size) over one data
  // area; which are damaged. The first of overlapping entries (by where its
  // bytes start, then by TOC order) extracts.
  struct Case {
    const char* What;
    std::vector<std::pair<int64_t, int64_t>> Places;  // -1: as built
    std::vector<Int32> Results;
  };
  const Case cases[] = {
      {"side by side", {{-1, -1}, {-1, -1}, {-1, -1}}, {kOK, kOK, kOK}},
      {"the same bytes three times", {{0, 100}, {0, 100}, {0, 100}}, {kOK, kDataError, kDataError}},
      {"a later entry's bytes first", {{50, 100}, {0, 100}, {200, 100}}, {kDataError, kOK, kOK}},
      {"one byte shared", {{0, 100}, {99, 100}, {200, 100}}, {kOK, kDataError, kOK}},
      {"inside another", {{0, 300}, {100, 100}, {200, 100}}, {kOK, kDataError, kDataError}},
      {"adjacent", {{0, 100}, {100, 100}, {200, 100}}, {kOK, kOK, kOK}},
      {"empty entries share nothing", {{0, 100}, {50, 0}, {100, 100}}, {kOK, kOK, kOK}},
      {"after the data area: no entry's bytes",
       {{0, 100}, {900000, 100}, {900000, 100}},
       {kOK, kUnexpectedEnd, kUnexpectedEnd}},
  };
  for (const Case& c : cases) {
    std::vector<TEntryLayout> entries;
    for (size_t i = 0; i < c.Places.size(); ++i) {
      TEntryLayout e("e" + std::to_string(i), PatternBytes(100, uint8_t(i + 1)), 'b');
      if (c.Places[i].first >= 0) {
        e.Position = c.Places[i].first;
        e.PackSize = c.Places[i].second;
        e.Size = c.Places[i].second;
      }
      entries.push_back(e);
    }
    const Bytes file = BuildPackage(TPackageLayout(entries));
    THarness h = OpenArchive(kCArchiveClassID, file);
    ASSERT_EQ(S_OK, h.OpenResult) << c.What;
    const size_t damaged =
        static_cast<size_t>(std::count(c.Results.begin(), c.Results.end(), kDataError));
    EXPECT_EQ(damaged == 0 ? std::wstring()
                           : std::to_wstring(damaged) +
                                 L" entries overlap the bytes of another entry: they are damaged",
              Warning(h))
        << c.What;
    TExtractOutcome x = h.Extract();
    EXPECT_EQ(c.Results, x.Results()) << c.What;
    for (size_t i = 0; i < c.Results.size(); ++i) {
      // A damaged entry writes nothing; the sound one its bytes.
      if (c.Results[i] == kDataError) {
        EXPECT_TRUE(x.Output(UInt32(i)).empty()) << c.What << i;
      }
      if (c.Results[i] == kOK && c.Places[i].second != 0) {
        EXPECT_EQ(h.Number(UInt32(i), kpidSize), x.Output(UInt32(i)).size()) << c.What << i;
      }
      // Nor is it handed out as a stream of its own.
      if (c.Results[i] == kDataError) {
        TqorComPtr<IInArchiveGetStream> getStream;
        ASSERT_EQ(S_OK, h.Archive.QueryTo(kIID_IInArchiveGetStream, getStream));
        TqorComPtr<ISequentialInStream> stream;
        getStream->GetStream(UInt32(i), stream.Receive());
        EXPECT_FALSE(stream) << c.What << i;
      }
    }
  }
}

TEST(CArchiveOverlap, ManyPyzEntriesOverOneArchiveListItsModulesOnce) {
  // 2000 'z' entries name the bytes of one PYZ archive: the first is opened
  // and its modules listed; the others are damaged and not opened.
  const Bytes pyz = BuildPyz({{"a", 0, PatternBytes(50, 1)}, {"b.c", 0, PatternBytes(60, 2)}});
  std::vector<TEntryLayout> entries;
  entries.push_back(TEntryLayout("PYZ-00.pyz", pyz, 'z'));
  for (int i = 1; i < 2000; ++i) {
    TEntryLayout e("PYZ-" + std::to_string(i) + ".pyz", Bytes(), 'z');
    // Position 0 is where the bytes of the first entry lie. As that entry also comes first in the
    // TOC, it wins the tie and stays sound.
    e.Position = 0;
    e.PackSize = e.Size = static_cast<int64_t>(pyz.size());
    entries.push_back(e);
  }
  const Bytes file = BuildPackage(TPackageLayout(entries));
  THarness h = OpenWithModules(file);
  ASSERT_EQ(S_OK, h.OpenResult);
  // The two modules come after all the TOC entries and so take the indices 2000 and 2001. If each
  // entry had been opened, there would be 4000 modules.
  ASSERT_EQ(2000u + 2u, h.Count());
  EXPECT_EQ(L"1999 entries overlap the bytes of another entry: they are damaged", Warning(h));
  const std::wstring folder = std::wstring(L"PYZ-00.pyz_extracted") + kItemPathSeparator;
  EXPECT_EQ(folder + L"a.pyc", h.Path(2000));
  // The dot in a module name becomes a folder: b.c is listed as c.pyc inside b.
  EXPECT_EQ(folder + L"b" + kItemPathSeparator + L"c.pyc", h.Path(2001));
  // A sample instead of all items: the sound entry, the first and the last of the damaged ones,
  // and both modules.
  TExtractOutcome x = h.Extract(false, nullptr, {0, 1, 1999, 2000, 2001});
  EXPECT_EQ((std::vector<Int32>{kOK, kDataError, kDataError, kOK, kOK}), x.Results());
  EXPECT_EQ(pyz, x.Output(0));
  // The module, behind the header its archive's magic gives.
  const Bytes& module = x.Output(2001);
  ASSERT_EQ(16u + 60u, module.size());
  EXPECT_EQ(PatternBytes(60, 2), Bytes(module.begin() + 16, module.end()));
}

TEST(CArchiveOverlap, WithModulesListedAPyzEntryThatDoesNotOpenIsAnError) {
  // -mpyz: the modules of an entry that is no PYZ archive are lost, and
  // the entry says so in its result (its bytes still come out); without
  // -mpyz it is an entry as any other.
  const Bytes pyz = BuildPyz({{"a", 0, PatternBytes(50, 1)}});
  Bytes broken = pyz;
  broken.resize(14);  // the header, a TOC offset past the end
  const Bytes file = BuildPackage(TPackageLayout(
      {{"PYZ-00.pyz", pyz, 'z'}, {"PYZ-01.pyz", broken, 'z'}, {"x.txt", PatternBytes(9), 'x'}}));
  THarness listed = OpenWithModules(file);
  ASSERT_EQ(S_OK, listed.OpenResult);
  // Three entries and the one module of the sound archive. The broken one adds none.
  EXPECT_EQ(4u, listed.Count());
  // Only the start of the message is compared, so the reason inside the parentheses may change
  // without touching this test.
  EXPECT_NE(std::wstring::npos, Warning(listed).find(L"PYZ-01.pyz: not a PYZ archive ("));
  TExtractOutcome x = listed.Extract();
  // The module of the first archive comes last, as item 3. The data error at index 1 is the broken
  // archive.
  EXPECT_EQ((std::vector<Int32>{kOK, kDataError, kOK, kOK}), x.Results());
  EXPECT_EQ(broken, x.Output(1));
  THarness plain = OpenArchive(kCArchiveClassID, file);
  EXPECT_EQ((std::vector<Int32>{kOK, kOK, kOK}), plain.Extract(true).Results());
}

TEST(CArchiveMetadata, OptionsAndDependenciesWithBytesComeOutInTheirFolder) {
  // 'o' and 'd' entries without bytes are facts, listed and skipped; with
  // bytes, they are files under [metadata], tested and extracted as any
  // entry (a damaged one is a data error).
  Bytes damaged = ZlibCompress(PatternBytes(3000, 3));
  damaged[damaged.size() / 2] ^= 0xFF;
  TEntryLayout bad("pyi-bad", PatternBytes(3000, 3), 'o', true);
  bad.Stored = damaged;
  const Bytes file =
      BuildPackage(TPackageLayout({{"v", {}, 'o'},
                                   {"pyi-options", PatternBytes(14000, 1), 'o', true},
                                   {"lib\\dep.so:other", PatternBytes(500, 2), 'd'},
                                   {"dep:empty", {}, 'd'},
                                   bad}));
  THarness h = OpenArchive(kCArchiveClassID, file);
  ASSERT_EQ(S_OK, h.OpenResult);
  const std::wstring folder = std::wstring(L"[metadata]") + kItemPathSeparator;
  EXPECT_EQ(L"v", h.Path(0));
  EXPECT_EQ(folder + L"pyi-options", h.Path(1));
  EXPECT_EQ(folder + L"lib" + kItemPathSeparator + L"dep.so:other", h.Path(2));
  EXPECT_EQ(L"dep:empty", h.Path(3));
  EXPECT_EQ(folder + L"pyi-bad", h.Path(4));
  EXPECT_EQ(14000u, h.Number(1, kpidSize));
  for (bool test : {false, true}) {
    TExtractOutcome x = h.Extract(test);
    EXPECT_EQ((std::vector<Int32>{kOK, kOK, kOK, kOK, kDataError}), x.Results()) << test;
    if (test) continue;
    EXPECT_EQ(PatternBytes(14000, 1), x.Output(1));
    EXPECT_EQ(PatternBytes(500, 2), x.Output(2));
    // The facts were asked for in skip mode: nothing was made for them.
    EXPECT_TRUE(x.Output(0).empty());
  }
}

TEST(CArchiveLinks, ManyLinksOverOneTarget) {
  // Links read their target when asked. Links over the same bytes as an
  // earlier one are damaged: no target is shown for them.
  Bytes target(4096, 'a');
  std::vector<TEntryLayout> entries = {{"first", target, 'n'}};
  for (int i = 0; i < 100; ++i) {
    TEntryLayout e("link" + std::to_string(i), Bytes(), 'n');
    // Each link claims the same 4096 bytes as the first entry. That one starts at the same place
    // but comes earlier in the TOC, so it alone keeps its target.
    e.Position = 0;
    e.PackSize = e.Size = 4096;
    entries.push_back(e);
  }
  // A link target ends at its first zero byte: of the four bytes only "to" is shown.
  entries.push_back(TEntryLayout("short", Bytes{'t', 'o', 0, 'x'}, 'n'));
  THarness h = OpenArchive(kCArchiveClassID, BuildPackage(TPackageLayout(entries)));
  ASSERT_EQ(S_OK, h.OpenResult);
  EXPECT_EQ(std::wstring(4096, L'a'), h.Text(0, kpidSymLink));
  EXPECT_EQ(std::wstring(), h.Text(50, kpidSymLink));
  // Item 0 is the first link and 1 to 100 are the overlapping ones, so the short link is item 101.
  // It has bytes of its own and is not affected by the others.
  EXPECT_EQ(L"to", h.Text(101, kpidSymLink));
  EXPECT_EQ(L"100 entries overlap the bytes of another entry: they are damaged", Warning(h));
}

TEST(CArchiveOpen, ThePhysicalSizeIsKnownAfterATestOfEveryItem) {
  // 7-Zip's parser (Open Inside #) asks for it after opening, then tests
  // every item and asks again. Listings never see it.
  TPackageLayout inside;
  inside.Entries.push_back(TEntryLayout("a", PatternBytes(300), 'x', true));
  inside.Prefix = PatternBytes(1000, 7);
  TPackageLayout padded = inside;
  padded.Prefix.clear();
  padded.Suffix = Bytes(4, 0);
  TPackageLayout whole = padded;
  whole.Suffix.clear();
  struct Case {
    const char* What;
    const TPackageLayout* Layout;
    bool Known;  // after the whole test
  } cases[] = {{"after other bytes", &inside, true},
               {"before zero bytes", &padded, true},
               {"the whole file", &whole, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const Bytes file = BuildPackage(*c.Layout);
    THarness o = OpenArchive(kCArchiveClassID, file);
    ASSERT_EQ(S_OK, o.OpenResult);
    EXPECT_EQ(VT_EMPTY, o.ArchiveProperty(kpidPhySize).Type);
    // A test of some items, or an extraction of all, leaves it unknown.
    o.Extract(true, nullptr, {0});
    EXPECT_EQ(VT_EMPTY, o.ArchiveProperty(kpidPhySize).Type);
    o.Extract(false);
    EXPECT_EQ(VT_EMPTY, o.ArchiveProperty(kpidPhySize).Type);
    o.Extract(true);
    const TValue size = o.ArchiveProperty(kpidPhySize);
    if (c.Known) {
      EXPECT_EQ(VT_UI8, size.Type);
      EXPECT_EQ(UInt64(file.size()), size.Number);
    } else {
      EXPECT_EQ(VT_EMPTY, size.Type);
    }
    // Opened again, it is unknown again.
    ASSERT_EQ(S_OK, o.Open(file));
    EXPECT_EQ(VT_EMPTY, o.ArchiveProperty(kpidPhySize).Type);
  }
}

TEST(CArchiveOpen, ARefusalSaysWhyInTheHostsOwnTerms) {
  // PyInstaller's cookie at the end, a TOC that does not add up: the file
  // is a package beyond doubt. The host gets an archive without items that
  // stands for its error: the headers-error flag and the reason, and none
  // of the format's own properties.
  TPackageLayout broken({{"first", PatternBytes(10)}, {"second", PatternBytes(10)}});
  broken.Entries[1].CompressFlag = 2;
  THarness o = OpenPackage(broken);
  ASSERT_TRUE(o.ShowsRefusal());
  EXPECT_EQ(0u, o.Count());
  EXPECT_EQ(UInt64(kArcErrorHeaders), o.ArchiveProperty(kpidErrorFlags).Number);
  EXPECT_EQ(L"TOC entry 1: CompressFlag 2 is neither 0 nor 1", o.ArchiveProperty(kpidError).Text);
  for (PROPID id : {PROPID(kpidUnpackVer), PROPID(kpidComment), PROPID(kpidCharacts),
                    PROPID(kpidPhySize), PROPID(kpidWarning)})
    EXPECT_EQ(VT_EMPTY, o.ArchiveProperty(id).Type) << id;
  // Nothing to extract, no stream to hand out.
  TqorComPtr<TFakeExtractCallback> callback = Make<TFakeExtractCallback>();
  EXPECT_EQ(S_OK, o.Archive->Extract(nullptr, 0xFFFFFFFF, 1, callback.Get()));
  EXPECT_EQ(0, callback->Count("GetStream"));
  const UInt32 first = 0;
  EXPECT_EQ(E_INVALIDARG, o.Archive->Extract(&first, 1, 1, callback.Get()));
  TqorComPtr<IInArchiveGetStream> getStream;
  ASSERT_EQ(S_OK, o.Archive->QueryInterface(kIID_IInArchiveGetStream,
                                            reinterpret_cast<void**>(getStream.Receive())));
  TqorComPtr<ISequentialInStream> stream;
  EXPECT_EQ(S_FALSE, getStream->GetStream(0, stream.Receive()));
  // Closed, it is gone; opened on a sound package, nothing of it stays.
  EXPECT_EQ(S_OK, o.Archive->Close());
  EXPECT_EQ(VT_EMPTY, o.ArchiveProperty(kpidErrorFlags).Type);
  ASSERT_EQ(S_OK, o.Open(BuildPackage(TPackageLayout({{"a", PatternBytes(10)}}))));
  EXPECT_FALSE(o.ShowsRefusal());
  EXPECT_EQ(1u, o.Count());
  EXPECT_EQ(UInt64(0), o.ArchiveProperty(kpidErrorFlags).Number);
  EXPECT_EQ(VT_EMPTY, o.ArchiveProperty(kpidError).Type);

  // A file that may be anything's: refused, silently for 7-Zip's other
  // formats, but with its reason as kpidError, which 7-Zip shows for a
  // format the user named (-t). No error flags: they would stop 7-Zip
  // trying the others.
  THarness other = OpenArchive(kCArchiveClassID, PatternBytes(300));
  ASSERT_EQ(S_FALSE, other.OpenResult);
  EXPECT_EQ(VT_EMPTY, other.ArchiveProperty(kpidErrorFlags).Type);
  EXPECT_EQ(other.Refusal(), Narrow(other.ArchiveProperty(kpidError).Text));
  EXPECT_NE(std::wstring::npos, other.ArchiveProperty(kpidError).Text.find(L"no cookie"));
}
