#include "formats/nuitka/qorNuitka.h"

#include <cstdio>
#include <cstring>

#include "formats/executable/qorExecutableLayout.h"
#include "formats/nuitka/qorNuitkaScan.h"
#include "formats/nuitka/qorNuitkaToc.h"
#include "inflate/qorZstd.h"
#include "streams/qor7zMemoryStreams.h"
#include "streams/qor7zStreamUtils.h"
#include "streams/qorSwap.h"

namespace {

// The host's archive error flags.
constexpr uint16_t kArcErrorUnexpectedEnd = 1 << 5;
constexpr uint16_t kArcErrorData = 1 << 9;
// The output buffer of a stream-mode walk at open.
constexpr size_t kWalkOutputSize = 1 << 17;
// The most bytes a zstd frame header takes.
constexpr UInt32 kZstdMaxHeader = 18;

std::string At(UInt64 offset) {
  char text[48];
  std::snprintf(text, sizeof(text), " at %llu", static_cast<unsigned long long>(offset));
  return text;
}

std::string Format(const char* format, unsigned long long a, unsigned long long b = 0) {
  char text[160];
  std::snprintf(text, sizeof(text), format, a, b);
  return text;
}

// Whether a walker still takes bytes: one that reads its list, or (tail)
// one that checks what follows the list's end.
bool Walking(const std::vector<TqorNuitkaListWalker>& walkers, bool tail = true) {
  for (const TqorNuitkaListWalker& w : walkers)
    if (w.State() == TqorNuitkaListWalker::kWalking ||
        (tail && w.State() == TqorNuitkaListWalker::kDone))
      return true;
  return false;
}

// Files up to this size are read whole once when opened.
constexpr UInt64 kSmallFileBytes = 64 * 1024;

}  // namespace

GUID Tqor7zNuitkaArchive::GetFormatClassID() {
  // {6F1C2A4E-9B3D-4E57-8C21-5A7D0E93B4F6}
  return MakeGuid(0x6F1C2A4E, 0x9B3D, 0x4E57, 0x8C, 0x21, 0x5A, 0x7D, 0x0E, 0x93, 0xB4, 0xF6);
}

