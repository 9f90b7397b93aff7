// The layout of PyInstaller's PYZ archive: a 12-byte header, the modules'
// zlib streams, and a table of contents (TOC) in Python's marshal format.
#pragma once

#include <string>
#include <vector>

#include "plugin/qor7zInterfaces.h"

// Header: "PYZ" 00, the .pyc magic of the Python that wrote the archive, the
// TOC's absolute offset (big-endian).
constexpr uint8_t kPyzMagic[4] = {0x50, 0x59, 0x5A, 0x00};
constexpr UInt32 kPyzHeaderSize = 12;
constexpr UInt32 kPyzMagicOffset = 0;
constexpr UInt32 kPyzBytecodeMagicOffset = 4;
constexpr UInt32 kPyzTocOffsetOffset = 8;

struct Tqor7zZlibArchiveHeader {
  uint8_t Magic[4];
  uint8_t BytecodeMagic[4];  // the .pyc magic, as it stands in the file
  UInt32 TocOffset;          // host order
};

// The marshal type codes the TOC reader accepts. The high bit 0x80 is
// marshal's reference flag: the object may be referred back to.
enum : uint8_t {
  kMarshalFlagRef = 0x80,
  kMarshalList = 0x5B,        // '[' then a signed 32-bit count
  kMarshalSmallTuple = 0x29,  // ')' then a one-byte count
  kMarshalShortAscii = 0x7A,  // 'z' then a one-byte length
  kMarshalShortAsciiInterned = 0x5A,  // 'Z'
  kMarshalInt = 0x69,         // 'i' then a signed 32-bit value
  kMarshalRef = 0x72,         // 'r' then the index of a flagged object
};

// One TOC entry: (name, (type code, position, length)). The name's bytes
// lie in the names buffer that the reader was given.
struct TqorPyzTocEntry {
  size_t NameStart;
  UInt32 NameLength;
  Int32 TypeCode;
  UInt32 Position;  // absolute offset of the module's zlib stream
  UInt32 PackSize;  // that stream's length
};

// Delivers the TOC's bytes one at a time from a stream, through a buffer
// that is refilled with reads of up to its size. A failing read is raised
// with its code; the end of the stream refuses the archive.
class TqorPyzByteSource {
 public:
  TqorPyzByteSource(ISequentialInStream* stream, uint8_t* buffer, UInt32 bufferSize)
      : FStream(stream), FBuffer(buffer), FBufferSize(bufferSize) {}
  uint8_t ReadByte();
  UInt32 ReadUInt32LE();
  UInt64 BytesRead() const { return FConsumed; }

 private:
  ISequentialInStream* FStream;
  uint8_t* FBuffer;
  UInt32 FBufferSize;
  UInt32 FAvailable = 0;
  UInt32 FNext = 0;
  UInt64 FConsumed = 0;
};

// Reads the TOC: a list of (name, (type code, position, length)), each form
// flagged or not, with back-references to flagged names and integers
// resolved. Anything else refuses the archive with its reason. Names are
// appended to the names buffer; a back-reference to a name is given the
// place of the bytes already there, so that memory follows the file.
class TqorPyzTocReader {
 public:
  TqorPyzTocReader(TqorPyzByteSource& source, std::string& names)
      : FSource(source), FNames(names) {}
  // The entry count the list claims; a negative one refuses the archive.
  Int32 ReadListHeader();
  void ReadEntry(TqorPyzTocEntry& entry);

 private:
  // A flagged object, numbered in the order its type byte was read. A
  // string's text lies in the names buffer, so that a record owns no memory.
  struct TRef {
    enum TKind : uint8_t { kContainer, kString, kInteger } Kind;
    uint8_t TextLength;  // a string's: short forms hold at most 255 bytes
    Int32 Integer;
    size_t TextStart;    // a string's, in the names buffer
  };
  uint8_t ReadType(const char* expected);
  [[noreturn]] void RefuseType(uint8_t type, const char* expected) const;
  void ReadTuple(uint8_t count);
  void ReadName(TqorPyzTocEntry& entry);
  Int32 ReadInteger();
  const TRef& Referenced(TRef::TKind kind);

  TqorPyzByteSource& FSource;
  std::vector<TRef> FRefs;
  std::string& FNames;
  UInt64 FTypeAt = 0;  // the TOC offset of the last type byte read
  UInt32 FEntry = 0;   // the entry being read
};

// The item path of a module: its name up to the first zero byte, decoded as
// UTF-8 ("*NoName<n>*" with its number n when nameless); two dots
// in a row become one underscore, then each dot a folder; a package (type
// code 1 or 2) is its __init__; ".pyc" ends every path; folder separators
// are the host's ("\\" in a name one too where the host's is "/").
std::wstring PyzItemPath(const char* name, size_t length, Int32 typeCode, UInt32 nonameNumber);
