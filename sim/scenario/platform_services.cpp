#include "sim/scenario/platform_services.h"

#include "sim/machine/machine.h"
#include "sim/platform/platform.h"
#include "sim/services/boot_services.h"
#include "sim/services/cpu_register_access.h"
#include "sim/services/lock_box.h"
#include "sim/services/pcd.h"
#include "sim/services/pei_foundation.h"
#include "sim/services/smm.h"

namespace sim {

namespace {

struct Collected {
  std::vector<PlatformService> services;
  std::vector<PlatformTable> tables;
};

Collected collect() {
  // The models build their tables as a boot does; nothing runs on these machines.
  Platform platform;
  const auto pei = makeMachine(Runner::emulator, platform, "pei", abi::Arch::ia32);
  const auto dxe = makeMachine(Runner::emulator, platform, "dxe", abi::Arch::x64);
  PeiFoundation foundation(*pei);
  BootServices bootServices(*dxe);
  Pcd pcd(bootServices);
  Smm smm(bootServices);
  LockBox lockBox(bootServices, smm.pool());
  CpuRegisterAccess cpuRegisters(bootServices);

  Collected out;
  auto add = [&](const char* table, const std::vector<Service>& services) {
    PlatformTable& members = out.tables.emplace_back(PlatformTable{table, {}});
    for (const auto& service : services) {
      members.members.push_back(service.name);
      if (!service.data)
        out.services.push_back({table, service.name, static_cast<bool>(service.handler),
                                service.returnsStatus, service.failures});
    }
  };
  add("PEI Services", foundation.services());
  add("Boot Services", bootServices.services());
  add("PCD_PROTOCOL", pcd.services());
  add("EFI_SMM_BASE2_PROTOCOL", smm.base2Services());
  add("SMM System Table", smm.smstServices());
  add("EFI_SMM_ACCESS2_PROTOCOL", smm.access2Services());
  add("EFI_SMM_COMMUNICATION_PROTOCOL", lockBox.services());
  add("CPU_REGISTER_ACCESS_PROTOCOL", cpuRegisters.services());
  return out;
}

const Collected& collected() {
  static const Collected all = collect();
  return all;
}

} // namespace

const std::vector<PlatformService>& platformServices() {
  return collected().services;
}

const std::vector<PlatformTable>& platformTables() {
  return collected().tables;
}

// If two tables share a name, the first served entry in table order decides. The reference stays
// valid because both possible results are statics.
const std::vector<std::uint64_t>& serviceFailures(const std::string& name) {
  static const std::vector<std::uint64_t> none;
  for (const auto& service : platformServices())
    if (service.name == name && service.served)
      return service.failures;
  return none;
}

} // namespace sim
