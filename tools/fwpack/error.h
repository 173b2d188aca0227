// The one error type of fwpack: a message that names the file and what is wrong with it.
#pragma once

#include <stdexcept>

namespace fwpack {

struct FwpackError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

} // namespace fwpack
