// QZRL_capture_API_x64 through its exports on the libusb stand-in.
#include <libusb.h>

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <memory>

#include "cap_api_fixture.h"
#include "sim_frame_ring.h"
#include "u_qzr_def.h"

namespace {

// One step of a life cycle: the call, its code, and whether it went into the
// error ring (with its message).
struct Step {
  // Printed with each failed check, since all steps share the same source lines.
  const char *what;
  std::function<int()> call;
  int code;
  bool logged;
};

// Runs the steps in order against one shared library state, so each step depends on those before
// it. Whether a call was logged is judged by the growth of the " err #" message count, and a
// logged code must also be the newest one in the ring.
void run_steps(CapApi &t, const std::vector<Step> &steps) {
  for (const auto &s : steps) {
    const int before = t.n_errors();
    EXPECT_EQ(s.code, s.call()) << s.what;
    if (s.logged) {
      // Exactly one more entry: a call that logged its error at two levels would fail here too.
      EXPECT_EQ(before + 1, t.n_errors()) << s.what << ": not logged";
      EXPECT_EQ(QZRG_GetErrorText(s.code), CapApi::err_text()) << s.what;
    } else {
      EXPECT_EQ(before, t.n_errors()) << s.what << ": logged";
    }
  }
}

}  // namespace

TEST_F(CapApi, VersionAndBuildTexts) {
  DWORD v = 0;
  // Larger than the 256 bytes the call may fill, and preset to 0x5A, so the byte just past the
  // limit shows an overrun.
  char info[300];
  memset(info, 0x5A, sizeof info);
  EXPECT_EQ(0u, Cap_API_GetVersion(&v, info));
  EXPECT_EQ(0x000301B2u, v);
  EXPECT_STREQ("Apr 26 2021", info);
  // The whole rest of the field must be zeroed, not just one terminator, so no old caller bytes
  // remain in it.
  for (int i = (int)strlen(info); i < CAP_API_STR_INFO_LEN; i++) ASSERT_EQ(0, info[i]) << i;
  EXPECT_EQ(0x5A, info[CAP_API_STR_INFO_LEN]) << "more than 256 bytes written";

  v = 0;
  EXPECT_EQ(0u, Cap_API_GetBuildInfo(&v, info));
  EXPECT_EQ(0x000301B2u, v);
  EXPECT_STREQ("Apr 26 2021-19:30:34 GIT core=v3.1b2-0-g9d08546 OSAL=v3.1b0-0-g0b78f35 HUSB=v2.2b2-0-gfecd5b9", info);
  // The grabber library compares the 17 characters after "core=".
  EXPECT_EQ("v3.1b2-0-g9d08546", std::string(strstr(info, "core=") + 5, 17));
}

TEST_F(CapApi, ErrorTextsOfAnyCode) {
  // The error ring belongs to the library, and SetUp doesn't clear it, so this holds only if no
  // earlier test in the same process logged an error.
  EXPECT_EQ("No error", err_text()) << "before any error";
  const struct {
    int code;
    const char *text;
  } cases[] = {
      {0, "No error"},
      {3, "Not initialized to Fini (mutli fini ? init ever used ?"},
      {-3, "Not initialized to Fini (mutli fini ? init ever used ?"},
      {13, "fail to stop  usb streaming"},
      {25, "unknown unspecified error"},
      {-25, "unknown unspecified error"},
      {26, "unknown unspecified error"},
      {99, "unknown unspecified error"},
      {INT_MAX, "unknown unspecified error"},
      {INT_MIN, "unknown unspecified error"},
      {INT_MIN + 1, "unknown unspecified error"},
  };
  // The sign is dropped, so 3 and -3 share a text. Codes above 25 in magnitude get the last text,
  // including INT_MIN, whose magnitude doesn't fit an int.
  for (const auto &c : cases) EXPECT_STREQ(c.text, QZRG_GetErrorText(c.code)) << c.code;
  size_t longest = 0;
  for (int c = 0; c <= QZRHG_MSG_LAST; c++) longest = std::max(longest, strlen(QZRG_GetErrorText(c)));
  // Equality, not just an upper bound: callers size their buffers with this constant plus one for
  // the terminator, as err_text() does, so a longer text must raise it.
  EXPECT_EQ((size_t)QZRHG_MSG_MAX_LEN, longest);
}

TEST_F(CapApi, ErrorRingKeepsTheNewestOf33) {
  // Entries 0 to 31 fill slots 1 to 31 and then slot 0. The entry numbers checked below count from
  // the start of the process, so this test needs a ring nobody has written to.
  for (int i = 0; i < 32; i++) ASSERT_EQ(1u, Cap_API_SendFrame(0, nullptr, 0, 0));
  EXPECT_EQ(3u, Cap_API_Fini());
  EXPECT_EQ(QZRG_GetErrorText(3), err_text()) << "the 33rd error overwrote the slot of the 1st";
  EXPECT_TRUE(logged(" err #32 3 => Not initialized")) << "entries count from 0";
  // Entries 33 to 63 carry the ring through a second full turn, ending in slot 0: 32 + 1 + 31 = 64
  // errors in all.
  for (int i = 0; i < 31; i++) ASSERT_EQ(1u, Cap_API_GetProperty(0, nullptr));
  EXPECT_EQ(QZRG_GetErrorText(1), err_text());
  EXPECT_EQ(64, n_errors());
}

