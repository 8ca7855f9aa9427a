// Register access through a comms record: the one path to the comms
// library's read and write functions, and the register bus built on it.
#pragma once

#include <cstdint>

#include "cmanagexmlmap.h"

namespace hexlink {

struct CommsInterface;

// The address as the comms library gets it: on the Grindle platform with the
// prefix of the record's address selector in the top byte (2 for selector 2,
// else 6); unchanged elsewhere.
uint64_t PlatformAddress(const CommsInterface& comms, uint64_t address);

// One value of 1, 2, 4 or 8 bytes, byte-swapped by the record's flag (a byte
// never is). Handle checks first; a comms error goes through PushCommsError.
// The value is written only on success.
int64_t ReadValue(CommsInterface* comms, uint32_t bytes, uint64_t address, uint64_t& value);
int64_t WriteValue(CommsInterface* comms, uint32_t bytes, uint64_t address, uint64_t value);

// The register bus of the comms interfaces: what the register maps, the
// scripts and the polling waits use unless a test installs another
// (SetMapRegisterBus). Tests that only need a clock derive from it and
// replace TickMs and SleepMs.
class CommsRegisterBus : public RegisterBus {
 public:
  static CommsRegisterBus& Instance();
  int64_t Read(uint64_t comms, uint32_t bytes, uint64_t address, uint64_t& value) override;
  int64_t Write(uint64_t comms, uint32_t bytes, uint64_t address, uint64_t value) override;
  int64_t WriteBurst(uint64_t comms, uint64_t address, const uint8_t* data, int64_t size,
                     uint32_t burst) override;
};

}  // namespace hexlink
