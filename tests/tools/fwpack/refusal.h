// What fwpack says when it refuses an input: the message of the FwpackError an action throws.
#pragma once

#include <functional>
#include <string>

#include "tools/fwpack/error.h"

namespace fwpack_test {

// The FwpackError's message, or "<accepted>" when the action throws none (which no expected
// message contains, so the test fails naming it).
inline std::string refusal(const std::function<void()>& action) {
  try {
    action();
  } catch (const fwpack::FwpackError& e) {
    return e.what();
  }
  return "<accepted>";
}

} // namespace fwpack_test
