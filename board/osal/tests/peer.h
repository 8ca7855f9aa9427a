// A second process for the tests: forked at construction, it runs the steps
// it is asked for, one at a time, and answers with each step's result.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

class Peer {
 public:
  explicit Peer(std::vector<std::function<int()>> steps) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // Keep only the two pipe ends: descriptors inherited from the test
      // (lock files above all) would keep the parent's locks alive.
      dup2(down[0], 3);
      dup2(up[1], 4);
      close_range(5, ~0U, 0);
      int step;
      while (read(3, &step, sizeof step) == sizeof step) {
        int result = steps[size_t(step)]();
        if (write(4, &result, sizeof result) != sizeof result) break;
      }
      _exit(0);
    }
    close(down[0]);
    close(up[1]);
    to_ = down[1];
    from_ = up[0];
  }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;
  ~Peer() {
    close(to_);
    close(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  int run(int step) {
    int result = -12345;
    EXPECT_EQ(write(to_, &step, sizeof step), ssize_t(sizeof step));
    EXPECT_EQ(read(from_, &result, sizeof result), ssize_t(sizeof result)) << "peer died in step " << step;
    return result;
  }

  // Ends the peer the hard way: nothing of it runs any more.
  void kill() {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

// A name no other test, test run or build on this machine uses at the same time.
inline std::string unique_name(const char *what) {
  const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string("qzrtest_") + t->test_suite_name() + "_" + t->name() + "_" + what + "_" +
                     std::to_string(getpid());
  for (char &c : name)
    if (c == '/') c = '_';
  return name;
}
