// The PYZ archives inside a package as a component of their own: the
// listing of their modules, their extraction, the package's keys handed to
// an encrypted PYZ, and PYZ entries that cannot be listed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/carchive/qorNestedPyz.h"
#include "tests/fakehost/FakeHost.h"
#include "tests/support/EncryptedPyzBuilder.h"
#include "tests/support/TestBytes.h"

using namespace fakehost;

namespace {

// Several PYZ archives laid in one file with bytes between them, as in a
// package; each source names where its bytes lie.
struct TLaidOut {
  TqorComPtr<TFakeInStream> Stream;
  std::vector<TqorNestedPyzArchives::TSource> Sources;
  // What the open said.
  std::wstring Problems;
  std::vector<UInt32> Unlisted;
  void OpenInto(TqorNestedPyzArchives& n, UInt32 firstItem, bool withKey) {
    n.Open(Stream.Get(), Sources, firstItem, withKey, &Problems, &Unlisted);
  }
};

TLaidOut LayOut(const std::vector<std::pair<std::wstring, Bytes>>& archives) {
  TLaidOut l;
  Bytes file(33, 0xEE);
  UInt32 entry = 0;
  for (const auto& a : archives) {
    l.Sources.push_back({entry++, a.first, file.size(), a.second.size(), false, true});
    file.insert(file.end(), a.second.begin(), a.second.end());
    file.insert(file.end(), 17, 0xEE);
  }
  l.Stream = Make<TFakeInStream>(file);
  return l;
}

std::wstring Path(const TqorNestedPyzArchives& n, UInt32 index) {
  TPropVariant v;
  n.GetProperty(index, kpidPath, &v);
  return v.Text();
}

const std::wstring kSep(1, kItemPathSeparator);

// A module as the PYZ handler writes it: the 16-byte header of its Python,
// then its code.
void ExpectModule(const Bytes& code, const Bytes& written) {
  ASSERT_EQ(16 + code.size(), written.size());
  EXPECT_TRUE(std::equal(kPyzMagic311, kPyzMagic311 + 4, written.begin()));
  EXPECT_EQ(code, Bytes(written.begin() + 16, written.end()));
}

}  // namespace

// Modules follow from the first item on, archive after archive, under their
// entry's folder; what cannot be listed is said, entry by entry, and the
// entries whose bytes are no PYZ archive are given back.
TEST(NestedPyz, ListsTheModulesOfEachSourceAndSaysWhatItCannot) {
  const Bytes first = BuildPyz({{"a", 0, PatternBytes(50, 1)}, {"pkg.b", 0, PatternBytes(60, 2)}});
  const Bytes second = BuildPyz({{"c", 0, PatternBytes(70, 3)}});
  Bytes broken = first;
  broken.resize(14);  // the header, a TOC offset past the end
  TLaidOut l = LayOut({{L"PYZ-00.pyz", first},
                       {L"zipped.pyz", first},
                       {L"cut.pyz", first},
                       {L"PYZ-01.pyz", broken},
                       {L"PYZ-02.pyz", second}});
  l.Sources[1].Compressed = true;
  l.Sources[2].Whole = false;
  TqorNestedPyzArchives n;
  l.OpenInto(n, 10, false);

  EXPECT_EQ(3u, n.ItemCount());
  EXPECT_FALSE(n.AnyEncrypted());
  EXPECT_EQ(std::vector<UInt32>{3}, l.Unlisted);
  EXPECT_EQ(0u, l.Problems.find(L"zipped.pyz: a compressed PYZ entry, its modules are not listed; "
                                L"cut.pyz: the entry is damaged, its modules are not listed; "
                                L"PYZ-01.pyz: not a PYZ archive ("));
  EXPECT_EQ(l.Problems.size() - 1, l.Problems.find(L')'));

  EXPECT_FALSE(n.Holds(9));
  EXPECT_TRUE(n.Holds(10));
  EXPECT_TRUE(n.Holds(12));
  EXPECT_FALSE(n.Holds(13));
  EXPECT_EQ(L"PYZ-00.pyz_extracted" + kSep + L"a.pyc", Path(n, 10));
  EXPECT_EQ(L"PYZ-00.pyz_extracted" + kSep + L"pkg" + kSep + L"b.pyc", Path(n, 11));
  EXPECT_EQ(L"PYZ-02.pyz_extracted" + kSep + L"c.pyc", Path(n, 12));
  EXPECT_EQ(L"", Path(n, 13));
  EXPECT_TRUE(n.ArchiveOfEntry(0));
  EXPECT_FALSE(n.ArchiveOfEntry(1));
  EXPECT_FALSE(n.ArchiveOfEntry(3));
  EXPECT_TRUE(n.ArchiveOfEntry(4));
  EXPECT_GT(n.PackSize(12), 0u);
  EXPECT_EQ(0u, n.PackSize(13));

  // Closed, nothing is listed.
  n.Close();
  EXPECT_EQ(0u, n.ItemCount());
  EXPECT_FALSE(n.Holds(10));
}

