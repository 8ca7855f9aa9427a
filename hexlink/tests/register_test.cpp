#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "HexlinkStatus.h"
#include "Platform.h"
#include "PlatformCommsCommon.h"
#include "RegisterAccess.h"
#include "comms_test_util.h"
#include "error_test_util.h"
#include "live_record_util.h"
#include "hexlinkv2.h"

using namespace hexlink;
using namespace hexlink_test;

namespace {

// These names pick the function for fault injection and call counts, and its lines in the call
// log.
const char kRead[] = "EMULATE_COMMS_Read_CCI";
const char kWrite[] = "EMULATE_COMMS_Write_CCI";

// The comms interfaces' register bus with a clock that only sleeps move.
class TestClock : public CommsRegisterBus {
 public:
  uint64_t TickMs() override { return now; }
  // The hook runs after the time has moved and before the wait goes on, so a register it changes
  // is seen by the next read.
  void SleepMs(uint32_t ms) override {
    sleeps.push_back(ms);
    now += ms;
    if (onSleep) onSleep();
  }
  // The start lies far above the time-outs used here, so a wait has to measure from its own first
  // tick. Taken as elapsed time, 1000000 would end it at once.
  uint64_t now = 1000000;
  std::vector<uint32_t> sleeps;
  // A hook stays installed until it is replaced, so later waits in the same test run it too.
  std::function<void()> onSleep;
};

// GoogleTest builds a new fixture for each test, so the clock starts over with no recorded sleeps
// and no hook.
class Registers : public EmulateComms {
 protected:
  void SetUp() override {
    EmulateComms::SetUp();
    comms = OpenCci();
    ASSERT_NE(comms, nullptr);
    // If the assertion above ends SetUp early, TearDown still runs with previousBus null, and
    // installing null selects the default bus.
    previousBus = SetMapRegisterBus(&clock);
  }
  void TearDown() override {
    // The installed bus is a member of this fixture, so it has to be taken out before the fixture
    // is destroyed, or the global setting would point to a dead object.
    SetMapRegisterBus(previousBus);
    EmulateComms::TearDown();
  }
  void Store(uint64_t address, const std::vector<uint8_t>& bytes) {
    library->WriteRegister("CCI", 0x48, address, bytes);
  }
  // A fresh stand-in (empty log and registers) under a fresh record.
  void Reopen() {
    // Releasing before the reset keeps whatever the release logs out of the fresh log. A failed
    // assertion here leaves only Reopen, not the test that called it.
    ASSERT_EQ(HEXLINKV2_CommsLegacyReleaseInterface(&comms), kSuccess);
    library->Reset();
    comms = OpenCci();
  }
  std::vector<uint8_t> Stored(uint64_t address, uint32_t count) {
    return library->ReadRegister("CCI", 0x48, address, count);
  }

  CommsInterface* comms = nullptr;
  TestClock clock;
  RegisterBus* previousBus = nullptr;
};

TEST_F(Registers, SingleValuesOfEveryWidthWithAndWithoutSwap) {
  struct Case {
    uint32_t bytes;
    uint64_t swap, value;
    std::vector<uint8_t> wire;  // as the comms library holds them
  };
  // Both swap settings expect the same wire bytes from reversed values. Without swap 0x1234 is
  // held low byte first as 34 12; with swap it takes 0x3412 to give 34 12. A single byte has
  // nothing to reverse.
  const Case cases[] = {
      {1, 0, 0xA5, {0xA5}},
      {1, 1, 0xA5, {0xA5}},
      {2, 0, 0x1234, {0x34, 0x12}},
      {2, 1, 0x3412, {0x34, 0x12}},
      {4, 0, 0x11223344, {0x44, 0x33, 0x22, 0x11}},
      {4, 1, 0x44332211, {0x44, 0x33, 0x22, 0x11}},
      {8, 0, 0x0102030405060708, {8, 7, 6, 5, 4, 3, 2, 1}},
      {8, 1, 0x0807060504030201, {8, 7, 6, 5, 4, 3, 2, 1}},
  };
  uint64_t address = 0x100;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes << " bytes, swap " << c.swap);
    // The setting stays on the handle, so each case sets it, 0 included, instead of inheriting it
    // from the case before.
    ASSERT_EQ(HEXLINKV2_CommsChangeEndianess(comms, c.swap), kSuccess);
    int64_t status = 0;
    switch (c.bytes) {
      case 1: status = HEXLINKV2_Write8(comms, address, static_cast<uint8_t>(c.value)); break;
      case 2: status = HEXLINKV2_Write16(comms, address, static_cast<uint16_t>(c.value)); break;
      case 4: status = HEXLINKV2_Write32(comms, address, static_cast<uint32_t>(c.value)); break;
      case 8: status = HEXLINKV2_Write64(comms, address, c.value); break;
    }
    ASSERT_EQ(status, kSuccess);
    EXPECT_EQ(Stored(address, c.bytes), c.wire);

