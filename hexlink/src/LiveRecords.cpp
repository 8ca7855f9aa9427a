/*
 * Keeps a process-wide, mutex-guarded map from record address to type word; the platform code adds
 * a record when it opens and removes it before freeing it, and handle checks look it up by address
 * alone.
 */
#include "LiveRecords.h"

#include <mutex>
#include <unordered_map>

namespace hexlink {
namespace {

struct LiveRecords {
  std::mutex mutex;
  std::unordered_map<const void*, uint64_t> tags;
};
LiveRecords& Live() {
  static LiveRecords live;
  return live;
}
// Built while the library is loaded, so it outlives the platform objects.
[[maybe_unused]] const bool kLiveBuiltAtLoad = (Live(), true);

}  // namespace

void AddLiveRecord(const void* record, uint64_t tag) {
  std::lock_guard<std::mutex> lock(Live().mutex);
  // A reused address takes the new tag, replacing any entry it had.
  Live().tags[record] = tag;
}

void RemoveLiveRecord(const void* record) {
  std::lock_guard<std::mutex> lock(Live().mutex);
  Live().tags.erase(record);
}

bool IsLiveRecord(const void* record, uint64_t tag) {
  std::lock_guard<std::mutex> lock(Live().mutex);
  const auto it = Live().tags.find(record);
  return it != Live().tags.end() && it->second == tag;
}

}  // namespace hexlink
