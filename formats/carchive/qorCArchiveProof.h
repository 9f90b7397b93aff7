// Packages whose cookie cannot be taken at its word: a cookie whose magic
// was altered (a modified bootloader looks for other bytes), and a cookie
// found by searching back from the end of a file that has bytes after its
// package. Such a cookie is taken only when the package it describes proves
// it, in every part that PyInstaller writes the same way.
#pragma once

#include <string>
#include <vector>

#include "formats/carchive/qorCArchiveFormat.h"
#include "formats/qorPythonTable.h"
#include "streams/qor7zStreamUtils.h"

// The proof work of one open: the bytes that its proofs may still read (TOC
// walks and entry heads), and the walks already made. Cookies that name the
// same TOC of the same package share one walk, and however many cookies a
// file holds, its proofs read a bounded multiple of its length.
struct TqorProofWork {
  // The budget of a stream of length bytes: twice its length and the
  // search window.
  explicit TqorProofWork(UInt64 length) : Budget(2 * length + (1u << 20)) {}
  UInt64 Budget;
  struct TWalk {
    UInt64 PackageStart;
    UInt32 TocOffset;
    UInt32 TocLength;
    bool Proven;
    std::string Reason;
  };
  std::vector<TWalk> Walks;
};

// The type codes that PyInstaller writes into TOC entries: b d l m M n o s x z Z.
bool IsPyInstallerTypeCode(uint8_t typeCode);

// Whether two bytes start a zlib stream (RFC 1950): deflate with a window of
// at most 32 KiB, no preset dictionary, and the header's check.
bool IsZlibHeader(uint8_t cmf, uint8_t flg);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsUtf8(const char* bytes, size_t length);

// Whether the cookie, closing a package that ends at packageEnd, is proven
// by the package: a Python version of PyInstaller's, the package inside the
// stream and starting at lowestStart or later, the TOC inside the package
// before the cookie, a TOC walk that reads at least one entry and ends
// exactly at the TOC's length, every entry's data inside the package before
// the TOC, every type code one of PyInstaller's, every name (up to its first
// zero byte) UTF-8, and every compressed entry starting with a zlib header.
// The magic is not looked at. False when any of it fails, with the reason
// when one is asked for; the cheap checks come first, so that most
// impostors cost no read. Reads the TOC and the first two bytes of each
// compressed entry; a failing read is raised with its own code. With work,
// a package and TOC proven before are not read again, and the reads stop
// (unproven) where the work's budget ends.
bool ProveCArchivePackage(IInStream* stream, UInt64 packageEnd, const Tqor7zCArchiveCookie& cookie,
                          UInt64 lowestStart, std::string* reason = nullptr,
                          TqorProofWork* work = nullptr);

// How far back from the end of a file a cookie is searched for: bytes that
// follow a package (padding, a signature, an overlay appended later) are
// seldom more.
constexpr UInt32 kCookieSearchWindow = 1 << 20;
// The first block read by the search is kStreamBlockSize; each next one is
// twice as large, up to the window.

// The places of the magic that one search looks at, at most: each costs a
// proof, and no file holds more than a few packages.
constexpr UInt32 kMaxSearchedCookies = 256;

// What a search did: for the reason of a refusal, and for tests.
struct TqorCookieSearch {
  UInt64 From = 0;         // the first byte searched
  UInt64 Searched = 0;     // the bytes searched (the stream's end minus From)
  UInt32 MagicFound = 0;   // places where the magic stood
  std::string LastReason;  // why the last of them was not proven
};

// Searches the stream of length bytes back from its end for PyInstaller's
// cookie magic, over the last kCookieSearchWindow bytes and never before
// imageEnd (neither the magic nor the package it closes may start before
// it). Each place where the magic stands, the nearest to the end first, is
// taken as a full cookie, then as a short one, and must be proven by its
// package (ProveCArchivePackage); the first that is wins, and the search
// ends unproven after kMaxSearchedCookies places. True with the cookie and
// the package's end. The bytes are read in blocks back from the end, each
// with the 87 bytes after it that a cookie starting at its end needs; a
// failing read is raised with its own code. The proofs share work (the
// search's own when none is given).
bool SearchCArchiveCookie(IInStream* stream, UInt64 length, UInt64 imageEnd,
                          Tqor7zCArchiveCookie& cookie, UInt64& packageEnd,
                          TqorCookieSearch& search, TqorProofWork* work = nullptr);
