// Triage: onefile or onedir, PyArmor and its serial, encryption, the
// PyInstaller releases a package's structure allows, what each script is and
// where each entry lies; over packages built here with only the names and
// layouts that carry each tell, and over the real samples.
#include <gtest/gtest.h>

#include <algorithm>

#include "formats/carchive/qorCArchive.h"
#include "formats/carchive/qorCArchiveTriage.h"
#include "formats/qorModuleNames.h"
#include "library/qor7zExports.h"
#include "tests/fakehost/Harness.h"
#include "tests/support/EncryptedPyzBuilder.h"
#include "tests/support/PackageBuilder.h"
#include "tests/support/PyiKeyModules.h"
#include "tests/support/PyzBuilder.h"
#include "tests/support/RealSamples.h"
#include "tests/support/TestBytes.h"

using namespace fakehost;

namespace {

// A module as releases up to 5.2 store it: a .pyc header first.
Bytes ModuleWithHeader(uint32_t seed = 7) {
  // The seed pattern fills all 40 bytes first, and the fixed values then overwrite bytes 0 to 3
  // and byte 16. Byte 16 gets 0xE3, the value that ScriptRolesAndOffsets expects as the first byte
  // of CodeBytes, so the code lies behind a 16-byte header whose bytes 4 to 15 remain pattern
  // bytes.
  Bytes b = PatternBytes(40, seed);
  b[0] = 0x55;
  b[1] = 0x0D;
  b[2] = 0x0D;
  b[3] = 0x0A;
  b[16] = 0xE3;
  return b;
}

// A PYZ archive's first bytes with the encryption flag after the header.
Bytes PyzHead(uint8_t flag) {
  // The flag is byte 12, right behind three groups of four bytes. The head is 17 bytes long in
  // all, the same number that bytes 8 to 11 hold, so changing the length means changing that
  // number too.
  Bytes b = {'P', 'Y', 'Z', 0, 0xA7, 0x0D, 0x0D, 0x0A, 0, 0, 0, 17, flag, 0, 0, 0, 0};
  return b;
}

std::vector<TEntryLayout> OldBootstrap(bool header) {
  auto module = [header](uint32_t seed) {
    return header ? ModuleWithHeader(seed) : CodeBytes(40, seed);
  };
  return {{"struct", module(1), 'm', true},
          {"pyimod01_os_path", module(2), 'm', true},
          {"pyimod02_archive", module(3), 'm', true},
          {"pyimod03_importers", module(4), 'm', true},
          {"pyiboot01_bootstrap", CodeBytes(60, 5), 's', true},
          {"main", CodeBytes(60, 6), 's', true}};
}

// Differs from OldBootstrap in the pyimod names: archive moves from 02 to 01, importers from 03 to
// 02, and ctypes takes 03. The struct module, the pyiboot01_bootstrap script and main are in both
// lists, so they cannot tell the two layouts apart. No module here has a header.
std::vector<TEntryLayout> NewBootstrap() {
  return {{"struct", CodeBytes(40, 1), 'm', true},
          {"pyimod01_archive", CodeBytes(40, 2), 'm', true},
          {"pyimod02_importers", CodeBytes(40, 3), 'm', true},
          {"pyimod03_ctypes", CodeBytes(40, 4), 'm', true},
          {"pyiboot01_bootstrap", CodeBytes(60, 5), 's', true},
          {"main", CodeBytes(60, 6), 's', true}};
}

// Takes the first list by value, so the caller's copy stays as it was, and appends the second
// behind it. Swapping the arguments puts the extra entries in front, as the encrypted case does to
// place the key module before the bootstrap.
std::vector<TEntryLayout> With(std::vector<TEntryLayout> entries,
                               const std::vector<TEntryLayout>& more) {
  entries.insert(entries.end(), more.begin(), more.end());
  return entries;
}

// The version is stored as given, in one of two notations: 26, 27 and 38 in the cases that expect
// OldVersionNumber, 307 to 314 in those that expect NewVersionNumber. Writing 308 in place of 38
// therefore changes the tells and not just the Python release.
TPackageLayout Layout(std::vector<TEntryLayout> entries, uint32_t version,
                      bool shortCookie = false) {
  TPackageLayout layout(std::move(entries));
  layout.PythonVersion = version;
  layout.ShortCookie = shortCookie;
  return layout;
}

const Tqor7zCArchiveArchive& Handler(THarness& o) {
  return *static_cast<Tqor7zCArchiveArchive*>(
      static_cast<Tqor7zArchive*>(static_cast<IInArchive*>(o.Archive.Get())));
}

}  // namespace

