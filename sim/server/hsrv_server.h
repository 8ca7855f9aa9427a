// The simulated board server: accepts connections on 127.0.0.1:4012, frames
// messages from each byte stream in order, answers the enumeration and bind
// commands and forwards everything else to the bound board. It records every
// request and applies the faults a test arms, and answers a control socket
// (hsrv_control.cpp) with the same test interface as the methods below. While
// it runs, it hands its boards' USB outputs to the USB stand-in
// (FrameRing::rendezvous).
#pragma once

#include <rapidjson/document.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_board.h"
#include "sim_grabber.h"

namespace qzrsim {

// A fault armed for the replies that match it; text form (control socket
// and settings): "<kind> [conn=N] [board=N] [dst=N] [cmd=N] [dev=N] [off=N]
// [skip=N] [count=N] [value=N] [gap=N]", numbers decimal or 0x hex.
struct FaultSpec {
  enum Kind {
    kBadMagic,    // reply magic replaced by value
    kBadLength,   // reply len field replaced by value
    kWrongOrg,    // reply org_id replaced by value (0: org_id ^ 0x40000000)
    kWrongDst,    // reply dst_id replaced by value (0: dst_id ^ 0x40000000)
    kStatus,      // request not run; bare reply with status value
    kSplit,       // reply written in pieces of value bytes (0: 1), gap ms apart
    kDelay,       // reply written value ms later; later replies may overtake it
    kDrop,        // request run, no reply
    kClose,       // connection closed instead of the reply (request not run)
    kRefuseBind,  // bind command refused with status value (0: 0x80007)
  };
  Kind kind = kDrop;
  uint32_t conn = 0;   // connection number, 0: any
  uint32_t board = 0;  // board the connection is bound to, 0: any
  int64_t dst = -1;    // request destination, -1: any
  int64_t cmd = -1;    // server command (destination 0xFE), -1: any
  uint32_t count = 1;  // replies it applies to, 0: all
  uint32_t value = 0;
  uint32_t gap_ms = 2;
  // Virtual-register requests whose first entry is at this device and
  // offset, -1: any request (dev or off set: virtual-register ones only).
  int64_t dev = -1;
  int64_t off = -1;
  uint32_t skip = 0;  // matching requests let through before it applies
};

// Parses the text form; false with err set on a bad rule.
bool parse_fault(const std::string &text, FaultSpec *out, std::string *err);

struct RequestRecord {
  uint64_t seq;    // 1, 2, ... over the server's life
  uint32_t conn;   // connection number
  uint32_t board;  // board bound when it arrived, 0: none
  uint32_t org_id, dst_id, len;
  std::vector<uint8_t> bytes;
};

struct ConnInfo {
  uint32_t conn;
  uint32_t board;
  bool held;  // its replies pile up untaken: it is not read until they drain
  uint64_t received;  // bytes read from it
  uint64_t writes;    // socket writes of its replies: one per piece of a split reply
};

struct ServerOptions {
  uint16_t port = 4012;
  std::string shared_dir;   // empty: the OS layer's shared folder
  bool control_socket = true;  // <shared>/qzr_hsrv.ctl
  bool pid_file = false;       // <shared>/qzr_hsrv.pid (the program sets it)
  bool named_mutex = true;     // the board server's named mutex once listening
  size_t log_limit = 4096;     // newest requests kept
};

class Server {
 public:
  explicit Server(ServerOptions opts = ServerOptions());
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Boards in enumeration order. Before start, or with the server running.
  std::shared_ptr<Board> add_board(uint32_t id, const std::string &model = "lab");
  // Settings document: {"boards": [{"id", "model", "devices"}...],
  // "faults": ["delay dst=16 value=50", ...], "request_log": N}. "" or the error.
  // Relative paths in it start from base_dir (the settings file's folder).
  std::string load_settings(const rapidjson::Value &settings, const std::string &base_dir = "");

  // Listens, creates the named mutex, writes the pid file and starts the
  // server thread. "" or the error (nothing left running then).
  std::string start();
  // Closes every connection and joins the thread; idempotent.
  void stop();
  bool running() const { return running_; }
  // Blocks until the server stops (stop(), or "STOP" on the control socket).
  void wait();

