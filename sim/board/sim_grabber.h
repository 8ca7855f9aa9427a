// The lab board's frame grabber as virtual-register devices: the grab
// controller (device 1: control block at 0, status block at 0x80000000),
// the USB output controls (devices 16 and 17: FIFO mode word at 0x1000) and
// the CSI-2 receivers with their D-PHYs (device 31). A running stream sends
// frames on its USB outputs through the frame ring of each output
// (sim_frame_ring.h), which the USB stand-in reads.
#pragma once

#include <rapidjson/document.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_board.h"
#include "sim_frame_ring.h"

namespace qzrsim {

class GrabberDevice : public VregMemory {
 public:
  static constexpr uint8_t kDev = 1;
  static constexpr uint64_t kStat = 0x80000000ull;
  static constexpr uint32_t kCtrlSize = 12544, kStatSize = 28928;
  static constexpr int kStreams = 9, kChans = 16;
  // Stream states of the status block.
  enum : uint8_t { kOff = 0, kConfigured = 1, kEnabled = 2, kRunning = 4, kStopping = 8, kError = 16 };
  // Board status of a command that the stream's state does not allow.
  static constexpr uint32_t kStStreamState = 24;

  struct Options {
    uint8_t sw_rev = 1, sub_rev = 4;
    uint32_t ich_pres = 0x3, och_pres = 0x3;
    uint32_t mux_cap = 0xE;      // vtpg, dp and csi on every input
    uint32_t grab_cap = 0x0E0E;  // bulk and frame mode with each of them
    uint32_t fps = 30;           // frames per second of a running stream; 0: as fast as taken
    uint32_t ring_slots = 8;
    uint64_t ring_slot_size = 8ull << 20;
    std::string ring_dir;        // folder of the ring files ("" : no frames leave the board)
    uint32_t board_id = 1;
  };

  explicit GrabberDevice(const Options &o);
  ~GrabberDevice() override;

  struct Command {
    uint8_t cmd;
    uint32_t mask;
    uint32_t len;
  };
  // Observation and faults for tests.
  std::vector<Command> commands();
  uint8_t stream_state(int str);
  void set_version(uint8_t sw_rev, uint8_t sub_rev);
  bool unlocked();
  // The stream's outputs never drain: a stop leaves it stopping, a flush too.
  void set_stuck_stopping(bool on);
  void force_state(int str, uint8_t state);
  // The next n frames of every running stream are lost at the input; the
  // frame after them carries the loss in its error counts.
  void inject_loss(uint32_t n);
  uint32_t frames_sent(int str);
  std::string ring_path(uint32_t och) const;
  // The ring of a USB output (null: none), for the board server to hand over.
  const FrameRing *ring(uint32_t och) const { return och < 2 ? ring_[och].get() : nullptr; }

  // A CSI-2 source on an input channel (the sensor): once attached, streams
  // that take that input through the CSI-2 receiver send only the frames it
  // delivers, each straight into the USB transfer: the header, the buffer's
  // metadata, the data and the receiver's 8-byte trailer (data length,
  // frame number). Called without the board's lock.
  static constexpr uint32_t kMuxCsi2 = 3;
  static constexpr size_t kTrailer = 8;
  struct InputFrame {
    uint8_t *data = nullptr;  // where the source writes its data
    size_t capacity = 0;      // bytes it may write there
    int str = -1;
    uint32_t ich = 0;
    uint8_t *slot = nullptr;
    uint32_t och = 0;
  };
  enum class Take { kOk, kNoStream, kNoBuffer };
  void attach_csi_source(uint32_t ich);
  Take begin_input(uint32_t ich, InputFrame *f);
  void end_input(InputFrame &f, size_t len);
  // A frame that found no free buffer: counted as lost, and the next frame
  // sent carries the loss in its error count.
  void input_lost(uint32_t ich);
  // Waits until the stream taking the input may have a free buffer.
  void wait_input_space(uint32_t ich, int ms);

 protected:
  uint32_t on_write(uint64_t offset, const uint8_t *data, uint32_t n) override;
  uint32_t on_read(uint64_t offset, uint8_t *out, uint32_t n) override;

 private:
  struct Stream {
    uint8_t state = kOff;
    bool held = false;  // configuration kept on the board until de-configured
    uint32_t frame_cnt = 0, ich_mask = 0, och_mask = 0;
    uint32_t produced = 0, err_cnt = 0, lost = 0, pending_loss = 0;
    uint32_t xfer_no = 0;
  };
  uint32_t command(uint8_t cmd, uint32_t mask);
  void render_status();
  uint32_t outputs_queued(const Stream &s);
  // Running stream fed by the CSI-2 source of ich through the receiver; -1.
  int input_stream(uint32_t ich);
  bool fed_by_source(const Stream &s) const;
  size_t input_buffer(uint32_t ich) const;
  void fill_header(uint8_t *h, int str, Stream &s, const uint32_t *offs, const uint32_t *lens,
                   const uint32_t *ichs, uint32_t nb, uint64_t total);
  void producer();
  void produce(int str, Stream &s, std::vector<uint8_t> &buf);

  Options opt_;
  std::mutex mu_;  // everything below; never held while taking the board's lock
  std::condition_variable cv_;
  bool quit_ = false, unlocked_ = false, stuck_ = false;
  uint32_t pending_loss_ = 0;
  uint32_t csi_sources_ = 0;  // input channels with a CSI-2 source
  uint32_t csi_frame_no_ = 0;
  Stream str_[kStreams];
  uint8_t applied_icfg_[kChans][128] = {};
  uint8_t applied_ocfg_[kChans][128] = {};
  std::vector<Command> cmds_;
  std::unique_ptr<FrameRing> ring_[2];
  std::thread thread_;
};

// Adds the grabber's devices (1, 16, 17, 31) to a board; settings kind
// {"kind": "grabber", "sw_rev": 1, "sub_rev": 4, "ich_pres": 3, "och_pres": 3,
//  "fps": 30}; the "lab" model adds it with the defaults.
std::string add_grabber(Board &b, const rapidjson::Value &settings);

}  // namespace qzrsim
