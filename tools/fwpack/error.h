// The error types of fwpack: a message that names the file and what is wrong with it.
#pragma once

#include <stdexcept>

namespace fwpack {

// fwpack refuses its input: a file it cannot read or use, an option it cannot take.
struct FwpackError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// fwpack took its input but could not write what it made.
struct OutputError : FwpackError {
  using FwpackError::FwpackError;
};

} // namespace fwpack
