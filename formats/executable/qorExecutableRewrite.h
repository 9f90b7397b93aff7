// What an executable's headers need when the data it carries at one place
// (a frozen program's package) is given a new length: the bytes of the
// headers to rewrite and where the bytes after the data go. The headers are
// read once, before anything is written; what depends on the new length is
// made once it is known.
//
//   PE: the stub is kept byte for byte but for its CheckSum field, which is
//     made over the whole new file (PeChecksum) where the file's own was
//     right (the writer checks; older builders left the bootloader's, or
//     zero, and such a field is kept); a certificate table after
//     the data is dropped only when asked (its data directory zeroed, the
//     table and the zero bytes that aligned it cut), else the file is
//     refused: the signature covers the data.
//   ELF: the section that holds the data ("pydata") gets its new size; the
//     sections and the section header table after it move with the bytes
//     after the data, by a multiple of their alignment (zero bytes fill the
//     gap), and e_shoff with them.
//   Other files: the bytes before and after the data are kept as they are.
//
// Mach-O files are refused: their code signature covers the data and a
// plug-in cannot sign again. Each refusal raises S_FALSE with its reason.
#pragma once

#include <string>
#include <vector>

#include "formats/executable/qorExecutableLayout.h"

// Bytes of the original file to write in place of those at Offset.
struct TqorBytePatch {
  UInt64 Offset;
  std::vector<uint8_t> Bytes;
};

// The PE checksum field's size and its place in the optional header.
constexpr UInt32 kPeChecksumOffset = 64;
constexpr UInt32 kPeChecksumSize = 4;

// The PE checksum (what Windows' CheckSumMappedFile computes): the 16-bit
// little-endian words of the file summed with their carries folded back,
// the checksum field counted as zero, plus the file's length. Fed in any
// pieces, in order (Add), or in any order at their places (AddAt, with the
// length set apart): the sum does not depend on the order.
class TqorPeChecksum {
 public:
  explicit TqorPeChecksum(UInt64 fieldOffset) : FField(fieldOffset) {}
  void Add(const void* data, size_t size);
  void AddAt(UInt64 offset, const void* data, size_t size);
  void SetLength(UInt64 length) { FLength = length; }
  UInt32 Value() const;
  UInt64 Length() const { return FLength; }

 private:
  UInt64 FField;
  UInt64 FLength = 0;
  UInt64 FSum = 0;
};

struct TqorRewriteOptions {
  // A certificate table after the data is dropped (the program is no longer
  // signed) instead of refusing the file.
  bool DropCertificate = false;
};

class TqorExecutableRewrite {
 public:
  // The data lies at [dataStart, dataEnd) of a file of length bytes. Reads
  // the headers, refuses what cannot be rewritten (with the reason).
  TqorExecutableRewrite(IInStream* stream, UInt64 length, UInt64 dataStart, UInt64 dataEnd,
                        const TqorRewriteOptions& options);

  TqorExecutableKind Kind() const { return FKind; }
  // Patches of the bytes before the data known before writing (a dropped
  // certificate table's directory), to apply as the stub is copied.
  const std::vector<TqorBytePatch>& StubPatches() const { return FStubPatches; }
  // The bytes after the data that are kept: [TailStart, TailEnd). An ELF
  // file's zero bytes between the data and what follows them (alignment)
  // are not: Finish gives the padding anew.
  UInt64 TailStart() const { return FTailStart; }
  UInt64 TailEnd() const { return FTailEnd; }
  // Whether the file is a PE, whose checksum is made anew where it was
  // right, and where its field lies (in the stub).
  bool NeedsPeChecksum() const { return FPeChecksum; }
  UInt64 PeChecksumOffset() const { return FChecksumOffset; }
  // What the rewrite drops or changes that the user should hear of.
  const std::vector<std::string>& Warnings() const { return FWarnings; }

  // Once the new data's length is known: the zero bytes to put after it,
  // and the patches that depend on it, in original-file offsets (before the
  // data: written over the stub afterwards; after it: applied as the tail
  // is copied, at their moved places). An ELF file's tail goes to the first
  // place after the new data where it keeps its alignment (the same place
  // again when the data's length comes back). Refuses a length the headers
  // cannot hold.
  void Finish(UInt64 newLength, UInt64& padding, std::vector<TqorBytePatch>& patches);

 private:
  void PlanPe(IInStream* stream, const TqorRewriteOptions& options);
  void PlanElf(IInStream* stream);

  UInt64 FLength;
  UInt64 FDataStart;
  UInt64 FDataEnd;
  UInt64 FTailStart;
  UInt64 FTailEnd;
  TqorExecutableKind FKind = TqorExecutableKind::None;
  std::vector<TqorBytePatch> FStubPatches;
  bool FPeChecksum = false;
  UInt64 FChecksumOffset = 0;
  std::vector<std::string> FWarnings;

  // ELF: what moves with the bytes after the data.
  struct TElfField {
    UInt64 Offset;  // of the field in the file
    UInt32 Width;   // 4 or 8
    UInt64 Value;   // as it stands
    bool IsSize;    // the data's section's size (else an offset that moves)
  };
  bool FElfBig = false;
  bool FElfSection = false;  // the data is a section's
  UInt64 FElfAlign = 1;
  std::vector<TElfField> FElfFields;
};
