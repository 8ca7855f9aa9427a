// Exported register access by address: single values, bursts, a binary file
// written as one block, and polling waits. The only path to the comms
// library's read and write functions.
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ExportGuard.h"
#include "HandleCheck.h"
#include "HexlinkStatus.h"
#include "LastErrorStack.h"
#include "Platform.h"
#include "PlatformCommsCommon.h"
#include "RegisterAccess.h"
#include "TraceLog.h"
#include "hexlinkv2.h"
#include "regscript.h"
#include "regular_file.h"

namespace hexlink {

using fileio::FileRead;
using fileio::ReadRegularFile;
namespace {
// Reads and writes device registers through the function pointers held in a comms record. Single
// values go through ReadValue and WriteValue, which also apply the record's byte swap; bursts and
// binary files go through Transfer, which sends bytes as they are. The waits repeat ReadValue and
// take time and sleep from the bus that MapRegisterBus returns. These paths check the handle
// before touching the record, pass the address through PlatformAddress, and turn a non-zero
// library status into an error with PushCommsError. CommsRegisterBus offers the same access to
// callers that hold the handle as an integer.
[[maybe_unused]] const int kTraceLevel = 1024;

constexpr uint32_t kDefaultBurst = 8;
// Upper limit for the burst of a binary file on kPlatformCx3; HEXLINKV2_WriteBinary applies it.
constexpr uint32_t kCx3BinaryBurst = 128;

// The width matters: 0x1234 swapped as 2 bytes is 0x3412, while swapped as 8 bytes it would land
// in the top of the word and be lost when the caller narrows it. One byte, like an unlisted width,
// comes back unchanged.
uint64_t Swap(uint64_t value, uint32_t bytes) {
  switch (bytes) {
    case 2: return __builtin_bswap16(static_cast<uint16_t>(value));
    case 4: return __builtin_bswap32(static_cast<uint32_t>(value));
    case 8: return __builtin_bswap64(value);
    default: return value;
  }
}

bool IsValueSize(uint32_t bytes) { return bytes == 1 || bytes == 2 || bytes == 4 || bytes == 8; }

// The library functions take an address as two 32-bit halves. For 0x0600000000001000, High gives
// 0x06000000 and Low gives 0x00001000.
uint32_t High(uint64_t address) { return static_cast<uint32_t>(address >> 32); }
uint32_t Low(uint64_t address) { return static_cast<uint32_t>(address); }

// Bytes per call of a block transfer.
int64_t Transfer(CommsInterface* comms, CommsTransferFn CommsInterface::*function, uint64_t address,
                 uint8_t* buffer, int64_t size, uint32_t burst) {
  if (const int64_t status = CheckCommsHandle(comms)) return status;
  // The platform prefix is added once to the start; the chunks below only advance the low half.
  const uint64_t start = PlatformAddress(*comms, address);
  // Nothing to move is a success, even with a null buffer. Negative sizes end here too, which
  // makes the cast to unsigned below valid.
  if (size < 1) return kSuccess;
  if (buffer == nullptr) return PushLastErrorF("The buffer of %lld bytes is null ", static_cast<long long>(size));
  const uint64_t chunk = burst == 0 ? kDefaultBurst : burst;
  const uint64_t total = static_cast<uint64_t>(size);
  for (uint64_t offset = 0; offset < total;) {
    // The last call takes what is left: 20 bytes with the default burst go out as 8, 8 and 4. The
    // sum is made in 64 bits, so a large burst cannot wrap it, and the result never exceeds the
    // 32-bit burst.
    const uint32_t count = static_cast<uint32_t>(offset + chunk > total ? total - offset : chunk);
    // The high half stays that of the start address, as the comms libraries expect.
    const uint32_t status =
        (comms->*function)(Low(comms->deviceAddress), High(start), Low(start + offset), buffer + offset, count);
    // Stops at the first failing chunk. Chunks before it have already been transferred and are not
    // undone, so after an error the device or the buffer may be partly filled.
    if (status != 0) return PushCommsError(comms, status);
    offset += count;
  }
  return kSuccess;
}

// Poll periods beyond a 32-bit sleep are cut to it; negative ones do not sleep.
uint32_t PollPeriod(int64_t pollMs) {
  if (pollMs <= 0) return 0;
  return pollMs > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                        : static_cast<uint32_t>(pollMs);
}

// The unsigned difference gives the elapsed time, and the signed comparison makes a negative
// timeout expire at once, as zero does.
bool TimedOut(RegisterBus& clock, uint64_t start, int64_t timeoutMs) {
  return static_cast<int64_t>(clock.TickMs() - start) >= timeoutMs;
}

// Polls until the register holds expected; a time-out pushes the message
// made by timedOut (with code -70006) and gives -70019. Reads at least once.
template <typename T>
int64_t WaitValue(CommsInterface* comms, uint64_t address, T expected, int64_t timeoutMs, int64_t pollMs,
                  int64_t (*timedOut)(CommsInterface*, T expected, uint64_t address, T last)) {
  if (const int64_t status = CheckCommsHandle(comms)) return status;
  // Only the clock and the sleep of this bus are used; the reads go directly through ReadValue.
  RegisterBus& clock = MapRegisterBus();
  const uint64_t start = clock.TickMs();
  T last = static_cast<T>(~expected);
  for (;;) {
    uint64_t value = 0;
    // A failed read ends the wait at once with its own status; it is not retried until the
    // timeout.
    if (const int64_t status = ReadValue(comms, sizeof(T), address, value)) return status;
    last = static_cast<T>(value);
    if (last == expected) return kSuccess;
    // Tested after the comparison, so a value that arrives with the last read still counts. The
    // sleep is not shortened to the time left: with a timeout of 100 and a period of 60, reads
    // fall at about 0, 60 and 120 ms, and the third one gives up.
    if (TimedOut(clock, start, timeoutMs)) return timedOut(comms, expected, address, last);
    clock.SleepMs(PollPeriod(pollMs));
  }
}

// Shared by the set and clear exports; wantSet picks the bit state that ends the wait. Unlike
// WaitValue it returns kTimeout without pushing a message.
int64_t WaitBit(CommsInterface* comms, uint32_t sizeBits, uint64_t address, uint8_t bit, int64_t timeoutMs,
                int64_t pollMs, bool wantSet) {
  if (const int64_t status = CheckCommsHandle(comms)) return status;
  if (sizeBits != 8 && sizeBits != 16 && sizeBits != 32 && sizeBits != 64) {
    return PushLastErrorF("Error: Size must be 8,16,32 or 64 specified: %lld ", static_cast<long long>(sizeBits));
  }
  // A bit outside the register could never change; refused before any read.
  if (bit >= sizeBits) {
    return PushLastErrorF("Error: Bit %u is outside a register of %u bits ", static_cast<unsigned>(bit),
                          static_cast<unsigned>(sizeBits));
  }
  RegisterBus& clock = MapRegisterBus();
  const uint64_t start = clock.TickMs();
  for (;;) {
    // The time is tested before the read, so a timeout of zero or less returns without touching
    // the device, where WaitValue would still read once.
    if (TimedOut(clock, start, timeoutMs)) return kTimeout;
    uint64_t value = 0;
    if (const int64_t status = ReadValue(comms, sizeBits / 8, address, value)) return status;
    // Shifts the wanted bit down to position 0: a value of 0x10 with bit 4 gives 1, which ends a
    // wait for set and continues a wait for clear. The value has already been swapped if the
    // record asks for it, so bit numbers refer to the swapped value.
    if (((value >> bit) & 1) == (wantSet ? 1u : 0u)) return kSuccess;
    clock.SleepMs(PollPeriod(pollMs));
  }
}

// The width comes from the type of the caller's pointer, so a uint16_t pointer reads 2 bytes. The
// caller's variable is written only on success; with a null pointer the register is still read and
// the value dropped, which matters for registers that react to a read.
template <typename T>
int64_t ReadExport(CommsInterface* comms, uint64_t address, T* value) {
  uint64_t read = 0;
  const int64_t status = ReadValue(comms, sizeof(T), address, read);
  if (status == kSuccess && value != nullptr) *value = static_cast<T>(read);
  return status;
}

}  // namespace

// On kPlatformGrindle the address selector is placed in the top byte: selector 2 turns 0x1000 into
// 0x0200000000001000, and any other selector gives 0x0600000000001000. Other platforms keep the
// address unchanged. The prefix is combined with OR, so bits the caller already set there remain,
// and applying the function twice changes nothing more.
uint64_t PlatformAddress(const CommsInterface& comms, uint64_t address) {
  if (comms.platformType != kPlatformGrindle) return address;
  const uint64_t prefix = comms.addressSelector == 2 ? 2 : 6;
  return address | (prefix << 56);
}

// Takes the plain address, since the platform prefix is added here. On failure value is left
// untouched.
int64_t ReadValue(CommsInterface* comms, uint32_t bytes, uint64_t address, uint64_t& value) {
  if (const int64_t status = CheckCommsHandle(comms)) return status;
  // Also protects the 8-byte buffer below, because no accepted width is larger than it.
  if (!IsValueSize(bytes)) return kBadRegisterSize;
  const uint64_t target = PlatformAddress(*comms, address);
  uint8_t buffer[8] = {};
  const uint32_t status = comms->read(Low(comms->deviceAddress), High(target), Low(target), buffer, bytes);
  if (status != 0) return PushCommsError(comms, status);
  uint64_t read = 0;
  std::memcpy(&read, buffer, bytes);  // the host's byte order, as the comms library hands it
  // The swap works on the low bytes only, after they have been copied into a zeroed word, so the
  // upper bytes of a narrow value stay zero.
  value = comms->swapBytes != 0 ? Swap(read, bytes) : read;
  return kSuccess;
}

int64_t WriteValue(CommsInterface* comms, uint32_t bytes, uint64_t address, uint64_t value) {
  if (const int64_t status = CheckCommsHandle(comms)) return status;
  if (!IsValueSize(bytes)) return kBadRegisterSize;
  const uint64_t target = PlatformAddress(*comms, address);
  // Swapped before the copy, so the bytes in the buffer already have the order the device gets.
  // The copy takes the low bytes of the word, which is right on a little-endian host such as x64.
  const uint64_t out = comms->swapBytes != 0 ? Swap(value, bytes) : value;
  uint8_t buffer[8] = {};
  std::memcpy(buffer, &out, bytes);
  const uint32_t status = comms->write(Low(comms->deviceAddress), High(target), Low(target), buffer, bytes);
  if (status != 0) return PushCommsError(comms, status);
  return kSuccess;
}

// Built on the first call; C++ guarantees that this happens once, even when several threads arrive
// together.
CommsRegisterBus& CommsRegisterBus::Instance() {
  static CommsRegisterBus bus;
  return bus;
}

// The integer is the address of the comms record. Casting it back does not read it; ReadValue runs
// the handle check first.
int64_t CommsRegisterBus::Read(uint64_t comms, uint32_t bytes, uint64_t address, uint64_t& value) {
  return ReadValue(reinterpret_cast<CommsInterface*>(comms), bytes, address, value);
}

int64_t CommsRegisterBus::Write(uint64_t comms, uint32_t bytes, uint64_t address, uint64_t value) {
  return WriteValue(reinterpret_cast<CommsInterface*>(comms), bytes, address, value);
}

int64_t CommsRegisterBus::WriteBurst(uint64_t comms, uint64_t address, const uint8_t* data, int64_t size,
                                     uint32_t burst) {
  // The comms contract's write takes a mutable buffer but only reads it.
  return HEXLINKV2_WriteBurst(reinterpret_cast<CommsInterface*>(comms), address, const_cast<uint8_t*>(data), size,
                              burst);
}

}  // namespace hexlink