// Walks the single legacy device through its states: not initialised (3), initialised (9 for a
// grab, 10 for a stop), started, stopped and closed. Refused calls sit between the accepted ones
// to show that they change no state.
TEST_F(CapApi, LegacyLifeCycle) {
  add_board();
  std::vector<uint8_t> buf(kGrabBuf);
  // The odd starting values make an output that was never written stand out in the checks after
  // the run.
  DWORD n = 0, ids[1] = {99}, state = 99, to = 0, used = 77;
  uint32_t u32 = 77;
  // One lambda for several steps: the same grab is refused for a different reason in each state,
  // giving 3, 9 and 14.
  auto grab = [&] { return (int)Cap_API_GrabFromStream(0, &used, buf.data()); };
  const std::vector<Step> steps = {
      {"fini before init", [] { return (int)Cap_API_Fini(); }, 3, true},
      {"state before init", [&] { return (int)Cap_API_GetStreamState(0, &state); }, 3, true},
      {"start before init", [] { return (int)Cap_API_Start(0, 1000, kGrabBuf); }, 3, true},
      {"grab before init", grab, 3, true},
      {"stop before init", [] { return (int)Cap_API_Stop(0, 0); }, 3, true},
      {"get grab time-out before init", [&] { return (int)Cap_API_GetGrabTimeOut(0, &to); }, 3, true},
      {"set grab time-out before init", [] { return (int)Cap_API_SetGrabTimeOut(0, 10); }, 3, true},
      {"board id before init", [&] { return (int)Cap_API_get_board_id(&u32); }, 3, true},
      {"flush before init", [] { return QZRL_dev_stop(); }, 3, true},
      {"endpoint size before init", [&] { return QZRG_usb_epsize(0, &u32); }, 3, true},
      {"flush time-out before init", [] { return QZRG_FlushTimeOut(0, 10); }, 3, true},
      {"stream count query", [&] { return (int)Cap_API_Init(0, nullptr, &n); }, 0, false},
      {"the query opened nothing", [] { return (int)Cap_API_Start(0, 1000, kGrabBuf); }, 3, true},
      {"init", [&] { return (int)Cap_API_Init(0, ids, &n); }, 0, false},
      {"second init", [&] { return (int)Cap_API_Init(0, ids, &n); }, 2, true},
      {"grab before start", grab, 9, true},
      {"stop before start", [] { return (int)Cap_API_Stop(0, 0); }, 10, true},
      {"start with 1000 bytes", [] { return (int)Cap_API_Start(0, 1000, 1000); }, 11, true},
      {"start with 1500 bytes", [] { return (int)Cap_API_Start(0, 1000, 1500); }, 0, false},
      {"second start", [] { return (int)Cap_API_Start(0, 1000, kGrabBuf); }, 9, true},
      {"state started", [&] { return (int)Cap_API_GetStreamState(0, &state); }, 0, false},
      {"grab into the first start's 1024 bytes", grab, 14, true},
      {"flush while started", [] { return QZRL_dev_stop(); }, 10, true},
      {"stop", [] { return (int)Cap_API_Stop(0, 0); }, 0, false},
      {"flush", [] { return QZRL_dev_stop(); }, 0, false},
      {"grab time-out", [&] { return (int)Cap_API_GetGrabTimeOut(0, &to); }, 0, false},
      {"no properties", [] { return (int)Cap_API_GetNumProperties(); }, 0, false},
      {"get property", [] { return (int)Cap_API_GetProperty(0, nullptr); }, 1, true},
      {"set property", [] { return (int)Cap_API_SetProperty(0, nullptr); }, 1, true},
      {"send frame", [] { return (int)Cap_API_SendFrame(0, nullptr, 0, 0); }, 1, true},
      {"start with callback", [] { return (int)Cap_API_StartWithGrabCallback(0, 0, 0, nullptr); }, 1, true},
      {"fini", [] { return (int)Cap_API_Fini(); }, 0, false},
      {"second fini", [] { return (int)Cap_API_Fini(); }, 3, true},
  };
  run_steps(*this, steps);
  EXPECT_EQ(1u, n);
  EXPECT_EQ(0u, ids[0]);
  // The default grab time-out: the attempt to set 10 before init was refused with 3 and left no
  // trace.
  EXPECT_EQ(2000u, to);
  // 1500 is rounded down to the next multiple of 1024, while 1000 would round down to 0 and is
  // refused with 11.
  EXPECT_TRUE(logged("provided buffer 1500 size is not 1KB align capture will be trunc down to 1024"));
  EXPECT_EQ(1, count("trunc down")) << "the refused start wrote no truncation";
  // The second start asked for 133 KB but was refused with 9, so the grab still worked with 1024
  // bytes, too few for a frame, and failed with 14.
  EXPECT_EQ(1024u, used) << "the refused start left the buffer size at 1024";
  EXPECT_FALSE(claimed(0, 0));
}

// The same life cycle through handles. Here several refusals return their code without an
// error-ring entry, for instance a grab before start, which the legacy call does log; the last
// column of the steps pins down which.
TEST_F(CapApi, HandleLifeCycle) {
  add_board();
  std::vector<uint8_t> buf(kGrabBuf);
  uint64_t h = 0;
  uint32_t u32 = 77;
  ASSERT_EQ(0, QZRG_Init(0, &h));
  ASSERT_NE(0u, h);
  // Init already claims the USB interface, so a second user is kept out before streaming starts.
  EXPECT_TRUE(claimed(0, 0));
  const std::vector<Step> steps = {
      // A zero handle is never a device.
      {"fini 0", [] { return QZRG_Fini(0); }, 3, false},
      {"start 0", [] { return QZRG_Start(0, 1000, kGrabBuf); }, 3, false},
      {"grab 0", [&] { return QZRG_GrabFromStream(0, &u32, buf.data()); }, 3, false},
      {"stop 0", [] { return QZRG_Stop(0, 0); }, 3, false},
      {"flush 0", [] { return QZRG_dev_stop(0); }, 3, true},
      {"board id 0", [&] { return QZRG_get_board_id(0, &u32); }, 3, false},
      {"grab before start", [&] { return QZRG_GrabFromStream(h, &u32, buf.data()); }, 9, false},
      {"stop before start", [&] { return QZRG_Stop(h, 0); }, 10, true},
      {"start with 0 bytes", [&] { return QZRG_Start(h, 1000, 0); }, 11, true},
      {"start", [&] { return QZRG_Start(h, 1000, kGrabBuf); }, 0, false},
      {"second start", [&] { return QZRG_Start(h, 1000, 1024); }, 9, true},
      {"flush while started", [&] { return QZRG_dev_stop(h); }, 10, true},
      {"grab", [&] { return QZRG_GrabFromStream(h, &u32, buf.data()); }, 0, false},
      {"stop", [&] { return QZRG_Stop(h, 50); }, 0, false},
      {"flush", [&] { return QZRG_dev_stop(h); }, 0, false},
      {"endpoint size", [&] { return QZRG_usb_epsize(h, &u32); }, 0, false},
      {"fini", [&] { return QZRG_Fini(h); }, 0, false},
  };
  run_steps(*this, steps);
  EXPECT_EQ(1024u, u32) << "endpoint packet size";
  EXPECT_FALSE(claimed(0, 0));
  // Reset to a value that is neither an endpoint size nor 0, so the 0 below proves that the
  // failing call wrote the output.
  u32 = 77;
  EXPECT_EQ(3, QZRG_usb_epsize(0, &u32)) << "closed legacy device";
  EXPECT_EQ(0u, u32) << "no stale value from a closed legacy device";
}

