/*
 * Builds the benchmark's inputs in memory from seeds: made-up content, CArchive and PYZ packages,
 * and foreign files that are neither. TRandom drives the content generators, whose bytes fill the
 * PE, ELF, Mach-O and zip images; the testexe builders lay out the executables. A foreign input
 * carries its bytes together with the header reads expected for it, as (offset, length) pairs,
 * and, for executables with data after the image, the offset where the search starts. Both package
 * writers need the same order of calls: Append for the data, Entry or Module with the returned
 * position, Finish last.
 */
#include "tests/bench/BenchInputs.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "tests/support/ExecutableBuilder.h"

namespace bench {

namespace {

// Highest byte first: 0x01020304 is appended as 01 02 03 04.
void PutBE32(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutLE32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Writes an integer of either byte order at a fixed offset.
void Put(Bytes& b, size_t at, uint64_t value, unsigned width, bool big = false) {
  // A field that passes the end grows the buffer, so at == b.size() appends, while a lower offset
  // overwrites. MakeZip uses the first way, TPyzWriter::Finish the second.
  if (b.size() < at + width) b.resize(at + width, 0);
  for (unsigned i = 0; i < width; ++i)
    b[at + i] = static_cast<uint8_t>(value >> (8 * (big ? width - 1 - i : i)));
}

// A fixed vocabulary of identifiers and words, the same for every seed.
const std::vector<std::string>& Vocabulary() {
  // Built once, on the first call, and shared by all later ones.
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w;
    // A generator of its own, so that building the list takes no draws from the caller's
    // generator.
    TRandom r(0x5EED);
    // These must stay at the front: AppendWord favours low indexes, so they turn up far more often
    // than the made-up words.
    const char* common[] = {"self", "def",  "return", "import", "from",   "None", "True", "False",
                            "if",   "else", "for",    "in",     "class",  "the",  "and",  "value",
                            "name", "data", "path",   "error",  "object", "list"};
    for (const char* c : common) w.push_back(c);
    while (w.size() < 4096) {
      // Made-up words have 2 to 10 letters, and about a quarter also get an underscore and a
      // number. Duplicates are not filtered out.
      size_t n = 2 + r.Below(9);
      std::string s;
      for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + r.Below(26));
      if (r.Below(4) == 0) s += "_" + std::to_string(r.Below(100));
      w.push_back(s);
    }
    return w;
  }();
  return words;
}

// Appends a word, chosen with a strong bias towards the first ones.
void AppendWord(Bytes& out, TRandom& r) {
  const auto& words = Vocabulary();
  // Cubing a value in [0, 1) pushes it towards 0: 0.5 becomes 0.125, index 512 of 4096, so half of
  // the draws land in the first eighth of the list. Unit() has to stay below 1, or the index would
  // pass the end.
  double u = r.Unit();
  const std::string& w = words[static_cast<size_t>(u * u * u * static_cast<double>(words.size()))];
  out.insert(out.end(), w.begin(), w.end());
}

// The end is an absolute size of the buffer, not a number of bytes to add. It must not be below
// the current size, or the final resize would cut earlier content.
void AppendText(Bytes& out, size_t end, TRandom& r) {
  static const char* const separators[] = {" ", " ", " ",  "\n",  "\n    ", "(",
                                           ")", ".", ", ", " = ", ": ",     "\n\n"};
  while (out.size() < end) {
    AppendWord(out, r);
    const char* sep = separators[r.Below(12)];
    out.insert(out.end(), sep, sep + std::strlen(sep));
    if (r.Below(16) == 0) {
      std::string number = std::to_string(r.Below(100000));
      out.insert(out.end(), number.begin(), number.end());
    }
  }
  // The last round may overshoot; the cut gives the exact size, even in the middle of a word.
  out.resize(end);
}

// Mixes four kinds of data until the buffer reaches the absolute size given. Of ten equally likely
// draws two give noise, four repeats, two tables and two strings; the shares count rounds, not
// bytes, as the pieces differ in length.
void AppendBinary(Bytes& out, size_t end, TRandom& r) {
  while (out.size() < end) {
    switch (r.Below(10)) {
      case 0:
      case 1: {  // noise: immediates, addresses, compressed resources
        size_t n = 16 + r.Below(240);
        for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(r.Next()));
        break;
      }
      case 2:
      case 3:
      case 4:
      case 5: {  // a repeat of earlier bytes with one change: code idioms
        // Too little to copy from yet. The break leaves the switch, not the loop, so another kind
        // is drawn.
        if (out.size() < 64) break;
        // At most 32768 back, the reach of a deflate window, so that zlib can find the repeat.
        size_t distance = 1 + r.Below(static_cast<uint32_t>(std::min<size_t>(out.size(), 32768)));
        size_t length = 8 + r.Below(56);
        size_t from = out.size() - distance;
        // Copies byte by byte by index, since push_back may move the buffer. The length may exceed
        // the distance: the copy then reads bytes it has just written, and distance 1 gives a run
        // of one value.
        for (size_t i = 0; i < length; ++i) out.push_back(out[from + i]);
        // The mask is 1 to 255, never 0, so the chosen byte of the copy does change.
        out[out.size() - 1 - r.Below(static_cast<uint32_t>(length))] ^=
            static_cast<uint8_t>(1 + r.Below(255));
        break;
      }
      case 6:
      case 7: {  // a table of increasing 32-bit values
        uint32_t v = static_cast<uint32_t>(r.Next());
        uint32_t step = 1 + r.Below(64);
        size_t n = 4 + r.Below(28);
        // The step is constant within a table; a value that passes 32 bits wraps round to small
        // numbers.
        for (size_t i = 0; i < n; ++i, v += step) PutLE32(out, v);
        break;
      }
      default: {  // strings: symbols and messages
        size_t n = 16 + r.Below(112);
        AppendText(out, out.size() + n, r);
        out.push_back(0);
        break;
      }
    }
  }
  // Cuts what the last piece wrote past the end.
  out.resize(end);
}

}  // namespace

