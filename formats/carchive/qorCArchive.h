// Tqor7zCArchiveArchive: the handler of PyInstaller's CArchive packages. It
// opens a package into a list of items, answers their properties, hands
// stored entries out as streams and writes each entry's bytes when the
// base's extraction loop asks for them.
#pragma once

#include <vector>

#include "archive/qor7zArchive.h"
#include "formats/carchive/qorCArchiveFormat.h"
#include "formats/carchive/qorCArchiveTriage.h"
#include "formats/carchive/qorNestedPyz.h"
#include "formats/executable/qorExecutableLayout.h"
#include "formats/qorPycHeader.h"
#include "inflate/qor7zZlib.h"

// How an entry's bytes come out. Compiled code that is stored without a
// .pyc header (scripts, and modules of newer builds) gets the package's
// header in front; scripts that hold source text come out as .py files.
enum TqorCArchiveForm : uint8_t {
  kFormAsStored = 0,
  kFormHeaderAdded = 1,
  kFormSourceText = 2,
};

// How the package was found: its cookie at the end of the file, at an end
// that the executable's headers give, with an altered magic at one of those
// places (proven by its package), or searched for back from the end of an
// executable (proven by its package); in a file that is not an executable,
// before zero bytes that align what followed it (a signed PE's "[0]" item)
// or before a code signature (a signed Mach-O's "__LINKEDIT" item); or in
// the file next to an executable that carries the side-load signature where
// its package would end.
enum class TqorPackageFound : uint8_t {
  AtEnd,
  AtStructureEnd,
  AlteredMagic,
  BySearch,
  BeforePadding,
  BeforeSignature,
  SideLoaded,
};

struct TqorStreamTail;

// One item: a TOC entry as the host sees it. A compact record: the name's
// bytes lie in the handler's one name buffer, and the path is made from them
// when the host asks.
struct Tqor7zCArchiveFile {
  UInt32 Position;  // from the package start
  UInt32 PackSize;
  UInt32 DataSize;    // the TOC's Size: the entry's bytes, inflated
  UInt32 NameLength;  // 0: a nameless entry
  UInt32 NameStart;   // in the name buffer; for a nameless entry, its number
  uint8_t CompressFlag;
  uint8_t TypeCode;  // its text is made when the host asks for it
  uint8_t Form;      // how its bytes come out: TqorCArchiveForm
  uint8_t Damage;    // TqorCArchiveDamage bits
};

// What is wrong with an entry beyond what its own bytes show.
enum TqorCArchiveDamage : uint8_t {
  // Its packed bytes overlap those of an entry whose bytes start before
  // them (or at the same byte, earlier in the TOC): nothing of it is
  // written, its extraction is a data error.
  kDamageOverlap = 1,
  // A PYZ entry whose modules the listing should hold (-mpyz) but could not
  // open: its bytes are written as they stand, its extraction is a data
  // error.
  kDamageModulesUnlisted = 2,
};

// The archive properties that the host has no ID of its own for. Where the
// package lies is shown under the names the host gives its own offset,
// physical size and tail size, but with IDs of the format's: with the host's
// IDs, the host would take the bytes around the package for damage and
// warn about every executable.
constexpr PROPID kpidCookieForm = kpidUserDefined + 1;
constexpr PROPID kpidPackageOffset = kpidUserDefined + 2;
constexpr PROPID kpidPackageSize = kpidUserDefined + 3;
constexpr PROPID kpidBytesAfterPackage = kpidUserDefined + 4;
// The key of an encrypted build, as the password to give for its PYZ archive.
constexpr PROPID kpidPyiKey = kpidUserDefined + 5;
// The name of the package file next to an executable that side-loads it.
constexpr PROPID kpidSideLoadedPackage = kpidUserDefined + 6;
// The key module is read at open up to this length: its code is a few
// hundred bytes, but PyInstaller takes a key string of any length (it uses
// the first 16 characters).
constexpr UInt32 kMaxKeyModule = 4u << 20;
// Of the key modules a package holds, this many are read at most; the keys
// are tried in their order, and the first that opens modules is used.
constexpr UInt32 kMaxKeyModules = 8;
// The PyInstaller releases whose packages look like this one, and the serial
// of a PyArmor 8 (and later) runtime.
constexpr PROPID kpidPyiReleases = kpidUserDefined + 7;
constexpr PROPID kpidPyArmorSerial = kpidUserDefined + 8;
// A symbolic link's target is read up to this length, when the host asks
// for it (never held: many links may name one target).
constexpr UInt32 kMaxLinkTarget = 4096;
// Of a name, the handler keeps this many bytes at most: an item path is
// shortened to kMaxItemPath characters, which are made from fewer bytes.
constexpr UInt32 kMaxKeptName = 65536;
// 'o' and 'd' entries that carry bytes come out in this folder, so that
// their names never mix with the program's files.
constexpr wchar_t kMetadataFolder[] = L"[metadata]";

