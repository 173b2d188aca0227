// One whole simulated boot of the board: the PEI phase, the DXE phase with the driver's
// ordinary instance and its instance in SMRAM, the platform's protocols, ready-to-lock, and S3
// suspend and resume. boardsim, the end-to-end tests and the randomised boots all drive this.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board/board.h"
#include "sim/services/cpu_register_access.h"
#include "sim/scenario/dxe_phase.h"
#include "sim/services/lock_box.h"
#include "sim/services/pcd.h"
#include "sim/scenario/attack.h"
#include "sim/scenario/pei_phase.h"
#include "sim/pe/link_map.h"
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
  bool smmAccess2Installed = true;   // the chipset's SMM Access2 protocol (the SMRAM map)
  bool lockBoxOpenAfterLock = false; // the lock box keeps taking changes after SMM ready-to-lock
  bool smramInstance = true;               // the platform also runs the driver inside SMRAM
  bool dxeSmmReadyToLockBeforeStart = false; // the protocol is there before the driver starts
  bool smmReadyToLockFirst = false; // SMM ready-to-lock comes before DXE SMM ready-to-lock
  bool strictSmm = false;           // an SMM call-out after the lock is a violation
  unsigned slot9Calls = 1;
  std::vector<Attack> attacks; // what the OS, a device or another processor does meanwhile
};

class Attacker;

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

// The records a consumer of BOARD_HOOK_PROTOCOL passes the slots that write into them, at the
// sizes the protocol defines for them: every caller of the slots in the model uses these, so a
// write past a record's end lands outside what the platform handed out, and is caught.
namespace consumer {
inline constexpr std::size_t kPairSize = 10;          // slot 3 clears it
inline constexpr std::size_t kPrimaryRecordSize = 10; // slot 4 writes bytes 4-9
inline constexpr std::size_t kMacListSize = 19;       // slot 4: BOARD_MAC_LIST
inline constexpr std::size_t kPolicyRecordSize = 2426; // slot 8 fills it
} // namespace consumer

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

// What S3 resume did to one address: every address that resume writes, and every CPU register
// that the boot programmed before suspend. Resume must write only what the boot programmed, and
// leave each such address holding the value it held before suspend; what the table in ACPI NVS
// says (which the OS may have written) excuses nothing.
struct S3AddressVerdict {
  std::uint64_t address = 0;
  std::optional<CpuRegisterBoard::Register> reg; // when it is a CPU register of the board
  bool programmed = false;                       // module code wrote it before suspend
  std::optional<std::uint64_t> readable;         // empty: the platform cannot read it back
  std::uint32_t beforeSuspend = 0, afterSuspend = 0, afterResume = 0;
  std::optional<std::uint64_t> entry; // the table offset of the last entry that resume played there
  std::string why;                    // why it failed; empty when it did not
  bool failed() const { return !why.empty(); }
};

// What the phases of a whole boot gave, as Boot::runWhole collects them.
struct WholeBoot {
  PeiResults pei;
  std::vector<std::uint64_t> entries; // the DXE entries' statuses
  SlotResults slots;                  // empty when the ordinary instance's entry failed
  std::vector<std::uint8_t> table;    // the boot-script table as resume found it (or as it lies now)
  S3Resume::Result resume;
  // The last phase that ran when the boot stopped early; empty: it ran to its end.
  std::string stoppedAfter;
};

// The phases of a whole boot, in their order: a boot may stop after any of them.
inline constexpr const char* kBootStops[] = {"pei",     "dxe",           "ready-to-lock",
                                             "runtime", "ready-to-boot", "exit-boot-services",
                                             "suspend", "resume"};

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

  // The whole boot, phase by phase in the order of kBootStops, up to and including `until`: PEI,
  // the DXE entries and (when the ordinary instance's entry succeeded) the consumer's slot calls,
  // ready-to-lock, the runtime slot-9 call on the SMRAM instance, ready-to-boot,
  // ExitBootServices, S3 suspend and resume. What each phase gives lands in `into` as it comes,
  // so that a phase that throws (an emulator stop) leaves what ran before it.
  void runWhole(WholeBoot& into, std::string_view until = "resume");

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
  // After resume: each address resume wrote and each register programmed before suspend.
  const std::vector<S3AddressVerdict>& s3Verdict() const { return verdict_; }
  // The host runner compares SMRAM with how SMM code left it each time SMM code starts (code
  // outside SMM that changed it is a violation): on for boots with attacks, which the emulator's
  // sentinel needs no help with; call before startDxe().
  void watchSmramOnHost(bool on) { watchSmramOnHost_ = on; }
  // The attacker of the plan (nothing when the plan has no attacks).
  const Attacker* attacker() const { return attacker_.get(); }

  // The module files the boot was made from.
  const ModuleFiles& files() const { return files_; }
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
  // A code address in a module image adds its function from the image's link map:
  // "dxe+0x1B44 (OnReadyToBoot)".
  std::optional<std::string> regionOf(std::uint64_t address);
  // The function of a module image that holds a code address, from the link map beside the image
  // ("HookProgramCpuRegister+0x1C"); nothing for other addresses, or where no map lies beside it.
  std::optional<std::string> functionAt(std::uint64_t address);
  // Ask the attacker of the plan: the k-th time the boot reaches `when` (kAttackTriggers).
  void boundary(const std::string& when, unsigned count = 1);
  // The table as it lies in ACPI NVS now (empty when none was recorded).
  std::vector<std::uint8_t> scriptTable();

private:
  friend class Attacker;
  // Each image's functions from its link map, read once: by phase ("pei", "dxe": both DXE
  // instances run the same image).
  std::map<std::string, std::vector<pe::MapSymbol>> symbols_;
  void phase(const std::string& name);
  // What the platform checks as SMM code starts and stops: SMRAM that changed while no SMM code
  // ran (the host runner, which cannot watch its code's accesses) and SMRAM bytes that reached
  // memory outside SMRAM.
  void watchSmm();
  void smramChangedOutsideSmm(const std::string& when);
  void takeSmramSnapshot();
  void scanForLeaks();
  // The machine whose memory the platform's checks read.
  void useMemory(Machine& machine);
  // SMRAM that no module owns holds the platform's secret (smram_guard.h).
  void fillSmramWithSecret();
  // A frame around a call of module code when the log is detailed; finished with its result.
  Platform::FrameToken beginFrame(const std::string& instance, std::string name,
                                  std::uint64_t function, std::vector<std::uint64_t> args,
                                  ArgKind result, bool boolean);
  void endFrame(const Platform::FrameToken& frame, std::uint64_t result);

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
  std::vector<S3AddressVerdict> verdict_;  // filled in by suspend() and resume()
  std::unique_ptr<Attacker> attacker_;
  unsigned smis_ = 0; // calls the boot made into the SMRAM instance in SMM
  std::vector<std::uint8_t> smramSnapshot_; // host runner: SMRAM as SMM code left it
  bool watchSmramOnHost_ = false;
  std::vector<std::uint8_t> smramNow_;      // the buffer it is compared from
  std::uint64_t snapshotPoolUsed_ = 0;      // the SMM core's pool then
  std::vector<std::uint8_t> suspendedTable_; // the table in ACPI NVS when the board suspended
  bool detailed_ = false;
  std::unique_ptr<ScriptWatch> scriptWatch_; // with a detailed log, from the DXE phase on
};

} // namespace sim
