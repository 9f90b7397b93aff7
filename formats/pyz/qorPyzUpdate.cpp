// Writing PYZ archives: the host's update plan made into a new archive as
// PyInstaller's ZlibArchiveWriter writes one. The header (its magic, the
// Python's magic, and the bytes PyInstaller 1 to 5 write after the TOC
// offset) is kept; the modules follow it back to back in TOC order (by name
// where the archive's names were sorted, as every PyInstaller sorts them);
// the TOC comes last in the archive's own form (list or dict) as that
// Python's marshal writes it.
//
// A kept module's stored bytes are copied as they are. A new or replaced
// module comes as a .pyc file: it must carry the archive's magic; its header
// is dropped and its code compressed at zlib level 6 (PyInstaller's level;
// PyInstaller 1 and 2 wrote theirs into the header, and it is used),
// then, in an encrypted archive, encrypted with the host's password in the
// mode the password opens the archive's modules with, behind a random IV.
// "pkg/__init__.pyc" is the package pkg; a module in a folder that is no
// package needs one (or, where the archive holds namespace packages without
// code, as PyInstaller 6.16 and later write them, gets a namespace package).
//
// The new archive is laid out as segments (what is new, from memory; the
// kept modules, from the open archive), opened again by this format through
// that layout and compared with the plan, then copied to the host: memory
// holds the new modules and the TOC, never the whole archive.
#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "formats/pyz/qorPyz.h"
#include "formats/qorPyiCryptoKey.h"
#include "inflate/qor7zZlib.h"
#include "inflate/qorZlibDeflate.h"
#include "streams/qor7zLimitStreams.h"
#include "streams/qor7zMemoryStreams.h"
#include "streams/qor7zStreamUtils.h"

