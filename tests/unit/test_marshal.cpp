// The marshal reader shared by the PYZ's table of contents and the key
// module: the table of type codes against what Python's own marshal writes,
// the numbering of flagged objects, and reads that run out.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "formats/qorMarshal.h"
#include "plugin/qor7zUtils.h"
#include "tests/support/TestBytes.h"

using fakehost::Bytes;
using fakehost::Hex;
using fakehost::RefusalOf;

namespace {

// Bytes in memory; a read past their end refuses, naming what was asked for.
struct TMemorySource {
  Bytes Data;
  size_t At = 0;
  void Read(uint8_t* out, size_t length, const char* what) {
    Skip(length, what);
    if (length) std::memcpy(out, Data.data() + At - length, length);
  }
  void Skip(size_t length, const char* what) {
    if (length > Data.size() - At)
      Refuse("%s of %zu bytes at %zu runs past the end", what, length, At);
    At += length;
  }
  UInt64 Offset() const { return At; }
};

typedef TqorMarshalReader<TMemorySource> TReader;

// Walks one object with nothing but the table's forms, as a reader that
// needs none of it would; the numbered objects' codes are collected in
// order, and every back-reference must name one of them.
void Walk(TReader& reader, TqorMarshalHead head, std::vector<uint8_t>& numbered) {
  if (head.Form == TqorMarshalForm::Unknown)
    FAIL() << "code 0x" << std::hex << int(head.Code) << " at " << std::dec << head.At;
  reader.ReadPrefix(head);
  if (head.Numbered) numbered.push_back(head.Base);
  switch (head.Form) {
    case TqorMarshalForm::Long: {
      const Int32 count = static_cast<Int32>(head.Value);
      reader.Source().Skip(2 * static_cast<size_t>(count < 0 ? -count : count), "digits");
      break;
    }
    case TqorMarshalForm::Bytes32:
    case TqorMarshalForm::Bytes8: reader.Source().Skip(head.Value, "string"); break;
    case TqorMarshalForm::Items32:
    case TqorMarshalForm::Items8:
      for (UInt32 i = 0; i < head.Value; ++i) Walk(reader, reader.ReadType(), numbered);
      break;
    case TqorMarshalForm::Dict:
      for (TqorMarshalHead key = reader.ReadType(); key.Form != TqorMarshalForm::Null;
           key = reader.ReadType()) {
        Walk(reader, key, numbered);
        Walk(reader, reader.ReadType(), numbered);
      }
      break;
    case TqorMarshalForm::Ref:
      ASSERT_LT(head.Value, numbered.size());
      EXPECT_EQ(kMarshalInt, numbered[head.Value]);  // the 1 of (1,) is the list's 1
      break;
    case TqorMarshalForm::Code:
    case TqorMarshalForm::Null:
    case TqorMarshalForm::StringRef: FAIL() << "unexpected form at " << head.At; break;
    default: break;
  }
}

}  // namespace

// What Python 3.11's marshal.dumps(objects, version) writes for
//   objects = (0, -7, 2**40, -(2**70), 1.5, 2+3j, b'xy', 'ab', 'h\u00e9llo',
//              None, True, False, Ellipsis, StopIteration, [1, 2],
//              {'k': (1,)}, {3}, frozenset({4}), ('a' * 300,))
// up to the 300 'a's that end each: version 1 (floats as text, nothing
// flagged), 3 (flagged objects and a back-reference to the interned 'k'), 4
// (the short forms). Python flags only the objects that more than one place
// holds (here the numbers, strings and tuples, not the list, dict or sets).
TEST(Marshal, TheTableReadsWhatPythonWrites) {
  struct TCase {
    int Version;
    const char* Hex;
    size_t Numbered;
  } const cases[] = {
      {1,
       "2813000000690000000069f9ffffff6c030000000000000000046cfbffffff000000000000000000046603312e"
       "3578013201337302000000787975020000006162750600000068c3a96c6c6f4e54462e535b0200000069010000"
       "0069020000007b75010000006b28010000006901000000303c0100000069030000003e01000000690400000028"
       "01000000752c010000",
       0},
      {3,
       "a813000000e900000000e9f9ffffffec030000000000000000046cfbffffff00000000000000000004e7000000"
       "000000f83ff900000000000000400000000000000840f3020000007879f4020000006162f50600000068c3a96c"
       "6c6f4e54462e535b02000000e901000000e9020000007bf4010000006ba8010000007209000000303c01000000"
       "e9030000003e01000000e904000000a801000000f42c010000",
       17},
      {4,
       "a913e900000000e9f9ffffffec030000000000000000046cfbffffff00000000000000000004e7000000000000"
       "f83ff900000000000000400000000000000840f3020000007879da026162f50600000068c3a96c6c6f4e54462e"
       "535b02000000e901000000e9020000007bda016ba9017209000000303c01000000e9030000003e01000000e904"
       "000000a901c12c010000",
       17},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Version);
    TMemorySource source;
    source.Data = Hex(c.Hex);
    source.Data.insert(source.Data.end(), 300, 'a');
    TReader reader(source);
    std::vector<uint8_t> numbered;
    const std::string refusal = RefusalOf([&] { Walk(reader, reader.ReadType(), numbered); });
    EXPECT_EQ("(accepted)", refusal);
    EXPECT_EQ(source.Data.size(), source.At);
    EXPECT_EQ(c.Numbered, numbered.size());
  }
}

