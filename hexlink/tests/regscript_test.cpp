/*
 * Runs register scripts against an in-memory register file and checks what the interpreter
 * reports, returns, writes and sleeps. A test writes a script to its own folder or takes one from
 * the test data, executes it, and a callback collects one record per reported line. The records,
 * the last message, the counters and the bus contents are then compared with exact expectations.
 * Later tests call the exported functions, which need the test bus installed first and put their
 * errors on a shared error stack, so the fixtures drain that stack before and after each test.
 */
#include "regscript.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "LastErrorStack.h"
#include "PlatformCommsCommon.h"
#include "live_record_util.h"
#include "regmap_test_util.h"

using namespace hexlink;
using hexlink_test::TakePushed;
namespace fs = std::filesystem;

namespace {

const std::string kScripts = std::string(HEXLINK_TEST_DATA) + "/scripts";
// The result these tests expect from a line that stops the run, as opposed to 6, which lets the
// run go on.
constexpr int64_t kFail = -9000;

// One callback call, with its strings held by value so that they can be compared after the run has
// ended.
struct Reported {
  uint64_t n;
  uint32_t type;
  std::string command, execution, status, comment;
  int64_t result;
  bool operator==(const Reported &o) const {
    return n == o.n && type == o.type && command == o.command && execution == o.execution && status == o.status &&
           comment == o.comment && result == o.result;
  }
};

// Lets a failed comparison print the fields of each record instead of raw bytes.
std::ostream &operator<<(std::ostream &out, const Reported &r) {
  return out << "{" << r.n << ", " << r.type << ", '" << r.command << "', '" << r.execution << "', '" << r.status
             << "', '" << r.comment << "', " << r.result << "}";
}

// The user value must be the address of a live vector of Reported; the cast cannot check this.
// Rows are appended in the order in which the lines are reported.
int64_t Record(uint64_t user, uint64_t n, uint32_t type, std::string command, std::string execution,
               std::string status, std::string comment, int64_t result) {
  reinterpret_cast<std::vector<Reported> *>(user)->push_back({n, type, command, execution, status, comment, result});
  return 0;
}

// The register file, with reads or writes at chosen addresses failing the way
// a comms library error does (text kept on the handle).
class Registers : public hexlink_test::RegisterFile {
 public:
  // The handle is checked first, so a bad handle gets the base class's answer and not the planned
  // failure. A planned failure returns before the base class is called, so it leaves the register
  // contents alone.
  int64_t Read(uint64_t comms, uint32_t bytes, uint64_t address, uint64_t &value) override {
    if (CheckComms(comms) == 0 && failAt.count(address)) return Fail(comms, address);
    return RegisterFile::Read(comms, bytes, address, value);
  }
  int64_t Write(uint64_t comms, uint32_t bytes, uint64_t address, uint64_t value) override {
    if (CheckComms(comms) == 0 && failWritesAt.count(address)) return Fail(comms, address);
    return RegisterFile::Write(comms, bytes, address, value);
  }
  std::set<uint64_t> failAt, failWritesAt;

 private:
  int64_t Fail(uint64_t comms, uint64_t address) {
    return PushCommsErrorF(reinterpret_cast<CommsInterface *>(comms), 7, "bus fault at 0x%llx",
                           static_cast<unsigned long long>(address));
  }
};

// Holds the bus, handle, folder and last results for one test. Registers, bursts and the device
// address carry over between runs inside a test, while the reports are cleared for each run, so a
// test that needs a known bus state must set it itself.
class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Empties the error stack, so entries from an earlier test cannot appear in this one's checks.
    TakePushed();
    const char *shared = std::getenv("QZR_SHARED_DIR");
    // The folder is named after the test, and anything left there by an earlier run is removed
    // before it is created again.
    folder = fs::path(shared && *shared ? shared : ::testing::TempDir()) /
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  void TearDown() override {
    fs::remove_all(folder);
    TakePushed();
  }

  uint64_t Handle() { return reinterpret_cast<uint64_t>(&comms); }

