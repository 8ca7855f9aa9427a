// Allocation failures inside the exports, one allocation at a time: whichever
// allocation fails, the export returns a status (with its text stacked) and
// no C++ exception reaches the caller, whose C code could not catch it.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "HexlinkStatus.h"
#include "Platform.h"
#include "PlatformCaptureCommon.h"
#include "PlatformCommsCommon.h"
#include "error_test_util.h"
#include "failing_allocator.h"
#include "hexlinkv2.h"
#include "regscript.h"
#include "standin_kit.h"

using namespace hexlink;
using namespace hexlink_test;

namespace {

const std::string kData = HEXLINK_TEST_DATA;

// Each test starts with a loaded runtime and one initialised platform, both set up while no
// allocation is made to fail.
class AllocationFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    folder.Install("GENBOARD", "comms_GENBOARD", "gen_comms");
    folder.Install("GENBOARD", "capture", "gen_capture");
    ASSERT_EQ(HEXLINKV2_Load(0, folder.LoadPath().c_str()), kSuccess);
    ASSERT_EQ(HEXLINKV2_Init("GENBOARD", "gen_comms", "gen_capture", nullptr, 0, &platform), kSuccess);
    // Texts stacked during set-up would otherwise be taken for those of the first call under test.
    DrainStack();
  }
  void TearDown() override { HEXLINKV2_Unload(0); }

  // Runs call with its 1st, 2nd, ... allocation failing until it runs
  // through without a failure; undo puts back what a call left behind.
  void EveryAllocationFails(const char* name, const std::function<int64_t()>& call,
                            const std::function<void()>& undo) {
    SCOPED_TRACE(name);
    bool guardSeen = false;
    // The number of allocations in a call is not known beforehand, so n grows until a run ends
    // before its failure point is reached.
    for (long n = 0;; ++n) {
      int64_t status = kUnknownError;
      FailAllocation(n);
      EXPECT_NO_THROW(status = call()) << "allocation " << n;
      const bool allocationFailed = AllocationFailed();
      // Switched off before anything else runs, because collecting the texts and undoing the call
      // allocate as well.
      FailAllocation(-1);
      const std::vector<std::string> texts = DrainStack();
      // Runs after the last, successful round too, so nothing of the call is left when this
      // function returns.
      undo();
      if (!allocationFailed) {
        EXPECT_EQ(status, kSuccess) << "allocation " << n << ": " << (texts.empty() ? "" : texts.front());
        break;
      }
      // Only this status promises a text; other error codes may come back with an empty stack.
      if (status == kTextualError) {
        EXPECT_FALSE(texts.empty()) << "allocation " << n;
      }
      for (const std::string& text : texts)
        guardSeen = guardSeen || text == std::string(name) + " failed: out of memory ";
      // A stop for a call that reports a failed allocation in every round.
      if (n > 100000) FAIL() << "no end";
    }
    // At least one round must have ended in the export's own out-of-memory text, blank at the end
    // included. A call that never met a failing allocation therefore does not pass.
    EXPECT_TRUE(guardSeen);
  }

  standin::RuntimeFolder folder;
  PlatformHandle platform = nullptr;
};

TEST_F(AllocationFailure, MapExports) {
  const std::string map = kData + "/sensor.xml";
  uint64_t handle = 0;
  EveryAllocationFails("HEXLINKV2_MapLoad", [&] { return HEXLINKV2_MapLoad(map.c_str(), &handle); },
                       [] { HEXLINKV2_MapRelease(); });
  EveryAllocationFails("HEXLINKV2_MapLoadWithIni", [&] { return HEXLINKV2_MapLoadWithIni(map.c_str(), &handle); },
                       [] { HEXLINKV2_MapRelease(); });
}

TEST_F(AllocationFailure, PlatformCommsAndScriptExports) {
  // Repeats the load on top of the one from SetUp with nothing to undo between rounds; TearDown
  // unloads once.
  EveryAllocationFails("HEXLINKV2_Load", [&] { return HEXLINKV2_Load(0, folder.LoadPath().c_str()); }, [] {});
  CommsInterface* comms = nullptr;
  EveryAllocationFails(
      "HEXLINKV2_CommsLegacyGetInterface",
      [&] { return HEXLINKV2_CommsLegacyGetInterface(platform, 1, "CCI", 0, 400, 0x48, 0, 0, 0, nullptr, &comms); },
      [&] {
        if (comms != nullptr) HEXLINKV2_CommsLegacyReleaseInterface(&comms);
      });
  // The last undo above released the interface, so the script needs one of its own, opened with
  // failures switched off.
  ASSERT_EQ(HEXLINKV2_CommsLegacyGetInterface(platform, 1, "CCI", 0, 400, 0x48, 0, 0, 0, nullptr, &comms), kSuccess);
  const std::string script = kData + "/scripts/lines.txt";
  EveryAllocationFails("HEXLINKV2_ScriptExecute", [&] { return HEXLINKV2_ScriptExecute(comms, script.c_str()); },
                       [] {});
}

TEST_F(AllocationFailure, CaptureExports) {
  CaptureInterface* capture = nullptr;
  EveryAllocationFails(
      "HEXLINKV2_CaptureLegacyGetInterface",
      [&] { return HEXLINKV2_CaptureLegacyGetInterface(platform, 1, 0, 4096, 18, 1, 0, 0, &capture); },
      [&] {
        if (capture != nullptr) HEXLINKV2_CaptureLegacyReleaseInterface(&capture);
      });
}

}  // namespace
