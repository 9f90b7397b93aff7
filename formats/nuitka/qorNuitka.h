// Tqor7zNuitkaArchive: the handler of Nuitka's onefile payloads. It finds
// the payload where the build put it (qorNuitkaLocate.h: the file itself,
// appended, a PE resource, a Mach-O section, or a blob in the image that
// qorNuitkaScan.h searches for), reads its file list: a "KA" list in the
// record layout that fits (qorNuitkaList.h) or the debug builds' "KAYKAY!"
// table of contents (qorNuitkaToc.h), and lists and extracts the files:
// stored data copied, each file of a per-file payload decoded from its own
// frame, and the one zstd frame of a stream-mode payload decoded once at
// open for the names and in order at extraction, as a solid archive. What
// the open decoded of that frame is kept when it fits the memory the file's
// size allows (TqorNuitkaKept), so that an extraction right after the open
// does not decode it again. Bytes that no file accounts for are items of
// their own under "[unaccounted]/", with a warning.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "archive/qor7zArchive.h"
#include "formats/nuitka/qorNuitkaList.h"
#include "formats/nuitka/qorNuitkaLocate.h"
#include "inflate/qorZstd.h"

// The archive properties the host has no ID of its own for.
constexpr PROPID kpidNuitkaLayout = kpidUserDefined + 1;
constexpr PROPID kpidNuitkaVersions = kpidUserDefined + 2;
constexpr PROPID kpidNuitkaPlatform = kpidUserDefined + 3;
constexpr PROPID kpidNuitkaLocation = kpidUserDefined + 4;
constexpr PROPID kpidNuitkaOffset = kpidUserDefined + 5;
constexpr PROPID kpidNuitkaSize = kpidUserDefined + 6;
// The POSIX modes given to the files of builds that store flags.
constexpr UInt32 kNuitkaExecutableMode = 0100755;
constexpr UInt32 kNuitkaFileMode = 0100644;
// The folder of the items that stand for bytes no file accounts for.
constexpr wchar_t kNuitkaUnaccountedFolder[] = L"[unaccounted]";

// What an open may decode of one frame: more than both this many times the
// payload's bytes and kNuitkaDecodeFloor makes the payload damaged (a real
// payload expands 2 to 5 times).
constexpr UInt64 kNuitkaDecodeFactor = 256;
constexpr UInt64 kNuitkaDecodeFloor = UInt64(1) << 30;
// What the open keeps of a frame's output for the extraction: at most this,
// and at most kNuitkaKeepPerFileByte / 2 times the file's bytes.
constexpr UInt64 kNuitkaKeepCap = UInt64(256) << 20;
constexpr UInt64 kNuitkaKeepPerFileByte = 7;
// The memory the walkers of a list may hold for records and names: this
// and half the file's bytes.
constexpr UInt64 kNuitkaListMemoryFloor = UInt64(12) << 20;

enum class TqorNuitkaMode : uint8_t { Stored, Stream, PerFile };
// What damage a reading met: none, its bytes ended early, or bad data.
enum class TqorNuitkaDamage : uint8_t { None, UnexpectedEnd, Data };

// A run of bytes that no file accounts for: in the file, or in the output
// of the one frame.
struct TqorNuitkaUnaccounted {
  UInt64 Offset = 0;
  UInt64 Length = 0;
  bool InFrame = false;
};

// The output of a frame as the open keeps it: room taken at once from the
// system, filled from its start (pages of room not yet filled cost
// nothing; where the system has large pages, a fault brings 2 MiB).
class TqorNuitkaKept {
 public:
  TqorNuitkaKept() = default;
  TqorNuitkaKept(TqorNuitkaKept&& other) noexcept { *this = std::move(other); }
  TqorNuitkaKept& operator=(TqorNuitkaKept&& other) noexcept;
  TqorNuitkaKept(const TqorNuitkaKept&) = delete;
  TqorNuitkaKept& operator=(const TqorNuitkaKept&) = delete;
  ~TqorNuitkaKept() { Clear(); }

