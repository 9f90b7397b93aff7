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
//   cert       CArchive updates: drop (a signed program's certificate table
//              goes, instead of the rewrite being refused) or keep
constexpr wchar_t kModulesSwitch[] = L"pyz";
constexpr wchar_t kEncryptedSwitch[] = L"encrypted";
constexpr wchar_t kCertificateSwitch[] = L"cert";
constexpr const wchar_t* kTarnSwitches[] = {kModulesSwitch, kEncryptedSwitch, kCertificateSwitch};
// A switch's value as 7-Zip passes it: none or an empty text (on), a flag,
// a number, or the texts on, off, + and - (any case). Raises E_INVALIDARG
// for anything else.
bool TarnSwitchValue(const PROPVARIANT* value);
// The cert switch's value: true for drop, false for keep (any case).
// Raises E_INVALIDARG for anything else.
bool TarnDropsCertificate(const PROPVARIANT* value);

class Tqor7zArchive;
class Tqor7zProgress;
class Tqor7zUpdateOutStream;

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
  bool OverridesDoUpdate;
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
  HRESULT STDMETHODCALLTYPE GetProperty(UInt32 index, PROPID propID, PROPVARIANT* value) override;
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
  HRESULT STDMETHODCALLTYPE GetParent(UInt32 index, UInt32* parent, UInt32* parentType) override;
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
  HRESULT STDMETHODCALLTYPE SetProperties(const wchar_t* const* names, const PROPVARIANT* values,
                                          UInt32 numProps) override;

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
  virtual void DoGetArchivePropertyInfo(UInt32 index, BSTR* name, PROPID* propID, VARTYPE* varType);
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

  // --- writing (IOutArchive). A format writes when its class says so
  // (static bool GetFormatUpdate() { return true; }, which 7z i shows) and
  // it supplies DoUpdate; then the host gets IOutArchive, and the base does
  // everything that is the same for every format:
  //
  //   1. refuses, with a reason, what no format rewrites: a new archive (the
  //      handler was never opened: `7z a new.pyz`, the Add dialog), an
  //      archive that the host opened as an item of another archive (the
  //      console descends into a signed program's [0] by itself: the update
  //      would write the bare item over the whole file), and an archive that
  //      DoReadOnlyReason names a reason for (also answered as kpidReadOnly,
  //      so that the file manager offers no change);
  //   2. collects the host's list into a TUpdatePlan (below) before anything
  //      is written: one item per entry of the new archive, in the host's
  //      order, each kept, renamed (new properties) or with new data, with
  //      the path, folder flag and size the host gives for new and renamed
  //      items; deleted entries are absent;
  //   3. calls DoUpdate with a TUpdateContext: the plan, the output stream
  //      (Tqor7zUpdateOutStream: counts, seeks back where the host's stream
  //      can), progress (SetTotal/SetCompleted on the host's callback, whose
  //      cancel raises E_ABORT), the new data of an item, the host's password;
  //   4. after DoUpdate: fails unless the format said it read back what it
  //      wrote (TUpdateContext::Verified), so that no route reports success
  //      for bytes nobody checked.
  //
  // A refusal is raised with RefuseUpdate(code, reason...) (E_NOTIMPL for
  // what cannot be done, E_FAIL for data that do not fit) or with Refuse()
  // (E_FAIL). The host hears the code; the reason stays with the handler
  // (UpdateRefusal()) and is printed on the standard error as
  // "Tarn: <format>: not updated: <reason>" (7-Zip has no channel for a
  // format's text in an update). The host writes into a temporary file and
  // replaces the archive only when UpdateItems succeeds: a failure of any
  // kind leaves the archive as it was.
  static constexpr UInt32 kNoIndexInArchive = 0xFFFFFFFFu;
  struct TUpdateItem {
    UInt32 UpdateIndex = 0;  // the host's index of the item (GetStream, GetProperty)
    bool NewData = false;    // the bytes come from TUpdateContext::ReadNewData
    bool NewProps = false;   // Path/IsDir are the host's (a rename, or a new item)
    // The entry of the open archive it replaces or keeps; kNoIndexInArchive
    // for an item that is new.
    UInt32 IndexInArchive = kNoIndexInArchive;
    // Only where NewProps: the host's path in UTF-8, folders separated by
    // '/' on every host, and whether it is a folder.
    std::string Path;
    bool IsDir = false;
    // Only where NewData: the size the host announces (kpidSize), if any.
    bool HasSize = false;
    UInt64 Size = 0;
    bool IsKept() const { return !NewData && !NewProps; }
  };
  struct TUpdatePlan {
    std::vector<TUpdateItem> Items;
    // The items that name the entry of the open archive, or -1: the host
    // lists each entry once at most (checked when the plan is made).
    std::vector<Int32> ItemOfEntry;
    UInt32 EntriesInArchive = 0;
    // The entries of the open archive that the plan drops (deleted, or
    // replaced by nothing).
    UInt32 Deleted() const;
  };
  class TUpdateContext {
   public:
    TUpdateContext(Tqor7zArchive& owner, IArchiveUpdateCallback* callback,
                   Tqor7zUpdateOutStream* out);
    ~TUpdateContext();
    TUpdateContext(const TUpdateContext&) = delete;
    TUpdateContext& operator=(const TUpdateContext&) = delete;

    TUpdatePlan Plan;
    Tqor7zUpdateOutStream& Out() { return *FOut; }
    IArchiveUpdateCallback* Callback() const { return FCallback; }
    // Progress in whatever unit the format counts (bytes read or written);
    // a cancel from the host is raised (E_ABORT).
    void SetTotal(UInt64 total);
    void AddCompleted(UInt64 bytes);
    // Reports what is done now (the base does at the end).
    void FlushProgress();
    // Reads the new data of plan item i whole, at most limit bytes (more
    // refuses the update, naming the item), and reports the item's result
    // to the host. False when the host gives no stream (S_FALSE: the file
    // went away); a failure of the host is raised.
    bool ReadNewData(size_t i, std::string& bytes, UInt64 limit);
    // The same for an item of a plan of the format's own (the modules of an
    // archive inside the archive, say), whose UpdateIndex is the host's.
    bool ReadNewData(const TUpdateItem& item, std::string& bytes, UInt64 limit);
    // The same, as a stream that the format reads itself; it must then call
    // FinishNewData(kOK) when done with it.
    bool OpenNewData(size_t i, TqorComPtr<ISequentialInStream>& stream);
    bool OpenNewData(const TUpdateItem& item, TqorComPtr<ISequentialInStream>& stream);
    void FinishNewData(Int32 result);
    // The host's password: through ICryptoGetTextPassword (the console asks
    // for it where -p gave none, the file manager shows its dialog), else
    // ICryptoGetTextPassword2 where the user gave one. False when there is
    // none; a cancelled prompt is raised (E_ABORT). Asked once per update.
    bool Password(std::wstring& password);
    // The format read back what it wrote and found it as planned.
    void SetVerified() { FVerified = true; }
    bool Verified() const { return FVerified; }
    // The host's path of plan item i for messages (UTF-8): the new path, or
    // the entry's path in the open archive.
    std::string ItemName(size_t i) const;

   private:
    Tqor7zArchive& FOwner;
    IArchiveUpdateCallback* FCallback;
    Tqor7zUpdateOutStream* FOut;
    std::unique_ptr<Tqor7zProgress> FProgress;
    bool FVerified = false;
    bool FPasswordAsked = false;
    bool FHasPassword = false;
    std::wstring FPassword;
  };
  // Writes the new archive. Raise a refusal (RefuseUpdate, Refuse) for what
  // the format cannot write; nothing the host keeps is written then.
  virtual void DoUpdate(TUpdateContext& update);
  // Why the open archive cannot be rewritten (kpidReadOnly); empty when it
  // can. The base adds its own reasons (opened as an item of another
  // archive).
  virtual std::string DoReadOnlyReason();
  // The reason of the last refused or failed update; empty after one that
  // succeeded.
  const std::string& UpdateRefusal() const { return FUpdateRefusal; }
  // Whether the host opened the archive as the file itself (its open
  // callback named the file's size, and it is the stream's), or on the
  // stream of an item that a Tarn handler gave it (the file manager's Enter,
  // which updates its own copy of the item), as against an item of another
  // archive (where it names no size).
  bool OpenedAsFile() const;
  // Opens bytes just written with a new handler of the same class, for the
  // read-back: the handler, or a refusal (E_FAIL) that names why it did not
  // open. The properties given (names, values) are set first.
  TqorComPtr<IInArchive> OpenWritten(IInStream* stream, const wchar_t* const* names = nullptr,
                                     const PROPVARIANT* values = nullptr, UInt32 count = 0);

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
  static void AnswerPropInfo(const Tqor7zPropInfo* table, UInt32 rows, UInt32 index, BSTR* name,
                             PROPID* propID, VARTYPE* varType);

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
  std::string FUpdateRefusal;
  // What the open callback said of the file opened (kpidName, kpidSize).
  bool FOpenedSizeKnown = false;
  UInt64 FOpenedSize = 0;
  unsigned char* FBuffer = nullptr;

 private:
  void RunUpdate(ISequentialOutStream* outStream, UInt32 count, IArchiveUpdateCallback* callback);
  void CollectPlan(TUpdateContext& update, UInt32 count);
};

