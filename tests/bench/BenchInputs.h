// Deterministic inputs for the benchmark, made in memory: contents that
// compress like real programs and modules, CArchive packages and PYZ
// archives written from ready zlib streams, and foreign files (plain PE, ELF
// and Mach-O executables, a zip) that a handler must refuse.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace bench {

typedef std::vector<uint8_t> Bytes;

// splitmix64: the same sequence for the same seed everywhere.
class TRandom {
 public:
  explicit TRandom(uint64_t seed) : FState(seed) {}
  uint64_t Next() {
    uint64_t z = (FState += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
  double Unit() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
  // Spread evenly over the orders of magnitude between lo and hi.
  size_t LogUniform(size_t lo, size_t hi);

 private:
  uint64_t FState;
};

// size bytes of program-like content: text (source, names, messages) or
// binary (code and tables with repeats, some noise). Text compresses about
// 3.5 : 1 at level 6, binary about 2 : 1.
Bytes MakeContent(size_t size, uint64_t seed, bool binary);
// Random bytes (incompressible).
Bytes RandomBytes(size_t size, uint64_t seed);
// One zlib stream (RFC 1950) of the data.
Bytes ZlibStream(const Bytes& data, int level = 6);

// A CArchive package: the entries' data, the TOC, the 88-byte cookie.
class TCArchiveWriter {
 public:
  // Appends bytes to the data area; returns where they start.
  uint32_t Append(const uint8_t* data, size_t size);
  uint32_t Append(const Bytes& data) { return Append(data.data(), data.size()); }
  void Entry(const std::string& name, char typeCode, bool compressed, uint32_t position,
             uint32_t packSize, uint32_t size);
  Bytes Finish(uint32_t pythonVersion = 311, const std::string& library = "python311.dll");

 private:
  Bytes FData;
  Bytes FToc;
};

// A PYZ archive: the 12-byte header, the modules' zlib streams, the TOC in
// marshal's format with flagged names and integers and back-references to
// repeated type codes, as Python's marshal writes it.
class TPyzWriter {
 public:
  TPyzWriter();
  uint32_t Append(const uint8_t* data, size_t size);
  uint32_t Append(const Bytes& data) { return Append(data.data(), data.size()); }
  // name: dotted, at most 255 bytes; typeCode 0 module, 1 package.
  void Module(const std::string& name, int32_t typeCode, uint32_t position, uint32_t length);
  Bytes Finish();

 private:
  Bytes FData;
  Bytes FToc;
  uint32_t FCount = 0;
  uint32_t FRefs = 1;  // the list is reference 0
  std::vector<std::pair<int32_t, uint32_t>> FTypeRefs;
};

// An input that is no package and no PYZ archive, and the reads that
// refusing it as a CArchive may take beyond the cookie: the first header
// window and, for ELF, the section header table and the section names.
struct TForeignInput {
  std::string Kind;
  Bytes Data;
  std::vector<std::pair<uint64_t, uint64_t>> HeaderReads;  // (offset, length)
  // An executable with bytes after its image: where the search for a cookie
  // starts (the image's end, or the start of the last MiB); 0: none.
  uint64_t SearchFrom = 0;
};

// The kinds: random bytes of assorted lengths (a few shorter than any
// header), PE32 and PE32+ executables without a certificate table, 32- and
// 64-bit ELF files of either byte order without a "pydata" section, 32- and
// 64-bit Mach-O files without a code signature, and a zip archive.
std::vector<TForeignInput> MakeForeignInputs(uint64_t seed, bool tiny);

// Executables without a package that have bytes after their image, which
// the search for a cookie looks through (its last MiB at most): a PE with an
// overlay (an installer's data), an ELF file with data appended, a Mach-O
// file whose __LINKEDIT (symbols, a signature) follows its code, and a fat
// file of two such.
std::vector<TForeignInput> MakeTrailingExecutables(uint64_t seed, bool tiny);

// The window of the search for a cookie (the handler's kCookieSearchWindow).
constexpr uint64_t kSearchWindow = 1 << 20;

// One ELF file of those kinds, of about size bytes, with emptySections
// sections without name or contents before its section names (from 0xFF00
// sections on, the count and the names' index escaped into section 0).
TForeignInput MakeElf(bool is64, bool big, uint64_t seed, size_t size, size_t emptySections = 0);

// The window of the first header read (the handler's kHeaderWindow).
constexpr uint64_t kHeaderWindow = 4096;

}  // namespace bench
