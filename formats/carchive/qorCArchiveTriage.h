// What a package tells an analyst at a glance: whether the bootloader
// unpacks it to disk (onefile) or runs it from a folder (onedir), whether
// PyArmor protects it and which generation, whether its modules are
// encrypted, which PyInstaller releases can have built it, and what each
// script is. Everything here reads names, type codes and a few header bytes
// that the handler hands over; nothing reads the file itself.
#pragma once

#include <string>
#include <vector>

#include "formats/qorModuleNames.h"
#include "plugin/qor7zInterfaces.h"

// A PyInstaller release as major * 100 + minor: 5.13 is 513, 6.0 is 600.
constexpr UInt32 kPyiReleaseFirst = 100;        // 1.0, the first CArchive
constexpr UInt32 kPyiReleaseOpen = 0xFFFFFFFF;  // no last release known

// What a package can show of the release that built it.
enum class TqorPyiTell : uint8_t {
  ShortCookie,           // a 24-byte cookie, without the Python library's name
  FullCookie,            // an 88-byte cookie
  OldVersionNumber,      // the cookie's Python version as major * 10 + minor (38)
  NewVersionNumber,      // as major * 100 + minor (308)
  LoaderNames21,         // 2.1's loader scripts (pyi_carchive, pyi_importers, ...)
  OldBootstrapModules,   // pyimod01_os_path, pyimod02_archive, pyimod03_importers, pyimod04_ctypes
  NewBootstrapModules,   // pyimod01_archive, pyimod02_importers, pyimod03_ctypes
  ModulesWithHeader,     // "m"/"M" entries that carry a .pyc header
  ModulesWithoutHeader,  // "m"/"M" entries that hold bare code
  SymbolicLinks,         // "n" entries
  ContentsDirectory,     // the pyi-contents-directory option
  PyzNamedPyzPyz,        // the PYZ entry is named PYZ.pyz
  EncryptedModules,      // a pyimod00_crypto_key entry, or the PYZ header's encryption flag
  AesCtrModules,         // modules the package's key opens in counter mode (tinyaes)
  AesCfb8Modules,        // in 8-bit cipher feedback mode
};

// One row of the table of tells: the first and the last release that write
// packages so (kPyiReleaseOpen: still written).
struct TqorPyiTellRow {
  TqorPyiTell Tell;
  const char* Text;
  UInt32 From;
  UInt32 Until;
};
const std::vector<TqorPyiTellRow>& PyiTellTable();

// The releases that can freeze a Python version (major * 100 + minor).
struct TqorPyiPythonRow {
  UInt32 PythonFrom;   // the first Python version of the row
  UInt32 PythonUntil;  // the last
  UInt32 From;         // the first release that supports them
  UInt32 Until;        // the last
};
const std::vector<TqorPyiPythonRow>& PyiPythonTable();

// The scripts ("s" entries) that PyInstaller itself adds, run by the
// bootloader before the program's own, with the releases that add each
// under that name. Loader: one of 2.1's loader scripts, whose names are a
// tell of their own (LoaderNames21).
struct TqorPyiBootstrapRow {
  const char* Name;
  UInt32 From;
  UInt32 Until;
  bool Loader;
};
const std::vector<TqorPyiBootstrapRow>& PyiBootstrapTable();

// What a script entry ("s") is: run first by the bootloader (bootstrap),
// a runtime hook, or the program's own script, which runs last.
enum class TqorScriptRole : uint8_t { None, Bootstrap, RuntimeHook, EntryPoint };
struct TqorTriage;
// A name of the bootstrap table is a bootstrap script only where the
// triage's releases include one that adds it (so that a program's own
// archive.py stays an entry point); where the tells leave no release, the
// name alone decides.
TqorScriptRole CArchiveScriptRole(uint8_t typeCode, const char* name, size_t length,
                                  const TqorTriage& triage);
// The item characteristics shown for a role; empty for None.
std::wstring ScriptRoleText(TqorScriptRole role);

enum TqorPyArmor : uint8_t {
  kPyArmorNone = 0,
  kPyArmorUpTo7 = 1,  // a pytransform module or a _pytransform library
  kPyArmor8 = 2,      // a pyarmor_runtime_NNNNNN package
};

struct TqorTriage {
  bool Onefile = false;
  uint8_t PyArmor = kPyArmorNone;  // TqorPyArmor flags
  std::string PyArmorSerial;       // the NNNNNN of PyArmor 8 and later
  bool Encrypted = false;
  std::vector<TqorPyiTell> Tells;  // the tells found, in the table's order
  UInt32 From = kPyiReleaseFirst;  // the releases the tells leave
  UInt32 Until = kPyiReleaseOpen;
  bool Fits = true;  // false when the tells leave no release
};

// The triage of a package, fed its entries and its PYZ archives' module
// names one at a time: it keeps no name, so that its memory is the same
// whatever the package holds, and its work is one look at each name's bytes.
class TqorTriageBuilder {
 public:
  // The cookie's size (88 or 24) and its Python version as it stands.
  TqorTriageBuilder(UInt32 cookieSize, UInt32 cookieVersion);
  // An entry of the table of contents: its type code, its name (UTF-8, up to
  // its first zero byte) and, for an "m"/"M" entry, its first bytes (up to
  // 4), for a "z"/"Z" entry its header (13 bytes).
  void AddEntry(uint8_t typeCode, const char* name, size_t length, const char* head,
                size_t headLength);
  // A module name of a PYZ entry (dotted, or a path).
  void AddModuleName(const char* name, size_t length);
  // The cipher the package's key opens its PYZ modules with (0: not known).
  void SetModuleCipher(TqorModuleCipher cipher);
  // Whether the modules' storage is decided: entries' heads are needed no
  // more.
  bool ModuleFormKnown() const { return FModuleSeen; }
  TqorTriage Finish() const;

 private:
  void Found(TqorPyiTell tell) { FFound[static_cast<size_t>(tell)] = true; }
  void FindPyArmor(const char* name, size_t length);

  UInt32 FPythonVersion;
  std::vector<bool> FFound;
  bool FModuleSeen = false;
  TqorTriage FTriage;
};

// "5.3 - 5.13", "6.0 or later", "5.13"; empty when no release fits.
std::wstring PyiReleaseRangeText(const TqorTriage& triage);
// The archive characteristics: "onefile" or "onedir", then "PyArmor:1-7",
// "PyArmor:8+", "encrypted", "side-loaded", as they apply.
std::wstring TriageFlagsText(const TqorTriage& triage, bool sideLoaded);
