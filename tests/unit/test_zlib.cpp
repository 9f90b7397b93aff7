// The zlib stream decoder, fed with data that zlib itself compressed.
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>

#include "inflate/qor7zZlib.h"
#include "streams/qor7zLimitStreams.h"
#include "streams/qor7zProgress.h"
#include "tests/fakehost/FakeHost.h"
#include "tests/support/TestBytes.h"

using namespace fakehost;

namespace {

// HRESULTs built from Win32 codes: 0x8007 marks the Win32 facility and the low word is the error,
// here 0x1E = 30. Both differ from E_FAIL, so a test can tell that the stream's own code came back
// unchanged.
constexpr HRESULT kReadFault = static_cast<HRESULT>(0x8007001E);  // ERROR_READ_FAULT
constexpr HRESULT kDiskFull = static_cast<HRESULT>(0x80070070);   // ERROR_DISK_FULL

// Text-like data that compresses well.
Bytes Text(size_t size) {
  // The table has 14 entries, and the modulus below must change with it.
  static const char* const words[] = {"import ", "os",   ".path", "\n",  "def ",  "main", "(): ",
                                      "return ", "None", "  ",    "sys", ".argv", "[1]",  "# "};
  Bytes data;
  // The fixed seed makes the output repeatable. It also makes a shorter Text the start of a longer
  // one, so Text(300) equals the first 300 bytes of Text(5000).
  uint32_t x = 7;
  while (data.size() < size) {
    // Unsigned arithmetic wraps modulo 2^32, which is well defined. From x = 7 the first value is
    // 3429651764.
    x = x * 1103515245u + 12345u;
    // The upper half is used because the low bits of such a generator repeat after short periods.
    // The first step gives 3429651764 >> 16 = 52332, and 52332 % 14 = 0, so the text starts with
    // "import ".
    const char* w = words[(x >> 16) % 14];
    data.insert(data.end(), w, w + std::strlen(w));
  }
  // The last word may overshoot by up to six bytes, so the excess is cut off.
  data.resize(size);
  return data;
}

// Data that does not compress (the zlib stream is a little longer).
Bytes Noise(size_t size, uint32_t seed = 3) { return NoiseBytes(size, seed); }

Bytes Compress(const Bytes& data) {
  // length goes in as the capacity of the buffer and comes back as the number of bytes used.
  // compressBound gives the worst case, so data that does not compress fits too.
  uLongf length = compressBound(static_cast<uLong>(data.size()));
  Bytes out(length);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns Bytes.
  EXPECT_EQ(Z_OK, compress2(out.data(), &length, data.data(), static_cast<uLong>(data.size()), 6));
  out.resize(length);
  return out;
}

// Deflates with a stream prepared by init (which may set a dictionary).
Bytes Deflate(const Bytes& data, int windowBits, const Bytes& dictionary = {}) {
  // zlib reads zalloc, zfree and opaque during initialization. Zeroing the structure selects its
  // default allocator.
  z_stream z;
  std::memset(&z, 0, sizeof(z));
  // windowBits also selects the wrapper: 15 gives a zlib stream, -15 raw deflate data, and 31 (15
  // + 16) a gzip stream.
  EXPECT_EQ(Z_OK, deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY));
  // The dictionary has to be set after the initialization and before the first deflate call. In a
  // zlib stream it adds the dictionary's Adler-32 to the header, which grows from 2 to 6 bytes.
  if (!dictionary.empty()) {
    EXPECT_EQ(Z_OK,
              deflateSetDictionary(&z, dictionary.data(), static_cast<uInt>(dictionary.size())));
  }
  // deflateBound needs the initialized stream, as the bound depends on its settings. The buffer
  // must hold everything, since deflate is called only once below.
  Bytes out(deflateBound(&z, static_cast<uLong>(data.size())) + 16);
  // next_in may be declared without const, depending on how zlib is configured. deflate only reads
  // through it.
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  // Z_STREAM_END confirms that the single call took all the input and wrote the trailer. Z_OK
  // would mean that the output buffer was too small.
  EXPECT_EQ(Z_STREAM_END, deflate(&z, Z_FINISH));
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// count must not exceed data.size(); there is no check here.
Bytes Head(const Bytes& data, size_t count) {
  return Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(count));
}

