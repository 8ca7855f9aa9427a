// Trace facility: every source file owns one level (kTraceLevel below, 1024 in
// the shipped library, so nothing prints). A trace point prints only below 5;
// at 0 it is prefixed with "file(line) : ".
#pragma once

#include <cstdio>
#include <sstream>
#include <string>

namespace hexlink {

inline std::string FormatTrace(int level, int line, const char* file, const std::ostringstream& parts) {
  std::string out;
  if (level == 0) {
    out += file;
    out += "(" + std::to_string(line) + ") : ";
  }
  out += parts.str();
  return out;
}

template <typename... Parts>
void TraceLog(int level, int line, const char* file, const Parts&... parts) {
  if (level >= 5) return;
  std::ostringstream os;
  (os << ... << parts);
  const std::string text = FormatTrace(level, line, file, os);
  // One write, so lines from several threads do not interleave inside a line.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace hexlink

// Each source file defines `static const int kTraceLevel = 1024;` before using this.
#define HEXLINK_TRACE(...) ::hexlink::TraceLog(kTraceLevel, __LINE__, __FILE__, __VA_ARGS__)
