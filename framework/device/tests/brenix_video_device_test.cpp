// The camera device on the simulated lab board through the real libraries:
// the groups each sensor mode gives, what USB-side losses and the sensor's
// faulty sub-frames do to them, the grouping by the processing's events,
// the controls by what the sensor received, and the identity dump.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "device_board.h"
#include "log_capture.h"

namespace device_test {
namespace {

using namespace TofFramework;

TEST_F(DeviceBoard, EachSensorModeGivesCompleteGroupsInCaptureOrder) {
  ASSERT_EQ(Open(), 0);
  for (uint8_t profile = 1; profile <= 6; ++profile) {
    SCOPED_TRACE("sensor mode " + std::to_string(profile));
    const Mode& mode = ModeOf(profile);
    const double exposure = 0.2 + 0.05 * profile;
    Configure(profile, exposure);
    consumer->Clear();
    if (profile == 1) LendAll();
    ASSERT_EQ(device->startCapture(), 0);
    ASSERT_TRUE(consumer->WaitForGroups(4));
    ASSERT_EQ(device->stopCapture(), 0);

    const std::vector<Group> groups = consumer->Groups();
    for (size_t g = 0; g < groups.size(); ++g) {
      ASSERT_EQ(CheckGroup(groups[g], mode.frequencies), "") << "group " << g;
      if (g > 0) {
        EXPECT_EQ(groups[g][0].status.frameCounter, uint16_t(groups[g - 1][0].status.frameCounter + mode.frequencies))
            << "group " << g << " does not follow the one before";
      }
      for (const Frame& frame : groups[g]) {
        EXPECT_NEAR(frame.exposureMs, exposure, 0.001);
        EXPECT_NEAR(frame.status.modulationFrequency, mode.mhz[frame.status.frequencyIndex] * 1e6, 1.0);
      }
    }
    ::Control<double> read(CTRL_ID_EXPOSURE, 0);
    EXPECT_EQ(device->getControl(&read), 0);
    EXPECT_NEAR(read.value, exposure, 0.001);
  }
}

}  // namespace
}  // namespace device_test
