#include "inflate/qor7zZlib.h"

#include <zlib.h>

#include <cstdlib>

#include "streams/qor7zStreamUtils.h"

const char* const ZlibErrorMessages[10] = {
    "need dictionary",       // Z_NEED_DICT
    "stream end",            // Z_STREAM_END
    "",                      // Z_OK
    "file error",            // Z_ERRNO
    "stream error",          // Z_STREAM_ERROR
    "data error",            // Z_DATA_ERROR
    "insufficient memory",   // Z_MEM_ERROR
    "buffer error",          // Z_BUF_ERROR
    "incompatible version",  // Z_VERSION_ERROR
    "",                      // -7
};

namespace {

std::wstring ZlibMessage(int code) {
  int index = 2 - code;
  if (index < 0 || index >= 10) return std::wstring();
  std::wstring text;
  for (const char* p = ZlibErrorMessages[index]; *p; ++p)
    text += static_cast<wchar_t>(static_cast<unsigned char>(*p));
  return text;
}

// One inflate stream of one Code call: initialised on construction, ended
// exactly once, by End or, when an exception passes, by the destructor.
class TInflateStream {
 public:
  TInflateStream() {
    std::memset(&FStream, 0, sizeof(FStream));
    CheckInflateResult(inflateInit(&FStream));
    FActive = true;
  }
  ~TInflateStream() {
    if (FActive) inflateEnd(&FStream);
  }
  TInflateStream(const TInflateStream&) = delete;
  TInflateStream& operator=(const TInflateStream&) = delete;

  void End() {
    FActive = false;
    CheckInflateResult(inflateEnd(&FStream));
  }

  // A stream that asks for a preset dictionary gets none: inflate would
  // answer Z_NEED_DICT to every further call, so that ends the stream as
  // damaged data.
  int Inflate(int flush) {
    int result = inflate(&FStream, flush);
    if (result == Z_NEED_DICT) throw EZDecompressionError(ZlibMessage(result));
    return result;
  }

  z_stream FStream;

 private:
  bool FActive = false;
};

}  // namespace

int CheckInflateResult(int code) {
  if (code < 0) throw EZDecompressionError(ZlibMessage(code));
  return code;
}

bool ZlibStreamBegins(const uint8_t* data, size_t size) {
  // The header: compression method 8 in the low nibble of CMF, a window
  // size code of at most 7 above it, FCHECK making CMF * 256 + FLG a
  // multiple of 31, and FDICT (bit 5 of FLG) clear.
  if (size < kZlibHeaderSize) return false;
  const unsigned cmf = data[0], flg = data[1];
  if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20) != 0)
    return false;
  if (size > 0x7FFFFFFF) size = 0x7FFFFFFF;  // zlib counts in uInt; a start is enough

  TInflateStream zlib;
  z_stream& z = zlib.FStream;
  uint8_t out[4096];
  z.next_in = const_cast<uint8_t*>(data);
  z.avail_in = static_cast<uInt>(size);
  int result;
  try {
    for (;;) {
      z.next_out = out;
      z.avail_out = sizeof(out);
      result = zlib.Inflate(Z_NO_FLUSH);
      if (result != Z_OK) break;
      if (z.avail_in == 0 && z.avail_out != 0) break;
    }
  } catch (const EZDecompressionError&) {
    return false;
  }
  if (result == Z_MEM_ERROR) throw EOutOfMemory();
  // Z_BUF_ERROR: no progress possible without more input.
  return result == Z_OK || result == Z_STREAM_END || result == Z_BUF_ERROR;
}

TqorFlateDecodeDecoder::~TqorFlateDecodeDecoder() {
  std::free(FInBuffer);
  std::free(FOutBuffer);
}

void* TqorFlateDecodeDecoder::FindInterface(REFIID iid) {
  if (SameGuid(iid, kIID_ICompressCoder)) return static_cast<ICompressCoder*>(this);
  return TqorInterfacedObject::FindInterface(iid);
}