    // The read gets its own bytes 0x1000 higher, not those just written, so equal mistakes in
    // writing and reading cannot cancel out. The first case writes at 0x100 and reads at 0x1100.
    Store(address + 0x1000, c.wire);
    uint64_t read = 0;
    switch (c.bytes) {
      case 1: { uint8_t v = 0; status = HEXLINKV2_Read8(comms, address + 0x1000, &v); read = v; break; }
      case 2: { uint16_t v = 0; status = HEXLINKV2_Read16(comms, address + 0x1000, &v); read = v; break; }
      case 4: { uint32_t v = 0; status = HEXLINKV2_Read32(comms, address + 0x1000, &v); read = v; break; }
      case 8: { uint64_t v = 0; status = HEXLINKV2_Read64(comms, address + 0x1000, &v); read = v; break; }
    }
    ASSERT_EQ(status, kSuccess);
    EXPECT_EQ(read, c.value);
    address += 0x10;
  }
  // Device address first, then the address in two halves, then the count.
  EXPECT_EQ(Calls(kRead).front(), "EMULATE_COMMS_Read_CCI(0x48, 0x0, 0x1100, 1)");
  // The library is still called without a destination. The address 0x123456789A goes out as the
  // halves 0x12 and 0x3456789a.
  EXPECT_EQ(HEXLINKV2_Read8(comms, 0x123456789AULL, nullptr), kSuccess) << "nowhere to put it is harmless";
  EXPECT_EQ(Calls(kRead).back(), "EMULATE_COMMS_Read_CCI(0x48, 0x12, 0x3456789a, 1)");
}

TEST_F(Registers, ACommsErrorLeavesTheValueAndIsReported) {
  library->SetFault(kRead, 5);
  uint16_t value = 0xBEEF;
  EXPECT_EQ(HEXLINKV2_Read16(comms, 0x10, &value), kTextualError);
  // A failed read must leave the caller's variable as it was.
  EXPECT_EQ(value, 0xBEEF);
  const Popped popped = PopEx();
  EXPECT_EQ(popped.text, "[5] injected fault 5 in EMULATE_COMMS_Read_CCI");
  EXPECT_EQ(popped.native, 5u);
  // The handle keeps a list of its own beside the error stack. Its entry holds the library's code
  // 5, while the caller got kTextualError.
  ASSERT_EQ(comms->errors.size(), 1u);
  EXPECT_EQ(comms->errors.front().code, 5u);

  library->SetFault(kWrite, 6);
  EXPECT_EQ(HEXLINKV2_Write64(comms, 0x10, 1), kTextualError);
  EXPECT_EQ(PopEx().text, "[6] injected fault 6 in EMULATE_COMMS_Write_CCI");
}