TEST_F(CapApi, EnumerationIntoAShortArray) {
  // Three functions on the first board and two on the second give the ids 0, 1, 2 and 4, 5. Id 3
  // is skipped because every device takes a block of four.
  add_board(4, 3);
  add_board(5, 2, "1002");
  DWORD n = 0;
  BYTE ids[8];
  memset(ids, 0xEE, sizeof ids);
  EXPECT_EQ(0u, Cap_API_Enum_Devices(2, ids, &n));
  // The count is the number of functions found, not the number stored, so a caller with a short
  // array can tell how much room it needs.
  EXPECT_EQ(5u, n);
  EXPECT_EQ(0, ids[0]);
  EXPECT_EQ(1, ids[1]);
  EXPECT_EQ(0xEE, ids[2]) << "written past the array size";
  EXPECT_EQ(0u, Cap_API_Enum_Devices(8, ids, &n));
  const BYTE want[5] = {0, 1, 2, 4, 5};  // device * 4 + function
  EXPECT_EQ(0, memcmp(want, ids, 5));
  EXPECT_EQ(0xEE, ids[5]);

  sim.reset();
  EXPECT_EQ(0u, Cap_API_Enum_Devices(8, ids, &n));
  EXPECT_EQ(0u, n);
  // Starts non-zero to show that a failed init clears the handle, so a caller can't go on with an
  // old one.
  uint64_t h = 1;
  EXPECT_EQ(4, QZRG_Init(0, &h)) << "no function at all";
  EXPECT_EQ(0u, h);
}

// An id holds the function in its two low bits and, above them, either the device's position or
// its serial number. So 5 is function 1 of the device at position 1, and (2002 << 2) | 1 = 8009
// reaches the same function by serial.
TEST_F(CapApi, DeviceIdsByPositionAndSerial) {
  add_board(4, 2, "1001");
  add_board(5, 2, "2002");
  add_board(6, 2, "A17");
  const struct {
    uint32_t id;
    int rc;
    int dev, itf;
  } cases[] = {
      {0, 0, 0, 0},
      {4 * 1 + 1, 0, 1, 1},
      {4 * 2 + 0, 0, 2, 0},
      {4 * 1 + 2, 5, -1, -1},
      {4 * 7, 5, -1, -1},
      {(2002u << 2) | 1, 0, 1, 1},
      {(1001u << 2) | 0, 0, 0, 0},
      {(3003u << 2) | 0, 5, -1, -1},
      {(2002u << 2) | 3, 5, -1, -1},
  };
  // Refused ids cover an absent function (6 is function 2 of a board that has two), an absent
  // position (28 is position 7), an unknown serial, and a known serial with an absent function.
  for (const auto &c : cases) {
    uint64_t h = 0;
    EXPECT_EQ(c.rc, QZRG_Init(c.id, &h)) << "id " << c.id;
    if (c.rc == 0) {
      EXPECT_TRUE(claimed(c.dev, c.itf)) << "id " << c.id;
      EXPECT_EQ(0, QZRG_Fini(h));
    } else {
      EXPECT_EQ(0u, h);
    }
    // Checked after successes and failures alike: looking for a serial may open other boards on
    // the way, and none of them may stay claimed.
    for (int d = 0; d < 3; d++)
      for (int i = 0; i < 2; i++) EXPECT_FALSE(claimed(d, i)) << "id " << c.id << " left " << d << "/" << i;
  }
  // A serial that isn't a number only earns a warning; the search goes on past that board.
  EXPECT_TRUE(logged("fail to get id from serial str A17"));

  // Serial ids are probed in the legacy device's record: not while it is open.
  DWORD ids[1], n;
  ASSERT_EQ(0u, Cap_API_Init(0, ids, &n));
  uint64_t h = 0;
  // The same id succeeded in the table above; only the open legacy device makes it fail now.
  EXPECT_EQ(5, QZRG_Init((2002u << 2) | 1, &h));
  EXPECT_TRUE(logged("fail to open for id check"));
  EXPECT_EQ(0u, Cap_API_Fini());
}

