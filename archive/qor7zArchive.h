// Tqor7zArchive: the base of every format handler. It implements the host's
// archive interfaces once and reduces a format to a set of slots: class-level
// slots (static members that a format hides with its own) that describe the
// format, and instance slots (virtual Do... members) that open, list and
// extract.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "archive/qor7zGlobalExternalCodecs.h"
#include "plugin/qor7zCreateObject.h"
#include "plugin/qor7zInterfaces.h"
#include "streams/qor7zProgress.h"
#include "streams/qor7zStreamUtils.h"

// The separator of folders in item paths, as the host expects it.
#ifdef _WIN32
constexpr wchar_t kItemPathSeparator = L'\\';
#else
constexpr wchar_t kItemPathSeparator = L'/';
#endif

// An item path as the host expects it: on hosts whose separator is "/", a
// "\\" that a Windows build of PyInstaller wrote is a folder separator too,
// so that the same folder tree comes out on every host.
inline void ToHostSeparators(std::wstring& path) {
  if (kItemPathSeparator != L'\\')
    for (auto& c : path)
      if (c == L'\\') c = kItemPathSeparator;
}

// 8-bit text to wide text with a code page (0: the ANSI code page); a code
// page that cannot decode it falls back to the ANSI code page.
std::wstring DecodeText(UINT codePage, const char* bytes, size_t length);

// One row of a format's table of item or archive properties.
struct Tqor7zPropInfo {
  PROPID PropID;
  VARTYPE VarType;
  const wchar_t* Name;  // empty: the host names the property itself
};

// A format's property table as the class descriptor holds it: a format
// declares `static constexpr Tqor7zPropInfo kItemProps[] = {...}` (and
// kArchiveProps); the base's are none.
struct Tqor7zPropTable {
  const Tqor7zPropInfo* Rows;
  UInt32 Count;
};
template <size_t N>
constexpr Tqor7zPropTable PropTableOf(const Tqor7zPropInfo (&rows)[N]) {
  return {rows, static_cast<UInt32>(N)};
}
constexpr Tqor7zPropTable PropTableOf(std::nullptr_t) { return {nullptr, 0}; }

// The POSIX mode of a symbolic link (S_IFLNK | 0777), as tar archives give
// it: every format's links show it.
constexpr UInt32 kSymLinkMode = 0120777;

// Tarn's switches (7-Zip's -m<name>, -m<name>=on|off, -m<name>+|-). Every
// format takes every one of them, so that a pipeline that passes the same
// switches to every file it meets loses no file that a Tarn format opens:
// a switch that means nothing to a format changes nothing there.
//   pyz        CArchive: the listing holds the modules of the PYZ entries
//   encrypted  ZlibArchive: modules that do not inflate are decrypted
constexpr wchar_t kModulesSwitch[] = L"pyz";
constexpr wchar_t kEncryptedSwitch[] = L"encrypted";
constexpr const wchar_t* kTarnSwitches[] = {kModulesSwitch, kEncryptedSwitch};
// A switch's value as 7-Zip passes it: none or an empty text (on), a flag,
// a number, or the texts on, off, + and - (any case). Raises E_INVALIDARG
// for anything else.
bool TarnSwitchValue(const PROPVARIANT* value);

class Tqor7zArchive;
class Tqor7zProgress;
class Tqor7zUpdateCallback;

// The class descriptor of a handler class: its class-level slots, and which
// instance slots the class supplies itself (the interfaces it answers depend
// on them).
struct Tqor7zArchiveClass : Tqor7zObjectClass {
  std::wstring (*GetFormatName)();
  std::wstring (*GetFormatExtension)();
  std::wstring (*GetFormatAddExtension)();
  bool (*GetFormatUpdate)();
  std::string (*GetFormatSignature)();
  std::string (*GetFormatMultiSignature)();
  UInt32 (*GetFormatSignatureOffset)();
  uint16_t (*GetFormatFlags)();
  void (*GetFormatIsArc)(Func_IsArc* out);
  Tqor7zPropTable ItemProps;
  Tqor7zPropTable ArchiveProps;
  bool OverridesDoOpenSeq;
  bool OverridesDoGetStream;
  bool OverridesDoUpdateItems;
};

// The format registry, in format-index order.
const TqorClassList<const Tqor7zArchiveClass*>& FormatRegistry();
// Registers the class for CreateObject, then as the next format.
void RegisterFormatClass(const Tqor7zArchiveClass* archiveClass);