// A path as an update plan holds it: UTF-8, folders separated by '/' on
// every host (the Windows host's "\\" is one).
std::string PlanPathOf(const wchar_t* path, size_t length);
inline std::string PlanPathOf(const std::wstring& path) {
  return PlanPathOf(path.data(), path.size());
}

// A refusal of an update with the code the host hears (E_NOTIMPL: nothing
// can write it; E_FAIL: the data given do not fit) and its reason.
class EUpdateRefusal : public ERefusal {
 public:
  EUpdateRefusal(HRESULT code, std::string reason) : ERefusal(std::move(reason)) {
    ErrorCode = code;
  }
};
[[noreturn]] void RefuseUpdate(HRESULT code, const char* format, ...)
#if defined(_WIN32)
    __attribute__((format(gnu_printf, 2, 3)))
#else
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// The output stream of an update, over the host's: every write goes out
// whole (a write the host does not take fails the update), the bytes are
// counted, and where the host's stream can seek (IOutStream; 7-Zip's files
// can) the format can go back to a place it wrote and write it again (a
// checksum field), then forward to the end. Places are counted from where
// the stream stood when the update began.
class Tqor7zUpdateOutStream : public TqorInterfacedObject, public ISequentialOutStream {
 public:
  explicit Tqor7zUpdateOutStream(ISequentialOutStream* target);
  QOR_IUNKNOWN_FORWARD
  HRESULT STDMETHODCALLTYPE Write(const void* data, UInt32 size, UInt32* processedSize) override;

