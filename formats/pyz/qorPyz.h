// Tqor7zZlibArchiveArchive: the handler of PyInstaller's PYZ archives. It
// lists every module as a .pyc file in a folder tree and extracts each one
// behind the compiled-module header of the archive's Python. The modules of
// an encrypted archive are decrypted with the password the host gives.
#pragma once

#include <array>
#include <atomic>
#include <vector>

#include "archive/qor7zArchive.h"
#include "formats/pyz/qorPyzCipher.h"
#include "formats/pyz/qorPyzFormat.h"
#include "formats/qorModuleArchiveWriter.h"
#include "formats/qorModuleNames.h"
#include "formats/qorPycHeader.h"
#include "formats/qorPyiCryptoKey.h"

// Whether an archive is encrypted is decided at open from its header's flag
// (every PyInstaller writes one), else from the start of its first non-empty
// modules:
// up to this many, this many bytes of each. Each module is judged again when
// extracted: one that begins as a zlib stream is plain.
constexpr UInt32 kPyzDetectModules = 5;
constexpr UInt32 kPyzDetectBytes = 64;
// The encrypted bytes after the IV that decide, before anything is written,
// whether the key (and which mode) gives a zlib stream.
constexpr UInt32 kPyzKeyProbeBytes = 4096;
// A key that opens no module it is tried on is tested on the starts of up to
// this many other modules, once per key: one that opens any of them makes the
// failure a damaged module, else it is a wrong password.
constexpr UInt32 kPyzKeyProbeModules = 8;
// The header of PyInstaller 1 to 5 is 17 bytes: after the 12, PyInstaller 3
// to 5 write the encryption flag (1 when encrypted) and four zero bytes;
// PyInstaller 1 and 2 the compression level (32 bits) and then the flag.
constexpr UInt32 kPyzLongHeaderSize = 17;
constexpr UInt32 kPyzFlagOffset = 12;
constexpr UInt32 kPyzOldFlagOffset = 16;
// A module's code is never more than this: longer output is a data error
// (PyInstaller's modules are far smaller).
constexpr UInt64 kPyzMaxModuleSize = UInt64(256) << 20;

// The signature test that the host runs on the first bytes of a file.
UInt32 WINAPI ZlibArchiveIsArc(const BYTE* data, size_t size);

// One module. A compact record: the name's bytes lie in the handler's one
// name buffer (shared by names that refer back to one another), and the path
// is made from them when the host asks.
struct Tqor7zZlibArchiveFile {
  UInt32 Position;
  UInt32 PackSize;
  UInt32 NameLength;
  UInt32 NameStart;  // in the name buffer; for a nameless module, its number
  Int32 TypeCode;
  // Its packed bytes overlap those of a module before it (in the order of
  // their places, then of the TOC): damaged, nothing is extracted.
  bool Overlaps;
};

