/*
 * Lets GDB debug the emulated CPUs over its remote serial protocol on a local TCP port. The
 * emulator calls in before each instruction and on data accesses; when a stop is due, the server
 * reports it and handles packets on the same thread until the client resumes, so the CPU stands
 * still meanwhile. Breakpoints and watchpoints live in the server and guest code is not patched
 * for them. One client is served, and when it leaves the boot runs on without stops. GDB sees one
 * program at a time, so a switch to another CPU is presented as an exec.
 */
#include "sim/debug/gdb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "sim/board/memory_map.h"
#include "sim/debug/platform_symbols.h"
#include "sim/pe/link_map.h"
#include "sim/platform/platform.h"

namespace sim::debug {

namespace {

using emu::DebugReg;

// How often a running CPU looks for the client's interrupt byte, in instructions.
constexpr std::uint64_t kPollEvery = 1 << 14;

// The register packet: GDB's i386 and amd64 layouts, as far as the general registers, the
// instruction pointer, the flags and the segment registers; the x87 and SSE registers that
// follow are left out, which GDB shows as unavailable (the images use none of them).
struct RegisterSlot {
  // The position in a layout array is GDB's register number, which the P packet uses, so entries
  // may not be reordered. A size of 0 marks the architecture whose layout does not hold the entry.
  DebugReg reg;
  unsigned ia32Size, x64Size;
};
// GDB's i386 order has cx and dx before bx. Sixteen registers of 4 bytes make a packet of 128 hex
// digits.
constexpr RegisterSlot kIa32Layout[] = {
    {DebugReg::ax, 4, 0}, {DebugReg::cx, 4, 0}, {DebugReg::dx, 4, 0}, {DebugReg::bx, 4, 0},
    {DebugReg::sp, 4, 0}, {DebugReg::bp, 4, 0}, {DebugReg::si, 4, 0}, {DebugReg::di, 4, 0},
    {DebugReg::ip, 4, 0}, {DebugReg::flags, 4, 0}, {DebugReg::cs, 4, 0}, {DebugReg::ss, 4, 0},
    {DebugReg::ds, 4, 0}, {DebugReg::es, 4, 0}, {DebugReg::fs, 4, 0}, {DebugReg::gs, 4, 0}};
// The amd64 order has bx second. Seventeen registers of 8 bytes and seven of 4 make 164 bytes, or
// 328 hex digits.
constexpr RegisterSlot kX64Layout[] = {
    {DebugReg::ax, 0, 8}, {DebugReg::bx, 0, 8}, {DebugReg::cx, 0, 8}, {DebugReg::dx, 0, 8},
    {DebugReg::si, 0, 8}, {DebugReg::di, 0, 8}, {DebugReg::bp, 0, 8}, {DebugReg::sp, 0, 8},
    {DebugReg::r8, 0, 8}, {DebugReg::r9, 0, 8}, {DebugReg::r10, 0, 8}, {DebugReg::r11, 0, 8},
    {DebugReg::r12, 0, 8}, {DebugReg::r13, 0, 8}, {DebugReg::r14, 0, 8}, {DebugReg::r15, 0, 8},
    {DebugReg::ip, 0, 8}, {DebugReg::flags, 0, 4}, {DebugReg::cs, 0, 4}, {DebugReg::ss, 0, 4},
    {DebugReg::ds, 0, 4}, {DebugReg::es, 0, 4}, {DebugReg::fs, 0, 4}, {DebugReg::gs, 0, 4}};

std::span<const RegisterSlot> layout(const emu::X86Emulator& cpu) {
  if (cpu.arch() == emu::Arch::x64)
    return kX64Layout;
  return kIa32Layout;
}
unsigned sizeOf(const RegisterSlot& slot, const emu::X86Emulator& cpu) {
  return cpu.arch() == emu::Arch::x64 ? slot.x64Size : slot.ia32Size;
}

// "addr,length" as the memory and breakpoint packets write them.
std::optional<std::pair<std::uint64_t, std::uint64_t>> addressAndLength(std::string_view text) {
  // Both numbers are hexadecimal in the protocol: "1000,20" means 0x20 bytes at 0x1000. A missing
  // comma or a bad number gives nullopt, which the callers answer with an error packet.
  const auto comma = text.find(',');
  if (comma == std::string_view::npos)
    return std::nullopt;
  const auto address = rsp::parseNumber(text.substr(0, comma));
  const auto length = rsp::parseNumber(text.substr(comma + 1));
  if (!address || !length)
    return std::nullopt;
  return std::pair{*address, *length};
}

// Library paths go into XML attributes, where an unescaped ampersand, quote or angle bracket would
// make the whole list unreadable to the client.
std::string xmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    default: out.push_back(c);
    }
  }
  return out;
}

} // namespace

