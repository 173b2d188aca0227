// The lock box client of the recorder (host-compiled, called directly) and the platform's lock
// box behind SMM Communication.
#include "boot_fixture.h"
#include "support/violations.h"

#include <deque>
#include <functional>

namespace bootscript_test {
namespace {

const void* const kNoKey = nullptr;
namespace lock_box = sim::lock_box;
// Where the lock box writes its answer into a communication buffer.
constexpr std::uint64_t kStatusSlot = lock_box::kCommunicateHeaderSize + lock_box::kHandlerStatusAt;

// The helpers call the module's internal functions by name, so start() has to come first in each
// test. Inside the tests they hide the free functions save(), update(), restore() and
// setAttributes() of the boot fixture, which build expected messages instead of sending them.
class LockBoxTest : public BootTest {
protected:
  // Each call replaces the machine, so pointers into the former one end here. The log is cleared
  // so that a test sees its own calls and not those of the module's start.
  void start(Services services = {}) {
    Boot& b = make(sim::Runner::host, services);
    dxe = &b.start();
    b.platform.log().clear();
  }
  Boot& b() { return *boot; }
  // The key as the module passes it: a GUID in memory.
  const void* key(const sim::Guid& guid) {
    // A deque does not move its elements on push_back, so key pointers handed out earlier stay
    // valid; a vector could reallocate under them.
    keys.push_back(guid);
    return keys.back().bytes.data();
  }
  std::uint64_t save(const sim::Guid& guid, const void* buffer, std::uint64_t length) {
    return b().internals(*dxe).call<std::uint64_t>("LockBoxSave", key(guid), buffer, length);
  }
  std::uint64_t update(const sim::Guid& guid, std::uint64_t offset, const void* buffer,
                       std::uint64_t length) {
    return b().internals(*dxe).call<std::uint64_t>("LockBoxUpdate", key(guid), offset, buffer, length);
  }
  // `length` goes in as the buffer's capacity and comes back as the length restored or needed.
  // Both pointers null ask for a restore to the address the data was saved from.
  std::uint64_t restore(const sim::Guid& guid, void* buffer, std::uint64_t* length) {
    return b().internals(*dxe).call<std::uint64_t>("LockBoxRestore", key(guid), buffer, length);
  }
  std::uint64_t setAttributes(const sim::Guid& guid, std::uint64_t attributes) {
    return b().internals(*dxe).call<std::uint64_t>("LockBoxSetAttributes", key(guid), attributes);
  }

