// Dependency expressions are read from FFS files fwpack did not write. Any byte code must decode
// or be refused with a FwpackError; and since the encoder and the decoder are meant to refuse the
// same things, byte code that decodes and uses only what fwpack writes must encode back to
// exactly the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "tools/fwpack/depex.h"
#include "tools/fwpack/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fwpack::depex;
  const std::span bytes(data, size);
  Expression expression;
  try {
    expression = decode(bytes, "fuzz.depex");
  } catch (const fwpack::FwpackError&) {
    return 0;
  }
  (void)toString(expression);

  const bool writable =
      std::none_of(expression.begin(), expression.end(), [](const Instruction& i) {
        return i.op == Op::before || i.op == Op::after || i.op == Op::sor;
      });
  if (writable && !std::ranges::equal(encode(expression), bytes)) {
    std::fprintf(stderr, "depex: decoded byte code does not encode back to the same bytes\n");
    std::abort();
  }
  return 0;
}
