// Register scripts: a small line language of register commands and variables,
// run line by line against one comms handle with a report per line.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "HexlinkStatus.h"
#include "cmanagexmlmap.h"
#include "strhelpers.h"

#ifndef HEXLINKV2_API
#define HEXLINKV2_API extern "C" __attribute__((visibility("default")))
#endif

namespace hexlink {
struct CommsInterface;

// Largest file that WriteBinary (the export and the script command) holds in memory.
inline constexpr uint64_t kMaxBinaryFileBytes = 16u << 20;
}

// Kind of a reported script line.
enum ScriptLineType : uint32_t {
  SCRIPT_LINE_OTHER = 0,
  SCRIPT_LINE_COMMENT = 1,
  SCRIPT_LINE_DIRECTIVE = 2,
  SCRIPT_LINE_COMMAND = 3,
  SCRIPT_LINE_READ = 4,
  SCRIPT_LINE_EMPTY = 5,
  SCRIPT_LINE_WARNING = 6,
};

// Called once per reported line. The texts are passed by value, so the host
// must use the same standard library runtime as hexlink-x64. The result is 0,
// 6 (warning, the run goes on) or -9000 (error, the run stops); the callback's
// own return value is not used.
typedef int64_t (*ScriptLineCallback)(uint64_t userValue, uint64_t line, uint32_t type, std::string command,
                                      std::string execution, std::string status, std::string comment,
                                      int64_t result);

namespace hexlink {

// Folder of the script being run (or of the latest run); WriteBinary resolves
// its file names against it. Process-wide: runs must not overlap.
extern std::string ScriptDirectory;

// Bounds of the waits, so that no line can hold a run for ever.
inline constexpr uint64_t kScriptMaxWaitMs = 3600000;  // one hour

// 16, 32 or 64 for a name ending so, else 8.
int32_t AccessWidthOfCommand(const std::string &name);

class RegScript {
 public:
  typedef int64_t (RegScript::*ScriptCommandHandler)(const std::string &line, const std::string &processed,
                                                     uint64_t n, int32_t width);

  // Register access goes through bus (the one the map exports use by default).
  explicit RegScript(RegisterBus &bus = MapRegisterBus());
  RegScript(const RegScript &) = delete;
  RegScript &operator=(const RegScript &) = delete;

  // Runs the script file once. lineNumber receives the number of each line
  // before it is processed; a non-zero *abort stops the run before the next
  // line; errors and warnings receive the counters after each line. Any of
  // the four may be null. Returns 0, 6 or -9000 (message in lastMessage).
  int64_t Execute(std::string path, uint64_t comms, uint32_t *lineNumber = nullptr, const uint32_t *abort = nullptr,
                  uint32_t *errors = nullptr, uint32_t *warnings = nullptr);

  int64_t ReportLine(uint64_t n, uint32_t type, const std::string &command, const std::string &execution,
                     const std::string &status, const std::string &comment, int64_t result);
  int64_t ResolveValue(uint64_t n, const std::string &parameter, uint64_t &value);
  template <typename... Parts>
  int64_t SetError(uint64_t n, const Parts &...parts) {
    lastMessage = BuildText("Line ", n, " : ", parts...);
    return kScriptLineError;
  }
  int64_t CheckBitNumber(uint64_t n, int32_t width, uint64_t bit);
  int64_t DefineVariable(const std::string &processed, uint64_t n);

  // Command handlers.
  int64_t SetBank(const std::string &line, const std::string &processed, uint64_t n, int32_t width);
  int64_t SetAddress(const std::string &line, const std::string &processed, uint64_t n, int32_t width);
  int64_t Write(const std::string &line, const std::string &processed, uint64_t n, int32_t width);
  int64_t Read(const std::string &line, const std::string &processed, uint64_t n, int32_t width);
  int64_t SetBit(const std::string &line, const std::string &processed, uint64_t n, int32_t width);
  int64_t ClearBit(const std::string &line, const std::string &processed, uint64_t n, int32_t width);
  int64_t WaitValue(const std::string &line, const std::string &processed, uint64_t n, int32_t width);
  int64_t WriteBinary(const std::string &line, const std::string &processed, uint64_t n, int32_t width);
  int64_t Wait(const std::string &line, const std::string &processed, uint64_t n, int32_t width);
  int64_t WaitBitSet(const std::string &line, const std::string &processed, uint64_t n, int32_t width);
  int64_t WaitBitClear(const std::string &line, const std::string &processed, uint64_t n, int32_t width);
  int64_t ReadModifyWriteByte(const std::string &line, const std::string &processed, uint64_t n, int32_t width);
  int64_t WriteAutoIncrement(const std::string &line, const std::string &processed, uint64_t n, int32_t width);
  int64_t WaitValueEx(const std::string &line, const std::string &processed, uint64_t n, int32_t width);
  int64_t WaitBitSetEx(const std::string &line, const std::string &processed, uint64_t n, int32_t width);
  int64_t SetBitField(const std::string &line, const std::string &processed, uint64_t n, int32_t width);
  int64_t WriteDWord(const std::string &line, const std::string &processed, uint64_t n, int32_t width);

  std::map<std::string, uint64_t> variables;
  std::map<std::string, ScriptCommandHandler> commands;
  uint64_t comms = 0;
  ScriptLineCallback lineCallback = nullptr;
  uint64_t userValue = 0;
  std::string lastMessage;
  uint32_t errorCount = 0;
  uint32_t warningCount = 0;

 private:
  struct Params;
  bool SplitParams(Params &params, const std::string &text, const char *delimiters, size_t count,
                   const char *usage);
  bool ResolveAll(Params &params, size_t first, size_t count);
  int64_t BusStatus(uint64_t n, int64_t status);
  int64_t SetAddressOrBank(const std::string &line, const std::string &processed, uint64_t n, bool bank);
  int64_t ChangeBit(const std::string &line, const std::string &processed, uint64_t n, int32_t width, bool set);
  int64_t WaitForBitCommand(const std::string &line, const std::string &processed, uint64_t n, bool set);
  int64_t CheckWaitBounds(uint64_t n, uint64_t durationMs, uint64_t pollMs);

  RegisterBus &bus;
};

}  // namespace hexlink

// Script exports. The comms handle is checked first (null -70002, other
// record -70030); a run that does not end with 0 stacks "Error script
// execution: <message> " and gives -70019.
HEXLINKV2_API int64_t HEXLINKV2_ExecuteScript(hexlink::CommsInterface *comms, const char *path,
                                              ScriptLineCallback callback, uint64_t userValue);
HEXLINKV2_API int64_t HEXLINKV2_ScriptExecute(hexlink::CommsInterface *comms, const char *path);
// Checks the handle, builds and drops an interpreter (emptying the script
// folder) and returns 0; runs nothing.
HEXLINKV2_API int64_t HEXLINKV2_ScriptRegression(hexlink::CommsInterface *comms);

// Exported under their C++ (type-decorated) names; each refuses with -70002.
__attribute__((visibility("default"))) int64_t HEXLINKV2_RegScriptInit(const char *path, void ***script);
__attribute__((visibility("default"))) int64_t HEXLINKV2_RegScriptExecute(const char *path, void **script,
                                                                          void **result);
__attribute__((visibility("default"))) int64_t HEXLINKV2_RegScriptFree(void ***script);
