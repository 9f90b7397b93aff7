/*
 * Reads the file list of a Nuitka payload under one assumed record layout per walker, and picks
 * the walker that read it best. Push takes bytes in chunks of whatever size and moves each file
 * through name, record and data until an empty name ends the list and only padding may follow. A
 * reading the layout cannot explain fails and drops its entries, while damage keeps what was
 * listed. End closes a walker still in mid-list and must come before ChooseNuitkaWalker, which
 * skips walkers that are still walking.
 */
#include "formats/nuitka/qorNuitkaList.h"

#include <cstring>

#include "inflate/qorZstd.h"
#include "streams/qorSwap.h"

namespace {

// Release numbers: major * 10000 + minor * 100 + patch.
constexpr uint32_t V(uint32_t major, uint32_t minor, uint32_t patch) {
  // Releases compare as plain integers as long as minor and patch stay below 100: 1.0.8 gives
  // 10008 and 1.0.99 gives 10099, so patch 99 closes a whole minor series in the table.
  return major * 10000 + minor * 100 + patch;
}
constexpr uint32_t kOn = kNuitkaReleasesOn;

}  // namespace

// What each release wrote (the payload notes' table of record layouts):
// 0.6.10 - 0.9 "Q"; 1.0 - 1.0.8 "Q [C]"; 1.1 "Q F [C]" everywhere; 1.2 -
// 1.5 "Q F [C]" on POSIX, "Q [C]" on Windows; 1.6 on "F Q [C]" on POSIX,
// "Q [C]" on Windows; archive mode (1.9 on) adds "Z". UTF-8 lists begin
// with 0.6.16 (the first POSIX bootstrap).
const TqorNuitkaLayoutRow kNuitkaLayouts[] = {
    //  wide   before after  crc    packed
    {{true, false, false, false, true}, {{V(1, 9, 0), "1.9", kOn, "4.0.8"}}, 1},
    {{true, false, false, true, true}, {{V(1, 9, 0), "1.9", kOn, "4.0.8"}}, 1},
    {{true, false, false, false, false},
     {{V(0, 6, 10), "0.6.10", V(1, 0, 99), "1.0.8"}, {V(1, 2, 0), "1.2", kOn, "4.0.8"}},
     2},
    {{true, false, false, true, false},
     {{V(1, 0, 0), "1.0", V(1, 0, 99), "1.0.8"}, {V(1, 2, 0), "1.2", kOn, "4.0.8"}},
     2},
    {{true, false, true, false, false}, {{V(1, 1, 0), "1.1", V(1, 1, 99), "1.1"}}, 1},
    {{true, false, true, true, false}, {{V(1, 1, 0), "1.1", V(1, 1, 99), "1.1"}}, 1},
    {{false, true, false, false, true}, {{V(1, 9, 0), "1.9", kOn, "4.0.8"}}, 1},
    {{false, true, false, true, true}, {{V(1, 9, 0), "1.9", kOn, "4.0.8"}}, 1},
    {{false, true, false, false, false}, {{V(1, 6, 0), "1.6", kOn, "4.0.8"}}, 1},
    {{false, true, false, true, false}, {{V(1, 6, 0), "1.6", kOn, "4.0.8"}}, 1},
    {{false, false, true, false, false}, {{V(1, 1, 0), "1.1", V(1, 5, 99), "1.5"}}, 1},
    {{false, false, true, true, false}, {{V(1, 1, 0), "1.1", V(1, 5, 99), "1.5"}}, 1},
    {{false, false, false, false, false}, {{V(0, 6, 16), "0.6.16", V(1, 0, 99), "1.0.8"}}, 1},
    {{false, false, false, true, false}, {{V(1, 0, 0), "1.0", V(1, 0, 99), "1.0.8"}}, 1},
};
const size_t kNuitkaLayoutCount = sizeof(kNuitkaLayouts) / sizeof(kNuitkaLayouts[0]);

namespace {

bool SameLayout(const TqorNuitkaLayout& a, const TqorNuitkaLayout& b) {
  return a.Wide == b.Wide && a.FlagsBefore == b.FlagsBefore && a.FlagsAfter == b.FlagsAfter &&
         a.Crc == b.Crc && a.PackedSize == b.PackedSize;
}

}  // namespace

