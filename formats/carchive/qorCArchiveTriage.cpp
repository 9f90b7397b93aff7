#include "formats/carchive/qorCArchiveTriage.h"

#include <cstring>

#include "formats/qorMarshal.h"
#include "formats/qorPythonTable.h"

namespace {

// The PYZ header's encryption flag: the byte after its 12-byte header, set to
// 1 by the releases that encrypt modules (the releases before wrote their
// compression level as four bytes there, and never 1 in the first byte).
constexpr size_t kPyzEncryptionFlagOffset = 12;

// The releases' own names for their bootstrap modules ("m" entries).
const char* const kOldBootstrapModules[] = {"pyimod01_os_path", "pyimod02_archive",
                                            "pyimod03_importers", "pyimod04_ctypes"};
const char* const kNewBootstrapModules[] = {"pyimod01_archive", "pyimod02_importers",
                                            "pyimod03_ctypes"};
constexpr char kCryptoKeyModule[] = "pyimod00_crypto_key";
constexpr char kContentsDirectoryOption[] = "pyi-contents-directory";
constexpr char kPyzPyzName[] = "PYZ.pyz";

// Scripts the bootloader runs before any other: pyiboot01_bootstrap and its
// siblings, _pyi_bootstrap of 2.x, _mountzlib and useUnicode of 1.x.
constexpr char kBootstrapPrefix[] = "pyiboot";
const char* const kOldBootstrapScripts[] = {"_pyi_bootstrap", "_mountzlib", "useUnicode"};
constexpr char kRuntimeHookPrefix[] = "pyi_rth_";

// PyArmor's runtimes: "pytransform" (a module) with "_pytransform.<ext>" (its
// library) up to PyArmor 7; "pyarmor_runtime_NNNNNN" (a package with its
// library inside) from PyArmor 8, NNNNNN the licence's serial.
constexpr char kPyTransformModule[] = "pytransform";
constexpr char kPyTransformLibrary[] = "_pytransform.";
constexpr char kPyArmorRuntimePrefix[] = "pyarmor_runtime_";
constexpr size_t kPyArmorSerialDigits = 6;

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool IsOneOf(const std::string& name, const char* const* list, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (name == list[i]) return true;
  return false;
}

// The parts of a name between path separators and dots.
std::vector<std::string> NameParts(const std::string& name) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '.') {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  parts.push_back(part);
  return parts;
}

// The name after its last path separator.
std::string BaseName(const std::string& name) {
  const size_t slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The serial of a pyarmor_runtime_NNNNNN part; empty when it is none.
std::string PyArmorSerial(const std::string& part) {
  if (!StartsWith(part, kPyArmorRuntimePrefix)) return std::string();
  std::string serial = part.substr(sizeof(kPyArmorRuntimePrefix) - 1);
  if (serial.size() != kPyArmorSerialDigits) return std::string();
  for (char c : serial)
    if (c < '0' || c > '9') return std::string();
  return serial;
}

// PyArmor's runtime among the parts of a module name or an entry's path.
void FindPyArmor(const std::string& name, TqorTriage& triage) {
  for (const std::string& part : NameParts(name)) {
    if (part == kPyTransformModule) triage.PyArmor |= kPyArmorUpTo7;
    const std::string serial = PyArmorSerial(part);
    if (!serial.empty()) {
      triage.PyArmor |= kPyArmor8;
      if (triage.PyArmorSerial.empty()) triage.PyArmorSerial = serial;
    }
  }
  if (StartsWith(BaseName(name), kPyTransformLibrary)) triage.PyArmor |= kPyArmorUpTo7;
}

// Bytes 2 and 3 of every .pyc magic; the first byte of marshalled code.
bool HasPycHeader(const std::string& head) {
  return StartsWithPycMagic(reinterpret_cast<const uint8_t*>(head.data()), head.size());
}
bool IsBareCode(const std::string& head) {
  return StartsMarshalCode(reinterpret_cast<const uint8_t*>(head.data()), head.size());
}

void AddTell(std::vector<bool>& found, TqorPyiTell tell) {
  found[static_cast<size_t>(tell)] = true;
}

std::wstring ReleaseText(UInt32 release) {
  return std::to_wstring(release / 100) + L"." + std::to_wstring(release % 100);
}

}  // namespace