// Equal ratios are equally likely, so small sizes are as well represented as large ones. With lo
// 100 and hi 1048576, a draw of 0.5 gives 100 * sqrt(10485.76) = 10240. lo must not be 0, as it is
// a divisor.
size_t TRandom::LogUniform(size_t lo, size_t hi) {
  double v = static_cast<double>(lo) * std::pow(static_cast<double>(hi) / lo, Unit());
  size_t n = static_cast<size_t>(v);
  // Rounding in pow can land just outside the range; the clamp keeps both bounds.
  return n < lo ? lo : n > hi ? hi : n;
}

Bytes MakeContent(size_t size, uint64_t seed, bool binary) {
  TRandom r(seed);
  Bytes out;
  // The slack holds the overshoot of the last piece, at most 255 bytes, so the buffer does not
  // move while it is filled.
  out.reserve(size + 512);
  if (binary)
    AppendBinary(out, size, r);
  else
    AppendText(out, size, r);
  return out;
}

Bytes RandomBytes(size_t size, uint64_t seed) {
  TRandom r(seed);
  Bytes out(size);
  size_t i = 0;
  // One draw fills eight bytes, in the machine's byte order; the rest takes one draw per byte. A
  // size of 11 uses four draws: one for eight bytes and three for the tail.
  for (; i + 8 <= size; i += 8) {
    uint64_t v = r.Next();
    std::memcpy(out.data() + i, &v, 8);
  }
  for (; i < size; ++i) out[i] = static_cast<uint8_t>(r.Next());
  return out;
}

Bytes ZlibStream(const Bytes& data, int level) {
  // The bound is the worst case for one call. compress2 takes n as the room available and sets it
  // to the length written, to which the buffer is then cut.
  uLongf n = compressBound(static_cast<uLong>(data.size()));
  Bytes out(n);
  if (compress2(out.data(), &n, data.data(), static_cast<uLong>(data.size()), level) != Z_OK)
    throw std::runtime_error("compress2 failed");
  out.resize(n);
  return out;
}

