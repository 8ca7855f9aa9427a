/*
 * Collects pushed error texts in a shared vector of at most 100, formatted ones cut at 511
 * characters, and fails formatted pushes with -70019.
 */
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>
std::vector<std::string> g_pushed;
int64_t PushLastError(const char *text, int64_t, uint64_t) {
  if (g_pushed.size() < 100) g_pushed.push_back(text);
  return (int64_t)g_pushed.size();
}
int64_t PushLastErrorF(const char *format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  PushLastError(text, -70019, 0);
  return -70019;
}