// The size test comes first, so that std::equal cannot run past the end of the longer buffer. An
// empty prefix matches, so callers also accept a run that wrote nothing.
bool IsPrefix(const Bytes& prefix, const Bytes& of) {
  return prefix.size() <= of.size() && std::equal(prefix.begin(), prefix.end(), of.begin());
}

TqorComPtr<TqorFlateDecodeDecoder> NewDecoder() {
  return TqorComPtr<TqorFlateDecodeDecoder>(new TqorFlateDecodeDecoder());
}

// Decodes input into a new sink.
struct TRun {
  HRESULT Result;
  TqorComPtr<TFakeOutStream> Out;
  // The input is kept with the result so that a test can look at BytesRead after decoding.
  TqorComPtr<TFakeInStream> In;
};

// The decoder belongs to the caller and may be used for several runs, while both streams are new
// for each call. The expected input length is passed as null here; tests that need one call Code
// themselves.
TRun Decode(TqorFlateDecodeDecoder* decoder, const Bytes& input,
            const std::function<void(TFakeInStream&)>& configureIn = {},
            const std::function<void(TFakeOutStream&)>& configureOut = {},
            const UInt64* outSize = nullptr) {
  TRun r;
  r.In = Make<TFakeInStream>(input);
  r.Out = Make<TFakeOutStream>();
  // The hooks run before Code, so their faults are in place from the first read or write. An empty
  // std::function converts to false and is skipped.
  if (configureIn) configureIn(*r.In.Get());
  if (configureOut) configureOut(*r.Out.Get());
  r.Result = decoder->Code(r.In.Get(), r.Out.Get(), nullptr, outSize, nullptr);
  return r;
}

// Checks the shape of the output rather than its contents: no empty write, none above 65536 bytes,
// and sizes that add up to total.
void ExpectPieces(const TFakeOutStream& out, UInt64 total) {
  UInt64 sum = 0;
  for (UInt32 size : out.WriteSizes) {
    EXPECT_GT(size, 0u);
    EXPECT_LE(size, 65536u);
    sum += size;
  }
  EXPECT_EQ(total, sum);
}

}  // namespace

// ---------------------------------------------------------------------------

TEST(ZlibErrors, MessagesAndChecks) {
  struct Case {
    int Code;
    const char* Text;
  };
  const Case cases[] = {
      {Z_NEED_DICT, "need dictionary"},
      {Z_STREAM_END, "stream end"},
      {Z_OK, ""},
      {Z_ERRNO, "file error"},
      {Z_STREAM_ERROR, "stream error"},
      {Z_DATA_ERROR, "data error"},
      {Z_MEM_ERROR, "insufficient memory"},
      {Z_BUF_ERROR, "buffer error"},
      {Z_VERSION_ERROR, "incompatible version"},
      {-7, ""},
  };
  for (const Case& c : cases) {
    // The table runs downwards from the highest code: Z_NEED_DICT (2) is at index 0, Z_OK at 2 and
    // Z_VERSION_ERROR (-6) at 8. The extra code -7 reaches index 9, an empty text.
    EXPECT_STREQ(c.Text, ZlibErrorMessages[2 - c.Code]) << c.Code;
    // Codes from zero upwards come back unchanged, while negative ones throw. The continue keeps
    // the former out of the try block.
    if (c.Code >= 0) {
      EXPECT_EQ(c.Code, CheckInflateResult(c.Code));
      continue;
    }
    try {
      CheckInflateResult(c.Code);
      ADD_FAILURE() << "no exception for " << c.Code;
    } catch (const EZDecompressionError& e) {
      // The message is wide. Copying character by character is enough because the texts are plain
      // ASCII.
      std::string text = c.Text;
      EXPECT_EQ(std::wstring(text.begin(), text.end()), e.Message());
      // Outside the decoder the mapping knows no zlib class.
      EXPECT_EQ(E_UNEXPECTED, HResultFromException(e));
    }
  }
  // A positive value that is no zlib result code also passes through.
  EXPECT_EQ(12, CheckInflateResult(12));
}