TEST_F(Registers, HandleChecks) {
  // This record has another tag and was never opened or registered as live, so it must not pass
  // for a comms handle.
  CommsInterface notComms;
  notComms.tag = kTagRegmap;
  uint8_t byte = 0;
  uint8_t buffer[4] = {};
  struct Case {
    const char* what;
    std::function<int64_t(CommsInterface*)> call;
  };
  // Several calls also carry arguments that are refused or do nothing on a good handle: a count of
  // 0, a missing file, a size of 12. Getting the handle's status back shows that the handle is
  // judged first.
  const Case cases[] = {
      {"Read8", [&](CommsInterface* c) { return HEXLINKV2_Read8(c, 0, &byte); }},
      {"Write32", [&](CommsInterface* c) { return HEXLINKV2_Write32(c, 0, 1); }},
      {"ReadBurst", [&](CommsInterface* c) { return HEXLINKV2_ReadBurst(c, 0, buffer, 0, 0); }},
      {"WriteBurst", [&](CommsInterface* c) { return HEXLINKV2_WriteBurst(c, 0, buffer, 4, 0); }},
      {"WriteBinary", [&](CommsInterface* c) { return HEXLINKV2_WriteBinary(c, "/nonexistent", 0, 0); }},
      {"Wait16", [&](CommsInterface* c) { return HEXLINKV2_Wait16(c, 0, 1, 0, 0); }},
      {"WaitBitSet", [&](CommsInterface* c) { return HEXLINKV2_WaitBitSet(c, 12, 0, 0, 0, 0); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(nullptr), kInvalidHandle) << c.what;
    EXPECT_EQ(c.call(&notComms), kNotComms) << c.what;
  }
  // A refused handle reaches neither the comms library nor the error stack; the returned status is
  // the whole report.
  EXPECT_EQ(library->CallCount(kRead) + library->CallCount(kWrite), 0u);
  EXPECT_EQ(DrainStack().size(), 0u);
}

TEST_F(Registers, HandleKeptAfterReleaseOrUnloadIsRefusedUnread) {
  uint8_t byte = 0x5A;
  // The copy keeps the old address for use after the release. The record behind it may be gone by
  // then, so the check must decide without reading it.
  CommsInterface* stale = comms;
  ASSERT_EQ(HEXLINKV2_CommsLegacyReleaseInterface(&comms), kSuccess);
  EXPECT_EQ(HEXLINKV2_Read8(stale, 0x10, &byte), kNotComms);
  comms = OpenCci();
  stale = comms;
  ASSERT_EQ(HEXLINKV2_Unload(0), kSuccess);
  comms = nullptr;
  EXPECT_EQ(HEXLINKV2_Read8(stale, 0x10, &byte), kNotComms);
  // One check covers both refused reads, since neither may write to the byte.
  EXPECT_EQ(byte, 0x5A);
  EXPECT_EQ(library->CallCount(kRead), 0u);
  EXPECT_EQ(DrainStack().size(), 0u);
}

TEST_F(Registers, BurstsAreSplitIntoCallsOfTheBurstSize) {
  std::vector<uint8_t> data(20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x40 + i);
  // A count of 0 or below succeeds without a call, even when the buffer is null.
  EXPECT_EQ(HEXLINKV2_WriteBurst(comms, 0x200, data.data(), 0, 8), kSuccess);
  EXPECT_EQ(HEXLINKV2_WriteBurst(comms, 0x200, nullptr, -5, 8), kSuccess);
  EXPECT_EQ(library->CallCount(kWrite), 0u);

  struct Case {
    uint32_t burst;
    std::vector<std::string> calls;
  };
  // A burst size of 0 splits like 8, and one above the count gives a single call. With 7, the 20
  // bytes go as 7, 7 and 6 at 0x200, 0x207 and 0x20e.
  const Case cases[] = {
      {0, {"0x200, 8", "0x208, 8", "0x210, 4"}},
      {8, {"0x200, 8", "0x208, 8", "0x210, 4"}},
      {7, {"0x200, 7", "0x207, 7", "0x20e, 6"}},
      {20, {"0x200, 20"}},
      {64, {"0x200, 20"}},
  };
  for (const Case& c : cases) {
    Reopen();
    ASSERT_EQ(HEXLINKV2_WriteBurst(comms, 0x200, data.data(), 20, c.burst), kSuccess) << c.burst;
    std::vector<std::string> calls;
    for (const std::string& line : Calls(kWrite)) {
      // "EMULATE_COMMS_Write_CCI(0x48, 0x0, <low>, <count>, bytes...)"
      const size_t from = line.find(", 0x0, ") + 7;
      // The inner search finds the comma after the address and the outer one the comma after the
      // count, which leaves text such as "0x200, 8".
      calls.push_back(line.substr(from, line.find(',', line.find(',', from) + 1) - from));
    }
    EXPECT_EQ(calls, c.calls) << c.burst;
    EXPECT_EQ(Stored(0x200, 20), data);

    std::vector<uint8_t> back(20, 0);
    ASSERT_EQ(HEXLINKV2_ReadBurst(comms, 0x200, back.data(), 20, c.burst), kSuccess);
    EXPECT_EQ(back, data);
    EXPECT_EQ(Calls(kRead).size(), c.calls.size());
  }
}

TEST_F(Registers, BurstsKeepTheHighHalfAndStopAtTheFirstError) {
  std::vector<uint8_t> data(16, 0x77);
  // The first 8 bytes end at 0x1FFFFFFFF. Only the low half advances for the next call, so it
  // wraps from 0xfffffff8 to 0x0 while the high half stays 0x1.
  ASSERT_EQ(HEXLINKV2_WriteBurst(comms, 0x1FFFFFFF8ULL, data.data(), 16, 8), kSuccess);
  const std::vector<std::string> calls = Calls(kWrite);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].substr(0, 50), "EMULATE_COMMS_Write_CCI(0x48, 0x1, 0xfffffff8, 8, ");
  EXPECT_EQ(calls[1].substr(0, 42), "EMULATE_COMMS_Write_CCI(0x48, 0x1, 0x0, 8,");

  library->SetFault(kRead, 8);
  std::vector<uint8_t> back(16, 0);
  EXPECT_EQ(HEXLINKV2_ReadBurst(comms, 0x0, back.data(), 16, 4), kTextualError);
  // Sixteen bytes in bursts of 4 would take four reads; the first failure ends the transfer.
  EXPECT_EQ(library->CallCount(kRead), 1u);
  EXPECT_EQ(PopEx().text, "[8] injected fault 8 in EMULATE_COMMS_Read_CCI");
  // The read fault is still set, so getting this text instead of the injected one shows that a
  // null buffer is refused before the library is called.
  EXPECT_EQ(HEXLINKV2_ReadBurst(comms, 0x0, nullptr, 16, 4), kTextualError);
  EXPECT_EQ(PopEx().text, "The buffer of 16 bytes is null ");
}

