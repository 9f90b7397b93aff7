#include "formats/qorPycHeader.h"

#include "streams/qor7zStreamUtils.h"

namespace {

// The number of a magic that ends in 0D 0A; 0 for any other.
UInt32 MagicNumber(const uint8_t magic[4]) {
  if (magic[2] != 0x0D || magic[3] != 0x0A) return 0;
  return magic[0] | (static_cast<UInt32>(magic[1]) << 8);
}

}  // namespace

bool PycMagicKnown(UInt32 pythonVersion) { return FinalPycMagic(pythonVersion) != 0; }

UInt32 PycHeaderSize(UInt32 pythonVersion) {
  // The length the final magic of the version has (8 before 3.3, 12 up to
  // 3.6, 16 from 3.7 on); a version without one in the table (before 2.6)
  // has its first magic's. One the table does not hold has the length of
  // its neighbours: Python 2's 8, a later Python 3's 16.
  if (const TqorPythonRow* row = FindPythonRow(pythonVersion))
    return PycHeaderLengthOfMagic(row->FinalMagic ? row->FinalMagic : row->FirstMagic);
  return NormalizePythonVersion(pythonVersion) < 300
             ? 8
             : PycHeaderLengthOfMagic(NewestKnownPycMagic());
}

uint16_t PycMagicForVersion(UInt32 pythonVersion) {
  if (const uint16_t final = FinalPycMagic(pythonVersion)) return final;
  // Never the magic of an older Python than the one asked for: a version of
  // the table without a final magic (one PyInstaller never built for) takes
  // the first of its own development, any other the newest Tarn knows.
  const TqorPythonRow* row = FindPythonRow(pythonVersion);
  if (row && NormalizePythonVersion(pythonVersion) < kNewestKnownPython) return row->FirstMagic;
  return NewestKnownPycMagic();
}

TqorPycHeader PycHeaderForVersion(UInt32 pythonVersion) {
  const uint16_t number = PycMagicForVersion(pythonVersion);
  TqorPycHeader header;
  header.Magic[0] = static_cast<uint8_t>(number & 0xFF);
  header.Magic[1] = static_cast<uint8_t>(number >> 8);
  header.Magic[2] = 0x0D;
  header.Magic[3] = 0x0A;
  header.Length = PycHeaderSize(pythonVersion);
  return header;
}

bool PycMagicIsPython2(const uint8_t magic[4]) {
  const UInt32 m = MagicNumber(magic);
  return m != 0 && IsPython2Magic(static_cast<uint16_t>(m));
}

TqorPycHeader PycHeaderForMagic(const uint8_t magic[4]) {
  TqorPycHeader header;
  for (int i = 0; i < 4; ++i) header.Magic[i] = magic[i];
  const UInt32 m = MagicNumber(magic);
  header.Length = m != 0 ? PycHeaderLengthOfMagic(static_cast<uint16_t>(m)) : 16;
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
