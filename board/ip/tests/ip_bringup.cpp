// The lab board's capture bring-up against the simulated board, in the
// system's order: grabber input channel 0 from the CSI-2 receiver, output
// channel 0 (USB output 0), the CSI-2 lane map and receiver 0, stream 0 with
// its frame count, start; frames grabbed through the capture library with
// their error counts, a loss on the board mid-stream; stop and flush with the
// purge of USB output 0, de-configure. Exits 0 when every step did what the
// board and the libraries should.
//
// Runs with the libusb stand-in on the library path; the board server runs
// in this process and its frames reach the stand-in through the board's
// frame ring, as they would from the server program.
#include <rapidjson/document.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "QZRL_capture_api.h"
#include "hsrv_server.h"
#include "qzr_ip.h"
#include "qzrl_comms.h"
#include "qzrsim_usb.h"
#include "sim_grabber.h"

namespace {

int failures = 0;

#define STEP(expr, want)                                                                   \
  do {                                                                                     \
    long long got_ = (long long)(expr);                                                    \
    if (got_ != (long long)(want)) {                                                       \
      fprintf(stderr, "FAIL %s:%d %s = %lld, want %lld\n", __FILE__, __LINE__, #expr, got_, \
              (long long)(want));                                                          \
      failures++;                                                                          \
      return;                                                                              \
    }                                                                                      \
  } while (0)

const uint32_t kBufSize = 1671168;  // capture buffer of the system's frame size
const uint32_t kFrames = 18, kGrab = 12, kLoss = 3, kLossAfter = 4;

uint32_t get32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

void run() {
  // The board: one lab board, id 1, frames paced at 200 per second.
  qzrsim::Server server;
  rapidjson::Document d;
  d.Parse(R"({"boards": [{"id": 1, "grabber": {"fps": 200}}]})");
  STEP(server.load_settings(d).empty(), true);
  STEP(server.start().empty(), true);
  auto grab = server.board(1)->vreg_as<qzrsim::GrabberDevice>(0, 1);
  STEP(grab != nullptr, true);

  // Its USB side: the stand-in's first capture function takes the frames of
  // the board's USB output 0, set up here, or by the stand-in itself when
  // QZRSIM_USB_BOARD names the board.
  qzrsim_usb_api_t usb;
  STEP(qzrsim_usb_bind(&usb), 0);
  const char *env_board = getenv("QZRSIM_USB_BOARD");
  if (!env_board || !*env_board) {
    auto board_source = reinterpret_cast<qzrsim_frame_source_t *(*)(const char *)>(
        dlsym(RTLD_DEFAULT, "qzrsim_board_source"));
    STEP(board_source != nullptr, true);
    usb.reset();
    qzrsim_usb_dev_cfg_t cfg;
    usb.dev_cfg_default(&cfg);
    STEP(usb.add_device(&cfg), 0);
    qzrsim_frame_source_t *src = board_source(grab->ring_path(0).c_str());
    STEP(src != nullptr, true);
    STEP(usb.set_source(0, 0, src), 0);
  }

  // Host side: board and capture stream.
  uint8_t ids[4];
  uint32_t n = 0;
  STEP(QZRL_COMMS_Enum_Devices(4, ids, &n), 0);
  STEP(n, 1);
  uint64_t reg = 0, h = 0;
  STEP(QZR_VReg_New(&reg, ids[0], 0), 0);
  DWORD streams[1], nstreams = 0;
  STEP(Cap_API_Init(0, streams, &nstreams), 0);
  uint32_t com_ko = 1, cap_ko = 1;
  STEP(QZRIP_CheckDep(&com_ko, &cap_ko), 0);

  // The capture path, as the device access library brings it up.
  STEP(QZRIP_Stream_New(reg, &h), 0);
  STEP(QZRIP_Stream_SetCap0(h, 0), 0);  // the capture library's legacy device
  STEP(QZRIP_Stream_StopFlush(h, 0, 500, 1), 0);
  STEP(QZRIP_Stream_Reset(h, 0, 500, 0xFFFFFFFF), 0);
  const uint32_t buf_sz = kBufSize - 4096, line_nb = (buf_sz + 4095) / 4096;
  STEP(QZRIP_Stream_IchCfg(h, 0, buf_sz, 4096, line_nb), 0);
  STEP(QZRIP_Stream_IchCfgMux(h, 0, qzrip_in_mux_csi), 0);
  if (QZRIP_BulkCfgSupported(h) == 0) STEP(QZRIP_Stream_IchCfgBulk(h, 0, 0), 0);
  STEP(QZRIP_Stream_OchCfg(h, 0, 1), 0);
  uint8_t map[4] = {1, 2, 3, 4};
  STEP(QZRIP_Csi_SetLaneMapArray(h, 4, map), 0);
  STEP(QZRIP_Csi_SetNoDataMode(h, 0), 0);
  STEP(QZRIP_Csi_SetStreamMode(h, QzrCsiStreamMode_StreamStore), 0);
  STEP(QZRIP_Csi_HwCfg(h, 0), 0);
  STEP(QZRIP_Stream_SetUsbFifoMode(h, 0, 1), 0);
  STEP(QZRIP_Stream_IchCfgErrMeta(h, 0, 1), 0);
  STEP(QZRIP_Stream_CfgSend(h, 0, kFrames), 0);
  STEP(QZRIP_Stream_Start(h, 0), 0);
  STEP(grab->stream_state(0), qzrsim::GrabberDevice::kRunning);

  // Capture: frames with their error counts; a loss on the board after a few.
  STEP(Cap_API_Start(0, 5000, kBufSize), 0);
  std::vector<uint8_t> frame(kBufSize);
  uint32_t errs = 0, last_no = 0, lossy = 0;
  for (uint32_t i = 0; i < kGrab || (errs < kLoss && i < kGrab + 32); i++) {
    if (i == kLossAfter) grab->inject_loss(kLoss);
    DWORD used = 0;
    STEP(Cap_API_GrabFromStream(0, &used, frame.data()), 0);
    uint32_t nb = 0, cnt = ~0u;
    STEP(QZRL_nb_buffers(frame.data(), used, &nb), 0);
    STEP(nb, 1);
    STEP(QZRIP_GetCapFrameErrCnt(frame.data(), used, &cnt), 0);
    uint32_t no = get32(frame.data() + 8);
    // Frame numbers run on, except across the lost ones.
    if (i) STEP(no - last_no, 1 + cnt);
    last_no = no;
    errs += cnt;
    lossy += cnt != 0;
  }
  STEP(errs, kLoss);
  STEP(lossy, 1);
  printf("grabbed frames up to #%u, %u lost on the board\n", last_no, errs);
  STEP(Cap_API_Stop(0, 1000), 0);

  // The stream stops; its unread frames hold it stopping until the purge.
  STEP(QZRIP_Stream_StopFlush(h, 0, 500, 1), 0);
  STEP(grab->stream_state(0), qzrsim::GrabberDevice::kOff);
  uint32_t cnt[3];
  STEP(QZRIP_Stream_GetCnt(h, 0, cnt), QZRIP_STR_SATE_FOR_CNT);
  STEP(QZRIP_Stream_Decfg(h, 0), 0);
  STEP(QZRIP_Stream_StrStatusClr(h, 0), 0);
  // No stream runs: the USB function sends nothing.
  STEP(Cap_API_Start(0, 200, kBufSize), 0);
  DWORD used = 0;
  STEP(Cap_API_GrabFromStream(0, &used, frame.data()), QZRHG_MSG_BULK_TIME_OUT);
  STEP(Cap_API_Stop(0, 1000), 0);
  STEP(QZRIP_Stream_Del(h), 0);
  STEP(Cap_API_Fini(), 0);
  STEP(QZR_VReg_Del(reg), 0);
  server.stop();
}

}  // namespace

int main() {
  run();
  if (failures) return 1;
  printf("bring-up done\n");
  return 0;
}