// Gives pointers into the static table, in table order: four rows for wide names without archive
// mode, six for UTF-8 names without it, two for either kind with it. ChooseNuitkaWalker settles
// its last tie by index, so walkers built in this order let the earlier row win.
std::vector<const TqorNuitkaLayoutRow*> NuitkaLayouts(bool wide, bool archiveMode) {
  std::vector<const TqorNuitkaLayoutRow*> rows;
  for (size_t i = 0; i < kNuitkaLayoutCount; ++i)
    if (kNuitkaLayouts[i].Layout.Wide == wide && kNuitkaLayouts[i].Layout.PackedSize == archiveMode)
      rows.push_back(&kNuitkaLayouts[i]);
  return rows;
}

// No two rows share a layout, so the first match is the only one. Null means the combination is
// not in the table, such as wide names with flags before the size.
const TqorNuitkaLayoutRow* NuitkaLayoutRow(const TqorNuitkaLayout& layout) {
  for (size_t i = 0; i < kNuitkaLayoutCount; ++i)
    if (SameLayout(kNuitkaLayouts[i].Layout, layout)) return &kNuitkaLayouts[i];
  return nullptr;
}

// The letters follow the order in which the fields are read: flags before the size with a CRC and
// a packed size give "F Q C Z".
std::string NuitkaLayoutText(const TqorNuitkaLayout& l) {
  std::string text = l.FlagsBefore ? "F Q" : "Q";
  if (l.FlagsAfter) text += " F";
  if (l.Crc) text += " C";
  if (l.PackedSize) text += " Z";
  return text;
}

// Takes the later start and the earlier end, each with its own text; on a tie a's text is used.
// out must be neither a nor b, because the bounds are compared again for the texts after out's
// numbers are written.
bool IntersectNuitkaReleases(const TqorNuitkaReleases& a, const TqorNuitkaReleases& b,
                             TqorNuitkaReleases& out) {
  out.Lo = a.Lo >= b.Lo ? a.Lo : b.Lo;
  out.LoText = a.Lo >= b.Lo ? a.LoText : b.LoText;
  out.Hi = a.Hi <= b.Hi ? a.Hi : b.Hi;
  out.HiText = a.Hi <= b.Hi ? a.HiText : b.HiText;
  // Two open ranges tie, which picks a's text even when it is null; b's then stands in.
  if (out.Hi == kOn && !out.HiText) out.HiText = a.HiText ? a.HiText : b.HiText;
  // False means the ranges do not meet; out is filled in all the same, with Lo above Hi.
  return out.Lo <= out.Hi;
}

std::string NuitkaReleasesText(const TqorNuitkaReleases& r) {
  // Still written: up to the last release read, or on from a later one.
  if (r.Hi == kOn)
    return r.HiText && r.Lo <= kNuitkaLastRead ? std::string(r.LoText) + " - " + r.HiText
                                               : std::string(r.LoText) + " on";
  // A closed range needs both texts non-null. Equal ones collapse, so the 1.1 rows read "1.1" and
  // not "1.1 - 1.1".
  if (std::strcmp(r.LoText, r.HiText) == 0) return r.LoText;
  return std::string(r.LoText) + " - " + r.HiText;
}

// position is the offset of the first byte to be pushed, and data offsets count from the same
// origin. A limit of UINT64_MAX means the end is unknown. Deferring is dropped where files are
// packed, since the stored CRC is of the unpacked bytes, which the walker does not see.
TqorNuitkaListWalker::TqorNuitkaListWalker(const TqorNuitkaLayout& layout, UInt64 position,
                                           UInt64 limit, UInt32 maxTail,
                                           TqorNuitkaListBudget* budget, bool deferCrc)
    : FLayout(layout),
      FPosition(position),
      FLimit(limit),
      FMaxTail(maxTail),
      FBudget(budget),
      FDeferCrc(deferCrc && layout.Crc && !layout.PackedSize) {
  BeginName();
}

// Gives back only what this walker charged, so a budget shared with others stays right; zeroing
// FCharged keeps a second call from giving it back twice. The swap frees the names' memory, which
// clearing the string need not do.
void TqorNuitkaListWalker::Fail(const std::string& reason) {
  FState = kFailed;
  FReason = reason;
  // A layout that cannot be the list's holds nothing.
  if (FBudget) FBudget->Held -= FCharged;
  FCharged = 0;
  FEntries = TqorNuitkaEntries();
  std::string().swap(FNames);
}

// Unlike Fail, keeps the entries, the names and their charge: the layout may still be the right
// one, and ChooseNuitkaWalker accepts a damaged walker that listed files.
void TqorNuitkaListWalker::Damage(const std::string& reason) {
  FState = kDamaged;
  FReason = reason;
}