// ---------------------------------------------------------------------------
// CArchive

uint32_t TCArchiveWriter::Append(const uint8_t* data, size_t size) {
  // The offset counts from the start of the package, because Finish puts this data first. Entry
  // takes it as the position. The bytes are stored as given; compressing them is up to the caller.
  uint32_t at = static_cast<uint32_t>(FData.size());
  FData.insert(FData.end(), data, data + size);
  return at;
}

void TCArchiveWriter::Entry(const std::string& name, char typeCode, bool compressed,
                            uint32_t position, uint32_t packSize, uint32_t size) {
  // 18 fixed bytes (four 32-bit numbers, the flag and the type), the name and at least one zero,
  // rounded up to a multiple of 16. A 13-byte name needs exactly 32; a 14-byte name needs 33 and
  // so takes 48.
  size_t length = (18 + name.size() + 1 + 15) / 16 * 16;
  size_t start = FToc.size();
  PutBE32(FToc, static_cast<uint32_t>(length));
  PutBE32(FToc, position);
  PutBE32(FToc, packSize);
  PutBE32(FToc, size);
  FToc.push_back(compressed ? 1 : 0);
  FToc.push_back(static_cast<uint8_t>(typeCode));
  FToc.insert(FToc.end(), name.begin(), name.end());
  // The zero fill both ends the name and pads the entry to the length written at its start.
  FToc.resize(start + length, 0);
}

// Joins the data, the table of contents and the closing cookie of 88 bytes: 8 of magic, four
// 32-bit numbers and a 64-byte library name.
Bytes TCArchiveWriter::Finish(uint32_t pythonVersion, const std::string& library) {
  Bytes out = std::move(FData);
  out.reserve(out.size() + FToc.size() + 88);
  const uint32_t tocOffset = static_cast<uint32_t>(out.size());
  out.insert(out.end(), FToc.begin(), FToc.end());
  const uint8_t magic[8] = {0x4D, 0x45, 0x49, 0x0C, 0x0B, 0x0A, 0x0B, 0x0E};
  out.insert(out.end(), magic, magic + 8);
  // The length covers the whole package, cookie included: 1000 bytes of data and a 32-byte table
  // give 1120.
  PutBE32(out, static_cast<uint32_t>(tocOffset + FToc.size() + 88));  // the package length
  PutBE32(out, tocOffset);
  PutBE32(out, static_cast<uint32_t>(FToc.size()));
  PutBE32(out, pythonVersion);
  // Shorter names are padded with zeros; a name of 64 bytes or more is cut and fills the field
  // without a closing zero.
  Bytes lib(64, 0);
  std::memcpy(lib.data(), library.data(), std::min<size_t>(library.size(), 64));
  out.insert(out.end(), lib.begin(), lib.end());
  FData.clear();
  FToc.clear();
  return out;
}

// ---------------------------------------------------------------------------
// PYZ

TPyzWriter::TPyzWriter() {
  // The last four bytes are room for the table's offset, which Finish fills in. Positions count
  // these 12 bytes, so the first Append returns 12.
  FData = {'P', 'Y', 'Z', 0, 0xA7, 0x0D, 0x0D, 0x0A, 0, 0, 0, 0};  // Python 3.11
}

uint32_t TPyzWriter::Append(const uint8_t* data, size_t size) {
  uint32_t at = static_cast<uint32_t>(FData.size());
  FData.insert(FData.end(), data, data + size);
  return at;
}

