// The Nuitka handler through the fake host: every record layout in every
// mode, the places a payload lies, damage (cuts, sizes past the end, CRCs,
// names without an end, frames), refusals with their reasons, and sweeps of
// prefixes and corruptions under the host-boundary rules.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "formats/nuitka/qorNuitka.h"
#include "tests/fakehost/Harness.h"
#include "tests/fakehost/HostSession.h"
#include "tests/support/ExecutableBuilder.h"
#include "tests/support/NuitkaBuilder.h"
#include "tests/support/RealSamples.h"
#include "tests/support/TestBytes.h"

using namespace fakehost;
using namespace nuitka_test;

namespace {

std::vector<TFile> Files(bool wide, bool links) {
  std::vector<TFile> f = {
      {wide ? "main.exe" : "app.bin", PatternBytes(5000, 1), 1, ""},
      {wide ? "lib\\a.dll" : "lib/a.so", NoiseBytes(300000, 2), 1, ""},
      {wide ? "data\\empty" : "data/empty", {}, 0, ""},
      {wide ? "data\\x.txt" : "data/x.txt", PatternBytes(77, 3), 0, ""},
  };
  if (links) f.push_back({"data/link", {}, 0, "x.txt"});
  return f;
}

// A name as the host sees it: "\\" and "/" both its separator.
std::wstring Wide(const std::string& s) {
  std::wstring w(s.begin(), s.end());
  for (auto& c : w)
    if (c == L'\\' || c == L'/') c = kItemPathSeparator;
  return w;
}

struct TLayoutCase {
  const char* Record;
  bool Wide;
  TMode Mode;
};

std::string Describe(const TLayoutCase& c) {
  return std::string(c.Record) + (c.Wide ? " UTF-16" : " UTF-8") +
         (c.Mode == TMode::Stored ? " stored" : c.Mode == TMode::Stream ? " stream" : " archive");
}

}  // namespace

TEST(Nuitka, EveryRecordLayoutInEveryModeListsAndExtracts) {
  const TLayoutCase cases[] = {
      {"Q", true, TMode::Stored},        {"Q", true, TMode::Stream},
      {"Q C", true, TMode::Stored},      {"Q C", true, TMode::Stream},
      {"Q F", true, TMode::Stored},      {"Q F C", true, TMode::Stream},
      {"Q Z", true, TMode::Archive},     {"Q C Z", true, TMode::Archive},
      {"F Q", false, TMode::Stored},     {"F Q", false, TMode::Stream},
      {"F Q C", false, TMode::Stored},   {"F Q C", false, TMode::Stream},
      {"Q F", false, TMode::Stored},     {"Q F C", false, TMode::Stream},
      {"Q", false, TMode::Stored},       {"Q C", false, TMode::Stream},
      {"F Q Z", false, TMode::Archive},  {"F Q C Z", false, TMode::Archive},
  };
  for (const TLayoutCase& c : cases) {
    SCOPED_TRACE(Describe(c));
    const bool links = std::string(c.Record).rfind("F", 0) == 0;
    const std::vector<TFile> files = Files(c.Wide, links);
    const Bytes payload = NuitkaPayload(NuitkaBody(files, c.Record, c.Wide, c.Mode), c.Wide);
    THarness h = OpenArchive(kNuitkaClassID, payload);
    ASSERT_EQ(S_OK, h.OpenResult) << h.Refusal();
    ASSERT_EQ(files.size(), h.Count());
    auto* handler = static_cast<Tqor7zNuitkaArchive*>(h.Archive.Get());
    EXPECT_EQ(std::string(c.Record), NuitkaLayoutText(handler->Layout()));
    EXPECT_EQ(c.Wide, handler->Layout().Wide);
    EXPECT_EQ(c.Mode == TMode::Stream, h.ArchiveProperty(kpidSolid).Bool == VARIANT_TRUE);
    const bool crc = std::string(c.Record).find('C') != std::string::npos;
    for (UInt32 i = 0; i < files.size(); ++i) {
      EXPECT_EQ(Wide(files[i].Name), h.Path(i));
      if (!files[i].Target.empty()) {
        EXPECT_EQ(Wide(files[i].Target), h.Text(i, kpidSymLink));
        EXPECT_EQ(kNuitkaSymLinkMode, h.Property(i, kpidPosixAttrib).Number);
        continue;
      }
      EXPECT_EQ(files[i].Data.size(), h.Number(i, kpidSize));
      EXPECT_EQ(crc ? VT_UI4 : VT_EMPTY, h.Property(i, kpidCRC).Type);
      if (crc) {
        EXPECT_EQ(NuitkaCrc(files[i].Data), h.Property(i, kpidCRC).Number);
      }
      if (std::string(c.Record).find('F') != std::string::npos) {
        EXPECT_EQ(files[i].Flags ? kNuitkaExecutableMode : kNuitkaFileMode,
                  h.Property(i, kpidPosixAttrib).Number);
      }
    }
    EXPECT_EQ(L"the program that runs", h.Text(0, kpidComment));
    const TExtractOutcome x = h.Extract();
    ASSERT_EQ(S_OK, x.Result);
    for (UInt32 i = 0; i < files.size(); ++i) {
      EXPECT_EQ(kOK, x.Results()[i]) << i;
      if (files[i].Target.empty()) {
        EXPECT_EQ(files[i].Data, x.Output(i)) << i;
      }
    }
  }
}

