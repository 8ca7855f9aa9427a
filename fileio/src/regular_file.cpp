#include "regular_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <new>
#include <system_error>
#include <utility>

namespace fileio {

namespace {

std::string ErrnoText(int error) { return std::generic_category().message(error); }

const char kNotRegular[] = "not a regular file";
const char kLink[] = "a link: the file it points to is left alone";
const char kHardLink[] = "a file with other names (hard links): it is left alone";
const char kHeld[] = "held by another running program: it is left alone";

// Why the program may not write its own file over what info describes (from
// lstat or fstat); empty when it may.
std::string NotOwnFile(const struct stat &info) {
  if (S_ISLNK(info.st_mode)) return kLink;
  if (!S_ISREG(info.st_mode)) return kNotRegular;
  if (info.st_nlink > 1) return kHardLink;
  return {};
}

// What is open behind fd must be a regular file of at most maxBytes; the
// descriptor then goes back to blocking reads and writes.
bool CheckOpened(int fd, uint64_t maxBytes, struct stat &info, std::string &failure) {
  if (::fstat(fd, &info) != 0) {
    failure = ErrnoText(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    failure = kNotRegular;
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(info.st_size);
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
  struct stat info {};
  if (!CheckOpened(fd, maxBytes, info, failure)) {
    ::close(fd);
    fd = -1;
    return FileRead::kRefused;
  }
  size = static_cast<uint64_t>(info.st_size);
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

FileWrite CreateNewFile(const std::string &path, int &fd, std::string &failure, mode_t mode) {
  // O_EXCL with O_CREAT also refuses a link in the file's place, dangling or not.
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd >= 0) return FileWrite::kOpened;
  const int error = errno;
  failure = ErrnoText(error);
  return error == EEXIST ? FileWrite::kExists : FileWrite::kFailed;
}

FileWrite RewriteRegularFile(const std::string &path, int &fd, std::string &failure, bool hold) {
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int error = errno;
    struct stat info {};
    // ENXIO: a FIFO nobody reads, or a device without its driver. ELOOP: a
    // symbolic link in the file's place (or a loop of them on the way).
    if (error == ELOOP && ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
      failure = kLink;
    else
      failure = error == ENXIO ? kNotRegular : ErrnoText(error);
    return FileWrite::kFailed;
  }
  // Emptied only once it is known to be the program's own regular file: a
  // device, or a file that also has another name, is never truncated or written.
  struct stat info {};
  bool ok = CheckOpened(fd, UINT64_MAX, info, failure);
  if (ok && info.st_nlink > 1) {
    failure = kHardLink;
    ok = false;
  }
  if (ok && hold) {
    // As the board libraries' lock files: the lock is the open file's, not the process's.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &whole) != 0) {
      failure = errno == EAGAIN || errno == EACCES ? kHeld : ErrnoText(errno);
      ok = false;
    }
  }
  if (ok && info.st_size != 0 && ::ftruncate(fd, 0) != 0) {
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

bool MayRewrite(const std::string &path, std::string &failure) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return true;
    failure = ErrnoText(errno);
    return false;
  }
  failure = NotOwnFile(info);
  return failure.empty();
}

bool NameTaken(const std::string &path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

namespace {

// Room left in a name of NAME_MAX (255) bytes for the temporary name's dot
// and suffix.
constexpr size_t kMaxNamePart = 200;
constexpr int kMaxTemporaryTries = 100;
// A temporary's name: "." + name + kPart + pid + "-" + serial.
const char kPart[] = ".part-";

bool ParseDigits(const char *begin, const char *end, uint64_t &value) {
  // Decimal as the program writes it: no sign, blank or leading zero.
  if (begin >= end || *begin < '0' || *begin > '9' || (*begin == '0' && end - begin > 1)) return false;
  const std::from_chars_result r = std::from_chars(begin, end, value);
  return r.ec == std::errc() && r.ptr == end;
}

// The process id in a temporary's name; 0 when the name is not one.
pid_t TemporaryOwner(const std::string &name) {
  const size_t dash = name.rfind('-');
  const size_t part = dash == std::string::npos ? std::string::npos : name.rfind(kPart, dash);
  uint64_t serial = 0, pid = 0;
  if (part == std::string::npos || part < 2 || part + sizeof kPart - 1 > dash || name[0] != '.') return 0;
  const char *text = name.data();
  if (!ParseDigits(text + dash + 1, text + name.size(), serial) ||
      !ParseDigits(text + part + sizeof kPart - 1, text + dash, pid) || pid == 0 || pid > INT_MAX)
    return 0;
  return static_cast<pid_t>(pid);
}

// Only a process that is known to be gone: one of another user is still there.
bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

NewFile::~NewFile() { Discard(); }

NewFile::NewFile(NewFile &&other) noexcept : existing_(other.existing_) { *this = std::move(other); }

NewFile &NewFile::operator=(NewFile &&other) noexcept {
  if (this != &other) {
    Discard();
    existing_ = other.existing_;
    path_ = std::move(other.path_);
    temporary_ = std::move(other.temporary_);
    device_ = other.device_;
    inode_ = other.inode_;
    other.Reset();
  }
  return *this;
}

void NewFile::Reset() {
  path_.clear();
  temporary_.clear();
  device_ = 0;
  inode_ = 0;
}

FileWrite NewFile::Create(const std::string &path, int &fd, std::string &failure, mode_t mode) {
  Discard();
  fd = -1;
  if (existing_ == Existing::kKept && NameTaken(path)) {
    failure = ErrnoText(EEXIST);
    return FileWrite::kExists;
  }
  static std::atomic<uint64_t> serial{0};
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = path.substr(folder.size(), kMaxNamePart);
  const std::string stem = folder + "." + name + kPart + std::to_string(::getpid()) + "-";
  for (int tries = 0; tries < kMaxTemporaryTries; ++tries) {
    const std::string temporary = stem + std::to_string(serial++);
    // Taken: left by an earlier process of the same id.
    const FileWrite created = CreateNewFile(temporary, fd, failure, mode);
    if (created == FileWrite::kExists) continue;
    if (created == FileWrite::kFailed) return created;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      failure = ErrnoText(errno);
      ::close(fd);
      fd = -1;
      ::unlink(temporary.c_str());
      return FileWrite::kFailed;
    }
    path_ = path;
    temporary_ = temporary;
    device_ = info.st_dev;
    inode_ = info.st_ino;
    return FileWrite::kOpened;
  }
  failure = "no free temporary name beside it";
  return FileWrite::kFailed;
}

FileWrite NewFile::Publish(std::string &failure) {
  if (temporary_.empty()) {
    failure = "nothing written to publish";
    return FileWrite::kFailed;
  }
  int error = 0;
  if (existing_ == Existing::kReplaced) {
    error = ::rename(temporary_.c_str(), path_.c_str()) == 0 ? 0 : errno;
  } else if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) != 0) {
    // One step that never replaces: a rename that refuses a name in use, or,
    // where the file system has no such rename, a second name for the file.
    error = errno;
    if (error == EINVAL || error == ENOSYS) {
      error = ::link(temporary_.c_str(), path_.c_str()) == 0 ? 0 : errno;
      if (error == 0) ::unlink(temporary_.c_str());
    }
  }
  if (error != 0) {
    failure = ErrnoText(error);
    return error == EEXIST ? FileWrite::kExists : FileWrite::kFailed;
  }
  temporary_.clear();
  return FileWrite::kOpened;
}

void NewFile::Discard() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  Reset();
}

size_t PublishAll(std::vector<NewFile> &files, FileWrite &result, std::string &failure) {
  for (size_t i = 0; i < files.size(); ++i) {
    result = files[i].Publish(failure);
    if (result == FileWrite::kOpened) continue;
    // Those published lose their names again, while the names still are theirs.
    for (size_t k = 0; k < i; ++k) {
      struct stat info {};
      const NewFile &done = files[k];
      if (::lstat(done.path_.c_str(), &info) == 0 && info.st_dev == done.device_ && info.st_ino == done.inode_)
        ::unlink(done.path_.c_str());
    }
    return i;
  }
  result = FileWrite::kOpened;
  return files.size();
}

std::vector<std::string> RemoveStaleTemporaries(const std::string &folder) {
  std::vector<std::string> removed;
  DIR *dir = ::opendir(folder.c_str());
  if (!dir) return removed;
  const int fd = ::dirfd(dir);
  while (const dirent *entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    const pid_t owner = TemporaryOwner(name);
    struct stat info {};
    // Looked at by its own name, never followed: a link of that name stays.
    if (owner == 0 || ::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != ::geteuid() || !ProcessGone(owner))
      continue;
    if (::unlinkat(fd, name.c_str(), 0) == 0) removed.push_back(name);
  }
  ::closedir(dir);
  return removed;
}

}  // namespace fileio
