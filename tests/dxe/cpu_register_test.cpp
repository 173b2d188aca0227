// Slot 9: the CPU register's read-modify-write through the platform's protocol and its S3
// boot-script entry. The tests that look at the script need the boot-script recorder (the
// driver's bootscript/ part) to create and fill the table; they are marked "recorder".
#include <vector>

#include "dxe_fixture.h"
#include "sim/platform/recorder_record.h"
#include "sim/s3/boot_script.h"

namespace {

using sim::Access;
namespace status = sim::status;
namespace script = sim::script;

class DxeCpuRegister : public dxe_testing::DxeDriver {
protected:
  static constexpr std::uint32_t kOffset = 0x1200'4A80;
  static constexpr std::uint64_t kAddress = 0x80F2'A480; // 15:5.2, register 0x480

  sim::Board boardWith(std::uint32_t powerOn, std::uint64_t address = kAddress,
                       bool present = true) {
    sim::Board board;
    board.cpuRegisters.registers = {{0, 1, kOffset, address, powerOn, present}};
    return board;
  }
  // The low byte of `skip` decides whether the service acts; the first argument is a fixed pattern
  // that no test varies.
  std::uint64_t program(std::uint64_t skip = 0) {
    return callSlot(9, {0xC0FF'EE00'C0FF'EE00, skip});
  }
  std::uint32_t registerValue() { return cpu->value(0, 1, kOffset); }

  // The boot script as the recorder keeps it (through PCD token 55, on either runner).
  struct Script {
    std::uint64_t address = 0;
    std::uint32_t used = 0;
  };
  Script script() {
    const std::uint64_t record = pcd->get(55);
    if (record == 0)
      return {};
    const auto r = memory().load<sim::RecorderRecord>(record);
    return {r.scriptAddress, r.usedLength};
  }
  // The entries in use after the header.
  unsigned entries() { return (script().used - script::kHeaderLength) / script::kMemWriteLength; }
  std::vector<std::uint8_t> entry(unsigned index) {
    return memory().bytes(script().address + script::kHeaderLength +
                              script::kMemWriteLength * index,
                          script::kMemWriteLength);
  }
  std::vector<std::string> callNames() const { return platform->log().callNames(); }
};

// The entry that records a 32-bit write of `data` to `address` (zero-extended, as the driver
// takes the protocol's 32-bit answer).
std::vector<std::uint8_t> memWriteEntry(std::uint32_t address, std::uint32_t data) {
  return script::memWrite(address, data);
}

TEST_P(DxeCpuRegister, NonzeroSkipByteDoesNothing) {
  struct SkipCase {
    std::uint64_t argument; // the whole register; the service reads its low byte
    bool programs;
  };
  // 0xAB00 has a zero low byte and must still program the register; a service that compared the
  // whole argument with zero would fail that case.
  const SkipCase cases[] = {{1, false}, {0x80, false}, {0xFF, false}, {0, true}, {0xAB00, true}};
  for (const auto& c : cases) {
    startAndRun(boardWith(0x1234'5678));
    EXPECT_EQ(program(c.argument), status::success) << c.argument;
    if (c.programs) {
      // The top 12 bits survive and the low 20 are replaced: 0x12345678 & 0xFFF00000 is
      // 0x12300000, and 0x318C6 goes into the cleared bits.
      EXPECT_EQ(registerValue(), 0x1233'18C6u) << c.argument;
    } else {
      // An empty log shows that the skip is decided before the protocol is even looked up.
      EXPECT_TRUE(platform->log().entries().empty()) << c.argument;
      EXPECT_EQ(registerValue(), 0x1234'5678u);
    }
  }
}

TEST_P(DxeCpuRegister, AbsentProtocolMeansNothingIsTouched) {
  sim::Board board = boardWith(0x1234'5678);
  board.cpuRegisters.protocolInstalled = false;
  startAndRun(board);
  // The caller is not told of a missing protocol: the failed lookup shows only in the log, while
  // the service returns success.
  EXPECT_EQ(program(), status::success);
  EXPECT_EQ(callNames(), std::vector<std::string>{"LocateProtocol"});
  EXPECT_EQ(platform->log().entries().front().value, status::notFound);
  EXPECT_EQ(registerValue(), 0x1234'5678u);
  EXPECT_EQ(script().address, 0u) << "recorder: no table was started";
}

struct DropCase {
  const char* name;
  std::uint64_t address;
  bool present;
  testing_support::ExpectedAccesses hardware; // after GetRegisterAddress
};

TEST_P(DxeCpuRegister, GuardAndPresenceDropTheRequestBeforeTheRegisterIsRead) {
  // The cases stop at different steps. 0x80030A80 is bus 0, device 6, function 0, which the guard
  // refuses from the address alone, without a hardware access. The absent function gets past the
  // guard, and its presence read returns all ones, which ends the request.
  const DropCase cases[] = {
      {"device 6 function 0 refuses the offset", 0x8003'0A80, true, {}},
      {"absent function", kAddress, false,
       testing_support::ExpectedAccesses().mmioRead(0x80F2'A000, 4, 0xFFFF'FFFF)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startAndRun(boardWith(0x1234'5678, c.address, c.present));
    EXPECT_EQ(program(), status::success);
    EXPECT_EQ(callNames(), (std::vector<std::string>{"LocateProtocol", "GetRegisterAddress"}));
    EXPECT_TRUE(c.hardware.metBy(platform->log().hardware()));
    EXPECT_EQ(script().address, 0u) << "recorder: no entry";
  }
}

// Recorder.
TEST_P(DxeCpuRegister, ProgramsTheRegisterAndThenRecordsTheWrite) {
  struct ValueCase {
    std::uint32_t current, written;
    std::uint64_t address;
  };
  const ValueCase cases[] = {{0xFFFF'FFFF, 0xFFF3'18C6, kAddress},
                             {0x0000'0000, 0x0003'18C6, kAddress},
                             {0x1234'5678, 0x1233'18C6, kAddress},
                             {0x1234'5678, 0x1233'18C6, 0x8003'1A80}}; // device 6 function 1 passes
  for (const auto& c : cases) {
    startAndRun(boardWith(c.current, c.address));
    EXPECT_EQ(program(), status::success);
    const auto& log = platform->log().entries();
    ASSERT_GE(log.size(), 5u);
    EXPECT_EQ(log[0].name, "LocateProtocol");
    EXPECT_EQ(log[1].name, "GetRegisterAddress");
    EXPECT_EQ(std::vector(log[1].args.begin(), log[1].args.begin() + 3),
              (std::vector<std::uint64_t>{0, 1, kOffset}));
    EXPECT_EQ(log[2], Access::mmioRead(c.address & ~0xFFFull, 4, 0x3CF4'8086)) << "presence";
    EXPECT_EQ(log[3].name, "ReadRegister");
    EXPECT_EQ(log[3].value, c.current);
    EXPECT_EQ(log[4].name, "WriteRegister");
    EXPECT_EQ(log[4].args, (std::vector<std::uint64_t>{0, 1, kOffset, c.written}));
    EXPECT_EQ(platform->log().hardware().size(), 1u)
        << "the register itself goes through the protocol";
    EXPECT_EQ(registerValue(), c.written);

    EXPECT_EQ(script().used, script::kHeaderLength + script::kMemWriteLength);
    EXPECT_EQ(entry(0), memWriteEntry(static_cast<std::uint32_t>(c.address), c.written));
  }
}

// Recorder.
TEST_P(DxeCpuRegister, EntryBytesAreExactlyTheMemoryWriteOfTheNewValue) {
  startAndRun(boardWith(0xFFFF'FFFF));
  program();
  // Literal bytes keep this check independent of memWriteEntry: 0x80F2A480 appears as 80 A4 F2 80
  // and four zero bytes, 0xFFF318C6 as C6 18 F3 FF.
  EXPECT_EQ(entry(0), (std::vector<std::uint8_t>{0x02, 0x00, 0x17, 0x02, 0x00, 0x00, 0x00, 0x01,
                                                 0x00, 0x00, 0x00, 0x80, 0xA4, 0xF2, 0x80, 0x00,
                                                 0x00, 0x00, 0x00, 0xC6, 0x18, 0xF3, 0xFF}));
}

// Recorder.
TEST_P(DxeCpuRegister, NoRoomInTheScriptStillWritesTheRegisterOnce) {
  startAndRun(boardWith(0));
  // Injected after startAndRun, so the failure meets the service's call and not the driver's
  // entry.
  platform->inject({"AllocatePages", status::outOfResources, 0}); // the table cannot be created
  EXPECT_EQ(program(), status::success);
  EXPECT_EQ(platform->callCount("WriteRegister"), 1u);
  EXPECT_EQ(registerValue(), 0x0003'18C6u);
  EXPECT_EQ(script().address, 0u);
}

// Recorder.
TEST_P(DxeCpuRegister, EachCallAppendsItsOwnEntry) {
  startAndRun(boardWith(0x1234'5678));
  const unsigned before = platform->callCount("LocateProtocol");
  program();
  program();
  EXPECT_EQ(platform->callCount("LocateProtocol"), before + 2) << "located afresh on every call";
  ASSERT_EQ(script().used, script::kHeaderLength + 2 * script::kMemWriteLength);
  EXPECT_EQ(entry(0), memWriteEntry(kAddress, 0x1233'18C6));
  EXPECT_EQ(entry(1), memWriteEntry(kAddress, 0x1233'18C6));
}

// Recorder. The guard on device 6 function 0 of sockets 0 and 1, request by request through the
// internal list routine (host only); every other socket passes everything.
class DxeCpuRegisterInternals : public DxeCpuRegister {};

TEST_P(DxeCpuRegisterInternals, GuardLetsOnlyTheListedOffsetsThroughOnDevice6Function0) {
  struct Request {
    std::uint32_t offset, mask;
    bool passes; // on sockets 0 and 1
  };
  const Request requests[] = {
      {0x1200'4A80, 0xFFF0'0000, false},
      {0x1200'4480, 0xFFF0'0000, true},
      {0x1200'4464, 0xFFF8'1FFF, false},
      {0x1200'4464, 0xFFFF'FFFF, true},
      {0x1200'2490, 0, true},
      {0x1200'44BC, 0, true},
      {0x1200'4B04, 0, true},
      {0x1200'43F4, 0, true},
      {0x1200'448C, 0, true},
      {0x1200'4A8C, 0, true},
      {0x1200'4A78, 0, true},
      {0x1200'4A84, 0, false},
  };
  for (std::uint8_t socket : {0, 1, 2}) {
    SCOPED_TRACE(int(socket));
    // Device 6 function 0 of the socket's bus; the register number is the offset's low 12 bits.
    const std::uint64_t function = 0x8003'0000 + (std::uint64_t{socket} << 26);
    sim::Board board;
    board.cpuRegisters.registers.clear();
    for (const auto& r : requests)
      if (r.offset != 0x1200'4464 || r.mask == 0xFFF8'1FFF)
        board.cpuRegisters.registers.push_back(
            {socket, 1, r.offset, function + (r.offset & 0xFFF), 0, true});
    startAndRun(board);

    const std::uint64_t list = callerData(16 * std::size(requests), 0);
    for (std::size_t i = 0; i < std::size(requests); ++i) {
      memory().store<std::uint8_t>(list + 16 * i, 1);
      memory().store<std::uint32_t>(list + 16 * i + 4, requests[i].offset);
      memory().store<std::uint32_t>(list + 16 * i + 8, requests[i].mask);
      memory().store<std::uint32_t>(list + 16 * i + 12, 0x0000'0100);
    }
    internals().callEfi("ProgramCpuRegisterList", {socket, list, std::size(requests)},
                        {sim::ArgKind::u8, sim::ArgKind::uintn, sim::ArgKind::uintn},
                        sim::ArgKind::uintn);

    std::vector<std::vector<std::uint8_t>> want, got;
    for (const auto& r : requests)
      if (r.passes || socket > 1)
        want.push_back(
            memWriteEntry(static_cast<std::uint32_t>(function + (r.offset & 0xFFF)), 0x100));
    EXPECT_EQ(platform->callCount("WriteRegister"), want.size());
    for (unsigned i = 0; i < entries(); ++i)
      got.push_back(entry(i));
    EXPECT_EQ(got, want);
  }
}

INSTANTIATE_ON_BOTH_RUNNERS(DxeCpuRegister);
// A fixture of its own gives the tests that call an internal routine by name a separate runner
// list, without the emulator.
INSTANTIATE_ON_HOST_RUNNER(DxeCpuRegisterInternals);

} // namespace