// Makes init fail at the lock, at the claim and at the open, and then succeed on the same
// function, which it can do only if each failure gave back what it had already taken.
TEST_F(CapApi, OpenFailuresLeaveNothingBehind) {
  add_board();
  DWORD ids[1], n;
  ASSERT_EQ(0u, Cap_API_Init(0, ids, &n));
  uint64_t h = 0;
  EXPECT_EQ(7, QZRG_Init(0, &h)) << "the legacy device holds the function's lock";
  EXPECT_TRUE(logged("sys mutex VF055P5A10_I0_B1A4 acquire fail already used ?"));
  EXPECT_EQ(QZRG_GetErrorText(7), err_text());
  // The lock is held per function and not per board, so function 1 opens while function 0 is in
  // use.
  EXPECT_EQ(0, QZRG_Init(1, &h)) << "the other function is free";
  EXPECT_EQ(0, QZRG_Fini(h));
  EXPECT_EQ(0u, Cap_API_Fini());

  sim.dev_fault(0, QZRSIM_CLAIM_FAIL, LIBUSB_ERROR_BUSY);
  EXPECT_EQ(8, QZRG_Init(0, &h));
  // The claim fault is still set, yet the result changes from 8 to 6, because opening the device
  // comes before claiming its interface.
  sim.dev_fault(0, QZRSIM_OPEN_FAIL, LIBUSB_ERROR_ACCESS);
  EXPECT_EQ(6, QZRG_Init(0, &h));
  sim.dev_fault(0, QZRSIM_OPEN_FAIL, 0);
  sim.dev_fault(0, QZRSIM_CLAIM_FAIL, 0);
  EXPECT_EQ(0, QZRG_Init(0, &h)) << "a failed open kept a lock or a reference";
  EXPECT_EQ(0, QZRG_Fini(h));
}

// The id is the number following "QZR" anywhere in the configuration text. A text without that
// mark isn't an error: the call returns 0 and the id 0xFFFFFFFF.
TEST_F(CapApi, BoardIdFromTheConfigurationText) {
  const struct {
    const char *cfg;
    int fail_ctrl;  // libusb error of the 0xFE request, 0: none
    int rc;
    uint32_t id;
  } cases[] = {
      {"QZR1001 usb capture fw 2.2", 0, 0, 1001},
      {"fw 2.2 board QZR7", 0, 0, 7},
      {"usb capture fw 2.2", 0, 0, 0xFFFFFFFFu},
      {"QZRx usb capture", 0, 24, 77},
      {"QZR1001", LIBUSB_ERROR_PIPE, 23, 77},
  };
  for (const auto &c : cases) {
    sim.reset();
    add_board(4, 1, "1001", c.cfg);
    if (c.fail_ctrl) sim.fail_ctrl(0, 0xFE, c.fail_ctrl, 1);
    uint64_t h = 0;
    ASSERT_EQ(0, QZRG_Init(0, &h));
    // Unparsable digits (24) and a failed request (23) must leave the caller's value alone, so 77
    // is expected back in those rows.
    uint32_t id = 77;
    EXPECT_EQ(c.rc, QZRG_get_board_id(h, &id)) << c.cfg;
    EXPECT_EQ(c.id, id) << c.cfg;
    if (c.rc) {
      EXPECT_EQ(QZRG_GetErrorText(c.rc), err_text()) << c.cfg;
    }
    EXPECT_EQ(0, QZRG_Fini(h));
  }
  // The board of the last row is still attached and its single injected failure is used up, so the
  // legacy call now reads 1001 from the very text that failed before.
  DWORD ids[1], n;
  ASSERT_EQ(0u, Cap_API_Init(0, ids, &n));
  uint32_t id = 0;
  EXPECT_EQ(0u, Cap_API_get_board_id(&id));
  EXPECT_EQ(1001u, id);
  EXPECT_EQ(0u, Cap_API_Fini());
}

// A flush failure carries its own text, not an older error's.
TEST_F(CapApi, FlushFailureHasItsOwnText) {
  add_board();
  // rc is what the flush returns, -1 to -3 by the stage that failed; code is the error whose text
  // must be in the ring. The two are numbered independently, and -1 and -3 share code 16.
  const struct {
    const char *what;
    std::function<void(CapApi &)> fault;
    int rc;
    int code;
  } cases[] = {
      {"request count unreadable", [](CapApi &t) { t.sim.fail_ctrl(0, 0xE0, LIBUSB_ERROR_IO, 1); }, -1, 16},
      {"data without end", [](CapApi &t) { t.sim.push_fill(0, 0, 0x55, SIZE_MAX, 0); }, -2, 17},
      {"two failed reads",
       [](CapApi &t) {
         t.sim.push_fill(0, 0, 0x55, 4096, 0);
         t.sim.fail_bulk(0, 0, LIBUSB_ERROR_IO, 2);
       },
       -3, 16},
  };
  for (const auto &c : cases) {
    uint64_t h = 0;
    ASSERT_EQ(0, QZRG_Init(0, &h));
    // A short time-out keeps the endless-data case brief, as that flush stops only when its time
    // is up.
    ASSERT_EQ(0, QZRG_FlushTimeOut(h, 50));
    ASSERT_EQ(0, QZRG_Start(h, 1000, kGrabBuf));
    ASSERT_EQ(0, QZRG_Stop(h, 50));
    // Must succeed before the fault is set; otherwise stream data still queued could be what the
    // next flush trips over.
    ASSERT_EQ(0, QZRG_dev_stop(h)) << "drains what the stream left";
    // Puts code 1 on top of the ring, so a flush that failed without logging would show this text
    // instead of its own.
    EXPECT_EQ(1u, Cap_API_SendFrame(0, nullptr, 0, 0));  // an older error
    c.fault(*this);
    EXPECT_EQ(c.rc, QZRG_dev_stop(h)) << c.what;
    EXPECT_EQ(QZRG_GetErrorText(c.code), err_text()) << c.what;
    EXPECT_EQ(0, QZRG_Fini(h));
    // Removes faults and queued data the case may have left, so the next row starts on a clean
    // board.
    sim.reset();
    add_board();
  }
}

