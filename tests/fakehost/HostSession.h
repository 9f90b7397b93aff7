// One pass of the host over an input, through the plug-in boundary exactly as
// 7-Zip uses it: CreateObject, Open on an in-memory stream, the item count,
// every item and archive property and the property-info tables, an item
// stream for every item read to its end, Extract in test mode and into
// output streams, Close, a second Open, Release. Every answer is checked
// against the rules a host relies on; what breaks one is reported as a
// fault, never asserted, so that the fuzz targets and the sweeps share it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/fakehost/FakeHost.h"
#include "tests/fakehost/Harness.h"

namespace fakehost {

struct TSessionOptions {
  bool ReadItemStreams = true;  // GetStream for every item, read to its end
  bool TestAll = true;          // Extract of every item in test mode
  bool ExtractAll = true;       // Extract of every item into output streams
  bool ExtractList = true;      // Extract of an index list, and of a bad index
  bool Reopen = true;           // Close, then Open again on the same handler
  // The extract callbacks offer ICryptoGetTextPassword with this password
  // (encrypted PYZ archives); without one they have no such interface.
  bool OfferPassword = false;
  std::wstring Password;
  // Sets the "pyz" property (7-Zip's -mpyz) before Open: a package lists
  // the modules of its PYZ entries, each opened as a nested archive.
  bool ListModules = false;
  // Prepares the input stream (MaxChunk, FalseWithData, ...). A configuration
  // that makes the stream fail lets Open and Extract answer its code too.
  std::function<void(TFakeInStream&)> ConfigureStream;
};

struct TSessionReport {
  HRESULT OpenResult = E_FAIL;
  UInt32 Items = 0;
  HRESULT TestResult = S_OK;
  std::vector<Int32> TestResults;
  HRESULT ExtractResult = S_OK;
  std::vector<Int32> ExtractResults;
  UInt64 BytesWritten = 0;  // what the output streams took in the extract pass
  // The host stream's calls over the whole session: the bound on the work
  // done per input that the sweeps assert (counts, not time).
  int Reads = 0;
  int Seeks = 0;
  UInt64 BytesRead = 0;
  UInt64 InputSize = 0;
  int Passes = 0;  // passes over the items (stream reads, extractions)
  std::vector<std::string> Faults;

  bool Ok() const { return Faults.empty(); }
  // The host-call budget of this input: reads that bring no bytes, and
  // bytes, both bounded by the input's size and item count, never by what
  // the input claims. A loop that keeps asking without progress breaks it.
  bool WithinBudget() const;
  std::string Describe() const;
};

TSessionReport RunHostSession(const GUID& classID, const uint8_t* data, size_t size,
                              const TSessionOptions& options = TSessionOptions());
inline TSessionReport RunHostSession(const GUID& classID, const Bytes& data,
                                     const TSessionOptions& options = TSessionOptions()) {
  return RunHostSession(classID, data.data(), data.size(), options);
}

}  // namespace fakehost
