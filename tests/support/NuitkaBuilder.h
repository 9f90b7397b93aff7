// Builds Nuitka onefile payloads in memory for tests: the list with any
// record layout (as text, "F Q C Z"; see tests/fixtures/nuitka_fixtures.py
// for the layouts and what writes them), stored, as one zstd frame, or with
// a frame per file. The frames are made of raw blocks, written here by the
// frame format's rules, so that no compressor is needed (the Windows build
// carries zstd's decompressor only).
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <zlib.h>

#include "tests/fakehost/FakeHost.h"
#include "tests/support/ExecutableBuilder.h"

namespace nuitka_test {

using fakehost::Bytes;

struct TFile {
  std::string Name;  // UTF-8; written UTF-16LE for wide lists (ASCII only here)
  Bytes Data;
  uint8_t Flags = 0;
  std::string Target;  // a symbolic link (flag 2) when not empty
};

inline void PutLE(Bytes& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline uint32_t NuitkaCrc(const Bytes& data) {
  uint32_t c = static_cast<uint32_t>(crc32(0L, data.data(), static_cast<uInt>(data.size())));
  return c == 0 ? 1 : c;
}

inline void PutName(Bytes& b, const std::string& name, bool wide) {
  for (char ch : name) {
    b.push_back(static_cast<uint8_t>(ch));
    if (wide) b.push_back(0);
  }
  b.push_back(0);
  if (wide) b.push_back(0);
}

// A zstd frame of raw blocks: no content size, no checksum, the window
// descriptor byte given (0x38: 128 KiB; 0x90: 256 MiB).
inline Bytes RawZstdFrame(const Bytes& data, uint8_t window = 0x38) {
  Bytes f = {0x28, 0xB5, 0x2F, 0xFD, 0x00, window};
  const size_t kBlock = 1 << 17;
  size_t at = 0;
  do {
    const size_t n = data.size() - at < kBlock ? data.size() - at : kBlock;
    const bool last = at + n == data.size();
    PutLE(f, (uint64_t(n) << 3) | (last ? 1 : 0), 3);  // type 0: raw
    f.insert(f.end(), data.begin() + long(at), data.begin() + long(at + n));
    at += n;
  } while (at < data.size());
  return f;
}

// A zstd frame put together block by block: raw blocks of given bytes and
// RLE blocks (one byte repeated, the way a crafted frame expands a few
// bytes of file into much output), ended by an empty last block.
class TZstdFrame {
 public:
  explicit TZstdFrame(uint8_t window = 0x38) : F{0x28, 0xB5, 0x2F, 0xFD, 0x00, window} {}
  static constexpr size_t kBlock = 1 << 17;
  TZstdFrame& Raw(const Bytes& data) {
    for (size_t at = 0; at < data.size(); at += kBlock) {
      const size_t n = data.size() - at < kBlock ? data.size() - at : kBlock;
      PutLE(F, uint64_t(n) << 3, 3);
      F.insert(F.end(), data.begin() + long(at), data.begin() + long(at + n));
    }
    return *this;
  }
  TZstdFrame& Rle(uint8_t byte, uint64_t count) {
    for (uint64_t at = 0; at < count; at += kBlock) {
      const uint64_t n = count - at < kBlock ? count - at : kBlock;
      PutLE(F, (n << 3) | (1 << 1), 3);
      F.push_back(byte);
    }
    return *this;
  }
  Bytes End() const {
    Bytes f = F;
    PutLE(f, 1, 3);  // an empty raw block, the last
    return f;
  }

 private:
  Bytes F;
};

inline std::vector<std::string> Fields(const std::string& record) {
  std::istringstream in(record);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

inline Bytes NuitkaList(const std::vector<TFile>& files, const std::string& record, bool wide,
                        bool archive = false) {
  Bytes b;
  const std::vector<std::string> fields = Fields(record);
  for (const TFile& f : files) {
    PutName(b, f.Name, wide);
    if (!f.Target.empty()) {
      b.push_back(static_cast<uint8_t>(f.Flags | 2));
      PutName(b, f.Target, wide);
      continue;
    }
    const Bytes packed = archive ? RawZstdFrame(f.Data) : f.Data;
    for (const std::string& field : fields) {
      if (field == "Q") PutLE(b, f.Data.size(), 8);
      if (field == "F") b.push_back(f.Flags);
      if (field == "C") PutLE(b, NuitkaCrc(f.Data), 4);
      if (field == "Z") PutLE(b, packed.size(), 4);
    }
    b.insert(b.end(), packed.begin(), packed.end());
  }
  PutName(b, "", wide);
  return b;
}

enum class TMode { Stored, Stream, Archive };

// "KA", the mode byte and the list: no padding, no trailer.
inline Bytes NuitkaBody(const std::vector<TFile>& files, const std::string& record, bool wide,
                        TMode mode) {
  Bytes b = {'K', 'A', static_cast<uint8_t>(mode == TMode::Stored ? 'X' : 'Y')};
  const Bytes list = NuitkaList(files, record, wide, mode == TMode::Archive);
  const Bytes body = mode == TMode::Stream ? RawZstdFrame(list) : list;
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// The body, zero bytes to a multiple of 8 when pad, and the trailer (the
// body's length with the padding).
inline Bytes NuitkaPayload(Bytes body, bool pad) {
  if (pad)
    while (body.size() % 8) body.push_back(0);
  const uint64_t n = body.size();
  PutLE(body, n, 8);
  return body;
}

// The first bytes of a container the handler recognises: an ELF ident, or
// a PE file's DOS header and signature (no sections, no optional header).
inline Bytes ElfHead() { return {0x7F, 'E', 'L', 'F', 2, 1, 1, 0}; }
inline Bytes PeHead() {
  Bytes b(0x40 + 4 + 20, 0);
  b[0] = 'M', b[1] = 'Z', b[0x3C] = 0x40;
  b[0x40] = 'P', b[0x41] = 'E';
  return b;
}

// An image that carries the payload as a constant blob, as the builds that
// link __payload.bin into a data section lay it out: the container's head,
// image bytes (which may hold false "KA" hits), the blob, in coff_obj
// builds a u64 of the blob's length after it, then more image bytes (so
// that no trailer ends the file).
inline Bytes ImageWithBlob(const Bytes& head, const Bytes& before, const Bytes& payload,
                           bool coffLength, size_t after = 3001) {
  Bytes image = head;
  image.insert(image.end(), before.begin(), before.end());
  while (image.size() % 16) image.push_back(0xCC);
  image.insert(image.end(), payload.begin(), payload.end());
  if (coffLength) PutLE(image, payload.size(), 8);
  for (size_t i = 0; i < after; ++i) image.push_back(static_cast<uint8_t>(0x90 + i % 7));
  return image;
}

// The resource modes in which the 2026 sources link __payload.bin into an
// ELF image: "incbin" (gcc's default) into .rodata, 16-aligned among the
// other read-only data; "linker" (ld -b binary, for --lto) into .data after
// the program's writable data, unaligned; "code" a C array of the bytes,
// which the compiler puts into .rodata with its own alignment (32).
enum class TBlobMode { Incbin, Linker, Code };

inline Bytes ElfWithBlob(const Bytes& payload, TBlobMode mode) {
  const std::string before("Error, couldn't find attached data header.\0KAX\xff\xfe\0KAYKAY!\0",
                           57);
  const std::string after("Error, couldn't decode attached data.\0", 38);
  Bytes rodata(before.begin(), before.end()),
      data = {7, 0, 0, 0, 0, 0, 0, 0, 'c', 'o', 'u', 'n', 't'};
  const size_t align = mode == TBlobMode::Code ? 32 : 16;
  if (mode == TBlobMode::Linker) {
    data.insert(data.end(), payload.begin(), payload.end());
  } else {
    while (rodata.size() % align) rodata.push_back(0);
    rodata.insert(rodata.end(), payload.begin(), payload.end());
  }
  rodata.insert(rodata.end(), after.begin(), after.end());
  testexe::TElfLayout l;
  l.PackageSection = false;
  l.Sections = {{".text", testexe::kShtProgBits, testexe::Filler(0x40, 5), 0},
                {".rodata", testexe::kShtProgBits, rodata, 0},
                {".data", testexe::kShtProgBits, data, 0}};
  return testexe::BuildElf(l).File;
}

// The newest writer's table-of-contents payload: ["KAYKAY!" in debug
// builds], u64 table size, u64 body size, the table (u32 flags with 4 on
// the last entry, [u32 CRC, 0 for links], u64 size, name, [target]), the
// body (the files' data, raw or one zstd frame), Windows builds' zero
// bytes to a multiple of 8 from the start, and the trailer (the length).
struct TTocOptions {
  bool Wide = false;
  bool Crc = false;
  bool Zstd = false;
  bool Magic = false;
  bool Pad = false;
};

inline Bytes NuitkaTocTable(const std::vector<TFile>& files, const TTocOptions& o) {
  Bytes table;
  for (size_t i = 0; i < files.size(); ++i) {
    const TFile& f = files[i];
    const bool link = !f.Target.empty();
    PutLE(table, f.Flags | (link ? 2 : 0) | (i + 1 == files.size() ? 4 : 0), 4);
    if (o.Crc) PutLE(table, link ? 0 : NuitkaCrc(f.Data), 4);
    PutLE(table, link ? 0 : f.Data.size(), 8);
    PutName(table, f.Name, o.Wide);
    if (link) PutName(table, f.Target, o.Wide);
  }
  return table;
}

inline Bytes NuitkaTocPayload(const Bytes& table, const Bytes& data, const TTocOptions& o) {
  const Bytes body = o.Zstd ? RawZstdFrame(data) : data;
  Bytes b;
  if (o.Magic) b = {'K', 'A', 'Y', 'K', 'A', 'Y', '!'};
  PutLE(b, table.size(), 8);
  PutLE(b, body.size(), 8);
  b.insert(b.end(), table.begin(), table.end());
  b.insert(b.end(), body.begin(), body.end());
  if (o.Pad)
    while (b.size() % 8) b.push_back(0);
  PutLE(b, b.size(), 8);
  return b;
}

inline Bytes NuitkaToc(const std::vector<TFile>& files, const TTocOptions& o) {
  Bytes data;
  for (const TFile& f : files)
    if (f.Target.empty()) data.insert(data.end(), f.Data.begin(), f.Data.end());
  return NuitkaTocPayload(NuitkaTocTable(files, o), data, o);
}

}  // namespace nuitka_test
