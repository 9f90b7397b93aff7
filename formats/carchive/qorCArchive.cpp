#include "formats/carchive/qorCArchive.h"

GUID Tqor7zCArchiveArchive::GetFormatClassID() {
  // {85EA5C9F-ED3A-4812-BA2A-CB4E6D6D34C7}
  return MakeGuid(0x85EA5C9F, 0xED3A, 0x4812, 0xBA, 0x2A, 0xCB, 0x4E, 0x6D, 0x6D, 0x34, 0xC7);
}

void Tqor7zCArchiveArchive::DoOpen(const UInt64*, IArchiveOpenCallback*) {
  RaiseHResult(S_FALSE);
}
