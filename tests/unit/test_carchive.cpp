// CArchive packages: finding the cookie, walking the TOC, listing, item
// streams, the compiled-module header and extraction.
#include <gtest/gtest.h>

#include "formats/carchive/qorCArchive.h"
#include "formats/qorPycHeader.h"
#include "library/qor7zExports.h"
#include "tests/unit/PackageBuilder.h"

using namespace fakehost;

namespace {

const GUID kCArchiveID =
    MakeGuid(0x85EA5C9F, 0xED3A, 0x4812, 0xBA, 0x2A, 0xCB, 0x4E, 0x6D, 0x6D, 0x34, 0xC7);

struct TOpened {
  TqorComPtr<IInArchive> Archive;
  TqorComPtr<TFakeInStream> Stream;
  HRESULT OpenResult = E_FAIL;

  UInt32 Count() {
    UInt32 n = 0;
    EXPECT_EQ(S_OK, Archive->GetNumberOfItems(&n));
    return n;
  }
  std::wstring Text(UInt32 index, PROPID prop) {
    TPropVariant v;
    EXPECT_EQ(S_OK, Archive->GetProperty(index, prop, &v));
    return v.Text();
  }
  UInt64 Number(UInt32 index, PROPID prop) {
    TPropVariant v;
    EXPECT_EQ(S_OK, Archive->GetProperty(index, prop, &v));
    EXPECT_EQ(VT_UI8, v->vt);
    return v->uhVal.QuadPart;
  }
};

TOpened OpenBytes(const Bytes& file, std::function<void(TFakeInStream&)> configure = nullptr) {
  TOpened o;
  EXPECT_EQ(S_OK, CreateObject(&kCArchiveID, &kIID_IInArchive,
                               reinterpret_cast<void**>(o.Archive.Receive())));
  o.Stream = Make<TFakeInStream>(file);
  if (configure) configure(*o.Stream.Get());
  o.OpenResult = o.Archive->Open(o.Stream.Get(), nullptr, nullptr);
  return o;
}

TOpened OpenLayout(const TPackageLayout& layout) { return OpenBytes(BuildPackage(layout)); }

TEntryLayout Entry(const std::string& name, const Bytes& data, char type = 'x',
                 bool compress = false) {
  TEntryLayout e;
  e.Name = name;
  e.Data = data;
  e.Type = type;
  e.Compress = compress;
  return e;
}

TPackageLayout Layout(std::vector<TEntryLayout> entries) {
  TPackageLayout s;
  s.Entries = std::move(entries);
  return s;
}

}  // namespace

// --- opening

TEST(CArchiveOpen, ListsEveryEntryWithItsProperties) {
  Bytes script = PatternBytes(1000);
  TPackageLayout layout = Layout({Entry("lib/helper.dll", PatternBytes(300, 2), 'b'),
                            Entry("main", script, 's', true),
                            Entry("pkg", PatternBytes(50, 3), 'M', true),
                            Entry("mod", PatternBytes(60, 4), 'm'),
                            Entry("u", {}, 'o'),
                            Entry("PYZ-00.pyz", PatternBytes(70, 5), 'z'),
                            Entry("odd", PatternBytes(7, 6), 'q')});
  TOpened o = OpenLayout(layout);
  ASSERT_EQ(S_OK, o.OpenResult);
  ASSERT_EQ(7u, o.Count());
  struct Row {
    std::wstring path, type, method;
    UInt64 size;
  };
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
    TPropVariant dir;
    EXPECT_EQ(S_OK, o.Archive->GetProperty(i, kpidIsDir, &dir));
    EXPECT_EQ(VT_BOOL, dir->vt);
    EXPECT_EQ(VARIANT_FALSE, dir->boolVal);
  }
  // The script's packed size is the TOC's, without the header.
  EXPECT_EQ(ZlibCompress(script).size(), o.Number(1, kpidPackSize));

  TPropVariant version, comment;
  EXPECT_EQ(S_OK, o.Archive->GetArchiveProperty(kpidUnpackVer, &version));
  EXPECT_EQ(VT_UI4, version->vt);
  EXPECT_EQ(311u, version->ulVal);
  EXPECT_EQ(S_OK, o.Archive->GetArchiveProperty(kpidComment, &comment));
  EXPECT_EQ(L"python311.dll", comment.Text());

  // Beyond the item count and the tables: empty answers.
  TPropVariant beyond;
  EXPECT_EQ(S_OK, o.Archive->GetProperty(7, kpidPath, &beyond));
  EXPECT_EQ(VT_EMPTY, beyond->vt);
  EXPECT_EQ(S_OK, o.Archive->GetProperty(0xFFFFFFFF, kpidSize, &beyond));
  EXPECT_EQ(VT_EMPTY, beyond->vt);
  BSTR name = nullptr;
  PROPID id = 1;
  VARTYPE vt = 1;
  EXPECT_EQ(S_OK, o.Archive->GetPropertyInfo(7, &name, &id, &vt));
  EXPECT_EQ(0u, id);
  EXPECT_EQ(S_OK, o.Archive->GetArchivePropertyInfo(9, &name, &id, &vt));
  EXPECT_EQ(0u, id);
}

