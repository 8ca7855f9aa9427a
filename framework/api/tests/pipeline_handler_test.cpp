/*
 * Drives the camera stack over a fake device and fake processing and checks what comes out of it.
 * The small tests build a handler without a manager and emit its signals by hand. The larger ones
 * let a Client stream through a TofManager: it queues one request, puts the buffers of each
 * released request into a new one, and checks the images of each completed one. Completions arrive
 * while the test thread waits, so the Client's results are guarded by its mutex. Both fakes can
 * write to one call log, which makes the order of their teardown comparable.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "aligned_memory.h"
#include "log_capture.h"
#include "request.h"
#include "test_pipeline_handler.h"
#include "tof.h"
#include "tof_manager.h"
#include "wait_until.h"

using namespace TofFramework;
using TofTesting::CallLog;
using TofTesting::TestCameraOptions;
using TofTesting::TestPipelineHandler;
using TofTesting::TestPipelineHandlerFactory;

namespace {

// The kernel keeps one directory in /proc/self/task per thread, the calling one included, so the
// result is at least 1.
int threadsOfThisProcess() {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)task;
        ++n;
    }
    return n;
}

// Streams as the program does: every released request is copied into a new
// one and queued; every completed one is checked and its images freed.
class Client : public sigslot::has_slots {
public:
    explicit Client(std::shared_ptr<TOF> tof) : tof_(std::move(tof)) {}

    // Configures profile 0, allocates, connects and starts; queues `depth` requests.
    void start(int depth) {
        // An ASSERT that fails in here leaves only start; the calling test goes on to its waitFor.
        configs_ = tof_->generateConfiguration(Stream::streamProfiles[0]);
        ASSERT_EQ(tof_->configure(configs_), 0);
        for (const auto& c : configs_) {
            for (int i = 0; i < depth; ++i) {
                std::vector<Buffer*> buffers;
                // depth is the number of allocateBuffers calls per stream. With depth 2 the first
                // has to return 0, and its list is kept; the second has to return 22.
                ASSERT_EQ(tof_->allocateBuffers(c.stream, &buffers), i == 0 ? 0 : 22);
                if (i == 0) lists_[c.stream] = buffers;
            }
        }
        // Both slots are connected before tof_->start, so no release or completion can be missed.
        // The new request is not deleted here: the handler deletes a request after
        // requestCompleted.
        tof_->requestReleased().connect(this, [this](Request* released) {
            auto next = new Request(tof_.get());
            released->copyBuffersTo(next);
            tof_->queueRequest(next);
        });
        tof_->requestCompleted().connect(this, [this](Request* done) { onCompleted(done); });
        ASSERT_EQ(tof_->start(), 0);
        // This one request sets the cycle going; the later ones come from the release slot above.
        auto first = new Request(tof_.get());
        for (const auto& entry : lists_) ASSERT_EQ(first->addBuffers(entry.first, entry.second), 0);
        ASSERT_EQ(tof_->queueRequest(first), 0);
    }

    // True when n requests completed within the time.
    bool waitFor(int n) {
        // The predicate is tested under the mutex before any waiting, so earlier completions count
        // and a spurious wake-up does not end the wait.
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return completed_ >= n; });
    }

    int completed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return completed_;
    }
    std::vector<std::string> problems() {
        std::lock_guard<std::mutex> lock(mutex_);
        return problems_;
    }

private:
    // Problems are collected as text instead of asserted, and the test reads them through
    // problems() once it has stopped waiting.
    void onCompleted(Request* done) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (done->getStatus() != Request::STATUS_COMPLETED) problems_.push_back("status");
        // count goes first because operator[] would insert a missing entry and hide its absence.
        if (!done->completed.count("Sensor") || !done->completed["Sensor"].empty())
            problems_.push_back("no empty Sensor list");
        for (const char* name : {"Ambient", "Amplitude", "Confidence", "Depth"}) {
            auto it = done->completed.find(name);
            if (it == done->completed.end() || it->second.size() != 1) {
                problems_.push_back(std::string("missing ") + name);
                continue;
            }
            const Buffer& b = it->second.front();
            // The chain records at most one problem per image and tests metadata before reading
            // it. Only Depth is compared and only Depth moves lastCounter_: counter 7 after 8 is
            // out of order, 8 after 8 passes.
            if (!b.buffer || b.flags != Buffer::FLAG_FILLED || !b.metadata)
                problems_.push_back(std::string("bad ") + name);
            else if (b.metadata->frameCounter < lastCounter_ && std::string(name) == "Depth")
                problems_.push_back("out of order");
            if (b.metadata && std::string(name) == "Depth") lastCounter_ = b.metadata->frameCounter;
            // A delivered image belongs to the client and would leak if it were not freed here.
            QX77R4IppOpencl::alignedFree(b.buffer);
        }
        ++completed_;
        cv_.notify_all();
    }

    std::shared_ptr<TOF> tof_;
    std::vector<Stream::StreamConfig> configs_;
    std::map<Stream::Stream*, std::vector<Buffer*>> lists_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int completed_ = 0;
    // Starts at 0, so the first Depth image passes whatever its counter is.
    uint16_t lastCounter_ = 0;
    std::vector<std::string> problems_;
};

// The caller keeps its own reference to the log and can read it after the handler and its fakes
// are gone.
TestCameraOptions logged(std::shared_ptr<CallLog> log) {
    TestCameraOptions options;
    options.device.log = log;
    options.processing.log = log;
    return options;
}

}  // namespace

TEST(PipelineHandler, ConstructorThatThrowsFreesWhatItOwns) {
    LogCapture logs;
    auto log = std::make_shared<CallLog>();
    TestCameraOptions options = logged(log);
    options.device.openResult = -1;
    try {
        TestPipelineHandler handler(nullptr, options);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to open the video device");
    }
    EXPECT_TRUE(logs.has(google::GLOG_ERROR, "Failed to open the video device"));
    // ~TestPipelineHandler does not run when its constructor throws, so both fakes have to be
    // freed without it. No device.close is expected, as the open failed.
    EXPECT_EQ(log->calls(), (std::vector<std::string>{"device.open", "processing.destroyed",
                                                      "device.destroyed"}));
}

TEST(PipelineHandler, ListsOfTheDeviceAndTheProcessingReachBuffersCompleted) {
    LogCapture logs;
    TestPipelineHandler handler(nullptr);
    Buffer stray(nullptr, 0, 0, 0, "stray");
    handler.device().bufferReady.emit({&stray});
    EXPECT_EQ(handler.deliveredLists(), 1);
    handler.processing().bufferReady().emit({&stray});
    // An empty list counts as delivered too, which gives 3 lists, but it holds no buffer to
    // complain about, so only the two strays are logged.
    handler.processing().bufferReady().emit({});
    EXPECT_EQ(handler.deliveredLists(), 3);
    EXPECT_EQ(logs.count(google::GLOG_ERROR, "Unknown buffer Buffer@0x"), 2);
}

namespace {

// The using declaration makes the base's member callable from the test.
struct ErrorProbe : TestPipelineHandler {
    ErrorProbe() : TestPipelineHandler(nullptr) {}
    using AbstractPipelineHandler::onProcessingError;
};

// A factory whose handlers the test can reach.
struct Reachable {
    explicit Reachable(TestCameraOptions options)
        : factory("Test", [this, options](TofManager* manager) {
              handler = new TestPipelineHandler(manager, options);
              return handler;
          }) {}
    // Not owned, and valid only until the manager releases the handler. It stands before factory
    // so that its initialiser cannot overwrite what the factory's function stores.
    TestPipelineHandler* handler = nullptr;
    TestPipelineHandlerFactory factory;
};

}  // namespace

TEST(PipelineHandler, ProcessingErrorIsLoggedAndEmitted) {
    LogCapture logs;
    ErrorProbe handler;
    sigslot::has_slots receiver;
    std::vector<int> codes;
    handler.processingError.connect(&receiver, [&](int code) { codes.push_back(code); });
    handler.onProcessingError(-5);
    EXPECT_EQ(codes, (std::vector<int>{-5}));
    EXPECT_TRUE(logs.has(google::GLOG_ERROR, "Failed to process buffer "));
    // The code reaches receivers through the signal only; the log line does not carry it.
    EXPECT_FALSE(logs.has(google::GLOG_ERROR, "-5"));
}

// The whole request cycle over the fakes: released requests are requeued,
// completed ones arrive in order with their images; a failing frame is
// reported and capture goes on.
TEST(PipelineHandler, RequestsCycleThroughDeviceAndProcessing) {
    LogCapture logs;
    auto log = std::make_shared<CallLog>();
    // Declared before the manager, so the factory is registered when init runs and outlives the
    // manager. init sets made.handler through the factory's function.
    Reachable made(logged(log));
    TofManager manager;
    ASSERT_EQ(manager.init(), 0);
    std::vector<int> errors;
    // Errors can be emitted on another thread than the test's, so the list needs a lock on both
    // sides.
    std::mutex errorMutex;
    sigslot::has_slots receiver;
    made.handler->processingError.connect(&receiver, [&](int code) {
        std::lock_guard<std::mutex> lock(errorMutex);
        errors.push_back(code);
    });
    // Set before streaming starts, so that one frame fails early and the 30 completions awaited
    // below show that capture went on.
    made.handler->processing().failNextFrame(-9);
    {
        Client client(manager.getTof("QX77R4"));
        client.start(2);
        ASSERT_TRUE(client.waitFor(30)) << client.completed();
        ASSERT_EQ(manager.getTof("QX77R4")->stop(), 0);
        // The message is evaluated only when the expectation fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(client.problems().empty()) << client.problems().front();
    }
    {
        std::lock_guard<std::mutex> lock(errorMutex);
        EXPECT_EQ(errors, (std::vector<int>{-9}));
    }
    // Compared after stop, when frames no longer flow and the two totals can be expected to agree.
    EXPECT_EQ(made.handler->device().emittedLists(), made.handler->processing().emittedLists());
    manager.release();
    EXPECT_EQ(log->count("device.stopCapture"), 1);  // the release found it stopped
}

// Released while frames flow: capture stops before the device is closed and
// anything is destroyed.
TEST(PipelineHandler, DestroyedWhileTheDeviceCaptures) {
    auto log = std::make_shared<CallLog>();
    TestPipelineHandlerFactory factory("Test", logged(log));
    TofManager manager;
    ASSERT_EQ(manager.init(), 0);
    Client client(manager.getTof("QX77R4"));
    // A sanitizer's runtime starts a thread of its own with the first thread
    // of the process: it is there before the count.
    std::thread([] {}).join();
    // Taken after init and before streaming, so threads that init started are part of the count
    // and those of the capture are not.
    const int threads = threadsOfThisProcess();
    client.start(1);
    ASSERT_TRUE(client.waitFor(5));
    manager.release();
    // The ASSERT comes first because a negative index, for a missing entry, would pass the
    // comparisons below. From there each index must exceed the one before, so a missing later
    // entry fails as well.
    const int stop = log->indexOf("device.stopCapture");
    ASSERT_GE(stop, 0);
    EXPECT_LT(stop, log->indexOf("processing.stopCapture"));
    EXPECT_LT(log->indexOf("processing.stopCapture"), log->indexOf("device.close"));
    EXPECT_LT(log->indexOf("device.close"), log->indexOf("device.destroyed"));
    EXPECT_LT(log->indexOf("device.destroyed"), log->indexOf("processing.destroyed"));
    const int completed = client.completed();
    // No thread is left that could complete one (a joined thread can stay
    // listed until the kernel has reaped it).
    EXPECT_TRUE(waitUntil([&] { return threadsOfThisProcess() <= threads; })) << threadsOfThisProcess();
    EXPECT_EQ(client.completed(), completed);  // nothing arrives after the release
}