// Adds one (name, (type code, position, length)) tuple in Python's marshal format. An object whose
// type byte has bit 0x80 set takes the next number in the reader's reference table, and FRefs must
// keep step with that, or later back references would point at the wrong object.
void TPyzWriter::Module(const std::string& name, int32_t typeCode, uint32_t position,
                        uint32_t length) {
  // The short string form stores its length in a single byte.
  if (name.size() > 255) throw std::runtime_error("module name too long");
  // The tuples have no flag bit, so they take no reference number.
  FToc.push_back(0x29);  // (name, (...))
  FToc.push_back(2);
  FToc.push_back(0xDA);  // flagged short ASCII, interned
  FToc.push_back(static_cast<uint8_t>(name.size()));
  FToc.insert(FToc.end(), name.begin(), name.end());
  ++FRefs;
  FToc.push_back(0x29);  // (type code, position, length)
  FToc.push_back(3);
  bool known = false;
  // A type code already written becomes a back reference to its first use. The list takes number
  // 0, the first module's name 1, its type code 2, position 3 and length 4; a second module of the
  // same type has its name at 5 and refers back to 2.
  for (const auto& t : FTypeRefs)
    if (t.first == typeCode) {
      FToc.push_back(0x72);
      PutLE32(FToc, t.second);
      known = true;
    }
  if (!known) {
    FToc.push_back(0xE9);
    PutLE32(FToc, static_cast<uint32_t>(typeCode));
    // Stores the number this object gets, then moves on to the next.
    FTypeRefs.emplace_back(typeCode, FRefs++);
  }
  // Position and length are written in full and flagged, so each uses up a number even though
  // nothing refers back to it.
  FToc.push_back(0xE9);
  PutLE32(FToc, position);
  ++FRefs;
  FToc.push_back(0xE9);
  PutLE32(FToc, length);
  ++FRefs;
  ++FCount;
}

Bytes TPyzWriter::Finish() {
  Bytes out = std::move(FData);
  // Taken before the list is written, so it points at the list's type byte. The header wants it
  // big-endian, unlike the marshalled numbers.
  uint32_t tocOffset = static_cast<uint32_t>(out.size());
  Put(out, 8, tocOffset, 4, true);
  // The list comes first in the marshalled data, so it takes reference number 0 although it is
  // written after the modules were collected.
  out.push_back(0xDB);  // flagged list
  PutLE32(out, FCount);
  out.insert(out.end(), FToc.begin(), FToc.end());
  FData.clear();
  FToc.clear();
  return out;
}

// ---------------------------------------------------------------------------
// Foreign inputs

namespace {

// PE: DOS header, NT headers at 0x80 with 16 empty data directories (no
// certificate table), three section headers, then the sections.
TForeignInput MakePe(bool plus, uint64_t seed, size_t size) {
  TForeignInput in;
  in.Kind = plus ? "PE32+" : "PE32";
  testexe::TPeLayout layout;
  layout.Plus = plus;
  layout.SectionsAt = 0x400;
  layout.CertificateTable = false;
  layout.Signed = false;
  // The headers' share is taken off the size; a size that leaves nothing for the sections falls
  // back to 0x1000.
  const size_t body = size > 0x400 ? size - 0x400 : 0x1000;
  // Three equal sections, rounded down to 512 bytes. A size of 0x3000 leaves 11264 bytes, a third
  // is 3754, and each section gets 3584; the file may therefore be somewhat smaller than asked.
  const size_t length = (body / 3) & ~size_t(0x1FF);
  const Bytes content = MakeContent(3 * length, seed, true);
  layout.Sections.clear();
  const char* names[] = {".text", ".rdata", ".data"};
  for (size_t i = 0; i < 3; ++i)
    layout.Sections.push_back(
        {names[i], Bytes(content.begin() + static_cast<std::ptrdiff_t>(i * length),
                         content.begin() + static_cast<std::ptrdiff_t>((i + 1) * length))});
  in.Data = testexe::BuildPe(layout).File;
  in.HeaderReads.emplace_back(0, std::min<uint64_t>(kHeaderWindow, in.Data.size()));
  return in;
}

}  // namespace

