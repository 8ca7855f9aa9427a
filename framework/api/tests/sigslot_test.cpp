#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "buffer.h"
#include "sigslot.h"

namespace {

struct Receiver : sigslot::has_slots {};

}  // namespace

TEST(Sigslot, EmittingWithoutConnectionsReturns) {
    sigslot::signal<int> s;
    s.emit(1);
}

TEST(Sigslot, EachConnectionIsCalledOncePerEmissionInConnectionOrder) {
    sigslot::signal<int> s;
    Receiver r;
    std::vector<int> calls;
    s.connect(&r, [&](int v) { calls.push_back(v); });
    s.connect(&r, [&](int v) { calls.push_back(10 * v); });  // same receiver twice
    s.emit(2);
    EXPECT_EQ(calls, (std::vector<int>{2, 20}));
}

TEST(Sigslot, OneShotConnectionIsCalledExactlyOnce) {
    sigslot::signal<int> s;
    Receiver r;
    int once = 0, always = 0;
    s.connect(&r, [&](int) { ++once; }, 1);
    s.connect(&r, [&](int) { ++always; });
    s.emit(0);
    s.emit(0);
    s.emit(0);
    EXPECT_EQ(once, 1);
    EXPECT_EQ(always, 3);
}

TEST(Sigslot, WhicheverEndGoesFirstCutsTheConnections) {
    int calls = 0;
    {
        sigslot::signal<int> s;
        auto gone = std::make_unique<Receiver>();
        Receiver stays;
        s.connect(gone.get(), [&](int) { ++calls; });
        s.connect(&stays, [&](int) { calls += 100; });
        gone.reset();
        s.emit(0);
        EXPECT_EQ(calls, 100);
    }
    // The signal goes first: the receiver's later destruction must not reach it.
    auto r = std::make_unique<Receiver>();
    {
        sigslot::signal<int> s;
        s.connect(r.get(), [&](int) { ++calls; });
        s.connect(r.get(), [&](int) { ++calls; }, 1);
        s.emit(0);
    }
    r.reset();
    EXPECT_EQ(calls, 102);
}

TEST(Sigslot, ListSlotsGetTheSamePointersInTheirOwnVector) {
    sigslot::signal<std::vector<Buffer*>> s;
    Receiver r;
    Buffer a(nullptr, 0, 0, 0, "a"), b(nullptr, 0, 0, 0, "b");
    std::vector<std::vector<Buffer*>> seen;
    s.connect(&r, [&](std::vector<Buffer*> list) {
        seen.push_back(list);
        list.clear();  // its own copy: the next slot still sees both
    });
    s.connect(&r, [&](std::vector<Buffer*> list) { seen.push_back(list); });
    s.emit({&a, &b});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (std::vector<Buffer*>{&a, &b}));
    EXPECT_EQ(seen[1], seen[0]);
}

TEST(Sigslot, SlotMayEmitConnectAndDisconnectOnItsThread) {
    sigslot::signal<int> s;
    Receiver r;
    auto dying = std::make_unique<Receiver>();
    std::vector<int> calls;
    int late = 0;
    s.connect(&r, [&](int depth) {
        calls.push_back(depth);
        if (depth == 0) {
            s.emit(1);  // again, on the emitting thread
            s.connect(&r, [&](int) { ++late; });  // waits for the next emission
            dying.reset();  // a receiver further down the list goes mid-walk
        }
    });
    s.connect(dying.get(), [&](int depth) { calls.push_back(100 + depth); });
    s.connect(&r, [&](int depth) { calls.push_back(200 + depth); }, 1);
    s.emit(0);
    // Outer walk: slot 0 runs the nested emission (0, receiver, one-shot),
    // then the receiver is gone and the one-shot has fired.
    EXPECT_EQ(calls, (std::vector<int>{0, 1, 101, 201}));
    EXPECT_EQ(late, 0);
    calls.clear();
    s.emit(5);
    EXPECT_EQ(calls, (std::vector<int>{5}));
    EXPECT_EQ(late, 1);
}

TEST(Sigslot, EmptyCallableThrowsAndLeavesTheSignalUsable) {
    sigslot::signal<int> s;
    Receiver r;
    int calls = 0;
    s.connect(&r, [&](int) { ++calls; }, 1);
    s.connect(&r, std::function<void(int)>());
    EXPECT_THROW(s.emit(0), std::bad_function_call);
    EXPECT_EQ(calls, 1);
    EXPECT_THROW(s.emit(0), std::bad_function_call);
    EXPECT_EQ(calls, 1);  // the one-shot connection was removed all the same
}