TEST(FlateDecoder, OutcomesByInput) {
  const Bytes text = Text(5000);
  const Bytes packed = Compress(text);
  // A zlib stream has a 2-byte header and a 4-byte trailer, so more than 6 bytes leaves room for
  // deflate data. It is an ASSERT because the edits below index into the buffer.
  ASSERT_GT(packed.size(), 6u);
  Bytes badAdler = packed;
  badAdler[packed.size() - 1] ^= 1;  // the Adler-32 check fails
  Bytes badHeader = packed;
  // The first two bytes, read as a big-endian number, must be a multiple of 31. Level 6 gives 78
  // 9C = 30876 = 31 * 996; flipping the lowest bit makes 30877, with remainder 1.
  badHeader[1] ^= 1;  // the header check fails
  Bytes badData = packed;
  badData[packed.size() / 2] ^= 0x55;
  const Bytes dictionary = Text(300);

  struct Case {
    const char* Name;
    Bytes Input;
    HRESULT Result;
    Bytes Output;
    // Set where the amount written before the error is not part of the expectation. Even no output
    // passes then, but a wrong byte does not.
    bool PrefixOnly;  // only a prefix of Output has to appear
  };
  // S_OK needs the stream's end, trailer included. Without part of the trailer the whole text is
  // still written and only the result changes to S_FALSE. In the last row, 6 bytes are the
  // complete header of a stream with a preset dictionary.
  const Case cases[] = {
      {"a stream of an empty input", Compress({}), S_OK, {}, false},
      {"a stream of 5000 bytes", packed, S_OK, text, false},
      {"unrelated bytes after the stream", Concat({packed, Noise(100000)}), S_OK, text, false},
      {"two streams back to back: the first only", Concat({packed, Compress(Noise(10))}), S_OK,
       text, false},
      {"last byte of the trailer missing", Head(packed, packed.size() - 1), S_FALSE, text, false},
      {"the whole trailer missing", Head(packed, packed.size() - 4), S_FALSE, text, false},
      {"cut in the middle", Head(packed, packed.size() / 2), S_FALSE, text, true},
      {"only the header", Head(packed, 2), S_FALSE, {}, false},
      {"one byte", Head(packed, 1), S_FALSE, {}, false},
      {"empty input", {}, S_FALSE, {}, false},
      {"raw deflate without the zlib header", Deflate(text, -15), S_FALSE, {}, false},
      {"gzip wrapper", Deflate(text, 31), S_FALSE, {}, false},
      {"wrong Adler-32", badAdler, S_FALSE, text, true},
      {"damaged header", badHeader, S_FALSE, {}, false},
      {"damaged data", badData, S_FALSE, text, true},
      {"noise", Noise(1000), S_FALSE, {}, false},
      {"header asking for a preset dictionary", Deflate(text, 15, dictionary), S_FALSE, {}, false},
      {"preset dictionary, header only",
       Head(Deflate(text, 15, dictionary), 6),
       S_FALSE,
       {},
       false},
  };
  // One decoder serves all rows, so a row also fails if an earlier damaged stream left some state
  // behind.
  auto decoder = NewDecoder();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TRun r = Decode(decoder.Get(), c.Input);
    EXPECT_EQ(c.Result, r.Result);
    if (c.PrefixOnly) {
      EXPECT_TRUE(IsPrefix(r.Out->Data, c.Output)) << r.Out->Data.size();
    } else {
      EXPECT_EQ(c.Output, r.Out->Data);
    }
  }
}