// The table of tells. Each row holds the releases that write packages so,
// as PyInstaller's history gives them; where a bound is not pinned to one
// release, the row keeps the wider one.
const std::vector<TqorPyiTellRow>& PyiTellTable() {
  static const std::vector<TqorPyiTellRow> table = {
      // The cookie gained the Python library's name in 2.x.
      {TqorPyiTell::ShortCookie, "24-byte cookie", kPyiReleaseFirst, 201},
      {TqorPyiTell::FullCookie, "88-byte cookie", 200, kPyiReleaseOpen},
      // 4.6 writes 3.10 as 310: the version moved to major * 100 + minor.
      {TqorPyiTell::OldVersionNumber, "Python version as major*10+minor", kPyiReleaseFirst, 405},
      {TqorPyiTell::NewVersionNumber, "Python version as major*100+minor", 406, kPyiReleaseOpen},
      // 3.0 brought the pyimod bootstrap modules, 5.3 renamed them with the
      // reworked archive reader, and stored modules without a .pyc header.
      {TqorPyiTell::OldBootstrapModules, "pyimod01_os_path", 300, 502},
      {TqorPyiTell::NewBootstrapModules, "pyimod01_archive", 503, kPyiReleaseOpen},
      {TqorPyiTell::ModulesWithHeader, "modules with a .pyc header", kPyiReleaseFirst, 502},
      {TqorPyiTell::ModulesWithoutHeader, "modules without a .pyc header", 503, kPyiReleaseOpen},
      // 6.0: symbolic links in the package, the onedir contents directory.
      {TqorPyiTell::SymbolicLinks, "symbolic links", 600, kPyiReleaseOpen},
      {TqorPyiTell::ContentsDirectory, "pyi-contents-directory", 600, kPyiReleaseOpen},
      // The PYZ entry lost its "-00" in a 6.x release; 6.0 is the bound kept.
      {TqorPyiTell::PyzNamedPyzPyz, "PYZ.pyz", 600, kPyiReleaseOpen},
      // 6.0 removed the encryption of modules.
      {TqorPyiTell::EncryptedModules, "encrypted modules", kPyiReleaseFirst, 513},
  };
  return table;
}

