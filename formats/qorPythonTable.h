// What Tarn knows of each Python version, in one table: the number
// PyInstaller's cookie holds (in both of its encodings), the version as
// text, the magic numbers of its compiled modules, the length of their
// header, and whether PyInstaller builds for it. Every question about a
// Python version is answered from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "plugin/qor7zInterfaces.h"

// The archive property that shows a Python version as text ("3.12"): the
// host has no ID of its own for it.
constexpr PROPID kpidPythonVersionText = kpidUserDefined;

struct TqorPythonRow {
  UInt32 Version;          // major * 100 + minor
  uint16_t FirstMagic;     // the first .pyc magic number of its development
  uint16_t FinalMagic;     // its final release's magic number; 0 where not known
  bool PyInstallerWrites;  // PyInstaller builds programs for it
};

// The newest version in the table, and the newest that is still taken as a
// plausible later Python whose facts the table does not hold yet.
constexpr UInt32 kNewestKnownPython = 316;
constexpr UInt32 kNewestPlausiblePython = 399;

// The row of a version (major * 100 + minor, or PyInstaller's older
// major * 10 + minor); null for a version the table does not hold.
const TqorPythonRow* FindPythonRow(UInt32 version);

// A version as major * 100 + minor. PyInstaller up to 4.5 wrote it as
// major * 10 + minor (27, 38), so a number below 100 is read that way.
UInt32 NormalizePythonVersion(UInt32 version);

// A version (major * 100 + minor) as the text "major.minor".
std::wstring PythonVersionText(UInt32 version);

// Whether a cookie's Python number is one PyInstaller writes: a version of
// the table that PyInstaller builds for, in either encoding (the older one
// only up to 3.9), or a plausible later Python 3 (newer than the table, up
// to kNewestPlausiblePython) in the current encoding.
bool IsPyInstallerPythonVersion(UInt32 cookieNumber);

// Whether a cookie's Python number is a Python 3 newer than the table
// knows (3.17 to 3.99 today).
bool IsNewerThanKnownPython(UInt32 cookieNumber);

// Whether a .pyc magic is a Python 3 magic past the table's newest version
// (3750 to 9999 today: each version takes 50 numbers).
bool IsNewerThanKnownPythonMagic(const uint8_t magic[4]);

// Whether bytes begin as every .pyc magic does: a 16-bit number, then
// 0D 0A.
bool StartsWithPycMagic(const uint8_t* bytes, size_t size);
// The version whose development a .pyc magic belongs to; 0 for bytes that
// are no magic or a number outside every version's range.
UInt32 PythonVersionOfMagic(const uint8_t magic[4]);

// The final magic number of a version; 0 when the table has none.
uint16_t FinalPycMagic(UInt32 version);
// The final magic number of the newest version the table holds.
uint16_t NewestKnownPycMagic();

// The .pyc header's length for a magic number (the fields were added at
// 3.3a0's magic 3210 and 3.7a0's 3392; Python 2's magics all have 8). A
// version's length is its final magic's (PycHeaderSize).
UInt32 PycHeaderLengthOfMagic(uint16_t number);

// Whether a magic number is one of Python 1.5's to 2.7's.
bool IsPython2Magic(uint16_t number);
