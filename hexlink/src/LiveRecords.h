// The handle records open on any platform, by address, with their type word.
// Handles are checked here before they are read, so a handle kept after its
// release (or after HEXLINKV2_Unload) is refused instead of reaching freed
// memory. Grabs check from the host's capture thread while records open and
// close elsewhere, hence the lock.
#pragma once

#include <cstdint>

namespace hexlink {

void AddLiveRecord(const void* record, uint64_t tag);
void RemoveLiveRecord(const void* record);
// True while record is open with the type word tag. Never reads record.
bool IsLiveRecord(const void* record, uint64_t tag);

}  // namespace hexlink
