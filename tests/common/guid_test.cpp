#include "common/Guid.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sim/platform/guid.h"

namespace {

// The module side builds GUIDs at compile time, the simulator parses them at run time; both
// must give the bytes that the UEFI layout stores.
TEST(Guid, RegistryFormBecomesTheStoredBytes) {
  constexpr EFI_GUID guid = MakeGuid("AEA6B965-DCF5-4311-B4B8-0F12464494D2");
  const std::uint8_t expected[16] = {0x65, 0xB9, 0xA6, 0xAE, 0xF5, 0xDC, 0x11, 0x43,
                                     0xB4, 0xB8, 0x0F, 0x12, 0x46, 0x44, 0x94, 0xD2};
  EXPECT_EQ(std::memcmp(&guid, expected, 16), 0);
  const auto parsed = sim::Guid::parse("aea6b965-dcf5-4311-b4b8-0f12464494d2");
  EXPECT_EQ(std::memcmp(parsed.bytes.data(), expected, 16), 0);
  EXPECT_EQ(parsed.str(), "AEA6B965-DCF5-4311-B4B8-0F12464494D2");
}

TEST(Guid, MalformedTextIsRefused) {
  for (const char* text : {"AEA6B965-DCF5-4311-B4B8-0F12464494D", "AEA6B965XDCF5-4311-B4B8-0F12464494D2",
                           "GEA6B965-DCF5-4311-B4B8-0F12464494D2"})
    EXPECT_THROW(sim::Guid::parse(text), std::invalid_argument) << text;
}

} // namespace
