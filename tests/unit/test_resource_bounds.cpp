// Resource bounds: inputs that claim far more than they hold (a TOC of 2^31-1
// entries, a PYZ list of 0x7FFFFFFF, names of 64 KiB, positions and sizes at
// 4 GiB, executable headers with huge counts) are refused, or listed as far
// as they really go, with host reads and memory that follow the real input,
// never the claims. The reads are counted by the fake stream; the memory by
// a meter over operator new (not in sanitizer builds, whose own allocator
// fails loudly on a claim-sized request instead).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "archive/qor7zArchive.h"
#include "library/qor7zExports.h"
#include "streams/qor7zPropValue.h"
#include "tests/fakehost/HostSession.h"
#include "tests/support/PyzBuilder.h"

using namespace fakehost;

// --- the allocation meter

#if defined(__SANITIZE_ADDRESS__)
#define TARN_ALLOCATION_METER 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARN_ALLOCATION_METER 0
#endif
#endif
#ifndef TARN_ALLOCATION_METER
#define TARN_ALLOCATION_METER 1
#endif

#if TARN_ALLOCATION_METER
namespace {
std::atomic<size_t> gAllocated{0};
std::atomic<size_t> gPeak{0};
constexpr size_t kHeader = 16;  // keeps the size, and malloc's alignment
}  // namespace

