// A debugger attached to the emulated board: GDB's remote serial protocol over TCP, served on the
// loopback interface only.
//
// It follows every emulated CPU of the process (an EmuObserver) and watches the one that runs.
// It stops before the first instruction that any of them executes and waits there for the client.
// Each image placed is announced as a library (the debug copy beside the image, with DWARF, at
// the address it was loaded), so that a breakpoint on a function name finds every instance.
// When another CPU takes over (the PEI phase's IA-32 CPU hands over to the DXE phase's x64 one),
// the client is told the program was replaced (an exec event): it drops its breakpoints on the old
// code, reads the new register layout and sets its pending breakpoints on the new images.
// Breakpoints, software and hardware alike, are kept by the server and checked before each
// instruction: the images are never written, and flash stays read-only. So are watchpoints
// (write, read and access), which the CPU reports as its instructions touch the range and the
// platform as it writes there (a service filling a module's record); the client hears of the hit
// before the next instruction of the image.
//
// The platform's side is a library too: an ELF file, written for each CPU, that names the
// services and the platform's callers in the trap region and says how to unwind from there
// (platform_symbols.h). A backtrace thus runs from module code through the services that called
// back into it to the platform code that called the module first, and `finish` out of a module's
// function stops where the platform gets control back; the server then says, in the client's
// console, what the platform was doing there.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim/debug/rsp_packet.h"
#include "sim/machine/emu/emu_machine.h"
#include "sim/pe/frame_scan.h"

namespace sim::debug {

struct GdbError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class GdbServer final : public EmuInstructionObserver {
public:
  // Listens on 127.0.0.1:`port` (0: any free port; port() tells which) and follows every
  // emulated machine made from now on.
  explicit GdbServer(std::uint16_t port);
  ~GdbServer() override;
  GdbServer(const GdbServer&) = delete;
  GdbServer& operator=(const GdbServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Where the server says what it does: each image placed, with the add-symbol-file command
  // that gives a debugger its symbols by hand; the client that connected or left.
  std::function<void(const std::string&)> onMessage;

  // The run is over: a connected client hears that the program exited with `code`.
  void finish(int code);

  void imagePlaced(EmuMachine& machine, const LoadedModule& module, const pe::PeImage& image) override;
  void beforeInstruction(emu::X86Emulator& cpu, std::uint64_t address, std::uint32_t size) override;
  void dataAccessed(emu::X86Emulator& cpu, std::uint64_t address, unsigned size, emu::AccessKind kind,
                    bool byHost) override;

private:
  void started(EmuMachine& machine) override;
  void ended(EmuMachine& machine) override;

  struct Library {
    std::filesystem::path symbols; // the debug copy, or the image when it has none
    std::uint64_t segment;         // where its first section lies
  };
  struct Cpu {
    emu::X86Emulator* cpu;
    EmuMachine* machine;
    // The platform's symbol file, as last written, and how many trap slots it names.
    std::filesystem::path platformSymbols;
    std::size_t platformSlots = 0;
    bool platformChanged = true;
    // The call-frame rules of the images placed, at the addresses where they run.
    std::vector<pe::FunctionFrames> frames;
    // The first image placed: what the client is told runs when this CPU takes over (an image
    // without symbols, linked where nothing runs, so that it hides no library).
    std::filesystem::path program;
    std::vector<Library> libraries;
    // The CPU that runs first: the client reads libraries only once it has a program file, so it
    // is given the platform's symbol file as its program (at the addresses it names). Not an
    // image: the client takes the program's entry point for the outermost function, and no
    // backtrace would go past a module's entry point then.
    std::filesystem::path execFile;
  };

  enum class Resume { none, step, run, detach };

  struct Watchpoint {
    char type; // '2' write, '3' read, '4' access, as the Z packets number them
    std::uint64_t address, length;
  };

  void say(const std::string& message) const;
  bool accept();
  void closeClient();
  // Serves the client from a stop until it resumes the CPU (or goes). `note` is said on the
  // client's console first.
  void serve(const std::string& stopReply, const std::string& note = {});
  // What the platform is doing where the CPU stopped in the trap region, for the client's console.
  std::string platformNote(const Cpu& cpu, std::uint64_t address) const;
  void refreshPlatformSymbols(Cpu& cpu);
  void applyWatchpoints();
  Resume handle(const std::string& packet);
  void send(const std::string& payload);
  bool receive(); // reads what the socket has (blocking); false when the client is gone
  bool interrupted();

  std::string registers() const;
  bool setRegisters(std::string_view hex);
  bool setRegister(unsigned index, std::string_view hex);
  std::string readMemory(std::string_view args) const;
  std::string writeMemory(std::string_view args);
  std::string breakpoint(bool insert, std::string_view args);
  std::string watchpoint(bool insert, std::string_view args);
  std::string transfer(std::string_view object, std::string_view annex, std::string_view range) const;
  std::string targetDescription() const;
  std::string libraryList() const;

  int listener_ = -1;
  int client_ = -1;
  std::uint16_t port_ = 0;
  std::map<const emu::X86Emulator*, Cpu> cpus_;
  Cpu* current_ = nullptr;     // the CPU that last ran
  bool started_ = false;       // the first instruction has been seen
  bool ackMode_ = true;
  bool librariesChanged_ = false;
  bool stepping_ = false;
  bool waitingForStop_ = false; // the client resumed the CPU and waits for it to stop
  std::string lastStop_;
  std::uint64_t sincePoll_ = 0;
  std::string lastSent_;
  std::set<std::uint64_t> softwareBreakpoints_, hardwareBreakpoints_;
  std::vector<Watchpoint> watchpoints_;
  std::string watchHit_; // the stop reply of a watchpoint hit, given before the next instruction
  bool serving_ = false; // the client is served (its own memory writes are no hits)
  std::filesystem::path symbolFolder_; // the platform symbol files, gone with the server
  rsp::Decoder decoder_;
};

} // namespace sim::debug
