// The frame queue and the display pacing, driven by a clock the tests step.
#include <gtest/gtest.h>

#include <QVector2D>

#include <atomic>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <pthread.h>

#include "aligned_memory.h"
#include "cthreadcaptureMirova.h"
#include "display_priority.h"
#include "guimodel.h"
#include "log_capture.h"
#include "thread_list.h"
#include "tick_count.h"
#include "wait_for.h"

using OvidexTesting::waitFor;

using QX77R4IppOpencl::alignedAlloc;

namespace {

std::atomic<uint64_t> now{0};
uint64_t testClock() { return now.load(); }

constexpr uint64_t kStart = 100000;

// Four images of the given samples, each sample set to 1.
CFrameData* makeFrame(int32_t samples = 8) {
    auto* depth = static_cast<uint16_t*>(alignedAlloc(uint64_t(samples) * 2, 64));
    float* images[3];
    for (float*& image : images) {
        image = static_cast<float*>(alignedAlloc(uint64_t(samples) * 4, 64));
        std::fill(image, image + samples, 1.0f);
    }
    std::fill(depth, depth + samples, uint16_t(1));
    return new CFrameData(depth, images[0], images[1], images[2], samples);
}

// Lets a test hold recording tasks until it opens the gate.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

class FrameQueue : public ::testing::Test {
protected:
    void SetUp() override {
        now = kStart;
        setTickSource(&testClock);
        model->displayFpsLimit = 60;
        model->resolution.store(QVector2D(4, 2));
        model->recordingFrames = 0;
        // The display: takes displayMs ticks, then reports the frame shown.
        QObject::connect(
            &capture, &CThreadCaptureMirova::updateFrame, &capture,
            [this](const CFrameData* frame) {
                ++displayed;
                now += displayMs;
                capture.FrameCompletedSlot(frame);
            },
            Qt::DirectConnection);
    }
    void TearDown() override { setTickSource(nullptr); }

    // A frame whose producer gave it the image size width x height.
    CFrameData* push(int32_t samples = 8, int32_t width = 0, int32_t height = 0) {
        CFrameData* frame = makeFrame(samples);
        frame->imageWidth = width;
        frame->imageHeight = height;
        capture.pushFrame(frame);
        return frame;
    }

