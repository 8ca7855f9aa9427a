// A run-time folder with the emulate platform's comms stand-in, loaded and
// selected; comms handles opened on it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "HexlinkStatus.h"
#include "Platform.h"
#include "PlatformCommsCommon.h"
#include "error_test_util.h"
#include "hexlinkv2.h"
#include "standin_kit.h"

namespace hexlink_test {

// Each test gets its own folder, handle and call log, because gtest builds a new fixture object
// per test and runs SetUp before the body and TearDown after it.
class EmulateComms : public ::testing::Test {
 protected:
  void SetUp() override {
    // The error stack is shared by the process, so entries left by an earlier test would otherwise
    // turn up in this one's pops.
    DrainStack();
    path = folder.Install("EMULATE", "comms_EMULATE", "emu_comms");
    ASSERT_EQ(HEXLINKV2_Load(0, folder.LoadPath().c_str()), hexlink::kSuccess);
    ASSERT_EQ(HEXLINKV2_Init("EMULATE", "emu_comms", nullptr, nullptr, 0, &platform), hexlink::kSuccess);
    // Calls() dereferences this pointer. If an ASSERT above fails, SetUp returns with it still
    // null and gtest skips the test body.
    library = std::make_unique<standin::Library>(path);
  }
  void TearDown() override { HEXLINKV2_Unload(0); }

  int64_t Open(const char* protocol, int64_t board, hexlink::CommsInterface** comms, uint64_t device = 0x48,
               uint64_t swap = 0, uint32_t argc = 0, char** argv = nullptr) {
    return HEXLINKV2_CommsLegacyGetInterface(platform, board, protocol, 0, 400, device, swap, 0, argc, argv,
                                             comms);
  }
  hexlink::CommsInterface* OpenCci() {
    hexlink::CommsInterface* comms = nullptr;
    // ASSERT cannot be used in a function that returns a value, so a failed open is reported
    // together with the newest error text and the caller gets what the call left in comms.
    EXPECT_EQ(Open("CCI", 1, &comms), hexlink::kSuccess) << PopEx().text;
    return comms;
  }
  // Calls of one function in the stand-in's log, in order.
  std::vector<std::string> Calls(const std::string& function) {
    std::vector<std::string> found;
    // The "(" is part of the prefix, so asking for "Init" does not also match a line that begins
    // "Init_CCI(".
    for (const std::string& line : library->CallLog())
      if (line.rfind(function + "(", 0) == 0) found.push_back(line);
    return found;
  }

  standin::RuntimeFolder folder;
  std::string path;
  PlatformHandle platform = nullptr;
  std::unique_ptr<standin::Library> library;
};

}  // namespace hexlink_test