bool TqorNuitkaListWalker::Charge(UInt64 bytes) {
  if (!FBudget) return true;
  // Compared by subtraction so that a large charge cannot wrap the sum. This needs Held to stay
  // within Limit, which holds here because a refused charge is not added.
  if (bytes > FBudget->Limit - FBudget->Held) {
    Damage(FormatText("file %u: the list's records and names take more than the %llu bytes of "
                      "memory its bytes in the file allow",
                      FEntries.Count(), static_cast<unsigned long long>(FBudget->Limit)));
    return false;
  }
  FBudget->Held += bytes;
  FCharged += bytes;
  return true;
}

// Must run before the entry is added: with MaxEntries at 3, the third file finds a count of 2 and
// passes, the fourth finds 3 and is refused.
bool TqorNuitkaListWalker::ChargeEntry() {
  if (FBudget && FEntries.Count() >= FBudget->MaxEntries) {
    Damage(FormatText("file %u: the list has more files than its %llu bytes in the file",
                      FEntries.Count(), static_cast<unsigned long long>(FBudget->MaxEntries)));
    return false;
  }
  return Charge(sizeof(TqorNuitkaEntry));
}

// A finished walker still takes bytes to check the padding, so a list already read to its end can
// yet fail, unless the caller asked to stop at the list's end.
bool TqorNuitkaListWalker::Taking() const {
  return FState == kWalking ||
         (FState == kDone && FStep == kTail && FMaxTail != kNuitkaStopAtListEnd);
}

// Names lie end to end in FNames without terminators, so an entry finds its own by start and
// length. FCurrent is made anew so that no flags or CRC carry over from the last file.
void TqorNuitkaListWalker::BeginName() {
  FStep = kName;
  FCurrent = TqorNuitkaEntry();
  FCurrent.NameStart = static_cast<UInt32>(FNames.size());
  FUnitBytes = 0;
  FUnits = 0;
}

// Flags that come before the size are not counted, as they are read in a step of their own. "Q F
// C" gives 8 + 1 + 4 = 13 bytes, "Q C Z" gives 16.
size_t TqorNuitkaListWalker::RecordBytes() const {
  return 8 + (FLayout.FlagsAfter ? 1 : 0) + (FLayout.Crc ? 4 : 0) + (FLayout.PackedSize ? 4 : 0);
}

void TqorNuitkaListWalker::FinishName() {
  const unsigned index = FEntries.Count();
  if (FStep == kTarget) {
    // The target was appended right after the name: with a 3-byte name and 9 bytes since
    // NameStart, the target has 6.
    FCurrent.TargetBytes =
        static_cast<UInt32>(FNames.size() - FCurrent.NameStart - FCurrent.NameBytes);
    if (FCurrent.TargetBytes == 0)
      return Fail(FormatText("file %u: a symbolic link without a target", index));
    // A link has no size, CRC or data, so its entry is complete at the target's terminator and the
    // next name follows directly.
    FCurrent.Whole = true;
    FCurrent.DataOffset = FPosition;
    if (!ChargeEntry()) return;
    FEntries.Add() = FCurrent;
    return BeginName();
  }
  FCurrent.NameBytes = static_cast<UInt32>(FNames.size() - FCurrent.NameStart);
  if (FCurrent.NameBytes == 0) {
    // The empty name ends the list; there is always a first file.
    if (FEntries.Count() == 0) return Fail("the list is empty: its first name is empty");
    FState = kDone;
    FStep = kTail;
    // FPosition has already passed the terminator, so the list's end includes it but none of the
    // padding.
    FListEnd = FPosition;
    return;
  }
  FFieldBytes = 0;
  FStep = FLayout.FlagsBefore ? kRecordFlags : kRecordFields;
}

