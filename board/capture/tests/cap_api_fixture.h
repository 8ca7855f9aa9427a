// Test fixture: QZRL_capture_API_x64 through its exports, on the libusb stand-in.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "QZRL_capture_api.h"
#include "qzrsim_usb.h"

// Frame of the stand-in's default test pattern: version 2.1, two buffers of
// 128 + 65536 bytes.
constexpr uint32_t kPatternFrame = 1024 + 65664 + 65664;
constexpr uint32_t kPatternData = 65536;
constexpr uint32_t kGrabBuf = 133 * 1024;  // larger than a frame

inline uint32_t rd32(const uint8_t *p, size_t off) {
  uint32_t v;
  memcpy(&v, p + off, 4);
  return v;
}

class CapApi : public ::testing::Test {
 public:
  qzrsim_usb_api_t sim{};
  std::mutex msgs_lock;
  std::vector<std::string> msgs;

  void SetUp() override {
    // Lock files are per machine: cases running side by side get their own folder.
    if (const char *base = getenv("QZR_SHARED_DIR")) {
      const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
      const std::string dir = std::string(base) + info->name() + "/";
      std::filesystem::create_directories(dir);
      setenv("QZR_SHARED_DIR", dir.c_str(), 1);
    }
    ASSERT_EQ(0, qzrsim_usb_bind(&sim)) << "the libusb stand-in is not loaded (LD_LIBRARY_PATH)";
    sim.reset();
    QZRG_SetLogger(this, &CapApi::collect);
    QZRG_WngLogSet(1);
  }
  void TearDown() override { QZRG_SetLogger(nullptr, nullptr); }

  static void collect(void *arg, const char *text) {
    auto *self = static_cast<CapApi *>(arg);
    std::lock_guard<std::mutex> g(self->msgs_lock);
    self->msgs.push_back(text);
  }
  int count(const std::string &part) {
    std::lock_guard<std::mutex> g(msgs_lock);
    int n = 0;
    for (const auto &m : msgs) n += m.find(part) != std::string::npos;
    return n;
  }
  bool logged(const std::string &part) { return count(part) > 0; }
  // Error-ring entries written (each writes one " err #" message).
  int n_errors() { return count(" err #"); }
  static std::string err_text() {
    char t[QZRHG_MSG_MAX_LEN + 1];
    Cap_API_GetErrorText(t);
    return t;
  }

  int add_board(uint8_t addr = 4, int n_itf = 2, const char *serial = "1001", const char *cfg = nullptr) {
    qzrsim_usb_dev_cfg_t c;
    sim.dev_cfg_default(&c);
    c.addr = addr;
    c.n_itf = n_itf;
    snprintf(c.serial, sizeof c.serial, "%s", serial);
    if (cfg) snprintf(c.cfg_text, sizeof c.cfg_text, "%s", cfg);
    return sim.add_device(&c);
  }
  bool claimed(int dev, int itf) {
    qzrsim_usb_fn_state_t st{};
    sim.state(dev, itf, &st);
    return st.claimed != 0;
  }
};

// A grabbed frame of the test pattern: header, sequence and every data byte.
inline void check_pattern_frame(const uint8_t *f, uint32_t used, uint32_t xfer_no) {
  ASSERT_EQ(kPatternFrame, used);
  EXPECT_EQ(xfer_no, rd32(f, 8));
  uint32_t nb = 0;
  ASSERT_EQ(0, QZRL_nb_buffers(f, used, &nb));
  ASSERT_EQ(2u, nb);
  for (uint32_t b = 0; b < nb; b++) {
    uint32_t off, len, moff, mlen;
    ASSERT_EQ(0, QZRL_get_buffer_and_meta(f, used, b, &off, &len, &moff, &mlen));
    ASSERT_EQ(kPatternData, len);
    ASSERT_EQ(128u, mlen);
    ASSERT_EQ(off, moff + 128);
    for (uint32_t i = 0; i < len; i++)
      if (f[off + i] != qzrsim_pattern_byte(b, i)) FAIL() << "frame " << xfer_no << " buffer " << b << " byte " << i;
  }
}
