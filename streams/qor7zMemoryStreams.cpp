#include "streams/qor7zMemoryStreams.h"

HRESULT STDMETHODCALLTYPE Tqor7zMemoryOutStream::Write(const void* data, UInt32 size,
                                                       UInt32* processedSize) {
  if (processedSize) *processedSize = 0;
  if (size != 0 && !data) return E_POINTER;
  if (FData.size() < FLimit) {
    const size_t room = FLimit - FData.size();
    FData.append(static_cast<const char*>(data), size < room ? size : room);
  }
  FWritten += size;
  if (processedSize) *processedSize = size;
  return S_OK;
}

void* Tqor7zMemoryOutStream::FindInterface(REFIID iid) {
  if (SameGuid(iid, kIID_ISequentialOutStream)) return static_cast<ISequentialOutStream*>(this);
  return TqorInterfacedObject::FindInterface(iid);
}
