#include "formats/carchive/qorCArchiveTriage.h"

#include <cstring>

#include "formats/qorMarshal.h"
#include "formats/qorPyInstallerTable.h"
#include "formats/qorPyiCryptoKey.h"
#include "formats/qorPythonTable.h"

namespace {

// The PYZ header's encryption flag: the byte after its 12-byte header, set to
// 1 by the releases that encrypt modules (the releases before wrote their
// compression level as four bytes there, and never 1 in the first byte).
constexpr size_t kPyzEncryptionFlagOffset = kPyzHeaderSize;

// The releases' own names for their bootstrap modules ("m" entries).
const char* const kOldBootstrapModules[] = {"pyimod01_os_path", "pyimod02_archive",
                                            "pyimod03_importers", "pyimod04_ctypes"};
const char* const kNewBootstrapModules[] = {"pyimod01_archive", "pyimod02_importers",
                                            "pyimod03_ctypes"};
constexpr char kContentsDirectoryOption[] = "pyi-contents-directory";
constexpr char kPyzPyzName[] = "PYZ.pyz";

constexpr char kRuntimeHookPrefix[] = "pyi_rth_";

// PyArmor's runtimes: "pytransform" (a module) with "_pytransform.<ext>" (its
// library) up to PyArmor 7; "pyarmor_runtime_NNNNNN" (a package with its
// library inside) from PyArmor 8, NNNNNN the licence's serial.
constexpr char kPyTransformModule[] = "pytransform";
constexpr char kPyTransformLibrary[] = "_pytransform.";
constexpr char kPyArmorRuntimePrefix[] = "pyarmor_runtime_";
constexpr size_t kPyArmorSerialDigits = 6;

bool StartsWith(const char* text, size_t length, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return length >= n && std::memcmp(text, prefix, n) == 0;
}

bool Equals(const char* text, size_t length, const char* other) {
  return length == std::strlen(other) && std::memcmp(text, other, length) == 0;
}

bool IsOneOf(const char* name, size_t length, const char* const* list, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (Equals(name, length, list[i])) return true;
  return false;
}

bool IsSeparator(char c) { return c == '/' || c == '\\' || c == '.'; }

// Whether a part of a name (between separators) is pyarmor_runtime_NNNNNN.
bool IsPyArmorRuntime(const char* part, size_t length) {
  constexpr size_t prefix = sizeof(kPyArmorRuntimePrefix) - 1;
  if (length != prefix + kPyArmorSerialDigits || !StartsWith(part, length, kPyArmorRuntimePrefix))
    return false;
  for (size_t i = prefix; i < length; ++i)
    if (part[i] < '0' || part[i] > '9') return false;
  return true;
}

// Bytes 2 and 3 of every .pyc magic; the first byte of marshalled code.
bool HasPycHeader(const char* head, size_t length) {
  return StartsWithPycMagic(reinterpret_cast<const uint8_t*>(head), length);
}
bool IsBareCode(const char* head, size_t length) {
  return StartsMarshalCode(reinterpret_cast<const uint8_t*>(head), length);
}

std::wstring ReleaseText(UInt32 release) {
  return std::to_wstring(release / 100) + L"." + std::to_wstring(release % 100);
}

// Whether a row's releases meet the triage's.
bool Meets(UInt32 from, UInt32 until, const TqorTriage& triage) {
  return !triage.Fits || (from <= triage.Until && until >= triage.From);
}

}  // namespace

