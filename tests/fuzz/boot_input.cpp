#include "boot_input.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "reliability/random_boot.h"
#include "sim/board/memory_map.h"
#include "sim/machine/emu/x86_emulator.h"
#include "sim/scenario/platform_services.h"
#include "tools/boardsim/board_file.h"

namespace fuzz {

namespace {

// NIC register blocks: aligned to their size between 2.5 GiB and the default board's windows
// below 3.875 GiB, clear of RAM, the configuration space and the platform's fixed regions.
constexpr std::uint64_t kBarBase = 0xA000'0000, kBarEnd = 0xF800'0000;
constexpr unsigned kBarBlocks = (kBarEnd - kBarBase) / sim::kNicRegisterBlockSize;
// Buses behind the bridges: up to 0xEF; the buses above belong to the CPU's configuration
// functions, where the register may lie (and on the default board's bus 0x0F).
constexpr unsigned kBridgeBuses = 0xF0;
constexpr std::uint8_t kRegisterBuses[] = {0x0F, 0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7,
                                           0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};
constexpr unsigned kMaxFaults = 4, kMaxAttacks = 8, kMaxCall = 16;
// The consumer's slot-9 calls, by the byte that picks them: mostly a few (a boot's cost grows
// with them), now and then enough to make the table grow (a fresh one holds 355 entries).
constexpr auto kSlot9Calls = [] {
  std::array<unsigned, 256> calls{};
  constexpr unsigned kGrowing[] = {340, 360, 400, 450, 500, 600, 700, 800};
  for (unsigned i = 0; i < calls.size(); ++i)
    calls[i] = i < 248 ? i % 16 : kGrowing[i - 248];
  return calls;
}();

// Where `value` lies in `table`: its first place, else that of the nearest value.
unsigned placeIn(std::span<const unsigned> table, unsigned value) {
  unsigned best = 0;
  for (unsigned i = 0; i < table.size(); ++i) {
    if (table[i] == value)
      return i;
    const auto distance = [&](unsigned at) {
      return table[at] > value ? table[at] - value : value - table[at];
    };
    if (distance(i) < distance(best))
      best = i;
  }
  return best;
}
// The NIC command bits a controller may come up with (memory, I/O, bus master, parity).
constexpr std::uint16_t kCommandBits = 0x47;

// Reads the fields in order; past the end every byte reads as zero.
class Reader {
public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  template <class T> void bits(T& value, const T& base) { value = base ^ raw<T>(); }
  void flags(std::initializer_list<std::pair<bool*, bool>> fields) {
    const auto byte = raw<std::uint8_t>();
    unsigned i = 0;
    for (auto [field, base] : fields)
      *field = base != ((byte >> i++ & 1) != 0);
  }
  // One of `n` values, counted on from `base`.
  void choice(unsigned& value, unsigned base, unsigned n) {
    value = (base % n + (n <= 256 ? raw<std::uint8_t>() : raw<std::uint16_t>())) % n;
  }
  static constexpr bool decoding = true;

private:
  template <class T> T raw() {
    using U = std::make_unsigned_t<T>;
    U value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
      value |= static_cast<U>(static_cast<U>(at_ < in_.size() ? in_[at_++] : 0) << (8 * i));
    return static_cast<T>(value);
  }
  std::span<const std::uint8_t> in_;
  std::size_t at_ = 0;
};

// Writes the bytes that the reader turns back into the same values.
class Writer {
public:
  template <class T> void bits(T& value, const T& base) { raw<T>(value ^ base); }
  void flags(std::initializer_list<std::pair<bool*, bool>> fields) {
    std::uint8_t byte = 0;
    unsigned i = 0;
    for (auto [field, base] : fields)
      byte |= static_cast<std::uint8_t>((*field != base) << i++);
    raw<std::uint8_t>(byte);
  }
  void choice(unsigned& value, unsigned base, unsigned n) {
    const unsigned step = (value % n + n - base % n) % n;
    if (n <= 256)
      raw<std::uint8_t>(static_cast<std::uint8_t>(step));
    else
      raw<std::uint16_t>(static_cast<std::uint16_t>(step));
  }
  static constexpr bool decoding = false;
  Bytes out;

private:
  template <class T> void raw(T value) {
    using U = std::make_unsigned_t<T>;
    for (std::size_t i = 0; i < sizeof(T); ++i)
      out.push_back(static_cast<std::uint8_t>(static_cast<U>(value) >> (8 * i)));
  }
};

unsigned barBlock(std::uint32_t bar) {
  return static_cast<unsigned>(((bar & ~std::uint64_t{0xF}) - kBarBase) /
                               sim::kNicRegisterBlockSize);
}

std::string attackKey(sim::Attack attack) {
  attack.call = 0;
  sim::BootPlan plan;
  plan.attacks = {attack};
  return boardsim::boardDescription(plan)["attacks"].dump();
}

// Every field of an input, in order, for reading and writing alike. `plan` holds the values
// (the reader starts it from `base`); the realism rules that tie fields together are the
// reader's (`realise`).
template <class V>
void visit(V& v, sim::BootPlan& plan, const sim::BootPlan& base,
           const std::vector<sim::Attack>& templates) {
  v.flags({{&plan.pcdInstalled, base.pcdInstalled},
           {&plan.smmBase2Installed, base.smmBase2Installed},
           {&plan.smmCommunicationInstalled, base.smmCommunicationInstalled},
           {&plan.smmAccess2Installed, base.smmAccess2Installed},
           {&plan.lockBoxOpenAfterLock, base.lockBoxOpenAfterLock},
           {&plan.smramInstance, base.smramInstance},
           {&plan.dxeSmmReadyToLockBeforeStart, base.dxeSmmReadyToLockBeforeStart},
           {&plan.smmReadyToLockFirst, base.smmReadyToLockFirst}});
  unsigned slot9 = placeIn(kSlot9Calls, plan.slot9Calls);
  v.choice(slot9, placeIn(kSlot9Calls, base.slot9Calls), static_cast<unsigned>(kSlot9Calls.size()));
  plan.slot9Calls = kSlot9Calls[slot9];

  auto& board = plan.board;
  const auto& baseBoard = base.board;
  v.bits(board.gpio.enable0, baseBoard.gpio.enable0);
  v.bits(board.gpio.enable1, baseBoard.gpio.enable1);
  v.bits(board.gpio.level, baseBoard.gpio.level);
  v.bits(board.chipset.baseRegister, baseBoard.chipset.baseRegister);
  v.bits(board.chipset.controlRegister, baseBoard.chipset.controlRegister);
  v.bits(board.memory.fill, baseBoard.memory.fill);
  for (std::size_t b = 0; b < board.bridges.size(); ++b) {
    auto& bridge = board.bridges[b];
    const auto& baseBridge = baseBoard.bridges[b];
    v.flags({{&bridge.present, baseBridge.present},
             {&bridge.nic[0].present, baseBridge.nic[0].present},
             {&bridge.nic[1].present, baseBridge.nic[1].present}});
    unsigned bus = bridge.secondaryBus;
    v.choice(bus, baseBridge.secondaryBus, kBridgeBuses);
    bridge.secondaryBus = static_cast<std::uint8_t>(bus);
    v.bits(bridge.subordinateBus, baseBridge.subordinateBus);
    for (std::size_t f = 0; f < bridge.nic.size(); ++f) {
      auto& nic = bridge.nic[f];
      const auto& baseNic = baseBridge.nic[f];
      v.bits(nic.command, baseNic.command);
      unsigned block = barBlock(nic.bar0);
      v.choice(block, barBlock(baseNic.bar0), kBarBlocks);
      nic.bar0 = static_cast<std::uint32_t>(kBarBase + block * sim::kNicRegisterBlockSize) | 0xC;
      for (std::size_t i = 0; i < nic.mac.size(); ++i)
        v.bits(nic.mac[i], baseNic.mac[i]);
    }
  }

  // The register slot 9 programs: where it lies in the configuration space, whether its
  // function answers, its power-on value, and whether the access protocol is there.
  auto& reg = board.cpuRegisters.registers.front();
  const auto& baseReg = baseBoard.cpuRegisters.registers.front();
  v.flags({{&board.cpuRegisters.protocolInstalled, baseBoard.cpuRegisters.protocolInstalled},
           {&reg.functionPresent, baseReg.functionPresent}});
  auto busIndex = [](std::uint64_t address) {
    const auto bus = static_cast<std::uint8_t>((address - sim::map::kMmconfigBase) >> 20);
    const auto* found = std::find(std::begin(kRegisterBuses), std::end(kRegisterBuses), bus);
    return static_cast<unsigned>(
        found == std::end(kRegisterBuses) ? 0 : found - std::begin(kRegisterBuses));
  };
  const std::uint64_t offsetIn = reg.address - sim::map::kMmconfigBase,
                      baseOffset = baseReg.address - sim::map::kMmconfigBase;
  unsigned bus = busIndex(reg.address), device = (offsetIn >> 15) & 0x1F,
           function = (offsetIn >> 12) & 7, dword = (offsetIn & 0xFFF) / 4 - 0x10;
  v.choice(bus, busIndex(baseReg.address), static_cast<unsigned>(std::size(kRegisterBuses)));
  v.choice(device, (baseOffset >> 15) & 0x1F, 32);
  v.choice(function, (baseOffset >> 12) & 7, 8);
  // A dword of the function's extended space past its header (0x40 to 0xFFC).
  v.choice(dword, static_cast<unsigned>((baseOffset & 0xFFF) / 4 - 0x10), 0x400 - 0x10);
  reg.address = sim::map::kMmconfigBase + (std::uint64_t{kRegisterBuses[bus]} << 20) +
                (device << 15) + (function << 12) + (dword + 0x10) * 4;
  v.bits(reg.powerOn, baseReg.powerOn);

  // Faults: a service that a real core can fail, one of the statuses it fails with, the call
  // (0: every call).
  const auto services = reliability::faultable();
  unsigned faults = static_cast<unsigned>(plan.faults.size());
  v.choice(faults, 0, kMaxFaults + 1);
  plan.faults.resize(faults);
  for (auto& fault : plan.faults) {
    auto named = std::find_if(services.begin(), services.end(),
                              [&](const auto& s) { return fault.service == s.service; });
    unsigned service =
        static_cast<unsigned>(named == services.end() ? 0 : named - services.begin());
    v.choice(service, 0, static_cast<unsigned>(services.size()));
    fault.service = services[service].service;
    const auto& statuses = sim::serviceFailures(fault.service);
    auto given = std::find(statuses.begin(), statuses.end(), fault.status);
    unsigned status = static_cast<unsigned>(given == statuses.end() ? 0 : given - statuses.begin());
    v.choice(status, 0, static_cast<unsigned>(statuses.size()));
    fault.status = statuses[status];
    unsigned call = fault.onCall;
    v.choice(call, 0, 256);
    fault.onCall = call;
  }

  // Attacks: one of the templates, on its k-th trigger.
  unsigned attacks = static_cast<unsigned>(plan.attacks.size());
  v.choice(attacks, 0, templates.empty() ? 1 : kMaxAttacks + 1);
  plan.attacks.resize(attacks);
  for (auto& attack : plan.attacks) {
    unsigned which = 0;
    if constexpr (!V::decoding) {
      const std::string key = attackKey(attack);
      for (std::size_t t = 0; t < templates.size(); ++t)
        if (attackKey(templates[t]) == key)
          which = static_cast<unsigned>(t);
    }
    v.choice(which, 0, static_cast<unsigned>(templates.size()));
    const unsigned call = attack.call;
    if constexpr (V::decoding)
      attack = templates[which];
    unsigned k = call;
    v.choice(k, templates[which].call, kMaxCall);
    // Only these triggers count their calls; the byte is there for the others too, so that the
    // fields after it stay in place when a mutation changes the template.
    if (attack.when == "before" || attack.when == "after" || attack.when == "before-smi")
      attack.call = k;
  }
}

// The rules that tie fields together, as a real board and core give them.
void realise(sim::BootPlan& plan) {
  // The SMM core that runs an image in SMRAM is the one that installs SMM Base2.
  plan.smramInstance = plan.smramInstance && plan.smmBase2Installed;
  auto& board = plan.board;
  const auto registerBus = static_cast<std::uint8_t>(
      (board.cpuRegisters.registers.front().address - sim::map::kMmconfigBase) >> 20);
  // Each configured bridge has a bus of its own, not the register's.
  std::set<unsigned> buses = {registerBus};
  auto configured = [](const sim::BridgeBoard& bridge) {
    return bridge.present && bridge.secondaryBus != 0;
  };
  for (auto& bridge : board.bridges) {
    if (!configured(bridge))
      continue;
    while (buses.contains(bridge.secondaryBus))
      bridge.secondaryBus = static_cast<std::uint8_t>(bridge.secondaryBus % (kBridgeBuses - 1) + 1);
    buses.insert(bridge.secondaryBus);
  }
  // Each controller function on a bus decodes a block of its own.
  std::set<unsigned> blocks;
  for (auto& bridge : board.bridges)
    for (auto& nic : bridge.nic) {
      nic.command &= kCommandBits;
      if (!configured(bridge) || !nic.present)
        continue;
      unsigned block = barBlock(nic.bar0);
      while (blocks.contains(block))
        block = (block + 1) % kBarBlocks;
      blocks.insert(block);
      nic.bar0 = static_cast<std::uint32_t>(kBarBase + block * sim::kNicRegisterBlockSize) | 0xC;
    }
  // A fault where no real core fails (the SMRAM instance's SMM Base2 lookup) is dropped, the
  // latest first.
  while (!plan.faults.empty() && !reliability::realistic(plan))
    plan.faults.pop_back();
}

} // namespace

std::vector<sim::Attack> attackTemplates(const std::filesystem::path& library) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(library))
    if (entry.path().extension() == ".json")
      files.push_back(entry.path());
  std::sort(files.begin(), files.end()); // the same templates, in the same order, on every machine
  std::vector<sim::Attack> templates;
  std::set<std::string> seen;
  for (const auto& file : files) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const auto document = nlohmann::json::parse(text.str());
    const auto& expect = document.at("expect");
    if (expect.at("verdict") != "holds" || expect.value("knownFault", false))
      continue;
    sim::BootPlan plan;
    boardsim::applyBoardDescription(text.str(), file.string(), plan);
    for (const auto& attack : plan.attacks)
      if (seen.insert(attackKey(attack)).second)
        templates.push_back(attack);
  }
  if (templates.empty())
    throw std::runtime_error(library.string() + ": no attack whose boot holds");
  return templates;
}

