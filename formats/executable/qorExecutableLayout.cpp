#include "formats/executable/qorExecutableLayout.h"

#include <cstring>
#include <memory>

#include "formats/executable/qorElfLayout.h"
#include "formats/executable/qorHeaderReader.h"
#include "formats/executable/qorMachOLayout.h"
#include "formats/executable/qorPeLayout.h"
#include "plugin/qor7zUtils.h"

namespace {

constexpr UInt32 kMagicSize = 4;
constexpr uint8_t kElfMagic[kMagicSize] = {0x7F, 'E', 'L', 'F'};

// The kind that the first four bytes name.
TqorExecutableKind KindOf(const uint8_t* start) {
  TqorByteOrder order{false};
  if (start[0] == 'M' && start[1] == 'Z') return TqorExecutableKind::PE;
  if (std::memcmp(start, kElfMagic, kMagicSize) == 0) return TqorExecutableKind::ELF;
  if (MachOHeaderSize(start, order) != 0) return TqorExecutableKind::MachO;
  if (IsFatMagic(start)) return TqorExecutableKind::FatMachO;
  return TqorExecutableKind::None;
}

}  // namespace

TqorExecutableKind ExecutableKindOf(IInStream* stream, UInt64 length) {
  TqorHeaderReader reader(stream, length, kMagicSize);
  const uint8_t* start = reader.Get(0, kMagicSize);
  return start ? KindOf(start) : TqorExecutableKind::None;
}

struct TqorExecutableLayout::TState {
  TState(IInStream* stream, UInt64 length)
      : Length(length), Reader(stream, length, kHeaderWindow) {}
  UInt64 Length;
  TqorHeaderReader Reader;
  bool Started = false;
  const uint8_t* Start = nullptr;  // the first 4 bytes; null when the file is shorter
  TqorExecutableKind Kind = TqorExecutableKind::None;
  // The layout of the kind, made when the kind is known; Pe and MachO point
  // at it for the lookups of those kinds.
  std::unique_ptr<TqorContainerLayout> Layout;
  TqorPeLayout* Pe = nullptr;
  TqorMachOLayout* MachO = nullptr;

  // Reads the first bytes once; false with the reason for a file that is
  // none of the kinds.
  bool Recognize(std::string& reason) {
    if (!Started) {
      Started = true;
      Start = Reader.Get(0, kMagicSize);
      if (Start) Kind = KindOf(Start);
      switch (Kind) {
        case TqorExecutableKind::PE: Layout.reset(Pe = new TqorPeLayout(Reader, Length)); break;
        case TqorExecutableKind::ELF: Layout.reset(new TqorElfLayout(Reader, Length)); break;
        case TqorExecutableKind::MachO:
        case TqorExecutableKind::FatMachO:
          Layout.reset(
              MachO = new TqorMachOLayout(Reader, Length, Kind == TqorExecutableKind::FatMachO));
          break;
        default: break;
      }
    }
    if (!Start)
      return Unproven(&reason, "not an executable: the file is %llu bytes long", Num(Length));
    if (Kind == TqorExecutableKind::None)
      return Unproven(&reason, "not an executable: the file starts with %02X %02X %02X %02X",
                      Start[0], Start[1], Start[2], Start[3]);
    return true;
  }
};

TqorExecutableLayout::TqorExecutableLayout(IInStream* stream, UInt64 length)
    : FState(new TState(stream, length)) {}

// Defaulted here and not in the header, because unique_ptr can delete a TState only where the type
// is complete.
TqorExecutableLayout::~TqorExecutableLayout() = default;

TqorExecutableKind TqorExecutableLayout::Kind() const { return FState->Kind; }