// The table of tells. Each row holds the releases that write packages so,
// as PyInstaller's history gives them; where a bound is not pinned to one
// release, the row keeps the wider one.
const std::vector<TqorPyiTellRow>& PyiTellTable() {
  static const std::vector<TqorPyiTellRow> table = {
      // 2.1 gave the cookie the Python library's name.
      {TqorPyiTell::ShortCookie, "24-byte cookie", kPyiReleaseFirst, 200},
      {TqorPyiTell::FullCookie, "88-byte cookie", 201, kPyiReleaseOpen},
      // 4.6 writes 3.10 as 310: the version moved to major * 100 + minor.
      {TqorPyiTell::OldVersionNumber, "Python version as major*10+minor", kPyiReleaseFirst, 405},
      {TqorPyiTell::NewVersionNumber, "Python version as major*100+minor", 406, kPyiReleaseOpen},
      // 3.0 made the loader modules of 2.1 (pyi_archive, ...) pyimod ones.
      {TqorPyiTell::LoaderNames21, "pyi_carchive", kPyiReleaseFirst, 201},
      // 3.0 brought the pyimod bootstrap modules, 5.3 renamed them with the
      // reworked archive reader, and stored modules without a .pyc header.
      {TqorPyiTell::OldBootstrapModules, "pyimod01_os_path", 300, 502},
      {TqorPyiTell::NewBootstrapModules, "pyimod01_archive", 503, kPyiReleaseOpen},
      {TqorPyiTell::ModulesWithHeader, "modules with a .pyc header", kPyiReleaseFirst, 502},
      {TqorPyiTell::ModulesWithoutHeader, "modules without a .pyc header", 503, kPyiReleaseOpen},
      // 6.0: symbolic links in the package, the onedir contents directory
      // (its absence pins nothing: 6.x with --contents-directory . writes
      // none).
      {TqorPyiTell::SymbolicLinks, "symbolic links", 600, kPyiReleaseOpen},
      {TqorPyiTell::ContentsDirectory, "pyi-contents-directory", 600, kPyiReleaseOpen},
      // The PYZ entry lost its "-00" in a 6.x release; 6.0 is the bound kept.
      {TqorPyiTell::PyzNamedPyzPyz, "PYZ.pyz", 600, kPyiReleaseOpen},
      // --key came with 3.0 (AES-CFB8 through 3.x, tinyaes' AES-CTR from
      // 4.0); 6.0 removed it.
      {TqorPyiTell::EncryptedModules, "encrypted modules", 300, 513},
      {TqorPyiTell::AesCtrModules, "AES-CTR modules", 400, 513},
      {TqorPyiTell::AesCfb8Modules, "AES-CFB8 modules", 300, 306},
  };
  return table;
}

// The Python versions each release line supports. A version missing here
// bounds nothing.
const std::vector<TqorPyiPythonRow>& PyiPythonTable() {
  static const std::vector<TqorPyiPythonRow> table = {
      {200, 206, kPyiReleaseFirst, 201},  // 3.0 kept 2.7 only
      {207, 207, kPyiReleaseFirst, 306},  // 4.0 dropped Python 2
      {303, 303, 300, 303},               // 3.4 dropped 3.3
      {304, 304, 300, 305},
      {305, 305, 300, 402},
      {306, 306, 303, 410},  // 5.0 needs 3.7
      {307, 307, 304, 513},  // 6.0 needs 3.8
      {308, 308, 306, kPyiReleaseOpen},
      {309, 309, 401, kPyiReleaseOpen},
      {310, 310, 405, kPyiReleaseOpen},
      {311, 311, 505, kPyiReleaseOpen},
      {312, 312, 513, kPyiReleaseOpen},
      {313, 313, 610, kPyiReleaseOpen},
      {314, 314, 616, kPyiReleaseOpen},
  };
  return table;
}

// Each release's own bootstrap scripts: 1.x's, 2.0's (its loader as
// scripts), 2.1's (the loader renamed pyi_*), and from 3.0 the pyiboot ones.
const std::vector<TqorPyiBootstrapRow>& PyiBootstrapTable() {
  static const std::vector<TqorPyiBootstrapRow> table = {
      {"_mountzlib", kPyiReleaseFirst, 105, false},
      {"useUnicode", kPyiReleaseFirst, 105, false},
      {"useTK", kPyiReleaseFirst, 105, false},
      {"unpackTK", kPyiReleaseFirst, 105, false},
      {"removeTK", kPyiReleaseFirst, 105, false},
      {"_pyi_bootstrap", 200, 201, false},
      {"archive", 200, 200, false},
      {"carchive", 200, 200, false},
      {"iu", 200, 200, false},
      {"pyi_importers", 201, 201, true},
      {"pyi_archive", 201, 201, true},
      {"pyi_carchive", 201, 201, true},
      {"pyi_os_path", 201, 201, true},
      {"_pyi_egg_install", 201, 201, false},
      {"pyiboot01_bootstrap", 300, kPyiReleaseOpen, false},
      {"pyiboot02_egg_install", 300, kPyiReleaseOpen, false},
  };
  return table;
}

