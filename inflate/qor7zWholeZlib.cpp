#include "inflate/qor7zWholeZlib.h"

#include <libdeflate.h>

TqorWholeZlibDecoder::TqorWholeZlibDecoder() {}

TqorWholeZlibDecoder::~TqorWholeZlibDecoder() {
  if (FDecompressor) libdeflate_free_decompressor(FDecompressor);
}

TqorWholeZlibDecoder::TResult TqorWholeZlibDecoder::Decode(const uint8_t* in, size_t inSize,
                                                           uint8_t* out, size_t room,
                                                           size_t* written, size_t* consumed) {
  *written = 0;
  *consumed = 0;
  if (!FDecompressor) {
    FDecompressor = libdeflate_alloc_decompressor();
    if (!FDecompressor) throw EOutOfMemory();
  }
  size_t actualIn = 0, actualOut = 0;
  const libdeflate_result result =
      libdeflate_zlib_decompress_ex(FDecompressor, in, inSize, out, room, &actualIn, &actualOut);
  switch (result) {
    case LIBDEFLATE_SUCCESS:
      *written = actualOut;
      *consumed = actualIn;
      return kDecoded;
    case LIBDEFLATE_INSUFFICIENT_SPACE: return kShortSpace;
    default: return kBadData;
  }
}

const char* TqorWholeZlibDecoder::Version() { return LIBDEFLATE_VERSION_STRING; }
