#include "formats/qorPycHeader.h"

#include "streams/qor7zStreamUtils.h"

namespace {

// The magic number of each Python version's final release; the magic bytes
// are this number little-endian, then 0D 0A.
struct TqorMagicRow {
  UInt32 Version;
  uint16_t Number;
};
const TqorMagicRow kMagicNumbers[] = {
    {206, 62161}, {207, 62211}, {300, 3131}, {301, 3151}, {302, 3180}, {303, 3230},
    {304, 3310},  {305, 3351},  {306, 3379}, {307, 3394}, {308, 3413}, {309, 3425},
    {310, 3439},  {311, 3495},  {312, 3531}, {313, 3571}, {314, 3627},
};
const uint16_t kUnknownVersionMagic = 3413;

}  // namespace

std::wstring PythonVersionText(UInt32 version) {
  return std::to_wstring(version / 100) + L"." + std::to_wstring(version % 100);
}

UInt32 NormalizePythonVersion(UInt32 version) {
  if (version < 100) return version / 10 * 100 + version % 10;
  return version;
}

bool PycMagicKnown(UInt32 pythonVersion) {
  for (const auto& row : kMagicNumbers)
    if (row.Version == NormalizePythonVersion(pythonVersion)) return true;
  return false;
}

UInt32 PycHeaderSize(UInt32 pythonVersion) {
  UInt32 v = NormalizePythonVersion(pythonVersion);
  if (v < 303) return 8;
  if (v < 307) return 12;
  return 16;
}

TqorPycHeader PycHeaderForVersion(UInt32 pythonVersion) {
  UInt32 v = NormalizePythonVersion(pythonVersion);
  uint16_t number = kUnknownVersionMagic;
  for (const auto& row : kMagicNumbers)
    if (row.Version == v) number = row.Number;
  TqorPycHeader header;
  header.Magic[0] = static_cast<uint8_t>(number & 0xFF);
  header.Magic[1] = static_cast<uint8_t>(number >> 8);
  header.Magic[2] = 0x0D;
  header.Magic[3] = 0x0A;
  header.Length = PycHeaderSize(v);
  return header;
}

namespace {

// The number of a magic that ends in 0D 0A; 0 for any other.
UInt32 MagicNumber(const uint8_t magic[4]) {
  if (magic[2] != 0x0D || magic[3] != 0x0A) return 0;
  return magic[0] | (static_cast<UInt32>(magic[1]) << 8);
}

}  // namespace

bool PycMagicIsPython2(const uint8_t magic[4]) {
  const UInt32 m = MagicNumber(magic);
  return m >= 20121 && m <= 62211;
}

TqorPycHeader PycHeaderForMagic(const uint8_t magic[4]) {
  TqorPycHeader header;
  for (int i = 0; i < 4; ++i) header.Magic[i] = magic[i];
  header.Length = 16;
  const UInt32 m = MagicNumber(magic);
  if (m != 0) {
    if (PycMagicIsPython2(magic))
      header.Length = 8;
    else if (m >= 3000 && m < 3210)
      header.Length = 8;
    else if (m >= 3210 && m < 3392)
      header.Length = 12;
  }
  return header;
}

void WritePycHeader(ISequentialOutStream* stream, const TqorPycHeader& header) {
  // A stream that takes nothing (S_FALSE) has failed as surely as one that
  // says so.
  HRESULT hr = WriteExact(stream, header.Magic, 4);
  if (hr != S_OK) RaiseHResult(hr < 0 ? hr : E_FAIL);
  const uint8_t zeros[4] = {0, 0, 0, 0};
  for (UInt32 done = 4; done < header.Length; done += 4) {
    hr = WriteExact(stream, zeros, 4);
    if (hr != S_OK) RaiseHResult(hr < 0 ? hr : E_FAIL);
  }
}

void WritePycHeader(ISequentialOutStream* stream, UInt32 pythonVersion) {
  WritePycHeader(stream, PycHeaderForVersion(pythonVersion));
}
