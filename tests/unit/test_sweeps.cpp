// Sweeps over damaged inputs, in-process against the fake host (through the
// plug-in boundary as 7-Zip uses it, tests/fakehost/HostSession.h): every
// prefix of a small package and of a small PYZ, every cut of their entry
// data, and thousands of seeded single-byte and single-bit corruptions of
// them and of a few real samples. For every input: no crash, no leak (the
// fake host's objects all released; ASan in the sanitizer build), open
// answers S_OK or S_FALSE, extraction answers S_OK with one result per item,
// and the host calls stay within a budget set by the input's size and item
// count, which bounds the work per input without measuring time.
#include <gtest/gtest.h>

#include <random>

#include "tests/fakehost/HostSession.h"
#include "tests/support/EncryptedPyzBuilder.h"
#include "tests/support/PyzBuilder.h"
#include "tests/support/RealSamples.h"

using namespace fakehost;

namespace {

// A PYZ whose TOC uses back-references to a name and to integers, so that
// corrupted reference indices are among the sweeps' inputs.
// starts and ends receive where each item's stream lies.
Bytes SmallPyz(uint32_t* tocOffset = nullptr, std::vector<uint32_t>* starts = nullptr,
               std::vector<uint32_t>* ends = nullptr) {
  const std::vector<TPyzModule> modules = {{"alpha", 0, PatternBytes(120, 1)},
                                           {"pkg", 1, PatternBytes(60, 2)},
                                           {"pkg.beta", 0, PatternBytes(200, 3)},
                                           {"ns", 3, {}},
                                           {"x..y", 0, PatternBytes(30, 4)}};
  std::vector<uint32_t> at, size;
  BuildPyz(modules, kPyzMagic311, nullptr, &at, &size);
  TMarshalToc toc;
  toc.List(6);                                                         // slot 0
  toc.Tuple(2).Name("alpha").Tuple(3).Int(0).Int(at[0]).Int(size[0]);  // slots 1-4
  toc.Tuple(2).Name("pkg").Tuple(3).Int(1).Int(at[1]).Int(size[1]);    // slots 5-8
  toc.Tuple(2).Name("pkg.beta", 0x7A).Tuple(3).Ref(2).Int(at[2], false).Int(size[2]);
  toc.Tuple(2).Name("ns", 0xFA).Tuple(3).Int(3).Int(at[3]).Ref(2);
  toc.Tuple(2).Name("x..y", 0x5A).Tuple(3, true).Ref(2).Int(at[4]).Int(size[4]);
  // "alpha" again: the same bytes as the first, so the copy is damaged.
  toc.Tuple(2, true).Ref(1).Tuple(3).Ref(2).Ref(3).Ref(4);
  if (tocOffset) *tocOffset = at[4] + size[4];
  // Items: the five modules, then "alpha" again; "ns" has no data.
  const int module[] = {0, 1, 2, 3, 4, 0};
  for (int m : module) {
    if (starts) starts->push_back(at[size_t(m)]);
    if (ends) ends->push_back(at[size_t(m)] + size[size_t(m)]);
  }
  return BuildPyz(modules, kPyzMagic311, &toc);
}
const UInt32 kSmallPyzItems = 6;
// What testing the whole small PYZ gives: the second "alpha" overlaps the
// first.
const std::vector<Int32> kSmallPyzResults = {kOK, kOK, kOK, kOK, kOK, kDataError};

// The small PYZ's modules encrypted as a --key build stores them (the TOC in
// the plain forms), and the host session that gives the password.
const char kSweepKey[] = "32393";
Bytes SmallEncryptedPyz(TPyzCipher cipher, uint32_t* tocOffset = nullptr,
                        std::vector<uint32_t>* starts = nullptr,
                        std::vector<uint32_t>* ends = nullptr) {
  const TqorPyiCipherKey key = PyiCipherKey(kSweepKey);
  const std::vector<TPyzModule> modules = {{"alpha", 0, PatternBytes(120, 1)},
                                           {"pkg", 1, PatternBytes(60, 2)},
                                           {"pkg.beta", 0, PatternBytes(200, 3)},
                                           {"ns", 3, {}},
                                           {"x..y", 0, PatternBytes(30, 4)}};
  std::vector<TStoredModule> stored;
  uint32_t seed = 1;
  for (const auto& m : modules) {
    Bytes data = m.Data.empty() ? Bytes() : EncryptedModule(cipher, key, m.Data, seed++);
    stored.push_back({m.Name, m.TypeCode, data});
  }
  std::vector<uint32_t> at;
  Bytes file = AssemblePyz(stored, kPyzMagic311, &at);
  for (size_t i = 0; i < stored.size(); ++i) {
    if (starts) starts->push_back(at[i]);
    if (ends) ends->push_back(at[i] + static_cast<uint32_t>(stored[i].Stored.size()));
  }
  if (tocOffset) *tocOffset = at.back() + static_cast<uint32_t>(stored.back().Stored.size());
  return file;
}
const UInt32 kSmallEncryptedPyzItems = 5;

TSessionOptions WithSweepKey() {
  TSessionOptions options;
  options.OfferPassword = true;
  options.Password = std::wstring(kSweepKey, kSweepKey + sizeof(kSweepKey) - 1);
  return options;
}

// Every kind of entry: stored, compressed, a script, a module, a PYZ, an
// empty option.
Bytes SmallPackage(std::vector<uint32_t>* positions = nullptr) {
  return BuildPackage(TPackageLayout({{"readme.txt", PatternBytes(40, 1)},
                                      {"lib/blob.bin", PatternBytes(300, 2), 'b', true},
                                      {"main", CodeBytes(200, 3), 's', true},
                                      {"mod", PatternBytes(60, 4), 'm'},
                                      {"PYZ-00.pyz", SmallPyz(), 'z'},
                                      {"opt", {}, 'o'}}),
                      positions);
}
const UInt32 kSmallPackageItems = 6;

uint32_t BigEndianAt(const Bytes& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

void PutBigEndianAt(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Runs inputs through the host session and reports the first few that break
// a rule; the count of all of them at the end.
class TSweep {
 public:
  TSweep(const GUID& classID, std::string name) : FClassID(classID), FName(std::move(name)) {}
  ~TSweep() {
    EXPECT_EQ(0, FFailures) << FName << ": " << FFailures << " of " << FRuns << " inputs failed";
  }

  TSessionReport Run(const Bytes& input, const std::string& what,
                     const TSessionOptions& options = TSessionOptions()) {
    TSessionReport r = RunHostSession(FClassID, input, options);
    ++FRuns;
    if (!r.Ok() || !r.WithinBudget())
      Fail(what, r.Describe() + (r.WithinBudget() ? "" : "\n  over the host-call budget"));
    return r;
  }

  // The same input with a stream that delivers at most 5 bytes per Read must
  // give the same outcome (with base's host password).
  void RunShortReads(const Bytes& input, const std::string& what, const TSessionReport& whole,
                     const TSessionOptions& base = TSessionOptions()) {
    TSessionOptions options;
    options.OfferPassword = base.OfferPassword;
    options.Password = base.Password;
    options.ExtractAll = false;
    options.ExtractList = false;
    options.Reopen = false;
    options.ConfigureStream = [](TFakeInStream& s) { s.MaxChunk = 5; };
    TSessionReport r = Run(input, what + " (short reads)", options);
    if (r.OpenResult != whole.OpenResult || r.Items != whole.Items ||
        r.TestResult != whole.TestResult || r.TestResults != whole.TestResults)
      Fail(what, "short reads change the outcome: " + r.Describe() +
                     "\n  whole reads: " + whole.Describe());
  }

  void Expect(bool ok, const std::string& what, const std::string& detail) {
    if (!ok) Fail(what, detail);
  }

  int Runs() const { return FRuns; }

 private:
  void Fail(const std::string& what, const std::string& detail) {
    if (++FFailures <= 5) ADD_FAILURE() << FName << ", " << what << ": " << detail;
  }

  GUID FClassID;
  std::string FName;
  int FRuns = 0;
  int FFailures = 0;
};

std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%X", v);
  return text;
}

// A seeded corruption: a byte replaced by another value, or one bit flipped.
struct TCorruption {
  size_t At;
  uint8_t Xor;
  std::string Describe() const { return "byte " + std::to_string(At) + " ^ " + Hex(Xor); }
};

TCorruption ByteCorruption(std::mt19937& rng, size_t lo, size_t hi) {
  return {lo + rng() % (hi - lo), static_cast<uint8_t>(1 + rng() % 255)};
}

TCorruption BitCorruption(std::mt19937& rng, size_t lo, size_t hi) {
  return {lo + rng() % (hi - lo), static_cast<uint8_t>(1u << (rng() % 8))};
}

}  // namespace

// --- truncation

namespace {

// Every prefix of an archive is refused; the whole of it opens and tests
// every item OK.
void PrefixSweep(const GUID& classID, const std::string& name, const Bytes& full, UInt32 items,
                 std::vector<Int32> results = {}) {
  if (results.empty()) results.assign(items, kOK);
  TSweep sweep(classID, name + " prefix");
  for (size_t n = 0; n <= full.size(); ++n) {
    Bytes prefix(full.begin(), full.begin() + n);
    TSessionReport r = sweep.Run(prefix, std::to_string(n) + " bytes");
    // Refused: S_FALSE, or (a cut that ends with a cookie's magic) an
    // archive without items that shows its error.
    if (n < full.size())
      sweep.Expect(r.OpenResult == S_FALSE || (r.OpenResult == S_OK && r.Items == 0),
                   std::to_string(n) + " bytes", r.Describe());
    else
      sweep.Expect(r.OpenResult == S_OK && r.Items == items && r.TestResults == results,
                   "the whole " + name, r.Describe());
  }
}

}  // namespace

TEST(SweepTruncation, EveryPrefixOfAPackage) {
  PrefixSweep(kCArchiveClassID, "package", SmallPackage(), kSmallPackageItems);
}

TEST(SweepTruncation, EveryCutOfAPackagesData) {
  // The entries' data cut at every length, the TOC and cookie kept (and the
  // cookie's offsets made to fit): the package opens, entries wholly before
  // the cut extract, compressed ones that lose bytes fail.
  std::vector<uint32_t> positions;
  const Bytes full = SmallPackage(&positions);
  const size_t cookie = full.size() - 88;
  const uint32_t tocOffset = BigEndianAt(full, cookie + 12);
  const uint32_t tocLength = BigEndianAt(full, cookie + 16);
  std::vector<uint32_t> ends(positions.begin() + 1, positions.end());
  ends.push_back(tocOffset);
  const bool compressed[] = {false, true, true, false, false, false};
  TSweep sweep(kCArchiveClassID, "package data cut");
  for (uint32_t k = 0; k <= tocOffset; ++k) {
    Bytes input(full.begin(), full.begin() + k);
    input.insert(input.end(), full.begin() + tocOffset, full.end());
    const size_t c = input.size() - 88;
    PutBigEndianAt(input, c + 8, k + tocLength + 88);
    PutBigEndianAt(input, c + 12, k);
    const std::string what = "cut at " + std::to_string(k);
    TSessionReport r = sweep.Run(input, what);
    sweep.Expect(r.OpenResult == S_OK && r.Items == kSmallPackageItems &&
                     r.TestResults.size() == kSmallPackageItems,
                 what, r.Describe());
    for (size_t i = 0; i < r.TestResults.size(); ++i) {
      if (ends[i] <= k || positions[i] == ends[i])
        sweep.Expect(r.TestResults[i] == kOK, what,
                     "item " + std::to_string(i) + " whole: " + std::to_string(r.TestResults[i]));
      else if (compressed[i])
        sweep.Expect(r.TestResults[i] != kOK, what, "item " + std::to_string(i) + " cut but OK");
    }
  }
}

TEST(SweepTruncation, EveryPrefixOfAPyz) {
  PrefixSweep(kZlibArchiveClassID, "PYZ", SmallPyz(), kSmallPyzItems, kSmallPyzResults);
}

TEST(SweepTruncation, EveryCutOfAPyzsData) {
  // The modules' data cut at every length, the TOC kept and the header's
  // offset made to fit: the archive opens, modules wholly before the cut
  // extract, the ones that lose bytes fail.
  uint32_t tocOffset = 0;
  std::vector<uint32_t> starts, ends;
  const Bytes full = SmallPyz(&tocOffset, &starts, &ends);
  TSweep sweep(kZlibArchiveClassID, "PYZ data cut");
  for (uint32_t k = 12; k <= tocOffset; ++k) {
    Bytes input(full.begin(), full.begin() + k);
    input.insert(input.end(), full.begin() + tocOffset, full.end());
    for (int i = 0; i < 4; ++i) input[8 + i] = static_cast<uint8_t>(k >> (24 - 8 * i));
    const std::string what = "cut at " + std::to_string(k);
    TSessionReport r = sweep.Run(input, what);
    sweep.Expect(
        r.OpenResult == S_OK && r.Items == kSmallPyzItems && r.TestResults.size() == kSmallPyzItems,
        what, r.Describe());
    for (size_t i = 0; i < r.TestResults.size(); ++i) {
      if (kSmallPyzResults[i] != kOK)
        sweep.Expect(r.TestResults[i] == kSmallPyzResults[i], what,
                     "item " + std::to_string(i) + ": " + std::to_string(r.TestResults[i]));
      else if (ends[i] <= k || starts[i] == ends[i])
        sweep.Expect(r.TestResults[i] == kOK, what,
                     "item " + std::to_string(i) + " whole: " + std::to_string(r.TestResults[i]));
      else
        sweep.Expect(r.TestResults[i] != kOK, what, "item " + std::to_string(i) + " cut but OK");
    }
  }
}

TEST(SweepTruncation, EveryCutOfAnEncryptedPyzsData) {
  // As above, the modules encrypted and the host giving the password: the
  // modules wholly before the cut decrypt, the ones that lose bytes fail
  // (a cut in a module's first bytes as a wrong password).
  for (TPyzCipher cipher : {TPyzCipher::Ctr, TPyzCipher::Cfb8}) {
    uint32_t tocOffset = 0;
    std::vector<uint32_t> starts, ends;
    const Bytes full = SmallEncryptedPyz(cipher, &tocOffset, &starts, &ends);
    TSweep sweep(kZlibArchiveClassID,
                 cipher == TPyzCipher::Ctr ? "CTR PYZ data cut" : "CFB8 PYZ data cut");
    for (uint32_t k = 12; k <= tocOffset; ++k) {
      Bytes input(full.begin(), full.begin() + k);
      input.insert(input.end(), full.begin() + tocOffset, full.end());
      for (int i = 0; i < 4; ++i) input[8 + i] = static_cast<uint8_t>(k >> (24 - 8 * i));
      const std::string what = "cut at " + std::to_string(k);
      TSessionReport r = sweep.Run(input, what, WithSweepKey());
      sweep.Expect(r.OpenResult == S_OK && r.Items == kSmallEncryptedPyzItems &&
                       r.TestResults.size() == kSmallEncryptedPyzItems,
                   what, r.Describe());
      for (size_t i = 0; i < r.TestResults.size(); ++i) {
        if (ends[i] <= k || starts[i] == ends[i])
          sweep.Expect(r.TestResults[i] == kOK, what,
                       "item " + std::to_string(i) + " whole: " + std::to_string(r.TestResults[i]));
        else
          sweep.Expect(r.TestResults[i] != kOK, what, "item " + std::to_string(i) + " cut but OK");
      }
    }
  }
}

// --- corruption

namespace {

// Corrupts copies of input: count single-byte and count single-bit changes at
// seeded places. Changes inside [dataLo, dataHi), entry data that no table
// points through, must leave the listing as it was.
void CorruptionSweep(const GUID& classID, const std::string& name, const Bytes& input, UInt32 items,
                     size_t dataLo, size_t dataHi, int count, uint32_t seed,
                     const TSessionOptions& options = TSessionOptions()) {
  std::mt19937 rng(seed);
  TSweep sweep(classID, name);
  for (int i = 0; i < 2 * count; ++i) {
    const TCorruption c =
        i < count ? ByteCorruption(rng, 0, input.size()) : BitCorruption(rng, 0, input.size());
    Bytes damaged = input;
    damaged[c.At] ^= c.Xor;
    const std::string what = c.Describe();
    TSessionReport r = sweep.Run(damaged, what, options);
    if (c.At >= dataLo && c.At < dataHi)
      sweep.Expect(r.OpenResult == S_OK && r.Items == items, what,
                   "entry data changed the listing: " + r.Describe());
    if (i % 8 == 0) sweep.RunShortReads(damaged, what, r, options);
  }
}

}  // namespace

TEST(SweepCorruption, PackageBytesAndBits) {
  std::vector<uint32_t> positions;
  const Bytes package = SmallPackage(&positions);
  const uint32_t tocOffset = BigEndianAt(package, package.size() - 88 + 12);
  CorruptionSweep(kCArchiveClassID, "package corruption", package, kSmallPackageItems, 0, tocOffset,
                  1500, 20240801);
}

TEST(SweepCorruption, PyzBytesAndBits) {
  uint32_t tocOffset = 0;
  const Bytes pyz = SmallPyz(&tocOffset);
  CorruptionSweep(kZlibArchiveClassID, "PYZ corruption", pyz, kSmallPyzItems, 12, tocOffset, 1500,
                  20240802);
}

TEST(SweepCorruption, EncryptedPyzBytesAndBits) {
  uint32_t seed = 20240803;
  for (TPyzCipher cipher : {TPyzCipher::Ctr, TPyzCipher::Cfb8}) {
    uint32_t tocOffset = 0;
    const Bytes pyz = SmallEncryptedPyz(cipher, &tocOffset);
    CorruptionSweep(kZlibArchiveClassID,
                    cipher == TPyzCipher::Ctr ? "CTR PYZ corruption" : "CFB8 PYZ corruption", pyz,
                    kSmallEncryptedPyzItems, 12, tocOffset, 750, seed++, WithSweepKey());
  }
}

// --- real samples

namespace {

// Where a real sample's tables lie, to aim most corruptions there: the
// first 4 KiB (executable headers, a PYZ's header) and the TOC with its
// cookie, or a PYZ's TOC.
struct TRegion {
  size_t Lo, Hi;
};

std::vector<TRegion> TableRegions(const Bytes& data, bool pyz) {
  std::vector<TRegion> regions = {{0, std::min<size_t>(data.size(), 4096)}};
  if (pyz) {
    const uint32_t toc = BigEndianAt(data, 8);
    if (toc < data.size()) regions.push_back({toc, data.size()});
    return regions;
  }
  static const uint8_t magic[8] = {0x4D, 0x45, 0x49, 0x0C, 0x0B, 0x0A, 0x0B, 0x0E};
  for (size_t at = data.size() - 8; at-- > 0;) {
    if (std::memcmp(data.data() + at, magic, 8) != 0) continue;
    const size_t cookieEnd = std::min(data.size(), at + 88);
    const uint32_t length = BigEndianAt(data, at + 8);
    const uint32_t tocOffset = BigEndianAt(data, at + 12);
    const uint32_t tocLength = BigEndianAt(data, at + 16);
    // The short cookie ends 24 bytes after its magic.
    const size_t end = length <= cookieEnd ? cookieEnd : at + 24;
    const size_t start = end - length;
    regions.push_back({start + tocOffset, std::min(start + tocOffset + tocLength, end)});
    regions.push_back({at, end});
    break;
  }
  return regions;
}

void RealSampleSweep(const GUID& classID, const std::string& name, bool pyz, int count,
                     uint32_t seed) {
  const Bytes data = ReadRealSample(name);
  if (data.empty()) GTEST_SKIP() << "no real samples (../shared/fixtures/real)";
  // Opening costs little; extraction inflates the whole sample. So every
  // corruption is opened and listed, every eighth also tested whole.
  TSessionOptions listOnly;
  listOnly.ReadItemStreams = false;
  listOnly.TestAll = false;
  listOnly.ExtractAll = false;
  listOnly.ExtractList = false;
  listOnly.Reopen = false;
  TSessionOptions tested = listOnly;
  tested.TestAll = true;

  TSweep sweep(classID, name);
  const TSessionReport clean = sweep.Run(data, "as it is", tested);
  ASSERT_EQ(S_OK, clean.OpenResult) << clean.Describe();
  const std::vector<TRegion> regions = TableRegions(data, pyz);
  ASSERT_GE(regions.size(), 2u) << name;
  std::mt19937 rng(seed);
  for (int i = 0; i < count; ++i) {
    // Three in four inside the tables, the rest anywhere.
    TRegion region = i % 4 == 3 ? TRegion{0, data.size()} : regions[rng() % regions.size()];
    const TCorruption c = i % 2 ? ByteCorruption(rng, region.Lo, region.Hi)
                                : BitCorruption(rng, region.Lo, region.Hi);
    Bytes damaged = data;
    damaged[c.At] ^= c.Xor;
    sweep.Run(damaged, c.Describe(), i % 8 == 0 ? tested : listOnly);
  }
}

}  // namespace

TEST(SweepCorruption, RealPackageWithShortCookie) {
  RealSampleSweep(kCArchiveClassID, "openkeeper-py26-pyi1-outPKG3.pkg", false, 240, 1);
}

TEST(SweepCorruption, RealWindowsExecutable) {
  RealSampleSweep(kCArchiveClassID, "logicworker-py37-win-onedir.exe", false, 240, 2);
}

TEST(SweepCorruption, RealLinuxExecutable) {
  RealSampleSweep(kCArchiveClassID, "pythontimer-py38-linux-onedir-elf", false, 240, 3);
}

TEST(SweepCorruption, RealPyz) {
  RealSampleSweep(kZlibArchiveClassID, "accountability-py35-PYZ-00.pyz", true, 240, 4);
}
