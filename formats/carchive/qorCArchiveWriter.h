// The CArchive writer: rewrites an opened package (standalone, or appended
// to a Windows or Linux program) with entries kept, renamed, replaced,
// added or left out, laid out as PyInstaller's own writer lays a package
// out:
//
//   - the bootstrap group (m, M, s entries, and whatever stands between them)
//     keeps its order: the bootloader runs the scripts in table order;
//     every other entry keeps its place, and new or renamed ones go where
//     PyInstaller's sort by (type code, name) puts them among them;
//   - kept entries' stored bytes and TOC entries are copied as they are
//     (only their position changes), streamed from the opened file;
//   - a script or module given as NAME.pyc carries the package's Python's
//     magic and loses the header in front of its code when the package
//     stores bare code; a script that holds source text stays source text;
//   - new files are binaries ("b": .so, .dll, .pyd, .dylib) or data ("x"),
//     compressed with zlib at level 9; a replaced entry keeps its type and
//     whether it was compressed, but a PYZ entry is written stored;
//   - option, dependency and link entries are kept as they are; the key
//     module of an encrypted build is never changed;
//   - new TOC entries padded to 16 bytes; the cookie's magic, Python version
//     and library name kept, its lengths made anew;
//   - the program around the package as qorExecutableRewrite says.
//
// Everything that can be refused is refused before the first byte is
// written; a failure later raises (the host then keeps the original file).
#pragma once

#include <string>
#include <vector>

#include "formats/carchive/qorCArchive.h"
#include "formats/executable/qorExecutableRewrite.h"

// One item of the host's update list, as the package is to hold it.
struct TqorPackageChange {
  enum TKind : uint8_t {
    kKeep,     // the entry as it is
    kRename,   // the entry's bytes under a new path
    kReplace,  // the entry's place and type with new bytes (and a new path, when given)
    kAdd,      // a new file
  };
  TKind Kind = kKeep;
  UInt32 Entry = 0;        // the opened package's entry (kKeep, kRename, kReplace)
  UInt32 UpdateIndex = 0;  // the host's index of the item whose data it takes
  std::wstring Path;       // the new path (kRename, kAdd; kReplace: empty keeps the name)
  UInt64 Size = 0;         // the new data's size as the host gives it (progress)
  // kReplace: new data made by the caller instead of the host's (a PYZ
  // entry that a nested writer rewrote); read from its current position.
  TqorComPtr<ISequentialInStream> Data;
};

// What the writer asks of the host while it writes.
class TqorPackageChangeHost {
 public:
  virtual ~TqorPackageChangeHost() = default;
  // The new data of an item; false when the host skips it (an entry to
  // replace is then kept, a new file left out). Failures are raised.
  virtual bool OpenData(UInt32 updateIndex, TqorComPtr<ISequentialInStream>& stream) = 0;
  // The item's data were read to their end.
  virtual void DataDone(UInt32 updateIndex) = 0;
  virtual void SetTotal(UInt64 total) = 0;
  // Raises when the user cancels.
  virtual void SetCompleted(UInt64 done) = 0;
  // Whether bytes already written can be written over (the output is
  // seekable), and doing it: the writing goes on at the end afterwards.
  virtual bool CanWriteBack() const = 0;
  virtual void WriteBack(UInt64 offset, const void* data, UInt32 size) = 0;
};

struct TqorPackageWriteOptions {
  // -mcert=drop: a signed Windows program's certificate table is dropped.
  bool DropCertificate = false;
};

// The compression PyInstaller gives the entries of a package.
constexpr int kPackageZlibLevel = 9;

class TqorCArchiveWriter {
 public:
  explicit TqorCArchiveWriter(Tqor7zCArchiveArchive& archive) : FArchive(archive) {}

  // Writes the new file to out. Refuses (S_FALSE with the reason) what
  // cannot be written, before writing anything; raises the host's failures.
  void Write(ISequentialOutStream* out, const std::vector<TqorPackageChange>& changes,
             TqorPackageChangeHost& host, const TqorPackageWriteOptions& options);

  // What the rewrite dropped or changed that the user should hear of.
  const std::vector<std::string>& Warnings() const { return FWarnings; }
  // The cookie and TOC written were read back and found as planned.
  bool Verified() const { return FVerified; }

  // Why the opened file cannot be rewritten at all (a macOS program, a
  // side-loaded package, an item of another archive, damaged entries);
  // empty when it can be, as far as the open tells.
  static std::string ReadOnlyReason(Tqor7zCArchiveArchive& archive);

  // The type code a new file gets from its name: "b" for a library, else "x".
  static uint8_t NewFileType(const std::string& name);
  // Whether two item paths name the same item ("/" and "\\" both separate
  // folders).
  static bool SamePath(const std::wstring& a, const std::wstring& b);

 private:
  struct TSlot;
  struct TWriting;
  // Reads the TOC and cookie written (written: their bytes) as a reader
  // takes them and checks them against the slots; refuses on a difference.
  void ReadBack(const std::string& written, const std::vector<TSlot>& slots,
                const std::vector<uint8_t>& cookieBytes, UInt32 tocOffset);

  Tqor7zCArchiveArchive& FArchive;
  std::vector<std::string> FWarnings;
  bool FVerified = false;
};