TEST(CArchiveOpen, PropertyTables) {
  TOpened o = OpenLayout(Layout({}));
  UInt32 n = 0;
  EXPECT_EQ(S_OK, o.Archive->GetNumberOfProperties(&n));
  EXPECT_EQ(7u, n);
  EXPECT_EQ(S_OK, o.Archive->GetNumberOfArchiveProperties(&n));
  EXPECT_EQ(9u, n);
  const std::pair<PROPID, VARTYPE> items[] = {
      {kpidPath, VT_BSTR},    {kpidType, VT_BSTR},    {kpidSize, VT_UI8},
      {kpidPackSize, VT_UI8}, {kpidMethod, VT_BSTR},  {kpidSymLink, VT_BSTR},
      {kpidPosixAttrib, VT_UI4}};
  for (UInt32 i = 0; i < 7; ++i) {
    BSTR name = reinterpret_cast<BSTR>(1);
    PROPID id = 0;
    VARTYPE vt = 0;
    EXPECT_EQ(S_OK, o.Archive->GetPropertyInfo(i, &name, &id, &vt));
    EXPECT_EQ(nullptr, name);
    EXPECT_EQ(items[i].first, id);
    EXPECT_EQ(items[i].second, vt);
  }
  // The host names its own properties; the two it has no ID for are named
  // here.
  const struct {
    PROPID Id;
    VARTYPE Type;
    const wchar_t* Name;
  } arc[] = {{kpidUnpackVer, VT_UI4, nullptr},
             {kpidComment, VT_BSTR, nullptr},
             {kpidUserDefined, VT_BSTR, L"Python"},
             {kpidUserDefined + 2, VT_UI8, L"Offset"},
             {kpidUserDefined + 3, VT_UI8, L"Physical Size"},
             {kpidUserDefined + 4, VT_UI8, L"Tail Size"},
             {kpidUserDefined + 1, VT_BSTR, L"Cookie"},
             {kpidEncrypted, VT_BOOL, nullptr},
             {kpidUserDefined + 5, VT_BSTR, L"Key"}};
  for (UInt32 i = 0; i < 9; ++i) {
    BSTR name = nullptr;
    PROPID id = 0;
    VARTYPE vt = 0;
    EXPECT_EQ(S_OK, o.Archive->GetArchivePropertyInfo(i, &name, &id, &vt));
    EXPECT_EQ(arc[i].Id, id);
    EXPECT_EQ(arc[i].Type, vt);
    EXPECT_EQ(std::wstring(arc[i].Name ? arc[i].Name : L""), std::wstring(name ? name : L""));
    if (name) SysFreeString(name);
  }
}

