// The Nuitka handler through the fake host: every record layout in every
// mode, the places a payload lies, damage (cuts, sizes past the end, CRCs,
// names without an end, frames), refusals with their reasons, and sweeps of
// prefixes and corruptions under the host-boundary rules.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <tuple>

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

// The tests index into this set, so its order matters: 0 and 1 carry flag 1, 2 is empty, 3 is 77
// bytes without a flag, and 4 is the optional link. The four data files add up to 5000 + 300000 +
// 0 + 77 = 305077 bytes, a number the refusal texts further down repeat.
std::vector<TFile> Files(bool wide, bool links) {
  std::vector<TFile> f = {
      {wide ? "main.exe" : "app.bin", PatternBytes(5000, 1), 1, ""},
      {wide ? "lib\\a.dll" : "lib/a.so", NoiseBytes(300000, 2), 1, ""},
      {wide ? "data\\empty" : "data/empty", {}, 0, ""},
      {wide ? "data\\x.txt" : "data/x.txt", PatternBytes(77, 3), 0, ""},
  };
  // A link has a Target and no data. Callers ask for it only together with names that are not
  // wide, which is why its name has no backslash variant.
  if (links) f.push_back({"data/link", {}, 0, "x.txt"});
  return f;
}

// A name as the host sees it: "\\" and "/" both its separator.
std::wstring Wide(const std::string& s) {
  // Widens char by char, which holds only for ASCII names; a UTF-8 name beyond ASCII would come
  // out wrong.
  std::wstring w(s.begin(), s.end());
  for (auto& c : w)
    if (c == L'\\' || c == L'/') c = kItemPathSeparator;
  return w;
}

// Record spells the fields behind each name in their order: F is a flag byte, Q an 8-byte size, C
// a 4-byte CRC. Z appears only in the archive cases. The tests search this string to decide which
// properties to expect.
struct TLayoutCase {
  const char* Record;
  bool Wide;
  TMode Mode;
};

std::string Describe(const TLayoutCase& c) {
  return std::string(c.Record) + (c.Wide ? " UTF-16" : " UTF-8") +
         (c.Mode == TMode::Stored   ? " stored"
          : c.Mode == TMode::Stream ? " stream"
                                    : " archive");
}

}  // namespace