GdbServer::GdbServer(std::uint16_t port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0)
    throw GdbError(fmt::format("gdb server: no socket: {}", std::strerror(errno)));
  // Lets a new run bind the port while connections of the last one are still in TIME_WAIT.
  const int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK); // never reachable from another machine
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 1) != 0) {
    // The reason is saved first, as close() may overwrite errno. The socket is closed by hand
    // because a constructor that throws gets no destructor call.
    const std::string why = std::strerror(errno);
    ::close(listener_);
    throw GdbError(fmt::format("gdb server: cannot listen on localhost:{}: {}", port, why));
  }
  // With port 0 the system picks a free one; reading the address back gives the real number for
  // messages and for the folder name.
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // The error_code overloads keep a failure to create the folder from stopping the simulation.
  // Process id and port keep the folders of parallel runs apart.
  std::error_code error;
  symbolFolder_ = std::filesystem::temp_directory_path(error) / fmt::format("boardsim-gdb-{}-{}", ::getpid(), port_);
  std::filesystem::create_directories(symbolFolder_, error);
}

GdbServer::~GdbServer() {
  // The client goes first, which also takes its watches off the current CPU. The listener is still
  // open here only if no boot ever reached accept().
  closeClient();
  if (listener_ >= 0)
    ::close(listener_);
  std::error_code error;
  std::filesystem::remove_all(symbolFolder_, error);
}

void GdbServer::say(const std::string& message) const {
  if (onMessage)
    onMessage(message);
}

void GdbServer::started(EmuMachine& machine) {
  Cpu cpu;
  cpu.cpu = &machine.cpu();
  cpu.machine = &machine;
  cpus_[&machine.cpu()] = std::move(cpu);
}

void GdbServer::ended(EmuMachine& machine) {
  // current_ points into cpus_, so it is cleared before the entry it refers to is erased.
  if (current_ == &cpus_[&machine.cpu()])
    current_ = nullptr;
  cpus_.erase(&machine.cpu());
}

// Works out where the client must place the image's symbols and notes it in the CPU's library
// list. For an image at 0x7F000000 whose first section has address 0x240, the segment is
// 0x7F000240. If the debug copy links its first section at 0x1000, the printed offset is
// 0x7F000240 - 0x1000 = 0x7EFFF240.
void GdbServer::imagePlaced(EmuMachine& machine, const LoadedModule& module, const pe::PeImage& image) {
  auto found = cpus_.find(&machine.cpu());
  if (found == cpus_.end())
    return;
  Cpu& cpu = found->second;
  const std::filesystem::path file(image.origin());
  // The first image placed on a CPU stands for its program, the name given to the client at an
  // exec.
  if (cpu.program.empty())
    cpu.program = file;
  // The debug copy has the image's code at the same offsets in the same sections (which may lie
  // elsewhere in it); the client moves its symbols by where the first of them really lies.
  const std::filesystem::path debugCopy = file.parent_path() / "debug" / file.filename();
  const bool haveDebugCopy = std::filesystem::exists(debugCopy);
  auto firstSection = [](const pe::PeImage& pe) {
    std::uint64_t first = ~0ull;
    for (const auto& section : pe.sections())
      first = std::min<std::uint64_t>(first, section.virtualAddress);
    return pe.imageBase() + first;
  };
  const std::uint64_t segment = module.base + firstSection(image) - image.imageBase();
  const std::uint64_t linked = haveDebugCopy ? firstSection(pe::PeImage::load(debugCopy)) : firstSection(image);
  cpu.libraries.push_back({haveDebugCopy ? debugCopy : file, segment});
  // The images carry no call-frame information; their code, with the link map beside them, tells.
  try {
    const auto map = pe::mapBeside(file);
    if (std::filesystem::exists(map)) {
      auto frames = pe::scanFrames(image, image.mapAt(module.base), module.base, map);
      cpu.frames.insert(cpu.frames.end(), std::make_move_iterator(frames.begin()), std::make_move_iterator(frames.end()));
      // The frame rules are delivered inside the platform symbol file, so new rules call for a new
      // file.
      cpu.platformChanged = true;
    }
  } catch (const pe::PeError&) {
    // No rules for this image: the client guesses from the code, as it can.
  }
  // Negative when the image lies below its link address. It is printed as a sign and a magnitude,
  // and the magnitude is formed in unsigned arithmetic, where negation cannot overflow.
  const auto offset = static_cast<std::int64_t>(segment - linked);
  say(fmt::format("{} ({}) at 0x{:X}: add-symbol-file {} -o {}0x{:X}{}", module.file, module.name, module.base,
                  cpu.libraries.back().symbols.string(), offset < 0 ? "-" : "",
                  offset < 0 ? 0 - static_cast<std::uint64_t>(offset) : static_cast<std::uint64_t>(offset),
                  haveDebugCopy ? "" : " (no debug copy beside the image)"));
  // Images of another CPU need no notice now: the client rereads the list when that CPU becomes
  // the current one.
  if (current_ == &cpu)
    librariesChanged_ = true;
}

