// The grabber library against the simulated board server in this process:
// a board (id 1, the lab model) whose grabber and system devices the tests
// reach, and the virtual-register accesses the server received, decoded from
// its request log.
#pragma once

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstring>
#include <string>
#include <vector>

#include "hsrv_server.h"
#include "qzr_ip.h"
#include "qzrl_comms.h"
#include "sim_grabber.h"
#include "sim_sysdev.h"

namespace iptest {

struct Access {
  uint32_t dev;
  bool write;
  uint64_t off;
  uint32_t len;
  std::vector<uint8_t> data;  // written bytes
};

inline uint32_t le(const uint8_t *p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

// Virtual-register entries of the logged requests: dev (1 byte), command
// (0x10 read, 0x11 write), length (2), offset (8), then a write's data.
inline std::vector<Access> decode(const std::vector<qzrsim::RequestRecord> &reqs) {
  std::vector<Access> out;
  for (const auto &r : reqs) {
    if (r.dst_id != 16 || r.bytes.size() < 16) continue;
    size_t p = 16;
    while (p + 12 <= r.bytes.size()) {
      const uint8_t *e = r.bytes.data() + p;
      Access a;
      a.dev = e[0];
      a.write = e[1] == 0x11;
      a.len = le(e + 2, 2);
      a.off = le(e + 4, 4) | (uint64_t(le(e + 8, 4)) << 32);
      p += 12;
      if (a.write) {
        a.data.assign(r.bytes.begin() + p, r.bytes.begin() + p + a.len);
        p += a.len;
      }
      out.push_back(a);
    }
  }
  return out;
}

inline std::vector<uint8_t> u32s(std::initializer_list<uint32_t> v) {
  std::vector<uint8_t> b;
  for (uint32_t w : v)
    for (int i = 0; i < 4; i++) b.push_back(uint8_t(w >> (8 * i)));
  return b;
}

inline Access W(uint32_t dev, uint64_t off, std::vector<uint8_t> d) {
  return Access{dev, true, off, uint32_t(d.size()), d};
}
inline Access R(uint32_t dev, uint64_t off, uint32_t len) { return Access{dev, false, off, len, {}}; }

inline std::string show(const Access &a) {
  char t[96];
  snprintf(t, sizeof t, "%s dev %u off 0x%llx len %u", a.write ? "W" : "R", a.dev,
           (unsigned long long)a.off, a.len);
  std::string s = t;
  for (size_t i = 0; i < a.data.size() && i < 24; i++) {
    snprintf(t, sizeof t, " %02x", a.data[i]);
    s += t;
  }
  return s;
}

inline std::vector<std::string> shows(const std::vector<Access> &v) {
  std::vector<std::string> s;
  for (const auto &a : v) s.push_back(show(a));
  return s;
}

class SimBoard : public ::testing::Test {
 protected:
  // Settings of the board's grabber; frames are not paced.
  virtual const char *grabber_settings() { return R"({"fps": 0})"; }

  void SetUp() override {
    std::string text = std::string(R"({"boards": [{"id": 1, "grabber": )") + grabber_settings() + "}]}";
    rapidjson::Document d;
    d.Parse(text.c_str());
    ASSERT_FALSE(d.HasParseError());
    ASSERT_EQ(server_.load_settings(d), "");
    ASSERT_EQ(server_.start(), "");
    board_ = server_.board(1);
    grab_ = board_->vreg_as<qzrsim::GrabberDevice>(0, 1);
    sys_ = board_->vreg_as<qzrsim::SysInfoDevice>(0, 10);
    ASSERT_TRUE(grab_ && sys_);
    ASSERT_EQ(QZR_VReg_New(&reg_, 1, 0), 0);
  }

  void TearDown() override {
    if (h_) QZRIP_Stream_Del(h_);
    if (reg_) QZR_VReg_Del(reg_);
    server_.stop();
  }

  void NewHandle() { ASSERT_EQ(QZRIP_Stream_New(reg_, &h_), 0); }

  // Accesses since the last mark.
  void Mark() { mark_ = LastSeq(); }
  std::vector<Access> Since() { return decode(server_.requests(mark_)); }
  uint64_t LastSeq() {
    auto r = server_.requests();
    return r.empty() ? 0 : r.back().seq;
  }

  qzrsim::Server server_;
  std::shared_ptr<qzrsim::Board> board_;
  std::shared_ptr<qzrsim::GrabberDevice> grab_;
  std::shared_ptr<qzrsim::SysInfoDevice> sys_;
  uint64_t reg_ = 0, h_ = 0, mark_ = 0;
};

}  // namespace iptest