// ELF: the file header, the sections' contents, the section names, then the
// section header table at the end of the file, as linkers lay them out.
TForeignInput MakeElf(bool is64, bool big, uint64_t seed, size_t size, size_t emptySections) {
  TForeignInput in;
  in.Kind = std::string(is64 ? "ELF64" : "ELF32") + (big ? "BE" : "LE");
  testexe::TElfLayout layout;
  layout.Is64 = is64;
  layout.Big = big;
  layout.ContentsAt = 0x1000;
  layout.PackageSection = false;
  layout.EmptySections = emptySections;
  // .text, .rodata and .data take a half, a quarter and an eighth of this. A size of 0x3000 gives
  // a body of 0x2000 and sections of 4096, 2048 and 1024 bytes.
  const size_t body = size > 0x2000 ? size - 0x1000 : 0x1000;
  struct TProgramSection {
    const char* Name;
    uint32_t Type;
    size_t Size;
  };
  const TProgramSection program[] = {
      {".interp", testexe::kShtProgBits, 28},       {".text", testexe::kShtProgBits, body / 2},
      {".rodata", testexe::kShtProgBits, body / 4}, {".data", testexe::kShtProgBits, body / 8},
      {".bss", testexe::kShtNoBits, 4096},  // no room in the file
      {".comment", testexe::kShtProgBits, 64}};
  layout.Sections.clear();
  uint64_t contentSeed = seed;
  for (const TProgramSection& p : program) {
    testexe::TElfSection section;
    section.Name = p.Name;
    section.Type = p.Type;
    // A NoBits section has a size but no bytes, and does not advance the content seed. Sections of
    // up to 64 bytes hold text, larger ones binary content.
    if (p.Type == testexe::kShtNoBits)
      section.NoBitsSize = p.Size;
    else
      section.Data = MakeContent(p.Size, ++contentSeed, p.Size > 64);
    layout.Sections.push_back(section);
  }
  const testexe::TBuilt built = testexe::BuildElf(layout);
  in.Data = built.File;
  const uint64_t n = in.Data.size();
  // Three reads are expected, in this order: the file header, the section header table and the
  // section names. The two windows are clipped at the end of the file, the names are read at their
  // exact size.
  in.HeaderReads.emplace_back(0, std::min<uint64_t>(kHeaderWindow, n));
  in.HeaderReads.emplace_back(built.SectionTableAt,
                              std::min<uint64_t>(kHeaderWindow, n - built.SectionTableAt));
  in.HeaderReads.emplace_back(built.NamesAt, built.NamesSize);
  return in;
}

