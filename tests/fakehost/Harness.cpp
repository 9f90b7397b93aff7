/*
 * Wraps one handler and turns its COM answers into plain values that tests can compare. The
 * constructor creates the handler, Open stores the stream and its result, and the queries and
 * Extract then work on that same handler. Unexpected answers go through ReportFault, after which
 * the methods still return a value, so a test carries on past a fault. When no handler was made,
 * the calls give CreateResult or an empty result in place of using a null pointer.
 */
#include "tests/fakehost/Harness.h"

#include <cstdio>
#include <utility>

#include "archive/qor7zArchive.h"
#include "formats/carchive/qorCArchive.h"
#include "formats/nuitka/qorNuitka.h"
#include "formats/pyz/qorPyz.h"
#include "library/qor7zExports.h"

namespace fakehost {

const GUID kCArchiveClassID = Tqor7zCArchiveArchive::GetFormatClassID();
const GUID kZlibArchiveClassID = Tqor7zZlibArchiveArchive::GetFormatClassID();
const GUID kNuitkaClassID = Tqor7zNuitkaArchive::GetFormatClassID();

namespace {

// Shared by all harnesses in the process; while it is null, ReportFault writes to stderr.
TFaultReporter gReporter = nullptr;

std::string At(UInt32 index, const std::string& what) {
  return "item " + std::to_string(index) + ": " + what;
}

// Copies the text out, so the result stays valid after the TPropVariant has freed its BSTR. For a
// type not listed, only Type is set and the other fields keep their defaults.
TValue Copy(const TPropVariant& v) {
  TValue value;
  value.Type = v->vt;
  switch (v->vt) {
    case VT_UI4: value.Number = v->ulVal; break;
    case VT_UI8: value.Number = v->uhVal.QuadPart; break;
    case VT_BOOL: value.Bool = v->boolVal; break;
    case VT_BSTR: value.Text = v.Text(); break;
    default: break;
  }
  return value;
}

// Reads either table with the same checks. A row that answers with an error is reported but still
// added, so after a successful length call the result has as many rows as the handler announced.
std::vector<TPropertyInfo> Table(IInArchive* archive, bool ofArchive) {
  std::vector<TPropertyInfo> rows;
  const char* which = ofArchive ? "archive property table" : "item property table";
  if (!archive) {
    ReportFault(std::string(which) + " of a handler that was never made");
    return rows;
  }
  UInt32 n = 0;
  HRESULT hr =
      ofArchive ? archive->GetNumberOfArchiveProperties(&n) : archive->GetNumberOfProperties(&n);
  if (hr != S_OK) {
    ReportFault(std::string(which) + ": its length answered " + HexResult(hr));
    return rows;
  }
  // The name holds something else until the handler sets it, as a host's
  // variable may.
  static wchar_t unset[] = L"unset";
  for (UInt32 k = 0; k < n; ++k) {
    const std::string what = std::string(which) + ", row " + std::to_string(k);
    // Set anew for each row, so that a name the handler leaves untouched is noticed in that row
    // and not mistaken for the previous row's name.
    BSTR name = unset;
    TPropertyInfo row;
    hr = ofArchive ? archive->GetArchivePropertyInfo(k, &name, &row.Id, &row.Type)
                   : archive->GetPropertyInfo(k, &name, &row.Id, &row.Type);
    if (hr != S_OK) ReportFault(what + ": answered " + HexResult(hr));
    // Compares addresses, not text. The marker is a static array and no allocated BSTR, so it must
    // become null before the SysFreeString below; the row then counts as unnamed.
    if (name == unset) {
      ReportFault(what + ": the name was left as it was");
      name = nullptr;
    }
    row.Named = name != nullptr;
    if (name) SysFreeString(name);
    rows.push_back(row);
  }
  return rows;
}

}  // namespace

void SetFaultReporter(TFaultReporter reporter) { gReporter = reporter; }

void ReportFault(const std::string& what) {
  if (gReporter) {
    gReporter(what);
  } else {
    std::fprintf(stderr, "harness fault: %s\n", what.c_str());
  }
}

std::string HexResult(HRESULT hr) {
  // Needs 11 characters: "0x", eight digits and the terminating null.
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(hr));
  return text;
}

HRESULT CreateHandler(const GUID& classID, TqorComPtr<IInArchive>& archive) {
  // Releases any handler held before, so a failed creation cannot leave the old one looking like
  // the new one.
  archive.Reset();
  return CreateObject(&classID, &kIID_IInArchive, reinterpret_cast<void**>(archive.Receive()));
}

// The reference points into the recorded stream and is valid only while the callback keeps that
// stream. Without a stream it refers to a static empty buffer, so callers can still compare it
// after the fault.
const Bytes& TExtractOutcome::Output(UInt32 index) const {
  static const Bytes kNone;
  auto it = Callback->Streams.find(index);
  if (it == Callback->Streams.end() || !it->second) {
    ReportFault(At(index, "no output stream was handed out"));
    return kNone;
  }
  return it->second->Data;
}

THarness::THarness(const GUID& classID) {
  CreateResult = CreateHandler(classID, Archive);
  // S_OK with a null pointer is a fault too, and is then reported as 0x00000000.
  if (CreateResult != S_OK || !Archive)
    ReportFault("CreateObject answered " + HexResult(CreateResult));
}

