// An in-process server on 127.0.0.1:4012 with two boards, ids 3 and 5.
#pragma once

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "hsrv_server.h"
#include "raw_client.h"
#include "wait_until.h"

namespace hsrvtest {

// Gives each test a server of its own: SetUp parses the settings text, loads it, adds a loopback
// SPI device to board 3 and only then starts the server, and TearDown stops it. An ASSERT that
// fails ends SetUp at once, so a server whose settings were refused is not started.
constexpr const char *kSettings = R"({
  "boards": [
    {"id": 3, "devices": [
      {"kind": "vreg_memory", "dev": 8, "regions": [
        {"base": "0x40000000", "size": 128}, {"base": "0xC0000000", "size": 32}]},
      {"kind": "vreg_memory", "dev": 10, "regions": [
        {"base": 0, "size": 256, "read_only": true, "fill": 65},
        {"base": 1104, "size": 4096}, {"base": "0x20000000", "size": 8, "align": 4}]},
      {"kind": "i2c_regfile", "channel": 0, "adapter": 1, "addr": 16, "index_bytes": 2, "size": 4096},
      {"kind": "i3c_regfile", "channel": 0, "addr": 48, "index_bytes": 1, "size": 256}]},
    {"id": 5}
  ]})";

// Full duplex answers the complement of what it receives; receive-only
// answers 0xA5.
class LoopbackSpi : public qzrsim::SpiDevice {
 public:
  uint32_t spi_message(qzrsim::SpiXfer *x, size_t n, uint16_t) override {
    // A receive longer than the transmit starts over in tx: lw 2, lr 3 and tx 0F F0 give F0 0F F0.
    // The test of lw also keeps the modulo from a zero divisor.
    for (size_t i = 0; i < n; ++i)
      for (uint32_t k = 0; k < x[i].lr; ++k) x[i].rx[k] = x[i].lw ? uint8_t(~x[i].tx[k % x[i].lw]) : 0xA5;
    return 0;
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rapidjson::Document d;
    d.Parse(kSettings);
    ASSERT_EQ(server_.load_settings(d), "");
    server_.board(3)->add_spi(1, 0, 2, std::make_shared<LoopbackSpi>());
    ASSERT_EQ(server_.start(), "");
  }
  void TearDown() override { server_.stop(); }

  qzrsim::Server server_;
};

}  // namespace hsrvtest
