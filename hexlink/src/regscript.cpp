/*
 * Runs a register script one line at a time: Execute takes the text before the parenthesis as a
 * command name, finds its handler in a table of member functions and passes it the line plus an
 * access width. A handler splits the parameters, resolves numbers or $variables, talks to the bus
 * and reports the line through the host's callback, directly or through the handler it forwards
 * to. Status 0 is success, 6 is a warning that lets the script go on, and other values end the
 * run. Commands run only after the start marker. Handlers share the comms handle, the variables
 * and the last message.
 */
#include "regscript.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "ExportGuard.h"
#include "LastErrorStack.h"
#include "PlatformCommsCommon.h"
#include "TraceLog.h"
#include "regular_file.h"

namespace hexlink {

using fileio::FileRead;
using fileio::ReadRegularFile;

// One value for the whole process: constructing a RegScript empties it and Execute sets it to the
// folder of the script being run. WriteBinary resolves its file names against it.
std::string ScriptDirectory;

namespace {
[[maybe_unused]] const int kTraceLevel = 1024;

// Matched as a prefix of the trimmed line, so text may follow it. Until it has been seen, a line
// with a parenthesis is reported but not run.
const char kStartMarker[] = "$SCRIPT_HEXLINKFORM";
const char kProjectMarker[] = "$SCRIPT_PROJECT_HEXLINKFORM";
const char kDefinitionUsage[] = "$VariableName=value;";
// Delimiters for Split. Write8(0x10,5) has to come apart into Write8, 0x10 and 5, since
// SplitParams wants the parameter count plus one for the name.
const char kParams[] = "(,)";

// The usage texts serve twice: they end the error text for a wrong parameter count, and they go to
// the callback as the comment of the reported line.
const char kUsageSetBank[] = "SetBank is obsolete, please use SetAddress instead";
const char kUsageSetAddress[] = "SetAddress(BankAddress);";
const char kUsageWrite[] = "Writex(Index,Value); x=8,16,32, or 64";
const char kUsageRead[] = "Readx(Index); x=8,16,32, or 64";
const char kUsageSetBit[] = "SetBitx(Index, BitNumber); x must be 8,16,32 or 64 ";
const char kUsageClearBit[] = "ClearBitx(Index, BitNumber); x must be 8,16,32 or 64 ";
const char kUsageWaitValue[] =
    "WaitValuex(RegIndex,ValueExpected,DurationInMs,PullingInMs);  x must be 8,16,32 or 64 ";
const char kUsageWriteBinary[] = "WriteBinary(BaseIndex,PathBinaryFile,BurstSize); ";
const char kUsageWait[] = "Wait(DurationInMs); ";
const char kUsageWaitBitSet[] = "WaitBitSetx(RegIndex,BitNumber,DurationInMs,PullingInMs);  x must be 8,16,32 or 64 ";
const char kUsageWaitBitClear[] = "WaitBitClearx( DurationInMs, Register, Bit, PollDelay) x must be 8,16,32 or 64 ";
const char kUsageReadModifyWrite[] = "ReadModifyWriteByte(Index, Value, Mask);";
const char kUsageWriteAutoIncrement[] = "WriteAutoIncrement( Index, Value1,Value2,...[max128]);";
const char kUsageWaitValueEx[] = "WaitValueEx is obsolete, please use WaitValueX (X=8,16,32 or 64) instead ";
const char kUsageWaitBitSetEx[] = "WaitBitSetEx is obsolete, please use WaitBitSetX (X=8,16,32 or 64) instead ";
const char kUsageSetBitField[] = "SetBitField( Index, Msb, Lsb, Value)--> obsolete avoid using this function ";
const char kUsageWriteDWord[] = "WriteDword(Index,Value); (from HNSDK) same as Write32. ";
const char kNoticeSetBit[] = "SetBit is obsolete, please use SetBit8 insted or SetBitX (X=8,16,32 or 64) ";
const char kNoticeClearBit[] = "ClearBit is obsolete, please use ClearBit8 insted or ClearBitX (X=8,16,32 or 64) ";

// Sizes the stack block in WriteAutoIncrement and is also the burst size given to the bus, so the
// count check there must come before the block is filled.
constexpr size_t kAutoIncrementMax = 128;
constexpr uint64_t kMaxDeviceAddress = 0xFFFFFFFFu;

// Lower-case digits without prefix or padding: 255 gives ff and 0 gives 0. A 64-bit value needs at
// most 16 digits, so the buffer cannot run short and the conversion status need not be tested.
std::string Hex(uint64_t value) {
  char text[17];
  const auto result = std::to_chars(text, text + sizeof text, value, 16);
  return std::string(text, result.ptr);
}

// 8 gives 255 and 16 gives 65535. Width 64 has its own branch because shifting a 64-bit value by
// 64 is undefined.
uint64_t LargestOfWidth(int32_t width) { return width >= 64 ? ~uint64_t(0) : (uint64_t(1) << width) - 1; }

// Decimal seconds ("0.25"), read without the C library's locale, which the
// GUI changes. No sign; the whole text must be the number.
bool ParseSeconds(const std::string &text, double &seconds) {
  // from_chars would accept a leading minus, and a negative duration must not reach the cast to an
  // unsigned number in Wait.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  const char *last = text.data() + text.size();
  const auto result = std::from_chars(text.data(), last, seconds, std::chars_format::general);
  // Comparing the end pointer refuses trailing text, as in 0.5s. The isfinite test refuses inf and
  // nan, which from_chars reads as valid numbers.
  return result.ec == std::errc() && result.ptr == last && std::isfinite(seconds);
}

}  // namespace

// The width comes from the name's ending alone: Read16 gives 16, while Write8, WriteByte and a
// bare SetBit end in none of the three and give 8. Handlers with a fixed width ignore the result.
int32_t AccessWidthOfCommand(const std::string &name) {
  if (EndsWith(name, "16")) return 16;
  if (EndsWith(name, "32")) return 32;
  if (EndsWith(name, "64")) return 64;
  return 8;
}

// Working state of one handler call. pieces and values share their indexes, so values[1] is the
// number of the first parameter, and values[0] stays 0 because the name is never resolved. result
// stays 0 until a step fails, and is then what the handler reports.
struct RegScript::Params {
  explicit Params(uint64_t line) : n(line) {}
  uint64_t n;
  std::vector<std::string> pieces;   // [0] is the command name
  std::vector<uint64_t> values;      // by piece index
  int64_t result = 0;
};

RegScript::RegScript(RegisterBus &registerBus) : bus(registerBus) {
  ScriptDirectory.clear();
  // Several names share one handler, which tells them apart by the width it is passed. SetBit and
  // ClearBit also look at the name itself to recognise the forms without a width.
  commands = {
      {"SetBank", &RegScript::SetBank},
      {"SetAddress", &RegScript::SetAddress},
      {"WriteByte", &RegScript::Write},
      {"Write8", &RegScript::Write},
      {"Write16", &RegScript::Write},
      {"Write32", &RegScript::Write},
      {"Write64", &RegScript::Write},
      {"Read8", &RegScript::Read},
      {"Read16", &RegScript::Read},
      {"Read32", &RegScript::Read},
      {"Read64", &RegScript::Read},
      {"SetBit", &RegScript::SetBit},
      {"SetBit8", &RegScript::SetBit},
      {"SetBit16", &RegScript::SetBit},
      {"SetBit32", &RegScript::SetBit},
      {"SetBit64", &RegScript::SetBit},
      {"ClearBit", &RegScript::ClearBit},
      {"ClearBit8", &RegScript::ClearBit},
      {"ClearBit16", &RegScript::ClearBit},
      {"ClearBit32", &RegScript::ClearBit},
      {"ClearBit64", &RegScript::ClearBit},
      {"WaitValue8", &RegScript::WaitValue},
      {"WaitValue16", &RegScript::WaitValue},
      {"WaitValue32", &RegScript::WaitValue},
      {"WaitValue64", &RegScript::WaitValue},
      {"WriteBinary", &RegScript::WriteBinary},
      {"Wait", &RegScript::Wait},
      {"WaitBitSet", &RegScript::WaitBitSet},
      {"WaitBitClear", &RegScript::WaitBitClear},
      {"ReadModifyWriteByte", &RegScript::ReadModifyWriteByte},
      {"WriteAutoIncrement", &RegScript::WriteAutoIncrement},
      {"WaitValueEx", &RegScript::WaitValueEx},
      {"WaitBitSetEx", &RegScript::WaitBitSetEx},
      {"SetBitField", &RegScript::SetBitField},
      {"WriteDWord", &RegScript::WriteDWord},
  };
}

// ---------------------------------------------------------------- interpreter

int64_t RegScript::Execute(std::string path, uint64_t commsHandle, uint32_t *lineNumber, const uint32_t *abort,
                           uint32_t *errors, uint32_t *warnings) {
  comms = commsHandle;
  // Set before any line runs, so a WriteBinary file name is taken relative to the script and not
  // to the process's working directory.
  ScriptDirectory = std::filesystem::path(path).parent_path().string();
  // Opening a FIFO would wait for a writer, and a device would never end.
  std::error_code error;
  // The error_code overloads do not throw. A path that does not exist passes this test and is
  // reported as not found once the stream fails to open.
  if (std::filesystem::exists(path, error) && !std::filesystem::is_regular_file(path, error))
    return SetError(0, "Not a regular file : ", path);
  std::ifstream file(path);
  // Variables and counters start afresh, so one object can run several scripts and definitions do
  // not carry over between them.
  variables.clear();
  errorCount = 0;
  warningCount = 0;
  bool started = false;
  int64_t result = 0;
  if (!file.is_open()) return SetError(0, "File not found : ", path);

  uint64_t n = 0;
  for (std::string line; std::getline(file, line);) {
    ++n;
    // The same script saved with CRLF line ends reads as with LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Published before the line is worked on, so a host watching this number sees the line in
    // progress. Counting starts at 1.
    if (lineNumber) *lineNumber = static_cast<uint32_t>(n);
    // Another thread may set the flag, hence the atomic load. It is looked at only between lines,
    // so a command already running, such as a long wait, finishes first.
    if (abort && __atomic_load_n(abort, __ATOMIC_ACQUIRE) != 0) break;

    // Tests the raw line, so only comments starting in the first column are caught here. Indented
    // ones can be recognised after trimming, in the last branch.
    if (StartsWith(line, "//") || StartsWith(line, "#")) {
      ReportLine(n, SCRIPT_LINE_COMMENT, line, "", "", "", 0);
      continue;
    }
    const std::string processed = Trim(StripComment(line));
    const size_t paren = processed.find('(');
    // This test comes before those for $ lines, so once the script has started, a definition
    // containing a parenthesis is looked up as a command. The name is taken exactly as written up
    // to the parenthesis, including a space before it.
    if (started && paren != std::string::npos) {
      const std::string name = processed.substr(0, paren);
      HEXLINK_TRACE("Line:", n, " ", processed, "\n");
      const auto command = commands.find(name);
      if (command != commands.end()) {
        HEXLINK_TRACE("Success Find Command \n");
        // The handler gets the line twice: the raw text goes into the report and the processed
        // text is parsed. Handlers report their own line, so nothing is reported here.
        result = (this->*command->second)(line, processed, n, AccessWidthOfCommand(name));
        if (result == 6)
          ++warningCount;
        else if (result != 0)
          ++errorCount;
      } else if (StartsWith(processed, "Title")) {
        // Title lines are accepted without a warning and have no effect beyond the report.
        ReportLine(n, SCRIPT_LINE_COMMENT, line, "", "ignored", "", 0);
      } else {
        HEXLINK_TRACE("unknow command  \n");
        // An unknown command is only a warning: result is left as it was, so the script continues
        // with the next line.
        ReportLine(n, SCRIPT_LINE_WARNING, line, "", "unknow command", "", 6);
        ++warningCount;
      }
      HEXLINK_TRACE(" \n");
    } else if (StartsWith(processed, kProjectMarker)) {
      ++errorCount;
      result = SetError(0, "The marker tag ", kProjectMarker,
                        " is reserved for project script, script comms must start with :", kStartMarker);
      break;
    } else if (StartsWith(processed, kStartMarker)) {
      started = true;
      ReportLine(n, SCRIPT_LINE_DIRECTIVE, line, "", "", "", result);
    } else if (StartsWith(processed, "$COMMS_TYPE")) {
      // Has to be tested before the general $ branch, which would otherwise try to define a
      // variable from it.
      ReportLine(n, SCRIPT_LINE_WARNING, line, "", "", "warning, command not supported", 6);
      ++warningCount;
    } else if (StartsWith(processed, "$")) {
      // Does not depend on the start marker, so variables may be defined above it.
      result = DefineVariable(processed, n);
      if (result == 6)
        ++warningCount;
      else if (result != 0)
        ++errorCount;
    } else {
      uint32_t type = SCRIPT_LINE_OTHER;
      std::string status;
      if (processed.empty()) {
        type = SCRIPT_LINE_EMPTY;
      } else if (StartsWith(processed, "//") || StartsWith(processed, "#")) {
        type = SCRIPT_LINE_COMMENT;
      } else if (processed != "ToggleEndian") {
        // ToggleEndian is let through without a warning, though nothing is done for it. Other text
        // that reaches this point counts as a warning and the script goes on.
        status = "instruction not recognized";
        result = 6;
        ++warningCount;
      }
      ReportLine(n, type, line, "", status, "", result);
    }
    // The first real error ends the run, so later commands do not act on a device left in an
    // unexpected state. Warnings do not stop it.
    if (result != 0 && result != 6) break;
    if (errors) *errors = errorCount;
    if (warnings) *warnings = warningCount;
  }
  file.close();

  // A missing marker is reported only when nothing else went wrong. An earlier failure keeps its
  // own status and message.
  if (started || result != 0) return result;
  lastMessage = BuildText("The start marker ", kStartMarker, " is not found!!");
  return SetError(0, lastMessage);
}

int64_t RegScript::ReportLine(uint64_t n, uint32_t type, const std::string &command, const std::string &execution,
                              const std::string &status, const std::string &comment, int64_t result) {
  // Without a callback the trace output is skipped too. The return value is 0 either way and says
  // nothing about the line's own result.
  if (!lineCallback) return 0;
  lineCallback(userValue, n, type, command, execution, status, comment, result);
  if (result != 0) {
    HEXLINK_TRACE("Failed : ", status, "\n");
  } else {
    HEXLINK_TRACE("Success    : ", command, "\n");
    HEXLINK_TRACE("  execution: ", execution, "\n");
  }
  return 0;
}

// Turns one parameter into a number. Text starting with $ is looked up with the $ included, the
// way DefineVariable stores it, and anything else must convert as a number. value is written only
// on success.
int64_t RegScript::ResolveValue(uint64_t n, const std::string &parameter, uint64_t &value) {
  if (StartsWith(parameter, "$")) {
    const auto it = variables.find(parameter);
    if (it == variables.end()) return SetError(n, "Variable not found : ", parameter);
    value = it->second;
    return 0;
  }
  bool error = false;
  const uint64_t converted = StringToU64(parameter, error);
  if (error) return SetError(n, "Could not convert value : ", parameter);
  value = converted;
  return 0;
}

// Keeps later shifts in range: with width 8, bit 7 passes and bit 8 is refused. The width is
// checked first because the limit is computed from it.
int64_t RegScript::CheckBitNumber(uint64_t n, int32_t width, uint64_t bit) {
  if (width != 8 && width != 16 && width != 32 && width != 64)
    return SetError(n, "Register size must be 8,16,32, or 64  ");
  if (bit > static_cast<uint64_t>(width - 1)) return SetError(n, "Bit number must be <= ", width - 1);
  return 0;
}

int64_t RegScript::DefineVariable(const std::string &processed, uint64_t n) {
  std::vector<std::string> pieces;
  // The added semicolon closes the value when the script line has none. $A=5 has to come apart
  // into exactly $A and 5.
  Split(CompactLine(processed) + ";", pieces, "=;");
  std::string execution;
  int64_t result = 0;
  uint64_t value = 0;
  if (pieces.size() != 2) {
    result = SetError(n, "Error this function requires ", 1, " parameters: syntax: ", kDefinitionUsage);
  } else if ((result = ResolveValue(n, pieces[1], value)) == 0) {
    // A name can be defined once per run, and a second definition is an error even with the same
    // value. Since the right side is resolved first, $B=$A stores the number $A holds at that
    // moment.
    if (variables.count(pieces[0])) {
      result = SetError(n, "Define allready exsisting: ", pieces[0]);
    } else {
      variables.emplace(pieces[0], value);
      execution = "set : " + pieces[0] + " = " + pieces[1];
    }
  }
  // Calls the callback directly, so unlike the register commands a definition leaves no success or
  // failure trace.
  if (lineCallback)
    lineCallback(userValue, n, SCRIPT_LINE_DIRECTIVE, processed, execution, lastMessage, kDefinitionUsage, result);
  return result;
}

// ---------------------------------------------------------------- handler frame

bool RegScript::SplitParams(Params &p, const std::string &text, const char *delimiters, size_t count,
                            const char *usage) {
  Split(text, p.pieces, delimiters);
  // Sized to the pieces actually found, which makes the indexes used by ResolveAll valid once the
  // count below has matched.
  p.values.assign(p.pieces.size(), 0);
  if (p.pieces.size() == count + 1) return true;
  p.result = SetError(p.n, "Error this function requires ", count, " parameters: syntax: ", usage);
  return false;
}

// Call it only after the number of pieces has been checked, as it does no range check itself. It
// stops at the first parameter that fails and leaves that status in p.result.
bool RegScript::ResolveAll(Params &p, size_t first, size_t count) {
  for (size_t i = first; i < first + count; ++i)
    if ((p.result = ResolveValue(p.n, p.pieces[i], p.values[i])) != 0) return false;
  return true;
}

int64_t RegScript::BusStatus(uint64_t n, int64_t status) {
  // A script error already has its text, and wrapping it again would replace the precise message
  // with the handle's last one.
  if (status == 0 || status == kScriptLineError) return status;
  // A bit wait's time-out leaves no text of its own: the handle's newest text
  // would name an older, unrelated error.
  if (status == kTimeout) return SetError(n, "WQSDK Error: ", ErrorStringTable::Instance().Find(kTimeout));
  std::string text;
  // The handle is a plain integer from the caller, so it is used as a pointer only after
  // CheckComms accepts it. Otherwise the message has no detail text.
  if (bus.CheckComms(comms) == 0) text = reinterpret_cast<const CommsInterface *>(comms)->lastErrorText;
  return SetError(n, "WQSDK Error: ", text);
}

// Too long a time is refused, not shortened, and the limit itself is allowed. Handlers call this
// before they convert the times to the narrower or signed types the waits take.
int64_t RegScript::CheckWaitBounds(uint64_t n, uint64_t durationMs, uint64_t pollMs) {
  if (durationMs > kScriptMaxWaitMs) return SetError(n, "Duration must be <= ", kScriptMaxWaitMs, " ms");
  if (pollMs > kScriptMaxWaitMs) return SetError(n, "Poll period must be <= ", kScriptMaxWaitMs, " ms");
  return 0;
}

// ---------------------------------------------------------------- register commands

int64_t RegScript::Read(const std::string &line, const std::string &processed, uint64_t n, int32_t width) {
  Params p(n);
  std::string execution;
  // The pattern of most handlers: the && chain stops at the first failing step, which leaves its
  // status in p.result, and the report after the block runs either way.
  if (SplitParams(p, processed, kParams, 1, kUsageRead) && ResolveAll(p, 1, 1)) {
    const uint64_t index = p.values[1];
    execution = "[0x" + Hex(index) + "]=";
    uint64_t value = 0;
    // The bus counts in bytes, so Read16 passes 2. The value is appended only on success: 255 read
    // at 0x10 gives [0x10]=0xff (255 ), while a failed read ends after the equals sign.
    p.result = BusStatus(n, bus.Read(comms, static_cast<uint32_t>(width / 8), index, value));
    if (p.result == 0) execution += BuildText("0x", Hex(value), " (", value, " )");
  }
  ReportLine(n, SCRIPT_LINE_READ, line, execution, lastMessage, kUsageRead, p.result);
  return p.result;
}

int64_t RegScript::Write(const std::string &line, const std::string &processed, uint64_t n, int32_t width) {
  Params p(n);
  std::string execution;
  if (SplitParams(p, processed, kParams, 2, kUsageWrite) && ResolveAll(p, 1, 2)) {
    const uint64_t index = p.values[1], value = p.values[2];
    // A value too wide for the register is refused instead of being cut: Write8 rejects 256,
    // Write16 accepts it.
    if (value > LargestOfWidth(width)) {
      p.result = SetError(n, "Value must be <= ", LargestOfWidth(width));
    } else {
      execution = BuildText("Write", width, "( 0x", Hex(index), " ,0x", Hex(value), " )");
      p.result = BusStatus(n, bus.Write(comms, static_cast<uint32_t>(width / 8), index, value));
    }
  }
  ReportLine(n, SCRIPT_LINE_COMMAND, line, execution, lastMessage, kUsageWrite, p.result);
  return p.result;
}

// Shared body of the SetBit and ClearBit commands. It reads the register, changes one bit and
// writes the whole register back, so the other bits keep the values just read. A failed read
// prevents the write.
int64_t RegScript::ChangeBit(const std::string &line, const std::string &processed, uint64_t n, int32_t width,
                             bool set) {
  const char *usage = set ? kUsageSetBit : kUsageClearBit;
  Params p(n);
  std::string execution;
  if (SplitParams(p, CompactLine(processed), kParams, 2, usage) && ResolveAll(p, 1, 2) &&
      (p.result = CheckBitNumber(n, width, p.values[2])) == 0) {
    const uint64_t index = p.values[1], bit = p.values[2];
    execution = BuildText(set ? "SetBit" : "ClearBit", width, "(0x", Hex(index), " ,", bit, " )");
    const uint32_t bytes = static_cast<uint32_t>(width / 8);
    uint64_t value = 0;
    p.result = bus.Read(comms, bytes, index, value);
    if (p.result == 0) {
      // CheckBitNumber has already limited bit, so the shift is defined. Clearing bit 7 of 0x81
      // gives 0x01, and setting bit 1 of 0x81 gives 0x83.
      value = (set ? value | (uint64_t(1) << bit) : value & ~(uint64_t(1) << bit)) & LargestOfWidth(width);
      p.result = bus.Write(comms, bytes, index, value);
    }
    p.result = BusStatus(n, p.result);
  }
  // The forms without a width still do their work as 8-bit commands, but success is reported as
  // warning 6 with the notice. A failure goes to the normal report with its real status. pieces is
  // tested for empty before its first element is read.
  const bool bare = !p.pieces.empty() && p.pieces[0] == (set ? "SetBit" : "ClearBit");
  if (bare && p.result == 0) {
    ReportLine(n, SCRIPT_LINE_WARNING, line, execution, lastMessage, set ? kNoticeSetBit : kNoticeClearBit, 6);
    return 6;
  }
  ReportLine(n, SCRIPT_LINE_COMMAND, line, execution, lastMessage, usage, p.result);
  return p.result;
}

int64_t RegScript::SetBit(const std::string &line, const std::string &processed, uint64_t n, int32_t width) {
  return ChangeBit(line, processed, n, width, true);
}

int64_t RegScript::ClearBit(const std::string &line, const std::string &processed, uint64_t n, int32_t width) {
  return ChangeBit(line, processed, n, width, false);
}

int64_t RegScript::ReadModifyWriteByte(const std::string &line, const std::string &processed, uint64_t n,
                                       int32_t) {
  Params p(n);
  std::string execution;
  if (SplitParams(p, CompactLine(processed), kParams, 3, kUsageReadModifyWrite) && ResolveAll(p, 1, 3)) {
    const uint64_t index = p.values[1], value = p.values[2], mask = p.values[3];
    if (value > 255) {
      p.result = SetError(n, "Value must be <= ", 255);
    } else {
      execution = BuildText(" ReadModifyWriteByte(0x", Hex(index), " ,", value, " ,", mask, ");");
      uint64_t old = 0;
      p.result = bus.Read(comms, 1, index, old);
      // Mask bits that are 1 take the new value and the rest keep the old one: old 0xA5, value
      // 0x3C and mask 0x0F give 0xA0 | 0x0C = 0xAC. Mask bits above the byte are dropped, whereas
      // a value above 255 has been refused.
      if (p.result == 0) p.result = bus.Write(comms, 1, index, ((old & ~(mask & 0xFF)) | (value & mask)) & 0xFF);
      p.result = BusStatus(n, p.result);
    }
  }
  HEXLINK_TRACE("CALL ReadModifyWriteByte :  ", processed, "\n");
  ReportLine(n, SCRIPT_LINE_COMMAND, line, execution, lastMessage, kUsageReadModifyWrite, p.result);
  return p.result;
}

int64_t RegScript::SetBitField(const std::string &line, const std::string &processed, uint64_t n, int32_t) {
  Params p(n);
  // The command is obsolete, so even a success returns warning 6. Parameter errors leave this 6 in
  // place too and only set the message; a bus failure replaces it and ends the script.
  int64_t result = 6;
  if (SplitParams(p, CompactLine(processed), kParams, 4, kUsageSetBitField) && ResolveAll(p, 1, 4)) {
    // Here the second parameter is the low bit and the third the high bit. They may be equal,
    // which selects a single bit.
    const uint64_t index = p.values[1], low = p.values[2], high = p.values[3], value = p.values[4];
    if (high > 7 || low > 7 || low > high) {
      SetError(n, "Error parameters bit must be inide [0-7] and LSB < MSB");
    } else if (value > (uint64_t(1) << (high - low + 1)) - 1) {
      // Bits of a wider value would land outside the field.
      SetError(n, "Value outside range: ", value, " does not fit in bits ", low, " to ", high);
    } else {
      // For low 2, high 4 and value 5 the mask is 7 << 2 = 0x1C and the shifted value is 0x14, so
      // an old 0xFF becomes 0xE3 | 0x14 = 0xF7.
      const uint64_t mask = ((uint64_t(1) << (high - low + 1)) - 1) << low;
      uint64_t old = 0;
      int64_t status = bus.Read(comms, 1, index, old);
      if (status == 0) status = bus.Write(comms, 1, index, (old & ~mask) | (value << low));
      if (status != 0) result = BusStatus(n, status);
    }
  }
  ReportLine(n, SCRIPT_LINE_COMMAND, line, "", lastMessage, kUsageSetBitField, result);
  return result;
}

int64_t RegScript::SetAddressOrBank(const std::string &line, const std::string &processed, uint64_t n, bool bank) {
  const char *usage = bank ? kUsageSetBank : kUsageSetAddress;
  Params p(n);
  std::string execution;
  // The comma is not a delimiter here, so the whole text between the parentheses is resolved as
  // one number.
  if (SplitParams(p, CompactLine(processed), "()", 1, usage) && ResolveAll(p, 1, 1)) {
    const uint64_t address = p.values[1];
    // Transfers take the device address as 32 bits; a wider one would be cut.
    if (address > kMaxDeviceAddress) {
      p.result = SetError(n, "Address must be <= ", kMaxDeviceAddress);
    } else {
      execution = BuildText(bank ? "SetBank(" : "SetAddress(", address, ");");
      // No transfer takes place: the address is stored in the comms object. The handle must pass
      // this check before it is used as a pointer in the next step.
      p.result = BusStatus(n, bus.CheckComms(comms));
      if (p.result == 0) reinterpret_cast<CommsInterface *>(comms)->deviceAddress = address;
    }
  }
  // SetBank ends as a warning whatever happened above, so it never stops the script. SetAddress
  // keeps its real status.
  if (bank) p.result = 6;
  ReportLine(n, bank ? SCRIPT_LINE_WARNING : SCRIPT_LINE_COMMAND, line, execution, lastMessage, usage, p.result);
  return p.result;
}

int64_t RegScript::SetAddress(const std::string &line, const std::string &processed, uint64_t n, int32_t) {
  return SetAddressOrBank(line, processed, n, false);
}

int64_t RegScript::SetBank(const std::string &line, const std::string &processed, uint64_t n, int32_t) {
  return SetAddressOrBank(line, processed, n, true);
}

int64_t RegScript::WriteAutoIncrement(const std::string &line, const std::string &processed, uint64_t n, int32_t) {
  Params p(n);
  std::string execution;
  // Splits by itself because the number of values varies, which SplitParams cannot express. The
  // pieces are the name, the index and then the data bytes.
  Split(CompactLine(processed), p.pieces, kParams);
  p.values.assign(p.pieces.size(), 0);
  // Must come before the subtraction below: the size is unsigned, and fewer than two pieces would
  // wrap to a huge count.
  if (p.pieces.size() < 2) {
    p.result = SetError(n, "Error this function requires 1 to ", kAutoIncrementMax + 1,
                        " parameters: syntax: ", kUsageWriteAutoIncrement);
  } else if (const size_t count = p.pieces.size() - 2; count > kAutoIncrementMax) {
    SetUserErrorF("Max is 128 bytes of datas, but you have: %zu", count);
    p.result = SetError(n, "Max is 128 bytes of datas, but you have: ", count);
  } else if (ResolveAll(p, 1, 1)) {
    uint8_t block[kAutoIncrementMax];
    for (size_t i = 0; i < count && p.result == 0; ++i) {
      uint64_t value = 0;
      if ((p.result = ResolveValue(n, p.pieces[i + 2], value)) != 0) break;
      // The error ends the loop through its condition, so the cut byte stored below is never sent.
      if (value > 255) p.result = SetError(n, "Value must be <= ", 255);
      block[i] = static_cast<uint8_t>(value);
    }
    // The burst starts only after every value has been resolved and checked, so a bad value late
    // in the list leaves the device untouched.
    if (p.result == 0) {
      const uint64_t index = p.values[1];
      p.result = BusStatus(n, bus.WriteBurst(comms, index, block, static_cast<int64_t>(count), kAutoIncrementMax));
      if (p.result == 0) {
        execution = "WriteAutoIncrement(0x" + Hex(index);
        for (size_t i = 0; i < count; ++i) execution += ", 0x" + Hex(block[i]);
        execution += " );";
      }
    }
  }
  ReportLine(n, SCRIPT_LINE_COMMAND, line, execution, lastMessage, kUsageWriteAutoIncrement, p.result);
  return p.result;
}

int64_t RegScript::WriteDWord(const std::string &line, const std::string &processed, uint64_t n, int32_t) {
  Params p(n);
  if (SplitParams(p, CompactLine(processed), kParams, 2, kUsageWriteDWord) && ResolveAll(p, 1, 2)) {
    if (p.values[2] > LargestOfWidth(32)) {
      p.result = SetError(n, "Value must be <= ", LargestOfWidth(32));
    } else {
      // Rebuilds the line as a Write32 command: WriteDWord(16,255) becomes Write32(0x10, 0xff);
      // and runs as such. Returning directly avoids a second report, since Write reports the line.
      // The width is given as 32 because the name alone would yield 8.
      return Write(line, "Write32(0x" + Hex(p.values[1]) + ", 0x" + Hex(p.values[2]) + ");", n, 32);
    }
  }
  ReportLine(n, SCRIPT_LINE_COMMAND, line, "", lastMessage, kUsageWriteDWord, p.result);
  return p.result;
}

// ---------------------------------------------------------------- wait and file commands

int64_t RegScript::Wait(const std::string &line, const std::string &processed, uint64_t n, int32_t) {
  Params p(n);
  std::string execution;
  uint64_t durationMs = 0;
  if (SplitParams(p, CompactLine(processed), kParams, 1, kUsageWait)) {
    const std::string &text = p.pieces[1];
    // A decimal point switches the unit: 0.25 means seconds and waits 250 ms, while 250 without a
    // point is already milliseconds. So 1.0 waits a second and 1 a single millisecond. Only the
    // form without a point may be a variable.
    if (text.find('.') != std::string::npos) {
      double seconds = 0;
      // The limit is compared while the number is still a double, because converting one too large
      // for the integer type is undefined.
      if (!ParseSeconds(text, seconds))
        p.result = SetError(n, "Could not convert value '", text, "'");
      else if (seconds * 1000 > static_cast<double>(kScriptMaxWaitMs))
        p.result = SetError(n, "Duration must be <= ", kScriptMaxWaitMs, " ms");
      else
        durationMs = static_cast<uint64_t>(seconds * 1000);
    } else if ((p.result = ResolveValue(n, text, durationMs)) == 0) {
      p.result = CheckWaitBounds(n, durationMs, 0);
    }
    if (p.result == 0) execution = BuildText("Wait(", durationMs, ");");
  }
  // Reported before the pause, so the host sees what it waits for.
  ReportLine(n, SCRIPT_LINE_COMMAND, line, execution, lastMessage, kUsageWait, p.result);
  if (p.result == 0) bus.SleepMs(static_cast<uint32_t>(durationMs));
  return p.result;
}

int64_t RegScript::WaitValue(const std::string &line, const std::string &processed, uint64_t n, int32_t width) {
  Params p(n);
  std::string execution;
  if (SplitParams(p, CompactLine(processed), kParams, 4, kUsageWaitValue) && ResolveAll(p, 1, 4)) {
    const uint64_t index = p.values[1], expected = p.values[2], duration = p.values[3], poll = p.values[4];
    // A value wider than the register could never be read back, so it is refused at once instead
    // of running into the time-out.
    if (expected > LargestOfWidth(width)) {
      p.result = SetError(n, "Value must be <= ", LargestOfWidth(width));
    } else if ((p.result = CheckWaitBounds(n, duration, poll)) == 0) {
      execution = BuildText("WaitValue", width, "(0x", Hex(index), " ,0x", Hex(expected), " ,", duration, " ,",
                            poll, " )");
      p.result = BusStatus(n, WaitForValue(bus, comms, static_cast<uint32_t>(width / 8), index, expected,
                                           static_cast<int64_t>(duration), static_cast<int64_t>(poll)));
    }
  }
  ReportLine(n, SCRIPT_LINE_COMMAND, line, execution, lastMessage, kUsageWaitValue, p.result);
  return p.result;
}

// Shared body of WaitBitSet and WaitBitClear. Registers are polled as 8 bits, so only bits 0 to 7
// pass, and the bit and both times are checked before the first read.
int64_t RegScript::WaitForBitCommand(const std::string &line, const std::string &processed, uint64_t n, bool set) {
  const char *usage = set ? kUsageWaitBitSet : kUsageWaitBitClear;
  Params p(n);
  std::string execution;
  if (SplitParams(p, CompactLine(processed), kParams, 4, usage) && ResolveAll(p, 1, 4) &&
      (p.result = CheckBitNumber(n, 8, p.values[2])) == 0 &&
      (p.result = CheckWaitBounds(n, p.values[3], p.values[4])) == 0) {
    const uint64_t index = p.values[1], bit = p.values[2], duration = p.values[3], poll = p.values[4];
    execution = set ? BuildText(" WaitBitSet", 8, "(", duration, ",0x", Hex(index), ",", bit, ",", duration, ",",
                                poll, ");")
                    : BuildText(" WaitBitClear(", ",0x", Hex(index), ",", bit, ",", duration, ",", poll, ");");
    p.result = BusStatus(n, WaitForBit(bus, comms, 8, index, static_cast<uint32_t>(bit), set,
                                       static_cast<int64_t>(duration), static_cast<int64_t>(poll)));
  }
  ReportLine(n, SCRIPT_LINE_COMMAND, line, execution, lastMessage, usage, p.result);
  return p.result;
}

int64_t RegScript::WaitBitSet(const std::string &line, const std::string &processed, uint64_t n, int32_t) {
  return WaitForBitCommand(line, processed, n, true);
}

int64_t RegScript::WaitBitClear(const std::string &line, const std::string &processed, uint64_t n, int32_t) {
  return WaitForBitCommand(line, processed, n, false);
}

// The older parameter order is duration, index, expected value, poll period.
// WaitValueEx(100,16,5,10) is rearranged to WaitValue8(0x10, 5, 100, 10);.
int64_t RegScript::WaitValueEx(const std::string &line, const std::string &processed, uint64_t n, int32_t) {
  Params p(n);
  if (SplitParams(p, CompactLine(processed), kParams, 4, kUsageWaitValueEx) && ResolveAll(p, 1, 4)) {
    if (p.values[3] > 255) {
      SetError(n, "Value must be <= ", 255);
    } else {
      WaitValue(line,
                BuildText("WaitValue8(0x", Hex(p.values[2]), ", ", p.values[3], ", ", p.values[1], ", ", p.values[4],
                          ");"),
                n, 8);
      // WaitValue has already reported the line with its own result, so there is no second report.
      // The script itself always gets warning 6 from this command.
      return 6;
    }
  }
  ReportLine(n, SCRIPT_LINE_WARNING, line, "", lastMessage, kUsageWaitValueEx, 6);
  return 6;
}

int64_t RegScript::WaitBitSetEx(const std::string &line, const std::string &processed, uint64_t n, int32_t) {
  Params p(n);
  if (SplitParams(p, CompactLine(processed), kParams, 4, kUsageWaitBitSetEx) && ResolveAll(p, 1, 4) &&
      CheckBitNumber(n, 8, p.values[3]) == 0) {
    // The same rearrangement as in WaitValueEx, with a bit number as the third parameter.
    // WaitBitSet is called directly, so the name in the built text is only a first piece to split
    // off and is not looked up.
    WaitBitSet(line,
               BuildText("WaitBitSet8(0x", Hex(p.values[2]), ", ", p.values[3], ", ", p.values[1], ", ", p.values[4],
                         ");"),
               n, 8);
    return 6;
  }
  ReportLine(n, SCRIPT_LINE_COMMAND, line, "", lastMessage, kUsageWaitBitSetEx, 6);
  return 6;
}

int64_t RegScript::WriteBinary(const std::string &line, const std::string &processed, uint64_t n, int32_t) {
  Params p(n);
  std::string execution;
  // The quotation mark is a delimiter too, which takes the quotes off the path. A path that
  // contains a comma or a parenthesis therefore splits further and fails the count. Parameters 1
  // and 3 are numbers; number 2 is the path and is not resolved.
  if (SplitParams(p, CompactLine(processed), "(,\")", 3, kUsageWriteBinary) && ResolveAll(p, 1, 1) &&
      ResolveAll(p, 3, 1)) {
    const uint64_t base = p.values[1];
    const std::string &name = p.pieces[2];
    const uint32_t burst = static_cast<uint32_t>(p.values[3]);
    execution = BuildText("WriteBinary(0x", Hex(base), ", ", name, ", ", burst, ");");
    // An absolute name replaces the script folder, and a relative one is appended to it. The dots
    // are then folded in the text alone: folder /s/a with ../fw.bin gives /s/fw.bin.
    const std::string path = (std::filesystem::path(ScriptDirectory) / name).lexically_normal().string();
    std::vector<char> bytes;
    std::string failure;
    // The file is read whole, up to the size limit, before anything is sent, so a read failure
    // writes nothing. An empty file succeeds without a transfer.
    if (ReadRegularFile(path, kMaxBinaryFileBytes, bytes, failure) != FileRead::kRead)
      p.result = SetError(n, "Could not load binary file : '", path, "'", "exception=", failure);
    else if (!bytes.empty())
      p.result = BusStatus(n, bus.WriteBurst(comms, base, reinterpret_cast<const uint8_t *>(bytes.data()),
                                             static_cast<int64_t>(bytes.size()), burst));
  }
  ReportLine(n, SCRIPT_LINE_COMMAND, line, execution, lastMessage, kUsageWriteBinary, p.result);
  return p.result;
}

}  // namespace hexlink

