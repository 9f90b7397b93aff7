#include "streams/qor7zMemoryStreams.h"

#include <cstring>

HRESULT STDMETHODCALLTYPE Tqor7zMemoryOutStream::Write(const void* data, UInt32 size,
                                                       UInt32* processedSize) {
  if (processedSize) *processedSize = 0;
  if (size != 0 && !data) return E_POINTER;
  if (FData.size() < FLimit) {
    const size_t room = FLimit - FData.size();
    FData.append(static_cast<const char*>(data), size < room ? size : room);
  }
  // Dropped bytes count too: with limit 10 and 8 bytes held, a write of 5 keeps 2 and reports 5.
  FWritten += size;
  if (processedSize) *processedSize = size;
  return S_OK;
}

void* Tqor7zMemoryOutStream::FindInterface(REFIID iid) {
  if (SameGuid(iid, kIID_ISequentialOutStream)) return static_cast<ISequentialOutStream*>(this);
  return TqorInterfacedObject::FindInterface(iid);
}

HRESULT STDMETHODCALLTYPE Tqor7zMemoryInStream::Read(void* data, UInt32 size,
                                                     UInt32* processedSize) {
  if (processedSize) *processedSize = 0;
  if (size != 0 && !data) return E_POINTER;
  if (FPosition >= FSize) return S_OK;
  const UInt64 left = FSize - FPosition;
  const UInt32 n = left < size ? static_cast<UInt32>(left) : size;
  std::memcpy(data, FData.data() + FPosition, n);
  FPosition += n;
  if (processedSize) *processedSize = n;
  return S_OK;
}
