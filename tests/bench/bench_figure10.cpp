// Figure 10: a stream-mode Nuitka payload.
// bench_main.cpp lists every figure with its goal.

#include "tests/bench/BenchCommon.h"

namespace bench {

namespace {

// Takes every byte and notes the highest heap use seen while writing.
class THeapWatchStream : public TDiscardOutStream {
 public:
  // The heap is sampled before the bytes are passed on, so Peak covers the moments when the
  // decoder hands over data, not those between writes.
  HRESULT STDMETHODCALLTYPE Write(const void* data, UInt32 size, UInt32* processed) override {
    const size_t heap = HeapInUse();
    if (heap > Peak) Peak = heap;
    return TDiscardOutStream::Write(data, size, processed);
  }
  size_t Peak = 0;
};

}  // namespace

void Figure10(const TOptions& o) {
  // The list: names, flags and sizes (POSIX records "F Q"), then the files,
  // compressed with a 128 MiB window as Nuitka's level 22 asks for.
  const UInt64 target = o.Tiny ? 2 * MiB : 256 * MiB;
  Bytes list;
  UInt64 files = 0, total = 0;
  // A fixed seed gives the same file sizes in every run.
  TRandom r(8);
  auto put = [&](UInt64 v, int n) {
    // Writes the n low bytes of v, lowest first: 4096 as 8 bytes is 00 10 and six zeros.
    for (int i = 0; i < n; ++i) list.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // Only file contents count towards the target, not names and sizes. The last file may carry
  // total past it, so later checks compare with total.
  while (total < target) {
    const std::string name = Format("lib/part%04llu.so", static_cast<unsigned long long>(files));
    const Bytes data =
        MakeContent(r.LogUniform(4096, o.Tiny ? 256 * KiB : 16 * MiB), 800 + files, files % 3 != 2);
    list.insert(list.end(), name.begin(), name.end());
    list.push_back(0);
    // Only the first file has its flag byte set.
    list.push_back(files == 0 ? 1 : 0);
    put(data.size(), 8);
    list.insert(list.end(), data.begin(), data.end());
    total += data.size();
    ++files;
  }
  // An empty name, a lone zero byte, ends the list.
  list.push_back(0);
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 27);
  // The frame header then does not tell the decoder how much will come out.
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  // Room for the worst case, so that a single call with ZSTD_e_end can finish the frame.
  Bytes frame(ZSTD_compressBound(list.size()));
  ZSTD_inBuffer in = {list.data(), list.size(), 0};
  ZSTD_outBuffer out = {frame.data(), frame.size(), 0};
  if (ZSTD_isError(ZSTD_compressStream2(c, &out, &in, ZSTD_e_end)) || in.pos != list.size())
    Fail("figure 8: compressing the list");
  ZSTD_freeCCtx(c);
  frame.resize(out.pos);
  const Bytes payload = StreamModePayload(frame);
  // Assigning an empty value gives the memory back; files and total are all that is needed of the
  // list from here on.
  list = Bytes();

  Heading(Format("10. Nuitka stream mode: %llu files, %.1f MB from a %.1f MB frame, test mode "
                 "through CreateObject/Open/Extract, against the zstd tool decoding the frame",
                 static_cast<unsigned long long>(files), total / 1e6, frame.size() / 1e6));
  char path[] = "/tmp/tarn-bench-frame-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0 || write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size()))
    Fail("figure 8: writing the frame");
  close(fd);
  frame = Bytes();
  // The output is discarded, as in test mode. The tool's time includes starting the shell and the
  // process.
  const std::string tool = std::string("zstd -d -q -c --memory=128MB '") + path + "' >/dev/null";
  const GUID nuitka = Tqor7zNuitkaArchive::GetFormatClassID();
  // Both decoders are run once before the timing, and the plug-in must deliver exactly total
  // bytes.
  if (ExtractAll(nuitka, payload, false, files) != total) Fail("figure 8: bytes");
  if (std::system(tool.c_str()) != 0) Fail("figure 8: the zstd tool failed");
  // The archive is opened once (listing decodes the frame once, for the
  // names inside it: figure 8c) and tested in every run.
  TqorComPtr<IInArchive> opened = OpenArchive(nuitka, payload);
  // Each run takes a new callback, because its item and failure counts are compared with those of
  // one pass.
  auto testOpened = [&] {
    TqorComPtr<TExtractCallback> callback(new TExtractCallback());
    Check(opened->Extract(nullptr, 0xFFFFFFFF, 1, callback.Get()), S_OK, "Extract");
    if (callback->Items != files || callback->Failures != 0) Fail("figure 8: test");
  };
  // The columns are 0 for testing the opened archive, 1 for the zstd tool and 2 for opening alone;
  // the ratios below rely on this order.
  auto rounds = SideBySide({testOpened,
                            [&] {
                              if (std::system(tool.c_str()) != 0) Fail("figure 8: the zstd tool");
                            },
                            [&] { OpenArchive(nuitka, payload)->Close(); }},
                           o);
  opened->Close();
  unlink(path);
  // Tool time over plug-in time, so higher is better: 0.9 s against 1.0 s gives 0.90.
  TRatio ratio = RatioOf(rounds, [](const std::vector<double>& t) { return t[1] / t[0]; });
  Figure("10", "Nuitka stream, test mode / the zstd tool", ratio, ">= 0.90",
         "plug-in " + Rate(total, MedianColumn(rounds, 0)) + ", zstd " +
             Rate(total, MedianColumn(rounds, 1)));
  TRatio open = RatioOf(rounds, [](const std::vector<double>& t) { return t[1] / t[2]; });
  Figure("10c", "Nuitka stream, open (reads the list) / zstd tool", open, "",
         "open " + Rate(total, MedianColumn(rounds, 2)) + " of listed bytes");

  // Peak heap while extracting, above what was in use before the open.
  malloc_trim(0);
  // The payload is already in memory here, so it is not counted in the peak.
  const size_t before = HeapInUse();
  {
    // Opened after the baseline is taken, so whatever the open archive holds counts too.
    TqorComPtr<IInArchive> archive = OpenArchive(nuitka, payload);
    TqorComPtr<TExtractCallback> callback(new TExtractCallback());
    TqorComPtr<THeapWatchStream> watch(new THeapWatchStream());
    callback->Out = watch.Get();
    Check(archive->Extract(nullptr, 0xFFFFFFFF, 0, callback.Get()), S_OK, "Extract");
    if (watch->Bytes != total || callback->Failures != 0) Fail("figure 8: peak run");
    const double bound = double(kZstdMaxWindow) + double(MiB);
    // The sizes are unsigned; a peak below the baseline would wrap to a huge number, so it counts
    // as 0.
    const double peak = watch->Peak > before ? double(watch->Peak - before) : 0;
    Figure("10b", "Nuitka stream, peak heap / (window + 1 MiB)", peak / bound, "<= 1.00",
           Format("peak %.1f MB above the heap before opening", peak / 1e6));
    archive->Close();
  }
}

}  // namespace bench
