// PYZ archives: the header, the marshal TOC in all the forms CPython writes,
// module paths, listing and extraction.
#include <gtest/gtest.h>

#include "formats/pyz/qorZlibArchive.h"
#include "tests/fakehost/Harness.h"
#include "tests/unit/PyzBuilder.h"

using namespace fakehost;

namespace {

// The TOC writer under a short name.
typedef TMarshalToc TToc;

THarness OpenPyz(const Bytes& file) { return OpenArchive(kZlibArchiveClassID, file); }

TExtraction ExtractPyz(const Bytes& file, bool test = false,
                       const TConfigureExtract& configure = nullptr,
                       const std::vector<UInt32>& indices = {}) {
  return ExtractArchive(kZlibArchiveClassID, file, test, configure, indices);
}

std::wstring Sep(const std::wstring& path) {
  std::wstring p = path;
  for (auto& c : p)
    if (c == L'\\') c = kItemPathSeparator;
  return p;
}

}  // namespace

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
  const std::wstring paths[] = {L"os\\path.pyc",         L"email\\__init__.pyc",
                                L"a\\b\\c\\__init__.pyc", L"x_y.pyc",
                                L"a_\\b.pyc",             L"ns",
                                L"back\\slash.pyc",       L"os\\path.pyc"};
  ASSERT_EQ(8u, o.Count());
  for (UInt32 i = 0; i < 8; ++i) {
    EXPECT_EQ(Sep(paths[i]), o.Path(i)) << i;
  }
  EXPECT_EQ(ZlibCompress(PatternBytes(100)).size(), o.Number(0, kpidPackSize));
  EXPECT_EQ(L"ZLib", o.Text(1, kpidMethod));
  EXPECT_EQ(VT_EMPTY, o.Property(1, kpidSize).Type);  // the unpacked size is not known
  EXPECT_EQ(VT_BOOL, o.Property(1, kpidIsDir).Type);
  EXPECT_EQ(VT_EMPTY, o.Property(8, kpidPath).Type);

  TValue ver = o.ArchiveProperty(kpidUnpackVer);
  EXPECT_EQ(VT_UI4, ver.Type);
  EXPECT_EQ(0x0A0D0DA7u, ver.Number);
  const uint8_t magic38[4] = {0x55, 0x0D, 0x0D, 0x0A};
  EXPECT_EQ(168627541u, OpenPyz(BuildPyz({}, magic38)).ArchiveProperty(kpidUnpackVer).Number);

  const std::vector<TPropertyInfo> columns = o.ItemTable();
  const PROPID ids[] = {kpidPath, kpidPackSize, kpidMethod};
  ASSERT_EQ(3u, columns.size());
  for (UInt32 i = 0; i < 3; ++i) EXPECT_EQ(ids[i], columns[i].Id);

  // No item streams for this format.
  TqorComPtr<IInArchiveGetStream> getStream;
  EXPECT_EQ(E_NOINTERFACE, o.Archive.QueryTo(kIID_IInArchiveGetStream, getStream));
}

TEST(PyzOpen, NamelessEntries) {
  TToc toc;
  toc.List(3).Entry("", 0, 12, 0);
  toc.Entry("named", 0, 12, 0);
  toc.Tuple(2).Name("", 0x7A).Tuple(3).Int(1).Int(12).Int(0);
  THarness o = OpenPyz(PyzWithToc(toc));
  ASSERT_EQ(S_OK, o.OpenResult);
  EXPECT_EQ(L"*NoName0*.pyc", o.Path(0));
  EXPECT_EQ(Sep(L"*NoName1*\\__init__.pyc"), o.Path(2));
}

TEST(PyzOpen, NamesEndAtTheirFirstZeroByte) {
  TToc toc;
  toc.List(3).Entry(std::string("\0", 1), 0, 12, 0);
  toc.Entry(std::string("a.b\0/../../x", 12), 0, 12, 0);
  toc.Entry(std::string("d/\0x", 4), 0, 12, 0);
  THarness o = OpenPyz(PyzWithToc(toc));
  ASSERT_EQ(S_OK, o.OpenResult);
  EXPECT_EQ(L"*NoName0*.pyc", o.Path(0));
  EXPECT_EQ(Sep(L"a\\b.pyc"), o.Path(1));
  EXPECT_EQ(L"d/.pyc", o.Path(2));
}