namespace {

// A thin Mach-O file: the header and its load commands (segments, symbol
// table, UUID, entry point), no code signature; then the contents.
TForeignInput MakeMachO(bool is64, uint64_t seed, size_t size) {
  TForeignInput in;
  in.Kind = is64 ? "Mach-O64" : "Mach-O32";
  testexe::TMachOLayout layout;
  layout.Is64 = is64;
  layout.CpuType = is64 ? testexe::kCpuTypeX86_64 : testexe::kCpuTypeI386;
  layout.CpuSubtype = 3;
  const uint32_t segment = is64 ? testexe::kLcSegment64 : testexe::kLcSegment;
  // The size of a segment command that lists no sections.
  const uint32_t segmentSize = is64 ? 72 : 56;
  layout.CodeAt = 0x1000;
  layout.Code = MakeContent(size > 0x1000 ? size - 0x1000 : 0x1000, seed, true);
  // __TEXT from the header to the end of the code: nothing follows the image.
  const uint64_t end = layout.CodeAt + layout.Code.size();
  // __DATA and __LINKEDIT start at the end of the code with no bytes in the file, so no segment
  // reaches past it.
  layout.Commands = {{segment, segmentSize, "__PAGEZERO"},
                     {segment, segmentSize, "__TEXT", 0, end},
                     {segment, segmentSize, "__DATA", end, 0},
                     {segment, segmentSize, "__LINKEDIT", end, 0},
                     {testexe::kLcSymtab, 24, ""},
                     {testexe::kLcDysymtab, 80, ""},
                     {testexe::kLcUuid, 24, ""},
                     {testexe::kLcMain, 24, ""}};
  layout.SignatureBlob = false;
  layout.Signed = false;
  in.Data = testexe::BuildMachO(layout).File;
  in.HeaderReads.emplace_back(0, std::min<uint64_t>(kHeaderWindow, in.Data.size()));
  return in;
}

// A zip archive of a few deflated files: local headers, data, the central
// directory and its end record.
TForeignInput MakeZip(uint64_t seed, int files) {
  TForeignInput in;
  in.Kind = "zip";
  Bytes& f = in.Data;
  // Collected apart while the files are written, since the directory has to follow the last file's
  // data.
  Bytes central;
  TRandom r(seed);
  for (int i = 0; i < files; ++i) {
    const std::string name = "docs/file" + std::to_string(i) + ".txt";
    Bytes data = MakeContent(1000 + r.Below(20000), seed + static_cast<uint64_t>(i), false);
    // Raw deflate, as zip stores it.
    z_stream z;
    // Null allocator fields make zlib use its own allocation functions.
    std::memset(&z, 0, sizeof(z));
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // Room for the worst case, so a single deflate call with Z_FINISH can complete the stream.
    Bytes packed(deflateBound(&z, static_cast<uLong>(data.size())));
    z.next_in = data.data();
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = packed.data();
    z.avail_out = static_cast<uInt>(packed.size());
    deflate(&z, Z_FINISH);
    packed.resize(z.total_out);
    deflateEnd(&z);
    // Zip checks the unpacked bytes, so the sum is over data, not packed.
    const uint32_t crc =
        static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
    // Taken before the local header is written: the central record must point at the header's
    // first byte.
    const uint32_t offset = static_cast<uint32_t>(f.size());
    PutLE32(f, 0x04034B50);
    Put(f, f.size(), 20, 2);
    Put(f, f.size(), 0, 2);
    Put(f, f.size(), 8, 2);  // deflate
    Put(f, f.size(), 0, 4);  // time, date
    PutLE32(f, crc);
    PutLE32(f, static_cast<uint32_t>(packed.size()));
    PutLE32(f, static_cast<uint32_t>(data.size()));
    Put(f, f.size(), name.size(), 2);
    Put(f, f.size(), 0, 2);
    f.insert(f.end(), name.begin(), name.end());
    f.insert(f.end(), packed.begin(), packed.end());

    // The central record repeats the checksum, sizes and name of the local header, and adds the
    // offset of that header.
    PutLE32(central, 0x02014B50);
    Put(central, central.size(), 20, 2);
    Put(central, central.size(), 20, 2);
    Put(central, central.size(), 0, 2);
    Put(central, central.size(), 8, 2);
    Put(central, central.size(), 0, 4);
    PutLE32(central, crc);
    PutLE32(central, static_cast<uint32_t>(packed.size()));
    PutLE32(central, static_cast<uint32_t>(data.size()));
    Put(central, central.size(), name.size(), 2);
    Put(central, central.size(), 0, 12);  // extra, comment, disk, attributes
    PutLE32(central, offset);
    central.insert(central.end(), name.begin(), name.end());
  }
  const uint32_t centralAt = static_cast<uint32_t>(f.size());
  f.insert(f.end(), central.begin(), central.end());
  PutLE32(f, 0x06054B50);
  Put(f, f.size(), 0, 4);
  // The number of entries is stored twice, for this disk and in total; they agree in an archive of
  // one part.
  Put(f, f.size(), static_cast<uint64_t>(files), 2);
  Put(f, f.size(), static_cast<uint64_t>(files), 2);
  PutLE32(f, static_cast<uint32_t>(central.size()));
  PutLE32(f, centralAt);
  Put(f, f.size(), 0, 2);
  in.HeaderReads.emplace_back(0, std::min<uint64_t>(kHeaderWindow, f.size()));
  return in;
}

TForeignInput MakeRandom(size_t size, uint64_t seed) {
  TForeignInput in;
  in.Kind = "random";
  in.Data = RandomBytes(size, seed);
  // The first bytes must not look like an executable or an archive.
  if (size >= 1) in.Data[0] = static_cast<uint8_t>('r');
  // Inputs under four bytes, here those of 0 and 3, expect no header read at all.
  if (size >= 4) in.HeaderReads.emplace_back(0, std::min<uint64_t>(kHeaderWindow, size));
  return in;
}

}  // namespace

