// The camera device without a board: binding at construction, failed opens
// and what they leave, buffers and the stream it offers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "brenix_video_device.h"
#include "log_capture.h"

namespace {

using namespace TofFramework;

// A platform whose bring-up does what the test says.
class ScriptedPlatform : public CapturePlatformPort {
 public:
  explicit ScriptedPlatform(std::function<int64_t()> bringUp) : bringUp_(std::move(bringUp)) {}
  // The arguments are ignored: the script alone decides the outcome, by the value it returns or by
  // what it throws, so one class serves both kinds of failure.
  int64_t initialize(uint32_t, uint64_t, int64_t) override { return bringUp_(); }
  // No test here completes an open, so there is no sensor or capture stream to hand out.
  QuillfinSensor* sensor() override { return nullptr; }
  HexLinkCapture* captureStream() override { return nullptr; }
  bool txIdentity(TxIdentity*) override { return false; }
  void setTxFaultPolicy(uint8_t) override {}
  std::string calibrationId() override { return ""; }

 private:
  std::function<int64_t()> bringUp_;
};

class VideoDevice : public ::testing::Test {
 protected:
  // Runs before each test, so one that left the working folder elsewhere cannot affect the next; a
  // failure here skips the test body.
  void SetUp() override { ASSERT_EQ(chdir(QZR_DIST_DIR), 0); }

  // A device whose platform runs the bring-up given (none when null).
  std::unique_ptr<BrenixVideoDevice> Make(std::function<int64_t()> bringUp) {
    // Both functions capture the fixture, which therefore has to outlive the device; the tests
    // keep their devices in local variables for that.
    return std::make_unique<BrenixVideoDevice>(CapturePlatformSource{
        [this, bringUp]() -> CapturePlatformPort* {
          // An empty function stands for a source that has no platform to give; nothing is created
          // then.
          if (!bringUp) return nullptr;
          // Made on the first request and kept until the release function runs, so repeated
          // requests get the same object. The fixture owns it and the device sees a plain pointer.
          if (!platform) platform = std::make_unique<ScriptedPlatform>(bringUp);
          return platform.get();
        },
        [this] {
          platform.reset();
          // Counts calls of the release function, even one that finds no platform, so a second
          // release would show up as 2.
          ++destroyed;
        }});
  }