// The host's error flags of an opened archive (kpidErrorFlags).
constexpr uint16_t kArcErrorHeaders = 1 << 1;

// Handler flags of the format description (the host's numbering).
enum : uint16_t {
  kFormatFlagKeepName = 1 << 0,
  kFormatFlagAltStreams = 1 << 1,
  kFormatFlagNtSecure = 1 << 2,
};

class Tqor7zArchive : public Tqor7zObject,
                      public IInArchive,
                      public IArchiveGetRawProps,
                      public IInArchiveGetStream,
                      public IOutArchive,
                      public ISetProperties,
                      public ISetCompressCodecsInfo {
 public:
  Tqor7zArchive();
  ~Tqor7zArchive() override;

  virtual const Tqor7zArchiveClass& GetClass() const = 0;

  // --- class-level slots, base behaviour (formats hide them)
  static std::wstring GetFormatName() { return L"Tqor7zArchive"; }
  static std::wstring GetFormatExtension() { return std::wstring(); }
  static std::wstring GetFormatAddExtension() { return std::wstring(); }
  static bool GetFormatUpdate() { return false; }
  static std::string GetFormatSignature() { return std::string(); }
  static std::string GetFormatMultiSignature() { return std::string(); }
  static UInt32 GetFormatSignatureOffset() { return 0; }
  static uint16_t GetFormatFlags() { return 0; }
  static void GetFormatIsArc(Func_IsArc* out) { *out = nullptr; }
  // The property tables that the base's property-info slots answer from.
  static constexpr std::nullptr_t kItemProps = nullptr;
  static constexpr std::nullptr_t kArchiveProps = nullptr;

  // --- IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return TqorInterfacedObject::AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return TqorInterfacedObject::Release(); }

  // --- IInArchive
  HRESULT STDMETHODCALLTYPE Open(IInStream* stream, const UInt64* maxCheckStartPosition,
                                 IArchiveOpenCallback* openCallback) override;
  HRESULT STDMETHODCALLTYPE Close() override;
  HRESULT STDMETHODCALLTYPE GetNumberOfItems(UInt32* numItems) override;
  HRESULT STDMETHODCALLTYPE GetProperty(UInt32 index, PROPID propID,
                                        PROPVARIANT* value) override;
  HRESULT STDMETHODCALLTYPE Extract(const UInt32* indices, UInt32 numItems, Int32 testMode,
                                    IArchiveExtractCallback* extractCallback) override;
  HRESULT STDMETHODCALLTYPE GetArchiveProperty(PROPID propID, PROPVARIANT* value) override;
  HRESULT STDMETHODCALLTYPE GetNumberOfProperties(UInt32* numProps) override;
  HRESULT STDMETHODCALLTYPE GetPropertyInfo(UInt32 index, BSTR* name, PROPID* propID,
                                            VARTYPE* varType) override;
  HRESULT STDMETHODCALLTYPE GetNumberOfArchiveProperties(UInt32* numProps) override;
  HRESULT STDMETHODCALLTYPE GetArchivePropertyInfo(UInt32 index, BSTR* name, PROPID* propID,
                                                   VARTYPE* varType) override;

  // --- IArchiveGetRawProps
  HRESULT STDMETHODCALLTYPE GetParent(UInt32 index, UInt32* parent,
                                      UInt32* parentType) override;
  HRESULT STDMETHODCALLTYPE GetRawProp(UInt32 index, PROPID propID, const void** data,
                                       UInt32* dataSize, UInt32* propType) override;
  HRESULT STDMETHODCALLTYPE GetNumRawProps(UInt32* numProps) override;
  HRESULT STDMETHODCALLTYPE GetRawPropInfo(UInt32 index, BSTR* name, PROPID* propID) override;

  // --- IInArchiveGetStream
  HRESULT STDMETHODCALLTYPE GetStream(UInt32 index, ISequentialInStream** stream) override;

  // --- IOutArchive
  HRESULT STDMETHODCALLTYPE UpdateItems(ISequentialOutStream* outStream, UInt32 numItems,
                                        IArchiveUpdateCallback* updateCallback) override;
  HRESULT STDMETHODCALLTYPE GetFileTimeType(UInt32* type) override;

  // --- ISetProperties
  HRESULT STDMETHODCALLTYPE SetProperties(const wchar_t* const* names,
                                          const PROPVARIANT* values, UInt32 numProps) override;

  // --- ISetCompressCodecsInfo
  HRESULT STDMETHODCALLTYPE SetCompressCodecsInfo(ICompressCodecsInfo* info) override;

  // --- instance slots. Out-arguments arrive preset by the interface method;
  // a slot that has nothing to report leaves them so. Failures are raised.
  virtual HRESULT DoOpenSeq(ISequentialInStream* stream);
  virtual void DoOpen(const UInt64* maxCheckStartPosition, IArchiveOpenCallback* callback);
  virtual void DoGetStream(UInt32 index, ISequentialInStream** stream);
  virtual void DoExtract(const UInt32* indices, UInt32 count, bool testMode,
                         IArchiveExtractCallback* callback);
  virtual void DoClose();
  virtual void DoGetNumberOfArchiveProperties(UInt32* count);
  virtual void DoGetArchivePropertyInfo(UInt32 index, BSTR* name, PROPID* propID,
                                        VARTYPE* varType);
  virtual void DoGetArchiveProperty(PROPID propID, PROPVARIANT* value);
  virtual void DoGetNumberOfItems(UInt32* count);
  virtual void DoGetNumberOfProperties(UInt32* count);
  virtual void DoGetPropertyInfo(UInt32 index, BSTR* name, PROPID* propID, VARTYPE* varType);
  virtual void DoGetProperty(UInt32 index, PROPID propID, PROPVARIANT* value);
  virtual void DoGetNumRawProps(UInt32* count);
  virtual void DoGetRawPropInfo(UInt32 index, BSTR* name, PROPID* propID);
  virtual void DoGetRawProp(UInt32 index, PROPID propID, const void** data, UInt32* dataSize,
                            UInt32* propType);
  virtual void DoGetParent(UInt32 index, UInt32* parent, UInt32* parentType);
  virtual void DoInitProperties();
  // The names SetProperties takes besides "cp" and "x": by default Tarn's
  // switches (kTarnSwitches), which every format takes.
  virtual void DoListPropertyNames();
  // A name that SetProperties took, with its value; a Tarn switch comes to
  // DoSetSwitch instead, its value read once (TarnSwitchValue). A switch
  // that means nothing to a format is left alone there.
  virtual void DoSetProperty(const std::wstring& name, const PROPVARIANT* value);
  virtual void DoSetSwitch(const std::wstring& name, bool on);
  virtual void DoSetProperties(const wchar_t* const* names, const PROPVARIANT* values,
                               UInt32 count);
  virtual void DoUpdateItems(ISequentialOutStream* outStream, UInt32 count,
                             Tqor7zUpdateCallback* callback);
  virtual void DoUpdateItemsRaw(ISequentialOutStream* outStream, UInt32 count,
                                IArchiveUpdateCallback* callback);
  virtual void DoGetFileTimeType(UInt32* type);

  // --- the steps of the base's extraction loop (DoExtract). The loop checks
  // every index, announces the total of DoGetItemExtractSize over the items
  // asked for, then for each item asks the host for its stream (a
  // discarding one in test mode; none means skip), announces the operation,
  // runs DoExtractItem with the stream or counts a skipped item's size as
  // done, and reports the item's result. A failure of the host is raised
  // with its code and ends the call.
  //
  // The working objects of one call: the progress accumulator, and whatever
  // a format adds by deriving from it (decoder, counting streams).
  struct TExtraction {
    explicit TExtraction(IArchiveExtractCallback* callback) : Progress(callback) {}
    virtual ~TExtraction() = default;
    Tqor7zProgress Progress;
  };
  virtual std::unique_ptr<TExtraction> DoBeginExtraction(IArchiveExtractCallback* callback);
  // The bytes an item counts for progress.
  virtual UInt64 DoGetItemExtractSize(UInt32 index);
  // Whether an item stands for a fact rather than a file (a format's
  // metadata): the loop asks the host for it in skip mode, so that nothing
  // is created for it, and reports it OK.
  virtual bool DoIsMetadataItem(UInt32 index);
  // Writes one item's bytes to out and gives its operation result (kOK,
  // kDataError, ...). Damaged data are the item's result; failures of the
  // host are raised.
  virtual Int32 DoExtractItem(TExtraction& x, UInt32 index, ISequentialOutStream* out);

  // --- operations that formats use
  // 8-bit text to the host's wide text with FCodePage (0: the ANSI code page).
  std::wstring DecodeText(const char* bytes, size_t length) const;
  std::wstring DecodeText(const std::string& bytes) const {
    return DecodeText(bytes.data(), bytes.size());
  }
  void EnsureBuffer();
  void InternalClose();
  void ReadArchiveName();

  // Answers a property-info slot from row index of a constant table; an index
  // beyond the table leaves the out-arguments as preset.
  static void AnswerPropInfo(const Tqor7zPropInfo* table, UInt32 rows, UInt32 index,
                             BSTR* name, PROPID* propID, VARTYPE* varType);

  // Read access for tests and formats.
  bool IsOpen() const { return FStream.Get() != nullptr; }
  // Why the last Open refused the data (S_FALSE with a reason, or an archive
  // that stands for its error); empty after an open that succeeded or failed
  // otherwise. TARN_DEBUG=1 in the environment prints it on the standard
  // error too.
  const std::string& Refusal() const { return FRefusal; }
  // Whether the last Open gave an archive without items that stands for its
  // error (the format's own data that it cannot open: EOwnDataRefusal).
  bool OnlyError() const { return FOnlyError; }
  UInt32 CodePage() const { return FCodePage; }
  const std::wstring& ArchiveName() const { return FArchiveName; }
  const std::wstring& ArchiveExt() const { return FArchiveExt; }
  const Tqor7zCompressCodecsInfo& CodecsInfo() const { return *FCodecsInfo; }
  CRITICAL_SECTION& Lock() { return FLock; }

  static constexpr UInt32 kBufferSize = kStreamBlockSize;

 protected:
  void* FindInterface(REFIID iid) override;
  void BeforeDestruction() override;

  // Adds a warning to the archive's (7-Zip shows them after opening):
  // warnings add up, each once, in the order they were found.
  void AddWarning(const std::wstring& text);
  void AddWarning(const char* format, ...)
#if defined(_WIN32)
      __attribute__((format(gnu_printf, 2, 3)))
#else
      __attribute__((format(printf, 2, 3)))
#endif
      ;

  CRITICAL_SECTION FLock;
  std::vector<std::wstring> FPropNames;
  int32_t FPropNameCount = 0;
  bool FPropNamesListed = false;
  Tqor7zCompressCodecsInfo* FCodecsInfo = nullptr;
  TqorComPtr<IInStream> FStream;
  std::wstring FArchiveName;
  std::wstring FArchiveExt;
  UInt32 FCodePage = 0;
  TqorComPtr<IArchiveOpenCallback> FOpenCallback;
  uint16_t FWarningFlags = 0;
  std::wstring FWarning;  // grown by AddWarning only
  uint16_t FErrorFlags = 0;
  std::wstring FError;
  bool FOnlyError = false;  // see OnlyError()
  std::wstring FErrorType;
  std::string FRefusal;
  unsigned char* FBuffer = nullptr;
};

