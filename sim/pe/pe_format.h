// Where the fields of a PE/COFF file lie: the one description of the format that the parser,
// the rebaser, the TE converter and the tests' image builder share.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim::pe::layout {

inline constexpr std::size_t kDosHeaderSize = 64;
inline constexpr std::size_t kLfanewOffset = 0x3c; // e_lfanew: where the PE signature lies
inline constexpr std::uint32_t kPeSignature = 0x0000'4550; // "PE\0\0"
inline constexpr std::size_t kCoffHeaderSize = 20;
inline constexpr std::size_t kSectionHeaderSize = 40;
inline constexpr std::uint16_t kMagicPe32 = 0x10b;
inline constexpr std::uint16_t kMagicPe32Plus = 0x20b;

// The COFF file header, from its start.
namespace coff {
inline constexpr std::size_t kMachine = 0, kNumberOfSections = 2, kSizeOfOptionalHeader = 16,
                             kCharacteristics = 18;
}

// The optional header, from its start.
namespace optional {
inline constexpr std::size_t kMagic = 0, kEntryPoint = 16, kBaseOfCode = 20;
inline constexpr std::size_t kImageBasePe32 = 28, kImageBasePe32Plus = 24;
inline constexpr std::size_t kSectionAlignment = 32, kFileAlignment = 36, kSizeOfImage = 56,
                             kSizeOfHeaders = 60, kSubsystem = 68, kDllCharacteristics = 70;
// Its fixed part, after which the data directories follow (NumberOfRvaAndSizes just before).
inline constexpr std::size_t kFixedPe32 = 96, kFixedPe32Plus = 112;
} // namespace optional

// A section header, from its start.
namespace section {
inline constexpr std::size_t kName = 0, kVirtualSize = 8, kVirtualAddress = 12, kRawSize = 16,
                             kRawOffset = 20, kCharacteristics = 36;
}

inline constexpr unsigned kRelocationDirectory = 5, kDebugDirectory = 6;
inline constexpr std::uint8_t kRelAbsolute = 0, kRelHighLow = 3, kRelDir64 = 10;

} // namespace sim::pe::layout
