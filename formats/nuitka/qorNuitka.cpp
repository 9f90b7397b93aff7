#include "formats/nuitka/qorNuitka.h"

#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "formats/nuitka/qorNuitkaScan.h"
#include "formats/nuitka/qorNuitkaToc.h"
#include "inflate/qorZstdFrameReader.h"
#include "streams/qor7zMemoryStreams.h"
#include "streams/qor7zStreamUtils.h"
#include "streams/qorSwap.h"

namespace {

// The host's archive error flags.
constexpr uint16_t kArcErrorUnexpectedEnd = 1 << 5;
constexpr uint16_t kArcErrorData = 1 << 9;
// The most bytes a zstd frame header takes.
constexpr UInt32 kZstdMaxHeader = 18;
// Files up to this size are read whole once when opened; up to the second
// when the blob scan begins.
constexpr UInt64 kSmallFileBytes = UInt64(64) * 1024;
constexpr UInt64 kScanInMemory = UInt64(8) << 20;
// What the readings of lists may read of the host beyond the file's bytes
// once over (the places tried before the right one): at most this, and
// half the file.
constexpr UInt64 kReadSlack = UInt64(1) << 19;

unsigned long long Num(UInt64 n) { return static_cast<unsigned long long>(n); }

std::wstring Widen(const std::string& text) {
  return ::DecodeText(CP_UTF8, text.data(), text.size());
}

// The releases that put a payload at each kind of place.
struct TPlaceRow {
  TqorNuitkaPlace Place;
  TqorNuitkaReleases Releases;
};
constexpr TPlaceRow kPlaces[] = {
    {TqorNuitkaPlace::WholeFile, {0, "0.6.10", kNuitkaReleasesOn, nullptr}},
    {TqorNuitkaPlace::Resource27, {10506, "1.5.6", kNuitkaReleasesOn, nullptr}},
    {TqorNuitkaPlace::SectionPayload, {10200, "1.2", kNuitkaReleasesOn, nullptr}},
    {TqorNuitkaPlace::SectionPayloadBin, {40100, "4.1", kNuitkaReleasesOn, nullptr}},
    {TqorNuitkaPlace::Appended, {700, "0.7", kNuitkaReleasesOn, nullptr}},
    {TqorNuitkaPlace::Blob, {40100, "4.1", kNuitkaReleasesOn, nullptr}},
};
// Before 0.7 the trailer held the payload's offset.
constexpr TqorNuitkaReleases kAbsoluteTrailer = {0, "0.6.10", 619, "0.6.19"};
// Windows builds appended their payload up to 1.5.5.
constexpr TqorNuitkaReleases kAppendedToPe = {0, "0.6.10", 10505, "1.5.5"};

}  // namespace

// The shared work of one open: the host's callback for progress and
// cancel, and the budgets that keep the open's cost to the file's bytes.
struct Tqor7zNuitkaArchive::TOpenWork {
  UInt64 FileLength = 0;
  IArchiveOpenCallback* Callback = nullptr;
  // What the readings of lists may still read of the host.
  UInt64 ReadLeft = 0;
  // The blob scan's candidates share one decode bound: together they
  // decode no more than one candidate may.
  bool Scanning = false;
  UInt64 ScanDecodeLeft = 0;
  // The file is in memory: its reads cost the host nothing.
  bool InMemory = false;

  void SetTotal(UInt64 bytes) {
    if (Callback) CheckHResult(Callback->SetTotal(nullptr, &bytes));
  }
  void SetCompleted(UInt64 bytes) {
    if (Callback) CheckHResult(Callback->SetCompleted(nullptr, &bytes));
  }
  // Charges bytes read; false once the budget is spent.
  bool ChargeRead(UInt64 bytes) {
    if (InMemory) return true;
    if (bytes > ReadLeft) {
      ReadLeft = 0;
      return false;
    }
    ReadLeft -= bytes;
    return true;
  }
  std::string ReadSpent() const {
    return FormatText("the open has read the file's %llu bytes once over and stops reading lists",
                      Num(FileLength));
  }
};

GUID Tqor7zNuitkaArchive::GetFormatClassID() {
  // {6F1C2A4E-9B3D-4E57-8C21-5A7D0E93B4F6}
  return MakeGuid(0x6F1C2A4E, 0x9B3D, 0x4E57, 0x8C, 0x21, 0x5A, 0x7D, 0x0E, 0x93, 0xB4, 0xF6);
}

void Tqor7zNuitkaArchive::DoOpen(const UInt64*, IArchiveOpenCallback* callback) {
  TOpenWork work;
  work.FileLength = ReadSmallFileOnce();
  work.InMemory = work.FileLength <= kSmallFileBytes;
  work.Callback = callback;
  work.ReadLeft =
      work.FileLength + (work.FileLength / 2 < kReadSlack ? work.FileLength / 2 : kReadSlack);
  EnsureBuffer();
  const TqorNuitkaPlaces places = FindNuitkaPlaces(FStream.Get(), work.FileLength);
  std::string why;
  if (OpenNamedPlace(places, work, why)) return;
  if (OpenTableOfContents(places, work, why)) return;
  if (OpenBlobInImage(places, work, why)) return;
  RefuseOpen(places, why);
}

UInt64 Tqor7zNuitkaArchive::ReadSmallFileOnce() {
  UInt64 length = 0;
  CheckHResult(FStream->Seek(0, STREAM_SEEK_END_, &length));
  // Finding a payload looks at a file from several places, each with reads
  // of whole blocks; a small file is read once and looked at in memory.
  return length <= kSmallFileBytes ? ReadFileIntoMemory(length) : length;
}

UInt64 Tqor7zNuitkaArchive::ReadFileIntoMemory(UInt64 length) {
  std::string bytes(static_cast<size_t>(length), '\0');
  UInt32 got = 0;
  CheckHResult(FStream->Seek(0, STREAM_SEEK_SET_, nullptr));
  CheckHResult(ReadExact(FStream.Get(), bytes.data(), static_cast<UInt32>(length), &got));
  bytes.resize(got);
  FStream = new Tqor7zMemoryInStream(std::move(bytes));
  return got;
}

