// The 7-Zip interfaces that Tarn implements or calls, declared from their
// published shapes: each is IUnknown's three methods followed by its own, in
// this order. Interface IDs are 23170F69-40C1-278A-0000-00yy00xx0000 with the
// group yy and the interface xx.
#pragma once

#include "plugin/qor7zUtils.h"

constexpr GUID Qor7zIID(uint8_t group, uint8_t index) {
  return MakeGuid(0x23170F69, 0x40C1, 0x278A, 0x00, 0x00, 0x00, group, 0x00, index, 0x00, 0x00);
}

// Stream seek origins.
constexpr UInt32 STREAM_SEEK_SET_ = 0;
// Seek with offset 0 from here reports the position without moving it.
constexpr UInt32 STREAM_SEEK_CUR_ = 1;
// Offsets count from the end, so a place inside the stream needs a negative one. Finding the
// length this way moves the position; seek back before reading.
constexpr UInt32 STREAM_SEEK_END_ = 2;

// Property IDs (7-Zip's published numbering).
enum : PROPID {
  kpidNoProperty = 0,
  kpidMainSubfile = 1,
  kpidHandlerItemIndex = 2,
  kpidPath = 3,
  kpidName = 4,
  kpidExtension = 5,
  kpidIsDir = 6,
  kpidSize = 7,
  kpidPackSize = 8,
  kpidAttrib = 9,
  kpidMTime = 12,
  kpidType = 20,
  kpidMethod = 22,
  kpidComment = 28,
  kpidSolid = 13,
  kpidEncrypted = 15,
  kpidCRC = 19,
  kpidUnpackVer = 33,
  kpidOffset = 36,
  kpidPhySize = 44,
  kpidCharacts = 47,
  kpidPosixAttrib = 53,
  kpidSymLink = 54,
  kpidError = 55,
  kpidErrorType = 69,
  kpidErrorFlags = 71,
  kpidWarningFlags = 72,
  kpidWarning = 73,
  kpidTailSize = 87,
  kpidReadOnly = 93,
  // The first of the IDs a format names itself (in its property table).
  kpidUserDefined = 0x10000,
};

// Handler properties read through GetHandlerProperty2.
enum : PROPID {
  // A separate numbering from the kpid values: 3 is kpidPath there and kHandlerAddExtension here.
  // Both are plain PROPIDs, so the compiler does not notice a mix-up.
  kHandlerName = 0,
  kHandlerClassID = 1,
  kHandlerExtension = 2,
  kHandlerAddExtension = 3,
  kHandlerUpdate = 4,
  kHandlerKeepName = 5,
  kHandlerSignature = 6,
  kHandlerMultiSignature = 7,
  kHandlerSignatureOffset = 8,
  kHandlerAltStreams = 9,
  kHandlerNtSecure = 10,
  kHandlerFlags = 11,
};

// Extraction: ask modes and operation results.
enum : Int32 { kExtract = 0, kTest = 1, kSkip = 2 };
enum : Int32 {
  kOK = 0,
  kUnsupportedMethod = 1,
  kDataError = 2,
  kCRCError = 3,
  kUnavailable = 4,
  kUnexpectedEnd = 5,
  kWrongPassword = 9
};

// IsArc results.
enum : UInt32 { k_IsArc_Res_NO = 0, k_IsArc_Res_YES = 1, k_IsArc_Res_NEED_MORE = 2 };
typedef UInt32(WINAPI* Func_IsArc)(const BYTE* data, size_t size);

// --- progress (group 00)

constexpr GUID kIID_IProgress = Qor7zIID(0x00, 0x05);
// Declaration order is the binary layout: IUnknown takes slots 0 to 2, SetTotal 3 and SetCompleted
// 4. Reordering methods, or adding a virtual destructor, would make callers built against the
// published layout reach the wrong method.
class IProgress : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE SetTotal(UInt64 total) = 0;
  // The host cancels by returning a failure code such as E_ABORT, so callers must check the result
  // and pass it up.
  virtual HRESULT STDMETHODCALLTYPE SetCompleted(const UInt64* completeValue) = 0;
};

// --- streams (group 03)

constexpr GUID kIID_ISequentialInStream = Qor7zIID(0x03, 0x01);
class ISequentialInStream : public IUnknown {
 public:
  // May deliver fewer bytes than asked before the end, so a caller that needs an exact count must
  // loop. Success with 0 bytes processed for a non-zero size means the end.
  virtual HRESULT STDMETHODCALLTYPE Read(void* data, UInt32 size, UInt32* processedSize) = 0;
};

constexpr GUID kIID_ISequentialOutStream = Qor7zIID(0x03, 0x02);
class ISequentialOutStream : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE Write(const void* data, UInt32 size, UInt32* processedSize) = 0;
};

