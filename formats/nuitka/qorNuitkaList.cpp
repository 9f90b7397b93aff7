/*
 * Turns a byte stream into file entries by running one state machine per candidate record layout,
 * then picks the layout that read the list best. Push moves each walker through name, record and
 * data steps, and the Begin, Finish and Start helpers set up the next step whenever a field is
 * complete. A field may be split over several Push calls, so partial bytes wait in members between
 * them. Fail and Damage end a walk by changing the state that Push tests on each round. End must
 * be called after the last Push and before BestNuitkaWalker, which skips walkers that are still
 * walking.
 */
#include "formats/nuitka/qorNuitkaList.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "inflate/qorZstd.h"
#include "streams/qorSwap.h"

// The order matters: BestNuitkaWalker settles a full tie in favour of the lower index.
std::vector<TqorNuitkaLayout> NuitkaLayouts(bool wide, bool archiveMode) {
  //                 wide  before after  crc    packed
  if (wide && archiveMode) return {{true, false, false, false, true}, {true, false, false, true, true}};
  if (wide)
    return {{true, false, false, false, false},
            {true, false, false, true, false},
            {true, false, true, false, false},
            {true, false, true, true, false}};
  if (archiveMode) return {{false, true, false, false, true}, {false, true, false, true, true}};
  // The last pair has no flags byte on either side of the size, so its entries keep HasFlags
  // false.
  return {{false, true, false, false, false}, {false, true, false, true, false},
          {false, false, true, false, false}, {false, false, true, true, false},
          {false, false, false, false, false}, {false, false, false, true, false}};
}

// A layout with FlagsBefore and Crc gives "F Q C"; one with just PackedSize gives "Q Z".
std::string NuitkaLayoutText(const TqorNuitkaLayout& l) {
  std::string text = l.FlagsBefore ? "F Q" : "Q";
  if (l.FlagsAfter) text += " F";
  if (l.Crc) text += " C";
  if (l.PackedSize) text += " Z";
  return text;
}

// PackedSize is tested first because UTF-8 archive layouts also set FlagsBefore and would
// otherwise get that range.
std::string NuitkaLayoutVersions(const TqorNuitkaLayout& l) {
  if (l.PackedSize) return "1.9 - 4.0.8";
  if (l.FlagsAfter) return l.Wide ? "1.1" : "1.1 - 1.5";
  if (l.FlagsBefore) return "1.6 - 4.0.8";
  if (l.Wide) return l.Crc ? "1.0 - 1.0.8, 1.2 - 4.0.8" : "0.6.10 - 1.0.8, 1.2 - 4.0.8";
  return l.Crc ? "1.0 - 1.0.8" : "0.6.16 - 1.0.8";
}

TqorNuitkaListWalker::TqorNuitkaListWalker(const TqorNuitkaLayout& layout, UInt64 position,
                                           UInt64 limit, UInt32 maxTail)
    : FLayout(layout), FPosition(position), FLimit(limit), FMaxTail(maxTail) {
  BeginName();
}

void TqorNuitkaListWalker::Fail(const std::string& reason) {
  FState = kFailed;
  FReason = reason;
}

void TqorNuitkaListWalker::Damage(const std::string& reason) {
  FState = kDamaged;
  FReason = reason;
}

namespace {

// All three values are passed whatever the format uses, since printf ignores surplus arguments.
// Each conversion in the format must therefore take an unsigned long long. Text beyond 255
// characters is cut.
std::string Format(const char* format, unsigned long long a, unsigned long long b = 0,
                   unsigned long long c = 0) {
  char text[256];
  std::snprintf(text, sizeof(text), format, a, b, c);
  return text;
}

}  // namespace

// Names lie back to back in FNames without terminators, so a new entry's name starts at the
// current end and is delimited by NameBytes alone.
void TqorNuitkaListWalker::BeginName() {
  FStep = kName;
  FCurrent = TqorNuitkaEntry();
  FCurrent.NameStart = FNames.size();
  FUnitBytes = 0;
  FUnits = 0;
}

// The largest record is 8 + 1 + 4 + 4 = 17 bytes, which fits FField.
size_t TqorNuitkaListWalker::RecordBytes() const {
  return 8 + (FLayout.FlagsAfter ? 1 : 0) + (FLayout.Crc ? 4 : 0) + (FLayout.PackedSize ? 4 : 0);
}

// Called for the zero unit that ends either a name or a link target; FPosition already stands past
// that unit. With name "a" and target "bc", FNames grows by "abc", NameBytes is 1 and TargetBytes
// is 3 - 0 - 1 = 2.
void TqorNuitkaListWalker::FinishName() {
  const unsigned long long index = FEntries.size();
  if (FStep == kTarget) {
    FCurrent.TargetBytes = static_cast<UInt32>(FNames.size() - FCurrent.NameStart -
                                               FCurrent.NameBytes);
    if (FCurrent.TargetBytes == 0) return Fail(Format("file %llu: a symbolic link without a target", index));
    // A link has no size record and no data, so its entry is complete here and the next name
    // follows directly.
    FCurrent.Whole = true;
    FCurrent.DataOffset = FPosition;
    FEntries.push_back(FCurrent);
    return BeginName();
  }
  FCurrent.NameBytes = static_cast<UInt32>(FNames.size() - FCurrent.NameStart);
  if (FCurrent.NameBytes == 0) {
    // The empty name ends the list; there is always a first file.
    if (FEntries.empty()) return Fail("the list is empty: its first name is empty");
    FState = kDone;
    FStep = kTail;
    FListEnd = FPosition;
    return;
  }
  FFieldBytes = 0;
  FStep = FLayout.FlagsBefore ? kRecordFlags : kRecordFields;
}

