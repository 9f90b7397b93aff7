// Writing PYZ archives through the fake host's update session: each
// operation (keep, replace, add, delete, rename, packages and namespace
// packages, encrypted archives), each refusal with its whole reason, and the
// base's refusals (a new archive, an archive opened as another's item, a
// damaged one) with kpidReadOnly.
#include <gtest/gtest.h>

#include <zlib.h>

#include "formats/carchive/qorCArchive.h"
#include "formats/pyz/qorPyz.h"
#include "streams/qor7zLimitStreams.h"
#include "streams/qorSwap.h"
#include "tests/fakehost/Harness.h"
#include "tests/fakehost/UpdateSession.h"
#include "tests/support/EncryptedPyzBuilder.h"
#include "tests/support/PackageBuilder.h"
#include "tests/support/PyiKeyModules.h"
#include "tests/support/PyzBuilder.h"

using namespace fakehost;

namespace {

constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005);

std::wstring Sep(const std::wstring& path) {
  std::wstring p = path;
  for (auto& c : p)
    if (c == L'/') c = kItemPathSeparator;
  return p;
}

// Appends bytes one at a time (GCC 12's bounds check misreads a range insert
// into a vector that was brace-initialised).
void Append(Bytes& to, const Bytes& from) {
  for (uint8_t c : from) to.push_back(c);
}

// Stand-ins for marshalled code: a code object's type byte, then bytes.
Bytes Code(const std::string& text) {
  Bytes b;
  b.reserve(text.size() + 1);
  b.push_back(0xE3);
  for (char c : text) b.push_back(static_cast<uint8_t>(c));
  return b;
}

// A .pyc of Python 3.11 (16-byte header) around the code.
Bytes Pyc(const Bytes& code, const uint8_t magic[4] = kPyzMagic311, size_t header = 16) {
  Bytes b(magic, magic + 4);
  b.resize(header, 0x11);
  Append(b, code);
  return b;
}

const std::vector<TPyzModule> kModules = {
    {"alpha", 0, Code("alpha code")},
    {"mypkg", 1, Code("mypkg init")},
    {"mypkg.core", 0, Code("core code")},
    {"zeta", 0, Code("zeta code")},
};

// The archive's modules after reading: name, type code, stored bytes.
struct TModule {
  std::string Name;
  Int32 TypeCode;
  Bytes Stored;
  bool operator==(const TModule& o) const {
    return Name == o.Name && TypeCode == o.TypeCode && Stored == o.Stored;
  }
};

std::vector<TModule> Modules(const Bytes& archive, bool encrypted = false) {
  std::vector<TModule> out;
  THarness h(kZlibArchiveClassID);
  if (encrypted) {
    TqorComPtr<ISetProperties> props;
    h.Archive.QueryTo(kIID_ISetProperties, props);
    const wchar_t* name = L"encrypted";
    PROPVARIANT on;
    // A C struct of the Windows API, zeroed as Windows does; all-zero bits are 0.0 everywhere:
    // cppcheck-suppress memsetClassFloat
    std::memset(&on, 0, sizeof(on));
    props->SetProperties(&name, &on, 1);
  }
  if (h.Open(archive) != S_OK) return out;
  auto& pyz = *static_cast<Tqor7zZlibArchiveArchive*>(h.Archive.Get());
  const UInt32 count = h.Count();
  for (UInt32 i = 0; i < count; ++i) {
    const Tqor7zZlibArchiveFile& f = pyz.File(i);
    out.push_back({pyz.NameBytes(i), f.TypeCode,
                   Bytes(archive.begin() + f.Position, archive.begin() + f.Position + f.PackSize)});
  }
  return out;
}

std::vector<std::string> Names(const std::vector<TModule>& modules) {
  std::vector<std::string> names;
  for (const auto& m : modules) names.push_back(m.Name);
  return names;
}

const TModule* Find(const std::vector<TModule>& modules, const std::string& name) {
  for (const auto& m : modules)
    if (m.Name == name) return &m;
  return nullptr;
}

}  // namespace

