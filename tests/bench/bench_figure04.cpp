// Figure 4: open and list.
// bench_main.cpp lists every figure with its goal.

#include "tests/bench/BenchCommon.h"

namespace bench {

namespace {

// n entries of the kinds a frozen program has; they all share the same few
// data bytes, only the TOC grows.
Bytes MakeListingPackage(size_t n) {
  TCArchiveWriter w;
  Bytes blob = MakeContent(64, 5, false);
  uint32_t stored = w.Append(blob);
  Bytes packedBlob = ZlibStream(blob);
  uint32_t packed = w.Append(packedBlob);
  const uint32_t packSize = static_cast<uint32_t>(packedBlob.size());
  for (size_t i = 0; i < n; ++i) {
    switch (i % 8) {
      case 0:
        w.Entry(Format("lib/python3.11/lib-dynload/_ext%06zu.cpython-311-x86_64-linux-gnu.so", i),
                'b', true, packed, packSize, 64);
        break;
      case 1:
        w.Entry(Format("share/pkg%03zu/resources/data%06zu.json", i % 512, i), 'x', false, stored,
                64, 64);
        break;
      case 2:
        w.Entry(Format("pkg%03zu.module%06zu", i % 512, i), 'm', true, packed, packSize, 64);
        break;
      case 3:
        w.Entry(Format("pkg%03zu.sub%06zu", i % 512, i), 'M', true, packed, packSize, 64);
        break;
      case 4: w.Entry(Format("script%06zu", i), 's', true, packed, packSize, 64); break;
      case 5: w.Entry(Format("PYZ-%06zu.pyz", i), 'z', false, stored, 64, 64); break;
      case 6: w.Entry(Format("u option%06zu", i), 'o', false, stored, 0, 0); break;
      default: w.Entry(Format("lib/libdep%06zu.so.1", i), 'b', true, packed, packSize, 64); break;
    }
  }
  return w.Finish();
}

Bytes MakeListingPyz(size_t n) {
  TPyzWriter w;
  Bytes packedBlob = ZlibStream(MakeContent(64, 6, false));
  uint32_t at = w.Append(packedBlob);
  for (size_t i = 0; i < n; ++i)
    w.Module(Format("pkg%03zu.sub%02zu.module_%06zu", i % 512, i % 31, i), i % 50 == 0 ? 1 : 0, at,
             static_cast<uint32_t>(packedBlob.size()));
  return w.Finish();
}

// The bytes of the names in a package's TOC, each up to its first zero.
size_t CArchiveNameBytes(const Bytes& file) {
  auto be32 = [&](size_t at) {
    return (uint32_t(file[at]) << 24) | (uint32_t(file[at + 1]) << 16) |
           (uint32_t(file[at + 2]) << 8) | file[at + 3];
  };
  const size_t cookie = file.size() - 88;
  const size_t start = file.size() - be32(cookie + 8);
  size_t at = start + be32(cookie + 12);
  const size_t end = at + be32(cookie + 16);
  size_t total = 0;
  while (at + 18 <= end) {
    const uint32_t length = be32(at);
    for (size_t i = at + 18; i < at + length && file[i] != 0; ++i) ++total;
    at += length;
  }
  return total;
}

// The bytes of the names of MakeListingPyz(n).
size_t PyzNameBytes(size_t n) {
  size_t total = 0;
  for (size_t i = 0; i < n; ++i)
    total += Format("pkg%03zu.sub%02zu.module_%06zu", i % 512, i % 31, i).size();
  return total;
}

// n modules whose names all refer back to one flagged 255-byte name: each
// entry is a few bytes in the file.
Bytes MakeBackReferencePyz(size_t n) {
  Bytes stream = ZlibStream(MakeContent(64, 7, false));
  Bytes file = {'P', 'Y', 'Z', 0, 0xA7, 0x0D, 0x0D, 0x0A, 0, 0, 0, 0};
  const uint32_t position = static_cast<uint32_t>(file.size());
  file.insert(file.end(), stream.begin(), stream.end());
  const uint32_t toc = static_cast<uint32_t>(file.size());
  file[8] = static_cast<uint8_t>(toc >> 24);
  file[9] = static_cast<uint8_t>(toc >> 16);
  file[10] = static_cast<uint8_t>(toc >> 8);
  file[11] = static_cast<uint8_t>(toc);
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  file.push_back('[');
  le32(static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i) {
    file.push_back(')');
    file.push_back(2);
    if (i == 0) {
      file.push_back(0x80 | 'z');  // flagged: reference 0
      file.push_back(255);
      for (int k = 0; k < 255; ++k) file.push_back(static_cast<uint8_t>('a' + k % 26));
    } else {
      file.push_back('r');
      le32(0);
    }
    file.push_back(')');
    file.push_back(3);
    file.push_back('i');
    le32(0);
    file.push_back('i');
    le32(position);
    file.push_back('i');
    le32(static_cast<uint32_t>(stream.size()));
  }
  return file;
}

// Open, the item count, then every property the handler answers for every
// item (the announced ones and IsDir), each released as a host does.
void OpenAndList(const GUID& classID, const Bytes& file, size_t n) {
  TqorComPtr<IInArchive> archive = OpenArchive(classID, file);
  UInt32 count = 0;
  archive->GetNumberOfItems(&count);
  if (count != n) Fail("listing: wrong item count");
  UInt32 propCount = 0;
  archive->GetNumberOfProperties(&propCount);
  std::vector<PROPID> props = {kpidIsDir};
  for (UInt32 i = 0; i < propCount; ++i) {
    BSTR name = nullptr;
    PROPID id = 0;
    VARTYPE type = 0;
    archive->GetPropertyInfo(i, &name, &id, &type);
    if (name) SysFreeString(name);
    props.push_back(id);
  }
  PROPVARIANT value;
  std::memset(&value, 0, sizeof(value));
  for (UInt32 i = 0; i < count; ++i)
    for (PROPID id : props) {
      archive->GetProperty(i, id, &value);
      ClearPropValue(&value);
    }
  archive->Close();
}

}  // namespace

void Figure4(const TOptions& o) {
  const std::vector<size_t> sizes =
      o.Tiny ? std::vector<size_t>{10, 100, 1000} : std::vector<size_t>{1000, 10000, 100000};
  Heading(Format("4. Open and list (the count, then every item property) of %zu, %zu and %zu "
                 "entries: time per entry at %zu against that at %zu, memory after opening",
                 sizes[0], sizes[1], sizes[2], sizes[2], sizes[0]));
  struct TFormat {
    const char* Name;
    const GUID* ID;
    std::function<Bytes(size_t)> Make;
  };
  const TFormat formats[] = {{"CArchive", &kCArchiveID, MakeListingPackage},
                             {"PYZ", &kPyzID, MakeListingPyz}};
  int letter = 0;
  for (const TFormat& f : formats) {
    std::vector<Bytes> files;
    for (size_t n : sizes) files.push_back(f.Make(n));
    std::vector<std::function<void()>> sides;
    for (size_t i = 0; i < sizes.size(); ++i)
      sides.push_back([&, i] { OpenAndList(*f.ID, files[i], sizes[i]); });
    auto rounds = SideBySide(sides, o);
    auto perEntry = [&](const std::vector<double>& t, size_t i) { return t[i] / sizes[i]; };
    TRatio ratio = RatioOf(
        rounds, [&](const std::vector<double>& t) { return perEntry(t, 2) / perEntry(t, 0); });
    double middle = MedianOf(
        rounds, [&](const std::vector<double>& t) { return perEntry(t, 1) / perEntry(t, 0); });

    // The heap that the open archive holds, per entry.
    size_t before = HeapInUse();
    size_t held;
    {
      TqorComPtr<IInArchive> archive = OpenArchive(*f.ID, files[2]);
      held = HeapInUse() - before;
      archive->Close();
    }
    Figure(Format("4%c", 'a' + letter++),
           Format("%s open+list, per entry %zu / %zu", f.Name, sizes[2], sizes[0]), ratio,
           "<= 1.30",
           Format("%.2f us/entry at %zu, %.2f at %zu, %.2f at %zu (ratio %.2f); %.0f bytes/entry "
                  "held after opening %zu",
                  MedianColumn(rounds, 0) / sizes[0] * 1e6, sizes[0],
                  MedianColumn(rounds, 1) / sizes[1] * 1e6, sizes[1],
                  MedianColumn(rounds, 2) / sizes[2] * 1e6, sizes[2], middle,
                  static_cast<double>(held) / sizes[2], sizes[2]));
  }

  // Memory after opening, against the file: the records of the items
  // besides their names' bytes (goal <= 48 bytes an entry), and all the heap
  // the open archive holds per byte of the file (goal <= 4), for the listing
  // inputs and for a PYZ whose names are back-references to one long name
  // (a few bytes in the file for each 255-byte name).
  struct TMemoryCase {
    const char* Name;
    const GUID* ID;
    Bytes File;
    size_t Entries;
    size_t NameBytes;  // the bytes of names the file holds (each once)
  };
  const size_t n = sizes[2];
  std::vector<TMemoryCase> cases;
  {
    Bytes file = MakeListingPackage(n);
    cases.push_back({"CArchive listing", &kCArchiveID, file, n, CArchiveNameBytes(file)});
  }
  {
    Bytes file = MakeListingPyz(n);
    cases.push_back({"PYZ listing", &kPyzID, file, n, PyzNameBytes(n)});
  }
  cases.push_back({"PYZ of back-referenced names", &kPyzID, MakeBackReferencePyz(n), n, 255});
  for (const TMemoryCase& c : cases) {
    size_t before = HeapInUse();
    size_t held;
    {
      TqorComPtr<IInArchive> archive = OpenArchive(*c.ID, c.File);
      held = HeapInUse() - before;
      archive->Close();
    }
    const double records =
        (static_cast<double>(held) - static_cast<double>(c.NameBytes)) / c.Entries;
    const double perFileByte = static_cast<double>(held) / c.File.size();
    Figure(Format("4%c", 'a' + letter++),
           Format("%s: bytes held per entry besides its name", c.Name), records, "<= 48",
           Format("%zu entries, %zu name bytes, %zu bytes held after opening", c.Entries,
                  c.NameBytes, held));
    Figure(Format("4%c", 'a' + letter++),
           Format("%s: memory held after opening / file size", c.Name), perFileByte, "<= 4",
           Format("%zu bytes held, file of %zu bytes", held, c.File.size()));
  }
}

}  // namespace bench