bool Tqor7zNuitkaArchive::OpenNamedPlace(const TqorNuitkaPlaces& places, TOpenWork& work,
                                         std::string& why) {
  // The first place whose list reads to its end; else the first whose list
  // reads as far as damage lets it (its files before the damage extract).
  TqorNuitkaReading damaged;
  for (const TqorNuitkaRegion& region : places.Regions) {
    TqorNuitkaReading r = ReadList(region, places, work);
    if (r.Read && r.Damage == TqorNuitkaDamage::None) {
      Take(std::move(r));
      return true;
    }
    why +=
        FormatText("; %s at %llu: %s", region.Where.c_str(), Num(region.Start), r.Reason.c_str());
    if (r.Read && !damaged.Read) {
      // Held while the other places are read: what it kept goes (its
      // extraction decodes again), so that two places cost no more than one.
      damaged = std::move(r);
      damaged.Kept.Clear();
    }
  }
  if (!damaged.Read) return false;
  Take(std::move(damaged));
  return true;
}

bool Tqor7zNuitkaArchive::OpenTableOfContents(const TqorNuitkaPlaces& places, TOpenWork& work,
                                              std::string& why) {
  // The newest writer's table of contents: at the start of a bare
  // payload, or before the trailer that ends the file or stands before the
  // certificate table.
  const UInt64 length = work.FileLength;
  uint8_t head[kNuitkaTocMagicSize] = {};
  const UInt32 n = length < sizeof(head) ? static_cast<UInt32>(length) : UInt32(sizeof(head));
  UInt32 got = 0;
  CheckHResult(FStream->Seek(0, STREAM_SEEK_SET_, nullptr));
  CheckHResult(ReadExact(FStream.Get(), head, n, &got));
  const bool magic = got == sizeof(head) && std::memcmp(head, kNuitkaTocMagic, sizeof(head)) == 0;
  auto attempt = [&](UInt64 start, UInt64 trailerAt, const char* where) {
    TqorNuitkaReading r = ReadToc(length, start, trailerAt, where, places, work);
    if (!r.Read) {
      why += FormatText("; table of contents? %s at %llu: %s", where, Num(start), r.Reason.c_str());
      return false;
    }
    Take(std::move(r));
    return true;
  };
  if (magic && attempt(0, UINT64_MAX, "the whole file")) return true;
  for (const UInt64 end : {places.CertificateStart, length}) {
    uint8_t trailer[kNuitkaTrailerSize];
    if (end < kNuitkaTrailerSize + kNuitkaTocHeaderSize) continue;
    CheckHResult(
        FStream->Seek(static_cast<Int64>(end - kNuitkaTrailerSize), STREAM_SEEK_SET_, nullptr));
    CheckHResult(ReadExact(FStream.Get(), trailer, sizeof(trailer), &got));
    const UInt64 at = end - kNuitkaTrailerSize, t = LoadLE64(trailer);
    if (got != sizeof(trailer) || t > at || (at == t && magic)) continue;
    if (attempt(at - t, at,
                end == length ? (at == t ? "the whole file" : "appended, before the file's end")
                              : "appended, before the certificate table"))
      return true;
  }
  return false;
}

bool Tqor7zNuitkaArchive::OpenBlobInImage(const TqorNuitkaPlaces& places, TOpenWork& work,
                                          std::string& why) {
  // Later builds link the payload into the image as a constant blob that
  // nothing points to: scan an executable for it.
  if (!places.Executable()) return false;
  UInt64 length = work.FileLength;
  // The scan's candidates each read from their hit on; in a file small
  // enough to hold, they read it from memory, and the host gives each byte
  // once.
  if (!work.InMemory && length <= kScanInMemory) {
    length = work.FileLength = ReadFileIntoMemory(length);
    work.InMemory = true;
  }
  // The blob is part of the image: bytes appended after it (an overlay,
  // a package, a signature) are not scanned. A file of one block is read
  // once either way, without the headers' reads.
  UInt64 scanned = length, imageEnd = 0;
  std::string imageReason;
  if (length > kNuitkaScanBlock &&
      FindExecutableImageEnd(FStream.Get(), length, imageEnd, imageReason) && imageEnd < length)
    scanned = imageEnd;
  work.Scanning = true;
  work.ScanDecodeLeft = scanned * kNuitkaDecodeFactor > kNuitkaDecodeFloor
                            ? scanned * kNuitkaDecodeFactor
                            : kNuitkaDecodeFloor;
  TqorNuitkaBlobScanner scanner(FStream.Get(), scanned);
  work.SetTotal(scanned);
  scanner.SetProgress([&work](UInt64 at) { work.SetCompleted(at); });
  UInt64 hit = 0;
  UInt32 parsed = 0;
  bool toc = false;
  std::string stop;
  while (parsed < kNuitkaMaxScanCandidates && scanner.Next(hit, toc)) {
    ++parsed;
    if (toc) {
      TqorNuitkaReading r = ReadToc(length, hit, UINT64_MAX, "a blob in the image", places, work);
      if (r.Read) {
        r.Region.Place = TqorNuitkaPlace::Blob;
        r.Region.Scanned = true;
        Take(std::move(r));
        return true;
      }
      continue;
    }
    TqorNuitkaRegion region;
    region.Start = hit;
    region.End = length;
    region.Scanned = true;
    region.Place = TqorNuitkaPlace::Blob;
    region.Where = "a blob in the image";
    TqorNuitkaReading r = ReadList(region, places, work);
    if (r.Read) {
      Take(std::move(r));
      return true;
    }
    if (parsed <= 3)
      why += FormatText("; %s? at %llu: %s", region.Where.c_str(), Num(hit), r.Reason.c_str());
    // Once the candidates have used what the file allows, no more are read.
    if (work.ReadLeft == 0) {
      stop = work.ReadSpent();
      break;
    }
    if (work.ScanDecodeLeft == 0) {
      stop = FormatText(
          "the scan's candidates decoded %llu bytes in all, the most one may",
          Num(scanned * kNuitkaDecodeFactor > kNuitkaDecodeFloor ? scanned * kNuitkaDecodeFactor
                                                                 : kNuitkaDecodeFloor));
      break;
    }
  }
  if (!stop.empty())
    why += "; " + stop;
  else if (parsed == kNuitkaMaxScanCandidates && scanner.Next(hit, toc))
    why += FormatText("; the scan stopped after %u \"KA\" hits that might start a list", parsed);
  else
    why += FormatText("; %llu \"KA\" hits in the image, %llu of them no list's start",
                      Num(scanner.Hits()), Num(scanner.Rejected()));
  return false;
}

