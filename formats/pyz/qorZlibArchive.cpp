#include "formats/pyz/qorZlibArchive.h"

UInt32 WINAPI ZlibArchiveIsArc(const BYTE* data, size_t size) {
  if (size < 4) return k_IsArc_Res_NEED_MORE;
  if (data[0] == 'P' && data[1] == 'Y' && data[2] == 'Z' && data[3] == 0) return k_IsArc_Res_YES;
  return k_IsArc_Res_NO;
}

GUID Tqor7zZlibArchiveArchive::GetFormatClassID() {
  // {2DDE0C27-F4E5-471A-AAFF-16AB6ED8ECFE}
  return MakeGuid(0x2DDE0C27, 0xF4E5, 0x471A, 0xAA, 0xFF, 0x16, 0xAB, 0x6E, 0xD8, 0xEC, 0xFE);
}

void Tqor7zZlibArchiveArchive::DoOpen(const UInt64*, IArchiveOpenCallback*) {
  RaiseHResult(S_FALSE);
}
