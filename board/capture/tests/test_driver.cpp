// The function driver: open, claim, lock name, vendor requests, register
// banks, configuration text, flush and the device error log.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "osal.h"
#include "sim_fixture.h"

namespace {

using Driver = SimUsb;

TEST_F(Driver, OpensAndClaimsAFunction) {
  add_board(QZR_USB_PID0, 7);
  OpenFunc f;
  ASSERT_EQ(0, f.open(1));
  EXPECT_EQ(1, f.fz.itf_no);
  // The top bit of 0x82 marks an IN endpoint and the low bits give number 2, while function 0 uses
  // 0x81.
  EXPECT_EQ(0x82, f.fz.grab_ep.addr);
  EXPECT_EQ(1024, f.fz.grab_ep.max_pack_sz);
  EXPECT_STREQ("1001", f.fz.SerialNoStr);
  EXPECT_EQ(FUQZR_SCRATCH_SZ, f.fz.scratch_buf_sz);
  EXPECT_EQ(1, f.ctx.FuncRef);
  char id[FUQZR_STR_ID_LEN];
  fuqzr_get_str_id(&f.fz, id, sizeof id);
  char want[64];
  // The id is built from what tells one function from another on the bus: the 7 given to add_board
  // returns as A7, and function 1 as I1.
  snprintf(want, sizeof want, "V%04XP%04X_I1_B1A7", QZR_USB_VID, QZR_USB_PID0);
  EXPECT_STREQ(want, id);
  qzrsim_usb_fn_state_t st;
  sim.state(0, 1, &st);
  EXPECT_TRUE(st.claimed);

  // Each call is repeated in a state that does not allow it. Open and claim are refused while the
  // function is held, and the refusals leave it intact, since the close that follows still
  // succeeds. After that close, a second close and a claim both fail.
  EXPECT_EQ(-1, fuqzr_open(&f.fz, &f.ctx, 0));
  EXPECT_TRUE(logged("USB already open"));
  EXPECT_EQ(-1, fuqzr_claim(&f.fz));
  EXPECT_TRUE(logged("USB already claimed"));
  EXPECT_EQ(0, fuqzr_close(&f.fz));
  EXPECT_EQ(0, f.ctx.FuncRef);
  sim.state(0, 1, &st);
  EXPECT_FALSE(st.claimed);
  EXPECT_EQ(-1, fuqzr_close(&f.fz));
  EXPECT_TRUE(logged("USB not opened"));
  EXPECT_EQ(-1, fuqzr_claim(&f.fz));
  EXPECT_TRUE(logged("USB not open to claim"));
}

// Each case breaks the open at a different point and then expects the same end state: no device,
// handle or scratch buffer in the structure and no reference left in the context.
// UsbEnumCtx_Release returning 0 confirms the last part, because it refuses a context that still
// has a function taken.
TEST_F(Driver, FailedOpenLeavesNothingTaken) {
  struct Case {
    const char *name;
    std::function<void(qzrsim_usb_dev_cfg_t &)> cfg;
    int fault, arg;
    int expect;
    const char *message;
  } cases[] = {
      {"no serial number", [](auto &c) { c.serial[0] = 0; }, 0, 0, -1, "USB fail to get serial number string"},
      {"open refused", [](auto &) {}, QZRSIM_OPEN_FAIL, LIBUSB_ERROR_ACCESS, LIBUSB_ERROR_ACCESS, "USB fail to get handle rc=-3"},
      {"first endpoint interrupt", [](auto &c) { c.itf[0].ep_type = LIBUSB_TRANSFER_TYPE_INTERRUPT; }, 0, 0, -1, "is not bulk IN"},
      {"first endpoint OUT", [](auto &c) { c.itf[0].ep_in = 0; }, 0, 0, -1, "is not bulk IN"},
      {"no endpoint", [](auto &c) { c.itf[0].n_ep = 0; }, 0, 0, -1, "has no endpoint"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim.reset();
    // Two cases expect the same message, so text left from an earlier case would satisfy logged()
    // without the current one having produced it.
    msgs.clear();
    auto cfg = board();
    c.cfg(cfg);
    int d = sim.add_device(&cfg);
    if (c.fault) sim.dev_fault(d, c.fault, c.arg);
    UsbEnumCtx_t ctx{};
    UsbEnum_FindMulti(&ctx, kBoardIds, 4);
    fuqzr_t fz{};
    fuqzr_init_def(&fz);
    EXPECT_EQ(c.expect, fuqzr_open(&fz, &ctx, 0));
    EXPECT_TRUE(logged(c.message));
    EXPECT_EQ(nullptr, fz.dev);
    EXPECT_EQ(nullptr, fz.handle);
    EXPECT_EQ(nullptr, fz.scratch_buf);
    EXPECT_EQ(0, ctx.FuncRef);
    EXPECT_EQ(0, UsbEnumCtx_Release(&ctx));
  }
}

TEST_F(Driver, ClaimRefusedWhileAnotherHandleHoldsTheInterface) {
  add_board();
  OpenFunc first, second;
  ASSERT_EQ(0, first.open(0));
  // The second opener has a context of its own, so its reference is granted and the refusal comes
  // only at the claim, as -6 from libusb.
  EXPECT_EQ(LIBUSB_ERROR_BUSY, second.open(0));
  EXPECT_TRUE(logged("USB fail to claim interface 0 rc=-6"));
}

// A second open of the same function: in the same enumeration context the
// reference is refused; from a new context (or another process) the owned
// file lock named after the function is.
TEST_F(Driver, FunctionLockRefusesASecondOpener) {
  add_board();
  OpenFunc a;
  ASSERT_EQ(0, a.open(0));
  fuqzr_t again{};
  fuqzr_init_def(&again);
  // This open goes through the context that already counts a reference for function 0, so it fails
  // there, before any question of the file lock.
  EXPECT_EQ(-1, fuqzr_open(&again, &a.ctx, 0));

  char name[FUQZR_STR_ID_LEN];
  fuqzr_get_str_id(&a.fz, name, sizeof name);
  osal_psys_mutex lock = osal_psysmutex_open(name, 1);
  ASSERT_NE(nullptr, lock);

  {
    OpenFunc b;  // its own context: the USB side alone does not refuse
    fuqzr_t &fz = b.fz;
    UsbEnum_FindMulti(&b.ctx, kBoardIds, 4);
    fuqzr_init_def(&fz);
    // Only fuqzr_open is called, without a claim. That is why it succeeds here although the first
    // opener has the interface claimed.
    ASSERT_EQ(0, fuqzr_open(&fz, &b.ctx, 0));
    char name_b[FUQZR_STR_ID_LEN];
    fuqzr_get_str_id(&fz, name_b, sizeof name_b);
    EXPECT_STREQ(name, name_b);
    EXPECT_EQ(nullptr, osal_psysmutex_open(name_b, 1));
  }

  // Tries the open and the lock in a separate process and returns its exit code: 0 when both
  // succeed, 6 when the open fails, 7 when the lock is refused, and -1 when the child did not exit
  // normally.
  auto child_open = [&]() {
    pid_t pid = fork();
    if (pid == 0) {
      OpenFunc c;
      if (c.open(0, 0, false)) _exit(6);
      char n[FUQZR_STR_ID_LEN];
      fuqzr_get_str_id(&c.fz, n, sizeof n);
      osal_psys_mutex l = osal_psysmutex_open(n, 1);
      // _exit ends the child without running inherited exit handlers or destructors, and keeps it
      // from carrying on with the rest of the test.
      _exit(l ? 0 : 7);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // The same child is run twice. While the lock is held it gets as far as the lock and reports 7;
  // once the lock and the first function are closed it reports 0.
  EXPECT_EQ(7, child_open());
  osal_psysmutex_close(lock);
  EXPECT_EQ(0, fuqzr_close(&a.fz));
  EXPECT_EQ(0, child_open());
}

TEST_F(Driver, RegisterBanks) {
  add_board();
  OpenFunc f;
  ASSERT_EQ(0, f.open(1));
  int before = sim.log_count();
  uint8_t b[8] = {};
  // 16 and 4096 are the first values past each range, so an off-by-one in either bound would let
  // them through.
  EXPECT_EQ(-1, fuqzr_reg_rd(&f.fz, 16, 0, b, 4));
  EXPECT_TRUE(logged("USB invalid bank 16 (0 .. 15)"));
  EXPECT_EQ(-1, fuqzr_reg_wr(&f.fz, 0, 4096, b, 4));
  EXPECT_TRUE(logged("USB invalid index 4096 (0 .. 4095)"));
  EXPECT_EQ(before, sim.log_count());  // refused before any transfer

  const uint8_t w[4] = {1, 2, 3, 4};
  EXPECT_EQ(4, fuqzr_reg_wr(&f.fz, 5, 0x123, w, 4));
  EXPECT_EQ(0, memcmp(sim.bank(0, 1, 5) + 0x123, w, 4));
  EXPECT_EQ(4, fuqzr_reg_rd(&f.fz, 5, 0x123, b, 4));
  EXPECT_EQ(0, memcmp(b, w, 4));
  // Counting from the earlier log position leaves out the transfers made by the open, so entry 0
  // is the write and entry 1 the read.
  auto ctl = calls(QZRSIM_OP_CONTROL, before);
  ASSERT_EQ(2u, ctl.size());
  // Both are vendor requests addressed to an interface; they differ in the direction bit 0x80,
  // which is set for the read.
  EXPECT_EQ(0x41, ctl[0].request_type);
  EXPECT_EQ(0xC1, ctl[1].request_type);
  EXPECT_EQ(0xE0, ctl[1].request);
  // Bank and index share the 16-bit value field: the bank takes the top 4 bits and the index the
  // low 12, here 0x5123. This is what limits banks to 15 and indexes to 4095.
  EXPECT_EQ(5 << 12 | 0x123, ctl[1].value);
  EXPECT_EQ(1, ctl[1].index);
  EXPECT_EQ(100u, ctl[1].timeout);
}

TEST_F(Driver, ConfigurationTextAndBoardId) {
  auto c = board();
  strcpy(c.cfg_text, "fw 2.2 QZR42 outputs 2");  // 22 characters
  sim.add_device(&c);
  OpenFunc f;
  ASSERT_EQ(0, f.open(0));
  char text[64];
  EXPECT_EQ(22, fuqzr_get_dev_cfg(&f.fz, text, sizeof text));
  EXPECT_STREQ(c.cfg_text, text);
  // A text that fills the buffer still ends inside it.
  char small[8];
  // Filling the buffer with a non-zero byte makes a missing terminator visible. Of the 8 bytes, 7
  // hold text and the last holds the terminator, and the return value counts the text alone.
  memset(small, 'x', sizeof small);
  EXPECT_EQ(7, fuqzr_get_dev_cfg(&f.fz, small, sizeof small));
  EXPECT_STREQ("fw 2.2 ", small);

  int id = 0;
  // The number is read from the digits after QZR. A text without the keyword is no error: the call
  // returns 0 and sets the id to -1. A keyword followed by no digit, or by a number too large to
  // hold, returns -1.
  EXPECT_EQ(0, fuqzrcfg_get_id(&f.fz, text, &id));
  EXPECT_EQ(42, id);
  EXPECT_EQ(0, fuqzrcfg_get_id(&f.fz, "no keyword here", &id));
  EXPECT_EQ(-1, id);
  EXPECT_EQ(-1, fuqzrcfg_get_id(&f.fz, "QZRx1", &id));
  EXPECT_EQ(-1, fuqzrcfg_get_id(&f.fz, "QZR99999999999999999999", &id));
}

TEST_F(Driver, StartAndStopRequests) {
  add_board();
  OpenFunc f;
  ASSERT_EQ(0, f.open(0));
  // Counter and state are given leftover values so that the checks after the start show it
  // resetting them, not merely finding them fresh.
  f.fz.stats.frames = 5;
  f.fz.gstate = FUQZR_GS_STARTED;
  int from = sim.log_count();
  sim.stall(0, 0);
  ASSERT_EQ(0, fuqzr_bulk_start(&f.fz, 0, 1));
  EXPECT_EQ(FUQZR_GS_SYNCH_OK, f.fz.gstate);
  EXPECT_EQ(0u, f.fz.stats.frames);
  // A time-out of 0 would make libusb wait without limit. The stop replaces it with 9000, as
  // ctl[1] shows, while 250 is passed on unchanged to ctl[2].
  EXPECT_EQ(0, fuqzr_bulk_stop_timed(&f.fz, 0));
  EXPECT_EQ(0, fuqzr_bulk_stop_timed(&f.fz, 250));
  auto halt = calls(QZRSIM_OP_CLEAR_HALT, from);
  ASSERT_EQ(1u, halt.size());
  EXPECT_EQ(0x81, halt[0].index);
  auto ctl = calls(QZRSIM_OP_CONTROL, from);
  ASSERT_EQ(3u, ctl.size());
  EXPECT_EQ(0xF0, ctl[0].request);
  EXPECT_EQ(5000u, ctl[0].timeout);
  EXPECT_EQ(0xF1, ctl[1].request);
  EXPECT_EQ(9000u, ctl[1].timeout);
  EXPECT_EQ(250u, ctl[2].timeout);
  qzrsim_usb_fn_state_t st;
  sim.state(0, 0, &st);
  EXPECT_EQ(1u, st.starts);
  EXPECT_FALSE(st.halted);

  // The fault applies to one request only, so the start further down meets just its own failure.
  // Both calls hand the libusb code back unchanged.
  sim.fail_ctrl(0, 0xF1, LIBUSB_ERROR_TIMEOUT, 1);
  EXPECT_EQ(LIBUSB_ERROR_TIMEOUT, fuqzr_bulk_stop(&f.fz));
  EXPECT_TRUE(logged("USB stop error -7 time out 100"));
  sim.fail_ctrl(0, 0xF0, LIBUSB_ERROR_PIPE, 1);
  EXPECT_EQ(LIBUSB_ERROR_PIPE, fuqzr_bulk_start(&f.fz, 0, 0));
  EXPECT_TRUE(logged("USB bulk start -9"));
}

// Opens function 0 of a board whose data source is removed, so the only transfers waiting are
// those a test pushes itself. The board has to be on the bus before the open.
class Flush : public SimUsb {
 protected:
  OpenFunc f;
  void SetUp() override {
    SimUsb::SetUp();
    add_board();
    sim.set_source(0, 0, nullptr);
    ASSERT_EQ(0, f.open(0));
    // Far above what draining takes on a loaded machine; the time-out
    // cases give theirs.
    f.fz.flush_time_out = 10000;
  }
  size_t bulk_reads(int from) { return calls(QZRSIM_OP_BULK, from).size(); }
};

TEST_F(Flush, NothingQueuedReadsNothing) {
  int from = sim.log_count();
  EXPECT_EQ(0, fuqzr_bulk_flush(&f.fz, 1));
  EXPECT_EQ(0u, bulk_reads(from));
}

TEST_F(Flush, StopsARunningDeviceAndDrainsEveryQueuedTransfer) {
  ASSERT_EQ(0, fuqzr_bulk_start(&f.fz, 0, 0));
  uint8_t junk[3000] = {};
  // Each push is a transfer of its own, and the flush is expected to spend one bulk read on each:
  // three pushes, three reads, nothing left queued.
  for (int i = 0; i < 3; i++) sim.push(0, 0, junk, sizeof junk, 0);
  int from = sim.log_count();
  EXPECT_EQ(0, fuqzr_bulk_flush(&f.fz, 1));
  qzrsim_usb_fn_state_t st;
  sim.state(0, 0, &st);
  EXPECT_FALSE(st.running);
  EXPECT_EQ(0, st.queued);
  EXPECT_EQ(3u, bulk_reads(from));
  auto ctl = calls(QZRSIM_OP_CONTROL, from);
  ASSERT_FALSE(ctl.empty());
  // The flush asks for the count first, a register read of bank 0 at index 4, and only then sends
  // the stop. Draining comes after both.
  EXPECT_EQ(0xE0, ctl[0].request);
  EXPECT_EQ(4, ctl[0].value);
  EXPECT_EQ(0xF1, ctl[1].request);
}

// The result tells the cause: -1 when the count cannot be read, -2 when the budget runs out, -3
// after the second failed read. A single failed read is logged and reading goes on; the short
// transfer that follows ends the flush with 0.
TEST_F(Flush, FailuresAndTimeOuts) {
  struct Case {
    const char *name;
    std::function<void(qzrsim_usb_api_t &)> arrange;
    int budget;
    int expect;
    const char *message;
  } cases[] = {
      {"data without end", [](auto &s) { s.push_fill(0, 0, 0x55, SIZE_MAX, 0); }, 100, -2,
       "USB time out while flushing after"},
      {"two failed reads", [](auto &s) { s.push_fill(0, 0, 1, 100, 0); s.fail_bulk(0, 0, LIBUSB_ERROR_IO, 2); }, 10000, -3,
       "USB 2 max error while flushing in"},
      {"one failed read then a short one",
       [](auto &s) { s.push_fill(0, 0, 1, 100, 0); s.fail_bulk(0, 0, LIBUSB_ERROR_IO, 1); }, 10000, 0,
       "USB 1 error while flushing"},
      {"count unreadable", [](auto &s) { s.fail_ctrl(0, 0xE0, 2, 1); }, 10000, -1, "USB fuqzr_bulk_req_cnt rc 2"},
      // A budget of 0 must not turn into libusb's endless wait.
      {"budget 0", [](auto &s) { s.push_gap(0, 0, 60000); s.push_fill(0, 0, 1, 100, 0); }, 0, -2,
       "USB time out while flushing after"},
  };
  // The fixture's function is closed first, because sim.reset() in the loop clears the bus it was
  // opened on.
  fuqzr_close(&f.fz);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim.reset();
    msgs.clear();
    add_board();
    sim.set_source(0, 0, nullptr);
    OpenFunc g;
    ASSERT_EQ(0, g.open(0));
    c.arrange(sim);
    g.fz.flush_time_out = c.budget;
    int from = sim.log_count();
    EXPECT_EQ(c.expect, fuqzr_bulk_flush(&g.fz, 0));
    EXPECT_TRUE(logged(c.message));
    // libusb takes a time-out of 0 as wait for ever, so what remains of the budget must never
    // reach a bulk read as 0.
    for (auto &b : calls(QZRSIM_OP_BULK, from)) EXPECT_NE(0u, b.timeout);
  }
}

// When the stop fails, its libusb code becomes the result of the flush.
TEST_F(Flush, StopFailureIsReturned) {
  ASSERT_EQ(0, fuqzr_bulk_start(&f.fz, 0, 0));
  sim.fail_ctrl(0, 0xF1, LIBUSB_ERROR_TIMEOUT, 1);
  EXPECT_EQ(LIBUSB_ERROR_TIMEOUT, fuqzr_bulk_flush(&f.fz, 1));
  EXPECT_TRUE(logged("USB fail to stop  -7"));
}

// The device keeps its log in bank 2: a 4-byte running count, then 8 slots of 100 bytes used in
// turn. Error n lies in slot (n - 1) % 8, so error 6 is in slot 5 and error 9 overwrites error 1.
// The host side keeps in dev_err_cnt the count it has already reported.
class ErrorLog : public SimUsb {
 protected:
  OpenFunc f;
  void SetUp() override {
    SimUsb::SetUp();
    add_board();
    ASSERT_EQ(0, f.open(0));
  }
  void log_up_to(uint32_t n) {
    char t[16];
    // Numbering continues from the device's own count, so each text carries its error number:
    // after 8 errors, log_up_to(11) adds err9, err10 and err11.
    for (uint32_t i = current() + 1; i <= n; i++) {
      snprintf(t, sizeof t, "err%u", i);
      sim.log_error(0, 0, t);
    }
  }
  uint32_t current() {
    uint32_t c;
    memcpy(&c, sim.bank(0, 0, 2), 4);
    return c;
  }
  std::string get(int n_err = 8, int size = 1024) {
    std::vector<char> b((size_t)size);
    int n = fuqzr_get_errstr(&f.fz, n_err, b.data(), size);
    // A failure comes back as its code in text form, which lets the tests compare every outcome as
    // a string.
    if (n < 0) return std::to_string(n);
    EXPECT_EQ((int)strlen(b.data()), n);
    return std::string(b.data());
  }
};

TEST_F(ErrorLog, NewErrorsNewestFirst) {
  log_up_to(8);
  f.fz.dev_err_cnt = 8;
  EXPECT_EQ("no new error logged yet", get());
  // The device count of 11 less the 8 already seen gives three new errors. Reading them moves
  // dev_err_cnt to 11, so the next call finds nothing.
  log_up_to(11);
  EXPECT_EQ("err11\nerr10\nerr9 ", get());
  EXPECT_EQ("no new error logged yet", get());
  // A count that is a multiple of 8 keeps its errors (8 new ones since 8).
  f.fz.dev_err_cnt = 8;
  log_up_to(16);
  EXPECT_EQ("err16\nerr15\nerr14\nerr13\nerr12\nerr11\nerr10\nerr9 ", get());
  // More than the ring holds: the 8 newest, and a warning for the rest.
  log_up_to(26);
  EXPECT_EQ("err26\nerr25\nerr24\nerr23\nerr22\nerr21\nerr20\nerr19 ", get());
  // 26 less 16 makes 10 new errors, of which the ring still has 19 to 26; 17 and 18 are the two
  // reported as lost.
  EXPECT_TRUE(logged("USB less error retrieved than available (2) since some get lost"));
}

TEST_F(ErrorLog, DeviceRestartAndBoundedTexts) {
  log_up_to(5);
  // A host count of 9 above the device's 5 cannot be a number of new errors. It is taken as a
  // counter that began again, and all 5 entries are returned.
  f.fz.dev_err_cnt = 9;
  EXPECT_EQ("err5\nerr4\nerr3\nerr2\nerr1 ", get());
  EXPECT_TRUE(logged("USB device counter changes externally"));
  // A text without its terminator is cut at its 100 bytes.
  uint8_t *log = sim.bank(0, 0, 2);
  memset(log + 4 + 5 * 100, 'A', 100);
  // The byte after the full slot is set as well, so a copy that ran on would show a B behind the
  // 100 letters.
  log[4 + 6 * 100] = 'B';
  uint32_t six = 6;
  memcpy(log, &six, 4);
  EXPECT_EQ(std::string(100, 'A') + " ", get());
  // A small buffer ends inside itself.
  log_up_to(8);
  // Errors 7 and 8 are new here. The 9-byte buffer takes 8 characters and the terminator, which
  // cuts the second entry short.
  EXPECT_EQ("err8\nerr", get(8, 9));
}

TEST_F(ErrorLog, ReadFailures) {
  // A positive value simulates a transfer that delivered only 100 bytes, which is reported as -1.
  // The negative libusb code below is returned as it is; it happens to be -1 too, so the logged
  // messages tell the two apart.
  sim.fail_ctrl(0, 0xE0, 100, 1);
  EXPECT_EQ("-1", get());
  EXPECT_TRUE(logged("USB not enough data 100 to get full error logs"));
  sim.fail_ctrl(0, 0xE0, LIBUSB_ERROR_IO, 1);
  char b[16];
  EXPECT_EQ(LIBUSB_ERROR_IO, fuqzr_get_errstr(&f.fz, 8, b, sizeof b));
  EXPECT_TRUE(logged("USB err -1"));
}

TEST_F(ErrorLog, OpenReadsTheCountWhenManaged) {
  log_up_to(3);
  OpenFunc g;
  ASSERT_EQ(0, g.open(1));
  EXPECT_EQ(0u, g.fz.dev_err_cnt);
  // Function 1 must be given up before it can be opened again, otherwise the claim would be
  // refused as busy.
  fuqzr_close(&g.fz);
  UsbEnumCtx_Release(&g.ctx);
  sim.log_error(0, 1, "x");
  sim.log_error(0, 1, "y");
  OpenFunc h;
  ASSERT_EQ(0, h.open(1, FUQZR_OPT_ERR_MANAGE));
  // The count belongs to the function opened: the 2 errors logged on function 1, not the 3 on
  // function 0.
  EXPECT_EQ(2u, h.fz.dev_err_cnt);
}

TEST_F(Driver, FormatsStatistics) {
  fuqzr_t fz{};
  // Eight different values make a counter printed under the wrong label show up.
  fz.stats = {1, 2, 3, 4, 5, 6, 7, 8};
  char b[256];
  int n = fuqzr_format_stats(&fz, b, sizeof b);
  EXPECT_STREQ(
      "frames 1\nresynch 2\nerr_buf_sz 3\nerr_off_synch 4\nerr_assumed_synch 5\nreq_time_out 6\nreq_io_err 7\n"
      "time_out 8\n",
      b);
  EXPECT_EQ((int)strlen(b), n);
  char small[12];
  // The result is the number of characters stored, 11 in a 12-byte buffer, not the full length
  // that snprintf would report.
  EXPECT_EQ(11, fuqzr_format_stats(&fz, small, sizeof small));
  EXPECT_STREQ("frames 1\nre", small);
}

}  // namespace