void Tqor7zNuitkaArchive::DoOpen(const UInt64*, IArchiveOpenCallback*) {
  UInt64 length = 0;
  CheckHResult(FStream->Seek(0, STREAM_SEEK_END_, &length));
  // Finding a payload looks at a file from several places, each with reads
  // of whole blocks; a small file is read once and looked at in memory.
  if (length <= kSmallFileBytes) {
    std::string bytes(static_cast<size_t>(length), '\0');
    UInt32 got = 0;
    CheckHResult(FStream->Seek(0, STREAM_SEEK_SET_, nullptr));
    CheckHResult(ReadExact(FStream.Get(), bytes.data(), static_cast<UInt32>(length), &got));
    bytes.resize(got);
    length = got;
    FStream = new Tqor7zMemoryInStream(std::move(bytes));
  }
  EnsureBuffer();
  std::vector<TqorNuitkaRegion> regions;
  std::vector<std::string> reasons;
  UInt64 certificate = 0;
  FContainer = FindNuitkaRegions(FStream.Get(), length, regions, reasons, &certificate);
  FToc = false;
  // The first place whose list reads to its end; else the first whose list
  // reads as far as damage lets it (its files before the damage extract).
  std::string why;
  int damaged = -1;
  // A trailer that points at a "KA" header is Nuitka's beyond doubt: when
  // nothing opens, the payload's error is shown (RefuseOwnData).
  bool sure = false;
  for (size_t i = 0; i < regions.size(); ++i) {
    std::string reason;
    if (regions[i].Trailer && !regions[i].Scanned) sure = true;
    if (ReadList(regions[i], reason)) {
      FRegion = regions[i];
      if (FErrorFlags == 0) return;
      if (damaged < 0) damaged = int(i);
      why += "; " + regions[i].Where + At(regions[i].Start) + ": " + reason;
    } else {
      why += "; " + regions[i].Where + At(regions[i].Start) + ": " + reason;
    }
  }
  if (damaged >= 0) {
    std::string reason;
    ReadList(regions[size_t(damaged)], reason);
    FRegion = regions[size_t(damaged)];
    return;
  }
  // The newest writer's table of contents: at the start of a bare
  // payload, or before the trailer that ends the file or stands before the
  // certificate table.
  {
    uint8_t head[kNuitkaTocMagicSize] = {};
    const UInt32 n = length < sizeof(head) ? static_cast<UInt32>(length) : UInt32(sizeof(head));
    UInt32 got = 0;
    CheckHResult(FStream->Seek(0, STREAM_SEEK_SET_, nullptr));
    CheckHResult(ReadExact(FStream.Get(), head, n, &got));
    const bool magic = got == sizeof(head) && std::memcmp(head, kNuitkaTocMagic, sizeof(head)) == 0;
    if (magic && OpenToc(length, 0, UINT64_MAX, "the whole file", why)) return;
    for (const UInt64 end : {certificate, length}) {
      uint8_t trailer[kNuitkaTrailerSize];
      if (end < kNuitkaTrailerSize + kNuitkaTocHeaderSize) continue;
      CheckHResult(FStream->Seek(static_cast<Int64>(end - kNuitkaTrailerSize), STREAM_SEEK_SET_, nullptr));
      CheckHResult(ReadExact(FStream.Get(), trailer, sizeof(trailer), &got));
      const UInt64 at = end - kNuitkaTrailerSize, t = LoadLE64(trailer);
      if (got != sizeof(trailer) || t > at || (at == t && magic)) continue;
      if (OpenToc(length, at - t, at,
                  end == length ? (at == t ? "the whole file" : "appended, before the file's end")
                                : "appended, before the certificate table",
                  why))
        return;
    }
  }
  // Later builds link the payload into the image as a constant blob that
  // nothing points to: scan an executable for it.
  if (FContainer == TqorNuitkaContainer::PE || FContainer == TqorNuitkaContainer::ELF ||
      FContainer == TqorNuitkaContainer::MachO) {
    // The blob is part of the image: bytes appended after it (an overlay,
    // a package, a signature) are not scanned. A file of one block is read
    // once either way, without the headers' reads.
    UInt64 scanned = length, imageEnd = 0;
    std::string imageReason;
    if (length > kNuitkaScanBlock &&
        FindExecutableImageEnd(FStream.Get(), length, imageEnd, imageReason) && imageEnd < length)
      scanned = imageEnd;
    TqorNuitkaBlobScanner scanner(FStream.Get(), scanned);
    UInt64 hit = 0;
    UInt32 parsed = 0;
    bool toc = false;
    while (parsed < kNuitkaMaxScanCandidates && scanner.Next(hit, toc)) {
      ++parsed;
      if (toc) {
        if (OpenToc(length, hit, UINT64_MAX, "a blob in the image", why)) return;
        continue;
      }
      TqorNuitkaRegion r;
      r.Start = hit;
      r.End = length;
      r.Scanned = true;
      r.Where = "a blob in the image";
      std::string reason;
      if (ReadList(r, reason)) {
        FRegion = r;
        return;
      }
      if (parsed <= 3) why += "; " + r.Where + "?" + At(hit) + ": " + reason;
    }
    if (parsed == kNuitkaMaxScanCandidates && scanner.Next(hit, toc))
      why += Format("; the scan stopped after %llu \"KA\" hits that might start a list", parsed);
    else
      why += Format("; %llu \"KA\" hits in the image, %llu of them no list's start", scanner.Hits(),
                    scanner.Rejected());
  }
  FEntries.clear();
  FNames.clear();
  if (regions.empty()) {
    std::string places;
    for (const std::string& r : reasons) places += "; " + r;
    Refuse("no Nuitka payload: the file does not begin with \"KA\" and X or Y%s%s", places.c_str(),
           why.c_str());
  }
  if (sure) RefuseOwnData("no Nuitka payload reads%s", why.c_str());
  Refuse("no Nuitka payload reads%s", why.c_str());
}

