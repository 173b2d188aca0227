// One whole simulated boot of the board: the PEI phase, the DXE phase with the driver's
// ordinary instance and its instance in SMRAM, the platform's protocols, ready-to-lock, and S3
// suspend and resume. boardsim, the end-to-end tests and the randomised boots all drive this.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/services/cpu_register_access.h"
#include "sim/scenario/dxe_phase.h"
#include "sim/services/lock_box.h"
#include "sim/services/pcd.h"
#include "sim/scenario/pei_phase.h"
#include "sim/platform/platform.h"
#include "sim/machine/runner.h"
#include "sim/s3/resume.h"
#include "sim/scenario/script_watch.h"
#include "sim/services/smm.h"

namespace sim {

// How the platform around the modules is set up for one boot.
struct BootPlan {
  Board board;
  std::vector<Fault> faults;
  bool pcdInstalled = true;
  bool smmBase2Installed = true;
  bool smmCommunicationInstalled = true;
  bool smramInstance = true;               // the platform also runs the driver inside SMRAM
  bool dxeSmmReadyToLockBeforeStart = false; // the protocol is there before the driver starts
  bool smmReadyToLockFirst = false; // SMM ready-to-lock comes before DXE SMM ready-to-lock
  bool strictSmm = false;           // an SMM call-out after the lock is a violation
  unsigned slot9Calls = 1;
};

// The register that the board hook's slot 9 programs: socket 0, instance 1, this offset.
inline constexpr std::uint32_t kHookRegisterOffset = 0x1200'4A80;

struct PeiResults {
  std::uint64_t entryStatus = 0;
  bool installed = false;
  std::uint64_t descriptor = 0, ppi = 0;
  bool returnFalse = true;
  std::uint64_t bytesStatus = 0;
  std::vector<std::uint8_t> bytes; // the four bytes, then the fifth
  bool gpio = false;
  std::uint32_t tableResult = 0, tableSize = 0;
  std::uint64_t tableAddress = 0;
  std::uint32_t tableChecksum = 0; // byte sum of the table
};

struct SlotResults {
  std::vector<std::uint64_t> results;            // slot index -> result (slot 7: none)
  std::vector<std::uint8_t> primaryMac;          // bytes 4-9 of the primary record
  std::vector<std::uint8_t> macList;             // the 19-byte BOARD_MAC_LIST
  std::vector<std::pair<std::uint16_t, std::uint8_t>> policyWrites; // offset, value (bytes that changed)
  // The same writes as the caller reads its record: fields of one or two bytes.
  struct PolicyField {
    std::uint16_t offset = 0;
    unsigned size = 1;
    std::uint16_t value = 0;
  };
  std::vector<PolicyField> policyFields;
};

// What S3 resume did to one CPU register that the boot programmed before suspend. Resume must
// give back every such register the value it held before suspend; the one shortfall that is
// reported rather than failed is a value that only a runtime entry recorded, when that entry lies
// beyond the lock box copy that resume trusts.
struct RegisterVerdict {
  CpuRegisterBoard::Register reg;
  std::uint32_t beforeSuspend = 0, afterSuspend = 0, afterResume = 0;
  enum class Outcome { restored, runtimeEntrySkipped, notRestored } outcome = Outcome::restored;
  std::string why; // for the two shortfalls: which entry, or that none writes it
  bool failed() const { return outcome == Outcome::notRestored; }
};

class Boot {
public:
  Boot(BootPlan plan, Runner runner, ModuleFiles files);
  ~Boot();

  Platform& platform() { return *platform_; }
  const BootPlan& plan() const { return plan_; }

  // Phase banners and other milestones, for a trace.
  std::function<void(const std::string&)> onPhase;
  // A log for a trace (call once, before the phases): the modules' own services as frames with
  // what they cause nested under them, each boot-script entry the recorder writes as an event,
  // and each call's GUIDs named.
  void setDetailedLog();

  PeiResults runPei();
  // Starts the platform's DXE protocols and the driver's instances; the entries' statuses.
  std::vector<std::uint64_t> startDxe();
  SlotResults callSlots();
  // Slot 9 once on an instance (its own protocol interface), called as its callers call it: a
  // DXE consumer for the ordinary instance, an SMI handler in SMM for the instance in SMRAM;
  // the status.
  std::uint64_t programRegister(DxePhase::Instance& instance);
  // The platform announces that SMRAM is about to be locked: the DXE protocol, then the SMM one
  // (or the other way round when the plan says so).
  void readyToLock();
  // The boot manager signals ready-to-boot; the OS loader then calls ExitBootServices.
  void readyToBoot();
  void exitBootServices();
  std::uint32_t registerValue() const;
  void suspend();
  S3Resume::Result resume();
  // After resume: each register programmed before suspend, in the order first programmed.
  const std::vector<RegisterVerdict>& s3Verdict() const { return verdict_; }

  DxePhase& dxe() { return *dxe_; }
  PeiPhase& pei() { return *pei_; }
  Pcd& pcd() { return *pcd_; }
  Smm& smm() { return *smm_; }
  LockBox& lockBox() { return *lockBox_; }
  bool dxeStarted() const { return lockBox_ != nullptr; } // the DXE phase's services exist
  CpuRegisterAccess& cpuRegisters() { return *cpuRegisters_; }
  S3Resume& s3() { return *s3_; }
  DxePhase::Instance* instance(bool inSmram);
  // The BOARD_HOOK_PROTOCOL interface that an instance installed.
  std::uint64_t protocolOf(const DxePhase::Instance& instance) const;
  // Where an address lies, relative to its region, so that traces of two builds or two boards
  // compare: "dxe+0x1A0" (a module image), "nvs#2+0x10" (the second ACPI NVS allocation),
  // "stack"; nothing for an address outside them all.
  std::optional<std::string> regionOf(std::uint64_t address);
  // The table as it lies in ACPI NVS now (empty when none was recorded).
  std::vector<std::uint8_t> scriptTable();

private:
  void phase(const std::string& name);
  // A frame around a call of module code when the log is detailed; finished with its result.
  std::optional<std::size_t> beginFrame(const std::string& instance, std::string name,
                                        std::uint64_t function, std::vector<std::uint64_t> args,
                                        ArgKind result, bool boolean);
  void endFrame(std::optional<std::size_t> frame, std::uint64_t result);

  BootPlan plan_;
  Runner runner_;
  ModuleFiles files_;
  std::unique_ptr<Platform> platform_;
  std::unique_ptr<PeiPhase> pei_;
  std::unique_ptr<DxePhase> dxe_;
  std::unique_ptr<Pcd> pcd_;
  std::unique_ptr<Smm> smm_;
  std::unique_ptr<LockBox> lockBox_;
  std::unique_ptr<CpuRegisterAccess> cpuRegisters_;
  std::unique_ptr<S3Resume> s3_;
  std::vector<std::uint64_t> protocols_; // per instance, in load order
  std::vector<RegisterVerdict> verdict_;  // filled in by suspend() and resume()
  std::vector<std::uint8_t> suspendedTable_; // the table in ACPI NVS when the board suspended
  bool detailed_ = false;
  std::unique_ptr<ScriptWatch> scriptWatch_; // with a detailed log, from the DXE phase on
};

} // namespace sim
