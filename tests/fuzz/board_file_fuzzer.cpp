// Board descriptions come from whoever runs boardsim: any text must end in a board plan or in an
// InputError that names the fault, never in a crash or another exception.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/boardsim/board_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  sim::BootPlan plan;
  try {
    boardsim::applyBoardDescription(text, "fuzz.json", plan);
  } catch (const boardsim::InputError&) {
    // A refusal with a message is the right answer to a bad description.
  }
  return 0;
}