bool Tqor7zNuitkaArchive::ReadList(TqorNuitkaRegion& region, std::string& reason) {
  FEntries.clear();
  FNames.clear();
  FErrorFlags = 0;
  FError.clear();
  uint8_t head[kNuitkaHeaderSize + kZstdMaxHeader];
  const UInt64 regionSize = region.End - region.Start;
  const UInt32 want = regionSize < sizeof(head) ? static_cast<UInt32>(regionSize) : UInt32(sizeof(head));
  CheckHResult(FStream->Seek(static_cast<Int64>(region.Start), STREAM_SEEK_SET_, nullptr));
  UInt32 got = 0;
  CheckHResult(ReadExact(FStream.Get(), head, want, &got));
  if (!IsNuitkaHeader(head, got)) {
    reason = "no \"KA\" header";
    return false;
  }
  if (got >= kNuitkaTocMagicSize && std::memcmp(head, kNuitkaTocMagic, kNuitkaTocMagicSize) == 0) {
    reason = "\"KAYKAY!\" begins a table of contents, not a list";
    return false;
  }
  const bool zstd = head[2] == kNuitkaZstd;
  const bool stream = zstd && StartsZstdFrame(head + kNuitkaHeaderSize, got - kNuitkaHeaderSize);
  FMode = !zstd ? TqorNuitkaMode::Stored : stream ? TqorNuitkaMode::Stream : TqorNuitkaMode::PerFile;

  // Names: UTF-16LE in Windows builds, UTF-8 in the others (and in MSYS2's,
  // which are Windows executables too).
  std::vector<TqorNuitkaLayout> layouts;
  const bool wideFirst = FContainer == TqorNuitkaContainer::PE || FContainer == TqorNuitkaContainer::Bare;
  const bool wideToo = FContainer != TqorNuitkaContainer::ELF && FContainer != TqorNuitkaContainer::MachO;
  for (int pass = 0; pass < 2; ++pass) {
    const bool wide = (pass == 0) == wideFirst;
    if (wide && !wideToo) continue;
    for (const TqorNuitkaLayout& l : NuitkaLayouts(wide, FMode == TqorNuitkaMode::PerFile))
      layouts.push_back(l);
  }
  std::vector<TqorNuitkaListWalker> walkers;
  const UInt64 listStart = region.Start + kNuitkaHeaderSize;
  // Where the list's bytes end in the file: the end of a stored list, or
  // of the one frame.
  UInt64 listEnd = 0;

  if (!stream) {
    for (const TqorNuitkaLayout& l : layouts)
      walkers.emplace_back(l, listStart, region.End,
                           region.Scanned ? kNuitkaStopAtListEnd : kNuitkaTrailerSize - 1);
    CheckHResult(FStream->Seek(static_cast<Int64>(listStart), STREAM_SEEK_SET_, nullptr));
    UInt64 left = region.End - listStart;
    while (left > 0 && Walking(walkers, !region.Scanned)) {
      const UInt32 n = left < kBufferSize ? static_cast<UInt32>(left) : kBufferSize;
      UInt32 read = 0;
      CheckHResult(ReadExact(FStream.Get(), FBuffer, n, &read));
      for (TqorNuitkaListWalker& w : walkers) w.Push(FBuffer, read);
      left -= read;
      if (read < n) break;
    }
    for (TqorNuitkaListWalker& w : walkers) w.End(std::string());
  } else {
    FFrameStart = listStart;
    TqorZstdFrameHeader frame;
    if (ReadZstdFrameHeader(head + kNuitkaHeaderSize, got - kNuitkaHeaderSize, frame) ==
            TqorZstdHeaderResult::kOk &&
        frame.WindowSize > kZstdMaxWindow)
      Refuse("the zstd frame%s asks for a window of %llu bytes, more than the %llu allowed",
             At(listStart).c_str(), static_cast<unsigned long long>(frame.WindowSize),
             static_cast<unsigned long long>(kZstdMaxWindow));
    for (const TqorNuitkaLayout& l : layouts) walkers.emplace_back(l, 0, UINT64_MAX, 0);
    TqorZstdDecoder decoder;
    std::vector<uint8_t> output(kWalkOutputSize);
    CheckHResult(FStream->Seek(static_cast<Int64>(listStart), STREAM_SEEK_SET_, nullptr));
    UInt64 left = region.End - listStart, produced = 0, taken = 0;
    size_t inSize = 0, inPos = 0;
    std::string damage;
    bool ended = false;
    while (Walking(walkers)) {
      if (inPos == inSize && left > 0) {
        const UInt32 n = left < kBufferSize ? static_cast<UInt32>(left) : kBufferSize;
        UInt32 read = 0;
        CheckHResult(ReadExact(FStream.Get(), FBuffer, n, &read));
        left = read < n ? 0 : left - read;
        taken += read;
        inSize = read;
        inPos = 0;
      }
      const size_t inBefore = inPos;
      size_t outPos = 0;
      const TqorZstdDecoder::TStatus status =
          decoder.Decode(FBuffer, inSize, &inPos, output.data(), output.size(), &outPos);
      for (TqorNuitkaListWalker& w : walkers) w.Push(output.data(), outPos);
      produced += outPos;
      if (status == TqorZstdDecoder::kError) {
        damage = Format("the zstd frame is damaged after %llu bytes of output: ", produced) +
                 decoder.ErrorText();
        break;
      }
      if (status == TqorZstdDecoder::kFrameEnd) {
        ended = true;
        listEnd = listStart + taken - (inSize - inPos);
        break;
      }
      if (outPos == 0 && inPos == inBefore && inPos == inSize && left == 0) {
        damage = Format("the zstd frame is cut short after %llu bytes of output", produced);
        break;
      }
    }
    for (TqorNuitkaListWalker& w : walkers) w.End(damage);
    if (region.Scanned && !ended) {
      reason = damage.empty() ? "the zstd frame does not end" : damage;
      return false;
    }
  }

  const int best = BestNuitkaWalker(walkers);
  if (best < 0) {
    // Why the first layout of each encoding stopped.
    reason = "no record layout reads the list";
    const char* sep = " (";
    for (int wide = 1; wide >= 0; --wide)
      for (const TqorNuitkaListWalker& w : walkers)
        if (w.Layout().Wide == bool(wide)) {
          reason += sep + std::string(wide ? "UTF-16 " : "UTF-8 ") + NuitkaLayoutText(w.Layout()) +
                    ": " + w.Reason();
          sep = "; ";
          break;
        }
    reason += ")";
    return false;
  }
  const TqorNuitkaListWalker& w = walkers[size_t(best)];
  if (region.Scanned) {
    // A blob is only taken whole: its list read to its end, then the
    // padding and the trailer that confirm it.
    if (w.State() != TqorNuitkaListWalker::kDone) {
      reason = w.Reason();
      return false;
    }
    if (!stream) listEnd = w.ListEnd();
    if (!FindBlobTrailer(region, listEnd, reason)) return false;
  }
  FLayout = w.Layout();
  FEntries = w.Entries();
  FNames = w.Names();
  FEntries.shrink_to_fit();
  FNames.shrink_to_fit();
  if (w.State() == TqorNuitkaListWalker::kDamaged) {
    reason = w.Reason();
    FErrorFlags = reason.find("zstd frame is damaged") != std::string::npos ? kArcErrorData
                                                                             : kArcErrorUnexpectedEnd;
    FError = Widen(reason);
  }
  return true;
}