// The Python versions each release line supports. A version missing here
// bounds nothing.
const std::vector<TqorPyiPythonRow>& PyiPythonTable() {
  static const std::vector<TqorPyiPythonRow> table = {
      {200, 206, kPyiReleaseFirst, 201},  // 3.0 kept 2.7 only
      {207, 207, kPyiReleaseFirst, 306},  // 4.0 dropped Python 2
      {303, 304, 300, 306},               // 4.0 needs 3.5
      {305, 305, 300, 410},
      {306, 306, 302, 410},               // 5.0 needs 3.7
      {307, 307, 304, 513},               // 6.0 needs 3.8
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

TqorScriptRole CArchiveScriptRole(uint8_t typeCode, const char* name, size_t length) {
  if (typeCode != 's') return TqorScriptRole::None;
  const std::string text(name ? name : "", name ? length : 0);
  if (StartsWith(text, kBootstrapPrefix) ||
      IsOneOf(text, kOldBootstrapScripts, sizeof(kOldBootstrapScripts) / sizeof(char*)))
    return TqorScriptRole::Bootstrap;
  if (StartsWith(text, kRuntimeHookPrefix)) return TqorScriptRole::RuntimeHook;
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

TqorTriage TriagePackage(const TqorTriageInput& input) {
  TqorTriage triage;
  std::vector<bool> found(PyiTellTable().size(), false);
  if (input.CookieSize == 24) AddTell(found, TqorPyiTell::ShortCookie);
  if (input.CookieSize == 88) AddTell(found, TqorPyiTell::FullCookie);
  if (input.CookieVersion >= 20 && input.CookieVersion < 100)
    AddTell(found, TqorPyiTell::OldVersionNumber);
  if (input.CookieVersion >= 200) AddTell(found, TqorPyiTell::NewVersionNumber);

  bool moduleSeen = false;
  for (const TqorTriageEntry& entry : input.Entries) {
    switch (entry.TypeCode) {
      // What the bootloader must write to disk before the program runs: the
      // package is a onefile build.
      case 'b':
      case 'x':
      case 'Z':
      case 'd':
      case 'n':
        triage.Onefile = true;
        break;
      default: break;
    }
    if (entry.TypeCode == 'n') AddTell(found, TqorPyiTell::SymbolicLinks);
    if (entry.TypeCode == 'o' && StartsWith(entry.Name, kContentsDirectoryOption))
      AddTell(found, TqorPyiTell::ContentsDirectory);
    if ((entry.TypeCode == 'z' || entry.TypeCode == 'Z') && entry.Name == kPyzPyzName)
      AddTell(found, TqorPyiTell::PyzNamedPyzPyz);
    if ((entry.TypeCode == 'z' || entry.TypeCode == 'Z') &&
        entry.Head.size() > kPyzEncryptionFlagOffset && std::memcmp(entry.Head.data(), "PYZ\0", 4) == 0 &&
        entry.Head[kPyzEncryptionFlagOffset] == 1)
      triage.Encrypted = true;
    if (entry.TypeCode == 'm' || entry.TypeCode == 'M') {
      if (IsOneOf(entry.Name, kOldBootstrapModules, sizeof(kOldBootstrapModules) / sizeof(char*)))
        AddTell(found, TqorPyiTell::OldBootstrapModules);
      if (IsOneOf(entry.Name, kNewBootstrapModules, sizeof(kNewBootstrapModules) / sizeof(char*)))
        AddTell(found, TqorPyiTell::NewBootstrapModules);
      if (entry.Name == kCryptoKeyModule) triage.Encrypted = true;
      // The first module whose bytes can be read says how all are stored.
      if (!moduleSeen && HasPycHeader(entry.Head)) {
        AddTell(found, TqorPyiTell::ModulesWithHeader);
        moduleSeen = true;
      } else if (!moduleSeen && IsBareCode(entry.Head)) {
        AddTell(found, TqorPyiTell::ModulesWithoutHeader);
        moduleSeen = true;
      }
    }
    FindPyArmor(entry.Name, triage);
  }
  for (const std::string& name : input.ModuleNames) FindPyArmor(name, triage);
  if (triage.Encrypted) AddTell(found, TqorPyiTell::EncryptedModules);

  UInt32 from = kPyiReleaseFirst;
  UInt32 until = kPyiReleaseOpen;
  for (const TqorPyiTellRow& row : PyiTellTable()) {
    if (!found[static_cast<size_t>(row.Tell)]) continue;
    triage.Tells.push_back(row.Tell);
    if (row.From > from) from = row.From;
    if (row.Until < until) until = row.Until;
  }
  for (const TqorPyiPythonRow& row : PyiPythonTable()) {
    if (input.PythonVersion < row.PythonFrom || input.PythonVersion > row.PythonUntil) continue;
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
  return ReleaseText(triage.From) + L" \u2013 " + ReleaseText(triage.Until);
}

std::wstring TriageFlagsText(const TqorTriage& triage, bool sideLoaded) {
  std::wstring text = triage.Onefile ? L"onefile" : L"onedir";
  if (triage.PyArmor & kPyArmorUpTo7) text += L" PyArmor:1-7";
  if (triage.PyArmor & kPyArmor8) text += L" PyArmor:8+";
  if (triage.Encrypted) text += L" encrypted";
  if (sideLoaded) text += L" side-loaded";
  return text;
}