TEST(Nuitka, StreamItemsExtractAloneAndOutOfOrder) {
  const std::vector<TFile> files = Files(false, false);
  const Bytes payload = NuitkaPayload(NuitkaBody(files, "F Q", false, TMode::Stream), false);
  THarness h = OpenArchive(kNuitkaClassID, payload);
  ASSERT_EQ(S_OK, h.OpenResult) << h.Refusal();
  for (const std::vector<UInt32>& order :
       std::vector<std::vector<UInt32>>{{3}, {1}, {3, 1}, {0, 3}, {2, 0, 1}}) {
    const TExtractOutcome x = h.Extract(false, nullptr, order);
    ASSERT_EQ(S_OK, x.Result);
    for (UInt32 i : order) EXPECT_EQ(files[i].Data, x.Output(i)) << i;
  }
}

TEST(Nuitka, PlacesInExecutables) {
  const std::vector<TFile> files = Files(false, false);
  const Bytes payload = NuitkaPayload(NuitkaBody(files, "F Q", false, TMode::Stored), false);
  // Appended to an executable: the trailer at the end gives the start,
  // as a length (0.7 on) or as the offset itself (0.6).
  Bytes image = PatternBytes(1000, 9);
  image[0] = 0x7F, image[1] = 'E', image[2] = 'L', image[3] = 'F';
  Bytes relative = image, absolute = image;
  relative.insert(relative.end(), payload.begin(), payload.end());
  const Bytes body = NuitkaBody(files, "F Q", false, TMode::Stored);
  absolute.insert(absolute.end(), body.begin(), body.end());
  PutLE(absolute, image.size(), 8);
  for (const Bytes* file : {&relative, &absolute}) {
    THarness h = OpenArchive(kNuitkaClassID, *file);
    ASSERT_EQ(S_OK, h.OpenResult) << h.Refusal();
    EXPECT_EQ(files.size(), h.Count());
    EXPECT_EQ(image.size(), h.ArchiveProperty(kpidNuitkaOffset).Number);
  }
}