bool Tqor7zNuitkaArchive::OpenToc(UInt64 length, UInt64 start, UInt64 trailerAt, const char* where,
                                  std::string& why) {
  TqorNuitkaToc toc;
  std::string reason;
  const bool posix = FContainer == TqorNuitkaContainer::ELF || FContainer == TqorNuitkaContainer::MachO;
  bool read = ReadNuitkaToc(FStream.Get(), length, start, trailerAt, !posix, posix, toc, reason);
  if (read && toc.Zstd) {
    uint8_t head[kZstdMaxHeader] = {};
    const UInt64 room = toc.BodySize < sizeof(head) ? toc.BodySize : sizeof(head);
    UInt32 got = 0;
    CheckHResult(FStream->Seek(static_cast<Int64>(toc.BodyStart), STREAM_SEEK_SET_, nullptr));
    CheckHResult(ReadExact(FStream.Get(), head, static_cast<UInt32>(room), &got));
    TqorZstdFrameHeader frame;
    const TqorZstdHeaderResult r = ReadZstdFrameHeader(head, got, frame);
    if (r != TqorZstdHeaderResult::kOk) {
      reason = "the body's zstd frame header does not read";
      read = false;
    } else if (frame.WindowSize > kZstdMaxWindow) {
      reason = Format("the body's zstd frame asks for a window of %llu bytes, more than the %llu allowed",
                      frame.WindowSize, kZstdMaxWindow);
      read = false;
    }
  }
  if (!read) {
    why += std::string("; table of contents? ") + where + At(start) + ": " + reason;
    return false;
  }
  FToc = true;
  FTocMagic = toc.Magic;
  FEntries = std::move(toc.Entries);
  FNames = std::move(toc.Names);
  FLayout = TqorNuitkaLayout{toc.Wide, false, false, toc.Crc, false};
  FMode = toc.Zstd ? TqorNuitkaMode::Stream : TqorNuitkaMode::Stored;
  FFrameStart = toc.BodyStart;
  FRegion = TqorNuitkaRegion();
  FRegion.Start = start;
  FRegion.End = toc.TrailerAt;
  FRegion.Trailer = true;
  FRegion.Where = where;
  FErrorFlags = 0;
  FError.clear();
  return true;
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
  reason = Format("the list ends at %llu without padding and a trailer of its length after it",
                  listEnd);
  return false;
}

