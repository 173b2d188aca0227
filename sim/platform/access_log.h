// The ordered record of everything the modules did to the board: every port and MMIO access and
// every platform service call, in the order they happened. Tests compare it against the
// expected sequence, "nothing else happened" included; boardsim prints it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/platform/arg_kind.h"

namespace sim {

struct Access {
  // smmCallOut: code running in SMM reached code outside SMRAM after SMM ready-to-lock; `name`
  // says what it reached, `address` where, `returnAddress` the SMRAM code it came from.
  // frame: a module's own service or entry point, called by the scenario (a PPI member, a slot of
  // the protocol); `name` is the service, `address` the function, `args` what was passed and
  // `value` its result. Entries made while it runs nest under it.
  // scriptEntry: the boot-script recorder wrote an entry into its table; `name` is the entry's
  // kind, `args` are its table offset and opcode, `address`, `width` and `value` what a memory
  // write entry writes.
  // attack: an attack of the board file acted; `name` is the attack, `value` 1 when it was
  // applied (0: blocked), `argNames` its trigger and what it did (or why it was blocked).
  // resumeStep: a step of the platform's S3 resume path (a lock box copy restored in place, the
  // table found, an entry replayed, a range skipped or the script refused); `name` says it.
  enum class Kind { portRead, portWrite, mmioRead, mmioWrite, call, smmCallOut, frame, scriptEntry, attack, resumeStep };
  Kind kind{};
  std::uint64_t address = 0; // port number or physical address
  unsigned width = 0;        // bytes
  std::uint64_t value = 0;   // value read or written; a call's result
  std::string name;          // a call's service name
  std::vector<std::uint64_t> args;
  std::string machine;       // which module instance made the access ("pei", "dxe", ...)
  unsigned depth = 0;        // how many service calls were in progress when it happened
  bool returnsStatus = false; // a call whose result is an EFI_STATUS
  std::uint64_t returnAddress = 0; // a call's return address in the module's code; 0: unknown
  // Calls and frames, for a trace: the kinds and roles of the arguments, the names the platform
  // gave them when the call was made (a GUID by the GUID it pointed to; empty: none), and a
  // result that is a BOOLEAN.
  std::vector<ArgKind> argKinds;
  std::vector<ArgRole> roles;
  std::vector<std::string> argNames;
  ArgKind resultKind = ArgKind::uintn;
  bool returnsBoolean = false;
  // Device accesses: what the bus says the access reached, as the trace shows it ("00:1F.0 reg
  // 0x044 (ACPI_CNTL)"), and the names of the registers ("ACPI_CNTL"); empty where nothing answers.
  std::string target;
  std::string registers;

  static Access portRead(std::uint64_t port, unsigned width, std::uint64_t value) {
    return {Kind::portRead, port, width, value, {}, {}, {}, 0, false, 0, {}, {}, {}, {}, false, {}, {}};
  }
  static Access portWrite(std::uint64_t port, unsigned width, std::uint64_t value) {
    return {Kind::portWrite, port, width, value, {}, {}, {}, 0, false, 0, {}, {}, {}, {}, false, {}, {}};
  }
  static Access mmioRead(std::uint64_t address, unsigned width, std::uint64_t value) {
    return {Kind::mmioRead, address, width, value, {}, {}, {}, 0, false, 0, {}, {}, {}, {}, false, {}, {}};
  }
  static Access mmioWrite(std::uint64_t address, unsigned width, std::uint64_t value) {
    return {Kind::mmioWrite, address, width, value, {}, {}, {}, 0, false, 0, {}, {}, {}, {}, false, {}, {}};
  }
  bool isHardware() const {
    return kind == Kind::portRead || kind == Kind::portWrite || kind == Kind::mmioRead ||
           kind == Kind::mmioWrite;
  }
  // Equality for expectations: the machine that made the access is not compared.
  bool operator==(const Access& other) const {
    return kind == other.kind && address == other.address && width == other.width &&
           value == other.value && name == other.name && args == other.args;
  }
};

std::string describe(const Access& access);

class AccessLog {
public:
  void add(Access access);
  // A call is entered in the log when it starts, so that what it causes follows it, and its
  // result is filled in when it returns (the listener hears of it then).
  std::size_t beginCall(Access access);
  void finishCall(std::size_t index, std::uint64_t result);
  // The innermost call or frame that has begun and not finished, if any (its index).
  std::optional<std::size_t> currentCall() const {
    return open_.empty() ? std::nullopt : std::optional(open_.back());
  }
  const std::vector<Access>& entries() const { return entries_; }
  std::vector<Access> hardware() const; // port and MMIO accesses only
  std::vector<Access> calls() const;    // service calls only
  std::vector<std::string> callNames() const;
  std::size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }
  // Called for each entry as it is added (boardsim's live trace).
  void setListener(std::function<void(const Access&)> listener) { listener_ = std::move(listener); }

private:
  std::vector<Access> entries_;
  std::vector<std::size_t> open_; // calls begun and not finished, outermost first
  unsigned depth_ = 0;
  std::function<void(const Access&)> listener_;
};

} // namespace sim
