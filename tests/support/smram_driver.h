// The DXE driver's two instances on a platform with SMM, on either runner: the ordinary instance
// and the one the SMM core loaded into SMRAM, each called as its callers call it (the instance in
// SMRAM by an SMI handler, in SMM, through the SMM protocol database), and caller records placed
// wherever a test wants them, SMRAM included.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "sim/board/memory_map.h"
#include "sim/platform/guid.h"
#include "sim/platform/status.h"
#include "support/dxe_platform.h"

namespace dxe_testing {

inline constexpr std::uint64_t kSmramBase = sim::map::kSmramBase;
inline constexpr std::uint64_t kSmramEnd = sim::map::kSmramBase + sim::map::kSmramSize;

class SmramDriver : public testing_support::DxePlatformTest {
protected:
  // A new platform with SMM (and the SMRAM map unless the options say otherwise). The top page
  // of ACPI NVS, which ends where SMRAM begins, is taken first: records just below SMRAM lie
  // there, clear of the driver's own pages.
  testing_support::DxePlatform& platform(testing_support::DxeOptions options = {}) {
    auto& p = make(std::move(options));
    topOfAcpiNvs_ = *p.bs().acpiNvs().allocate(1, 0xFFFF'FFFF, 10);
    EXPECT_EQ(topOfAcpiNvs_ + sim::map::kPage, kSmramBase);
    return p;
  }
  // Both instances started, the ordinary one first, as the platform loads them.
  void startBoth(testing_support::DxeOptions options = {}) {
    auto& p = platform(std::move(options));
    ordinary = &p.start();
    smram = &p.start(/*inSmram=*/true);
  }

  testing_support::DxePlatform& p() { return *platform_; }
  sim::GuestMemory& memory() { return p().memory(); }

  // A caller's record of `size` bytes at `address`, filled with `fill`: in the caller's memory
  // (as the platform handed it out), in the top page of ACPI NVS (granted here to the code that
  // serves the caller), or in SMRAM, where nobody may write it.
  std::uint64_t record(std::uint64_t address, std::size_t size, std::uint8_t fill) {
    const std::vector<std::uint8_t> bytes(size, fill);
    memory().write(address, bytes.data(), size);
    if (address >= topOfAcpiNvs_ && address + size <= kSmramBase)
      p().dxe.machine().sentinel().grant(address, size, sim::Sentinel::readWrite,
                                         "a caller's record next to SMRAM");
    return address;
  }

  // The BOARD_HOOK_PROTOCOL an instance published: the DXE database's, or the SMM database's.
  std::uint64_t protocolOf(const sim::DxePhase::Instance& instance) {
    const auto guid = sim::Guid::parse(sim::kBoardHookProtocolGuid);
    const auto installed = instance.inSmram ? p().smm.locate(guid) : p().bs().locate(guid);
    EXPECT_TRUE(installed.has_value()) << instance.name << " published no protocol";
    return installed ? installed->interface : 0;
  }
  // One slot of an instance, called as its callers call it.
  std::uint64_t callSlot(sim::DxePhase::Instance& instance, unsigned slot,
                         std::vector<std::uint64_t> args, std::vector<sim::ArgKind> kinds = {}) {
    const std::uint64_t function = memory().load<std::uint64_t>(protocolOf(instance) + 8 * slot);
    kinds.resize(args.size(), sim::ArgKind::uintn);
    return p().dxe.call(instance, function, args, kinds, sim::ArgKind::uintn, instance.inSmram);
  }

  sim::DxePhase::Instance* ordinary = nullptr;
  sim::DxePhase::Instance* smram = nullptr;

private:
  std::uint64_t topOfAcpiNvs_ = 0;
};

} // namespace dxe_testing