void Tqor7zNuitkaArchive::RefuseOpen(const TqorNuitkaPlaces& places, const std::string& why) {
  FOpened = TqorNuitkaReading();
  if (places.Regions.empty()) {
    std::string reasons;
    for (const std::string& r : places.Reasons) reasons += "; " + r;
    Refuse("no Nuitka payload: the file does not begin with \"KA\" and X or Y%s%s", reasons.c_str(),
           why.c_str());
  }
  // A trailer that points at a "KA" header is Nuitka's beyond doubt: when
  // nothing opens, the payload's error is shown.
  for (const TqorNuitkaRegion& region : places.Regions)
    if (region.Trailer && !region.Scanned) RefuseOwnData("no Nuitka payload reads%s", why.c_str());
  Refuse("no Nuitka payload reads%s", why.c_str());
}

namespace {

// Whether the entries give a column something to show: the mode and link
// columns only where an entry has flags or is a link.
bool NuitkaColumnCarries(PROPID propID, const TqorNuitkaEntries& entries) {
  if (propID != kpidPosixAttrib && propID != kpidSymLink) return true;
  for (UInt32 i = 0; i < entries.Count(); ++i) {
    const TqorNuitkaEntry& e = entries[i];
    const bool link = e.Flags & kNuitkaFlagSymLink;
    if (link || (propID == kpidPosixAttrib && e.HasFlags)) return true;
  }
  return false;
}

}  // namespace

void Tqor7zNuitkaArchive::Take(TqorNuitkaReading&& reading) {
  FOpened = std::move(reading);
  FColumns.Links = NuitkaColumnCarries(kpidSymLink, FOpened.Entries);
  FColumns.Modes = NuitkaColumnCarries(kpidPosixAttrib, FOpened.Entries);
  FErrorFlags = 0;
  FError.clear();
  switch (FOpened.Damage) {
    case TqorNuitkaDamage::None: break;
    case TqorNuitkaDamage::UnexpectedEnd: FErrorFlags = kArcErrorUnexpectedEnd; break;
    case TqorNuitkaDamage::Data: FErrorFlags = kArcErrorData; break;
  }
  if (FOpened.Damage != TqorNuitkaDamage::None) FError = Widen(FOpened.Reason);
  if (!FOpened.Unaccounted.empty()) {
    UInt64 bytes = 0;
    for (const TqorNuitkaUnaccounted& u : FOpened.Unaccounted) bytes += u.Length;
    const size_t runs = FOpened.Unaccounted.size();
    AddWarning("%u run%s of bytes (%llu bytes) that no file accounts for: listed under "
               "[unaccounted]/",
               static_cast<unsigned>(runs), runs == 1 ? "" : "s", Num(bytes));
  }
}

namespace {

// The layouts a list is read with: the names' encodings the file allows,
// the more likely first.
std::vector<const TqorNuitkaLayoutRow*> LayoutRows(const TqorNuitkaPlaces& places,
                                                   TqorNuitkaMode mode) {
  // Names: UTF-16LE in Windows builds, UTF-8 in the others (and in MSYS2's,
  // which are Windows executables too).
  std::vector<const TqorNuitkaLayoutRow*> rows;
  for (int pass = 0; pass < 2; ++pass) {
    const bool wide = (pass == 0) == places.WideFirst();
    if (wide && !places.WideToo()) continue;
    for (const TqorNuitkaLayoutRow* row : NuitkaLayouts(wide, mode == TqorNuitkaMode::PerFile))
      rows.push_back(row);
  }
  return rows;
}

// Why no layout reads the list: where the first layout of each encoding
// stopped.
std::string NoLayoutReason(const std::vector<TqorNuitkaListWalker>& walkers) {
  std::string reason = "no record layout reads the list";
  const char* sep = " (";
  for (int wide = 1; wide >= 0; --wide)
    for (const TqorNuitkaListWalker& w : walkers)
      if (w.Layout().Wide == bool(wide)) {
        reason += sep + std::string(wide ? "UTF-16 " : "UTF-8 ") + NuitkaLayoutText(w.Layout()) +
                  ": " + w.Reason();
        sep = "; ";
        break;
      }
  return reason + ")";
}

// Checks the deferred CRCs of the walkers that read the most of the list
// (only those can be chosen) against the output kept.
void CheckLeadersCrcs(std::vector<TqorNuitkaListWalker>& walkers, const TqorNuitkaKept& kept) {
  auto rank = [](const TqorNuitkaListWalker& w) -> UInt64 {
    if (w.State() == TqorNuitkaListWalker::kFailed || w.State() == TqorNuitkaListWalker::kWalking)
      return 0;
    const bool done = w.State() == TqorNuitkaListWalker::kDone;
    return (UInt64(done) << 40) + UInt64(w.Listed()) * 2 + (done ? 1 : 0);
  };
  UInt64 most = 0;
  for (const TqorNuitkaListWalker& w : walkers) most = rank(w) > most ? rank(w) : most;
  for (TqorNuitkaListWalker& w : walkers)
    if (most > 0 && rank(w) == most) w.CheckCrcs(kept.Data(), kept.Size());
}

}  // namespace