constexpr GUID kIID_IInStream = Qor7zIID(0x03, 0x03);
class IInStream : public ISequentialInStream {
 public:
  virtual HRESULT STDMETHODCALLTYPE Seek(Int64 offset, UInt32 seekOrigin, UInt64* newPosition) = 0;
};

// An output stream that can seek and be cut (7-Zip's output files are).
constexpr GUID kIID_IOutStream = Qor7zIID(0x03, 0x04);
class IOutStream : public ISequentialOutStream {
 public:
  virtual HRESULT STDMETHODCALLTYPE Seek(Int64 offset, UInt32 seekOrigin, UInt64* newPosition) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetSize(UInt64 newSize) = 0;
};

constexpr GUID kIID_IStreamGetSize = Qor7zIID(0x03, 0x06);
class IStreamGetSize : public IUnknown {
 public:
  // Gives the length without disturbing the read position, unlike a seek to the end.
  virtual HRESULT STDMETHODCALLTYPE GetSize(UInt64* size) = 0;
};

// --- coders (group 04)

constexpr GUID kIID_ICompressProgressInfo = Qor7zIID(0x04, 0x04);
class ICompressProgressInfo : public IUnknown {
 public:
  // Either pointer may be null when that amount is not known.
  virtual HRESULT STDMETHODCALLTYPE SetRatioInfo(const UInt64* inSize, const UInt64* outSize) = 0;
};

constexpr GUID kIID_ICompressCoder = Qor7zIID(0x04, 0x05);
class ICompressCoder : public IUnknown {
 public:
  // The sizes are pointers so that null can mean unknown, which differs from a pointer to 0.
  virtual HRESULT STDMETHODCALLTYPE Code(ISequentialInStream* inStream,
                                         ISequentialOutStream* outStream, const UInt64* inSize,
                                         const UInt64* outSize,
                                         ICompressProgressInfo* progress) = 0;
};

constexpr GUID kIID_ICompressCodecsInfo = Qor7zIID(0x04, 0x60);
class ICompressCodecsInfo : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE GetNumMethods(UInt32* numMethods) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetProperty(UInt32 index, PROPID propID,
                                                PROPVARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateDecoder(UInt32 index, const GUID* iid, void** coder) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateEncoder(UInt32 index, const GUID* iid, void** coder) = 0;
};

constexpr GUID kIID_ISetCompressCodecsInfo = Qor7zIID(0x04, 0x61);
class ISetCompressCodecsInfo : public IUnknown {
 public:
  // An implementation that keeps info beyond this call must hold its own reference to it.
  virtual HRESULT STDMETHODCALLTYPE SetCompressCodecsInfo(ICompressCodecsInfo* info) = 0;
};

constexpr GUID kIID_IHashers = Qor7zIID(0x04, 0xC1);
class IHashers : public IUnknown {
 public:
  // Returns the count itself and not an HRESULT, so CheckHResult has no place here.
  virtual UInt32 STDMETHODCALLTYPE GetNumHashers() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetHasherProp(UInt32 index, PROPID propID,
                                                  PROPVARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateHasher(UInt32 index, IUnknown** hasher) = 0;
};

// --- crypto (group 05)

// The password of an encrypted item, as the user gave it (7z -p, the
// console's prompt, the file manager's dialog). A failure code (E_ABORT when
// the user cancels) means that there is none.
constexpr GUID kIID_ICryptoGetTextPassword = Qor7zIID(0x05, 0x10);
class ICryptoGetTextPassword : public IUnknown {
 public:
  // The caller owns the string and releases it with SysFreeString. Setting it to null beforehand
  // leaves nothing to free after a failure.
  virtual HRESULT STDMETHODCALLTYPE CryptoGetTextPassword(BSTR* password) = 0;
};

// The password for writing: *passwordIsDefined says whether the user gave
// one (7z -p); the console asks for none otherwise.
constexpr GUID kIID_ICryptoGetTextPassword2 = Qor7zIID(0x05, 0x11);
class ICryptoGetTextPassword2 : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE CryptoGetTextPassword2(Int32* passwordIsDefined,
                                                           BSTR* password) = 0;
};

// --- archives (group 06)

constexpr GUID kIID_ISetProperties = Qor7zIID(0x06, 0x03);
class ISetProperties : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE SetProperties(const wchar_t* const* names,
                                                  const PROPVARIANT* values, UInt32 numProps) = 0;
};

