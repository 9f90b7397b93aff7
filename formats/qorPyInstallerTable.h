// What PyInstaller writes the same way into every package, in one place:
// the cookie's magic and sizes, and the type codes of the table of contents
// with what each means to a reader.
#pragma once

#include <string>

#include "plugin/qor7zInterfaces.h"

// The cookie that ends every package: "MEI" 0C 0B 0A 0B 0E, in an 88-byte
// form (PyInstaller 2.1 and later: with the Python library's name) or a
// 24-byte one (older builds).
constexpr uint8_t kCArchiveMagic[8] = {0x4D, 0x45, 0x49, 0x0C, 0x0B, 0x0A, 0x0B, 0x0E};
constexpr UInt32 kCookieSize = 88;
constexpr UInt32 kShortCookieSize = 24;
// A side-loading executable (its package in a file beside it) ends with the
// side-load magic alone, or in a cookie of either size: the cookie magic
// with 0x0D as its fourth byte.
constexpr uint8_t kSideLoadMagic[8] = {0x4D, 0x45, 0x49, 0x0D, 0x0B, 0x0A, 0x0B, 0x0E};
constexpr UInt32 kSideLoadMagicSize = sizeof(kSideLoadMagic);

// A PYZ archive (a package's 'z' or 'Z' entry) begins "PYZ" 00 in its
// 12-byte header.
constexpr uint8_t kPyzMagic[4] = {0x50, 0x59, 0x5A, 0x00};
constexpr UInt32 kPyzMagicSize = sizeof(kPyzMagic);
constexpr UInt32 kPyzHeaderSize = 12;

// The type codes of a package's PYZ entries: 'z', and 'Z' for one the
// bootloader writes out (PyInstaller 2.x).
inline bool IsPyzTypeCode(uint8_t code) { return code == 'z' || code == 'Z'; }

// A type code of the package's table of contents.
struct TqorPyiTypeCode {
  uint8_t Code;
  const wchar_t* Text;  // the item's Type
  bool Metadata;        // a fact for the bootloader (o, d), not a file to write
  bool Compiled;        // compiled Python (m, M, s): the name gets ".pyc"
  bool Script;          // stored as bare code (s): a .pyc header goes in front
};

// The row of a type code; null for a code PyInstaller never writes.
const TqorPyiTypeCode* FindPyiTypeCode(uint8_t code);

// The type codes of a PYZ archive's entries: a module, a package (its
// __init__; PyInstaller 2.x also wrote 2 for one), a namespace package.
// A namespace package without bytes is a folder; older PyInstaller 6
// releases stored a small code object in it, which comes out as a module.
constexpr Int32 kPyzModule = 0;
constexpr Int32 kPyzPackage = 1;
constexpr Int32 kPyzPackage2 = 2;
constexpr Int32 kPyzNamespacePackage = 3;
// The Type shown for a PYZ entry's type code; the number itself for one
// PyInstaller does not write.
std::wstring PyzTypeText(Int32 typeCode);