  // Writes all bytes or raises the host's code (E_FAIL for a write that
  // takes nothing).
  void WriteAll(const void* data, size_t size);
  void WriteAll(const std::string& bytes) { WriteAll(bytes.data(), bytes.size()); }
  // Where the next byte goes, and the furthest place written.
  UInt64 Position() const { return FPosition; }
  UInt64 Size() const { return FSize; }
  bool CanSeek() const { return FSeekable.Get() != nullptr; }
  // Moves to a place written before (at most Size()); raises E_NOTIMPL
  // where the host's stream cannot seek.
  void SeekTo(UInt64 position);
  // Cuts what was written after size (the host's SetSize).
  void Truncate(UInt64 size);

 protected:
  void* FindInterface(REFIID iid) override;

 private:
  TqorComPtr<ISequentialOutStream> FTarget;
  TqorComPtr<IOutStream> FSeekable;
  UInt64 FBase = 0;
  UInt64 FPosition = 0;
  UInt64 FSize = 0;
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
    c.OverridesDoUpdate = QOR_DECLARES_SLOT(T, DoUpdate);
    return c;
  }();
  return descriptor;
}

// Inside a handler class: ties instances to the class's descriptor.
#define QOR_ARCHIVE_CLASS(T) \
  const Tqor7zArchiveClass& GetClass() const override { return ArchiveClassOf<T>(); }

// An output stream that accepts and discards everything (test runs).
class Tqor7zTestSequentialOutStream : public TqorInterfacedObject, public ISequentialOutStream {
 public:
  QOR_IUNKNOWN_FORWARD
  HRESULT STDMETHODCALLTYPE Write(const void* data, UInt32 size, UInt32* processedSize) override;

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