class Tqor7zCArchiveArchive : public Tqor7zArchive {
 public:
  QOR_ARCHIVE_CLASS(Tqor7zCArchiveArchive)

  static GUID GetFormatClassID();
  static std::wstring GetFormatName() { return L"CArchive"; }
  static std::wstring GetFormatExtension() { return L"pydata"; }
  static uint16_t GetFormatFlags() { return 0; }
  // Packages are rewritten (qorCArchiveWriter), never made anew.
  static bool GetFormatUpdate() { return true; }

  // Hides the base's on purpose: the registration reads T's own table:
  // cppcheck-suppress duplInheritedMember
  static constexpr Tqor7zPropInfo kArchiveProps[] = {
      {kpidUnpackVer, VT_UI4, L""},
      {kpidComment, VT_BSTR, L""},
      {kpidPythonVersionText, VT_BSTR, L"Python"},
      {kpidPackageOffset, VT_UI8, L"Offset"},
      {kpidPackageSize, VT_UI8, L"Physical Size"},
      {kpidBytesAfterPackage, VT_UI8, L"Tail Size"},
      {kpidCookieForm, VT_BSTR, L"Cookie"},
      {kpidEncrypted, VT_BOOL, L""},
      {kpidPyiKey, VT_BSTR, L"Key"},
      {kpidSideLoadedPackage, VT_BSTR, L"Package"},
      {kpidCharacts, VT_BSTR, L""},
      {kpidPyiReleases, VT_BSTR, L"PyInstaller"},
      {kpidPyArmorSerial, VT_BSTR, L"PyArmor Serial"},
  };
  // The path comes first: the host's technical listing shows only the
  // properties a format announces.
  // Hides the base's on purpose: the registration reads T's own table:
  // cppcheck-suppress duplInheritedMember
  static constexpr Tqor7zPropInfo kItemProps[] = {
      {kpidPath, VT_BSTR, L""},       {kpidType, VT_BSTR, L""},     {kpidSize, VT_UI8, L""},
      {kpidPackSize, VT_UI8, L""},    {kpidMethod, VT_BSTR, L""},   {kpidSymLink, VT_BSTR, L""},
      {kpidPosixAttrib, VT_UI4, L""}, {kpidCharacts, VT_BSTR, L""}, {kpidOffset, VT_UI8, L""},
      {kpidEncrypted, VT_BOOL, L""},
  };
  // A listing announces the columns that carry something for the open
  // package (AnnouncesColumn): Symbolic Link and Mode only where it has
  // links, Encrypted only where it holds the modules of an encrypted PYZ
  // entry, so that the file manager shows no empty columns.
  bool AnnouncesColumn(PROPID propID) const;

  void DoOpen(const UInt64* maxCheckStartPosition, IArchiveOpenCallback* callback) override;
  void DoGetStream(UInt32 index, ISequentialInStream** stream) override;
  void DoClose() override;
  void DoGetArchiveProperty(PROPID propID, PROPVARIANT* value) override;
  void DoGetNumberOfItems(UInt32* count) override;
  void DoGetProperty(UInt32 index, PROPID propID, PROPVARIANT* value) override;
  std::unique_ptr<TExtraction> DoBeginExtraction(IArchiveExtractCallback* callback) override;
  UInt64 DoGetItemExtractSize(UInt32 index) override;
  Int32 DoExtractItem(TExtraction& base, UInt32 index, ISequentialOutStream* out) override;
  bool DoIsMetadataItem(UInt32 index) override;
  // A test of every item (what 7-Zip's parser runs to learn an archive's
  // size) makes the host's physical size known: the whole file, which the
  // package was found in.
  void DoExtract(const UInt32* indices, UInt32 count, bool testMode,
                 IArchiveExtractCallback* callback) override;
  void DoGetNumberOfProperties(UInt32* count) override;
  void DoGetPropertyInfo(UInt32 index, BSTR* name, PROPID* propID, VARTYPE* varType) override;
  // The switch "pyz" (-mpyz, -mpyz=on|off, -mpyz+|-): the listing holds the
  // modules of the package's PYZ entries too. The other Tarn switches change
  // nothing here.
  void DoSetProperties(const wchar_t* const* names, const PROPVARIANT* values,
                       UInt32 count) override;
  void DoSetProperty(const std::wstring& name, const PROPVARIANT* value) override;
  // The rewrite of the package (qorCArchiveUpdate.cpp), and why a file
  // cannot be rewritten.
  void DoUpdate(TUpdateContext& update) override;
  std::string DoReadOnlyReason() override;
  void DoSetSwitch(const std::wstring& name, bool on) override;

