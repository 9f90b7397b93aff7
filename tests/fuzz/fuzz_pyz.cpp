// Fuzz target: any bytes as a PYZ archive, through the plug-in boundary as
// the host uses it (see tests/fakehost/HostSession.h), once with whole reads
// and once with a stream that delivers at most 7 bytes per Read.
#include "tests/fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fakehost::TSessionReport report =
      fakehost::RunHostSession(fakehost::kZlibArchiveClassID, data, size);
  TarnFuzzCheck("fuzz_pyz", report);
  TarnFuzzCheckShortReads("fuzz_pyz", fakehost::kZlibArchiveClassID, data, size, report);
  return 0;
}
