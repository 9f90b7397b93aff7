// Encrypted builds: the PYZ handler tells an encrypted archive at open,
// takes the keys its input stream carries (a package's PYZ entry), else asks
// the host for the password once per open archive (a password that opened
// modules is kept until the archive is closed), makes the key by
// PyInstaller's rule and decrypts in counter or 8-bit feedback mode; a
// wrong or missing password is each module's "wrong password", a cancel
// ends the extraction. The package handler shows the key its key module
// holds.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "formats/pyz/qorPyz.h"
#include "library/qor7zExports.h"
#include "tests/fakehost/HostSession.h"
#include "tests/support/EncryptedPyzBuilder.h"
#include "tests/support/PyiKeyModules.h"
#include "tests/support/RealSamples.h"
#include "tests/support/TestBytes.h"

using namespace fakehost;

namespace {

const uint8_t kMagic27[4] = {0x03, 0xF3, 0x0D, 0x0A};
const uint8_t kMagic310[4] = {0x6F, 0x0D, 0x0D, 0x0A};

const char* CipherName(TPyzCipher c) { return c == TPyzCipher::Ctr ? "CTR" : "CFB8"; }
const TPyzCipher kCiphers[] = {TPyzCipher::Ctr, TPyzCipher::Cfb8};

Bytes WithHeader(const uint8_t magic[4], size_t length, const Bytes& body) {
  Bytes b(magic, magic + 4);
  b.resize(length, 0);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

uint32_t TocOffset(const Bytes& pyz) {
  return uint32_t(pyz[8]) << 24 | uint32_t(pyz[9]) << 16 | uint32_t(pyz[10]) << 8 | pyz[11];
}

// A handler opened through THarness, with the columns and the Encrypted
// property as these tests compare them.
struct TArchive : THarness {
  explicit TArchive(const GUID& classID) : THarness(classID) {}
  UInt32 Columns() {
    UInt32 n = 0;
    EXPECT_EQ(S_OK, Archive->GetNumberOfProperties(&n));
    return n;
  }
  // VT_EMPTY, or the VT_BOOL's value as "+" / "-".
  std::string Encrypted(UInt32 index) {
    const TValue v = Property(index, kpidEncrypted);
    if (v.Type == VT_EMPTY) return "";
    EXPECT_EQ(VT_BOOL, v.Type);
    return v.Bool ? "+" : "-";
  }
  std::wstring ArchiveText(PROPID id) { return ArchiveProperty(id).Text; }
};

TArchive Open(const GUID& classID, const Bytes& file) {
  TArchive a(classID);
  a.THarness::Open(file);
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
  UInt64 Completed() const {
    UInt64 completed = 0;
    for (const TCall& c : Callback->Calls)
      if (c.Method == "SetCompleted") completed = c.Arg;
    return completed;
  }
};

// An Extract call whose host offers the password (unless configure says
// otherwise).
TRun Extract(TArchive& a, bool test, const std::wstring& password,
             const std::function<void(TFakeExtractCallback&)>& configure = nullptr,
             const std::vector<UInt32>& indices = {}) {
  TRun r;
  r.Callback->OfferPassword = true;
  r.Callback->Password = password;
  if (configure) configure(*r.Callback.Get());
  r.Result = indices.empty() ? a.Archive->Extract(nullptr, 0xFFFFFFFF, test, r.Callback.Get())
                             : a.Archive->Extract(indices.data(), UInt32(indices.size()), test,
                                                  r.Callback.Get());
  return r;
}

// The modules most tests use: small ones, a package, one without data, and
// one whose stream is longer than the start that decides the key.
std::vector<TPyzModule> Modules() {
  return {{"alpha", 0, PatternBytes(300, 1)},
          {"pkg", 1, PatternBytes(80, 2)},
          {"ns", 3, {}},
          {"big", 0, CipherNoiseBytes(3 * kPyzKeyProbeBytes, 3)},
          {"pkg.tail", 0, PatternBytes(5000, 4)}};
}
const UInt32 kEmptyModule = 2;

}  // namespace

// --- detection at open

TEST(EncryptedPyzOpen, TellsEncryptedArchivesByTheirModulesStarts) {
  const TqorPyiCipherKey key = PyiCipherKey("0000000000032393");
  auto stored = [&](const std::string& name, const Bytes& data, uint32_t seed) {
    return TStoredModule{name, 0, EncryptedModule(TPyzCipher::Ctr, key, data, seed)};
  };
  auto plain = [](const std::string& name, const Bytes& data) {
    return TStoredModule{name, 0, ZlibCompress(data)};
  };
  auto noise = [](const std::string& name, size_t n, uint32_t seed) {
    return TStoredModule{name, 0, CipherNoiseBytes(n, seed)};
  };
  // An IV that a zlib stream could begin with: a stored block follows it.
  Bytes zlibLikeIv = {0x78, 0x01, 0x01, 0x00, 0x10, 0xFF, 0xEF};
  zlibLikeIv.resize(16, 0x41);
  TStoredModule disguised = stored("disguised", PatternBytes(100, 9), 9);
  std::copy(zlibLikeIv.begin(), zlibLikeIv.end(), disguised.Stored.begin());

  struct Case {
    const char* What;
    std::vector<TStoredModule> Modules;
    bool Encrypted;
  };
  std::vector<Case> cases = {
      {"plain", {plain("a", PatternBytes(100, 1)), plain("b", PatternBytes(50, 2))}, false},
      {"encrypted",
       {stored("a", PatternBytes(100, 1), 1), stored("b", PatternBytes(9, 2), 2)},
       true},
      {"encrypted after modules without data",
       {{"ns", 3, {}}, {"ns2", 3, {}}, stored("a", PatternBytes(100, 1), 1)},
       true},
      {"only modules without data", {{"ns", 3, {}}, {"ns2", 3, {}}}, false},
      {"no modules", {}, false},
      {"plain, its first four damaged",
       {noise("a", 60, 1), noise("b", 60, 2), noise("c", 60, 3), noise("d", 60, 4),
        plain("e", PatternBytes(100, 5))},
       false},
      {"one module the size of an IV",
       {stored("a", PatternBytes(100, 1), 1), noise("b", 16, 2)},
       false},
      {"one of 17 bytes", {noise("a", 17, 1)}, true},
      {"a module that begins as a zlib stream",
       {stored("a", PatternBytes(100, 1), 1), disguised},
       false},
      {"a sixth module is not looked at",
       {stored("a", PatternBytes(100, 1), 1), stored("b", PatternBytes(100, 2), 2),
        stored("c", PatternBytes(100, 3), 3), stored("d", PatternBytes(100, 4), 4),
        stored("e", PatternBytes(100, 5), 5), plain("f", PatternBytes(100, 6))},
       true},
  };
  {
    // A module whose bytes lie beyond the end of the file.
    TStoredModule beyond = stored("b", PatternBytes(100, 2), 2);
    beyond.ListedPosition = 1 << 20;
    // Bytes the file does not hold tell nothing.
    cases.push_back(
        {"a module beyond the end", {stored("a", PatternBytes(100, 1), 1), beyond}, true});
    TStoredModule plainBeyond = plain("b", PatternBytes(100, 2));
    plainBeyond.ListedPosition = 1 << 20;
    cases.push_back({"a plain module and one beyond the end",
                     {plain("a", PatternBytes(100, 1)), plainBeyond},
                     false});
    cases.push_back({"only a module beyond the end", {beyond}, false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TArchive a = Open(kZlibArchiveClassID, AssemblePyz(c.Modules));
    ASSERT_EQ(S_OK, a.OpenResult);
    ASSERT_EQ(c.Modules.size(), a.Count());
    // The Encrypted column is announced only for an encrypted archive.
    EXPECT_EQ(c.Encrypted ? 5u : 4u, a.Columns());
    for (UInt32 i = 0; i < a.Count(); ++i) {
      const bool hasData = !c.Modules[i].Stored.empty();
      EXPECT_EQ(!c.Encrypted ? "" : hasData ? "+" : "-", a.Encrypted(i)) << i;
      EXPECT_EQ(c.Encrypted && hasData ? L"AES ZLib" : L"ZLib", a.Text(i, kpidMethod)) << i;
    }
  }

  TArchive a = Open(kZlibArchiveClassID, AssemblePyz(cases[1].Modules));
  BSTR name = nullptr;
  PROPID id = 0;
  VARTYPE vt = 0;
  EXPECT_EQ(S_OK, a.Archive->GetPropertyInfo(4, &name, &id, &vt));
  EXPECT_EQ(nullptr, name);
  EXPECT_EQ(PROPID(kpidEncrypted), id);
  EXPECT_EQ(VT_BOOL, vt);
  // Closed, the archive is no longer encrypted.
  EXPECT_EQ(S_OK, a.Archive->Close());
  EXPECT_EQ(4u, a.Columns());
}

TEST(EncryptedPyzOpen, ReadsOnlyTheStartOfTheFirstModules) {
  std::vector<TPyzModule> modules;
  for (int i = 0; i < 12; ++i)
    modules.push_back({"m" + std::to_string(i), 0, CipherNoiseBytes(20000, uint32_t(i + 1))});
  const Bytes file = BuildEncryptedPyz(modules, TPyzCipher::Ctr, "key");
  const uint32_t tocOffset = TocOffset(file);
  TArchive a = Open(kZlibArchiveClassID, file);
  ASSERT_EQ(S_OK, a.OpenResult);
  ASSERT_EQ(5u, a.Columns());
  // The header, the TOC, and the first bytes of five modules.
  EXPECT_LE(a.Stream->BytesRead,
            kPyzHeaderSize + 88 /* the look for a package's cookie at the end */ +
                (file.size() - tocOffset) + kPyzDetectModules * kPyzDetectBytes);
}

// --- decryption

TEST(EncryptedPyzExtract, DecryptsBothModesWithPyInstallersKeyRule) {
  struct Case {
    const char* What;
    TPyzCipher Cipher;
    std::string Key;        // as the build had it (UTF-8)
    std::wstring Password;  // as the user types it
    const uint8_t* Magic;
    size_t HeaderLength;
    bool NullPassword;
  };
  const Case cases[] = {
      {"16 characters", TPyzCipher::Ctr, "0000000000032393", L"0000000000032393", kPyzMagic311, 16,
       false},
      {"short: filled with zeros", TPyzCipher::Ctr, "32393", L"32393", kPyzMagic311, 16, false},
      {"short, typed filled", TPyzCipher::Cfb8, "32393", L"0000000000032393", kPyzMagic311, 16,
       false},
      {"long: its first 16 characters", TPyzCipher::Cfb8, "ThisKeyIsLongerThan16",
       L"ThisKeyIsLongerThan16", kPyzMagic311, 16, false},
      {"long, typed cut", TPyzCipher::Ctr, "ThisKeyIsLongerThan16", L"ThisKeyIsLongerT",
       kPyzMagic311, 16, false},
      {"a sign stays in front", TPyzCipher::Ctr, "-42", L"-42", kMagic310, 16, false},
      {"beyond ASCII after the 16th character", TPyzCipher::Cfb8, "abcdefghijklmnop\xC3\xA9",
       L"abcdefghijklmnop\u00E9", kMagic310, 16, false},
      {"Python 2 counts bytes", TPyzCipher::Cfb8, "abcdefghijklmno\xC3\xA9",
       L"abcdefghijklmno\u00E9", kMagic27, 8, false},
      {"an empty password", TPyzCipher::Ctr, "", L"", kPyzMagic311, 16, true},
  };
  const std::vector<TPyzModule> modules = Modules();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.What) + ", " + CipherName(c.Cipher));
    const bool python2 = c.Magic == kMagic27;
    const Bytes file = BuildEncryptedPyz(modules, c.Cipher, c.Key, c.Magic, python2);
    TArchive a = Open(kZlibArchiveClassID, file);
    ASSERT_EQ(S_OK, a.OpenResult);
    for (bool test : {true, false}) {
      TRun r = Extract(a, test, c.Password,
                       [&](TFakeExtractCallback& cb) { cb.NullPassword = c.NullPassword; });
      ASSERT_EQ(S_OK, r.Result);
      EXPECT_EQ(std::vector<Int32>(modules.size(), kOK), r.Results());
      // Asked in the first call; the second uses the password that opened
      // modules.
      EXPECT_EQ(test ? 1 : 0, r.Callback->Count("CryptoGetTextPassword"));
      if (test) continue;
      for (UInt32 i = 0; i < modules.size(); ++i) {
        const Bytes& data = modules[i].Data;
        const Bytes expected = data.empty() ? Bytes() : WithHeader(c.Magic, c.HeaderLength, data);
        EXPECT_EQ(expected, r.Data(i)) << i;
      }
      // Progress ends at the packed bytes: all that lies before the TOC.
      EXPECT_EQ(TocOffset(file) - kPyzHeaderSize, r.Completed());
    }
    // The mode found is kept and shown.
    EXPECT_EQ(c.Cipher == TPyzCipher::Ctr ? L"AES-128-CTR ZLib" : L"AES-128-CFB8 ZLib",
              a.Text(0, kpidMethod));
    EXPECT_EQ(L"ZLib", a.Text(kEmptyModule, kpidMethod));
  }
}