TEST(Nuitka, DamageKeepsTheFilesBeforeIt) {
  const std::vector<TFile> files = Files(false, false);
  struct TCase {
    const char* What;
    TMode Mode;
    size_t Cut;  // bytes kept from the payload's body; 0: all
    Int32 Damaged;  // the result of file 1
  };
  const Bytes stored = NuitkaBody(files, "F Q C", false, TMode::Stored);
  const size_t file1 = 3 + files[0].Name.size() + 1 + 13 + files[0].Data.size();
  const TCase cases[] = {
      {"stored, cut in file 1's data", TMode::Stored, file1 + files[1].Name.size() + 1 + 13 + 100, kUnexpectedEnd},
      {"stream, cut in file 1's data", TMode::Stream, 6 + 3 + 5000 + 20 + 150000, kUnexpectedEnd},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    Bytes body = NuitkaBody(files, "F Q C", false, c.Mode);
    body.resize(c.Cut);
    THarness h = OpenArchive(kNuitkaClassID, body);
    ASSERT_EQ(S_OK, h.OpenResult) << h.Refusal();
    ASSERT_EQ(2u, h.Count());
    EXPECT_NE(0u, h.ArchiveProperty(kpidErrorFlags).Number);
    const TExtractOutcome x = h.Extract();
    ASSERT_EQ(S_OK, x.Result);
    EXPECT_EQ(kOK, x.Results()[0]);
    EXPECT_EQ(files[0].Data, x.Output(0));
    EXPECT_EQ(c.Damaged, x.Results()[1]);
  }
  // A bad CRC is that file's error only.
  Bytes bad = stored;
  bad[file1 + files[1].Name.size() + 1 + 1 + 8] ^= 1;
  const TExtractOutcome x = ExtractArchive(kNuitkaClassID, bad);
  EXPECT_EQ((std::vector<Int32>{kOK, kCRCError, kOK, kOK}), x.Results());
}

// Sizes are claims: one whose end lies past 2^64 bytes of the stream is
// damage (the files before it stay), and the host still hears the total
// first, whatever the claimed sizes add up to.
TEST(Nuitka, ClaimedSizesPastTheTopOfTheStream) {
  const std::vector<TFile> files = {{"a", PatternBytes(10, 1), 0, ""}, {"b", PatternBytes(10, 2), 0, ""}};
  for (const uint64_t claim : {~uint64_t(0), ~uint64_t(0) - 10, ~uint64_t(0) - 9}) {
    SCOPED_TRACE(claim);
    Bytes list = NuitkaList(files, "Q", false);
    // "a\0", its size, its 10 bytes, "b\0", then b's size.
    const size_t bSize = 2 + 8 + 10 + 2;
    for (int i = 0; i < 8; ++i) list[bSize + i] = static_cast<uint8_t>(claim >> (8 * i));
    Bytes body = {'K', 'A', 'Y'};
    const Bytes frame = RawZstdFrame(list);
    body.insert(body.end(), frame.begin(), frame.end());
    const TSessionReport r = RunHostSession(kNuitkaClassID, body, TSessionOptions());
    EXPECT_TRUE(r.Ok()) << r.Describe();
    THarness h = OpenArchive(kNuitkaClassID, body);
    ASSERT_EQ(S_OK, h.OpenResult) << h.Refusal();
    EXPECT_NE(0u, h.ArchiveProperty(kpidErrorFlags).Number);
    const TExtractOutcome x = h.Extract();
    ASSERT_EQ(S_OK, x.Result);
    EXPECT_EQ(kOK, x.Results()[0]);
    EXPECT_EQ(files[0].Data, x.Output(0));
  }
}

