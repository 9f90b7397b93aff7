// Tqor7zCArchiveArchive: the handler of PyInstaller's CArchive packages.
#pragma once

#include "archive/qor7zArchive.h"

class Tqor7zCArchiveArchive : public Tqor7zArchive {
 public:
  QOR_ARCHIVE_CLASS(Tqor7zCArchiveArchive)

  static GUID GetFormatClassID();
  static std::wstring GetFormatName() { return L"CArchive"; }
  static std::wstring GetFormatExtension() { return L"pydata"; }
  static uint16_t GetFormatFlags() { return 0; }

  void DoOpen(const UInt64* maxCheckStartPosition, IArchiveOpenCallback* callback) override;
};