sim::BootPlan decodeBootInput(std::span<const std::uint8_t> input,
                              const std::vector<sim::Attack>& templates) {
  const sim::BootPlan base;
  sim::BootPlan plan = base;
  Reader reader(input);
  visit(reader, plan, base, templates);
  realise(plan);
  return plan;
}

Bytes encodeBootInput(const sim::BootPlan& plan, const std::vector<sim::Attack>& templates) {
  const sim::BootPlan base;
  sim::BootPlan copy = plan;
  copy.faults.resize(std::min<std::size_t>(copy.faults.size(), kMaxFaults));
  copy.attacks.resize(std::min<std::size_t>(copy.attacks.size(), kMaxAttacks));
  Writer writer;
  visit(writer, copy, base, templates);
  return writer.out;
}

std::filesystem::path writeBoardFileOf(const std::filesystem::path& input,
                                       const std::vector<sim::Attack>& templates) {
  std::ifstream in(input, std::ios::binary);
  if (!in)
    throw std::runtime_error(input.string() + ": cannot read the input");
  const Bytes bytes{std::istreambuf_iterator<char>(in), {}};
  std::filesystem::path out = input;
  out += ".json";
  std::ofstream file(out);
  file << boardsim::boardDescription(decodeBootInput(bytes, templates)).dump(2) << "\n";
  if (!file)
    throw std::runtime_error(out.string() + ": cannot write the board file");
  return out;
}

std::vector<std::string> bootFindings(const sim::BootPlan& plan, const sim::ModuleFiles& files) {
  if (plan.attacks.empty())
    return reliability::runAndCheck(reliability::boardFileBoot(plan), files);
  // The boot boardsim runs, with the attacker at work.
  std::vector<std::string> findings;
  sim::Boot boot(plan, sim::Runner::emulator, files);
  try {
    sim::WholeBoot whole;
    boot.runWhole(whole);
  } catch (const sim::emu::EmuError& error) {
    if (boot.platform().violations().empty())
      findings.push_back(fmt::format("the boot stopped: {}", error.what()));
  }
  for (const auto& violation : boot.platform().violations())
    findings.push_back("platform: " + violation);
  return findings;
}

} // namespace fuzz
