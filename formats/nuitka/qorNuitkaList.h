// The file list of a Nuitka onefile payload ("KA", a mode byte, then the
// list): name, record, data, repeated, and an empty name at the end. The
// record between a name and its data changed over Nuitka's releases and
// depends on the build's platform and options, and nothing in the payload
// says which it is. So the list is read with every record layout that the
// platform's builds have written (kNuitkaLayouts, one table with the
// releases that write each), side by side over the same bytes, and the
// layout that reads the whole list cleanly wins.
//
// TqorNuitkaListWalker reads the list with one layout from bytes pushed into
// it (the payload's own bytes, or the output of the one zstd frame of a
// stream-mode payload), so that one pass over the payload serves every
// layout. It stops at the first thing that layout cannot have written
// (Failed) or at damage that no layout could read past (Damaged); the items
// whose records it read are kept in either case. The walkers of one list
// share one budget of memory for their records and names, so that a list
// of many tiny entries costs what its bytes in the file allow, not what
// its decoded size would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/qor7zArchive.h"
#include "inflate/qorCrc32.h"
#include "plugin/qor7zInterfaces.h"

// The bytes between a name and its data, in order. Q: the size (u64), F: a
// flags byte, C: the CRC-32 (u32), Z: the size of the file's own zstd frame
// (u32, archive mode).
struct TqorNuitkaLayout {
  bool Wide;         // names are UTF-16LE (Windows builds), else UTF-8
  bool FlagsBefore;  // F Q ...: from 1.6 on POSIX; F bit 2 is a symbolic link
  bool FlagsAfter;   // Q F ...: 1.1 everywhere, 1.2 to 1.5 on POSIX
  bool Crc;          // C after Q (and F): builds that extract into a cache
  bool PackedSize;   // Z last: archive mode, every file a frame of its own
};

// Releases of Nuitka as numbers (major * 10000 + minor * 100 + patch), and
// a range of them with the texts shown for its ends. Hi = kNuitkaReleasesOn:
// still written by the newest releases; HiText then names the last release
// read ("4.0.8"), or is null.
constexpr uint32_t kNuitkaReleasesOn = UINT32_MAX;
struct TqorNuitkaReleases {
  uint32_t Lo;
  const char* LoText;
  uint32_t Hi;
  const char* HiText;
};
// The last release whose sources were read.
constexpr uint32_t kNuitkaLastRead = 40008;
// The overlap of two ranges; false when they have none.
bool IntersectNuitkaReleases(const TqorNuitkaReleases& a, const TqorNuitkaReleases& b,
                             TqorNuitkaReleases& out);
// "1.6 - 4.0.8", "1.1", "4.1 on".
std::string NuitkaReleasesText(const TqorNuitkaReleases& r);

// One row of the table: a layout and the releases whose builds write it
// (one or two ranges).
struct TqorNuitkaLayoutRow {
  TqorNuitkaLayout Layout;
  TqorNuitkaReleases Releases[2];
  UInt32 Ranges;
};
// Every layout, most recent first within each platform's names.
extern const TqorNuitkaLayoutRow kNuitkaLayouts[];
extern const size_t kNuitkaLayoutCount;

// The rows a payload is read with: those of the names' encoding, of
// archive mode (Z) or not.
std::vector<const TqorNuitkaLayoutRow*> NuitkaLayouts(bool wide, bool archiveMode);
// The row of a layout (null for one not in the table).
const TqorNuitkaLayoutRow* NuitkaLayoutRow(const TqorNuitkaLayout& layout);
// "F Q C Z": the layout's record as text.
std::string NuitkaLayoutText(const TqorNuitkaLayout& layout);

constexpr uint8_t kNuitkaFlagExecutable = 1;
constexpr uint8_t kNuitkaFlagSymLink = 2;
// A name or link target longer than this (in characters) is not Nuitka's:
// its bootstrap has room for 1024.
constexpr UInt32 kNuitkaMaxNameUnits = 32768;

// One file of the list, kept small: a list of many empty files holds one
// of these per 11 bytes of file at least.
struct TqorNuitkaEntry {
  UInt64 Size = 0;        // the file's bytes
  UInt64 DataOffset = 0;  // where its data start: in the payload, or in the stream's output
  UInt32 NameStart = 0;   // in the list's name bytes (raw: UTF-16LE or UTF-8)
  UInt32 Crc = 0;
  UInt32 Packed = 0;  // archive mode: Z, the bytes of the file's frame
  UInt32 NameBytes : 17;
  UInt32 Flags : 2;
  UInt32 HasFlags : 1;
  UInt32 HasCrc : 1;
  UInt32 HasPacked : 1;
  UInt32 CrcMatches : 1;   // known once the data were walked
  UInt32 Whole : 1;        // the data lie wholly in the payload
  UInt32 TargetBytes = 0;  // a symbolic link's target follows the name's bytes

  TqorNuitkaEntry()
      : NameBytes(0), Flags(0), HasFlags(0), HasCrc(0), HasPacked(0), CrcMatches(0), Whole(0) {}
  // Its bytes in the payload: Z in archive mode, else its size.
  UInt64 PackSize() const { return HasPacked ? Packed : Size; }
};
using TqorNuitkaEntries = TqorItemList<TqorNuitkaEntry>;

// The memory the walkers of one list may hold for records and names
// together; a walker that would pass it stops, damaged.
struct TqorNuitkaListBudget {
  UInt64 Limit = 0;
  UInt64 Held = 0;
  // The most files a list may have: no more than its bytes in the file (a
  // file takes a few bytes of any real list, compressed or not).
  UInt64 MaxEntries = UINT64_MAX;
};