TqorNuitkaReading Tqor7zNuitkaArchive::ReadList(const TqorNuitkaRegion& region,
                                                const TqorNuitkaPlaces& places, TOpenWork& work) {
  TqorNuitkaReading r;
  r.Region = region;
  TqorZstdFrameHeader frame;
  if (!ReadListHead(r, frame)) return r;
  const bool stream = r.Mode == TqorNuitkaMode::Stream;
  const std::vector<const TqorNuitkaLayoutRow*> rows = LayoutRows(places, r.Mode);
  TqorNuitkaListBudget budget;
  budget.Limit = kNuitkaListMemoryFloor + work.FileLength / 2;
  budget.MaxEntries = region.End - region.Start;
  std::vector<TqorNuitkaListWalker> walkers;
  walkers.reserve(rows.size());
  const UInt64 listStart = region.Start + kNuitkaHeaderSize;
  // Where the list's bytes end in the file: the end of a stored list, or
  // of the one frame.
  UInt64 listEnd = 0;
  std::string damage;
  if (!stream) {
    for (const TqorNuitkaLayoutRow* row : rows)
      walkers.emplace_back(row->Layout, listStart, region.End,
                           region.Scanned ? kNuitkaStopAtListEnd : kNuitkaTrailerSize - 1, &budget);
    ReadStoredList(r, walkers, listStart, work);
    if (!r.Reason.empty()) return r;
  } else {
    if (frame.WindowSize > kZstdMaxWindow) {
      r.Reason = FormatText("the zstd frame at %llu asks for a window of %llu bytes, more than the "
                            "%llu allowed",
                            Num(listStart), Num(frame.WindowSize), Num(kZstdMaxWindow));
      return r;
    }
    // The CRCs are checked once the walk is over, from the output the open
    // keeps (a layout that reads a file of the whole stream does not take
    // a CRC of all of it while it walks); without it, while walking.
    const bool keeps = KeepCap(work) > 0;
    for (const TqorNuitkaLayoutRow* row : rows)
      walkers.emplace_back(row->Layout, 0, UINT64_MAX, 0, &budget, keeps);
    r.FrameStart = listStart;
    r.FrameEnd = region.End;
    const bool ended = DecodeAtOpen(r, &walkers, listEnd, damage, work);
    if (!r.Reason.empty()) return r;
    if (region.Scanned && !ended) {
      r.Reason = damage.empty() ? "the zstd frame does not end" : damage;
      return r;
    }
    if (!ended && damage.empty()) damage = "the zstd frame does not end after the list";
    CheckLeadersCrcs(walkers, r.Kept);
  }
  TakeChosenWalker(r, walkers, listEnd, damage);
  return r;
}

bool Tqor7zNuitkaArchive::ReadListHead(TqorNuitkaReading& r, TqorZstdFrameHeader& frame) {
  const TqorNuitkaRegion& region = r.Region;
  uint8_t head[kNuitkaHeaderSize + kZstdMaxHeader];
  const UInt64 regionSize = region.End - region.Start;
  const UInt32 want =
      regionSize < sizeof(head) ? static_cast<UInt32>(regionSize) : UInt32(sizeof(head));
  CheckHResult(FStream->Seek(static_cast<Int64>(region.Start), STREAM_SEEK_SET_, nullptr));
  UInt32 got = 0;
  CheckHResult(ReadExact(FStream.Get(), head, want, &got));
  if (!IsNuitkaHeader(head, got)) {
    r.Reason = "no \"KA\" header";
    return false;
  }
  if (got >= kNuitkaTocMagicSize && std::memcmp(head, kNuitkaTocMagic, kNuitkaTocMagicSize) == 0) {
    r.Reason = "\"KAYKAY!\" begins a table of contents, not a list";
    return false;
  }
  // "KAY" and a frame: stream mode; "KAY" and a name: a frame per file.
  const bool zstd = head[2] == kNuitkaZstd;
  const bool stream = zstd && StartsZstdFrame(head + kNuitkaHeaderSize, got - kNuitkaHeaderSize);
  r.Mode = !zstd    ? TqorNuitkaMode::Stored
           : stream ? TqorNuitkaMode::Stream
                    : TqorNuitkaMode::PerFile;
  frame = TqorZstdFrameHeader();
  if (stream && ReadZstdFrameHeader(head + kNuitkaHeaderSize, got - kNuitkaHeaderSize, frame) !=
                    TqorZstdHeaderResult::Ok)
    frame = TqorZstdFrameHeader();
  return true;
}

void Tqor7zNuitkaArchive::TakeChosenWalker(TqorNuitkaReading& r,
                                           std::vector<TqorNuitkaListWalker>& walkers,
                                           UInt64 listEnd, const std::string& damage) {
  const bool stream = r.Mode == TqorNuitkaMode::Stream;
  const TqorNuitkaChoice choice = ChooseNuitkaWalker(walkers);
  if (choice.Best < 0) {
    r.Reason = NoLayoutReason(walkers);
    return;
  }
  TqorNuitkaListWalker& w = walkers[size_t(choice.Best)];
  if (r.Region.Scanned) {
    // A blob is only taken whole: its list read to its end, then the
    // padding and the trailer that confirm it.
    if (w.State() != TqorNuitkaListWalker::kDone) {
      r.Reason = w.Reason();
      return;
    }
    if (!stream) listEnd = w.ListEnd();
    if (!FindBlobTrailer(r.Region, listEnd, r.Reason)) return;
    if (stream) r.FrameEnd = listEnd;
  } else if (stream && damage.empty()) {
    AccountAfterFrame(r, listEnd);
  }
  r.Read = true;
  r.Layout = w.Layout();
  r.Entries = std::move(w.Entries());
  r.Names = std::move(w.Names());
  r.Names.shrink_to_fit();
  if (choice.AllCrcsFailed) {
    r.Damage = TqorNuitkaDamage::Data;
    r.Reason = FormatText("every stored CRC fails (%u files): the list is read with its CRCs, "
                          "and the files are damaged",
                          w.CrcFailed());
  } else if (w.State() == TqorNuitkaListWalker::kDamaged) {
    if (r.Damage == TqorNuitkaDamage::None) r.Damage = TqorNuitkaDamage::UnexpectedEnd;
    r.Reason = w.Reason();
  } else if (!damage.empty()) {
    // The list is whole, the frame after it is not.
    if (r.Damage == TqorNuitkaDamage::None) r.Damage = TqorNuitkaDamage::Data;
    r.Reason = damage;
  }
}