HRESULT THarness::Open(const Bytes& data, const TConfigureInput& configure) {
  auto stream = Make<TFakeInStream>(data);
  // Must come before Open, since a handler may read and seek the stream during that call.
  if (configure) configure(*stream.Get());
  return Open(std::move(stream));
}

HRESULT THarness::Open(TqorComPtr<TFakeInStream> stream, IArchiveOpenCallback* callback) {
  // The harness keeps its own reference, so a test can look at the stream's counters after the
  // handler is done with it.
  Stream = std::move(stream);
  OpenResult = Archive ? Archive->Open(Stream.Get(), nullptr, callback) : CreateResult;
  return OpenResult;
}

std::string THarness::Refusal() const {
  // Every handler the formats make is an archive of the base class.
  return Archive ? static_cast<Tqor7zArchive*>(Archive.Get())->Refusal() : std::string();
}

bool THarness::Refused() { return OpenResult == S_FALSE || ShowsRefusal(); }

// The first test alone decides the answer. Once the archive stands for its error, a wrong item
// count, flag or text is reported as a fault and the result is still true.
bool THarness::ShowsRefusal() {
  if (OpenResult != S_OK || !Archive || !static_cast<Tqor7zArchive*>(Archive.Get())->OnlyError())
    return false;
  if (Count() != 0) ReportFault("an archive that stands for its error lists items");
  const TValue flags = ArchiveProperty(kpidErrorFlags);
  if (flags.Type != VT_UI4 || flags.Number != kArcErrorHeaders)
    ReportFault("an archive that stands for its error has error flags " +
                std::to_string(flags.Number));
  const TValue text = ArchiveProperty(kpidError);
  if (text.Type != VT_BSTR || text.Text.empty())
    ReportFault("an archive that stands for its error has no error text");
  return true;
}

// After a failed call this returns the count the handler left, which is 0 if it wrote none.
UInt32 THarness::Count() {
  UInt32 n = 0;
  HRESULT hr = Archive ? Archive->GetNumberOfItems(&n) : CreateResult;
  if (hr != S_OK) ReportFault("GetNumberOfItems answered " + HexResult(hr));
  return n;
}

TValue THarness::Property(UInt32 index, PROPID id) {
  TPropVariant v;
  HRESULT hr = Archive ? Archive->GetProperty(index, id, &v) : CreateResult;
  if (hr != S_OK)
    ReportFault(At(index, "property " + std::to_string(id) + " answered " + HexResult(hr)));
  // The value is copied before v goes out of scope and frees what the handler allocated.
  return Copy(v);
}

TValue THarness::ArchiveProperty(PROPID id) {
  TPropVariant v;
  HRESULT hr = Archive ? Archive->GetArchiveProperty(id, &v) : CreateResult;
  if (hr != S_OK)
    ReportFault("archive property " + std::to_string(id) + " answered " + HexResult(hr));
  return Copy(v);
}

UInt64 THarness::Number(UInt32 index, PROPID id) {
  TValue value = Property(index, id);
  // A wrong type is reported but does not stop the call: a VT_UI4 of 5 gives a fault and still
  // returns 5, while a VT_BSTR gives a fault and 0.
  if (value.Type != VT_UI8)
    ReportFault(At(index, "property " + std::to_string(id) + " of type " +
                              std::to_string(value.Type) + ", not VT_UI8"));
  return value.Number;
}

std::vector<TPropertyInfo> THarness::ItemTable() { return Table(Archive.Get(), false); }

std::vector<TPropertyInfo> THarness::ArchiveTable() { return Table(Archive.Get(), true); }

TExtractOutcome THarness::Extract(bool test, const TConfigureExtract& configure,
                                  const std::vector<UInt32>& indices) {
  TExtractOutcome x;
  // The outcome returned here has Result at E_FAIL and a callback with no recorded calls.
  if (!Archive) {
    ReportFault("Extract of a handler that was never made");
    return x;
  }
  if (configure) configure(*x.Callback.Get());
  const Int32 mode = test ? 1 : 0;
  // A null list with the count 0xFFFFFFFF is 7-Zip's way to ask for all items. An empty indices
  // therefore means everything, and extracting no items cannot be expressed through this method.
  x.Result = indices.empty()
                 ? Archive->Extract(nullptr, 0xFFFFFFFF, mode, x.Callback.Get())
                 : Archive->Extract(indices.data(), UInt32(indices.size()), mode, x.Callback.Get());
  return x;
}

THarness OpenArchive(const GUID& classID, const Bytes& data, const TConfigureInput& configure) {
  THarness h(classID);
  h.Open(data, configure);
  return h;
}

TExtractOutcome ExtractArchive(const GUID& classID, const Bytes& data, bool test,
                               const TConfigureExtract& configure,
                               const std::vector<UInt32>& indices) {
  THarness h = OpenArchive(classID, data);
  // A failed Open is reported first, and Extract is called all the same. The outcome holds its own
  // reference to the callback, so its calls and output bytes outlive the local harness.
  if (h.OpenResult != S_OK)
    ReportFault("Open before extraction answered " + HexResult(h.OpenResult));
  return h.Extract(test, configure, indices);
}

}  // namespace fakehost
