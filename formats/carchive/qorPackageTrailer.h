// What may follow a package in a file that is not an executable: the part
// of an executable that a host's own handler hands out as an item of its
// own. 7-Zip's PE handler lists the bytes between a signed PE's image and
// its certificate table as "[0]": the package and the zero bytes that align
// the certificate table to 8. Its Mach-O handler lists a signed build's
// "__LINKEDIT": the package, zero bytes that align the code signature to 16,
// the signature (a superblob) and what the signing left after it.
//
// And the signature of an executable whose package is a file of its own
// next to it (PyInstaller's "side-loaded" package): where the package would
// end (the file's end, the end of the ELF section "pydata", before a code
// signature or a certificate table) stands the cookie's magic with 0x0D as
// its fourth byte, alone or as the start of a cookie.
#pragma once

#include <string>

#include "formats/carchive/qorCArchiveFormat.h"
#include "formats/executable/qorExecutableLayout.h"

// The zero bytes that may stand between a cookie and the end of a stream
// that is not an executable are a PE certificate table's alignment
// (kPeCertificatePadding); those between a cookie and a code signature, its
// 16-byte alignment (kMachOSignaturePadding).

// A Mach-O code signature: a superblob, "FA DE 0C C0", its length and the
// count of its index entries (big-endian), then the index (type, offset of
// each blob from the superblob's start), then the blobs, each starting with
// "FA DE" and its own length.
constexpr uint8_t kSuperBlobMagic[4] = {0xFA, 0xDE, 0x0C, 0xC0};
constexpr UInt32 kSuperBlobHeaderSize = 12;
constexpr UInt32 kSuperBlobLengthOffset = 4;
constexpr UInt32 kSuperBlobCountOffset = 8;
constexpr UInt32 kSuperBlobIndexEntrySize = 8;
constexpr UInt32 kBlobHeaderSize = 8;
// A code signature holds a handful of blobs (code directories,
// requirements, entitlements, the CMS signature).
constexpr UInt32 kMaxSuperBlobCount = 64;
// The CMS blob of an ad-hoc signature: its magic and a length of 8, nothing
// in it. It ends the signature that codesign -s - writes.
constexpr uint8_t kEmptyCmsBlob[8] = {0xFA, 0xDE, 0x0B, 0x01, 0x00, 0x00, 0x00, 0x08};
// How far back from the end a signature is searched for: the last MiB, or
// the last 32nd of a larger stream (a signature hashes every 4 KiB page of
// what it signs, under 2 % of it).
constexpr UInt32 kSignatureSearchWindow = 1 << 20;
constexpr UInt32 kSignatureSearchShare = 32;

// The last bytes of a stream, as read for the cookie at its end.
struct TqorStreamTail {
  uint8_t Bytes[kCookieSize];
  UInt32 Size = 0;  // fewer than kCookieSize in a shorter stream
};

// What follows the package of a stream that is not an executable.
enum class TqorTrailer : uint8_t { None, Padding, CodeSignature };

// The cookie of a stream that is not an executable when a trailer follows
// it: the cookie, with PyInstaller's magic, followed by 1 to 7 zero bytes
// to the end; or followed by up to 15 zero bytes and a sound code signature.
// Looks first at the tail the caller read: a stream whose last bytes cannot
// be such an end costs no read (a cookie's fields before zero bytes; a
// signature's end: zero bytes or the ad-hoc CMS blob). True with the
// place; false with a reason when something was looked for, empty when the
// tail ruled it out. A failing read is raised with its own code.
bool FindPackageBeforeTrailer(IInStream* stream, UInt64 length, const TqorStreamTail& tail,
                              TqorCookiePlace& place, TqorTrailer& trailer, std::string& reason);

// The name of the package file PyInstaller's bootloader looks for next to
// an executable: for a Windows executable, the name with its last three
// characters replaced by "pkg" ("app.exe" and "app.bin" look for "app.pkg");
// ".pkg" appended to the name of any other. False for a Windows name of
// fewer than three characters: the bootloader's name would reach into the
// folder's.
bool SideLoadedPackageName(const std::wstring& executableName, bool windowsExecutable,
                           std::wstring& packageName);