namespace {

// A frame header for the helpers: version ver, n descriptors of payload bytes
// each (version 2: metadata 128), buffers 32-byte aligned one after the other.
std::vector<uint8_t> frame(uint32_t ver, uint32_t n, uint32_t payload, uint32_t claim_n = 0) {
  // Rounds up to a multiple of 32: a payload of 1000 takes 1024 bytes and one of 500 takes 512.
  // The payload field keeps the unrounded length.
  const uint32_t step = (payload + 31) / 32 * 32;
  std::vector<uint8_t> f(1024 + (size_t)step * n, 0);
  auto put = [&](size_t off, uint32_t v) { memcpy(&f[off], &v, 4); };
  put(UQZR_OFF_MAGIC, UQZR_MAGIC);
  put(UQZR_OFF_VER, ver);
  put(UQZR_OFF_HDR_LEN, 1024);
  put(UQZR_OFF_TOTAL_LEN, (uint32_t)f.size());
  // claim_n lets the header announce more buffers than the frame contains, for tests of a count
  // that can't be trusted.
  put(UQZR_OFF_N_BUFFERS, claim_n ? claim_n : n);
  for (uint32_t b = 0; b < n && b < 16; b++) {
    const size_t d = UQZR_OFF_BUFFERS + UQZR_BUF_DESC_SZ * b;
    // Offsets count from the end of the 1024-byte header, so buffer 0 is at 0.
    put(d + UQZR_BUF_OFF_OFFSET, b * step);
    put(d + UQZR_BUF_OFF_PAYLOAD, payload);
    // The low 16 bits alone select the layout, so 0x10002 and 2 both get metadata. The 128 bytes
    // are part of the payload, not added to it.
    if ((ver & 0xFFFF) == 2) f[d + UQZR_BUF_OFF_META] = 128;
  }
  return f;
}

}  // namespace

