/*
 * Small reads are served from one heap block that is refilled from the source whenever it runs
 * dry. Read copies out of the block and calls Refill when FAvailable is 0; FCurrent and FAvailable
 * together mark the unread rest. The block is allocated by the first non-empty Read and reused
 * until the destructor frees it.
 */
#include "streams/qor7zBufferedStream.h"

#include <cstdlib>

Tqor7zBufferedSequentialInStream::Tqor7zBufferedSequentialInStream(ISequentialInStream* source,
                                                                   UInt32 bufferSize)
    : FStream(source),
      FBufferSize(bufferSize == 0               ? kDefaultBufferSize
                  : bufferSize > kMaxBufferSize ? kMaxBufferSize
                                                : bufferSize) {}

Tqor7zBufferedSequentialInStream::~Tqor7zBufferedSequentialInStream() { std::free(FBuffer); }

void* Tqor7zBufferedSequentialInStream::FindInterface(REFIID iid) {
  if (SameGuid(iid, kIID_ISequentialInStream)) return static_cast<ISequentialInStream*>(this);
  return TqorInterfacedObject::FindInterface(iid);
}

void STDMETHODCALLTYPE Tqor7zBufferedSequentialInStream::SetStream(ISequentialInStream* stream) {
  FStream = stream;
  // FCurrent may stay stale here: with FAvailable at 0 the next non-empty Read goes through
  // Refill, which resets it.
  FAvailable = 0;
}

HRESULT Tqor7zBufferedSequentialInStream::Refill() {
  FCurrent = FBuffer;
  FAvailable = 0;
  if (!FStream) return S_OK;
  UInt32 count = 0;
  HRESULT hr = FStream->Read(FBuffer, FBufferSize, &count);
  if (count > FBufferSize) {
    // More than the buffer holds cannot be true: keep none of it.
    return hr == S_OK ? E_FAIL : hr;
  }
  FAvailable = count;
  return hr;
}

HRESULT STDMETHODCALLTYPE Tqor7zBufferedSequentialInStream::Read(void* data, UInt32 size,
                                                                 UInt32* processedSize) {
  if (processedSize) *processedSize = 0;
  if (size == 0) return S_OK;
  if (!FBuffer) {
    FBuffer = static_cast<uint8_t*>(std::malloc(FBufferSize));
    if (!FBuffer) return E_OUTOFMEMORY;
    FCurrent = FBuffer;
    FAvailable = 0;
  }
  auto* dest = static_cast<uint8_t*>(data);
  for (;;) {
    if (FAvailable == 0) {
      HRESULT hr = Refill();
      if (hr != S_OK) return hr;
      // A refill that succeeds with no bytes is the end of the source; without this return the
      // loop would keep asking.
      if (FAvailable == 0) return S_OK;
    }
    UInt32 n = FAvailable < size ? FAvailable : size;
    std::memcpy(dest, FCurrent, n);
    FCurrent += n;
    dest += n;
    FAvailable -= n;
    size -= n;
    if (processedSize) *processedSize += n;
    if (size == 0) return S_OK;
  }
}
