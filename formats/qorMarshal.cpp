#include "formats/qorMarshal.h"

namespace {

using F = TqorMarshalForm;

constexpr TqorMarshalType kTypes[] = {
    {kMarshalNull, F::Null, nullptr, false},
    {kMarshalNone, F::Singleton, nullptr, false},
    {kMarshalFalse, F::Singleton, nullptr, false},
    {kMarshalTrue, F::Singleton, nullptr, false},
    {kMarshalStopIteration, F::Singleton, nullptr, false},
    {kMarshalEllipsis, F::Singleton, nullptr, false},
    {kMarshalInt, F::Integer, "int", true},
    {kMarshalInt64, F::Skipped, nullptr, true},
    {kMarshalLong, F::Long, "long's digit count", true},
    {kMarshalFloat, F::Skipped, nullptr, true},
    {kMarshalBinaryFloat, F::Skipped, nullptr, true},
    {kMarshalComplex, F::Skipped, nullptr, true},
    {kMarshalBinaryComplex, F::Skipped, nullptr, true},
    {kMarshalString, F::Bytes32, "string's length", true},
    {kMarshalInterned, F::Bytes32, "interned string's length", true},
    {kMarshalStringRef, F::StringRef, "string reference", true},
    {kMarshalUnicode, F::Bytes32, "unicode string's length", true},
    {kMarshalAscii, F::Bytes32, "ASCII string's length", true},
    {kMarshalAsciiInterned, F::Bytes32, "ASCII string's length", true},
    {kMarshalShortAscii, F::Bytes8, "short ASCII string's length", true},
    {kMarshalShortAsciiInterned, F::Bytes8, "short ASCII string's length", true},
    {kMarshalTuple, F::Items32, "tuple's count", true},
    {kMarshalSmallTuple, F::Items8, "small tuple's count", true},
    {kMarshalList, F::Items32, "collection's count", true},
    {kMarshalDict, F::Dict, nullptr, true},
    {kMarshalSet, F::Items32, "collection's count", true},
    {kMarshalFrozenSet, F::Items32, "collection's count", true},
    {kMarshalCode, F::Code, nullptr, true},
    {kMarshalRef, F::Ref, "reference", false},
};

constexpr TqorMarshalType kUnknownType = {0, F::Unknown, nullptr, false};

constexpr size_t kTypeCount = sizeof(kTypes) / sizeof(kTypes[0]);

// Every code without its flag to its row (kTypeCount: none), so that a
// head's lookup is one step.
struct TIndex {
  uint8_t Row[0x80];
  constexpr TIndex() : Row() {
    for (size_t code = 0; code < 0x80; ++code) Row[code] = kTypeCount;
    for (size_t row = 0; row < kTypeCount; ++row) Row[kTypes[row].Code] = static_cast<uint8_t>(row);
  }
};
constexpr TIndex kIndex;

}  // namespace

const TqorMarshalType& MarshalType(uint8_t code) {
  const uint8_t row = kIndex.Row[code & static_cast<uint8_t>(~kMarshalFlagRef)];
  return row == kTypeCount ? kUnknownType : kTypes[row];
}
