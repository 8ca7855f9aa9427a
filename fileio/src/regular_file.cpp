#include "regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>

namespace fileio {

namespace {

std::string ErrnoText(int error) { return std::generic_category().message(error); }

// What is open behind fd must be a regular file of at most maxBytes; the
// descriptor then goes back to blocking reads and writes.
bool CheckOpened(int fd, uint64_t maxBytes, uint64_t &size, std::string &failure) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    failure = ErrnoText(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    failure = "not a regular file";
    return false;
  }
  size = static_cast<uint64_t>(info.st_size);
  if (size > maxBytes) {
    failure = "file larger than " + std::to_string(maxBytes) + " bytes";
    return false;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    failure = ErrnoText(errno);
    return false;
  }
  return true;
}

FileRead ReadOpened(int fd, uint64_t size, std::vector<char> &bytes, std::string &failure) {
  try {
    bytes.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc &) {
    failure = "out of memory";
    return FileRead::kRefused;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      failure = got < 0 ? ErrnoText(errno) : "file shorter than its size";
      return FileRead::kRefused;
    }
    done += static_cast<size_t>(got);
  }
  return FileRead::kRead;
}

}  // namespace

namespace {

FileRead OpenChecked(const std::string &path, uint64_t maxBytes, int &fd, uint64_t &size,
                     std::string &failure) {
  fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    failure = ErrnoText(errno);
    return FileRead::kOpenFailed;
  }
  if (!CheckOpened(fd, maxBytes, size, failure)) {
    ::close(fd);
    fd = -1;
    return FileRead::kRefused;
  }
  return FileRead::kRead;
}

}  // namespace

FileRead OpenRegularFile(const std::string &path, uint64_t maxBytes, int &fd, std::string &failure) {
  uint64_t size = 0;
  return OpenChecked(path, maxBytes, fd, size, failure);
}

FileRead ReadRegularFile(const std::string &path, uint64_t maxBytes, std::vector<char> &bytes,
                         std::string &failure) {
  bytes.clear();
  int fd = -1;
  uint64_t size = 0;
  FileRead result = OpenChecked(path, maxBytes, fd, size, failure);
  if (result != FileRead::kRead) return result;
  result = ReadOpened(fd, size, bytes, failure);
  if (::close(fd) != 0 && result == FileRead::kRead) {
    failure = ErrnoText(errno);
    result = FileRead::kRefused;
  }
  if (result != FileRead::kRead) std::vector<char>().swap(bytes);
  return result;
}

FileWrite CreateNewFile(const std::string &path, int &fd, std::string &failure) {
  // O_EXCL with O_CREAT also refuses a link in the file's place, dangling or not.
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) return FileWrite::kOpened;
  const int error = errno;
  failure = ErrnoText(error);
  return error == EEXIST ? FileWrite::kExists : FileWrite::kFailed;
}

FileWrite RewriteRegularFile(const std::string &path, int &fd, std::string &failure) {
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    // ENXIO: a FIFO nobody reads, or a device without its driver.
    failure = errno == ENXIO ? "not a regular file" : ErrnoText(errno);
    return FileWrite::kFailed;
  }
  uint64_t size = 0;
  // Emptied only once it is known to be a regular file: a device named by the
  // path is never truncated or written.
  bool ok = CheckOpened(fd, UINT64_MAX, size, failure);
  if (ok && size != 0 && ::ftruncate(fd, 0) != 0) {
    failure = ErrnoText(errno);
    ok = false;
  }
  if (!ok) {
    ::close(fd);
    fd = -1;
    return FileWrite::kFailed;
  }
  return FileWrite::kOpened;
}

bool NameTaken(const std::string &path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

}  // namespace fileio