TEST_F(Registers, GrindleRecordsCarryTheAddressPrefix) {
  // A record as the Grindle platform makes it, on the emulate platform's library.
  CommsInterface grindle = *comms;
  // The copy has an address that no open call returned, so it is registered as a live comms
  // record. Declared after the copy, the registration ends before the copy is destroyed.
  const LiveRecord live(&grindle, kTagComms);
  grindle.platformType = kPlatformGrindle;
  struct Case {
    uint64_t selector;
    const char* high;
  };
  // The prefix appears in the high half and the low half stays 0x10. Selector 2 gives 0x2000000,
  // while 1 and 0 both give 0x6000000.
  for (const Case& c : {Case{2, "0x2000000"}, Case{1, "0x6000000"}, Case{0, "0x6000000"}}) {
    grindle.addressSelector = c.selector;
    uint8_t value = 0;
    ASSERT_EQ(HEXLINKV2_Read8(&grindle, 0x10, &value), kSuccess);
    EXPECT_EQ(Calls(kRead).back(), std::string("EMULATE_COMMS_Read_CCI(0x48, ") + c.high + ", 0x10, 1)");
  }
  std::vector<uint8_t> data(4, 1);
  // The loop ended on selector 0, hence the prefix 0x6000000 for the burst.
  ASSERT_EQ(HEXLINKV2_WriteBurst(&grindle, 0x20, data.data(), 4, 0), kSuccess);
  EXPECT_EQ(Calls(kWrite).back(), "EMULATE_COMMS_Write_CCI(0x48, 0x6000000, 0x20, 4, 01 01 01 01)");
  // Other platforms leave the address alone.
  uint8_t value = 0;
  comms->addressSelector = 2;
  ASSERT_EQ(HEXLINKV2_Read8(comms, 0x10, &value), kSuccess);
  EXPECT_EQ(Calls(kRead).back(), "EMULATE_COMMS_Read_CCI(0x48, 0x0, 0x10, 1)");
}

// Keeps a temporary file for as long as the object lives. The process id separates test processes
// running side by side, but two objects alive in one process would share the same path.
class BinaryFile {
 public:
  explicit BinaryFile(const std::vector<uint8_t>& bytes) : path(testing::TempDir() + "hexlink_binary_" + std::to_string(::getpid()) + ".bin") {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }
  ~BinaryFile() { std::remove(path.c_str()); }
  const std::string path;
};

