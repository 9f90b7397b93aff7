// PYZ archives: the header, the marshal TOC in all the forms CPython writes,
// module paths, listing and extraction.
#include <gtest/gtest.h>

#include "formats/pyz/qorZlibArchive.h"
#include "library/qor7zExports.h"
#include "tests/unit/PackageBuilder.h"

using namespace fakehost;

namespace {

const GUID kZlibArchiveID =
    MakeGuid(0x2DDE0C27, 0xF4E5, 0x471A, 0xAA, 0xFF, 0x16, 0xAB, 0x6E, 0xD8, 0xEC, 0xFE);
const uint8_t kMagic311[4] = {0xA7, 0x0D, 0x0D, 0x0A};

void PutLE32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A small marshal writer that picks every form on purpose.
struct TToc {
  Bytes B;
  TToc& Byte(uint8_t v) {
    B.push_back(v);
    return *this;
  }
  TToc& List(int32_t count, bool flag = true) {
    Byte(flag ? 0xDB : 0x5B);
    PutLE32(B, static_cast<uint32_t>(count));
    return *this;
  }
  TToc& Tuple(uint8_t count, bool flag = false) { return Byte(flag ? 0xA9 : 0x29).Byte(count); }
  TToc& Name(const std::string& s, uint8_t type = 0xDA) {
    Byte(type).Byte(static_cast<uint8_t>(s.size()));
    B.insert(B.end(), s.begin(), s.end());
    return *this;
  }
  TToc& Int(uint32_t v, bool flag = true) {
    Byte(flag ? 0xE9 : 0x69);
    PutLE32(B, v);
    return *this;
  }
  TToc& Ref(uint32_t index) {
    Byte(0x72);
    PutLE32(B, index);
    return *this;
  }
};

struct TModule {
  std::string Name;
  int32_t TypeCode;
  Bytes Data;  // stored as one zlib stream
};

// The archive with a TOC written by the default writer: flagged list, plain
// tuples, flagged names and integers (no back-references).
Bytes BuildPyz(const std::vector<TModule>& modules, const uint8_t magic[4] = kMagic311,
               const TToc* customToc = nullptr, std::vector<uint32_t>* positions = nullptr,
               std::vector<uint32_t>* sizes = nullptr) {
  Bytes b = {'P', 'Y', 'Z', 0, magic[0], magic[1], magic[2], magic[3], 0, 0, 0, 0};
  TToc toc;
  toc.List(static_cast<int32_t>(modules.size()));
  for (const auto& m : modules) {
    Bytes z = ZlibCompress(m.Data);
    uint32_t pos = static_cast<uint32_t>(b.size());
    if (positions) positions->push_back(pos);
    if (sizes) sizes->push_back(static_cast<uint32_t>(z.size()));
    b.insert(b.end(), z.begin(), z.end());
    toc.Tuple(2).Name(m.Name).Tuple(3).Int(static_cast<uint32_t>(m.TypeCode)).Int(pos).Int(
        static_cast<uint32_t>(z.size()));
  }
  uint32_t tocOffset = static_cast<uint32_t>(b.size());
  b[8] = static_cast<uint8_t>(tocOffset >> 24);
  b[9] = static_cast<uint8_t>(tocOffset >> 16);
  b[10] = static_cast<uint8_t>(tocOffset >> 8);
  b[11] = static_cast<uint8_t>(tocOffset);
  const Bytes& t = customToc ? customToc->B : toc.B;
  b.insert(b.end(), t.begin(), t.end());
  return b;
}

// An archive whose only content is the given TOC (module data not needed).
Bytes PyzWithToc(const TToc& toc) { return BuildPyz({}, kMagic311, &toc); }

struct TOpened {
  TqorComPtr<IInArchive> Archive;
  TqorComPtr<TFakeInStream> Stream;
  HRESULT OpenResult = E_FAIL;
  UInt32 Count() {
    UInt32 n = 0;
    EXPECT_EQ(S_OK, Archive->GetNumberOfItems(&n));
    return n;
  }
  std::wstring Path(UInt32 i) {
    TPropVariant v;
    EXPECT_EQ(S_OK, Archive->GetProperty(i, kpidPath, &v));
    return v.Text();
  }
  UInt64 PackSize(UInt32 i) {
    TPropVariant v;
    EXPECT_EQ(S_OK, Archive->GetProperty(i, kpidPackSize, &v));
    return v->uhVal.QuadPart;
  }
};

TOpened OpenPyz(const Bytes& file) {
  TOpened o;
  EXPECT_EQ(S_OK, CreateObject(&kZlibArchiveID, &kIID_IInArchive,
                               reinterpret_cast<void**>(o.Archive.Receive())));
  o.Stream = Make<TFakeInStream>(file);
  o.OpenResult = o.Archive->Open(o.Stream.Get(), nullptr, nullptr);
  return o;
}

std::wstring Sep(const std::wstring& path) {
  std::wstring p = path;
  for (auto& c : p)
    if (c == L'\\') c = kItemPathSeparator;
  return p;
}

}  // namespace

