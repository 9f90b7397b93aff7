// Figure 12: a stream-mode Nuitka payload opened and extracted to files.
// bench_main.cpp lists every figure with its goal.

#include "tests/bench/BenchCommon.h"

namespace bench {

namespace {

// Writes the bytes it takes to a file of its own, made anew (as 7-Zip
// replaces a file, and zstd -f its output: the old one is removed first).
class TFileOutStream : public TqorInterfacedObject, public ISequentialOutStream {
 public:
  explicit TFileOutStream(const std::string& path)
      : FFd((unlink(path.c_str()), open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644))) {
    if (FFd < 0) Fail("figure 12: creating " + path);
  }
  ~TFileOutStream() override { close(FFd); }
  QOR_IUNKNOWN_FORWARD
  HRESULT STDMETHODCALLTYPE Write(const void* data, UInt32 size, UInt32* processedSize) override {
    const ssize_t n = write(FFd, data, size);
    if (n != static_cast<ssize_t>(size)) return E_FAIL;
    if (processedSize) *processedSize = size;
    return S_OK;
  }

 protected:
  void* FindInterface(REFIID iid) override {
    if (SameGuid(iid, kIID_ISequentialOutStream)) return static_cast<ISequentialOutStream*>(this);
    return TqorInterfacedObject::FindInterface(iid);
  }

 private:
  int FFd;
};

// Extracts every item into a file of the folder, as the host does.
class TFilesExtractCallback : public TExtractCallback {
 public:
  explicit TFilesExtractCallback(std::string folder) : FFolder(std::move(folder)) {}
  HRESULT STDMETHODCALLTYPE GetStream(UInt32 index, ISequentialOutStream** outStream,
                                      Int32 askExtractMode) override {
    *outStream = nullptr;
    if (askExtractMode == kExtract) {
      TFileOutStream* f = new TFileOutStream(FFolder + Format("/%u", index));
      f->AddRef();
      *outStream = f;
    }
    return S_OK;
  }

 private:
  std::string FFolder;
};

// The list of a stream-mode payload ("F Q" records) of about target bytes of
// files, and the payload: "KAY", the frame (level 3, a 128 MiB window), the
// trailer.
Bytes NuitkaStreamPayload(UInt64 target, UInt64& files, UInt64& total, Bytes& frame) {
  Bytes list;
  files = total = 0;
  TRandom r(11);
  auto put = [&](UInt64 v, int n) {
    for (int i = 0; i < n; ++i) list.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  while (total < target) {
    const std::string name = Format("lib/file%05llu.dat", static_cast<unsigned long long>(files));
    const Bytes data = MakeContent(r.LogUniform(4096, 4 * MiB), 900 + files, files % 4 != 3);
    list.insert(list.end(), name.begin(), name.end());
    list.push_back(0);
    list.push_back(0);
    put(data.size(), 8);
    list.insert(list.end(), data.begin(), data.end());
    total += data.size();
    ++files;
  }
  list.push_back(0);
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 27);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  frame.assign(ZSTD_compressBound(list.size()), 0);
  ZSTD_inBuffer in = {list.data(), list.size(), 0};
  ZSTD_outBuffer out = {frame.data(), frame.size(), 0};
  if (ZSTD_isError(ZSTD_compressStream2(c, &out, &in, ZSTD_e_end)) || in.pos != list.size())
    Fail("figure 12: compressing the list");
  ZSTD_freeCCtx(c);
  frame.resize(out.pos);
  Bytes payload = StreamModePayload(frame);
  return payload;
}

}  // namespace

void Figure12(const TOptions& o) {
  UInt64 files = 0, total = 0;
  Bytes frame;
  const Bytes payload = NuitkaStreamPayload(o.Tiny ? 2 * MiB : 100 * MiB, files, total, frame);
  Heading(Format("12. Nuitka stream mode: open and extract to files, %llu files, %.1f MB from a "
                 "%.1f MB frame, against the zstd tool decoding the frame to one file",
                 static_cast<unsigned long long>(files), total / 1e6, frame.size() / 1e6));
  char folder[] = "/tmp/tarn-bench-nuitka-XXXXXX";
  if (!mkdtemp(folder)) Fail("figure 12: a folder");
  const std::string dir = folder;
  const std::string framePath = dir + "/frame.zst", decoded = dir + "/decoded";
  {
    const int fd = open(framePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size()))
      Fail("figure 12: writing the frame");
    close(fd);
  }
  frame = Bytes();
  mkdir((dir + "/out").c_str(), 0755);
  const std::string tool = "zstd -d -q -f --memory=128MB '" + framePath + "' -o '" + decoded + "'";
  const GUID nuitka = Tqor7zNuitkaArchive::GetFormatClassID();
  auto tarn = [&] {
    TqorComPtr<IInArchive> archive = OpenArchive(nuitka, payload);
    TqorComPtr<TFilesExtractCallback> callback(new TFilesExtractCallback(dir + "/out"));
    Check(archive->Extract(nullptr, 0xFFFFFFFF, 0, callback.Get()), S_OK, "Extract");
    if (callback->Items != files || callback->Failures != 0) Fail("figure 12: extraction");
    archive->Close();
  };
  tarn();
  if (std::system(tool.c_str()) != 0) Fail("figure 12: the zstd tool failed");
  auto rounds = SideBySide({tarn,
                            [&] {
                              if (std::system(tool.c_str()) != 0) Fail("figure 12: the zstd tool");
                            }},
                           o);
  if (std::system(("rm -rf '" + dir + "'").c_str()) != 0) Fail("figure 12: removing " + dir);
  TRatio ratio = RatioOf(rounds, [](const std::vector<double>& t) { return t[0] / t[1]; });
  Figure("12", "Nuitka stream, open + extract to files / zstd -d", ratio, "<= 1.20",
         "plug-in " + Rate(total, MedianColumn(rounds, 0)) + ", zstd " +
             Rate(total, MedianColumn(rounds, 1)));
}

}  // namespace bench
