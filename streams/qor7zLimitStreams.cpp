#include "streams/qor7zLimitStreams.h"

// ---------------------------------------------------------------------------
// Tqor7zBaseInStream

template <class I>
void* Tqor7zBaseInStreamT<I>::FindInterface(REFIID iid) {
  if (SameGuid(iid, kIID_IStreamGetSize)) return static_cast<IStreamGetSize*>(this);
  if (SameGuid(iid, kIID_IInStream)) return static_cast<IInStream*>(this);
  if (SameGuid(iid, kIID_ISequentialInStream)) return static_cast<ISequentialInStream*>(this);
  return TqorInterfacedObject::FindInterface(iid);
}

template <class I>
HRESULT STDMETHODCALLTYPE Tqor7zBaseInStreamT<I>::Read(void*, UInt32, UInt32* processedSize) {
  if (processedSize) *processedSize = 0;
  return S_OK;
}

template <class I>
HRESULT STDMETHODCALLTYPE Tqor7zBaseInStreamT<I>::Seek(Int64 offset, UInt32 seekOrigin,
                                                       UInt64* newPosition) {
  UInt64 base;
  HRESULT result = S_OK;
  switch (seekOrigin) {
    case STREAM_SEEK_SET_: base = 0; break;
    case STREAM_SEEK_CUR_: base = FPosition; break;
    case STREAM_SEEK_END_: base = FSize; break;
    default: result = kHResultInvalidFunction; break;
  }
  // An unknown origin leaves base unset, so base is used only after this test.
  if (result == S_OK) {
    if (offset >= 0) {
      FPosition = base + static_cast<UInt64>(offset);
    } else {
      // The magnitude in unsigned arithmetic, so that the most negative
      // offset does no harm.
      UInt64 magnitude = 0 - static_cast<UInt64>(offset);
      // With base 10, offset -4 has magnitude 4 and gives position 6, while offset -15 has
      // magnitude 15, which would wrap below zero and so ends at position 0 with an error.
      if (magnitude > base) {
        FPosition = 0;
        result = kHResultNegativeSeek;
      } else {
        FPosition = base - magnitude;
      }
    }
  }
  if (newPosition) *newPosition = FPosition;
  return result;
}

template <class I>
HRESULT STDMETHODCALLTYPE Tqor7zBaseInStreamT<I>::GetSize(UInt64* size) {
  if (size) *size = FSize;
  return S_OK;
}

// The member bodies are defined in this source file, so a base over a further interface needs its
// own instantiation here to link.
template class Tqor7zBaseInStreamT<IInStream>;
template class Tqor7zBaseInStreamT<Iqor7zLimitInStream>;

// ---------------------------------------------------------------------------
// Tqor7zLimitInStream

void* Tqor7zLimitInStream::FindInterface(REFIID iid) {
  if (SameGuid(iid, kIID_Iqor7zLimitInStream)) return static_cast<Iqor7zLimitInStream*>(this);
  return Tqor7zBaseInStreamT<Iqor7zLimitInStream>::FindInterface(iid);
}

void STDMETHODCALLTYPE Tqor7zLimitInStream::AddSegment(IInStream* stream, UInt64 start,
                                                       UInt64 length) {
  if (length == 0) return;
  RequirePointer(stream);
  if (FCount > 0) {
    TqorLimitInStreamSegment& last = FItems[static_cast<size_t>(FCount - 1)];
    if (last.Stream.Get() == stream && last.Start + last.Length == start) {
      last.Length += length;
      FSize += length;
      return;
    }
  }
  if (FCount == FCapacity) {
    Int32 delta = FCapacity > 64 ? FCapacity / 4 : FCapacity > 8 ? 16 : 4;
    FItems.resize(static_cast<size_t>(FCapacity) + static_cast<size_t>(delta));
    FCapacity += delta;
  }
  TqorLimitInStreamSegment& item = FItems[static_cast<size_t>(FCount)];
  item.Stream = stream;
  item.Start = start;
  item.Length = length;
  ++FCount;
  FSize += length;
}

void STDMETHODCALLTYPE Tqor7zLimitInStream::AddStream(IInStream* stream) {
  RequirePointer(stream);
  // The end position serves as the length, so the segment covers the stream from 0 wherever it
  // stood before.
  UInt64 length = 0;
  HRESULT hr = stream->Seek(0, STREAM_SEEK_END_, &length);
  if (hr != S_OK) RaiseHResult(hr);
  AddSegment(stream, 0, length);
}