// ---------------------------------------------------------------- exports

using namespace hexlink;

namespace {
// Common body of the two script exports. The handle is checked before the script is opened, and
// each call builds its own RegScript, so no variables survive from one call to the next.
int64_t RunScript(CommsInterface *comms, const char *path, ScriptLineCallback callback, uint64_t userValue) {
  RegisterBus &bus = MapRegisterBus();
  const uint64_t handle = reinterpret_cast<uint64_t>(comms);
  if (const int64_t status = bus.CheckComms(handle)) return status;
  RegScript script(bus);
  script.lineCallback = callback;
  script.userValue = userValue;
  // A null path becomes an empty one, because building a string from null is undefined. Execute
  // then fails to open it and reports the file as not found.
  if (script.Execute(path ? path : "", handle) == 0) return 0;
  return PushLastErrorF("Error script execution: %s ", script.lastMessage.c_str());
}

// The three RegScript exports below share this refusal and do not look at their arguments.
int64_t RefuseRegScript() { return kInvalidHandle; }
}  // namespace

int64_t HEXLINKV2_ExecuteScript(CommsInterface *comms, const char *path, ScriptLineCallback callback,
                                uint64_t userValue) try {
  // The script runs to its end within this call, and the callback is invoked during it, with
  // userValue passed back unchanged.
  return RunScript(comms, path, callback, userValue);
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_ScriptExecute(CommsInterface *comms, const char *path) try {
  // With no callback there are no reports per line, so the caller learns of a failure only from
  // the status and the pushed error text.
  return RunScript(comms, path, nullptr, 0);
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_ScriptRegression(CommsInterface *comms) try {
  // Checks the handle and then only constructs an interpreter, which fills the command table and
  // empties ScriptDirectory. No script is run and no register is read or written.
  if (const int64_t status = MapRegisterBus().CheckComms(reinterpret_cast<uint64_t>(comms))) return status;
  RegScript script;
  return 0;
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_RegScriptInit(const char *, void ***) try {
  return RefuseRegScript();
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_RegScriptExecute(const char *, void **, void **) try {
  return RefuseRegScript();
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_RegScriptFree(void ***) try {
  return RefuseRegScript();
} HEXLINK_EXPORT_CATCH
