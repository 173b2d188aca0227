// SMM as the DXE driver meets it: EFI_SMM_BASE2_PROTOCOL, which tells an image whether it runs
// inside SMRAM and where the SMM System Table is; that table (EFI_SMM_SYSTEM_TABLE2) in SMRAM,
// serving pool allocation and protocol notification; the SMRAM pool that the SMM core hands
// out (the lock box keeps its copies there too); the chipset's EFI_SMM_ACCESS2_PROTOCOL, which
// tells where SMRAM lies; and the SMM ready-to-lock signal.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/platform/allocator.h"
#include "sim/platform/guids.h"
#include "sim/services/boot_services.h"

namespace sim {

class Smm {
public:
  // With `base2Installed` false no image can find SMM, with `access2Installed` false none can
  // learn where SMRAM lies (SMRAM and its pool exist all the same).
  explicit Smm(BootServices& bootServices, bool base2Installed = true, bool access2Installed = true);

  std::uint64_t base2() const { return base2_; }
  std::uint64_t access2() const { return access2_; }
  // The SMRAM map that SMM Access2 reports: where SMRAM lies, region by region.
  struct SmramRegion {
    std::uint64_t base, size;
  };
  static const std::vector<SmramRegion>& smramMap();
  std::uint64_t smst() const { return smst_; }
  PoolAllocator& pool() { return pool_; }
  const std::vector<Service>& base2Services() const { return base2Members_; }
  const std::vector<Service>& smstServices() const { return smstMembers_; }
  const std::vector<Service>& access2Services() const { return access2Members_; }

  struct Notification {
    Guid protocol;
    std::uint64_t function;
    std::string instance; // the module instance that registered it; its code runs as that one
    std::uint64_t registration;
    std::optional<std::size_t> image; // the image that held the function then
  };
  const std::vector<Notification>& notifications() const { return notifications_; }

  // Installs the SMM ready-to-lock protocol in the SMM protocol database and runs the SMM
  // notifications registered for it, in SMM; returns what each of them returned. From then on
  // SMM is locked: SMM call-outs are reported.
  std::vector<std::uint64_t> installSmmReadyToLock();
  unsigned smmReadyToLockInstalls() const { return readyToLockInstalls_; }

  // The SMM protocol database: what code in SMM installs for SMM callers (SMI handlers).
  const std::vector<BootServices::Installed>& database() const { return database_; }
  std::optional<BootServices::Installed> locate(const Guid& guid) const;

private:
  Status installProtocolInterface(Machine& machine, Native handle, GuidPointer protocol,
                                  std::uint32_t interfaceType, Native interface);
  Status uninstallProtocolInterface(Machine& machine, Native handle, GuidPointer protocol, Native interface);
  std::uint64_t newHandle();
  // Runs the SMM notifications registered for `guid`, in SMM.
  std::vector<std::uint64_t> notifyInstalled(const Guid& guid, std::uint64_t handle,
                                             std::uint64_t interface);

  Status inSmm(Machine& machine, Native self, Native inSmram);
  Status getSmstLocation(Machine& machine, Native self, Native smst);
  Status allocatePool(Machine& machine, std::uint32_t poolType, Native size, Native buffer);
  Status freePool(Machine& machine, Native buffer);
  Status getCapabilities(Machine& machine, Native self, Native mapSize, Native map);
  Status registerProtocolNotify(Machine& machine, GuidPointer protocol, Native function, Native registration);

  BootServices& bootServices_;
  PoolAllocator pool_;
  std::vector<Service> base2Members_;
  std::vector<Service> smstMembers_;
  std::vector<Service> access2Members_;
  std::vector<Notification> notifications_;
  std::uint64_t base2_ = 0, smst_ = 0, access2_ = 0;
  std::map<std::uint64_t, std::uint64_t> livePool_; // SmmAllocatePool blocks not freed: base, size
  std::map<Guid, std::uint64_t> guidCopies_; // GUIDs in SMRAM, for the notify functions
  std::vector<BootServices::Installed> database_;
  unsigned readyToLockInstalls_ = 0;
  std::uint64_t nextKey_ = 1;
};

} // namespace sim
