// Fuzz target: any bytes as a PYZ archive, through the plug-in boundary as
// the host uses it (see tests/fakehost/HostSession.h), once with whole reads
// and once with a stream that delivers at most 7 bytes per Read. The host
// offers the password "fuzz", so that archives encrypted with it (the seeds
// encrypted-*.pyz, made by make_seeds.py) are decrypted, and others are
// asked for it in vain.
#include "tests/fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fakehost::TSessionOptions options;
  options.OfferPassword = true;
  options.Password = L"fuzz";
  fakehost::TSessionReport report =
      fakehost::RunHostSession(fakehost::kZlibArchiveClassID, data, size, options);
  TarnFuzzCheck("fuzz_pyz", report);
  TarnFuzzCheckShortReads("fuzz_pyz", fakehost::kZlibArchiveClassID, data, size, report, options);
  return 0;
}
