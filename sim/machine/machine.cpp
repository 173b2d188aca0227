#include "sim/machine/machine.h"

#include <stdexcept>

#include <fmt/format.h>

#include "sim/platform/platform.h"
#include "sim/platform/status.h"

namespace sim {

std::uint64_t Machine::callStatus(std::uint64_t function, std::initializer_list<std::uint64_t> args) {
  return status::fromMachine(call(function, args, ArgKind::uintn), pointerSize());
}

std::uint64_t Machine::symbol(const LoadedModule&, const std::string& name) const {
  throw std::logic_error("module internals (" + name + ") are reachable on the host runner only");
}

void Machine::placeServices(std::uint64_t address, const std::vector<Service>& services) {
  const unsigned ptr = pointerSize();
  // The index counts data members too, so each stub keeps its place in the table: with 8-byte
  // pointers, service 3 goes to address + 24 even if service 1 is data.
  for (std::size_t i = 0; i < services.size(); ++i)
    if (!services[i].data)
      memory().storePointer(address + i * ptr, stub(services[i]), ptr);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> Machine::section(const LoadedModule& module,
                                                                        const std::string& name) const {
  for (const auto& s : module.sections)
    if (s.name == name)
      return std::pair{s.base, s.size};
  return std::nullopt;
}

const LoadedModule& Machine::addModule(LoadedModule module) {
  // The platform's record is made before the move, which empties the names passed here; unload
  // later uses the stored number to find that record.
  module.image = platform_.imageLoaded(module.name, module.file, module.base, module.size);
  modules_.push_back(std::move(module));
  return modules_.back();
}

const LoadedModule* Machine::moduleAt(std::uint64_t address) const {
  for (auto it = modules_.rbegin(); it != modules_.rend(); ++it)
    if (it->contains(address))
      return &*it;
  return nullptr;
}

std::string Machine::describeCode(std::uint64_t address) const {
  const LoadedModule* module = moduleAt(address);
  if (!module)
    return fmt::format("0x{:X}", address);
  std::string text = fmt::format("{} ({}) +0x{:X}", module->file, module->name, address - module->base);
  if (functionNames_)
    if (auto function = functionNames_(address))
      text += " (" + *function + ")";
  return text;
}

std::optional<std::uint64_t> Machine::codeAddress() const {
  const AccessLog& log = platform_.log();
  if (const auto open = log.currentCall()) {
    const Access& call = log.entries()[*open];
    if (call.kind == Access::Kind::call && call.returnAddress != 0)
      return call.returnAddress;
  }
  return std::nullopt;
}

void Machine::unload(const LoadedModule& module, std::string why) {
  platform_.imageUnloaded(module.image, why);
  release(module, why);
}

std::uint64_t Machine::call(std::uint64_t function, std::span<const std::uint64_t> args,
                            std::span<const ArgKind> kinds, ArgKind result) {
  // Tested before moduleAt, because an unloaded module is still in the list and would be found
  // there as if it could run.
  if (const auto* gone = platform_.unloadedAt(function)) {
    platform_.violation(
        fmt::format("call of 0x{:X}, which lies in {}", function, platform_.describeUnloaded(*gone)));
    return 0;
  }
  if (const LoadedModule* module = moduleAt(function); module && module->inSmram && !platform_.inSmm()) {
    platform_.violation(fmt::format("call of {} from outside SMM: SMRAM is closed to it",
                                    describeCode(function)));
    return 0;
  }
  return run(function, args, kinds, result, false);
}

std::uint64_t Machine::callInSmm(std::uint64_t function, std::span<const std::uint64_t> args,
                                 std::span<const ArgKind> kinds, ArgKind result) {
  // Already in SMM, the code goes on with the current stack, and the outermost call is the one
  // that leaves SMM.
  if (platform_.inSmm())
    return call(function, args, kinds, result);
  if (const auto* gone = platform_.unloadedAt(function)) {
    platform_.violation(fmt::format("SMM call of 0x{:X}, which lies in {}", function,
                                    platform_.describeUnloaded(*gone)));
    return 0;
  }
  platform_.setSmm(true);
  platform_.smmEntering();
  // Takes the CPU out of SMM when run throws; without it, later calls would still count as made
  // from SMM.
  struct Leave {
    Platform& platform;
    bool done = false;
    ~Leave() {
      if (done)
        return;
      platform.setSmm(false);
      platform.smmLeft(false); // a run that stopped on a fault: nothing more is looked at
    }
  } leave{platform_};
  const std::uint64_t value = run(function, args, kinds, result, true);
  // Set before smmLeft, so that an exception from there does not make the destructor leave SMM a
  // second time.
  leave.done = true;
  platform_.setSmm(false);
  platform_.smmLeft(true);
  return value;
}

} // namespace sim