    GuiModel* model = GuiModel::instance();
    CThreadCaptureMirova capture;
    uint64_t displayMs = 0;
    int displayed = 0;
};

TEST_F(FrameQueue, HoldsAtMost201FramesAndARefusedFrameUsesItsSerial) {
    for (int32_t i = 1; i <= 201; ++i) {
        CFrameData* frame = makeFrame();
        ASSERT_TRUE(capture.enqueueFrame(frame));
        EXPECT_EQ(frame->serial, i);
    }
    CFrameData* refused = makeFrame();
    EXPECT_FALSE(capture.enqueueFrame(refused));
    EXPECT_EQ(refused->serial, 202);
    CThreadCaptureMirova::freeFrame(refused);
    push();  // refused and freed by the push (serial 203)
    EXPECT_EQ(capture.queuedFrames(), 201);

    // All late: skipped on one pass, freed on the next.
    now += 1000;
    EXPECT_EQ(capture.displayNextFrame(), nullptr);
    EXPECT_EQ(capture.displayNextFrame(), nullptr);
    EXPECT_EQ(capture.queuedFrames(), 0);
    CFrameData* next = push();
    EXPECT_EQ(next->serial, 204);
    EXPECT_EQ(capture.displayNextFrame(), next);
}

TEST_F(FrameQueue, DurationFollowsTheDisplayLimit) {
    const struct {
        int32_t limit;
        uint32_t duration;
    } cases[] = {{60, 16}, {1, 1000}, {30, 33}, {0, 1000}, {-5, 1000}};
    for (const auto& c : cases) {
        model->displayFpsLimit = c.limit;
        CFrameData* frame = push();
        EXPECT_EQ(frame->DurationInMs, c.duration) << "limit " << c.limit;
        EXPECT_EQ(frame->InsertionTime, kStart);
        EXPECT_TRUE(frame->hasFlags(FRAME_QUEUED));
    }
}

TEST_F(FrameQueue, AFrameTooLateIsSkipped) {
    // Queued at kStart with 16 ms: late once more than 216 ms have passed.
    const struct {
        uint64_t lookAfter;
        bool shown;
    } cases[] = {{0, true}, {216, true}, {217, false}, {5000, false}};
    for (const auto& c : cases) {
        now = kStart;
        CFrameData* frame = push();
        now = kStart + c.lookAfter;
        EXPECT_EQ(capture.displayNextFrame() == frame, c.shown) << "after " << c.lookAfter;
        EXPECT_EQ(frame->hasFlags(FRAME_SKIPPED), !c.shown);
        now += 1000;  // whatever is left goes
        capture.displayNextFrame();
        capture.displayNextFrame();
        EXPECT_EQ(capture.queuedFrames(), 0);
    }

    // Late frames are passed over for the first one in time.
    now = kStart;
    push();
    now = kStart + 500;
    push();
    now = kStart + 900;
    CFrameData* third = push();
    now = kStart + 1000;
    EXPECT_EQ(capture.displayNextFrame(), third);
    capture.displayNextFrame();
    EXPECT_EQ(capture.queuedFrames(), 1);
}

// A display that falls behind (the processor is short, and it runs below the
// processing) thins out, the capture does not: the producer skips the frames
// that wait too late, so no frame is refused and the queue keeps what the
// drop rule keeps. A frame that is still being recorded stays.
TEST_F(FrameQueue, AStalledDisplayThinsOutWithoutRefusingFrames) {
    Gate gate;
    capture.setFrameRecorder([&](CFrameData*) { gate.pass(); });
    model->recordingFrames = 1;
    CFrameData* recording = push();
    // 30 frames per second for 20 s, none shown.
    size_t longest = 0;
    CFrameData* last = nullptr;
    for (int i = 1; i <= 600; ++i) {
        now += i % 3 ? 33 : 34;
        last = push();
        longest = std::max<size_t>(longest, size_t(capture.queuedFrames()));
    }
    EXPECT_EQ(last->serial, 601) << "every frame numbered";
    EXPECT_EQ(longest, 8u) << "216 ms of frames and the recording one";
    EXPECT_DOUBLE_EQ(model->captureRate.load(), 30.2) << "151 frames in a window just over 5 s";
    EXPECT_FALSE(recording->hasFlags(FRAME_RECORDED));
    EXPECT_TRUE(recording->hasFlags(FRAME_QUEUED));

    // The display, back, shows the first frame that is in time.
    const CFrameData* shown = capture.displayNextFrame();
    ASSERT_NE(shown, nullptr);
    EXPECT_LE(now - shown->InsertionTime, 16u + CThreadCaptureMirova::kLateMs);
    EXPECT_GT(now - shown->InsertionTime + 34, 16u + CThreadCaptureMirova::kLateMs);
    gate.open();
    ASSERT_TRUE(waitFor([&] { return recording->hasFlags(FRAME_RECORDED); }));
}

TEST_F(FrameQueue, TheShownFrameIsHeldForItsDurationLessTheDisplayLatency) {
    // The first frame is shown at kStart for 16 ms; its display took
    // displayMs, so the latency becomes displayMs / 2.
    const struct {
        uint64_t displayMs;
        uint64_t lookAt;  // after kStart
        bool nextShown;
    } cases[] = {{0, 10, false}, {0, 16, false}, {0, 17, true},
                 {10, 11, false}, {10, 12, true}};
    for (const auto& c : cases) {
        CThreadCaptureMirova fresh;  // latency starts at 0
        QObject::connect(
            &fresh, &CThreadCaptureMirova::updateFrame, &fresh,
            [&](const CFrameData* f) {
                now += c.displayMs;
                fresh.FrameCompletedSlot(f);
            },
            Qt::DirectConnection);
        now = kStart;
        CFrameData* first = makeFrame();
        fresh.pushFrame(first);
        ASSERT_EQ(fresh.displayNextFrame(), first);
        EXPECT_EQ(fresh.displayLatency(), int(c.displayMs / 2));
        CFrameData* second = makeFrame();
        fresh.pushFrame(second);
        now = kStart + c.lookAt;
        const CFrameData* shown = fresh.displayNextFrame();
        EXPECT_EQ(shown == second, c.nextShown) << c.displayMs << " ms display, at " << c.lookAt;
        EXPECT_NE(shown, first) << "a frame is shown once";
    }
}

TEST_F(FrameQueue, AFrameIsHandedToTheDisplayOnce) {
    CFrameData* frame = push();
    ASSERT_EQ(capture.displayNextFrame(), frame);
    EXPECT_FALSE(frame->hasFlags(FRAME_QUEUED));
    EXPECT_TRUE(frame->hasFlags(FRAME_DISPLAY_STARTED | FRAME_SHOWN));
    // Its time is over, it is not late: done, and freed on the next pass.
    now += 50;
    EXPECT_EQ(capture.displayNextFrame(), nullptr);
    EXPECT_TRUE(frame->hasFlags(FRAME_DONE));
    EXPECT_EQ(capture.displayNextFrame(), nullptr);
    EXPECT_EQ(capture.queuedFrames(), 0);
    EXPECT_EQ(displayed, 1);
}

TEST_F(FrameQueue, CaptureRateIsMeasuredOverFiveSecondWindows) {
    const struct {
        uint64_t tick;
        double rate;
    } cases[] = {
        {10000, 0.2},  // the first frame closes the first window
        {12000, 0.2}, {15000, 0.2},
        {15001, 0.6},  // three frames since 10000
        {20001, 0.6},  // exactly 5000 ms: the window goes on
        {20002, 0.4},
    };
    for (const auto& c : cases) {
        now = c.tick;
        push();
        EXPECT_DOUBLE_EQ(model->captureRate.load(), c.rate) << "at " << c.tick;
    }
}

TEST_F(FrameQueue, FramesToRecordAreCountedDownAndHandedToTheRecorder) {
    const struct {
        int32_t count;
        std::vector<bool> requested;  // per pushed frame
        int32_t left;
    } cases[] = {
        {0, {false, false, false}, 0},
        {2, {true, true, false}, 0},
        {-1, {true, true, true}, -1},
    };
    for (const auto& c : cases) {
        CThreadCaptureMirova fresh;
        std::atomic<int> recorded{0};
        fresh.setFrameRecorder([&](CFrameData* frame) {
            EXPECT_TRUE(frame->hasFlags(FRAME_RECORD_REQUESTED));
            EXPECT_FALSE(frame->hasFlags(FRAME_RECORDED));
            ++recorded;
        });
        model->recordingFrames = c.count;
        std::vector<CFrameData*> frames;
        for (size_t i = 0; i < c.requested.size(); ++i) {
            frames.push_back(makeFrame());
            fresh.pushFrame(frames.back());
        }
        int expected = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i]->hasFlags(FRAME_RECORD_REQUESTED), bool(c.requested[i]))
                << "count " << c.count << ", frame " << i;
            expected += c.requested[i];
        }
        EXPECT_TRUE(waitFor([&] { return recorded.load() == expected; }));
        EXPECT_TRUE(waitFor([&] {
            for (size_t i = 0; i < frames.size(); ++i)
                if (c.requested[i] && !frames[i]->hasFlags(FRAME_RECORDED)) return false;
            return true;
        }));
        EXPECT_EQ(model->recordingFrames.load(), c.left);
    }
    model->recordingFrames = 0;
}

