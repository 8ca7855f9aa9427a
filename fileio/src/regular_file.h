// Opening the files that users, hosts, maps and scripts name. A path can name
// a FIFO, a device, a folder or a link to any of them; none of these may hold
// the caller or feed it without end, so every open here is non-blocking and
// checks what it opened before anything is read or written.
#pragma once

#include <sys/types.h>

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
  kOpened,  // fd is open for writing; NewFile::Publish: the file has its name
  kExists,  // something is already there under that name (never replaced)
  kFailed,  // could not be opened (failure says why), or not a regular file
};

// Creates a file that did not exist, for writing: never replaces anything, and
// never follows a link put in its place.
FileWrite CreateNewFile(const std::string &path, int &fd, std::string &failure, mode_t mode = 0666);

// Opens a file of the caller's own for writing from its start (created when
// missing, emptied when a regular file). Refused: anything that is not a
// regular file, and a link in its place, symbolic or hard, whose target is
// someone else's file: never written through, never emptied. Held: the open
// file keeps a lock on the file for as long as any descriptor of it is open
// (duplicates and children's too), and a file that another open holds so,
// another running program's, is refused untouched.
FileWrite RewriteRegularFile(const std::string &path, int &fd, std::string &failure, bool hold = false);

// Whether the program may write its own file over what the path names now:
// nothing, or a regular file of that one name. Otherwise false, with the
// reason RewriteRegularFile gives. For writers that replace the file whole
// (a save file renamed over it) but would follow a link to do so.
bool MayRewrite(const std::string &path, std::string &failure);

// A new file written under a temporary name in the folder it goes to, and
// given its own name only once complete: nothing half-written ever has it,
// and what a failed write left goes with the object. The temporary name is
// hidden and ends otherwise than the name does (".<name>.part-<pid>-<n>"), so
// that no listing of such files takes it.
class NewFile {
 public:
  enum class Existing {
    kKept,      // a name in use is never taken (Create and Publish: kExists)
    kReplaced,  // the name goes to the new file; a link by that name is itself
                // replaced, what it points to never written
  };
  explicit NewFile(Existing existing = Existing::kKept) : existing_(existing) {}
  ~NewFile();  // removes the file when it was not published
  NewFile(NewFile &&other) noexcept;
  NewFile &operator=(NewFile &&other) noexcept;
  NewFile(const NewFile &) = delete;
  NewFile &operator=(const NewFile &) = delete;

  // Creates the file for path: fd is open for writing, the caller's to close
  // before publishing.
  FileWrite Create(const std::string &path, int &fd, std::string &failure, mode_t mode = 0666);
  // Gives the complete file its name (kOpened); otherwise it stays unpublished.
  FileWrite Publish(std::string &failure);
  // Removes the unpublished file.
  void Discard();

  const std::string &path() const { return path_; }

 private:
  friend size_t PublishAll(std::vector<NewFile> &files, FileWrite &result, std::string &failure);
  void Reset();

  Existing existing_;
  std::string path_, temporary_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// Publishes the files as one: all of them, or none (those already published
// lose their names again). Returns files.size() when all have their names;
// else the index of the one that could not take it, with result and failure.
size_t PublishAll(std::vector<NewFile> &files, FileWrite &result, std::string &failure);

// Removes from the folder the temporaries that NewFile left behind a process
// that no longer runs (killed while writing): regular files of this user named
// exactly ".<name>.part-<pid>-<n>". Nothing else goes: no other name, no link
// or folder of that name, nothing of a process that still runs (or may).
// Returns the names removed.
std::vector<std::string> RemoveStaleTemporaries(const std::string &folder);

// Whether anything at all goes by that name: a file, folder, FIFO, device or a
// link, dangling or not. A name that cannot be looked at counts as taken; one
// under a missing folder or under a file does not.
bool NameTaken(const std::string &path);

}  // namespace fileio