// Each module comes out as the PYZ handler writes it; an index past the
// modules is a data error that writes nothing.
TEST(NestedPyz, ExtractsModulesAsThePyzHandlerDoes) {
  const Bytes a = PatternBytes(50, 1), c = PatternBytes(70000, 3);
  TLaidOut l =
      LayOut({{L"PYZ-00.pyz", BuildPyz({{"a", 0, a}})}, {L"PYZ-01.pyz", BuildPyz({{"c", 0, c}})}});
  TqorNestedPyzArchives n;
  l.OpenInto(n, 0, false);
  ASSERT_EQ(2u, n.ItemCount());
  EXPECT_TRUE(l.Problems.empty());
  TqorComPtr<TFakeExtractCallback> host = Make<TFakeExtractCallback>();
  TqorNestedPyzArchives::TKeyState keys;
  const std::vector<std::string> none;
  for (UInt32 i = 0; i < 2; ++i) {
    TqorComPtr<TFakeOutStream> out = Make<TFakeOutStream>();
    EXPECT_EQ(kOK, n.Extract(i, none, keys, host.Get(), out.Get()));
    ExpectModule(i == 0 ? a : c, out->Data);
  }
  TqorComPtr<TFakeOutStream> out = Make<TFakeOutStream>();
  EXPECT_EQ(kDataError, n.Extract(2, none, keys, host.Get(), out.Get()));
  EXPECT_TRUE(out->Data.empty());
  // The host's callback is not called by a module's extraction.
  EXPECT_TRUE(host->Calls.empty());
}

// More PYZ archives than stay open at once: each is opened again when its
// modules are asked for, in any order, and lists and extracts as before.
TEST(NestedPyz, ManyArchivesOpenAgainWhenAskedFor) {
  std::vector<std::pair<std::wstring, Bytes>> archives;
  std::vector<Bytes> codes;
  for (int i = 0; i < 30; ++i) {
    codes.push_back(PatternBytes(40 + i, static_cast<uint32_t>(i)));
    archives.push_back({L"PYZ-" + std::to_wstring(i) + L".pyz",
                        BuildPyz({{"m" + std::to_string(i), 0, codes.back()}})});
  }
  TLaidOut l = LayOut(archives);
  TqorNestedPyzArchives n;
  l.OpenInto(n, 5, false);
  ASSERT_EQ(30u, n.ItemCount());
  TqorComPtr<TFakeExtractCallback> host = Make<TFakeExtractCallback>();
  TqorNestedPyzArchives::TKeyState keys;
  const std::vector<std::string> none;
  for (int round = 0; round < 2; ++round)
    for (int k = 0; k < 30; ++k) {
      // Forwards, then from both ends towards the middle.
      const int i = round == 0 ? k : (k % 2 ? 29 - k / 2 : k / 2);
      SCOPED_TRACE(i);
      const UInt32 index = static_cast<UInt32>(5 + i);
      EXPECT_EQ(L"PYZ-" + std::to_wstring(i) + L".pyz_extracted" + kSep + L"m" +
                    std::to_wstring(i) + L".pyc",
                Path(n, index));
      EXPECT_TRUE(n.ArchiveOfEntry(static_cast<UInt32>(i)));
      TqorComPtr<TFakeOutStream> out = Make<TFakeOutStream>();
      EXPECT_EQ(kOK, n.Extract(index, none, keys, host.Get(), out.Get()));
      ExpectModule(codes[i], out->Data);
    }
}