namespace {

// PyInstaller's compression level of PYZ modules.
constexpr int kPyzZlibLevel = 6;
// PyInstaller 1 to 5 write 5 bytes after the TOC offset, later ones none.
constexpr UInt32 kPyzMaxHeaderExtra = 16;
// The TOC offset is read as a signed 32-bit number.
constexpr UInt64 kPyzMaxArchive = 0x7FFFFFFFu;

std::string Narrow(const std::wstring& text) { return PasswordToUtf8(text.data(), text.size()); }

std::string MagicText(const uint8_t magic[4]) {
  std::string text = FormatText("%02X %02X %02X %02X", magic[0], magic[1], magic[2], magic[3]);
  const UInt32 version = PythonVersionOfMagic(magic);
  if (version != 0) text += " (Python " + Narrow(PythonVersionText(version)) + ")";
  return text;
}

bool IsPackageCode(Int32 typeCode) { return typeCode == kPyzPackage || typeCode == kPyzPackage2; }

// A module's name from an item path: "a/b.pyc" is a.b, "a/b/__init__.pyc"
// the package a.b, a folder "a/b" the namespace a.b. False with a reason
// for a path that names no module.
bool NameOfPath(const std::string& path, bool isDir, std::string& name, Int32& typeCode,
                std::string& reason) {
  std::string rest = path;
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  typeCode = kPyzNamespacePackage;
  if (!isDir) {
    static const char kSuffix[] = ".pyc";
    if (rest.size() < 4 || rest.compare(rest.size() - 4, 4, kSuffix) != 0) {
      reason = "a PYZ archive holds compiled modules (name.pyc): compile it with the "
               "archive's Python";
      return false;
    }
    rest.resize(rest.size() - 4);
    typeCode = kPyzModule;
    static const char kInit[] = "/__init__";
    if (rest.size() > 9 && rest.compare(rest.size() - 9, 9, kInit) == 0) {
      rest.resize(rest.size() - 9);
      typeCode = kPyzPackage;
    }
  }
  name.clear();
  size_t start = 0;
  for (;;) {
    const size_t slash = rest.find('/', start);
    const std::string part =
        rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part.find('.') != std::string::npos ||
        part.find('\0') != std::string::npos) {
      reason = part.empty() ? "an empty folder or module name"
                            : "\"" + part + "\" is no module name (a dot would be a folder)";
      return false;
    }
    if (!name.empty()) name += '.';
    name += part;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace

// One entry of the new archive.
struct TPyzNewEntry {
  std::string Name;
  Int32 TypeCode = kPyzModule;
  Int32 Source = -1;     // the module of the open archive whose bytes it keeps, or -1
  Int32 PlanItem = -1;   // the plan item, or -1 (a namespace package added for a folder)
  bool NewName = false;  // a name the open archive does not have
  bool Folder = false;   // a folder the host adds
  std::string Code;      // new data: the marshalled code
  std::string Stored;    // new data: what the archive stores (compressed, encrypted)
  UInt32 Position = 0;
  UInt32 PackSize = 0;
};

struct Tqor7zZlibArchiveArchive::TPyzWriter {
  Tqor7zZlibArchiveArchive& A;
  TUpdateContext& U;
  std::vector<TPyzNewEntry> Entries;
  // Encrypted archives: the host's key and its mode.
  TqorAes128 Aes;
  TqorPyzCipherMode Mode = TqorPyzCipherMode::Unknown;
  // PyInstaller's level; PyInstaller 1 and 2 write theirs into the header.
  int Level = kPyzZlibLevel;

  // The plan of this archive's modules: the host's, or a plan of the
  // format around it (a PYZ entry of a package).
  const std::vector<TUpdateItem>& Items;
  // The key of an encrypted archive, where the format around it has one.
  const TqorPyiCipherKey* GivenKey = nullptr;
  // Whether the archive is the host's (its update's progress is this one's)
  // or inside another (whose format announced the total).
  bool TopLevel = true;

  TPyzWriter(Tqor7zZlibArchiveArchive& a, TUpdateContext& u, const std::vector<TUpdateItem>& items)
      : A(a), U(u), Items(items) {}
  // A plan item's path for messages: its new path, or the module's.
  std::string Name(size_t k) const {
    const TUpdateItem& item = Items[k];
    if (item.NewProps || item.IndexInArchive == kNoIndexInArchive) return item.Path;
    return EntryPath(item.IndexInArchive);
  }
  void ReadLevel();

  std::string EntryPath(UInt32 index) const { return PlanPathOf(A.ItemPath(index)); }
  void Collect();
  void AddNamespaces();
  void FindKey();
  void Encode(TPyzNewEntry& e);
  // Lays the new archive out as segments (Layout, Size bytes), reads it
  // back, and copies it to the host.
  void Build();
  void ReadBack();
  void Write();
  TqorComPtr<Tqor7zLimitInStream> Layout;
  UInt64 Size = 0;
};

std::string Tqor7zZlibArchiveArchive::DoReadOnlyReason() {
  if (FOverlapping)
    return FormatText("%u %s of this PYZ archive %s another's bytes: it is damaged, and Tarn "
                      "rewrites no damaged archive",
                      FOverlapping, FOverlapping == 1 ? "module" : "modules",
                      FOverlapping == 1 ? "overlaps" : "overlap");
  if (FNameless)
    return FormatText("%u %s of this PYZ archive %s no name: Tarn cannot write %s back as %s",
                      FNameless, FNameless == 1 ? "module" : "modules",
                      FNameless == 1 ? "has" : "have", FNameless == 1 ? "it" : "them",
                      FNameless == 1 ? "it was" : "they were");
  // Names that refer back to one another: modules of one name, which
  // PyInstaller never writes (and a TOC that a rewrite would make larger
  // than the file).
  UInt64 nameBytes = 0;
  for (UInt32 i = 0; i < FFiles.Count(); ++i) nameBytes += FFiles[i].NameLength;
  if (nameBytes > FNames.size())
    return "modules of this PYZ archive share their names: PyInstaller writes each name once";
  if (FFirstModule - kPyzHeaderSize > kPyzMaxHeaderExtra)
    return FormatText("%u bytes lie between this PYZ archive's header and its first module, "
                      "where PyInstaller writes at most %u",
                      FFirstModule - kPyzHeaderSize, kPyzMaxHeaderExtra);
  UInt64 size = 0;
  CheckHResult(FStream->Seek(0, STREAM_SEEK_END_, &size));
  for (UInt32 i = 0; i < FFiles.Count(); ++i)
    if (UInt64(FFiles[i].Position) + FFiles[i].PackSize > size)
      return FormatText("module %u of this PYZ archive (%u bytes at %u) runs past the end of "
                        "the file (%llu bytes): it is damaged",
                        i, FFiles[i].PackSize, FFiles[i].Position,
                        static_cast<unsigned long long>(size));
  return std::string();
}

void Tqor7zZlibArchiveArchive::DoUpdate(TUpdateContext& update) {
  TPyzWriter w(*this, update, update.Plan.Items);
  w.Collect();
  // The new archive is laid out over the open one and what is new, read
  // back, and only then copied to the host.
  w.Build();
  w.ReadBack();
  update.SetVerified();
  // A cancel comes before the host gets a byte.
  update.FlushProgress();
  w.Write();
}

Tqor7zZlibArchiveArchive::TRewritten Tqor7zZlibArchiveArchive::Rewrite(
    TUpdateContext& update, const std::vector<TUpdateItem>& items, const TqorPyiCipherKey* key) {
  if (!IsOpen()) RaiseHResult(E_INVALIDARG);
  const std::string readOnly = DoReadOnlyReason();
  if (!readOnly.empty()) RefuseUpdate(E_NOTIMPL, "%s", readOnly.c_str());
  TPyzWriter w(*this, update, items);
  w.GivenKey = key;
  w.TopLevel = false;
  w.Collect();
  w.Build();
  w.ReadBack();
  TRewritten out;
  out.Stream = static_cast<IInStream*>(w.Layout.Get());
  out.Size = w.Size;
  return out;
}

TqorRewrittenArchive Tqor7zZlibArchiveArchive::RewriteModules(TUpdateContext& update,
                                                              const std::vector<TUpdateItem>& items,
                                                              const std::string* keyText) {
  if (!keyText) return Rewrite(update, items, nullptr);
  TqorPyiCipherKey key;
  try {
    key = PyiCipherKey(*keyText, PycMagicIsPython2(FHeader.BytecodeMagic));
  } catch (const ERefusal& refusal) {
    RefuseUpdate(E_FAIL, "the package's key is no key of its PYZ archive: %s",
                 refusal.Reason.c_str());
  }
  return Rewrite(update, items, &key);
}

void Tqor7zZlibArchiveArchive::TPyzWriter::Collect() {
  // Progress: the bytes read (kept modules, new files).
  UInt64 total = 0;
  for (const TUpdateItem& item : Items) {
    if (item.NewData)
      total += item.HasSize ? item.Size : 0;
    else if (item.IndexInArchive != kNoIndexInArchive)
      total += A.FFiles[item.IndexInArchive].PackSize;
  }
  if (TopLevel) U.SetTotal(total);

  bool newCode = false;
  for (size_t i = 0; i < Items.size(); ++i) {
    const TUpdateItem& item = Items[i];
    TPyzNewEntry e;
    e.PlanItem = static_cast<Int32>(i);
    const Tqor7zZlibArchiveFile* source =
        item.IndexInArchive != kNoIndexInArchive ? &A.FFiles[item.IndexInArchive] : nullptr;
    // The name: kept where the path is the entry's own (a path does not
    // give back every name: ".." in a name shows as "_").
    if (source && (!item.NewProps || item.Path == EntryPath(item.IndexInArchive))) {
      e.Name = A.NameBytes(item.IndexInArchive);
      e.TypeCode = source->TypeCode;
    } else {
      std::string reason;
      if (!NameOfPath(item.Path, item.IsDir, e.Name, e.TypeCode, reason))
        RefuseUpdate(E_FAIL, "%s: %s", item.Path.c_str(), reason.c_str());
      e.NewName = !source || e.Name != A.NameBytes(item.IndexInArchive);
      if (source && item.IsDir != IsFolder(*source))
        RefuseUpdate(E_FAIL, "%s: a %s cannot become a %s", item.Path.c_str(),
                     IsFolder(*source) ? "namespace package" : "module",
                     item.IsDir ? "folder" : "module");
    }
    if (item.IsDir && !source) {
      // A new folder: a namespace package where the archive has them, else
      // nothing of its own (its modules need a package, checked below).
      e.TypeCode = kPyzNamespacePackage;
      e.Folder = true;
      Entries.push_back(std::move(e));
      continue;
    }
    if (!item.NewData) {
      e.Source = static_cast<Int32>(item.IndexInArchive);
      e.PackSize = source->PackSize;
      Entries.push_back(std::move(e));
      continue;
    }
    if (item.IsDir) {
      // New data for a folder: nothing to read.
      e.Source = static_cast<Int32>(item.IndexInArchive);
      e.PackSize = source->PackSize;
      Entries.push_back(std::move(e));
      continue;
    }
    std::string file;
    if (!U.ReadNewData(item, file, kPyzMaxModuleSize)) {
      // The file went away: the entry stays as it was, a new one is not added.
      if (!source) continue;
      e.Source = static_cast<Int32>(item.IndexInArchive);
      e.PackSize = source->PackSize;
      Entries.push_back(std::move(e));
      continue;
    }
    const std::string what = Name(i);
    const TqorPycHeader& pyc = A.FPycHeader;
    const uint8_t* magic = A.FHeader.BytecodeMagic;
    if (file.size() < 4 || std::memcmp(file.data(), magic, 4) != 0) {
      if (file.size() < 4)
        RefuseUpdate(E_FAIL,
                     "%s: %zu bytes, no .pyc file (the archive's modules need the magic %s)",
                     what.c_str(), file.size(), MagicText(magic).c_str());
      uint8_t has[4];
      std::memcpy(has, file.data(), 4);
      RefuseUpdate(E_FAIL, "%s: its magic is %s, the archive's modules need %s", what.c_str(),
                   MagicText(has).c_str(), MagicText(magic).c_str());
    }
    if (file.size() <= pyc.Length)
      RefuseUpdate(E_FAIL, "%s: %zu bytes, no code after the %u-byte header", what.c_str(),
                   file.size(), pyc.Length);
    const uint8_t first = static_cast<uint8_t>(file[pyc.Length]);
    if (!StartsMarshalCode(&first, 1))
      RefuseUpdate(E_FAIL, "%s: no code object after the %u-byte header (type 0x%02X)",
                   what.c_str(), pyc.Length, first);
    e.Code = file.substr(pyc.Length);
    newCode = true;
    Entries.push_back(std::move(e));
  }
  if (newCode && A.FEncrypted) FindKey();
  if (newCode) ReadLevel();
  for (TPyzNewEntry& e : Entries)
    if (e.Source < 0 && !e.Code.empty()) Encode(e);
  AddNamespaces();
}

void Tqor7zZlibArchiveArchive::TPyzWriter::AddNamespaces() {
  // Namespace packages of PyInstaller 6.16 and later carry no code: an
  // archive that has one gets them for new folders; elsewhere a folder of
  // new modules needs its __init__.pyc.
  bool bareNamespaces = false;
  for (UInt32 i = 0; i < A.FFiles.Count(); ++i)
    if (IsFolder(A.FFiles[i])) bareNamespaces = true;
  // A folder the host adds is a namespace package only where nothing else
  // of its name is there (a package's folder comes with its __init__.pyc).
  // Names are looked up through views of the entries' own strings, made
  // once the entries stand where they stay.
  std::vector<TPyzNewEntry> folders;
  {
    std::unordered_set<std::string_view> modules;
    for (const TPyzNewEntry& e : Entries)
      if (!e.Folder) modules.insert(e.Name);
    std::vector<TPyzNewEntry> kept;
    kept.reserve(Entries.size());
    for (TPyzNewEntry& e : Entries) {
      if (!e.Folder)
        kept.push_back(std::move(e));
      else if (!modules.count(e.Name))
        folders.push_back(std::move(e));
    }
    Entries.swap(kept);
  }
  for (TPyzNewEntry& e : folders) {
    const std::string what = Name(static_cast<size_t>(e.PlanItem));
    if (!bareNamespaces) {
      // Its modules, if any, say what they need below.
      bool holds = false;
      for (const TPyzNewEntry& m : Entries)
        holds = holds || m.Name.compare(0, e.Name.size() + 1, e.Name + ".") == 0;
      if (holds) continue;
      RefuseUpdate(E_FAIL,
                   "%s: a folder is no module; the archive's PyInstaller writes no namespace "
                   "packages without code (add %s/__init__.pyc to make it a package)",
                   what.c_str(), what.c_str());
    }
    Entries.push_back(std::move(e));
  }
  std::unordered_map<std::string_view, Int32> typeOf;
  typeOf.reserve(Entries.size());
  for (const TPyzNewEntry& e : Entries)
    if (!typeOf.emplace(e.Name, e.TypeCode).second)
      RefuseUpdate(E_FAIL, "two modules would be named %s", e.Name.c_str());
  // Every new name's parents are packages.
  std::deque<TPyzNewEntry> added;
  for (const TPyzNewEntry& e : Entries) {
    if (!e.NewName) continue;
    const std::string what = e.PlanItem >= 0 ? Name(static_cast<size_t>(e.PlanItem)) : e.Name;
    for (size_t dot = e.Name.find('.'); dot != std::string::npos; dot = e.Name.find('.', dot + 1)) {
      const std::string_view parent(e.Name.data(), dot);
      auto found = typeOf.find(parent);
      if (found != typeOf.end()) {
        if (IsPackageCode(found->second) || found->second == kPyzNamespacePackage) continue;
        RefuseUpdate(E_FAIL, "%s: %s is a module, not a package", what.c_str(),
                     std::string(parent).c_str());
      }
      std::string folder(parent);
      std::replace(folder.begin(), folder.end(), '.', '/');
      if (!bareNamespaces)
        RefuseUpdate(E_FAIL, "%s: %s is no package of the archive (add %s/__init__.pyc)",
                     what.c_str(), folder.c_str(), folder.c_str());
      TPyzNewEntry ns;
      ns.Name = std::string(parent);
      ns.TypeCode = kPyzNamespacePackage;
      ns.NewName = true;
      added.push_back(std::move(ns));
      typeOf.emplace(added.back().Name, kPyzNamespacePackage);
    }
  }
  for (TPyzNewEntry& e : added) Entries.push_back(std::move(e));
}

void Tqor7zZlibArchiveArchive::TPyzWriter::FindKey() {
  // The key the format around the archive gives; else the keys its stream
  // carries (a package's PYZ entry that the file manager opened by Enter on
  // the stream Tarn gave it); else the host's password.
  std::vector<TqorPyiCipherKey> keys;
  if (GivenKey)
    keys.push_back(*GivenKey);
  else
    keys = A.FCarriedKeys;
  const bool packageKey = !keys.empty();
  if (keys.empty()) {
    std::wstring password;
    if (!U.Password(password))
      RefuseUpdate(E_FAIL,
                   "the archive's modules are encrypted: a new module needs its key (give it "
                   "as the password, -p<key>)");
    try {
      keys.push_back(PyiCipherKey(Narrow(password), PycMagicIsPython2(A.FHeader.BytecodeMagic)));
    } catch (const ERefusal& refusal) {
      RefuseUpdate(E_FAIL, "the password is no key of the archive: %s", refusal.Reason.c_str());
    }
  }
  // The mode the key opens the modules with: whole modules are decrypted
  // and inflated, a few of them, so that a wrong key never writes.
  uint8_t probe[kPyzIvSize + kPyzKeyProbeBytes];
  std::vector<uint8_t> plain;
  UInt32 tried = 0;
  for (const TqorPyiCipherKey& key : keys) {
    Aes.SetKey(key.data());
    tried = 0;
    for (UInt32 i = 0; i < A.FFiles.Count() && tried < kPyzKeyProbeModules; ++i) {
      const Tqor7zZlibArchiveFile& f = A.FFiles[i];
      if (f.PackSize <= kPyzIvSize + kZlibHeaderSize || f.Overlaps) continue;
      const UInt32 want = f.PackSize < sizeof(probe) ? f.PackSize : UInt32(sizeof(probe));
      if (!ReadAt(A.FStream.Get(), f.Position, probe, want)) continue;
      if (ZlibStreamBegins(probe, want)) continue;  // a plain module
      ++tried;
      plain.resize(want - kPyzIvSize);
      for (TqorPyzCipherMode mode : {TqorPyzCipherMode::Ctr, TqorPyzCipherMode::Cfb8}) {
        if (mode == TqorPyzCipherMode::Ctr)
          Aes.DecryptCtr(probe, probe + kPyzIvSize, plain.data(), plain.size());
        else
          Aes.DecryptCfb8(probe, probe + kPyzIvSize, plain.data(), plain.size());
        if (ZlibStreamBegins(plain.data(), plain.size())) {
          Mode = mode;
          return;
        }
      }
    }
  }
  if (tried == 0)
    RefuseUpdate(E_FAIL, "the archive is encrypted but holds no module to try the key on");
  RefuseUpdate(E_FAIL, "%s: the key opens none of the %u encrypted modules tried",
               packageKey ? "the package's key does not fit its PYZ archive" : "wrong password",
               tried);
}

void Tqor7zZlibArchiveArchive::TPyzWriter::ReadLevel() {
  // The 5 bytes after the TOC offset: PyInstaller 3 to 5 write the
  // encryption flag and four zeros, PyInstaller 1 and 2 the compression
  // level (32 bits, big-endian) and then the flag.
  if (A.FFirstModule != kPyzHeaderSize + 5) return;
  uint8_t extra[5];
  if (!ReadAt(A.FStream.Get(), kPyzHeaderSize, extra, sizeof(extra))) return;
  if (extra[0] == 0 && extra[1] == 0 && extra[2] == 0 && extra[3] >= 1 && extra[3] <= 9 &&
      extra[4] <= 1)
    Level = extra[3];
}

void Tqor7zZlibArchiveArchive::TPyzWriter::Encode(TPyzNewEntry& e) {
  std::string stored = ZlibCompress(e.Code, Level);
  if (Mode != TqorPyzCipherMode::Unknown) {
    std::string sealed(kPyzIvSize + stored.size(), '\0');
    auto* out = reinterpret_cast<uint8_t*>(sealed.data());
    RandomBytes(out, kPyzIvSize);
    const auto* in = reinterpret_cast<const uint8_t*>(stored.data());
    if (Mode == TqorPyzCipherMode::Ctr)
      Aes.EncryptCtr(out, in, out + kPyzIvSize, stored.size());
    else
      Aes.EncryptCfb8(out, in, out + kPyzIvSize, stored.size());
    stored.swap(sealed);
  }
  if (stored.size() > kPyzMaxArchive) RefuseUpdate(E_FAIL, "%s: too large", e.Name.c_str());
  e.PackSize = static_cast<UInt32>(stored.size());
  e.Stored.swap(stored);
}

void Tqor7zZlibArchiveArchive::TPyzWriter::Build() {
  // PyInstaller sorts the TOC by name; an archive whose names are not
  // sorted keeps its order, and new modules come after its own.
  auto nameOf = [&](UInt32 i) {
    const Tqor7zZlibArchiveFile& f = A.FFiles[i];
    return std::string_view(A.FNames.data() + (f.NameLength ? f.NameStart : 0), f.NameLength);
  };
  bool sorted = true;
  for (UInt32 i = 1; i < A.FFiles.Count() && sorted; ++i)
    if (nameOf(i - 1) > nameOf(i)) sorted = false;
  if (sorted) {
    std::stable_sort(Entries.begin(), Entries.end(),
                     [](const TPyzNewEntry& a, const TPyzNewEntry& b) { return a.Name < b.Name; });
  } else {
    const UInt64 after = A.FFiles.Count();
    auto rank = [&](const TPyzNewEntry& e) {
      if (e.PlanItem < 0) return after;
      const UInt32 index = Items[static_cast<size_t>(e.PlanItem)].IndexInArchive;
      return index == kNoIndexInArchive ? after : UInt64(index);
    };
    std::stable_sort(
        Entries.begin(), Entries.end(),
        [&](const TPyzNewEntry& a, const TPyzNewEntry& b) { return rank(a) < rank(b); });
  }

  // Places first: the header (with the bytes the archive has after the TOC
  // offset: the encryption flag and zeros, or the level and flag of the
  // oldest), the modules back to back (an empty module's place is where the
  // next one begins, as PyInstaller writes it), the TOC last.
  UInt64 at = A.FFirstModule > kPyzHeaderSize ? A.FFirstModule : kPyzHeaderSize;
  for (TPyzNewEntry& e : Entries) {
    if (at + e.PackSize > kPyzMaxArchive)
      RefuseUpdate(E_FAIL, "the new archive would be larger than %llu bytes",
                   static_cast<unsigned long long>(kPyzMaxArchive));
    e.Position = static_cast<UInt32>(at);
    at += e.PackSize;
  }
  std::vector<TqorPyzTocRecord> records;
  records.reserve(Entries.size());
  for (const TPyzNewEntry& e : Entries)
    records.push_back({e.Name, e.TypeCode, e.Position, e.PackSize});
  const UInt32 tocOffset = static_cast<UInt32>(at);
  std::string toc = EncodePyzToc(records, PyzTocFormOfMagic(A.FHeader.BytecodeMagic), A.FTocIsDict,
                                 A.FTocFlagged);
  records.clear();
  if (at + toc.size() > kPyzMaxArchive)
    RefuseUpdate(E_FAIL, "the new archive would be larger than %llu bytes",
                 static_cast<unsigned long long>(kPyzMaxArchive));
  Size = at + toc.size();

  std::string head(A.FFirstModule > kPyzHeaderSize ? A.FFirstModule : kPyzHeaderSize, '\0');
  std::memcpy(&head[kPyzMagicOffset], A.FHeader.Magic, 4);
  std::memcpy(&head[kPyzBytecodeMagicOffset], A.FHeader.BytecodeMagic, 4);
  for (int k = 0; k < 4; ++k)
    head[kPyzTocOffsetOffset + k] = static_cast<char>(tocOffset >> (24 - 8 * k));
  if (head.size() > kPyzHeaderSize &&
      !ReadAt(A.FStream.Get(), kPyzHeaderSize, &head[kPyzHeaderSize],
              static_cast<UInt32>(head.size() - kPyzHeaderSize)))
    Refuse("the archive's header ends before its first module at %u", A.FFirstModule);

  // The new archive as segments: what is new from memory, kept modules from
  // the open archive's stream (neighbours in a row make one segment).
  Layout = new Tqor7zLimitInStream();
  auto piece = [&](std::string bytes) {
    if (bytes.empty()) return;
    const UInt64 length = bytes.size();
    TqorComPtr<Tqor7zMemoryInStream> memory(new Tqor7zMemoryInStream(std::move(bytes)));
    Layout->AddSegment(memory.Get(), 0, length);
  };
  piece(std::move(head));
  for (TPyzNewEntry& e : Entries) {
    if (e.Source >= 0) {
      const Tqor7zZlibArchiveFile& f = A.FFiles[static_cast<UInt32>(e.Source)];
      Layout->AddSegment(A.FStream.Get(), f.Position, f.PackSize);
    } else {
      piece(e.Stored);
    }
  }
  piece(std::move(toc));
}

void Tqor7zZlibArchiveArchive::TPyzWriter::Write() {
  // The bytes read back are the bytes the host gets, copied in pieces.
  CheckHResult(Layout->Seek(0, STREAM_SEEK_SET_, nullptr));
  std::vector<uint8_t> buffer(1u << 20);
  UInt64 done = 0;
  while (done < Size) {
    const UInt32 now =
        Size - done < buffer.size() ? static_cast<UInt32>(Size - done) : UInt32(buffer.size());
    UInt32 got = 0;
    const HRESULT hr = ReadExact(Layout.Get(), buffer.data(), now, &got);
    if (hr < 0) RaiseHResult(hr);
    if (got != now)
      Refuse("the open archive ended %llu bytes into the new one of %llu",
             static_cast<unsigned long long>(done) + got, static_cast<unsigned long long>(Size));
    U.Out().WriteAll(buffer.data(), now);
    done += now;
    U.AddCompleted(now);
  }
}

void Tqor7zZlibArchiveArchive::TPyzWriter::ReadBack() {
  IInStream* stream = Layout.Get();
  const wchar_t* names[] = {L"encrypted"};
  PROPVARIANT values[1];
  // C structs of the Windows API, zeroed as Windows does; all-zero bits are 0.0 everywhere:
  // cppcheck-suppress memsetClassFloat
  std::memset(values, 0, sizeof(values));
  values[0].vt = VT_BOOL;
  values[0].boolVal = VARIANT_TRUE;
  TqorComPtr<IInArchive> archive = A.OpenWritten(stream, names, values, A.FSaidEncrypted ? 1 : 0);
  const auto& back = *static_cast<Tqor7zZlibArchiveArchive*>(archive.Get());
  if (back.FFiles.Count() != Entries.size())
    Refuse("read back: %u modules where %zu were written", back.FFiles.Count(), Entries.size());
  if (back.FOverlapping) Refuse("read back: %u modules overlap", back.FOverlapping);
  for (UInt32 i = 0; i < back.FFiles.Count(); ++i) {
    const Tqor7zZlibArchiveFile& f = back.FFiles[i];
    const TPyzNewEntry& e = Entries[i];
    if (back.NameBytes(i) != e.Name || f.TypeCode != e.TypeCode || f.Position != e.Position ||
        f.PackSize != e.PackSize)
      Refuse("read back: module %u (%s) is not as written", i, e.Name.c_str());
    if (e.Source >= 0) {
      const Tqor7zZlibArchiveFile& src = A.FFiles[static_cast<UInt32>(e.Source)];
      if (src.PackSize != f.PackSize) Refuse("read back: module %s changed", e.Name.c_str());
    } else if (!e.Code.empty()) {
      // The new module gives back its code.
      std::string zlibStream(f.PackSize, '\0');
      if (!ReadAt(stream, f.Position, zlibStream.data(), f.PackSize))
        Refuse("read back: module %s ends early", e.Name.c_str());
      if (Mode != TqorPyzCipherMode::Unknown) {
        auto* p = reinterpret_cast<uint8_t*>(zlibStream.data());
        if (Mode == TqorPyzCipherMode::Ctr)
          Aes.DecryptCtr(p, p + kPyzIvSize, p + kPyzIvSize, zlibStream.size() - kPyzIvSize);
        else
          Aes.DecryptCfb8(p, p + kPyzIvSize, p + kPyzIvSize, zlibStream.size() - kPyzIvSize);
        zlibStream.erase(0, kPyzIvSize);
      }
      if (!ZlibInflatesTo(zlibStream, e.Code))
        Refuse("read back: module %s does not give back its code", e.Name.c_str());
    }
  }
  // A handler that read the archive as encrypted reads the new one so too
  // (where a module has bytes to tell).
  bool anyBytes = false;
  for (const TPyzNewEntry& e : Entries) anyBytes = anyBytes || e.PackSize != 0;
  if (A.FEncrypted != back.FEncrypted && anyBytes)
    Refuse("read back: the archive reads as %s", back.FEncrypted ? "encrypted" : "plain");
}
