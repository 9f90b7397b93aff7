#include "formats/carchive/qorCArchiveWriter.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "formats/qorMarshal.h"
#include "formats/qorPycHeader.h"
#include "formats/qorPyiCryptoKey.h"
#include "formats/qorPythonTable.h"
#include "inflate/qorZlibDeflate.h"
#include "streams/qor7zBufferedStream.h"
#include "streams/qor7zMemoryStreams.h"
#include "streams/qor7zStreamUtils.h"
#include "streams/qorSwap.h"

namespace {

constexpr UInt32 kCopyBlock = 1 << 16;
constexpr UInt64 kMaxPackageField = 0xFFFFFFFFull;
// TOC entries are padded to this many bytes, as PyInstaller's writer pads
// them (the bootloader reads them aligned).
constexpr UInt32 kTocEntryAlign = 16;

void PutBE32At(uint8_t* p, UInt32 v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void PutLE32At(uint8_t* p, UInt32 v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// An entry's name bytes as the handler keeps them (none for a nameless
// entry, whose NameStart is its number).
std::string NameOf(Tqor7zCArchiveArchive& a, const Tqor7zCArchiveFile& f) {
  return f.NameLength == 0 ? std::string() : a.Names().substr(f.NameStart, f.NameLength);
}

bool IsBootstrapType(uint8_t type) { return type == 'm' || type == 'M' || type == 's'; }

std::string MagicText(const uint8_t* magic) {
  return FormatText("%02X %02X %02X %02X", magic[0], magic[1], magic[2], magic[3]);
}

std::string PythonOfMagic(const uint8_t* magic) {
  const UInt32 version = PythonVersionOfMagic(magic);
  if (version == 0) return "no Python's";
  const std::wstring text = PythonVersionText(version);
  return "Python " + std::string(text.begin(), text.end()) + "'s";
}

std::string Shown(const std::wstring& path) { return PasswordToUtf8(path.data(), path.size()); }

bool EndsWith(const std::wstring& text, const wchar_t* tail) {
  const size_t n = std::wcslen(tail);
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

// The output: buffered, counted, with the PE checksum fed as it goes.
class TOutput {
 public:
  TOutput(ISequentialOutStream* out, TqorPeChecksum* checksum)
      : FOut(out), FChecksum(checksum), FBuffer(kCopyBlock) {}

  void Write(const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (FChecksum) FChecksum->Add(p, size);
    if (Capture) Capture->append(reinterpret_cast<const char*>(p), size);
    FWritten += size;
    while (size > 0) {
      const size_t room = FBuffer.size() - FFill;
      const size_t n = size < room ? size : room;
      std::memcpy(FBuffer.data() + FFill, p, n);
      FFill += n;
      p += n;
      size -= n;
      if (FFill == FBuffer.size()) Flush();
    }
  }
  void Zeros(UInt64 count) {
    static const uint8_t kZero[64] = {};
    while (count > 0) {
      const UInt64 n = count < sizeof(kZero) ? count : sizeof(kZero);
      Write(kZero, static_cast<size_t>(n));
      count -= n;
    }
  }
  void Flush() {
    if (FFill == 0) return;
    const HRESULT hr = WriteExact(FOut, FBuffer.data(), static_cast<UInt32>(FFill));
    if (hr != S_OK) RaiseHResult(hr == S_FALSE ? E_FAIL : hr);
    FFill = 0;
  }
  UInt64 Written() const { return FWritten; }
  // Receives a copy of what is written while it is set.
  std::string* Capture = nullptr;

 private:
  ISequentialOutStream* FOut;
  TqorPeChecksum* FChecksum;
  std::vector<uint8_t> FBuffer;
  size_t FFill = 0;
  UInt64 FWritten = 0;
};

}  // namespace

// One entry of the new package, in its order.
struct TqorCArchiveWriter::TSlot {
  const TqorPackageChange* Change;
  uint8_t Type;
  bool Moving;       // placed by the sort (new or renamed after the bootstrap group)
  std::string Name;  // the new name's bytes; empty: the entry's own TOC name field
  bool NewName;
  // What the data pass wrote.
  UInt32 Position = 0, PackSize = 0, Size = 0;
  uint8_t Flag = 0;
  bool Left = false;  // a new file the host gave no data for: left out
};

struct TqorCArchiveWriter::TWriting {
  TWriting(Tqor7zCArchiveArchive& a, TqorPackageChangeHost& host, TOutput& out, UInt64 start)
      : A(a), Host(host), Out(out), PackageStart(start) {}
  Tqor7zCArchiveArchive& A;
  TqorPackageChangeHost& Host;
  TOutput& Out;
  UInt64 PackageStart;  // in the new file
  UInt64 Done = 0;
  std::vector<uint8_t> Block = std::vector<uint8_t>(kCopyBlock);
  // The checksum of the opened file, from the bytes copied (at their
  // places) and the others read apart (Original set: a PE).
  TqorPeChecksum* Original = nullptr;
  std::vector<std::pair<UInt64, UInt64>> Copied;  // offset, size

  void Progress(UInt64 bytes) {
    Done += bytes;
    Host.SetCompleted(Done);
  }
  UInt32 Offset() const {
    const UInt64 at = Out.Written() - PackageStart;
    if (at > kMaxPackageField)
      Refuse("the new package's entries reach %llu bytes, more than its 32-bit fields hold",
             static_cast<unsigned long long>(at));
    return static_cast<UInt32>(at);
  }
  // Copies [offset, offset + size) of the opened file.
  void Copy(UInt64 offset, UInt64 size, bool write = true) {
    if (size == 0) return;
    IInStream* in = A.SourceStream();
    CheckHResult(in->Seek(static_cast<Int64>(offset), STREAM_SEEK_SET_, nullptr));
    if (Original && write) Copied.emplace_back(offset, size);
    for (UInt64 at = offset; size > 0;) {
      const UInt32 n = static_cast<UInt32>(size < kCopyBlock ? size : kCopyBlock);
      UInt32 got = 0;
      const HRESULT hr = ReadExact(in, Block.data(), n, &got);
      if (hr != S_OK)
        RaiseHResult(hr == S_FALSE ? HRESULT(E_FAIL) : hr);  // the file shrank under us
      if (Original) Original->AddAt(at, Block.data(), n);
      if (write) {
        Out.Write(Block.data(), n);
        Progress(n);
      }
      at += n;
      size -= n;
    }
  }
  // The opened file's bytes that were not copied, summed into Original.
  void SumTheRest(UInt64 length) {
    std::sort(Copied.begin(), Copied.end());
    UInt64 at = 0;
    for (const auto& range : Copied) {
      if (range.first > at) Copy(at, range.first - at, false);
      at = std::max(at, range.first + range.second);
    }
    if (length > at) Copy(at, length - at, false);
    Original->SetLength(length);
  }
  // The same with patches applied, in original offsets; moved by delta in
  // the new file (only patches inside the range apply).
  void CopyPatched(UInt64 offset, UInt64 size, const std::vector<TqorBytePatch>& patches) {
    UInt64 at = offset;
    const UInt64 end = offset + size;
    std::vector<const TqorBytePatch*> inside;
    for (const TqorBytePatch& p : patches)
      if (p.Offset >= offset && p.Offset + p.Bytes.size() <= end) inside.push_back(&p);
    std::sort(inside.begin(), inside.end(),
              [](const TqorBytePatch* a, const TqorBytePatch* b) { return a->Offset < b->Offset; });
    for (const TqorBytePatch* p : inside) {
      if (p->Offset < at) continue;  // overlapping patches: the first wins
      Copy(at, p->Offset - at);
      Out.Write(p->Bytes.data(), p->Bytes.size());
      at = p->Offset + p->Bytes.size();
      Progress(p->Bytes.size());
    }
    Copy(at, end - at);
  }
};

void TqorCArchiveWriter::ReadBack(const std::string& written, const std::vector<TSlot>& slots,
                                  const std::vector<uint8_t>& cookieBytes, UInt32 tocOffset) {
  // The cookie and the TOC as the bytes written say them, read the way the
  // handler reads a package, against what the writer meant to write.
  FVerified = false;
  const Tqor7zCArchiveCookie& old = FArchive.Cookie();
  const UInt32 size = old.Size;
  if (written.size() < size)
    Refuse("read back: %zu bytes written for the TOC and cookie", written.size());
  Tqor7zCArchiveCookie cookie;
  ParseCArchiveCookie(reinterpret_cast<const uint8_t*>(written.data()) + written.size() - size,
                      size, cookie);
  if (std::memcmp(written.data() + written.size() - size, cookieBytes.data(), size) != 0 ||
      std::memcmp(cookie.Magic, old.Magic, sizeof(cookie.Magic)) != 0 ||
      cookie.PythonVersion != old.PythonVersion)
    Refuse("read back: the cookie written is not the one meant");
  if (cookie.TocOffset != tocOffset || cookie.TocLength != written.size() - size ||
      cookie.PackageLength != UInt64(tocOffset) + written.size())
    Refuse("read back: the cookie says TOC %u+%u in %u bytes; written: %u+%zu in %llu",
           cookie.TocOffset, cookie.TocLength, cookie.PackageLength, tocOffset,
           written.size() - size, static_cast<unsigned long long>(tocOffset) + written.size());
  TqorComPtr<Tqor7zMemoryInStream> in(
      new Tqor7zMemoryInStream(written.substr(0, cookie.TocLength)));
  TqorCArchiveTocReader toc(in.Get(), cookie.TocLength);
  Tqor7zCArchiveTocEntry entry;
  std::string name;
  UInt64 end = 0;
  for (const TSlot& s : slots) {
    if (s.Left) continue;
    if (!toc.Next(entry, name)) Refuse("read back: the TOC ends early");
    const bool sameName =
        !s.NewName || (entry.EntryLength % kTocEntryAlign == 0 &&
                       name.compare(0, s.Name.size() + 1, s.Name.c_str(), s.Name.size() + 1) == 0);
    if (entry.Position != s.Position || entry.PackSize != s.PackSize || entry.Size != s.Size ||
        entry.CompressFlag != s.Flag || entry.TypeCode != s.Type || !sameName)
      Refuse("read back: the TOC entry of the data at %u is not the one meant", entry.Position);
    if (entry.Position != end)
      Refuse("read back: an entry's data at %u where %llu was expected", entry.Position,
             static_cast<unsigned long long>(end));
    end += entry.PackSize;
  }
  toc.Finish();
  if (toc.Remaining() != 0 || end != tocOffset)
    Refuse("read back: the entries end at %llu, the TOC starts at %u",
           static_cast<unsigned long long>(end), tocOffset);
  FVerified = true;
}

// Whether two item paths name the same item: "/" and "\\" both separate
// folders (a package written on Linux shows "/" on the Windows host).
bool TqorCArchiveWriter::SamePath(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const bool sa = a[i] == L'/' || a[i] == L'\\', sb = b[i] == L'/' || b[i] == L'\\';
    if (sa != sb || (!sa && a[i] != b[i])) return false;
  }
  return true;
}

uint8_t TqorCArchiveWriter::NewFileType(const std::string& name) {
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const size_t slash = lower.find_last_of("/\\");
  const std::string base = slash == std::string::npos ? lower : lower.substr(slash + 1);
  auto ends = [&](const char* tail) {
    const size_t n = std::strlen(tail);
    return base.size() > n && base.compare(base.size() - n, n, tail) == 0;
  };
  if (ends(".so") || ends(".dll") || ends(".pyd") || ends(".dylib")) return 'b';
  // A versioned shared library: libfoo.so.1.2.
  const size_t so = base.rfind(".so.");
  if (so == std::string::npos || so == 0) return 'x';
  for (size_t i = so + 4; i < base.size(); ++i)
    if (!(base[i] == '.' || (base[i] >= '0' && base[i] <= '9'))) return 'x';
  return 'b';
}

std::string TqorCArchiveWriter::ReadOnlyReason(Tqor7zCArchiveArchive& a) {
  if (a.SideLoaded())
    return "the program's package is the file \"" + Shown(a.SideLoadedPackage()) +
           "\" next to it: open that file to change it";
  switch (a.Found()) {
    case TqorPackageFound::BeforePadding:
    case TqorPackageFound::BeforeSignature:
      return "the package was opened inside an item that another format lists (a signed "
             "program's bytes after its image): open the program itself with -tCArchive";
    default: break;
  }
  const TqorItemList<Tqor7zCArchiveFile>& files = a.Files();
  for (UInt32 i = 0; i < files.Count(); ++i) {
    const Tqor7zCArchiveFile& f = files[i];
    if (f.Damage & kDamageOverlap)
      return FormatText("entry %u's bytes overlap another entry's: the package is damaged", i);
    if (f.PackSize > 0 && (f.Position > a.DataEnd() || f.PackSize > a.DataEnd() - f.Position))
      return FormatText("entry %u's bytes (%u at %u) run past the entries' data (they end at "
                        "%llu): the package is damaged",
                        i, f.PackSize, f.Position, static_cast<unsigned long long>(a.DataEnd()));
  }
  if (a.ContainerKind() == TqorExecutableKind::MachO ||
      a.ContainerKind() == TqorExecutableKind::FatMachO)
    return "a macOS program's code signature covers its package, and a plug-in cannot sign it "
           "again: it stays read-only";
  return std::string();
}

void TqorCArchiveWriter::Write(ISequentialOutStream* out,
                               const std::vector<TqorPackageChange>& changes,
                               TqorPackageChangeHost& host,
                               const TqorPackageWriteOptions& options) {
  Tqor7zCArchiveArchive& a = FArchive;
  FWarnings.clear();
  const std::string readOnly = ReadOnlyReason(a);
  if (!readOnly.empty()) Refuse("%s", readOnly.c_str());
  const TqorItemList<Tqor7zCArchiveFile>& files = a.Files();
  const UInt32 count = files.Count();
  const Tqor7zCArchiveCookie& cookie = a.Cookie();

  // The program around the package.
  TqorRewriteOptions rewriteOptions;
  rewriteOptions.DropCertificate = options.DropCertificate;
  TqorExecutableRewrite container(a.SourceStream(), a.FileLength(), a.PackageStart(),
                                  a.PackageEnd(), rewriteOptions);
  if ((container.NeedsPeChecksum() || container.Kind() == TqorExecutableKind::ELF) &&
      !host.CanWriteBack())
    Refuse("the program's headers are written after its package, which needs an output that "
           "can be written over");

  // The package's own separator for new names: "\\" where its names have
  // only that one.
  char separator = '/';
  {
    const std::string& names = a.Names();
    if (names.find('\\') != std::string::npos && names.find('/') == std::string::npos)
      separator = '\\';
  }
  auto toName = [&](const std::wstring& path) {
    std::string name = Shown(path);
    for (char& c : name)
      if (c == '/' || c == '\\') c = separator;
    return name;
  };

  // What becomes of each entry, and the slots in the new order.
  std::vector<int> kept(count, -1);  // the change that keeps each entry
  for (size_t i = 0; i < changes.size(); ++i) {
    const TqorPackageChange& c = changes[i];
    if (c.Kind == TqorPackageChange::kAdd) continue;
    if (c.Entry >= count) Refuse("update item %zu names entry %u of %u", i, c.Entry, count);
    if (kept[c.Entry] >= 0) Refuse("entry %u is given twice in the update", c.Entry);
    kept[c.Entry] = static_cast<int>(i);
  }
  UInt32 lastBootstrap = 0;
  bool anyBootstrap = false;
  for (UInt32 e = 0; e < count; ++e)
    if (IsBootstrapType(files[e].TypeCode)) {
      lastBootstrap = e;
      anyBootstrap = true;
    }
  const std::wstring metadataFolder = std::wstring(kMetadataFolder) + kItemPathSeparator;
  std::vector<TSlot> fixed, moving;
  for (UInt32 e = 0; e < count; ++e) {
    const Tqor7zCArchiveFile& f = files[e];
    const bool key = Tqor7zCArchiveArchive::IsKeyModule(f.TypeCode, NameOf(a, f), f.NameLength);
    const std::wstring shown = a.ItemPath(e);
    if (kept[e] < 0) {
      if (key)
        Refuse("%s is the key of the encrypted modules: it cannot be deleted",
               Shown(shown).c_str());
      continue;
    }
    const TqorPackageChange& c = changes[static_cast<size_t>(kept[e])];
    const bool renamed =
        c.Kind == TqorPackageChange::kRename ||
        (c.Kind == TqorPackageChange::kReplace && !c.Path.empty() && !SamePath(c.Path, shown));
    const bool replaced = c.Kind == TqorPackageChange::kReplace;
    if (key && (renamed || replaced))
      Refuse("%s is the key of the encrypted modules: replacing or renaming it would need other "
             "modules; it is kept as it is",
             Shown(shown).c_str());
    const bool metadata = f.TypeCode == 'o' || f.TypeCode == 'd';
    if (replaced && (metadata || f.TypeCode == 'n'))
      Refuse("%s is %s: it is kept as it is, its data cannot be replaced", Shown(shown).c_str(),
             f.TypeCode == 'n' ? "a symbolic link" : "an option or dependency of the bootloader");
    if (renamed && metadata)
      Refuse("%s is an option or dependency of the bootloader: its name is what it says, it "
             "cannot be renamed",
             Shown(shown).c_str());
    TSlot slot{&c, f.TypeCode, false, std::string(), renamed};
    if (renamed) {
      std::wstring path = c.Path;
      if (path.compare(0, metadataFolder.size(), metadataFolder) == 0)
        Refuse("%s: the folder [metadata] holds the bootloader's options only",
               Shown(path).c_str());
      // Compiled code keeps its extension, which is not part of its name.
      const wchar_t* extension = f.Form == kFormSourceText                       ? L".py"
                                 : CArchiveTypeInfo(f.TypeCode).AddsPycExtension ? L".pyc"
                                                                                 : nullptr;
      if (extension) {
        if (!EndsWith(path, extension) || path.size() == std::wcslen(extension))
          Refuse("%s: %s is compiled Python; its new name must end in %s", Shown(path).c_str(),
                 Shown(shown).c_str(), Shown(extension).c_str());
        path.resize(path.size() - std::wcslen(extension));
      }
      slot.Name = toName(path);
      if (slot.Name.empty()) Refuse("%s: an empty name", Shown(c.Path).c_str());
    }
    slot.Moving = renamed && !(anyBootstrap && e <= lastBootstrap) && !IsBootstrapType(f.TypeCode);
    (slot.Moving ? moving : fixed).push_back(std::move(slot));
  }
  for (const TqorPackageChange& c : changes) {
    if (c.Kind != TqorPackageChange::kAdd) continue;
    if (c.Path.compare(0, metadataFolder.size(), metadataFolder) == 0)
      Refuse("%s: the folder [metadata] holds the bootloader's options only",
             Shown(c.Path).c_str());
    TSlot slot{&c, 0, true, toName(c.Path), true};
    if (slot.Name.empty()) Refuse("an item with an empty name");
    slot.Type = NewFileType(slot.Name);
    moving.push_back(std::move(slot));
  }
  // PyInstaller sorts by (type code, name); the kept entries after the
  // bootstrap group stay in their order, the others merge in among them.
  auto keyLess = [](const TSlot& x, const TSlot& y) {
    return x.Type != y.Type ? x.Type < y.Type : x.Name < y.Name;
  };
  std::stable_sort(moving.begin(), moving.end(), keyLess);
  std::vector<TSlot> slots;
  slots.reserve(fixed.size() + moving.size());
  size_t m = 0;
  for (TSlot& s : fixed) {
    const bool inGroup = anyBootstrap && s.Change->Entry <= lastBootstrap;
    if (!inGroup) {
      // The fixed entry's key needs its name: compared as it stands.
      const Tqor7zCArchiveFile& f = files[s.Change->Entry];
      TSlot probe{nullptr, f.TypeCode, false, NameOf(a, f), false};
      while (m < moving.size() && keyLess(moving[m], probe))
        slots.push_back(std::move(moving[m++]));
    }
    slots.push_back(std::move(s));
  }
  while (m < moving.size()) slots.push_back(std::move(moving[m++]));

  // Progress: the bytes copied and the bytes given.
  UInt64 total = a.PackageStart() + (container.TailEnd() - container.TailStart());
  for (const TSlot& s : slots) {
    const TqorPackageChange& c = *s.Change;
    total += c.Kind == TqorPackageChange::kAdd || c.Kind == TqorPackageChange::kReplace
                 ? c.Size
                 : files[c.Entry].PackSize;
  }
  host.SetTotal(total);

  // The program before the package.
  TqorPeChecksum checksum(container.PeChecksumOffset());
  TqorPeChecksum original(container.PeChecksumOffset());
  TOutput output(out, container.NeedsPeChecksum() ? &checksum : nullptr);
  TWriting w(a, host, output, a.PackageStart());
  if (container.NeedsPeChecksum()) w.Original = &original;
  w.CopyPatched(0, a.PackageStart(), container.StubPatches());
  FWarnings = container.Warnings();

  // The entries' data.
  const TqorPycHeader& header = a.PycHeader();
  const UInt32 headerLength = PycHeaderSize(cookie.PythonVersion);
  for (TSlot& s : slots) {
    const TqorPackageChange& c = *s.Change;
    s.Position = w.Offset();
    const bool fresh = c.Kind == TqorPackageChange::kAdd || c.Kind == TqorPackageChange::kReplace;
    TqorComPtr<ISequentialInStream> data;
    const bool own = c.Kind == TqorPackageChange::kReplace && c.Data;
    if (own)
      data = c.Data;
    else if (fresh && !host.OpenData(c.UpdateIndex, data))
      data.Reset();
    if (!data) {
      if (c.Kind == TqorPackageChange::kAdd) {
        s.Left = true;
        continue;
      }
      // Kept as it is: its stored bytes.
      const Tqor7zCArchiveFile& f = files[c.Entry];
      w.Copy(a.PackageStart() + f.Position, f.PackSize);
      s.PackSize = f.PackSize;
      s.Size = f.DataSize;
      s.Flag = f.CompressFlag;
      continue;
    }
    // New bytes.
    const std::wstring shown = c.Kind == TqorPackageChange::kAdd ? c.Path : a.ItemPath(c.Entry);
    bool compress = true;
    bool stripHeader = false, checkHeader = false, checkPyz = false;
    if (c.Kind == TqorPackageChange::kReplace) {
      const Tqor7zCArchiveFile& f = files[c.Entry];
      compress = f.CompressFlag == 1;
      if (f.TypeCode == 'z') {
        compress = false;
        checkPyz = true;
      }
      if (IsBootstrapType(f.TypeCode) && f.Form != kFormSourceText) {
        checkHeader = true;
        stripHeader = f.Form == kFormHeaderAdded;
      }
    }
    std::vector<uint8_t> head;
    UInt64 size = 0, packed = 0;
    TqorZlibDeflater deflater(kPackageZlibLevel);
    auto read = [&](uint8_t* buffer, UInt32 want) {
      UInt32 got = 0;
      const HRESULT hr = ReadExact(data.Get(), buffer, want, &got);
      if (hr != S_OK && hr != S_FALSE) RaiseHResult(hr);
      return got;
    };
    if (checkHeader || checkPyz) {
      const UInt32 want = checkPyz ? 8 : (headerLength > 0 ? headerLength : header.Length);
      head.resize(want + 1);
      head.resize(read(head.data(), want + 1));
      const uint8_t* magic = checkPyz ? head.data() + 4 : head.data();
      if (head.size() < (checkPyz ? 8u : 4u) ||
          (checkPyz && std::memcmp(head.data(), kPyzMagic, kPyzMagicSize) != 0))
        Refuse("%s: not %s", Shown(shown).c_str(),
               checkPyz ? "a PYZ archive (it does not start with PYZ\\0 and a .pyc magic)"
                        : "a compiled-Python file (shorter than its header)");
      if (std::memcmp(magic, header.Magic, 4) != 0)
        Refuse("%s: its magic %s is %s; the package's Python needs %s (%s)", Shown(shown).c_str(),
               MagicText(magic).c_str(), PythonOfMagic(magic).c_str(),
               MagicText(header.Magic).c_str(), PythonOfMagic(header.Magic).c_str());
      if (checkHeader) {
        const UInt32 length = header.Length;
        if (head.size() < UInt64(length) + 1 ||
            !StartsMarshalCode(head.data() + length, head.size() - length))
          Refuse("%s: no compiled code after its %u-byte header", Shown(shown).c_str(), length);
        if (stripHeader) head.erase(head.begin(), head.begin() + length);
      }
    }
    auto emit = [&](const uint8_t* bytes, size_t n, bool finish) {
      size += n;
      if (compress)
        packed += deflater.Feed(bytes, n, finish, [&output](const uint8_t* piece, size_t length) {
          output.Write(piece, length);
        });
      else {
        output.Write(bytes, n);
        packed += n;
      }
    };
    emit(head.data(), head.size(), false);
    w.Progress(head.size());
    for (;;) {
      const UInt32 got = read(w.Block.data(), kCopyBlock);
      if (got == 0) break;
      emit(w.Block.data(), got, false);
      w.Progress(got);
    }
    emit(nullptr, 0, true);
    if (!own) host.DataDone(c.UpdateIndex);
    if (size > kMaxPackageField || packed > kMaxPackageField)
      Refuse("%s: %llu bytes are more than a package entry holds", Shown(shown).c_str(),
             static_cast<unsigned long long>(size));
    s.Size = static_cast<UInt32>(size);
    s.PackSize = static_cast<UInt32>(packed);
    s.Flag = compress ? 1 : 0;
  }

  // The TOC: kept entries' own name fields from the opened TOC, walked once
  // in its order (the fixed slots keep that order).
  const UInt32 tocOffset = w.Offset();
  std::string written;  // the TOC and the cookie as written, for the read-back
  output.Capture = &written;
  {
    IInStream* in = a.SourceStream();
    CheckHResult(in->Seek(static_cast<Int64>(a.PackageStart() + cookie.TocOffset), STREAM_SEEK_SET_,
                          nullptr));
    TqorComPtr<Tqor7zBufferedSequentialInStream> buffered(
        new Tqor7zBufferedSequentialInStream(in, kCopyBlock));
    TqorCArchiveTocReader toc(buffered.Get(), a.TocLength());
    UInt32 walked = 0;  // entries read so far
    Tqor7zCArchiveTocEntry entry;
    std::string field;
    for (const TSlot& s : slots) {
      if (s.Left) continue;
      if (!s.NewName) {
        const UInt32 e = s.Change->Entry;
        while (walked <= e) {
          if (!toc.Next(entry, field)) Refuse("the TOC ended before entry %u", e);
          ++walked;
        }
      } else {
        field = s.Name;
        field.push_back('\0');
        const size_t length = kTocEntryFixedSize + field.size();
        if (length % kTocEntryAlign) field.append(kTocEntryAlign - length % kTocEntryAlign, '\0');
      }
      uint8_t fixedPart[kTocEntryFixedSize];
      PutBE32At(fixedPart + kTocEntryLengthOffset,
                static_cast<UInt32>(kTocEntryFixedSize + field.size()));
      PutBE32At(fixedPart + kTocEntryPositionOffset, s.Position);
      PutBE32At(fixedPart + kTocEntryPackSizeOffset, s.PackSize);
      PutBE32At(fixedPart + kTocEntrySizeOffset, s.Size);
      fixedPart[kTocEntryCompressFlagOffset] = s.Flag;
      fixedPart[kTocEntryTypeCodeOffset] = s.Type;
      output.Write(fixedPart, sizeof(fixedPart));
      output.Write(field.data(), field.size());
    }
  }
  const UInt32 tocLength = w.Offset() - tocOffset;

  // The cookie: as it was, with the new lengths.
  std::vector<uint8_t> raw(cookie.Size);
  if (!ReadAt(a.SourceStream(), a.PackageEnd() - cookie.Size, raw.data(), cookie.Size))
    Refuse("the cookie at %llu cannot be read again",
           static_cast<unsigned long long>(a.PackageEnd() - cookie.Size));
  const UInt64 packageLength = UInt64(w.Offset()) + cookie.Size;
  if (packageLength > kMaxPackageField)
    Refuse("the new package of %llu bytes is more than its cookie holds",
           static_cast<unsigned long long>(packageLength));
  PutBE32At(raw.data() + kCookiePackageLengthOffset, static_cast<UInt32>(packageLength));
  PutBE32At(raw.data() + kCookieTocOffsetOffset, tocOffset);
  PutBE32At(raw.data() + kCookieTocLengthOffset, tocLength);
  output.Write(raw.data(), raw.size());
  output.Capture = nullptr;
  ReadBack(written, slots, raw, tocOffset);

  // What follows the package, moved as the headers say.
  UInt64 padding = 0;
  std::vector<TqorBytePatch> patches;
  container.Finish(packageLength, padding, patches);
  output.Zeros(padding);
  w.CopyPatched(container.TailStart(), container.TailEnd() - container.TailStart(), patches);
  output.Flush();
  for (const TqorBytePatch& p : patches)
    if (p.Offset < a.PackageStart())
      host.WriteBack(p.Offset, p.Bytes.data(), static_cast<UInt32>(p.Bytes.size()));
  if (container.NeedsPeChecksum()) {
    // Made anew where the program's builder kept it (PyInstaller does since
    // it rewrites it after appending); a field that older builders left as
    // the bootloader's, or zero, stays as it was.
    w.SumTheRest(a.FileLength());
    uint8_t field[kPeChecksumSize];
    if (!ReadAt(a.SourceStream(), container.PeChecksumOffset(), field, sizeof(field)))
      Refuse("the PE checksum field at %llu cannot be read again",
             static_cast<unsigned long long>(container.PeChecksumOffset()));
    if (LoadLE32(field) == original.Value()) {
      PutLE32At(field, checksum.Value());
      host.WriteBack(container.PeChecksumOffset(), field, sizeof(field));
    }
  }
  host.SetCompleted(w.Done);
}
