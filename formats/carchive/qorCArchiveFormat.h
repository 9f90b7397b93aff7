// The layout of PyInstaller's CArchive package: the entries' data from the
// package start, then the table of contents (TOC), then the cookie as the
// package's last bytes. Every integer is 32-bit big-endian.
#pragma once

#include <string>
#include <vector>

#include "formats/qorPyInstallerTable.h"
#include "plugin/qor7zInterfaces.h"

// The cookie: the magic (kCArchiveMagic), then the package length, the TOC offset
// (from the package start) and length, the Python version and, in the full
// 88-byte form, the 64-byte name of the Python library.
constexpr UInt32 kCookieMagicOffset = 0;
constexpr UInt32 kCookiePackageLengthOffset = 8;
constexpr UInt32 kCookieTocOffsetOffset = 12;
constexpr UInt32 kCookieTocLengthOffset = 16;
constexpr UInt32 kCookiePythonVersionOffset = 20;
constexpr UInt32 kCookiePythonLibraryOffset = 24;
constexpr UInt32 kPythonLibrarySize = 64;

struct Tqor7zCArchiveCookie {
  uint8_t Magic[8];
  UInt32 PackageLength;
  UInt32 TocOffset;
  UInt32 TocLength;
  UInt32 PythonVersion;
  char PythonLibrary[kPythonLibrarySize];  // zero-filled for a short cookie
  UInt32 Size;                             // the form found: kCookieSize or kShortCookieSize
};

// A TOC entry: an 18-byte fixed part, then the name (UTF-8, ends at its first
// zero byte), EntryLength bytes in all.
constexpr UInt32 kTocEntryFixedSize = 18;
constexpr UInt32 kTocEntryLengthOffset = 0;
constexpr UInt32 kTocEntryPositionOffset = 4;
constexpr UInt32 kTocEntryPackSizeOffset = 8;
constexpr UInt32 kTocEntrySizeOffset = 12;
constexpr UInt32 kTocEntryCompressFlagOffset = 16;
constexpr UInt32 kTocEntryTypeCodeOffset = 17;

struct Tqor7zCArchiveTocEntry {
  UInt32 EntryLength;
  UInt32 Position;  // from the package start
  UInt32 PackSize;
  UInt32 Size;
  uint8_t CompressFlag;  // 0 stored, 1 one zlib stream
  uint8_t TypeCode;
};

// A place where a cookie may stand: the cookie read there (integers in host
// order, the magic as it stands) and the end of the package it would close.
struct TqorCookiePlace {
  Tqor7zCArchiveCookie Cookie;
  UInt64 PackageEnd;
};

// Fills the cookie from the size bytes (kCookieSize or kShortCookieSize) at
// raw: integers in host order, the magic as it stands.
void ParseCArchiveCookie(const uint8_t* raw, UInt32 size, Tqor7zCArchiveCookie& cookie);

// Whether the cookie's eight magic bytes are PyInstaller's.
bool HasCArchiveMagic(const Tqor7zCArchiveCookie& cookie);

// The places of a cookie that ends at end or, as long as the bytes between
// are all zero, at each of the maxPadding positions before it: the nearest
// end first, at each end the full cookie before the short one (a form is
// left out where the stream is too short for it). Whatever the magic holds.
// Reads the last 88 + maxPadding bytes before end once; a failing read is
// raised with its own code. maxPadding above kMaxCookiePadding is an
// invalid argument. With tail, the last bytes read (up to kCookieSize of
// them) are copied there, and tailSize set to their count. With
// sideLoadSignature, whether PyInstaller's side-load signature stands at one
// of the same ends instead (kSideLoadMagic alone, or as a cookie's magic):
// the package of such an executable is a file next to it.
constexpr UInt32 kMaxCookiePadding = 4096;
void ReadCookiePlaces(IInStream* stream, UInt64 end, UInt32 maxPadding,
                      std::vector<TqorCookiePlace>& places, uint8_t* tail = nullptr,
                      UInt32* tailSize = nullptr, bool* sideLoadSignature = nullptr);
// The first of the places whose magic is PyInstaller's; null when none is.
const TqorCookiePlace* FirstWithMagic(const std::vector<TqorCookiePlace>& places);

// The full cookie, else the short one, that ends at packageEnd with
// PyInstaller's magic: true with the cookie filled, false when neither form
// has the magic or the stream is too short for a cookie. One read.
bool ReadCArchiveCookie(IInStream* stream, UInt64 packageEnd, Tqor7zCArchiveCookie& cookie);

// For a package that may be followed by up to maxPadding zero bytes before
// end: the first place of ReadCookiePlaces with the magic. Fills the cookie
// and packageEnd when found.
bool ReadCArchiveCookieBefore(IInStream* stream, UInt64 end, UInt32 maxPadding,
                              Tqor7zCArchiveCookie& cookie, UInt64& packageEnd);

// The library name of the cookie: up to its first zero byte.
std::string CArchivePythonLibrary(const Tqor7zCArchiveCookie& cookie);

// What a type code means to the handler.
struct TqorCArchiveTypeInfo {
  bool AddsPycExtension;  // "M", "m" and "s": the name gets ".pyc"
  bool IsScript;          // "s": a compiled-module header goes in front
};
TqorCArchiveTypeInfo CArchiveTypeInfo(uint8_t typeCode);
// The type text shown for a type code; a code the table does not know is
// shown as itself (a byte above 127 in the ANSI code page).
std::wstring CArchiveTypeText(uint8_t typeCode);

// The item path of a TOC entry: the name's bytes up to the first zero byte,
// decoded as UTF-8, with "\\" as a folder separator where the host's is "/";
// a nameless entry is "*NoName<n>*" with its number n (counted from 0 over
// the nameless entries); modules, packages and scripts end in ".pyc".
// A script that holds source text ends in ".py" instead.
std::wstring CArchiveItemPath(const char* name, size_t length, uint8_t typeCode,
                              UInt32 nonameNumber, bool sourceText = false);

// Walks a TOC front to back through a sequential stream positioned at its
// start. Each refusal raises S_FALSE with its reason; a failing read raises
// its own code.
class TqorCArchiveTocReader {
 public:
  TqorCArchiveTocReader(ISequentialInStream* stream, UInt32 tocLength)
      : FStream(stream), FRemaining(tocLength) {}

  // Reads the next entry and its whole name field (zero bytes included),
  // of which name keeps the first maxName bytes (the rest is read past).
  // False when fewer than 18 TOC bytes remain.
  bool Next(Tqor7zCArchiveTocEntry& entry, std::string& name, size_t maxName = ~size_t(0));
  // After the last entry: refuses a TOC whose length leaves bytes that no
  // entry takes.
  void Finish() const;
  UInt32 Remaining() const { return FRemaining; }

 private:
  void ReadAll(void* data, UInt32 size);
  ISequentialInStream* FStream;
  UInt32 FRemaining;
  UInt32 FIndex = 0;  // of the entry being read
};
