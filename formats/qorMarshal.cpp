#include "formats/qorMarshal.h"

namespace {

using F = TqorMarshalForm;

constexpr TqorMarshalType kTypes[] = {
    {kMarshalNull, F::kNull, nullptr, false},
    {kMarshalNone, F::kSingleton, nullptr, false},
    {kMarshalFalse, F::kSingleton, nullptr, false},
    {kMarshalTrue, F::kSingleton, nullptr, false},
    {kMarshalStopIteration, F::kSingleton, nullptr, false},
    {kMarshalEllipsis, F::kSingleton, nullptr, false},
    {kMarshalInt, F::kInt32, "int", true},
    {kMarshalInt64, F::kSkipped, nullptr, true},
    {kMarshalLong, F::kLong, "long's digit count", true},
    {kMarshalFloat, F::kSkipped, nullptr, true},
    {kMarshalBinaryFloat, F::kSkipped, nullptr, true},
    {kMarshalComplex, F::kSkipped, nullptr, true},
    {kMarshalBinaryComplex, F::kSkipped, nullptr, true},
    {kMarshalString, F::kBytes32, "string's length", true},
    {kMarshalInterned, F::kBytes32, "interned string's length", true},
    {kMarshalStringRef, F::kStringRef, "string reference", true},
    {kMarshalUnicode, F::kBytes32, "unicode string's length", true},
    {kMarshalAscii, F::kBytes32, "ASCII string's length", true},
    {kMarshalAsciiInterned, F::kBytes32, "ASCII string's length", true},
    {kMarshalShortAscii, F::kBytes8, "short ASCII string's length", true},
    {kMarshalShortAsciiInterned, F::kBytes8, "short ASCII string's length", true},
    {kMarshalTuple, F::kItems32, "tuple's count", true},
    {kMarshalSmallTuple, F::kItems8, "small tuple's count", true},
    {kMarshalList, F::kItems32, "collection's count", true},
    {kMarshalDict, F::kDict, nullptr, true},
    {kMarshalSet, F::kItems32, "collection's count", true},
    {kMarshalFrozenSet, F::kItems32, "collection's count", true},
    {kMarshalCode, F::kCode, nullptr, true},
    {kMarshalRef, F::kRef, "reference", false},
};

constexpr TqorMarshalType kUnknownType = {0, F::kUnknown, nullptr, false};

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