TEST(PyzUpdate, Operations) {
  const Bytes archive = BuildPyz(kModules);
  const auto before = Modules(archive);
  struct TCase {
    const char* What;
    TUpdateList List;
    std::vector<std::string> Names;    // in TOC order
    std::vector<std::string> Changed;  // modules whose bytes are new
  };
  const TCase cases[] = {
      {"nothing changed", TUpdateList::KeepAll(4), {"alpha", "mypkg", "mypkg.core", "zeta"}, {}},
      {"replace",
       TUpdateList::KeepAll(4).Replace(0, L"alpha.pyc", Pyc(Code("alpha 2"))),
       {"alpha", "mypkg", "mypkg.core", "zeta"},
       {"alpha"}},
      {"add into a package, in name order",
       TUpdateList::KeepAll(4).Add(Sep(L"mypkg/extra.pyc"), Pyc(Code("extra"))),
       {"alpha", "mypkg", "mypkg.core", "mypkg.extra", "zeta"},
       {"mypkg.extra"}},
      {"add a package with its module",
       TUpdateList::KeepAll(4)
           .Add(Sep(L"newpkg/mod.pyc"), Pyc(Code("mod")))
           .Add(Sep(L"newpkg"), Bytes(), true)
           .Add(Sep(L"newpkg/__init__.pyc"), Pyc(Code("init"))),
       {"alpha", "mypkg", "mypkg.core", "newpkg", "newpkg.mod", "zeta"},
       {"newpkg", "newpkg.mod"}},
      {"delete", TUpdateList::KeepAll(4).Delete(3).Delete(0), {"mypkg", "mypkg.core"}, {}},
      {"rename",
       TUpdateList::KeepAll(4).Rename(3, L"beta.pyc"),
       {"alpha", "beta", "mypkg", "mypkg.core"},
       {}},
      {"rename into a package",
       TUpdateList::KeepAll(4).Rename(0, Sep(L"mypkg/alpha.pyc")),
       {"mypkg", "mypkg.alpha", "mypkg.core", "zeta"},
       {}},
      {"a file that went away is not added",
       [] {
         TUpdateList l = TUpdateList::KeepAll(4).Add(L"gone.pyc", Pyc(Code("gone")));
         l.Entries.back().StreamFalse = true;
         return l;
       }(),
       {"alpha", "mypkg", "mypkg.core", "zeta"},
       {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    for (bool seekable : {true, false}) {
      TUpdateOptions options;
      options.Seekable = seekable;
      TUpdateOutcome r = RunUpdateSession(kZlibArchiveClassID, archive, c.List, options);
      ASSERT_TRUE(r.Ok()) << r.Describe();
      ASSERT_EQ(S_OK, r.Result) << r.Describe();
      const auto after = Modules(r.Output);
      EXPECT_EQ(c.Names, Names(after));
      for (const TModule& m : after) {
        const bool changed =
            std::find(c.Changed.begin(), c.Changed.end(), m.Name) != c.Changed.end();
        const TModule* was = Find(before, m.Name);
        if (!changed && was) {
          EXPECT_EQ(was->Stored, m.Stored) << m.Name;
        }
        if (changed) {
          EXPECT_TRUE(!was || !(was->Stored == m.Stored)) << m.Name;
        }
      }
      // Renamed modules keep their bytes.
      if (std::string(c.What) == "rename") {
        EXPECT_EQ(Find(before, "zeta")->Stored, Find(after, "beta")->Stored);
      }
      // Modules back to back after the header, the TOC last.
      UInt32 at = 12;
      for (const TModule& m : after) at += static_cast<UInt32>(m.Stored.size());
      EXPECT_EQ(at, LoadBE32(r.Output.data() + 8));
    }
  }
}

TEST(PyzUpdate, NewCodeIsTheCodeAfterTheHeaderAtLevel6) {
  const Bytes archive = BuildPyz(kModules);
  const Bytes code = Code(std::string(3000, 'x') + "tail");
  TUpdateOutcome r = RunUpdateSession(kZlibArchiveClassID, archive,
                                      TUpdateList::KeepAll(4).Replace(3, L"zeta.pyc", Pyc(code)));
  ASSERT_TRUE(r.Ok()) << r.Describe();
  EXPECT_EQ(ZlibCompress(code, 6), Find(Modules(r.Output), "zeta")->Stored);
  // Extracted again: the archive's header, then the code.
  THarness h = OpenArchive(kZlibArchiveClassID, r.Output);
  TExtractOutcome x = h.Extract(false, nullptr, {3});
  Bytes expected(kPyzMagic311, kPyzMagic311 + 4);
  expected.resize(16, 0);
  Append(expected, code);
  EXPECT_EQ(expected, x.Output(3));
}

TEST(PyzUpdate, TocInTheFormOfTheArchivesPython) {
  // Python 3.4 and later: a flagged list, small tuples, flagged names, the
  // small integers flagged once and referred to after.
  {
    const Bytes archive = BuildPyz({{"a", 0, Code("a")}, {"b", 0, Bytes()}});
    TUpdateOutcome r = RunUpdateSession(kZlibArchiveClassID, archive, TUpdateList::KeepAll(2));
    ASSERT_TRUE(r.Ok()) << r.Describe();
    const UInt32 toc = LoadBE32(r.Output.data() + 8);
    const uint32_t aSize = static_cast<uint32_t>(Find(Modules(r.Output), "a")->Stored.size());
    const uint32_t bAt = 12 + aSize;
    ASSERT_LT(bAt, 256u);
    // Numbered: the list 0, "a" 1, 0 2, 12 3, a's length 4, "b" 5, b's place 6.
    TMarshalToc exact;
    exact.List(2).Tuple(2).Name("a", 0xFA).Tuple(3).Int(0).Int(12).Int(aSize);
    exact.Tuple(2).Name("b", 0xFA).Tuple(3).Ref(2).Int(bAt).Ref(2);
    EXPECT_EQ(exact.B, Bytes(r.Output.begin() + toc, r.Output.end()));
  }
  // Python 2's dict: 's' names, the package flag as True/False, no flags.
  {
    const uint8_t magic27[4] = {0x03, 0xF3, 0x0D, 0x0A};
    TMarshalToc toc;
    toc.Dict().LongName("pkg", 's').LongTuple(3).Bool(true).Int(12, false).Int(0, false).Null();
    const Bytes archive = PyzWithToc(toc, magic27);
    TUpdateOutcome r = RunUpdateSession(kZlibArchiveClassID, archive,
                                        TUpdateList::KeepAll(1).Rename(0, L"lib.pyc"));
    ASSERT_TRUE(r.Ok()) << r.Describe();
    TMarshalToc expect;
    expect.Dict().LongName("lib", 's').LongTuple(3).Bool(false).Int(12, false).Int(0, false).Null();
    const UInt32 at = LoadBE32(r.Output.data() + 8);
    EXPECT_EQ(expect.B, Bytes(r.Output.begin() + at, r.Output.end()));
  }
}

TEST(PyzUpdate, RefusalsWithTheirReasons) {
  const Bytes archive = BuildPyz(kModules);
  const uint8_t magic310[4] = {0x6F, 0x0D, 0x0D, 0x0A};
  struct TCase {
    const char* What;
    TUpdateList List;
    std::string Reason;
  };
  const TCase cases[] = {
      {"another Python's magic", TUpdateList::KeepAll(4).Add(L"x.pyc", Pyc(Code("x"), magic310)),
       "x.pyc: its magic is 6F 0D 0D 0A (Python 3.10), the archive's modules need A7 0D 0D 0A "
       "(Python 3.11)"},
      {"shorter than a magic", TUpdateList::KeepAll(4).Add(L"x.pyc", Bytes{0xA7, 0x0D}),
       "x.pyc: 2 bytes, no .pyc file (the archive's modules need the magic A7 0D 0D 0A (Python "
       "3.11))"},
      {"only a header", TUpdateList::KeepAll(4).Add(L"x.pyc", Pyc(Bytes())),
       "x.pyc: 16 bytes, no code after the 16-byte header"},
      {"no code object", TUpdateList::KeepAll(4).Add(L"x.pyc", Pyc(Bytes{'N'})),
       "x.pyc: no code object after the 16-byte header (type 0x4E)"},
      {"no .pyc", TUpdateList::KeepAll(4).Add(L"notes.txt", Bytes{'h', 'i'}),
       "notes.txt: a PYZ archive holds compiled modules (name.pyc): compile it with the "
       "archive's Python"},
      {"a dot in a name", TUpdateList::KeepAll(4).Add(L"a.b.pyc", Pyc(Code("x"))),
       "a.b.pyc: \"a.b\" is no module name (a dot would be a folder)"},
      {"a folder that is no package",
       TUpdateList::KeepAll(4).Add(Sep(L"nopkg/m.pyc"), Pyc(Code("m"))),
       "nopkg/m.pyc: nopkg is no package of the archive (add nopkg/__init__.pyc)"},
      {"a module is no package", TUpdateList::KeepAll(4).Add(Sep(L"alpha/m.pyc"), Pyc(Code("m"))),
       "alpha/m.pyc: alpha is a module, not a package"},
      {"an empty folder", TUpdateList::KeepAll(4).Add(L"empty", Bytes(), true),
       "empty: a folder is no module; the archive's PyInstaller writes no namespace packages "
       "without code (add empty/__init__.pyc to make it a package)"},
      {"two modules of one name", TUpdateList::KeepAll(4).Rename(3, L"alpha.pyc"),
       "two modules would be named alpha"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TUpdateOutcome r = RunUpdateSession(kZlibArchiveClassID, archive, c.List);
    EXPECT_TRUE(r.Ok()) << r.Describe();
    EXPECT_EQ(E_FAIL, r.Result);
    EXPECT_EQ(c.Reason, r.Refusal);
    EXPECT_TRUE(r.Output.empty()) << "bytes written before the refusal";
  }
}

TEST(PyzUpdate, BaseRefusalsAndReadOnly) {
  const Bytes archive = BuildPyz(kModules);
  // 7z a new.pyz: the handler was never opened.
  TUpdateOutcome fresh =
      RunNewArchiveSession(kZlibArchiveClassID, TUpdateList().Add(L"a.pyc", Pyc(Code("a"))));
  EXPECT_EQ(E_NOTIMPL, fresh.Result);
  EXPECT_EQ("Tarn makes no new ZlibArchive archives: it rewrites what PyInstaller wrote, it does "
            "not freeze programs (open an existing one and change it)",
            fresh.Refusal);
  EXPECT_TRUE(fresh.Output.empty());
  EXPECT_EQ(0, fresh.Callback->Count("GetUpdateItemInfo"));

  // Opened as an item of another archive (the open callback names no size).
  TUpdateOptions nested;
  nested.AsItemOfArchive = true;
  TUpdateOutcome inner =
      RunUpdateSession(kZlibArchiveClassID, archive, TUpdateList::KeepAll(4), nested);
  EXPECT_TRUE(inner.Ok()) << inner.Describe();
  EXPECT_EQ(E_NOTIMPL, inner.Result);
  EXPECT_EQ("the ZlibArchive archive was opened as an item of another archive, not as the file: "
            "an update would write it alone over the whole file (name the format, e.g. "
            "-tZlibArchive, so that 7-Zip opens the file itself)",
            inner.Refusal);

  // Damaged: two modules share bytes.
  std::vector<TStoredModule> stored = {{"a", 0, ZlibCompress(Code("a"))},
                                       {"b", 0, ZlibCompress(Code("b"))}};
  stored[1].ListedPosition = 12;
  const Bytes overlapping = AssemblePyz(stored);
  TUpdateOutcome damaged =
      RunUpdateSession(kZlibArchiveClassID, overlapping, TUpdateList::KeepAll(2));
  EXPECT_EQ(E_NOTIMPL, damaged.Result);
  EXPECT_EQ("1 module of this PYZ archive overlaps another's bytes: it is damaged, and Tarn "
            "rewrites no damaged archive",
            damaged.Refusal);

  // Archives PyInstaller does not write: refused as they are, whatever the
  // update.
  const Bytes za = ZlibCompress(Code("a")), zb = ZlibCompress(Code("b"));
  const uint32_t na = static_cast<uint32_t>(za.size()), nb = static_cast<uint32_t>(zb.size());
  auto withToc = [](Bytes body, const TMarshalToc& toc) {
    const uint32_t at = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) body[8 + i] = static_cast<uint8_t>(at >> (24 - 8 * i));
    Append(body, toc.B);
    return body;
  };
  Bytes head = {'P', 'Y', 'Z', 0, 0xA7, 0x0D, 0x0D, 0x0A, 0, 0, 0, 0};
  Bytes two = head;
  Append(two, za);
  Append(two, zb);
  TMarshalToc shared;  // the second entry's name refers back to the first's
  shared.List(2).Tuple(2).Name("a").Tuple(3).Int(0).Int(12, false).Int(na, false);
  shared.Tuple(2).Ref(1).Tuple(3).Ref(2).Int(12 + na, false).Int(nb, false);
  Bytes gap = head;
  gap.resize(12 + 20, 0);
  Append(gap, za);
  TMarshalToc gapToc;
  gapToc.List(1).Entry("a", 0, 32, na);
  std::vector<TStoredModule> cut = {{"a", 0, za}};
  cut[0].ListedSize = 100000;
  struct TOdd {
    const char* What;
    Bytes Archive;
    std::string Reason;
  };
  const TOdd odd[] = {
      {"overlapping modules", overlapping,
       "1 module of this PYZ archive overlaps another's bytes: it is damaged, and Tarn "
       "rewrites no damaged archive"},
      {"a nameless module", PyzWithToc(TMarshalToc().List(1).Entry("", 0, 12, 0)),
       "1 module of this PYZ archive has no name: Tarn cannot write it back as it was"},
      {"shared names", withToc(two, shared),
       "modules of this PYZ archive share their names: PyInstaller writes each name once"},
      {"bytes after the header", withToc(gap, gapToc),
       "20 bytes lie between this PYZ archive's header and its first module, where PyInstaller "
       "writes at most 16"},
  };
  for (const TOdd& c : odd) {
    SCOPED_TRACE(c.What);
    TUpdateOutcome r = RunUpdateSession(kZlibArchiveClassID, c.Archive, TUpdateList::KeepAll(1));
    EXPECT_EQ(E_NOTIMPL, r.Result);
    EXPECT_EQ(c.Reason, r.Refusal);
    EXPECT_TRUE(r.Output.empty());
  }
  {
    const Bytes past = AssemblePyz(cut);
    TUpdateOutcome r = RunUpdateSession(kZlibArchiveClassID, past, TUpdateList::KeepAll(1));
    EXPECT_EQ(E_NOTIMPL, r.Result);
    EXPECT_EQ("module 0 of this PYZ archive (100000 bytes at 12) runs past the end of the file (" +
                  std::to_string(past.size()) + " bytes): it is damaged",
              r.Refusal);
  }

  // kpidReadOnly: set for the damaged archive and for one opened as an item.
  auto readOnly = [](const Bytes& data, bool asItem) {
    THarness h(kZlibArchiveClassID);
    auto cb = Make<TFakeOpenCallback>();
    cb->HasSize = !asItem;
    cb->Size = data.size();
    h.Open(Make<TFakeInStream>(data), cb.Get());
    TValue v = h.ArchiveProperty(kpidReadOnly);
    return v.Type == VT_BOOL && v.Bool != VARIANT_FALSE;
  };
  EXPECT_FALSE(readOnly(archive, false));
  EXPECT_TRUE(readOnly(archive, true));
  EXPECT_TRUE(readOnly(overlapping, false));
  // On the stream of an item that a Tarn handler gave the host (the file
  // manager's Enter on a package's PYZ entry), without a size: writable, as
  // the file manager writes its own copy of the item.
  {
    THarness h(kZlibArchiveClassID);
    auto cb = Make<TFakeOpenCallback>();
    cb->HasSize = false;
    TqorComPtr<Tqor7zLimitInStream> item(new Tqor7zLimitInStream());
    item->AddSegment(Make<TFakeInStream>(archive).Get(), 0, archive.size());
    ASSERT_EQ(S_OK, h.Archive->Open(item.Get(), nullptr, cb.Get()));
    TValue v = h.ArchiveProperty(kpidReadOnly);
    EXPECT_FALSE(v.Type == VT_BOOL && v.Bool != VARIANT_FALSE);
  }
}

TEST(PyzUpdate, HostFailuresEndTheUpdateWithTheirCode) {
  const Bytes archive = BuildPyz(kModules);
  const TUpdateList list = TUpdateList::KeepAll(4).Replace(0, L"alpha.pyc", Pyc(Code("new")));
  struct TCase {
    const char* Method;
    int Nth;
    HRESULT Code;
  };
  const TCase cases[] = {
      {"GetUpdateItemInfo", 2, E_FAIL}, {"GetProperty", 0, E_OUTOFMEMORY},
      {"GetStream", 0, kAccessDenied},  {"SetOperationResult", 0, E_FAIL},
      {"SetTotal", 0, E_ABORT},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Method);
    TUpdateOptions options;
    options.Configure = [&](TFakeUpdateCallback& cb) { cb.FailCall(c.Method, c.Nth, c.Code); };
    TUpdateOutcome r = RunUpdateSession(kZlibArchiveClassID, archive, list, options);
    EXPECT_EQ(c.Code, r.Result) << r.Describe();
    EXPECT_FALSE(r.Refusal.empty());
    EXPECT_TRUE(r.Output.empty());
  }
  // The output stream fails: its code, and nothing is taken for done.
  TUpdateOptions failing;
  failing.FailAtWrite = 0;
  failing.OutputFailure = kAccessDenied;
  TUpdateOutcome r = RunUpdateSession(kZlibArchiveClassID, archive, list, failing);
  EXPECT_TRUE(r.Ok()) << r.Describe();
  EXPECT_EQ(kAccessDenied, r.Result);
  EXPECT_EQ("the update failed with 0x80070005", r.Refusal);
}

TEST(PyzUpdate, EncryptedArchivesAreRewrittenWithTheHostsKey) {
  const std::string key = "0123456789abcdef";
  for (TPyzCipher cipher : {TPyzCipher::Ctr, TPyzCipher::Cfb8}) {
    for (bool prompt : {true, false}) {
      SCOPED_TRACE(std::string(cipher == TPyzCipher::Ctr ? "ctr" : "cfb8") +
                   (prompt ? " prompt" : " -p"));
      const Bytes archive = BuildEncryptedPyz(kModules, cipher, key);
      TUpdateOptions options;
      (prompt ? options.OfferPassword : options.OfferPassword2) = true;
      options.Password = L"0123456789abcdef";
      options.CheckResult = false;  // extracting needs the password
      const Bytes code = Code("secret new code");
      TUpdateOutcome r =
          RunUpdateSession(kZlibArchiveClassID, archive,
                           TUpdateList::KeepAll(4).Add(L"beta.pyc", Pyc(code)).Delete(3), options);
      ASSERT_TRUE(r.Ok()) << r.Describe();
      ASSERT_EQ(S_OK, r.Result) << r.Describe();
      const auto before = Modules(archive), after = Modules(r.Output);
      EXPECT_EQ((std::vector<std::string>{"alpha", "beta", "mypkg", "mypkg.core"}), Names(after));
      for (const char* kept : {"alpha", "mypkg", "mypkg.core"})
        EXPECT_EQ(Find(before, kept)->Stored, Find(after, kept)->Stored) << kept;
      // The new module: an IV, then its zlib stream in the archive's mode.
      const Bytes& sealed = Find(after, "beta")->Stored;
      ASSERT_GT(sealed.size(), 16u);
      const TqorPyiCipherKey k = PyiCipherKey(key);
      TqorAes128 aes(k.data());
      Bytes plain(sealed.size() - 16);
      if (cipher == TPyzCipher::Ctr)
        aes.DecryptCtr(sealed.data(), sealed.data() + 16, plain.data(), plain.size());
      else
        aes.DecryptCfb8(sealed.data(), sealed.data() + 16, plain.data(), plain.size());
      EXPECT_EQ(ZlibCompress(code, 6), plain);
      // Tarn extracts it with the password.
      THarness h = OpenArchive(kZlibArchiveClassID, r.Output);
      TExtractOutcome x = h.Extract(false, [](TFakeExtractCallback& cb) {
        cb.OfferPassword = true;
        cb.Password = L"0123456789abcdef";
      });
      EXPECT_EQ((std::vector<Int32>{kOK, kOK, kOK, kOK}), x.Results());
    }
  }
}

TEST(PyzUpdate, EncryptedArchivesWithoutTheirKeyAreNotWritten) {
  const Bytes archive = BuildEncryptedPyz(kModules, TPyzCipher::Ctr, "0123456789abcdef");
  const TUpdateList add = TUpdateList::KeepAll(4).Add(L"beta.pyc", Pyc(Code("b")));
  struct TCase {
    const char* What;
    bool Offer;
    std::wstring Password;
    HRESULT PasswordResult;
    HRESULT Result;
    std::string Reason;
  };
  const TCase cases[] = {
      {"no password interface", false, L"", S_OK, E_FAIL,
       "the archive's modules are encrypted: a new module needs its key (give it as the "
       "password, -p<key>)"},
      {"a wrong key", true, L"fedcba9876543210", S_OK, E_FAIL,
       "wrong password: the key opens none of the 4 encrypted modules tried"},
      {"a cancelled prompt", true, L"", E_ABORT, E_ABORT, "the update failed with 0x80004004"},
      {"no AES key", true,
       L"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
       L"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
       S_OK, E_FAIL, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TUpdateOptions options;
    options.OfferPassword = c.Offer;
    options.Password = c.Password;
    options.PasswordResult = c.PasswordResult;
    TUpdateOutcome r = RunUpdateSession(kZlibArchiveClassID, archive, add, options);
    EXPECT_TRUE(r.Ok()) << r.Describe();
    EXPECT_EQ(c.Result, r.Result);
    if (!c.Reason.empty()) {
      EXPECT_EQ(c.Reason, r.Refusal);
    }
    EXPECT_FALSE(r.Refusal.empty());
    EXPECT_TRUE(r.Output.empty());
  }
  // Renames and deletes need no key: the stored bytes are kept.
  TUpdateOutcome r = RunUpdateSession(kZlibArchiveClassID, archive,
                                      TUpdateList::KeepAll(4).Rename(0, L"omega.pyc").Delete(3));
  ASSERT_EQ(S_OK, r.Result) << r.Describe();
  EXPECT_EQ(Find(Modules(archive), "alpha")->Stored, Find(Modules(r.Output), "omega")->Stored);
}

TEST(PyzUpdate, NamespacePackagesWhereTheArchiveHasThem) {
  // PyInstaller 6.16 and later: a namespace package is an entry without code.
  const std::vector<TPyzModule> modules = {
      {"ns", 3, Bytes()}, {"ns.mod", 0, Code("mod")}, {"top", 0, Code("top")}};
  const Bytes archive = BuildPyz(modules);
  TUpdateOutcome r = RunUpdateSession(kZlibArchiveClassID, archive,
                                      TUpdateList::KeepAll(3)
                                          .Add(Sep(L"other/deep/m.pyc"), Pyc(Code("m")))
                                          .Add(L"folder", Bytes(), true));
  ASSERT_TRUE(r.Ok()) << r.Describe();
  ASSERT_EQ(S_OK, r.Result) << r.Describe();
  const auto after = Modules(r.Output);
  EXPECT_EQ((std::vector<std::string>{"folder", "ns", "ns.mod", "other", "other.deep",
                                      "other.deep.m", "top"}),
            Names(after));
  for (const char* ns : {"folder", "other", "other.deep"}) {
    ASSERT_NE(nullptr, Find(after, ns));
    EXPECT_EQ(3, Find(after, ns)->TypeCode) << ns;
    EXPECT_TRUE(Find(after, ns)->Stored.empty()) << ns;
  }
}

TEST(PyzUpdate, TheHeadersBytesAndTheLevelOfTheOldest) {
  // After the TOC offset: PyInstaller 3 to 5 write the encryption flag and
  // zeros (kept; the level is 6), PyInstaller 1 and 2 the compression level
  // and the flag (kept; the level is theirs).
  const Bytes code = Code(std::string(2000, 'q') + "0123456789abcdefghij");
  for (uint8_t level : {0, 9, 1}) {
    SCOPED_TRACE(level);
    const Bytes extra = {0, 0, 0, level, 0};
    Bytes b = {'P', 'Y', 'Z', 0, 0xA7, 0x0D, 0x0D, 0x0A, 0, 0, 0, 0};
    Append(b, extra);
    const Bytes z = ZlibCompress(Code("a"), level ? level : 6);
    Append(b, z);
    const uint32_t at = static_cast<uint32_t>(b.size());
    for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<uint8_t>(at >> (24 - 8 * i));
    TMarshalToc toc;
    toc.List(1).Entry("a", 0, 17, static_cast<uint32_t>(z.size()));
    Append(b, toc.B);
    TUpdateOutcome r =
        RunUpdateSession(kZlibArchiveClassID, b, TUpdateList::KeepAll(1).Add(L"b.pyc", Pyc(code)));
    ASSERT_TRUE(r.Ok()) << r.Describe();
    ASSERT_EQ(S_OK, r.Result) << r.Describe();
    EXPECT_EQ(extra, Bytes(r.Output.begin() + 12, r.Output.begin() + 17));
    EXPECT_EQ(ZlibCompress(code, level ? level : 6), Find(Modules(r.Output), "b")->Stored);
    EXPECT_EQ(z, Find(Modules(r.Output), "a")->Stored);
  }
}

namespace {

// A format around a PYZ archive, as a package is around its PYZ entry: its
// items are the archive's modules, and its update rewrites the archive
// through Rewrite with the plan as it is, and the key it holds.
class TAroundPyz : public Tqor7zArchive {
 public:
  QOR_ARCHIVE_CLASS(TAroundPyz)
  static GUID GetFormatClassID() { return MakeGuid(7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7); }
  static std::wstring GetFormatName() { return L"Around"; }
  static bool GetFormatUpdate() { return true; }

  Bytes Pyz;
  bool HasKey = false;
  TqorPyiCipherKey Key{};
  TqorComPtr<IInArchive> Inner;

  void DoOpen(const UInt64*, IArchiveOpenCallback*) override {
    ASSERT_EQ(S_OK, CreateHandler(kZlibArchiveClassID, Inner));
    // The package says its PYZ entries are encrypted where it has a key.
    if (HasKey) {
      TqorComPtr<ISetProperties> props;
      Inner.QueryTo(kIID_ISetProperties, props);
      const wchar_t* name = L"encrypted";
      PROPVARIANT on;
      // A C struct of the Windows API, zeroed as Windows does; all-zero bits are 0.0 everywhere:
      // cppcheck-suppress memsetClassFloat
      std::memset(&on, 0, sizeof(on));
      props->SetProperties(&name, &on, 1);
    }
    auto stream = Make<TFakeInStream>(Pyz);
    ASSERT_EQ(S_OK, Inner->Open(stream.Get(), nullptr, nullptr));
  }
  void DoClose() override { Inner.Reset(); }
  void DoGetNumberOfItems(UInt32* count) override { Inner->GetNumberOfItems(count); }
  void DoGetProperty(UInt32 index, PROPID propID, PROPVARIANT* value) override {
    Inner->GetProperty(index, propID, value);
  }
  void DoUpdate(TUpdateContext& update) override {
    auto& pyz = *static_cast<Tqor7zZlibArchiveArchive*>(Inner.Get());
    update.SetTotal(1);
    const Tqor7zZlibArchiveArchive::TRewritten r =
        pyz.Rewrite(update, update.Plan.Items, HasKey ? &Key : nullptr);
    std::string bytes(static_cast<size_t>(r.Size), '\0');
    CheckHResult(r.Stream->Seek(0, STREAM_SEEK_SET_, nullptr));
    UInt32 got = 0;
    CheckHResult(r.Stream->Read(bytes.data(), static_cast<UInt32>(r.Size), &got));
    update.Out().WriteAll(bytes.data(), got);
    update.SetVerified();
  }
};

TUpdateOutcome UpdateAround(const Bytes& pyz, const TUpdateList& list, const std::string& key) {
  TUpdateOutcome r;
  TqorComPtr<TAroundPyz> a(static_cast<TAroundPyz*>(ArchiveClassOf<TAroundPyz>().Create()));
  a->Pyz = pyz;
  if (!key.empty()) {
    a->HasKey = true;
    a->Key = PyiCipherKey(key);
  }
  auto in = Make<TFakeInStream>(Bytes(10));
  auto cb = Make<TFakeOpenCallback>();
  cb->HasSize = true;
  cb->Size = 10;
  EXPECT_EQ(S_OK, a->Open(in.Get(), nullptr, cb.Get()));
  r.Callback = Make<TFakeUpdateCallback>();
  r.Callback->Items = list.Entries;
  auto out = Make<TFakeUpdateOutStream>();
  r.Result = a->UpdateItems(out.Get(), static_cast<UInt32>(list.Entries.size()), r.Callback.Get());
  r.Refusal = a->UpdateRefusal();
  r.Output = out->Data;
  return r;
}

}  // namespace

TEST(PyzUpdate, APyzInsideAnotherArchiveIsRewrittenThroughItsPlan) {
  // Plain: a module renamed, one added, one deleted; the package's single
  // progress total stays its own.
  const Bytes plain = BuildPyz(kModules);
  TUpdateOutcome r = UpdateAround(
      plain,
      TUpdateList::KeepAll(4).Rename(0, L"first.pyc").Delete(3).Add(L"added.pyc", Pyc(Code("new"))),
      "");
  ASSERT_EQ(S_OK, r.Result) << r.Refusal;
  const auto after = Modules(r.Output);
  EXPECT_EQ((std::vector<std::string>{"added", "first", "mypkg", "mypkg.core"}), Names(after));
  EXPECT_EQ(Find(Modules(plain), "alpha")->Stored, Find(after, "first")->Stored);
  EXPECT_EQ(1, r.Callback->Count("SetTotal"));
  EXPECT_EQ(0, r.Callback->Count("CryptoGetTextPassword"));

  // Encrypted: the package's key, no password asked for.
  const std::string key = "0123456789abcdef";
  const Bytes sealed = BuildEncryptedPyz(kModules, TPyzCipher::Cfb8, key);
  const Bytes code = Code("inside a package");
  r = UpdateAround(sealed, TUpdateList::KeepAll(4).Replace(3, L"zeta.pyc", Pyc(code)), key);
  ASSERT_EQ(S_OK, r.Result) << r.Refusal;
  const auto rewritten = Modules(r.Output);
  const Bytes& stored = Find(rewritten, "zeta")->Stored;
  TqorAes128 aes(PyiCipherKey(key).data());
  Bytes zlib(stored.size() - 16);
  aes.DecryptCfb8(stored.data(), stored.data() + 16, zlib.data(), zlib.size());
  EXPECT_EQ(ZlibCompress(code, 6), zlib);

  // A key of the package that fits nothing writes nothing.
  r = UpdateAround(sealed, TUpdateList::KeepAll(4).Replace(3, L"zeta.pyc", Pyc(code)),
                   "fedcba9876543210");
  EXPECT_EQ(E_FAIL, r.Result);
  EXPECT_EQ("the package's key does not fit its PYZ archive: the key opens none of the 4 "
            "encrypted modules tried",
            r.Refusal);
  EXPECT_TRUE(r.Output.empty());
}

// --- the modules of a package's PYZ entry, changed through the package
// (-mpyz): the package and its PYZ rewritten in one update

namespace {

// A package for Python 3.11 whose last entry is a PYZ archive of kModules;
// encrypted: with a key module first and the PYZ's modules encrypted with
// its key.
struct TPackageWithPyz {
  // keyModule: the key module of the package (Python 3.11's of that name);
  // the PYZ's modules are encrypted with the "generated" one's key.
  explicit TPackageWithPyz(bool encrypted, const char* keyModule = "generated")
      : Encrypted(encrypted) {
    std::vector<TEntryLayout> entries;
    if (encrypted) {
      auto fixture = [](const char* name) {
        for (const TPyiKeyModuleFixture& f : kPyiKeyModules)
          if (f.Version == 311 && std::string(f.Name) == name) return &f;
        ADD_FAILURE() << "no key module " << name;
        return &kPyiKeyModules[0];
      };
      const Bytes key = Hex(fixture("generated")->Key);
      KeyText.assign(key.begin(), key.end());
      entries.push_back(
          TEntryLayout(kPyiCryptoKeyModule, Hex(fixture(keyModule)->Code), 'm', false));
    }
    entries.push_back(TEntryLayout("hello", Pyc(Code("print('hello')")), 's', true));
    Pyz = encrypted ? BuildEncryptedPyz(kModules, TPyzCipher::Ctr, KeyText) : BuildPyz(kModules);
    entries.push_back(TEntryLayout("PYZ-00.pyz", Pyz, 'z', false));
    TPackageLayout layout(entries);
    File = BuildPackage(layout);
    PyzEntry = static_cast<UInt32>(entries.size() - 1);
  }
  // The item of module k of kModules (-mpyz lists them after the entries).
  UInt32 Module(UInt32 k) const { return PyzEntry + 1 + k; }
  UInt32 Items() const { return Module(static_cast<UInt32>(kModules.size())); }
  static std::wstring In(const std::wstring& path) { return Sep(L"PYZ-00.pyz_extracted/" + path); }

  // The package's entries in a written file: type code and stored bytes.
  static std::vector<std::pair<char, Bytes>> Entries(const Bytes& file) {
    std::vector<std::pair<char, Bytes>> out;
    const uint8_t* c = file.data() + file.size() - 88;
    const uint32_t start = static_cast<uint32_t>(file.size()) - LoadBE32(c + 8);
    const uint32_t tocOffset = LoadBE32(c + 12), tocLength = LoadBE32(c + 16);
    for (uint32_t at = 0; at + 18 <= tocLength;) {
      const uint8_t* e = file.data() + start + tocOffset + at;
      const uint32_t length = LoadBE32(e), position = LoadBE32(e + 4), pack = LoadBE32(e + 8);
      out.emplace_back(static_cast<char>(e[17]), Bytes(file.begin() + start + position,
                                                       file.begin() + start + position + pack));
      if (length < 18) break;
      at += length;
    }
    return out;
  }
  // What a stored module gives back: its zlib stream (decrypted).
  Bytes Zlib(const Bytes& stored) const {
    if (!Encrypted) return stored;
    TqorAes128 aes(PyiCipherKey(KeyText).data());
    Bytes zlib(stored.size() - 16);
    aes.DecryptCtr(stored.data(), stored.data() + 16, zlib.data(), zlib.size());
    return zlib;
  }

  bool Encrypted;
  std::string KeyText;
  Bytes Pyz, File;
  UInt32 PyzEntry = 0;
};

// -mpyz; the PYZ entry, kept in the list, changes through its modules.
TUpdateOptions WithModules(const TPackageWithPyz& p) {
  TUpdateOptions options;
  options.Properties = {{L"pyz", L""}};
  options.ChangedThroughItsItems = {p.PyzEntry};
  return options;
}

}  // namespace

TEST(PyzUpdate, APackagesPyzModulesChangeThroughThePackage) {
  const Bytes code = Code("print('changed')");
  struct {
    const char* Name;
    std::function<void(TUpdateList&, const TPackageWithPyz&)> Change;
    std::vector<std::string> Names;
    const char* Changed;  // the module whose new code is written, or null
  } cases[] = {
      {"replaced",
       [&](TUpdateList& l, const TPackageWithPyz& p) {
         l.Replace(p.Module(2), TPackageWithPyz::In(L"mypkg/core.pyc"), Pyc(code));
       },
       {"alpha", "mypkg", "mypkg.core", "zeta"},
       "mypkg.core"},
      {"added",
       [&](TUpdateList& l, const TPackageWithPyz&) {
         l.Add(TPackageWithPyz::In(L"mypkg"), Bytes(), true);
         l.Add(TPackageWithPyz::In(L"mypkg/extra.pyc"), Pyc(code));
       },
       {"alpha", "mypkg", "mypkg.core", "mypkg.extra", "zeta"},
       "mypkg.extra"},
      {"deleted",
       [&](TUpdateList& l, const TPackageWithPyz& p) { l.Delete(p.Module(3)); },
       {"alpha", "mypkg", "mypkg.core"},
       nullptr},
      {"renamed",
       [&](TUpdateList& l, const TPackageWithPyz& p) {
         l.Rename(p.Module(0), TPackageWithPyz::In(L"first.pyc"));
       },
       {"first", "mypkg", "mypkg.core", "zeta"},
       nullptr},
  };
  for (bool encrypted : {false, true}) {
    const TPackageWithPyz p(encrypted);
    const auto before = Modules(p.Pyz, encrypted);
    const auto entriesBefore = TPackageWithPyz::Entries(p.File);
    for (const auto& c : cases) {
      const std::string what = std::string(c.Name) + (encrypted ? " (encrypted)" : "");
      TUpdateList list = TUpdateList::KeepAll(p.Items());
      c.Change(list, p);
      const TUpdateOutcome r = RunUpdateSession(kCArchiveClassID, p.File, list, WithModules(p));
      ASSERT_EQ(S_OK, r.Result) << what << ": " << r.Describe();
      EXPECT_TRUE(r.Ok()) << what << ": " << r.Describe();
      // No password asked for: the package's key is the PYZ's.
      EXPECT_EQ(0, r.Callback->Count("CryptoGetTextPassword")) << what;
      const auto entries = TPackageWithPyz::Entries(r.Output);
      ASSERT_EQ(entriesBefore.size(), entries.size()) << what;
      for (size_t i = 0; i + 1 < entries.size(); ++i)
        EXPECT_EQ(entriesBefore[i], entries[i]) << what << ": entry " << i;
      ASSERT_EQ('z', entries.back().first) << what;
      const auto after = Modules(entries.back().second, encrypted);
      EXPECT_EQ(c.Names, Names(after)) << what;
      for (const TModule& m : after) {
        if (c.Changed && m.Name == c.Changed) {
          EXPECT_EQ(ZlibCompress(code, 6), p.Zlib(m.Stored)) << what;
          continue;
        }
        const TModule* was = Find(before, m.Name == "first" ? "alpha" : m.Name);
        ASSERT_NE(nullptr, was) << what << ": " << m.Name;
        EXPECT_EQ(was->Stored, m.Stored) << what << ": " << m.Name << " kept byte for byte";
      }
    }
  }
}

TEST(PyzUpdate, APackagesPyzModulesThatCannotBeWrittenFailTheWholeUpdate) {
  const uint8_t magic312[4] = {0xCB, 0x0D, 0x0D, 0x0A};
  const Bytes code = Code("print('changed')");
  struct {
    const char* Name;
    std::function<void(TUpdateList&, const TPackageWithPyz&)> Change;
    bool WithPyz;
    const char* Reason;
  } cases[] = {
      {"another Python's module",
       [&](TUpdateList& l, const TPackageWithPyz& p) {
         l.Replace(p.Module(0), TPackageWithPyz::In(L"alpha.pyc"), Pyc(code, magic312));
       },
       true,
       "PYZ-00.pyz: alpha.pyc: its magic is CB 0D 0D 0A (Python 3.12), the archive's modules "
       "need A7 0D 0D 0A (Python 3.11)"},
      {"a new module in no package",
       [&](TUpdateList& l, const TPackageWithPyz&) {
         l.Add(TPackageWithPyz::In(L"nopkg/mod.pyc"), Pyc(code));
       },
       true, "PYZ-00.pyz: nopkg/mod.pyc: nopkg is no package of the archive"},
      {"a module moved out of its PYZ",
       [&](TUpdateList& l, const TPackageWithPyz& p) { l.Rename(p.Module(0), L"alpha.pyc"); }, true,
       "alpha.pyc: a module of PYZ-00.pyz cannot leave its PYZ archive"},
      {"the PYZ entry replaced too",
       [&](TUpdateList& l, const TPackageWithPyz& p) {
         l.Replace(p.PyzEntry, L"", p.Pyz);
         l.Delete(p.Module(1));
       },
       true, "PYZ-00.pyz is replaced while its modules are changed"},
      {"the PYZ entry deleted",
       [&](TUpdateList& l, const TPackageWithPyz& p) {
         l.Delete(p.PyzEntry);
         l.Delete(p.Module(1));
       },
       true, "PYZ-00.pyz is deleted while its modules are changed"},
      {"a module without -mpyz",
       [&](TUpdateList& l, const TPackageWithPyz&) {
         l.Add(TPackageWithPyz::In(L"new.pyc"), Pyc(code));
       },
       false, "the modules of PYZ-00.pyz are changed under -mpyz"},
  };
  for (bool encrypted : {false, true}) {
    const TPackageWithPyz p(encrypted);
    for (const auto& c : cases) {
      const std::string what = std::string(c.Name) + (encrypted ? " (encrypted)" : "");
      TUpdateList list = TUpdateList::KeepAll(c.WithPyz ? p.Items() : p.PyzEntry + 1);
      c.Change(list, p);
      const TUpdateOutcome r = RunUpdateSession(kCArchiveClassID, p.File, list,
                                                c.WithPyz ? WithModules(p) : TUpdateOptions());
      EXPECT_NE(S_OK, r.Result) << what;
      EXPECT_TRUE(r.Ok()) << what << ": " << r.Describe();
      EXPECT_NE(std::string::npos, r.Refusal.find(c.Reason)) << what << ": " << r.Refusal;
      EXPECT_TRUE(r.Output.empty()) << what;
    }
  }
  // A key module whose key opens none of the PYZ's modules writes nothing
  // (nor asks for a password: the package's key is the key).
  const TPackageWithPyz wrongKey(true, "short");
  TUpdateList list = TUpdateList::KeepAll(wrongKey.Items());
  list.Replace(wrongKey.Module(0), TPackageWithPyz::In(L"alpha.pyc"), Pyc(code));
  const TUpdateOutcome r =
      RunUpdateSession(kCArchiveClassID, wrongKey.File, list, WithModules(wrongKey));
  EXPECT_NE(S_OK, r.Result);
  EXPECT_TRUE(r.Ok()) << r.Describe();
  EXPECT_NE(std::string::npos,
            r.Refusal.find("PYZ-00.pyz: the package's key does not fit its PYZ archive"))
      << r.Refusal;
  EXPECT_TRUE(r.Output.empty());
}
