// Opening the files that users, hosts, maps and scripts name. A path can name
// a FIFO, a device, a folder or a link to any of them; none of these may hold
// the caller or feed it without end, so every open here is non-blocking and
// checks what it opened before anything is read or written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fileio {

enum class FileRead {
  kRead,        // done: bytes hold the whole file (or the descriptor is open)
  kOpenFailed,  // the path could not be opened: missing, no permission (failure says why)
  kRefused,     // opened, but not a regular file, too large or unreadable
};

// Reads a whole regular file of at most maxBytes into bytes; a huge file is
// refused by its size, and so is one whose contents cannot be allocated.
FileRead ReadRegularFile(const std::string &path, uint64_t maxBytes, std::vector<char> &bytes,
                         std::string &failure);

// Opens a regular file of at most maxBytes for reading. On kRead, fd is an
// open blocking descriptor that the caller closes; otherwise fd is -1. The file
// can still grow after the check: readers bound what they read themselves.
FileRead OpenRegularFile(const std::string &path, uint64_t maxBytes, int &fd, std::string &failure);

enum class FileWrite {
  kOpened,  // fd is open for writing
  kExists,  // CreateNewFile only: something is already there under that name
  kFailed,  // could not be opened (failure says why), or not a regular file
};

// Creates a file that did not exist, for writing: never replaces anything, and
// never follows a link put in its place.
FileWrite CreateNewFile(const std::string &path, int &fd, std::string &failure);

// Opens a file of the caller's own for writing from its start (created when
// missing, emptied when a regular file), refusing anything that is not a
// regular file.
FileWrite RewriteRegularFile(const std::string &path, int &fd, std::string &failure);

// Whether anything at all goes by that name: a file, folder, FIFO, device or a
// link, dangling or not. A name that cannot be looked at counts as taken; one
// under a missing folder or under a file does not.
bool NameTaken(const std::string &path);

}  // namespace fileio