TEST(PyzOpen, ListsModulesAsPycFiles) {
  TOpened o = OpenPyz(BuildPyz({{"os.path", 0, PatternBytes(100)},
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
  EXPECT_EQ(ZlibCompress(PatternBytes(100)).size(), o.PackSize(0));
  TPropVariant method, size, dir;
  EXPECT_EQ(S_OK, o.Archive->GetProperty(1, kpidMethod, &method));
  EXPECT_EQ(L"ZLib", method.Text());
  EXPECT_EQ(S_OK, o.Archive->GetProperty(1, kpidSize, &size));
  EXPECT_EQ(VT_EMPTY, size->vt);  // the unpacked size is not known
  EXPECT_EQ(S_OK, o.Archive->GetProperty(1, kpidIsDir, &dir));
  EXPECT_EQ(VT_BOOL, dir->vt);
  TPropVariant beyond;
  EXPECT_EQ(S_OK, o.Archive->GetProperty(8, kpidPath, &beyond));
  EXPECT_EQ(VT_EMPTY, beyond->vt);

  TPropVariant ver;
  EXPECT_EQ(S_OK, o.Archive->GetArchiveProperty(kpidUnpackVer, &ver));
  EXPECT_EQ(VT_UI4, ver->vt);
  EXPECT_EQ(0x0A0D0DA7u, ver->ulVal);
  const uint8_t magic38[4] = {0x55, 0x0D, 0x0D, 0x0A};
  TOpened o38 = OpenPyz(BuildPyz({}, magic38));
  TPropVariant ver38;
  o38.Archive->GetArchiveProperty(kpidUnpackVer, &ver38);
  EXPECT_EQ(168627541u, ver38->ulVal);

  UInt32 columns = 0;
  EXPECT_EQ(S_OK, o.Archive->GetNumberOfProperties(&columns));
  EXPECT_EQ(3u, columns);
  const PROPID ids[] = {kpidPath, kpidPackSize, kpidMethod};
  for (UInt32 i = 0; i < 3; ++i) {
    BSTR colName = nullptr;
    PROPID id = 0;
    VARTYPE vt = 0;
    EXPECT_EQ(S_OK, o.Archive->GetPropertyInfo(i, &colName, &id, &vt));
    EXPECT_EQ(ids[i], id);
  }

  // No item streams for this format.
  TqorComPtr<IInArchiveGetStream> getStream;
  EXPECT_EQ(E_NOINTERFACE, o.Archive.QueryTo(kIID_IInArchiveGetStream, getStream));
}

TEST(PyzOpen, NamelessEntries) {
  TToc toc;
  toc.List(3).Tuple(2).Name("").Tuple(3).Int(0).Int(12).Int(0);
  toc.Tuple(2).Name("named").Tuple(3).Int(0).Int(12).Int(0);
  toc.Tuple(2).Name("", 0x7A).Tuple(3).Int(1).Int(12).Int(0);
  TOpened o = OpenPyz(PyzWithToc(toc));
  ASSERT_EQ(S_OK, o.OpenResult);
  EXPECT_EQ(L"*NoName0*.pyc", o.Path(0));
  EXPECT_EQ(Sep(L"*NoName1*\\__init__.pyc"), o.Path(2));
}

TEST(PyzOpen, NamesEndAtTheirFirstZeroByte) {
  TToc toc;
  toc.List(3).Tuple(2).Name(std::string("\0", 1)).Tuple(3).Int(0).Int(12).Int(0);
  toc.Tuple(2).Name(std::string("a.b\0/../../x", 12)).Tuple(3).Int(0).Int(12).Int(0);
  toc.Tuple(2).Name(std::string("d/\0x", 4)).Tuple(3).Int(0).Int(12).Int(0);
  TOpened o = OpenPyz(PyzWithToc(toc));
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
  TOpened o = OpenPyz(PyzWithToc(toc));
  ASSERT_EQ(S_OK, o.OpenResult);
  ASSERT_EQ(4u, o.Count());
  EXPECT_EQ(Sep(L"first\\__init__.pyc"), o.Path(0));
  EXPECT_EQ(Sep(L"second\\__init__.pyc"), o.Path(1));  // type code: slot 2, the 1
  EXPECT_EQ(9u, o.PackSize(1));                         // a plain integer
  EXPECT_EQ(L"first.pyc", o.Path(2));                   // name: slot 1
  EXPECT_EQ(7u, o.PackSize(2));
  EXPECT_EQ(Sep(L"last\\__init__.pyc"), o.Path(3));
}

TEST(PyzOpen, CountsAndRefusals) {
  struct Case {
    const char* what;
    TToc toc;
    HRESULT result;
    UInt32 items;
  };
  auto entry = [](TToc& t, const std::string& name) {
    t.Tuple(2).Name(name).Tuple(3).Int(0).Int(12).Int(0);
  };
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
    TOpened o = OpenPyz(PyzWithToc(c.toc));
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

struct TRun {
  TOpened O;
  TqorComPtr<TFakeExtractCallback> Callback = Make<TFakeExtractCallback>();
  HRESULT Result = E_FAIL;
};

TRun Extract(const Bytes& file, bool test = false,
             std::function<void(TFakeExtractCallback&)> configure = nullptr,
             std::vector<UInt32> indices = {}) {
  TRun r;
  r.O = OpenPyz(file);
  EXPECT_EQ(S_OK, r.O.OpenResult);
  if (configure) configure(*r.Callback.Get());
  r.Result = indices.empty()
                 ? r.O.Archive->Extract(nullptr, 0xFFFFFFFF, test, r.Callback.Get())
                 : r.O.Archive->Extract(indices.data(), UInt32(indices.size()), test,
                                        r.Callback.Get());
  return r;
}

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
    TRun r = Extract(BuildPyz({{"a", 0, a}, {"pkg", 1, b}}, c.magic));
    ASSERT_EQ(S_OK, r.Result);
    EXPECT_EQ((std::vector<Int32>{kOK, kOK}), r.Callback->Results());
    EXPECT_EQ(WithHeader(c.magic, c.length, a), r.Callback->Streams[0]->Data);
    EXPECT_EQ(WithHeader(c.magic, c.length, b), r.Callback->Streams[1]->Data);
  }
}

TEST(PyzExtract, EmptyModulesAndEmptyArchives) {
  TToc toc;
  toc.List(1).Tuple(2).Name("ns").Tuple(3).Int(3).Int(12).Int(0);
  TRun r = Extract(PyzWithToc(toc));
  ASSERT_EQ(S_OK, r.Result);
  EXPECT_EQ((std::vector<Int32>{kOK}), r.Callback->Results());
  EXPECT_TRUE(r.Callback->Streams[0]->Data.empty());

  TRun none = Extract(BuildPyz({}));
  ASSERT_EQ(S_OK, none.Result);
  ASSERT_EQ(2u, none.Callback->Calls.size());
  EXPECT_EQ("SetTotal", none.Callback->Calls[0].Method);
  EXPECT_EQ("SetCompleted", none.Callback->Calls[1].Method);

  TRun bad = Extract(BuildPyz({{"a", 0, PatternBytes(10)}}), false, nullptr, {1});
  EXPECT_EQ(E_INVALIDARG, bad.Result);
  EXPECT_TRUE(bad.Callback->Calls.empty());
}

TEST(PyzExtract, DamagedAndOverlongStreams) {
  std::vector<uint32_t> positions, sizes;
  Bytes data = PatternBytes(5000, 3);
  Bytes file = BuildPyz({{"bad", 0, data}, {"good", 0, data}, {"short", 0, data}}, kMagic311,
                        nullptr, &positions, &sizes);
  file[positions[0] + sizes[0] / 2] ^= 0xFF;
  file[positions[0] + sizes[0] / 2 + 1] ^= 0x5A;
  // The TOC gives the third module a packed size that ends early: its input
  // ends there, before its stream does.
  TToc toc;
  toc.List(3);
  for (int i = 0; i < 3; ++i)
    toc.Tuple(2).Name(i == 0 ? "bad" : i == 1 ? "good" : "short").Tuple(3).Int(0).Int(
        positions[size_t(i)]).Int(i == 2 ? 5 : sizes[size_t(i)]);
  size_t tocOffset = positions[2] + sizes[2];
  file.resize(tocOffset);
  file.insert(file.end(), toc.B.begin(), toc.B.end());

  TRun test = Extract(file, true);
  ASSERT_EQ(S_OK, test.Result);
  EXPECT_EQ((std::vector<Int32>{kDataError, kOK, kUnexpectedEnd}), test.Callback->Results());

  TRun x = Extract(file);
  ASSERT_EQ(S_OK, x.Result);
  // No more than what its 5 bytes inflate to: a start of the module.
  const Bytes whole = WithHeader(kMagic311, 16, data);
  const Bytes& got = x.Callback->Streams[2]->Data;
  ASSERT_LT(got.size(), whole.size());
  EXPECT_EQ(Bytes(whole.begin(), whole.begin() + static_cast<long>(got.size())), got);
}

TEST(PyzExtract, ReadsEachModulesPackedBytes) {
  // Small modules and one larger than a read buffer: extraction asks the
  // host for the bytes the TOC gives, not for a buffer's worth per module.
  std::vector<TModule> modules;
  for (int i = 0; i < 20; ++i)
    modules.push_back({"m" + std::to_string(i), 0, PatternBytes(200 + 50 * size_t(i), i + 1)});
  modules.push_back({"big", 0, PatternBytes(400000, 99)});
  std::vector<uint32_t> positions, sizes;
  Bytes file = BuildPyz(modules, kMagic311, nullptr, &positions, &sizes);
  UInt64 packed = 0;
  for (uint32_t s : sizes) packed += s;
  for (bool test : {true, false}) {
    TOpened o = OpenPyz(file);
    ASSERT_EQ(S_OK, o.OpenResult);
    const UInt64 before = o.Stream->BytesRead;
    auto callback = Make<TFakeExtractCallback>();
    ASSERT_EQ(S_OK, o.Archive->Extract(nullptr, 0xFFFFFFFF, test, callback.Get()));
    EXPECT_EQ(std::vector<Int32>(modules.size(), kOK), callback->Results());
    EXPECT_EQ(packed, o.Stream->BytesRead - before);
    // Progress ends at the total of the packed sizes.
    UInt64 completed = 0;
    for (const TCall& c : callback->Calls)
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
    TRun r = Extract(file, false, c.configure);
    EXPECT_EQ(c.expected, r.Result) << c.what;
  }
}