TEST_F(CapApi, FrameHelpers) {
  // Buffer 1 starts at 1024 + 1024 = 2048, its data follows 128 bytes of metadata at 2176, and
  // 1000 - 128 = 872 bytes of data remain.
  const auto v2 = frame(0x10002, 2, 1000);
  // Version 1 has no metadata: buffer 2 starts at 1024 + 2 * 512 = 2048 and all 500 bytes are
  // data.
  const auto v1 = frame(1, 3, 500);
  // L2 is 1024 + 2 * 1024 = 3072. The last buffer ends at 2176 + 872 = 3048, so a transfer cut to
  // L2 - 32 = 3040 bytes no longer holds it and is refused with 20.
  const uint32_t L2 = (uint32_t)v2.size(), L1 = (uint32_t)v1.size();
  const struct {
    const char *what;
    const std::vector<uint8_t> *f;
    uint32_t len;
    unsigned buf_no;
    int rc;
    uint32_t off, olen, moff, mlen;
  } cases[] = {
      {"v2 buffer 0", &v2, L2, 0, 0, 1024 + 128, 872, 1024, 128},
      {"v2 buffer 1", &v2, L2, 1, 0, 1024 + 1024 + 128, 872, 1024 + 1024, 128},
      {"v1 buffer 2", &v1, L1, 2, 0, 1024 + 1024, 500, 1024 + 1024, 0},
      {"buffer past the count", &v2, L2, 2, 21, 0, 0, 0, 0},
      {"transfer shorter than its buffers", &v2, L2 - 32, 1, 20, 0, 0, 0, 0},
      {"transfer shorter than a header", &v2, 1023, 0, 20, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    uint32_t off = 7, olen = 7, moff = 7, mlen = 7;
    EXPECT_EQ(c.rc, QZRL_get_buffer_and_meta(c.f->data(), c.len, c.buf_no, &off, &olen, &moff, &mlen)) << c.what;
    if (c.rc == 0) {
      EXPECT_EQ(c.off, off) << c.what;
      EXPECT_EQ(c.olen, olen) << c.what;
      EXPECT_EQ(c.moff, moff) << c.what;
      EXPECT_EQ(c.mlen, mlen) << c.what;
    } else {
      EXPECT_EQ(QZRG_GetErrorText(c.rc), err_text()) << c.what;
    }
    // This variant returns a pointer into the frame rather than an offset. It must turn the
    // deliberately bad pointer into null and the length into 0 when it fails.
    void *obuf = (void *)1;
    olen = 7;
    EXPECT_EQ(c.rc, QZRG_get_buffer((void *)c.f->data(), c.len, c.buf_no, &obuf, &olen)) << c.what;
    EXPECT_EQ(c.rc ? nullptr : c.f->data() + c.off, obuf) << c.what;
    EXPECT_EQ(c.rc ? 0 : c.olen, olen) << c.what;
    off = 7;
    EXPECT_EQ(c.rc, QZRL_get_buffer_offset(c.f->data(), c.len, c.buf_no, &off, nullptr)) << c.what;
    if (c.rc == 0) {
      EXPECT_EQ(c.off, off) << c.what;
    }
  }
  // Each output is optional; a caller may pass null for whatever it doesn't need.
  EXPECT_EQ(0, QZRL_get_buffer_and_meta(v2.data(), L2, 1, nullptr, nullptr, nullptr, nullptr));
  uint32_t nb = 0;
  EXPECT_EQ(0, QZRL_nb_buffers(v1.data(), L1, &nb));
  EXPECT_EQ(3u, nb);
  auto bad = v2;
  // One flipped bit in the first byte is enough for the header to be refused with 20, the same
  // code as for a null frame.
  bad[0] ^= 1;
  EXPECT_EQ(20, QZRL_nb_buffers(bad.data(), L2, &nb));
  EXPECT_EQ(20, QZRL_nb_buffers(nullptr, L2, &nb));
}

// This helper gets no transfer length, so it must bound the index by itself. It returns the place
// of a descriptor within the header: 64 for buffer 1 and 256 for buffer 7, which is 32 bytes per
// descriptor.
TEST_F(CapApi, BufferInfoStaysInsideTheHeader) {
  const auto v2 = frame(0x10002, 2, 1000);
  const auto v1 = frame(1, 2, 1000);
  // Eight real buffers under a header that claims 200. Index 150 is below the claimed count but
  // beyond the descriptor slots, so trusting the count alone would give an offset for it.
  const auto v2_claims_200 = frame(2, 8, 256, 200);
  const struct {
    const char *what;
    const std::vector<uint8_t> *f;
    unsigned buf_no;
    int rc;
    uint32_t off;
  } cases[] = {
      {"v2 buffer 1", &v2, 1, 0, 64},
      {"v2 buffer past the count", &v2, 2, 21, 0},
      {"v1 header", &v1, 0, 22, 0},
      {"last descriptor slot", &v2_claims_200, 7, 0, 256},
      {"count beyond the 8 slots", &v2_claims_200, 8, 21, 0},
      {"far beyond", &v2_claims_200, 150, 21, 0},
  };
  for (const auto &c : cases) {
    uint32_t off = 7;
    EXPECT_EQ(c.rc, QZRL_get_buf_info(c.f->data(), c.buf_no, &off)) << c.what;
    // On failure the output stays untouched, unlike the pointer helper, which clears its outputs.
    EXPECT_EQ(c.rc ? 7u : c.off, off) << c.what;
    if (c.rc) {
      EXPECT_EQ(QZRG_GetErrorText(c.rc), err_text()) << c.what;
    }
  }
}

namespace {
// Logger callbacks are plain function pointers and can't capture, so they reach the test's vectors
// through globals. These point at locals of the test: set them before installing the logger, and
// replace the logger before the test returns.
std::vector<std::string> *g_other;
void other_logger(void *, const char *text) { g_other->push_back(text); }
std::vector<std::pair<int, std::string>> *g_dbg;
void dbg_logger(int module, void *, const char *text) { g_dbg->push_back({module, text}); }
}  // namespace

TEST_F(CapApi, LoggersAndSwitches) {
  std::vector<std::string> other;
  g_other = &other;
  int arg;
  // Only the address of arg matters: it is a logger argument different from the fixture's, and
  // other_logger ignores it.
  EXPECT_EQ(0, QZRG_SetLogger(&arg, other_logger));
  EXPECT_TRUE(logged("to set new logger")) << "the notice goes through the old logger";
  ASSERT_EQ(1u, other.size());
  EXPECT_NE(std::string::npos, other[0].find("[E CAP] "));
  EXPECT_NE(std::string::npos, other[0].find(" New logger ")) << other[0];
  Cap_API_SendFrame(0, nullptr, 0, 0);
  // The notice of its own installation plus the one error just logged.
  EXPECT_EQ(2u, other.size());
  EXPECT_EQ(0, QZRG_SetLogger(this, &CapApi::collect));
  // The third message is the outgoing notice, sent to this logger before the fixture takes over
  // again.
  EXPECT_EQ(3u, other.size());

  std::vector<std::pair<int, std::string>> dbg;
  g_dbg = &dbg;
  // Taken as a baseline, because the switches above have already left messages with "logger" in
  // them.
  const int notices = count("logger");
  EXPECT_EQ(0, QZRG_SetDbgLogger(nullptr, dbg_logger));
  EXPECT_EQ(notices + 2, count("logger")) << "both notices through the message logger";
  add_board();
  EXPECT_EQ(0, QZRG_EnableDbg(QZRG_DBG_API));
  uint64_t h = 0;
  ASSERT_EQ(0, QZRG_Init(0, &h));
  ASSERT_EQ(0, QZRG_Start(h, 1000, kGrabBuf));
  ASSERT_EQ(0, QZRG_Stop(h, 0));
  ASSERT_EQ(0, QZRG_Fini(h));
  // Looks for a text under one module number: 1 for the library's own lines, 0x10000 for the
  // driver's.
  auto has = [&](const char *part, int module) {
    for (const auto &d : dbg)
      if (d.first == module && d.second.find(part) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("[D CAP] ", 1));
  EXPECT_TRUE(has("dew VF055P5A10_I0_B1A4 system lock owned", 1));
  EXPECT_TRUE(has("dew VF055P5A10_I0_B1A4 claimed usb function", 1));
  EXPECT_TRUE(has("dew VF055P5A10_I0_B1A4 closed", 1));
  EXPECT_FALSE(has("synched force at start", 0x10000)) << "driver lines need their own bit";
  // Emptied so that the second round is judged by its own lines; the first round's "dew " lines
  // would otherwise break the check for their absence.
  dbg.clear();
  // Each call replaces the whole mask and returns the previous one, so enabling the driver's lines
  // turns the library's own off.
  EXPECT_EQ((int)QZRG_DBG_API, QZRG_EnableDbg(QZRG_DBG_USB));
  ASSERT_EQ(0, QZRG_Init(0, &h));
  ASSERT_EQ(0, QZRG_Start(h, 1000, kGrabBuf));
  ASSERT_EQ(0, QZRG_Stop(h, 0));
  ASSERT_EQ(0, QZRG_Fini(h));
  EXPECT_TRUE(has("synched force at start", 0x10000));
  EXPECT_FALSE(has("dew ", 1));
  EXPECT_EQ((int)QZRG_DBG_USB, QZRG_EnableDbg(0));
  // Detached before dbg goes out of scope, as g_dbg points to it.
  QZRG_SetDbgLogger(nullptr, nullptr);

  // Warnings follow their switch; errors do not.
  add_board(5, 2, "B12");
  EXPECT_EQ(1, QZRG_WngLogSet(0));
  // No device is at position 99, so the id is tried as a serial, and reading "B12" fails. The init
  // returns 5 both times; the switch decides only whether the warning is written.
  EXPECT_EQ(5, QZRG_Init((99u << 2), &h));
  EXPECT_FALSE(logged("fail to get id from serial str"));
  EXPECT_TRUE(logged(" err #"));
  EXPECT_EQ(0, QZRG_WngLogSet(1));
  EXPECT_EQ(5, QZRG_Init((99u << 2), &h));
  EXPECT_TRUE(logged("[W CAP] "));
  EXPECT_TRUE(logged("fail to get id from serial str B12"));
}

TEST_F(CapApi, StreamsOneHundredFrames) {
  add_board();
  DWORD n = 0, ids[1];
  BYTE dev_ids[4];
  ASSERT_EQ(0u, Cap_API_Enum_Devices(4, dev_ids, &n));
  ASSERT_EQ(2u, n);
  // Opens function 1, the second id found, so the rest of the test also shows that legacy index 0
  // means the device opened here and not function 0.
  ASSERT_EQ(0u, Cap_API_Init(dev_ids[1], ids, &n));
  EXPECT_TRUE(claimed(0, 1));
  uint32_t ep = 0;
  EXPECT_EQ(0, QZRG_usb_epsize(0, &ep));
  EXPECT_EQ(1024u, ep);
  ASSERT_EQ(0u, Cap_API_Start(0, 1000, kGrabBuf));
  std::vector<uint8_t> buf(kGrabBuf);
  for (uint32_t i = 0; i < 100; i++) {
    DWORD used = 0;
    ASSERT_EQ(0u, Cap_API_GrabFromStream(0, &used, buf.data())) << "frame " << i;
    check_pattern_frame(buf.data(), used, i);
    // A failed ASSERT inside the helper leaves only the helper, so without this line the loop
    // would go on and report up to a hundred broken frames.
    if (HasFatalFailure()) return;
  }
  ASSERT_EQ(0u, Cap_API_Stop(0, 0));
  DWORD state = 9;
  EXPECT_EQ(0u, Cap_API_GetStreamState(0, &state));
  EXPECT_EQ(0u, state);
  ASSERT_EQ(0u, Cap_API_Fini());
  qzrsim_usb_fn_state_t st{};
  sim.state(0, 1, &st);
  // Counted on the device side: the whole run, flushes included, must have started and stopped the
  // function just once.
  EXPECT_EQ(1u, st.starts);
  EXPECT_EQ(1u, st.stops);
  EXPECT_FALSE(st.running);
  EXPECT_FALSE(claimed(0, 1));
  EXPECT_EQ(0, n_errors());
}

namespace {

// Wraps the test pattern and drops one 1024-byte packet from the middle of
// frame `drop`.
struct DropPacket {
  // The source handed out is this member, so the object must stay alive until its destroy callback
  // runs, which also destroys the wrapped source and then frees the object.
  qzrsim_frame_source_t self{};
  qzrsim_frame_source_t *inner;
  uint64_t n = 0, drop;
  std::vector<uint8_t> copy;

  static qzrsim_frame_source_t *make(qzrsim_frame_source_t *inner, uint64_t drop) {
    auto *d = new DropPacket;
    d->inner = inner;
    d->drop = drop;
    // Filled by position: context, start, stop, next, release, destroy, and a last callback that
    // isn't provided. All but the context forward to inner in some form.
    d->self = {d,
               [](void *c, int mode) { static_cast<DropPacket *>(c)->inner->start(static_cast<DropPacket *>(c)->inner->ctx, mode); },
               [](void *c) { static_cast<DropPacket *>(c)->inner->stop(static_cast<DropPacket *>(c)->inner->ctx); },
               next, release,
               [](void *c) {
                 auto *d = static_cast<DropPacket *>(c);
                 d->inner->destroy(d->inner->ctx);
                 delete d;
               },
               nullptr};
    return &d->self;
  }
  static int next(void *c, int wait_ms, qzrsim_frame_t *out) {
    auto *d = static_cast<DropPacket *>(c);
    int r = d->inner->next(d->inner->ctx, wait_ms, out);
    // The counter moves only when a frame was delivered, so waits that return nothing don't shift
    // which frame is hit.
    if (r > 0 && d->n++ == d->drop) {
      d->copy.assign(out->data, out->data + out->len);
      // Rounded down to a packet boundary, so that one whole packet vanishes: 132352 / 2 = 66176
      // becomes 65536. The remaining 131328 bytes still end in a short packet of 256.
      const size_t at = out->len / 2 / 1024 * 1024;
      d->copy.erase(d->copy.begin() + (long)at, d->copy.begin() + (long)at + 1024);
      // The data is already copied, so the inner frame goes back at once. The new frame carries
      // the address of copy as its mark for release().
      d->inner->release(d->inner->ctx, out);
      *out = {d->copy.data(), d->copy.size(), &d->copy};
    }
    return r;
  }
  static void release(void *c, qzrsim_frame_t *f) {
    auto *d = static_cast<DropPacket *>(c);
    // A frame served from copy was given back to the inner source earlier; releasing it again here
    // would do so twice.
    if (f->priv != &d->copy) d->inner->release(d->inner->ctx, f);
  }
};

}  // namespace

// A packet lost inside a frame: that frame fails its header check at the
// short packet that still ends it, and the next frame is whole.
TEST_F(CapApi, RecoversFromAPacketLostInsideAFrame) {
  add_board(4, 1);
  qzrsim_pattern_cfg_t pc{0x10002, 2, 128 + kPatternData, 0, 0};
  sim.set_source(0, 0, DropPacket::make(sim.pattern_source(&pc), 5));
  DWORD ids[1], n;
  ASSERT_EQ(0u, Cap_API_Init(0, ids, &n));
  ASSERT_EQ(0u, Cap_API_Start(0, 1000, kGrabBuf));
  std::vector<uint8_t> buf(kGrabBuf);
  for (uint32_t i = 0; i < 10; i++) {
    DWORD used = 0;
    DWORD rc = Cap_API_GrabFromStream(0, &used, buf.data());
    // The transfer ended normally but is 1024 bytes short, so the grab fails with 15 and still
    // reports the bytes received. Frame 6 follows with its own number, so no further frame is
    // spent on recovery.
    if (i == 5) {
      EXPECT_EQ(15u, rc);
      EXPECT_EQ(kPatternFrame - 1024, used);
      EXPECT_EQ(QZRG_GetErrorText(15), err_text());
      continue;
    }
    ASSERT_EQ(0u, rc) << "frame " << i;
    check_pattern_frame(buf.data(), used, i);
  }
  EXPECT_EQ(0u, Cap_API_Stop(0, 0));
  EXPECT_EQ(0u, Cap_API_Fini());
}

// The packet that ends a frame is lost and the stream pauses: the grab times
// out, the next one discards up to the following frame end and reads the
// frame after it.
TEST_F(CapApi, RecoversFromALostFrameEnd) {
  add_board(4, 1);
  DWORD ids[1], n;
  ASSERT_EQ(0u, Cap_API_Init(0, ids, &n));
  ASSERT_EQ(0u, Cap_API_SetGrabTimeOut(0, 400));
  ASSERT_EQ(0u, Cap_API_Start(0, 1000, kGrabBuf));
  std::vector<uint8_t> buf(kGrabBuf);
  DWORD used = 0;
  for (uint32_t i = 0; i < 3; i++) {
    ASSERT_EQ(0u, Cap_API_GrabFromStream(0, &used, buf.data()));
    check_pattern_frame(buf.data(), used, i);
  }
  // The last argument, 600, exceeds the grab time-out of 400 set above, so the grab gives up
  // during the pause instead of running on into the next frame.
  sim.cut_next_frame(0, 0, 50000, 600);
  EXPECT_EQ(17u, Cap_API_GrabFromStream(0, &used, buf.data()));
  // The frames after it come well within any time-out.
  ASSERT_EQ(0u, Cap_API_SetGrabTimeOut(0, 10000));
  // Frame 3 was cut and frame 4 is discarded while looking for a frame end, so 5 is the first
  // whole frame.
  for (uint32_t i = 5; i < 10; i++) {
    ASSERT_EQ(0u, Cap_API_GrabFromStream(0, &used, buf.data())) << "frame " << i;
    check_pattern_frame(buf.data(), used, i);
  }
  EXPECT_EQ(0u, Cap_API_Stop(0, 0));
  EXPECT_EQ(0u, Cap_API_Fini());
}

// The board goes on grabbing into its ring while the host has USB streaming
// stopped. Those frames are transfers queued in the function, as the
// request-count word tells, so the flush of the next start reads them out:
// the restarted stream begins with a frame grabbed after the start.
TEST_F(CapApi, ARestartBeginsWithAFrameGrabbedAfterIt) {
  add_board(4, 1);
  const char *dir = getenv("QZR_SHARED_DIR");
  // The process id keeps test programs running side by side from sharing one ring file.
  const std::string path = (dir ? std::string(dir) : ::testing::TempDir()) + "restart_" + std::to_string(getpid()) + ".ring";
  // Eight slots of exactly one pattern frame; at most three are filled at a time here.
  std::unique_ptr<qzrsim::FrameRing> ring(qzrsim::FrameRing::create(path, 8, kPatternFrame));
  ASSERT_TRUE(ring);
  using BoardSource = qzrsim_frame_source_t *(*)(const char *);
  auto board_source = reinterpret_cast<BoardSource>(dlsym(RTLD_DEFAULT, "qzrsim_board_source"));
  ASSERT_TRUE(board_source);
  ASSERT_EQ(0, sim.set_source(0, 0, board_source(path.c_str())));
  // The board's grabber: the test pattern's frames, numbered in order.
  qzrsim_pattern_cfg_t pc{0x10002, 2, 128 + kPatternData, 0, 0};
  // Driven by the test alone and never attached to the device, so frames appear exactly when
  // grab_into_ring() is called, whether or not USB is streaming. The test must therefore also
  // destroy it.
  qzrsim_frame_source_t *grabber = sim.pattern_source(&pc);
  grabber->start(grabber->ctx, 0);
  auto grab_into_ring = [&](int n) {
    for (int i = 0; i < n; i++) {
      qzrsim_frame_t f{};
      ASSERT_EQ(1, grabber->next(grabber->ctx, 0, &f));
      ASSERT_TRUE(ring->push(f.data, f.len));
      grabber->release(grabber->ctx, &f);
    }
  };

  DWORD ids[1], n;
  ASSERT_EQ(0u, Cap_API_Init(0, ids, &n));
  ASSERT_EQ(0u, Cap_API_Start(0, 1000, kGrabBuf));
  std::vector<uint8_t> buf(kGrabBuf);
  DWORD used = 0;
  grab_into_ring(3);
  for (uint32_t i = 0; i < 3; i++) {
    ASSERT_EQ(0u, Cap_API_GrabFromStream(0, &used, buf.data()));
    check_pattern_frame(buf.data(), used, i);
  }
  ASSERT_EQ(0u, Cap_API_Stop(0, 0));
  // These are frames 3 and 4, which the host must never see.
  grab_into_ring(2);  // while stopped
  ASSERT_EQ(0u, Cap_API_Start(0, 1000, kGrabBuf));
  // Checked before the next frame is pushed: the start itself has to drain the ring, not the first
  // grab.
  EXPECT_EQ(0u, ring->queued());
  grab_into_ring(1);
  ASSERT_EQ(0u, Cap_API_GrabFromStream(0, &used, buf.data()));
  // Number 5 proves that both stale frames were dropped and the fresh one was not.
  check_pattern_frame(buf.data(), used, 5);
  EXPECT_EQ(0u, Cap_API_Stop(0, 0));
  EXPECT_EQ(0u, Cap_API_Fini());
  grabber->destroy(grabber->ctx);
  sim.reset();
  std::remove(path.c_str());
}