// An encrypted PYZ gets the package's keys in their order; a key that opens
// no module is left for the rest of the call; when none fits, the host's
// password (asked for once in the call, whatever the number of modules),
// and without one a wrong password.
TEST(NestedPyz, HandsThePackagesKeysToAnEncryptedPyz) {
  const Bytes a = PatternBytes(300, 1), b = PatternBytes(400, 2);
  const Bytes pyz = BuildEncryptedPyz({{"a", 0, a}, {"b", 0, b}}, TPyzCipher::Ctr, "right key");
  struct Case {
    const char* What;
    std::vector<std::string> Keys;
    bool HostPassword;
    Int32 Result;
    size_t KeyAfter;
    bool KeysFailed;
    int HostAsked;
  };
  const Case cases[] = {
      {"the first key fits", {"right key", "other"}, false, kOK, 0, false, 0},
      {"the second key fits", {"wrong key", "right key"}, false, kOK, 1, false, 0},
      {"no key fits, no password", {"wrong key"}, false, kWrongPassword, 1, true, 0},
      {"no key fits, the host's password", {"wrong key"}, true, kOK, 1, true, 1},
      {"no keys, the host's password", {}, true, kOK, 0, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TLaidOut l = LayOut({{L"PYZ-00.pyz", pyz}});
    TqorNestedPyzArchives n;
    l.OpenInto(n, 0, !c.Keys.empty());
    ASSERT_EQ(2u, n.ItemCount());
    EXPECT_TRUE(n.AnyEncrypted());
    TqorComPtr<TFakeExtractCallback> host = Make<TFakeExtractCallback>();
    host->OfferPassword = c.HostPassword;
    host->Password = L"right key";
    TqorNestedPyzArchives::TKeyState keys;
    for (UInt32 i = 0; i < 2; ++i) {
      TqorComPtr<TFakeOutStream> out = Make<TFakeOutStream>();
      EXPECT_EQ(c.Result, n.Extract(i, c.Keys, keys, host.Get(), out.Get()));
      if (c.Result == kOK) {
        ExpectModule(i == 0 ? a : b, out->Data);
      } else {
        EXPECT_TRUE(out->Data.empty());
      }
    }
    EXPECT_EQ(c.KeyAfter, keys.Key);
    EXPECT_EQ(c.KeysFailed, keys.PackageKeysFailed);
    EXPECT_EQ(c.HostAsked, host->Count("CryptoGetTextPassword"));
  }
}

// The open of one PYZ entry that the triage shares: a refusal's reason, a
// sound archive's modules.
TEST(NestedPyz, OneOpenGivesTheArchiveOrItsRefusal) {
  const Bytes pyz = BuildPyz({{"a", 0, PatternBytes(50, 1)}});
  TLaidOut l = LayOut({{L"x", pyz}});
  std::string refusal;
  TqorComPtr<IInArchive> archive =
      OpenNestedPyz(l.Stream.Get(), l.Sources[0].Start, l.Sources[0].Size, false, &refusal);
  ASSERT_TRUE(archive);
  EXPECT_TRUE(refusal.empty());
  UInt32 count = 0;
  EXPECT_EQ(S_OK, archive->GetNumberOfItems(&count));
  EXPECT_EQ(1u, count);
  archive->Close();
  // Bytes of another kind: the PYZ handler's reason.
  archive = OpenNestedPyz(l.Stream.Get(), 0, 20, false, &refusal);
  EXPECT_FALSE(archive);
  EXPECT_EQ("no PYZ magic: the file begins EE EE EE EE", refusal);
}