void TqorNuitkaListWalker::FinishRecord() {
  const unsigned long long index = FEntries.size();
  const uint8_t* p = FField;
  FCurrent.Size = LoadLE64(p);
  p += 8;
  if (FLayout.FlagsAfter) {
    FCurrent.Flags = *p++;
    FCurrent.HasFlags = true;
    // Flags of 0 or 1 pass here; 2, the link bit, fails, because a link target is read solely in
    // layouts with the flags before the size.
    if (FCurrent.Flags & ~kNuitkaFlagExecutable)
      return Fail(Format("file %llu: flags 0x%02llX after the size", index, FCurrent.Flags));
  }
  if (FLayout.Crc) {
    FCurrent.Crc = LoadLE32(p);
    FCurrent.HasCrc = true;
    p += 4;
  }
  FCurrent.PackSize = FCurrent.Size;
  if (FLayout.PackedSize) {
    FCurrent.PackSize = LoadLE32(p);
    // A frame must at least hold its 4-byte magic. The exception is an empty file stored with no
    // frame, where both sizes are 0.
    if (FCurrent.PackSize < sizeof(kZstdFrameMagic) && !(FCurrent.PackSize == 0 && FCurrent.Size == 0))
      return Fail(Format("file %llu: a zstd frame of %llu bytes", index, FCurrent.PackSize));
  }
  FCurrent.DataOffset = FPosition;
  // A file's end must be a position: no payload reaches 2^64 bytes.
  if (FCurrent.PackSize > UINT64_MAX - FPosition)
    return Damage(Format("file %llu: its %llu bytes from byte %llu end past 2^64 bytes", index,
                         FCurrent.PackSize, FPosition));
  // The entry is added before the limit is checked, so a cut-off file stays listed with Whole
  // false. At position 900 with limit 1000, a file of 150 bytes is damage with 100 bytes left.
  FEntries.push_back(FCurrent);
  if (FLimit != UINT64_MAX && FCurrent.PackSize > FLimit - FPosition)
    return Damage(Format("file %llu: its %llu bytes run past the payload's end (%llu bytes left)",
                         index, FCurrent.PackSize, FLimit - FPosition));
  StartData();
}

void TqorNuitkaListWalker::StartData() {
  FStep = kData;
  FDataLeft = FCurrent.PackSize;
  FFrameHeadBytes = 0;
  FCrcValue = crc32(0L, Z_NULL, 0);
  // Push enters a step only with a byte at hand, so an empty file must be finished here or it
  // would stay open if the input ended now.
  if (FDataLeft == 0) FinishData();
}

void TqorNuitkaListWalker::FinishData() {
  TqorNuitkaEntry& entry = FEntries.back();
  entry.Whole = true;
  // The CRC is of the file's own bytes: known here unless they are a frame.
  if (entry.HasCrc && !FLayout.PackedSize) {
    const UInt32 actual = static_cast<UInt32>(FCrcValue);
    // Nuitka stores a CRC of 0 as 1.
    entry.CrcMatches = actual == entry.Crc || (actual == 0 && entry.Crc == 1);
    // A mismatch does not stop the walk; it is counted, and BestNuitkaWalker judges the layout by
    // the totals.
    ++(entry.CrcMatches ? FCrcMatched : FCrcFailed);
  }
  BeginName();
}

