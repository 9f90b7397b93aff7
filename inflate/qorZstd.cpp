/*
 * Reads zstd frame headers and decodes frames through one ZSTD_DCtx, created by the first Decode
 * and kept until destruction. Decode copies the caller's positions into zstd's buffer structs and
 * back, so that the next call goes on where this one stopped. After kError, Reset must run before
 * another frame.
 */
#include "inflate/qorZstd.h"

#include <cstring>
#include <new>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

bool StartsZstdFrame(const uint8_t* data, size_t size) {
  return size >= sizeof(kZstdFrameMagic) &&
         std::memcmp(data, kZstdFrameMagic, sizeof(kZstdFrameMagic)) == 0;
}

TqorZstdHeaderResult ReadZstdFrameHeader(const uint8_t* data, size_t size,
                                         TqorZstdFrameHeader& header) {
  if (size < sizeof(kZstdFrameMagic)) return TqorZstdHeaderResult::NeedMore;
  // Checked before zstd's parser runs, because that accepts skippable frames too, whose magic
  // differs.
  if (!StartsZstdFrame(data, size)) return TqorZstdHeaderResult::NotAFrame;
  ZSTD_frameHeader h;
  const size_t r = ZSTD_getFrameHeader(&h, data, size);
  if (ZSTD_isError(r)) return TqorZstdHeaderResult::NotAFrame;
  // A result above 0 is the number of bytes zstd wants to see before it can read the header.
  if (r != 0) return TqorZstdHeaderResult::NeedMore;
  header.WindowSize = h.windowSize;
  header.HasContentSize = h.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN;
  header.ContentSize = header.HasContentSize ? h.frameContentSize : 0;
  header.HeaderSize = h.headerSize;
  return TqorZstdHeaderResult::Ok;
}

TqorZstdDecoder::TqorZstdDecoder() = default;

TqorZstdDecoder::~TqorZstdDecoder() {
  if (FContext) ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(FContext));
}

void TqorZstdDecoder::Reset() {
  FError.clear();
  // A session reset keeps the parameters, so the window limit set at creation still holds.
  if (FContext) ZSTD_DCtx_reset(static_cast<ZSTD_DCtx*>(FContext), ZSTD_reset_session_only);
}

TqorZstdDecoder::TStatus TqorZstdDecoder::Decode(
    const uint8_t* in, size_t inSize,
    // NOLINTNEXTLINE(readability-non-const-parameter): zstd writes through it
    size_t* inPos, uint8_t* out, size_t outSize, size_t* outPos) {
  if (!FContext) {
    ZSTD_DCtx* context = ZSTD_createDCtx();
    if (!context) throw std::bad_alloc();
    ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, int(kZstdMaxWindowLog));
    FContext = context;
  }
  ZSTD_inBuffer input = {in, inSize, *inPos};
  ZSTD_outBuffer output = {out, outSize, *outPos};
  const size_t r = ZSTD_decompressStream(static_cast<ZSTD_DCtx*>(FContext), &output, &input);
  *inPos = input.pos;
  *outPos = output.pos;
  if (ZSTD_isError(r)) {
    // Lack of memory says nothing about the data, so it is thrown and not reported as kError.
    if (ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation) throw std::bad_alloc();
    FError = ZSTD_getErrorCode(r) == ZSTD_error_frameParameter_windowTooLarge
                 ? "the frame's window is larger than 128 MiB"
                 : ZSTD_getErrorName(r);
    return kError;
  }
  // 0 means the frame is decoded and flushed; otherwise r is a hint for the next input size.
  return r == 0 ? kFrameEnd : kMore;
}