// Makes the descriptor of handler class T from its class-level slots, and
// creates instances of T (DoInitProperties runs once construction is done).
template <class T>
Tqor7zObject* CreateArchiveInstance() {
  T* object = new T();
  object->DoInitProperties();
  return object;
}

// Whether handler class T supplies an instance slot itself: the member that
// name lookup finds in T is then declared by T (or a class between), so its
// pointer type names that class instead of the base.
#define QOR_DECLARES_SLOT(T, Slot) \
  (!std::is_same<decltype(&T::Slot), decltype(&Tqor7zArchive::Slot)>::value)

template <class T>
const Tqor7zArchiveClass& ArchiveClassOf() {
  static const Tqor7zArchiveClass descriptor = [] {
    Tqor7zArchiveClass c;
    c.Create = &CreateArchiveInstance<T>;
    c.GetFormatClassID = &T::GetFormatClassID;
    c.GetFormatName = &T::GetFormatName;
    c.GetFormatExtension = &T::GetFormatExtension;
    c.GetFormatAddExtension = &T::GetFormatAddExtension;
    c.GetFormatUpdate = &T::GetFormatUpdate;
    c.GetFormatSignature = &T::GetFormatSignature;
    c.GetFormatMultiSignature = &T::GetFormatMultiSignature;
    c.GetFormatSignatureOffset = &T::GetFormatSignatureOffset;
    c.GetFormatFlags = &T::GetFormatFlags;
    c.GetFormatIsArc = &T::GetFormatIsArc;
    c.ItemProps = PropTableOf(T::kItemProps);
    c.ArchiveProps = PropTableOf(T::kArchiveProps);
    c.OverridesDoOpenSeq = QOR_DECLARES_SLOT(T, DoOpenSeq);
    c.OverridesDoGetStream = QOR_DECLARES_SLOT(T, DoGetStream);
    c.OverridesDoUpdateItems =
        QOR_DECLARES_SLOT(T, DoUpdateItems) || QOR_DECLARES_SLOT(T, DoUpdateItemsRaw);
    return c;
  }();
  return descriptor;
}