TEST_F(Registers, BinaryFilesAreWrittenAsOneBlock) {
  std::vector<uint8_t> bytes(20);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 3);
  const BinaryFile file(bytes);
  ASSERT_EQ(HEXLINKV2_WriteBinary(comms, file.path.c_str(), 0x300, 8), kSuccess);
  EXPECT_EQ(Stored(0x300, 20), bytes);
  // Twenty bytes at a burst size of 8 make calls of 8, 8 and 4.
  EXPECT_EQ(library->CallCount(kWrite), 3u);

  // 0x80000000 is one above INT32_MAX, so the start address is refused although the file is good.
  EXPECT_EQ(HEXLINKV2_WriteBinary(comms, file.path.c_str(), 0x80000000ULL, 8), kTextualError);
  EXPECT_EQ(PopEx().text, "the RegStartAddress must be < INT32_MAX");
  EXPECT_EQ(HEXLINKV2_WriteBinary(comms, "/nonexistent/regs.bin", 0x0, 8), kTextualError);
  EXPECT_EQ(PopEx().text, "Could not load file: /nonexistent/regs.bin ");
  EXPECT_EQ(HEXLINKV2_WriteBinary(comms, nullptr, 0x0, 8), kTextualError);
  // A FIFO is not waited on and a device is not taken for an empty file.
  const std::string fifo = file.path + ".fifo";
  // Nothing has the FIFO open for writing, so an ordinary blocking open for reading would hang the
  // test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    EXPECT_EQ(HEXLINKV2_WriteBinary(comms, path.c_str(), 0x0, 8), kTextualError);
    EXPECT_EQ(PopEx().text, "Could not load file: " + path + " : not a regular file ");
  }
  std::remove(fifo.c_str());
  // The count is still that of the first write, so none of the refused calls wrote anything.
  EXPECT_EQ(library->CallCount(kWrite), 3u);
}

TEST_F(Registers, BinaryFilesOnCx3GoAtMost128BytesPerCall) {
  const BinaryFile file(std::vector<uint8_t>(300, 0x5A));
  CommsInterface cx3 = *comms;
  const LiveRecord live(&cx3, kTagComms);
  cx3.platformType = kPlatformCx3;
  ASSERT_EQ(HEXLINKV2_WriteBinary(&cx3, file.path.c_str(), 0x0, 200), kSuccess);
  EXPECT_EQ(library->CallCount(kWrite), 3u);  // 128, 128, 44
  ASSERT_EQ(HEXLINKV2_WriteBinary(comms, file.path.c_str(), 0x0, 200), kSuccess);
  // The count runs on from the three calls above, so two of these five are new.
  EXPECT_EQ(library->CallCount(kWrite), 5u);  // 200, 100 elsewhere
}