  const uint8_t* Data() const { return FData; }
  size_t Size() const { return FSize; }
  bool Empty() const { return FSize == 0; }
  // Room for at least n bytes in all; what is kept moves along.
  void Reserve(size_t n);
  // The room after what is kept, and taking n bytes of it as kept.
  uint8_t* Tail() { return FData + FSize; }
  size_t Room() const { return FCapacity - FSize; }
  void Took(size_t n) { FSize += n; }
  void Clear();

 private:
  uint8_t* FData = nullptr;
  size_t FSize = 0, FCapacity = 0;
};

// What reading a payload at one place gave: a list (perhaps damaged, then
// Damage says how and Reason why), or none (Read false, Reason why).
struct TqorNuitkaReading {
  bool Read = false;
  std::string Reason;
  TqorNuitkaDamage Damage = TqorNuitkaDamage::None;
  TqorNuitkaRegion Region;
  TqorNuitkaLayout Layout{};
  TqorNuitkaMode Mode = TqorNuitkaMode::Stored;
  bool Toc = false;  // the table-of-contents layout, not a "KA" list
  bool TocMagic = false;
  UInt64 FrameStart = 0;   // stream mode: where the frame starts
  UInt64 FrameEnd = 0;     // and where the bytes it may use end
  UInt64 FrameBound = 0;   // the most it may decode to
  UInt64 FrameOutput = 0;  // what the open decoded of it
  TqorNuitkaEntries Entries;
  std::string Names;
  std::vector<TqorNuitkaUnaccounted> Unaccounted;
  // The frame's output from its start, as far as the open kept it.
  TqorNuitkaKept Kept;
};

class Tqor7zNuitkaArchive : public Tqor7zArchive {
 public:
  QOR_ARCHIVE_CLASS(Tqor7zNuitkaArchive)

  static GUID GetFormatClassID();
  static std::wstring GetFormatName() { return L"Nuitka"; }
  static std::wstring GetFormatExtension() { return L"nuitka"; }

  // Hides the base's on purpose: the registration reads T's own table:
  // cppcheck-suppress duplInheritedMember
  static constexpr Tqor7zPropInfo kArchiveProps[] = {
      {kpidMethod, VT_BSTR, L""},
      {kpidSolid, VT_BOOL, L""},
      {kpidNuitkaPlatform, VT_BSTR, L"Platform"},
      {kpidNuitkaLayout, VT_BSTR, L"Layout"},
      {kpidNuitkaVersions, VT_BSTR, L"Nuitka"},
      {kpidNuitkaLocation, VT_BSTR, L"Location"},
      {kpidNuitkaOffset, VT_UI8, L"Offset"},
      {kpidNuitkaSize, VT_UI8, L"Physical Size"},
  };
  // cppcheck-suppress duplInheritedMember
  static constexpr Tqor7zPropInfo kItemProps[] = {
      {kpidPath, VT_BSTR, L""},    {kpidSize, VT_UI8, L""},     {kpidPackSize, VT_UI8, L""},
      {kpidCRC, VT_UI4, L""},      {kpidMethod, VT_BSTR, L""},  {kpidPosixAttrib, VT_UI4, L""},
      {kpidSymLink, VT_BSTR, L""}, {kpidComment, VT_BSTR, L""},
  };

  void DoOpen(const UInt64* maxCheckStartPosition, IArchiveOpenCallback* callback) override;
  void DoClose() override;
  void DoGetArchiveProperty(PROPID propID, PROPVARIANT* value) override;
  void DoGetNumberOfItems(UInt32* count) override;
  void DoGetProperty(UInt32 index, PROPID propID, PROPVARIANT* value) override;
  // Mode and Symbolic Link are announced only where a file has flags or is
  // a link, so that listings show no empty columns.
  void DoGetNumberOfProperties(UInt32* count) override;
  void DoGetPropertyInfo(UInt32 index, BSTR* name, PROPID* propID, VARTYPE* varType) override;
  std::unique_ptr<TExtraction> DoBeginExtraction(IArchiveExtractCallback* callback) override;
  UInt64 DoGetItemExtractSize(UInt32 index) override;
  Int32 DoExtractItem(TExtraction& base, UInt32 index, ISequentialOutStream* out) override;

