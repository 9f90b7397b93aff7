// What the fuzz targets share: a broken rule of the host boundary ends the
// run with a report, so that libFuzzer keeps the input as a crash and the
// replay programs fail.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "tests/fakehost/HostSession.h"

inline void TarnFuzzRequire(bool ok, const char* target, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "\n%s: %s\n", target, what.c_str());
  std::fflush(stderr);
  std::abort();
}

// A whole session must keep every rule and stay within its host-call budget.
// TARN_FUZZ_VERBOSE=1 prints every session's outcome.
inline void TarnFuzzCheck(const char* target, const fakehost::TSessionReport& report) {
  static const bool verbose = std::getenv("TARN_FUZZ_VERBOSE") != nullptr;
  if (verbose) std::fprintf(stderr, "\n  %s: %s", target, report.Describe().c_str());
  TarnFuzzRequire(report.Ok(), target, report.Describe());
  TarnFuzzRequire(report.WithinBudget(), target, "over the host-call budget: " + report.Describe());
}

// Short reads change nothing: the same verdicts as with whole reads (of a
// session with the same host password and modules listing, base's).
inline void TarnFuzzCheckShortReads(const char* target, const GUID& classID, const uint8_t* data,
                                    size_t size, const fakehost::TSessionReport& whole,
                                    const fakehost::TSessionOptions& base = {}) {
  fakehost::TSessionOptions options;
  options.OfferPassword = base.OfferPassword;
  options.Password = base.Password;
  options.ListModules = base.ListModules;
  options.ExtractAll = false;
  options.ExtractList = false;
  options.Reopen = false;
  options.ConfigureStream = [](fakehost::TFakeInStream& s) { s.MaxChunk = 7; };
  fakehost::TSessionReport chunked = fakehost::RunHostSession(classID, data, size, options);
  TarnFuzzCheck(target, chunked);
  TarnFuzzRequire(chunked.OpenResult == whole.OpenResult && chunked.Items == whole.Items &&
                      chunked.TestResult == whole.TestResult &&
                      chunked.TestResults == whole.TestResults,
                  target,
                  "short reads change the outcome:\n  whole:   " + whole.Describe() +
                      "\n  chunked: " + chunked.Describe());
}

// A format's whole target: a session with whole reads, then one with short
// reads that must come to the same verdicts.
inline int TarnFuzzFormat(const char* target, const GUID& classID, const uint8_t* data,
                          size_t size) {
  const fakehost::TSessionReport report = fakehost::RunHostSession(classID, data, size);
  TarnFuzzCheck(target, report);
  TarnFuzzCheckShortReads(target, classID, data, size, report);
  return 0;
}