void TqorNuitkaListWalker::FinishRecord() {
  const unsigned index = FEntries.Count();
  const uint8_t* p = FField;
  FCurrent.Size = LoadLE64(p);
  p += 8;
  if (FLayout.FlagsAfter) {
    const uint8_t flags = *p++;
    // Only the executable bit may be set here. A wrong layout reads some other field's byte in
    // this place, and a stray bit then rules it out.
    if (flags & ~kNuitkaFlagExecutable)
      return Fail(FormatText("file %u: flags 0x%02X after the size", index, flags));
    FCurrent.Flags = flags;
    FCurrent.HasFlags = true;
  }
  if (FLayout.Crc) {
    FCurrent.Crc = LoadLE32(p);
    FCurrent.HasCrc = true;
    p += 4;
  }
  if (FLayout.PackedSize) {
    FCurrent.Packed = LoadLE32(p);
    FCurrent.HasPacked = true;
    // A frame cannot be shorter than its magic. The one exception is an empty file stored as
    // nothing: sizes 0 and 0 pass, but 0 packed bytes for a 10-byte file fail.
    if (FCurrent.Packed < sizeof(kZstdFrameMagic) && !(FCurrent.Packed == 0 && FCurrent.Size == 0))
      return Fail(FormatText("file %u: a zstd frame of %u bytes", index, FCurrent.Packed));
  }
  FCurrent.DataOffset = FPosition;
  const UInt64 pack = FCurrent.PackSize();
  // A file's end must be a position: no payload reaches 2^64 bytes.
  if (pack > UINT64_MAX - FPosition)
    return Damage(FormatText("file %u: its %llu bytes from byte %llu end past 2^64 bytes", index,
                             static_cast<unsigned long long>(pack),
                             static_cast<unsigned long long>(FPosition)));
  if (!ChargeEntry()) return;
  // Added before the limit is checked, so a file cut short by the payload's end is still listed,
  // though not Whole. With the limit at 1000 and the position at 900, a 200-byte file is listed
  // and then reported with 100 bytes left.
  FEntries.Add() = FCurrent;
  if (FLimit != UINT64_MAX && pack > FLimit - FPosition)
    return Damage(FormatText("file %u: its %llu bytes run past the payload's end (%llu bytes left)",
                             index, static_cast<unsigned long long>(pack),
                             static_cast<unsigned long long>(FLimit - FPosition)));
  StartData();
}

void TqorNuitkaListWalker::StartData() {
  FStep = kData;
  FDataLeft = FCurrent.PackSize();
  FFrameHeadBytes = 0;
  FCrc.Reset();
  // An empty file is finished at once; otherwise it would wait for another byte, and a payload
  // ending here would leave it not Whole.
  if (FDataLeft == 0) FinishData();
}

void TqorNuitkaListWalker::FinishData() {
  // The record was copied into FEntries before its data began, so the result goes to the last
  // entry there, not to FCurrent.
  TqorNuitkaEntry& entry = FEntries[FEntries.Count() - 1];
  entry.Whole = true;
  // The CRC is of the file's own bytes: known here unless they are a frame.
  if (entry.HasCrc && !FLayout.PackedSize && !FDeferCrc) {
    entry.CrcMatches = NuitkaCrcMatches(FCrc.Value(), entry.Crc);
    ++(entry.CrcMatches ? FCrcMatched : FCrcFailed);
  }
  BeginName();
}

