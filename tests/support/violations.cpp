/*
 * During static initialisation this registers an observer of platform violations and a gtest
 * listener, which share one flag with ExpectViolations to decide whether a violation becomes a
 * test failure.
 */
#include "support/violations.h"

#include <gtest/gtest.h>

#include "sim/platform/platform.h"

namespace testing_support {

namespace {

bool gExpecting = false;

// Each test starts with violations unexpected.
class ViolationListener : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { gExpecting = false; }
};

const bool kInstalled = [] {
  sim::Platform::observeViolations([](const std::string& message) {
    // Between tests current_test_info() is null, so a violation there adds no failure.
    if (!gExpecting && ::testing::UnitTest::GetInstance()->current_test_info() != nullptr)
      ADD_FAILURE() << "platform violation: " << message;
  });
  ::testing::UnitTest::GetInstance()->listeners().Append(new ViolationListener);
  return true;
}();

} // namespace

ExpectViolations::ExpectViolations() { gExpecting = true; }
// Clears the flag outright: when instances nest, the inner one's end already makes violations fail
// the test again.
ExpectViolations::~ExpectViolations() { gExpecting = false; }

} // namespace testing_support