// Inside a handler class: ties instances to the class's descriptor.
#define QOR_ARCHIVE_CLASS(T) \
  const Tqor7zArchiveClass& GetClass() const override { return ArchiveClassOf<T>(); }

// Wraps the host's update callback together with its raw-properties
// interface, for formats that write archives. Not reference counted.
class Tqor7zUpdateCallback {
 public:
  explicit Tqor7zUpdateCallback(IArchiveUpdateCallback* callback);
  Tqor7zUpdateCallback(const Tqor7zUpdateCallback&) = delete;
  Tqor7zUpdateCallback& operator=(const Tqor7zUpdateCallback&) = delete;
  ~Tqor7zUpdateCallback();

  IArchiveUpdateCallback* Callback() const { return FCallback.Get(); }
  IArchiveGetRawProps* RawProps() const { return FRawProps.Get(); }

 private:
  TqorComPtr<IArchiveUpdateCallback> FCallback;
  TqorComPtr<IArchiveGetRawProps> FRawProps;
};

// An output stream that accepts and discards everything (test runs).
class Tqor7zTestSequentialOutStream : public TqorInterfacedObject,
                                      public ISequentialOutStream {
 public:
  QOR_IUNKNOWN_FORWARD
  HRESULT STDMETHODCALLTYPE Write(const void* data, UInt32 size,
                                  UInt32* processedSize) override;

 protected:
  void* FindInterface(REFIID iid) override;
};