TEST(FlateDecoder, LargeStreamsAreWrittenInPiecesInOrder) {
  struct Case {
    const char* Name;
    Bytes Data;
  };
  const Case cases[] = {
      {"text", Text(200000)},
      // Longer than three input buffers once compressed.
      {"noise", Noise(200000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const Bytes packed = Compress(c.Data);
    auto decoder = NewDecoder();
    TRun r = Decode(decoder.Get(), packed);
    EXPECT_EQ(S_OK, r.Result);
    EXPECT_EQ(c.Data, r.Out->Data);
    ExpectPieces(*r.Out.Get(), 200000);
    // Three full pieces hold only 3 * 65536 = 196608 bytes, so 200000 bytes need at least four.
    EXPECT_GE(r.Out->WriteSizes.size(), 4u);
    // Nothing follows the stream here, so the decoder must have read the input to its last byte.
    EXPECT_EQ(packed.size(), r.In->BytesRead);
  }
}

TEST(FlateDecoder, DataBeforeADamagedPassIsWritten) {
  const Bytes data = Noise(200000);
  Bytes packed = Compress(data);
  // Stored bytes carry no structure, so the change only shows when the Adler-32 is compared at the
  // end. The damaged byte belongs near output offset 199004, after the first three full pieces.
  packed[packed.size() - 1000] ^= 0xFF;  // deep inside the last stored block
  auto decoder = NewDecoder();
  TRun r = Decode(decoder.Get(), packed);
  EXPECT_EQ(S_FALSE, r.Result);
  EXPECT_GE(r.Out->Data.size(), 65536u);
  // The damaged byte itself must not appear in the output, so the pass that ends in the error may
  // not be written.
  EXPECT_TRUE(IsPrefix(r.Out->Data, data));
}

TEST(FlateDecoder, OutSizeCapsTheOutput) {
  struct Case {
    size_t Length;
    UInt64 Cap;
    // The smaller of Length and Cap. The caps 65536 and 65537 lie on either side of a full piece,
    // and a cap of 0 is a real limit of no bytes, unlike a null pointer.
    UInt64 Written;
  };
  const Case cases[] = {
      {5000, 1000, 1000},     {5000, 0, 0},           {5000, 4999, 4999},
      {5000, 5000, 5000},     {5000, 10000, 5000},    {200000, 70000, 70000},
      {200000, 65536, 65536}, {200000, 65537, 65537}, {0, 100, 0},
  };
  auto decoder = NewDecoder();
  for (const Case& c : cases) {
    const Bytes data = Text(c.Length);
    TRun r = Decode(decoder.Get(), Compress(data), {}, {}, &c.Cap);
    // Stopping at the cap counts as success although the stream's end was not reached.
    EXPECT_EQ(S_OK, r.Result) << c.Length << "/" << c.Cap;
    EXPECT_EQ(Head(data, c.Written), r.Out->Data) << c.Length << "/" << c.Cap;
  }
  // The cap is reached before a damaged end is seen.
  const Bytes data = Text(200000);
  const Bytes packed = Compress(data);
  const UInt64 cap = 1000;
  // Without the cap, a stream with its last byte missing gives S_FALSE, as OutcomesByInput shows.
  TRun r = Decode(decoder.Get(), Head(packed, packed.size() - 1), {}, {}, &cap);
  EXPECT_EQ(S_OK, r.Result);
  EXPECT_EQ(Head(data, 1000), r.Out->Data);
}

TEST(FlateDecoder, OutputStreamOutcomes) {
  const Bytes data = Text(200000);  // the first pass fills the output buffer
  const Bytes packed = Compress(data);
  struct Case {
    const char* Name;
    std::function<void(TFakeOutStream&)> Configure;
    HRESULT Result;
    // Bytes that reached the sink. When the second write fails, the first full piece of 65536
    // bytes is already there.
    size_t Written;
  };
  // Calls are counted from 0, and the sink's own error code is expected back. With 1000 bytes per
  // call a full piece needs 66 writes, the last of 536 bytes, so the decoder must go on with the
  // rest after a short write.
  const Case cases[] = {
      {"fails at once", [](TFakeOutStream& o) { o.FailAtCall = 0; }, E_FAIL, 0},
      {"fails on the second write",
       [](TFakeOutStream& o) {
         o.FailAtCall = 1;
         o.Failure = kDiskFull;
       },
       kDiskFull, 65536},
      // A write that takes nothing has failed: nothing may be dropped.
      {"takes nothing", [](TFakeOutStream& o) { o.Refuse = true; }, E_FAIL, 0},
      {"takes 1000 bytes per call", [](TFakeOutStream& o) { o.MaxChunk = 1000; }, S_OK, 200000},
  };
  auto decoder = NewDecoder();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TRun r = Decode(decoder.Get(), packed, {}, c.Configure);
    EXPECT_EQ(c.Result, r.Result);
    EXPECT_EQ(Head(data, c.Written), r.Out->Data);
  }
}

TEST(FlateDecoder, AwkwardInputSources) {
  // Longer than two input buffers once compressed.
  const Bytes data = Noise(150000);
  // The 50 bytes behind the stream must neither reach the output nor change the result.
  const Bytes packed = Concat({Compress(data), Noise(50, 4)});
  struct Case {
    const char* Name;
    std::function<void(TFakeInStream&)> Configure;
    HRESULT Result;
  };
  // Read errors keep their own code and are not turned into S_FALSE, which stands for bad or
  // incomplete data. A source that reports more bytes than requested gives E_FAIL, since that
  // count cannot describe the buffer's contents.
  const Case cases[] = {
      {"everything at once", {}, S_OK},
      {"one byte per call", [](TFakeInStream& s) { s.MaxChunk = 1; }, S_OK},
      {"at most 1000 bytes per call", [](TFakeInStream& s) { s.MaxChunk = 1000; }, S_OK},
      // The bytes of a read that answers S_FALSE are not taken: the input
      // seems to end at once.
      {"S_FALSE together with data", [](TFakeInStream& s) { s.FalseWithData = true; }, S_FALSE},
      {"failure after 100 bytes",
       [](TFakeInStream& s) {
         s.FailReadAtByte = 100;
         s.ReadFailure = kReadFault;
       },
       kReadFault},
      {"failure after 70000 bytes",
       [](TFakeInStream& s) {
         // This offset lies beyond the first 65536 bytes of input, so the fault comes in the
         // middle of a long stream rather than at its start.
         s.FailReadAtByte = 70000;
         s.ReadFailure = kReadFault;
         s.MaxChunk = 4096;
       },
       kReadFault},
      {"claims more bytes than asked", [](TFakeInStream& s) { s.OverReport = 2; }, E_FAIL},
  };
  auto decoder = NewDecoder();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TRun r = Decode(decoder.Get(), packed, c.Configure);
    EXPECT_EQ(c.Result, r.Result);
    if (c.Result == S_OK) {
      EXPECT_EQ(data, r.Out->Data);
    } else {
      EXPECT_TRUE(IsPrefix(r.Out->Data, data));
    }
  }
}

