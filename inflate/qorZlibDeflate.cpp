/*
 * Compresses data to zlib streams, in pieces or in one call, and checks a stream by inflating it.
 * The deflater keeps one z_stream for its whole life, and each Feed passes output to the sink in
 * blocks of up to 64 KiB. zlib may hold data back between calls, so the stream is complete once a
 * Feed with finish returns.
 */
#include "inflate/qorZlibDeflate.h"

#include <zlib.h>

#include <cstring>

namespace {

// The output of one deflate call.
constexpr size_t kDeflateBlock = size_t(64) * 1024;

}  // namespace

struct TqorZlibDeflater::TState {
  z_stream Z;
};

TqorZlibDeflater::TqorZlibDeflater(int level) : FState(new TState) {
  // Zeroed zalloc, zfree and opaque make zlib use its default allocator; deflateInit reads them.
  std::memset(&FState->Z, 0, sizeof(FState->Z));
  if (deflateInit(&FState->Z, level) != Z_OK) RaiseHResult(E_OUTOFMEMORY);
}

TqorZlibDeflater::~TqorZlibDeflater() { deflateEnd(&FState->Z); }

UInt64 TqorZlibDeflater::Feed(const uint8_t* data, size_t size, bool finish, const TSink& sink) {
  z_stream& z = FState->Z;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kDeflateBlock]);
  UInt64 produced = 0;
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  for (;;) {
    z.next_out = buffer.get();
    z.avail_out = static_cast<uInt>(kDeflateBlock);
    const int rc = deflate(&z, finish ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) RaiseHResult(E_FAIL);
    const size_t n = kDeflateBlock - z.avail_out;
    if (n) sink(buffer.get(), n);
    produced += n;
    // A full block may leave output pending, so without finish the loop goes on until a block has
    // room left. If nothing was pending, deflate gives Z_BUF_ERROR and the loop just ends.
    if (finish ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) break;
  }
  return produced;
}

std::string ZlibCompress(const std::string& data, int level) {
  uLongf bound = compressBound(static_cast<uLong>(data.size()));
  std::string out(bound, '\0');
  const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &bound,
                           reinterpret_cast<const Bytef*>(data.data()),
                           static_cast<uLong>(data.size()), level);
  if (rc == Z_MEM_ERROR) throw EOutOfMemory();
  if (rc != Z_OK) RaiseHResult(E_FAIL);
  out.resize(bound);
  return out;
}

bool ZlibInflatesTo(const std::string& stream, const std::string& expected) {
  const uLongf length = static_cast<uLongf>(expected.size());
  // For 5 expected bytes the room is 6: a 6-byte result fails on its length, a longer one with
  // Z_BUF_ERROR.
  std::string out(expected.size() + 1, '\0');
  uLongf room = static_cast<uLongf>(out.size());
  const int rc =
      uncompress(reinterpret_cast<Bytef*>(out.data()), &room,
                 reinterpret_cast<const Bytef*>(stream.data()), static_cast<uLong>(stream.size()));
  return rc == Z_OK && room == length && std::memcmp(out.data(), expected.data(), length) == 0;
}