  // The module instance under test, set by start(). Not to be confused with b().dxe, through which
  // the tests reach the machine.
  sim::DxePhase::Instance* dxe = nullptr;
  std::deque<sim::Guid> keys;
};

TEST_F(LockBoxTest, SaveSendsTheDocumentedBufferByteForByte) {
  start();
  // 0x7F000000 lies in this board's SMRAM, which the lock box takes only from code in SMM.
  b().platform.setSmm(true);
  EXPECT_EQ(save(kDataKey, reinterpret_cast<void*>(0x7F00'0000), 39), status::success);
  b().platform.setSmm(false);
  ASSERT_EQ(b().lockBox.messages().size(), 1u);
  const auto& message = b().lockBox.messages()[0];
  // 16 bytes of handler GUID and 8 of MessageLength precede the 48-byte message: 8 for operation
  // and size, 8 for the return status, 16 for the key and 8 for each of two operands. 24 + 48 =
  // 72.
  EXPECT_EQ(message.commSize, 72u);
  const std::vector<std::uint8_t> expected = {
      0xBD, 0xFE, 0x3C, 0x2A, 0xE8, 0x27, 0x0A, 0x4D, 0x8B, 0x79, 0xD6, 0x88, 0xC2, 0xA3, 0xE1,
      0xC0, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x30, 0x00,
      0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x65, 0xB9, 0xA6, 0xAE, 0xF5,
      0xDC, 0x11, 0x43, 0xB4, 0xB8, 0x0F, 0x12, 0x46, 0x44, 0x94, 0xD2, 0x00, 0x00, 0x00, 0x7F,
      0x00, 0x00, 0x00, 0x00, 0x27, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(message.bytes, expected);
}

TEST_F(LockBoxTest, EachOperationSendsItsSizesAndOperands) {
  start();
  std::uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const auto address = reinterpret_cast<std::uint64_t>(data);
  // More than the 16 bytes saved, so the test can tell the capacity sent (100) from the length
  // that comes back (16).
  std::uint64_t capacity = 100;
  save(kDataKey, data, 16);
  update(kDataKey, 4, data, 8);
  restore(kDataKey, data, &capacity);
  restore(kDataKey, nullptr, nullptr);
  setAttributes(kDataKey, 1);
  EXPECT_EQ(b().sent(), (std::vector<Sent>{{1, kDataKey, {address, 16}},
                                           {2, kDataKey, {4, address, 8}},
                                           {3, kDataKey, {address, 100}},
                                           {3, kDataKey, {0, 0}},
                                           {4, kDataKey, {1}}}));
  // CommSize is 56 plus 8 per operand: 64 for the attributes, 72 for save and restore, 80 for
  // update with its three.
  std::vector<std::uint64_t> sizes;
  for (const auto& message : b().lockBox.messages())
    sizes.push_back(message.commSize);
  EXPECT_EQ(sizes, (std::vector<std::uint64_t>{72, 80, 72, 72, 64}));
  EXPECT_EQ(capacity, 16u) << "the length restored comes back";
  EXPECT_TRUE(b().platform.violations().empty());
}

TEST_F(LockBoxTest, ParameterChecksComeBeforeAnyMessage) {
  start();
  std::uint8_t data[4] = {};
  void* const noBuffer = nullptr;
  std::uint64_t* const noLength = nullptr;
  std::uint64_t length = 4;
  // The cases without a key bypass the helpers, which would always supply one. Their literals
  // carry `ul` because the call takes its argument types from what it is given.
  const struct {
    const char* what;
    std::function<std::uint64_t()> call;
  } cases[] = {
      {"save without key",
       [&] { return b().internals(*dxe).call<std::uint64_t>("LockBoxSave", kNoKey, data, 4ul); }},
      {"save without buffer", [&] { return save(kDataKey, noBuffer, 4); }},
      {"save of 0 bytes", [&] { return save(kDataKey, data, 0); }},
      {"update without buffer", [&] { return update(kDataKey, 0, noBuffer, 4); }},
      {"update of 0 bytes", [&] { return update(kDataKey, 0, data, 0); }},
      {"update without key",
       [&] { return b().internals(*dxe).call<std::uint64_t>("LockBoxUpdate", kNoKey, 0ul, data, 4ul); }},
      {"restore with buffer, no length", [&] { return restore(kDataKey, data, noLength); }},
      {"restore with length, no buffer", [&] { return restore(kDataKey, noBuffer, &length); }},
      {"restore without key",
       [&] { return b().internals(*dxe).call<std::uint64_t>("LockBoxRestore", kNoKey, data, &length); }},
      {"attributes without key",
       [&] { return b().internals(*dxe).call<std::uint64_t>("LockBoxSetAttributes", kNoKey, 1ul); }},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.call(), status::invalidParameter) << c.what;
  // This holds because start() emptied the log; the checks have to come before the lookup of the
  // communication protocol.
  EXPECT_TRUE(b().platform.log().calls().empty()) << "not even LocateProtocol";
  EXPECT_EQ(length, 4u);
}

TEST_F(LockBoxTest, WithoutSmmCommunicationEveryOperationIsNotStarted) {
  start({.communication = false});
  std::uint8_t data[4] = {};
  std::uint64_t length = 4;
  // Taken as a baseline, since starting the module may already have looked up protocols.
  const unsigned lookups = b().platform.callCount("LocateProtocol");
  EXPECT_EQ(save(kDataKey, data, 4), status::notStarted);
  EXPECT_EQ(update(kDataKey, 0, data, 4), status::notStarted);
  EXPECT_EQ(restore(kDataKey, data, &length), status::notStarted);
  EXPECT_EQ(setAttributes(kDataKey, 1), status::notStarted);
  EXPECT_EQ(length, 4u);
  // One lookup per operation: a failed one is not remembered, so a protocol installed later would
  // still be found.
  EXPECT_EQ(b().platform.callCount("LocateProtocol"), lookups + 4) << "looked up afresh every time";
}

TEST_F(LockBoxTest, UnansweredMessageGivesAllOnes) {
  start();
  b().platform.inject({"Communicate", status::deviceError, 0});
  std::uint8_t data[4] = {};
  std::uint64_t length = 4;
  // The return status leaves as all ones and no handler overwrites it. The client passes that on,
  // not the deviceError of Communicate.
  EXPECT_EQ(save(kDataKey, data, 4), ~0ull);
  EXPECT_EQ(restore(kDataKey, data, &length), ~0ull);
  EXPECT_EQ(length, 4u) << "the unanswered DataSize is the caller's own";
}

// The platform's lock box: the answers that the client's rules leave to it.
TEST_F(LockBoxTest, LockBoxAnswersSoundly) {
  start();
  std::uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::uint8_t other[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  std::uint8_t out[8] = {};
  // An ASSERT, because the lines below dereference the entry that this save creates.
  ASSERT_EQ(save(kDataKey, data, 8), status::success);
  // A copy by value, to compare with the box after the refused calls.
  const auto copy = *b().lockBox.data(kDataKey);
  const std::uint64_t smram = b().lockBox.find(kDataKey)->smram;
  EXPECT_TRUE(b().smm.pool().contains(smram)) << "the copy lies in SMRAM";

  std::uint64_t length = 8;
  // A key can be saved once; changing its data afterwards takes an update.
  EXPECT_EQ(save(kDataKey, other, 8), status::alreadyStarted);
  // Offset 4 plus 5 bytes ends at 9, one past the 8 saved.
  EXPECT_EQ(update(kDataKey, 4, other, 5), status::bufferTooSmall);
  // In 64 bits ~0 + 2 gives 1, which a check of the plain sum against 8 would let through.
  EXPECT_EQ(update(kDataKey, ~0ull, other, 2), status::bufferTooSmall) << "offset + size wraps";
  EXPECT_EQ(b().lockBox.data(kDataKey), copy) << "refusals change nothing";

  length = 7;
  EXPECT_EQ(restore(kDataKey, out, &length), status::bufferTooSmall);
  EXPECT_EQ(length, 8u) << "the length it needs";
  EXPECT_EQ(out[0], 0) << "nothing written";

  length = 8;
  // No box was saved under this key, and each of the three operations has to say so rather than
  // create one.
  EXPECT_EQ(restore(kBootTimeKey, out, &length), status::notFound);
  EXPECT_EQ(update(kBootTimeKey, 0, other, 1), status::notFound);
  EXPECT_EQ(setAttributes(kBootTimeKey, 1), status::notFound);

  // The largest update that fits at this offset: 4 + 4 = 8. An off-by-one in the bounds check
  // would refuse it.
  EXPECT_EQ(update(kDataKey, 4, other, 4), status::success);
  length = 8;
  EXPECT_EQ(restore(kDataKey, out, &length), status::success);
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 8),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 9, 9, 9, 9}));

  // Restore in place: back over the memory it was saved from.
  std::fill(std::begin(data), std::end(data), 0);
  // `data` was just zeroed, so a 9 in its last byte can only come from the box, and shows that the
  // updated contents return, not those first saved.
  EXPECT_EQ(restore(kDataKey, nullptr, nullptr), status::success);
  EXPECT_EQ(data[7], 9);
}

TEST_F(LockBoxTest, RestoreInPlaceOnResumeHonoursTheAttribute) {
  start();
  // Two boxes that differ only in the attribute, so the second shows that a restore on resume is
  // not given to every box.
  std::uint8_t kept[4] = {1, 2, 3, 4}, plain[4] = {5, 6, 7, 8};
  save(kDataKey, kept, 4);
  save(kBootTimeKey, plain, 4);
  setAttributes(kDataKey, 1);
  // Both originals are wiped; a value seen afterwards was written by the restore.
  std::fill(std::begin(kept), std::end(kept), 0);
  std::fill(std::begin(plain), std::end(plain), 0);
  EXPECT_EQ(b().lockBox.restoreInPlace(), std::vector<sim::Guid>{kDataKey});
  EXPECT_EQ(std::vector<std::uint8_t>(kept, kept + 4), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(plain[0], 0);
}

// Messages that our client never sends: sizes and operands of their own.
struct Malformed {
  const char* what;
  // `messageSize` lies in the message itself, `messageLength` in the communicate header before it;
  // a sound message has the same value in both.
  std::uint32_t operation, messageSize;
  // `commSize` covers header and message, so it should be messageLength + 24.
  std::uint64_t messageLength, commSize, operand0;
};

TEST_F(LockBoxTest, MalformedMessagesAreRefusedAndFlagged) {
  testing_support::ExpectViolations violationsAreTheSubject;
  const Malformed cases[] = {
      {"unknown operation", 5, 48, 48, 72, 1},      {"MessageSize differs", 1, 40, 48, 72, 1},
      {"MessageLength differs", 1, 48, 40, 72, 1},  {"CommSize differs", 4, 40, 40, 72, 1},
      {"unknown attribute bits", 4, 40, 40, 64, 3},
  };
  for (const auto& c : cases) {
    start();
    auto& memory = b().memory();
    const auto message = lock_box::encode({.operation = c.operation,
                                           .key = kDataKey,
                                           .operands = {c.operand0, 8},
                                           .messageLength = c.messageLength,
                                           .messageSize = c.messageSize});
    const std::uint64_t buffer = b().bs().allocateCallerData(80),
                        size = b().bs().allocateCallerData(8);
    memory.write(buffer, message.data(), message.size());
    memory.store<std::uint64_t>(size, c.commSize);
    const std::uint64_t communicate = memory.load<std::uint64_t>(b().lockBox.interface());
    EXPECT_EQ(b().dxe.machine().call(communicate, {b().lockBox.interface(), buffer, size}),
              status::success)
        << c.what;
    EXPECT_EQ(memory.load<std::uint64_t>(buffer + kStatusSlot), status::invalidParameter) << c.what;
    EXPECT_EQ(b().platform.violations().size(), 1u) << c.what;
    EXPECT_TRUE(b().lockBox.copies().empty()) << c.what;
    boot.reset(); // the violation was asked for
  }
}

TEST_F(LockBoxTest, MessageForAnotherHandlerIsNotDelivered) {
  testing_support::ExpectViolations violationsAreTheSubject;
  start();
  auto& memory = b().memory();
  // A save for the handler named by kDataKey, which no SMM driver registered.
  const auto message =
      lock_box::encode({.operation = lock_box::kSave, .key = kDataKey, .handler = kDataKey});
  const std::uint64_t buffer = b().bs().allocateCallerData(80, 0),
                      size = b().bs().allocateCallerData(8);
  memory.write(buffer, message.data(), message.size());
  memory.store<std::uint64_t>(size, 64);
  const std::uint64_t communicate = memory.load<std::uint64_t>(b().lockBox.interface());
  EXPECT_EQ(b().dxe.machine().call(communicate, {b().lockBox.interface(), buffer, size}),
            status::notFound);
  EXPECT_EQ(memory.load<std::uint64_t>(buffer + kStatusSlot), ~0ull) << "no handler answered";
  EXPECT_EQ(b().platform.violations().size(), 1u);
  boot.reset();
}

} // namespace
} // namespace bootscript_test
