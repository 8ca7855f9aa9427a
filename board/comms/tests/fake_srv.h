// A scripted board server on 127.0.0.1:4012 for transport tests: it holds
// the server's named mutex, answers enumeration and binding, keeps a small
// virtual-register memory, and misbehaves on request.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "osal.h"
#include "sim_board.h"

struct FakeMsg {
  uint32_t org = 0, dst = 0;
  std::vector<uint8_t> bytes;  // the whole message
};

class FakeServer {
 public:
  enum class Mode {
    Normal,
    Reverse,         // holds requests and answers each batch in reverse order
    Silent,          // never answers coprocessor requests
    BadMagic,        // answers the next request with a broken header
    HugeLen,         // answers with a length beyond any buffer
    ShortLen,        // answers with a length below a reply header
    Close,           // closes the connection at the next request
    Unmatched,       // sends a reply nobody asked for before each answer
  };

  void SetEnumText(const std::string &t) {
    std::lock_guard<std::mutex> g(mu_);
    enum_text_ = t;
  }
  std::atomic<bool> enum_split{false};    // send the enumeration reply in small pieces
  std::atomic<bool> enum_silent{false};
  std::atomic<uint32_t> bind_status{0};
  std::atomic<bool> bind_silent{false};
  std::atomic<int> delay_ms{0};  // before each coprocessor answer
  // Coprocessor requests whose first entry is at this address get no answer
  // (0: none); the others are answered as usual.
  std::atomic<uint64_t> silent_at{0};
  // While held, coprocessor answers wait (in order) until released.
  void HoldAnswers(bool hold);
  int batch = 8;               // Reverse: requests per batch
  std::atomic<Mode> mode{Mode::Normal};
  // The board behind every connection: the lab model's devices and a
  // scratch memory at device 1 (0x80000000, 64 KiB). Touch it under its mutex.
  std::shared_ptr<qzrsim::Board> board;

  FakeServer();

  bool Start();
  void Stop();
  ~FakeServer() { Stop(); }

  int accepted() const { return accepted_.load(); }
  int binds() const { return binds_.load(); }
  std::vector<FakeMsg> requests();  // coprocessor requests received
  std::vector<std::string> bind_texts();
  // Closes every client connection from the server side.
  void DropClients();

 private:
  void AcceptLoop();
  void Serve(int fd);
  void Answer(int fd, const FakeMsg &m);
  std::vector<uint8_t> VregReply(const FakeMsg &m);

  int lfd_ = -1;
  osal_sys_mutex mutex_ = nullptr;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::string> binds_txt_;
  std::string enum_text_ = "1:7";
  std::vector<std::thread> workers_;
  std::vector<int> fds_;
  std::vector<FakeMsg> log_;
  std::condition_variable released_;
  bool hold_ = false;  // under mu_
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0}, binds_{0};
};

// Milliseconds on the monotonic clock.
long long NowMs();
// Number of threads of this process, or of those with the given name.
int ThreadCount(const char *name = nullptr);
// Reader threads of the comms library.
inline int ReaderCount() { return ThreadCount("qzr_clt_rdr"); }
// Whether the reader threads come to n: a joined thread can stay listed
// until the kernel has reaped it.
bool ReadersAre(int n);
// Sets the comms library's wait for an answer, before its first use in the
// process: tests of that wait take a short one, the others keep their
// program's, far above any delay of a loaded machine.
void CommsWaitMs(int ms);
// The result of a first call that had the library start the board server
// program: the library polls about a second for it, so a program slower to
// come up fails that first connection (0x20007) instead. True when the call
// succeeded, or failed so and the server runs by now.
bool StartedServerRuns(int rc);
