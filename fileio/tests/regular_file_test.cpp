#include "regular_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using namespace fileio;

namespace {

class RegularFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/fileio_test_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    Write("small", "abc");
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", Path("zero").c_str()), 0);
    ASSERT_EQ(::symlink(Path("gone").c_str(), Path("dangling").c_str()), 0);
    ASSERT_EQ(::mkdir(Path("folder").c_str(), 0700), 0);
  }
  void TearDown() override {
    const std::string command = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  std::string Path(const std::string &name) const { return dir + "/" + name; }
  void Write(const std::string &name, const std::string &text) const {
    std::ofstream(Path(name), std::ios::binary) << text;
  }
  std::string Contents(const std::string &name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Everything in the folder, hidden names too, sorted.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    if (DIR *d = ::opendir(dir.c_str())) {
      while (const dirent *e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // A file of the user's, and links to it by names the program writes.
  void PutLinksToTheirs() {
    Write("theirs", "the user's");
    ASSERT_EQ(::symlink(Path("theirs").c_str(), Path("link").c_str()), 0);
    ASSERT_EQ(::link(Path("theirs").c_str(), Path("hard").c_str()), 0);
  }
  std::string dir;
};

const char kLink[] = "a link: the file it points to is left alone";
const char kHardLink[] = "a file with other names (hard links): it is left alone";

// Every kind of path that is not a bounded regular file comes back at once
// with its reason; none of them blocks (a FIFO without a writer would).
TEST_F(RegularFileTest, ReadsOnlyBoundedRegularFiles) {
  const struct {
    std::string name;
    uint64_t max;
    FileRead result;
    std::string failure;
  } cases[] = {
      {"small", 3, FileRead::kRead, ""},
      {"small", 2, FileRead::kRefused, "file larger than 2 bytes"},
      {"fifo", 100, FileRead::kRefused, "not a regular file"},
      {"zero", 100, FileRead::kRefused, "not a regular file"},
      {"folder", 100, FileRead::kRefused, "not a regular file"},
      {"missing", 100, FileRead::kOpenFailed, "No such file or directory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> bytes{'x'};
    std::string failure;
    EXPECT_EQ(ReadRegularFile(Path(c.name), c.max, bytes, failure), c.result);
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.result == FileRead::kRead ? "abc" : "");

    int fd = 42;
    failure.clear();
    EXPECT_EQ(OpenRegularFile(Path(c.name), c.max, fd, failure), c.result);
    EXPECT_EQ(failure, c.failure);
    if (c.result == FileRead::kRead) {
      ASSERT_GE(fd, 0);
      EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      ::close(fd);
    } else {
      EXPECT_EQ(fd, -1);
    }
  }
}

// A new file never takes the place of anything already there.
TEST_F(RegularFileTest, CreateNewFileNeverReplaces) {
  const struct {
    std::string name;
    FileWrite result;
  } cases[] = {
      {"new", FileWrite::kOpened}, {"small", FileWrite::kExists},    {"fifo", FileWrite::kExists},
      {"zero", FileWrite::kExists}, {"dangling", FileWrite::kExists}, {"folder", FileWrite::kExists},
      {"none/new", FileWrite::kFailed},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int fd = 42;
    std::string failure;
    EXPECT_EQ(CreateNewFile(Path(c.name), fd, failure), c.result);
    EXPECT_EQ(fd >= 0, c.result == FileWrite::kOpened);
    EXPECT_EQ(failure.empty(), c.result == FileWrite::kOpened);
    if (fd >= 0) ::close(fd);
  }
  EXPECT_EQ(Contents("small"), "abc");
  EXPECT_FALSE(std::ifstream(Path("gone")).good());
}

// The program's own files are rewritten from the start; a device or FIFO in
// their place is refused without being written or blocking, and so is a
// link: what it points to is never emptied, written or created.
TEST_F(RegularFileTest, RewriteEmptiesOwnRegularFilesAndRefusesTheRest) {
  PutLinksToTheirs();
  const struct {
    std::string name;
    FileWrite result;
    std::string failure;    // RewriteRegularFile's
    std::string mayNot;     // MayRewrite's, where it differs
  } cases[] = {
      {"small", FileWrite::kOpened, "", ""},
      {"new", FileWrite::kOpened, "", ""},
      {"fifo", FileWrite::kFailed, "not a regular file", ""},
      {"folder", FileWrite::kFailed, "Is a directory", "not a regular file"},
      {"zero", FileWrite::kFailed, kLink, ""},
      {"link", FileWrite::kFailed, kLink, ""},
      {"dangling", FileWrite::kFailed, kLink, ""},
      {"hard", FileWrite::kFailed, kHardLink, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string failure;
    EXPECT_EQ(MayRewrite(Path(c.name), failure), c.result == FileWrite::kOpened);
    EXPECT_EQ(failure, c.mayNot.empty() ? c.failure : c.mayNot);

    int fd = 42;
    failure.clear();
    EXPECT_EQ(RewriteRegularFile(Path(c.name), fd, failure), c.result);
    EXPECT_EQ(failure, c.failure);
    if (c.result == FileWrite::kOpened) {
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "z", 1), 1);
      ::close(fd);
      EXPECT_EQ(Contents(c.name), "z");
    } else {
      EXPECT_EQ(fd, -1);
    }
  }
  EXPECT_EQ(Contents("theirs"), "the user's");
  EXPECT_FALSE(NameTaken(Path("gone")));
}

// A file held by a running program (its own open file: a duplicate of the
// descriptor keeps the hold, as a standard stream pointed at it does) is
// left with what that program wrote; once the holder has closed every
// descriptor, the next start takes and empties it.
TEST_F(RegularFileTest, RewriteHeldLeavesAFileAnotherHoldsUntouched) {
  std::string failure;
  int first = -1;
  ASSERT_EQ(RewriteRegularFile(Path("small"), first, failure, true), FileWrite::kOpened) << failure;
  const int stream = ::dup(first);
  ::close(first);
  ASSERT_EQ(::write(stream, "written by the first", 20), 20);

  int second = 42;
  EXPECT_EQ(RewriteRegularFile(Path("small"), second, failure, true), FileWrite::kFailed);
  EXPECT_EQ(failure, "held by another running program: it is left alone");
  EXPECT_EQ(second, -1);
  EXPECT_EQ(Contents("small"), "written by the first");

  ::close(stream);
  failure.clear();
  ASSERT_EQ(RewriteRegularFile(Path("small"), second, failure, true), FileWrite::kOpened) << failure;
  EXPECT_EQ(Contents("small"), "");
  ::close(second);
}

// A new file has its name only once published; until then it is hidden under
// a name of its own in the same folder, which goes with the object.
TEST_F(RegularFileTest, NewFileHasItsNameOnlyOncePublished) {
  const std::vector<std::string> before = Entries();
  {
    NewFile file;
    int fd = -1;
    std::string failure;
    ASSERT_EQ(file.Create(Path("image.pgm"), fd, failure), FileWrite::kOpened) << failure;
    ASSERT_EQ(::write(fd, "complete", 8), 8);
    ASSERT_EQ(::close(fd), 0);
    std::vector<std::string> during = Entries();
    ASSERT_EQ(during.size(), before.size() + 1);
    const std::string temporary = *std::find_if(during.begin(), during.end(), [&](const std::string &n) {
      return std::find(before.begin(), before.end(), n) == before.end();
    });
    EXPECT_EQ(temporary.rfind(".image.pgm.", 0), 0u) << temporary;
    EXPECT_NE(temporary.substr(temporary.size() - 4), ".pgm") << temporary;
    EXPECT_FALSE(NameTaken(Path("image.pgm")));
    ASSERT_EQ(file.Publish(failure), FileWrite::kOpened) << failure;
  }
  EXPECT_EQ(Contents("image.pgm"), "complete");
  std::vector<std::string> after = before;
  after.push_back("image.pgm");
  std::sort(after.begin(), after.end());
  EXPECT_EQ(Entries(), after);

  // Given up, or failed half-way: nothing stays.
  {
    NewFile file;
    int fd = -1;
    std::string failure;
    ASSERT_EQ(file.Create(Path("cut.pgm"), fd, failure), FileWrite::kOpened);
    ::close(fd);
  }
  EXPECT_EQ(Entries(), after);
}

// Nothing there is replaced: a name taken before the file is made, or while
// it is written, keeps what it had.
TEST_F(RegularFileTest, NewFileNeverReplaces) {
  PutLinksToTheirs();
  for (const std::string name : {"small", "fifo", "zero", "dangling", "folder", "link"}) {
    NewFile file;
    int fd = 42;
    std::string failure;
    EXPECT_EQ(file.Create(Path(name), fd, failure), FileWrite::kExists) << name;
    EXPECT_EQ(fd, -1) << name;
  }
  const std::vector<std::string> before = Entries();
  {
    NewFile file;
    int fd = -1;
    std::string failure;
    ASSERT_EQ(file.Create(Path("later"), fd, failure), FileWrite::kOpened);
    ::close(fd);
    Write("later", "put there meanwhile");
    EXPECT_EQ(file.Publish(failure), FileWrite::kExists);
    EXPECT_EQ(failure, "File exists");
  }
  EXPECT_EQ(Contents("later"), "put there meanwhile");
  EXPECT_EQ(Contents("small"), "abc");
  EXPECT_EQ(Contents("theirs"), "the user's");
  EXPECT_EQ(Entries().size(), before.size() + 1);
}

// Replacing, the name goes to the new file: a link there is replaced itself,
// never written through.
TEST_F(RegularFileTest, NewFileReplacingTakesTheLinksPlace) {
  PutLinksToTheirs();
  NewFile file(NewFile::Existing::kReplaced);
  int fd = -1;
  std::string failure;
  ASSERT_EQ(file.Create(Path("link"), fd, failure), FileWrite::kOpened) << failure;
  ASSERT_EQ(::write(fd, "new", 3), 3);
  ::close(fd);
  ASSERT_EQ(file.Publish(failure), FileWrite::kOpened) << failure;
  struct stat info {};
  ASSERT_EQ(::lstat(Path("link").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(Contents("link"), "new");
  EXPECT_EQ(Contents("theirs"), "the user's");
}

// Files published as one: when one of them cannot take its name, none keeps
// its name, and nothing of theirs is left.
TEST_F(RegularFileTest, PublishAllGivesAllTheirNamesOrNone) {
  const std::vector<std::string> before = Entries();
  const std::vector<std::string> names = {"frame_depth.pgm", "frame_ambient.pfm", "frame_amplitude.pfm"};
  for (const bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "the last name taken meanwhile" : "all names free");
    std::vector<NewFile> files(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      int fd = -1;
      std::string failure;
      ASSERT_EQ(files[i].Create(Path(names[i]), fd, failure), FileWrite::kOpened);
      ASSERT_EQ(::write(fd, names[i].data(), names[i].size()), ssize_t(names[i].size()));
      ::close(fd);
    }
    if (taken) Write(names.back(), "put there meanwhile");
    FileWrite result = FileWrite::kFailed;
    std::string failure;
    EXPECT_EQ(PublishAll(files, result, failure), taken ? names.size() - 1 : names.size());
    EXPECT_EQ(result, taken ? FileWrite::kExists : FileWrite::kOpened);
    files.clear();
    for (size_t i = 0; i + 1 < names.size(); ++i) EXPECT_EQ(NameTaken(Path(names[i])), !taken) << names[i];
    if (taken) {
      EXPECT_EQ(Contents(names.back()), "put there meanwhile");
      std::vector<std::string> expected = before;
      expected.push_back(names.back());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(Entries(), expected);
      ASSERT_EQ(::unlink(Path(names.back()).c_str()), 0);
    } else {
      for (const std::string &name : names) EXPECT_EQ(Contents(name), name);
    }
  }
}

// Temporaries left by a process that no longer runs go; nothing else does:
// not those of a process that runs (this one, the first), no near miss of
// their name, no link or folder by such a name, no file of the user's.
TEST_F(RegularFileTest, RemovesOnlyStaleTemporariesOfProcessesGone) {
  PutLinksToTheirs();
  // Above the largest process id the system can give (2^22).
  const std::string gone = "4194304";
  const std::string self = std::to_string(::getpid());
  const std::vector<std::string> stale = {".rec_7_depth.pgm.part-" + gone + "-0",
                                          ".snapshot_3.ply.part-" + gone + "-12"};
  const std::vector<std::string> kept = {
      ".rec_7_depth.pgm.part-" + self + "-0",  // a write of this process
      ".rec_7_depth.pgm.part-1-0",             // the first process runs
      "rec_7_depth.pgm.part-" + gone + "-0",   // not hidden
      "..part-" + gone + "-0",                 // no name
      ".rec.part-" + gone + "-",               // no serial
      ".rec.part-" + gone + "-0x",
      ".rec.part-" + gone + "-0.pgm",
      ".rec.part-0" + gone + "-0",             // not as written
      ".rec.part--0",
      ".rec.part-+5-0",
      ".rec.part-99999999999-0",               // no process id
      ".rec.pArt-" + gone + "-0",
      ".rec_7_depth.pgm",
  };
  for (const std::string &name : stale) Write(name, "cut short");
  for (const std::string &name : kept) Write(name, "kept");
  const std::string link = ".theirs.part-" + gone + "-0", folder = ".folder.part-" + gone + "-0";
  ASSERT_EQ(::symlink(Path("theirs").c_str(), Path(link).c_str()), 0);
  ASSERT_EQ(::mkdir(Path(folder).c_str(), 0700), 0);
  std::vector<std::string> after = Entries();
  for (const std::string &name : stale) after.erase(std::find(after.begin(), after.end(), name));

  std::vector<std::string> removed = RemoveStaleTemporaries(dir);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, stale);
  EXPECT_EQ(Entries(), after);
  EXPECT_EQ(Contents("theirs"), "the user's");
  for (const std::string &name : kept) EXPECT_EQ(Contents(name), "kept") << name;
  EXPECT_TRUE(RemoveStaleTemporaries(Path("missing")).empty());

  // A file being written now stays; the same name of a process gone is the
  // pattern, and goes.
  NewFile file;
  int fd = -1;
  std::string failure;
  ASSERT_EQ(file.Create(Path("image.pgm"), fd, failure), FileWrite::kOpened);
  ::close(fd);
  std::vector<std::string> during = Entries();
  ASSERT_EQ(during.size(), after.size() + 1);
  std::string temporary;
  for (const std::string &name : during)
    if (std::find(after.begin(), after.end(), name) == after.end()) temporary = name;
  const std::string own = ".part-" + self + "-";
  ASSERT_NE(temporary.find(own), std::string::npos) << temporary;
  const std::string left = temporary.replace(temporary.find(own), own.size(), ".part-" + gone + "-");
  Write(left, "cut short");
  EXPECT_EQ(RemoveStaleTemporaries(dir), std::vector<std::string>{left});
  EXPECT_EQ(Entries(), during);
}

// Only the user's own temporaries go: in a folder shared with another user, a
// file of theirs named as a temporary of a process gone stays. Only root can
// give a file to another user (the tests run as root here and in CI).
TEST_F(RegularFileTest, TemporariesOfAnotherUserStay) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: no file can be given to another user to show that it stays";
  const std::string gone = "4194304";
  const std::string mine = ".rec_1_depth.pgm.part-" + gone + "-0", theirs = ".rec_2_depth.pgm.part-" + gone + "-0";
  Write(mine, "cut short");
  Write(theirs, "another user's");
  const uid_t other = 65534;  // nobody
  ASSERT_EQ(::chown(Path(theirs).c_str(), other, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(RemoveStaleTemporaries(dir), std::vector<std::string>{mine});
  EXPECT_EQ(Contents(theirs), "another user's");
}

// Taken is anything the name stands for, a dangling link too: what
// CreateNewFile would refuse.
TEST_F(RegularFileTest, NameTakenByAnythingThere) {
  for (const std::string name : {"small", "fifo", "zero", "dangling", "folder"})
    EXPECT_TRUE(NameTaken(Path(name))) << name;
  EXPECT_FALSE(NameTaken(Path("missing")));
  EXPECT_FALSE(NameTaken(Path("none/missing")));
  EXPECT_FALSE(NameTaken(Path("small/missing")));
}

}  // namespace