void TqorNuitkaListWalker::Push(const uint8_t* data, size_t size) {
  size_t i = 0;
  // After the terminator the loop runs on just to check padding, and a bad byte there still turns
  // kDone into kFailed.
  while (i < size && (FState == kWalking ||
                      (FState == kDone && FStep == kTail && FMaxTail != kNuitkaStopAtListEnd))) {
    switch (FStep) {
      case kName:
      case kTarget: {
        const size_t unitSize = FLayout.Wide ? 2 : 1;
        // A UTF-16 unit can straddle two Push calls, so its first byte waits in FUnit.
        FUnit[FUnitBytes++] = data[i++];
        ++FPosition;
        if (FUnitBytes < unitSize) break;
        FUnitBytes = 0;
        const unsigned unit = FLayout.Wide ? unsigned(FUnit[0]) | unsigned(FUnit[1]) << 8 : FUnit[0];
        if (unit == 0) {
          FinishName();
          break;
        }
        const unsigned long long index = FEntries.size();
        if (unit < 0x20)
          return Fail(Format("file %llu: control character 0x%02llX in its name", index, unit));
        if (++FUnits > kNuitkaMaxNameUnits)
          return Fail(Format("file %llu: a name of more than %llu characters", index,
                             kNuitkaMaxNameUnits));
        FNames.append(reinterpret_cast<const char*>(FUnit), unitSize);
        break;
      }
      case kRecordFlags: {
        const uint8_t flags = data[i++];
        ++FPosition;
        FCurrent.Flags = flags;
        FCurrent.HasFlags = true;
        if (flags & ~(kNuitkaFlagExecutable | kNuitkaFlagSymLink))
          return Fail(Format("file %llu: flags 0x%02llX", FEntries.size(), flags));
        if (flags & kNuitkaFlagSymLink) {
          FStep = kTarget;
          FUnits = 0;
          // The name's length must be fixed before target bytes are appended to the same buffer.
          FCurrent.NameBytes = static_cast<UInt32>(FNames.size() - FCurrent.NameStart);
        } else {
          FStep = kRecordFields;
          FFieldBytes = 0;
        }
        break;
      }
      case kRecordFields: {
        const size_t want = RecordBytes();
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
        size_t n = FDataLeft < size - i ? static_cast<size_t>(FDataLeft) : size - i;
        // The first 4 bytes are gathered across calls and tested once, which rejects a wrong
        // layout early without decoding anything.
        if (FLayout.PackedSize && FFrameHeadBytes < sizeof(FFrameHead)) {
          size_t h = sizeof(FFrameHead) - FFrameHeadBytes;
          if (h > n) h = n;
          std::memcpy(FFrameHead + FFrameHeadBytes, data + i, h);
          FFrameHeadBytes += h;
          if (FFrameHeadBytes == sizeof(FFrameHead) && !StartsZstdFrame(FFrameHead, sizeof(FFrameHead)))
            return Fail(Format("file %llu: its data are not a zstd frame", FEntries.size() - 1));
        }
        if (FCurrent.HasCrc && !FLayout.PackedSize) {
          const uint8_t* p = data + i;
          size_t left = n;
          while (left > 0) {
            // zlib takes a 32-bit length, so a larger block is summed in pieces of 1 GiB.
            const uInt chunk = left > 0x40000000u ? 0x40000000u : static_cast<uInt>(left);
            FCrcValue = crc32(FCrcValue, p, chunk);
            p += chunk;
            left -= chunk;
          }
        }
        i += n;
        FPosition += n;
        FDataLeft -= n;
        if (FDataLeft == 0) FinishData();
        break;
      }
      case kTail: {
        // Only the padding may follow the list.
        const uint8_t byte = data[i++];
        ++FPosition;
        ++FTail;
        if (byte != 0)
          return Fail(Format("byte %llu after the list's end is 0x%02llX, not padding", FTail - 1,
                             byte));
        // With FMaxTail 0 even a single zero byte fails.
        if (FTail > FMaxTail)
          return Fail(Format("more than %llu bytes after the list's end", FMaxTail));
        break;
      }
    }
  }
}

void TqorNuitkaListWalker::End(const std::string& damage) {
  if (FState != kWalking) return;
  // During data the current file is already in FEntries, so its index is one less than the count.
  const unsigned long long index = FEntries.size() - (FStep == kData ? 1 : 0);
  if (!damage.empty()) return Damage(damage);
  switch (FStep) {
    case kName: Damage(Format("the payload ends inside file %llu's name", index)); break;
    case kTarget: Damage(Format("the payload ends inside file %llu's link target", index)); break;
    case kRecordFlags:
    case kRecordFields: Damage(Format("the payload ends inside file %llu's record", index)); break;
    case kData:
      Damage(Format("the payload ends %llu bytes into file %llu's %llu bytes",
                    FCurrent.PackSize - FDataLeft, index, FCurrent.PackSize));
      break;
    case kTail: break;
  }
}

int BestNuitkaWalker(const std::vector<TqorNuitkaListWalker>& walkers) {
  int best = -1;
  auto rank = [](const TqorNuitkaListWalker& w, int i) {
    struct R {
      int Done, Listed, Crc, Order;
    };
    // The order is negated so that a larger value is better in each field. A finished list of 3
    // files beats a damaged one of 5, as Done is compared first.
    return R{w.State() == TqorNuitkaListWalker::kDone ? 1 : 0, int(w.Listed()),
             w.CrcMatched() > 0 ? 1 : 0, -i};
  };
  for (size_t i = 0; i < walkers.size(); ++i) {
    const TqorNuitkaListWalker& w = walkers[i];
    if (w.State() == TqorNuitkaListWalker::kFailed || w.State() == TqorNuitkaListWalker::kWalking)
      continue;
    if (w.Listed() == 0) continue;
    if (w.Layout().Crc && w.CrcMatched() == 0 && w.CrcFailed() > 0) continue;
    if (best < 0) {
      best = int(i);
      continue;
    }
    const auto a = rank(w, int(i));
    const auto b = rank(walkers[size_t(best)], best);
    if (a.Done != b.Done ? a.Done > b.Done
        : a.Listed != b.Listed ? a.Listed > b.Listed
        : a.Crc != b.Crc ? a.Crc > b.Crc
                         : a.Order > b.Order)
      best = int(i);
  }
  return best;
}
