// Attacks that a board file names: the OS, a device or another processor acting on the board
// while it boots, with the rights the platform gives them (SMRAM is closed to them, flash is
// read-only). An attack is a trigger and one action. The lists of triggers, actions and places
// below are the one home of their names and meanings: the board-file reader, `boardsim attacks`
// and the README's table are all read from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/pci_address.h"

namespace sim {

struct AttackTerm {
  const char* name;
  const char* meaning;
};

// When an attack acts.
inline constexpr AttackTerm kAttackTriggers[] = {
    {"before", "before the k-th call (\"call\", counted from 1 over the boot; 0 or absent: every call) of "
               "\"service\", made by \"instance\" when given: a platform service as the trace names it "
               "(Communicate, LocateProtocol, ...) or a module's own service, entry point or notification "
               "(HookClearPair, BoardHookDxeEntryPoint, DxeSmmReadyToLockNotify, ...)"},
    {"after", "after that call returns"},
    {"after-smm-ready-to-lock", "once SMM ready-to-lock and its notifications are done"},
    {"before-smi", "before the k-th call the boot makes into the SMRAM instance in SMM (the runtime slot-9 "
                   "call), \"call\" as above"},
    {"after-exit-boot-services", "once the OS loader's ExitBootServices returned"},
    {"before-resume", "on S3 resume, before the platform restores the lock box copies and replays the script"},
};

// What it does.
inline constexpr AttackTerm kAttackActions[] = {
    {"write", "writes \"bytes\" (a list of numbers, or hex such as \"02 00 03\"), or the address of the place "
              "\"pointer\" names (8 bytes), at \"address\" or at \"place\" + \"offset\"; a write into SMRAM or "
              "flash is blocked, one at a device address goes to the device"},
    {"pcd", "sets PCD token \"token\" to \"value\" (a number, or a place by its address); blocked after "
            "ExitBootServices"},
    {"pci", "writes \"value\" (a number or a place) to configuration register \"register\" of \"function\" "
            "(\"02:00.0\"), \"width\" 1, 2, 4 or 8 (a BAR pair) bytes; moving a BAR moves its window; "
            "blocked where no function, or no register of it, answers"},
    {"slot", "calls slot \"slot\" of the BOARD_HOOK_PROTOCOL of \"instance\" (\"dxe\", or \"dxe-smm\", called in "
             "SMM as an SMI handler calls it) with \"args\" (numbers or places)"},
};

// The places an action may name, resolved when it acts.
inline constexpr AttackTerm kAttackPlaces[] = {
    {"script-table", "the boot-script table in ACPI NVS (the address in the record behind token 55)"},
    {"boot-time-record", "the record behind PCD token 55"},
    {"smram-record", "the record behind PCD token 56"},
    {"image", "the image of \"instance\" (\"pei\", \"dxe\", \"dxe-smm\"), or its \"section\" (\".text\", \".data\")"},
    {"buffer", "a fresh buffer of the OS, outside SMRAM: \"size\" bytes (default: what the slot defines for "
               "the argument, else 64), each \"fill\" (default 0)"},
    {"smram-secret", "SMRAM that no module owns, which holds the platform's secret pattern"},
};

// The sizes of the records that the slots' pointer arguments name, by slot and argument: the
// bytes a slot may touch through each.
struct SlotPointer {
  unsigned slot, argument;
  std::uint64_t size;
  const char* what;
};
inline constexpr SlotPointer kSlotPointers[] = {
    {3, 0, 10, "the pair record"},
    {4, 0, 10, "the primary record"},
    {4, 1, 19, "the MAC list"},
    {8, 0, 2426, "the policy record"},
};

struct AttackPlace {
  std::string kind = "absolute"; // "absolute" or a name of kAttackPlaces
  std::uint64_t address = 0;     // absolute
  std::string instance, section; // image
  std::uint64_t size = 0;        // buffer
  std::uint8_t fill = 0;         // buffer
  std::int64_t offset = 0;
};

// A number, or the address of a place.
struct AttackValue {
  std::uint64_t number = 0;
  std::optional<AttackPlace> place;
};

struct Attack {
  std::string name;
  std::string when = "before"; // a name of kAttackTriggers
  std::string service, instance;
  unsigned call = 0;
  std::string action = "write"; // a name of kAttackActions
  // write
  AttackPlace target;
  std::vector<std::uint8_t> bytes;
  std::optional<AttackPlace> pointer;
  // pcd, pci
  std::uint64_t token = 0;
  AttackValue value;
  PciAddress function;
  std::uint16_t reg = 0;
  unsigned width = 4;
  // slot
  std::string slotInstance = "dxe-smm";
  unsigned slot = 0;
  std::vector<AttackValue> args;
};

// The frame of a protocol slot: "BOARD_HOOK_PROTOCOL[3] HookClearPair".
std::string protocolSlotFrame(unsigned slot);
// The names of the modules' own frames, which triggers may name besides platform services.
std::vector<std::string> moduleFrameNames();
// "after the 2nd call of Communicate by dxe-smm", "before each SMI", ...
std::string describeTrigger(const Attack& attack);

} // namespace sim