// Blocks until a client connects, which holds the boot at its first instruction. The listener is
// closed after the first attempt, so there is no second client, and false means the boot runs
// without a debugger.
bool GdbServer::accept() {
  if (listener_ < 0)
    return false;
  say(fmt::format("waiting for gdb on localhost:{}, stopped before the first instruction", port_));
  do
    client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  while (client_ < 0 && errno == EINTR);
  ::close(listener_);
  listener_ = -1;
  if (client_ < 0) {
    say(fmt::format("no client: {}; the boot runs on", std::strerror(errno)));
    return false;
  }
  // The protocol is a rapid exchange of small packets, which Nagle's algorithm would hold back.
  const int on = 1;
  ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  say("gdb connected");
  return true;
}

void GdbServer::closeClient() {
  if (client_ >= 0) {
    ::close(client_);
    client_ = -1;
  }
  // Everything that could stop the CPU is forgotten, or it would stop with nobody to resume it.
  // The watchpoints are cleared before they are applied, so that the CPU receives an empty list.
  softwareBreakpoints_.clear();
  hardwareBreakpoints_.clear();
  watchpoints_.clear();
  watchHit_.clear();
  applyWatchpoints();
  stepping_ = false;
}

// Writes the symbol file for the trap region again when slots were added or frame rules changed,
// and otherwise returns at once, which makes it cheap enough to call on every stop.
void GdbServer::refreshPlatformSymbols(Cpu& cpu) {
  if (!cpu.platformChanged && cpu.cpu->trapSlotCount() == cpu.platformSlots)
    return;
  cpu.platformChanged = false;
  // A new file for each change: the client may still hold the last one open.
  static unsigned written = 0;
  const auto symbols = cpu.cpu->trapSymbols();
  const auto bytes = platformSymbolFile(cpu.cpu->arch(), cpu.cpu->trapRegion(), symbols, cpu.frames);
  const auto file = symbolFolder_ / fmt::format("boardsim-platform-{}.{}.elf", cpu.machine->name(), ++written);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  cpu.platformSymbols = file;
  cpu.platformSlots = symbols.size();
  // The client is told at the next instruction, through the library stop in beforeInstruction.
  if (current_ == &cpu)
    librariesChanged_ = true;
}

// Hands the whole list to the current CPU in place of its old one, so it must run after any change
// to watchpoints_. In the protocol type 2 is a write watch, 3 a read watch and 4 both.
void GdbServer::applyWatchpoints() {
  if (current_ == nullptr)
    return;
  std::vector<emu::DataWatch> watches;
  for (const auto& w : watchpoints_) {
    const auto read = static_cast<std::uint8_t>(emu::AccessKind::read);
    const auto write = static_cast<std::uint8_t>(emu::AccessKind::write);
    watches.push_back({w.address, w.length,
                       static_cast<std::uint8_t>(w.type == '2' ? write : w.type == '3' ? read : read | write)});
  }
  current_->cpu->setDataWatches(std::move(watches));
}

