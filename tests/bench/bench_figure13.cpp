// Figure 13: Nuitka payloads laid out to exhaust a host.
// bench_main.cpp lists every figure with its goal.

#include "tests/bench/BenchCommon.h"

namespace bench {

namespace {

struct TNuitkaPassCost {
  double Seconds = 0;
  size_t Memory = 0;     // the most resident bytes the pass added
  UInt64 BytesRead = 0;  // what the pass read of the host's stream (the last run)
  UInt64 Items = 0;
};

// A host's pass over a Nuitka payload: open, every property of every item,
// a test of every item.
TNuitkaPassCost NuitkaHostPass(const Bytes& file) {
  TNuitkaPassCost cost;
  TqorComPtr<IInArchive> archive = CreateArchive(Tqor7zNuitkaArchive::GetFormatClassID());
  TqorComPtr<TMemoryInStream> in(new TMemoryInStream(file.data(), file.size()));
  TqorComPtr<TOpenCallback> callback(new TOpenCallback());
  if (archive->Open(in.Get(), nullptr, callback.Get()) == S_OK) {
    UInt32 count = 0;
    archive->GetNumberOfItems(&count);
    PROPVARIANT value;
    std::memset(&value, 0, sizeof(value));
    for (UInt32 i = 0; i < count; ++i)
      for (PROPID id :
           {kpidPath, kpidSize, kpidPackSize, kpidCRC, kpidMethod, kpidSymLink, kpidPosixAttrib}) {
        archive->GetProperty(i, id, &value);
        ClearPropValue(&value);
      }
    TqorComPtr<TExtractCallback> test(new TExtractCallback());
    Check(archive->Extract(nullptr, 0xFFFFFFFF, 1, test.Get()), S_OK, "Extract");
    cost.Items = count;
  }
  archive->Close();
  cost.BytesRead = in->BytesRead;
  return cost;
}

TNuitkaPassCost MeasureNuitkaPass(const Bytes& file, int runs) {
  return MeasureInChild<TNuitkaPassCost>([&] { return NuitkaHostPass(file); }, runs);
}

void PutLE(Bytes& b, UInt64 v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes WithTrailer(Bytes body) {
  PutLE(body, body.size(), 8);
  return body;
}

// A zstd block header: size, type (0 raw, 1 RLE), last.
void PutBlock(Bytes& b, UInt64 size, int type, bool last) {
  PutLE(b, (size << 3) | (UInt64(type) << 1) | (last ? 1 : 0), 3);
}

// A stream list of n entries of one byte's name and no data, compressed.
Bytes TinyEntriesStream(size_t n) {
  Bytes list;
  for (size_t i = 0; i < n; ++i) {
    list.push_back('a');
    list.push_back(0);
    list.push_back(0);
    PutLE(list, 0, 8);
  }
  list.push_back(0);
  Bytes frame(ZSTD_compressBound(list.size()));
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 19);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  const size_t n2 = ZSTD_compress2(c, frame.data(), frame.size(), list.data(), list.size());
  ZSTD_freeCCtx(c);
  if (ZSTD_isError(n2)) Fail("figure 13: compressing");
  frame.resize(n2);
  Bytes body = {'K', 'A', 'Y'};
  body.insert(body.end(), frame.begin(), frame.end());
  return WithTrailer(body);
}

// One file whose data are n RLE blocks of 128 KiB each (32768 times their
// 4 bytes).
Bytes RleExpansion(size_t n) {
  Bytes body = {'K', 'A', 'Y', 0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x38};
  Bytes head = {'a', 'p', 'p', 0, 1};
  PutLE(head, UInt64(n) << 17, 8);
  PutBlock(body, head.size(), 0, false);
  body.insert(body.end(), head.begin(), head.end());
  for (size_t i = 0; i < n; ++i) {
    PutBlock(body, 1 << 17, 1, false);
    body.push_back('z');
  }
  PutBlock(body, 1, 0, true);
  body.push_back(0);
  return WithTrailer(body);
}

// 16 nested blobs in an ELF image whose frames all run into one run of n
// RLE blocks.
Bytes NestedBlobs(size_t n) {
  Bytes inner;
  for (int i = 0; i < 16; ++i) {
    Bytes head = {'a', 'p', 'p', '.', 'b', 'i', 'n', 0, 0};
    PutLE(head, inner.size() + (UInt64(n) << 17), 8);
    head.insert(head.end(), inner.begin(), inner.end());
    Bytes blob = {'K', 'A', 'Y', 0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x38};
    PutBlock(blob, head.size(), 0, false);
    blob.insert(blob.end(), head.begin(), head.end());
    inner = blob;
  }
  Bytes image = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
  image.insert(image.end(), inner.begin(), inner.end());
  for (size_t i = 0; i < n; ++i) {
    PutBlock(image, 1 << 17, 1, false);
    image.push_back('z');
  }
  image.resize(image.size() + 100, 0x90);
  return image;
}

// An ELF image of n bytes full of "KAX" hits that pass the cheap checks.
Bytes PlausibleHits(size_t n) {
  Bytes image = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
  const std::string hit("KAXapp.bin\0\x01\x10\0\0\0\0\0\0\0", 19);
  while (image.size() + hit.size() <= n) image.insert(image.end(), hit.begin(), hit.end());
  image.resize(n, 0x90);
  return image;
}

// A stored list of n empty files.
Bytes StoredEmptyFiles(size_t n) {
  Bytes body = {'K', 'A', 'X'};
  for (size_t i = 0; i < n; ++i) {
    body.push_back('a');
    body.push_back(0);
    body.push_back(0);
    PutLE(body, 0, 8);
  }
  body.push_back(0);
  return WithTrailer(body);
}

// A table of contents of n empty files.
Bytes TocEmptyFiles(size_t n) {
  Bytes table;
  for (size_t i = 0; i < n; ++i) {
    PutLE(table, i + 1 == n ? 4 : 0, 4);
    PutLE(table, 0, 8);
    table.push_back('a');
    table.push_back(0);
  }
  Bytes b;
  PutLE(b, table.size(), 8);
  PutLE(b, 0, 8);
  b.insert(b.end(), table.begin(), table.end());
  return WithTrailer(b);
}

}  // namespace

void Figure13(const TOptions& o) {
  Heading("13. Nuitka payloads laid out to exhaust a host: a host's pass (open, every property, "
          "test) at three sizes; time per byte at 4n against n, per doubling, the most memory "
          "the pass took against 4x the file, the zstd window and 16 MiB, and the bytes it read "
          "of the host against 2x the file and 1 MiB");
  struct TAttack {
    const char* Name;
    std::function<Bytes(size_t)> Make;
    size_t N;      // full size
    size_t TinyN;  // --tiny
    UInt64 Window;
  };
  const TAttack attacks[] = {
      {"a stream list of n tiny entries", TinyEntriesStream, 4u << 20, 20000, 8 * MiB},
      {"one file of n RLE blocks (32768x)", RleExpansion, 1u << 16, 64, 128 * KiB},
      {"16 nested blobs over n RLE blocks", NestedBlobs, 1u << 14, 64, 128 * KiB},
      {"an image of n bytes of plausible hits", PlausibleHits, 65537, 65537, 0},
      {"a stored list of n empty files", StoredEmptyFiles, 1u << 20, 5000, 0},
      {"a table of contents of n empty files", TocEmptyFiles, 1u << 20, 5000, 0},
  };
  char letter = 'a';
  for (const TAttack& a : attacks) {
    const size_t n = o.Tiny ? a.TinyN : a.N;
    std::vector<TNuitkaPassCost> costs;
    std::vector<size_t> fileSizes;
    for (size_t k : {n, 2 * n, 4 * n}) {
      const Bytes file = a.Make(k);
      fileSizes.push_back(file.size());
      costs.push_back(MeasureNuitkaPass(file, o.Tiny ? 1 : 3));
    }
    const double perByte0 = costs[0].Seconds / fileSizes[0];
    const double perByte2 = costs[2].Seconds / fileSizes[2];
    const double doublings = std::log2(static_cast<double>(fileSizes[2]) / fileSizes[0]);
    const double growth = std::pow(perByte2 / perByte0, 1.0 / doublings);
    double memory = 0, reads = 0;
    for (size_t i = 0; i < costs.size(); ++i) {
      memory = std::max(memory, static_cast<double>(costs[i].Memory) /
                                    (4.0 * fileSizes[i] + double(a.Window) + 16.0 * MiB));
      reads = std::max(
          reads, static_cast<double>(costs[i].BytesRead) / (2.0 * fileSizes[i] + double(MiB)));
    }
    Figure(
        Format("13%c", letter++), Format("%s: time per byte, per doubling", a.Name), growth,
        "<= 1.30",
        Format("%.3f s, %.3f s, %.3f s for %.2f, %.2f, %.2f MB", costs[0].Seconds, costs[1].Seconds,
               costs[2].Seconds, fileSizes[0] / 1e6, fileSizes[1] / 1e6, fileSizes[2] / 1e6));
    Figure(Format("13%c", letter++), Format("%s: memory / (4x file + window + 16 MiB)", a.Name),
           memory, "<= 1",
           Format("%.1f, %.1f, %.1f MB taken", costs[0].Memory / 1e6, costs[1].Memory / 1e6,
                  costs[2].Memory / 1e6));
    Figure(Format("13%c", letter++), Format("%s: bytes read / (2x file + 1 MiB)", a.Name), reads,
           "<= 1",
           Format("%.2f, %.2f, %.2f MB read", costs[0].BytesRead / 1e6, costs[1].BytesRead / 1e6,
                  costs[2].BytesRead / 1e6));
  }
}

}  // namespace bench