std::vector<TForeignInput> MakeTrailingExecutables(uint64_t seed, bool tiny) {
  TRandom r(seed);
  const size_t exe = tiny ? 0x3000 : 200000;
  const size_t after = tiny ? 100000 : 3 << 20;
  auto trailing = [](TForeignInput in, const std::string& kind, const Bytes& more) {
    // Must be taken before the data is appended: it marks both which reads were clipped and where
    // the appended bytes begin.
    const uint64_t imageEnd = in.Data.size();
    in.Kind = kind;
    in.Data.insert(in.Data.end(), more.begin(), more.end());
    const uint64_t n = in.Data.size();
    // A header window that the end of the file cut is whole now.
    for (auto& read : in.HeaderReads)
      if (read.first + read.second == imageEnd && read.second < kHeaderWindow)
        read.second = std::min<uint64_t>(kHeaderWindow, n - read.first);
    // The search covers the last kSearchWindow bytes but never goes back into the image, so the
    // later of the two offsets wins. The test keeps the unsigned subtraction from wrapping when
    // the file is shorter than the window.
    in.SearchFrom = std::max<uint64_t>(imageEnd, n > kSearchWindow ? n - kSearchWindow : 0);
    return in;
  };
  std::vector<TForeignInput> inputs;
  inputs.push_back(
      trailing(MakePe(true, r.Next(), exe), "PE+overlay", MakeContent(after, r.Next(), true)));
  inputs.push_back(trailing(MakeElf(true, false, r.Next(), exe), "ELF+appended",
                            MakeContent(after / 4, r.Next(), true)));

  // A Mach-O program: __TEXT holds the header and the code, __LINKEDIT the
  // symbols after them.
  auto macho = [&](uint32_t cpu, size_t linkedit) {
    // Returns the file and the offset where __TEXT ends. The symbols are appended to the code, so
    // that __LINKEDIT covers exactly the bytes after that offset. The generator is captured by
    // reference, so two calls give different contents.
    testexe::TMachOLayout layout;
    layout.CpuType = cpu;
    layout.CodeAt = 0x1000;
    const Bytes text = MakeContent(exe, r.Next(), true);
    const uint64_t textEnd = layout.CodeAt + text.size();
    layout.Code = text;
    const Bytes symbols = MakeContent(linkedit, r.Next(), false);
    layout.Code.insert(layout.Code.end(), symbols.begin(), symbols.end());
    layout.Commands = {{testexe::kLcSegment64, 72, "__PAGEZERO"},
                       {testexe::kLcSegment64, 72, "__TEXT", 0, textEnd},
                       {testexe::kLcSegment64, 72, "__LINKEDIT", textEnd, linkedit},
                       {testexe::kLcSymtab, 24, ""},
                       {testexe::kLcMain, 24, ""}};
    layout.SignatureBlob = false;
    layout.Signed = false;
    return std::make_pair(testexe::BuildMachO(layout).File, textEnd);
  };
  {
    TForeignInput in;
    in.Kind = "Mach-O+__LINKEDIT";
    auto built = macho(testexe::kCpuTypeX86_64, after / 8);
    in.Data = built.first;
    // Not clipped, unlike in the makers above, so the file has to be at least as long as the
    // window.
    in.HeaderReads.emplace_back(0, kHeaderWindow);
    const uint64_t n = in.Data.size();
    // Here the search starts no earlier than the end of __TEXT, not the end of the file:
    // __LINKEDIT belongs to the image but is searched.
    in.SearchFrom = std::max<uint64_t>(built.second, n > kSearchWindow ? n - kSearchWindow : 0);
    inputs.push_back(in);
  }
  {
    // Two such slices; the search starts after the last one's code.
    TForeignInput in;
    in.Kind = "fat Mach-O";
    testexe::TFatLayout fat;
    auto arm = macho(testexe::kCpuTypeArm64, after / 8);
    auto intel = macho(testexe::kCpuTypeX86_64, after / 8);
    fat.Slices.push_back({testexe::kCpuTypeArm64, 0, arm.first, 14, {}, {}, {}});
    fat.Slices.push_back({testexe::kCpuTypeX86_64, 0, intel.first, 14, {}, {}, {}});
    const testexe::TFatBuilt built = testexe::BuildFat(fat);
    in.Data = built.File;
    const uint64_t n = in.Data.size();
    // The fat header; each slice's headers, twice (the end of each slice is
    // looked at between: one cookie read each).
    in.HeaderReads.emplace_back(0, kHeaderWindow);
    for (uint64_t offset : built.SliceOffsets) in.HeaderReads.emplace_back(offset, kHeaderWindow);
    // Relies on the builder giving the offsets in the order the slices were added, as one index
    // serves both lists.
    for (size_t i = 0; i < built.SliceOffsets.size(); ++i) {
      const uint64_t sliceEnd = built.SliceOffsets[i] + fat.Slices[i].Image.size();
      // 88 is the length of the cookie that TCArchiveWriter::Finish writes, so this read covers
      // the slice's last 88 bytes.
      in.HeaderReads.emplace_back(sliceEnd - 88, 88);
    }
    for (uint64_t offset : built.SliceOffsets) in.HeaderReads.emplace_back(offset, kHeaderWindow);
    // The end of __TEXT counts from the start of its slice, so the slice's offset is added. This
    // needs the Intel slice to be the last one.
    const uint64_t imageEnd = built.SliceOffsets.back() + intel.second;
    in.SearchFrom = std::max<uint64_t>(imageEnd, n > kSearchWindow ? n - kSearchWindow : 0);
    inputs.push_back(in);
  }
  return inputs;
}

