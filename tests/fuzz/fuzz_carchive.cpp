// Fuzz target: any bytes as a CArchive package, through the plug-in boundary
// as the host uses it (see tests/fakehost/HostSession.h), once with whole
// reads and once with a stream that delivers at most 7 bytes per Read.
#include "tests/fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return TarnFuzzFormat("fuzz_carchive", fakehost::kCArchiveClassID, data, size);
}