class Tqor7zZlibArchiveArchive : public Tqor7zArchive,
                                 public IqorModuleNames,
                                 public IqorModuleArchiveWriter {
 public:
  QOR_ARCHIVE_CLASS(Tqor7zZlibArchiveArchive)
  ~Tqor7zZlibArchiveArchive() override;

  static GUID GetFormatClassID();
  static std::wstring GetFormatName() { return L"ZlibArchive"; }
  static std::wstring GetFormatExtension() { return L"pyz"; }
  static std::string GetFormatSignature() {
    return std::string(reinterpret_cast<const char*>(kPyzMagic), kPyzMagicSize);
  }
  static void GetFormatIsArc(Func_IsArc* out) { *out = &ZlibArchiveIsArc; }
  static bool GetFormatUpdate() { return true; }

  // Hides the base's on purpose: the registration reads T's own table:
  // cppcheck-suppress duplInheritedMember
  static constexpr Tqor7zPropInfo kArchiveProps[] = {
      {kpidUnpackVer, VT_UI4, L""},
      {kpidPythonVersionText, VT_BSTR, L"Python"},
      {kpidEncrypted, VT_BOOL, L""},
  };
  // Hides the base's on purpose: the registration reads T's own table.
  // The path comes first: the host's technical listing shows only the
  // properties a format announces. The last row, Encrypted, is announced
  // only for an encrypted archive, so that others list as they always did.
  // cppcheck-suppress duplInheritedMember
  static constexpr Tqor7zPropInfo kItemProps[] = {
      {kpidPath, VT_BSTR, L""}, {kpidPackSize, VT_UI8, L""},   {kpidMethod, VT_BSTR, L""},
      {kpidType, VT_BSTR, L""}, {kpidEncrypted, VT_BOOL, L""},
  };

  void DoOpen(const UInt64* maxCheckStartPosition, IArchiveOpenCallback* callback) override;
  void DoClose() override;
  void DoSetProperties(const wchar_t* const* names, const PROPVARIANT* values,
                       UInt32 count) override;
  void DoSetSwitch(const std::wstring& name, bool on) override;
  void DoGetArchiveProperty(PROPID propID, PROPVARIANT* value) override;
  void DoGetNumberOfItems(UInt32* count) override;
  void DoGetNumberOfProperties(UInt32* count) override;
  void DoGetPropertyInfo(UInt32 index, BSTR* name, PROPID* propID, VARTYPE* varType) override;
  void DoGetProperty(UInt32 index, PROPID propID, PROPVARIANT* value) override;
  std::unique_ptr<TExtraction> DoBeginExtraction(IArchiveExtractCallback* callback) override;
  UInt64 DoGetItemExtractSize(UInt32 index) override;
  Int32 DoExtractItem(TExtraction& base, UInt32 index, ISequentialOutStream* out) override;
  // Writing (qorPyzUpdate.cpp): modules kept, replaced, added, deleted and
  // renamed, the archive rewritten as PyInstaller writes one.
  void DoUpdate(TUpdateContext& update) override;
  std::string DoReadOnlyReason() override;
  // The same for a PYZ archive inside another archive that is being
  // updated (a package's PYZ entry, under -mpyz): items is a plan of this
  // archive's modules (IndexInArchive: its module indices; Path: relative
  // to it; UpdateIndex: the host's item, whose new data update reads), key
  // the package's key of an encrypted archive (null: the host's password).
  // Gives the new archive, read back already, as a stream over this open
  // archive's stream and what is new (valid while this handler is open),
  // and its size; the caller writes it where the archive goes.
  using TRewritten = TqorRewrittenArchive;
  TRewritten Rewrite(TUpdateContext& update, const std::vector<TUpdateItem>& items,
                     const TqorPyiCipherKey* key);
  // The same through the interface the package's writer asks for: the key
  // as the package's key module gives it, made into this archive's key.
  TqorRewrittenArchive RewriteModules(TUpdateContext& update, const std::vector<TUpdateItem>& items,
                                      const std::string* keyText) override;

  std::wstring ItemPath(UInt32 index) const;
  // A namespace package without bytes is a folder; one that carries a code
  // object (PyInstaller 6 before 6.16) comes out as a module, name.pyc.
  static bool IsFolder(const Tqor7zZlibArchiveFile& file) {
    return file.TypeCode == kPyzNamespacePackage && file.PackSize == 0;
  }
  static Int32 PathTypeCode(const Tqor7zZlibArchiveFile& file) {
    return file.TypeCode == kPyzNamespacePackage && file.PackSize != 0 ? kPyzModule : file.TypeCode;
  }
  const Tqor7zZlibArchiveHeader& Header() const { return FHeader; }
  // Whether the modules are encrypted.
  bool IsEncrypted() const { return FEncrypted; }
  // Whether the header's flag marks the archive as encrypted.
  bool IsMarkedEncrypted() const { return FMarkedEncrypted; }
  // How many keys the input stream carried at open.
  size_t CarriedKeyCount() const { return FCarriedKeys.size(); }
  // The modules whose packed bytes overlap another's.
  UInt32 OverlappingModules() const { return FOverlapping; }
  // The mode once an extraction has found it (kept while the archive is
  // open).
  TqorPyzCipherMode CipherMode() const { return FCipherMode.load(); }
  // Each distinct module name once: names that refer back to one are one.
  void VisitModuleNames(TqorModuleNameVisitor& visitor) const override;
  TqorModuleCipher FindModuleCipher(const std::string& key) override;

  // The module records, and a module's name as the TOC holds it.
  const Tqor7zZlibArchiveFile& File(UInt32 index) const { return FFiles[index]; }
  std::string NameBytes(UInt32 index) const {
    const Tqor7zZlibArchiveFile& f = FFiles[index];
    return f.NameLength ? FNames.substr(f.NameStart, f.NameLength) : std::string();
  }
  bool TocIsDict() const { return FTocIsDict; }
  bool TocIsFlagged() const { return FTocFlagged; }

 protected:
  void* FindInterface(REFIID iid) override;

 private:
  struct TPyzExtraction;
  struct TPyzWholeState;
  void ReturnWholeState(std::unique_ptr<TPyzWholeState> state);
  void RefusePackageThatBeginsWithItsPyz();

  // At open: whether the first non-empty modules are encrypted: none of
  // them begins as a zlib stream, and each has room for an IV and data.
  bool DetectEncryption();
  // At open: the header's encryption flag, where the header has one.
  enum class TPyzFlag : uint8_t { None, Plain, Encrypted };
  TPyzFlag ReadEncryptionFlag(UInt32 firstPosition);
  // At open: marks the modules whose packed bytes overlap, and counts them.
  void MarkOverlaps();
  Int32 ExtractPlain(TPyzExtraction& x, const Tqor7zZlibArchiveFile& file,
                     ISequentialOutStream* out);
  // Streams a module's zlib stream from in to out, its code cut at
  // kPyzMaxModuleSize.
  Int32 Inflate(TPyzExtraction& x, ISequentialInStream* in, UInt64 inSize,
                ISequentialOutStream* out);
  // What a key that opens a module's start in no mode says of that module:
  // a data error when the key opens other modules, a wrong password else.
  Int32 KeyFailed(TPyzExtraction& x, UInt32 index);
  // Whether the start of a module decrypts to a zlib stream with the key,
  // and in which mode (Unknown: none; a plain module tells nothing).
  bool KeyOpensStart(TPyzExtraction& x, const Tqor7zZlibArchiveFile& file);
  TqorPyzCipherMode ModeThatOpensStart(TqorAes128& aes, const Tqor7zZlibArchiveFile& file);
  enum class TKeyVerdict : uint8_t { Unknown, Opens, OpensNone };
  TKeyVerdict KeyVerdict(const TqorPyiCipherKey& key);
  void SetKeyVerdict(const TqorPyiCipherKey& key, TKeyVerdict verdict);
  bool IsItemEncrypted(const Tqor7zZlibArchiveFile& file) const {
    return FEncrypted && file.PackSize != 0;
  }
  // The key of one Extract call: the host's password, asked for once, made a
  // key by PyInstaller's rule. None when the host has no password interface
  // or gives none; a failure of the host is raised.
  void AskPassword(TPyzExtraction& x);
  // The next key an extraction tries: the keys the input stream carries (a
  // package's, in their order; those known to open nothing are passed
  // over), then the password that opened modules earlier while the archive
  // is open, then the host's, asked for once per call. False when none is
  // left.
  bool NextKey(TPyzExtraction& x);
  Int32 ExtractEncrypted(TPyzExtraction& x, UInt32 index, ISequentialOutStream* out);
  // Counts the bytes of a module that extraction leaves unread as done, and
  // gives the result.
  Int32 FinishUnread(TPyzExtraction& x, UInt64 unread, Int32 result);

  struct TPyzWriter;
  // What the writer keeps of the TOC's form and the header's length.
  bool FTocIsDict = false;
  bool FTocFlagged = false;
  UInt32 FFirstModule = 0;  // the place of the first module's bytes (or the TOC's)
  UInt32 FNameless = 0;
  Tqor7zZlibArchiveHeader FHeader{};
  TqorPycHeader FPycHeader{};  // written in front of every module
  TqorItemList<Tqor7zZlibArchiveFile> FFiles;
  std::string FNames;
  bool FEncrypted = false;
  bool FMarkedEncrypted = false;
  bool FSaidEncrypted = false;  // the "encrypted" property: decrypt what does not inflate
  UInt32 FOverlapping = 0;
  // Guards the keys' verdicts and the remembered key.
  std::atomic_flag FKeyLock = ATOMIC_FLAG_INIT;
  // What each key tried so far does (a handful: one per password given).
  std::vector<std::pair<TqorPyiCipherKey, TKeyVerdict>> FKeyVerdicts;
  // The paths of long names, by the name's place: entries that refer back
  // to one long name get its path made once. A few slots, so that the room
  // stays bounded whatever the names.
  struct TPathSlot {
    UInt32 NameStart = 0;
    UInt32 NameLength = 0;  // 0: empty slot
    Int32 TypeCode = 0;
    std::wstring Path;
  };
  static constexpr size_t kPathSlots = 16;
  static constexpr UInt32 kPathCachedFrom = 512;  // name bytes
  mutable TPathSlot FPathSlots[kPathSlots];
  mutable std::atomic_flag FPathLock = ATOMIC_FLAG_INIT;
  // The keys the input stream carries (the package's, when the host opened
  // a package's PYZ entry by the stream the package gave it).
  std::vector<TqorPyiCipherKey> FCarriedKeys;
  // The host's password that opened a module: kept while the archive is
  // open, so that the user is asked once per open archive, not once per
  // extraction (under FKeyLock).
  TqorPyiCipherKey FRememberedKey{};
  bool FHasRememberedKey = false;
  std::atomic<TqorPyzCipherMode> FCipherMode{TqorPyzCipherMode::Unknown};
  // One spare decoding state for every PYZ archive of the process, kept
  // between extraction calls (a package's listing extracts its PYZ modules
  // one call each): a package may hold thousands of PYZ archives open, and a
  // state kept by each would cost their count, not their bytes.
  static std::atomic<TPyzWholeState*>& SpareWhole();
};
