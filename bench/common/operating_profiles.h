// The camera's six operating profiles on the streamed 600 x 804 window, and
// when their sub-frames arrive from the sensor.
#pragma once

#include <cstdint>
#include <vector>

namespace benchcommon {

struct Profile {
    const char* name;
    int frequencies;
    uint32_t hz[3];
    double fps;  // depth frames per second
};

// In the order the camera offers them.
inline const Profile kProfiles[] = {
    {"1F short range", 1, {200000000u, 0, 0}, 30.0},
    {"2F mid range", 2, {200000000u, 166666667u, 0}, 15.0},
    {"2F mid range high fps", 2, {200000000u, 166666667u, 0}, 30.0},
    {"3F mid range", 3, {200000000u, 177777778u, 133333333u}, 10.0},
    {"3F mid range high fps", 3, {200000000u, 177777778u, 133333333u}, 23.0},
    {"3F long range", 3, {200000000u, 185714286u, 157142857u}, 10.0},
};
inline constexpr int kWidth = 600, kHeight = 804;
inline constexpr double kBurstFps = 69.223;  // contexts 0 and 1 of a multi-frequency profile

// Arrival offsets (seconds from the depth frame's start) of its sub-frames at
// sensor timing: contexts 0 and 1 of a multi-frequency profile at the burst
// rate, the last context spread over what the frame period leaves.
inline std::vector<double> arrivals(const Profile& p) {
    std::vector<double> t;
    double at = 0.0;
    for (int f = 0; f < p.frequencies; ++f) {
        const bool burst = p.frequencies > 1 && f < 2;
        const double left = 1.0 / p.fps - at;
        const double contextFps = burst ? kBurstFps : left > 0 ? 1.0 / left : kBurstFps;
        for (int e = 0; e < 3; ++e) {
            t.push_back(at);
            at += 1.0 / (3.0 * contextFps);
        }
    }
    return t;
}

}  // namespace benchcommon
