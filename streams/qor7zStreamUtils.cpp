/*
 * Moves a wanted number of bytes over streams that may handle fewer per call. ReadExact and
 * WriteExact share TransferExact, which asks again for the remainder until nothing is left or a
 * call ends it. CopyStream alternates one read with as many writes as that block needs, and ReadAt
 * seeks before it goes through ReadExact.
 */
#include "streams/qor7zStreamUtils.h"

namespace {

// The loop that ReadExact and WriteExact share; Transfer calls Read or Write.
template <class TBytes, class TTransfer>
HRESULT TransferExact(TBytes* data, UInt32 size, UInt32* processed, TTransfer transfer) {
  if (processed) *processed = 0;
  while (size != 0) {
    UInt32 done = 0;
    HRESULT hr = transfer(data, size, &done);
    if (hr != S_OK) return hr;
    if (done == 0) return S_FALSE;
    // Must come before the subtraction below, where the unsigned size would wrap and the loop
    // would run past the buffer.
    if (done > size) return E_FAIL;
    if (processed) *processed += done;
    data += done;
    size -= done;
  }
  return S_OK;
}

}  // namespace

HRESULT ReadExact(ISequentialInStream* stream, void* data, UInt32 size, UInt32* processed) {
  return TransferExact(
      static_cast<uint8_t*>(data), size, processed,
      [stream](uint8_t* p, UInt32 n, UInt32* done) { return stream->Read(p, n, done); });
}

HRESULT WriteExact(ISequentialOutStream* stream, const void* data, UInt32 size, UInt32* processed) {
  return TransferExact(
      static_cast<const uint8_t*>(data), size, processed,
      [stream](const uint8_t* p, UInt32 n, UInt32* done) { return stream->Write(p, n, done); });
}

HRESULT CopyStream(void* buffer, UInt32 bufferSize, ISequentialInStream* in,
                   ISequentialOutStream* out, UInt64 count, UInt64* copied) {
  if (copied) *copied = 0;
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (count != 0) {
    UInt32 chunk = count < bufferSize ? static_cast<UInt32>(count) : bufferSize;
    UInt32 read = 0;
    HRESULT hr = in->Read(bytes, chunk, &read);
    if (hr != S_OK) return hr;
    if (read == 0) return S_OK;
    if (read > chunk) return E_FAIL;
    if (copied) *copied += read;
    count -= read;
    UInt32 offset = 0;
    // If 100 bytes were read and a Write takes 60, the next one offers the other 40.
    while (offset < read) {
      UInt32 written = 0;
      hr = out->Write(bytes + offset, read - offset, &written);
      if (hr != S_OK) return hr;
      // Without the test for 0 a target that takes nothing would keep this loop running forever.
      if (written == 0 || written > read - offset) return E_FAIL;
      offset += written;
    }
  }
  return S_OK;
}

bool ReadAt(IInStream* stream, UInt64 offset, void* data, UInt32 size) {
  CheckHResult(stream->Seek(static_cast<Int64>(offset), STREAM_SEEK_SET_, nullptr));
  return CheckHResult(ReadExact(stream, data, size)) == S_OK;
}