TEST(EncryptedPyzExtract, AWrongPasswordWritesNothing) {
  const std::vector<TPyzModule> modules = Modules();
  struct Case {
    const char* What;
    std::wstring Password;
  };
  const Case cases[] = {
      {"another key", L"0000000000032394"},
      {"the key with a character more", L"032393x"},
      // Filled to 16 characters these are 20 bytes in UTF-8: no AES-128 key.
      {"no key to be made", L"\u043A\u043B\u044E\u0447"},
  };
  for (TPyzCipher cipher : kCiphers) {
    const Bytes file = BuildEncryptedPyz(modules, cipher, "32393");
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.What) + ", " + CipherName(cipher));
      TArchive a = Open(kZlibArchiveClassID, file);
      ASSERT_EQ(S_OK, a.OpenResult);
      for (bool test : {true, false}) {
        TRun r = Extract(a, test, c.Password);
        ASSERT_EQ(S_OK, r.Result);
        std::vector<Int32> expected(modules.size(), kWrongPassword);
        expected[kEmptyModule] = kOK;
        EXPECT_EQ(expected, r.Results());
        EXPECT_EQ(1, r.Callback->Count("CryptoGetTextPassword"));
        // Not even the header: nothing is written before the key fits.
        for (UInt32 i = 0; i < modules.size(); ++i) EXPECT_TRUE(r.Data(i).empty()) << i;
        // The modules' bytes still count as done.
        EXPECT_EQ(TocOffset(file) - kPyzHeaderSize, r.Completed());
      }
      EXPECT_EQ(L"AES ZLib", a.Text(0, kpidMethod));
      // The right password on the same archive afterwards.
      TRun right = Extract(a, false, L"32393");
      EXPECT_EQ(std::vector<Int32>(modules.size(), kOK), right.Results());
      EXPECT_EQ(WithHeader(kPyzMagic311, 16, modules[0].Data), right.Data(0));
    }
  }
}