void STDMETHODCALLTYPE Tqor7zLimitInStream::Clear() {
  // Swapping with an empty vector frees the records and their memory; FCapacity must return to 0
  // with it to match the vector's size.
  std::vector<TqorLimitInStreamSegment>().swap(FItems);
  FCount = 0;
  FCapacity = 0;
  FPosition = 0;
  FSize = 0;
}

UInt64 STDMETHODCALLTYPE Tqor7zLimitInStream::GetSourceOffset(UInt64 position) {
  for (Int32 i = 0; i < FCount; ++i) {
    const TqorLimitInStreamSegment& item = FItems[static_cast<size_t>(i)];
    if (position < item.Length) return item.Start + position;
    position -= item.Length;
  }
  return 0;
}

void STDMETHODCALLTYPE Tqor7zLimitInStream::GetSegment(Int32 AIndex, UInt64* start,
                                                       UInt64* length) {
  const TqorLimitInStreamSegment& item = FItems[static_cast<size_t>(AIndex)];
  if (start) *start = item.Start;
  if (length) *length = item.Length;
}

HRESULT STDMETHODCALLTYPE Tqor7zLimitInStream::Read(void* data, UInt32 size,
                                                    UInt32* processedSize) {
  if (processedSize) *processedSize = 0;
  if (size == 0) return S_OK;
  // The segment that holds the position, and the offset inside it.
  Int32 index = 0;
  UInt64 offset = FPosition;
  while (index < FCount && offset >= FItems[static_cast<size_t>(index)].Length) {
    offset -= FItems[static_cast<size_t>(index)].Length;
    ++index;
  }
  auto* dest = static_cast<uint8_t*>(data);
  while (size != 0) {
    if (index >= FCount) return S_OK;
    const TqorLimitInStreamSegment& item = FItems[static_cast<size_t>(index)];
    HRESULT hr =
        item.Stream->Seek(static_cast<Int64>(item.Start + offset), STREAM_SEEK_SET_, nullptr);
    if (hr != S_OK) return hr;
    UInt64 rest = item.Length - offset;
    UInt32 chunk = rest < size ? static_cast<UInt32>(rest) : size;
    while (chunk != 0) {
      UInt32 done = 0;
      hr = item.Stream->Read(dest, chunk, &done);
      if (done != 0) hr = S_OK;
      if (hr != S_OK) return hr;
      if (done == 0) return S_OK;
      if (done > chunk) return E_FAIL;
      FPosition += done;
      dest += done;
      if (processedSize) *processedSize += done;
      size -= done;
      chunk -= done;
    }
    ++index;
    offset = 0;
  }
  return S_OK;
}

// ---------------------------------------------------------------------------
// Tqor7zLimitSequentialInStream

Tqor7zLimitSequentialInStream::Tqor7zLimitSequentialInStream(ISequentialInStream* stream,
                                                             UInt64 limit)
    : FStream(stream), FLimit(limit) {}

void* Tqor7zLimitSequentialInStream::FindInterface(REFIID iid) {
  if (SameGuid(iid, kIID_ISequentialInStream)) return static_cast<ISequentialInStream*>(this);
  if (SameGuid(iid, kIID_Iqor7zLimitSequentialInStream))
    return static_cast<Iqor7zLimitSequentialInStream*>(this);
  return TqorInterfacedObject::FindInterface(iid);
}

void STDMETHODCALLTYPE Tqor7zLimitSequentialInStream::SetStream(ISequentialInStream* stream,
                                                                UInt64 limit) {
  FStream = stream;
  FLimit = limit;
}

HRESULT STDMETHODCALLTYPE Tqor7zLimitSequentialInStream::Read(void* data, UInt32 size,
                                                              UInt32* processedSize) {
  // The cast loses no bits, since FLimit is below a 32-bit size here. At limit 0 a source still
  // gets the call, with size 0.
  if (size > FLimit) size = static_cast<UInt32>(FLimit);
  UInt32 done = 0;
  HRESULT hr = S_OK;
  if (FStream) hr = FStream->Read(data, size, &done);
  if (done > size) {
    // A count that cannot be true: the call fails and nothing of it is
    // trusted; like any failed read it does not use up the limit.
    done = 0;
    if (hr >= 0) hr = E_FAIL;
  } else if (hr == S_OK) {
    FLimit -= done;
  }
  if (processedSize) *processedSize = done;
  return hr;
}
