// PYZ archives made to cost work or memory, or to switch decryption off:
// names of dots and references to them, TOCs whose every object is flagged,
// modules over one another's bytes or inflating without end, encrypted
// archives with plain or damaged modules among them, packages with several
// key modules.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "formats/carchive/qorCArchive.h"
#include "formats/pyz/qorPyz.h"
#include "library/qor7zExports.h"
#include "tests/fakehost/HostSession.h"
#include "tests/support/EncryptedPyzBuilder.h"
#include "tests/support/PackageBuilder.h"
#include "tests/support/PyiKeyModules.h"
#include "tests/support/TestBytes.h"

using namespace fakehost;

namespace {

const GUID kPyzID = Tqor7zZlibArchiveArchive::GetFormatClassID();

// A handler opened through THarness, with two archive properties read as
// these tests compare them.
struct TOpened : THarness {
  explicit TOpened(const GUID& classID) : THarness(classID) {}
  std::wstring ArchiveText(PROPID id) { return ArchiveProperty(id).Text; }
  bool ArchiveFlag(PROPID id) {
    const TValue v = ArchiveProperty(id);
    return v.Type == VT_BOOL && v.Bool != VARIANT_FALSE;
  }
};

// Opens with the given format, after setting the named switches on.
TOpened OpenWith(const GUID& classID, const Bytes& file, std::vector<const wchar_t*> on = {}) {
  TOpened a(classID);
  if (!on.empty()) {
    TqorComPtr<ISetProperties> props;
    EXPECT_EQ(S_OK, a.Archive->QueryInterface(kIID_ISetProperties,
                                              reinterpret_cast<void**>(props.Receive())));
    std::vector<PROPVARIANT> values(on.size());
    for (auto& v : values) v.vt = VT_EMPTY;
    EXPECT_EQ(S_OK, props->SetProperties(on.data(), values.data(), UInt32(on.size())));
  }
  a.Open(file);
  return a;
}

struct TRun {
  TqorComPtr<TFakeExtractCallback> Callback = Make<TFakeExtractCallback>();
  HRESULT Result = E_FAIL;
  std::vector<Int32> Results() const { return Callback->Results(); }
  const Bytes& Data(UInt32 index) {
    static const Bytes none;
    auto it = Callback->Streams.find(index);
    return it == Callback->Streams.end() ? none : it->second->Data;
  }
  int PasswordAsks() const {
    int n = 0;
    for (const TCall& c : Callback->Calls) n += c.Method == "CryptoGetTextPassword";
    return n;
  }
};

// Extracts everything; the host offers the password when one is given.
TRun ExtractAll(TOpened& a, bool test, const std::wstring* password) {
  TRun r;
  r.Callback->OfferPassword = password != nullptr;
  if (password) r.Callback->Password = *password;
  r.Result = a.Archive->Extract(nullptr, 0xFFFFFFFF, test, r.Callback.Get());
  return r;
}

// The header of PyInstaller 3 to 5 (17 bytes, the flag at 12), the modules'
// bytes, the TOC.
Bytes AssembleLongHeader(const std::vector<TStoredModule>& modules, uint8_t flag) {
  Bytes b = {'P', 'Y', 'Z', 0};
  b.insert(b.end(), kPyzMagic311, kPyzMagic311 + 4);
  b.insert(b.end(), {0, 0, 0, 0, flag, 0, 0, 0, 0});
  TMarshalToc toc;
  toc.List(static_cast<int32_t>(modules.size()));
  for (const auto& m : modules) {
    const uint32_t position = static_cast<uint32_t>(b.size());
    b.insert(b.end(), m.Stored.begin(), m.Stored.end());
    toc.Entry(m.Name, static_cast<uint32_t>(m.TypeCode),
              m.ListedPosition >= 0 ? static_cast<uint32_t>(m.ListedPosition) : position,
              m.ListedSize >= 0 ? static_cast<uint32_t>(m.ListedSize)
                                : static_cast<uint32_t>(m.Stored.size()));
  }
  const uint32_t tocOffset = static_cast<uint32_t>(b.size());
  for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<uint8_t>(tocOffset >> (24 - 8 * i));
  b.insert(b.end(), toc.B.begin(), toc.B.end());
  return b;
}

// The path the host would see for a name, made the plain way: every ".."
// replaced, then every "." a folder, the suffix, then shortened.
std::wstring NaivePath(const std::string& name, Int32 typeCode, UInt32 index) {
  std::wstring text = DecodeText(CP_UTF8, name.data(), name.size());
  for (size_t at = text.find(L".."); at != std::wstring::npos; at = text.find(L".."))
    text.replace(at, 2, L"_");
  for (auto& c : text)
    if (c == L'.') c = kItemPathSeparator;
  ToHostSeparators(text);
  if (typeCode == 1 || typeCode == 2) text += std::wstring(1, kItemPathSeparator) + L"__init__";
  if (typeCode != kPyzNamespacePackage) text += L".pyc";
  ShortenItemPath(text, index);
  return text;
}

const std::string kKeyText = "0000000000032393";

// A module's code behind the .pyc header of Python 3.11 (16 bytes).
Bytes WithHeader(const uint8_t magic[4], size_t length, const Bytes& body) {
  Bytes b(magic, magic + 4);
  b.resize(length, 0);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

}  // namespace

// --- names and references

TEST(PyzHostile, LongNamesGiveThePathsOfTheWholeName) {
  // Names around the length that is decoded, of dots, letters and
  // characters of 2 to 4 bytes: the path is the one the whole name gives.
  const std::vector<std::string> pieces = {
      ".", "..", "a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF"};
  uint32_t seed = 7;
  for (size_t length : {kPyzPathBytes - 3, kPyzPathBytes, kPyzPathBytes + 2, 3 * kPyzPathBytes}) {
    for (int round = 0; round < 6; ++round) {
      std::string name;
      while (name.size() < length) {
        seed = seed * 1103515245u + 12345u;
        // Long runs of one piece, so that dots pair and cut alike.
        const std::string& piece = pieces[(seed >> 16) % (round < 3 ? 3 : pieces.size())];
        for (unsigned k = 0; k < 1 + (seed >> 8) % 5; ++k) name += piece;
      }
      for (Int32 type : {0, 1, 3}) {
        const std::wstring want = NaivePath(name, type, 9);
        std::wstring got = PyzItemPath(name.data(), name.size(), type, 0);
        ShortenItemPath(got, 9);
        ASSERT_EQ(want, got) << length << " " << round << " " << type;
      }
    }
  }
}

TEST(PyzHostile, NamesOfDotsAndTheirReferencesListAsAnyOther) {
  // One name of 800 000 dots, and a name of 200 000 dots that 200 entries
  // refer back to: every path is the shortened one. (What they cost, time
  // and memory against the file's size, is figure 8 of the benchmark.)
  for (const size_t dots : {size_t(200000), size_t(800000)}) {
    for (const UInt32 references : {0u, 200u}) {
      TMarshalToc toc;
      toc.List(static_cast<int32_t>(1 + references));
      toc.Tuple(2).LongName(std::string(dots, '.'), 0xE1);  // flagged: slot 1
      toc.Tuple(3).Int(0, false).Int(12, false).Int(0, false);
      for (UInt32 i = 0; i < references; ++i)
        toc.Tuple(2).Ref(1).Tuple(3).Int(0, false).Int(12, false).Int(0, false);
      TOpened a = OpenWith(kPyzID, PyzWithToc(toc));
      ASSERT_EQ(S_OK, a.OpenResult);
      ASSERT_EQ(1 + references, a.Count());
      for (UInt32 i = 0; i < a.Count(); ++i) {
        const std::wstring path = a.Path(i);
        ASSERT_EQ(kMaxItemPath, path.size());
        EXPECT_EQ(std::wstring(kMaxItemPath - 2 - std::to_wstring(i).size(), L'_'),
                  path.substr(0, kMaxItemPath - 2 - std::to_wstring(i).size()));
        EXPECT_EQ(L"~" + std::to_wstring(i) + L"~",
                  path.substr(kMaxItemPath - 2 - std::to_wstring(i).size()));
      }
    }
  }
}

TEST(PyzHostile, EveryObjectFlagged) {
  // Every object of the TOC carries the reference flag, in the smallest
  // entries there are (9 bytes: no name, booleans) and in usual ones: the
  // entries list, and references to each kind resolve.
  TMarshalToc toc;
  const UInt32 entries = 3000;
  toc.List(static_cast<int32_t>(entries));  // slot 0
  for (UInt32 i = 0; i < entries; ++i) {
    if (i % 2 == 0) {
      toc.Tuple(2, true).Name("", 0xFA).Tuple(3, true).Bool(false).Bool(false).Bool(false);
    } else {
      toc.Tuple(2, true).Name("m" + std::to_string(i), 0xFA).Tuple(3, true);
      toc.Int(0, true).Int(12, true).Int(0, true);
    }
  }
  TOpened a = OpenWith(kPyzID, PyzWithToc(toc));
  ASSERT_EQ(S_OK, a.OpenResult);
  ASSERT_EQ(entries, a.Count());
  EXPECT_EQ(L"m1.pyc", a.Path(1));
  // References to a flagged name and to flagged integers.
  TMarshalToc good;
  good.List(2);
  good.Tuple(2, true).Name("first", 0xFA).Tuple(3, true).Int(1, true).Int(12, true).Int(0, true);
  good.Tuple(2, true).Ref(2).Tuple(3, true).Ref(4).Ref(5).Ref(6);
  TOpened c = OpenWith(kPyzID, PyzWithToc(good));
  ASSERT_EQ(S_OK, c.OpenResult);
  ASSERT_EQ(2u, c.Count());
  EXPECT_EQ(c.Path(0), c.Path(1));
}

// --- overlapping modules and output without end

TEST(PyzHostile, ModulesOverAnothersBytesAreDamaged) {
  const Bytes code = PatternBytes(3000, 5);
  const Bytes stream = ZlibCompress(code);
  // a, then b and c over a's bytes, d of its own, e empty at a's place, f
  // half over d.
  std::vector<TStoredModule> stored = {{"a", 0, stream}, {"d", 0, ZlibCompress(code)}};
  Bytes file = AssemblePyz(stored);
  std::vector<uint32_t> at;
  AssemblePyz(stored, kPyzMagic311, &at);
  TMarshalToc toc;
  const uint32_t size = static_cast<uint32_t>(stream.size());
  toc.List(6)
      .Entry("a", 0, at[0], size)
      .Entry("b", 0, at[0], size)
      .Entry("c", 0, at[0] + 1, 10)
      .Entry("d", 0, at[1], size)
      .Entry("e", 0, at[0], 0)
      .Entry("f", 0, at[1] + size / 2, size);
  const uint32_t tocOffset = at[1] + size;
  file.resize(tocOffset);
  file.insert(file.end(), toc.B.begin(), toc.B.end());
  for (int i = 0; i < 4; ++i) file[8 + i] = static_cast<uint8_t>(tocOffset >> (24 - 8 * i));
  TOpened a = OpenWith(kPyzID, file);
  ASSERT_EQ(S_OK, a.OpenResult);
  EXPECT_EQ(L"3 modules overlap the packed bytes of another: damaged, not extracted",
            a.ArchiveText(kpidWarning));
  TRun r = ExtractAll(a, false, nullptr);
  EXPECT_EQ(S_OK, r.Result);
  EXPECT_EQ((std::vector<Int32>{kOK, kDataError, kDataError, kOK, kOK, kDataError}), r.Results());
  EXPECT_EQ(WithHeader(kPyzMagic311, 16, code), r.Data(0));
  for (UInt32 i : {1u, 2u, 5u}) EXPECT_TRUE(r.Data(i).empty()) << i;

  // Two entries of the same bytes: the first in the TOC extracts.
  TMarshalToc back;
  back.List(2).Entry("first", 0, at[0], size).Entry("again", 0, at[0], size);
  Bytes file2(file.begin(), file.begin() + tocOffset);
  file2.insert(file2.end(), back.B.begin(), back.B.end());
  TOpened b = OpenWith(kPyzID, file2);
  ASSERT_EQ(S_OK, b.OpenResult);
  EXPECT_EQ(L"1 module overlaps the packed bytes of another: damaged, not extracted",
            b.ArchiveText(kpidWarning));
  EXPECT_EQ((std::vector<Int32>{kOK, kDataError}), ExtractAll(b, true, nullptr).Results());
}

TEST(PyzHostile, AModulesCodeStopsAtItsLimit) {
  // A stream that inflates to one byte more than the limit: a data error,
  // with no more than the limit written.
  const Bytes file =
      AssemblePyz({{"big", 0, ZlibCompress(Bytes(size_t(kPyzMaxModuleSize + 1), 0), 1)},
                   {"next", 0, ZlibCompress(PatternBytes(100, 1))}});
  TOpened a = OpenWith(kPyzID, file);
  ASSERT_EQ(S_OK, a.OpenResult);
  TRun r = ExtractAll(a, false, nullptr);
  EXPECT_EQ(S_OK, r.Result);
  EXPECT_EQ((std::vector<Int32>{kDataError, kOK}), r.Results());
  EXPECT_EQ(16 + kPyzMaxModuleSize, r.Data(0).size());
}

// --- encryption judged per module

TEST(PyzHostile, EncryptionIsJudgedPerModule) {
  const TqorPyiCipherKey key = PyiCipherKey(kKeyText);
  const std::wstring password(kKeyText.begin(), kKeyText.end());
  const std::wstring wrong = L"wrong";
  const Bytes code = PatternBytes(2000, 3);
  auto sealed = [&](uint32_t seed) { return EncryptedModule(TPyzCipher::Ctr, key, code, seed); };
  const Bytes plain = ZlibCompress(code);
  Bytes damagedPlain = plain;
  damagedPlain[0] = 0x00;  // no longer a zlib header
  Bytes damagedSealed = sealed(9);
  damagedSealed[kPyzIvSize] ^= 0x40;
  struct TCase {
    const char* Name;
    std::vector<TStoredModule> Modules;
    uint8_t Flag;  // the header's flag byte; 0xFF: a 12-byte header
    bool Said;     // the "encrypted" switch
    const std::wstring* Password;
    std::vector<Int32> Results;
    bool Encrypted;  // the archive's Encrypted property
  };
  const std::vector<TCase> cases = {
      {"a plain decoy first, the flag set",
       {{"decoy", 0, plain}, {"a", 0, sealed(1)}, {"b", 0, sealed(2)}},
       1,
       false,
       &password,
       {kOK, kOK, kOK},
       true},
      {"a plain decoy first, no flag, said encrypted",
       {{"decoy", 0, plain}, {"a", 0, sealed(1)}, {"b", 0, sealed(2)}},
       0xFF,
       true,
       &password,
       {kOK, kOK, kOK},
       true},
      {"a plain decoy first, no flag: taken as plain",
       {{"decoy", 0, plain}, {"a", 0, sealed(1)}},
       0,
       false,
       &password,
       {kOK, kDataError},
       false},
      {"five damaged plain modules first, good plain ones after",
       {{"d1", 0, damagedPlain},
        {"d2", 0, damagedPlain},
        {"d3", 0, damagedPlain},
        {"d4", 0, damagedPlain},
        {"d5", 0, damagedPlain},
        {"g1", 0, plain},
        {"g2", 0, plain}},
       0xFF,
       false,
       nullptr,
       {kWrongPassword, kWrongPassword, kWrongPassword, kWrongPassword, kWrongPassword, kOK, kOK},
       true},
      {"five damaged plain modules first, the flag says plain",
       {{"d1", 0, damagedPlain},
        {"d2", 0, damagedPlain},
        {"d3", 0, damagedPlain},
        {"d4", 0, damagedPlain},
        {"d5", 0, damagedPlain},
        {"g1", 0, plain},
        {"g2", 0, plain}},
       0,
       false,
       &password,
       {kDataError, kDataError, kDataError, kDataError, kDataError, kOK, kOK},
       false},
      {"the first module damaged: the key stays in force",
       {{"bad", 0, damagedSealed}, {"a", 0, sealed(1)}, {"b", 0, sealed(2)}},
       1,
       false,
       &password,
       {kDataError, kOK, kOK},
       true},
      {"a 17-byte module first",
       {{"tiny", 0, Bytes(17, 0x33)}, {"a", 0, sealed(1)}, {"b", 0, sealed(2)}},
       1,
       false,
       &password,
       {kDataError, kOK, kOK},
       true},
      {"a key that opens nothing",
       {{"a", 0, sealed(1)}, {"b", 0, sealed(2)}},
       1,
       false,
       &wrong,
       {kWrongPassword, kWrongPassword},
       true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const Bytes file =
        c.Flag == 0xFF ? AssemblePyz(c.Modules) : AssembleLongHeader(c.Modules, c.Flag);
    std::vector<const wchar_t*> on;
    if (c.Said) on.push_back(L"encrypted");
    TOpened a = OpenWith(kPyzID, file, on);
    ASSERT_EQ(S_OK, a.OpenResult);
    EXPECT_EQ(c.Encrypted, a.ArchiveFlag(kpidEncrypted));
    for (bool test : {true, false}) {
      TRun r = ExtractAll(a, test, c.Password);
      EXPECT_EQ(S_OK, r.Result);
      EXPECT_EQ(c.Results, r.Results()) << test;
      // The password is asked for once, and only when a module needs it; a
      // password that opened a module is kept for the next call.
      const bool opened = c.Password != &wrong;
      EXPECT_EQ(c.Encrypted && c.Password && (test || !opened) ? 1 : 0, r.PasswordAsks());
      for (size_t i = 0; i < c.Results.size() && !test; ++i) {
        if (c.Results[i] == kOK) {
          EXPECT_EQ(WithHeader(kPyzMagic311, 16, code), r.Data(UInt32(i))) << i;
        }
      }
    }
  }
}

TEST(PyzHostile, PackageKeysAreTriedUntilOneOpens) {
  // Key modules: one that cannot be read, a decoy's key, the real one, in
  // that order or the real one first. The PYZ's modules open with the real
  // key whatever the order; the host is never asked.
  const TPyiKeyModuleFixture* real = nullptr;
  const TPyiKeyModuleFixture* decoy = nullptr;
  for (const TPyiKeyModuleFixture& f : kPyiKeyModules) {
    if (f.Version != 311) continue;
    if (std::string(f.Name) == "generated") real = &f;
    if (std::string(f.Name) == "short") decoy = &f;
  }
  ASSERT_TRUE(real && decoy);
  auto keyModule = [](const Bytes& code) {
    TEntryLayout e(kPyiCryptoKeyModule, code, 'm', true);
    return e;
  };
  const Bytes realKey = Hex(real->Key);
  const std::vector<TPyzModule> modules = {{"a", 0, PatternBytes(900, 1)},
                                           {"b", 0, PatternBytes(700, 2)}};
  TEntryLayout pyz(
      "PYZ-00.pyz",
      BuildEncryptedPyz(modules, TPyzCipher::Ctr, std::string(realKey.begin(), realKey.end())),
      'z');
  for (bool realFirst : {false, true}) {
    SCOPED_TRACE(realFirst);
    TPackageLayout layout;
    layout.PythonVersion = 311;
    const TEntryLayout unreadable = keyModule(Bytes{0xE3, 0x01});
    if (realFirst)
      layout.Entries = {keyModule(Hex(real->Code)), unreadable, keyModule(Hex(decoy->Code)), pyz};
    else
      layout.Entries = {unreadable, keyModule(Hex(decoy->Code)), keyModule(Hex(real->Code)), pyz};
    TOpened a = OpenWith(Tqor7zCArchiveArchive::GetFormatClassID(), BuildPackage(layout), {L"pyz"});
    ASSERT_EQ(S_OK, a.OpenResult);
    ASSERT_EQ(6u, a.Count());
    TRun r = ExtractAll(a, false, nullptr);
    EXPECT_EQ(S_OK, r.Result);
    EXPECT_EQ((std::vector<Int32>{kOK, kOK, kOK, kOK, kOK, kOK}), r.Results());
    EXPECT_EQ(WithHeader(kPyzMagic311, 16, modules[0].Data), r.Data(4));
    EXPECT_EQ(WithHeader(kPyzMagic311, 16, modules[1].Data), r.Data(5));
    EXPECT_EQ(0, r.PasswordAsks());
  }
}

// With -mpyz, the modules of a PYZ entry read straight from the package
// show where their bytes lie in the file (the package's offset, the PYZ
// entry's place, the module's place in it); the package's own entries of
// an encrypted build are not encrypted, and say so.
TEST(PackageModules, OffsetsInTheFileAndEncryptedOnlyWhereItIs) {
  const std::vector<TPyzModule> modules = {{"a", 0, PatternBytes(900, 1)},
                                           {"pkg.b", 0, PatternBytes(700, 2)}};
  const Bytes prefix = PatternBytes(1000, 9);
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted);
    TPackageLayout layout;
    layout.Prefix = prefix;
    layout.Entries = {{"readme.txt", PatternBytes(300, 3), 'x', true}};
    if (encrypted) {
      const TPyiKeyModuleFixture* real = nullptr;
      for (const TPyiKeyModuleFixture& f : kPyiKeyModules)
        if (f.Version == 311 && std::string(f.Name) == "generated") real = &f;
      ASSERT_TRUE(real);
      const Bytes key = Hex(real->Key);
      layout.Entries.push_back({kPyiCryptoKeyModule, Hex(real->Code), 'm', true});
      layout.Entries.push_back(
          {"PYZ-00.pyz",
           BuildEncryptedPyz(modules, TPyzCipher::Ctr, std::string(key.begin(), key.end())), 'z'});
    } else {
      layout.Entries.push_back({"PYZ-00.pyz", BuildPyz(modules), 'z'});
    }
    std::vector<uint32_t> entries;
    const Bytes file = BuildPackage(layout, &entries);
    const UInt32 own = static_cast<UInt32>(layout.Entries.size());
    const Bytes& pyz = layout.Entries.back().Data;
    TOpened a = OpenWith(Tqor7zCArchiveArchive::GetFormatClassID(), file, {L"pyz"});
    ASSERT_EQ(S_OK, a.OpenResult);
    ASSERT_EQ(own + 2, a.Count());
    // The PYZ archive by itself says where its modules lie in it.
    TOpened alone = OpenWith(kPyzID, pyz);
    ASSERT_EQ(S_OK, alone.OpenResult);
    for (UInt32 m = 0; m < 2; ++m) {
      TPropVariant inPyz, inFile, packed;
      ASSERT_EQ(S_OK, alone.Archive->GetProperty(m, kpidOffset, &inPyz));
      ASSERT_EQ(VT_UI8, inPyz->vt);
      ASSERT_EQ(S_OK, a.Archive->GetProperty(own + m, kpidOffset, &inFile));
      ASSERT_EQ(S_OK, a.Archive->GetProperty(own + m, kpidPackSize, &packed));
      ASSERT_EQ(VT_UI8, inFile->vt) << m;
      const UInt64 at = inFile->uhVal.QuadPart, size = packed->uhVal.QuadPart;
      EXPECT_EQ(prefix.size() + entries.back() + inPyz->uhVal.QuadPart, at) << m;
      ASSERT_LE(at + size, file.size());
      const Bytes there(file.begin() + at, file.begin() + at + size);
      if (!encrypted) {
        EXPECT_EQ(ZlibCompress(modules[m].Data), there) << m;
      } else {
        const Bytes stored(pyz.begin() + inPyz->uhVal.QuadPart,
                           pyz.begin() + inPyz->uhVal.QuadPart + size);
        EXPECT_EQ(stored, there) << m;
      }
    }
    // Encrypted is announced for an encrypted PYZ's modules only; then the
    // package's own entries answer "-", never nothing.
    UInt32 props = 0;
    ASSERT_EQ(S_OK, a.Archive->GetNumberOfProperties(&props));
    bool announced = false;
    for (UInt32 k = 0; k < props; ++k) {
      BSTR name = nullptr;
      PROPID id = 0;
      VARTYPE type = 0;
      ASSERT_EQ(S_OK, a.Archive->GetPropertyInfo(k, &name, &id, &type));
      if (name) SysFreeString(name);
      announced = announced || id == kpidEncrypted;
    }
    EXPECT_EQ(encrypted, announced);
    for (UInt32 i = 0; i < own + 2; ++i) {
      TPropVariant v;
      ASSERT_EQ(S_OK, a.Archive->GetProperty(i, kpidEncrypted, &v));
      if (!encrypted) {
        EXPECT_EQ(VT_EMPTY, v->vt) << i;
        continue;
      }
      ASSERT_EQ(VT_BOOL, v->vt) << i;
      EXPECT_EQ(i >= own, v->boolVal != VARIANT_FALSE) << i;
    }
  }
}