std::wstring Tqor7zNuitkaArchive::Widen(const std::string& text) {
  return ::DecodeText(CP_UTF8, text.data(), text.size());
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

}  // namespace

std::wstring Tqor7zNuitkaArchive::ItemPath(UInt32 index) const {
  const TqorNuitkaEntry& e = FEntries[index];
  const char* name = FNames.data() + e.NameStart;
  std::wstring path = FLayout.Wide ? FromUtf16(name, e.NameBytes) : ::DecodeText(CP_UTF8, name, e.NameBytes);
  // Both "\\" (Windows builds) and "/" (the others) separate folders in the
  // names Nuitka writes: the host's separator for either.
  for (auto& c : path)
    if (c == L'\\' || c == L'/') c = kItemPathSeparator;
  ShortenItemPath(path, index);
  return path;
}

std::wstring Tqor7zNuitkaArchive::LinkTarget(UInt32 index) const {
  const TqorNuitkaEntry& e = FEntries[index];
  const char* target = FNames.data() + e.NameStart + e.NameBytes;
  return FLayout.Wide ? FromUtf16(target, e.TargetBytes) : ::DecodeText(CP_UTF8, target, e.TargetBytes);
}

void Tqor7zNuitkaArchive::DoClose() {
  FEntries.clear();
  FNames.clear();
  FEntries.shrink_to_fit();
  FNames.shrink_to_fit();
  Tqor7zArchive::DoClose();
}

void Tqor7zNuitkaArchive::DoGetNumberOfItems(UInt32* count) {
  *count = static_cast<UInt32>(FEntries.size());
}

