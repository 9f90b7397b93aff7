// Python's marshal format, as far as Tarn reads it: the type codes with what
// follows each, and one reader of an object's head (its type byte and the
// number after it) over any source of bytes. The PYZ archive's table of
// contents and the key module's code object are both read with it; each
// reader keeps its own limits and says in its own words why it refuses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plugin/qor7zInterfaces.h"

// The type codes, for every marshal version (0 to 5, Python 2.x to 3.15).
// From version 3 (Python 3.4) the high bit kMarshalFlagRef flags an object
// that later objects may refer back to ('r' and its index): the flagged
// objects are numbered in the order they begin, so that the objects inside
// one come after it.
enum : uint8_t {
  kMarshalFlagRef = 0x80,
  kMarshalNull = '0',  // ends a dict
  kMarshalNone = 'N',
  kMarshalFalse = 'F',
  kMarshalTrue = 'T',  // Python 2 writes a package flag so
  kMarshalStopIteration = 'S',
  kMarshalEllipsis = '.',
  kMarshalInt = 'i',            // signed 32-bit
  kMarshalInt64 = 'I',          // Python 2
  kMarshalLong = 'l',           // signed 32-bit digit count, then 15-bit digits of 16 bits each
  kMarshalFloat = 'f',          // one-byte length, then the text
  kMarshalBinaryFloat = 'g',    // 8 bytes
  kMarshalComplex = 'x',        // two floats as text
  kMarshalBinaryComplex = 'y',  // 16 bytes
  kMarshalString = 's',         // 32-bit length: Python 3's bytes, Python 2's str
  kMarshalInterned = 't',       // Python 3: str; Python 2: str, numbered for 'R'
  kMarshalStringRef = 'R',      // Python 2: 32-bit index of an earlier 't'
  kMarshalUnicode = 'u',        // 32-bit length, UTF-8
  kMarshalAscii = 'a',          // 32-bit length
  kMarshalAsciiInterned = 'A',
  kMarshalShortAscii = 'z',  // one-byte length
  kMarshalShortAsciiInterned = 'Z',
  kMarshalTuple = '(',       // 32-bit count
  kMarshalSmallTuple = ')',  // one-byte count
  kMarshalList = '[',        // 32-bit count
  kMarshalDict = '{',        // key, value pairs up to a null
  kMarshalSet = '<',
  kMarshalFrozenSet = '>',
  kMarshalCode = 'c',
  kMarshalRef = 'r',  // 32-bit index of a flagged object
};

// What follows a type code.
enum class TqorMarshalForm : uint8_t {
  Unknown,    // no type that marshal writes
  Null,       // nothing: ends a dict
  Singleton,  // nothing: None, the booleans, StopIteration, Ellipsis
  Integer,    // a signed 32-bit value
  Long,       // a signed 32-bit digit count, then the digits
  Skipped,    // a number no reader here needs (int64, floats, complex): skipped whole
  Bytes32,    // a 32-bit length, then that many bytes
  Bytes8,     // a one-byte length, then the bytes
  Items32,    // a 32-bit count, then that many objects
  Items8,     // a one-byte count, then the objects
  Dict,       // key and value objects up to a null
  Code,       // a code object: its fields by the Python version
  Ref,        // a 32-bit index of a flagged object
  StringRef,  // a 32-bit index of an earlier interned string
};

struct TqorMarshalType {
  uint8_t Code;  // without the flag
  TqorMarshalForm Form;
  const char* Prefix;  // the number after the code, as reasons name it; null when none
  bool Numbered;       // flagged, it takes the next number (all but null, singletons, 'r')
};

// The row of a type code (its flag ignored); a row of form Unknown for a
// code marshal does not write.
const TqorMarshalType& MarshalType(uint8_t code);

// An object's head: the type byte and the number after it.
struct TqorMarshalHead {
  UInt64 At;     // the source's offset of the type byte
  uint8_t Code;  // as in the file, the flag included
  uint8_t Base;  // without the flag
  TqorMarshalForm Form;
  bool Numbered;     // flagged and of a type that takes a number
  UInt32 Value = 0;  // after ReadPrefix: the length, count, value, digit count or index, as read
};

// Whether bytes begin with a marshalled code object ("c", flagged or not).
inline bool StartsMarshalCode(const uint8_t* bytes, size_t size) {
  return size > 0 && MarshalType(bytes[0]).Form == TqorMarshalForm::Code;
}

// Reads heads from a source that has
//   void Read(uint8_t* out, size_t length, const char* what);
//   void Skip(size_t length, const char* what);
//   UInt64 Offset() const;
// where a source that runs out refuses with its own reason (what names the
// bytes it was asked for).
template <class TSource>
class TqorMarshalReader {
 public:
  explicit TqorMarshalReader(TSource& source) : FSource(source) {}
  TSource& Source() { return FSource; }

  uint8_t ReadByte(const char* what) {
    uint8_t value;
    FSource.Read(&value, 1, what);
    return value;
  }
  UInt32 ReadUInt16(const char* what) {
    uint8_t b[2];
    FSource.Read(b, 2, what);
    return b[0] | (static_cast<UInt32>(b[1]) << 8);
  }
  UInt32 ReadUInt32(const char* what) {
    uint8_t b[4];
    FSource.Read(b, 4, what);
    return b[0] | (static_cast<UInt32>(b[1]) << 8) | (static_cast<UInt32>(b[2]) << 16) |
           (static_cast<UInt32>(b[3]) << 24);
  }

  // The type byte alone: a reader decides whether the type belongs before
  // it reads on.
  TqorMarshalHead ReadType(const char* what = "type code") {
    TqorMarshalHead head;
    head.At = FSource.Offset();
    head.Code = ReadByte(what);
    head.Base = head.Code & static_cast<uint8_t>(~kMarshalFlagRef);
    const TqorMarshalType& type = MarshalType(head.Base);
    head.Form = type.Form;
    head.Numbered = (head.Code & kMarshalFlagRef) != 0 && type.Numbered;
    return head;
  }

  // The number after the type byte, into head.Value; a number that no
  // reader needs is skipped whole.
  void ReadPrefix(TqorMarshalHead& head) {
    const char* what = MarshalType(head.Base).Prefix;
    switch (head.Form) {
      case TqorMarshalForm::Integer:
      case TqorMarshalForm::Long:
      case TqorMarshalForm::Bytes32:
      case TqorMarshalForm::Items32:
      case TqorMarshalForm::Ref:
      case TqorMarshalForm::StringRef: head.Value = ReadUInt32(what); break;
      case TqorMarshalForm::Bytes8:
      case TqorMarshalForm::Items8: head.Value = ReadByte(what); break;
      case TqorMarshalForm::Skipped: SkipNumber(head.Base); break;
      default: break;
    }
  }

  TqorMarshalHead ReadHead(const char* what = "type code") {
    TqorMarshalHead head = ReadType(what);
    ReadPrefix(head);
    return head;
  }

 private:
  void SkipNumber(uint8_t base) {
    switch (base) {
      case kMarshalInt64: FSource.Skip(8, "int64"); break;
      case kMarshalBinaryFloat: FSource.Skip(8, "float"); break;
      case kMarshalBinaryComplex: FSource.Skip(16, "complex"); break;
      case kMarshalFloat: FSource.Skip(ReadByte("float's length"), "float"); break;
      case kMarshalComplex:
        FSource.Skip(ReadByte("complex's real length"), "complex's real part");
        FSource.Skip(ReadByte("complex's imaginary length"), "complex's imaginary part");
        break;
    }
  }

  TSource& FSource;
};