TqorScriptRole CArchiveScriptRole(uint8_t typeCode, const char* name, size_t length,
                                  const TqorTriage& triage) {
  if (typeCode != 's') return TqorScriptRole::None;
  if (!name) length = 0;
  for (const TqorPyiBootstrapRow& row : PyiBootstrapTable())
    if (Equals(name, length, row.Name) && Meets(row.From, row.Until, triage))
      return TqorScriptRole::Bootstrap;
  if (StartsWith(name, length, kRuntimeHookPrefix)) return TqorScriptRole::RuntimeHook;
  return TqorScriptRole::EntryPoint;
}

std::wstring ScriptRoleText(TqorScriptRole role) {
  switch (role) {
    case TqorScriptRole::Bootstrap: return L"bootstrap";
    case TqorScriptRole::RuntimeHook: return L"runtime hook";
    case TqorScriptRole::EntryPoint: return L"entry point";
    default: return std::wstring();
  }
}

TqorTriageBuilder::TqorTriageBuilder(UInt32 cookieSize, UInt32 cookieVersion)
    : FPythonVersion(NormalizePythonVersion(cookieVersion)), FFound(PyiTellTable().size(), false) {
  if (cookieSize == 24) Found(TqorPyiTell::ShortCookie);
  if (cookieSize == 88) Found(TqorPyiTell::FullCookie);
  if (cookieVersion >= 20 && cookieVersion < 100) Found(TqorPyiTell::OldVersionNumber);
  if (cookieVersion >= 200) Found(TqorPyiTell::NewVersionNumber);
}

void TqorTriageBuilder::FindPyArmor(const char* name, size_t length) {
  // Each part between separators once; the base name (after the last path
  // separator) for the library of PyArmor up to 7.
  size_t part = 0;
  size_t base = 0;
  for (size_t i = 0; i <= length; ++i) {
    if (i < length && !IsSeparator(name[i])) continue;
    const char* p = name + part;
    const size_t n = i - part;
    if (Equals(p, n, kPyTransformModule)) FTriage.PyArmor |= kPyArmorUpTo7;
    if (IsPyArmorRuntime(p, n)) {
      FTriage.PyArmor |= kPyArmor8;
      if (FTriage.PyArmorSerial.empty())
        FTriage.PyArmorSerial.assign(p + sizeof(kPyArmorRuntimePrefix) - 1, kPyArmorSerialDigits);
    }
    if (i < length && name[i] != '.') base = i + 1;
    part = i + 1;
  }
  if (StartsWith(name + base, length - base, kPyTransformLibrary)) FTriage.PyArmor |= kPyArmorUpTo7;
}