void Tqor7zNuitkaArchive::ReadStoredList(TqorNuitkaReading& r,
                                         std::vector<TqorNuitkaListWalker>& walkers,
                                         UInt64 listStart, TOpenWork& work) {
  auto taking = [&] {
    for (const TqorNuitkaListWalker& w : walkers)
      if (w.Taking()) return true;
    return false;
  };
  CheckHResult(FStream->Seek(static_cast<Int64>(listStart), STREAM_SEEK_SET_, nullptr));
  const UInt64 total = r.Region.End - listStart;
  UInt64 left = total;
  work.SetTotal(total);
  while (left > 0 && taking()) {
    const UInt32 n = left < kBufferSize ? static_cast<UInt32>(left) : kBufferSize;
    if (!work.ChargeRead(n)) {
      r.Reason = work.ReadSpent();
      return;
    }
    UInt32 read = 0;
    CheckHResult(ReadExact(FStream.Get(), FBuffer, n, &read));
    for (TqorNuitkaListWalker& w : walkers)
      if (w.Taking()) w.Push(FBuffer, read);
    left -= read;
    work.SetCompleted(total - left);
    if (read < n) break;
  }
  for (TqorNuitkaListWalker& w : walkers) w.End(std::string());
}

bool Tqor7zNuitkaArchive::DecodeAtOpen(TqorNuitkaReading& r,
                                       std::vector<TqorNuitkaListWalker>* walkers, UInt64& frameEnd,
                                       std::string& damage, TOpenWork& work) {
  const UInt64 packed = r.FrameEnd - r.FrameStart;
  UInt64 bound = packed > kNuitkaDecodeFloor / kNuitkaDecodeFactor ? packed * kNuitkaDecodeFactor
                                                                   : kNuitkaDecodeFloor;
  const bool scanBound = work.Scanning && work.ScanDecodeLeft < bound;
  if (scanBound) bound = work.ScanDecodeLeft;
  r.FrameBound = bound;
  // Kept: what fits the memory the file allows, up to the cap; room for
  // what a real payload expands to is taken at once (its pages are used
  // only as the output fills them).
  const UInt64 keepCap = KeepCap(work);
  bool keeping = keepCap > 0;
  r.Kept.Clear();
  if (keeping) {
    UInt64 expected = packed < keepCap / 4 ? packed * 4 : keepCap;
    if (expected < TqorZstdFrameReader::kOutputSize)
      expected =
          keepCap < TqorZstdFrameReader::kOutputSize ? keepCap : TqorZstdFrameReader::kOutputSize;
    r.Kept.Reserve(static_cast<size_t>(expected));
  }
  TqorZstdFrameReader reader;
  reader.Start(FStream.Get(), r.FrameStart, packed, bound);
  work.SetTotal(packed);
  UInt64 charged = 0;
  TqorZstdFrameReader::TStatus status = TqorZstdFrameReader::kOutput;
  for (;;) {
    if (keeping && r.Kept.Room() == 0) {
      if (r.Kept.Size() < keepCap) {
        const UInt64 twice = UInt64(r.Kept.Size()) * 2;
        r.Kept.Reserve(static_cast<size_t>(twice < keepCap ? twice : keepCap));
      } else {
        // Too much to keep: the walkers take the CRCs of what was kept,
        // then go on without it.
        keeping = false;
        if (walkers)
          for (TqorNuitkaListWalker& w : *walkers) w.StopDeferring(r.Kept.Data(), r.Kept.Size());
        r.Kept.Clear();
      }
    }
    // Kept: decoded into its room; else through the reader's buffer.
    status = keeping ? reader.NextInto(r.Kept.Tail(), r.Kept.Room()) : reader.Next();
    const uint8_t* data = reader.Output();
    const size_t n = reader.OutputSize();
    if (keeping) r.Kept.Took(n);
    bool taking = walkers == nullptr;
    if (walkers)
      for (TqorNuitkaListWalker& w : *walkers)
        if (w.Taking()) {
          w.Push(data, n);
          taking = taking || w.Taking();
        }
    if (!work.ChargeRead(reader.BytesRead() - charged)) {
      r.Reason = work.ReadSpent();
      return false;
    }
    charged = reader.BytesRead();
    work.SetCompleted(reader.Consumed());
    if (status != TqorZstdFrameReader::kOutput || !taking) break;
  }
  r.FrameOutput = reader.Produced();
  if (work.Scanning)
    work.ScanDecodeLeft -=
        reader.Produced() < work.ScanDecodeLeft ? reader.Produced() : work.ScanDecodeLeft;
  // The room taken beyond the output was never written: its pages cost
  // nothing, and a copy to shrink it would.
  switch (status) {
    case TqorZstdFrameReader::kEnded: frameEnd = r.FrameStart + reader.Consumed(); break;
    case TqorZstdFrameReader::kOutput: break;  // no layout took more
    case TqorZstdFrameReader::kTruncated:
      r.Damage = TqorNuitkaDamage::UnexpectedEnd;
      damage = reader.Reason();
      break;
    case TqorZstdFrameReader::kDamaged:
      r.Damage = TqorNuitkaDamage::Data;
      damage = reader.Reason();
      break;
    case TqorZstdFrameReader::kTooLong:
      r.Damage = TqorNuitkaDamage::Data;
      damage = scanBound ? FormatText("the zstd frame decodes to more than the %llu bytes the "
                                      "scan's candidates may decode in all",
                                      Num(bound))
                         : FormatText("the zstd frame decodes to more than %llu bytes, more than "
                                      "both %llu times its %llu bytes and 1 GiB: damaged",
                                      Num(bound), Num(kNuitkaDecodeFactor), Num(packed));
      break;
  }
  if (walkers)
    for (TqorNuitkaListWalker& w : *walkers) w.End(damage);
  return status == TqorZstdFrameReader::kEnded;
}

