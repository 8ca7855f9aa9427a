// Feeds one input to the register-map loader and, separately, to the .ini reader.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "LastErrorStack.h"
#include "regmapxml.h"

using namespace hexlink;

// Runs the same bytes through the XML loader and the .ini reader, each on a fresh map, and ignores
// their status codes. It traps when a full name is shorter than its name, a counted parameter
// cannot be fetched, or the comms type exceeds its limit.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  {
    Regmapxml map;
    std::vector<char> buffer(text, text + size);
    map.LoadFromBuffer(buffer);
    for (const RegmapxmlItem *item : map.Items())
      if (item->fullName.size() < item->name.size()) __builtin_trap();
  }
  {
    Regmapxml map;
    std::istringstream in(std::string(text, size));
    map.LoadIniFromStream(in);
    uint32_t count = 0;
    map.GetCommsParamsCount("", count);
    for (uint32_t i = 0; i < count; ++i)
      if (!map.GetCommsParam("", i)) __builtin_trap();
    if (map.commsType.size() > Regmapxml::kMaxCommsTypeLength) __builtin_trap();
  }
  return 0;
}