TEST(FlateDecoder, OneDecoderManyStreams) {
  const Bytes first = Noise(200000, 11);
  const Bytes second = Text(3000);
  // All the runs below share this decoder: a long stream, a short one, then a good stream after
  // each kind of failure.
  auto decoder = NewDecoder();
  TRun a = Decode(decoder.Get(), Compress(first));
  EXPECT_EQ(S_OK, a.Result);
  EXPECT_EQ(first, a.Out->Data);
  TRun b = Decode(decoder.Get(), Compress(second));
  EXPECT_EQ(S_OK, b.Result);
  EXPECT_EQ(second, b.Out->Data);
  // A failed stream leaves nothing behind for the next one.
  const Bytes packed = Compress(first);
  TRun c = Decode(decoder.Get(), Head(packed, packed.size() / 2));
  EXPECT_EQ(S_FALSE, c.Result);
  TRun d = Decode(decoder.Get(), Compress(second));
  EXPECT_EQ(S_OK, d.Result);
  EXPECT_EQ(second, d.Out->Data);
  // The read fails inside the stream, after its 2-byte header. No ReadFailure is set, so the
  // expected E_FAIL is the fake's default.
  TRun e = Decode(decoder.Get(), Compress(second), [](TFakeInStream& s) { s.FailReadAtByte = 5; });
  EXPECT_EQ(E_FAIL, e.Result);
  TRun f = Decode(decoder.Get(), Compress(second));
  EXPECT_EQ(S_OK, f.Result);
  EXPECT_EQ(second, f.Out->Data);
}

