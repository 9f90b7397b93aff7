// The PYZ archives inside a package, opened as archives of their own by the
// format the registry holds for PYZ archives, over the entry's bytes in the
// package (no copy).
//
// - OpenNestedPyz: one such open, for whoever needs a PYZ entry's modules
//   (the listing with the "pyz" property, the triage's module names).
// - TqorNestedPyzArchives: the modules of a package's PYZ entries as items
//   of the package's own listing (7-Zip's -mpyz). They follow the package's
//   entries under "<entry>_extracted/", listed and extracted exactly as the
//   PYZ format lists and extracts them. An encrypted PYZ gets the package's
//   keys in their order; where none fits anything, the host's password.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "archive/qor7zArchive.h"

// Opens the PYZ archive whose size bytes begin at start in stream. encrypted:
// the package has a key, so modules that do not inflate as they stand are
// decrypted, whatever the PYZ's header and first modules say. An archive
// that the PYZ format refuses gives null, and its reason in *refusal (when
// given); a failing host raises its code.
TqorComPtr<IInArchive> OpenNestedPyz(IInStream* stream, UInt64 start, UInt64 size, bool encrypted,
                                     std::string* refusal = nullptr);

class TqorNestedPyzArchives {
 public:
  // A PYZ entry of the package, as the listing of its modules needs it.
  struct TSource {
    UInt32 Entry;       // the package's item index
    std::wstring Path;  // the entry's item path
    UInt64 Start;       // of its bytes, in the stream
    UInt64 Size;        // its packed bytes
    bool Compressed;    // its bytes are a zlib stream
    bool Whole;         // its bytes are all there, as many as its data
  };
  // Which keys a call of extraction tries: the package's keys in their
  // order from the one that last opened modules; once none fits, the
  // host's password, asked for once in the call (as the host expects of an
  // extraction) and given to every module after.
  struct TKeyState {
    size_t Key = 0;
    bool PackageKeysFailed = false;
    bool HostAsked = false;
    HRESULT HostAnswer = S_OK;
    bool HostNull = false;  // the host answered S_OK with no text
    std::wstring HostPassword;
  };

  TqorNestedPyzArchives() = default;
  TqorNestedPyzArchives(const TqorNestedPyzArchives&) = delete;
  TqorNestedPyzArchives& operator=(const TqorNestedPyzArchives&) = delete;
  ~TqorNestedPyzArchives() { Close(); }

  // Opens the sources in their order; their modules become items from
  // firstItem on. What could not be listed is said in *problems ("; "
  // between sources), and the entries whose modules are lost because their
  // bytes are no PYZ archive are added to *unlisted. withKey: the package
  // has a key.
  void Open(IInStream* stream, const std::vector<TSource>& sources, UInt32 firstItem, bool withKey,
            std::wstring* problems, std::vector<UInt32>* unlisted);
  void Close();

  // The modules listed, and whether any archive announces encrypted items.
  UInt32 ItemCount() const { return FItems; }
  bool AnyEncrypted() const { return FEncrypted; }
  // Whether item index is a module listed here.
  bool Holds(UInt32 index) const;
  // The package's entry and the module's index in its archive of item
  // index; false for an index that is no module listed here.
  bool Locate(UInt32 index, UInt32* entry, UInt32* inner) const;
  // The opened archive of the package's entry, or null.
  TqorComPtr<IInArchive> ArchiveOfEntry(UInt32 entry) const;

  // A module's property, as the PYZ handler gives it; the path under its
  // entry's folder (shortened as every item path is), the offset of its
  // bytes in the package's stream (the PYZ entry's start and the module's
  // place in it, when that lies inside the entry). Nothing for an index
  // that is no module.
  void GetProperty(UInt32 index, PROPID propID, PROPVARIANT* value) const;
  // The packed bytes of a module (0 for an index that is no module).
  UInt64 PackSize(UInt32 index) const;
  // Extracts a module to out, with the package's keys (then the host's
  // password) for an encrypted PYZ. Gives the result the PYZ handler gave;
  // a data error for an index that is no module. A failing host raises.
  Int32 Extract(UInt32 index, const std::vector<std::string>& keys, TKeyState& state,
                IArchiveExtractCallback* host, ISequentialOutStream* out) const;

 private:
  struct TNested {
    UInt32 Entry;  // the package's entry
    UInt32 First;  // the item index of its first module
    UInt32 Count;
    UInt64 Start;  // its bytes in the stream
    UInt64 Size;
    std::wstring Prefix;  // "<entry path>_extracted" and a separator
  };
  // The nested archive that holds item index, and the module's index in it.
  const TNested* Find(UInt32 index, UInt32* inner) const;
  // The opened archive of a nested one: a few stay open, the one asked for
  // the longest ago is closed for another (so that a package of thousands of
  // PYZ entries costs their records, not thousands of open archives) and
  // opened again when asked for. Null if it no longer opens.
  TqorComPtr<IInArchive> Archive(const TNested& nested) const;
  void KeepOpen(size_t nested, const TqorComPtr<IInArchive>& archive) const;
  // One extraction of a module with one key (null: the host's password);
  // *usedKey tells whether the PYZ handler asked for it.
  Int32 ExtractWith(const TNested& nested, UInt32 inner, const std::string* key, TKeyState& state,
                    IArchiveExtractCallback* host, ISequentialOutStream* out, bool* usedKey) const;

  static constexpr size_t kOpenArchives = 8;
  struct TOpen {
    size_t Nested;
    TqorComPtr<IInArchive> Archive;
  };
  std::vector<TNested> FNested;
  mutable std::vector<TOpen> FOpen;  // the most recently asked for last
  mutable std::atomic_flag FOpenLock = ATOMIC_FLAG_INIT;
  TqorComPtr<IInStream> FStream;
  bool FWithKey = false;
  UInt32 FItems = 0;
  bool FEncrypted = false;
};