void TqorTriageBuilder::AddEntry(uint8_t typeCode, const char* name, size_t length,
                                 const char* head, size_t headLength) {
  if (!name) length = 0;
  switch (typeCode) {
    // What the bootloader must write to disk before the program runs: the
    // package is a onefile build.
    case 'b':
    case 'x':
    case 'Z':
    case 'd':
    case 'n': FTriage.Onefile = true; break;
    default: break;
  }
  if (typeCode == 'n') Found(TqorPyiTell::SymbolicLinks);
  if (typeCode == 'o' && StartsWith(name, length, kContentsDirectoryOption))
    Found(TqorPyiTell::ContentsDirectory);
  if (IsPyzTypeCode(typeCode)) {
    if (Equals(name, length, kPyzPyzName)) Found(TqorPyiTell::PyzNamedPyzPyz);
    if (headLength > kPyzEncryptionFlagOffset && std::memcmp(head, kPyzMagic, kPyzMagicSize) == 0 &&
        head[kPyzEncryptionFlagOffset] == 1)
      FTriage.Encrypted = true;
  }
  if (typeCode == 's' || typeCode == 'm' || typeCode == 'M')
    for (const TqorPyiBootstrapRow& row : PyiBootstrapTable())
      if (row.Loader && Equals(name, length, row.Name)) Found(TqorPyiTell::LoaderNames21);
  if (typeCode == 'm' || typeCode == 'M') {
    if (IsOneOf(name, length, kOldBootstrapModules, sizeof(kOldBootstrapModules) / sizeof(char*)))
      Found(TqorPyiTell::OldBootstrapModules);
    if (IsOneOf(name, length, kNewBootstrapModules, sizeof(kNewBootstrapModules) / sizeof(char*)))
      Found(TqorPyiTell::NewBootstrapModules);
    if (Equals(name, length, kPyiCryptoKeyModule)) FTriage.Encrypted = true;
    // The first module whose bytes can be read says how all are stored.
    if (!FModuleSeen && HasPycHeader(head, headLength)) {
      Found(TqorPyiTell::ModulesWithHeader);
      FModuleSeen = true;
    } else if (!FModuleSeen && IsBareCode(head, headLength)) {
      Found(TqorPyiTell::ModulesWithoutHeader);
      FModuleSeen = true;
    }
  }
  FindPyArmor(name, length);
}

void TqorTriageBuilder::AddModuleName(const char* name, size_t length) {
  FindPyArmor(name, name ? length : 0);
}

void TqorTriageBuilder::SetModuleCipher(TqorModuleCipher cipher) {
  if (cipher == TqorModuleCipher::AesCtr) Found(TqorPyiTell::AesCtrModules);
  if (cipher == TqorModuleCipher::AesCfb8) Found(TqorPyiTell::AesCfb8Modules);
  if (cipher != TqorModuleCipher::Unknown) FTriage.Encrypted = true;
}

TqorTriage TqorTriageBuilder::Finish() const {
  TqorTriage triage = FTriage;
  std::vector<bool> found = FFound;
  if (triage.Encrypted) found[static_cast<size_t>(TqorPyiTell::EncryptedModules)] = true;
  UInt32 from = kPyiReleaseFirst;
  UInt32 until = kPyiReleaseOpen;
  for (const TqorPyiTellRow& row : PyiTellTable()) {
    if (!found[static_cast<size_t>(row.Tell)]) continue;
    triage.Tells.push_back(row.Tell);
    if (row.From > from) from = row.From;
    if (row.Until < until) until = row.Until;
  }
  for (const TqorPyiPythonRow& row : PyiPythonTable()) {
    if (FPythonVersion < row.PythonFrom || FPythonVersion > row.PythonUntil) continue;
    if (row.From > from) from = row.From;
    if (row.Until < until) until = row.Until;
  }
  triage.From = from;
  triage.Until = until;
  triage.Fits = from <= until;
  return triage;
}

std::wstring PyiReleaseRangeText(const TqorTriage& triage) {
  if (!triage.Fits) return std::wstring();
  if (triage.Until == kPyiReleaseOpen) return ReleaseText(triage.From) + L" or later";
  if (triage.From == triage.Until) return ReleaseText(triage.From);
  return ReleaseText(triage.From) + L" - " + ReleaseText(triage.Until);
}

std::wstring TriageFlagsText(const TqorTriage& triage, bool sideLoaded) {
  std::wstring text = triage.Onefile ? L"onefile" : L"onedir";
  if (triage.PyArmor & kPyArmorUpTo7) text += L" PyArmor:1-7";
  if (triage.PyArmor & kPyArmor8) text += L" PyArmor:8+";
  if (triage.Encrypted) text += L" encrypted";
  if (sideLoaded) text += L" side-loaded";
  return text;
}