UInt64 Tqor7zNuitkaArchive::KeepCap(const TOpenWork& work) {
  const UInt64 byFile = work.FileLength / 2 * kNuitkaKeepPerFileByte;
  return byFile < kNuitkaKeepCap ? byFile : kNuitkaKeepCap;
}

void TqorNuitkaKept::Reserve(size_t n) {
  if (n <= FCapacity) return;
  uint8_t* data =
      static_cast<uint8_t*>(VirtualAlloc(nullptr, n, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (!data) throw std::bad_alloc();
  if (FSize) std::memcpy(data, FData, FSize);
  const size_t size = FSize;
  Clear();
  FData = data;
  FSize = size;
  FCapacity = n;
}

void TqorNuitkaKept::Clear() {
  if (FData) VirtualFree(FData, 0, MEM_RELEASE);
  FData = nullptr;
  FSize = FCapacity = 0;
}

TqorNuitkaKept& TqorNuitkaKept::operator=(TqorNuitkaKept&& other) noexcept {
  if (this != &other) {
    Clear();
    FData = other.FData;
    FSize = other.FSize;
    FCapacity = other.FCapacity;
    other.FData = nullptr;
    other.FSize = other.FCapacity = 0;
  }
  return *this;
}

void Tqor7zNuitkaArchive::AccountAfterFrame(TqorNuitkaReading& r, UInt64 frameEnd) {
  // Between the frame's end and the trailer: nothing, or the zero padding
  // of a Windows build (up to 7 bytes); anything else is no file's.
  const UInt64 end = r.Region.End;
  if (frameEnd >= end) return;
  const UInt64 gap = end - frameEnd;
  if (gap < kNuitkaTrailerSize) {
    uint8_t pad[kNuitkaTrailerSize] = {};
    UInt32 got = 0;
    CheckHResult(FStream->Seek(static_cast<Int64>(frameEnd), STREAM_SEEK_SET_, nullptr));
    CheckHResult(ReadExact(FStream.Get(), pad, static_cast<UInt32>(gap), &got));
    bool zeros = got == gap;
    for (UInt32 i = 0; i < got; ++i) zeros = zeros && pad[i] == 0;
    if (zeros) return;
  }
  TqorNuitkaUnaccounted u;
  u.Offset = frameEnd;
  u.Length = gap;
  r.Unaccounted.push_back(u);
}

TqorNuitkaReading Tqor7zNuitkaArchive::ReadToc(UInt64 length, UInt64 start, UInt64 trailerAt,
                                               const char* where, const TqorNuitkaPlaces& places,
                                               TOpenWork& work) {
  TqorNuitkaReading r;
  TqorNuitkaToc toc;
  const bool posix = places.Kind == TqorExecutableKind::ELF ||
                     places.Kind == TqorExecutableKind::MachO ||
                     places.Kind == TqorExecutableKind::FatMachO;
  if (!ReadNuitkaToc(FStream.Get(), length, start, trailerAt, !posix, posix, work.ReadLeft, toc,
                     r.Reason))
    return r;
  if (toc.Zstd) {
    uint8_t head[kZstdMaxHeader] = {};
    const UInt64 room = toc.BodySize < sizeof(head) ? toc.BodySize : sizeof(head);
    UInt32 got = 0;
    CheckHResult(FStream->Seek(static_cast<Int64>(toc.BodyStart), STREAM_SEEK_SET_, nullptr));
    CheckHResult(ReadExact(FStream.Get(), head, static_cast<UInt32>(room), &got));
    TqorZstdFrameHeader frame;
    if (ReadZstdFrameHeader(head, got, frame) != TqorZstdHeaderResult::Ok) {
      r.Reason = "the body's zstd frame header does not read";
      return r;
    }
    if (frame.WindowSize > kZstdMaxWindow) {
      r.Reason = FormatText("the body's zstd frame asks for a window of %llu bytes, more than the "
                            "%llu allowed",
                            Num(frame.WindowSize), Num(kZstdMaxWindow));
      return r;
    }
  }
  r.Toc = true;
  r.TocMagic = toc.Magic;
  r.Layout = TqorNuitkaLayout{toc.Wide, false, false, toc.Crc, false};
  r.Mode = toc.Zstd ? TqorNuitkaMode::Stream : TqorNuitkaMode::Stored;
  r.Region.Start = start;
  r.Region.End = toc.TrailerAt;
  r.Region.Trailer = true;
  r.Region.Place = TqorNuitkaPlace::WholeFile;
  r.Region.Where = where;
  r.FrameStart = toc.BodyStart;
  r.FrameEnd = toc.BodyStart + toc.BodySize;
  r.Entries = std::move(toc.Entries);
  r.Names = std::move(toc.Names);
  if (toc.Zstd) {
    // The body is decoded once here: its output must hold the files'
    // bytes; more output, or frame bytes after the frame's end, are no
    // file's.
    UInt64 frameEnd = 0;
    std::string damage;
    const bool ended = DecodeAtOpen(r, nullptr, frameEnd, damage, work);
    if (!r.Reason.empty()) {
      r.Read = false;
      return r;
    }
    const UInt64 produced = r.FrameOutput;
    if (!damage.empty()) {
      r.Reason = damage;
    } else if (produced < toc.Total) {
      r.Damage = TqorNuitkaDamage::UnexpectedEnd;
      r.Reason = FormatText("the body's zstd frame gives %llu bytes for files of %llu bytes",
                            Num(produced), Num(toc.Total));
    }
    if (produced > toc.Total) {
      TqorNuitkaUnaccounted u;
      u.Offset = toc.Total;
      u.Length = produced - toc.Total;
      u.InFrame = true;
      r.Unaccounted.push_back(u);
    }
    if (ended && frameEnd < r.FrameEnd) {
      TqorNuitkaUnaccounted u;
      u.Offset = frameEnd;
      u.Length = r.FrameEnd - frameEnd;
      r.Unaccounted.push_back(u);
    }
  }
  r.Read = true;
  return r;
}

bool Tqor7zNuitkaArchive::FindBlobTrailer(TqorNuitkaRegion& region, UInt64 listEnd,
                                          std::string& reason) {
  // Up to 7 zero bytes, then the u64 that holds the distance from the "K".
  uint8_t tail[kNuitkaTrailerSize * 2 - 1] = {};
  const UInt64 length = region.End;
  const UInt64 room = listEnd <= length ? length - listEnd : 0;
  const UInt32 want = room < sizeof(tail) ? static_cast<UInt32>(room) : UInt32(sizeof(tail));
  UInt32 got = 0;
  if (want > 0) {
    CheckHResult(FStream->Seek(static_cast<Int64>(listEnd), STREAM_SEEK_SET_, nullptr));
    CheckHResult(ReadExact(FStream.Get(), tail, want, &got));
  }
  for (UInt32 pad = 0; pad < kNuitkaTrailerSize && pad + kNuitkaTrailerSize <= got; ++pad) {
    if (pad > 0 && tail[pad - 1] != 0) break;
    if (LoadLE64(tail + pad) == listEnd + pad - region.Start) {
      region.End = listEnd + pad;
      region.Trailer = true;
      return true;
    }
  }
  reason = FormatText("the list ends at %llu without padding and a trailer of its length after it",
                      Num(listEnd));
  return false;
}

namespace {

// UTF-16LE bytes as the host's wide text (UTF-32 where wchar_t is 4 bytes);
// an unpaired surrogate becomes U+FFFD.
std::wstring FromUtf16(const char* bytes, size_t length) {
  std::wstring text;
  text.reserve(length / 2);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i + 1 < length; i += 2) {
    unsigned u = p[i] | unsigned(p[i + 1]) << 8;
    if (sizeof(wchar_t) == 2) {
      text += static_cast<wchar_t>(u);
      continue;
    }
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < length) {
      const unsigned low = p[i + 2] | unsigned(p[i + 3]) << 8;
      if (low >= 0xDC00 && low < 0xE000) {
        text += static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
    text += static_cast<wchar_t>(u);
  }
  return text;
}

// Both "\\" (Windows builds) and "/" (the others) separate folders in the
// names Nuitka writes, in a file's name as in a link's target: the host's
// separator for either.
void ToSeparators(std::wstring& path) {
  for (auto& c : path)
    if (c == L'\\' || c == L'/') c = kItemPathSeparator;
}

}  // namespace

const TqorNuitkaUnaccounted* Tqor7zNuitkaArchive::Unaccounted(UInt32 index) const {
  const UInt32 files = FOpened.Entries.Count();
  if (index < files || index - files >= FOpened.Unaccounted.size()) return nullptr;
  return &FOpened.Unaccounted[index - files];
}

std::wstring Tqor7zNuitkaArchive::ItemPath(UInt32 index) const {
  if (const TqorNuitkaUnaccounted* u = Unaccounted(index)) {
    const std::string name =
        FormatText("%s%llu-length-%llu", u->InFrame ? "frame-output-offset-" : "offset-",
                   Num(u->Offset), Num(u->Length));
    return std::wstring(kNuitkaUnaccountedFolder) + kItemPathSeparator + Widen(name);
  }
  const TqorNuitkaEntry& e = FOpened.Entries[index];
  const char* name = FOpened.Names.data() + e.NameStart;
  std::wstring path =
      FOpened.Layout.Wide ? FromUtf16(name, e.NameBytes) : ::DecodeText(CP_UTF8, name, e.NameBytes);
  ToSeparators(path);
  ShortenItemPath(path, index);
  return path;
}

std::wstring Tqor7zNuitkaArchive::LinkTarget(UInt32 index) const {
  const TqorNuitkaEntry* e = Entry(index);
  if (!e) return std::wstring();
  const char* target = FOpened.Names.data() + e->NameStart + e->NameBytes;
  std::wstring text = FOpened.Layout.Wide ? FromUtf16(target, e->TargetBytes)
                                          : ::DecodeText(CP_UTF8, target, e->TargetBytes);
  ToSeparators(text);
  return text;
}

std::string Tqor7zNuitkaArchive::LinkTargetBytes(UInt32 index) const {
  // A link's data are its target as the host makes links of them: UTF-8,
  // with the host's separators.
  return WideToUtf8(LinkTarget(index));
}

void Tqor7zNuitkaArchive::DoClose() {
  FOpened = TqorNuitkaReading();
  FColumns = TColumns();
  Tqor7zArchive::DoClose();
}

void Tqor7zNuitkaArchive::DoGetNumberOfItems(UInt32* count) {
  *count = FOpened.Entries.Count() + static_cast<UInt32>(FOpened.Unaccounted.size());
}

std::string Tqor7zNuitkaArchive::VersionsText() const {
  if (FOpened.Toc) return "the newest sources (after 4.2); no release known to write it";
  const TqorNuitkaRegion& region = FOpened.Region;
  TqorNuitkaReleases place = {0, "0.6.10", kNuitkaReleasesOn, nullptr};
  for (const TPlaceRow& row : kPlaces)
    if (row.Place == region.Place) place = row.Releases;
  if (region.Place == TqorNuitkaPlace::Appended)
    place = region.Absolute ? kAbsoluteTrailer
            : FOpened.Layout.Wide
                ? TqorNuitkaReleases{700, "0.7", kAppendedToPe.Hi, kAppendedToPe.HiText}
                : place;
  const TqorNuitkaLayoutRow* row = NuitkaLayoutRow(FOpened.Layout);
  if (!row) return std::string();
  std::string text, layoutText;
  for (UInt32 i = 0; i < row->Ranges; ++i) {
    layoutText += (i ? ", " : "") + NuitkaReleasesText(row->Releases[i]);
    TqorNuitkaReleases both;
    if (IntersectNuitkaReleases(row->Releases[i], place, both))
      text += (text.empty() ? "" : ", ") + NuitkaReleasesText(both);
  }
  if (text.empty())
    text = "none known (the records: " + layoutText + "; " + region.Where + ": " +
           NuitkaReleasesText(place) + ")";
  if (region.Place == TqorNuitkaPlace::Blob || region.Place == TqorNuitkaPlace::SectionPayloadBin)
    text += " (and the development sources from 2026-03 on)";
  return text;
}

void Tqor7zNuitkaArchive::DoGetArchiveProperty(PROPID propID, PROPVARIANT* value) {
  const TqorNuitkaMode mode = FOpened.Mode;
  switch (propID) {
    case kpidMethod: SetPropText(value, mode == TqorNuitkaMode::Stored ? L"Copy" : L"ZSTD"); break;
    case kpidSolid: SetPropBool(value, mode == TqorNuitkaMode::Stream); break;
    case kpidNuitkaPlatform:
      SetPropText(value, FOpened.Layout.Wide ? L"Windows" : L"POSIX (Linux, macOS)");
      break;
    case kpidNuitkaLayout: {
      if (FOpened.Toc) {
        std::string text = std::string("table of contents") +
                           (FOpened.TocMagic ? " (KAYKAY!, a debug build)" : "") +
                           (mode == TqorNuitkaMode::Stream ? ", one zstd frame" : ", raw") +
                           ", entries: flags" + (FOpened.Layout.Crc ? " CRC" : "") + " size name";
        SetPropText(value, Widen(text));
        break;
      }
      std::string text = std::string(FOpened.Region.Scanned ? "blob " : "") + "KA" +
                         (mode == TqorNuitkaMode::Stored ? "X" : "Y") +
                         (mode == TqorNuitkaMode::Stream    ? " stream"
                          : mode == TqorNuitkaMode::PerFile ? " archive"
                                                            : "") +
                         ", records " + NuitkaLayoutText(FOpened.Layout);
      SetPropText(value, Widen(text));
      break;
    }
    case kpidNuitkaVersions: SetPropText(value, Widen(VersionsText())); break;
    case kpidNuitkaLocation: SetPropText(value, Widen(FOpened.Region.Where)); break;
    case kpidNuitkaOffset: SetPropUInt64(value, FOpened.Region.Start); break;
    case kpidNuitkaSize:
      SetPropUInt64(value, FOpened.Region.End - FOpened.Region.Start +
                               (FOpened.Region.Trailer ? kNuitkaTrailerSize : 0));
      break;
    default: break;
  }
}

bool Tqor7zNuitkaArchive::ColumnCarries(PROPID propID) const {
  if (propID == kpidSymLink) return FColumns.Links;
  if (propID == kpidPosixAttrib) return FColumns.Modes;
  return true;
}

void Tqor7zNuitkaArchive::DoGetNumberOfProperties(UInt32* count) {
  *count = 0;
  for (const Tqor7zPropInfo& row : kItemProps)
    if (ColumnCarries(row.PropID)) ++*count;
}

void Tqor7zNuitkaArchive::DoGetPropertyInfo(UInt32 index, BSTR* name, PROPID* propID,
                                            VARTYPE* varType) {
  for (const Tqor7zPropInfo& row : kItemProps) {
    if (!ColumnCarries(row.PropID)) continue;
    if (index-- == 0) return AnswerPropInfo(&row, 1, 0, name, propID, varType);
  }
}

void Tqor7zNuitkaArchive::DoGetProperty(UInt32 index, PROPID propID, PROPVARIANT* value) {
  if (const TqorNuitkaUnaccounted* u = Unaccounted(index)) {
    switch (propID) {
      case kpidPath: SetPropText(value, ItemPath(index)); break;
      case kpidIsDir: SetPropBool(value, false); break;
      case kpidSize: SetPropUInt64(value, u->Length); break;
      case kpidPackSize:
        if (!u->InFrame) SetPropUInt64(value, u->Length);
        break;
      case kpidMethod: SetPropText(value, u->InFrame ? L"ZSTD" : L"Copy"); break;
      case kpidComment:
        SetPropText(value, u->InFrame ? L"bytes of the frame's output that no file accounts for"
                                      : L"bytes of the payload that no file accounts for");
        break;
      default: break;
    }
    return;
  }
  const TqorNuitkaEntry* entry = Entry(index);
  if (!entry) return;
  const TqorNuitkaEntry& e = *entry;
  const bool link = e.Flags & kNuitkaFlagSymLink;
  const TqorNuitkaMode mode = FOpened.Mode;
  switch (propID) {
    case kpidPath: SetPropText(value, ItemPath(index)); break;
    case kpidIsDir: SetPropBool(value, false); break;
    case kpidSize: SetPropUInt64(value, link ? LinkTargetBytes(index).size() : e.Size); break;
    case kpidPackSize:
      if (mode != TqorNuitkaMode::Stream) SetPropUInt64(value, link ? 0 : e.PackSize());
      break;
    case kpidCRC:
      if (e.HasCrc) SetPropUInt32(value, e.Crc);
      break;
    case kpidMethod:
      if (!link) SetPropText(value, mode == TqorNuitkaMode::Stored ? L"Copy" : L"ZSTD");
      break;
    case kpidPosixAttrib:
      if (link)
        SetPropUInt32(value, kSymLinkMode);
      else if (e.HasFlags)
        SetPropUInt32(value,
                      e.Flags & kNuitkaFlagExecutable ? kNuitkaExecutableMode : kNuitkaFileMode);
      break;
    case kpidSymLink:
      if (link) SetPropText(value, LinkTarget(index));
      break;
    case kpidComment:
      if (index == 0) SetPropText(value, L"the program that runs");
      break;
    default: break;
  }
}
