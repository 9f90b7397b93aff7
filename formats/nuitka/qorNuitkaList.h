// The file list of a Nuitka onefile payload ("KA", a mode byte, then the
// list): name, record, data, repeated, and an empty name at the end. The
// record between a name and its data changed over Nuitka's releases and
// depends on the build's platform and options, and nothing in the payload
// says which it is. So the list is read with every record layout that the
// platform's builds have written, side by side over the same bytes, and the
// layout that reads the whole list cleanly wins.
//
// TqorNuitkaListWalker reads the list with one layout from bytes pushed into
// it (the payload's own bytes, or the output of the one zstd frame of a
// stream-mode payload), so that one pass over the payload serves every
// layout. It stops at the first thing that layout cannot have written
// (Failed) or at damage that no layout could read past (Damaged); the items
// whose records it read are kept in either case.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// The layouts a payload is read with, most recent first: Windows builds'
// (UTF-16LE names) and the others' (UTF-8).
std::vector<TqorNuitkaLayout> NuitkaLayouts(bool wide, bool archiveMode);
// "F Q C Z": the layout's record as text.
std::string NuitkaLayoutText(const TqorNuitkaLayout& layout);
// The releases whose builds write that record ("1.6 - 4.0.8"), for builds of
// the platform.
std::string NuitkaLayoutVersions(const TqorNuitkaLayout& layout);

constexpr uint8_t kNuitkaFlagExecutable = 1;
constexpr uint8_t kNuitkaFlagSymLink = 2;
// A name or link target longer than this (in characters) is not Nuitka's:
// its bootstrap has room for 1024.
constexpr UInt32 kNuitkaMaxNameUnits = 32768;

struct TqorNuitkaEntry {
  size_t NameStart = 0;     // in the walker's name bytes (raw: UTF-16LE or UTF-8)
  UInt32 NameBytes = 0;
  UInt32 TargetBytes = 0;   // a symbolic link's target follows the name's bytes
  uint8_t Flags = 0;
  bool HasFlags = false;
  bool HasCrc = false;
  bool CrcMatches = false;  // known once the data were walked
  bool Whole = false;       // the data lie wholly in the payload
  UInt32 Crc = 0;
  UInt64 Size = 0;          // the file's bytes
  UInt64 PackSize = 0;      // its bytes in the payload (Z in archive mode, else Size)
  UInt64 DataOffset = 0;    // where its data start: in the payload, or in the stream's output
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
  // (a blob whose padding and trailer are checked apart).
  TqorNuitkaListWalker(const TqorNuitkaLayout& layout, UInt64 position, UInt64 limit,
                       UInt32 maxTail);

  // Takes the next bytes. Once the state is not kWalking it takes no more
  // (kDone keeps checking what follows the list's end).
  void Push(const uint8_t* data, size_t size);
  // The bytes ended (at limit, or where the stream stopped). damage names
  // why when they ended early ("the zstd frame is damaged: ..."); empty for
  // the end of the payload.
  void End(const std::string& damage);

  TState State() const { return FState; }
  const std::string& Reason() const { return FReason; }
  const TqorNuitkaLayout& Layout() const { return FLayout; }
  const std::vector<TqorNuitkaEntry>& Entries() const { return FEntries; }
  const std::string& Names() const { return FNames; }
  // Files whose stored CRC matched / did not match their data.
  UInt32 CrcMatched() const { return FCrcMatched; }
  UInt32 CrcFailed() const { return FCrcFailed; }
  // Entries whose record was read whole.
  UInt32 Listed() const { return static_cast<UInt32>(FEntries.size()); }
  // Where the list's terminator ended.
  UInt64 ListEnd() const { return FListEnd; }
  // Bytes taken after the list's end (padding).
  UInt64 TailBytes() const { return FTail; }

 private:
  enum TStep { kName, kRecordFlags, kRecordFields, kTarget, kData, kTail };
  void Fail(const std::string& reason);
  void Damage(const std::string& reason);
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
  std::vector<TqorNuitkaEntry> FEntries;
  std::string FNames;
  TqorNuitkaEntry FCurrent;
  // The field being read: its bytes so far.
  uint8_t FField[32];
  size_t FFieldBytes = 0;
  uint8_t FUnit[2];
  size_t FUnitBytes = 0;
  UInt32 FUnits = 0;
  UInt64 FDataLeft = 0;
  uint8_t FFrameHead[4];
  size_t FFrameHeadBytes = 0;
  unsigned long FCrcValue = 0;
  UInt32 FCrcMatched = 0;
  UInt32 FCrcFailed = 0;
  UInt64 FListEnd = 0;
  UInt64 FTail = 0;
};

// The order in which walkers that ended are preferred, best first: the list
// read to its end cleanly before one that met damage; of those, the one
// that read more records; then a layout with CRCs that matched before one
// without; then the order of the layouts. A walker that failed, or whose
// CRCs all failed, is never taken. Gives the index of the best walker, or
// -1.
int BestNuitkaWalker(const std::vector<TqorNuitkaListWalker>& walkers);
