/*
 * Checks the bookkeeping of a Request and of the handler's request queue without streaming a
 * frame. The Request tests cover one buffer list per stream, copying lists between requests, and
 * the conditions for being complete. The queue tests call the base handler's helpers through a
 * probe class and look up, remove and pop requests by position and status. Requests and queue hold
 * plain pointers to objects local to each test, so the order of declaration and the emptying of
 * the queue matter.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "log_capture.h"
#include "request.h"
#include "test_pipeline_handler.h"

using namespace TofFramework;
using namespace TofFramework::Stream;

namespace {

// Requests refer to a stream by its address, so the result has to be kept in a variable that lives
// as long as they are used. The tests vary only the name and is_active.
Stream::Stream makeStream(const char* name, bool active) {
    Stream::Stream s(1, streamProfiles[0], name, {PX_FMT_DEPTH16}, {{PX_FMT_DEPTH16, {W600xH804}}},
                     false);
    s.is_active = active;
    return s;
}

// The buffer has no memory behind it, so nothing needs freeing; only the flags matter here.
Buffer makeBuffer(int32_t flags) { return Buffer(nullptr, 0, 0, flags, "b"); }

}  // namespace

TEST(Request, BuffersPerStreamOnceAndNeverForANullStream) {
    LogCapture log;
    Stream::Stream depth = makeStream("Depth", true);
    Buffer a = makeBuffer(1), b = makeBuffer(1);
    Request r(nullptr);
    EXPECT_EQ(r.getStatus(), Request::STATUS_NEW);
    EXPECT_EQ(r.addBuffers(&depth, {&a}), 0);
    // Adding and inserting both refuse a second list with -17 and leave the first one in place, as
    // getBuffers shows afterwards.
    EXPECT_EQ(r.addBuffers(&depth, {&b}), -17);
    EXPECT_EQ(r.insertBuffers(&depth, {&b}), -17);
    EXPECT_EQ(log.count(google::GLOG_ERROR, "Buffer already set for stream"), 2);
    EXPECT_EQ(r.getBuffers(&depth), (std::vector<Buffer*>{&a}));

    EXPECT_EQ(r.addBuffers(nullptr, {&b}), -22);
    EXPECT_EQ(r.insertBuffers(nullptr, {&b}), -22);
    EXPECT_EQ(log.count(google::GLOG_ERROR, "Invalid stream"), 2);
    // Reading with a null stream gives an empty list, while the two writing calls above return
    // -22.
    EXPECT_TRUE(r.getBuffers(nullptr).empty());
}

TEST(Request, CopyBuffersToAFreshRequest) {
    Stream::Stream depth = makeStream("Depth", true), sensor = makeStream("Sensor", false);
    Buffer a = makeBuffer(1), b = makeBuffer(1), c = makeBuffer(1);
    Request source(nullptr), target(nullptr), partial(nullptr);
    source.addBuffers(&depth, {&a});
    source.addBuffers(&sensor, {&b, &c});
    source.copyBuffersTo(&target);
    // Equal maps mean the same stream and buffer pointers: the lists are copied, the buffers are
    // shared.
    EXPECT_EQ(target.getBufferMap(), source.getBufferMap());
    // A stream the target already has keeps its own list; the rest is copied.
    partial.addBuffers(&depth, {&c});
    source.copyBuffersTo(&partial);
    EXPECT_EQ(partial.getBuffers(&depth), (std::vector<Buffer*>{&c}));
    EXPECT_EQ(partial.getBuffers(&sensor), (std::vector<Buffer*>{&b, &c}));
}

// Each row sets a status and the flags of two streams. Only status 3 can be complete, and there
// each active buffer needs bit 4: flags 4 and 6 (4 + 2) pass, 2 does not.
TEST(Request, IsCompleteOnlyInProcessingWithEveryActiveBufferFilled) {
    struct Case {
        const char* what;
        int32_t status;
        std::vector<int32_t> activeFlags;  // buffers of the active stream
        std::vector<int32_t> inactiveFlags;
        bool complete;
    };
    const std::vector<Case> cases = {
        {"queued", 1, {4, 4}, {}, false},
        {"with the device", 2, {4}, {}, false},
        {"completed", 4, {4}, {}, false},
        {"filled 4 and 6", 3, {4, 6}, {}, true},
        {"one still lent", 3, {4, 2}, {}, false},
        {"active stream without buffers", 3, {}, {}, true},
        {"inactive stream not looked at", 3, {4}, {2, 1}, true},
    };
    for (const Case& c : cases) {
        Stream::Stream active = makeStream("Depth", true), inactive = makeStream("Sensor", false);
        std::vector<Buffer> activeBuffers, inactiveBuffers;
        for (int32_t f : c.activeFlags) activeBuffers.push_back(makeBuffer(f));
        for (int32_t f : c.inactiveFlags) inactiveBuffers.push_back(makeBuffer(f));
        // Pointers are taken only after both vectors are filled, since a push_back that
        // reallocates would leave earlier ones dangling.
        std::vector<Buffer*> activeList, inactiveList;
        for (auto& b : activeBuffers) activeList.push_back(&b);
        for (auto& b : inactiveBuffers) inactiveList.push_back(&b);
        Request r(nullptr);
        // Added even when the list is empty: a stream with no buffers has none left to wait for,
        // so that row expects true.
        r.addBuffers(&active, activeList);
        if (!inactiveList.empty()) r.addBuffers(&inactive, inactiveList);
        r.setStatus(c.status);
        EXPECT_EQ(r.isComplete(), c.complete) << c.what;
    }
}

namespace {

// The base's queue helpers, reached through a handler over the fakes.
struct QueueProbe : TofTesting::TestPipelineHandler {
    QueueProbe() : TestPipelineHandler(nullptr) {}
    using AbstractPipelineHandler::appendRequest;
    using AbstractPipelineHandler::firstRequestWithStatus;
    using AbstractPipelineHandler::frontRequest;
    using AbstractPipelineHandler::indexOfFirstRequestWithStatus;
    using AbstractPipelineHandler::isFrontRequest;
    using AbstractPipelineHandler::popFrontRequest;
    using AbstractPipelineHandler::removeRequest;
    using AbstractPipelineHandler::setRequestStatus;
};

}  // namespace

TEST(PipelineQueue, HelpersOnAnEmptyQueue) {
    QueueProbe q;
    Request r(nullptr);
    EXPECT_EQ(q.popFrontRequest(), nullptr);
    EXPECT_EQ(q.frontRequest(), nullptr);
    EXPECT_FALSE(q.isFrontRequest(&r));
    EXPECT_EQ(q.firstRequestWithStatus(1), nullptr);
    EXPECT_EQ(q.indexOfFirstRequestWithStatus(1), -1);
    EXPECT_FALSE(q.removeRequest(&r));
    q.appendRequest(&r);  // nothing changed by the calls above
    // The pop is needed as well as checked: a request still queued when the handler goes is
    // deleted with it, and r is a local object.
    EXPECT_EQ(q.popFrontRequest(), &r);
}

TEST(PipelineQueue, HelpersFindRequestsByStatus) {
    QueueProbe q;
    std::vector<std::unique_ptr<Request>> requests;
    for (int32_t status : {3, 3, 2, 1}) {
        requests.push_back(std::make_unique<Request>(nullptr));
        q.appendRequest(requests.back().get());
        EXPECT_EQ(requests.back()->getStatus(), Request::STATUS_QUEUED);
        // Set after appending, because appendRequest puts the status to queued.
        q.setRequestStatus(requests.back().get(), status);
    }
    struct Case {
        int32_t status;
        int index;
    };
    // The queue holds statuses 3, 3, 2, 1. Status 3 finds index 0, the first of two; 2 finds index
    // 2; 1 finds index 3; 4 and 0 are absent and give -1 and a null request.
    for (const Case& c : {Case{3, 0}, Case{2, 2}, Case{1, 3}, Case{4, -1}, Case{0, -1}}) {
        EXPECT_EQ(q.indexOfFirstRequestWithStatus(c.status), c.index) << c.status;
        EXPECT_EQ(q.firstRequestWithStatus(c.status),
                  c.index < 0 ? nullptr : requests[size_t(c.index)].get())
            << c.status;
    }
    EXPECT_TRUE(q.isFrontRequest(requests[0].get()));
    EXPECT_FALSE(q.isFrontRequest(requests[1].get()));
    // Removal from the middle keeps the order of the rest, so the pops below give requests 0, 1
    // and 3. They also empty the queue, which must not delete requests that the unique_ptrs own.
    EXPECT_TRUE(q.removeRequest(requests[2].get()));
    EXPECT_EQ(q.indexOfFirstRequestWithStatus(2), -1);
    EXPECT_EQ(q.popFrontRequest(), requests[0].get());
    EXPECT_EQ(q.frontRequest(), requests[1].get());
    EXPECT_EQ(q.popFrontRequest(), requests[1].get());
    EXPECT_EQ(q.popFrontRequest(), requests[3].get());
    EXPECT_EQ(q.popFrontRequest(), nullptr);
}