bool TqorExecutableLayout::FindPackageEnds(std::vector<TqorPackageEndCandidate>& candidates,
                                           std::string& reason) {
  candidates.clear();
  reason.clear();
  TState& s = *FState;
  if (!s.Recognize(reason)) return false;
  // Results and reason exclude each other: success drops any reason left over, failure drops any
  // candidates a layout had already added.
  const bool found = s.Layout->PackageEnds(candidates, reason);
  if (found)
    reason.clear();
  else
    candidates.clear();
  return found;
}

bool TqorExecutableLayout::FindImageEnd(UInt64& end, std::string& reason) {
  end = 0;
  reason.clear();
  TState& s = *FState;
  if (!s.Recognize(reason)) return false;
  // On false, end is not necessarily 0: the ELF layout sets it to the header size before its
  // checks. Use it only with true.
  return s.Layout->ImageEnd(end, reason);
}

bool TqorExecutableLayout::IsPe() {
  std::string reason;
  return FState->Recognize(reason) && FState->Pe && FState->Pe->HasNtSignature();
}

bool TqorExecutableLayout::FindPeResource(UInt32 type, UInt32 id, UInt64& offset, UInt64& size,
                                          std::string& reason) {
  reason.clear();
  TState& s = *FState;
  if (!s.Recognize(reason)) return false;
  if (!s.Pe) return Unproven(&reason, "not a PE file");
  return s.Pe->Resource(type, id, offset, size, reason);
}

UInt64 TqorExecutableLayout::PeCertificateStart() {
  std::string reason;
  TState& s = *FState;
  // 0 serves as "no table" for every failure, and the reason is dropped.
  return s.Recognize(reason) && s.Pe ? s.Pe->CertificateStart() : 0;
}

bool TqorExecutableLayout::FindMachOSections(const std::vector<TqorSectionName>& names,
                                             std::vector<TqorMachOSection>& found,
                                             std::vector<std::string>& notes) {
  std::string reason;
  TState& s = *FState;
  // A file of another kind gives false without a note. Neither list is cleared here, so pass them
  // in empty.
  if (!s.Recognize(reason) || !s.MachO) return false;
  return s.MachO->Sections(names, found, notes);
}

bool FindExecutablePackageEnds(IInStream* stream, UInt64 length,
                               std::vector<TqorPackageEndCandidate>& candidates,
                               std::string& reason) {
  TqorExecutableLayout layout(stream, length);
  return layout.FindPackageEnds(candidates, reason);
}

bool FindExecutableImageEnd(IInStream* stream, UInt64 length, UInt64& end, std::string& reason) {
  TqorExecutableLayout layout(stream, length);
  return layout.FindImageEnd(end, reason);
}

std::string MissedCandidatesReason(const std::vector<TqorPackageEndCandidate>& candidates) {
  if (candidates.empty()) return "no end to look before";
  // All candidates of one search come from one file, so the first one's kind stands for them all.
  const TqorExecutableKind kind = candidates.front().Kind;
  std::string reason = kind == TqorExecutableKind::PE         ? "PE"
                       : kind == TqorExecutableKind::ELF      ? "ELF"
                       : kind == TqorExecutableKind::MachO    ? "Mach-O"
                       : kind == TqorExecutableKind::FatMachO ? "Mach-O fat"
                                                              : "none";
  reason += ": no cookie ends at ";
  for (size_t i = 0; i < candidates.size(); ++i) {
    const TqorPackageEndCandidate& c = candidates[i];
    // Without padding the text reads like "ELF: no cookie ends at the end of section "pydata"
    // (5040000)". With a padding of 7 it goes on "or up to 7 zero bytes before it", and further
    // candidates are joined by ", nor at".
    if (c.MaxPadding == 0)
      reason += FormatText("%s%s (%llu)", i == 0 ? "" : ", nor at ", c.Where.c_str(), Num(c.End));
    else
      reason += FormatText("%s%s (%llu) or up to %u zero bytes before it",
                           i == 0 ? "" : ", nor at ", c.Where.c_str(), Num(c.End), c.MaxPadding);
  }
  return reason;
}