TEST_F(Registers, ValueWaitsTimeOutWithTheirMessage) {
  struct Case {
    const char* name;
    std::function<int64_t()> wait;
    std::string message;
  };
  // The calls read the fixture's handle when they run, not when the table is built, so they use
  // the one Reopen has just made. Each width sees the low bytes of the same register: 0x11, 0x2211
  // and so on.
  const Case cases[] = {
      {"Wait8", [&] { return HEXLINKV2_Wait8(comms, 0x10, 0x5A, 100, 10); },
       "Error Wait8, could not reach value 0x5a for register 0x10  last read: 0x11"},
      {"Wait16", [&] { return HEXLINKV2_Wait16(comms, 0x10, 0x5A5A, 100, 10); },
       "Error Wait16, could not reach value 0x5a5a for register 0x10  last read: 0x2211"},
      {"Wait32", [&] { return HEXLINKV2_Wait32(comms, 0x10, 0x5A5A5A5A, 100, 10); },
       "Error Wait32, could not reach value 0x5a5a5a5a for register 0x10  last read: 0x44332211"},
      {"Wait64", [&] { return HEXLINKV2_Wait64(comms, 0x10, 0x5A5A5A5A5A5A5A5AULL, 100, 10); },
       "Error Wait64, could not reach value 0x5a5a5a5a5a5a5a5a for register 0x10  last read: 0x8877665544332211"},
  };
  Store(0x10, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reopen();
    Store(0x10, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
    // Reopen renews the library and the handle but not the clock, so the recorded sleeps are
    // cleared separately.
    clock.sleeps.clear();
    comms->errors.clear();
    EXPECT_EQ(c.wait(), kTextualError);
    EXPECT_EQ(PopEx().text, c.message);
    EXPECT_EQ(library->CallCount(kRead), 11u) << "reads at 0, 10, ... 100 ms";
    EXPECT_EQ(clock.sleeps, std::vector<uint32_t>(10, 10));
    ASSERT_EQ(comms->errors.size(), 1u);
    // The caller gets kTextualError; the entry on the handle's list is what carries kTimeout.
    EXPECT_EQ(comms->errors.front().code, static_cast<uint32_t>(kTimeout));
    EXPECT_EQ(comms->errors.front().text, c.message);
  }
}

TEST_F(Registers, ValueWaitsEndWhenTheValueArrives) {
  // With swap on, the bytes 12 34 stored by the hook read as 0x1234.
  ASSERT_EQ(HEXLINKV2_CommsChangeEndianess(comms, 1), kSuccess);
  int sleeps = 0;
  clock.onSleep = [&] {
    if (++sleeps == 3) Store(0x20, {0x12, 0x34});
  };
  EXPECT_EQ(HEXLINKV2_Wait16(comms, 0x20, 0x1234, 1000, 5), kSuccess);
  // One read comes before the first sleep and one after each of the three sleeps, the last of
  // which finds the value.
  EXPECT_EQ(library->CallCount(kRead), 4u);

  // A time-out of 0 still reads once; a negative period does not sleep long.
  Store(0x30, {0x01});
  EXPECT_EQ(HEXLINKV2_Wait8(comms, 0x30, 0x01, 0, 10), kSuccess);
  clock.sleeps.clear();
  EXPECT_EQ(HEXLINKV2_Wait8(comms, 0x30, 0x02, 0, 10), kTextualError);
  EXPECT_TRUE(clock.sleeps.empty());
  // A period of -1 asks for sleeps of 0 ms, which do not move the clock, so the hook adds 50 ms
  // each time. The 100 ms time-out is then reached after two sleeps.
  clock.onSleep = [&] { clock.now += 50; };
  EXPECT_EQ(HEXLINKV2_Wait8(comms, 0x30, 0x02, 100, -1), kTextualError);
  EXPECT_EQ(clock.sleeps, (std::vector<uint32_t>{0, 0}));

  library->SetFault(kRead, 4);
  EXPECT_EQ(HEXLINKV2_Wait32(comms, 0x30, 0x02, 100, 10), kTextualError);
  // A comms failure during a wait is reported with the library's text, not as a value that was not
  // reached.
  EXPECT_EQ(PopEx().text, "[4] injected fault 4 in EMULATE_COMMS_Read_CCI");
}

TEST_F(Registers, BitWaits) {
  Store(0x40, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80});
  struct Case {
    const char* what;
    bool set;
    uint32_t size;
    uint8_t bit;
    int64_t timeout;
    int64_t expected;
    uint32_t reads;
  };
  // The eight bytes read as 0x8000000000000080, so bits 7 and 63 are set and bits 0 and 31 are
  // clear. Unlike a value wait, a bit wait does not read again once the time-out is reached: 100
  // ms at 10 ms gives 10 reads, not 11. With a time-out of 0 it returns kTimeout even though bit 7
  // is set.
  const Case cases[] = {
      {"bit 7 is set", true, 8, 7, 100, kSuccess, 1},
      {"bit 0 never comes", true, 8, 0, 100, kTimeout, 10},
      {"bit 0 is clear", false, 8, 0, 100, kSuccess, 1},
      {"bit 7 never clears", false, 16, 7, 100, kTimeout, 10},
      {"time-out 0 reads nothing", true, 8, 7, 0, kTimeout, 0},
      {"bit 63", true, 64, 63, 100, kSuccess, 1},
      {"bit 31 of 32", false, 32, 31, 100, kSuccess, 1},
  };
  for (const Case& c : cases) {
    Reopen();
    Store(0x40, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80});
    const int64_t status = c.set ? HEXLINKV2_WaitBitSet(comms, c.size, 0x40, c.bit, c.timeout, 10)
                                 : HEXLINKV2_WaitBitClear(comms, c.size, 0x40, c.bit, c.timeout, 10);
    EXPECT_EQ(status, c.expected) << c.what;
    EXPECT_EQ(library->CallCount(kRead), c.reads) << c.what;
  }
  EXPECT_EQ(DrainStack().size(), 0u) << "a bit wait's time-out pushes nothing";

  // Sizes other than 8, 16, 32, 64 and bits outside the register: refused before any read.
  Reopen();
  struct Refusal {
    uint32_t size;
    uint8_t bit;
    std::string message;
  };
  // Bits count from 0, so the first one refused equals the size, as with 8 of 8 or 64 of 64. 255
  // is the largest bit number the argument can hold.
  const Refusal refusals[] = {
      {12, 0, "Error: Size must be 8,16,32 or 64 specified: 12 "},
      {0, 0, "Error: Size must be 8,16,32 or 64 specified: 0 "},
      {8, 8, "Error: Bit 8 is outside a register of 8 bits "},
      {16, 31, "Error: Bit 31 is outside a register of 16 bits "},
      {32, 32, "Error: Bit 32 is outside a register of 32 bits "},
      {64, 64, "Error: Bit 64 is outside a register of 64 bits "},
      {64, 255, "Error: Bit 255 is outside a register of 64 bits "},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(HEXLINKV2_WaitBitClear(comms, r.size, 0x40, r.bit, 100, 10), kTextualError) << r.message;
    EXPECT_EQ(PopEx().text, r.message);
  }
  EXPECT_EQ(library->CallCount(kRead), 0u);
}

