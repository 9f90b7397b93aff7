// The executable reader over every container: where each kind puts the end
// of a package, the cookie at the end of the stream first, files cut inside
// their headers, failures of the stream and the cost of refusing. The
// containers' own cases are in test_executable_pe.cpp, _elf.cpp and
// _macho.cpp.
#include "tests/unit/ExecutableLayoutTest.h"

using namespace exelayout;

// --- finding the end

TEST(ExecutableLayout, FindsThePackageEndInEachKind) {
  for (const auto& c : WellFormedCases()) {
    TFound found = Find(c.Built.File);
    ASSERT_EQ(S_OK, found.Result) << c.What;
    ASSERT_TRUE(found.Found) << c.What;
    EXPECT_EQ("", found.Reason) << c.What;
    // One end for a thin file; one per slice for a fat one.
    if (c.Kind != TqorExecutableKind::FatMachO) {
      EXPECT_EQ(1u, found.Candidates.size()) << c.What;
    }
    size_t hits = 0;
    for (const auto& candidate : found.Candidates) {
      EXPECT_EQ(c.Kind, candidate.Kind) << c.What << ": " << KindName(candidate.Kind);
      EXPECT_LE(candidate.End, c.Built.File.size()) << c.What;
      if (candidate.End != c.Built.StructureEnd) continue;
      ++hits;
      EXPECT_EQ(c.MaxPadding, candidate.MaxPadding) << c.What;
    }
    EXPECT_EQ(1u, hits) << c.What;
  }
}