  // The listed size: the data's, and the header's in front of a script.
  UInt64 ItemSize(const Tqor7zCArchiveFile& file) const;
  std::wstring ItemPath(UInt32 index) const;
  // Up to maxBytes of an entry's data (inflated when it is compressed), as
  // far as they lie where the TOC puts them and are sound.
  std::string ReadEntryHead(const Tqor7zCArchiveFile& file, size_t maxBytes);
  // The steps of the open, in their order.
  // Where the package lies: the cookie, the package's start and end, where
  // the entries' data end. Refuses a file that holds none.
  void FindPackage();
  // The TOC walk: one item per entry, the names in the name buffer. Gives
  // the key modules' items (at most kMaxKeyModules).
  std::vector<UInt32> ReadToc();
  static bool IsKeyModule(uint8_t typeCode, const std::string& name, size_t length);
  void WarnOfNewerPython();
  // Entries over another's bytes (kDamageOverlap), with a warning.
  void MarkDamagedEntries();
  // The keys the key modules' code assigns (FKeyTexts, FKeyText).
  void ReadKeys(const std::vector<UInt32>& keyModules);
  // Finds the cookie and the package's end (FCookie, FPackageEnd): at the
  // end of the file, at the ends an executable's headers give, then with an
  // altered magic at those places, then (an executable) the side-load
  // signature at those places, then searched back from the end of an
  // executable after its image. Refuses the file when none holds.
  void LocatePackage(UInt64 length);
  void TakeCookie(const TqorCookiePlace& place, TqorPackageFound how);
  // A file that is not an executable: the package before zero bytes or a
  // code signature that end it; refuses the file otherwise, with the
  // layout's reason and what was looked for.
  void LocatePackageBeforeTrailer(UInt64 length, const TqorStreamTail& tail,
                                  const std::string& layout);
  // An executable that carries the side-load signature where its package
  // would end: its package is the file next to it, opened through the open
  // callback's volume interface; it becomes the stream the handler reads.
  // Refuses with the name looked for when there is none or it has no cookie
  // at its end.
  void OpenSideLoadedPackage(bool windowsExecutable);
  // After the TOC walk: how scripts and modules come out, and the header
  // put in front of compiled code, from the entries' first bytes.
  void DecideForms();
  // Marks the entries whose packed bytes overlap those of another
  // (kDamageOverlap); gives how many.
  UInt32 MarkOverlaps();
  // A symbolic link's target, as the host is shown it.
  std::string LinkTarget(const Tqor7zCArchiveFile& file);
  // Whether an 'o' or 'd' entry stands for a fact only: it carries no bytes.
  static bool IsBareMetadata(const Tqor7zCArchiveFile& file);
  // After the open: the triage of the package (FTriage), from its entries'
  // names, types and first bytes and the names of its PYZ entries' modules.
  void TriageOpenedPackage();

  // For tests.
  UInt64 PackageStart() const { return FPackageStart; }
  UInt64 PackageEnd() const { return FPackageEnd; }
  const Tqor7zCArchiveCookie& Cookie() const { return FCookie; }
  // The key string of an encrypted build (UTF-8); empty when there is none
  // or it cannot be read.
  const std::string& KeyText() const { return FKeyText; }
  TqorPackageFound Found() const { return FFound; }
  // The package file next to the executable, when it is side-loaded; empty
  // otherwise.
  bool SideLoaded() const { return !FSideLoaded.empty(); }
  const std::wstring& SideLoadedPackage() const { return FSideLoaded; }
  const TqorTriage& Triage() const { return FTriage; }
  // For the writer: the stream the package is read from, the file's length,
  // the TOC's length as the cookie gives it, where the entries' data end,
  // the entries, their names and the header of compiled code.
  IInStream* SourceStream() const { return FStream.Get(); }
  UInt64 FileLength() const { return FFileLength; }
  UInt32 TocLength() const { return FTocLength; }
  UInt64 DataEnd() const { return FDataEnd; }
  const TqorItemList<Tqor7zCArchiveFile>& Files() const { return FFiles; }
  const std::string& Names() const { return FNames; }
  const TqorPycHeader& PycHeader() const { return FPycHeader; }
  // The kind of executable the opened file is (None for a standalone
  // package), read when first asked.
  TqorExecutableKind ContainerKind();