  // Test interface.
  std::vector<RequestRecord> requests(uint64_t after_seq = 0) const;
  void clear_requests();
  uint32_t add_fault(const FaultSpec &f);
  void clear_faults();
  std::vector<ConnInfo> connections() const;
  std::shared_ptr<Board> board(uint32_t id) const;
  std::string enum_text() const;
  std::string shared_dir() const { return shared_dir_; }
  std::string control_path() const { return shared_dir_ + "qzr_hsrv.ctl"; }
  std::string pid_path() const { return shared_dir_ + "qzr_hsrv.pid"; }

 private:
  struct Out {
    uint64_t due_ms;
    std::vector<uint8_t> bytes;
    bool close_after = false;
    size_t piece = 0;  // split: bytes per write (0: all at once)
    uint32_t gap_ms = 0;
  };
  struct Conn {
    int fd = -1;
    uint32_t no = 0;
    uint32_t board = 0;
    std::vector<uint8_t> rx;
    uint64_t received = 0;
    uint64_t writes = 0;
    std::deque<Out> out;  // ordered by due time
    size_t queued = 0;    // bytes of the replies in out
    size_t sent = 0;      // bytes of out.front() already written
    bool backlog = false;  // rx holds whole requests not handled yet
    bool closing = false;
  };
  struct CtlClient {
    int fd = -1;
    std::string rx, tx;
    bool closing = false;
  };
  // A board's USB output handed to the hosts that ask for it.
  struct Published {
    uint32_t board, och;
    int fd;  // listening; -1: the name is another process's
    std::shared_ptr<GrabberDevice> grabber;
  };
  struct ArmedFault {
    uint32_t id;
    FaultSpec rule;
    uint32_t seen = 0;  // matching requests, the skipped ones too
    uint32_t used = 0;
  };

  void loop();
  void wake_loop();
  void publish_locked();
  void accept_conn();
  void read_conn(Conn &c);
  void frame(Conn &c);
  bool has_room(const Conn &c) const;
  void handle(Conn &c, const uint8_t *msg, uint32_t len);
  std::vector<uint8_t> server_cmd(Conn &c, const uint8_t *msg, uint32_t len);
  void queue(Conn &c, std::vector<uint8_t> bytes, uint64_t delay_ms, bool close_after,
             size_t piece = 0, uint32_t gap_ms = 0);
  void flush(Conn &c, uint64_t now);
  void close_conn(Conn &c);
  const ArmedFault *take_fault(const Conn &c, const uint8_t *msg, uint32_t len);
  void record(const Conn &c, const uint8_t *msg, uint32_t len);
  // Control socket (hsrv_control.cpp).
  void accept_ctl();
  void read_ctl(CtlClient &cc);
  std::string control(const std::string &line);
  std::string control_peek_poke(const std::vector<std::string> &args, bool poke);
  std::string control_bus(const std::string &cmd, const std::vector<std::string> &args);
  std::string control_sensor(const std::string &line, const std::vector<std::string> &args);
  std::string control_tx(const std::string &line, const std::vector<std::string> &args);
  std::shared_ptr<Board> find_board(const std::string &id) const;

  ServerOptions opts_;
  std::string shared_dir_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  int listen_fd_ = -1, ctl_fd_ = -1, wake_[2] = {-1, -1};
  void *named_mutex_ = nullptr;
  std::thread thread_;

  mutable std::mutex mu_;  // everything below
  std::condition_variable stopped_cv_;
  std::vector<std::shared_ptr<Board>> boards_;
  std::map<uint32_t, Conn> conns_;
  std::vector<CtlClient> ctl_clients_;
  std::vector<Published> published_;
  uint32_t next_conn_no_ = 1;
  std::deque<RequestRecord> log_;
  uint64_t next_seq_ = 1;
  std::vector<ArmedFault> faults_;
  uint32_t next_fault_id_ = 1;
};

// Settings file named by QZR_SIM_SETTINGS; no variable gives one board, id 1.
std::string load_settings_file(const std::string &path, rapidjson::Document *doc);
// The folder of a settings file, made absolute (the server runs in the
// shared folder, not where the file lies).
std::string settings_folder(const std::string &path);

}  // namespace qzrsim