TEST(FlateDecoder, NeverReadsPastTheLimit) {
  // An archive: 123 bytes, entry A, entry B, 1000 more bytes.
  const Bytes a = Noise(150000, 5);
  const Bytes b = Text(40000);
  const Bytes packedA = Compress(a);
  const Bytes packedB = Compress(b);
  // The neighbours are noise or another entry, so a decoder that read too far would move the
  // source's position away from the offsets computed below.
  const Bytes archive = Concat({Noise(123, 9), packedA, packedB, Noise(1000, 10)});
  const UInt64 startA = 123;
  const UInt64 startB = startA + packedA.size();
  const UInt64 endB = startB + packedB.size();

  struct Case {
    const char* Name;
    UInt32 MaxChunk;
  };
  for (Case c : {Case{"everything at once", 0xFFFFFFFF}, Case{"one byte per call", 1},
                 Case{"at most 1000 bytes per call", 1000}}) {
    SCOPED_TRACE(c.Name);
    auto src = Make<TFakeInStream>(archive);
    src->MaxChunk = c.MaxChunk;
    auto decoder = NewDecoder();
    // The limiting stream starts without a source. SetStream gives it a new source and limit for
    // each entry, so one object serves them all.
    TqorComPtr<Tqor7zLimitSequentialInStream> limited(
        new Tqor7zLimitSequentialInStream(nullptr, 0));

    // Entry A, then B straight after it, as a handler decodes them.
    ASSERT_EQ(S_OK, src->Seek(static_cast<Int64>(startA), STREAM_SEEK_SET_, nullptr));
    limited->SetStream(src.Get(), packedA.size());
    auto outA = Make<TFakeOutStream>();
    EXPECT_EQ(S_OK, decoder->Code(limited.Get(), outA.Get(), nullptr, nullptr, nullptr));
    EXPECT_EQ(a, outA->Data);
    // The position must be exact, because entry B is decoded next without another Seek.
    EXPECT_EQ(startB, src->Position);

    limited->SetStream(src.Get(), packedB.size());
    auto outB = Make<TFakeOutStream>();
    EXPECT_EQ(S_OK, decoder->Code(limited.Get(), outB.Get(), nullptr, nullptr, nullptr));
    EXPECT_EQ(b, outB->Data);
    EXPECT_EQ(endB, src->Position);

    // A limit that cuts entry A short: a data error, and no byte beyond it.
    ASSERT_EQ(S_OK, src->Seek(static_cast<Int64>(startA), STREAM_SEEK_SET_, nullptr));
    // BytesRead counts over the whole life of the source, so the cut run is measured as a
    // difference.
    UInt64 before = src->BytesRead;
    // Ten bytes less removes the 4-byte trailer and the last 6 bytes of deflate data.
    limited->SetStream(src.Get(), packedA.size() - 10);
    auto cut = Make<TFakeOutStream>();
    EXPECT_EQ(S_FALSE, decoder->Code(limited.Get(), cut.Get(), nullptr, nullptr, nullptr));
    EXPECT_EQ(startB - 10, src->Position);
    EXPECT_EQ(packedA.size() - 10, src->BytesRead - before);
  }
}

TEST(FlateDecoder, ExpectedInputLengthIsReadFirst) {
  const Bytes data = Text(20000);
  const Bytes packed = Compress(data);
  // The stream, then more bytes of the source than a buffer holds.
  const Bytes input = Concat({packed, Bytes(200000, 0x5A)});
  auto decoder = NewDecoder();
  // Calls Code directly because the Decode helper has no parameter for the expected input length.
  auto run = [&](const UInt64* inSize) {
    TRun r;
    r.In = Make<TFakeInStream>(input);
    r.Out = Make<TFakeOutStream>();
    r.Result = decoder->Code(r.In.Get(), r.Out.Get(), inSize, nullptr, nullptr);
    return r;
  };
  // The right length: the source gives exactly the stream's bytes.
  const UInt64 exact = packed.size();
  TRun r = run(&exact);
  EXPECT_EQ(S_OK, r.Result);
  EXPECT_EQ(data, r.Out->Data);
  // The 200000 filler bytes stay unread. A full first read would have taken 65536 bytes.
  EXPECT_EQ(packed.size(), r.In->BytesRead);
  // Too short: whole buffers after it, up to the stream's end.
  const UInt64 shorter = 10;
  r = run(&shorter);
  EXPECT_EQ(S_OK, r.Result);
  EXPECT_EQ(data, r.Out->Data);
  // The first read asks for the expected 10 bytes and the second for a full buffer, which holds
  // the rest of the stream.
  EXPECT_EQ(10u + 65536u, r.In->BytesRead);
  // None, 0, or more than a buffer: whole buffers from the start.
  const UInt64 zero = 0, large = 1u << 20;
  // The cast gives all three list elements the same pointer type; with a plain nullptr the type of
  // the list could not be deduced. A length of 0 is treated like no length at all.
  for (const UInt64* inSize : {static_cast<const UInt64*>(nullptr), &zero, &large}) {
    r = run(inSize);
    EXPECT_EQ(S_OK, r.Result);
    EXPECT_EQ(data, r.Out->Data);
    EXPECT_EQ(65536u, r.In->BytesRead);
  }
  // A stream longer than a buffer, of the right length: still exactly its
  // bytes, the last read asking for the rest only.
  const Bytes noise = Noise(150000);
  const Bytes bigPacked = Compress(noise);
  // More than two buffers forces a third read, the one that must be shorter than a buffer.
  ASSERT_GT(bigPacked.size(), 2 * 65536u);
  auto big = Make<TFakeInStream>(Concat({bigPacked, Bytes(100000, 0x5A)}));
  auto bigOut = Make<TFakeOutStream>();
  const UInt64 bigLength = bigPacked.size();
  EXPECT_EQ(S_OK, decoder->Code(big.Get(), bigOut.Get(), &bigLength, nullptr, nullptr));
  EXPECT_EQ(noise, bigOut->Data);
  EXPECT_EQ(bigPacked.size(), big->BytesRead);
  // A damaged stream of the given length is still damaged data.
  Bytes cut = Head(packed, packed.size() / 2);
  auto src = Make<TFakeInStream>(cut);
  auto out = Make<TFakeOutStream>();
  // The claimed length is twice what the source holds, so the input ends before the stream does.
  const UInt64 claimed = packed.size();
  EXPECT_EQ(S_FALSE, decoder->Code(src.Get(), out.Get(), &claimed, nullptr, nullptr));
  EXPECT_TRUE(IsPrefix(out->Data, data));
}

