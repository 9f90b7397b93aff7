// The layout of PyInstaller's PYZ archive: a 12-byte header, the modules'
// zlib streams, and a table of contents (TOC) in Python's marshal format.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "archive/qor7zArchive.h"
#include "formats/qorMarshal.h"
#include "formats/qorPyInstallerTable.h"
#include "plugin/qor7zInterfaces.h"

// Header (kPyzMagic, kPyzHeaderSize): "PYZ" 00, the .pyc magic of the
// Python that wrote the archive, the TOC's absolute offset (big-endian).
constexpr UInt32 kPyzMagicOffset = 0;
constexpr UInt32 kPyzBytecodeMagicOffset = 4;
constexpr UInt32 kPyzTocOffsetOffset = 8;

struct Tqor7zZlibArchiveHeader {
  uint8_t Magic[4];
  uint8_t BytecodeMagic[4];  // the .pyc magic, as it stands in the file
  UInt32 TocOffset;          // host order
};

// The names of a TOC take at most this many bytes (a name's place is 32
// bits).
constexpr UInt64 kPyzMaxNames = 0xFFFFFFF0u;

// One TOC entry: (name, (type code, position, length)). The name's bytes
// lie in the names buffer that the reader was given.
struct TqorPyzTocEntry {
  UInt32 NameStart;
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
  // The marshal reader's source: the end of the stream refuses alike,
  // whatever was asked for.
  void Read(uint8_t* out, size_t length, const char*) {
    for (size_t i = 0; i < length; ++i) out[i] = ReadByte();
  }
  void Skip(size_t length, const char*) {
    for (size_t i = 0; i < length; ++i) ReadByte();
  }
  UInt64 Offset() const { return FConsumed; }

 private:
  ISequentialInStream* FStream;
  uint8_t* FBuffer;
  UInt32 FBufferSize;
  UInt32 FAvailable = 0;
  UInt32 FNext = 0;
  UInt64 FConsumed = 0;
};

// Reads the TOC: a list of (name, (type code, position, length)) pairs, or
// a dict of name: (type code, position, length) (Python 2 archives), in any
// of marshal's forms, flagged or not, with back-references to flagged
// objects and to interned strings resolved. Anything else refuses the
// archive with its reason. Names are appended to the names buffer; a
// back-reference to a name is given the place of the bytes already there,
// so that memory follows the file.
// The objects that marshal's reference flag numbers, in order, in little
// room: a container (which no TOC element can be by reference) takes a bit,
// a string or an integer eight bytes more, so that a TOC whose every object
// is flagged takes memory in proportion to its bytes.
class TqorPyzRefTable {
 public:
  enum TKind : uint8_t { kContainer, kString, kInteger };
  struct TValue {
    UInt32 Start;  // a string's, in the names buffer; kIntegerTag for an integer
    UInt32 Data;   // a string's length, an integer's bits
  };
  static constexpr UInt32 kIntegerTag = 0xFFFFFFFFu;

  void AddContainer() { Mark(false); }
  void AddString(UInt32 start, UInt32 length) {
    Mark(true);
    FValues.push_back({start, length});
  }
  void AddInteger(Int32 value) {
    Mark(true);
    FValues.push_back({kIntegerTag, static_cast<UInt32>(value)});
  }
  size_t Count() const { return FCount; }
  // The kind of a numbered object (below Count()), and its value.
  TKind Get(size_t index, TValue* value) const;

 private:
  void Mark(bool hasValue);
  std::vector<uint64_t> FHasValue;    // a bit per object
  std::vector<size_t> FValuesBefore;  // per 64 objects: the values before them
  std::deque<TValue> FValues;
  size_t FCount = 0;
};