TEST_F(FrameQueue, AFrameStaysQueuedUntilItIsRecorded) {
    Gate gate;
    capture.setFrameRecorder([&](CFrameData*) { gate.pass(); });
    model->recordingFrames = 1;
    CFrameData* frame = push();
    ASSERT_EQ(capture.displayNextFrame(), frame);
    now += 1000;  // shown and over, then late: it would go but for the recording
    capture.displayNextFrame();
    capture.displayNextFrame();
    EXPECT_TRUE(frame->hasFlags(FRAME_DONE));
    EXPECT_EQ(capture.queuedFrames(), 1);
    gate.open();
    ASSERT_TRUE(waitFor([&] { return frame->hasFlags(FRAME_RECORDED); }));
    capture.displayNextFrame();
    EXPECT_EQ(capture.queuedFrames(), 0);
}

// Done is set on the head of the queue only: a frame shown after a head that
// is still being recorded waits behind it, then goes as the head.
TEST_F(FrameQueue, OnlyTheHeadOfTheQueueIsMarkedDone) {
    Gate gate;
    capture.setFrameRecorder([&](CFrameData*) { gate.pass(); });
    model->recordingFrames = 1;
    CFrameData* head = push();
    ASSERT_EQ(capture.displayNextFrame(), head);
    now += 20;
    CFrameData* next = push();
    ASSERT_EQ(capture.displayNextFrame(), next);
    now += 20;  // both shown, both past their time
    EXPECT_EQ(capture.displayNextFrame(), nullptr);
    EXPECT_TRUE(head->hasFlags(FRAME_DONE));
    EXPECT_FALSE(next->hasFlags(FRAME_DONE));
    EXPECT_EQ(capture.queuedFrames(), 2);
    gate.open();
    ASSERT_TRUE(waitFor([&] { return head->hasFlags(FRAME_RECORDED); }));
    capture.displayNextFrame();  // the head goes; the next one is the head, and done
    EXPECT_EQ(capture.queuedFrames(), 1);
    EXPECT_TRUE(next->hasFlags(FRAME_DONE));
    capture.displayNextFrame();
    EXPECT_EQ(capture.queuedFrames(), 0);
}