TEST(FlateDecoder, CancelThroughProgressStreams) {
  // Being static, the counter can be used by the lambda without a capture, and a lambda without
  // captures converts to a plain function pointer.
  static DWORD now = 0;
  auto tick = []() -> DWORD { return now += 1000; };  // every report is due
  const Bytes data = Text(100000);
  const Bytes packed = Compress(data);
  auto decoder = NewDecoder();
  {
    SCOPED_TRACE("output side");
    auto callback = Make<TFakeExtractCallback>();
    callback->FailCall("SetCompleted", 0, E_ABORT);
    // The output wrapper receives the address of this object, so progress is declared first and is
    // destroyed after the wrapper's pointer.
    Tqor7zProgress progress(callback.Get(), tick);
    progress.SetTotal(data.size());
    auto host = Make<TFakeOutStream>();
    TqorComPtr<Tqor7zProgressSequentialOutStream> out(
        new Tqor7zProgressSequentialOutStream(&progress, host.Get()));
    auto src = Make<TFakeInStream>(packed);
    EXPECT_EQ(E_ABORT, decoder->Code(src.Get(), out.Get(), nullptr, nullptr, nullptr));
    // The first piece is already in the host's stream when the report of it fails. The decoder
    // then stops without writing a second one.
    EXPECT_EQ(65536u, host->Data.size());
  }
  {
    SCOPED_TRACE("input side");
    auto callback = Make<TFakeExtractCallback>();
    callback->FailCall("SetCompleted", 0, kHResultCancelled);
    Tqor7zProgress progress(callback.Get(), tick);
    // On this side progress counts compressed bytes, so the total is the packed size.
    progress.SetTotal(packed.size());
    auto src = Make<TFakeInStream>(packed);
    TqorComPtr<Tqor7zProgressInStream> in(new Tqor7zProgressInStream(src.Get(), &progress));
    auto host = Make<TFakeOutStream>();
    EXPECT_EQ(kHResultCancelled, decoder->Code(in.Get(), host.Get(), nullptr, nullptr, nullptr));
    // The report for the first read already fails, so no output is produced. The cancel code comes
    // back as it is, just like E_ABORT above.
    EXPECT_TRUE(host->Data.empty());
  }
}