constexpr UInt32 kNuitkaStopAtListEnd = UINT32_MAX;

class TqorNuitkaListWalker {
 public:
  enum TState { kWalking, kDone, kFailed, kDamaged };

  // position: where the first byte pushed stands (payload offset or output
  // offset); limit: the end of the bytes there are, or UINT64_MAX when that
  // is not known before the end (a stream's output).
  // maxTail: the zero bytes that may follow the list's end (the padding of
  // a payload read in place; none in a stream's output), or
  // kNuitkaStopAtListEnd: the walker takes nothing after the list's end
  // (a blob whose padding and trailer are checked apart, a stream whose
  // bytes after the list are accounted for apart).
  // deferCrc: CRCs are not computed while walking; CheckCrcs does it
  // afterwards from the output kept whole.
  TqorNuitkaListWalker(const TqorNuitkaLayout& layout, UInt64 position, UInt64 limit,
                       UInt32 maxTail, TqorNuitkaListBudget* budget, bool deferCrc = false);
  TqorNuitkaListWalker(TqorNuitkaListWalker&&) = default;

  // Takes the next bytes. Once the state is not kWalking it takes no more
  // (kDone keeps checking what follows the list's end).
  void Push(const uint8_t* data, size_t size);
  // The bytes ended (at limit, or where the stream stopped). damage names
  // why when they ended early ("the zstd frame is damaged: ..."); empty for
  // the end of the payload.
  void End(const std::string& damage);

  TState State() const { return FState; }
  // Whether it takes more bytes: it reads its list, or checks the padding.
  bool Taking() const;
  const std::string& Reason() const { return FReason; }
  const TqorNuitkaLayout& Layout() const { return FLayout; }
  TqorNuitkaEntries& Entries() { return FEntries; }
  std::string& Names() { return FNames; }
  // With the CRCs deferred: checks the files' CRCs against the output (all
  // of it, from its start).
  void CheckCrcs(const uint8_t* output, size_t size);
  // With the CRCs deferred: the output so far (from its start) stops being
  // kept; the CRCs of what it holds are taken now, and the walk goes on
  // taking them as it goes.
  void StopDeferring(const uint8_t* output, size_t size);
  // Files whose stored CRC matched / did not match their data.
  UInt32 CrcMatched() const { return FCrcMatched; }
  UInt32 CrcFailed() const { return FCrcFailed; }
  // Entries whose record was read whole.
  UInt32 Listed() const { return FEntries.Count(); }
  // Where the list's terminator ended.
  UInt64 ListEnd() const { return FListEnd; }
  // Bytes taken after the list's end (padding).
  UInt64 TailBytes() const { return FTail; }

 private:
  enum TStep { kName, kRecordFlags, kRecordFields, kTarget, kData, kTail };
  void Fail(const std::string& reason);
  void Damage(const std::string& reason);
  bool Charge(UInt64 bytes);
  // Room for one more file, within the budget; else damaged.
  bool ChargeEntry();
  void BeginName();
  void FinishName();
  void FinishRecord();
  void StartData();
  void FinishData();
  size_t RecordBytes() const;

  TqorNuitkaLayout FLayout;
  TState FState = kWalking;
  TStep FStep = kName;
  std::string FReason;
  UInt64 FPosition;
  UInt64 FLimit;
  UInt32 FMaxTail;
  TqorNuitkaListBudget* FBudget;
  bool FDeferCrc;
  UInt64 FCharged = 0;
  TqorNuitkaEntries FEntries;
  std::string FNames;
  TqorNuitkaEntry FCurrent;
  // The field being read: its bytes so far.
  uint8_t FField[32] = {};
  size_t FFieldBytes = 0;
  uint8_t FUnit[2] = {};
  size_t FUnitBytes = 0;
  UInt32 FUnits = 0;
  UInt64 FDataLeft = 0;
  uint8_t FFrameHead[4] = {};
  size_t FFrameHeadBytes = 0;
  TqorCrc32 FCrc;
  UInt32 FCrcMatched = 0;
  UInt32 FCrcFailed = 0;
  UInt64 FListEnd = 0;
  UInt64 FTail = 0;
};

// Whether a CRC computed matches the one Nuitka stored (it stores 0 as 1).
inline bool NuitkaCrcMatches(UInt32 actual, UInt32 stored) {
  return actual == stored || (actual == 0 && stored == 1);
}

// The choice among walkers that ended: the list read to its end cleanly
// before one that met damage; of those, the one that read more records;
// then a layout with CRCs that matched, then one without CRCs, then one
// whose CRCs all failed; then the order of the layouts. A walker that
// failed is never taken. Best: its index, or -1.
//
// AllCrcsFailed: the best is a layout with CRCs all of which failed: the
// payload is damaged, and is read that way rather than through a layout
// without CRCs that reads each CRC as data. That is so when the layout with
// CRCs reads more of the list than any other, and when it reads all of it
// and a layout without CRCs does too only by taking 4 bytes or more after
// the list's end as padding in a UTF-8 list (builds with UTF-8 names pad
// nothing). A UTF-16 list (Windows builds pad up to 7 bytes) that both read
// whole stays with the layout without CRCs: there the same bytes are an
// intact list without CRCs whose names are two characters longer, as
// likely as a damaged one with them.
struct TqorNuitkaChoice {
  int Best = -1;
  bool AllCrcsFailed = false;
};
TqorNuitkaChoice ChooseNuitkaWalker(const std::vector<TqorNuitkaListWalker>& walkers);
