// The emulated machine: the real images, loaded from their PE files and run by the CPU
// emulator. Service stubs are trap addresses; port and MMIO accesses go to the platform's
// devices; the flash window is read-only.
#pragma once

#include <map>
#include <memory>

#include "sim/machine/emu/x86_emulator.h"
#include "sim/machine/machine.h"
#include "sim/pe/pe_image.h"

namespace sim {

class EmuMachine;

// Told of every emulated machine as it is made and as it goes, and of every image placed in one:
// how a debugger or a coverage recorder follows the machines of a boot, or of a whole test run,
// without the scenarios knowing of it. Observers are process-wide and called in the order they
// were added; they must outlive the machines they see.
class EmuObserver {
public:
  virtual ~EmuObserver() = default;
  virtual void machineCreated(EmuMachine&) {}
  virtual void machineDestroyed(EmuMachine&) {}
  // `module` is the instance, `image` the PE file it was loaded from (relocated to module.base).
  virtual void imagePlaced(EmuMachine&, const LoadedModule&, const pe::PeImage&) {}
};
void addEmuObserver(EmuObserver* observer);
void removeEmuObserver(EmuObserver* observer);

// An observer that also watches each instruction of every machine made while it observes, from
// the machine's making to its end (a debugger, a coverage recorder).
class EmuInstructionObserver : public EmuObserver, public emu::InstructionWatcher {
public:
  EmuInstructionObserver();
  ~EmuInstructionObserver() override;
  EmuInstructionObserver(const EmuInstructionObserver&) = delete;
  EmuInstructionObserver& operator=(const EmuInstructionObserver&) = delete;

  void machineCreated(EmuMachine& machine) final;
  void machineDestroyed(EmuMachine& machine) final;

protected:
  // After the watcher is added, and before it is removed.
  virtual void started(EmuMachine&) {}
  virtual void ended(EmuMachine&) {}

private:
  std::vector<EmuMachine*> machines_;
};

class EmuMachine : public Machine {
public:
  EmuMachine(Platform& platform, std::string name, emu::Arch arch);
  ~EmuMachine() override;

  GuestMemory& memory() override;
  unsigned pointerSize() const override { return cpu_.pointerSize(); }
  bool emulated() const override { return true; }
  std::optional<std::uint64_t> codeAddress() const override { return cpu_.codeAddress(); }
  std::uint64_t stub(const Service& service) override;

  // The real image, or bytes laid into flash as they are: the image's size in memory, and the
  // module placed where `placement` says.
  std::uint64_t imageSize(const ModuleSource& source) const override;
  const LoadedModule& load(const ModuleSource& source, const Placement& placement,
                           std::string name) override;
  // Places an image at `base`, relocated there: into the read-only flash window (where it runs
  // in place, so its file bytes must be its memory image) or into RAM. An image in SMRAM runs
  // only in SMM. `name` names the instance.
  const LoadedModule& load(const pe::PeImage& image, std::uint64_t base, Placement::Region region,
                           std::string name);

  // Lays `bytes` into the flash window as they are (a firmware file holding a module that runs
  // in place, say), as the module `name` whose entry point lies at `entry`: code may run the
  // stretches in `code` (offsets in `bytes`) and read all of them; nothing there is writable.
  const LoadedModule& placeInFlash(std::uint64_t address, const std::vector<std::uint8_t>& bytes,
                                   std::string what, std::string name, std::uint64_t entry,
                                   const std::vector<pe::CodeInFile>& code);

  // The sentinel is enforced from the start; a run that must not pay for the checks (a
  // measurement) turns it off. Instruction counts are the same either way.
  void enforceSentinel(bool on);

  // A device window outside the PCI configuration space (a BAR), routed to the platform.
  void mapDeviceWindow(std::uint64_t base, std::uint64_t size, std::string name);

  emu::X86Emulator& cpu() { return cpu_; }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> takeSmmWritesOutside() override;

protected:
  std::uint64_t run(std::uint64_t function, std::span<const std::uint64_t> args,
                    std::span<const ArgKind> kinds, ArgKind result, bool smmStack) override;
  void release(const LoadedModule& module, const std::string& why) override;

private:
  class Memory;
  void fill(std::uint64_t base, std::uint64_t size);
  // The name of the host code that calls `function` (run's return point, for a debugger).
  std::string_view callerName(std::uint64_t function, bool smm) const;
  // Watches the instructions that SMM code fetches: leaving SMRAM is an SMM call-out.
  void watchSmmFetch(std::uint64_t address);
  void watchSmmAccess(std::uint64_t address, unsigned width, bool write);
  // Maps the BAR windows where the devices' registers place them now.
  void followWindows();

  emu::X86Emulator cpu_;
  std::unique_ptr<Memory> memory_;
  struct Stub {
    ServiceStub stub; // the trap's context: a map's nodes stay where they are
    std::uint64_t address = 0;
  };
  std::map<const Service*, Stub> stubs_;
  // SMM code's last fetch inside SMRAM, and whether it has left SMRAM since.
  std::uint64_t smmLastInside_ = 0;
  bool smmOutside_ = false;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> deviceRuns_; // mapped BAR windows
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true); // for the platform's listener
  std::vector<std::pair<std::uint64_t, std::uint64_t>> smmWritesOutside_;
};

} // namespace sim