TEST(CArchiveOpen, NamesAndMadeUpNames) {
  TEntryLayout nameless1 = Entry("", PatternBytes(5), 'x');
  nameless1.Pad = false;  // EntryLength 19: a lone zero byte
  TEntryLayout nameless2 = Entry("", PatternBytes(5), 'm');
  nameless2.EntryLength = 18;
  nameless2.Pad = false;
  TEntryLayout padded = Entry("abc", PatternBytes(5));  // "abc", then zeros to 32 bytes
  TEntryLayout noZero = Entry("whole", PatternBytes(5));
  noZero.Pad = false;
  noZero.EntryLength = 18 + 5;  // the name field without its zero byte
  TEntryLayout utf8 = Entry("caf\xC3\xA9/\xE2\x82\xAC", PatternBytes(5));
  TOpened o = OpenLayout(Layout({nameless1, padded, nameless2, noZero, utf8}));
  ASSERT_EQ(S_OK, o.OpenResult);
  ASSERT_EQ(5u, o.Count());
  EXPECT_EQ(L"*NoName0*", o.Text(0, kpidPath));
  EXPECT_EQ(L"abc", o.Text(1, kpidPath));
  EXPECT_EQ(L"*NoName1*.pyc", o.Text(2, kpidPath));
  EXPECT_EQ(L"whole", o.Text(3, kpidPath));
  EXPECT_EQ(std::wstring(L"caf") + wchar_t(0xE9) + L"/" + wchar_t(0x20AC), o.Text(4, kpidPath));
}

TEST(CArchiveOpen, ScriptSizeIncludesTheHeaderByVersion) {
  struct Case {
    uint32_t version;
    UInt64 header;
  };
  for (Case c : {Case{311, 16}, Case{307, 16}, Case{37, 16}, Case{38, 16}, Case{306, 12},
                 Case{303, 12}, Case{36, 12}, Case{302, 8}, Case{27, 8}, Case{26, 8}}) {
    TPackageLayout layout = Layout({Entry("s", PatternBytes(100), 's', true),
                              Entry("m", PatternBytes(100), 'm', true)});
    layout.PythonVersion = c.version;
    TOpened o = OpenLayout(layout);
    ASSERT_EQ(S_OK, o.OpenResult) << c.version;
    EXPECT_EQ(100 + c.header, o.Number(0, kpidSize)) << c.version;
    EXPECT_EQ(100u, o.Number(1, kpidSize)) << c.version;
    TPropVariant version;
    o.Archive->GetArchiveProperty(kpidUnpackVer, &version);
    EXPECT_EQ(c.version, version->ulVal);  // reported as the cookie has it
  }
}

TEST(CArchiveOpen, ShortCookieAndSmallFiles) {
  TPackageLayout layout = Layout({Entry("a", PatternBytes(10))});
  layout.ShortCookie = true;
  TOpened o = OpenLayout(layout);
  ASSERT_EQ(S_OK, o.OpenResult);
  EXPECT_EQ(1u, o.Count());
  TPropVariant comment, version;
  EXPECT_EQ(S_OK, o.Archive->GetArchiveProperty(kpidComment, &comment));
  EXPECT_EQ(VT_EMPTY, comment->vt);
  EXPECT_EQ(S_OK, o.Archive->GetArchiveProperty(kpidUnpackVer, &version));
  EXPECT_EQ(311u, version->ulVal);

  // A short cookie alone is 24 bytes: a file shorter than 88 bytes is still
  // looked at for it; shorter than 24 it is simply not a package.
  TPackageLayout empty = Layout({});
  empty.ShortCookie = true;
  Bytes tiny = BuildPackage(empty);
  ASSERT_EQ(24u, tiny.size());
  EXPECT_EQ(S_OK, OpenBytes(tiny).OpenResult);
  for (size_t n : {0, 1, 23, 40, 87}) {
    Bytes junk = PatternBytes(n);
    EXPECT_EQ(S_FALSE, OpenBytes(junk).OpenResult) << n;
  }
}