TEST_F(FrameQueue, TheFinalDrainWaitsForRunningRecordings) {
    Gate gate;
    std::atomic<bool> recording{false};
    std::atomic<double> sum{0};
    capture.setFrameRecorder([&](CFrameData* frame) {
        recording = true;
        gate.pass();
        double s = 0;
        for (int32_t i = 0; i < frame->sampleCount; ++i) s += frame->depth[i] + frame->ambient[i];
        sum = s;
    });
    model->recordingFrames = 1;
    push(64);  // recorded
    push(64);  // not recorded: only the drain takes it out of the queue
    ASSERT_TRUE(waitFor([&] { return recording.load(); }));
    // Without captureStart the thread ends at once: straight to the drain.
    capture.start();
    // Its first pass freed the other frame; the one being recorded stays, and so does the thread.
    ASSERT_TRUE(waitFor([&] { return capture.queuedFrames() == 1; }));
    EXPECT_FALSE(capture.isFinished()) << "the drain must wait for the recording";
    gate.open();
    EXPECT_TRUE(capture.wait(OvidexTesting::kHangMs));
    EXPECT_EQ(sum.load(), 128.0);
    EXPECT_EQ(capture.queuedFrames(), 0);
}

// The display step runs in a thread of its own name, below the priority of
// the camera's threads and the processing (never above where it started).
TEST_F(FrameQueue, TheDisplayThreadIsNamedAndRanksBelowTheProcessing) {
    // Under a lock: the thread sanitizer does not see Qt's wait order them.
    std::mutex seen;
    std::string name;
    int nice = 0;
    QObject::connect(
        &capture, &CThreadCaptureMirova::InitSensorFinished, &capture,
        [&] {
            char text[16] = {};
            pthread_getname_np(pthread_self(), text, sizeof text);
            std::lock_guard<std::mutex> lock(seen);
            name = text;
            nice = threadlist::niceOf(gettid());
        },
        Qt::DirectConnection);
    // Without captureStart the thread ends after its first pass.
    capture.start();
    ASSERT_TRUE(capture.wait(OvidexTesting::kHangMs));
    std::lock_guard<std::mutex> lock(seen);
    EXPECT_EQ(name, "frame-display");
    EXPECT_EQ(nice, std::max(kDisplayNice, threadlist::niceOf(gettid())));
}

// Each frame keeps the size its producer gave it (its stream's), whatever
// the model's resolution, cut to the rows its samples hold.
TEST_F(FrameQueue, TheImageSizeNeverReachesPastTheSamples) {
    const struct {
        int32_t givenWidth, givenHeight;
        int32_t samples;
        int32_t width, height;
    } cases[] = {
        {4, 2, 8, 4, 2},   {4, 2, 6, 4, 1},   {4, 2, 3, 4, 0},         {2, 2, 8, 2, 2},
        {0, 0, 8, 0, 0},   {-3, 2, 8, 0, 2},  {600, 804, 8, 600, 0},  {INT32_MAX, 1, 8, INT32_MAX, 0},
    };
    model->resolution.store(QVector2D(8, 1));
    for (const auto& c : cases) {
        CFrameData* frame = push(c.samples, c.givenWidth, c.givenHeight);
        EXPECT_EQ(frame->imageWidth, c.width) << c.givenWidth << "x" << c.givenHeight;
        EXPECT_EQ(frame->imageHeight, c.height) << c.givenWidth << "x" << c.givenHeight;
    }

    // A lasting mismatch is logged once.
    LogCapture log;
    push(50, 10, 10);
    push(50, 10, 10);
    EXPECT_EQ(log.count(google::GLOG_ERROR,
                        "image size 10x10 exceeds its 50 samples: 5 rows are used"),
              1)
        << log.all();
}

TEST(CFrameData, IsPurgeableWhenShownOrSkippedAndNotBeingRecorded) {
    const struct {
        uint32_t flags;
        bool purgeable;
    } cases[] = {
        {FRAME_QUEUED, false},
        {FRAME_DISPLAY_STARTED | FRAME_SHOWN, false},
        {FRAME_SHOWN | FRAME_DONE, true},
        {FRAME_SKIPPED, true},
        {FRAME_DONE | FRAME_RECORD_REQUESTED, false},
        {FRAME_SKIPPED | FRAME_RECORD_REQUESTED, false},
        {FRAME_DONE | FRAME_RECORD_REQUESTED | FRAME_RECORDED, true},
        {FRAME_RECORD_REQUESTED | FRAME_RECORDED, false},
    };
    for (const auto& c : cases) {
        CFrameData frame;
        frame.clearFlags(FRAME_QUEUED);
        frame.setFlags(c.flags);
        EXPECT_EQ(frame.isPurgeable(), c.purgeable) << std::hex << c.flags;
    }
}

}  // namespace
