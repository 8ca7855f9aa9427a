/*
 * Opens a path, checks the opened descriptor and reads the file in one pass, reporting trouble as
 * a result code plus a failure text. The checks use the descriptor rather than the path, so they
 * describe the very file being read.
 */
#include "RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>

namespace hexlink {

namespace {

std::string ErrnoText(int error) { return std::generic_category().message(error); }

FileRead ReadOpened(int fd, uint64_t maxBytes, std::vector<char> &bytes, std::string &failure) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    failure = ErrnoText(errno);
    return FileRead::kRefused;
  }
  if (!S_ISREG(info.st_mode)) {
    failure = "not a regular file";
    return FileRead::kRefused;
  }
  // A file of exactly maxBytes still passes.
  if (static_cast<uint64_t>(info.st_size) > maxBytes) {
    failure = "file larger than " + std::to_string(maxBytes) + " bytes";
    return FileRead::kRefused;
  }
  try {
    bytes.resize(static_cast<size_t>(info.st_size));
  } catch (const std::bad_alloc &) {
    failure = "out of memory";
    return FileRead::kRefused;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
    // A signal can interrupt a read before it delivers data; that is retried, not reported.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // Zero bytes here means the file shrank after fstat gave its size.
      failure = got < 0 ? ErrnoText(errno) : "file shorter than its size";
      return FileRead::kRefused;
    }
    done += static_cast<size_t>(got);
  }
  return FileRead::kRead;
}

}  // namespace

FileRead ReadRegularFile(const std::string &path, uint64_t maxBytes, std::vector<char> &bytes,
                         std::string &failure) {
  bytes.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    failure = ErrnoText(errno);
    return FileRead::kOpenFailed;
  }
  FileRead result = ReadOpened(fd, maxBytes, bytes, failure);
  if (::close(fd) != 0 && result == FileRead::kRead) {
    failure = ErrnoText(errno);
    result = FileRead::kRefused;
  }
  // Swapping with an empty vector also gives back the capacity, which clear() would keep.
  if (result != FileRead::kRead) std::vector<char>().swap(bytes);
  return result;
}

}  // namespace hexlink