// Each tell, on a package that carries it: the tells found and the range
// they leave with the package's Python.
TEST(CArchiveTriage, EachTellNarrowsTheReleases) {
  const TEntryLayout pyz("PYZ-00.pyz", PatternBytes(30, 9), 'z');
  const struct {
    const char* What;
    TPackageLayout Package;
    std::vector<TqorPyiTell> Tells;
    const wchar_t* Range;
  } cases[] = {
      {"1.x: short cookie, Python 2.6, modules with a header",
       Layout({{"iu", ModuleWithHeader(), 'm'}, {"_mountzlib", CodeBytes(40), 's'}}, 26, true),
       {TqorPyiTell::ShortCookie, TqorPyiTell::OldVersionNumber, TqorPyiTell::ModulesWithHeader},
       L"1.0 - 2.0"},
      {"2.0: short cookie, Python 2.7, its loader as scripts",
       Layout({{"carchive", CodeBytes(40, 1), 's'},
               {"iu", CodeBytes(40, 2), 's'},
               {"_pyi_bootstrap", CodeBytes(40, 3), 's'},
               {"struct", ModuleWithHeader(), 'm'}},
              27, true),
       {TqorPyiTell::ShortCookie, TqorPyiTell::OldVersionNumber, TqorPyiTell::ModulesWithHeader},
       L"1.0 - 2.0"},
      {"2.1: the 88-byte cookie and the pyi_ loader scripts",
       Layout({{"pyi_carchive", CodeBytes(40, 1), 's'},
               {"pyi_importers", CodeBytes(40, 2), 's'},
               {"_pyi_bootstrap", CodeBytes(40, 3), 's'},
               {"struct", ModuleWithHeader(), 'm'}},
              27),
       {TqorPyiTell::FullCookie, TqorPyiTell::OldVersionNumber, TqorPyiTell::LoaderNames21,
        TqorPyiTell::ModulesWithHeader},
       L"2.1"},
      {"2.1's loader names on a short cookie: before 3.0 only",
       Layout({{"pyi_os_path", ModuleWithHeader(), 'm'}}, 27, true),
       {TqorPyiTell::ShortCookie, TqorPyiTell::OldVersionNumber, TqorPyiTell::LoaderNames21,
        TqorPyiTell::ModulesWithHeader},
       L"1.0 - 2.0"},
      {"3.x on Python 3.3",
       Layout(With(OldBootstrap(true), {pyz}), 33),
       {TqorPyiTell::FullCookie, TqorPyiTell::OldVersionNumber, TqorPyiTell::OldBootstrapModules,
        TqorPyiTell::ModulesWithHeader},
       L"3.0 - 3.3"},
      {"3.x on Python 3.4",
       Layout(With(OldBootstrap(true), {pyz}), 34),
       {TqorPyiTell::FullCookie, TqorPyiTell::OldVersionNumber, TqorPyiTell::OldBootstrapModules,
        TqorPyiTell::ModulesWithHeader},
       L"3.0 - 3.5"},
      {"3.x to 4.2 on Python 3.5",
       Layout(With(OldBootstrap(true), {pyz}), 35),
       {TqorPyiTell::FullCookie, TqorPyiTell::OldVersionNumber, TqorPyiTell::OldBootstrapModules,
        TqorPyiTell::ModulesWithHeader},
       L"3.0 - 4.2"},
      {"3.3 and later on Python 3.6",
       Layout(With(OldBootstrap(true), {pyz}), 36),
       {TqorPyiTell::FullCookie, TqorPyiTell::OldVersionNumber, TqorPyiTell::OldBootstrapModules,
        TqorPyiTell::ModulesWithHeader},
       L"3.3 - 4.5"},
      {"encrypted 3.x on Python 2.7: --key came with 3.0",
       Layout(With({{"pyimod00_crypto_key", ModuleWithHeader(1), 'm', true}},
                   {{"iu", ModuleWithHeader(2), 'm'}, {"main", CodeBytes(40), 's'}}),
              27),
       {TqorPyiTell::FullCookie, TqorPyiTell::OldVersionNumber, TqorPyiTell::ModulesWithHeader,
        TqorPyiTell::EncryptedModules},
       L"3.0 - 3.6"},
      {"3.x on Python 2.7",
       Layout(With(OldBootstrap(true), {pyz}), 27),
       {TqorPyiTell::FullCookie, TqorPyiTell::OldVersionNumber, TqorPyiTell::OldBootstrapModules,
        TqorPyiTell::ModulesWithHeader},
       L"3.0 - 3.6"},
      {"4.x on Python 3.8, the old version number",
       Layout(With(OldBootstrap(true), {pyz}), 38),
       {TqorPyiTell::FullCookie, TqorPyiTell::OldVersionNumber, TqorPyiTell::OldBootstrapModules,
        TqorPyiTell::ModulesWithHeader},
       L"3.6 - 4.5"},
      {"4.6 to 5.2 on Python 3.10",
       Layout(With(OldBootstrap(true), {pyz}), 310),
       {TqorPyiTell::FullCookie, TqorPyiTell::NewVersionNumber, TqorPyiTell::OldBootstrapModules,
        TqorPyiTell::ModulesWithHeader},
       L"4.6 - 5.2"},
      {"5.3 and later on Python 3.7: modules without a header",
       Layout(With(NewBootstrap(), {pyz}), 307),
       {TqorPyiTell::FullCookie, TqorPyiTell::NewVersionNumber, TqorPyiTell::NewBootstrapModules,
        TqorPyiTell::ModulesWithoutHeader},
       L"5.3 - 5.13"},
      {"encrypted 5.3 build: the key module",
       Layout(
           With({{"pyimod00_crypto_key", CodeBytes(40), 'm', true}}, With(NewBootstrap(), {pyz})),
           310),
       {TqorPyiTell::FullCookie, TqorPyiTell::NewVersionNumber, TqorPyiTell::NewBootstrapModules,
        TqorPyiTell::ModulesWithoutHeader, TqorPyiTell::EncryptedModules},
       L"5.3 - 5.13"},
      {"encrypted: the PYZ header's flag alone",
       Layout(With(NewBootstrap(), {{"PYZ-00.pyz", PyzHead(1), 'z'}}), 311),
       {TqorPyiTell::FullCookie, TqorPyiTell::NewVersionNumber, TqorPyiTell::NewBootstrapModules,
        TqorPyiTell::ModulesWithoutHeader, TqorPyiTell::EncryptedModules},
       L"5.5 - 5.13"},
      {"6.0: the contents directory",
       Layout(With(NewBootstrap(), {{"pyi-contents-directory _internal", {}, 'o'}, pyz}), 308),
       {TqorPyiTell::FullCookie, TqorPyiTell::NewVersionNumber, TqorPyiTell::NewBootstrapModules,
        TqorPyiTell::ModulesWithoutHeader, TqorPyiTell::ContentsDirectory},
       L"6.0 or later"},
      {"6.0: symbolic links",
       Layout(With(NewBootstrap(), {{"lib/a.so", Bytes{'b'}, 'n'}, pyz}), 312),
       {TqorPyiTell::FullCookie, TqorPyiTell::NewVersionNumber, TqorPyiTell::NewBootstrapModules,
        TqorPyiTell::ModulesWithoutHeader, TqorPyiTell::SymbolicLinks},
       L"6.0 or later"},
      {"PYZ.pyz on Python 3.14",
       Layout(With(NewBootstrap(), {{"PYZ.pyz", PatternBytes(30), 'z'}}), 314),
       {TqorPyiTell::FullCookie, TqorPyiTell::NewVersionNumber, TqorPyiTell::NewBootstrapModules,
        TqorPyiTell::ModulesWithoutHeader, TqorPyiTell::PyzNamedPyzPyz},
       L"6.16 or later"},
      {"Python 3.13 alone",
       Layout({{"main", CodeBytes(40), 's'}}, 313),
       {TqorPyiTell::FullCookie, TqorPyiTell::NewVersionNumber},
       L"6.10 or later"},
      {"no contents directory pins nothing (6.x with --contents-directory .)",
       Layout(With(NewBootstrap(), {pyz}), 312),
       {TqorPyiTell::FullCookie, TqorPyiTell::NewVersionNumber, TqorPyiTell::NewBootstrapModules,
        TqorPyiTell::ModulesWithoutHeader},
       L"5.13 or later"},
      {"contradicting tells: no release",
       Layout(With(OldBootstrap(false), {{"x", {}, 'n'}}), 308),
       {TqorPyiTell::FullCookie, TqorPyiTell::NewVersionNumber, TqorPyiTell::OldBootstrapModules,
        TqorPyiTell::ModulesWithoutHeader, TqorPyiTell::SymbolicLinks},
       nullptr},
      {"2.1's loader names in a 6.x package: no release",
       Layout(With(NewBootstrap(), {{"pyi_archive", CodeBytes(40), 's'}, {"x", {}, 'n'}}), 312),
       {TqorPyiTell::FullCookie, TqorPyiTell::NewVersionNumber, TqorPyiTell::LoaderNames21,
        TqorPyiTell::NewBootstrapModules, TqorPyiTell::ModulesWithoutHeader,
        TqorPyiTell::SymbolicLinks},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    THarness o = OpenArchive(kCArchiveClassID, BuildPackage(c.Package));
    ASSERT_EQ(S_OK, o.OpenResult) << o.Refusal();
    EXPECT_EQ(c.Tells, Handler(o).Triage().Tells);
    TValue range = o.ArchiveProperty(kpidPyiReleases);
    if (c.Range) {
      EXPECT_EQ(VT_BSTR, range.Type);
      EXPECT_EQ(std::wstring(c.Range), range.Text);
    } else {
      EXPECT_EQ(VT_EMPTY, range.Type);
    }
  }
}

// With the package's key, the cipher that opens its PYZ modules is a tell:
// AES-CTR (tinyaes) 4.0 to 5.13, AES-CFB8 the 3.x releases.
TEST(CArchiveTriage, TheCipherOfEncryptedModules) {
  const TPyiKeyModuleFixture* fixture = nullptr;
  for (const TPyiKeyModuleFixture& f : kPyiKeyModules)
    if (f.Version == 306 && std::string(f.Name) == "generated") fixture = &f;
  ASSERT_NE(nullptr, fixture);
  Bytes keyModule = Hex(fixture->Magic);
  keyModule.resize(12, 0);
  AppendBytes(keyModule, Hex(fixture->Code));
  const Bytes keyBytes = Hex(fixture->Key);
  const std::string key(keyBytes.begin(), keyBytes.end());
  const struct {
    const char* What;
    TPyzCipher Cipher;
    std::string Key;
    const wchar_t* Range;
    bool CipherTell;
  } cases[] = {
      {"AES-CTR", TPyzCipher::Ctr, key, L"4.0 - 4.5", true},
      {"AES-CFB8", TPyzCipher::Cfb8, key, L"3.3 - 3.6", true},
      {"a key that opens nothing: encryption alone", TPyzCipher::Ctr, "another key", L"3.3 - 4.5",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    const Bytes pyz =
        BuildEncryptedPyz({{"app", 0, PatternBytes(300, 1)}, {"app.util", 0, PatternBytes(200, 2)}},
                          c.Cipher, c.Key, Hex(fixture->Magic).data());
    THarness o =
        OpenArchive(kCArchiveClassID,
                    BuildPackage(Layout(With({{"pyimod00_crypto_key", keyModule, 'm', true}},
                                             With(OldBootstrap(true), {{"PYZ-00.pyz", pyz, 'z'}})),
                                        36)));
    ASSERT_EQ(S_OK, o.OpenResult) << o.Refusal();
    EXPECT_EQ(std::wstring(c.Range), o.ArchiveProperty(kpidPyiReleases).Text);
    const std::vector<TqorPyiTell>& tells = Handler(o).Triage().Tells;
    const TqorPyiTell tell =
        c.Cipher == TPyzCipher::Ctr ? TqorPyiTell::AesCtrModules : TqorPyiTell::AesCfb8Modules;
    EXPECT_EQ(c.CipherTell, std::find(tells.begin(), tells.end(), tell) != tells.end());
    EXPECT_EQ(L"onedir encrypted", o.ArchiveProperty(kpidCharacts).Text);
  }
}

// The table itself: every row's bounds in order, releases as major*100+minor.
TEST(CArchiveTriage, TablesHoldOrderedReleases) {
  for (const TqorPyiTellRow& row : PyiTellTable()) {
    SCOPED_TRACE(row.Text);
    EXPECT_LE(kPyiReleaseFirst, row.From);
    EXPECT_LE(row.From, row.Until);
    EXPECT_LT(row.From % 100, 50u);
  }
  for (const TqorPyiBootstrapRow& row : PyiBootstrapTable()) {
    SCOPED_TRACE(row.Name);
    EXPECT_LE(kPyiReleaseFirst, row.From);
    EXPECT_LE(row.From, row.Until);
  }
  UInt32 lastPython = 0;
  for (const TqorPyiPythonRow& row : PyiPythonTable()) {
    EXPECT_LT(lastPython, row.PythonFrom);
    EXPECT_LE(row.PythonFrom, row.PythonUntil);
    EXPECT_LE(row.From, row.Until);
    lastPython = row.PythonUntil;
  }
}

// onefile by the bootloader's rule (entries it must write to disk first),
// PyArmor by its runtime's names in the package or in its PYZ, encryption.
TEST(CArchiveTriage, CharacteristicsAndPyArmor) {
  auto pyzWith = [](const std::vector<std::string>& names) {
    std::vector<TPyzModule> modules;
    for (const std::string& name : names) modules.push_back({name, 0, CodeBytes(20)});
    return TEntryLayout("PYZ-00.pyz", BuildPyz(modules), 'z');
  };
  const TEntryLayout main("main", CodeBytes(60), 's', true);
  const struct {
    const char* What;
    std::vector<TEntryLayout> Entries;
    const wchar_t* Flags;
    const wchar_t* Serial;
  } cases[] = {
      {"scripts and modules only", {main, pyzWith({"os", "json"})}, L"onedir", nullptr},
      {"a binary", {{"python311.dll", PatternBytes(10), 'b'}, main}, L"onefile", nullptr},
      {"a data file", {{"data/a.txt", PatternBytes(10), 'x'}, main}, L"onefile", nullptr},
      {"a zip file", {{"eggs/a.egg", PatternBytes(10), 'Z'}, main}, L"onefile", nullptr},
      {"a dependency", {{"other:lib/a.dll", {}, 'd'}, main}, L"onefile", nullptr},
      {"a symbolic link", {{"lib/a.so", Bytes{'b'}, 'n'}, main}, L"onefile", nullptr},
      {"options and the PYZ are no files",
       {{"pyi-contents-directory _internal", {}, 'o'}, main},
       L"onedir",
       nullptr},
      {"PyArmor 7: pytransform in the PYZ",
       {main, pyzWith({"os", "pytransform"})},
       L"onedir PyArmor:1-7",
       nullptr},
      {"PyArmor 7: _pytransform library",
       {{"_pytransform.dll", PatternBytes(10), 'b'}, main},
       L"onefile PyArmor:1-7",
       nullptr},
      {"PyArmor 7: pytransform module entry",
       {{"pytransform", CodeBytes(20), 'm'}, main},
       L"onedir PyArmor:1-7",
       nullptr},
      {"PyArmor 8: runtime package in the PYZ",
       {main, pyzWith({"pyarmor_runtime_004711", "app.core"})},
       L"onedir PyArmor:8+",
       L"004711"},
      {"PyArmor 8: runtime library in a onefile",
       {{"pyarmor_runtime_000000\\pyarmor_runtime.pyd", PatternBytes(10), 'b'}, main},
       L"onefile PyArmor:8+",
       L"000000"},
      {"PyArmor 8 below a package of the program",
       {main, pyzWith({"app.pyarmor_runtime_123456"})},
       L"onedir PyArmor:8+",
       L"123456"},
      {"not a serial: five digits, letters",
       {main, pyzWith({"pyarmor_runtime_12345", "pyarmor_runtime_12345x", "mypytransform"})},
       L"onedir",
       nullptr},
      {"encrypted",
       {{"pyimod00_crypto_key", CodeBytes(20), 'm'}, main, {"PYZ-00.pyz", PyzHead(1), 'z'}},
       L"onedir encrypted",
       nullptr},
      {"a flag byte of 0 is no encryption",
       {main, {"PYZ-00.pyz", PyzHead(0), 'z'}},
       L"onedir",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    THarness o = OpenArchive(kCArchiveClassID, BuildPackage(Layout(c.Entries, 311)));
    ASSERT_EQ(S_OK, o.OpenResult) << o.Refusal();
    TValue flags = o.ArchiveProperty(kpidCharacts);
    EXPECT_EQ(VT_BSTR, flags.Type);
    EXPECT_EQ(std::wstring(c.Flags), flags.Text);
    TValue serial = o.ArchiveProperty(kpidPyArmorSerial);
    if (c.Serial) {
      EXPECT_EQ(std::wstring(c.Serial), serial.Text);
    } else {
      EXPECT_EQ(VT_EMPTY, serial.Type);
    }
  }
  // A package opened from a sibling file says so.
  TqorTriage triage;
  triage.Onefile = true;
  triage.PyArmor = kPyArmorUpTo7 | kPyArmor8;
  triage.Encrypted = true;
  EXPECT_EQ(L"onefile PyArmor:1-7 PyArmor:8+ encrypted side-loaded", TriageFlagsText(triage, true));
}

// A PYZ archive gives the triage each distinct module name once: names that
// refer back to one are that one, so a name referred to by many modules is
// looked at once, and PyArmor is found in it as in any other.
TEST(CArchiveTriage, ModuleNamesReferredToAreSeenOnce) {
  TMarshalToc toc;
  toc.List(203);
  toc.Tuple(2).Name("app.pyarmor_runtime_004711", 0xDA);  // flagged: slot 1
  toc.Tuple(3).Int(0, false).Int(12, false).Int(0, false);
  for (int i = 0; i < 200; ++i)
    toc.Tuple(2).Ref(1).Tuple(3).Int(0, false).Int(12, false).Int(0, false);
  toc.Tuple(2).Name("pytransform", 0x5A).Tuple(3).Int(0, false).Int(12, false).Int(0, false);
  toc.Tuple(2).Name("", 0x5A).Tuple(3).Int(0, false).Int(12, false).Int(0, false);
  const Bytes pyz = BuildPyz({}, kPyzMagic311, &toc);

  THarness p = OpenArchive(kZlibArchiveClassID, pyz);
  ASSERT_EQ(S_OK, p.OpenResult) << p.Refusal();
  ASSERT_EQ(203u, p.Count());
  struct TNames : TqorModuleNameVisitor {
    std::vector<std::string> Seen;
    void Visit(const char* name, size_t length) override { Seen.emplace_back(name, length); }
  } names;
  ASSERT_TRUE(VisitModuleNamesOf(p.Archive.Get(), names));
  EXPECT_EQ((std::vector<std::string>{"app.pyarmor_runtime_004711", "pytransform"}), names.Seen);

  THarness o = OpenArchive(
      kCArchiveClassID,
      BuildPackage(Layout({{"main", CodeBytes(60), 's', true}, {"PYZ-00.pyz", pyz, 'z'}}, 311)));
  ASSERT_EQ(S_OK, o.OpenResult) << o.Refusal();
  EXPECT_EQ(L"onedir PyArmor:1-7 PyArmor:8+", o.ArchiveProperty(kpidCharacts).Text);
  EXPECT_EQ(L"004711", o.ArchiveProperty(kpidPyArmorSerial).Text);
}

// Scripts say what they are; every entry says where its first byte lies in
// the file opened; a module of the PYZ under -mpyz keeps its type.
TEST(CArchiveTriage, ScriptRolesAndOffsets) {
  TPackageLayout layout = Layout({{"pyiboot01_bootstrap", CodeBytes(60, 1), 's', true},
                                  {"pyi_rth_inspect", CodeBytes(60, 2), 's', true},
                                  {"main", CodeBytes(60, 3), 's', true},
                                  {"_pyi_bootstrap", CodeBytes(60, 4), 's'},
                                  {"pyimod01_archive", CodeBytes(40, 5), 'm'},
                                  {"lib/a.dll", PatternBytes(100, 6), 'b'},
                                  {"PYZ-00.pyz", BuildPyz({{"os", 0, CodeBytes(20)}}), 'z'}},
                                 312);
  layout.Prefix = PatternBytes(1000, 3);
  std::vector<uint32_t> positions;
  const Bytes file = BuildPackage(layout, &positions);
  // _pyi_bootstrap is 2.x's: in a 6.x package it is the program's own.
  const wchar_t* roles[] = {L"bootstrap", L"runtime hook", L"entry point", L"entry point",
                            nullptr,      nullptr,         nullptr};
  THarness o(kCArchiveClassID);
  ASSERT_EQ(S_OK, o.Open(file));
  for (UInt32 i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    TValue role = o.Property(i, kpidCharacts);
    if (roles[i]) {
      EXPECT_EQ(std::wstring(roles[i]), role.Text);
    } else {
      EXPECT_EQ(VT_EMPTY, role.Type);
    }
    EXPECT_EQ(UInt64(1000) + positions[i], o.Number(i, kpidOffset));
    // The bytes at that offset are the entry's stored bytes.
  }
  EXPECT_EQ('P', file[1000 + positions[6]]);
  EXPECT_EQ(0xE3, file[1000 + positions[4]]);

  // A TOC position past the entries' data gives no offset.
  TPackageLayout damaged = Layout({{"main", CodeBytes(60), 's'}}, 312);
  damaged.Entries[0].Position = 100000;
  THarness d = OpenArchive(kCArchiveClassID, BuildPackage(damaged));
  ASSERT_EQ(S_OK, d.OpenResult);
  EXPECT_EQ(VT_EMPTY, d.Property(0, kpidOffset).Type);
}

// Each release's bootstrap scripts are bootstrap only in a package whose
// tells allow that release; elsewhere they are the program's own scripts.
TEST(CArchiveTriage, BootstrapNamesCountInTheirReleasesOnly) {
  const std::vector<TEntryLayout> v20 = {{"struct", ModuleWithHeader(), 'm'}};
  const std::vector<TEntryLayout> v21 = {{"struct", ModuleWithHeader(), 'm'},
                                         {"pyi_carchive", CodeBytes(40, 9), 's'}};
  const struct {
    const char* What;
    TPackageLayout Package;
    std::vector<std::pair<const char*, const wchar_t*>> Roles;
  } cases[] = {
      {"1.0 - 2.0 (24-byte cookie)",
       Layout(v20, 27, true),
       {{"carchive", L"bootstrap"},
        {"archive", L"bootstrap"},
        {"iu", L"bootstrap"},
        {"_pyi_bootstrap", L"bootstrap"},
        {"useUnicode", L"bootstrap"},
        {"removeTK", L"bootstrap"},
        {"pyi_carchive", L"entry point"},
        {"pyiboot01_bootstrap", L"entry point"},
        {"main", L"entry point"}}},
      {"2.1 (88-byte cookie, pyi_ loader names)",
       Layout(v21, 27),
       {{"pyi_archive", L"bootstrap"},
        {"_pyi_egg_install", L"bootstrap"},
        {"_pyi_bootstrap", L"bootstrap"},
        {"archive", L"entry point"},
        {"carchive", L"entry point"},
        {"_mountzlib", L"entry point"},
        {"pyiboot01_bootstrap", L"entry point"}}},
      {"6.x",
       Layout(NewBootstrap(), 312),
       {{"archive", L"entry point"},
        {"carchive", L"entry point"},
        {"iu", L"entry point"},
        {"_pyi_bootstrap", L"entry point"},
        {"useTK", L"entry point"},
        {"pyiboot01_bootstrap", L"bootstrap"},
        {"pyiboot02_egg_install", L"bootstrap"},
        {"pyiboot03_other", L"entry point"},
        {"pyi_rth_pkgutil", L"runtime hook"}}},
      {"tells that leave no release: the names decide",
       Layout(With(OldBootstrap(false), {{"x", {}, 'n'}}), 308),
       {{"archive", L"bootstrap"}, {"pyiboot01_bootstrap", L"bootstrap"}, {"app", L"entry point"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TPackageLayout layout = c.Package;
    for (const auto& role : c.Roles) layout.Entries.push_back({role.first, CodeBytes(30, 4), 's'});
    THarness o = OpenArchive(kCArchiveClassID, BuildPackage(layout));
    ASSERT_EQ(S_OK, o.OpenResult) << o.Refusal();
    const size_t first = c.Package.Entries.size();
    for (size_t k = 0; k < c.Roles.size(); ++k) {
      SCOPED_TRACE(c.Roles[k].first);
      EXPECT_EQ(std::wstring(c.Roles[k].second),
                o.Text(static_cast<UInt32>(first + k), kpidCharacts));
    }
  }
  // A program's own archive.py in a package of 2.0's form alone is 2.0's.
  // The names themselves (but 2.1's loader) narrow nothing.
  THarness o = OpenArchive(
      kCArchiveClassID,
      BuildPackage(Layout(With(NewBootstrap(), {{"archive", CodeBytes(30), 's'}}), 312)));
  EXPECT_EQ(L"5.13 or later", o.ArchiveProperty(kpidPyiReleases).Text);
}

TEST(CArchiveTriage, ModulesUnderPyzKeepWhatTheirFormatSays) {
  std::vector<uint32_t> modules;
  TPackageLayout layout = Layout(
      {{"main", CodeBytes(60), 's', true},
       {"PYZ-00.pyz", BuildPyz({{"app", 0, CodeBytes(20)}}, kPyzMagic311, nullptr, &modules), 'z'}},
      311);
  std::vector<uint32_t> entries;
  const Bytes file = BuildPackage(layout, &entries);
  THarness o(kCArchiveClassID);
  TqorComPtr<ISetProperties> set;
  ASSERT_EQ(S_OK, o.Archive.QueryTo(kIID_ISetProperties, set));
  const wchar_t* names[] = {L"pyz"};
  PROPVARIANT values[1];
  values[0].vt = VT_EMPTY;
  ASSERT_EQ(S_OK, set->SetProperties(names, values, 1));
  ASSERT_EQ(S_OK, o.Open(file));
  ASSERT_EQ(3u, o.Count());
  EXPECT_EQ(L"entry point", o.Text(0, kpidCharacts));
  // The module is what the PYZ format says of it: its Type, no role; its
  // offset is where its bytes lie in the file.
  EXPECT_EQ(std::wstring(L"PYZ-00.pyz_extracted") + kItemPathSeparator + L"app.pyc", o.Path(2));
  EXPECT_EQ(VT_EMPTY, o.Property(2, kpidCharacts).Type);
  EXPECT_EQ(layout.Prefix.size() + entries[1] + modules[0], o.Number(2, kpidOffset));
  EXPECT_EQ(L"Python module", o.Text(2, kpidType));
  EXPECT_EQ(L"onedir", o.ArchiveProperty(kpidCharacts).Text);
}

// Each real sample: its characteristics and the releases its structure
// allows, which hold the release its manifest row gives where it gives one
// (destard "3.0/3.1 era", openkeeper "pyi1", lava built with --key, the 6.x
// layouts).
TEST(CArchiveTriage, RealSamples) {
  if (RealSamplesDir().empty()) GTEST_SKIP() << "no real samples";
  const struct {
    const char* File;
    const wchar_t* Flags;
    const wchar_t* Range;
  } samples[] = {
      {"destard-py27-win-onefile.exe", L"onefile", L"3.0 - 3.6"},
      {"storagecleaner-py311-win-onedir.exe", L"onedir", L"5.5 or later"},
      {"dataanalysis-py312-win-onedir.exe", L"onedir", L"6.0 or later"},
      {"logicworker-py37-win-onedir.exe", L"onedir", L"3.4 - 4.5"},
      {"tfmenuconfig-py38-win32-onedir.exe", L"onedir", L"6.0 or later"},
      {"openkeeper-py26-pyi1-outPKG3.pkg", L"onedir", L"1.0 - 2.0"},
      {"ttk4145-py27-linux-onefile-out00-PKG.pkg", L"onefile", L"3.0 - 3.6"},
      {"pythontimer-py38-linux-onedir-elf", L"onedir", L"3.6 - 4.5"},
      {"pylock-py312-mac-arm64-signed", L"onedir", L"6.0 or later"},
      {"lava-py310-win-onedir-encrypted.exe", L"onedir encrypted", L"4.6 - 5.2"},
      {"platformer-py314-win-onedir.exe", L"onedir", L"6.16 or later"},
  };
  for (const auto& s : samples) {
    SCOPED_TRACE(s.File);
    const Bytes data = ReadRealSample(s.File);
    ASSERT_FALSE(data.empty());
    THarness o = OpenArchive(kCArchiveClassID, data);
    ASSERT_EQ(S_OK, o.OpenResult) << o.Refusal();
    EXPECT_EQ(std::wstring(s.Flags), o.ArchiveProperty(kpidCharacts).Text);
    EXPECT_EQ(std::wstring(s.Range), o.ArchiveProperty(kpidPyiReleases).Text);
    EXPECT_EQ(VT_EMPTY, o.ArchiveProperty(kpidPyArmorSerial).Type);
    // What Tarn composes is ASCII, the same bytes in every console.
    for (PROPID id :
         {PROPID(kpidCharacts), kpidPyiReleases, PROPID(kpidWarning), kpidPythonVersionText})
      for (wchar_t c : o.ArchiveProperty(id).Text) EXPECT_LT(c, 0x80) << id;
    // One entry point at least, and every script has a role.
    bool entryPoint = false;
    for (UInt32 i = 0; i < o.Count(); ++i) {
      if (o.Text(i, kpidType) != L"Python script") continue;
      const std::wstring role = o.Text(i, kpidCharacts);
      EXPECT_FALSE(role.empty()) << i;
      entryPoint = entryPoint || role == L"entry point";
    }
    EXPECT_TRUE(entryPoint);
  }
  // The encrypted sample's key opens its modules in counter mode (tinyaes).
  THarness lava =
      OpenArchive(kCArchiveClassID, ReadRealSample("lava-py310-win-onedir-encrypted.exe"));
  ASSERT_EQ(S_OK, lava.OpenResult);
  const std::vector<TqorPyiTell>& tells = Handler(lava).Triage().Tells;
  EXPECT_NE(tells.end(), std::find(tells.begin(), tells.end(), TqorPyiTell::AesCtrModules));
}