void Tqor7zNuitkaArchive::DoGetArchiveProperty(PROPID propID, PROPVARIANT* value) {
  switch (propID) {
    case kpidMethod: SetPropText(value, FMode == TqorNuitkaMode::Stored ? L"Copy" : L"ZSTD"); break;
    case kpidSolid: SetPropBool(value, FMode == TqorNuitkaMode::Stream); break;
    case kpidNuitkaPlatform:
      SetPropText(value, FLayout.Wide ? L"Windows" : L"POSIX (Linux, macOS)");
      break;
    case kpidNuitkaLayout: {
      if (FToc) {
        std::string text = std::string("table of contents") + (FTocMagic ? " (KAYKAY!, a debug build)" : "") +
                           (FMode == TqorNuitkaMode::Stream ? ", one zstd frame" : ", raw") +
                           ", entries: flags" + (FLayout.Crc ? " CRC" : "") + " size name";
        SetPropText(value, Widen(text));
        break;
      }
      std::string text = std::string(FRegion.Scanned ? "blob " : "") + "KA" + (FMode == TqorNuitkaMode::Stored ? "X" : "Y") +
                         (FMode == TqorNuitkaMode::Stream   ? " stream"
                          : FMode == TqorNuitkaMode::PerFile ? " archive"
                                                              : "") +
                         ", records " + NuitkaLayoutText(FLayout);
      SetPropText(value, Widen(text));
      break;
    }
    case kpidNuitkaVersions: {
      if (FToc) {
        SetPropText(value, L"the newest sources (after 4.2); no release known to write it");
        break;
      }
      std::string text = FRegion.Absolute ? std::string("0.6.10 - 0.6.19")
                                          : NuitkaLayoutVersions(FLayout);
      if (FRegion.Where == "resource 27") text += "; resource 27: 1.5.6 on";
      if (FRegion.Where.find("section payload,") != std::string::npos) text += "; section: 1.2 on";
      if (FRegion.Where.find("section payload_bin,") != std::string::npos)
        text += "; section payload_bin: the blob builds (develop 2026-03 on, 4.1 on)";
      if (FRegion.Scanned) text += "; blob in the image: develop 2026-03 on, 4.1 on";
      SetPropText(value, Widen(text));
      break;
    }
    case kpidNuitkaLocation: SetPropText(value, Widen(FRegion.Where)); break;
    case kpidNuitkaOffset: SetPropUInt64(value, FRegion.Start); break;
    case kpidNuitkaSize:
      SetPropUInt64(value, FRegion.End - FRegion.Start + (FRegion.Trailer ? kNuitkaTrailerSize : 0));
      break;
    default: break;
  }
}

namespace {

// Whether the entries give a column something to show.
bool NuitkaColumnCarries(PROPID propID, const std::vector<TqorNuitkaEntry>& entries) {
  if (propID != kpidPosixAttrib && propID != kpidSymLink) return true;
  for (const TqorNuitkaEntry& e : entries) {
    const bool link = e.Flags & kNuitkaFlagSymLink;
    if (link || (propID == kpidPosixAttrib && e.HasFlags)) return true;
  }
  return false;
}

}  // namespace

void Tqor7zNuitkaArchive::DoGetNumberOfProperties(UInt32* count) {
  *count = 0;
  for (const Tqor7zPropInfo& row : kItemProps)
    if (NuitkaColumnCarries(row.PropID, FEntries)) ++*count;
}

void Tqor7zNuitkaArchive::DoGetPropertyInfo(UInt32 index, BSTR* name, PROPID* propID,
                                           VARTYPE* varType) {
  for (const Tqor7zPropInfo& row : kItemProps) {
    if (!NuitkaColumnCarries(row.PropID, FEntries)) continue;
    if (index-- == 0) return AnswerPropInfo(&row, 1, 0, name, propID, varType);
  }
}

void Tqor7zNuitkaArchive::DoGetProperty(UInt32 index, PROPID propID, PROPVARIANT* value) {
  if (index >= FEntries.size()) return;
  const TqorNuitkaEntry& e = FEntries[index];
  const bool link = e.Flags & kNuitkaFlagSymLink;
  switch (propID) {
    case kpidPath: SetPropText(value, ItemPath(index)); break;
    case kpidIsDir: SetPropBool(value, false); break;
    case kpidSize: SetPropUInt64(value, link ? e.TargetBytes : e.Size); break;
    case kpidPackSize:
      if (FMode != TqorNuitkaMode::Stream) SetPropUInt64(value, link ? 0 : e.PackSize);
      break;
    case kpidCRC:
      if (e.HasCrc) SetPropUInt32(value, e.Crc);
      break;
    case kpidMethod:
      if (!link) SetPropText(value, FMode == TqorNuitkaMode::Stored ? L"Copy" : L"ZSTD");
      break;
    case kpidPosixAttrib:
      if (link)
        SetPropUInt32(value, kNuitkaSymLinkMode);
      else if (e.HasFlags)
        SetPropUInt32(value, e.Flags & kNuitkaFlagExecutable ? kNuitkaExecutableMode : kNuitkaFileMode);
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
