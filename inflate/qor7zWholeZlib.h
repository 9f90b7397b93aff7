// TqorWholeZlibDecoder: decodes a whole zlib stream (RFC 1950) that lies in
// memory into a buffer in one call, through libdeflate. For entries whose
// packed and unpacked sizes are known and not too large, this is about twice
// as fast as streaming through zlib; the streaming decoder (qor7zZlib.h)
// stays for everything else, and for every case this one does not decode
// exactly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plugin/qor7zUtils.h"

struct libdeflate_decompressor;

class TqorWholeZlibDecoder {
 public:
  enum TResult {
    kDecoded,     // one whole stream, its checksum right
    kBadData,     // damaged or truncated data
    kShortSpace,  // the stream inflates to more than the room given
  };

  TqorWholeZlibDecoder();
  ~TqorWholeZlibDecoder();
  TqorWholeZlibDecoder(const TqorWholeZlibDecoder&) = delete;
  TqorWholeZlibDecoder& operator=(const TqorWholeZlibDecoder&) = delete;

  // Decodes the zlib stream at the start of in (bytes after its end are not
  // looked at) into out, which has room bytes. written: the bytes of output;
  // consumed: the bytes of input the stream took. Raises E_OUTOFMEMORY when
  // the decompressor cannot be made.
  TResult Decode(const uint8_t* in, size_t inSize, uint8_t* out, size_t room, size_t* written,
                 size_t* consumed);

  // The version of libdeflate in use ("1.14").
  static const char* Version();

 private:
  libdeflate_decompressor* FDecompressor = nullptr;
};
