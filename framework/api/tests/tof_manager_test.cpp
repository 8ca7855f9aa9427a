/*
 * Runs TofManager and the TOF objects it lists against test factories, whose devices and
 * processing write their calls into a CallLog. Nothing hands a factory to the manager: init()
 * takes no arguments and finds them through the PipelineHandlerFactory registry, so the tests
 * declare factories first and the manager last. Declaration order then decides which handler is
 * made, listed and looked up first. Log counts, and in one test the exact sequence, show whether
 * each open, close and destruction happened when it should.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "log_capture.h"
#include "pipeline_handler_factory.h"
#include "test_pipeline_handler.h"
#include "tof.h"
#include "tof_manager.h"

using namespace TofFramework;
using TofTesting::CallLog;
using TofTesting::TestCameraOptions;
using TofTesting::TestPipelineHandlerFactory;

namespace {

// Device and processing share one log, so calls from both appear in a single sequence and their
// relative order can be checked.
TestCameraOptions camera(const std::string& name, std::shared_ptr<CallLog> log) {
    TestCameraOptions options;
    options.cameraName = name;
    options.device.log = log;
    options.processing.log = log;
    return options;
}

}  // namespace

TEST(TofManager, InitListsTheCameraOfEveryFactory) {
    auto log = std::make_shared<CallLog>();
    TestPipelineHandlerFactory factory("Test", camera("QX77R4", log));
    TofManager manager;
    EXPECT_EQ(manager.init(), 0);
    // Fatal on purpose: front() below is undefined on an empty list.
    ASSERT_EQ(manager.getTofs().size(), 1u);
    std::shared_ptr<TOF> tof = manager.getTof("QX77R4");
    ASSERT_TRUE(tof);
    EXPECT_EQ(tof, manager.getTofs().front());
    EXPECT_EQ(tof->getName(), "QX77R4");
    EXPECT_FALSE(manager.getTof("qx77r4"));  // names compare byte for byte
    EXPECT_EQ(log->count("device.open"), 1);
    // The test's own reference goes first, so the counts after release() are taken with no share
    // held here.
    tof.reset();
    EXPECT_EQ(manager.release(), 0);
    EXPECT_EQ(log->count("device.close"), 1);
    EXPECT_EQ(log->count("device.destroyed"), 1);
}

TEST(TofManager, DeviceThatDoesNotOpenFailsInitWithoutLeaks) {
    LogCapture logs;
    auto log = std::make_shared<CallLog>();
    TestPipelineHandlerFactory good("Good", camera("Other", log));
    TestCameraOptions broken = camera("QX77R4", log);
    // A nonzero open result stands for a device that refuses to open. init() reports its own -1
    // and does not pass the 22 on.
    broken.device.openResult = 22;
    TestPipelineHandlerFactory bad("Bad", broken);
    TofManager manager;
    EXPECT_EQ(manager.init(), -1);
    EXPECT_TRUE(logs.has(google::GLOG_ERROR, "Failed to open the video device"));
    EXPECT_TRUE(logs.has(google::GLOG_ERROR, "Failed to initialize"));
    EXPECT_FALSE(manager.getTof("QX77R4"));
    EXPECT_TRUE(manager.getTof("Other"));  // handlers made before the failure stay
    // The failed handler's device and processing were freed at once.
    EXPECT_EQ(log->count("device.open"), 2);
    // Only the broken camera's device is gone. The good factory was declared first, so its handler
    // already existed and keeps its device.
    EXPECT_EQ(log->count("device.destroyed"), 1);
    EXPECT_EQ(log->count("processing.destroyed"), 1);
    // No close is logged: the broken device never opened, and the good one is still in use.
    EXPECT_EQ(log->count("device.close"), 0);
    // A failed init() still leaves handlers behind, and this release frees the remaining one,
    // taking the destroyed count from 1 to 2.
    manager.release();
    EXPECT_EQ(log->count("device.destroyed"), 2);
}

TEST(TofManager, ReleaseTwiceAndInitTwice) {
    auto log = std::make_shared<CallLog>();
    TestPipelineHandlerFactory factory("Test", camera("QX77R4", log));
    TofManager manager;
    // Releasing a manager that was never initialized is harmless and returns 0.
    EXPECT_EQ(manager.release(), 0);
    ASSERT_EQ(manager.init(), 0);
    // A repeated init() rebuilds from scratch: it drops the old handlers, then asks the factory
    // again, giving two handlers created but one camera listed.
    ASSERT_EQ(manager.init(), 0);
    EXPECT_EQ(manager.getTofs().size(), 1u);
    EXPECT_EQ(factory.created(), 2);
    // The first handler was gone before the second opened the device.
    const std::vector<std::string> expected = {"device.open", "device.close", "device.destroyed",
                                               "processing.destroyed", "device.open"};
    // Compares the whole log, so any additional recorded call would fail here too. It has to run
    // before the release below adds more entries.
    EXPECT_EQ(log->calls(), expected);
    EXPECT_EQ(manager.release(), 0);
    EXPECT_EQ(manager.release(), 0);
    EXPECT_TRUE(manager.getTofs().empty());
    EXPECT_EQ(log->count("device.close"), 2);
}

TEST(TofManager, CamerasOfOneNameAndHandlersThatMatchNothing) {
    LogCapture logs;
    auto log = std::make_shared<CallLog>();
    TestPipelineHandlerFactory first("First", camera("QX77R4", log));
    TestPipelineHandlerFactory second("Second", camera("QX77R4", log));
    TestCameraOptions idle = camera("Idle", log);
    // This handler is created but matches no device, which init() does not count as a failure.
    idle.matchResult = 1;
    TestPipelineHandlerFactory third("Third", idle);
    TofManager manager;
    ASSERT_EQ(manager.init(), 0);
    EXPECT_TRUE(logs.has(google::GLOG_ERROR, "TOF already registered"));
    ASSERT_EQ(manager.getTofs().size(), 2u);
    // Both cameras stay listed under the shared name, and lookup by name gives the one registered
    // first; the second is reachable only through the list.
    EXPECT_EQ(manager.getTof("QX77R4"), manager.getTofs()[0]);
    // The handler that matched nothing is released at once.
    EXPECT_EQ(third.created(), 1);
    EXPECT_EQ(log->count("device.destroyed"), 1);
    EXPECT_FALSE(manager.getTof("Idle"));
}

TEST(TofManager, FactoriesLeaveTheRegistryWithTheirLife) {
    // Measured rather than assumed to be zero, since the registry is shared by the whole process.
    const size_t before = PipelineHandlerFactory::factories().size();
    {
        TestPipelineHandlerFactory factory("Scoped", TestCameraOptions());
        auto list = PipelineHandlerFactory::factories();
        ASSERT_EQ(list.size(), before + 1);
        EXPECT_EQ(list.back(), &factory);
        EXPECT_EQ(list.back()->getName(), "Scoped");
    }
    // The closing brace destroyed the factory. An entry left behind would be a dangling pointer
    // for the next reader of the registry.
    EXPECT_EQ(PipelineHandlerFactory::factories().size(), before);
}

TEST(Tof, AllocateBuffersRefusesNullsAndStreamsOfAnotherCamera) {
    TestPipelineHandlerFactory a("A", camera("A", nullptr));
    TestPipelineHandlerFactory b("B", camera("B", nullptr));
    TofManager manager;
    ASSERT_EQ(manager.init(), 0);
    auto tofA = manager.getTof("A");
    auto tofB = manager.getTof("B");
    auto configA = tofA->generateConfiguration(Stream::streamProfiles[0]);
    // B is never configured; its configuration only supplies a stream that has the same name as
    // A's but belongs to another camera.
    auto configB = tofB->generateConfiguration(Stream::streamProfiles[0]);
    ASSERT_FALSE(configA.empty());
    ASSERT_EQ(tofA->configure(configA), 0);
    // Gives the stream named "Depth", or null. The cast lets both returns deduce the same type.
    auto depthOf = [](const std::vector<Stream::StreamConfig>& configs) {
        for (const auto& c : configs)
            if (c.stream->name == "Depth") return c.stream;
        return static_cast<Stream::Stream*>(nullptr);
    };
    Stream::Stream* depthA = depthOf(configA);
    Stream::Stream* depthB = depthOf(configB);
    ASSERT_NE(depthA, nullptr);
    ASSERT_NE(depthB, nullptr);

    std::vector<Buffer*> buffers;
    // The name "Depth" matches A's own stream, so the refusal must rest on which stream object it
    // is. Each refused call returns 22 and leaves the output vector untouched.
    EXPECT_EQ(tofA->allocateBuffers(depthB, &buffers), 22);
    EXPECT_EQ(tofA->allocateBuffers(nullptr, &buffers), 22);
    EXPECT_EQ(tofA->allocateBuffers(depthA, nullptr), 22);
    EXPECT_TRUE(buffers.empty());
    // A's handler was not reached: its "Depth" buffers are still to be made.
    EXPECT_EQ(tofA->allocateBuffers(depthA, &buffers), 0);
    EXPECT_EQ(buffers.size(), 1u);
    EXPECT_EQ(tofA->queueRequest(nullptr), 22);
}

TEST(TofManager, FactoryThatMakesNoHandlerFailsInit) {
    LogCapture logs;
    // This factory takes a callable instead of camera options. Its null result makes init() fail,
    // unlike a handler that merely matches nothing.
    TestPipelineHandlerFactory empty("Empty", [](TofManager*) {
        return static_cast<AbstractPipelineHandler*>(nullptr);
    });
    TofManager manager;
    EXPECT_EQ(manager.init(), -1);
    EXPECT_TRUE(logs.has(google::GLOG_ERROR, "Failed to initialize"));
    EXPECT_TRUE(manager.getTofs().empty());
}