// Every step keeps its partial state in members, so a chunk may end inside a character, a record
// or a frame's first bytes. FPosition is moved on before a Finish method runs, since those store
// it as an offset. Bytes left over once the walker stops are ignored.
void TqorNuitkaListWalker::Push(const uint8_t* data, size_t size) {
  size_t i = 0;
  while (i < size && Taking()) {
    switch (FStep) {
      case kName:
      case kTarget: {
        const size_t unitSize = FLayout.Wide ? 2 : 1;
        FUnit[FUnitBytes++] = data[i++];
        ++FPosition;
        if (FUnitBytes < unitSize) break;
        FUnitBytes = 0;
        // Wide units are little-endian: 0x41 0x00 is 0x0041. Only a whole zero unit ends a name,
        // not a single zero byte.
        const unsigned unit =
            FLayout.Wide ? unsigned(FUnit[0]) | unsigned(FUnit[1]) << 8 : FUnit[0];
        if (unit == 0) {
          FinishName();
          break;
        }
        const unsigned index = FEntries.Count();
        if (unit < 0x20)
          return Fail(FormatText("file %u: control character 0x%02X in its name", index, unit));
        if (++FUnits > kNuitkaMaxNameUnits)
          return Fail(
              FormatText("file %u: a name of more than %u characters", index, kNuitkaMaxNameUnits));
        // Charged before the append, so memory is not taken beyond the budget. Charge has already
        // recorded the damage when it returns false.
        if (!Charge(unitSize)) return;
        // Entries hold name offsets and lengths in 32 bits, and this bound keeps the casts from
        // cutting them.
        if (FNames.size() > UINT32_MAX - unitSize)
          return Damage(FormatText("file %u: the list's names pass 4 GiB", index));
        FNames.append(reinterpret_cast<const char*>(FUnit), unitSize);
        break;
      }
      case kRecordFlags: {
        const uint8_t flags = data[i++];
        ++FPosition;
        if (flags & ~(kNuitkaFlagExecutable | kNuitkaFlagSymLink))
          return Fail(FormatText("file %u: flags 0x%02X", FEntries.Count(), flags));
        FCurrent.Flags = flags;
        FCurrent.HasFlags = true;
        if (flags & kNuitkaFlagSymLink) {
          FStep = kTarget;
          // The target gets the full length limit for itself, apart from the name's.
          FUnits = 0;
          FCurrent.NameBytes = static_cast<UInt32>(FNames.size() - FCurrent.NameStart);
        } else {
          FStep = kRecordFields;
          FFieldBytes = 0;
        }
        break;
      }
      case kRecordFields: {
        const size_t want = RecordBytes();
        // Takes what the chunk has: a 13-byte record with 5 bytes left in the chunk waits for the
        // other 8 in the next call.
        size_t n = want - FFieldBytes;
        if (n > size - i) n = size - i;
        std::memcpy(FField + FFieldBytes, data + i, n);
        FFieldBytes += n;
        i += n;
        FPosition += n;
        if (FFieldBytes == want) FinishRecord();
        break;
      }
      case kData: {
        const size_t n = FDataLeft < size - i ? static_cast<size_t>(FDataLeft) : size - i;
        if (FLayout.PackedSize && FFrameHeadBytes < sizeof(FFrameHead)) {
          // The frame's first bytes may be split between chunks, so they are gathered and tested
          // once complete. They are only copied here; the step below counts them as consumed with
          // the rest.
          size_t h = sizeof(FFrameHead) - FFrameHeadBytes;
          if (h > n) h = n;
          std::memcpy(FFrameHead + FFrameHeadBytes, data + i, h);
          FFrameHeadBytes += h;
          if (FFrameHeadBytes == sizeof(FFrameHead) &&
              !StartsZstdFrame(FFrameHead, sizeof(FFrameHead)))
            return Fail(FormatText("file %u: its data are not a zstd frame", FEntries.Count() - 1));
        }
        if (FCurrent.HasCrc && !FLayout.PackedSize && !FDeferCrc) FCrc.Add(data + i, n);
        i += n;
        FPosition += n;
        FDataLeft -= n;
        if (FDataLeft == 0) FinishData();
        break;
      }
      case kTail: {
        // Only the padding may follow the list.
        const uint8_t padding = data[i++];
        ++FPosition;
        ++FTail;
        if (padding != 0)
          return Fail(FormatText("byte %llu after the list's end is 0x%02X, not padding",
                                 static_cast<unsigned long long>(FTail - 1), padding));
        // Tested after counting, so exactly FMaxTail zero bytes pass and the next one fails the
        // walker.
        if (FTail > FMaxTail)
          return Fail(FormatText("more than %u bytes after the list's end", FMaxTail));
        break;
      }
    }
  }
}

void TqorNuitkaListWalker::End(const std::string& damage) {
  if (FState != kWalking) return;
  // In the data step the file's entry is already in the list, so its index is one less than the
  // count; in the other steps the file is not yet added.
  const unsigned index = FEntries.Count() - (FStep == kData ? 1 : 0);
  if (!damage.empty()) return Damage(damage);
  switch (FStep) {
    case kName: Damage(FormatText("the payload ends inside file %u's name", index)); break;
    case kTarget: Damage(FormatText("the payload ends inside file %u's link target", index)); break;
    case kRecordFlags:
    case kRecordFields:
      Damage(FormatText("the payload ends inside file %u's record", index));
      break;
    case kData: {
      const UInt64 pack = FEntries[FEntries.Count() - 1].PackSize();
      Damage(FormatText("the payload ends %llu bytes into file %u's %llu bytes",
                        static_cast<unsigned long long>(pack - FDataLeft), index,
                        static_cast<unsigned long long>(pack)));
      break;
    }
    case kTail: break;
  }
}

