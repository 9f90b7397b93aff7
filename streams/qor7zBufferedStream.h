// Tqor7zBufferedSequentialInStream: a read-ahead buffer in front of another
// sequential input stream. Parsers read many small records through it while
// the source sees a few large reads; every request is filled completely as
// long as the source has data.
#pragma once

#include "plugin/qor7zInterfaces.h"
#include "streams/qor7zStreamUtils.h"

// Not reachable through QueryInterface (it has no interface ID); holders
// keep a typed reference.
class Iqor7zBufferedSequentialInStream : public ISequentialInStream {
 public:
  // Replaces the source and drops the unread buffered bytes; the buffer
  // memory stays.
  virtual void STDMETHODCALLTYPE SetStream(ISequentialInStream* stream) = 0;
};

class Tqor7zBufferedSequentialInStream : public TqorInterfacedObject,
                                         public Iqor7zBufferedSequentialInStream {
 public:
  static constexpr UInt32 kDefaultBufferSize = kStreamBlockSize;
  static constexpr UInt32 kMaxBufferSize = 1048576;

  // A buffer size of 0 selects 65536 bytes, one above 1 MiB is lowered to
  // 1 MiB. Nothing is allocated before the first non-empty Read.
  Tqor7zBufferedSequentialInStream(ISequentialInStream* source, UInt32 bufferSize);
  ~Tqor7zBufferedSequentialInStream() override;
  QOR_IUNKNOWN_FORWARD

  // Delivers fewer bytes than asked only at the end of the source (S_OK) or
  // on a failure of the source, whose result comes back unchanged (the bytes
  // delivered before it are counted). A source that answers a refill with
  // bytes and a result other than S_OK has the result returned first and the
  // bytes delivered by the next Read. A source that claims more bytes than
  // the buffer holds gives E_FAIL and what it delivered is dropped. Without
  // a source the stream is empty.
  HRESULT STDMETHODCALLTYPE Read(void* data, UInt32 size, UInt32* processedSize) override;
  void STDMETHODCALLTYPE SetStream(ISequentialInStream* stream) override;

  UInt32 GetBufferSize() const { return FBufferSize; }
  bool IsBufferAllocated() const { return FBuffer != nullptr; }

 protected:
  void* FindInterface(REFIID iid) override;

 private:
  HRESULT Refill();

  TqorComPtr<ISequentialInStream> FStream;
  UInt32 FBufferSize;
  uint8_t* FBuffer = nullptr;
  uint8_t* FCurrent = nullptr;
  UInt32 FAvailable = 0;
};