// Writes a new BSTR of the text into a PROPVARIANT (VT_BSTR).
void SetPropText(PROPVARIANT* value, const std::wstring& text);
void SetPropUInt32(PROPVARIANT* value, UInt32 number);
void SetPropUInt64(PROPVARIANT* value, UInt64 number);
void SetPropBool(PROPVARIANT* value, bool flag);
// A new BSTR copy of the text; raises when memory runs out.
BSTR AllocBstr(const std::wstring& text);

// The item records of a format: blocks of 64 records, a new block when the
// last is full, so that the records never move and the memory held follows
// the count (no doubling of a whole array). Closing sets the count to 0 and
// keeps the blocks for the next open.
template <class TItem>
class TqorItemList {
 public:
  static constexpr UInt32 kBlock = 64;

  TItem& Add() {
    if (FCount == FBlocks.size() * kBlock) FBlocks.emplace_back(new TItem[kBlock]);
    TItem& item = FBlocks[FCount / kBlock][FCount % kBlock];
    item = TItem{};
    ++FCount;
    return item;
  }
  void Clear() { FCount = 0; }
  UInt32 Count() const { return static_cast<UInt32>(FCount); }
  // Null for an index at or beyond the count.
  const TItem* At(UInt32 index) const { return index < FCount ? &(*this)[index] : nullptr; }
  const TItem& operator[](UInt32 index) const { return FBlocks[index / kBlock][index % kBlock]; }
  TItem& operator[](UInt32 index) { return FBlocks[index / kBlock][index % kBlock]; }

 private:
  std::vector<std::unique_ptr<TItem[]>> FBlocks;
  size_t FCount = 0;
};

// Item paths longer than this are shortened: the host's file systems cannot
// hold them (7-Zip for Windows under wine cuts a path of more than 32767
// characters to its length modulo 32768, and writes elsewhere).
constexpr size_t kMaxItemPath = 4096;
// Keeps the start of a path longer than kMaxItemPath and ends it with
// "~<index>~", so that shortened paths stay unique and visible.
void ShortenItemPath(std::wstring& path, UInt32 index);
