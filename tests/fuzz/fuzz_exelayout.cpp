// Fuzz target: any bytes as an executable (PE, ELF, thin or fat Mach-O) that
// may carry a CArchive package before data of its own (a signature, the
// section header table, another slice). It checks the header walk directly
// and then the whole handler:
//
// - FindExecutablePackageEnds never raises on a stream that does not fail,
//   puts every end inside the stream, reads a bounded number of bytes, gives
//   a reason exactly when it finds nothing, and the cookie search before
//   each end never goes past it;
// - the input as it is keeps every rule of the host boundary;
// - a known package written so that it ends where the headers put the first
//   end is found and listed whole, when the headers still say the same after
//   the write;
// - a known package appended to the input is always found and listed whole:
//   an executable in front never disturbs a package at the very end;
// - FindExecutableImageEnd never raises on a stream that does not fail and
//   reads a bounded number of bytes; the input with the package and bytes
//   after it (which the search back from the end looks for) keeps every
//   rule of the host boundary.
#include "formats/carchive/qorCArchiveFormat.h"
#include "formats/executable/qorExecutableLayout.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/support/PackageBuilder.h"

using namespace fakehost;

namespace {

const char kTarget[] = "fuzz_exelayout";
const UInt32 kPackageItems = 3;

const Bytes& Package() {
  static const Bytes package = [] {
    TPackageLayout layout;
    for (int i = 0; i < 3; ++i)
      layout.Entries.push_back({i == 2 ? "main" : "data/" + std::to_string(i),
                                PatternBytes(40 + 20 * i, i + 1), i == 2 ? 's' : 'x', i != 0});
    return BuildPackage(layout);
  }();
  return package;
}

struct TFound {
  HRESULT Result = S_OK;
  bool Found = false;
  std::vector<TqorPackageEndCandidate> Candidates;
  std::string Reason;
  UInt64 BytesRead = 0;
  int Reads = 0;
};

TFound Find(const Bytes& data) {
  TFound f;
  auto stream = Make<TFakeInStream>(data);
  f.Result = Guard([&] {
    f.Found = FindExecutablePackageEnds(stream.Get(), data.size(), f.Candidates, f.Reason);
    return S_OK;
  });
  f.BytesRead = stream->BytesRead;
  f.Reads = stream->Reads;
  return f;
}

bool EndsWithCookieMagic(const Bytes& data) {
  for (size_t cookie : {size_t(kCookieSize), size_t(kShortCookieSize)})
    if (data.size() >= cookie &&
        std::memcmp(data.data() + data.size() - cookie, kCArchiveMagic, 8) == 0)
      return true;
  return false;
}

// The cookie search before an end stays inside the end and its padding.
void CheckCookieSearch(const Bytes& data, const TqorPackageEndCandidate& c) {
  TarnFuzzRequire(c.Kind != TqorExecutableKind::None && c.End <= data.size() && c.MaxPadding <= 64,
                  kTarget, "a candidate outside the stream: end " + std::to_string(c.End));
  auto stream = Make<TFakeInStream>(data);
  Tqor7zCArchiveCookie cookie;
  UInt64 packageEnd = 0;
  bool found = false;
  HRESULT hr = Guard([&] {
    found = ReadCArchiveCookieBefore(stream.Get(), c.End, c.MaxPadding, cookie, packageEnd);
    return S_OK;
  });
  TarnFuzzRequire(hr == S_OK, kTarget, "the cookie search raised " + std::to_string(hr));
  TarnFuzzRequire(stream->BytesRead <= UInt64(kCookieSize) + c.MaxPadding, kTarget,
                  "the cookie search read more than a cookie and its padding");
  if (found)
    TarnFuzzRequire(packageEnd <= c.End && packageEnd + c.MaxPadding >= c.End, kTarget,
                    "a cookie found outside the padding");
}

void CheckCandidates(const Bytes& data, const TFound& f) {
  TarnFuzzRequire(f.Result == S_OK, kTarget, "the header walk raised " + std::to_string(f.Result));
  // Headers only: a few windows of the input, never a read per claimed item.
  TarnFuzzRequire(f.BytesRead <= 4 * (UInt64(data.size()) + 65536) && f.Reads <= 4096, kTarget,
                  "the header walk read " + std::to_string(f.BytesRead) + " bytes in " +
                      std::to_string(f.Reads) + " reads of " + std::to_string(data.size()));
  if (!f.Found) {
    TarnFuzzRequire(f.Candidates.empty(), kTarget, "candidates of nothing found");
    TarnFuzzRequire(!f.Reason.empty(), kTarget, "nothing found without a reason");
    return;
  }
  TarnFuzzRequire(f.Reason.empty(), kTarget, "a candidate with a reason: " + f.Reason);
  // One end for PE, ELF and thin Mach-O; one per slice (at most 32) for fat.
  TarnFuzzRequire(!f.Candidates.empty() && f.Candidates.size() <= 32, kTarget,
                  std::to_string(f.Candidates.size()) + " candidates");
  for (const TqorPackageEndCandidate& c : f.Candidates) {
    TarnFuzzRequire(c.Kind == f.Candidates.front().Kind &&
                        (c.Kind == TqorExecutableKind::FatMachO || f.Candidates.size() == 1),
                    kTarget, "candidates of mixed kinds");
    CheckCookieSearch(data, c);
  }
}

// The image end: no failure, headers only.
void CheckImageEnd(const Bytes& data) {
  auto stream = Make<TFakeInStream>(data);
  UInt64 end = 0;
  std::string reason;
  bool found = false;
  const HRESULT hr = Guard([&] {
    found = FindExecutableImageEnd(stream.Get(), data.size(), end, reason);
    return S_OK;
  });
  TarnFuzzRequire(hr == S_OK, kTarget, "the image end raised " + std::to_string(hr));
  TarnFuzzRequire(found == reason.empty(), kTarget, "an image end with a reason: " + reason);
  TarnFuzzRequire(stream->BytesRead <= 4 * (UInt64(data.size()) + 65536) && stream->Reads <= 4096,
                  kTarget,
                  "the image end read " + std::to_string(stream->BytesRead) + " bytes in " +
                      std::to_string(stream->Reads) + " reads of " + std::to_string(data.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes input(data, data + size);
  const TFound f = Find(input);
  CheckCandidates(input, f);

  TarnFuzzCheck(kTarget, RunHostSession(kCArchiveClassID, input));

  const Bytes& package = Package();
  if (f.Found && f.Candidates.front().End >= package.size()) {
    // Where the headers put the first end, less some of the padding they
    // allow, with zero bytes in between.
    const TqorPackageEndCandidate& first = f.Candidates.front();
    const UInt32 padding = size ? data[size - 1] % (first.MaxPadding + 1) : 0;
    const UInt64 end = first.End - (padding <= first.End - package.size() ? padding : 0);
    Bytes spliced = input;
    std::copy(package.begin(), package.end(), spliced.begin() + (end - package.size()));
    std::fill(spliced.begin() + end, spliced.begin() + first.End, 0);
    const TFound g = Find(spliced);
    CheckCandidates(spliced, g);
    TSessionOptions quick;
    quick.ExtractAll = false;
    TSessionReport report = RunHostSession(kCArchiveClassID, spliced, quick);
    TarnFuzzCheck(kTarget, report);
    if (g.Found && g.Candidates.front().End == first.End &&
        g.Candidates.front().MaxPadding == first.MaxPadding && !EndsWithCookieMagic(spliced))
      TarnFuzzRequire(report.OpenResult == S_OK && report.Items == kPackageItems &&
                          report.TestResults == std::vector<Int32>(kPackageItems, kOK),
                      kTarget, "the package where the headers end it: " + report.Describe());
  }

  Bytes appended = input;
  appended.insert(appended.end(), package.begin(), package.end());
  TSessionOptions quick;
  quick.ExtractAll = false;
  quick.Reopen = false;
  TSessionReport report = RunHostSession(kCArchiveClassID, appended, quick);
  TarnFuzzCheck(kTarget, report);
  TarnFuzzRequire(report.OpenResult == S_OK && report.Items == kPackageItems &&
                      report.TestResults == std::vector<Int32>(kPackageItems, kOK),
                  kTarget, "the package at the very end: " + report.Describe());

  // Bytes after the package: the search after the image.
  CheckImageEnd(input);
  Bytes trailing = appended;
  trailing.resize(trailing.size() + 1 + (size ? data[0] % 16 : 0), 0);
  CheckImageEnd(trailing);
  TarnFuzzCheck(kTarget, RunHostSession(kCArchiveClassID, trailing, quick));
  return 0;
}