TEST(CArchiveOpen, Refusals) {
  struct Case {
    const char* what;
    std::function<void(TPackageLayout&)> change;
  };
  const Case cases[] = {
      {"one more byte after the cookie", [](TPackageLayout& s) { s.Suffix = {0}; }},
      {"TOC length 1", [](TPackageLayout& s) { s.TocLength = 1; }},
      {"TOC length 17", [](TPackageLayout& s) { s.TocLength = 17; }},
      {"TOC shorter than its last entry",
       [](TPackageLayout& s) { s.TocLength = 32 + 10; }},
      {"entry length below 18", [](TPackageLayout& s) { s.Entries[0].EntryLength = 17; }},
      {"entry length past the TOC",
       [](TPackageLayout& s) { s.Entries[1].EntryLength = 4096; }},
      {"compress flag 2 in the last entry",
       [](TPackageLayout& s) { s.Entries[1].CompressFlag = 2; }},
      {"package longer than the file", [](TPackageLayout& s) { s.PackageLength = 0x7FFFFFFF; }},
      {"TOC length beyond its entries",
       [](TPackageLayout& s) { s.TocLength = 32 + 32 + 16; }},
  };
  for (const auto& c : cases) {
    TPackageLayout layout = Layout({Entry("first", PatternBytes(10)), Entry("second", PatternBytes(10))});
    c.change(layout);
    TOpened o = OpenLayout(layout);
    EXPECT_EQ(S_FALSE, o.OpenResult) << c.what;
    EXPECT_EQ(0u, o.Count()) << c.what;
  }
  // Random bytes.
  EXPECT_EQ(S_FALSE, OpenBytes(PatternBytes(5000)).OpenResult);
}

TEST(CArchiveOpen, EmptyTocAndPrefix) {
  TPackageLayout layout = Layout({});
  TOpened o = OpenLayout(layout);
  ASSERT_EQ(S_OK, o.OpenResult);
  EXPECT_EQ(0u, o.Count());

  TPackageLayout withExe = Layout({Entry("a", PatternBytes(10))});
  withExe.Prefix = PatternBytes(4096, 9);
  withExe.Prefix[0] = 'M';
  withExe.Prefix[1] = 'Z';
  o = OpenLayout(withExe);
  ASSERT_EQ(S_OK, o.OpenResult);
  auto* handler = static_cast<Tqor7zCArchiveArchive*>(o.Archive.Get());
  EXPECT_EQ(4096u, handler->PackageStart());
  EXPECT_EQ(0u, handler->Cookie().TocLength);
}

TEST(CArchiveOpen, StreamFailuresKeepTheirCode) {
  Bytes file = BuildPackage(Layout({Entry("a", PatternBytes(10))}));
  TOpened seekFails = OpenBytes(file, [](TFakeInStream& s) {
    s.FailSeekAtCall = 0;
    s.SeekFailure = static_cast<HRESULT>(0x80070005);
  });
  EXPECT_EQ(static_cast<HRESULT>(0x80070005), seekFails.OpenResult);
  TOpened readFails = OpenBytes(file, [&](TFakeInStream& s) {
    s.FailReadAtByte = file.size() - 10;
    s.ReadFailure = E_ABORT;
  });
  EXPECT_EQ(E_ABORT, readFails.OpenResult);
  // Short reads are no problem.
  TOpened chunked = OpenBytes(file, [](TFakeInStream& s) { s.MaxChunk = 3; });
  EXPECT_EQ(S_OK, chunked.OpenResult);
}

TEST(CArchiveOpen, CodePagePropertyDoesNotSurviveOpen) {
  TqorComPtr<IInArchive> archive;
  ASSERT_EQ(S_OK, CreateObject(&kCArchiveID, &kIID_IInArchive,
                               reinterpret_cast<void**>(archive.Receive())));
  TqorComPtr<ISetProperties> props;
  ASSERT_EQ(S_OK, archive.QueryTo(kIID_ISetProperties, props));
  const wchar_t* name = L"cp";
  PROPVARIANT cp;
  cp.vt = VT_UI4;
  cp.ulVal = 1252;
  ASSERT_EQ(S_OK, props->SetProperties(&name, &cp, 1));
  auto stream = Make<TFakeInStream>(BuildPackage(Layout({Entry("caf\xC3\xA9", {})})));
  ASSERT_EQ(S_OK, archive->Open(stream.Get(), nullptr, nullptr));
  TPropVariant path;
  archive->GetProperty(0, kpidPath, &path);
  EXPECT_EQ(std::wstring(L"caf") + wchar_t(0xE9), path.Text());
}

