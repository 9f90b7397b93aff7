// TqorFlateDecodeDecoder: a coder object that inflates a zlib-wrapped deflate
// stream (RFC 1950: two-byte header, deflate data, Adler-32 trailer) from a
// sequential input stream to a sequential output stream, through zlib.
#pragma once

#include <string>

#include "plugin/qor7zInterfaces.h"
#include "streams/qor7zStreamUtils.h"

class EZlibError : public Exception {
 public:
  using Exception::Exception;
};

// The only zlib exception raised; the decoder answers it with S_FALSE.
class EZDecompressionError : public EZlibError {
 public:
  using EZlibError::EZlibError;
};

// zlib's texts, indexed by 2 minus the zlib result code (Z_NEED_DICT 2 at
// index 0 down to -7 at index 9).
extern const char* const ZlibErrorMessages[10];

// Returns a result of 0 or above unchanged; raises EZDecompressionError with
// the table's text for a negative one.
int CheckInflateResult(int code);

// The two bytes (CMF, FLG) in front of a zlib stream's deflate data.
constexpr size_t kZlibHeaderSize = 2;

// Whether size bytes can be the start of a zlib stream: a sound two-byte
// header (deflate, a window of at most 32 KiB, no preset dictionary) and
// deflate data that inflate without an error as far as they go. A stream
// that ends within them counts, whatever follows it; bytes that end before
// the stream does count too. Random bytes pass the header check about once
// in 2000, and then rarely inflate far. Raises only when zlib cannot start
// (out of memory).
bool ZlibStreamBegins(const uint8_t* data, size_t size);

class TqorFlateDecodeDecoder : public TqorInterfacedObject, public ICompressCoder {
 public:
  static constexpr UInt32 kBufferSize = kStreamBlockSize;

  TqorFlateDecodeDecoder() = default;
  ~TqorFlateDecodeDecoder() override;
  QOR_IUNKNOWN_FORWARD

  // Inflates one zlib stream. inSize, when given, is the length the caller
  // expects the stream to have: reads ask for no more than what remains of
  // it, and for whole buffers once it is used up, so that a stream of that
  // length costs the source exactly its bytes while a stream that runs past
  // it is still inflated to its end. It never limits the input: callers
  // limit it with Tqor7zLimitSequentialInStream. progress is not used:
  // callers count progress with the progress streams. outSize, when given,
  // caps the bytes written; once the cap is reached the call ends with S_OK.
  //
  // S_OK: the stream ended properly (input after it is ignored).
  // S_FALSE: damaged, truncated or empty data, a bad header, a stream that
  //   asks for a preset dictionary. What was decoded before is written.
  // A negative HRESULT: the input or output stream failed with it (an output
  //   stream that takes no bytes fails with E_FAIL), or E_OUTOFMEMORY,
  //   E_POINTER for a null stream.
  HRESULT STDMETHODCALLTYPE Code(ISequentialInStream* inStream, ISequentialOutStream* outStream,
                                 const UInt64* inSize, const UInt64* outSize,
                                 ICompressProgressInfo* progress) override;
  // After a Code call that answered S_FALSE: whether the input ended before
  // the zlib stream did (a truncated stream), rather than holding bad data.
  bool InputEnded() const { return FInputEnded; }

 protected:
  void* FindInterface(REFIID iid) override;

 private:
  uint8_t* FInBuffer = nullptr;
  UInt32 FInBufferSize = kBufferSize;
  uint8_t* FOutBuffer = nullptr;
  UInt32 FOutBufferSize = kBufferSize;
  bool FInputEnded = false;
};