TEST_F(Registers, BitWaitsReadSwappedValues) {
  ASSERT_EQ(HEXLINKV2_CommsChangeEndianess(comms, 1), kSuccess);
  Store(0x50, {0x01, 0x00});  // 0x0100 swapped
  // Without the swap the bytes would read as 0x0001 with bit 8 clear, so success depends on
  // swapping before the bit is tested.
  EXPECT_EQ(HEXLINKV2_WaitBitSet(comms, 16, 0x50, 8, 0 + 50, 10), kSuccess);
  int sleeps = 0;
  clock.onSleep = [&] {
    if (++sleeps == 2) Store(0x50, {0x00, 0x00});
  };
  EXPECT_EQ(HEXLINKV2_WaitBitClear(comms, 16, 0x50, 8, 1000, 10), kSuccess);
  // The hook clears the register on the second sleep, and the wait must end on the read right
  // after it.
  EXPECT_EQ(sleeps, 2);
}

TEST_F(Registers, TheDefaultRegisterBusReachesTheComms) {
  // Null selects the default bus, so this test runs without the simulated clock until the last
  // line puts it back.
  SetMapRegisterBus(nullptr);
  RegisterBus& bus = MapRegisterBus();
  EXPECT_EQ(&bus, &CommsRegisterBus::Instance());
  const uint64_t handle = reinterpret_cast<uint64_t>(comms);
  ASSERT_EQ(bus.Write(handle, 4, 0x60, 0xCAFEF00D), kSuccess);
  EXPECT_EQ(Stored(0x60, 4), (std::vector<uint8_t>{0x0D, 0xF0, 0xFE, 0xCA}));
  uint64_t value = 0;
  ASSERT_EQ(bus.Read(handle, 2, 0x60, value), kSuccess);
  // A 2-byte read takes the first two stored bytes, 0D F0, which give 0xF00D.
  EXPECT_EQ(value, 0xF00Du);
  EXPECT_EQ(bus.Read(0, 2, 0x60, value), kInvalidHandle);
  EXPECT_EQ(bus.Read(handle, 3, 0x60, value), kBadRegisterSize);
  const uint8_t block[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(bus.WriteBurst(handle, 0x70, block, 10, 4), kSuccess);
  EXPECT_EQ(Stored(0x70, 10), std::vector<uint8_t>(block, block + 10));
  EXPECT_EQ(library->CallCount(kWrite), 4u);  // 1 + 3 calls of 4, 4, 2
  // Installing a bus returns the one that was in use, here the default instance and not the null
  // passed earlier.
  EXPECT_EQ(SetMapRegisterBus(&clock), &CommsRegisterBus::Instance());
}

}  // namespace
