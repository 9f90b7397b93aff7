// PYZ archives: the header, the marshal TOC in all the forms CPython writes,
// module paths, listing and extraction.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>

#include "formats/pyz/qorPyz.h"
#include "tests/fakehost/Harness.h"
#include "tests/support/PyzBuilder.h"

using namespace fakehost;

namespace {

// The TOC writer under a short name.
typedef TMarshalToc TToc;

THarness OpenPyz(const Bytes& file) { return OpenArchive(kZlibArchiveClassID, file); }

// Empty indices ask for all items: the calls that leave the argument out get one result per item.
TExtractOutcome ExtractPyz(const Bytes& file, bool test = false,
                           const TConfigureExtract& configure = nullptr,
                           const std::vector<UInt32>& indices = {}) {
  return ExtractArchive(kZlibArchiveClassID, file, test, configure, indices);
}

// The length includes the four magic bytes, and the header is filled with zeros up to it. A length
// below 4 would cut the magic itself; the tests use 8, 12 and 16.
Bytes WithHeader(const uint8_t magic[4], UInt32 length, const Bytes& body) {
  Bytes b(magic, magic + 4);
  b.resize(length, 0);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Expected paths are written with backslashes and turned into the host's separator here, so one
// table serves each platform. The backslash inside a module name is expected to become a separator
// in the same way.
std::wstring Sep(const std::wstring& path) {
  std::wstring p = path;
  for (auto& c : p)
    if (c == L'\\') c = kItemPathSeparator;
  return p;
}

}  // namespace

// Types 0, 1 and 2 give name.pyc, and __init__.pyc within the name's folder for the last two; type
// 3 without data gives a bare folder name. Dots separate folders, but two in a row become one
// underscore, taken from the left: "a...b" turns into "a_", a separator and "b". The repeated
// os.path is listed twice, not merged.
TEST(PyzOpen, ListsModulesAsPycFiles) {
  THarness o = OpenPyz(BuildPyz({{"os.path", 0, PatternBytes(100)},
                                 {"email", 1, PatternBytes(50)},
                                 {"a.b.c", 2, PatternBytes(10)},
                                 {"x..y", 0, PatternBytes(10)},
                                 {"a...b", 0, PatternBytes(10)},
                                 {"ns", 3, {}},
                                 {"back\\slash", 0, PatternBytes(10)},
                                 {"os.path", 0, PatternBytes(100)}}));
  ASSERT_EQ(S_OK, o.OpenResult);
  const std::wstring paths[] = {
      L"os\\path.pyc", L"email\\__init__.pyc", L"a\\b\\c\\__init__.pyc", L"x_y.pyc", L"a_\\b.pyc",
      L"ns",           L"back\\slash.pyc",     L"os\\path.pyc"};
  ASSERT_EQ(8u, o.Count());
  for (UInt32 i = 0; i < 8; ++i) {
    EXPECT_EQ(Sep(paths[i]), o.Path(i)) << i;
  }
  EXPECT_EQ(ZlibCompress(PatternBytes(100)).size(), o.Number(0, kpidPackSize));
  EXPECT_EQ(L"ZLib", o.Text(1, kpidMethod));
  EXPECT_EQ(VT_EMPTY, o.Property(1, kpidSize).Type);  // the unpacked size is not known
  EXPECT_EQ(VT_BOOL, o.Property(1, kpidIsDir).Type);
  // One past the last item: the answer is an empty value.
  EXPECT_EQ(VT_EMPTY, o.Property(8, kpidPath).Type);

  TValue ver = o.ArchiveProperty(kpidUnpackVer);
  EXPECT_EQ(VT_UI4, ver.Type);
  // The four magic bytes A7 0D 0D 0A read as a little-endian number; in the same way 55 0D 0D 0A
  // gives 0x0A0D0D55, which is 168627541.
  EXPECT_EQ(0x0A0D0DA7u, ver.Number);
  const uint8_t magic38[4] = {0x55, 0x0D, 0x0D, 0x0A};
  EXPECT_EQ(168627541u, OpenPyz(BuildPyz({}, magic38)).ArchiveProperty(kpidUnpackVer).Number);

  const std::vector<TPropertyInfo> columns = o.ItemTable();
  const PROPID ids[] = {kpidPath, kpidPackSize, kpidMethod, kpidType};
  ASSERT_EQ(4u, columns.size());
  for (UInt32 i = 0; i < 4; ++i) EXPECT_EQ(ids[i], columns[i].Id);

  // No item streams for this format.
  TqorComPtr<IInArchiveGetStream> getStream;
  EXPECT_EQ(E_NOINTERFACE, o.Archive.QueryTo(kIID_IInArchiveGetStream, getStream));
}

// A package whose first entry is its PYZ archive begins as a PYZ archive,
// but its cookie ends it: it is the package's format's to open.
TEST(PyzOpen, PackageThatBeginsWithItsPyzIsNotOne) {
  const Bytes pyz = BuildPyz({{"a", 0, PatternBytes(10)}});
  // Two cookie lengths are tried, and the tail carries nothing but the magic at its start followed
  // by zeros. The refusal therefore depends on the magic being found at either distance from the
  // end of the file, not on sensible cookie fields.
  for (size_t cookie : {size_t(88), size_t(24)}) {
    Bytes file = pyz;
    Bytes tail(cookie, 0);
    const uint8_t magic[8] = {'M', 'E', 'I', 0x0C, 0x0B, 0x0A, 0x0B, 0x0E};
    std::copy(magic, magic + 8, tail.begin());
    file.insert(file.end(), tail.begin(), tail.end());
    THarness o = OpenArchive(kZlibArchiveClassID, file);
    EXPECT_EQ(S_FALSE, o.OpenResult) << cookie;
    EXPECT_EQ("the file is a package that begins with its PYZ entry: its cookie ends it",
              o.Refusal())
        << cookie;
  }
  // The same bytes without the tail open, which shows that the tail alone caused the refusals.
  EXPECT_EQ(S_OK, OpenArchive(kZlibArchiveClassID, pyz).OpenResult);
}

TEST(PyzOpen, NamelessEntries) {
  TToc toc;
  toc.List(3).Entry("", 0, 12, 0);
  toc.Entry("named", 0, 12, 0);
  // The number in the substitute name counts nameless entries, not positions in the TOC: this is
  // the third entry but gets *NoName1*. Being of type 1, it also gets its folder and __init__.pyc.
  toc.Tuple(2).Name("", 0x7A).Tuple(3).Int(1).Int(12).Int(0);
  THarness o = OpenPyz(PyzWithToc(toc));
  ASSERT_EQ(S_OK, o.OpenResult);
  EXPECT_EQ(L"*NoName0*.pyc", o.Path(0));
  EXPECT_EQ(Sep(L"*NoName1*\\__init__.pyc"), o.Path(2));
}

TEST(PyzOpen, NamesEndAtTheirFirstZeroByte) {
  TToc toc;
  // The explicit lengths keep the zero bytes, at which a plain literal would end. A name that
  // starts with one counts as nameless; in the second, the "/../../x" after the zero never reaches
  // the path.
  toc.List(3).Entry(std::string("\0", 1), 0, 12, 0);
  toc.Entry(std::string("a.b\0/../../x", 12), 0, 12, 0);
  toc.Entry(std::string("d/\0x", 4), 0, 12, 0);
  THarness o = OpenPyz(PyzWithToc(toc));
  ASSERT_EQ(S_OK, o.OpenResult);
  EXPECT_EQ(L"*NoName0*.pyc", o.Path(0));
  EXPECT_EQ(Sep(L"a\\b.pyc"), o.Path(1));
  // A forward slash in a name is kept as it is, so this expectation does not go through Sep.
  EXPECT_EQ(L"d/.pyc", o.Path(2));
}

TEST(PyzOpen, EveryFormMarshalWritesIsAccepted) {
  // Flagged and plain lists, tuples (the last entry's too), names and
  // integers, and back-references to integers and names.
  TToc toc;
  toc.List(4, false);                                                            // no slot
  // A flagged object takes its slot before its contents are read, so the pair has slot 0, its name
  // slot 1 and the integers 1, 12 and 7 slots 2 to 4. Unflagged objects, such as the inner tuple
  // here, take none, and a reader that numbered them would resolve the later references wrongly.
  toc.Tuple(2, true).Name("first", 0xFA).Tuple(3).Int(1).Int(12).Int(7);         // slots 0..4
  toc.Tuple(2).Name("second", 0x5A).Tuple(3, true).Ref(2).Ref(4).Int(9, false);  // slot 5
  // Resolves to the name "first" with type 0, position 12 and length 7. It differs from the first
  // entry only in its type, hence first.pyc instead of a package's path.
  toc.Tuple(2).Ref(1).Tuple(3).Int(0, false).Ref(3).Ref(4);
  toc.Tuple(2, true).Name("last", 0x7A).Tuple(3, true).Int(2).Int(40, false).Int(3);
  THarness o = OpenPyz(PyzWithToc(toc));
  ASSERT_EQ(S_OK, o.OpenResult);
  ASSERT_EQ(4u, o.Count());
  EXPECT_EQ(Sep(L"first\\__init__.pyc"), o.Path(0));
  EXPECT_EQ(Sep(L"second\\__init__.pyc"), o.Path(1));  // type code: slot 2, the 1
  EXPECT_EQ(9u, o.Number(1, kpidPackSize));            // a plain integer
  EXPECT_EQ(L"first.pyc", o.Path(2));                  // name: slot 1
  EXPECT_EQ(7u, o.Number(2, kpidPackSize));
  EXPECT_EQ(Sep(L"last\\__init__.pyc"), o.Path(3));
}

namespace {

// Declared apart from its definition because GCC does not accept the attribute on a function
// definition. With it, the compiler checks the arguments against the format; the gnu_printf form
// is the one that knows %zu on Windows.
std::string Format(const char* format, ...)
#if defined(_WIN32)
    __attribute__((format(gnu_printf, 1, 2)));
#else
    __attribute__((format(printf, 1, 2)));
#endif

std::string Format(const char* format, ...) {
  // vsnprintf cuts longer results to 511 characters and a final zero. The messages formatted here
  // are far shorter; a longer one would silently lose its end and fail its comparison.
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

// An item as the listing shows it.
struct TListed {
  std::wstring Path;  // with "\\" for the host's separator
  UInt64 PackSize;
  bool Folder;
};

// A TOC that opens, in the forms of one marshal version or another, and what
// it lists.
struct TAcceptedToc {
  const char* What;
  TToc Toc;
  std::vector<TListed> Items;
};

// These rows serve two tests, one that lists them and one that cuts them at each byte, so a new
// row is covered by both. Opening does not require the positions and lengths to have data behind
// them, as the length of 0xFFFFFFFF in the first row shows.
std::vector<TAcceptedToc> AcceptedTocs() {
  std::vector<TAcceptedToc> rows;
  {
    // Python 2.7: a plain list; tuples with 32-bit counts; names as interned
    // strings ('t', numbered as they come) and plain ones ('s'), an interned
    // name again as 'R'; positions as longs, as a file's tell() gives them.
    TToc t;
    t.List(4, false);
    t.LongTuple(2).LongName("os", 't').LongTuple(3).Int(0, false).Long(12).Int(5, false);
    t.LongTuple(2).LongName("os.path", 's').LongTuple(3).Int(1, false).Long(17).Int(9, false);
    t.LongTuple(2).LongName("sys", 't').LongTuple(3).Int(0, false).Long(26).Int(3, false);
    // Interned strings have a numbering of their own: "os" is 0 and "sys" is 1, while "os.path",
    // written as a plain 's', is not counted. The length 0xFFFFFFFF takes three 15-bit digits and
    // must come out unsigned.
    t.LongTuple(2).StringRef(0).LongTuple(3).Int(0, false).Long(40000).Long(0xFFFFFFFF);
    rows.push_back({"Python 2.7 list",
                    t,
                    {{L"os.pyc", 5, false},
                     {L"os\\path\\__init__.pyc", 9, false},
                     {L"sys.pyc", 3, false},
                     {L"os.pyc", 0xFFFFFFFF, false}}});
  }
  {
    // Python 2.6: a dict of name: (package flag, position, length), in the
    // order stored, ended by '0'.
    TToc t;
    t.Dict();
    t.LongName("heapq", 't').LongTuple(3).Bool(false).Long(17).Int(5606, false);
    t.LongName("encodings", 't').LongTuple(3).Bool(true).Long(5623).Int(40, false);
    t.LongName("encodings.cp932", 's').LongTuple(3).Bool(false).Long(5663).Int(77, false);
    t.Null();
    rows.push_back({"Python 2.6 dict",
                    t,
                    {{L"heapq.pyc", 5606, false},
                     {L"encodings\\__init__.pyc", 40, false},
                     {L"encodings\\cp932.pyc", 77, false}}});
  }
  {
    // Python 3.0 to 3.3: names as unicode ('u', UTF-8), nothing flagged.
    TToc t;
    t.List(2, false);
    t.LongTuple(2)
        .LongName("caf\xC3\xA9", 'u')
        .LongTuple(3)
        .Int(0, false)
        .Int(12, false)
        .Int(4, false);
    t.LongTuple(2).LongName("pkg", 'u').LongTuple(3).Int(1, false).Int(16, false).Int(6, false);
    rows.push_back({"Python 3.3 list",
                    t,
                    {{std::wstring(L"caf") + wchar_t(0xE9) + L".pyc", 4, false},
                     {L"pkg\\__init__.pyc", 6, false}}});
  }
  {
    // Python 3.4 and later: names longer than 255 bytes ('a'), interned
    // ('A'), not ASCII ('u'; 't' when interned), flagged and referred back.
    TToc t;
    t.List(5);                                                                        // slot 0
    t.Tuple(2).LongName(std::string(300, 'a'), 0xE1).Tuple(3).Int(0).Int(12).Int(7);  // 1-4
    // The literal is split because b and e are hexadecimal digits and would otherwise be swallowed
    // by the escape \xBC. This flagged name takes slot 5, so the next entry can refer to it with
    // Ref(5).
    t.Tuple(2)
        .LongName("\xC3\xBC"
                  "ber",
                  0xF4)
        .Tuple(3)
        .Ref(2)
        .Ref(3)
        .Int(8, false);  // 5
    t.Tuple(2).Ref(5).Tuple(3).Int(1, false).Ref(3).Ref(4);
    // The type byte has no flag, so this name takes no slot, and the name of the entry after it
    // gets slot 6 rather than 7.
    t.Tuple(2).LongName("Mod", 0x41).Tuple(3).Ref(2).Ref(3).Int(9, false);
    t.Tuple(2).LongName("\xE2\x82\xAC", 0xF5).Tuple(3).Ref(2).Ref(3).Ref(4);  // 6
    rows.push_back({"Python 3.4+ long and non-ASCII names",
                    t,
                    {{std::wstring(300, L'a') + L".pyc", 7, false},
                     {wchar_t(0xFC) + std::wstring(L"ber.pyc"), 8, false},
                     {wchar_t(0xFC) + std::wstring(L"ber\\__init__.pyc"), 7, false},
                     {L"Mod.pyc", 9, false},
                     {std::wstring(1, wchar_t(0x20AC)) + L".pyc", 7, false}}});
  }
  {
    TToc t;
    t.List(1).LongTuple(2, true).Name("m").LongTuple(3, true).Int(0).Int(12).Int(1);
    rows.push_back({"flagged tuples with 32-bit counts", t, {{L"m.pyc", 1, false}}});
  }
  {
    // What Python 3's marshal makes of a dict: flagged, keys referred back.
    TToc t;
    // In a dict the name is the key and a tuple of three is the value, with no pair around them.
    // The dict takes slot 0, so "a" is slot 1 and its integers 2 to 4; "b" is slot 5. The last
    // entry uses "b" again as a package, and both are listed.
    t.Dict(true);                                           // slot 0
    t.Name("a", 0xDA).Tuple(3).Int(0).Int(12).Int(3);       // slots 1-4
    t.Name("b", 0xFA).Tuple(3, true).Ref(2).Ref(3).Ref(4);  // slots 5, 6
    t.Ref(5).Tuple(3).Int(1, false).Ref(3).Ref(4);
    t.Null();
    rows.push_back({"flagged dict",
                    t,
                    {{L"a.pyc", 3, false}, {L"b.pyc", 3, false}, {L"b\\__init__.pyc", 3, false}}});
  }
  {
    TToc t;
    t.Dict().Null();
    rows.push_back({"empty dict", t, {}});
  }
  {
    TToc t;
    t.List(2).Tuple(2).Name("p").Tuple(3).Bool(true).Int(12).Int(2);
    t.Tuple(2).Name("q").Tuple(3).Bool(false).Int(12).Int(3);
    rows.push_back(
        {"package flags in a list", t, {{L"p\\__init__.pyc", 2, false}, {L"q.pyc", 3, false}}});
  }
  {
    // Longs of one to three digits, flagged and referred back.
    TToc t;
    t.List(2);                                                            // slot 0
    t.Tuple(2).Name("z").Tuple(3).Long(0).Long(12, true).Long(32768);     // slots 1, 2
    // Digits hold 15 bits, so 32768, or 2^15, is the first value that needs two and 0x40000000, or
    // 2^30, the first that needs three. Ref(2) resolves to the flagged long 12, which shows that
    // longs take slots like other integers.
    t.Tuple(2).Name("y").Tuple(3).Long(1).Ref(2).Long(0x40000000, true);  // slots 3, 4
    rows.push_back(
        {"longs", t, {{L"z.pyc", 32768, false}, {L"y\\__init__.pyc", 0x40000000, false}}});
  }
  {
    TToc t;
    // The dots in a namespace package's name make folders too, and the module below it lands
    // inside them. Length 0 is what makes the first two entries folders.
    t.List(3).Entry("ns", 3, 12, 0).Entry("ns.sub", 3, 12, 0).Entry("ns.sub.mod", 0, 12, 4);
    rows.push_back({"namespace packages",
                    t,
                    {{L"ns", 0, true}, {L"ns\\sub", 0, true}, {L"ns\\sub\\mod.pyc", 4, false}}});
  }
  return rows;
}

}  // namespace

TEST(PyzOpen, TocsOfEveryPython) {
  for (const TAcceptedToc& row : AcceptedTocs()) {
    SCOPED_TRACE(row.What);
    THarness o = OpenPyz(PyzWithToc(row.Toc));
    // The refusal text is streamed out so that a failing row says what the reader objected to.
    ASSERT_EQ(S_OK, o.OpenResult) << o.Refusal();
    EXPECT_EQ("", o.Refusal());
    ASSERT_EQ(row.Items.size(), o.Count());
    for (UInt32 i = 0; i < o.Count(); ++i) {
      EXPECT_EQ(Sep(row.Items[i].Path), o.Path(i)) << i;
      EXPECT_EQ(row.Items[i].PackSize, o.Number(i, kpidPackSize)) << i;
      const TValue dir = o.Property(i, kpidIsDir);
      EXPECT_EQ(VT_BOOL, dir.Type) << i;
      EXPECT_EQ(row.Items[i].Folder ? VARIANT_TRUE : VARIANT_FALSE, dir.Bool) << i;
    }
  }
}

TEST(PyzOpen, EveryCutOfATocEndsWhereTheFileDoes) {
  // Each form cut at each of its bytes: the reader runs out of bytes there,
  // and says how far it got.
  for (const TAcceptedToc& row : AcceptedTocs()) {
    // The full length is left out, since that TOC opens. A dict row cut just before its final '0'
    // must fail as well, although all its entries are complete.
    for (size_t cut = 0; cut < row.Toc.B.size(); ++cut) {
      TToc head;
      // The cut must also be the end of the file for the message to hold its value. The figure is
      // the number of bytes present, not the start of the field being read: a cut after 3 bytes of
      // a list's 5-byte head gives 3.
      head.B.assign(row.Toc.B.begin(), row.Toc.B.begin() + static_cast<long>(cut));
      THarness o = OpenPyz(PyzWithToc(head));
      EXPECT_EQ(S_FALSE, o.OpenResult) << row.What << ", cut at " << cut;
      EXPECT_EQ(Format("TOC: the file ends %zu bytes into the TOC", cut), o.Refusal())
          << row.What << ", cut at " << cut;
      // Entries read completely before the cut are not listed either: a TOC is accepted as a whole
      // or not at all.
      EXPECT_EQ(0u, o.Count());
    }
  }
}

TEST(PyzOpen, ListCounts) {
  TToc empty;
  empty.List(0);
  THarness o = OpenPyz(PyzWithToc(empty));
  EXPECT_EQ(S_OK, o.OpenResult);
  EXPECT_EQ(0u, o.Count());
  // A count below the entries: what follows is not read.
  TToc below;
  below.List(1).Entry("a", 0, 12, 0).Entry("b", 0, 12, 0);
  o = OpenPyz(PyzWithToc(below));
  EXPECT_EQ(S_OK, o.OpenResult);
  ASSERT_EQ(1u, o.Count());
  EXPECT_EQ(L"a.pyc", o.Path(0));
}

TEST(PyzOpen, RefusalsSayWhy) {
  struct Case {
    std::string What;
    TToc Toc;
    std::string Reason;
  };
  std::vector<Case> cases;
  auto add = [&](const std::string& what, const TToc& t, const std::string& reason) {
    cases.push_back({what, t, reason});
  };
  // Expects the reader to have used up the whole TOC, so the number in the message is the TOC's
  // full size.
  auto ends = [](const TToc& t) {
    return Format("TOC: the file ends %zu bytes into the TOC", t.B.size());
  };
  // The offset is that of the type byte itself. That is why the cases note the size of the TOC
  // just before they append the wrong object.
  auto misplaced = [](size_t at, uint8_t type, UInt32 entry, const char* expected) {
    return Format("TOC entry %u: type 0x%02X at TOC offset %zu where %s belongs", entry, type, at,
                  expected);
  };
  // The containers and their counts.
  {
    TToc t;
    // A list's count is read as signed, so it can be negative and is refused by its value, before
    // any entry is looked at.
    t.List(-5);
    add("negative count", t, "TOC: the list claims -5 entries");
  }
  {
    TToc t;
    t.List(3).Entry("a", 0, 12, 0).Entry("b", 0, 12, 0);
    add("count above the entries", t, ends(t));
  }
  {
    TToc t;
    // The count by itself is not refused. The reader takes the one entry there is, looks for the
    // second and reports the end of the file, so the claimed number must not lead to an allocation
    // of that size.
    t.List(0x7FFFFFFF).Entry("a", 0, 12, 0);
    add("huge count", t, ends(t));
  }
  {
    TToc t;
    t.Dict();
    add("a dict without its entries or end", t, ends(t));
  }
  {
    TToc t;
    t.Dict().Name("a").Tuple(3).Int(0).Int(12).Int(0);
    add("a dict without its end", t, ends(t));
  }
  {
    TToc t;
    t.Dict().Name("a").Tuple(3).Int(0).Int(12).Int(0);
    const size_t at = t.B.size();
    t.Byte('N');
    add("a dict ended by None", t, misplaced(at, 'N', 1, "a name"));
  }
  {
    TToc t;
    // A dict's value must be the tuple of three itself. Its item count is checked before its
    // contents, so the missing items do not turn this into an end-of-file message.
    t.Dict().Name("a").Tuple(2);
    add("a dict of (name, entry) pairs", t, "TOC entry 0: a tuple of 2 items where 3 belong");
  }
  {
    TToc t;
    // Errors at the outermost object are reported as entry 0, though no entry has begun yet.
    t.LongTuple(1);
    add("the entries in a tuple", t, misplaced(0, 0x28, 0, "the list or dict of entries"));
  }
  {
    TToc t;
    t.Byte('N');
    add("None for the entries", t, misplaced(0, 'N', 0, "the list or dict of entries"));
  }
  // Tuples of the wrong length, in both forms.
  {
    TToc t;
    t.List(1).Tuple(3);
    add("pair of three", t, "TOC entry 0: a tuple of 3 items where 2 belong");
  }
  {
    TToc t;
    t.List(2).Entry("a", 0, 12, 0).Tuple(2).Name("b").Tuple(2);
    add("inner tuple of two", t, "TOC entry 1: a tuple of 2 items where 3 belong");
  }
  {
    TToc t;
    t.List(1).LongTuple(2).Name("a").LongTuple(4);
    add("long inner tuple of four", t, "TOC entry 0: a tuple of 4 items where 3 belong");
  }
  {
    TToc t;
    // The 32-bit count of a tuple is unsigned, unlike that of a list: this prints as 4294967295
    // and not as -1.
    t.List(1).LongTuple(0xFFFFFFFF);
    add("long pair of 2^32-1", t, "TOC entry 0: a tuple of 4294967295 items where 2 belong");
  }
  // Names.
  {
    TToc t;
    t.List(1).Tuple(2);
    const size_t at = t.B.size();
    t.Byte('N');
    add("None for a name", t, misplaced(at, 'N', 0, "a name"));
  }
  {
    TToc t;
    t.List(1).Tuple(2);
    const size_t at = t.B.size();
    // The message shows the type byte as stored, flag bit included: 'i' is 0x69, and with 0x80
    // added it is 0xE9.
    t.Int(7);
    add("an integer for a name", t, misplaced(at, 0xE9, 0, "a name"));
  }
  for (uint8_t type : {uint8_t('a'), uint8_t('A'), uint8_t('u'), uint8_t('t'), uint8_t('s'),
                       uint8_t(0xE1), uint8_t(0xF5)}) {
    // A 32-bit length that the file does not hold: read until it ends.
    TToc t;
    t.List(1).Tuple(2).Byte(type);
    // Only 100 bytes follow the claimed length. The message must give the real end of the file,
    // which means the reader uses what is there before it gives up.
    PutLE32(t.B, 0x7FFFFFF0);
    t.B.insert(t.B.end(), 100, 'n');
    add(Format("a name of type 0x%02X claiming 2^31 bytes", type), t, ends(t));
  }
  // Interned strings and back-references.
  {
    TToc t;
    t.List(2, false);
    t.LongTuple(2).LongName("os", 't').LongTuple(3).Int(0, false).Int(12, false).Int(0, false);
    // "os" is the only interned string and has number 0, so 1 is the first number out of range.
    t.LongTuple(2).StringRef(1);
    add("'R' beyond the interned strings", t,
        "TOC entry 1: interned string 1, but only 1 are interned");
  }
  {
    TToc t;
    // The name in this entry can be reached through the flagged objects but is not of type 't', so
    // the table of interned strings is still empty. The two kinds of reference do not share their
    // numbers.
    t.List(2).Entry("os", 0, 12, 0).Tuple(2).StringRef(0);
    add("'R' where no string is interned by 't'", t,
        "TOC entry 1: interned string 0, but only 0 are interned");
  }
  {
    TToc t;
    t.List(1).Tuple(2).LongName("os", 't').Tuple(3);
    const size_t at = t.B.size();
    t.StringRef(0);
    add("'R' for an integer", t, misplaced(at, 'R', 0, "an integer"));
  }
  {
    TToc t;
    // The list and the name "a" are the two flagged objects so far, in slots 0 and 1; the tuples
    // between them have no flag.
    t.List(1).Tuple(2).Name("a").Tuple(3).Ref(5);
    add("a reference ahead", t, "TOC entry 0: back-reference 5, but only 2 objects are flagged");
  }
  {
    TToc t;
    t.List(1).Tuple(2).Name("a").Tuple(3).Ref(1);
    add("an integer referring to a name", t,
        "TOC entry 0: back-reference 1 is to an object of another kind");
  }
  {
    TToc t;
    t.List(1).Tuple(2).Ref(0);
    add("a name referring to the list", t,
        "TOC entry 0: back-reference 0 is to an object of another kind");
  }
  {
    TToc t;
    t.Dict(true).Ref(0);
    add("a key referring to the dict", t,
        "TOC entry 0: back-reference 0 is to an object of another kind");
  }
  {
    TToc t;
    t.List(2).Entry("a", 0, 12, 0).Tuple(2).Ref(2);
    add("a name referring to an integer", t,
        "TOC entry 1: back-reference 2 is to an object of another kind");
  }
  {
    TToc t;
    // The pair has its slot, 1, while its contents are still being read. The reference therefore
    // finds an object and is refused for its kind, not for being out of range.
    t.List(1).Tuple(2, true).Ref(1);
    add("a name referring to its own pair", t,
        "TOC entry 0: back-reference 1 is to an object of another kind");
  }
  // Integers.
  {
    TToc t;
    t.List(1).Tuple(2).Name("a").Tuple(3).Int(0);
    const size_t at = t.B.size();
    // The value 12 would fit in 32 bits, but the type decides: the 64-bit form is refused as such,
    // before its two halves are read.
    t.Byte('I');
    PutLE32(t.B, 12);
    PutLE32(t.B, 0);
    add("a 64-bit integer", t, misplaced(at, 'I', 0, "an integer"));
  }
  {
    TToc t;
    t.List(1).Tuple(2).Name("a").Tuple(3).Int(0).Int(12);
    add("truncated", t, ends(t));
  }
  {
    TToc t;
    // The value is only 5, yet written with four digits. The number of digits is checked, so
    // padding does not get through.
    t.List(1).Tuple(2).Name("a").Tuple(3).Long(5, false, 4);
    add("a long of four digits", t, "TOC entry 0: a long of 4 digits where 32 bits belong");
  }
  {
    TToc t;
    // A long carries its sign in its digit count. 2^50 lies between 2^45 and 2^60 and so takes
    // four digits, giving the -4 in the message.
    t.List(1).Tuple(2).Name("a").Tuple(3).Int(0).Long(-(int64_t(1) << 50), true);
    add("a negative long of four digits", t,
        "TOC entry 0: a long of -4 digits where 32 bits belong");
  }
  {
    TToc t;
    // 2^32 needs three digits, the same number as the largest value allowed, so it passes the
    // check of the count and is caught by its value.
    t.List(1).Tuple(2).Name("a").Tuple(3).Int(0).Int(12).Long(int64_t(1) << 32);
    add("a long of 2^32", t, "TOC entry 0: a long of 4294967296 is wider than 32 bits");
  }
  {
    TToc t;
    t.List(1).Tuple(2).Name("a").Tuple(3).Byte('l');
    PutLE32(t.B, 2);
    // Two digits, each stored low byte first: 0x1234, which is valid, and 0x8000, whose bit 15
    // lies outside the 15 that a digit may use.
    t.Byte(0x34).Byte(0x12).Byte(0x00).Byte(0x80);
    add("a long's digit of 16 bits", t, "TOC entry 0: a long's digit 0x8000 is above 15 bits");
  }
  for (const auto& c : cases) {
    THarness o = OpenPyz(PyzWithToc(c.Toc));
    EXPECT_EQ(S_FALSE, o.OpenResult) << c.What;
    EXPECT_EQ(c.Reason, o.Refusal()) << c.What;
    EXPECT_EQ(0u, o.Count()) << c.What;
  }
}

TEST(PyzOpen, PythonVersionFromTheMagic) {
  struct Case {
    uint8_t magic[4];
    const wchar_t* python;  // nullptr: the property is empty
  };
  // The first two bytes are a little-endian number, 0x4E99 being 20121, and the other two must be
  // CR LF. Several rows sit just outside a range, such as 20120, 2999, 62212 and 3750, and must
  // give no version.
  const Case cases[] = {
      {{0x99, 0x4E, 0x0D, 0x0A}, L"1.5"},   // 20121, the first magic of all
      {{0xD1, 0xF2, 0x0D, 0x0A}, L"2.6"},   // 62161
      {{0x03, 0xF3, 0x0D, 0x0A}, L"2.7"},   // 62211, the last of Python 2
      {{0x04, 0xF3, 0x0D, 0x0A}, nullptr},  // 62212
      {{0x98, 0x4E, 0x0D, 0x0A}, nullptr},  // 20120
      {{0xB7, 0x0B, 0x0D, 0x0A}, nullptr},  // 2999
      {{0xB8, 0x0B, 0x0D, 0x0A}, L"3.0"},   // 3000
      {{0x6C, 0x0C, 0x0D, 0x0A}, L"3.2"},   // 3180
      {{0x9E, 0x0C, 0x0D, 0x0A}, L"3.3"},   // 3230
      {{0x17, 0x0D, 0x0D, 0x0A}, L"3.5"},   // 3351
      {{0x55, 0x0D, 0x0D, 0x0A}, L"3.8"},   // 3413
      {{0x6F, 0x0D, 0x0D, 0x0A}, L"3.10"},  // 3439
      {{0xA7, 0x0D, 0x0D, 0x0A}, L"3.11"},  // 3495
      {{0xCB, 0x0D, 0x0D, 0x0A}, L"3.12"},  // 3531
      {{0x2B, 0x0E, 0x0D, 0x0A}, L"3.14"},  // 3627
      {{0x52, 0x0E, 0x0D, 0x0A}, L"3.15"},  // 3666
      {{0x74, 0x0E, 0x0D, 0x0A}, L"3.16"},  // 3700
      {{0xA5, 0x0E, 0x0D, 0x0A}, L"3.16"},  // 3749
      {{0xA6, 0x0E, 0x0D, 0x0A}, nullptr},  // 3750, past the last range
      {{0xA7, 0x0D, 0x0D, 0x0B}, nullptr},  // not followed by CR LF
      {{0xFF, 0xFF, 0xFF, 0xFF}, nullptr},
  };
  for (const Case& c : cases) {
    THarness o = OpenPyz(BuildPyz({{"a", 0, PatternBytes(10)}}, c.magic));
    // An unknown magic leaves the version property empty but does not stop the archive from
    // opening.
    ASSERT_EQ(S_OK, o.OpenResult);
    const TValue python = o.ArchiveProperty(kpidPythonVersionText);
    if (c.python) {
      // Converted to int because a uint8_t would be printed as a character.
      EXPECT_EQ(VT_BSTR, python.Type) << int(c.magic[0]) << " " << int(c.magic[1]);
      EXPECT_EQ(c.python, python.Text);
    } else {
      EXPECT_EQ(VT_EMPTY, python.Type) << int(c.magic[0]) << " " << int(c.magic[1]);
    }
  }
  // The table names the property.
  const std::vector<TPropertyInfo> table = OpenPyz(BuildPyz({})).ArchiveTable();
  ASSERT_EQ(3u, table.size());
  EXPECT_EQ(kpidPythonVersionText, table[1].Id);
  EXPECT_EQ(VT_BSTR, table[1].Type);
  EXPECT_TRUE(table[1].Named);
  // Then Encrypted, answered only for an encrypted archive.
  EXPECT_EQ(kpidEncrypted, table[2].Id);
}

TEST(PyzExtract, ModulesOfPython2Archives) {
  // A dict TOC as Python 2.7 writes it, over real module data: each module
  // gets the 8-byte header of 2.7, a namespace package nothing.
  const uint8_t magic27[4] = {0x03, 0xF3, 0x0D, 0x0A};
  const std::vector<TPyzModule> modules = {{"app", 1, PatternBytes(300, 1)},
                                           {"app.util", 0, PatternBytes(5000, 2)},
                                           {"six", 0, NoiseBytes(700, 3)}};
  std::vector<uint32_t> positions, sizes;
  // Built twice: this first pass only yields the positions and packed sizes that the hand-written
  // TOC needs. They stay valid in the second pass because the module data comes before the TOC and
  // does not depend on it.
  BuildPyz(modules, magic27, nullptr, &positions, &sizes);
  TToc toc;
  toc.Dict();
  // The order here differs from that of the data on purpose. Items follow the TOC, so output 0 is
  // modules[1], output 1 is modules[2] and output 2 is modules[0].
  toc.LongName("app.util", 's').LongTuple(3).Bool(false).Long(positions[1]).Int(sizes[1], false);
  toc.LongName("six", 't').LongTuple(3).Bool(false).Long(positions[2]).Int(sizes[2], false);
  toc.LongName("app", 't').LongTuple(3).Bool(true).Long(positions[0]).Int(sizes[0], false);
  toc.LongName("ns", 't').LongTuple(3).Int(3, false).Long(12).Int(0, false);
  toc.Null();
  const Bytes file = BuildPyz(modules, magic27, &toc);
  THarness o = OpenPyz(file);
  ASSERT_EQ(S_OK, o.OpenResult) << o.Refusal();
  ASSERT_EQ(4u, o.Count());
  EXPECT_EQ(L"2.7", o.ArchiveProperty(kpidPythonVersionText).Text);
  EXPECT_EQ(Sep(L"app\\util.pyc"), o.Path(0));
  EXPECT_EQ(L"six.pyc", o.Path(1));
  EXPECT_EQ(Sep(L"app\\__init__.pyc"), o.Path(2));
  EXPECT_EQ(L"ns", o.Path(3));
  TExtractOutcome x = o.Extract();
  ASSERT_EQ(S_OK, x.Result);
  EXPECT_EQ((std::vector<Int32>{kOK, kOK, kOK, kOK}), x.Results());
  EXPECT_EQ(WithHeader(magic27, 8, modules[1].Data), x.Output(0));
  EXPECT_EQ(WithHeader(magic27, 8, modules[2].Data), x.Output(1));
  EXPECT_EQ(WithHeader(magic27, 8, modules[0].Data), x.Output(2));
  EXPECT_TRUE(x.Output(3).empty());
}

TEST(PyzOpen, HeaderChecks) {
  EXPECT_EQ(S_FALSE, OpenPyz({'P', 'Y', 'Z', 0, 1, 2, 3}).OpenResult);
  EXPECT_EQ(S_FALSE, OpenPyz({}).OpenResult);
  Bytes wrong = BuildPyz({{"a", 0, PatternBytes(10)}});
  wrong[3] = 1;
  EXPECT_EQ(S_FALSE, OpenPyz(wrong).OpenResult);
  Bytes beyond = BuildPyz({{"a", 0, PatternBytes(10)}});
  // Byte 8 is the most significant byte of the offset, so the new value puts the TOC at 0x10000000
  // or beyond.
  beyond[8] = 0x10;  // the TOC offset lies past the end
  EXPECT_EQ(S_FALSE, OpenPyz(beyond).OpenResult);
}

// --- extraction

TEST(PyzExtract, ModulesGetTheArchivesOwnHeader) {
  Bytes a = PatternBytes(300, 1), b = PatternBytes(100000, 2);
  struct Case {
    uint8_t magic[4];
    UInt32 length;
  };
  // The magic decides the header's length: 16 bytes for 3.11, 8 for 2.7 and 12 for 3.5. Modules
  // and packages get the same header, with zeros after the magic.
  for (Case c : {Case{{0xA7, 0x0D, 0x0D, 0x0A}, 16}, Case{{0x03, 0xF3, 0x0D, 0x0A}, 8},
                 Case{{0x17, 0x0D, 0x0D, 0x0A}, 12}}) {
    TExtractOutcome r = ExtractPyz(BuildPyz({{"a", 0, a}, {"pkg", 1, b}}, c.magic));
    ASSERT_EQ(S_OK, r.Result);
    EXPECT_EQ((std::vector<Int32>{kOK, kOK}), r.Results());
    EXPECT_EQ(WithHeader(c.magic, c.length, a), r.Output(0));
    EXPECT_EQ(WithHeader(c.magic, c.length, b), r.Output(1));
  }
}

TEST(PyzExtract, EmptyModulesAndEmptyArchives) {
  TToc toc;
  toc.List(1).Entry("ns", 3, 12, 0);
  TExtractOutcome r = ExtractPyz(PyzWithToc(toc));
  ASSERT_EQ(S_OK, r.Result);
  EXPECT_EQ((std::vector<Int32>{kOK}), r.Results());
  EXPECT_TRUE(r.Output(0).empty());

  TExtractOutcome none = ExtractPyz(BuildPyz({}));
  ASSERT_EQ(S_OK, none.Result);
  // Even without items the host hears a total and a final count, and nothing else.
  ASSERT_EQ(2u, none.Callback->Calls.size());
  EXPECT_EQ("SetTotal", none.Callback->Calls[0].Method);
  EXPECT_EQ("SetCompleted", none.Callback->Calls[1].Method);

  // Index 1 is one past the only item. The indices are checked before the host is called, so the
  // callback records nothing.
  TExtractOutcome bad = ExtractPyz(BuildPyz({{"a", 0, PatternBytes(10)}}), false, nullptr, {1});
  EXPECT_EQ(E_INVALIDARG, bad.Result);
  EXPECT_TRUE(bad.Callback->Calls.empty());
}

// A namespace package without bytes is a folder; one that carries a code
// object (as PyInstaller 6 stored them before 6.16) is a module, name.pyc,
// with the archive's header: nothing the TOC lists is dropped.
TEST(PyzExtract, NamespacePackagesWithAndWithoutData) {
  const Bytes code = PatternBytes(70, 4);
  const Bytes file =
      BuildPyz({{"jaraco", 3, {}}, {"discord.ext", 3, code}, {"app", 0, code}, {"pkg", 1, code}},
               kPyzMagic311);
  THarness o = OpenPyz(file);
  const wchar_t sep = kItemPathSeparator;
  EXPECT_EQ(L"jaraco", o.Path(0));
  EXPECT_TRUE(o.Property(0, kpidIsDir).Bool);
  EXPECT_EQ(std::wstring(L"discord") + sep + L"ext.pyc", o.Path(1));
  EXPECT_FALSE(o.Property(1, kpidIsDir).Bool);
  const std::wstring types[] = {L"namespace package", L"namespace package", L"Python module",
                                L"Python package"};
  for (UInt32 i = 0; i < 4; ++i) EXPECT_EQ(types[i], o.Text(i, kpidType)) << i;

  TExtractOutcome r = ExtractPyz(file);
  ASSERT_EQ(S_OK, r.Result);
  EXPECT_EQ((std::vector<Int32>{kOK, kOK, kOK, kOK}), r.Results());
  EXPECT_TRUE(r.Output(0).empty());
  EXPECT_EQ(WithHeader(kPyzMagic311, 16, code), r.Output(1));
  // The same bytes are stored as a module and as a namespace package with data, so equal outputs
  // show that the type has no influence on the content.
  EXPECT_EQ(r.Output(2), r.Output(1));
}

TEST(PyzExtract, DamagedAndOverlongStreams) {
  std::vector<uint32_t> positions, sizes;
  Bytes data = PatternBytes(5000, 3);
  Bytes file = BuildPyz({{"bad", 0, data}, {"good", 0, data}, {"short", 0, data}}, kPyzMagic311,
                        nullptr, &positions, &sizes);
  // XOR with a value other than 0 is sure to change the byte, whatever the compressor produced
  // there. The middle of the stream is hit so that its start still inflates.
  file[positions[0] + sizes[0] / 2] ^= 0xFF;
  file[positions[0] + sizes[0] / 2 + 1] ^= 0x5A;
  // The TOC gives the third module a packed size that ends early: its input
  // ends there, before its stream does.
  TToc toc;
  toc.List(3);
  const char* const names[] = {"bad", "good", "short"};
  for (size_t i = 0; i < 3; ++i) toc.Entry(names[i], 0, positions[i], i == 2 ? 5 : sizes[i]);
  size_t tocOffset = positions[2] + sizes[2];
  // The old TOC is cut off right after the last module and the new one put in its place. It starts
  // at the same offset, so the one stored in the header still holds.
  file.resize(tocOffset);
  file.insert(file.end(), toc.B.begin(), toc.B.end());

  TExtractOutcome test = ExtractPyz(file, true);
  ASSERT_EQ(S_OK, test.Result);
  // A damaged module and a cut one get different results, and neither stops the others: the call
  // returns S_OK, and "good" is extracted after "bad".
  EXPECT_EQ((std::vector<Int32>{kDataError, kOK, kUnexpectedEnd}), test.Results());

  TExtractOutcome x = ExtractPyz(file);
  ASSERT_EQ(S_OK, x.Result);
  // No more than what its 5 bytes inflate to: a start of the module.
  const Bytes whole = WithHeader(kPyzMagic311, 16, data);
  const Bytes got = x.Output(2);
  // How much 5 packed bytes yield is left open; whatever arrives must be a true start of the
  // module. This check also has to stop the test here, since the range below would run past the
  // end of a shorter vector.
  ASSERT_LT(got.size(), whole.size());
  EXPECT_EQ(Bytes(whole.begin(), whole.begin() + static_cast<long>(got.size())), got);
}

TEST(PyzExtract, ReadsEachModulesPackedBytes) {
  // Small modules and one larger than a read buffer: extraction asks the
  // host for the bytes the TOC gives, not for a buffer's worth per module.
  std::vector<TPyzModule> modules;
  for (int i = 0; i < 20; ++i)
    modules.push_back({"m" + std::to_string(i), 0, PatternBytes(200 + 50 * size_t(i), i + 1)});
  modules.push_back({"big", 0, PatternBytes(400000, 99)});
  std::vector<uint32_t> positions, sizes;
  Bytes file = BuildPyz(modules, kPyzMagic311, nullptr, &positions, &sizes);
  UInt64 packed = 0;
  for (uint32_t s : sizes) packed += s;
  for (bool test : {true, false}) {
    THarness o = OpenPyz(file);
    ASSERT_EQ(S_OK, o.OpenResult);
    // Opening reads from the same stream, so its bytes are taken off. The equality below then
    // rules out both reading ahead past a module and reading it twice.
    const UInt64 before = o.Stream->BytesRead;
    TExtractOutcome x = o.Extract(test);
    ASSERT_EQ(S_OK, x.Result);
    EXPECT_EQ(std::vector<Int32>(modules.size(), kOK), x.Results());
    EXPECT_EQ(packed, o.Stream->BytesRead - before);
    // Progress ends at the total of the packed sizes.
    UInt64 completed = 0;
    for (const TCall& c : x.Callback->Calls)
      if (c.Method == "SetCompleted") completed = c.Arg;
    EXPECT_EQ(packed, completed);
  }
}

TEST(PyzExtract, HostFailuresEndTheExtraction) {
  // The first module is large so that its output takes several writes; the failure set for the
  // third write would otherwise never come.
  Bytes file = BuildPyz({{"a", 0, PatternBytes(200000, 1)}, {"b", 0, PatternBytes(10, 2)}});
  struct Case {
    const char* what;
    std::function<void(TFakeExtractCallback&)> configure;
    HRESULT expected;
  };
  const Case cases[] = {
      {"write fails while inflating",
       [](TFakeExtractCallback& cb) {
         cb.ConfigureStream = [](TFakeOutStream& s) {
           s.FailAtCall = 2;
           s.Failure = static_cast<HRESULT>(0x80070070);
         };
       },
       static_cast<HRESULT>(0x80070070)},
      {"header refused",
       [](TFakeExtractCallback& cb) {
         // The stream takes 0 bytes and still answers S_OK. The extraction must turn this into
         // E_FAIL instead of offering the same bytes again without end.
         cb.ConfigureStream = [](TFakeOutStream& s) { s.Refuse = true; };
       },
       E_FAIL},
      {"GetStream", [](TFakeExtractCallback& cb) { cb.FailCall("GetStream", 1, E_ABORT); },
       E_ABORT},
      {"final report", [](TFakeExtractCallback& cb) { cb.FailCall("SetCompleted", 0, E_FAIL); },
       E_FAIL},
  };
  for (const auto& c : cases) {
    TExtractOutcome r = ExtractPyz(file, false, c.configure);
    EXPECT_EQ(c.expected, r.Result) << c.what;
  }
}