TEST(PyzOpen, EveryFormMarshalWritesIsAccepted) {
  // Flagged and plain lists, tuples (the last entry's too), names and
  // integers, and back-references to integers and names.
  TToc toc;
  toc.List(4, false);                                                      // no slot
  toc.Tuple(2, true).Name("first", 0xFA).Tuple(3).Int(1).Int(12).Int(7);   // slots 0..4
  toc.Tuple(2).Name("second", 0x5A).Tuple(3, true).Ref(2).Ref(4).Int(9, false);  // slot 5
  toc.Tuple(2).Ref(1).Tuple(3).Int(0, false).Ref(3).Ref(4);
  toc.Tuple(2, true).Name("last", 0x7A).Tuple(3, true).Int(2).Int(40, false).Int(3);
  THarness o = OpenPyz(PyzWithToc(toc));
  ASSERT_EQ(S_OK, o.OpenResult);
  ASSERT_EQ(4u, o.Count());
  EXPECT_EQ(Sep(L"first\\__init__.pyc"), o.Path(0));
  EXPECT_EQ(Sep(L"second\\__init__.pyc"), o.Path(1));  // type code: slot 2, the 1
  EXPECT_EQ(9u, o.Number(1, kpidPackSize));            // a plain integer
  EXPECT_EQ(L"first.pyc", o.Path(2));                   // name: slot 1
  EXPECT_EQ(7u, o.Number(2, kpidPackSize));
  EXPECT_EQ(Sep(L"last\\__init__.pyc"), o.Path(3));
}

TEST(PyzOpen, CountsAndRefusals) {
  struct Case {
    const char* what;
    TToc toc;
    HRESULT result;
    UInt32 items;
  };
  auto entry = [](TToc& t, const std::string& name) { t.Entry(name, 0, 12, 0); };
  std::vector<Case> cases;
  {
    TToc t;
    t.List(0);
    cases.push_back({"empty list", t, S_OK, 0});
  }
  {
    TToc t;
    t.List(-5);
    cases.push_back({"negative count", t, S_FALSE, 0});
  }
  {
    TToc t;
    t.List(1);
    entry(t, "a");
    entry(t, "b");
    cases.push_back({"count below the entries", t, S_OK, 1});
  }
  {
    TToc t;
    t.List(3);
    entry(t, "a");
    entry(t, "b");
    cases.push_back({"count above the entries", t, S_FALSE, 0});
  }
  {
    TToc t;
    t.List(0x7FFFFFFF);
    entry(t, "a");
    cases.push_back({"huge count", t, S_FALSE, 0});
  }
  {
    TToc t;
    t.Byte(0x7B);
    cases.push_back({"a dict", t, S_FALSE, 0});
  }
  {
    TToc t;
    t.List(1).Byte(0x28);
    PutLE32(t.B, 2);
    cases.push_back({"a long tuple", t, S_FALSE, 0});
  }
  {
    TToc t;
    t.List(1).Tuple(3);
    cases.push_back({"pair of three", t, S_FALSE, 0});
  }
  {
    TToc t;
    t.List(1).Tuple(2).Name("a").Tuple(2);
    cases.push_back({"inner tuple of two", t, S_FALSE, 0});
  }
  {
    TToc t;
    t.List(1).Tuple(2).Name("a", 0xF5);
    cases.push_back({"a unicode name", t, S_FALSE, 0});
  }
  {
    TToc t;
    t.List(1).Tuple(2).Byte(0xE1);
    PutLE32(t.B, 300);
    t.B.insert(t.B.end(), 300, 'a');
    cases.push_back({"a long ASCII name", t, S_FALSE, 0});
  }
  {
    TToc t;
    t.List(1).Tuple(2).Name("a").Tuple(3).Byte(0xEC);
    cases.push_back({"a long integer", t, S_FALSE, 0});
  }
  {
    TToc t;
    t.List(1).Tuple(2).Name("a").Tuple(3).Ref(5);
    cases.push_back({"a reference ahead", t, S_FALSE, 0});
  }
  {
    TToc t;
    t.List(1).Tuple(2).Name("a").Tuple(3).Ref(1);
    cases.push_back({"an integer referring to a name", t, S_FALSE, 0});
  }
  {
    TToc t;
    t.List(1).Tuple(2).Ref(0);
    cases.push_back({"a name referring to the list", t, S_FALSE, 0});
  }
  {
    TToc t;
    t.List(1).Tuple(2).Name("a").Tuple(3).Int(0).Int(12);
    cases.push_back({"truncated", t, S_FALSE, 0});
  }
  for (const auto& c : cases) {
    THarness o = OpenPyz(PyzWithToc(c.toc));
    EXPECT_EQ(c.result, o.OpenResult) << c.what;
    EXPECT_EQ(c.items, o.Count()) << c.what;
  }
}

TEST(PyzOpen, HeaderChecks) {
  EXPECT_EQ(S_FALSE, OpenPyz({'P', 'Y', 'Z', 0, 1, 2, 3}).OpenResult);
  EXPECT_EQ(S_FALSE, OpenPyz({}).OpenResult);
  Bytes wrong = BuildPyz({{"a", 0, PatternBytes(10)}});
  wrong[3] = 1;
  EXPECT_EQ(S_FALSE, OpenPyz(wrong).OpenResult);
  Bytes beyond = BuildPyz({{"a", 0, PatternBytes(10)}});
  beyond[8] = 0x10;  // the TOC offset lies past the end
  EXPECT_EQ(S_FALSE, OpenPyz(beyond).OpenResult);
}

