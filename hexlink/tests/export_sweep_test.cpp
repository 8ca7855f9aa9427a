// Every export of the three board libraries and of hexlink-x64, called as a
// faulty host might: once with every argument zero, once with every integer
// -1, pointers null both times. Each call must return; under the sanitizers
// none may read or write memory that is not its own. The simulated board
// server runs in this process, so the calls that reach a board reach one.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <fstream>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "QZRL_capture_api.h"
#include "hexlinkv2.h"
#include "hsrv_server.h"
#include "qzr_ip.h"
#include "qzrl_comms.h"
#include "regscript.h"

namespace {

// The two argument sets of the sweep. Pointers are null in both, so the sets differ only for
// functions that take numbers.
enum class Fill { kZero, kNegative };

template <typename T>
T Arg(Fill fill) {
  // The value depends on the parameter type alone. On x86-64 Linux a va_list parameter is a
  // pointer as well, so HEXLINKV2_SetUserError gets null for it.
  if constexpr (std::is_pointer_v<T>) {
    return nullptr;
  } else {
    // An enum or a struct passed by value is not arithmetic, so an export with such a parameter
    // stops the build here until this function learns to fill it.
    static_assert(std::is_arithmetic_v<T>, "an argument the sweep cannot fill");
    // The cast gives each type its own form of -1: a uint32_t becomes 0xFFFFFFFF, a bool true, a
    // double -1.0. For unsigned sizes and counts this is the largest value there is.
    return fill == Fill::kZero ? T(0) : static_cast<T>(-1);
  }
}

using Caller = void (*)(void *function, Fill fill);

template <typename R, typename... A>
void Call(void *function, [[maybe_unused]] Fill fill) {
  // The address from dlsym has no type, so it is cast back to the declared signature, which must
  // match the real one for the call to be defined. The pack expands to one Arg per parameter; with
  // no parameters fill goes unused. The return value is dropped, as coming back is all that is
  // asked.
  reinterpret_cast<R (*)(A...)>(function)(Arg<A>(fill)...);
}

// The caller for the declared type of an export; the library itself is
// reached only through dlsym.
template <typename R, typename... A>
constexpr Caller CallerOf(R (*)(A...)) {
  // The function argument has no name because only its type matters: R and A are deduced from it.
  // All results share the type Caller, which lets exports with different signatures stand in one
  // array.
  return &Call<R, A...>;
}

// One row of the sweep: the name to look up with dlsym and the function that knows how to call
// what is found there.
struct Export {
  const char *symbol;
  Caller call;  // null for a data symbol
};

// decltype does not evaluate its operand, so naming f here creates no reference for the linker to
// resolve. The signature comes from the library's header, and a changed declaration changes the
// call without an edit to the tables.
#define SWEEP_CALLER(f) CallerOf(static_cast<decltype(&f)>(nullptr))
// The symbol is the spelled name of the function, which holds only for exports with C linkage.
// Exports with C++ names need a row written out in full.
#define SWEEP(f) \
  { #f, SWEEP_CALLER(f) }

// The coverage test compares each table with the export list of its library as a set, so an export
// added to or removed from the library must be added or removed here too. The order of rows does
// not matter for that, but it is the order in which the sweep makes the calls.
const Export kCommsExports[] = {
    SWEEP(QZRL_COMMS_Enum_Devices),
    SWEEP(QZRL_COMMS_GetBuildInfo),
    SWEEP(QZRL_COMMS_Get_Display_String),
    SWEEP(QZRL_COMMS_Get_Error_Text),
    SWEEP(QZRL_COMMS_Get_Num_Comms_Types),
    SWEEP(QZRL_COMMS_Get_Comms_Type_String),
    SWEEP(qzrc_get_err_string),
    SWEEP(QZR_GetBoardId),
    SWEEP(QZR_SetCommLoggerContol),
    SWEEP(QZR_SetCommLogger),
    SWEEP(QZR_SetCommScriptLogger),
    SWEEP(QZR_crc8ccitt),
    {"g_sec_check", nullptr},  // data
    SWEEP(QZRL_COMMS_Init_PLATFORM),
    SWEEP(QZRL_COMMS_Write_PLATFORM),
    SWEEP(QZRL_COMMS_Read_PLATFORM),
    SWEEP(QZRL_COMMS_Fini_PLATFORM),
    SWEEP(QZR_VReg_New),
    SWEEP(QZR_VReg_Del),
    SWEEP(QZR_VReg_Read),
    SWEEP(QZR_VReg_Write),
    SWEEP(QZR_GetLegacyVReg),
    SWEEP(QZR_GPIO_Configure),
    SWEEP(QZR_GPIO_ConfigureWithValue),
    SWEEP(QZR_GPIO_Write),
    SWEEP(QZR_GPIO_Read),
    SWEEP(QZR_Clk_Configure),
    SWEEP(QZR_Clk_GetConfig),
    SWEEP(QZR_GetUname),
    SWEEP(QZR_GetGitVersion),
    SWEEP(QZRL_COMMS_Init_CCI),
    SWEEP(QZRL_COMMS_Write_CCI),
    SWEEP(QZRL_COMMS_Read_CCI),
    SWEEP(QZRL_COMMS_Fini_CCI),
    SWEEP(QZRL_COMMS_Init_CCI_24),
    SWEEP(QZRL_COMMS_Write_CCI_24),
    SWEEP(QZRL_COMMS_Read_CCI_24),
    SWEEP(QZRL_COMMS_Fini_CCI_24),
    SWEEP(QZRL_COMMS_Init_V2W8),
    SWEEP(QZRL_COMMS_Write_V2W8),
    SWEEP(QZRL_COMMS_Read_V2W8),
    SWEEP(QZRL_COMMS_Fini_V2W8),
    SWEEP(QZRL_COMMS_Init_CCIWIN),
    SWEEP(QZRL_COMMS_Write_CCIWIN),
    SWEEP(QZRL_COMMS_Read_CCIWIN),
    SWEEP(QZRL_COMMS_Fini_CCIWIN),
    SWEEP(QZRL_COMMS_Init_SEC_CCI),
    SWEEP(QZRL_COMMS_Write_SEC_CCI),
    SWEEP(QZRL_COMMS_Read_SEC_CCI),
    SWEEP(QZRL_COMMS_Fini_SEC_CCI),
    SWEEP(QZRL_COMMS_Init_I2C_INDEXED),
    SWEEP(QZRL_COMMS_Write_I2C_INDEXED),
    SWEEP(QZRL_COMMS_Read_I2C_INDEXED),
    SWEEP(QZRL_COMMS_Fini_I2C_INDEXED),
    SWEEP(QZRL_COMMS_Init_I3C_CCI),
    SWEEP(QZRL_COMMS_Write_I3C_CCI),
    SWEEP(QZRL_COMMS_Read_I3C_CCI),
    SWEEP(QZRL_COMMS_Fini_I3C_CCI),
    SWEEP(QZRL_COMMS_Init_I3C_V2W8),
    SWEEP(QZRL_COMMS_Write_I3C_V2W8),
    SWEEP(QZRL_COMMS_Read_I3C_V2W8),
    SWEEP(QZRL_COMMS_Fini_I3C_V2W8),
    SWEEP(QZRL_COMMS_Init_SPISB),
    SWEEP(QZRL_COMMS_Write_SPISB),
    SWEEP(QZRL_COMMS_Read_SPISB),
    SWEEP(QZRL_COMMS_Fini_SPISB),
    SWEEP(QZR_CCI_New),
    SWEEP(QZR_CCI_Del),
    SWEEP(QZR_CCI_Read),
    SWEEP(QZR_CCI_Write),
    SWEEP(QZR_CCI_24_New),
    SWEEP(QZR_CCI_24_Del),
    SWEEP(QZR_CCI_24_Read),
    SWEEP(QZR_CCI_24_Write),
    SWEEP(QZR_V2W8_New),
    SWEEP(QZR_V2W8_Del),
    SWEEP(QZR_V2W8_Read),
    SWEEP(QZR_V2W8_Write),
    SWEEP(QZR_CCI_SetSpeed),
    SWEEP(QZR_I2C_SetFreq),
    SWEEP(QZR_CCIWIN_New),
    SWEEP(QZR_SEC_CCI_New),
    SWEEP(QZR_SEC_CCI_Del),
    SWEEP(QZR_SEC_CCI_Read),
    SWEEP(QZR_SEC_CCI_ReadAck),
    SWEEP(QZR_SEC_CCI_Write),
    SWEEP(QZR_I2C_INDEXED_New),
    SWEEP(QZR_I2C_INDEXED_Del),
    SWEEP(QZR_I2C_INDEXED_Read),
    SWEEP(QZR_I2C_INDEXED_Write),
    SWEEP(QZR_SPISB_New),
    SWEEP(QZR_SPISB_Del),
    SWEEP(QZR_SPISB_Read),
    SWEEP(QZR_SPISB_Write),
    SWEEP(QZR_SPI_RawWriteRead),
    SWEEP(QZR_SPI_SetReadDelay),
    SWEEP(QZR_SPI_SetSpeed),
};

// No result is handed from one call to the next: each gets its arguments fresh from Arg.
// Cap_API_Fini and Cap_API_Start are thus called without anything that Cap_API_Init may have
// produced.
const Export kCaptureExports[] = {
    SWEEP(Cap_API_GetVersion),
    SWEEP(Cap_API_GetBuildInfo),
    SWEEP(Cap_API_GetErrorText),
    SWEEP(Cap_API_Enum_Devices),
    SWEEP(Cap_API_Init),
    SWEEP(Cap_API_Fini),
    SWEEP(Cap_API_Start),
    SWEEP(Cap_API_GrabFromStream),
    SWEEP(Cap_API_Stop),
    SWEEP(Cap_API_GetStreamState),
    SWEEP(Cap_API_GetGrabTimeOut),
    SWEEP(Cap_API_SetGrabTimeOut),
    SWEEP(Cap_API_get_board_id),
    SWEEP(Cap_API_GetNumProperties),
    SWEEP(Cap_API_GetProperty),
    SWEEP(Cap_API_SetProperty),
    SWEEP(Cap_API_SendFrame),
    SWEEP(Cap_API_StartWithGrabCallback),
    SWEEP(QZRG_Init),
    SWEEP(QZRG_Fini),
    SWEEP(QZRG_Start),
    SWEEP(QZRG_GrabFromStream),
    SWEEP(QZRG_Stop),
    SWEEP(QZRG_dev_stop),
    SWEEP(QZRG_get_board_id),
    SWEEP(QZRG_GetErrorText),
    SWEEP(QZRG_get_buffer),
    SWEEP(QZRG_usb_epsize),
    SWEEP(QZRG_FlushTimeOut),
    SWEEP(QZRG_SetLogger),
    SWEEP(QZRG_SetDbgLogger),
    SWEEP(QZRG_WngLogSet),
    SWEEP(QZRG_EnableDbg),
    SWEEP(QZRL_nb_buffers),
    SWEEP(QZRL_get_buffer_offset),
    SWEEP(QZRL_get_buffer_and_meta),
    SWEEP(QZRL_get_buf_info),
    SWEEP(QZRL_dev_stop),
};

// Rows are in byte order of the names, which puts capitals before small letters (GPIO_Write before
// GetBrdType). QZRIP_Stream_Del is therefore called before QZRIP_Stream_New, which is fine as no
// call uses another's result.
const Export kIpExports[] = {
    SWEEP(QZRIP_BulkCfgSupported),
    SWEEP(QZRIP_CheckDep),
    SWEEP(QZRIP_Csi_HwCfg),
    SWEEP(QZRIP_Csi_SetDefCfg),
    SWEEP(QZRIP_Csi_SetLaneMapArray),
    SWEEP(QZRIP_Csi_SetLaneMapSingle),
    SWEEP(QZRIP_Csi_SetLaneNb),
    SWEEP(QZRIP_Csi_SetNoDataMode),
    SWEEP(QZRIP_Csi_SetStreamMode),
    SWEEP(QZRIP_Csi_SwReset),
    SWEEP(QZRIP_ErrMetaCfgSupported),
    SWEEP(QZRIP_GPIO_Configure),
    SWEEP(QZRIP_GPIO_Read),
    SWEEP(QZRIP_GPIO_Write),
    SWEEP(QZRIP_GetBrdType),
    SWEEP(QZRIP_GetBuildDate),
    SWEEP(QZRIP_GetBuildInfo),
    SWEEP(QZRIP_GetCapFrameErrCnt),
    SWEEP(QZRIP_GetErrStr),
    SWEEP(QZRIP_RegHandle),
    SWEEP(QZRIP_Sensor0_XSdn),
    SWEEP(QZRIP_SetBoardGrabDebug),
    SWEEP(QZRIP_SetDebugControl),
    SWEEP(QZRIP_SetDebugLogger),
    SWEEP(QZRIP_SetLogControl),
    SWEEP(QZRIP_SetLogger),
    SWEEP(QZRIP_Stream_CfgClear),
    SWEEP(QZRIP_Stream_CfgSend),
    SWEEP(QZRIP_Stream_Decfg),
    SWEEP(QZRIP_Stream_Del),
    SWEEP(QZRIP_Stream_GetCap0),
    SWEEP(QZRIP_Stream_GetCap1),
    SWEEP(QZRIP_Stream_GetCnt),
    SWEEP(QZRIP_Stream_GetIchMuxErrMode),
    SWEEP(QZRIP_Stream_GetIchMuxSelName),
    SWEEP(QZRIP_Stream_GetIchPresErrMode),
    SWEEP(QZRIP_Stream_IchCfg),
    SWEEP(QZRIP_Stream_IchCfgBulk),
    SWEEP(QZRIP_Stream_IchCfgErrMeta),
    SWEEP(QZRIP_Stream_IchCfgMux),
    SWEEP(QZRIP_Stream_IchCfgSend),
    SWEEP(QZRIP_Stream_IchCfgSync),
    SWEEP(QZRIP_Stream_IchMuxBulkCfgIsSupported),
    SWEEP(QZRIP_Stream_InfUpdate),
    SWEEP(QZRIP_Stream_New),
    SWEEP(QZRIP_Stream_NewC),
    SWEEP(QZRIP_Stream_OFlushCmd),
    SWEEP(QZRIP_Stream_OchCfg),
    SWEEP(QZRIP_Stream_OchCfgFull),
    SWEEP(QZRIP_Stream_OchCfgSend),
    SWEEP(QZRIP_Stream_Reset),
    SWEEP(QZRIP_Stream_SetCap0),
    SWEEP(QZRIP_Stream_SetCap1),
    SWEEP(QZRIP_Stream_SetIchMuxErrMode),
    SWEEP(QZRIP_Stream_SetIchPresErrMode),
    SWEEP(QZRIP_Stream_SetUsbFifoMode),
    SWEEP(QZRIP_Stream_Start),
    SWEEP(QZRIP_Stream_StatusClr),
    SWEEP(QZRIP_Stream_Stop),
    SWEEP(QZRIP_Stream_StopCmd),
    SWEEP(QZRIP_Stream_StopFlush),
    SWEEP(QZRIP_Stream_StrStatusClr),
    SWEEP(QZRIP_Stream_WaitForFrameReady),
    SWEEP(QZRIP_SysInfo_Update),
    SWEEP(QZRIP_Sys_GetCmaFree),
    SWEEP(QZRIP_Sys_GetCmaMax),
    SWEEP(QZRIP_Sys_MaxBufferInMem),
    SWEEP(QZRIP_Sys_SetDefCfg),
};

// HEXLINKV2_Unload stands near the top, so the map, comms and capture calls below it are made
// after an unload. The last three functions are exported under mangled C++ names, so the symbol is
// written out while the signature still comes from the declaration. In the first, 23 is the length
// of the name, PKc a const char* and PPPv a void***; a change of parameter types changes the
// symbol and needs a new string here.
const Export kHexlinkExports[] = {
    SWEEP(HEXLINKV2_GetErrorString),
    SWEEP(HEXLINKV2_GetLastErrorString),
    SWEEP(HEXLINKV2_GetLastErrorStringEx),
    SWEEP(HEXLINKV2_SetUserError),
    SWEEP(HEXLINKV2_Load),
    SWEEP(HEXLINKV2_Init),
    SWEEP(HEXLINKV2_Unload),
    SWEEP(HEXLINKV2_GetVersion),
    SWEEP(HEXLINKV2_GetPath),
    SWEEP(HEXLINKV2_GetPlatformName),
    SWEEP(HEXLINKV2_GetBuildInfoCapture),
    SWEEP(HEXLINKV2_GetBuildInfoConfig),
    SWEEP(HEXLINKV2_SettingForTorvaneAndSnapwell),
    SWEEP(HEXLINKV2_MapLoad),
    SWEEP(HEXLINKV2_MapLoadWithIni),
    SWEEP(HEXLINKV2_MapRelease),
    SWEEP(HEXLINKV2_MapGetNbItems),
    SWEEP(HEXLINKV2_MapGetList),
    SWEEP(HEXLINKV2_MapGetItemInfo),
    SWEEP(HEXLINKV2_MapGetItemInfoByIndex),
    SWEEP(HEXLINKV2_MapGetLutSize),
    SWEEP(HEXLINKV2_MapGetLutEntrie),
    SWEEP(HEXLINKV2_MapRead),
    SWEEP(HEXLINKV2_MapWrite),
    SWEEP(HEXLINKV2_MapReadReg),
    SWEEP(HEXLINKV2_MapWriteReg),
    SWEEP(HEXLINKV2_MapWaitForReg),
    SWEEP(HEXLINKV2_MapWaitForRegText),
    SWEEP(HEXLINKV2_MapGetCommsParams),
    SWEEP(HEXLINKV2_MapGetCommsParamsCount),
    SWEEP(HEXLINKV2_MapGetCommsParamsCountPlatform),
    SWEEP(HEXLINKV2_MapGetCommsType),
    SWEEP(HEXLINKV2_MapGetDeviceAddress),
    SWEEP(HEXLINKV2_MapGetEndianness),
    SWEEP(HEXLINKV2_EnumComms),
    SWEEP(HEXLINKV2_CommsLegacyGetInterface),
    SWEEP(HEXLINKV2_CommsLegacyReleaseInterface),
    SWEEP(HEXLINKV2_CommsGetProtocol),
    SWEEP(HEXLINKV2_CommsGetError),
    SWEEP(HEXLINKV2_CommsChangeEndianess),
    SWEEP(HEXLINKV2_DeviceReset),
    SWEEP(HEXLINKV2_GetBuildInfoComms),
    SWEEP(HEXLINKV2_Read8),
    SWEEP(HEXLINKV2_Read16),
    SWEEP(HEXLINKV2_Read32),
    SWEEP(HEXLINKV2_Read64),
    SWEEP(HEXLINKV2_Write8),
    SWEEP(HEXLINKV2_Write16),
    SWEEP(HEXLINKV2_Write32),
    SWEEP(HEXLINKV2_Write64),
    SWEEP(HEXLINKV2_ReadBurst),
    SWEEP(HEXLINKV2_WriteBurst),
    SWEEP(HEXLINKV2_WriteBinary),
    SWEEP(HEXLINKV2_Wait8),
    SWEEP(HEXLINKV2_Wait16),
    SWEEP(HEXLINKV2_Wait32),
    SWEEP(HEXLINKV2_Wait64),
    SWEEP(HEXLINKV2_WaitBitSet),
    SWEEP(HEXLINKV2_WaitBitClear),
    SWEEP(HEXLINKV2_EnumCapture),
    SWEEP(HEXLINKV2_CaptureLegacyGetInterface),
    SWEEP(HEXLINKV2_CaptureLegacyReleaseInterface),
    SWEEP(HEXLINKV2_CaptureGetRequestedFrameSize),
    SWEEP(HEXLINKV2_CaptureStart),
    SWEEP(HEXLINKV2_CaptureStop),
    SWEEP(HEXLINKV2_CaptureGetFrame),
    SWEEP(HEXLINKV2_CaptureGetFrameUser),
    SWEEP(HEXLINKV2_StreamFlush),
    SWEEP(HEXLINKV2_CSI2Init),
    SWEEP(HEXLINKV2_CSI2Free),
    SWEEP(HEXLINKV2_GPIO_Configure),
    SWEEP(HEXLINKV2_GPIO_Read),
    SWEEP(HEXLINKV2_GPIO_Write),
    SWEEP(HEXLINKV2_GetFrameHardwareErrors),
    SWEEP(HEXLINKV2_ExecuteScript),
    SWEEP(HEXLINKV2_ScriptExecute),
    SWEEP(HEXLINKV2_ScriptRegression),
    {"_Z23HEXLINKV2_RegScriptInitPKcPPPv", SWEEP_CALLER(HEXLINKV2_RegScriptInit)},
    {"_Z26HEXLINKV2_RegScriptExecutePKcPPvS2_", SWEEP_CALLER(HEXLINKV2_RegScriptExecute)},
    {"_Z23HEXLINKV2_RegScriptFreePPPv", SWEEP_CALLER(HEXLINKV2_RegScriptFree)},
};

// Ties a library file to the text file that lists its exports and to its table above. The count is
// kept separately because the pointer no longer knows the length of the array.
struct Library {
  std::string path, exportsList;
  const Export *exports;
  size_t count;
};

// The position in this array is also the index into handles_, so both tests rely on SetUp loading
// the libraries in just this order.
const Library kLibraries[] = {
    {QZR_BOARD_LIB_DIR "/QZRL_COMMS.so", QZR_COMMS_EXPORTS, kCommsExports, std::size(kCommsExports)},
    {QZR_BOARD_LIB_DIR "/QZRL_capture_API_x64.so", QZR_CAPTURE_EXPORTS, kCaptureExports,
     std::size(kCaptureExports)},
    {QZR_BOARD_LIB_DIR "/QZR_IP-w64.so", QZR_IP_EXPORTS, kIpExports, std::size(kIpExports)},
    {HEXLINK_SO, HEXLINK_EXPORTS_LIST, kHexlinkExports, std::size(kHexlinkExports)},
};

// Reads one symbol per line: the name ends at the first blank or tab, and what follows is ignored.
// Without either, find_first_of returns npos and the whole line is the name. A list that cannot be
// opened gives an empty set, which makes the comparison fail and not pass unnoticed.
std::set<std::string> Listed(const std::string &path) {
  std::set<std::string> names;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') names.insert(line.substr(0, line.find_first_of(" \t")));
  return names;
}

// Gives each test a running board server and one handle per library. If any step of SetUp fails,
// the test body is skipped, so the tests may index handles_ without checking its size.
class ExportSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    rapidjson::Document settings;
    settings.Parse(R"({"boards": [{"id": 1, "model": "lab"}]})");
    // Both server calls return an error text that is empty on success; comparing it with "" makes
    // gtest print the reason when one fails.
    ASSERT_EQ(server_.load_settings(settings), "");
    ASSERT_EQ(server_.start(), "");
    // In the order a host loads them: the grabber library links the other two.
    for (const Library &library : kLibraries) {
      // RTLD_NOW resolves function references at once, so a missing one shows up here with its
      // dlerror text and not in the middle of the sweep. RTLD_LOCAL keeps the names of one library
      // from answering lookups made by those loaded after it.
      void *so = dlopen(library.path.c_str(), RTLD_NOW | RTLD_LOCAL);
      ASSERT_NE(so, nullptr) << dlerror();
      handles_.push_back(so);
    }
  }
  // The libraries are not closed, so they stay loaded until the process ends, and a second SetUp
  // gets the same loaded copies back from dlopen.
  void TearDown() override { server_.stop(); }

