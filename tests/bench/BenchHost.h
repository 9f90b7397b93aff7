// A lean host for the benchmark: the objects 7-Zip hands to a format handler
// (an input stream over memory, output streams, open and extract callbacks),
// doing as little as a host can so that what is timed is the plug-in. The
// input stream counts the host reads and bytes it delivers and can log every
// read, for the figures on refused inputs.
#pragma once

#include <cstring>
#include <utility>
#include <vector>

#include "plugin/qor7zInterfaces.h"

namespace bench {

// An IInStream over bytes that someone else owns (nothing is copied).
class TMemoryInStream : public TqorInterfacedObject, public IInStream, public IStreamGetSize {
 public:
  TMemoryInStream(const uint8_t* data, size_t size) : FData(data), FSize(size) {}
  QOR_IUNKNOWN_FORWARD

  HRESULT STDMETHODCALLTYPE Read(void* data, UInt32 size, UInt32* processedSize) override {
    UInt64 available = FPosition < FSize ? FSize - FPosition : 0;
    UInt32 n = size < available ? size : static_cast<UInt32>(available);
    if (n) std::memcpy(data, FData + FPosition, n);
    if (Log) Log->emplace_back(FPosition, n);
    FPosition += n;
    ++Reads;
    BytesRead += n;
    if (processedSize) *processedSize = n;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Seek(Int64 offset, UInt32 origin, UInt64* newPosition) override {
    ++Seeks;
    Int64 base;
    switch (origin) {
      case STREAM_SEEK_SET_: base = 0; break;
      case STREAM_SEEK_CUR_: base = static_cast<Int64>(FPosition); break;
      case STREAM_SEEK_END_: base = static_cast<Int64>(FSize); break;
      default: return kHResultInvalidFunction;
    }
    if (offset < 0 && -offset > base) return kHResultNegativeSeek;
    FPosition = static_cast<UInt64>(base + offset);
    if (newPosition) *newPosition = FPosition;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetSize(UInt64* size) override {
    *size = FSize;
    return S_OK;
  }

  UInt64 Reads = 0;
  UInt64 Seeks = 0;
  UInt64 BytesRead = 0;
  // When set, every Read appends (offset, bytes delivered).
  std::vector<std::pair<UInt64, UInt64>>* Log = nullptr;

 protected:
  void* FindInterface(REFIID iid) override {
    if (SameGuid(iid, kIID_ISequentialInStream)) return static_cast<ISequentialInStream*>(this);
    if (SameGuid(iid, kIID_IInStream)) return static_cast<IInStream*>(this);
    if (SameGuid(iid, kIID_IStreamGetSize)) return static_cast<IStreamGetSize*>(this);
    return TqorInterfacedObject::FindInterface(iid);
  }

 private:
  const uint8_t* FData;
  UInt64 FSize;
  UInt64 FPosition = 0;
};

// Takes every byte and only counts them.
class TDiscardOutStream : public TqorInterfacedObject, public ISequentialOutStream {
 public:
  QOR_IUNKNOWN_FORWARD
  HRESULT STDMETHODCALLTYPE Write(const void*, UInt32 size, UInt32* processedSize) override {
    Bytes += size;
    if (processedSize) *processedSize = size;
    return S_OK;
  }
  UInt64 Bytes = 0;

 protected:
  void* FindInterface(REFIID iid) override {
    if (SameGuid(iid, kIID_ISequentialOutStream)) return static_cast<ISequentialOutStream*>(this);
    return TqorInterfacedObject::FindInterface(iid);
  }
};

// An open callback without a volume callback (no archive name).
class TOpenCallback : public TqorInterfacedObject, public IArchiveOpenCallback {
 public:
  QOR_IUNKNOWN_FORWARD
  HRESULT STDMETHODCALLTYPE SetTotal(const UInt64*, const UInt64*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetCompleted(const UInt64*, const UInt64*) override { return S_OK; }

 protected:
  void* FindInterface(REFIID iid) override {
    if (SameGuid(iid, kIID_IArchiveOpenCallback)) return static_cast<IArchiveOpenCallback*>(this);
    return TqorInterfacedObject::FindInterface(iid);
  }
};

// An open callback as 7-Zip's for a file: it names the file's size (so that
// the handler may rewrite what it opened).
class TFileOpenCallback : public TqorInterfacedObject,
                          public IArchiveOpenCallback,
                          public IArchiveOpenVolumeCallback {
 public:
  explicit TFileOpenCallback(UInt64 size) : FSize(size) {}
  QOR_IUNKNOWN_FORWARD
  HRESULT STDMETHODCALLTYPE SetTotal(const UInt64*, const UInt64*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetCompleted(const UInt64*, const UInt64*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetProperty(PROPID propID, PROPVARIANT* value) override {
    value->vt = VT_EMPTY;
    if (propID == kpidSize) {
      value->vt = VT_UI8;
      value->uhVal.QuadPart = FSize;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetStream(const wchar_t*, IInStream** stream) override {
    *stream = nullptr;
    return S_FALSE;
  }

 protected:
  void* FindInterface(REFIID iid) override {
    if (SameGuid(iid, kIID_IArchiveOpenCallback)) return static_cast<IArchiveOpenCallback*>(this);
    if (SameGuid(iid, kIID_IArchiveOpenVolumeCallback))
      return static_cast<IArchiveOpenVolumeCallback*>(this);
    return TqorInterfacedObject::FindInterface(iid);
  }

 private:
  UInt64 FSize;
};

// An update that keeps every item but one, whose new data it gives.
class TUpdateCallback : public TqorInterfacedObject, public IArchiveUpdateCallback {
 public:
  TUpdateCallback(UInt32 replaced, const wchar_t* path, const std::vector<uint8_t>& data)
      : FReplaced(replaced), FPath(path), FData(data) {}
  QOR_IUNKNOWN_FORWARD
  HRESULT STDMETHODCALLTYPE SetTotal(UInt64) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetCompleted(const UInt64*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetUpdateItemInfo(UInt32 index, Int32* newData, Int32* newProps,
                                              UInt32* indexInArchive) override {
    const bool replaced = index == FReplaced;
    if (newData) *newData = replaced;
    if (newProps) *newProps = replaced;
    if (indexInArchive) *indexInArchive = index;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetProperty(UInt32, PROPID propID, PROPVARIANT* value) override {
    value->vt = VT_EMPTY;
    if (propID == kpidPath) {
      value->vt = VT_BSTR;
      value->bstrVal = SysAllocString(FPath);
    } else if (propID == kpidIsDir) {
      value->vt = VT_BOOL;
      value->boolVal = VARIANT_FALSE;
    } else if (propID == kpidSize) {
      value->vt = VT_UI8;
      value->uhVal.QuadPart = FData.size();
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetStream(UInt32, ISequentialInStream** stream) override {
    TMemoryInStream* in = new TMemoryInStream(FData.data(), FData.size());
    in->AddRef();
    *stream = in;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetOperationResult(Int32) override { return S_OK; }

 protected:
  void* FindInterface(REFIID iid) override {
    if (SameGuid(iid, kIID_IArchiveUpdateCallback))
      return static_cast<IArchiveUpdateCallback*>(this);
    if (SameGuid(iid, kIID_IProgress)) return static_cast<IProgress*>(this);
    return TqorInterfacedObject::FindInterface(iid);
  }

 private:
  UInt32 FReplaced;
  const wchar_t* FPath;
  const std::vector<uint8_t>& FData;
};

// Answers like 7-Zip: in test mode no stream (the handler discards), when
// extracting one discarding stream for every item. Counts the results.
class TExtractCallback : public TqorInterfacedObject, public IArchiveExtractCallback {
 public:
  TExtractCallback() : Out(new TDiscardOutStream()) {}
  QOR_IUNKNOWN_FORWARD
  HRESULT STDMETHODCALLTYPE SetTotal(UInt64) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetCompleted(const UInt64*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetStream(UInt32, ISequentialOutStream** outStream,
                                      Int32 askExtractMode) override {
    *outStream = nullptr;
    if (askExtractMode == kExtract) {
      Out->AddRef();
      *outStream = Out.Get();
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PrepareOperation(Int32) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetOperationResult(Int32 result) override {
    ++Items;
    if (result != kOK) ++Failures;
    return S_OK;
  }

  TqorComPtr<TDiscardOutStream> Out;
  UInt64 Items = 0;
  UInt64 Failures = 0;

 protected:
  void* FindInterface(REFIID iid) override {
    if (SameGuid(iid, kIID_IArchiveExtractCallback))
      return static_cast<IArchiveExtractCallback*>(this);
    if (SameGuid(iid, kIID_IProgress)) return static_cast<IProgress*>(this);
    return TqorInterfacedObject::FindInterface(iid);
  }
};

}  // namespace bench
