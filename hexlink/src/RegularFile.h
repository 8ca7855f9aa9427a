// Whole-file reads of the paths that hosts, maps and scripts name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hexlink {

// Largest file that WriteBinary (the export and the script command) holds in memory.
inline constexpr uint64_t kMaxBinaryFileBytes = 16u << 20;

enum class FileRead {
  kRead,        // bytes hold the whole file
  kOpenFailed,  // the path could not be opened (failure says why)
  kRefused,     // opened, but not a regular file, too large or unreadable
};

// Reads a whole regular file of at most maxBytes into bytes. Opened without
// blocking and checked before anything is read, so a FIFO or device named
// by a path cannot hold the caller and a huge file is refused by its size;
// so is one whose contents cannot be allocated.
FileRead ReadRegularFile(const std::string &path, uint64_t maxBytes, std::vector<char> &bytes,
                         std::string &failure);

}  // namespace hexlink