std::string GdbServer::platformNote(const Cpu& cpu, std::uint64_t address) const {
  // The trap region is an array of slots of equal size, so the quotient is the slot's index in the
  // symbols. An address below the region wraps to a huge offset and is turned away by the range
  // test below.
  const std::uint64_t offset = address - cpu.cpu->trapRegion();
  const auto symbols = cpu.cpu->trapSymbols();
  const std::uint64_t index = offset / emu::X86Emulator::kTrapSlotSize;
  if (offset >= emu::X86Emulator::kTrapRegionSize || index >= symbols.size())
    return {};
  const auto& slot = symbols[index];
  // A slot has two places where the CPU can stand: its start, where a module has called a service,
  // and the return point, where module code called by the platform comes back.
  const bool returnPoint = offset % emu::X86Emulator::kTrapSlotSize == emu::X86Emulator::kReturnPointOffset;
  const AccessLog& log = cpu.machine->platform().log();
  const auto open = log.currentCall();
  const Access* entry = open ? &log.entries().at(*open) : nullptr;
  const unsigned ptr = cpu.cpu->pointerSize();
  // On a 32-bit CPU just the low half of the register counts as the result.
  const std::uint64_t result = cpu.cpu->debugRegister(DebugReg::ax) & (ptr == 8 ? ~0ull : 0xFFFF'FFFFull);
  if (slot.kind == emu::TrapSymbol::Kind::service && !returnPoint) {
    // The call instruction has just pushed the return address, so it lies at the stack pointer. If
    // the stack cannot be read, there is no note.
    std::uint64_t back = 0;
    try {
      cpu.cpu->read(cpu.cpu->debugRegister(DebugReg::sp), &back, ptr);
    } catch (const emu::EmuError&) {
      return {};
    }
    return fmt::format("boardsim: at the platform's {}, called from {}; the platform serves it when the CPU goes on",
                       slot.name, cpu.machine->describeCode(back));
  }
  if (slot.kind == emu::TrapSymbol::Kind::service) {
    // The return address is added only when the innermost open call in the log is this very
    // service; otherwise it would belong to another call.
    std::string caller;
    if (entry != nullptr && entry->kind == Access::Kind::call && entry->name == slot.name && entry->returnAddress)
      caller = fmt::format(", then returns to {}", cpu.machine->describeCode(entry->returnAddress));
    return fmt::format("boardsim: back in the platform's {}: the module code it called returned 0x{:X}; the service "
                       "goes on{}",
                       slot.name, result, caller);
  }
  const std::string what = entry != nullptr && entry->kind == Access::Kind::frame ? entry->name : "the module code";
  return fmt::format("boardsim: back in the platform ({}): {} returned 0x{:X}; the boot goes on when the CPU does",
                     slot.name, what, result);
}

void GdbServer::finish(int code) {
  if (client_ < 0)
    return;
  // An exit packet answers a resume, so it is sent only to a client that waits for a stop. The
  // code is cut to one byte: 3 gives W03 and 256 gives W00.
  if (waitingForStop_)
    send(fmt::format("W{:02x}", code & 0xFF));
  closeClient();
}

void GdbServer::beforeInstruction(emu::X86Emulator& cpu, std::uint64_t address, std::uint32_t) {
  const auto found = cpus_.find(&cpu);
  if (found == cpus_.end())
    return;
  Cpu& here = found->second;
  if (!started_) {
    started_ = true;
    // Set before the refresh, which flags a library change only for the current CPU.
    current_ = &here;
    refreshPlatformSymbols(here);
    // Fixed at this first symbol file. Later refreshes write newer ones, which libraryList then
    // offers as a library beside it.
    here.execFile = here.platformSymbols;
    if (accept())
      serve("S05");
    return;
  }
  if (client_ < 0)
    return;
  if (current_ != &here) {
    // Another CPU runs now: to the client, the program was replaced by a new one.
    watchpoints_.clear();
    // The watches are taken off while current_ still names the CPU being left; after the
    // assignment below, the wrong CPU would be cleared.
    watchHit_.clear();
    applyWatchpoints();
    current_ = &here;
    refreshPlatformSymbols(here);
    // Breakpoint addresses belong to the replaced program. The client sets its own again while it
    // is served at the exec stop.
    softwareBreakpoints_.clear();
    hardwareBreakpoints_.clear();
    stepping_ = false;
    std::string path = here.program.string();
    serve("T05exec:" + rsp::toHex({reinterpret_cast<const std::uint8_t*>(path.data()), path.size()}) + ";");
    librariesChanged_ = true; // the client forgets the libraries at an exec
    // The client may have detached or vanished while it was served, which closes client_. The same
    // test follows the library stop below.
    if (client_ < 0)
      return;
  }
  // Slots can be added while the CPU runs, and the client should know their names before it stops
  // in one.
  if (here.platformChanged || here.cpu->trapSlotCount() != here.platformSlots)
    refreshPlatformSymbols(here);
  if (librariesChanged_) {
    librariesChanged_ = false;
    serve("T05library:;");
    if (client_ < 0)
      return;
  }
  std::string reply;
  // One stop has one reason, and the order decides which is told. A watch hit comes first because
  // it belongs to the instruction that has just finished, while a breakpoint concerns the one
  // about to run. The socket is polled last, once in 16384 instructions, as a system call at every
  // instruction would slow the boot.
  if (!watchHit_.empty())
    reply = std::exchange(watchHit_, {});
  else if (softwareBreakpoints_.contains(address))
    reply = "T05swbreak:;";
  else if (hardwareBreakpoints_.contains(address))
    reply = "T05hwbreak:;";
  else if (stepping_)
    reply = "S05";
  else if (++sincePoll_ >= kPollEvery && (sincePoll_ = 0, interrupted()))
    reply = "S02";
  else
    return;
  // Any stop ends a step, also one that a breakpoint cut short.
  stepping_ = false;
  // A note where the client shows the stop: not where a `next` stepped into a service, which the
  // client steps over without a word.
  const bool inPlatform = address - cpu.trapRegion() < emu::X86Emulator::kTrapRegionSize;
  // The start of a slot is where a step into a service arrives.
  const bool serviceEntry = address % emu::X86Emulator::kTrapSlotSize == 0;
  serve(reply, inPlatform && !(reply == "S05" && serviceEntry) ? platformNote(here, address) : std::string());
}

void GdbServer::dataAccessed(emu::X86Emulator& cpu, std::uint64_t address, unsigned size, emu::AccessKind kind,
                             bool) {
  // While the server serves, accesses may be the debugger's own memory packets and must not count.
  // A hit that is not yet reported is kept, so the first access of an instruction wins.
  if (client_ < 0 || serving_ || current_ == nullptr || current_->cpu != &cpu || !watchHit_.empty())
    return;
  for (const auto& w : watchpoints_) {
    // Type 4 takes any access. For the others both sides must agree: type 2 wants a write, type 3
    // anything but a write.
    const bool wanted = w.type == '4' || (w.type == '2') == (kind == emu::AccessKind::write);
    // Two half-open ranges overlap when each starts before the other ends. A 4-byte access at
    // 0xFFE touches a 4-byte watch at 0x1000, and the address reported is the larger start,
    // 0x1000.
    if (!wanted || address >= w.address + w.length || w.address >= address + size)
      continue;
    // The client finds the watchpoint by an address inside it.
    watchHit_ = fmt::format("T05{}:{:x};", w.type == '2' ? "watch" : w.type == '3' ? "rwatch" : "awatch",
                            std::max(address, w.address));
    return;
  }
}

// Waits for one batch of bytes and gives it to the decoder, which may need several batches to
// complete a packet. False means the client is gone and already closed, so the caller must stop
// using it.
bool GdbServer::receive() {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(client_, buffer, sizeof buffer, 0);
    if (got > 0) {
      decoder_.feed({buffer, static_cast<std::size_t>(got)});
      return true;
    }
    if (got < 0 && errno == EINTR)
      continue;
    say("gdb left; the boot runs on");
    closeClient();
    return false;
  }
}

