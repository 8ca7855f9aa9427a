// The figures every benchmark prints beside its rates. The machine is shared:
// wall-clock rates move with the load, CPU time stays put, and the load
// average says how busy the machine was.
#pragma once

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace benchcommon {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// User and system CPU time of this process, every thread included.
struct CpuTimes {
    double user = 0.0, system = 0.0;

    static CpuTimes now() {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return {double(u.ru_utime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec),
                double(u.ru_stime.tv_sec) + 1e-6 * double(u.ru_stime.tv_usec)};
    }
    double total() const { return user + system; }
    CpuTimes operator-(const CpuTimes& o) const { return {user - o.user, system - o.system}; }
};

inline double cpuSeconds() { return CpuTimes::now().total(); }

// CPU time of the calling thread alone.
inline double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// User and system CPU time in a /proc stat file; 0 when it is gone.
inline double cpuSecondsIn(const std::string& statPath) {
    std::ifstream in(statPath);
    std::string line;
    std::getline(in, line);
    // The command name in parentheses may hold spaces: count fields after it.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// User and system CPU time of another process (a server this one talks to);
// 0 when it is gone.
inline double cpuSecondsOf(int pid) { return cpuSecondsIn("/proc/" + std::to_string(pid) + "/stat"); }

// The same for another thread of this process, by its thread id.
inline double threadCpuSecondsOf(int tid) { return cpuSecondsIn("/proc/self/task/" + std::to_string(tid) + "/stat"); }

// /proc/loadavg as it stands: the three load averages, then the running and
// total tasks and the last process id.
inline std::string loadAverageLine() {
    std::string line;
    std::getline(std::ifstream("/proc/loadavg"), line);
    return line;
}

// The 1, 5 and 15 minute load averages, "0.52 0.58 0.59".
inline std::string loadAverage() {
    std::istringstream in(loadAverageLine());
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

inline double oneMinuteLoad() {
    std::istringstream in(loadAverageLine());
    double one = -1.0;
    in >> one;
    return one;
}

// The sample at rank p (0 to 1) of sorted samples, the nearest rank.
template <typename T>
const T& atRank(const std::vector<T>& sorted, double p) {
    return sorted[std::min(sorted.size() - 1, size_t(p * double(sorted.size() - 1) + 0.5))];
}

// The sample at rank p of the samples in any order; T() when there is none.
template <typename T, typename Less = std::less<T>>
T percentile(std::vector<T> v, double p, Less less = Less()) {
    if (v.empty()) return T();
    std::sort(v.begin(), v.end(), less);
    return atRank(v, p);
}

template <typename T, typename Less = std::less<T>>
T median(std::vector<T> v, Less less = Less()) {
    return percentile(std::move(v), 0.5, less);
}

struct Spread {
    double median = 0, p95 = 0, max = 0;
};

inline Spread spread(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {atRank(v, 0.5), atRank(v, 0.95), v.back()};
}

}  // namespace benchcommon