void* operator new(std::size_t size) {
  void* block = std::malloc(size + kHeader);
  if (!block) throw std::bad_alloc();
  *static_cast<size_t*>(block) = size;
  size_t now = gAllocated += size;
  size_t peak = gPeak.load();
  while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(block) + kHeader;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept {
  if (!p) return;
  char* block = static_cast<char*>(p) - kHeader;
  gAllocated -= *reinterpret_cast<size_t*>(block);
  std::free(block);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
#endif

namespace {

// The most memory allocated at once, above the level at construction.
class TAllocationMeter {
 public:
#if TARN_ALLOCATION_METER
  TAllocationMeter() : FBase(gAllocated.load()) { gPeak = FBase; }
  size_t Peak() const { return gPeak.load() - FBase; }
  static bool Works() { return true; }

 private:
  size_t FBase;
#else
  size_t Peak() const { return 0; }
  static bool Works() { return false; }
#endif
};

// What an open did.
struct TOpen {
  HRESULT Result = E_FAIL;
  UInt32 Items = 0;
  UInt64 BytesRead = 0;
  int Reads = 0;
  size_t Peak = 0;  // bytes
  UInt64 Size = 0;
  std::wstring LongestPath;
  std::string Refusal;
  // S_FALSE, or an archive without items that stands for its error.
  bool Refused = false;
};

TOpen OpenOnly(const GUID& classID, const Bytes& data) {
  TOpen o;
  o.Size = data.size();
  THarness h(classID);
  auto stream = Make<TFakeInStream>(data);
  {
    TAllocationMeter meter;
    o.Result = h.Open(stream);
    o.Peak = meter.Peak();
  }
  o.Refusal = h.Refusal();
  o.Refused = h.Refused();
  o.Items = h.Count();
  for (UInt32 i = 0; i < o.Items; ++i) {
    std::wstring path = h.Path(i);
    if (path.size() > o.LongestPath.size()) o.LongestPath = path;
  }
  o.BytesRead = stream->BytesRead;
  o.Reads = stream->Reads;
  return o;
}

std::string Describe(const TOpen& o) {
  char text[160];
  std::snprintf(text, sizeof(text),
                "open 0x%08X, %u items, %llu bytes in %d reads of %llu, "
                "peak %zu bytes",
                static_cast<unsigned>(o.Result), o.Items,
                static_cast<unsigned long long>(o.BytesRead), o.Reads,
                static_cast<unsigned long long>(o.Size), o.Peak);
  return text;
}

// Reads: the input once, with a buffer's worth of slack and a few small
// reads at the cookie. Memory: the items and their names, a small multiple
// of the input, plus the fixed buffers.
void ExpectProportional(const TOpen& o, const std::string& what) {
  EXPECT_LE(o.BytesRead, 2 * o.Size + 70000) << what << ": " << Describe(o);
  EXPECT_LE(o.Reads, 64 + int(o.Size / 4096)) << what << ": " << Describe(o);
  if (TAllocationMeter::Works()) {
    EXPECT_LE(o.Peak, 64 * o.Size + (1u << 20)) << what << ": " << Describe(o);
  }
}

// --- CArchive

// A TOC of count minimal entries (18 bytes, no name) in front of a cookie.
Bytes MinimalEntries(uint32_t count, int64_t tocLength) {
  Bytes toc;
  for (uint32_t i = 0; i < count; ++i) {
    PutBE32(toc, 18);
    PutBE32(toc, 0);
    PutBE32(toc, 0);
    PutBE32(toc, 0);
    toc.push_back(0);
    toc.push_back('x');
  }
  TPackageLayout layout;
  layout.RawToc = toc;
  layout.UseRawToc = true;
  layout.TocLength = tocLength;
  return BuildPackage(layout);
}

}  // namespace

TEST(ResourceBounds, CArchiveTocClaimingMoreEntriesThanItHolds) {
  // 2^31-1 entries of 18 bytes and more: the TOC length claims them, three
  // are there, then the cookie, then the end of the stream.
  for (int64_t claim : {int64_t(0x7FFFFFFF), int64_t(0xFFFFFFFF), int64_t(18) * 0x7FFFFFF}) {
    TPackageLayout layout(
        {{"a", PatternBytes(10)}, {"b", PatternBytes(10)}, {"c", PatternBytes(10)}});
    layout.TocLength = claim & 0xFFFFFFFF;
    TOpen o = OpenOnly(kCArchiveClassID, BuildPackage(layout));
    EXPECT_TRUE(o.Refused) << claim;
    EXPECT_EQ(0u, o.Items);
    ExpectProportional(o, "TOC length " + std::to_string(claim));
  }
  // Tens of thousands of entries really there, under a larger claim.
  TOpen many = OpenOnly(kCArchiveClassID, MinimalEntries(50000, 0x7FFFFFFF));
  EXPECT_TRUE(many.Refused);
  ExpectProportional(many, "50000 entries under a claim of 2^31-1 bytes");
}

TEST(ResourceBounds, CArchiveListsEveryEntryThatIsThere) {
  TOpen o = OpenOnly(kCArchiveClassID, MinimalEntries(50000, -1));
  EXPECT_EQ(S_OK, o.Result);
  EXPECT_EQ(50000u, o.Items);
  ExpectProportional(o, "50000 entries");
  // The meter sees the items: each takes more than its 18 bytes of TOC.
  if (TAllocationMeter::Works()) {
    EXPECT_GT(o.Peak, 50000u * 18) << Describe(o);
  }
}

TEST(ResourceBounds, CArchiveNamesOf64KiB) {
  const std::string name(65536, 'n');
  TPackageLayout layout({{name, PatternBytes(10)}, {name + "/m", PatternBytes(10), 'm'}});
  TOpen o = OpenOnly(kCArchiveClassID, BuildPackage(layout));
  EXPECT_EQ(S_OK, o.Result);
  EXPECT_EQ(2u, o.Items);
  // Shortened to what the hosts' file systems hold, with the entry's index.
  EXPECT_EQ(kMaxItemPath, o.LongestPath.size());
  EXPECT_EQ(L'~', o.LongestPath.back());
  ExpectProportional(o, "names of 64 KiB");

  // A name field that claims 2 GiB, in a TOC that claims as much: read as
  // far as the stream goes, then refused.
  TPackageLayout claim({{"x", PatternBytes(10)}});
  claim.Entries[0].EntryLength = 0x7FFFFFF0;
  claim.TocLength = 0x7FFFFFF0;
  o = OpenOnly(kCArchiveClassID, BuildPackage(claim));
  EXPECT_TRUE(o.Refused);
  ExpectProportional(o, "a name field of 2 GiB");
}

namespace {

// A host's test of every item that keeps nothing of it: the memory seen is
// the handler's.
class TQuietTestCallback : public TFakeObject, public IArchiveExtractCallback {
 public:
  QOR_IUNKNOWN_FORWARD
  HRESULT STDMETHODCALLTYPE SetTotal(UInt64) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetCompleted(const UInt64*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetStream(UInt32, ISequentialOutStream** out, Int32) override {
    *out = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PrepareOperation(Int32) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetOperationResult(Int32 result) override {
    if (result == kDataError) ++DataErrors;
    return S_OK;
  }
  UInt32 DataErrors = 0;

 protected:
  void* FindInterface(REFIID iid) override {
    if (SameGuid(iid, kIID_IProgress)) return static_cast<IProgress*>(this);
    if (SameGuid(iid, kIID_IArchiveExtractCallback))
      return static_cast<IArchiveExtractCallback*>(this);
    return TFakeObject::FindInterface(iid);
  }
};

// A host's whole pass over an input (list every property, test every item,
// with or without the modules of PYZ entries); the handler's memory
// through the open (the fake host's records of the pass are no part of
// it), then through the listing and a test of every item.
struct TMeteredSession {
  TSessionReport Report;
  size_t OpenPeak = 0;
  size_t UsePeak = 0;
};

TMeteredSession MeteredSession(const Bytes& data, bool listModules) {
  TSessionOptions options;
  options.ListModules = listModules;
  options.ExtractAll = false;  // the fake host keeps what is written
  options.ExtractList = false;
  options.Reopen = false;
  TMeteredSession m;
  m.Report = RunHostSession(kCArchiveClassID, data, options);
  THarness h(kCArchiveClassID);
  TqorComPtr<ISetProperties> props;
  const wchar_t* name = L"pyz";
  PROPVARIANT on;
  // A C struct of the Windows API, zeroed as Windows does; all-zero bits are 0.0 everywhere:
  // cppcheck-suppress memsetClassFloat
  std::memset(&on, 0, sizeof(on));
  if (listModules && (h.Archive.QueryTo(kIID_ISetProperties, props) != S_OK ||
                      props->SetProperties(&name, &on, 1) != S_OK))
    return m;
  auto stream = Make<TFakeInStream>(data);
  TAllocationMeter meter;
  if (h.Open(stream) != S_OK) return m;
  m.OpenPeak = meter.Peak();
  // Each property of each item, one at a time, and every item tested.
  for (UInt32 i = 0; i < h.Count(); ++i)
    for (PROPID id : {kpidPath, kpidSize, kpidPackSize, kpidSymLink, kpidPosixAttrib}) {
      PROPVARIANT value;
      // A C struct of the Windows API, zeroed as Windows does; all-zero bits are 0.0 everywhere:
      // cppcheck-suppress memsetClassFloat
      std::memset(&value, 0, sizeof(value));
      h.Archive->GetProperty(i, id, &value);
      ClearPropValue(&value);
    }
  TqorComPtr<TQuietTestCallback> test = Make<TQuietTestCallback>();
  h.Archive->Extract(nullptr, 0xFFFFFFFF, 1, test.Get());
  m.UsePeak = meter.Peak();
  return m;
}

// Memory within four times the input and a MiB (the hosts' goal is 16
// MiB; these inputs are smaller), host reads within a few passes.
void ExpectFollowsTheFile(const TMeteredSession& m, size_t size, const std::string& what) {
  EXPECT_TRUE(m.Report.Ok()) << what << ": " << m.Report.Describe();
  EXPECT_LE(m.Report.BytesRead, UInt64(m.Report.Passes + 3) * size)
      << what << ": " << m.Report.Describe();
  if (TAllocationMeter::Works()) {
    EXPECT_LE(m.OpenPeak, 4 * size + (1u << 20))
        << what << ": open peak " << m.OpenPeak << " of " << size;
    EXPECT_LE(m.UsePeak, 4 * size + (1u << 20)) << what << ": peak " << m.UsePeak << " of " << size;
  }
}

}  // namespace

TEST(ResourceBounds, CArchiveSharedBytesAreHeldOnce) {
  // The attacks of entries over one place, scaled down: PYZ entries that
  // all name one small archive (with and without -mpyz), symbolic links
  // that all name one 4 KiB target, and one name of 4 MB. All but the
  // first of each are damaged, and nothing is held per entry beyond its
  // record.
  const Bytes pyz = BuildPyz({{"m", 0, PatternBytes(20, 1)}});
  std::vector<TEntryLayout> archives = {{"PYZ-00.pyz", pyz, 'z'}};
  std::vector<TEntryLayout> links = {{"first", Bytes(4096, 'a'), 'n'}};
  for (int i = 1; i < 20000; ++i) {
    TEntryLayout z("z" + std::to_string(i), Bytes(), 'z');
    z.Position = 0;
    z.PackSize = z.Size = static_cast<int64_t>(pyz.size());
    archives.push_back(z);
    TEntryLayout n("n" + std::to_string(i), Bytes(), 'n');
    n.Position = 0;
    n.PackSize = n.Size = 4096;
    links.push_back(n);
  }
  const Bytes manyArchives = BuildPackage(TPackageLayout(archives));
  const Bytes manyLinks = BuildPackage(TPackageLayout(links));
  const Bytes longName =
      BuildPackage(TPackageLayout({{std::string(4 << 20, 'n'), PatternBytes(10)}}));
  struct Case {
    const char* What;
    const Bytes& File;
    bool ListModules;
    UInt32 Items;
    UInt32 Damaged;
  };
  const Case cases[] = {
      {"PYZ entries over one archive", manyArchives, false, 20000, 19999},
      {"PYZ entries over one archive, -mpyz", manyArchives, true, 20001, 19999},
      {"links over one target", manyLinks, false, 20000, 19999},
      {"a name of 4 MB", longName, false, 1, 0},
      {"a name of 4 MB, -mpyz", longName, true, 1, 0},
  };
  for (const Case& c : cases) {
    const TMeteredSession m = MeteredSession(c.File, c.ListModules);
    ASSERT_EQ(S_OK, m.Report.OpenResult) << c.What;
    EXPECT_EQ(c.Items, m.Report.Items) << c.What;
    EXPECT_EQ(c.Damaged, static_cast<UInt32>(std::count(m.Report.TestResults.begin(),
                                                        m.Report.TestResults.end(), kDataError)))
        << c.What;
    ExpectFollowsTheFile(m, c.File.size(), c.What);
  }
}

TEST(ResourceBounds, CArchiveCookieFieldsAt4GiB) {
  struct Case {
    const char* what;
    std::function<void(TPackageLayout&)> change;
  };
  const Case cases[] = {
      {"package length", [](TPackageLayout& s) { s.PackageLength = 0xFFFFFFFF; }},
      {"TOC length", [](TPackageLayout& s) { s.TocLength = 0xFFFFFFFF; }},
  };
  for (const auto& c : cases) {
    TPackageLayout layout({{"a", PatternBytes(100)}});
    c.change(layout);
    TOpen o = OpenOnly(kCArchiveClassID, BuildPackage(layout));
    EXPECT_TRUE(o.Refused) << c.what;
    ExpectProportional(o, c.what);
  }
  // The TOC offset itself at 4 GiB: the cookie is patched after building.
  TPackageLayout layout({{"a", PatternBytes(100)}});
  Bytes data = BuildPackage(layout);
  const size_t cookie = data.size() - 88;
  for (int i = 0; i < 4; ++i) data[cookie + 12 + i] = 0xFF;
  TOpen o = OpenOnly(kCArchiveClassID, data);
  EXPECT_TRUE(o.Refused);
  ExpectProportional(o, "TOC offset 0xFFFFFFFF");
}

TEST(ResourceBounds, CArchiveEntriesAt4GiB) {
  // Positions and sizes near 4 GiB: listed as the TOC says; extraction and
  // item streams read what is there and report the rest.
  TEntryLayout distant("far", PatternBytes(100), 'x', true);
  distant.Position = 0xFFFFFFF0;
  TEntryLayout huge("huge", PatternBytes(100), 'b');
  huge.Size = 0xFFFFFFFF;
  huge.PackSize = 0xFFFFFFFF;
  TEntryLayout hugePacked("hugePacked", PatternBytes(100), 'x', true);
  hugePacked.PackSize = 0xFFFFFFFF;
  hugePacked.Size = 0xFFFFFFFF;
  TEntryLayout script("script", CodeBytes(100), 's', false);
  script.Size = 0xFFFFFFF8;  // the header's 16 bytes wrap the 32-bit size
  TEntryLayout farStored("farStored", PatternBytes(100), 'b');
  farStored.Position = 0xFFFFFFFF;
  TPackageLayout layout({distant, huge, hugePacked, script, farStored});
  const Bytes data = BuildPackage(layout);

  TOpen o = OpenOnly(kCArchiveClassID, data);
  ASSERT_EQ(S_OK, o.Result);
  EXPECT_EQ(5u, o.Items);
  ExpectProportional(o, "entries at 4 GiB");

  TSessionReport r = RunHostSession(kCArchiveClassID, data);
  EXPECT_TRUE(r.Ok()) << r.Describe();
  EXPECT_TRUE(r.WithinBudget()) << r.Describe();
  ASSERT_EQ(5u, r.TestResults.size()) << r.Describe();
  EXPECT_EQ(kDataError, r.TestResults[0]);      // nothing to inflate there
  EXPECT_EQ(kUnexpectedEnd, r.TestResults[1]);  // the stream ends long before
  EXPECT_NE(kOK, r.TestResults[2]);
  EXPECT_NE(kOK, r.TestResults[3]);
  EXPECT_EQ(kUnexpectedEnd, r.TestResults[4]);
  // Every pass read each entry at most up to the end of the input.
  EXPECT_LE(r.BytesRead, UInt64(r.Passes + 3) * 5 * data.size()) << r.Describe();
}

// --- PYZ

namespace {

// count entries that use back-references only (24 bytes each), after one
// entry that defines the name and integers they refer to.
Bytes ReferenceEntries(int32_t claim, uint32_t count) {
  TMarshalToc toc;
  toc.List(claim);                                        // slot 0
  toc.Tuple(2).Name("m").Tuple(3).Int(0).Int(12).Int(0);  // slots 1-4
  for (uint32_t i = 0; i < count; ++i) toc.Tuple(2).Ref(1).Tuple(3).Ref(2).Ref(3).Ref(4);
  return PyzWithToc(toc);
}

}  // namespace

TEST(ResourceBounds, PyzListCountOf0x7FFFFFFF) {
  TMarshalToc toc;
  toc.List(0x7FFFFFFF).Entry("a", 0, 12, 0).Entry("b", 0, 12, 0).Entry("c", 1, 12, 0);
  TOpen o = OpenOnly(kZlibArchiveClassID, PyzWithToc(toc));
  EXPECT_TRUE(o.Refused);
  EXPECT_EQ(0u, o.Items);
  ExpectProportional(o, "three entries under a count of 0x7FFFFFFF");

  TOpen many = OpenOnly(kZlibArchiveClassID, ReferenceEntries(0x7FFFFFFF, 40000));
  EXPECT_TRUE(many.Refused);
  ExpectProportional(many, "40000 entries under a count of 0x7FFFFFFF");

  TOpen exact = OpenOnly(kZlibArchiveClassID, ReferenceEntries(40001, 40000));
  EXPECT_EQ(S_OK, exact.Result);
  EXPECT_EQ(40001u, exact.Items);
  ExpectProportional(exact, "40001 entries");
}

TEST(ResourceBounds, PyzLongNamesAndReferences) {
  // The longest name the grammar has (255 bytes), many times over.
  TMarshalToc toc;
  toc.List(2000);
  for (int i = 0; i < 2000; ++i) toc.Entry(std::string(255, char('a' + i % 26)), 0, 12, 0);
  TOpen o = OpenOnly(kZlibArchiveClassID, PyzWithToc(toc));
  EXPECT_EQ(S_OK, o.Result);
  EXPECT_EQ(2000u, o.Items);
  ExpectProportional(o, "2000 names of 255 bytes");

  // Names of 64 KiB, in each form with a 32-bit length: listed, their paths
  // shortened as any other.
  for (uint8_t type : {0x61, 0xE1, 0x41, 0x75, 0xF5, 0x74, 0x73}) {
    TMarshalToc longName;
    longName.List(1).Tuple(2).LongName(std::string(65536, 'n'), type);
    longName.Tuple(3).Int(0).Int(12).Int(0);
    o = OpenOnly(kZlibArchiveClassID, PyzWithToc(longName));
    EXPECT_EQ(S_OK, o.Result) << int(type) << ": " << o.Refusal;
    EXPECT_EQ(1u, o.Items) << int(type);
    EXPECT_EQ(kMaxItemPath, o.LongestPath.size()) << int(type);
    ExpectProportional(o, "a 64 KiB name of type " + std::to_string(type));
  }

  // A reference to an object 2^31 away.
  TMarshalToc farRef;
  farRef.List(1).Tuple(2).Ref(0x7FFFFFFF);
  o = OpenOnly(kZlibArchiveClassID, PyzWithToc(farRef));
  EXPECT_TRUE(o.Refused);
}

TEST(ResourceBounds, PyzNameClaimingMoreThanTheFileHolds) {
  // A name whose 32-bit length claims 2 GiB, followed by 200000 bytes: read
  // to the end of the file and refused there, having held memory for the
  // bytes there were (a name buffer grown by doubling, and the read
  // buffer), not for the claim.
  for (uint8_t type : {0x61, 0x75, 0x74, 0x73, 0xE1}) {
    TMarshalToc claim;
    claim.List(1).Tuple(2).Byte(type);
    PutLE32(claim.B, 0x7FFFFFF0);
    claim.B.insert(claim.B.end(), 200000, 'n');
    TOpen o = OpenOnly(kZlibArchiveClassID, PyzWithToc(claim));
    EXPECT_TRUE(o.Refused) << int(type);
    EXPECT_EQ("TOC: the file ends " + std::to_string(claim.B.size()) + " bytes into the TOC",
              o.Refusal)
        << int(type);
    EXPECT_LE(o.BytesRead, o.Size + 65536) << int(type) << ": " << Describe(o);
    if (TAllocationMeter::Works()) {
      EXPECT_LE(o.Peak, 3 * o.Size + 2 * Tqor7zArchive::kBufferSize)
          << int(type) << ": " << Describe(o);
    }
  }
}

TEST(ResourceBounds, PyzOffsetsAt4GiB) {
  Bytes data = BuildPyz({{"a", 0, PatternBytes(100)}});
  for (int i = 0; i < 4; ++i) data[8 + i] = 0xFF;
  TOpen o = OpenOnly(kZlibArchiveClassID, data);
  EXPECT_TRUE(o.Refused);
  ExpectProportional(o, "TOC offset 0xFFFFFFFF");

  TMarshalToc toc;
  toc.List(3)
      .Entry("far", 0, 0xFFFFFFF0, 100)
      .Entry("huge", 0, 12, 0xFFFFFFFF)
      .Entry("both", 1, 0xFFFFFFFF, 0xFFFFFFFF);
  const Bytes distant = BuildPyz({{"a", 0, PatternBytes(100)}}, kPyzMagic311, &toc);
  o = OpenOnly(kZlibArchiveClassID, distant);
  EXPECT_EQ(S_OK, o.Result);
  EXPECT_EQ(3u, o.Items);
  TSessionReport r = RunHostSession(kZlibArchiveClassID, distant);
  EXPECT_TRUE(r.Ok()) << r.Describe();
  EXPECT_TRUE(r.WithinBudget()) << r.Describe();
  // "huge" starts at a real stream; its packed size is only a claim, and
  // claims the others' places too: they overlap it, and are damaged.
  EXPECT_EQ((std::vector<Int32>{kDataError, kOK, kDataError}), r.TestResults) << r.Describe();
}

// --- executable headers

namespace {

void Put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(Bytes& b, size_t at, UInt64 v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A 64-bit little-endian ELF header and one section header (section 0) at
// 64, with a package after them that a cookie search at the end would miss
// (one byte follows it).
Bytes ElfWith(const std::function<void(Bytes&)>& change) {
  Bytes b(64 + 64, 0);
  const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
  std::memcpy(b.data(), ident, sizeof(ident));
  Put64(b, 0x28, 64);  // e_shoff
  Put16(b, 0x3A, 64);  // e_shentsize
  Put16(b, 0x3C, 1);   // e_shnum
  Put16(b, 0x3E, 0);   // e_shstrndx
  change(b);
  TPackageLayout layout({{"a", PatternBytes(10)}});
  Bytes package = BuildPackage(layout);
  b.insert(b.end(), package.begin(), package.end());
  b.push_back(0);
  return b;
}

}  // namespace

TEST(ResourceBounds, ExecutableHeadersClaimingHugeTables) {
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
    // Refused; or opened where the headers still give the image's end, after
    // which the package is found by the search back from the end.
    HRESULT result = S_FALSE;
  };
  const Case elf[] = {
      {"section table at 2^63", [](Bytes& b) { Put64(b, 0x28, 0x8000000000000000ull); }},
      {"65535 sections", [](Bytes& b) { Put16(b, 0x3C, 0xFFFF); }},
      {"section count in section 0: 2^63",
       [](Bytes& b) {
         Put16(b, 0x3C, 0);
         Put64(b, 64 + 32, 0x8000000000000000ull);
       }},
      {"names section index 0xFFFF, link 2^32-1",
       [](Bytes& b) {
         Put16(b, 0x3E, 0xFFFF);
         Put32(b, 64 + 40, 0xFFFFFFFF);
       },
       S_OK},
      {"section headers of 64 KiB", [](Bytes& b) { Put16(b, 0x3A, 0xFFFF); }},
      {"65535 program headers of 56 bytes",
       [](Bytes& b) {
         Put64(b, 0x20, 64);      // e_phoff
         Put16(b, 0x36, 56);      // e_phentsize
         Put16(b, 0x38, 0xFFFE);  // e_phnum
       }},
      {"program header count in section 0: 2^32-1",
       [](Bytes& b) {
         Put64(b, 0x20, 64);
         Put16(b, 0x36, 56);
         Put16(b, 0x38, 0xFFFF);  // PN_XNUM: the count is section 0's sh_info
         Put32(b, 64 + 44, 0xFFFFFFFF);
       }},
      {"program header table at 2^63",
       [](Bytes& b) {
         Put64(b, 0x20, 0x8000000000000000ull);
         Put16(b, 0x36, 56);
         Put16(b, 0x38, 2);
       }},
  };
  for (const auto& c : elf) {
    TOpen o = OpenOnly(kCArchiveClassID, ElfWith(c.change));
    EXPECT_EQ(c.result, o.Result) << c.what;
    ExpectProportional(o, c.what);
  }

  // Mach-O: 2^32-1 load commands in 2^32-1 bytes.
  Bytes macho(4096, 0);
  Put32(macho, 0, 0xFEEDFACF);
  Put32(macho, 16, 0xFFFFFFFF);
  Put32(macho, 20, 0xFFFFFFFF);
  TOpen o = OpenOnly(kCArchiveClassID, macho);
  EXPECT_TRUE(o.Refused);
  ExpectProportional(o, "Mach-O with 2^32-1 commands");
  Put32(macho, 20, 4000);  // the commands fit; each says it is 2^32-1 bytes
  for (size_t at = 32; at + 8 <= 4032; at += 8) Put32(macho, at + 4, 0xFFFFFFFF);
  o = OpenOnly(kCArchiveClassID, macho);
  EXPECT_TRUE(o.Refused);
  ExpectProportional(o, "Mach-O commands of 4 GiB");

  // PE: the certificate table at 4 GiB.
  Bytes pe(1024, 0);
  pe[0] = 'M';
  pe[1] = 'Z';
  Put32(pe, 0x3C, 64);
  pe[64] = 'P';
  pe[65] = 'E';
  Put16(pe, 64 + 4 + 16, 240);           // size of the optional header
  Put16(pe, 64 + 24, 0x20B);             // PE32+
  Put32(pe, 64 + 24 + 108, 0xFFFFFFFF);  // directory count
  Put32(pe, 64 + 24 + 112 + 32, 0xFFFFFFF0);
  Put32(pe, 64 + 24 + 112 + 36, 0xFFFFFFFF);
  o = OpenOnly(kCArchiveClassID, pe);
  EXPECT_TRUE(o.Refused);
  ExpectProportional(o, "PE certificate table at 4 GiB");
}