// --- item streams

TEST(CArchiveStreams, StoredEntriesOnly) {
  Bytes stored = PatternBytes(70000, 3);
  TPackageLayout layout = Layout({Entry("stored", stored, 'b'), Entry("packed", PatternBytes(10), 'x', true),
                            Entry("script", PatternBytes(10), 's', false)});
  layout.Prefix = PatternBytes(100, 4);
  TOpened o = OpenLayout(layout);
  ASSERT_EQ(S_OK, o.OpenResult);
  TqorComPtr<IInArchiveGetStream> getStream;
  ASSERT_EQ(S_OK, o.Archive.QueryTo(kIID_IInArchiveGetStream, getStream));

  TqorComPtr<ISequentialInStream> s;
  EXPECT_EQ(S_FALSE, getStream->GetStream(1, s.Receive()));
  EXPECT_FALSE(s);
  EXPECT_EQ(S_FALSE, getStream->GetStream(2, s.Receive()));  // stored script
  EXPECT_FALSE(s);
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
  Bytes read(stored.size() + 10);
  UInt32 got = 0;
  UInt32 total = 0;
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
      {0, 8, 0x55, 0x0D},    {27, 8, 0x03, 0xF3},   {207, 8, 0x03, 0xF3}, {26, 8, 0xD1, 0xF2},
      {302, 8, 0x6C, 0x0C},  {303, 12, 0x9E, 0x0C}, {306, 12, 0x33, 0x0D}, {36, 12, 0x33, 0x0D},
      {307, 16, 0x42, 0x0D}, {37, 16, 0x42, 0x0D},  {38, 16, 0x55, 0x0D},  {309, 16, 0x61, 0x0D},
      {310, 16, 0x6F, 0x0D}, {311, 16, 0xA7, 0x0D}, {312, 16, 0xCB, 0x0D}, {313, 16, 0xF3, 0x0D},
      {314, 16, 0x2B, 0x0E}, {399, 16, 0x55, 0x0D},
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
    EXPECT_EQ(0, std::memcmp(c.magic, h.Magic, 4));
    EXPECT_EQ(c.python2, PycMagicIsPython2(c.magic)) << int(c.magic[0]);
  }
}

