// Builds CArchive packages in memory for tests, laid out as PyInstaller lays
// them out: entry data from the package start, the TOC (each entry padded to
// a multiple of 16 bytes), then the cookie.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/fakehost/FakeHost.h"
#include "tests/support/TestBytes.h"

namespace fakehost {

// One entry: its name, content, type code and whether it is stored
// compressed; the overrides below change what its TOC entry says.
struct TEntryLayout {
  TEntryLayout() = default;
  TEntryLayout(std::string name, Bytes data, char type = 'x', bool compress = false)
      : Name(std::move(name)), Data(std::move(data)), Type(type), Compress(compress) {}

  std::string Name;
  Bytes Data;  // unpacked content
  char Type = 'x';
  bool Compress = false;
  // Overrides of what the TOC says (the stored bytes stay as they are).
  int64_t Size = -1;
  int64_t PackSize = -1;
  int64_t Position = -1;
  int CompressFlag = -1;
  int64_t EntryLength = -1;
  bool Pad = true;
  Bytes Stored;  // bytes stored instead of the (compressed) data
};

struct TPackageLayout {
  TPackageLayout() = default;
  explicit TPackageLayout(std::vector<TEntryLayout> entries) : Entries(std::move(entries)) {}

  std::vector<TEntryLayout> Entries;
  uint32_t PythonVersion = 311;
  std::string PythonLibrary = "python311.dll";
  bool ShortCookie = false;
  Bytes Prefix;  // e.g. an executable in front
  Bytes Suffix;  // bytes after the cookie
  int64_t TocLength = -1;
  int64_t PackageLength = -1;
  Bytes RawToc;  // when set, replaces the TOC
  bool UseRawToc = false;
};

inline void PutBE32(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 24));
  b.push_back(static_cast<uint8_t>(v >> 16));
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// The package, and where each entry's data begin (from the package start).
inline Bytes BuildPackage(const TPackageLayout& layout,
                          std::vector<uint32_t>* positions = nullptr) {
  Bytes pkg;
  Bytes toc;
  for (const auto& e : layout.Entries) {
    Bytes stored = !e.Stored.empty() ? e.Stored : e.Compress ? ZlibCompress(e.Data) : e.Data;
    uint32_t position = static_cast<uint32_t>(pkg.size());
    if (positions) positions->push_back(position);
    pkg.insert(pkg.end(), stored.begin(), stored.end());
    Bytes entry;
    size_t nameLen = e.Name.size() + 1;
    size_t length = 18 + nameLen;
    if (e.Pad) length = (length + 15) / 16 * 16;
    PutBE32(entry, static_cast<uint32_t>(e.EntryLength >= 0 ? e.EntryLength : int64_t(length)));
    PutBE32(entry, static_cast<uint32_t>(e.Position >= 0 ? e.Position : position));
    PutBE32(entry, static_cast<uint32_t>(e.PackSize >= 0 ? e.PackSize : int64_t(stored.size())));
    PutBE32(entry, static_cast<uint32_t>(e.Size >= 0 ? e.Size : int64_t(e.Data.size())));
    entry.push_back(static_cast<uint8_t>(e.CompressFlag >= 0 ? e.CompressFlag : e.Compress));
    entry.push_back(static_cast<uint8_t>(e.Type));
    entry.insert(entry.end(), e.Name.begin(), e.Name.end());
    // An unpadded entry with a given length holds exactly that many bytes.
    if (!e.Pad && e.EntryLength >= 18) length = static_cast<size_t>(e.EntryLength);
    entry.resize(length, 0);
    toc.insert(toc.end(), entry.begin(), entry.end());
  }
  if (layout.UseRawToc) toc = layout.RawToc;
  uint32_t tocOffset = static_cast<uint32_t>(pkg.size());
  pkg.insert(pkg.end(), toc.begin(), toc.end());
  uint32_t cookieSize = layout.ShortCookie ? 24 : 88;
  uint32_t packageLength = static_cast<uint32_t>(pkg.size() + cookieSize);
  const uint8_t magic[8] = {0x4D, 0x45, 0x49, 0x0C, 0x0B, 0x0A, 0x0B, 0x0E};
  pkg.insert(pkg.end(), magic, magic + 8);
  PutBE32(pkg, static_cast<uint32_t>(layout.PackageLength >= 0 ? layout.PackageLength
                                                               : int64_t(packageLength)));
  PutBE32(pkg, tocOffset);
  PutBE32(pkg,
          static_cast<uint32_t>(layout.TocLength >= 0 ? layout.TocLength : int64_t(toc.size())));
  PutBE32(pkg, layout.PythonVersion);
  if (!layout.ShortCookie) {
    Bytes lib(64, 0);
    for (size_t i = 0; i < layout.PythonLibrary.size() && i < 64; ++i)
      lib[i] = static_cast<uint8_t>(layout.PythonLibrary[i]);
    pkg.insert(pkg.end(), lib.begin(), lib.end());
  }
  Bytes file = layout.Prefix;
  file.insert(file.end(), pkg.begin(), pkg.end());
  file.insert(file.end(), layout.Suffix.begin(), layout.Suffix.end());
  return file;
}

}  // namespace fakehost