TEST(EncryptedPyzExtract, WithoutAPasswordTheHostsAnswerDecides) {
  const std::vector<TPyzModule> modules = Modules();
  const Bytes file = BuildEncryptedPyz(modules, TPyzCipher::Ctr, "32393");
  std::vector<Int32> allWrong(modules.size(), kWrongPassword);
  allWrong[kEmptyModule] = kOK;
  struct Case {
    const char* What;
    bool Offer;
    HRESULT Answer;
    HRESULT Result;  // of Extract
    std::vector<Int32> Results;
  };
  const Case cases[] = {
      {"no password interface", false, S_OK, S_OK, allWrong},
      {"the prompt cancelled", true, E_ABORT, E_ABORT, {}},
      {"the host failing", true, E_OUTOFMEMORY, E_OUTOFMEMORY, {}},
      {"no password given", true, S_FALSE, S_OK, allWrong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TArchive a = Open(kZlibArchiveClassID, file);
    ASSERT_EQ(S_OK, a.OpenResult);
    TRun r = Extract(a, false, L"32393", [&](TFakeExtractCallback& cb) {
      cb.OfferPassword = c.Offer;
      cb.PasswordResult = c.Answer;
    });
    EXPECT_EQ(c.Result, r.Result);
    EXPECT_EQ(c.Results, r.Results());
    EXPECT_EQ(c.Offer ? 1 : 0, r.Callback->Count("CryptoGetTextPassword"));
    for (UInt32 i = 0; i < modules.size(); ++i) EXPECT_TRUE(r.Data(i).empty()) << i;
    if (c.Result != S_OK) {
      // Asked for at the first module, after its operation was announced,
      // and no result follows.
      ASSERT_GE(r.Callback->Calls.size(), 4u);
      EXPECT_EQ("PrepareOperation", r.Callback->Calls[2].Method);
      EXPECT_EQ("CryptoGetTextPassword", r.Callback->Calls.back().Method);
    }
  }
}

TEST(EncryptedPyzExtract, ThePasswordIsAskedForAtTheFirstEncryptedModuleOnly) {
  const std::vector<TPyzModule> modules = Modules();
  const Bytes file = BuildEncryptedPyz(modules, TPyzCipher::Cfb8, "32393");
  TArchive a = Open(kZlibArchiveClassID, file);
  ASSERT_EQ(S_OK, a.OpenResult);

  // A module without data needs none.
  TRun empty = Extract(a, true, L"32393", nullptr, {kEmptyModule, kEmptyModule});
  EXPECT_EQ((std::vector<Int32>{kOK, kOK}), empty.Results());
  EXPECT_EQ(0, empty.Callback->Count("CryptoGetTextPassword"));

  // Skipped modules need none either.
  TRun skipped = Extract(a, false, L"32393", [](TFakeExtractCallback& cb) {
    cb.StreamAnswer = TFakeExtractCallback::TStreamAnswer::False;
  });
  EXPECT_EQ(std::vector<Int32>(modules.size(), kOK), skipped.Results());
  EXPECT_EQ(0, skipped.Callback->Count("CryptoGetTextPassword"));

  // Once, between the announcement of the first encrypted module and its
  // result; a later Extract call of the open archive uses the password that
  // opened modules, and asks nothing (the file manager extracts each F5 in
  // a call of its own).
  auto methodsOf = [](const TRun& r) {
    std::vector<std::string> methods;
    for (const TCall& c : r.Callback->Calls)
      if (c.Method != "SetCompleted" && c.Method != "SetTotal") methods.push_back(c.Method);
    return methods;
  };
  const std::vector<std::string> asking = {
      "GetStream",          "PrepareOperation", "SetOperationResult",  // empty
      "GetStream",          "PrepareOperation", "CryptoGetTextPassword",
      "SetOperationResult",  // big
      "GetStream",          "PrepareOperation", "SetOperationResult",
      "GetStream",          "PrepareOperation", "SetOperationResult"};
  std::vector<std::string> silent = asking;
  silent.erase(silent.begin() + 5);
  for (int call = 0; call < 3; ++call) {
    TRun r =
        Extract(a, false, call == 0 ? L"32393" : L"not asked", nullptr, {kEmptyModule, 3, 0, 3});
    EXPECT_EQ((std::vector<Int32>{kOK, kOK, kOK, kOK}), r.Results()) << call;
    EXPECT_EQ(call == 0 ? asking : silent, methodsOf(r)) << call;
  }

  // Opened again, the archive asks again.
  EXPECT_EQ(S_OK, a.Archive->Close());
  ASSERT_EQ(S_OK, a.Archive->Open(a.Stream.Get(), nullptr, nullptr));
  TRun reopened = Extract(a, false, L"32393", nullptr, {kEmptyModule, 3, 0, 3});
  EXPECT_EQ(asking, methodsOf(reopened));
}

TEST(EncryptedPyzExtract, AWrongPasswordIsNotKeptAndAskedForAgain) {
  const Bytes file = BuildEncryptedPyz(Modules(), TPyzCipher::Ctr, "32393");
  TArchive a = Open(kZlibArchiveClassID, file);
  ASSERT_EQ(S_OK, a.OpenResult);
  // Each call with a wrong password: 7-Zip's "wrong password" for every
  // encrypted module, and the next call asks again.
  for (int call = 0; call < 2; ++call) {
    TRun wrong = Extract(a, true, L"32394", nullptr, {3, 0});
    EXPECT_EQ((std::vector<Int32>{kWrongPassword, kWrongPassword}), wrong.Results()) << call;
    EXPECT_EQ(1, wrong.Callback->Count("CryptoGetTextPassword")) << call;
  }
  // The right one is asked for, then kept.
  TRun right = Extract(a, true, L"32393", nullptr, {3, 0});
  EXPECT_EQ((std::vector<Int32>{kOK, kOK}), right.Results());
  EXPECT_EQ(1, right.Callback->Count("CryptoGetTextPassword"));
  TRun later = Extract(a, true, L"32394", nullptr, {0, 3});
  EXPECT_EQ((std::vector<Int32>{kOK, kOK}), later.Results());
  EXPECT_EQ(0, later.Callback->Count("CryptoGetTextPassword"));
  // A host without a password interface gets the kept one too.
  TRun plainHost =
      Extract(a, true, L"", [](TFakeExtractCallback& cb) { cb.OfferPassword = false; }, {0, 3});
  EXPECT_EQ((std::vector<Int32>{kOK, kOK}), plainHost.Results());
}

TEST(EncryptedPyzExtract, DamagedModulesKeepTheirOwnResults) {
  const std::string keyText = "32393";
  const TqorPyiCipherKey key = PyiCipherKey(keyText);
  for (TPyzCipher cipher : kCiphers) {
    SCOPED_TRACE(CipherName(cipher));
    // Compressible, so that damage to the stream shows as soon as it is
    // inflated.
    const Bytes big = PatternBytes(80000, 7);
    const Bytes small = PatternBytes(2000, 8);
    auto module = [&](const std::string& name, const Bytes& data, uint32_t seed) {
      return TStoredModule{name, 0, EncryptedModule(cipher, key, data, seed)};
    };
    // The damage lies in the modules after the first: the first five are
    // what open looks at.
    std::vector<TStoredModule> stored = {module("good", small, 1),  module("late", big, 2),
                                         module("early", small, 3), module("cut", small, 4),
                                         module("more", small, 5),  module("short", small, 6),
                                         module("gone", small, 7)};
    ASSERT_GT(stored[1].Stored.size(), kPyzIvSize + 2 * kPyzKeyProbeBytes + 2);
    // Damage past the start that decides the key: a data error, after the
    // module's first bytes.
    stored[1].Stored[kPyzIvSize + 2 * kPyzKeyProbeBytes] ^= 0x55;
    stored[1].Stored[kPyzIvSize + 2 * kPyzKeyProbeBytes + 1] ^= 0xAA;
    // Damage in its first bytes: the key opens the others, so the module is
    // damaged (not a wrong password, and the key stays in force).
    stored[2].Stored[kPyzIvSize] ^= 0x40;
    // Listed shorter than its stream: the input ends first.
    stored[3].ListedSize = kPyzIvSize + 40;
    // No room for an IV and data.
    stored[5].ListedSize = kPyzIvSize;
    // Beyond the end of the file.
    stored[6].ListedPosition = 1 << 20;
    const Bytes file = AssemblePyz(stored);
    const std::vector<Int32> expected = {kOK, kDataError, kDataError,    kUnexpectedEnd,
                                         kOK, kDataError, kUnexpectedEnd};
    TArchive a = Open(kZlibArchiveClassID, file);
    ASSERT_EQ(S_OK, a.OpenResult);
    ASSERT_EQ(5u, a.Columns());
    TRun r = Extract(a, false, L"32393");
    ASSERT_EQ(S_OK, r.Result);
    EXPECT_EQ(expected, r.Results());
    EXPECT_EQ(WithHeader(kPyzMagic311, 16, small), r.Data(0));
    // The damaged module got its header, the key having fit, and no more
    // than a start of what it holds.
    const Bytes whole = WithHeader(kPyzMagic311, 16, big);
    const Bytes& got = r.Data(1);
    ASSERT_GE(got.size(), 16u);
    ASSERT_LT(got.size(), whole.size());
    EXPECT_EQ(Bytes(whole.begin(), whole.begin() + static_cast<long>(got.size())), got);
    for (UInt32 i : {2u, 5u, 6u}) EXPECT_TRUE(r.Data(i).empty()) << i;

    // Each module's result is its own, in whatever order they come.
    const std::vector<UInt32> reversed = {6, 5, 4, 3, 2, 1, 0};
    TRun back = Extract(a, true, L"32393", nullptr, reversed);
    EXPECT_EQ(std::vector<Int32>(expected.rbegin(), expected.rend()), back.Results());
  }
}

TEST(EncryptedPyzExtract, FollowsTheHostsRules) {
  // Through the plug-in boundary as 7-Zip uses it: open, list, test,
  // extract, index lists, reopen; with the password and without.
  std::vector<TPyzModule> modules = Modules();
  for (TPyzCipher cipher : kCiphers) {
    SCOPED_TRACE(CipherName(cipher));
    const Bytes file = BuildEncryptedPyz(modules, cipher, "32393");
    TSessionOptions withKey;
    withKey.OfferPassword = true;
    withKey.Password = L"32393";
    TSessionReport r = RunHostSession(kZlibArchiveClassID, file, withKey);
    EXPECT_TRUE(r.Ok()) << r.Describe();
    EXPECT_TRUE(r.WithinBudget()) << r.Describe();
    EXPECT_EQ(std::vector<Int32>(modules.size(), kOK), r.TestResults);
    EXPECT_EQ(r.TestResults, r.ExtractResults);

    TSessionReport none = RunHostSession(kZlibArchiveClassID, file);
    EXPECT_TRUE(none.Ok()) << none.Describe();
    std::vector<Int32> wrong(modules.size(), kWrongPassword);
    wrong[kEmptyModule] = kOK;
    EXPECT_EQ(wrong, none.TestResults);
  }
}

// --- the key in the package

TEST(EncryptedPackage, ShowsTheKeyOfItsKeyModule) {
  // Key modules as each Python compiled them, with and without a .pyc
  // header, compressed and stored.
  int n = 0;
  for (const TPyiKeyModuleFixture& f : kPyiKeyModules) {
    SCOPED_TRACE(std::to_string(f.Version) + " " + f.Name);
    const Bytes code = Hex(f.Code);
    const Bytes magic = Hex(f.Magic);
    const bool header = n % 2 == 0;
    const bool compress = n % 3 != 0;
    ++n;
    TPackageLayout layout;
    // PyInstaller up to 4.5 wrote 3.8 as 38.
    const bool oldForm = n % 4 == 0 && f.Version % 100 < 10;
    layout.PythonVersion = oldForm ? f.Version / 100 * 10 + f.Version % 100 : f.Version;
    TEntryLayout keyModule;
    keyModule.Name = kPyiCryptoKeyModule;
    keyModule.Type = 'm';
    keyModule.Compress = compress;
    const size_t headerLength = f.Version < 303 ? 8 : f.Version < 307 ? 12 : 16;
    keyModule.Data = header ? WithHeader(magic.data(), headerLength, code) : code;
    TEntryLayout pyz;
    pyz.Name = "PYZ-00.pyz";
    pyz.Type = 'z';
    pyz.Data = BuildEncryptedPyz({{"a", 0, PatternBytes(100, 1)}}, TPyzCipher::Ctr, "k");
    layout.Entries = {keyModule, pyz};
    TArchive a = Open(kCArchiveClassID, BuildPackage(layout));
    ASSERT_EQ(S_OK, a.OpenResult);
    const Bytes keyBytes = Hex(f.Key);
    EXPECT_EQ(std::string(keyBytes.begin(), keyBytes.end()),
              Narrow(a.ArchiveText(kpidUserDefined + 5)));
  }
}

TEST(EncryptedPackage, AKeyThatCannotBeReadLeavesThePropertyEmpty) {
  const TPyiKeyModuleFixture& f = kPyiKeyModules[0];
  const Bytes code = Hex(f.Code);
  struct Case {
    const char* What;
    std::string Name;
    char Type;
    Bytes Data;
    uint32_t Version;
    bool Encrypted;
  };
  const Case cases[] = {
      {"the code cut short", kPyiCryptoKeyModule, 'm', Bytes(code.begin(), code.begin() + 30),
       f.Version, true},
      {"no code at all", kPyiCryptoKeyModule, 'm', PatternBytes(200, 1), f.Version, true},
      {"empty", kPyiCryptoKeyModule, 'm', {}, f.Version, true},
      {"another Python's code", kPyiCryptoKeyModule, 'm', code, 311, true},
      {"not a module", kPyiCryptoKeyModule, 's', code, f.Version, false},
      {"another name", "pyimod00_crypto_key2", 'm', code, f.Version, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TPackageLayout layout;
    layout.PythonVersion = c.Version;
    TEntryLayout e;
    e.Name = c.Name;
    e.Type = c.Type;
    e.Data = c.Data;
    e.Compress = true;
    layout.Entries = {e};
    TArchive a = Open(kCArchiveClassID, BuildPackage(layout));
    ASSERT_EQ(S_OK, a.OpenResult);
    EXPECT_EQ(1u, a.Count());
    TPropVariant key, encrypted;
    EXPECT_EQ(S_OK, a.Archive->GetArchiveProperty(kpidUserDefined + 5, &key));
    EXPECT_EQ(VT_EMPTY, key->vt);
    EXPECT_EQ(S_OK, a.Archive->GetArchiveProperty(kpidEncrypted, &encrypted));
    EXPECT_EQ(c.Encrypted, encrypted->boolVal != 0);
  }
}

// --- a real encrypted build

TEST(EncryptedRealSample, KeyFromThePackageOpensItsPyz) {
  const Bytes exe = ReadRealSample("lava-py310-win-onedir-encrypted.exe");
  if (exe.empty()) GTEST_SKIP() << "no real samples (../shared/fixtures/real)";
  TArchive package = Open(kCArchiveClassID, exe);
  ASSERT_EQ(S_OK, package.OpenResult);
  const std::wstring key = package.ArchiveText(kpidUserDefined + 5);
  EXPECT_EQ(L"0000000000032393", key);

  // The PYZ entry's bytes, as 7-Zip extracts them.
  UInt32 pyzIndex = package.Count();
  for (UInt32 i = 0; i < package.Count(); ++i)
    if (package.Text(i, kpidPath) == L"PYZ-00.pyz") pyzIndex = i;
  ASSERT_LT(pyzIndex, package.Count());
  TRun entry = Extract(package, false, L"", nullptr, {pyzIndex});
  ASSERT_EQ(std::vector<Int32>{kOK}, entry.Results());
  const Bytes pyz = entry.Data(pyzIndex);

  TArchive a = Open(kZlibArchiveClassID, pyz);
  ASSERT_EQ(S_OK, a.OpenResult);
  ASSERT_EQ(308u, a.Count());
  EXPECT_EQ(5u, a.Columns());
  EXPECT_EQ("+", a.Encrypted(0));

  TRun wrong = Extract(a, true, L"0000000000032394");
  EXPECT_EQ(std::vector<Int32>(308, kWrongPassword), wrong.Results());

  TRun r = Extract(a, false, key);
  ASSERT_EQ(S_OK, r.Result);
  EXPECT_EQ(std::vector<Int32>(308, kOK), r.Results());
  EXPECT_EQ(1, r.Callback->Count("CryptoGetTextPassword"));
  for (UInt32 i = 0; i < 308; ++i) {
    // Python 3.10's header, then a code object.
    const Bytes& data = r.Data(i);
    ASSERT_GT(data.size(), 17u) << i;
    EXPECT_EQ(Bytes(kMagic310, kMagic310 + 4), Bytes(data.begin(), data.begin() + 4)) << i;
    EXPECT_EQ(0xE3, data[16]) << i;
  }
  EXPECT_EQ(L"AES-128-CTR ZLib", a.Text(0, kpidMethod));
}

// --- the package's keys reach its PYZ entry opened by the entry's stream

namespace {

const TPyiKeyModuleFixture& KeyModule(unsigned version, const char* name) {
  for (const TPyiKeyModuleFixture& f : kPyiKeyModules)
    if (f.Version == version && std::string(f.Name) == name) return f;
  ADD_FAILURE() << "no key module " << version << " " << name;
  return kPyiKeyModules[0];
}

TEntryLayout KeyModuleEntry(const TPyiKeyModuleFixture& f) {
  TEntryLayout e;
  e.Name = kPyiCryptoKeyModule;
  e.Type = 'm';
  e.Data = Hex(f.Code);
  return e;
}

// Opens the item stream the package hands out for entry index as a PYZ
// archive of its own, as the file manager opens an item by Enter.
TArchive OpenItemStream(TArchive& package, UInt32 index) {
  TArchive nested(kZlibArchiveClassID);
  TqorComPtr<IInArchiveGetStream> getStream;
  EXPECT_EQ(S_OK, package.Archive->QueryInterface(kIID_IInArchiveGetStream,
                                                  reinterpret_cast<void**>(getStream.Receive())));
  TqorComPtr<ISequentialInStream> sequential;
  EXPECT_EQ(S_OK, getStream->GetStream(index, sequential.Receive()));
  TqorComPtr<IInStream> stream;
  EXPECT_EQ(S_OK,
            sequential->QueryInterface(kIID_IInStream, reinterpret_cast<void**>(stream.Receive())));
  nested.OpenResult = nested.Archive->Open(stream.Get(), nullptr, nullptr);
  return nested;
}

}  // namespace

TEST(EncryptedPackage, ItsPyzEntryCarriesTheKeysToTheNestedOpen) {
  const std::vector<TPyzModule> modules = Modules();
  const Bytes pyzBytes = BuildEncryptedPyz(modules, TPyzCipher::Ctr, "32393");
  // What the PYZ archive alone gives with the password.
  TArchive alone = Open(kZlibArchiveClassID, pyzBytes);
  ASSERT_EQ(S_OK, alone.OpenResult);
  TRun want = Extract(alone, false, L"32393");
  std::vector<Int32> allOk(modules.size(), kOK);
  ASSERT_EQ(allOk, want.Results());

  const TPyiKeyModuleFixture& right = KeyModule(310, "generated");  // 0000000000032393
  const TPyiKeyModuleFixture& wrong = KeyModule(310, "short");      // abc
  struct Case {
    const char* What;
    std::vector<const TPyiKeyModuleFixture*> Keys;
    bool Asks;  // the host's password is needed
  } cases[] = {
      {"the package's key", {&right}, false},
      {"a key that opens nothing, then the right one", {&wrong, &right}, false},
      {"only a key that opens nothing", {&wrong}, true},
      {"no key module", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TPackageLayout layout;
    layout.PythonVersion = 310;
    for (const TPyiKeyModuleFixture* k : c.Keys) layout.Entries.push_back(KeyModuleEntry(*k));
    TEntryLayout pyz;
    pyz.Name = "PYZ-00.pyz";
    pyz.Type = 'z';
    pyz.Data = pyzBytes;
    layout.Entries.push_back(pyz);
    TArchive package = Open(kCArchiveClassID, BuildPackage(layout));
    ASSERT_EQ(S_OK, package.OpenResult);
    const UInt32 pyzIndex = UInt32(c.Keys.size());
    ASSERT_EQ(L"PYZ-00.pyz", package.Text(pyzIndex, kpidPath));

    TArchive nested = OpenItemStream(package, pyzIndex);
    ASSERT_EQ(S_OK, nested.OpenResult);
    EXPECT_EQ("+", nested.Encrypted(0));
    // Without any password from the host: the package's keys.
    TRun silent =
        Extract(nested, false, L"", [](TFakeExtractCallback& cb) { cb.OfferPassword = false; });
    ASSERT_EQ(S_OK, silent.Result);
    if (c.Asks) {
      std::vector<Int32> wrongs(modules.size(), kWrongPassword);
      wrongs[kEmptyModule] = kOK;
      EXPECT_EQ(wrongs, silent.Results());
      TRun asked = Extract(nested, false, L"32393");
      EXPECT_EQ(allOk, asked.Results());
      EXPECT_EQ(1, asked.Callback->Count("CryptoGetTextPassword"));
      continue;
    }
    EXPECT_EQ(allOk, silent.Results());
    for (UInt32 i = 0; i < modules.size(); ++i) EXPECT_EQ(want.Data(i), silent.Data(i)) << i;
    // And with a host that would answer wrongly: never asked.
    TRun offered = Extract(nested, true, L"32394");
    EXPECT_EQ(allOk, offered.Results());
    EXPECT_EQ(0, offered.Callback->Count("CryptoGetTextPassword"));
  }
}

TEST(EncryptedRealSample, ThePyzEntryOpenedByItsStreamNeedsNoPassword) {
  const Bytes exe = ReadRealSample("lava-py310-win-onedir-encrypted.exe");
  if (exe.empty()) GTEST_SKIP() << "no real samples (../shared/fixtures/real)";
  TArchive package = Open(kCArchiveClassID, exe);
  ASSERT_EQ(S_OK, package.OpenResult);
  UInt32 pyzIndex = package.Count();
  for (UInt32 i = 0; i < package.Count(); ++i)
    if (package.Text(i, kpidPath) == L"PYZ-00.pyz") pyzIndex = i;
  ASSERT_LT(pyzIndex, package.Count());
  TArchive nested = OpenItemStream(package, pyzIndex);
  ASSERT_EQ(S_OK, nested.OpenResult);
  ASSERT_EQ(308u, nested.Count());
  TRun r = Extract(nested, true, L"", [](TFakeExtractCallback& cb) { cb.OfferPassword = false; });
  EXPECT_EQ(std::vector<Int32>(308, kOK), r.Results());
  EXPECT_EQ(L"AES-128-CTR ZLib", nested.Text(0, kpidMethod));
}
