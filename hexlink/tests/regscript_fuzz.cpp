// Runs one input as a register script against in-memory registers. The script
// lives in a temporary folder beside a few binary files for WriteBinary; time
// passes only on the bus's clock, so waits cost nothing.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "LastErrorStack.h"
#include "PlatformCommsCommon.h"
#include "live_record_util.h"
#include "regscript.h"

using namespace hexlink;
namespace fs = std::filesystem;

namespace {

// Any access to an address whose low 12 bits are 0xBAD fails, such as 0x1BAD, so a script can
// reach the error path of reads, writes and bursts by choosing its address.
class FuzzRegisters : public RegisterBus {
 public:
  int64_t Read(uint64_t comms, uint32_t bytes, uint64_t address, uint64_t &value) override {
    if (const int64_t status = CheckComms(comms)) return status;
    now += 997;  // every access takes time, so polling ends at its time-out
    if ((address & 0xFFF) == 0xBAD) return Fail(comms);
    const auto it = regs.find(address);
    // A register that was not written reads as a value computed from its address, so the same
    // input gives the same run.
    value = it == regs.end() ? address * 0x9E3779B97F4A7C15ull : it->second;
    // Shifting a 64-bit value by 64 is undefined, so 8-byte reads skip the mask. With bytes = 2
    // the mask is 0xFFFF.
    if (bytes < 8) value &= (uint64_t(1) << (8 * bytes)) - 1;
    return 0;
  }
  int64_t Write(uint64_t comms, uint32_t, uint64_t address, uint64_t value) override {
    if (const int64_t status = CheckComms(comms)) return status;
    if ((address & 0xFFF) == 0xBAD) return Fail(comms);
    // The cap bounds memory for long scripts. Once 4096 addresses are held, writes still return 0
    // but change nothing, even at an address already present.
    if (regs.size() < 4096) regs[address] = value;
    return 0;
  }
  int64_t WriteBurst(uint64_t comms, uint64_t address, const uint8_t *data, int64_t size, uint32_t) override {
    if (const int64_t status = CheckComms(comms)) return status;
    if ((address & 0xFFF) == 0xBAD) return Fail(comms);
    // Reading each byte lets a sanitizer notice a size larger than the buffer behind data.
    for (int64_t i = 0; i < size; ++i) sum += data[i];
    return 0;
  }
  uint64_t TickMs() override { return now; }
  void SleepMs(uint32_t ms) override { now += ms; }

  std::map<uint64_t, uint64_t> regs;
  uint64_t now = 0;
  uint64_t sum = 0;

 private:
  int64_t Fail(uint64_t comms) {
    return PushCommsErrorF(reinterpret_cast<CommsInterface *>(comms), 9, "fault");
  }
};

struct Folder {
  Folder() {
    const char *shared = std::getenv("QZR_SHARED_DIR");
    std::string base =
        ((shared && *shared ? fs::path(shared) : fs::temp_directory_path()) / "regscript_fuzz_XXXXXX").string();
    fs::create_directories(fs::path(base).parent_path());
    // mkdtemp replaces the X characters inside base itself, so path may be set only after it.
    if (!mkdtemp(base.data())) std::abort();
    path = base;
    fs::create_directories(path / "sub");
    std::ofstream(path / "fw.bin", std::ios::binary) << std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09", 9);
    std::ofstream(path / "empty.bin", std::ios::binary);
    std::ofstream(path / "sub" / "x.bin", std::ios::binary) << "xyz";
    // The script sits one level down, so x.bin is beside it and fw.bin is reached as ../fw.bin.
    script = (path / "sub" / "script.txt").string();
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
  std::string script;
};

struct Check {
  uint64_t lastLine = 0;
};

int64_t OnLine(uint64_t user, uint64_t n, uint32_t type, std::string, std::string, std::string, std::string,
               int64_t result) {
  auto *check = reinterpret_cast<Check *>(user);
  // lastLine starts at 0, so line numbers must begin at 1 or more and strictly increase; a line
  // reported twice traps.
  if (type > SCRIPT_LINE_WARNING || n <= check->lastLine) __builtin_trap();
  if (result != 0 && result != 6 && result != kScriptLineError) __builtin_trap();
  check->lastLine = n;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Built on the first input and shared by later ones; only the script file is rewritten.
  static Folder folder;
  // The temporary stream closes at the end of this statement, so the bytes are on disk before
  // Execute opens the file.
  std::ofstream(folder.script, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char *>(data),
                                                                         static_cast<std::streamsize>(size));
  FuzzRegisters bus;
  CommsInterface comms;
  // Declared after comms, so it is destroyed first and never refers to a dead handle.
  const hexlink_test::LiveRecord liveComms(&comms, kTagComms);
  Check check;
  {
    RegScript script(bus);
    script.lineCallback = OnLine;
    script.userValue = reinterpret_cast<uint64_t>(&check);
    const int64_t result = script.Execute(folder.script, reinterpret_cast<uint64_t>(&comms));
    if (result != 0 && result != 6 && result != kScriptLineError) __builtin_trap();
    if (result == kScriptLineError && script.lastMessage.rfind("Line ", 0) != 0) __builtin_trap();
    // Must hold after refused addresses too, whatever number the script passed to SetAddress.
    if (comms.deviceAddress > 0xFFFFFFFFu) __builtin_trap();
  }
  // Keep the error stack from filling up over a long run.
  LastErrorEntry entry;
  size_t remaining = 0;
  while (LastErrorStack::Instance().Pop(entry, remaining)) {
  }
  return 0;
}
