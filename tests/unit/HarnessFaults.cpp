// Every fault the harness meets (tests/fakehost/Harness.h: a call a host
// expects to succeed that did not) fails the test that met it.
#include <gtest/gtest.h>

#include "tests/fakehost/Harness.h"

namespace {

[[maybe_unused]] const bool kFaultsFailTests = [] {
  fakehost::SetFaultReporter([](const std::string& what) { ADD_FAILURE() << what; });
  return true;
}();

}  // namespace