TEST(Nuitka, RefusesWithAReason) {
  const std::vector<TFile> files = Files(false, false);
  Bytes huge = NuitkaBody(files, "F Q", false, TMode::Stored);
  huge.resize(3);
  const Bytes window = [&] {
    Bytes b = {'K', 'A', 'Y'};
    const Bytes f = RawZstdFrame(NuitkaList(files, "F Q", false), 0x90);
    b.insert(b.end(), f.begin(), f.end());
    return b;
  }();
  Bytes unterminated = {'K', 'A', 'X'};
  for (int i = 0; i < 40000; ++i) unterminated.push_back('a');
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  struct TCase {
    const char* What;
    Bytes Data;
    const char* Reason;
  } cases[] = {
      {"not a payload", PatternBytes(100, 1), "no Nuitka payload: the file does not begin with \"KA\""},
      {"header only", huge, "the payload ends inside file 0's name"},
      {"window above 128 MiB", window, "asks for a window of 268435456 bytes, more than the 134217728"},
      {"a name without an end", unterminated, "a name of more than 32768 characters"},
      {"a PNG", png, "no Nuitka payload"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    THarness h = OpenArchive(kNuitkaClassID, c.Data);
    EXPECT_EQ(S_FALSE, h.OpenResult);
    EXPECT_NE(std::string::npos, h.Refusal().find(c.Reason)) << h.Refusal();
  }
}

TEST(Nuitka, SweepsOfPrefixesAndCorruptions) {
  const std::vector<TFile> files = {{"app.bin", PatternBytes(300, 1), 1, ""},
                                    {"lib/b", NoiseBytes(200, 2), 0, ""},
                                    {"l", {}, 0, "app.bin"},
                                    {"c", PatternBytes(50, 3), 0, ""}};
  const Bytes inputs[] = {
      NuitkaPayload(NuitkaBody(files, "F Q C", false, TMode::Stored), false),
      NuitkaPayload(NuitkaBody(files, "F Q", false, TMode::Stream), false),
      NuitkaPayload(NuitkaBody(files, "F Q C Z", false, TMode::Archive), false),
      NuitkaToc(files, TTocOptions{false, true, false, true, false}),
      NuitkaToc(files, TTocOptions{false, false, true, true, false}),
      ImageWithBlob(ElfHead(), {}, NuitkaPayload(NuitkaBody(files, "F Q", false, TMode::Stream), false),
                    false, 17),
  };
  int failures = 0, runs = 0;
  std::mt19937 rng(27);
  for (const Bytes& full : inputs) {
    std::vector<Bytes> variants;
    for (size_t n = 0; n <= full.size(); n += 3) variants.emplace_back(full.begin(), full.begin() + long(n));
    for (int k = 0; k < 300; ++k) {
      Bytes b = full;
      b[rng() % b.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
      variants.push_back(b);
    }
    for (const Bytes& v : variants) {
      TSessionReport r = RunHostSession(kNuitkaClassID, v, TSessionOptions());
      ++runs;
      if ((!r.Ok() || !r.WithinBudget()) && ++failures <= 5) ADD_FAILURE() << r.Describe();
    }
  }
  EXPECT_EQ(0, failures) << "of " << runs;
}

TEST(Nuitka, NoConfusionWithPyInstaller) {
  // Nuitka payloads, bare and appended, are never CArchive packages.
  const std::vector<TFile> files = Files(false, false);
  Bytes appended = PatternBytes(2000, 4);
  const Bytes payload = NuitkaPayload(NuitkaBody(files, "F Q", false, TMode::Stream), false);
  appended.insert(appended.end(), payload.begin(), payload.end());
  for (const Bytes* file : {&payload, static_cast<const Bytes*>(&appended)}) {
    THarness h = OpenArchive(kCArchiveClassID, *file);
    EXPECT_EQ(S_FALSE, h.OpenResult);
    EXPECT_EQ(S_OK, OpenArchive(kNuitkaClassID, *file).OpenResult);
  }
  // And PyInstaller's programs, packages and PYZ archives are no Nuitka payloads.
  const char* samples[] = {"dataanalysis-py312-win-onedir.exe", "destard-py27-win-onefile.exe",
                           "pylock-py312-mac-arm64-signed", "pythontimer-py38-linux-onedir-elf",
                           "ttk4145-py27-linux-onefile-out00-PKG.pkg", "tuxsweeper-py312-PYZ-00.pyz"};
  int read = 0;
  for (const char* name : samples) {
    const Bytes data = ReadRealSample(name);
    if (data.empty()) continue;
    ++read;
    THarness h = OpenArchive(kNuitkaClassID, data);
    EXPECT_EQ(S_FALSE, h.OpenResult) << name;
    EXPECT_NE(std::string::npos, h.Refusal().find("no Nuitka payload")) << name << ": " << h.Refusal();
  }
  if (read == 0) GTEST_SKIP() << "no real samples at ../shared/fixtures/real";
}

namespace {

// Image bytes with "KA" hits that start no blob: a plausible first name
// whose record runs off, the debug table-of-contents magic, a zstd frame
// header over noise, and one whose list reads but whose trailer is wrong.
Bytes FalseHits() {
  Bytes b = PatternBytes(700, 5);
  const std::string texts[] = {std::string("KAXmain.exe\0\xff\xff\xff\xff\xff\xff\xff\x7f", 20),
                               "KAYKAY!", std::string("KAY\x28\xb5\x2f\xfd\x00\x38zzzz", 13)};
  for (const std::string& t : texts) {
    b.insert(b.end(), t.begin(), t.end());
    const Bytes gap = PatternBytes(300, 6);
    b.insert(b.end(), gap.begin(), gap.end());
  }
  Bytes wrong = NuitkaPayload(NuitkaBody({{"x.bin", PatternBytes(9, 7), 0, ""}}, "F Q", false,
                                         TMode::Stored), false);
  wrong[wrong.size() - 8] ^= 1;
  b.insert(b.end(), wrong.begin(), wrong.end());
  return b;
}

}  // namespace

// Later builds link the payload into the image as a constant blob that no
// header points to: the scan finds it behind false hits, in every mode,
// with and without the Windows padding and coff_obj's length after it.
TEST(Nuitka, BlobInTheImageFoundByTheScan) {
  struct TCase {
    const char* What;
    bool Pe;
    TMode Mode;
    const char* Record;
    bool CoffLength;
  } cases[] = {
      {"PE stored", true, TMode::Stored, "Q", true},
      {"PE stream", true, TMode::Stream, "Q C", true},
      {"PE archive", true, TMode::Archive, "Q Z", false},
      {"ELF stored", false, TMode::Stored, "F Q C", false},
      {"ELF stream", false, TMode::Stream, "F Q", false},
      {"ELF archive", false, TMode::Archive, "F Q C Z", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const std::vector<TFile> files = Files(c.Pe, !c.Pe);
    const Bytes payload = NuitkaPayload(NuitkaBody(files, c.Record, c.Pe, c.Mode), c.Pe);
    const Bytes before = FalseHits();
    const Bytes image = ImageWithBlob(c.Pe ? PeHead() : ElfHead(), before, payload, c.CoffLength);
    size_t at = image.size() - 3001 - payload.size() - (c.CoffLength ? 8 : 0);
    THarness h = OpenArchive(kNuitkaClassID, image);
    ASSERT_EQ(S_OK, h.OpenResult) << h.Refusal();
    ASSERT_EQ(files.size(), h.Count());
    EXPECT_EQ(at, h.ArchiveProperty(kpidNuitkaOffset).Number);
    EXPECT_EQ(payload.size(), h.ArchiveProperty(kpidNuitkaSize).Number);
    EXPECT_EQ(L"a blob in the image", h.ArchiveProperty(kpidNuitkaLocation).Text);
    EXPECT_EQ(0u, h.ArchiveProperty(kpidNuitkaLayout).Text.find(L"blob KA"));
    EXPECT_NE(std::wstring::npos, h.ArchiveProperty(kpidNuitkaVersions).Text.find(L"4.1 on"));
    EXPECT_EQ(0u, h.ArchiveProperty(kpidErrorFlags).Number);
    const TExtractOutcome x = h.Extract(true);
    ASSERT_EQ(S_OK, x.Result);
    for (UInt32 i = 0; i < files.size(); ++i) EXPECT_EQ(kOK, x.Results()[i]) << i;
    const TExtractOutcome y = h.Extract();
    for (UInt32 i = 0; i < files.size(); ++i) {
      if (files[i].Target.empty()) {
        EXPECT_EQ(files[i].Data, y.Output(i)) << i;
      }
    }
  }
}

// The blob is part of the image: the scan reads the image, not what is
// appended after it (an overlay of hits costs nothing).
TEST(Nuitka, BlobScanStaysInsideTheImage) {
  const std::vector<TFile> files = Files(true, false);
  const Bytes payload = NuitkaPayload(NuitkaBody(files, "Q C", true, TMode::Stream), true);
  Bytes hits;
  while (hits.size() < (4u << 20)) hits.insert(hits.end(), {'K', 'A', 'X', 'a'});
  for (const bool inImage : {true, false}) {
    SCOPED_TRACE(inImage ? "blob in .rdata" : "hits after the image only");
    testexe::TPeLayout layout;
    layout.CertificateTable = false;
    layout.Signed = false;
    if (inImage) layout.Sections.push_back({".rdata", payload});
    layout.After = hits;
    const Bytes file = testexe::BuildPe(layout).File;
    THarness h = OpenArchive(kNuitkaClassID, file);
    if (inImage) {
      ASSERT_EQ(S_OK, h.OpenResult) << h.Refusal();
      EXPECT_EQ(files.size(), h.Count());
      EXPECT_EQ(L"a blob in the image", h.ArchiveProperty(kpidNuitkaLocation).Text);
    } else {
      EXPECT_EQ(S_FALSE, h.OpenResult);
      EXPECT_NE(std::string::npos, h.Refusal().find("0 \"KA\" hits in the image")) << h.Refusal();
    }
    EXPECT_LT(h.Stream->BytesRead, 1u << 20);
  }
}

// A blob is taken only whole and confirmed: a cut, a wrong trailer, a
// damaged list or frame leave no blob (and the refusal says what the scan
// saw); too many hits that might start a list stop the scan.
TEST(Nuitka, BlobScanRefusals) {
  const std::vector<TFile> files = Files(false, false);
  const Bytes stored = NuitkaPayload(NuitkaBody(files, "F Q", false, TMode::Stored), false);
  const Bytes stream = NuitkaPayload(NuitkaBody(files, "F Q", false, TMode::Stream), false);
  auto image = [](Bytes payload, size_t after = 3001) {
    return ImageWithBlob(ElfHead(), PatternBytes(500, 8), payload, false, after);
  };
  Bytes badTrailer = stored;
  badTrailer[badTrailer.size() - 8] += 8;
  Bytes badPad = NuitkaPayload(NuitkaBody(files, "F Q", false, TMode::Stored), true);
  badPad[badPad.size() - 9] = 1;
  Bytes cut = stored;
  cut.resize(cut.size() - 100);
  Bytes frame = stream;
  frame[frame.size() / 2] ^= 0xFF;  // inside a raw block: the trailer no longer matches
  frame.resize(frame.size() - 20);
  Bytes many = ElfHead();
  for (int i = 0; i < 40; ++i) {
    const std::string t("KAXapp.bin\0\x01\x10\0\0\0\0\0\0\0", 19);
    many.insert(many.end(), t.begin(), t.end());
  }
  many.insert(many.end(), stored.begin(), stored.end());
  many.resize(many.size() + 50, 0x90);
  struct TCase {
    const char* What;
    Bytes Data;
    const char* Reason;
  } cases[] = {
      {"a trailer 8 off", image(badTrailer), "without padding and a trailer of its length after it"},
      {"a non-zero pad byte", image(badPad), "without padding and a trailer"},
      {"cut", image(cut, 0), "a blob in the image? at 512: the payload ends inside"},
      {"a cut frame", image(frame, 0), "zstd frame"},
      {"more hits than the scan parses", many, "the scan stopped after 16"},
      {"no hit", image(Bytes(3, 'Q')), "0 \"KA\" hits in the image"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    THarness h = OpenArchive(kNuitkaClassID, c.Data);
    EXPECT_EQ(S_FALSE, h.OpenResult);
    EXPECT_NE(std::string::npos, h.Refusal().find(c.Reason)) << h.Refusal();
  }
}

// The scan follows the bytes: a file full of "KAX" (every hit with a name
// that never ends, or one that ends at once) is read about once, not once
// per hit.
TEST(Nuitka, BlobScanReadsAFileOfHitsOnce) {
  for (const char* fill : {"KAX", "KAXa", "KAYKAX\x01"}) {
    SCOPED_TRACE(fill);
    Bytes b = ElfHead();
    while (b.size() < (4u << 20)) b.insert(b.end(), fill, fill + std::strlen(fill));
    THarness h = OpenArchive(kNuitkaClassID, b);
    EXPECT_EQ(S_FALSE, h.OpenResult);
    EXPECT_NE(std::string::npos, h.Refusal().find("\"KA\" hits in the image")) << h.Refusal();
    EXPECT_LT(h.Stream->BytesRead, 3 * b.size());
  }
}

// The newest writer's table of contents: with and without the debug
// magic, names of both encodings, CRCs (cached mode) or none (temporary
// mode), a raw body or one zstd frame; bare, appended, and (with the
// magic) as a blob in the image.
TEST(Nuitka, TableOfContentsListsAndExtracts) {
  struct TCase {
    const char* What;
    TTocOptions Options;
    int Place;  // 0 bare, 1 appended to an executable, 2 a blob in an ELF image
  } cases[] = {
      {"bare, POSIX, raw, temporary", {false, false, false, false, false}, 0},
      {"bare, Windows, zstd, cached, debug", {true, true, true, true, true}, 0},
      {"appended, POSIX, zstd, cached", {false, true, true, false, false}, 1},
      {"appended, Windows, raw, temporary", {true, false, false, false, true}, 1},
      {"appended, Windows, zstd, debug", {true, false, true, true, true}, 1},
      {"blob, POSIX, zstd, debug", {false, false, true, true, false}, 2},
      {"blob, POSIX, raw, cached, debug", {false, true, false, true, false}, 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    std::vector<TFile> files = Files(c.Options.Wide, !c.Options.Wide);
    const Bytes payload = NuitkaToc(files, c.Options);
    Bytes file = payload;
    size_t at = 0;
    if (c.Place == 1) {
      file = c.Options.Wide ? PeHead() : ElfHead();
      file.resize(1000, 0x90);
      at = file.size();
      file.insert(file.end(), payload.begin(), payload.end());
    } else if (c.Place == 2) {
      file = ImageWithBlob(ElfHead(), FalseHits(), payload, false);
      at = file.size() - 3001 - payload.size();
    }
    THarness h = OpenArchive(kNuitkaClassID, file);
    ASSERT_EQ(S_OK, h.OpenResult) << h.Refusal();
    ASSERT_EQ(files.size(), h.Count());
    EXPECT_EQ(at, h.ArchiveProperty(kpidNuitkaOffset).Number);
    EXPECT_EQ(payload.size(), h.ArchiveProperty(kpidNuitkaSize).Number);
    const std::wstring layout = h.ArchiveProperty(kpidNuitkaLayout).Text;
    EXPECT_EQ(0u, layout.find(L"table of contents")) << layout;
    EXPECT_EQ(c.Options.Magic, layout.find(L"KAYKAY!") != std::wstring::npos) << layout;
    EXPECT_EQ(c.Options.Zstd, h.ArchiveProperty(kpidSolid).Bool == VARIANT_TRUE);
    EXPECT_EQ(c.Options.Zstd ? L"ZSTD" : L"Copy", h.ArchiveProperty(kpidMethod).Text);
    EXPECT_EQ(c.Options.Wide ? L"Windows" : L"POSIX (Linux, macOS)",
              h.ArchiveProperty(kpidNuitkaPlatform).Text);
    for (UInt32 i = 0; i < files.size(); ++i) {
      EXPECT_EQ(Wide(files[i].Name), h.Path(i));
      if (!files[i].Target.empty()) {
        EXPECT_EQ(Wide(files[i].Target), h.Text(i, kpidSymLink));
        EXPECT_EQ(VT_EMPTY, h.Property(i, kpidCRC).Type);
        continue;
      }
      EXPECT_EQ(files[i].Data.size(), h.Number(i, kpidSize));
      EXPECT_EQ(c.Options.Crc ? VT_UI4 : VT_EMPTY, h.Property(i, kpidCRC).Type);
      EXPECT_EQ(files[i].Flags ? kNuitkaExecutableMode : kNuitkaFileMode,
                h.Property(i, kpidPosixAttrib).Number);
    }
    const TExtractOutcome x = h.Extract();
    ASSERT_EQ(S_OK, x.Result);
    for (UInt32 i = 0; i < files.size(); ++i) {
      EXPECT_EQ(kOK, x.Results()[i]) << i;
      if (files[i].Target.empty()) {
        EXPECT_EQ(files[i].Data, x.Output(i)) << i;
      }
    }
    // One item alone, out of order: the stream decodes up to it.
    const TExtractOutcome one = h.Extract(false, nullptr, {3, 1});
    EXPECT_EQ(files[3].Data, one.Output(3));
    EXPECT_EQ(files[1].Data, one.Output(1));
  }
  // A bad CRC (cached mode) is that file's error only.
  const std::vector<TFile> files = Files(false, false);
  const TTocOptions o{false, true, false, true, false};
  Bytes bad = NuitkaToc(files, o);
  bad[bad.size() - 8 - 1] ^= 1;  // the last byte of the last file
  const TExtractOutcome x = ExtractArchive(kNuitkaClassID, bad);
  EXPECT_EQ((std::vector<Int32>{kOK, kOK, kOK, kCRCError}), x.Results());
}

// What the newest bootstrap refuses is refused with the numbers, and a
// cut at any of the payload's region boundaries leaves no payload.
TEST(Nuitka, TableOfContentsRefusals) {
  const std::vector<TFile> files = Files(false, false);
  const TTocOptions o{false, false, false, true, false};
  const Bytes table = NuitkaTocTable(files, o);
  Bytes data;
  for (const TFile& f : files) data.insert(data.end(), f.Data.begin(), f.Data.end());
  auto with = [&](Bytes t, Bytes d = {}) { return NuitkaTocPayload(t, d.empty() ? data : d, o); };
  auto set32 = [](Bytes t, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) t[at + i] = static_cast<uint8_t>(v >> (8 * i));
    return t;
  };
  const size_t last = table.size() - (4 + 8 + files[3].Name.size() + 1);
  Bytes hugeToc = with(table);
  hugeToc[7 + 3] = 0x10;  // toc_size + 2^24 * 16
  Bytes hugeBody = with(table);
  hugeBody[7 + 8 + 4] = 1;  // body_size + 2^32
  Bytes unended = table;
  unended.pop_back();
  Bytes longName = set32(table, 0, 0);
  longName = Bytes(longName.begin(), longName.begin() + 12);
  longName.insert(longName.end(), 5000, 'a');
  longName.push_back(0);
  longName = set32(longName, 0, 4);
  Bytes emptyName = {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes shortData = data;
  shortData.pop_back();
  struct TCase {
    const char* What;
    Bytes Data;
    const char* Reason;
  } cases[] = {
      {"a table larger than the payload", hugeToc, "a table of 268435543 bytes where 305164 remain"},
      {"a body past the end", hugeBody, "a body of 4295272373 bytes where 305077 remain"},
      {"unknown flags", with(set32(table, last, 4 | 8)), "entry 3: unknown flags 0xC"},
      {"no entry flagged last", with(set32(table, last, 0)), "without one flagged as the last"},
      {"the last flag early", with(set32(table, 0, 5)), "entry 0 is flagged as the last with"},
      {"a name without its NUL", with(unended), "entry 3: its name runs past the table's end"},
      {"a name of 5000 characters", with(longName), "entry 0: a name of 4096 characters or more"},
      {"an empty name", with(emptyName), "entry 0: an empty name"},
      {"a raw body one byte short", with(table, shortData), "a raw body of 305076 bytes for files of 305077 bytes"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    THarness h = OpenArchive(kNuitkaClassID, c.Data);
    // Its trailer points at its "KA" header: Nuitka's beyond doubt, the
    // reason is shown as the archive's error.
    EXPECT_TRUE(h.ShowsRefusal());
    EXPECT_NE(std::string::npos, h.Refusal().find(c.Reason)) << h.Refusal();
  }
  // Cuts at the boundaries: inside the magic, the header, the table, the
  // body, the trailer.
  const Bytes whole = with(table);
  for (size_t cut : {size_t(4), size_t(7), size_t(15), size_t(23), size_t(23 + table.size()),
                     size_t(23 + table.size() + 1000), whole.size() - 8, whole.size() - 1}) {
    SCOPED_TRACE(cut);
    THarness h = OpenArchive(kNuitkaClassID, Bytes(whole.begin(), whole.begin() + long(cut)));
    EXPECT_EQ(S_FALSE, h.OpenResult);
    EXPECT_NE(std::string::npos, h.Refusal().find("no Nuitka payload")) << h.Refusal();
  }
}
