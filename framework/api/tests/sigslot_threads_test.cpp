#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "sigslot.h"

namespace {

struct Receiver : sigslot::has_slots {};

}  // namespace

// Emissions from two threads are serialised while a third thread connects.
TEST(SigslotThreads, TwoEmittersAndAConnector) {
    sigslot::signal<int> s;
    std::vector<std::unique_ptr<Receiver>> receivers;
    for (int i = 0; i < 50; ++i) receivers.push_back(std::make_unique<Receiver>());
    std::atomic<int> inSlot{0}, overlap{0}, calls{0};
    auto slot = [&](int) {
        if (inSlot.fetch_add(1) != 0) ++overlap;
        ++calls;
        inSlot.fetch_sub(1);
    };
    s.connect(receivers[0].get(), slot);

    std::atomic<bool> go{false};
    auto emitter = [&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 2000; ++i) s.emit(i);
    };
    std::thread a(emitter), b(emitter);
    std::thread c([&] {
        while (!go) std::this_thread::yield();
        for (size_t i = 1; i < receivers.size(); ++i) s.connect(receivers[i].get(), slot, int(i % 2));
    });
    go = true;
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(overlap.load(), 0);
    EXPECT_GE(calls.load(), 4000);
}

// A receiver destroyed on one thread while another thread emits: the
// emission takes the signal's mutex and then receivers' (one-shot removals),
// the destruction must never hold its own mutex while it waits for the signal.
TEST(SigslotThreads, ReceiverDestroyedWhileAnotherThreadEmits) {
    sigslot::signal<int> s;
    Receiver keeper;
    std::atomic<int> emissions{0}, calls{0};
    std::atomic<bool> done{false};
    std::thread emitter([&] {
        while (!done) {
            s.connect(&keeper, [&](int) { ++calls; }, 1);
            s.emit(0);
            ++emissions;
        }
    });
    while (emissions == 0) std::this_thread::yield();
    for (int i = 0; i < 2000; ++i) {
        auto r = std::make_unique<Receiver>();
        s.connect(r.get(), [&](int) { ++calls; });
        s.connect(r.get(), [&](int) { ++calls; }, 1);
        r.reset();
    }
    done = true;
    emitter.join();
    // Only the keeper's connections were ever called after their receivers went.
    const int before = calls;
    s.emit(0);
    EXPECT_EQ(calls.load(), before);
    EXPECT_GE(calls.load(), emissions.load());
}
