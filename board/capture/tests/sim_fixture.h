// Test fixture: the capture core against the libusb stand-in.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cap_log.h"
#include "hfuqzr.h"
#include "hfuqzr_grab.h"
#include "libusb_enum.h"
#include "qzrsim_usb.h"

// The board's four ids, in the order the capture library searches them.
inline const usb_ids_code_t kBoardIds[4] = {
    {QZR_USB_VID, QZR_USB_PID0, 0xFF, 0, 0, 0},
    {QZR_USB_VID, QZR_USB_PID1, 0xFF, 0, 0, 0},
    {QZR_USB_VID, QZR_USB_PID2, 0xFF, 0, 0, 0},
    {QZR_USB_VID, QZR_USB_PID3, 0xFF, 0, 0, 0},
};

class SimUsb : public ::testing::Test {
 protected:
  qzrsim_usb_api_t sim{};
  std::vector<std::string> msgs;

  void SetUp() override {
    ASSERT_EQ(0, qzrsim_usb_bind(&sim)) << "the libusb stand-in is not loaded (LD_LIBRARY_PATH)";
    sim.reset();
    cap_log_set(&SimUsb::collect, this);
    cap_wng_set(1);
  }
  void TearDown() override { cap_log_set(nullptr, nullptr); }
  static void collect(void *arg, const char *text) { static_cast<SimUsb *>(arg)->msgs.push_back(text); }

  bool logged(const std::string &part) const {
    for (const auto &m : msgs)
      if (m.find(part) != std::string::npos) return true;
    return false;
  }

  qzrsim_usb_dev_cfg_t board(uint16_t pid = QZR_USB_PID0, uint8_t addr = 4, int n_itf = 2) {
    qzrsim_usb_dev_cfg_t c;
    sim.dev_cfg_default(&c);
    c.pid = pid;
    c.addr = addr;
    c.n_itf = n_itf;
    return c;
  }
  int add_board(uint16_t pid = QZR_USB_PID0, uint8_t addr = 4, int n_itf = 2) {
    auto c = board(pid, addr, n_itf);
    return sim.add_device(&c);
  }

  // Calls of one kind logged since index `from`.
  std::vector<qzrsim_usb_call_t> calls(int op, int from = 0) {
    std::vector<qzrsim_usb_call_t> v;
    for (int i = from, n = sim.log_count(); i < n; i++) {
      qzrsim_usb_call_t c;
      if (sim.log_get(i, &c) == 0 && c.op == op) v.push_back(c);
    }
    return v;
  }
};

// One function opened from its own enumeration context.
struct OpenFunc {
  // The function is opened out of ctx, so both live in one object and end together.
  UsbEnumCtx_t ctx{};
  fuqzr_t fz{};
  int rc = -1;

  // rc keeps the first failing result: a failed open skips the claim. Bits in opt_set are added to
  // the default options and replace none.
  int open(int func_no, uint32_t opt_set = 0, bool claim = true) {
    UsbEnum_FindMulti(&ctx, kBoardIds, 4);
    fuqzr_init_def(&fz);
    fz.opt |= opt_set;
    rc = fuqzr_open(&fz, &ctx, func_no);
    if (rc == 0 && claim) rc = fuqzr_claim(&fz);
    return rc;
  }
  ~OpenFunc() {
    // The function is closed before the context it was opened from is released; without an open
    // device there is nothing to close.
    if (fz.dev) fuqzr_close(&fz);
    UsbEnumCtx_Release(&ctx);
  }
};