bool GdbServer::interrupted() {
  pollfd poller{client_, POLLIN, 0};
  // A timeout of 0 makes this a glance: without waiting bytes the CPU runs on at once.
  if (::poll(&poller, 1, 0) <= 0)
    return false;
  if (!receive())
    return false;
  bool interrupt = false;
  // While the CPU runs, the client sends nothing but the interrupt byte.
  while (auto event = decoder_.next())
    interrupt = interrupt || event->kind == rsp::Event::Kind::interrupt;
  return interrupt;
}

void GdbServer::send(const std::string& payload) {
  // The framed packet is kept because the client may answer that it arrived damaged, and serve()
  // then sends the same bytes again.
  lastSent_ = rsp::frame(payload);
  for (std::size_t sent = 0; sent < lastSent_.size();) {
    // A send may take just part of the packet, so the loop goes on from where it stopped. Without
    // MSG_NOSIGNAL a vanished client would end the process by SIGPIPE.
    const ssize_t put = ::send(client_, lastSent_.data() + sent, lastSent_.size() - sent, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0)
      return; // the next receive finds the client gone
    sent += static_cast<std::size_t>(put);
  }
}

// Reports a stop and then handles packets until the client resumes, detaches or disappears. On
// return the CPU goes on, and waitingForStop_ tells whether the client expects an answer when it
// next stops.
void GdbServer::serve(const std::string& stopReply, const std::string& note) {
  // Kept for the ? packet, with which a client asks why the program stands still.
  lastStop_ = stopReply;
  // The client accepts console text only while it believes the program runs, so the note must go
  // out before the stop reply.
  if (waitingForStop_ && !note.empty()) {
    const std::string line = note + "\n";
    send("O" + rsp::toHex({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()}));
  }
  if (waitingForStop_)
    send(stopReply);
  waitingForStop_ = false;
  serving_ = true;
  // Clears serving_ on every way out of the loop, exceptions included. If it stayed set,
  // dataAccessed would ignore watchpoints from then on.
  struct Served {
    bool& serving;
    ~Served() { serving = false; }
  } served{serving_};
  while (client_ >= 0) {
    auto event = decoder_.next();
    if (!event) {
      if (!receive())
        return;
      continue;
    }
    switch (event->kind) {
    case rsp::Event::Kind::ack:
    case rsp::Event::Kind::interrupt: // already stopped
      break;
    case rsp::Event::Kind::nak:
      ::send(client_, lastSent_.data(), lastSent_.size(), MSG_NOSIGNAL);
      break;
    // A minus sign asks the client to send the damaged packet again.
    case rsp::Event::Kind::corrupt:
      ::send(client_, "-", 1, MSG_NOSIGNAL);
      break;
    // The packet did arrive, so it is acknowledged and refused; asking for it again would bring
    // the same length.
    case rsp::Event::Kind::oversized:
      if (ackMode_)
        ::send(client_, "+", 1, MSG_NOSIGNAL);
      send("E22");
      break;
    case rsp::Event::Kind::packet: {
      // The acknowledgement precedes the reply. The packet that turns acknowledgements off still
      // gets one, as ackMode_ changes only while it is handled.
      if (ackMode_)
        ::send(client_, "+", 1, MSG_NOSIGNAL);
      switch (handle(event->payload)) {
      case Resume::none:
        break;
      case Resume::step:
        stepping_ = true;
        waitingForStop_ = true;
        return;
      case Resume::run:
        waitingForStop_ = true;
        return;
      case Resume::detach:
        say("gdb detached; the boot runs on");
        closeClient();
        return;
      }
      break;
    }
    }
  }
}