// --- extraction

namespace {

Bytes WithHeader(const uint8_t magic[4], UInt32 length, const Bytes& body) {
  Bytes b(magic, magic + 4);
  b.resize(length, 0);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

}  // namespace

TEST(PyzExtract, ModulesGetTheArchivesOwnHeader) {
  Bytes a = PatternBytes(300, 1), b = PatternBytes(100000, 2);
  struct Case {
    uint8_t magic[4];
    UInt32 length;
  };
  for (Case c : {Case{{0xA7, 0x0D, 0x0D, 0x0A}, 16}, Case{{0x03, 0xF3, 0x0D, 0x0A}, 8},
                 Case{{0x17, 0x0D, 0x0D, 0x0A}, 12}}) {
    TExtraction r = ExtractPyz(BuildPyz({{"a", 0, a}, {"pkg", 1, b}}, c.magic));
    ASSERT_EQ(S_OK, r.Result);
    EXPECT_EQ((std::vector<Int32>{kOK, kOK}), r.Results());
    EXPECT_EQ(WithHeader(c.magic, c.length, a), r.Output(0));
    EXPECT_EQ(WithHeader(c.magic, c.length, b), r.Output(1));
  }
}

TEST(PyzExtract, EmptyModulesAndEmptyArchives) {
  TToc toc;
  toc.List(1).Entry("ns", 3, 12, 0);
  TExtraction r = ExtractPyz(PyzWithToc(toc));
  ASSERT_EQ(S_OK, r.Result);
  EXPECT_EQ((std::vector<Int32>{kOK}), r.Results());
  EXPECT_TRUE(r.Output(0).empty());

  TExtraction none = ExtractPyz(BuildPyz({}));
  ASSERT_EQ(S_OK, none.Result);
  ASSERT_EQ(2u, none.Callback->Calls.size());
  EXPECT_EQ("SetTotal", none.Callback->Calls[0].Method);
  EXPECT_EQ("SetCompleted", none.Callback->Calls[1].Method);

  TExtraction bad = ExtractPyz(BuildPyz({{"a", 0, PatternBytes(10)}}), false, nullptr, {1});
  EXPECT_EQ(E_INVALIDARG, bad.Result);
  EXPECT_TRUE(bad.Callback->Calls.empty());
}

TEST(PyzExtract, DamagedAndOverlongStreams) {
  std::vector<uint32_t> positions, sizes;
  Bytes data = PatternBytes(5000, 3);
  Bytes file = BuildPyz({{"bad", 0, data}, {"good", 0, data}, {"short", 0, data}}, kPyzMagic311,
                        nullptr, &positions, &sizes);
  file[positions[0] + sizes[0] / 2] ^= 0xFF;
  file[positions[0] + sizes[0] / 2 + 1] ^= 0x5A;
  // The TOC gives the third module a packed size that ends early: its input
  // ends there, before its stream does.
  TToc toc;
  toc.List(3);
  const char* const names[] = {"bad", "good", "short"};
  for (size_t i = 0; i < 3; ++i) toc.Entry(names[i], 0, positions[i], i == 2 ? 5 : sizes[i]);
  size_t tocOffset = positions[2] + sizes[2];
  file.resize(tocOffset);
  file.insert(file.end(), toc.B.begin(), toc.B.end());

  TExtraction test = ExtractPyz(file, true);
  ASSERT_EQ(S_OK, test.Result);
  EXPECT_EQ((std::vector<Int32>{kDataError, kOK, kUnexpectedEnd}), test.Results());

  TExtraction x = ExtractPyz(file);
  ASSERT_EQ(S_OK, x.Result);
  // No more than what its 5 bytes inflate to: a start of the module.
  const Bytes whole = WithHeader(kPyzMagic311, 16, data);
  const Bytes got = x.Output(2);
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
    const UInt64 before = o.Stream->BytesRead;
    TExtraction x = o.Extract(test);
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
         cb.ConfigureStream = [](TFakeOutStream& s) { s.Refuse = true; };
       },
       E_FAIL},
      {"GetStream", [](TFakeExtractCallback& cb) { cb.FailCall("GetStream", 1, E_ABORT); },
       E_ABORT},
      {"final report", [](TFakeExtractCallback& cb) { cb.FailCall("SetCompleted", 0, E_FAIL); },
       E_FAIL},
  };
  for (const auto& c : cases) {
    TExtraction r = ExtractPyz(file, false, c.configure);
    EXPECT_EQ(c.expected, r.Result) << c.what;
  }
}
