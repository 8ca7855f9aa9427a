#include <cstdint>
#include <string>
#include <vector>
std::vector<std::string> g_pushed;
int64_t PushLastError(const char *text, int64_t, uint64_t) { g_pushed.push_back(text); return (int64_t)g_pushed.size(); }
