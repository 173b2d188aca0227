// Every platform violation fails the test in which it happens, unless the test says it expects
// them: one test-event listener does it for every test, instead of a check in each fixture.
#pragma once

namespace testing_support {

// While one lives, violations are the point of the test and do not fail it; the test checks
// them itself.
class ExpectViolations {
public:
  ExpectViolations();
  ~ExpectViolations();
  ExpectViolations(const ExpectViolations&) = delete;
  ExpectViolations& operator=(const ExpectViolations&) = delete;
};

} // namespace testing_support