constexpr GUID kIID_IArchiveOpenCallback = Qor7zIID(0x06, 0x10);
// Not an IProgress, although the method names agree: both amounts come by pointer here, and either
// may be null.
class IArchiveOpenCallback : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE SetTotal(const UInt64* files, const UInt64* bytes) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetCompleted(const UInt64* files, const UInt64* bytes) = 0;
};

constexpr GUID kIID_IArchiveExtractCallback = Qor7zIID(0x06, 0x20);
// IProgress fills slots 3 and 4, so GetStream is slot 5. For each item the calls run GetStream,
// PrepareOperation, SetOperationResult.
class IArchiveExtractCallback : public IProgress {
 public:
  // Success with a null stream means that the host does not want the item's data, so test the
  // pointer before writing. A stream that is returned carries a reference to release.
  virtual HRESULT STDMETHODCALLTYPE GetStream(UInt32 index, ISequentialOutStream** outStream,
                                              Int32 askExtractMode) = 0;
  virtual HRESULT STDMETHODCALLTYPE PrepareOperation(Int32 askExtractMode) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetOperationResult(Int32 opRes) = 0;
};

constexpr GUID kIID_IArchiveOpenVolumeCallback = Qor7zIID(0x06, 0x30);
class IArchiveOpenVolumeCallback : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE GetProperty(PROPID propID, PROPVARIANT* value) = 0;
  // S_FALSE says that there is no such volume, so a check for negative codes alone would miss it.
  virtual HRESULT STDMETHODCALLTYPE GetStream(const wchar_t* name, IInStream** inStream) = 0;
};

constexpr GUID kIID_IInArchiveGetStream = Qor7zIID(0x06, 0x40);
class IInArchiveGetStream : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE GetStream(UInt32 index, ISequentialInStream** stream) = 0;
};

constexpr GUID kIID_IInArchive = Qor7zIID(0x06, 0x60);
class IInArchive : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE Open(IInStream* stream, const UInt64* maxCheckStartPosition,
                                         IArchiveOpenCallback* openCallback) = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetNumberOfItems(UInt32* numItems) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetProperty(UInt32 index, PROPID propID,
                                                PROPVARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE Extract(const UInt32* indices, UInt32 numItems, Int32 testMode,
                                            IArchiveExtractCallback* extractCallback) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetArchiveProperty(PROPID propID, PROPVARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetNumberOfProperties(UInt32* numProps) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPropertyInfo(UInt32 index, BSTR* name, PROPID* propID,
                                                    VARTYPE* varType) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetNumberOfArchiveProperties(UInt32* numProps) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetArchivePropertyInfo(UInt32 index, BSTR* name, PROPID* propID,
                                                           VARTYPE* varType) = 0;
};

constexpr GUID kIID_IArchiveOpenSeq = Qor7zIID(0x06, 0x61);
class IArchiveOpenSeq : public IUnknown {
 public:
  // For input that can only be read forwards, so an implementation cannot go back to an earlier
  // header.
  virtual HRESULT STDMETHODCALLTYPE OpenSeq(ISequentialInStream* stream) = 0;
};

constexpr GUID kIID_IArchiveGetRawProps = Qor7zIID(0x06, 0x70);
class IArchiveGetRawProps : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE GetParent(UInt32 index, UInt32* parent, UInt32* parentType) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRawProp(UInt32 index, PROPID propID, const void** data,
                                               UInt32* dataSize, UInt32* propType) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetNumRawProps(UInt32* numProps) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRawPropInfo(UInt32 index, BSTR* name, PROPID* propID) = 0;
};

constexpr GUID kIID_IArchiveUpdateCallback = Qor7zIID(0x06, 0x80);
class IArchiveUpdateCallback : public IProgress {
 public:
  virtual HRESULT STDMETHODCALLTYPE GetUpdateItemInfo(UInt32 index, Int32* newData, Int32* newProps,
                                                      UInt32* indexInArchive) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetProperty(UInt32 index, PROPID propID,
                                                PROPVARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetStream(UInt32 index, ISequentialInStream** inStream) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetOperationResult(Int32 operationResult) = 0;
};

// The file-time precision GetFileTimeType answers (7-Zip's NFileTimeType).
enum : UInt32 { kFileTimeWindows = 0, kFileTimeUnix = 1, kFileTimeDos = 2 };

constexpr GUID kIID_IOutArchive = Qor7zIID(0x06, 0xA0);
class IOutArchive : public IUnknown {
 public:
  // The output is only promised to be sequential; a writer that must go back and patch a header
  // has to ask for a seekable interface.
  virtual HRESULT STDMETHODCALLTYPE UpdateItems(ISequentialOutStream* outStream, UInt32 numItems,
                                                IArchiveUpdateCallback* updateCallback) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFileTimeType(UInt32* type) = 0;
};
