// Animation files come from disk: any bytes load without harm, every event is
// either well-formed or the default one, what cannot be played is said at
// most once, no more is read than a file may hold, and replay stays between the events' positions and never stalls on a
// delay.
#include <QBuffer>
#include <QByteArray>
#include <glog/logging.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "input_state.h"
#include "tick_count.h"
#include "view_animation.h"

namespace {
uint64_t nowMs = 0;
uint64_t fuzzClock() { return nowMs; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        FLAGS_minloglevel = google::GLOG_FATAL;  // every file without events or marker logs
        return true;
    }();
    (void)quiet;
    setTickSource(&fuzzClock);
    QBuffer file;
    file.setData(reinterpret_cast<const char*>(data), int(size));
    file.open(QIODevice::ReadOnly);
    ViewAnimation& anim = ViewAnimation::instance();
    anim.stopAnim();
    int said = 0;
    const QMetaObject::Connection telling =
        QObject::connect(&anim, &ViewAnimation::playbackMessage, [&said](const QString&) { ++said; });
    anim.loadAnimFile(file);
    QObject::disconnect(telling);
    // What cannot be played is said, once.
    if (said > 1) __builtin_trap();
    if (!anim.playing()) return 0;
    // A line takes at least its line end.
    if (anim.events().size() > size_t(ViewAnimation::kMaxFileBytes)) __builtin_trap();

    int minX = 0, maxX = 0, minY = 0, maxY = 0;
    for (const AnimEvent& e : anim.events()) {
        if (e.delay > ViewAnimation::kMaxDelayMs) __builtin_trap();
        if (e.button < 0 || e.button > 2) __builtin_trap();
        minX = std::min(minX, e.x), maxX = std::max(maxX, e.x);
        minY = std::min(minY, e.y), maxY = std::max(maxY, e.y);
    }
    InputState in;
    const uint64_t steps[] = {0, 1, 7, 8, 500, 3600000, 8};
    nowMs = 0;
    for (int round = 0; round < 64; ++round) {
        nowMs += steps[round % 7];
        const int64_t before = anim.currentIndex();
        anim.playAnimStep(in);
        const QPoint p = in.position();
        if (!anim.events().empty() && (p.x() < minX || p.x() > maxX || p.y() < minY || p.y() > maxY))
            __builtin_trap();
        // An hour's step always reaches the next event.
        if (steps[round % 7] == 3600000 && !anim.events().empty() && anim.currentIndex() == before &&
            anim.events().size() > 1)
            __builtin_trap();
    }
    anim.stopAnim();
    return 0;
}
