#include "formats/qorPythonTable.h"

namespace {

// In the order of the magic numbers: Python 1.5 to 2.7 (20121 to 62211),
// then Python 3 (3000 on). A version's magics run from its FirstMagic up to
// the next row's; the last row of each series ends at its series' end.
// 3.15's final magic is the one of its first beta (3666); 3.16 is still in
// development (3700 to 3706 so far), and its newest known magic stands in
// for its final one.
const TqorPythonRow kPythons[] = {
    {105, 20121, 0, false},    {106, 50428, 0, false},  {200, 50823, 0, false},
    {201, 60202, 0, false},    {202, 60717, 0, false},  {203, 62011, 0, false},
    {204, 62041, 0, false},    {205, 62071, 0, false},  {206, 62151, 62161, true},
    {207, 62171, 62211, true}, {300, 3000, 3131, true}, {301, 3141, 3151, true},
    {302, 3160, 3180, true},   {303, 3190, 3230, true}, {304, 3250, 3310, true},
    {305, 3320, 3351, true},   {306, 3360, 3379, true}, {307, 3390, 3394, true},
    {308, 3400, 3413, true},   {309, 3420, 3425, true}, {310, 3430, 3439, true},
    {311, 3450, 3495, true},   {312, 3500, 3531, true}, {313, 3550, 3571, true},
    {314, 3600, 3627, true},   {315, 3650, 3666, true}, {316, 3700, 3706, true},
};
// Where each series' last version ends: Python 2.7's magics stop below
// 62212, Python 3.16's below 3750 (each version takes 50 numbers).
constexpr uint16_t kPython2MagicEnd = 62212;
constexpr uint16_t kPython3MagicEnd = 3750;
constexpr uint16_t kPython3FirstMagic = 3000;
// Beyond the table: the magics a later Python 3 may take.
constexpr uint16_t kPlausiblePython3MagicEnd = 10000;
constexpr uint16_t kPython2FirstMagic = 20121;

// The .pyc header's fields: the source size from 3.3a0, the flags from 3.7a0.
constexpr uint16_t kSourceSizeFieldMagic = 3210;
constexpr uint16_t kFlagsFieldMagic = 3392;

}  // namespace

UInt32 NormalizePythonVersion(UInt32 version) {
  if (version < 100) return version / 10 * 100 + version % 10;
  return version;
}

const TqorPythonRow* FindPythonRow(UInt32 version) {
  const UInt32 v = NormalizePythonVersion(version);
  for (const TqorPythonRow& row : kPythons)
    if (row.Version == v) return &row;
  return nullptr;
}

std::wstring PythonVersionText(UInt32 version) {
  return std::to_wstring(version / 100) + L"." + std::to_wstring(version % 100);
}

bool IsPyInstallerPythonVersion(UInt32 cookieNumber) {
  // The older encoding (below 100) was written for 2.6 to 3.9; the current
  // one (from PyInstaller 4.6) only ever for Python 3.
  if (cookieNumber < 20 || (cookieNumber >= 100 && cookieNumber < 300)) return false;
  if (const TqorPythonRow* row = FindPythonRow(cookieNumber)) return row->PyInstallerWrites;
  return IsNewerThanKnownPython(cookieNumber);
}

bool IsNewerThanKnownPython(UInt32 cookieNumber) {
  return cookieNumber > kNewestKnownPython && cookieNumber <= kNewestPlausiblePython;
}

bool StartsWithPycMagic(const uint8_t* bytes, size_t size) {
  return size >= 4 && bytes[2] == 0x0D && bytes[3] == 0x0A;
}

UInt32 PythonVersionOfMagic(const uint8_t magic[4]) {
  if (!StartsWithPycMagic(magic, 4)) return 0;
  const uint16_t number = static_cast<uint16_t>(magic[0] | (magic[1] << 8));
  const bool python2 = IsPython2Magic(number);
  if (!python2 && (number < kPython3FirstMagic || number >= kPython3MagicEnd)) return 0;
  UInt32 version = 0;
  for (const TqorPythonRow& row : kPythons) {
    if ((row.Version < 300) != python2) continue;
    if (number < row.FirstMagic) break;
    version = row.Version;
  }
  return version;
}

bool IsNewerThanKnownPythonMagic(const uint8_t magic[4]) {
  if (!StartsWithPycMagic(magic, 4)) return false;
  const uint16_t number = static_cast<uint16_t>(magic[0] | (magic[1] << 8));
  return number >= kPython3MagicEnd && number < kPlausiblePython3MagicEnd;
}

uint16_t FinalPycMagic(UInt32 version) {
  const TqorPythonRow* row = FindPythonRow(version);
  return row ? row->FinalMagic : 0;
}

uint16_t NewestKnownPycMagic() {
  return kPythons[sizeof(kPythons) / sizeof(kPythons[0]) - 1].FinalMagic;
}

UInt32 PycHeaderLengthOfMagic(uint16_t number) {
  if (IsPython2Magic(number)) return 8;
  if (number >= kPython3FirstMagic && number < kSourceSizeFieldMagic) return 8;
  if (number >= kSourceSizeFieldMagic && number < kFlagsFieldMagic) return 12;
  return 16;
}

bool IsPython2Magic(uint16_t number) {
  return number >= kPython2FirstMagic && number < kPython2MagicEnd;
}