  // Runs a script file with the recording callback.
  int64_t RunFile(const std::string &path, RegScript &script) {
    reports.clear();
    script.lineCallback = Record;
    script.userValue = reinterpret_cast<uint64_t>(&reports);
    // The two null arguments are the line-number output and the abort flag, which only the abort
    // test supplies. The counters go to the fixture's members.
    return script.Execute(path, Handle(), nullptr, nullptr, &errors, &warnings);
  }
  int64_t RunFile(const std::string &path) {
    RegScript script(bus);
    const int64_t result = RunFile(path, script);
    // The interpreter object ends with this function, so its message is copied to the fixture for
    // later checks.
    message = script.lastMessage;
    return result;
  }
  std::string Write(const std::string &name, const std::string &text) {
    const fs::path path = folder / name;
    // Lets a name such as deep/sub/script.txt create its own folders.
    fs::create_directories(path.parent_path());
    // Binary mode keeps the line ends as given, and the temporary stream closes here, so the file
    // is complete before a run opens it.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  int64_t Run(const std::string &text) { return RunFile(Write("script.txt", text)); }

  Registers bus;
  CommsInterface comms;
  // Must follow comms in declaration order: it takes the address of comms and, as the later
  // member, is destroyed before it.
  hexlink_test::LiveRecord liveComms{&comms, kTagComms};
  fs::path folder;
  std::vector<Reported> reports;
  std::string message;
  uint32_t errors = 0, warnings = 0;
};

// ---------------------------------------------------------------- interpreter

TEST_F(ScriptTest, ReportsEveryKindOfLine) {
  const std::string writeUsage = "Writex(Index,Value); x=8,16,32, or 64";
  const std::vector<Reported> expected = {
      {1, 1, "// register script for the interpreter walk", "", "", "", 0},
      {2, 0, "Write8(0x10,1);", "", "instruction not recognized", "", 6},
      {3, 2, "$early=5;", "set : $early = 5", "", "$VariableName=value;", 0},
      {4, 6, "$COMMS_TYPE=CCI", "", "", "warning, command not supported", 6},
      {5, 1, "#hash comment", "", "", "", 0},
      {6, 2, "$SCRIPT_HEXLINKFORM", "", "", "", 0},
      {7, 5, "   // indented comment", "", "", "", 0},
      {8, 5, " ", "", "", "", 0},
      {9, 2, "$late = $early ;", "set : $late = $early", "", "$VariableName=value;", 0},
      {10, 3, "Write8(0x11,$late); // set it", "Write8( 0x11 ,0x5 )", "", writeUsage, 0},
      {11, 6, "write8(0x12,1);", "", "unknow command", "", 6},
      {12, 1, "Title(\"My script\")", "", "ignored", "", 0},
      {13, 0, "ToggleEndian", "", "", "", 0},
      {14, 6, "Write8 (0x13,1);", "", "unknow command", "", 6},
      {15, 0, "Reset", "", "instruction not recognized", "", 6},
      {16, 4, "Read8(0x11);", "[0x11]=0x5 (5 )", "", "Readx(Index); x=8,16,32, or 64", 0},
  };
  const std::string lf = kScripts + "/lines.txt";
  // The run returns 0 in spite of its warnings because the last line, a read, succeeded.
  EXPECT_EQ(RunFile(lf), 0);
  EXPECT_EQ(reports, expected);
  EXPECT_EQ(warnings, 5u);
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(bus.regs, (std::map<uint64_t, uint64_t>{{0x11, 5}}));  // the command before the marker did not run
  EXPECT_EQ(ScriptDirectory, kScripts);

  // The same script with CRLF line ends reports the same.
  std::ifstream in(lf);
  std::string crlf;
  // getline drops the line feed, so each line is written back with both characters. The expected
  // rows stay the same, which means that the carriage return must not show up in the reported
  // command text.
  for (std::string line; std::getline(in, line);) crlf += line + "\r\n";
  EXPECT_EQ(Run(crlf), 0);
  EXPECT_EQ(reports, expected);
}

TEST_F(ScriptTest, RunResultsAndStops) {
  // Kept in a named string because the table below stores pointers into it.
  const std::string noMarker = "Line 0 : The start marker $SCRIPT_HEXLINKFORM is not found!!";
  struct Case {
    const char *script;
    int64_t result;
    const char *message;
    size_t reported;
  } cases[] = {
      {"", kFail, noMarker.c_str(), 0},
      {"// only\n$a=1;\n\n", kFail, noMarker.c_str(), 3},
      {"$a=1;\nnonsense\n", 6, "", 2},
      // A byte-order mark hides the marker.
      {"\xEF\xBB\xBF$SCRIPT_HEXLINKFORM\nWrite8(1,1);\n", 6, "", 2},
      {"$SCRIPT_PROJECT_HEXLINKFORM\nWrite8(1,1);\n", kFail,
       "Line 0 : The marker tag $SCRIPT_PROJECT_HEXLINKFORM is reserved for project script, script comms must "
       "start with :$SCRIPT_HEXLINKFORM",
       0},
      {"$SCRIPT_HEXLINKFORM\n$a=1;\n$b=$a;\n$a=2;\nWrite8(1,1);\n", kFail, "Line 4 : Define allready exsisting: $a",
       4},
      {"$SCRIPT_HEXLINKFORM\n$a=1=2;\nWrite8(1,1);\n", kFail,
       "Line 2 : Error this function requires 1 parameters: syntax: $VariableName=value;", 2},
      {"$SCRIPT_HEXLINKFORM\n$a=1\nWrite8(1,$a);\n", 0, "", 3},
      {"$SCRIPT_HEXLINKFORM\nWrite8(1,$x);\nWrite8(1,1);\n", kFail, "Line 2 : Variable not found : $x", 2},
      {"$SCRIPT_HEXLINKFORM\nunknown(1);\nWrite8(1,0xZZ);\nWrite8(1,1);\n", kFail,
       "Line 3 : Could not convert value : 0xZZ", 3},
      // A later success clears an earlier warning.
      {"$SCRIPT_HEXLINKFORM\nnonsense\nWrite8(1,1);\n", 0, "", 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(Run(c.script), c.result);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(reports.size(), c.reported);
  }
  // The bus is shared by all the cases, so this shows that at least one of the scripts that should
  // write register 1 did so.
  EXPECT_EQ(bus.regs.count(1), 1u);

  // An arbitrary value that a run would overwrite if it stored its counters.
  errors = 77;
  Run("$SCRIPT_PROJECT_HEXLINKFORM\n");
  EXPECT_EQ(errors, 77u);  // the stopping line writes no counters
}

TEST_F(ScriptTest, MissingFileAndOutputs) {
  const std::string missing = (folder / "missing.txt").string();
  EXPECT_EQ(RunFile(missing), kFail);
  EXPECT_EQ(message, "Line 0 : File not found : " + missing);
  // A file that cannot be opened is described in the message only; no line is reported for it.
  EXPECT_TRUE(reports.empty());
  // A FIFO is refused at once instead of waiting for a writer; a device too.
  const std::string fifo = (folder / "fifo.txt").string();
  // Opening a FIFO for reading normally blocks until a writer appears, so an interpreter without
  // this check would hang the test here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string &path : {fifo, std::string("/dev/zero")}) {
    EXPECT_EQ(RunFile(path), kFail);
    EXPECT_EQ(message, "Line 0 : Not a regular file : " + path);
  }
  EXPECT_TRUE(reports.empty());

  // The abort flag is read before each line; the line number is written first.
  RegScript script(bus);
  uint32_t abort = 0, line = 0;
  // A lambda without captures converts to the plain callback type, so the abort flag has to travel
  // through the user value.
  script.lineCallback = [](uint64_t user, uint64_t n, uint32_t, std::string, std::string, std::string,
                           std::string, int64_t) -> int64_t {
    if (n == 2) *reinterpret_cast<uint32_t *>(user) = 1;
    return 0;
  };
  script.userValue = reinterpret_cast<uint64_t>(&abort);
  const std::string path = Write("abort.txt", "$SCRIPT_HEXLINKFORM\nWrite8(1,1);\nWrite8(2,2);\n");
  EXPECT_EQ(script.Execute(path, Handle(), &line, &abort, nullptr, nullptr), 0);
  EXPECT_EQ(line, 3u);
  EXPECT_EQ(bus.regs, (std::map<uint64_t, uint64_t>{{1, 1}}));

  // Bare file names leave the script folder empty.
  script.Execute("no-such-script.txt", Handle());
  // ScriptDirectory is replaced even when the script cannot be opened; the runs above had left a
  // folder path in it.
  EXPECT_EQ(ScriptDirectory, "");
}

// ---------------------------------------------------------------- commands

struct CommandCase {
  // The single command under test, without the marker line that the loop puts in front of it.
  std::string line;
  // The complete register contents before the command; an empty map means that nothing has been
  // written yet.
  std::map<uint64_t, uint64_t> before;
  uint32_t type;
  std::string execution, status, comment;
  // The result in the line's own report. The obsolete wait forms make the whole run return
  // something else, which the loop allows for.
  int64_t result;
  // The complete contents afterwards, so a write to an unexpected address fails the case as well.
  std::map<uint64_t, uint64_t> after;
};

TEST_F(ScriptTest, EveryCommandAndItsRefusals) {
  using R = std::map<uint64_t, uint64_t>;
  // These texts are compared character for character, including trailing blanks and spelling, so a
  // change to a usage text in the interpreter needs the same change here.
  const std::string write = "Writex(Index,Value); x=8,16,32, or 64";
  const std::string read = "Readx(Index); x=8,16,32, or 64";
  // Bits count from 0 and are limited by the width: 7 is the highest for SetBit8 and 31 for
  // ClearBit32. SetBit16 with bit 15 turns 1 into 0x8001.
  const std::string setBit = "SetBitx(Index, BitNumber); x must be 8,16,32 or 64 ";
  const std::string clearBit = "ClearBitx(Index, BitNumber); x must be 8,16,32 or 64 ";
  // Bits under the mask come from the value and the others are kept. With 0xa3 in the register,
  // value 0x05 and mask 0x0F, the high nibble a stays and the low one becomes 5, giving 0xa5.
  const std::string rmw = "ReadModifyWriteByte(Index, Value, Mask);";
  // The cases give the lower bit number first: 2,3 is accepted and 3,2 is refused. Value 1 in bits
  // 2 to 3 of 0xff clears both bits, giving 0xf3, then sets bit 2, giving 0xf7. Two bits hold at
  // most 3, so 0xF is refused. Refused parameters of this command give 6 and not a failure.
  const std::string field = "SetBitField( Index, Msb, Lsb, Value)--> obsolete avoid using this function ";
  const std::string address = "SetAddress(BankAddress);";
  const std::string bank = "SetBank is obsolete, please use SetAddress instead";
  // The address is the first of the 1 to 129 parameters, which leaves room for 128 bytes. An
  // address without values is accepted and writes nothing.
  const std::string autoInc = "WriteAutoIncrement( Index, Value1,Value2,...[max128]);";
  const std::string dword = "WriteDword(Index,Value); (from HNSDK) same as Write32. ";
  // A number with a decimal point is taken as seconds and one without as milliseconds: 0.25
  // becomes 250 and 100 stays 100. The limit of 3600000 ms applies after the conversion, so
  // 3600.001, which is 3600001 ms, is refused.
  const std::string wait = "Wait(DurationInMs); ";
  const std::string waitValue = "WaitValuex(RegIndex,ValueExpected,DurationInMs,PullingInMs);  x must be 8,16,32 or 64 ";
  const std::string waitSet = "WaitBitSetx(RegIndex,BitNumber,DurationInMs,PullingInMs);  x must be 8,16,32 or 64 ";
  const std::string waitClear = "WaitBitClearx( DurationInMs, Register, Bit, PollDelay) x must be 8,16,32 or 64 ";
  // The obsolete form takes the duration first, then register, value and poll period. It is turned
  // into the 8-bit wait, so 1000,0x10,5,10 is reported as WaitValue8(0x10 ,0x5 ,1000 ,10 ), with
  // the comment of the new form. If its parameters are refused, the obsolete text is reported
  // instead.
  const std::string valueEx = "WaitValueEx is obsolete, please use WaitValueX (X=8,16,32 or 64) instead ";
  const std::string bitSetEx = "WaitBitSetEx is obsolete, please use WaitBitSetX (X=8,16,32 or 64) instead ";
  std::string tooMany = "WriteAutoIncrement(0x100";
  // 129 values are one more than a block may hold.
  for (int i = 0; i < 129; ++i) tooMany += ",1";
  tooMany += ");";

  // Columns are command, registers before, line type, execution text, status, comment, line result
  // and registers after. Most refusals leave the execution text empty because the command was not
  // carried out. A wait that times out does have one, since its parameters were accepted and
  // polling took place.
  const std::vector<CommandCase> cases = {
      // Reads and writes.
      {"Write8(0x10,255);", {}, 3, "Write8( 0x10 ,0xff )", "", write, 0, R{{0x10, 0xff}}},
      {"WriteByte(0x10, 5);", {}, 3, "Write8( 0x10 ,0x5 )", "", write, 0, R{{0x10, 5}}},
      {"Write8(0x10,256);", {}, 3, "", "Line 2 : Value must be <= 255", write, kFail, {}},
      {"Write16(0x10,0x10000);", {}, 3, "", "Line 2 : Value must be <= 65535", write, kFail, {}},
      {"Write64(0x20,0x123456789abcdef0);", {}, 3, "Write64( 0x20 ,0x123456789abcdef0 )", "", write, 0,
       R{{0x20, 0x123456789abcdef0}}},
      {"Write8(0x10, 5 6);", {}, 3, "", "Line 2 : Could not convert value : 5 6", write, kFail, {}},
      {"Write8(0x10);", {}, 3, "", "Line 2 : Error this function requires 2 parameters: syntax: " + write, write,
       kFail, {}},
      {"Read16(0x1A);", R{{0x1a, 0x1234}}, 4, "[0x1a]=0x1234 (4660 )", "", read, 0, R{{0x1a, 0x1234}}},
      {"Read8(0x1A,2);", {}, 4, "", "Line 2 : Error this function requires 1 parameters: syntax: " + read, read,
       kFail, {}},
      // Bits.
      {"SetBit(0x10,3);", {}, 6, "SetBit8(0x10 ,3 )", "",
       "SetBit is obsolete, please use SetBit8 insted or SetBitX (X=8,16,32 or 64) ", 6, R{{0x10, 8}}},
      {"SetBit16(0x10,15);", R{{0x10, 1}}, 3, "SetBit16(0x10 ,15 )", "", setBit, 0, R{{0x10, 0x8001}}},
      {"SetBit8(0x10, 1 2);", {}, 3, "", "Line 2 : Bit number must be <= 7", setBit, kFail, {}},
      {"ClearBit(0x10,0);", R{{0x10, 0xff}}, 6, "ClearBit8(0x10 ,0 )", "",
       "ClearBit is obsolete, please use ClearBit8 insted or ClearBitX (X=8,16,32 or 64) ", 6, R{{0x10, 0xfe}}},
      {"ClearBit64(0x10,63);", R{{0x10, ~0ull}}, 3, "ClearBit64(0x10 ,63 )", "", clearBit, 0,
       R{{0x10, ~0ull >> 1}}},
      {"ClearBit32(0x10,32);", {}, 3, "", "Line 2 : Bit number must be <= 31", clearBit, kFail, {}},
      {"ReadModifyWriteByte(0x10,0x05,0x0F);", R{{0x10, 0xa3}}, 3, " ReadModifyWriteByte(0x10 ,5 ,15);", "", rmw,
       0, R{{0x10, 0xa5}}},
      {"ReadModifyWriteByte(0x10,256,1);", {}, 3, "", "Line 2 : Value must be <= 255", rmw, kFail, {}},
      {"SetBitField(0x10,2,3,1);", R{{0x10, 0xff}}, 3, "", "", field, 6, R{{0x10, 0xf7}}},
      {"SetBitField(0x10,4,4,1);", {}, 3, "", "", field, 6, R{{0x10, 0x10}}},
      {"SetBitField(0x10,3,2,1);", {}, 3, "",
       "Line 2 : Error parameters bit must be inide [0-7] and LSB < MSB", field, 6, {}},
      {"SetBitField(0x10,2,3,0xF);", {}, 3, "", "Line 2 : Value outside range: 15 does not fit in bits 2 to 3",
       field, 6, {}},
      {"SetBitField(0x10,2,3);", {}, 3, "", "Line 2 : Error this function requires 4 parameters: syntax: " + field,
       field, 6, {}},
      // Device address.
      {"SetAddress(0x20);", {}, 3, "SetAddress(32);", "", address, 0, {}},
      {"SetAddress(0x20,1);", {}, 3, "", "Line 2 : Could not convert value : 0x20,1", address, kFail, {}},
      {"SetAddress(0x100000000);", {}, 3, "", "Line 2 : Address must be <= 4294967295", address, kFail, {}},
      {"SetBank(0x20);", {}, 6, "SetBank(32);", "", bank, 6, {}},
      {"SetBank();", {}, 6, "", "Line 2 : Error this function requires 1 parameters: syntax: " + bank, bank, 6, {}},
      // Blocks.
      {"WriteAutoIncrement(0x100,1,2,0xff);", {}, 3, "WriteAutoIncrement(0x100, 0x1, 0x2, 0xff );", "", autoInc, 0,
       R{{0x100, 1}, {0x101, 2}, {0x102, 0xff}}},
      {"WriteAutoIncrement(0x100);", {}, 3, "WriteAutoIncrement(0x100 );", "", autoInc, 0, {}},
      {"WriteAutoIncrement(0x100,1,256);", {}, 3, "", "Line 2 : Value must be <= 255", autoInc, kFail, {}},
      {"WriteAutoIncrement();", {}, 3, "", "Line 2 : Error this function requires 1 to 129 parameters: syntax: " + autoInc,
       autoInc, kFail, {}},
      {tooMany, {}, 3, "", "Line 2 : Max is 128 bytes of datas, but you have: 129", autoInc, kFail, {}},
      {"WriteDWord(0x10,0x1234);", {}, 3, "Write32( 0x10 ,0x1234 )", "", write, 0, R{{0x10, 0x1234}}},
      {"WriteDWord(0x10,0x100000000);", {}, 3, "", "Line 2 : Value must be <= 4294967295", dword, kFail, {}},
      // Waits.
      {"Wait(100);", {}, 3, "Wait(100);", "", wait, 0, {}},
      {"Wait(0.25);", {}, 3, "Wait(250);", "", wait, 0, {}},
      {"Wait(1.5x);", {}, 3, "", "Line 2 : Could not convert value '1.5x'", wait, kFail, {}},
      {"Wait(.);", {}, 3, "", "Line 2 : Could not convert value '.'", wait, kFail, {}},
      {"Wait(-0.5);", {}, 3, "", "Line 2 : Could not convert value '-0.5'", wait, kFail, {}},
      {"Wait(0xFFFFFFFF);", {}, 3, "", "Line 2 : Duration must be <= 3600000 ms", wait, kFail, {}},
      {"Wait(3600.001);", {}, 3, "", "Line 2 : Duration must be <= 3600000 ms", wait, kFail, {}},
      {"WaitValue16(0x10,0x1234,500,10);", R{{0x10, 0x1234}}, 3, "WaitValue16(0x10 ,0x1234 ,500 ,10 )", "",
       waitValue, 0, R{{0x10, 0x1234}}},
      {"WaitValue8(0x10,300,500,10);", {}, 3, "", "Line 2 : Value must be <= 255", waitValue, kFail, {}},
      {"WaitValue8(0x10,5,1000,10);", R{{0x10, 3}}, 3, "WaitValue8(0x10 ,0x5 ,1000 ,10 )",
       "Line 2 : WQSDK Error: Error Wait8, could not reach value 0x5 for register 0x10  last read: 0x3", waitValue,
       kFail, R{{0x10, 3}}},
      {"WaitValue64(0x10,5,3600001,10);", {}, 3, "", "Line 2 : Duration must be <= 3600000 ms", waitValue, kFail,
       {}},
      {"WaitValue64(0x10,5,10,0x100000000);", {}, 3, "", "Line 2 : Poll period must be <= 3600000 ms", waitValue,
       kFail, {}},
      {"WaitBitSet(0x10,3,1000,10);", R{{0x10, 8}}, 3, " WaitBitSet8(1000,0x10,3,1000,10);", "", waitSet, 0,
       R{{0x10, 8}}},
      {"WaitBitSet(0x10,0,1000,10);", R{{0x10, 0x80}}, 3, " WaitBitSet8(1000,0x10,0,1000,10);",
       "Line 2 : WQSDK Error: Timeout occurs", waitSet, kFail, R{{0x10, 0x80}}},
      {"WaitBitSet(0x10,8,1000,10);", {}, 3, "", "Line 2 : Bit number must be <= 7", waitSet, kFail, {}},
      {"WaitBitClear(0x10,3,1000,10);", R{{0x10, 0xf7}}, 3, " WaitBitClear(,0x10,3,1000,10);", "", waitClear, 0,
       R{{0x10, 0xf7}}},
      {"WaitValueEx(1000,0x10,5,10);", R{{0x10, 5}}, 3, "WaitValue8(0x10 ,0x5 ,1000 ,10 )", "", waitValue, 0,
       R{{0x10, 5}}},
      {"WaitValueEx(1000,0x10,300,10);", {}, 6, "", "Line 2 : Value must be <= 255", valueEx, 6, {}},
      {"WaitBitSetEx(1000,0x10,3,10);", R{{0x10, 8}}, 3, " WaitBitSet8(1000,0x10,3,1000,10);", "", waitSet, 0,
       R{{0x10, 8}}},
      {"WaitBitSetEx(1000,0x10,9,10);", {}, 3, "", "Line 2 : Bit number must be <= 7", bitSetEx, 6, {}},
  };
  for (const CommandCase &c : cases) {
    SCOPED_TRACE(c.line);
    // Replaces whatever the previous case left, so the comparison with the expected contents is
    // exact.
    bus.regs = c.before;
    const int64_t result = Run("$SCRIPT_HEXLINKFORM\n" + c.line + "\n");
    // Stops the test if the command was not reported, because the next check indexes the second
    // report.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1], (Reported{2, c.type, c.line, c.execution, c.status, c.comment, c.result}));
    // The obsolete wait forms report the inner line and give a warning.
    EXPECT_EQ(result, c.line.rfind("Wait", 0) == 0 && c.line.find("Ex(") != std::string::npos ? 6 : c.result);
    EXPECT_EQ(bus.regs, c.after);
  }
}

TEST_F(ScriptTest, CommandsActOnTheHandle) {
  // SetAddress outlives the run; byte blocks go out in one burst of 128.
  EXPECT_EQ(Run("$SCRIPT_HEXLINKFORM\nSetAddress(0x20);\nWriteAutoIncrement(0x100,1,2,3);\n"), 0);
  EXPECT_EQ(comms.deviceAddress, 0x20u);
  ASSERT_EQ(bus.bursts.size(), 1u);
  EXPECT_EQ(bus.bursts[0].address, 0x100u);
  EXPECT_EQ(bus.bursts[0].bytes, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(bus.bursts[0].burst, 128u);
  // The obsolete command still sets the address; only its result differs from that of SetAddress.
  EXPECT_EQ(Run("$SCRIPT_HEXLINKFORM\nSetBank(0x21);\n"), 6);
  EXPECT_EQ(comms.deviceAddress, 0x21u);
  // Cut to 32 bits this address would be 0x20. It must be refused instead, which leaves the 0x21
  // from the run before.
  EXPECT_EQ(Run("$SCRIPT_HEXLINKFORM\nSetAddress(0x100000020);\n"), kFail);
  EXPECT_EQ(comms.deviceAddress, 0x21u);

  // The SetUserError text of an over-long block is stacked as before.
  TakePushed();
  std::string line = "WriteAutoIncrement(0x100";
  // 130 values, two more than the limit.
  for (int i = 0; i < 130; ++i) line += ",1";
  Run("$SCRIPT_HEXLINKFORM\n" + line + ");\n");
  // The stacked text has no line prefix, unlike the status reported for the same line.
  EXPECT_EQ(TakePushed(), (std::vector<std::string>{"Max is 128 bytes of datas, but you have: 130"}));
  // Still only the burst from the first run: a block that is too long is refused before any byte
  // is sent.
  EXPECT_EQ(bus.bursts.size(), 1u);
}

TEST_F(ScriptTest, FailingRegisterAccessQuotesTheHandlesError) {
  bus.failAt = {0x1a};
  bus.regs = {{0x1b, 0x0f}};
  EXPECT_EQ(Run("$SCRIPT_HEXLINKFORM\nRead8(0x1b);\nRead8(0x1a);\nWrite8(0x1b,0);\n"), kFail);
  ASSERT_EQ(reports.size(), 3u);
  // The execution text ends where the value would have been added.
  EXPECT_EQ(reports[2].execution, "[0x1a]=");
  EXPECT_EQ(reports[2].status, "Line 3 : WQSDK Error: bus fault at 0x1a");
  EXPECT_EQ(bus.regs[0x1b], 0x0fu);  // the run stopped

  // A read-modify-write whose read fails writes nothing.
  for (const char *command : {"SetBit8(0x1a,1);", "ReadModifyWriteByte(0x1a,1,1);", "SetBitField(0x1a,0,1,1);"}) {
    SCOPED_TRACE(command);
    bus.accesses.clear();
    EXPECT_EQ(Run(std::string("$SCRIPT_HEXLINKFORM\n") + command + "\n"), kFail);
    EXPECT_EQ(reports.back().status, "Line 2 : WQSDK Error: bus fault at 0x1a");
    // The planned failure returns before the register file is reached, so even the read is not
    // listed, and an entry here would mean that a write followed it.
    EXPECT_TRUE(bus.accesses.empty());
  }
}

// ---------------------------------------------------------------- waits on the clock hook

TEST_F(ScriptTest, WaitsRunOnTheClockHook) {
  // Wait reports first, then sleeps; a failed Wait does not sleep.
  bus.onRead = nullptr;
  struct Seen {
    Registers *bus;
    size_t sleepsAtReport = 99;
  } seen{&bus};
  // Built here and not through RunFile, which would install the recording callback.
  RegScript script(bus);
  script.lineCallback = [](uint64_t user, uint64_t n, uint32_t, std::string, std::string, std::string,
                           std::string, int64_t) -> int64_t {
    auto *s = reinterpret_cast<Seen *>(user);
    if (n == 2) s->sleepsAtReport = s->bus->sleeps.size();
    return 0;
  };
  script.userValue = reinterpret_cast<uint64_t>(&seen);
  EXPECT_EQ(script.Execute(Write("w.txt", "$SCRIPT_HEXLINKFORM\nWait(0.25);\nWait(1.5x);\n"), Handle()), kFail);
  EXPECT_EQ(seen.sleepsAtReport, 0u);
  EXPECT_EQ(bus.sleeps, (std::vector<uint32_t>{250}));

  // A value wait polls at its period until the register holds the value.
  bus.sleeps.clear();
  int reads = 0;
  bus.onRead = [&](uint64_t) {
    // The first three reads miss and are each followed by a sleep of 10 ms. The fourth finds the
    // value, hence three sleeps and not four.
    if (++reads == 4) bus.regs[0x10] = 0x1234;
  };
  EXPECT_EQ(Run("$SCRIPT_HEXLINKFORM\nWaitValue16(0x10,0x1234,500,10);\n"), 0);
  EXPECT_EQ(bus.sleeps, (std::vector<uint32_t>{10, 10, 10}));

  // A time-out of the obsolete form is reported but only warns: the run goes on.
  bus.onRead = nullptr;
  bus.sleeps.clear();
  bus.regs = {{0x10, 3}};
  // Both waits time out, since register 0x10 holds 3, which is not 5 and has bit 7 clear. The last
  // line is a warning, so the run returns 6 although the write between them succeeded.
  EXPECT_EQ(Run("$SCRIPT_HEXLINKFORM\nWaitValueEx(100,0x10,5,10);\nWrite8(0x11,1);\nWaitBitSetEx(50,0x10,7,25);\n"), 6);
  ASSERT_EQ(reports.size(), 4u);
  // The report carries the failure of the inner wait, while the run and the warning counter treat
  // the same line as a warning.
  EXPECT_EQ(reports[1].result, kFail);
  EXPECT_EQ(reports[1].status,
            "Line 2 : WQSDK Error: Error Wait8, could not reach value 0x5 for register 0x10  last read: 0x3");
  EXPECT_EQ(reports[3].result, kFail);
  EXPECT_EQ(reports[3].status, "Line 4 : WQSDK Error: Timeout occurs");
  EXPECT_EQ(warnings, 2u);
  EXPECT_EQ(bus.regs[0x11], 1u);
  // 100 ms polled each 10 ms gives 10 sleeps, and 50 ms polled each 25 ms gives 2.
  EXPECT_EQ(bus.sleeps.size(), 10u + 2u);
}

// ---------------------------------------------------------------- WriteBinary

TEST_F(ScriptTest, WriteBinarySendsFilesBesideTheScript) {
  // The expected contents of patch.bin, which all three bursts must deliver in full.
  const std::vector<uint8_t> patch{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(RunFile(kScripts + "/binary.txt"), 0);
  ASSERT_EQ(reports.size(), 6u);
  EXPECT_EQ(reports[2].execution, "WriteBinary(0x1000, patch.bin, 4);");
  EXPECT_EQ(reports[3].execution, "WriteBinary(0x2000, patch.bin, 0);");
  EXPECT_EQ(reports[5].execution, "WriteBinary(0x4000, empty.bin, 8);");
  ASSERT_EQ(bus.bursts.size(), 3u);  // nothing for the empty file
  const uint64_t addresses[] = {0x1000, 0x2000, 0x3000};
  // The burst size is handed to the bus as the script gives it, zero included; it does not split
  // or shorten the data here.
  const uint32_t sizes[] = {4, 0, 64};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(bus.bursts[i].address, addresses[i]);
    EXPECT_EQ(bus.bursts[i].bytes, patch);
    EXPECT_EQ(bus.bursts[i].burst, sizes[i]);
  }

  // "../" leaves the script folder; an absolute name stands alone.
  Write("up.bin", "\x11\x22");
  Write("deep/sub/s.bin", "\x33");
  // The script lies in deep/sub, so two steps up lead to the test folder, where up.bin is. The
  // second command names its file by full path, which must not be joined to the script folder.
  const std::string script = Write("deep/sub/script.txt", "$SCRIPT_HEXLINKFORM\nWriteBinary(0x10,../../up.bin,8);\n"
                                                            "WriteBinary(0x20," +
                                                                (folder / "deep/sub/s.bin").string() + ",8);\n");
  bus.regs.clear();
  EXPECT_EQ(RunFile(script), 0);
  // The bytes of a file go to consecutive addresses: 0x11 to 0x10 and 0x22 to 0x11.
  EXPECT_EQ(bus.regs, (std::map<uint64_t, uint64_t>{{0x10, 0x11}, {0x11, 0x22}, {0x20, 0x33}}));
}

TEST_F(ScriptTest, WriteBinaryRefusesWhatItCannotLoad) {
  ASSERT_EQ(::mkfifo((folder / "fifo.bin").c_str(), 0600), 0);
  fs::create_directories(folder / "dir.bin");
  {
    // The inner block closes the stream, so the file has its full size before the script runs.
    std::ofstream big(folder / "big.bin", std::ios::binary);
    // Seeking to the limit and writing one byte makes a file of 16777217 bytes, one over the
    // limit, without writing the bytes before it.
    big.seekp(static_cast<std::streamoff>(kMaxBinaryFileBytes));
    big.put('x');
  }
  const struct {
    const char *name, *failure;
  } cases[] = {
      {"missing.bin", "No such file or directory"},
      {"fifo.bin", "not a regular file"},  // returns at once instead of waiting for a writer
      {"dir.bin", "not a regular file"},
      {"big.bin", "file larger than 16777216 bytes"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(std::string("$SCRIPT_HEXLINKFORM\nWriteBinary(0x10,") + c.name + ",8);\n"), kFail);
    ASSERT_EQ(reports.size(), 2u);
    // The parameters were valid, so the execution text is reported even though loading failed.
    EXPECT_EQ(reports[1].execution, std::string("WriteBinary(0x10, ") + c.name + ", 8);");
    // The message names the file by its path in the script's folder, in normal form, and not as
    // the script wrote it.
    EXPECT_EQ(reports[1].status, "Line 2 : Could not load binary file : '" +
                                     (folder / c.name).lexically_normal().string() + "'exception=" + c.failure);
  }
  // No burst may be sent in any of the cases, so a file is accepted or refused before the bus is
  // touched.
  EXPECT_TRUE(bus.bursts.empty());

  EXPECT_EQ(Run("$SCRIPT_HEXLINKFORM\nWriteBinary(0x10,a.bin);\n"), kFail);
  EXPECT_EQ(reports[1].status,
            "Line 2 : Error this function requires 3 parameters: syntax: WriteBinary(BaseIndex,PathBinaryFile,BurstSize); ");
}

// ---------------------------------------------------------------- exports

class ScriptExportsTest : public ScriptTest {
 protected:
  void SetUp() override {
    ScriptTest::SetUp();
    // The exports have no bus parameter, so the fixture's bus is installed for them and the one in
    // use before is kept.
    previous = SetMapRegisterBus(&bus);
  }
  void TearDown() override {
    // Must be restored while the fixture still exists, because the installed bus is one of its
    // members and would otherwise leave a dangling pointer.
    SetMapRegisterBus(previous);
    ScriptTest::TearDown();
  }
  RegisterBus *previous = nullptr;
};

TEST_F(ScriptExportsTest, HandleChecksComeFirst) {
  const std::string path = Write("s.txt", "$SCRIPT_HEXLINKFORM\nWrite8(1,1);\n");
  const uint64_t user = reinterpret_cast<uint64_t>(&reports);
  CommsInterface other;
  // A real object with the tag of another kind of handle, which must be told apart from a null
  // handle: -70030 against -70002.
  other.tag = kTagCapture;
  EXPECT_EQ(HEXLINKV2_ExecuteScript(nullptr, path.c_str(), Record, user), -70002);
  EXPECT_EQ(HEXLINKV2_ExecuteScript(&other, path.c_str(), Record, user), -70030);
  EXPECT_EQ(HEXLINKV2_ScriptExecute(nullptr, path.c_str()), -70002);
  EXPECT_EQ(HEXLINKV2_ScriptRegression(&other), -70030);
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(bus.regs.empty());
  // A refused handle runs no line, touches no register and leaves nothing on the error stack.
  EXPECT_TRUE(TakePushed().empty());

  int dummy = 0;
  // Gives the calls valid, non-null pointers, so their -70002 does not depend on a null argument.
  void *p = &dummy, **pp = &p;
  EXPECT_EQ(HEXLINKV2_RegScriptInit(path.c_str(), &pp), -70002);
  EXPECT_EQ(HEXLINKV2_RegScriptExecute(nullptr, nullptr, nullptr), -70002);
  EXPECT_EQ(HEXLINKV2_RegScriptFree(&pp), -70002);
  EXPECT_EQ(HEXLINKV2_RegScriptFree(nullptr), -70002);
}

TEST_F(ScriptExportsTest, FailedRunsAreStacked) {
  const uint64_t user = reinterpret_cast<uint64_t>(&reports);
  // A null stacked field means that the error stack must stay empty. Otherwise the text is the
  // fixed prefix, the run's last message and a blank, so a run that ended on a warning, with no
  // message, leaves two blanks after the colon.
  const struct {
    const char *script;
    int64_t result;
    const char *stacked;
  } cases[] = {
      {"$SCRIPT_HEXLINKFORM\nWrite8(1,1);\n", 0, nullptr},
      {"$SCRIPT_HEXLINKFORM\nWrite8(1,256);\n", -70019, "Error script execution: Line 2 : Value must be <= 255 "},
      // A run that ends on a warning fails too; no message was set.
      {"$SCRIPT_HEXLINKFORM\nSetBit(1,1);\n", -70019, "Error script execution:  "},
      {"Write8(1,1);\n", -70019, "Error script execution:  "},
      {"", -70019, "Error script execution: Line 0 : The start marker $SCRIPT_HEXLINKFORM is not found!! "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.script);
    const std::string path = Write("s.txt", c.script);
    reports.clear();
    EXPECT_EQ(HEXLINKV2_ExecuteScript(&comms, path.c_str(), Record, user), c.result);
    // Only the empty script may finish without a report.
    EXPECT_FALSE(reports.empty() && *c.script);
    // Taking the entries here also empties the stack, so the check after the second export sees
    // only what that call pushed.
    EXPECT_EQ(TakePushed(), c.stacked ? std::vector<std::string>{c.stacked} : std::vector<std::string>{});
    // The export without a callback must give the same result and the same stacked text as the one
    // with it.
    EXPECT_EQ(HEXLINKV2_ScriptExecute(&comms, path.c_str()), c.result);
    EXPECT_EQ(TakePushed(), c.stacked ? std::vector<std::string>{c.stacked} : std::vector<std::string>{});
  }

  const std::string missing = (folder / "missing.txt").string();
  EXPECT_EQ(HEXLINKV2_ScriptExecute(&comms, missing.c_str()), -70019);
  EXPECT_EQ(TakePushed(), std::vector<std::string>{"Error script execution: Line 0 : File not found : " + missing + " "});

  // The regression export runs nothing and leaves no script folder.
  bus.accesses.clear();
  EXPECT_EQ(HEXLINKV2_ScriptRegression(&comms), 0);
  // The runs above used scripts in the test folder, so an empty value here shows that the export
  // cleared it.
  EXPECT_EQ(ScriptDirectory, "");
  EXPECT_TRUE(bus.accesses.empty());
}

}  // namespace