 private:
  struct TCArchiveExtraction;

  // The modules of the PYZ entries (FModules) after the package's own
  // entries; the entries whose modules are lost are damaged.
  void OpenNestedArchives();
  // A module of a PYZ entry (item index past the package's entries),
  // extracted by the PYZ handler with the package's key.
  Int32 ExtractNestedModule(TCArchiveExtraction& x, UInt32 index, ISequentialOutStream* out);

  // The steps of an entry's extraction.
  // Holds the extraction's output streams on the host's stream for one
  // entry: progress, then the counter that passes at most size bytes.
  struct TEntryOutput {
    TEntryOutput(TCArchiveExtraction& x, ISequentialOutStream* out, UInt64 size);
    ~TEntryOutput();
    TCArchiveExtraction& X;
  };
  // An entry over another's bytes: counted as done, nothing written.
  Int32 PassOverOverlapping(TCArchiveExtraction& x, const Tqor7zCArchiveFile& file);
  void SeekToEntry(const Tqor7zCArchiveFile& file);
  // A compressed entry: whole when it decodes exactly, else streamed.
  Int32 InflateEntry(TCArchiveExtraction& x, const Tqor7zCArchiveFile& file);
  // A stored entry: its bytes copied, at most the listed size.
  Int32 CopyStoredEntry(TCArchiveExtraction& x, const Tqor7zCArchiveFile& file);
  // After a sound decode or copy: what the written length and the entry's
  // place say of the result.
  Int32 CheckWrittenSize(TCArchiveExtraction& x, const Tqor7zCArchiveFile& file);
  // The entry's bytes that lie before the TOC; whether it runs past there.
  UInt64 AvailableBytes(const Tqor7zCArchiveFile& file) const;
  bool RunsOutside(const Tqor7zCArchiveFile& file) const;

  UInt64 FPackageStart = 0;
  UInt64 FPackageEnd = 0;  // the stream's end, or where an executable's structure puts it
  Tqor7zCArchiveCookie FCookie{};
  UInt32 FTocLength = 0;  // as the cookie gives it (FCookie keeps what the walk left)
  TqorExecutableKind FContainerKind = TqorExecutableKind::None;
  bool FContainerKnown = false;
  TqorPackageFound FFound = TqorPackageFound::AtEnd;
  bool FCookieTaken = false;  // while opening: a cookie was taken (FFound says how)
  UInt64 FDataEnd = 0;  // where the entries' data end: the TOC's start, from the package start
  TqorPycHeader FPycHeader{};         // put in front of compiled code stored without one
  bool FPycMagicFromPackage = false;  // its magic is the package's own (a PYZ's, a module's)
  TqorComPtr<TqorFlateDecodeDecoder> FHeadDecoder;  // for ReadEntryHead
  UInt64 FFileLength = 0;
  UInt64 FHostLength = 0;              // of the stream the host opened (not a side-loaded package)
  bool FWholeTested = false;           // every item was tested: kpidPhySize is answered
  bool FHasCryptoKey = false;          // a pyimod00_crypto_key entry: its PYZ is encrypted
  std::string FKeyText;                // the key that entry's code assigns (the first readable)
  std::vector<std::string> FKeyTexts;  // every key read, in order, each once
  TqorItemList<Tqor7zCArchiveFile> FFiles;
  std::string FNames;
  bool FListModules = false;       // the pyz property
  bool FHasLinks = false;          // a symbolic link ('n') among the entries
  bool FDropCertificate = false;   // the cert property (-mcert=drop)
  TqorNestedPyzArchives FModules;  // with the pyz property
  std::wstring FSideLoaded;        // the package file's name, when side-loaded
  TqorTriage FTriage;
};
