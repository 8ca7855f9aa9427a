/*
 * Reads the time through a replaceable function pointer, held in an atomic so that one thread may
 * swap it while others read.
 */
#include "tick_count.h"

#include <atomic>
#include <chrono>

namespace {

uint64_t steadyMilliseconds() {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::atomic<TickSource> tickSource{&steadyMilliseconds};

}  // namespace

uint64_t tickCount64() { return tickSource.load(std::memory_order_relaxed)(); }

void setTickSource(TickSource source) { tickSource.store(source ? source : &steadyMilliseconds); }