TEST(FlateDecoder, InterfacesAndArguments) {
  auto decoder = NewDecoder();
  TqorComPtr<ICompressCoder> coder;
  // An ASSERT, because the calls below go through coder.
  ASSERT_EQ(S_OK, decoder.QueryTo(kIID_ICompressCoder, coder));
  TqorComPtr<IUnknown> unknown;
  EXPECT_EQ(S_OK, coder.QueryTo(kIID_IUnknown, unknown));
  TqorComPtr<ISequentialInStream> seq;
  EXPECT_EQ(E_NOINTERFACE, decoder.QueryTo(kIID_ISequentialInStream, seq));

  // inSize does not limit the input.
  const Bytes data = Text(1000);
  auto src = Make<TFakeInStream>(Compress(data));
  auto out = Make<TFakeOutStream>();
  // Shorter than the stream, yet the decoder must read on to the stream's end.
  const UInt64 inSize = 3;
  EXPECT_EQ(S_OK, coder->Code(src.Get(), out.Get(), &inSize, nullptr, nullptr));
  EXPECT_EQ(data, out->Data);

  // Each call leaves out one stream and passes the other, so both pointers are checked separately.
  EXPECT_EQ(E_POINTER, coder->Code(nullptr, out.Get(), nullptr, nullptr, nullptr));
  EXPECT_EQ(E_POINTER, coder->Code(src.Get(), nullptr, nullptr, nullptr, nullptr));
}

TEST(ZlibStreamBegins, TellsAStreamsStartFromOtherBytes) {
  const Bytes packed = Compress(Text(5000));
  const Bytes small = Compress(Text(20));
  // A stored block: any bytes pass as its contents.
  Bytes stored = {0x78, 0x01, 0x01, 0x40, 0x00, 0xBF, 0xFF};
  // The block's length field 40 00 announces 64 bytes, and BF FF is its complement. Only 40 bytes
  // follow, so the stream is cut inside the block and must still be accepted.
  stored.resize(stored.size() + 40, 0xA5);
  // Takes the buffer by value, so the shared test data stays unchanged.
  auto with = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  auto prefix = [](const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + n); };
  auto concat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // A sound header (78 9C) over bytes that are no deflate data: block type 3.
  const Bytes badBlock = {0x78, 0x9C, 0x07, 0x00, 0x00};
  // A header whose FCHECK fits but that asks for a preset dictionary.
  const Bytes dictionary = Deflate(Text(300), 15, Text(50));
  struct Case {
    const char* What;
    Bytes Data;
    bool Begins;
  };
  // Two bytes are the least that can be accepted. The window code row passes the header check
  // (0x881C = 34844 = 31 * 1124) and is refused because code 8 means a window of 64 KB, above the
  // 32 KB limit. The dictionary row has a valid header too.
  const Case cases[] = {
      {"nothing", {}, false},
      {"one byte", {0x78}, false},
      {"the header alone", {0x78, 0x9C}, true},
      {"the first 64 bytes", prefix(packed, 64), true},
      {"a whole stream", packed, true},
      {"a whole small stream", small, true},
      {"a stream and bytes after it", concat(small, Noise(40)), true},
      {"a stored block", stored, true},
      {"method 7", with(prefix(packed, 64), 0, 0x77), false},
      {"a window code of 8", {0x88, 0x1C, 0x03, 0x00}, false},
      {"FCHECK off by one", with(prefix(packed, 64), 1, packed[1] + 1), false},
      {"a preset dictionary", prefix(dictionary, 20), false},
      {"a bad block type", badBlock, false},
      {"a sound header, then noise", concat({0x78, 0x9C}, Noise(62, 9)), false},
      {"noise", Noise(64, 11), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.Begins, ZlibStreamBegins(c.Data.data(), c.Data.size())) << c.What;

  // Every start of a real stream begins it; with its first block made of the
  // reserved type 3, no start beyond the header does.
  const Bytes bad = with(packed, 2, static_cast<uint8_t>(packed[2] | 0x06));
  // The OR with 0x06 set bits 1 and 2 of the first deflate byte, the block type, and left the
  // final-block flag in bit 0 alone. Steps of 7 try the lengths 2, 9, 16 and so on.
  for (size_t n = 2; n <= packed.size(); n += 7) {
    EXPECT_TRUE(ZlibStreamBegins(packed.data(), n)) << n;
    // At n = 2 both buffers hold the same valid header, so the damaged one cannot be told apart
    // yet.
    if (n > 2) {
      EXPECT_FALSE(ZlibStreamBegins(bad.data(), n)) << n;
    }
  }
}