TEST(ExecutableLayout, HandlerListsAndExtractsFromEachKind) {
  for (const auto& c : WellFormedCases()) {
    TOpened o = OpenBytes(c.Built.File);
    ASSERT_EQ(S_OK, o.OpenResult) << c.What;
    EXPECT_EQ(c.Built.PackageStart, o.Handler()->PackageStart()) << c.What;
    EXPECT_EQ(c.Built.PackageEnd, o.Handler()->PackageEnd()) << c.What;
    ExpectDemoListing(o, c.What);
    TPropVariant comment;
    EXPECT_EQ(S_OK, o.Archive->GetArchiveProperty(kpidComment, &comment));
    EXPECT_EQ(L"python311.dll", comment.Text()) << c.What;

    auto callback = Make<TFakeExtractCallback>();
    ASSERT_EQ(S_OK, o.Archive->Extract(nullptr, 0xFFFFFFFF, false, callback.Get())) << c.What;
    EXPECT_EQ((std::vector<Int32>{kOK, kOK, kOK}), callback->Results()) << c.What;
    EXPECT_EQ(PatternBytes(300, 1), callback->Streams[0]->Data) << c.What;
    EXPECT_EQ(PatternBytes(5000, 2), callback->Streams[1]->Data) << c.What;
    Bytes script = {0xA7, 0x0D, 0x0D, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Append(script, CodeBytes(200, 3));
    EXPECT_EQ(script, callback->Streams[2]->Data) << c.What;

    // Test mode reads the same data.
    auto tester = Make<TFakeExtractCallback>();
    ASSERT_EQ(S_OK, o.Archive->Extract(nullptr, 0xFFFFFFFF, true, tester.Get())) << c.What;
    EXPECT_EQ((std::vector<Int32>{kOK, kOK, kOK}), tester->Results()) << c.What;

    // A stored entry as a stream of its own.
    TqorComPtr<IInArchiveGetStream> getStream;
    ASSERT_EQ(S_OK, o.Archive.QueryTo(kIID_IInArchiveGetStream, getStream));
    TqorComPtr<ISequentialInStream> item;
    ASSERT_EQ(S_OK, getStream->GetStream(0, item.Receive())) << c.What;
    Bytes read(400);
    UInt32 got = 0, total = 0;
    do {
      ASSERT_EQ(S_OK, item->Read(read.data() + total, UInt32(read.size() - total), &got));
      total += got;
    } while (got);
    read.resize(total);
    EXPECT_EQ(PatternBytes(300, 1), read) << c.What;
  }
}

TEST(ExecutableLayout, ShortCookieInEachKind) {
  TPeLayout pe;
  pe.Package = ShortCookiePackage();
  TElfLayout elf;
  elf.Package = ShortCookiePackage();
  TMachOLayout macho;
  macho.Package = ShortCookiePackage();
  for (const TBuilt& built : {BuildPe(pe), BuildElf(elf), BuildMachO(macho)}) {
    TOpened o = OpenBytes(built.File);
    ASSERT_EQ(S_OK, o.OpenResult);
    EXPECT_EQ(built.PackageStart, o.Handler()->PackageStart());
    ExpectDemoListing(o, "short cookie");
    TPropVariant comment;
    EXPECT_EQ(S_OK, o.Archive->GetArchiveProperty(kpidComment, &comment));
    EXPECT_EQ(VT_EMPTY, comment->vt);
  }
}

TEST(ExecutableLayout, CookieAtTheStreamEndComesFirst) {
  // An ELF whose last section is the package: found at the end, as any
  // package, without reading the headers (three reads: the cookie, the TOC,
  // and the first bytes of the script).
  Bytes file = BuildElf(TElfLayout{}).File;
  TPackageLayout layout = DemoLayout();
  layout.Prefix = file;
  Bytes both = BuildPackage(layout);
  TOpened o = OpenBytes(both);
  ASSERT_EQ(S_OK, o.OpenResult);
  EXPECT_EQ(file.size(), o.Handler()->PackageStart());
  EXPECT_EQ(both.size(), o.Handler()->PackageEnd());
  EXPECT_EQ(3, o.Stream->Reads);
}

TEST(ExecutableLayout, WhichEndHoldsTheCookie) {
  const uint8_t magic[8] = {0x4D, 0x45, 0x49, 0x0C, 0x0B, 0x0A, 0x0B, 0x0E};
  // A full cookie whose library name is 64 bytes without a zero.
  TPackageLayout full64 = DemoLayout();
  full64.PythonLibrary = std::string(64, 'L');
  // A library name that holds the magic where a short cookie ending 2 bytes
  // after the real cookie would have it: with 5 zero bytes of padding the
  // nearer end wins.
  TPackageLayout decoy = DemoLayout();
  decoy.PythonLibrary = std::string(43, 'p') + std::string(reinterpret_cast<const char*>(magic), 8);
  // Its last 24 bytes begin with the magic: the full cookie still wins at the
  // exact end.
  TPackageLayout fullFirst = DemoLayout();
  fullFirst.PythonLibrary =
      std::string(40, 'q') + std::string(reinterpret_cast<const char*>(magic), 8);

  struct Case {
    const char* what;
    Bytes package;
    size_t padding;
    UInt32 maxPadding;
    bool found;
    UInt64 backFromEnd;  // where the package ends, counted back from end
    bool isShort;
  };
  const Case cases[] = {
      {"full cookie at the end", DemoPackage(), 0, 7, true, 0, false},
      {"full cookie, 3 zeros", DemoPackage(), 3, 7, true, 3, false},
      {"full cookie, 7 zeros", DemoPackage(), 7, 7, true, 7, false},
      {"full cookie, 8 zeros", DemoPackage(), 8, 7, false, 0, false},
      {"full cookie, 15 zeros", DemoPackage(), 15, 15, true, 15, false},
      {"zeros not allowed", DemoPackage(), 3, 0, false, 0, false},
      {"short cookie, 5 zeros", ShortCookiePackage(), 5, 7, true, 5, true},
      {"library name without zero, 7 zeros", BuildPackage(full64), 7, 7, true, 7, false},
      {"the nearer end wins", BuildPackage(decoy), 5, 7, true, 2, true},
      {"full before short at one end", BuildPackage(fullFirst), 0, 7, true, 0, false},
  };
  for (const auto& c : cases) {
    Bytes file = PatternBytes(100, 4);
    Append(file, c.package);
    file.resize(file.size() + c.padding, 0);
    auto stream = Make<TFakeInStream>(file);
    Tqor7zCArchiveCookie cookie;
    UInt64 end = 0;
    bool found = ReadCArchiveCookieBefore(stream.Get(), file.size(), c.maxPadding, cookie, end);
    EXPECT_EQ(c.found, found) << c.what;
    EXPECT_EQ(1, stream->Reads) << c.what;
    if (!found || !c.found) continue;
    EXPECT_EQ(file.size() - c.backFromEnd, end) << c.what;
    EXPECT_EQ(0, std::memcmp(cookie.Magic, magic, 8)) << c.what;
    if (!c.isShort) {
      EXPECT_EQ(c.package.size(), cookie.PackageLength) << c.what;
      EXPECT_EQ(311u, cookie.PythonVersion) << c.what;
    }
  }

  // The padding allowed is small by contract.
  {
    auto stream = Make<TFakeInStream>(DemoPackage());
    Tqor7zCArchiveCookie cookie;
    UInt64 end = 0;
    EXPECT_EQ(E_INVALIDARG, Guard([&] {
                ReadCArchiveCookieBefore(stream.Get(), 100, 0xFFFFFFFF, cookie, end);
                return S_OK;
              }));
    EXPECT_EQ(0, stream->Reads);
  }

  // Too short for any cookie, and a short cookie alone.
  for (size_t n : {0, 1, 23}) {
    auto stream = Make<TFakeInStream>(Bytes(n, 0));
    Tqor7zCArchiveCookie cookie;
    UInt64 end = 0;
    EXPECT_FALSE(ReadCArchiveCookieBefore(stream.Get(), n, 15, cookie, end)) << n;
  }
  TPackageLayout empty;
  empty.ShortCookie = true;
  Bytes tiny = BuildPackage(empty);
  tiny.resize(tiny.size() + 4, 0);
  auto stream = Make<TFakeInStream>(tiny);
  Tqor7zCArchiveCookie cookie;
  UInt64 end = 0;
  ASSERT_TRUE(ReadCArchiveCookieBefore(stream.Get(), tiny.size(), 7, cookie, end));
  EXPECT_EQ(24u, end);
  EXPECT_EQ(24u, cookie.PackageLength);
}

// --- malformed headers

TEST(ExecutableLayout, CutHeadersAreNotFound) {
  std::vector<TMalformedCase> cases;
  // Files cut anywhere inside their headers.
  for (size_t n : {1, 3, 4, 16, 27, 31, 40, 63}) {
    const std::string tooShort =
        "not an executable: the file is " + std::to_string(n) + " bytes long";
    const std::string cut = "the file (" + std::to_string(n) + " bytes) ends inside the ";
    Bytes cutElf = BuildElf(TElfLayout{}).File;
    cutElf.resize(n);
    cases.push_back({"ELF cut to " + std::to_string(n), cutElf,
                     n < 4    ? tooShort
                     : n < 16 ? "ELF: " + cut + "16-byte identification"
                              : "ELF: " + cut + "64-byte file header"});
    Bytes cutMachO = BuildMachO(TMachOLayout{}).File;
    cutMachO.resize(n);
    cases.push_back({"Mach-O cut to " + std::to_string(n), cutMachO,
                     n < 4    ? tooShort
                     : n < 32 ? "Mach-O: " + cut + "32-byte header"
                              : "Mach-O: the load commands (56 bytes, sizeofcmds) run past the "
                                "end of the file (" +
                                    std::to_string(n) + " bytes)"});
    Bytes cutPe = BuildPe(TPeLayout{}).File;
    cutPe.resize(n);
    cases.push_back({"PE cut to " + std::to_string(n), cutPe,
                     n < 4 ? tooShort : "PE: " + cut + "64-byte DOS header"});
    Bytes cutFat = FatOf(BuildMachO(TMachOLayout{}).File);
    cutFat.resize(n);
    cases.push_back({"Mach-O fat cut to " + std::to_string(n), cutFat,
                     n < 4    ? tooShort
                     : n < 8  ? "Mach-O fat: " + cut + "8-byte header"
                     : n < 28 ? "Mach-O fat: the header and its 1 entries (28 bytes) run past "
                                "the end of the file (" +
                                    std::to_string(n) + " bytes)"
                              : "Mach-O fat: slice 0 ("});
  }
  ExpectMalformedRefused(cases);
}

TEST(ExecutableLayout, MalformedCasesAreFoundWhenRepaired) {
  // The builders' defaults are well formed: each malformed case above
  // differs from a found one by the field it changes.
  EXPECT_TRUE(Find(BuildPe(TPeLayout{}).File).Found);
  EXPECT_TRUE(Find(BuildElf(TElfLayout{}).File).Found);
  EXPECT_TRUE(Find(BuildMachO(TMachOLayout{}).File).Found);
  EXPECT_TRUE(Find(FatWithPackage(2, 0, TMachOLayout{}).File).Found);
  // A thin image taken out of the fat file is found.
  Bytes fat = FatOf(BuildMachO(TMachOLayout{}).File);
  Bytes thin(fat.begin() + 0x1000, fat.end());
  EXPECT_EQ(S_OK, OpenBytes(thin).OpenResult);
}

// --- failures of the stream

TEST(ExecutableLayout, FailingReadsAndSeeksKeepTheirCode) {
  struct Kind {
    const char* what;
    Bytes file;
  };
  // A program with the package appended and bytes after it (found by the
  // search back from the end), and one whose cookie's magic was altered
  // (proven by its package).
  TPeLayout appended;
  appended.CertificateTable = false;
  appended.Signed = false;
  Bytes after = BuildPe(appended).File;
  after.resize(after.size() + 5, 0);
  Bytes altered = BuildPe(appended).File;
  altered[altered.size() - kCookieSize] = 'A';
  const Kind kinds[] = {{"PE", BuildPe(TPeLayout{}).File},
                        {"ELF", BuildElf(TElfLayout{}).File},
                        {"Mach-O", BuildMachO(TMachOLayout{}).File},
                        {"Mach-O fat", FatWithPackage(2, 1, TMachOLayout{}).File},
                        {"PE with bytes after the package", after},
                        {"PE with an altered magic", altered}};
  for (const auto& k : kinds) {
    // How many reads and seeks a clean open takes.
    TOpened clean = OpenBytes(k.file);
    ASSERT_EQ(S_OK, clean.OpenResult) << k.what;
    // Every read of the open: the cookie at the end, the headers, the
    // cookie before the structure, the search and the proof, the TOC; a
    // failure of any of them is the open's result.
    for (int call = 0; call < clean.Stream->Reads; ++call) {
      auto stream = Make<TFailingReadStream>(k.file);
      stream->FailReadAtCall = call;
      stream->Failure = static_cast<HRESULT>(0x80070017);  // data error (CRC)
      TOpened o = Open(TqorComPtr<TFakeInStream>(stream.Get()));
      EXPECT_EQ(static_cast<HRESULT>(0x80070017), o.OpenResult) << k.what << " read " << call;
      EXPECT_EQ(0u, o.Count());
    }
    for (int call = 0; call < clean.Stream->Seeks; ++call) {
      auto stream = Make<TFakeInStream>(k.file);
      stream->FailSeekAtCall = call;
      stream->SeekFailure = E_ABORT;
      TOpened o = Open(stream);
      EXPECT_EQ(E_ABORT, o.OpenResult) << k.what << " seek " << call;
    }
    // Short reads are no problem.
    auto chunked = Make<TFakeInStream>(k.file);
    chunked->MaxChunk = 5;
    EXPECT_EQ(S_OK, Open(chunked).OpenResult) << k.what;
  }
}

// --- the cost of refusing

TEST(ExecutableLayout, RefusingForeignFilesTakesOnlyHeaderReads) {
  TPeLayout plainPe;
  plainPe.Signed = false;
  plainPe.Package.clear();
  TPeLayout signedPe;
  signedPe.Package.clear();
  TElfLayout plainElf;
  plainElf.Name = ".data";
  plainElf.Package = PatternBytes(100000, 11);  // the section table far from the start
  TElfLayout emptyPydata;
  emptyPydata.Package.clear();
  TMachOLayout plainMachO;
  plainMachO.Signed = false;
  plainMachO.Package.clear();
  TMachOLayout signedMachO;
  signedMachO.Package.clear();
  TFatLayout fatWithoutPackage;
  for (int i = 0; i < 3; ++i)
    fatWithoutPackage.Slices.push_back(
        {kCpuTypeArm64, 0, BuildMachO(SignedProgram()).File, 14, {}, {}, {}});
  TFatLayout fatUnsigned = fatWithoutPackage;
  for (auto& slice : fatUnsigned.Slices) slice.Image = BuildMachO(plainMachO).File;
  const size_t unsignedSize = BuildMachO(plainMachO).File.size();  // each slice at 2^14 * n
  Bytes java = {0xCA, 0xFE, 0xBA, 0xBE, 0x00, 0x00, 0x00, 0x3D};
  Append(java, PatternBytes(3000, 18));
  Bytes random(1 << 20);
  uint32_t x = 12345;
  for (auto& b : random) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  struct Case {
    const char* what;
    Bytes file;
    int reads;  // exactly
    std::string reason;
    int64_t imageEnd;  // after which the search looks; -1: not an executable
  };
  // 1 read for the cookie at the end, 1 for the first 4 KB; an ELF file
  // adds its section table and its section names (unless the 4 KB before
  // hold them), a fat file the first 4 KB of each slice; each end that the
  // structure gives, one read before that end. An executable's image end
  // takes no read: the headers were read once, for both questions; the
  // search after it, one read here. A PE's last
  // MiB is searched once more, its image included (a last section may be
  // stretched over the package): one read more.
  const int64_t slice = 0xC000;  // the last slice
  const Case cases[] = {
      {"random 1 MB", random, 2, "not an executable: the file starts with ", -1},
      {"zip", BuildZip(), 2, "not an executable: the file starts with 50 4B 03 04", -1},
      {"PE without certificates", BuildPe(plainPe).File, 3 + 1, "PE: not signed", 0x400},
      {"signed PE without package", BuildPe(signedPe).File, 4 + 1,
       "PE: no cookie ends at the certificate table", 0x400},
      {"ELF without pydata", BuildElf(plainElf).File, 4,
       "ELF: none of the 4 sections is named \"pydata\"",
       static_cast<int64_t>(BuildElf(plainElf).File.size())},
      {"ELF with an empty pydata", BuildElf(emptyPydata).File, 3,
       "ELF: no cookie ends at the end of section \"pydata\" (320)",
       static_cast<int64_t>(BuildElf(emptyPydata).File.size())},
      {"Mach-O without signature", BuildMachO(plainMachO).File, 3,
       "Mach-O: not signed: no LC_CODE_SIGNATURE among its 2 load commands", 32 + 40},
      {"signed Mach-O without package", BuildMachO(signedMachO).File, 4,
       "Mach-O: no cookie ends at the code signature (384)", 32 + 56},
      {"fat Mach-O of 3 signed slices without package", BuildFat(fatWithoutPackage).File,
       2 + 3 + 3 + 1, "Mach-O fat: no cookie ends at slice 0's code signature", slice + 32 + 56},
      {"fat Mach-O of 3 unsigned slices without package", BuildFat(fatUnsigned).File, 2 + 3 + 3 + 1,
       "Mach-O fat: no cookie ends at the end of slice 0 (" +
           std::to_string(0x4000 + unsignedSize) + "), nor at the end of slice 1 (" +
           std::to_string(0x8000 + unsignedSize) + "), nor at the end of slice 2 (" +
           std::to_string(0xC000 + unsignedSize) + ")",
       slice + 32 + 40},
      {"Java class file", java, 2, "Mach-O fat: 61 architectures (nfat_arch), not 1 to 32", -1},
  };
  for (const auto& c : cases) {
    TOpened o = OpenBytes(c.file);
    EXPECT_EQ(S_FALSE, o.OpenResult) << c.what;
    const std::string& refusal = o.Handler()->Refusal();
    EXPECT_EQ(0u, refusal.find(kNoCookieAtTheEnd + c.reason)) << c.what << ": " << refusal;
    EXPECT_EQ(c.reads, o.Stream->Reads) << c.what;
    // What the search looked at, at the end of the reason.
    const int64_t size = static_cast<int64_t>(c.file.size());
    std::string note;
    if (c.imageEnd >= size)
      note = "; nothing follows the executable's image (it ends at " + std::to_string(c.imageEnd) +
             ")";
    else if (c.imageEnd >= 0)
      note = "; no magic in the last " + std::to_string(size - c.imageEnd) + " bytes (from " +
             std::to_string(c.imageEnd) + ")";
    EXPECT_EQ(note, refusal.substr(refusal.size() - std::min(note.size(), refusal.size())))
        << c.what << ": " << refusal;
    // Past the cookie at the end, a header window or a cookie and its
    // padding at most per read, and the bytes after the image.
    const bool pe = c.file[0] == 'M' && c.file[1] == 'Z';
    const int64_t searched =
        (c.imageEnd >= 0 && c.imageEnd < size ? size - c.imageEnd : 0) + (pe ? size : 0);
    const int searchReads = (searched > 0 ? 1 : 0) + (pe ? 1 : 0);
    EXPECT_LE(o.Stream->BytesRead, 88u + 4096u * (c.reads - 1 - searchReads) + searched) << c.what;
    EXPECT_LE(o.Stream->Seeks, c.reads + 1) << c.what;
  }
}
