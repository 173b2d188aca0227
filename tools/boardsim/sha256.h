// SHA-256 (FIPS 180-4), for the summary's names of the images a boot ran. Our own, a page of
// code: the cryptographic library it came from before cost every start of boardsim its
// relocations and its provider set-up, some 2 ms of a quiet boot, for two small files.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace boardsim {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);
// In lower-case hex, as sha256sum prints it.
std::string sha256Hex(std::span<const std::uint8_t> bytes);

} // namespace boardsim