// Reads the TOC: a list of (name, (type code, position, length)) pairs, or
// a dict of name: (type code, position, length) (Python 2 archives), in any
// of marshal's forms, flagged or not, with back-references to flagged
// objects and to interned strings resolved. Anything else refuses the
// archive with its reason. Names are appended to the names buffer; a
// back-reference to a name is given the place of the bytes already there,
// so that memory follows the file. The names buffer holds at most
// kPyzMaxNames bytes.
class TqorPyzTocReader {
 public:
  TqorPyzTocReader(TqorPyzByteSource& source, std::string& names)
      : FMarshal(source), FNames(names) {}
  // Reads the container: a list (a negative count refuses) or a dict.
  void ReadHeader();
  // The next entry; false after the last one.
  bool Next(TqorPyzTocEntry& entry);
  bool IsDict() const { return FDict; }
  // Whether the list or dict carries marshal's reference flag.
  bool IsFlagged() const { return FFlagged; }

 private:
  TqorMarshalHead ReadType();
  [[noreturn]] void RefuseType(uint8_t type, const char* expected) const;
  void ReadTuple(UInt32 count);
  void ReadName(TqorPyzTocEntry& entry);
  void ReadNameOfType(TqorMarshalHead head, TqorPyzTocEntry& entry);
  void ReadInfo(TqorPyzTocEntry& entry);
  Int32 ReadInteger();
  Int32 ReadLong(Int32 count);
  TqorPyzRefTable::TValue Referenced(UInt32 index, TqorPyzRefTable::TKind kind);

  TqorMarshalReader<TqorPyzByteSource> FMarshal;
  TqorPyzRefTable FRefs;
  std::deque<TqorPyzRefTable::TValue> FInterned;  // the strings of 't', in order, for 'R'
  std::string& FNames;
  bool FDict = false;
  bool FFlagged = false;
  UInt32 FRemaining = 0;  // a list's entries still to read
  UInt64 FTypeAt = 0;     // the TOC offset of the last type byte read
  UInt32 FEntry = 0;      // the entry being read
};

// The item path of a module: its name up to the first zero byte, decoded as
// UTF-8 ("*NoName<n>*" with its number n when nameless); two dots
// in a row become one underscore, then each dot a folder; a package (type
// code 1 or 2) is its __init__; ".pyc" ends every path; folder separators
// are the host's ("\\" in a name one too where the host's is "/").
// A namespace package (type code 3) is a folder: its path has no suffix.
// A name is decoded up to this many bytes at most: its path is longer than
// any path the host is given (kMaxItemPath), so the rest is never seen.
constexpr size_t kPyzPathBytes = 4 * (kMaxItemPath + 16);
std::wstring PyzItemPath(const char* name, size_t length, Int32 typeCode, UInt32 nonameNumber);

// The marshal forms a TOC is written in, by the Python of the archive (as
// that Python's marshal.dumps writes a PyInstaller TOC):
//   kPython2      version 2 of Python 2: '(' tuples, names 's' (bytes), 'i';
//                 the dict of the oldest archives holds (package flag as
//                 'T'/'F', position, length)
//   kPython30     version 2 of Python 3.0 to 3.3: '(' tuples, names 'u', 'i'
//   kPython34     versions 3 to 5 (Python 3.4 on): ')' small tuples, names
//                 'z' / 'a' / 'u' flagged (a build holds them elsewhere), the
//                 small integers -5..256 flagged the first time and referred
//                 back to ('r') after, others 'i' unflagged; the list flagged
//                 where the archive's was (up to 3.13) or not (3.14)
enum class TqorPyzTocForm : uint8_t { kPython2, kPython30, kPython34 };
TqorPyzTocForm PyzTocFormOfMagic(const uint8_t magic[4]);

struct TqorPyzTocRecord {
  std::string Name;  // the name's bytes
  Int32 TypeCode;
  UInt32 Position;
  UInt32 PackSize;
};

// The TOC's bytes: a list of (name, (type code, position, length)), or with
// asDict the dict name: (package flag, position, length).
std::string EncodePyzToc(const std::vector<TqorPyzTocRecord>& records, TqorPyzTocForm form,
                         bool asDict, bool flagList);
