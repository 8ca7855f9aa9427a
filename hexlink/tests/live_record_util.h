// A record built by a test, registered as an open handle of its kind for as
// long as this object lives (handles are checked in the registry, not read).
#pragma once

#include <cstdint>

#include "LiveRecords.h"

namespace hexlink_test {

class LiveRecord {
 public:
  LiveRecord(const void* record, uint64_t tag) : record_(record) { hexlink::AddLiveRecord(record, tag); }
  ~LiveRecord() { hexlink::RemoveLiveRecord(record_); }
  LiveRecord(const LiveRecord&) = delete;
  LiveRecord& operator=(const LiveRecord&) = delete;

 private:
  const void* record_;
};

}  // namespace hexlink_test