  std::wstring ItemPath(UInt32 index) const;
  std::wstring LinkTarget(UInt32 index) const;
  TqorNuitkaMode Mode() const { return FOpened.Mode; }
  const TqorNuitkaRegion& Region() const { return FOpened.Region; }
  const TqorNuitkaLayout& Layout() const { return FOpened.Layout; }
  // The frame's output the open kept (for tests: decoded once).
  size_t KeptBytes() const { return FOpened.Kept.Size(); }

  struct TOpenWork;

 private:
  struct TNuitkaExtraction;
  class TEntryOutput;

  // The open's steps, each true once the payload is opened.
  UInt64 ReadSmallFileOnce();
  // The stream becomes a copy of the file in memory; its length.
  UInt64 ReadFileIntoMemory(UInt64 length);
  bool OpenNamedPlace(const TqorNuitkaPlaces& places, TOpenWork& work, std::string& why);
  bool OpenTableOfContents(const TqorNuitkaPlaces& places, TOpenWork& work, std::string& why);
  bool OpenBlobInImage(const TqorNuitkaPlaces& places, TOpenWork& work, std::string& why);
  [[noreturn]] void RefuseOpen(const TqorNuitkaPlaces& places, const std::string& why);
  // Takes a reading as the archive's.
  void Take(TqorNuitkaReading&& reading);

  // Reads the "KA" list of a region.
  TqorNuitkaReading ReadList(const TqorNuitkaRegion& region, const TqorNuitkaPlaces& places,
                             TOpenWork& work);
  // Its header: false (with the reason) for none; the mode, and the header
  // of a stream's frame (WindowSize 0 when it does not read).
  bool ReadListHead(TqorNuitkaReading& r, TqorZstdFrameHeader& frame);
  void ReadStoredList(TqorNuitkaReading& r, std::vector<TqorNuitkaListWalker>& walkers,
                      UInt64 listStart, TOpenWork& work);
  // The walker chosen (qorNuitkaList.h) as the reading's list, with its
  // damage; a blob's padding and trailer, a stream's bytes after its frame.
  void TakeChosenWalker(TqorNuitkaReading& r, std::vector<TqorNuitkaListWalker>& walkers,
                        UInt64 listEnd, const std::string& damage);
  // Decodes the reading's frame (FrameStart to FrameEnd) at open: the
  // walkers (if any) get its output, and what fits is kept. True when the
  // frame ended (at frameEnd); else damage says why, unless the walkers
  // took no more. r.Reason is set when the open's read budget is spent.
  bool DecodeAtOpen(TqorNuitkaReading& r, std::vector<TqorNuitkaListWalker>* walkers,
                    UInt64& frameEnd, std::string& damage, TOpenWork& work);
  // What the open may keep of a frame's output.
  static UInt64 KeepCap(const TOpenWork& work);
  // The bytes between a stream's frame end and the region's end: padding,
  // or a run no file accounts for.
  void AccountAfterFrame(TqorNuitkaReading& r, UInt64 frameEnd);
  // A blob's padding and trailer after its list's end: the region's End
  // becomes the trailer's start.
  bool FindBlobTrailer(TqorNuitkaRegion& region, UInt64 listEnd, std::string& reason);
  TqorNuitkaReading ReadToc(UInt64 length, UInt64 start, UInt64 trailerAt, const char* where,
                            const TqorNuitkaPlaces& places, TOpenWork& work);

  const TqorNuitkaEntry* Entry(UInt32 index) const { return FOpened.Entries.At(index); }
  const TqorNuitkaUnaccounted* Unaccounted(UInt32 index) const;
  std::string LinkTargetBytes(UInt32 index) const;
  std::string VersionsText() const;
  Int32 ExtractStored(TNuitkaExtraction& x, UInt64 offset, UInt64 size, const TqorNuitkaEntry* e);
  Int32 ExtractFrame(TNuitkaExtraction& x, const TqorNuitkaEntry& e);
  Int32 ExtractFromStream(TNuitkaExtraction& x, UInt64 offset, UInt64 size,
                          const TqorNuitkaEntry* e);

  TqorNuitkaReading FOpened;
  // The columns that carry something for the opened payload's entries.
  struct TColumns {
    bool Links = false;
    bool Modes = false;
  } FColumns;
  bool ColumnCarries(PROPID propID) const;
};