using namespace hexlink;

int64_t HEXLINKV2_Read8(CommsInterface* comms, uint64_t address, uint8_t* value) try {
  return ReadExport(comms, address, value);
} HEXLINK_EXPORT_CATCH
int64_t HEXLINKV2_Read16(CommsInterface* comms, uint64_t address, uint16_t* value) try {
  return ReadExport(comms, address, value);
} HEXLINK_EXPORT_CATCH
int64_t HEXLINKV2_Read32(CommsInterface* comms, uint64_t address, uint32_t* value) try {
  return ReadExport(comms, address, value);
} HEXLINK_EXPORT_CATCH
int64_t HEXLINKV2_Read64(CommsInterface* comms, uint64_t address, uint64_t* value) try {
  return ReadExport(comms, address, value);
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_Write8(CommsInterface* comms, uint64_t address, uint8_t value) try {
  // The value is widened to 64 bits on the way in, so the byte count given here must match the
  // parameter's type. That holds for each of the four write exports.
  return WriteValue(comms, 1, address, value);
} HEXLINK_EXPORT_CATCH
int64_t HEXLINKV2_Write16(CommsInterface* comms, uint64_t address, uint16_t value) try {
  return WriteValue(comms, 2, address, value);
} HEXLINK_EXPORT_CATCH
int64_t HEXLINKV2_Write32(CommsInterface* comms, uint64_t address, uint32_t value) try {
  return WriteValue(comms, 4, address, value);
} HEXLINK_EXPORT_CATCH
int64_t HEXLINKV2_Write64(CommsInterface* comms, uint64_t address, uint64_t value) try {
  return WriteValue(comms, 8, address, value);
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_ReadBurst(CommsInterface* comms, uint64_t address, uint8_t* buffer, int64_t size,
                            uint32_t burst) try {
  // The pointer to member selects which of the record's functions Transfer calls; read and write
  // share one signature, so the chunking exists once.
  return Transfer(comms, &CommsInterface::read, address, buffer, size, burst);
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_WriteBurst(CommsInterface* comms, uint64_t address, uint8_t* buffer, int64_t size,
                             uint32_t burst) try {
  return Transfer(comms, &CommsInterface::write, address, buffer, size, burst);
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_WriteBinary(CommsInterface* comms, const char* path, uint64_t startAddress, uint32_t burst) try {
  if (const int64_t status = CheckCommsHandle(comms)) return status;
  // A burst of 0 passes through this cut unchanged and becomes the default of 8 in Transfer. Other
  // platforms keep the caller's burst.
  if (comms->platformType == kPlatformCx3 && burst > kCx3BinaryBurst) burst = kCx3BinaryBurst;
  if (startAddress > 0x7FFFFFFF) return PushLastErrorF("the RegStartAddress must be < INT32_MAX");
  if (path == nullptr) return PushLastErrorF("Could not load file: %s ", "");
  std::vector<char> data;
  std::string failure;
  // An open failure reports just the path, while a refused file also reports the reason in
  // failure. The whole file is read into memory before the first write, so neither case leaves the
  // device partly written.
  switch (ReadRegularFile(path, kMaxBinaryFileBytes, data, failure)) {
    case FileRead::kOpenFailed: return PushLastErrorF("Could not load file: %s ", path);
    case FileRead::kRefused: return PushLastErrorF("Could not load file: %s : %s ", path, failure.c_str());
    case FileRead::kRead: break;
  }
  // An empty file has size 0, which Transfer accepts as a success without writing.
  return HEXLINKV2_WriteBurst(comms, startAddress, reinterpret_cast<uint8_t*>(data.data()),
                             static_cast<int64_t>(data.size()), burst);
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_Wait8(CommsInterface* comms, uint64_t address, uint8_t value, int64_t timeoutMs, int64_t pollMs) try {
  // The lambda captures nothing, which lets it convert to the plain function pointer WaitValue
  // takes. Each width has its own because the message names the export, and the casts make the
  // arguments match the format.
  return WaitValue<uint8_t>(comms, address, value, timeoutMs, pollMs,
                            [](CommsInterface* c, uint8_t expected, uint64_t a, uint8_t last) {
                              return PushCommsErrorF(
                                  c, static_cast<uint32_t>(kTimeout),
                                  "Error Wait8, could not reach value 0x%x for register 0x%llx  last read: 0x%x",
                                  static_cast<unsigned>(expected), static_cast<unsigned long long>(a),
                                  static_cast<unsigned>(last));
                            });
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_Wait16(CommsInterface* comms, uint64_t address, uint16_t value, int64_t timeoutMs,
                         int64_t pollMs) try {
  return WaitValue<uint16_t>(comms, address, value, timeoutMs, pollMs,
                             [](CommsInterface* c, uint16_t expected, uint64_t a, uint16_t last) {
                               return PushCommsErrorF(
                                   c, static_cast<uint32_t>(kTimeout),
                                   "Error Wait16, could not reach value 0x%x for register 0x%llx  last read: 0x%x",
                                   static_cast<unsigned>(expected), static_cast<unsigned long long>(a),
                                   static_cast<unsigned>(last));
                             });
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_Wait32(CommsInterface* comms, uint64_t address, uint32_t value, int64_t timeoutMs,
                         int64_t pollMs) try {
  // The value type given here sets both the width read and the width compared, so the polled
  // register is read as 4 bytes.
  return WaitValue<uint32_t>(
      comms, address, value, timeoutMs, pollMs, [](CommsInterface* c, uint32_t expected, uint64_t a, uint32_t last) {
        return PushCommsErrorF(c, static_cast<uint32_t>(kTimeout),
                               "Error Wait32, could not reach value 0x%lx for register 0x%llx  last read: 0x%lx",
                               static_cast<unsigned long>(expected), static_cast<unsigned long long>(a),
                               static_cast<unsigned long>(last));
      });
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_Wait64(CommsInterface* comms, uint64_t address, uint64_t value, int64_t timeoutMs,
                         int64_t pollMs) try {
  return WaitValue<uint64_t>(
      comms, address, value, timeoutMs, pollMs, [](CommsInterface* c, uint64_t expected, uint64_t a, uint64_t last) {
        return PushCommsErrorF(c, static_cast<uint32_t>(kTimeout),
                               "Error Wait64, could not reach value 0x%llx for register 0x%llx  last read: 0x%llx",
                               static_cast<unsigned long long>(expected), static_cast<unsigned long long>(a),
                               static_cast<unsigned long long>(last));
      });
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_WaitBitSet(CommsInterface* comms, uint32_t sizeBits, uint64_t address, uint8_t bit,
                             int64_t timeoutMs, int64_t pollMs) try {
  // sizeBits sets how many bytes each poll reads, for example 16 reads 2 bytes.
  return WaitBit(comms, sizeBits, address, bit, timeoutMs, pollMs, true);
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_WaitBitClear(CommsInterface* comms, uint32_t sizeBits, uint64_t address, uint8_t bit,
                               int64_t timeoutMs, int64_t pollMs) try {
  return WaitBit(comms, sizeBits, address, bit, timeoutMs, pollMs, false);
} HEXLINK_EXPORT_CATCH
