// The simulated board's facts: every value the devices answer with, in one place. The defaults
// are the board that boardsim boots without a description; tests and board files override them.
#pragma once

#include <cstdint>

namespace sim {

struct GpioBoard {
  std::uint32_t enable0 = 0x0000'0001; // register behind I/O port 0x530 at power-on
  std::uint32_t enable1 = 0x0000'0000; // port 0x534
  std::uint32_t level = 0x0000'8000;   // port 0x538: bit 15 is the board signal
};

struct Board {
  GpioBoard gpio;
};

} // namespace sim