std::vector<TForeignInput> MakeForeignInputs(uint64_t seed, bool tiny) {
  std::vector<TForeignInput> inputs;
  // One generator hands out all the seeds in turn, so an input added in the middle changes those
  // after it; one added at the end leaves the others as they were.
  TRandom r(seed);
  // Random bytes: a few shorter than a cookie or a header, most between
  // 100 bytes and 1 MiB (tiny: 64 KiB).
  const size_t shortest[] = {0, 3, 11, 23, 87};
  for (size_t n : shortest) inputs.push_back(MakeRandom(n, r.Next()));
  // With the five short inputs and the nine executables and archives below, this makes 41 inputs,
  // or 20 when tiny.
  const int randomCount = tiny ? 6 : 27;
  for (int i = 0; i < randomCount; ++i)
    inputs.push_back(MakeRandom(r.LogUniform(100, tiny ? 65536 : 1048576), r.Next()));
  const size_t exe = tiny ? 0x3000 : 200000;
  inputs.push_back(MakePe(false, r.Next(), exe));
  inputs.push_back(MakePe(true, r.Next(), exe));
  inputs.push_back(MakeElf(false, false, r.Next(), exe));
  inputs.push_back(MakeElf(true, false, r.Next(), exe));
  inputs.push_back(MakeElf(false, true, r.Next(), exe));
  inputs.push_back(MakeElf(true, true, r.Next(), exe));
  inputs.push_back(MakeMachO(false, r.Next(), exe));
  inputs.push_back(MakeMachO(true, r.Next(), exe));
  inputs.push_back(MakeZip(r.Next(), tiny ? 3 : 20));
  return inputs;
}

}  // namespace bench