// Sends the reply to one packet and tells serve() whether to leave its loop. The resuming packets
// c and s get no reply here: theirs is the next stop. An unknown packet gets an empty reply, the
// protocol's way of saying that it is not supported.
GdbServer::Resume GdbServer::handle(const std::string& packet) {
  const std::string_view p = packet;
  emu::X86Emulator& cpu = *current_->cpu;
  // A resume packet may name the address to go on from, which then replaces the instruction
  // pointer.
  auto resumeAt = [&](std::string_view address) {
    if (const auto at = rsp::parseNumber(address))
      cpu.setDebugRegister(DebugReg::ip, *at);
  };
  if (p.starts_with("qSupported")) {
    send(fmt::format("PacketSize={:x};qXfer:features:read+;qXfer:libraries:read+;qXfer:exec-file:read+;"
                     "swbreak+;hwbreak+;QStartNoAckMode+;exec-events+",
                     rsp::kMaxPayload));
  } else if (p == "QStartNoAckMode") {
    send("OK");
    ackMode_ = false;
  } else if (p == "?") {
    send(lastStop_);
  } else if (p == "g") {
    send(registers());
  } else if (p.starts_with('G')) {
    send(setRegisters(p.substr(1)) ? "OK" : "E01");
  } else if (p.starts_with('P')) {
    const auto equals = p.find('=');
    // The index is capped rather than truncated: 0x100000000 cut to 32 bits would become 0 and
    // write ax, while the cap yields a number that setRegister rejects.
    const auto index = equals == std::string_view::npos ? std::nullopt : rsp::parseNumber(p.substr(1, equals - 1));
    send(index && setRegister(static_cast<unsigned>(std::min<std::uint64_t>(*index, ~0u)), p.substr(equals + 1)) ? "OK"
                                                                                                              : "E01");
  } else if (p.starts_with('m')) {
    send(readMemory(p.substr(1)));
  } else if (p.starts_with('M')) {
    send(writeMemory(p.substr(1)));
  } else if (p.starts_with("Z0,") || p.starts_with("Z1,") || p.starts_with("z0,") || p.starts_with("z1,")) {
    send(breakpoint(p[0] == 'Z', p.substr(1)));
  } else if (p.size() > 2 && (p[0] == 'Z' || p[0] == 'z') && p[1] >= '2' && p[1] <= '4' && p[2] == ',') {
    send(watchpoint(p[0] == 'Z', p.substr(1)));
  } else if (p.starts_with('c')) {
    resumeAt(p.substr(1));
    return Resume::run;
  } else if (p.starts_with('s')) {
    resumeAt(p.substr(1));
    return Resume::step;
  } else if (p == "D" || p.starts_with("D;")) {
    send("OK");
    return Resume::detach;
  } else if (p == "k" || p.starts_with("vKill")) {
    // A kill ends the debugging session and not the simulation: the boot runs on as after a
    // detach.
    return Resume::detach;
  } else if (p.starts_with('H') || p.starts_with('T')) {
    send("OK"); // one CPU, one thread
  } else if (p == "qAttached") {
    // Says that the client attached to a running program, so that on quitting it detaches instead
    // of killing.
    send("1");
  } else if (p == "qC") {
    send("QC1");
  } else if (p == "qfThreadInfo") {
    send("m1");
  } else if (p == "qsThreadInfo") {
    send("l");
  } else if (p == "qOffsets") {
    // Every program file lies where it was linked (the symbol file) or where nothing runs.
    send("");
  } else if (p.starts_with("qSymbol")) {
    send("OK");
  } else if (p.starts_with("qXfer:")) {
    // qXfer:object:read:annex:offset,length
    std::vector<std::string_view> parts;
    // Takes up to four fields from the front and the range from behind the last colon.
    // "qXfer:features:read:target.xml:0,ffb" gives features, read and target.xml, with the range
    // 0,ffb.
    for (std::size_t at = 0; parts.size() < 4;) {
      const auto colon = p.find(':', at);
      parts.push_back(p.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
      if (colon == std::string_view::npos)
        break;
      at = colon + 1;
    }
    const auto last = p.rfind(':');
    if (parts.size() < 4 || parts[2] != "read")
      send("");
    else
      send(transfer(parts[1], parts[3], p.substr(last + 1)));
  } else {
    send(""); // not supported: the client falls back or does without
  }
  return Resume::none;
}

std::string GdbServer::registers() const {
  const emu::X86Emulator& cpu = *current_->cpu;
  std::string out;
  for (const auto& slot : layout(cpu))
    out += rsp::toHexLittleEndian(cpu.debugRegister(slot.reg), sizeOf(slot, cpu));
  return out;
}

// Registers are taken in layout order until the text runs out. A malformed value gives an error,
// and the registers before it keep their new values.
bool GdbServer::setRegisters(std::string_view hex) {
  emu::X86Emulator& cpu = *current_->cpu;
  std::size_t at = 0;
  for (const auto& slot : layout(cpu)) {
    const unsigned digits = 2 * sizeOf(slot, cpu);
    if (at + digits > hex.size())
      break; // the client may send fewer registers than it knows of
    const auto value = rsp::fromHexLittleEndian(hex.substr(at, digits));
    if (!value)
      return false;
    cpu.setDebugRegister(slot.reg, *value);
    at += digits;
  }
  return true;
}

bool GdbServer::setRegister(unsigned index, std::string_view hex) {
  emu::X86Emulator& cpu = *current_->cpu;
  const auto slots = layout(cpu);
  // The length must fit the register exactly: eight digits for a 4-byte one, sixteen for an 8-byte
  // one. Numbers past the layout, such as those of the x87 registers, are refused.
  if (index >= slots.size() || hex.size() != 2 * sizeOf(slots[index], cpu))
    return false;
  const auto value = rsp::fromHexLittleEndian(hex);
  if (!value)
    return false;
  cpu.setDebugRegister(slots[index].reg, *value);
  return true;
}

std::string GdbServer::readMemory(std::string_view args) const {
  const auto range = addressAndLength(args);
  // A byte takes two hex digits in the reply, so at most half the payload size can be read at
  // once. The test also keeps a wild length from allocating a huge buffer.
  if (!range || range->second > rsp::kMaxPayload / 2)
    return "E01";
  std::vector<std::uint8_t> bytes(range->second);
  try {
    // RAM and flash only: a read of a device register would have side effects.
    current_->cpu->read(range->first, bytes.data(), bytes.size());
  } catch (const emu::EmuError&) {
    return "E14";
  }
  return rsp::toHex(bytes);
}

// The packet is "address,length:data". The data must hold exactly the announced number of bytes,
// and everything is checked before the first byte is written.
std::string GdbServer::writeMemory(std::string_view args) {
  const auto colon = args.find(':');
  const auto range = addressAndLength(args.substr(0, colon));
  if (colon == std::string_view::npos || !range)
    return "E01";
  const auto bytes = rsp::fromHex(args.substr(colon + 1));
  if (!bytes || bytes->size() != range->second)
    return "E01";
  // Flash is read-only to the debugger too, as to the code that runs from it: a debugger on a
  // real board cannot patch the module in place, and a boot with a changed flash would no longer
  // be the boot of the image it names.
  if (range->second != 0 && range->first < map::kFlashBase + map::kFlashSize &&
      range->first + range->second > map::kFlashBase)
    return "E14";
  try {
    current_->cpu->write(range->first, bytes->data(), bytes->size());
  } catch (const emu::EmuError&) {
    return "E14";
  }
  return "OK";
}

// Only records the address; beforeInstruction compares it with the next instruction, so memory
// reads show the original code. The kind is parsed as a length and not used. Setting an address
// twice keeps one entry, and removing an absent one still succeeds.
std::string GdbServer::breakpoint(bool insert, std::string_view args) {
  // "type,address,kind"
  const bool hardware = args[0] == '1';
  const auto range = addressAndLength(args.substr(2));
  if (!range)
    return "E01";
  auto& set = hardware ? hardwareBreakpoints_ : softwareBreakpoints_;
  if (insert)
    set.insert(range->first);
  else
    set.erase(range->first);
  return "OK";
}

std::string GdbServer::watchpoint(bool insert, std::string_view args) {
  // "type,address,length": kept by the server, as breakpoints are, on memory only (a device
  // register is not memory the CPU could watch here).
  const char type = args[0];
  const auto range = addressAndLength(args.substr(2));
  if (!range || range->second == 0 || range->second > 4096)
    return "E01";
  const Watchpoint watch{type, range->first, range->second};
  auto same = [&](const Watchpoint& w) {
    return w.type == watch.type && w.address == watch.address && w.length == watch.length;
  };
  if (insert) {
    // A trial read shows whether the range is memory at all. If it fails, the client learns now
    // that the watchpoint cannot work.
    std::vector<std::uint8_t> probe(range->second);
    try {
      current_->cpu->read(range->first, probe.data(), probe.size());
    } catch (const emu::EmuError&) {
      return "E14";
    }
    watchpoints_.push_back(watch);
  } else {
    // Removes every equal entry, so one removal also undoes a repeated insertion.
    std::erase_if(watchpoints_, same);
  }
  applyWatchpoints();
  return "OK";
}

// Sends a document in pieces that the client asks for by offset and length. The reply starts with
// m when more follows and with l for the last piece. Of a 10-byte document, 0,4 gives m and 4
// bytes, 4,100 gives l and the other 6, and an offset of 10 gives a bare l.
std::string GdbServer::transfer(std::string_view object, std::string_view annex, std::string_view range) const {
  std::string document;
  if (object == "features" && annex == "target.xml")
    document = targetDescription();
  else if (object == "libraries")
    document = libraryList();
  else if (object == "exec-file")
    document = !current_->execFile.empty() ? current_->execFile.string() : current_->program.string();
  else
    return "E00";
  const auto window = addressAndLength(range);
  if (!window)
    return "E01";
  if (window->first >= document.size())
    return "l";
  const std::string part = document.substr(window->first, window->second);
  return (window->first + part.size() >= document.size() ? "l" : "m") + part;
}

std::string GdbServer::targetDescription() const {
  // The architecture alone: the client then uses its own register layout for it, of which the
  // register packet sends the leading part. No operating system: the client then takes the
  // images from the library list (and its build may know no other ABI for a PE image anyway).
  return fmt::format("<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\">"
                     "<target version=\"1.0\"><architecture>{}</architecture><osabi>none</osabi></target>",
                     current_->cpu->arch() == emu::Arch::x64 ? "i386:x86-64" : "i386");
}

// The address given for an image is where its first section lies in memory, as worked out by
// imagePlaced.
std::string GdbServer::libraryList() const {
  std::string out = "<library-list>";
  for (std::size_t i = 0; i < current_->libraries.size(); ++i)
    out += fmt::format("<library name=\"{}\"><segment address=\"0x{:x}\"/></library>",
                       xmlEscape(current_->libraries[i].symbols.string()), current_->libraries[i].segment);
  // The first symbol file is already the client's program file, so the platform's symbols are
  // listed only when a different file has taken its place; otherwise the client would load them
  // twice.
  if (!current_->platformSymbols.empty() && current_->platformSymbols != current_->execFile)
    out += fmt::format("<library name=\"{}\"><segment address=\"0x{:x}\"/></library>",
                       xmlEscape(current_->platformSymbols.string()), current_->cpu->trapRegion());
  return out + "</library-list>";
}

} // namespace sim::debug