TEST(PycHeader, WritesMagicThenZerosAndRaisesOnRefusal) {
  auto out = Make<TFakeOutStream>();
  WritePycHeader(out.Get(), 311);
  EXPECT_EQ((Bytes{0xA7, 0x0D, 0x0D, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), out->Data);
  EXPECT_EQ((std::vector<UInt32>{4, 4, 4, 4}), out->WriteSizes);

  auto failing = Make<TFakeOutStream>();
  failing->FailAtCall = 1;
  failing->Failure = E_ABORT;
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

namespace {

struct TRun {
  TOpened O;
  TqorComPtr<TFakeExtractCallback> Callback = Make<TFakeExtractCallback>();
  HRESULT Result = E_FAIL;
};

TRun ExtractAll(const Bytes& file, bool test = false,
                std::function<void(TFakeExtractCallback&)> configure = nullptr,
                std::vector<UInt32> indices = {}) {
  TRun r;
  r.O = OpenBytes(file);
  EXPECT_EQ(S_OK, r.O.OpenResult);
  if (configure) configure(*r.Callback.Get());
  if (indices.empty())
    r.Result = r.O.Archive->Extract(nullptr, 0xFFFFFFFF, test, r.Callback.Get());
  else
    r.Result = r.O.Archive->Extract(indices.data(), UInt32(indices.size()), test,
                                    r.Callback.Get());
  return r;
}

}  // namespace

TEST(CArchiveExtract, WritesEveryEntry) {
  Bytes big = PatternBytes(200000, 7);
  Bytes script = PatternBytes(1000, 8);
  TPackageLayout layout = Layout({Entry("big", big, 'x', true), Entry("stored", PatternBytes(70000, 9), 'b'),
                            Entry("main", script, 's', true), Entry("empty", {}, 'x', true)});
  layout.Prefix = PatternBytes(333, 1);
  TRun r = ExtractAll(BuildPackage(layout));
  ASSERT_EQ(S_OK, r.Result);
  EXPECT_EQ((std::vector<Int32>{kOK, kOK, kOK, kOK}), r.Callback->Results());
  EXPECT_EQ(big, r.Callback->Streams[0]->Data);
  EXPECT_EQ(PatternBytes(70000, 9), r.Callback->Streams[1]->Data);
  Bytes expected = {0xA7, 0x0D, 0x0D, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  expected.insert(expected.end(), script.begin(), script.end());
  EXPECT_EQ(expected, r.Callback->Streams[2]->Data);
  EXPECT_TRUE(r.Callback->Streams[3]->Data.empty());
  // The total is announced first, then item by item.
  ASSERT_FALSE(r.Callback->Calls.empty());
  EXPECT_EQ("SetTotal", r.Callback->Calls[0].Method);
  EXPECT_EQ(200000u + 70000u + 1016u, r.Callback->Calls[0].Arg);
  EXPECT_EQ(4, r.Callback->Count("PrepareOperation"));
  EXPECT_EQ("SetCompleted", r.Callback->Calls.back().Method);
  EXPECT_EQ(200000u + 70000u + 1016u, r.Callback->Calls.back().Arg);
}

TEST(CArchiveExtract, StoredScriptGetsTheHeaderToo) {
  Bytes script = PatternBytes(40, 8);
  TPackageLayout layout = Layout({Entry("main", script, 's', false)});
  layout.PythonVersion = 27;
  TRun r = ExtractAll(BuildPackage(layout));
  ASSERT_EQ(S_OK, r.Result);
  EXPECT_EQ((std::vector<Int32>{kOK}), r.Callback->Results());
  Bytes expected = {0x03, 0xF3, 0x0D, 0x0A, 0, 0, 0, 0};
  expected.insert(expected.end(), script.begin(), script.end());
  EXPECT_EQ(expected, r.Callback->Streams[0]->Data);
}

TEST(CArchiveExtract, PerItemResults) {
  Bytes data = PatternBytes(500, 2);
  Bytes packed = ZlibCompress(data);
  Bytes damaged = packed;
  damaged[packed.size() / 2] ^= 0xFF;
  damaged[packed.size() / 2 + 1] ^= 0x55;

  TEntryLayout bad = Entry("bad", data, 'x', true);
  bad.Stored = damaged;
  TEntryLayout fewer = Entry("fewer", data, 'x', true);
  fewer.Size = 600;
  TEntryLayout more = Entry("more", data, 'x', true);
  more.Size = 400;
  TEntryLayout storedShort = Entry("storedShort", data, 'b');
  storedShort.Size = 100000;  // runs past the end of the file
  storedShort.PackSize = 100000;
  TEntryLayout zeroSize = Entry("zero", data, 'x', true);
  zeroSize.Size = 0;
  zeroSize.Position = 0x7FFFFFF0;  // data outside the package: damaged
  TEntryLayout good = Entry("good", data, 'x', true);
  TPackageLayout layout = Layout({bad, fewer, more, good, zeroSize, storedShort});
  TRun r = ExtractAll(BuildPackage(layout), true);
  ASSERT_EQ(S_OK, r.Result);
  EXPECT_EQ((std::vector<Int32>{kDataError, kUnexpectedEnd, kDataError, kOK, kDataError,
                                kUnexpectedEnd}),
            r.Callback->Results());
  // Test mode: the host's streams were replaced by discarding ones.
  EXPECT_TRUE(r.Callback->Streams[3]->Data.empty());
}

TEST(CArchiveExtract, CompressedEntryReadsOnlyItsPackedBytes) {
  Bytes data = PatternBytes(5000, 2);
  TEntryLayout e = Entry("e", data, 'x', true);
  // The packed size ends before the zlib stream does: data error, and the
  // decoder did not read the next entry's bytes as its own.
  e.PackSize = ZlibCompress(data).size() - 4;
  TPackageLayout layout = Layout({e, Entry("next", PatternBytes(100, 3), 'x', true)});
  TRun r = ExtractAll(BuildPackage(layout));
  ASSERT_EQ(S_OK, r.Result);
  EXPECT_EQ((std::vector<Int32>{kDataError, kOK}), r.Callback->Results());
}

TEST(CArchiveExtract, CompressedEntriesAskTheHostForTheirPackedBytesOnly) {
  // Each stream ends where its packed size does: the host is asked for those
  // bytes, in reads of at most 64 KiB, and for nothing after them.
  std::vector<TEntryLayout> entries;
  for (int i = 0; i < 5; ++i)
    entries.push_back(Entry("small" + std::to_string(i), PatternBytes(300 + 700 * size_t(i), i + 1),
                            'x', true));
  entries.push_back(Entry("large", PatternBytes(600000, 9), 'x', true));
  UInt64 packed = 0;
  int reads = 0;
  for (const auto& e : entries) {
    const size_t n = ZlibCompress(e.Data).size();
    packed += n;
    reads += static_cast<int>((n + 65535) / 65536);
  }
  ASSERT_GT(ZlibCompress(entries.back().Data).size(), 65536u);
  for (bool test : {true, false}) {
    TOpened o = OpenBytes(BuildPackage(Layout(entries)));
    ASSERT_EQ(S_OK, o.OpenResult);
    const int readsBefore = o.Stream->Reads;
    const UInt64 bytesBefore = o.Stream->BytesRead;
    auto callback = Make<TFakeExtractCallback>();
    ASSERT_EQ(S_OK, o.Archive->Extract(nullptr, 0xFFFFFFFF, test, callback.Get()));
    EXPECT_EQ(std::vector<Int32>(entries.size(), kOK), callback->Results());
    EXPECT_EQ(packed, o.Stream->BytesRead - bytesBefore);
    EXPECT_EQ(reads, o.Stream->Reads - readsBefore);
  }
}

TEST(CArchiveExtract, SkippedItems) {
  TPackageLayout layout = Layout({Entry("a", PatternBytes(10)), Entry("b", PatternBytes(20))});
  TRun r = ExtractAll(BuildPackage(layout), false, [](TFakeExtractCallback& cb) {
    cb.StreamAnswer = TFakeExtractCallback::TStreamAnswer::False;
  });
  ASSERT_EQ(S_OK, r.Result);
  std::vector<std::string> methods;
  for (const auto& c : r.Callback->Calls)
    if (c.Method != "SetCompleted") methods.push_back(c.Method);
  EXPECT_EQ((std::vector<std::string>{"SetTotal", "GetStream", "PrepareOperation",
                                      "SetOperationResult", "GetStream", "PrepareOperation",
                                      "SetOperationResult"}),
            methods);
  EXPECT_EQ(UInt64(kSkip), r.Callback->Calls[2].Arg);
  EXPECT_EQ("SetCompleted", r.Callback->Calls.back().Method);
  EXPECT_EQ(30u, r.Callback->Calls.back().Arg);
  EXPECT_EQ((std::vector<Int32>{kOK, kOK}), r.Callback->Results());

  TRun nullStream = ExtractAll(BuildPackage(layout), false, [](TFakeExtractCallback& cb) {
    cb.StreamAnswer = TFakeExtractCallback::TStreamAnswer::Null;
  });
  EXPECT_EQ(S_OK, nullStream.Result);
  EXPECT_EQ(UInt64(kSkip), nullStream.Callback->Calls[2].Arg);
}

TEST(CArchiveExtract, IndexListAndBadIndex) {
  TPackageLayout layout = Layout({Entry("a", PatternBytes(10)), Entry("b", PatternBytes(20))});
  TRun r = ExtractAll(BuildPackage(layout), false, nullptr, {1, 0, 1});
  ASSERT_EQ(S_OK, r.Result);
  EXPECT_EQ(50u, r.Callback->Calls[0].Arg);
  EXPECT_EQ(3, r.Callback->Count("GetStream"));

  TRun bad = ExtractAll(BuildPackage(layout), false, nullptr, {0, 2});
  EXPECT_EQ(E_INVALIDARG, bad.Result);
  EXPECT_TRUE(bad.Callback->Calls.empty());

  TRun none = ExtractAll(BuildPackage(Layout({})));
  EXPECT_EQ(S_OK, none.Result);
  ASSERT_EQ(2u, none.Callback->Calls.size());
  EXPECT_EQ("SetTotal", none.Callback->Calls[0].Method);
  EXPECT_EQ(0u, none.Callback->Calls[0].Arg);
  EXPECT_EQ("SetCompleted", none.Callback->Calls[1].Method);
}

TEST(CArchiveExtract, HostFailuresEndTheExtraction) {
  // When the progress report comes depends on the clock.
  const size_t kAnyCount = ~size_t(0);
  TPackageLayout layout = Layout({Entry("packed", PatternBytes(200000, 1), 'x', true),
                            Entry("stored", PatternBytes(100000, 2), 'b'),
                            Entry("main", PatternBytes(100, 3), 's', true)});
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
      {"SetTotal", [](TFakeExtractCallback& cb) { cb.FailCall("SetTotal", 0, E_FAIL); }, E_FAIL,
       0},
      {"GetStream of the second item",
       [](TFakeExtractCallback& cb) { cb.FailCall("GetStream", 1, kHResultCancelled); },
       kHResultCancelled, 1},
      {"PrepareOperation",
       [](TFakeExtractCallback& cb) { cb.FailCall("PrepareOperation", 0, E_FAIL); }, E_FAIL, 0},
      {"SetOperationResult",
       [](TFakeExtractCallback& cb) { cb.FailCall("SetOperationResult", 2, E_ABORT); }, E_ABORT,
       3},
      {"header write of the script refused",
       [](TFakeExtractCallback& cb) {
         cb.ConfigureStream = [](TFakeOutStream& s) { s.Refuse = true; };
       },
       E_FAIL /* a stream that takes nothing has failed, at the first item */, 0},
  };
  for (const auto& c : cases) {
    TRun r = ExtractAll(file, false, c.configure);
    EXPECT_EQ(c.expected, r.Result) << c.what;
    if (c.results != kAnyCount) {
      EXPECT_EQ(c.results, r.Callback->Results().size()) << c.what;
    }
  }
}

TEST(CArchiveExtract, ScriptHeaderFailureComesBeforeAnyRead) {
  TPackageLayout layout = Layout({Entry("main", PatternBytes(100, 3), 's', true)});
  Bytes file = BuildPackage(layout);
  TRun refused = ExtractAll(file, false, [](TFakeExtractCallback& cb) {
    cb.ConfigureStream = [](TFakeOutStream& s) { s.Refuse = true; };
  });
  EXPECT_EQ(E_FAIL, refused.Result);
  TRun failed = ExtractAll(file, false, [](TFakeExtractCallback& cb) {
    cb.ConfigureStream = [](TFakeOutStream& s) {
      s.FailAtCall = 0;
      s.Failure = static_cast<HRESULT>(0x80070005);
    };
  });
  EXPECT_EQ(static_cast<HRESULT>(0x80070005), failed.Result);
}

TEST(CArchiveOpen, WindowsSeparatorsAreFoldersOnEveryHost) {
  TOpened o = OpenLayout(Layout({Entry("dir\\sub/file.txt", PatternBytes(5))}));
  ASSERT_EQ(S_OK, o.OpenResult);
  std::wstring expected = std::wstring(L"dir") + kItemPathSeparator + L"sub/file.txt";
  EXPECT_EQ(expected, o.Text(0, kpidPath));
}