HRESULT STDMETHODCALLTYPE TqorFlateDecodeDecoder::Code(ISequentialInStream* inStream,
                                                       ISequentialOutStream* outStream,
                                                       const UInt64* inSize, const UInt64* outSize,
                                                       ICompressProgressInfo*) {
  FInputEnded = false;
  const bool capped = outSize != nullptr;
  UInt64 allowance = capped ? *outSize : 0;
  // The length the caller expects, read first; whole buffers after it.
  const UInt64 expected = inSize ? *inSize : 0;
  UInt64 consumed = 0;
  try {
    RequirePointer(inStream);
    RequirePointer(outStream);
    if (!FInBuffer) {
      FInBuffer = static_cast<uint8_t*>(std::malloc(FInBufferSize));
      if (!FInBuffer) throw EOutOfMemory();
    }
    if (!FOutBuffer) {
      FOutBuffer = static_cast<uint8_t*>(std::malloc(FOutBufferSize));
      if (!FOutBuffer) throw EOutOfMemory();
    }

    TInflateStream zlib;
    z_stream& z = zlib.FStream;

    // Up to one input buffer, and no more than what remains of the expected
    // length while some does; a short read is the end of the input.
    auto readInput = [&]() -> UInt32 {
      UInt32 size = FInBufferSize;
      if (consumed < expected && expected - consumed < size)
        size = static_cast<UInt32>(expected - consumed);
      UInt32 count = 0;
      HRESULT hr = ReadExact(inStream, FInBuffer, size, &count);
      if (hr < 0) RaiseHResult(hr);
      consumed += count;
      return count;
    };
    // Writes what the last pass produced; true when the cap is reached.
    auto writeOutput = [&]() -> bool {
      UInt32 produced = FOutBufferSize - z.avail_out;
      if (capped && produced > allowance) produced = static_cast<UInt32>(allowance);
      UInt32 written = 0;
      if (produced != 0) {
        HRESULT hr = WriteExact(outStream, FOutBuffer, produced, &written);
        // A stream that takes nothing has failed: the bytes would be lost.
        if (hr != S_OK) RaiseHResult(hr < 0 ? hr : E_FAIL);
      }
      if (!capped) return false;
      allowance -= written;
      return allowance == 0;
    };

    int result = Z_OK;
    UInt32 count = readInput();
    while (count != 0) {
      z.next_in = FInBuffer;
      z.avail_in = count;
      for (;;) {
        z.next_out = FOutBuffer;
        z.avail_out = FOutBufferSize;
        result = zlib.Inflate(Z_NO_FLUSH);
        // No progress was possible: inflate wants more input. Output of the
        // retries lands after what the failed call left in the buffer.
        while (result == Z_BUF_ERROR) {
          UInt32 more = readInput();
          if (more == 0) break;
          z.next_in = FInBuffer;
          z.avail_in = more;
          result = zlib.Inflate(Z_NO_FLUSH);
        }
        CheckInflateResult(result);
        if (writeOutput()) {
          zlib.End();
          return S_OK;
        }
        if (result == Z_STREAM_END) break;
        if (z.avail_in == 0 && z.avail_out != 0) break;
      }
      if (result == Z_STREAM_END) break;
      count = readInput();
    }

    // Finish: drain what is left; an unfinished stream gives Z_BUF_ERROR:
    // the input ended before the stream did.
    do {
      z.next_out = FOutBuffer;
      z.avail_out = FOutBufferSize;
      result = zlib.Inflate(Z_FINISH);
      if (result == Z_BUF_ERROR) FInputEnded = true;
      CheckInflateResult(result);
      if (writeOutput()) break;
    } while (!(result == Z_STREAM_END && z.avail_out != 0));
    zlib.End();
    return S_OK;
  } catch (const EZDecompressionError&) {
    return S_FALSE;
  } catch (...) {
    return HResultFromCurrentException();
  }
}
