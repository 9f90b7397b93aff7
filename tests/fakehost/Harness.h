// A handler as the unit tests drive it, one call at a time: made by class ID
// through CreateObject, opened on bytes in a fake stream, asked for its
// properties and property tables, and extracted or tested with a recording
// extract callback. It asserts nothing: it returns what the handler answered.
// A call that a host expects to succeed and that did not (CreateObject,
// GetNumberOfItems, GetProperty, a property table's row, an extraction of a
// handler that could not be opened, a value of the wrong type, an output
// stream that was never handed out) is a fault, given to the fault reporter
// (the unit tests make each one a failure of the test that met it).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/fakehost/FakeHost.h"

namespace fakehost {

// The class IDs of the formats, as the handlers give them.
extern const GUID kCArchiveClassID;
extern const GUID kZlibArchiveClassID;
extern const GUID kNuitkaClassID;

// Receives every fault; without one set, faults go to stderr.
typedef void (*TFaultReporter)(const std::string& what);
void SetFaultReporter(TFaultReporter reporter);
void ReportFault(const std::string& what);

// "0x80004005": an HRESULT as the reports show it.
std::string HexResult(HRESULT hr);

// A new handler of the class with the only reference; CreateObject's answer.
HRESULT CreateHandler(const GUID& classID, TqorComPtr<IInArchive>& archive);

// A property's value, copied out of its PROPVARIANT.
struct TValue {
  VARTYPE Type = VT_EMPTY;
  UInt64 Number = 0;                  // VT_UI4, VT_UI8
  VARIANT_BOOL Bool = VARIANT_FALSE;  // VT_BOOL
  std::wstring Text;                  // VT_BSTR
};

// A row of a property table.
struct TPropertyInfo {
  PROPID Id = 0;
  VARTYPE Type = VT_EMPTY;
  bool Named = false;  // the handler gave the row a name of its own
};

// One Extract call: the recording callback (its calls, the item results and
// the output streams by item) and what Extract answered.
struct TExtractOutcome {
  TqorComPtr<TFakeExtractCallback> Callback = Make<TFakeExtractCallback>();
  HRESULT Result = E_FAIL;

  std::vector<Int32> Results() const { return Callback->Results(); }
  // The bytes the item's output stream received.
  const Bytes& Output(UInt32 index) const;
};

typedef std::function<void(TFakeInStream&)> TConfigureInput;
typedef std::function<void(TFakeExtractCallback&)> TConfigureExtract;

class THarness {
 public:
  explicit THarness(const GUID& classID);

  // Open on the bytes in a new fake stream, prepared by configure first.
  HRESULT Open(const Bytes& data, const TConfigureInput& configure = nullptr);
  // Open on a stream of the caller's, with an open callback or none.
  HRESULT Open(TqorComPtr<TFakeInStream> stream, IArchiveOpenCallback* callback = nullptr);

  UInt32 Count();
  // Why the handler refused the last Open (its S_FALSE); empty after an open
  // that succeeded or failed otherwise, and without a handler.
  std::string Refusal() const;
  // Whether the last Open refused the data: S_FALSE, or an archive without
  // items that stands for its error (data the format is sure are its own).
  bool Refused();
  // The latter: S_OK, no items, 7-Zip's "headers error" flag and the reason
  // as the archive's error text (anything else is a fault).
  bool ShowsRefusal();
  TValue Property(UInt32 index, PROPID id);
  TValue ArchiveProperty(PROPID id);
  // A VT_BSTR property's text, empty for any other type.
  std::wstring Text(UInt32 index, PROPID id) { return Property(index, id).Text; }
  std::wstring Path(UInt32 index) { return Text(index, kpidPath); }
  // A VT_UI8 property (any other type is a fault).
  UInt64 Number(UInt32 index, PROPID id);
  // The item and archive property tables, row by row.
  std::vector<TPropertyInfo> ItemTable();
  std::vector<TPropertyInfo> ArchiveTable();

  // Extract of every item, or of the indices given; test: test mode.
  TExtractOutcome Extract(bool test = false, const TConfigureExtract& configure = nullptr,
                          const std::vector<UInt32>& indices = {});

  TqorComPtr<IInArchive> Archive;
  TqorComPtr<TFakeInStream> Stream;
  HRESULT CreateResult = E_FAIL;
  HRESULT OpenResult = E_FAIL;
};

// A handler of the class opened on the bytes.
THarness OpenArchive(const GUID& classID, const Bytes& data,
                     const TConfigureInput& configure = nullptr);
// The bytes opened (anything but S_OK is a fault) and extracted.
TExtractOutcome ExtractArchive(const GUID& classID, const Bytes& data, bool test = false,
                               const TConfigureExtract& configure = nullptr,
                               const std::vector<UInt32>& indices = {});

}  // namespace fakehost