  qzrsim::Server server_;
  std::vector<void *> handles_;
};

TEST_F(ExportSweep, TheSweepCoversEveryExport) {
  for (size_t i = 0; i < std::size(kLibraries); ++i) {
    const Library &library = kLibraries[i];
    std::set<std::string> swept;
    for (size_t e = 0; e < library.count; ++e) {
      // Data symbols are included, since the export list is compared by name whatever the symbol
      // is.
      swept.insert(library.exports[e].symbol);
      // A lookup failure means that the table names something the library does not export. EXPECT
      // lets the loop go on, so one run reports all such names.
      EXPECT_NE(dlsym(handles_[i], library.exports[e].symbol), nullptr) << library.exports[e].symbol;
    }
    // Equality works both ways: a listed export without a row fails just like a row that is not
    // listed. This is what entitles the next test to speak of every export.
    EXPECT_EQ(swept, Listed(library.exportsList)) << library.path;
  }
}

TEST_F(ExportSweep, EveryExportTakesZeroNullAndNegativeArguments) {
  // The zero pass runs through all four libraries before the -1 pass begins, so the second pass
  // meets whatever state the first has left in them.
  for (Fill fill : {Fill::kZero, Fill::kNegative}) {
    for (size_t i = 0; i < std::size(kLibraries); ++i) {
      const Library &library = kLibraries[i];
      for (size_t e = 0; e < library.count; ++e) {
        const Export &x = library.exports[e];
        // A data symbol has an address but no code to run, so it is only looked up, in the test
        // above.
        if (x.call == nullptr) continue;
        // Adds the symbol and the fill to any gtest failure reported during the call, which would
        // otherwise not say which of the many exports was running.
        SCOPED_TRACE(std::string(x.symbol) + (fill == Fill::kZero ? " with zeros" : " with -1"));
        // Nothing is expected of the result: the test passes if each call comes back. The address
        // is not checked for null here, as the coverage test looks up the same symbols.
        x.call(dlsym(handles_[i], x.symbol), fill);
      }
    }
  }
}

}  // namespace