// Flagged objects take numbers, except null, the singletons and the
// back-reference itself; the flag never changes a code's row.
TEST(Marshal, WhichFlaggedObjectsTakeANumber) {
  const std::string unnumbered = std::string("0NFTS.r");
  const std::string known = "0NFTS.iIlfgxystRuaAzZ()[{<>cr";
  for (unsigned code = 0; code < 0x80; ++code) {
    SCOPED_TRACE(code);
    const TqorMarshalType& type = MarshalType(static_cast<uint8_t>(code));
    EXPECT_EQ(&type, &MarshalType(static_cast<uint8_t>(code | kMarshalFlagRef)));
    const bool isKnown = known.find(static_cast<char>(code)) != std::string::npos;
    EXPECT_EQ(isKnown, type.Form != TqorMarshalForm::Unknown);
    if (!isKnown) continue;
    EXPECT_EQ(code, type.Code);
    const bool numbers = unnumbered.find(static_cast<char>(code)) == std::string::npos;
    EXPECT_EQ(numbers, type.Numbered);
    for (const uint8_t flag : {uint8_t(0), uint8_t(kMarshalFlagRef)}) {
      TMemorySource source;
      source.Data = {static_cast<uint8_t>(code | flag)};
      TReader reader(source);
      const TqorMarshalHead head = reader.ReadType();
      EXPECT_EQ(code, head.Base);
      EXPECT_EQ(code | flag, head.Code);
      EXPECT_EQ(flag != 0 && numbers, head.Numbered);
    }
  }
}

// A head whose bytes run out: the source refuses, naming the bytes; the
// prefix is read only when asked for.
TEST(Marshal, HeadsThatRunOut) {
  struct TCase {
    const char* Hex;
    const char* Refusal;
  } const cases[] = {
      {"", "type code of 1 bytes at 0 runs past the end"},
      {"e9010000", "int of 4 bytes at 1 runs past the end"},
      {"6c0300", "long's digit count of 4 bytes at 1 runs past the end"},
      {"73", "string's length of 4 bytes at 1 runs past the end"},
      {"74ffff", "interned string's length of 4 bytes at 1 runs past the end"},
      {"75", "unicode string's length of 4 bytes at 1 runs past the end"},
      {"c1", "ASCII string's length of 4 bytes at 1 runs past the end"},
      {"da", "short ASCII string's length of 1 bytes at 1 runs past the end"},
      {"28", "tuple's count of 4 bytes at 1 runs past the end"},
      {"a9", "small tuple's count of 1 bytes at 1 runs past the end"},
      {"5b01", "collection's count of 4 bytes at 1 runs past the end"},
      {"72000000", "reference of 4 bytes at 1 runs past the end"},
      {"52", "string reference of 4 bytes at 1 runs past the end"},
      {"49000000000000", "int64 of 8 bytes at 1 runs past the end"},
      {"67", "float of 8 bytes at 1 runs past the end"},
      {"660331", "float of 3 bytes at 2 runs past the end"},
      {"66", "float's length of 1 bytes at 1 runs past the end"},
      {"f9", "complex of 16 bytes at 1 runs past the end"},
      {"7801310232", "complex's imaginary part of 2 bytes at 4 runs past the end"},
      {"780231", "complex's real part of 2 bytes at 2 runs past the end"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Hex);
    TMemorySource source;
    source.Data = Hex(c.Hex);
    TReader reader(source);
    EXPECT_EQ(c.Refusal, RefusalOf([&] { reader.ReadHead(); }));
  }
  // The type alone reads one byte: a reader refuses a type that does not
  // belong before it reads on.
  TMemorySource source;
  source.Data = Hex("e901");
  TReader reader(source);
  TqorMarshalHead head = reader.ReadType();
  EXPECT_EQ(1u, source.At);
  EXPECT_EQ(TqorMarshalForm::Integer, head.Form);
  EXPECT_EQ("int of 4 bytes at 1 runs past the end", RefusalOf([&] { reader.ReadPrefix(head); }));
}

// Values as read: lengths, counts and integers little-endian, one-byte
// forms one byte.
TEST(Marshal, PrefixValues) {
  struct TCase {
    const char* Hex;
    TqorMarshalForm Form;
    UInt32 Value;
    size_t End;
  } const cases[] = {
      {"69f9ffffff", TqorMarshalForm::Integer, 0xFFFFFFF9u, 5},
      {"7a05", TqorMarshalForm::Bytes8, 5, 2},
      {"a9ff", TqorMarshalForm::Items8, 255, 2},
      {"5b04030201", TqorMarshalForm::Items32, 0x01020304u, 5},
      {"7b", TqorMarshalForm::Dict, 0, 1},
      {"4e", TqorMarshalForm::Singleton, 0, 1},
      {"e7000000000000f83f", TqorMarshalForm::Skipped, 0, 9},
      {"6603312e35", TqorMarshalForm::Skipped, 0, 5},
      {"e3", TqorMarshalForm::Code, 0, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Hex);
    TMemorySource source;
    source.Data = Hex(c.Hex);
    TReader reader(source);
    const TqorMarshalHead head = reader.ReadHead();
    EXPECT_EQ(c.Form, head.Form);
    EXPECT_EQ(c.Value, head.Value);
    EXPECT_EQ(c.End, source.At);
    EXPECT_EQ(0u, head.At);
  }
}