// output must start at the offset origin the walker counts from, as DataOffset indexes it
// directly. Works once; from then on Push computes CRCs itself.
void TqorNuitkaListWalker::CheckCrcs(const uint8_t* output, size_t size) {
  if (!FDeferCrc) return;
  FDeferCrc = false;
  FCrcMatched = FCrcFailed = 0;
  for (UInt32 i = 0; i < FEntries.Count(); ++i) {
    TqorNuitkaEntry& e = FEntries[i];
    if (!e.HasCrc || !e.Whole || (e.Flags & kNuitkaFlagSymLink)) continue;
    // Files reaching past the output count as neither matched nor failed. The first test keeps the
    // subtraction from wrapping: at offset 90 of 100 bytes, a 20-byte file is skipped as 20
    // exceeds 10.
    if (e.DataOffset > size || e.Size > size - e.DataOffset) continue;
    TqorCrc32 crc;
    crc.Add(output + e.DataOffset, static_cast<size_t>(e.Size));
    e.CrcMatches = NuitkaCrcMatches(crc.Value(), e.Crc);
    ++(e.CrcMatches ? FCrcMatched : FCrcFailed);
  }
}

// Goes over to running CRCs in mid-list. output must hold exactly the bytes pushed so far, or the
// open file's CRC would miss bytes or count them twice: with data from 50 and 80 bytes of output,
// 30 go in here and Push adds the rest.
void TqorNuitkaListWalker::StopDeferring(const uint8_t* output, size_t size) {
  if (!FDeferCrc) return;
  CheckCrcs(output, size);
  // The file being walked: its bytes so far.
  if (FStep == kData && FEntries.Count() > 0) {
    const TqorNuitkaEntry& e = FEntries[FEntries.Count() - 1];
    FCrc.Reset();
    if (e.HasCrc && e.DataOffset <= size) FCrc.Add(output + e.DataOffset, size - e.DataOffset);
  }
}

TqorNuitkaChoice ChooseNuitkaWalker(const std::vector<TqorNuitkaListWalker>& walkers) {
  // Needs at least one failed check; a walker whose CRCs were not checked does not count as
  // failing.
  auto allFailed = [](const TqorNuitkaListWalker& w) {
    return w.Layout().Crc && w.CrcMatched() == 0 && w.CrcFailed() > 0;
  };
  // One match is enough for 2, even beside failures; 1 means no evidence either way.
  auto crcClass = [&](const TqorNuitkaListWalker& w) {
    return allFailed(w) ? 0 : w.Layout().Crc && w.CrcMatched() > 0 ? 2 : 1;
  };
  auto done = [](const TqorNuitkaListWalker& w) {
    return w.State() == TqorNuitkaListWalker::kDone;
  };
  // Whether walker a (index i) reads better than b (index j).
  auto better = [&](const TqorNuitkaListWalker& a, size_t i, const TqorNuitkaListWalker& b,
                    size_t j) {
    // The order of tests is the ranking: a list read to its end beats a damaged one however many
    // files that has, and CRCs decide only between equal file counts.
    if (done(a) != done(b)) return done(a);
    if (a.Listed() != b.Listed()) return a.Listed() > b.Listed();
    if (crcClass(a) != crcClass(b)) return crcClass(a) > crcClass(b);
    return i < j;
  };
  TqorNuitkaChoice choice;
  for (size_t i = 0; i < walkers.size(); ++i) {
    const TqorNuitkaListWalker& w = walkers[i];
    if (w.State() == TqorNuitkaListWalker::kFailed || w.State() == TqorNuitkaListWalker::kWalking)
      continue;
    if (w.Listed() == 0) continue;
    if (choice.Best < 0 || better(w, i, walkers[size_t(choice.Best)], size_t(choice.Best)))
      choice.Best = int(i);
  }
  if (choice.Best < 0) return choice;
  const TqorNuitkaListWalker& best = walkers[size_t(choice.Best)];
  if (allFailed(best)) {
    choice.AllCrcsFailed = true;
    return choice;
  }
  // A UTF-8 list read whole without CRCs only by taking 4 or more bytes of
  // padding, where a layout with CRCs reads it whole with every CRC failing.
  if (!best.Layout().Crc && !best.Layout().Wide && done(best) && best.TailBytes() >= 4)
    for (size_t i = 0; i < walkers.size(); ++i)
      if (done(walkers[i]) && allFailed(walkers[i]) && walkers[i].Listed() == best.Listed()) {
        // Such a misreading can happen with one file ending in four zero bytes. Without the CRC
        // field, the data step takes the CRC and all but those four; the first of them reads as
        // the empty name, and the other three plus the real terminator make 4 bytes of padding.
        choice.Best = int(i);
        choice.AllCrcsFailed = true;
        break;
      }
  return choice;
}