  std::unique_ptr<ScriptedPlatform> platform;
  int destroyed = 0;
};

TEST_F(VideoDevice, ConstructionBindsTheLibraryOfTheWorkingFolder) {
  {
    LogCapture log;
    // The device is a temporary, gone at the end of this statement; the log capture around it
    // still holds its lines.
    Make(nullptr);
    EXPECT_TRUE(log.has(google::GLOG_INFO, "BrenixVideoDevice()"));
    EXPECT_TRUE(log.has(google::GLOG_INFO, "HEX_Link version : 2.4.2")) << log.all();
  }
  // Elsewhere there is no library: the failure and its text are logged, the
  // device is made all the same and refuses to open.
  const std::filesystem::path empty = std::filesystem::temp_directory_path() / ("no-hexlink-" + std::to_string(getpid()));
  // The process id in the name keeps test processes running at the same time out of each other's
  // folder.
  std::filesystem::create_directories(empty);
  ASSERT_EQ(chdir(empty.c_str()), 0);
  LogCapture log;
  auto device = Make([] { return int64_t{0}; });
  EXPECT_TRUE(log.has(google::GLOG_ERROR, "ERORR cound not Initialize HEX_Link ")) << log.all();
  EXPECT_TRUE(log.has(google::GLOG_ERROR, "Hexlink dll not found : Path = '" + empty.string())) << log.all();
  // Leave the folder before removing it, so that the process does not stand in a deleted
  // directory.
  ASSERT_EQ(chdir(QZR_DIST_DIR), 0);
  std::filesystem::remove_all(empty);
}

TEST_F(VideoDevice, FailedOpensReleaseThePlatformAndRefuseCapture) {
  // The result is what open() returns: 22 when there is no platform or the bring-up reports
  // failure, -1 when it throws. The line is looked for at exactly the given severity, which is
  // INFO for the failing step.
  struct Case {
    const char* what;
    std::function<int64_t()> bringUp;
    int result;
    google::LogSeverity severity;
    const char* line;
  } cases[] = {
      {"no platform", nullptr, 22, google::GLOG_ERROR, "No capture platform"},
      {"a failing step",
       [] { return hexLinkPrint("Bring-up failed at step %d", 7); }, 22, google::GLOG_INFO,
       "[ ERROR  ] Bring-up failed at step 7"},
      {"a standard exception", []() -> int64_t { throw std::runtime_error("no SD version"); }, -1,
       google::GLOG_ERROR, "Buffer not allocated no SD version"},
      {"another exception", []() -> int64_t { throw 42; }, -1, google::GLOG_ERROR,
       "Caught an exception that is not a standard exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one fixture, so the count starts again for each.
    destroyed = 0;
    auto device = Make(c.bringUp);
    LogCapture log;
    EXPECT_EQ(device->open(), c.result);
    EXPECT_TRUE(log.has(c.severity, c.line)) << log.all();
    EXPECT_EQ(destroyed, c.bringUp ? 1 : 0) << "a platform made is destroyed again";
    EXPECT_EQ(platform, nullptr);
    EXPECT_EQ(device->startCapture(), 22);
    EXPECT_EQ(device->stopCapture(), 22);
    // Closing a device that never opened succeeds, unlike start and stop; the unchanged count
    // after it shows that the failed open had already released the platform.
    EXPECT_EQ(device->close(), 0);
    EXPECT_EQ(destroyed, c.bringUp ? 1 : 0) << "nothing left to close";
  }
}

TEST_F(VideoDevice, BuffersAndTheSensorStream) {
  auto device = Make(nullptr);
  LogCapture log;
  std::vector<Buffer*> first;
  ASSERT_EQ(device->allocateBuffers(3, &first, 64), 0);
  ASSERT_EQ(first.size(), 3u);
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i]->label, "in" + std::to_string(i));
    // Allocation gives descriptors without frame memory: pointer, offset and size are still empty.
    EXPECT_EQ(first[i]->buffer, nullptr);
    EXPECT_EQ(first[i]->offset, 0);
    EXPECT_EQ(first[i]->size, 0);
    EXPECT_EQ(first[i]->flags, 1);
    EXPECT_TRUE(log.has(google::GLOG_INFO, "Allocate buffers==>" + first[i]->toString()));
  }
  // A second allocation is refused and leaves the first buffers.
  std::vector<Buffer*> second;
  EXPECT_EQ(device->allocateBuffers(2, &second, 64), 22);
  EXPECT_TRUE(second.empty());
  EXPECT_TRUE(log.has(google::GLOG_ERROR, "Buffers already allocated"));
  // Lending works before any open or start, and the refused second allocation did not invalidate
  // these pointers.
  for (Buffer* b : first) EXPECT_EQ(device->queueBuffer(b), 0);

  // A buffer of another device is refused with its text form.
  auto other = Make(nullptr);
  std::vector<Buffer*> others;
  ASSERT_EQ(other->allocateBuffers(1, &others, 64), 0);
  // Neither device is open and both allocations succeeded, so what sets this refusal apart from
  // the accepted calls above is which device the buffer came from.
  EXPECT_EQ(device->queueBuffer(others[0]), 22);
  EXPECT_TRUE(log.has(google::GLOG_ERROR, "Buffer not allocated " + others[0]->toString()));
  EXPECT_EQ(device->queueBuffer(nullptr), 22);

  const std::vector<Stream::StreamInfo*> streams = device->getStreamInfos();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]->name, "Sensor");
  ASSERT_EQ(streams[0]->formats.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    // The codes run 3, 4, 5 in the order the formats are listed.
    EXPECT_EQ(streams[0]->formats[i].code, 3 + i);
    // Looked up with at(), which throws for a format without an entry instead of adding an empty
    // one.
    ASSERT_EQ(streams[0]->sizes.at(streams[0]->formats[i]).size(), 1u);
    EXPECT_EQ(streams[0]->sizes.at(streams[0]->formats[i])[0].label, "W600xH1614");
  }
  std::vector<std::pair<int32_t, int32_t>> pixels;
  EXPECT_EQ(device->getDefectivePixels(&pixels), 0);
  EXPECT_TRUE(pixels.empty());
}

}  // namespace
