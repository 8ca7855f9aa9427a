#include "regular_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
  std::string dir;
};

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
// their place is refused without being written or blocking.
TEST_F(RegularFileTest, RewriteEmptiesRegularFilesAndRefusesTheRest) {
  const struct {
    std::string name;
    FileWrite result;
  } cases[] = {
      {"small", FileWrite::kOpened}, {"new", FileWrite::kOpened},    {"fifo", FileWrite::kFailed},
      {"zero", FileWrite::kFailed},  {"folder", FileWrite::kFailed},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int fd = 42;
    std::string failure;
    EXPECT_EQ(RewriteRegularFile(Path(c.name), fd, failure), c.result);
    if (c.result == FileWrite::kOpened) {
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "z", 1), 1);
      ::close(fd);
      EXPECT_EQ(Contents(c.name), "z");
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(failure, c.name == "folder" ? "Is a directory" : "not a regular file");
    }
  }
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