TEST(Nuitka, EveryRecordLayoutInEveryModeListsAndExtracts) {
  const TLayoutCase cases[] = {
      {"Q", true, TMode::Stored},       {"Q", true, TMode::Stream},
      {"Q C", true, TMode::Stored},     {"Q C", true, TMode::Stream},
      {"Q F", true, TMode::Stored},     {"Q F C", true, TMode::Stream},
      {"Q Z", true, TMode::Archive},    {"Q C Z", true, TMode::Archive},
      {"F Q", false, TMode::Stored},    {"F Q", false, TMode::Stream},
      {"F Q C", false, TMode::Stored},  {"F Q C", false, TMode::Stream},
      {"Q F", false, TMode::Stored},    {"Q F C", false, TMode::Stream},
      {"Q", false, TMode::Stored},      {"Q C", false, TMode::Stream},
      {"F Q Z", false, TMode::Archive}, {"F Q C Z", false, TMode::Archive},
  };
  for (const TLayoutCase& c : cases) {
    SCOPED_TRACE(Describe(c));
    const bool links = std::string(c.Record).rfind('F', 0) == 0;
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
        EXPECT_EQ(kSymLinkMode, h.Property(i, kpidPosixAttrib).Number);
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
  // Each order stresses the single stream differently: {3} and {1} must decode past files nobody
  // asked for, {3, 1} goes backwards, {0, 3} leaves a gap, and {2, 0, 1} begins with the empty
  // file and then goes back.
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
  // The first four pattern bytes become the ELF magic, so the 1000 bytes in front of the payload
  // pass for an executable.
  image[0] = 0x7F, image[1] = 'E', image[2] = 'L', image[3] = 'F';
  Bytes relative = image, absolute = image;
  // NuitkaPayload already ends in its trailer, the length form. The absolute variant below needs
  // the bare body, because it writes a trailer of its own.
  relative.insert(relative.end(), payload.begin(), payload.end());
  const Bytes body = NuitkaBody(files, "F Q", false, TMode::Stored);
  absolute.insert(absolute.end(), body.begin(), body.end());
  // The offset form: the 8 bytes hold 1000, the place where the body starts, and not the body's
  // length.
  PutLE(absolute, image.size(), 8);
  for (const Bytes* file : {&relative, &absolute}) {
    THarness h = OpenArchive(kNuitkaClassID, *file);
    ASSERT_EQ(S_OK, h.OpenResult) << h.Refusal();
    EXPECT_EQ(files.size(), h.Count());
    // Both trailer forms have to lead to the same start, 1000.
    EXPECT_EQ(image.size(), h.ArchiveProperty(kpidNuitkaOffset).Number);
  }
}

TEST(Nuitka, DamageKeepsTheFilesBeforeIt) {
  const std::vector<TFile> files = Files(false, false);
  struct TCase {
    const char* What;
    TMode Mode;
    size_t Cut;     // bytes kept from the payload's body; 0: all
    Int32 Damaged;  // the result of file 1
  };
  const Bytes stored = NuitkaBody(files, "F Q C", false, TMode::Stored);
  const size_t file1 = 3 + files[0].Name.size() + 1 + 13 + files[0].Data.size();
  const TCase cases[] = {
      {"stored, cut in file 1's data", TMode::Stored, file1 + files[1].Name.size() + 1 + 13 + 100,
       kUnexpectedEnd},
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
  const std::vector<TFile> files = {{"a", PatternBytes(10, 1), 0, ""},
                                    {"b", PatternBytes(10, 2), 0, ""}};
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
  const Bytes control = NuitkaBody({{"a\x1F"
                                     "b",
                                     PatternBytes(10, 1), 0, ""}},
                                   "Q", false, TMode::Stored);
  struct TCase {
    const char* What;
    Bytes Data;
    const char* Reason;
  } cases[] = {
      {"0x1F in a name", control, "UTF-8 F Q: file 0: control character 0x1F in its name"},
      {"not a payload", PatternBytes(100, 1),
       "no Nuitka payload: the file does not begin with \"KA\""},
      {"header only", huge, "the payload ends inside file 0's name"},
      {"window above 128 MiB", window,
       "asks for a window of 268435456 bytes, more than the 134217728"},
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
      ImageWithBlob(ElfHead(), {},
                    NuitkaPayload(NuitkaBody(files, "F Q", false, TMode::Stream), false), false,
                    17),
  };
  int failures = 0, runs = 0;
  std::mt19937 rng(27);
  for (const Bytes& full : inputs) {
    std::vector<Bytes> variants;
    for (size_t n = 0; n <= full.size(); n += 3)
      variants.emplace_back(full.begin(), full.begin() + long(n));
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
  const char* samples[] = {"dataanalysis-py312-win-onedir.exe",
                           "destard-py27-win-onefile.exe",
                           "pylock-py312-mac-arm64-signed",
                           "pythontimer-py38-linux-onedir-elf",
                           "ttk4145-py27-linux-onefile-out00-PKG.pkg",
                           "tuxsweeper-py312-PYZ-00.pyz"};
  int read = 0;
  for (const char* name : samples) {
    const Bytes data = ReadRealSample(name);
    if (data.empty()) continue;
    ++read;
    THarness h = OpenArchive(kNuitkaClassID, data);
    EXPECT_EQ(S_FALSE, h.OpenResult) << name;
    EXPECT_NE(std::string::npos, h.Refusal().find("no Nuitka payload"))
        << name << ": " << h.Refusal();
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
  Bytes wrong = NuitkaPayload(
      NuitkaBody({{"x.bin", PatternBytes(9, 7), 0, ""}}, "F Q", false, TMode::Stored), false);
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
    // PE images get wide names and no link, ELF images narrow names and the link.
    const std::vector<TFile> files = Files(c.Pe, !c.Pe);
    const Bytes payload = NuitkaPayload(NuitkaBody(files, c.Record, c.Pe, c.Mode), c.Pe);
    const Bytes before = FalseHits();
    const Bytes image = ImageWithBlob(c.Pe ? PeHead() : ElfHead(), before, payload, c.CoffLength);
    // The expected offset is counted back from the end: 3001 bytes of image follow the blob, and 8
    // more for the length where CoffLength is set. This way the test needs no knowledge of the
    // header's size or of what precedes the blob.
    size_t at = image.size() - 3001 - payload.size() - (c.CoffLength ? 8 : 0);
    THarness h = OpenArchive(kNuitkaClassID, image);
    ASSERT_EQ(S_OK, h.OpenResult) << h.Refusal();
    ASSERT_EQ(files.size(), h.Count());
    EXPECT_EQ(at, h.ArchiveProperty(kpidNuitkaOffset).Number);
    EXPECT_EQ(payload.size(), h.ArchiveProperty(kpidNuitkaSize).Number);
    EXPECT_EQ(L"a blob in the image", h.ArchiveProperty(kpidNuitkaLocation).Text);
    EXPECT_EQ(0u, h.ArchiveProperty(kpidNuitkaLayout).Text.find(L"blob KA"));
    EXPECT_NE(std::wstring::npos, h.ArchiveProperty(kpidNuitkaVersions).Text.find(L"4.1 on"));
    // Neither the false hits before the blob nor the bytes after it may count as damage.
    EXPECT_EQ(0u, h.ArchiveProperty(kpidErrorFlags).Number);
    // The first pass looks at the results alone; the second, without the flag, also compares the
    // extracted bytes.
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
    // Without a certificate table or a signature nothing but the hits follows the image.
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
      // The 4 MiB behind the image hold 1048576 hits, and a count of 0 shows that none of them was
      // looked at.
      EXPECT_NE(std::string::npos, h.Refusal().find("0 \"KA\" hits in the image")) << h.Refusal();
    }
    // Less than 1 MiB read for more than 4 MiB of file: the overlay was not even read through,
    // whether or not a blob was found.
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
  Bytes afterFrame = NuitkaBody(files, "F Q", false, TMode::Stream);
  afterFrame.push_back(0x01);  // a byte between the frame and the trailer
  afterFrame = NuitkaPayload(afterFrame, false);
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
      {"a trailer 8 off", image(badTrailer),
       "without padding and a trailer of its length after it"},
      {"a non-zero pad byte", image(badPad), "without padding and a trailer"},
      {"cut", image(cut, 0), "a blob in the image? at 512: the payload ends inside"},
      {"a cut frame", image(frame, 0), "zstd frame"},
      {"a frame with a byte after it", image(afterFrame),
       "without padding and a trailer of its length after it"},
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
  // None of the fills contains a NUL, so no name ever ends by its terminator; the third alternates
  // both mode letters.
  for (const char* fill : {"KAX", "KAXa", "KAYKAX\x01"}) {
    SCOPED_TRACE(fill);
    Bytes b = ElfHead();
    while (b.size() < (4u << 20)) b.insert(b.end(), fill, fill + std::strlen(fill));
    THarness h = OpenArchive(kNuitkaClassID, b);
    EXPECT_EQ(S_FALSE, h.OpenResult);
    EXPECT_NE(std::string::npos, h.Refusal().find("\"KA\" hits in the image")) << h.Refusal();
    // The bound is a small multiple of the file's size. Reading ahead for each of the million or
    // so hits separately would exceed it many times over.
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
      // The head is filled up to 1000 bytes, so the appended payload is expected at offset 1000
      // for both platforms.
      file = c.Options.Wide ? PeHead() : ElfHead();
      file.resize(1000, 0x90);
      at = file.size();
      file.insert(file.end(), payload.begin(), payload.end());
    } else if (c.Place == 2) {
      file = ImageWithBlob(ElfHead(), FalseHits(), payload, false);
      // Counted back from the end again: the blob is followed by 3001 bytes and, in these cases,
      // no extra length.
      at = file.size() - 3001 - payload.size();
    }
    THarness h = OpenArchive(kNuitkaClassID, file);
    ASSERT_EQ(S_OK, h.OpenResult) << h.Refusal();
    ASSERT_EQ(files.size(), h.Count());
    EXPECT_EQ(at, h.ArchiveProperty(kpidNuitkaOffset).Number);
    EXPECT_EQ(payload.size(), h.ArchiveProperty(kpidNuitkaSize).Number);
    const std::wstring layout = h.ArchiveProperty(kpidNuitkaLayout).Text;
    EXPECT_EQ(0u, layout.find(L"table of contents")) << layout;
    // Checked in both directions: the layout text names the magic when it is there and must not
    // when it is missing.
    EXPECT_EQ(c.Options.Magic, layout.find(L"KAYKAY!") != std::wstring::npos) << layout;
    EXPECT_EQ(c.Options.Zstd, h.ArchiveProperty(kpidSolid).Bool == VARIANT_TRUE);
    EXPECT_EQ(c.Options.Zstd ? L"ZSTD" : L"Copy", h.ArchiveProperty(kpidMethod).Text);
    EXPECT_EQ(c.Options.Wide ? L"Windows" : L"POSIX (Linux, macOS)",
              h.ArchiveProperty(kpidNuitkaPlatform).Text);
    for (UInt32 i = 0; i < files.size(); ++i) {
      EXPECT_EQ(Wide(files[i].Name), h.Path(i));
      if (!files[i].Target.empty()) {
        EXPECT_EQ(Wide(files[i].Target), h.Text(i, kpidSymLink));
        // A link has no CRC even in cached mode, where all the files have one.
        EXPECT_EQ(VT_EMPTY, h.Property(i, kpidCRC).Type);
        continue;
      }
      EXPECT_EQ(files[i].Data.size(), h.Number(i, kpidSize));
      EXPECT_EQ(c.Options.Crc ? VT_UI4 : VT_EMPTY, h.Property(i, kpidCRC).Type);
      // Unlike the older records, every table entry has flags, so the mode is checked on Windows
      // payloads as well.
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
  // The last 8 bytes are the trailer and the body is raw, so the byte before them belongs to file
  // 3's data.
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
  std::vector<TFile> controlFiles = files;
  controlFiles[0].Name = "app\x1F"
                         "bin";
  const Bytes control = NuitkaTocTable(controlFiles, o);
  Bytes shortData = data;
  shortData.pop_back();
  struct TCase {
    const char* What;
    Bytes Data;
    const char* Reason;
  } cases[] = {
      {"a table larger than the payload", hugeToc,
       "a table of 268435543 bytes where 305164 remain"},
      {"a body past the end", hugeBody, "a body of 4295272373 bytes where 305077 remain"},
      {"unknown flags", with(set32(table, last, 4 | 8)), "entry 3: unknown flags 0xC"},
      {"no entry flagged last", with(set32(table, last, 0)), "without one flagged as the last"},
      {"the last flag early", with(set32(table, 0, 5)), "entry 0 is flagged as the last with"},
      {"a name without its NUL", with(unended), "entry 3: its name runs past the table's end"},
      {"a name of 5000 characters", with(longName), "entry 0: a name of 4096 characters or more"},
      {"an empty name", with(emptyName), "entry 0: an empty name"},
      {"0x1F in a name", with(control), "UTF-8: entry 0: control character 0x1F in its name"},
      {"a raw body one byte short", with(table, shortData),
       "a raw body of 305076 bytes for files of 305077 bytes"},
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

TEST(Nuitka, WideNamesAsTheHostShowsThem) {
  // A Windows build's names are UTF-16: a pair of surrogates is one
  // character (two units where the host's text is UTF-16).
  struct TCase {
    const char* What;
    std::vector<uint16_t> Units;
    std::wstring Path;
  } cases[] = {
      {"ASCII", {'a', '.', 'b'}, L"a.b"},
      {"beyond Latin-1", {0x6A21, '.', 't'}, L"\u6a21.t"},
      {"a surrogate pair", {'x', 0xD83D, 0xDC0D, '.', 'y'}, L"x\U0001F40D.y"},
      {"two pairs", {0xD83D, 0xDC0D, 0xD800, 0xDC00}, L"\U0001F40D\U00010000"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    // "KAX", the name, its NUL, the size (Q), the data, the empty name.
    Bytes body = {'K', 'A', 'X'};
    for (uint16_t u : c.Units) PutLE(body, u, 2);
    PutLE(body, 0, 2);
    PutLE(body, 5, 8);
    body.insert(body.end(), 5, 'd');
    PutLE(body, 0, 2);
    THarness h = OpenArchive(kNuitkaClassID, body);
    ASSERT_EQ(S_OK, h.OpenResult) << h.Refusal();
    ASSERT_EQ(1u, h.Count());
    EXPECT_EQ(c.Path, h.Path(0));
    EXPECT_EQ(L"Windows", h.ArchiveProperty(kpidNuitkaPlatform).Text);
  }
}

namespace {

// An open callback that keeps what the open reported and can cancel it at
// a given call of SetCompleted.
class TRecordingOpenCallback : public TFakeOpenCallback {
 public:
  HRESULT STDMETHODCALLTYPE SetTotal(const UInt64*, const UInt64* bytes) override {
    if (bytes) Totals.push_back(*bytes);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCompleted(const UInt64*, const UInt64* bytes) override {
    if (bytes) Completed.push_back(*bytes);
    return int(Completed.size()) == AbortAt ? E_ABORT : S_OK;
  }
  std::vector<UInt64> Totals, Completed;
  int AbortAt = -1;
};

// "KAY" and a frame over the list, then the padding and the trailer.
Bytes StreamPayload(const Bytes& frame, const Bytes& afterFrame = {}) {
  Bytes body = {'K', 'A', 'Y'};
  body.insert(body.end(), frame.begin(), frame.end());
  body.insert(body.end(), afterFrame.begin(), afterFrame.end());
  return NuitkaPayload(body, false);
}

// A list of one file of count bytes of one value: "app.bin", F, Q, then the
// data as RLE blocks.
Bytes RleListFrame(uint64_t count, uint8_t byte = 'z') {
  Bytes head;
  PutName(head, "app.bin", false);
  head.push_back(1);
  PutLE(head, count, 8);
  Bytes end;
  PutName(end, "", false);
  return TZstdFrame().Raw(head).Rle(byte, count).Raw(end).End();
}

}  // namespace

// The open decodes a stream payload's frame once: the extraction right
// after it takes the files from what the open kept and reads nothing of the
// payload again. A frame whose output passes what the file's size allows
// to keep is decoded again, and the files come out the same.
TEST(Nuitka, StreamDecodedOnceWithinTheCap) {
  struct TCase {
    const char* What;
    Bytes Payload;
    Bytes Expected;  // file 0
    bool Kept;
  };
  const std::vector<TFile> files = Files(false, false);
  const TCase cases[] = {
      {"raw blocks", NuitkaPayload(NuitkaBody(files, "F Q", false, TMode::Stream), false),
       files[0].Data, true},
      {"2 MiB of RLE in a file of 100 bytes", StreamPayload(RleListFrame(2 << 20)),
       Bytes(2 << 20, 'z'), false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    // Above the size read whole at open, so that the host's reads count.
    Bytes file = PatternBytes(70000, 3);
    file[0] = 0x7F, file[1] = 'E', file[2] = 'L', file[3] = 'F';
    file.insert(file.end(), c.Payload.begin(), c.Payload.end());
    THarness h = OpenArchive(kNuitkaClassID, file);
    ASSERT_EQ(S_OK, h.OpenResult) << h.Refusal();
    auto* handler = static_cast<Tqor7zNuitkaArchive*>(h.Archive.Get());
    EXPECT_EQ(c.Kept, handler->KeptBytes() > 0) << handler->KeptBytes();
    const UInt64 readAtOpen = h.Stream->BytesRead;
    const TExtractOutcome x = h.Extract();
    ASSERT_EQ(S_OK, x.Result);
    for (Int32 result : x.Results()) EXPECT_EQ(kOK, result);
    EXPECT_EQ(c.Expected, x.Output(0));
    if (c.Kept) {
      EXPECT_EQ(readAtOpen, h.Stream->BytesRead);
    } else {
      EXPECT_LT(readAtOpen, h.Stream->BytesRead);
    }
  }
}

// Listing decodes the whole frame: the host hears the payload's size as
// the total and the bytes decoded so far, and a cancel stops the open.
TEST(Nuitka, OpenReportsProgressAndStopsWhenCancelled) {
  const std::vector<TFile> files = Files(false, false);
  Bytes file = PatternBytes(70000, 3);
  file[0] = 0x7F, file[1] = 'E', file[2] = 'L', file[3] = 'F';
  const Bytes payload = NuitkaPayload(NuitkaBody(files, "F Q", false, TMode::Stream), false);
  file.insert(file.end(), payload.begin(), payload.end());
  const UInt64 frameBytes = payload.size() - 3 - 8;
  {
    THarness h(kNuitkaClassID);
    TqorComPtr<TRecordingOpenCallback> callback(new TRecordingOpenCallback());
    ASSERT_EQ(S_OK, h.Open(new TFakeInStream(file), callback.Get())) << h.Refusal();
    ASSERT_FALSE(callback->Totals.empty());
    EXPECT_EQ(frameBytes, callback->Totals.back());
    ASSERT_GE(callback->Completed.size(), 3u);
    for (size_t i = 1; i < callback->Completed.size(); ++i)
      EXPECT_LE(callback->Completed[i - 1], callback->Completed[i]);
    EXPECT_EQ(frameBytes, callback->Completed.back());
  }
  for (int abortAt : {1, 2}) {
    SCOPED_TRACE(abortAt);
    THarness h(kNuitkaClassID);
    TqorComPtr<TRecordingOpenCallback> callback(new TRecordingOpenCallback());
    callback->AbortAt = abortAt;
    EXPECT_EQ(E_ABORT, h.Open(new TFakeInStream(file), callback.Get()));
    EXPECT_EQ(size_t(abortAt), callback->Completed.size());
  }
  // The blob scan of an executable too.
  Bytes image = ElfHead();
  image.resize(3u << 20, 0x11);
  THarness h(kNuitkaClassID);
  TqorComPtr<TRecordingOpenCallback> callback(new TRecordingOpenCallback());
  callback->AbortAt = 1;
  EXPECT_EQ(E_ABORT, h.Open(new TFakeInStream(image), callback.Get()));
}

// What an open decodes is bounded by the file: a frame that decodes to more
// than both 256 times its bytes and 1 GiB is damage (the files before the
// bound stay); one of a few bytes that expands within the bound opens.
TEST(Nuitka, DecodeBoundFollowsThePayload) {
  const Bytes within = StreamPayload(RleListFrame(64u << 20));
  THarness ok = OpenArchive(kNuitkaClassID, within);
  ASSERT_EQ(S_OK, ok.OpenResult) << ok.Refusal();
  EXPECT_EQ(0u, ok.ArchiveProperty(kpidErrorFlags).Number);
  EXPECT_EQ(UInt64(64) << 20, ok.Number(0, kpidSize));

  const Bytes beyond = StreamPayload(RleListFrame((UInt64(1) << 30) + 1));
  THarness h = OpenArchive(kNuitkaClassID, beyond);
  ASSERT_EQ(S_OK, h.OpenResult) << h.Refusal();
  EXPECT_EQ(UInt64(1) << 9, h.ArchiveProperty(kpidErrorFlags).Number);
  const UInt64 packed = beyond.size() - 3 - 8;
  const std::wstring error = h.ArchiveProperty(kpidError).Text;
  EXPECT_EQ(FormatText("the zstd frame decodes to more than 1073741824 bytes, more than both 256 "
                       "times its %llu bytes and 1 GiB: damaged",
                       static_cast<unsigned long long>(packed)),
            std::string(error.begin(), error.end()));
  EXPECT_EQ(1u, h.Count());
}

// The walkers of a list share one budget of memory: a list of many tiny
// entries stops, damaged, where its records would pass it, and a layout
// that fails gives back what it held.
TEST(Nuitka, ListWalkersShareOneMemoryBudget) {
  Bytes list;
  for (int i = 0; i < 1000; ++i) {
    PutName(list, "a", false);
    list.push_back(0);
    PutLE(list, 0, 8);
  }
  PutName(list, "", false);
  TqorNuitkaListBudget budget;
  budget.Limit = 100 * (sizeof(TqorNuitkaEntry) + 1);
  std::vector<TqorNuitkaListWalker> walkers;
  for (const TqorNuitkaLayoutRow* row : NuitkaLayouts(false, false))
    walkers.emplace_back(row->Layout, 0, list.size(), 0, &budget);
  for (TqorNuitkaListWalker& w : walkers) w.Push(list.data(), list.size());
  for (TqorNuitkaListWalker& w : walkers) w.End(std::string());
  EXPECT_LE(budget.Held, budget.Limit);
  const TqorNuitkaListWalker& fq = walkers[0];
  ASSERT_EQ("F Q", NuitkaLayoutText(fq.Layout()));
  EXPECT_EQ(TqorNuitkaListWalker::kDamaged, fq.State());
  EXPECT_EQ(FormatText("file %u: the list's records and names take more than the %llu bytes of "
                       "memory its bytes in the file allow",
                       fq.Listed(), static_cast<unsigned long long>(budget.Limit)),
            fq.Reason());
  EXPECT_GE(fq.Listed(), 50u);
  for (const TqorNuitkaListWalker& w : walkers)
    if (w.State() == TqorNuitkaListWalker::kFailed) {
      EXPECT_EQ(0u, w.Listed());
    }
  // And no more files than the list has bytes in the file (a frame of a
  // few bytes can decode to a list of millions).
  TqorNuitkaListBudget few;
  few.Limit = UINT64_MAX;
  few.MaxEntries = 10;
  TqorNuitkaListWalker w(NuitkaLayouts(false, false)[0]->Layout, 0, UINT64_MAX, 0, &few);
  w.Push(list.data(), list.size());
  w.End(std::string());
  EXPECT_EQ(TqorNuitkaListWalker::kDamaged, w.State());
  EXPECT_EQ(10u, w.Listed());
  EXPECT_EQ("file 10: the list has more files than its 10 bytes in the file", w.Reason());
}

// Bytes that no file accounts for are items under [unaccounted]/, with a
// warning that counts them; a Windows build's zero padding is not such.
TEST(Nuitka, UnaccountedBytesAreItems) {
  const std::vector<TFile> files = {{"app.bin", PatternBytes(300, 1), 1, ""},
                                    {"lib/b", PatternBytes(20, 2), 0, ""}};
  const Bytes frame = RawZstdFrame(NuitkaList(files, "F Q", false));
  const Bytes junk = {'h', 'i', 'd', 'd', 'e', 'n', '!', '!', '!'};
  Bytes data;
  for (const TFile& f : files) data.insert(data.end(), f.Data.begin(), f.Data.end());
  Bytes tocExtra = data;
  tocExtra.insert(tocExtra.end(), junk.begin(), junk.end());
  const Bytes table = NuitkaTocTable(files, TTocOptions{false, false, true, false, false});
  // A body whose frame ends before the body's size does.
  Bytes tocAfter;
  {
    Bytes body = RawZstdFrame(data);
    body.insert(body.end(), junk.begin(), junk.end());
    PutLE(tocAfter, table.size(), 8);
    PutLE(tocAfter, body.size(), 8);
    tocAfter.insert(tocAfter.end(), table.begin(), table.end());
    tocAfter.insert(tocAfter.end(), body.begin(), body.end());
    PutLE(tocAfter, tocAfter.size(), 8);
  }
  const Bytes kay = StreamPayload(frame, junk);
  const size_t frameEnd = 3 + frame.size();
  const size_t tocFrameEnd = 16 + table.size() + RawZstdFrame(data).size();
  struct TCase {
    const char* What;
    Bytes File;
    std::wstring Name;  // empty: none
    Bytes Hidden;
  } cases[] = {
      {"after a KAY frame", kay,
       L"offset-" + std::to_wstring(frameEnd) + L"-length-" + std::to_wstring(junk.size()), junk},
      {"zero padding after a KAY frame", StreamPayload(frame, Bytes(7, 0)), L"", {}},
      {"8 zero bytes after a KAY frame", StreamPayload(frame, Bytes(8, 0)),
       L"offset-" + std::to_wstring(frameEnd) + L"-length-8", Bytes(8, 0)},
      {"after the files in a table of contents' frame",
       NuitkaTocPayload(table, tocExtra, TTocOptions{false, false, true, false, false}),
       L"frame-output-offset-" + std::to_wstring(data.size()) + L"-length-" +
           std::to_wstring(junk.size()),
       junk},
      {"after the frame inside the body's size", tocAfter,
       L"offset-" + std::to_wstring(tocFrameEnd) + L"-length-" + std::to_wstring(junk.size()),
       junk},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    THarness h = OpenArchive(kNuitkaClassID, c.File);
    ASSERT_EQ(S_OK, h.OpenResult) << h.Refusal();
    const std::wstring warning = h.ArchiveProperty(kpidWarning).Text;
    EXPECT_EQ(0u, h.ArchiveProperty(kpidErrorFlags).Number);
    if (c.Name.empty()) {
      EXPECT_EQ(files.size(), h.Count());
      EXPECT_EQ(L"", warning);
      continue;
    }
    ASSERT_EQ(files.size() + 1, h.Count());
    EXPECT_EQ(std::wstring(kNuitkaUnaccountedFolder) + kItemPathSeparator + c.Name, h.Path(2));
    EXPECT_EQ(c.Hidden.size(), h.Number(2, kpidSize));
    EXPECT_EQ(L"1 run of bytes (" + std::to_wstring(c.Hidden.size()) +
                  L" bytes) that no file accounts for: listed under [unaccounted]/",
              warning);
    const TExtractOutcome x = h.Extract();
    ASSERT_EQ(S_OK, x.Result);
    EXPECT_EQ((std::vector<Int32>{kOK, kOK, kOK}), x.Results());
    EXPECT_EQ(files[1].Data, x.Output(1));
    EXPECT_EQ(c.Hidden, x.Output(2));
  }
}

// A payload whose every stored CRC fails does not read cleanly through a
// layout without CRCs: in a UTF-8 list the same bytes read whole with "F Q"
// only by taking 4 bytes of padding that POSIX builds never write, so it is
// read with its CRCs and is damaged. A UTF-16 list (Windows builds pad up to
// 7 bytes) reads as the intact list without CRCs that its bytes also are.
TEST(Nuitka, EveryCrcFailingIsDamage) {
  struct TCase {
    const char* What;
    bool Wide;
    const char* Record;
    const char* Chosen;
    bool Damaged;
  } cases[] = {
      {"UTF-8", false, "F Q", "F Q C", true},
      {"UTF-16", true, "Q", "Q", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    // Names of 5 characters or more, and 4 zero bytes after the list.
    const std::vector<TFile> files = {{"first.bin", PatternBytes(40, 1), 0, ""},
                                      {"second.dat", PatternBytes(30, 2), 0, ""},
                                      {"third.txt", PatternBytes(20, 3), 0, ""}};
    Bytes body = NuitkaBody(files, c.Record, c.Wide, TMode::Stored);
    body.insert(body.end(), 4, 0);
    const Bytes payload = NuitkaPayload(body, false);
    THarness h = OpenArchive(kNuitkaClassID, payload);
    ASSERT_EQ(S_OK, h.OpenResult) << h.Refusal();
    auto* handler = static_cast<Tqor7zNuitkaArchive*>(h.Archive.Get());
    EXPECT_EQ(std::string(c.Chosen), NuitkaLayoutText(handler->Layout()));
    EXPECT_EQ(c.Damaged ? UInt64(1) << 9 : 0u, h.ArchiveProperty(kpidErrorFlags).Number);
    const TExtractOutcome x = h.Extract();
    ASSERT_EQ(S_OK, x.Result);
    for (Int32 result : x.Results()) EXPECT_EQ(c.Damaged ? kCRCError : kOK, result);
    if (c.Damaged) {
      EXPECT_EQ(L"every stored CRC fails (3 files): the list is read with its CRCs, and the "
                L"files are damaged",
                h.ArchiveProperty(kpidError).Text);
    }
  }
}

// A Windows build's link targets use "\\": they name the host's folders as
// file names do, in the listing and in the link's data.
TEST(Nuitka, LinkTargetsUseTheHostSeparator) {
  const std::vector<TFile> files = {{"main.exe", PatternBytes(10, 1), 0, ""},
                                    {"lib\\link", {}, 0, "..\\..\\x.dll"}};
  const Bytes payload = NuitkaToc(files, TTocOptions{true, false, false, false, true});
  THarness h = OpenArchive(kNuitkaClassID, payload);
  ASSERT_EQ(S_OK, h.OpenResult) << h.Refusal();
  ASSERT_EQ(2u, h.Count());
  const std::wstring expected = Wide("../../x.dll");
  EXPECT_EQ(expected, h.Text(1, kpidSymLink));
  const TExtractOutcome x = h.Extract();
  ASSERT_EQ(S_OK, x.Result);
  const std::string bytes(expected.begin(), expected.end());
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), x.Output(1));
  EXPECT_EQ(bytes.size(), h.Number(1, kpidSize));
}

// The blob scan's candidates share one decode bound: nested blobs whose
// frames all run into one long run of RLE blocks decode it about once in
// all, not once per candidate.
TEST(Nuitka, NestedBlobsShareOneDecode) {
  const uint64_t run = 96u << 20;  // 16 of these: 1.5 GiB
  const int nest = 16;
  // From the inside out: each blob's frame opens with a raw block that
  // holds a list's first record and the next blob's start; all of them then
  // go on with the same RLE blocks.
  Bytes inner;
  for (int i = 0; i < nest; ++i) {
    Bytes head;
    PutName(head, "app.bin", false);
    head.push_back(0);
    PutLE(head, inner.size() + run, 8);
    head.insert(head.end(), inner.begin(), inner.end());
    Bytes blob = {'K', 'A', 'Y', 0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x38};
    PutLE(blob, uint64_t(head.size()) << 3, 3);
    blob.insert(blob.end(), head.begin(), head.end());
    inner = blob;
  }
  Bytes image = ElfHead();
  for (uint8_t b : inner) image.push_back(b);
  const Bytes rle = TZstdFrame().Rle('z', run).End();
  image.insert(image.end(), rle.begin() + 6, rle.end());  // the blocks, without a header
  image.resize(image.size() + 100, 0x90);
  THarness h = OpenArchive(kNuitkaClassID, image);
  EXPECT_EQ(S_FALSE, h.OpenResult);
  EXPECT_NE(
      std::string::npos,
      h.Refusal().find("the scan's candidates decoded 1073741824 bytes in all, the most one may"))
      << h.Refusal();
}

// The blob builds of the 2026 sources, in each resource mode an ELF image
// can carry the payload in: found by the scan in every payload mode.
TEST(Nuitka, ElfBlobInEveryResourceMode) {
  const std::vector<TFile> files = Files(false, true);
  const struct {
    const char* What;
    TBlobMode Mode;
  } modes[] = {{"incbin, .rodata", TBlobMode::Incbin},
               {"linker, .data", TBlobMode::Linker},
               {"code, a C array", TBlobMode::Code}};
  const struct {
    const char* Record;
    TMode Mode;
  } payloads[] = {{"F Q", TMode::Stream}, {"F Q C", TMode::Stored}, {"F Q Z", TMode::Archive}};
  for (const auto& m : modes) {
    for (const auto& p : payloads) {
      SCOPED_TRACE(std::string(m.What) + ", " + p.Record);
      const Bytes payload = NuitkaPayload(NuitkaBody(files, p.Record, false, p.Mode), false);
      const Bytes image = ElfWithBlob(payload, m.Mode);
      THarness h = OpenArchive(kNuitkaClassID, image);
      ASSERT_EQ(S_OK, h.OpenResult) << h.Refusal();
      ASSERT_EQ(files.size(), h.Count());
      EXPECT_EQ(L"a blob in the image", h.ArchiveProperty(kpidNuitkaLocation).Text);
      EXPECT_EQ(payload.size(), h.ArchiveProperty(kpidNuitkaSize).Number);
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
}

// Every refusal says the whole of why, with its numbers: one small input
// per case.
TEST(Nuitka, RefusalsSayWhy) {
  const std::vector<TFile> one = {{"app.bin", PatternBytes(10, 1), 0, ""}};
  auto kay = [](const Bytes& frame) {
    Bytes b = {'K', 'A', 'Y'};
    b.insert(b.end(), frame.begin(), frame.end());
    return b;
  };
  Bytes longName = {'K', 'A', 'X'};
  longName.insert(longName.end(), 40000, 'a');
  Bytes elf = ElfHead();
  elf.resize(200, 0x11);
  struct TCase {
    const char* What;
    Bytes Data;
    const char* Reason;
  } cases[] = {
      {"no payload", PatternBytes(100, 1),
       "no Nuitka payload: the file does not begin with \"KA\" and X or Y; the trailer before "
       "byte 100 (7450186754518311265) points to no \"KA\" header (the file's end)"},
      {"the header only",
       {'K', 'A', 'X'},
       "no Nuitka payload reads; the whole file at 0: no record layout reads the list (UTF-16 Q: "
       "the payload ends inside file 0's name; UTF-8 F Q: the payload ends inside file 0's name)"},
      {"a window above 128 MiB", kay(RawZstdFrame(NuitkaList(one, "F Q", false), 0x90)),
       "no Nuitka payload reads; the whole file at 0: the zstd frame at 3 asks for a window of "
       "268435456 bytes, more than the 134217728 allowed"},
      {"a name without an end", longName,
       "no Nuitka payload reads; the whole file at 0: no record layout reads the list (UTF-16 Q: "
       "the payload ends inside file 0's name; UTF-8 F Q: file 0: a name of more than 32768 "
       "characters)"},
      {"a frame cut before any output", kay({0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x38, 0x50}),
       "no Nuitka payload reads; the whole file at 0: no record layout reads the list (UTF-16 Q: "
       "the zstd frame is cut short after 0 bytes of output; UTF-8 F Q: the zstd frame is cut "
       "short after 0 bytes of output)"},
      {"an ELF image without a blob", elf,
       "no Nuitka payload: the file does not begin with \"KA\" and X or Y; the trailer before byte "
       "200 (1229782938247303441) points to no \"KA\" header (the file's end); 0 \"KA\" hits in "
       "the image, 0 of them no list's start"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    THarness h = OpenArchive(kNuitkaClassID, c.Data);
    EXPECT_EQ(S_FALSE, h.OpenResult);
    EXPECT_EQ(std::string(c.Reason), h.Refusal());
  }
}
