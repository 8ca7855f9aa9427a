// What every benchmark prints beside its rates on a shared machine: the load
// average and CPU times read from /proc.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

// The three load averages of /proc/loadavg.
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// CPU seconds (user + system) of the process or thread whose stat file this is
// (/proc/<pid>/stat, /proc/self/task/<tid>/stat); 0 when it cannot be read.
inline double StatCpuSeconds(const std::string& statPath) {
  std::string line;
  std::getline(std::ifstream(statPath), line);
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

// CPU seconds of another process.
inline double CpuSeconds(int pid) { return StatCpuSeconds("/proc/" + std::to_string(pid) + "/stat"); }

// CPU seconds of this process (RUSAGE_SELF) or of the calling thread (RUSAGE_THREAD).
inline double OwnCpuSeconds(int who = RUSAGE_SELF) {
  rusage u;
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// The number after " <key> " in a line of the simulated board's control
// socket (e.g. "sent" in the sensor's STATE answer); 0 when it is not there.
inline uint64_t StateField(const std::string& state, const char* key) {
  const size_t at = state.find(std::string(" ") + key + " ");
  return at == std::string::npos ? 0 : std::stoull(state.substr(at + std::strlen(key) + 2));
}
