// Fuzz target: any bytes as a Nuitka onefile payload or an executable that
// carries one, through the plug-in boundary as the host uses it (see
// tests/fakehost/HostSession.h), once with whole reads and once with a
// stream that delivers at most 7 bytes per Read.
#include "tests/fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fakehost::TSessionOptions options;
  fakehost::TSessionReport report =
      fakehost::RunHostSession(fakehost::kNuitkaClassID, data, size, options);
  TarnFuzzCheck("fuzz_nuitka", report);
  TarnFuzzCheckShortReads("fuzz_nuitka", fakehost::kNuitkaClassID, data, size, report, options);
  return 0;
}
