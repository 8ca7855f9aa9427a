// Test helper: a temporary run-time folder laid out as the program's, with
// stand-in libraries installed in it, and the stand-ins' control functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace standin {

// Folder where the build puts the stand-in libraries (<name>.so).
std::string StandinDir();

// True when the library at this path is loaded in the process.
bool IsLoaded(const std::string& path);

// Starts the board server of the service folder (QZR_SERVICE_PATH) with the
// process's environment, as the comms library would, its output in
// <shared folder>qzr_hsrv.log, and waits until it listens: the library then
// finds it running. Its own start waits only about a second, which a
// sanitized server on a loaded machine can take. "" or why it did not come up.
std::string StartBoardServer(const std::string& sharedDir);

// Stops the board server whose pid file lies in the shared folder (ending in
// '/') and waits until it has gone, so that the next test starts its own.
void StopBoardServer(const std::string& sharedDir);

// One command line on the control socket of the board server whose shared
// folder this is; its answer up to and with its "OK" or "ERR" line.
std::string BoardServerControl(const std::string& sharedDir, const std::string& line);

// <temporary folder>/ with hexlink/dlls/comms_capture/ under it; removed
// again on destruction (libraries loaded from it stay loaded).
class RuntimeFolder {
 public:
  RuntimeFolder();
  ~RuntimeFolder();
  RuntimeFolder(const RuntimeFolder&) = delete;
  RuntimeFolder& operator=(const RuntimeFolder&) = delete;

  // The load path to hand to HEXLINKV2_Load; ends with '/'.
  const std::string& LoadPath() const { return loadPath_; }
  // <load path>hexlink/dlls/comms_capture/<platform>/x64/
  std::string PlatformFolder(const std::string& platform) const;
  // Copies stand-in <standin>.so into the platform folder as <file name>.so
  // and returns its path. Each copy is a library of its own.
  std::string Install(const std::string& platform, const std::string& standin,
                      const std::string& fileName) const;

 private:
  std::string loadPath_;
};

// The control functions of one installed stand-in. Opening the same path as
// the library under test reaches the very copy it loaded.
class Library {
 public:
  explicit Library(const std::string& path);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  void Reset();
  // Forgets the calls so far (log, counts, times); the state stays.
  void ClearLog();
  void SetBoards(const std::vector<uint8_t>& ids);
  void SetServerIds(const std::vector<uint32_t>& ids);
  // Every later call of the exported function returns status (0 clears it).
  void SetFault(const std::string& function, uint32_t status);
  uint32_t CallCount(const std::string& function);
  std::vector<std::string> CallLog();
  // Steady-clock nanoseconds of each call in CallLog, in the same order.
  std::vector<uint64_t> CallTimes();
  void SetBuildInfo(uint32_t version, const std::string& text);
  void WriteRegister(const std::string& protocol, uint32_t device, uint64_t address,
                     const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> ReadRegister(const std::string& protocol, uint32_t device, uint64_t address,
                                    uint32_t count);
  int ProtocolUsers(const std::string& protocol);
  void SetFrame(const std::vector<uint8_t>& frame);
  void SetGeneratedFrameSize(uint32_t size);
  // The model name the configuration stand-in reports for the board.
  void SetBoardName(const std::string& name);
  // The bridge configuration stand-in: its device version text, and its
  // library information (null: the function answers null).
  void SetDeviceVersion(const std::string& text);
  void SetLibInfo(const char* text);

 private:
  template <typename Fn>
  Fn Get(const char* name) const;
  void* module_ = nullptr;
};

}  // namespace standin
