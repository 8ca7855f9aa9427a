// The server driven over a raw socket: enumeration, binding, virtual
// registers, bus payloads and the statuses a board gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "fixture.h"

namespace hsrvtest {
namespace {

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

TEST_F(ServerTest, EnumerationAndBind) {
  RawClient c;
  ASSERT_TRUE(c.ok());
  c.send(server_cmd(77, 1));
  Bytes r = c.recv_msg();
  Bytes want = message(77, 0xFE, {0, 0, 0, 0, 0, 0, 0, 0});
  want[4] = 29;  // 24-byte reply header and the 5 bytes "2:3:5"
  Bytes tail = text("2:3:5");
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(r, want);

  struct {
    std::string data;
    bool zero;
    uint32_t status;
  } binds[] = {
      {"7", true, 0x80007},   // not present
      {"x", true, 0x80006},   {"", true, 0x80006}, {"3", false, 0x80006},  // no terminator
      {"-3", true, 0x80006},  {"99999999999", true, 0x80006},
      {"3", true, 0},         {"5", true, 0x80005},  // already bound
  };
  for (auto &b : binds) {
    c.send(server_cmd(1, 2, b.data, b.zero));
    r = c.recv_msg();
    ASSERT_EQ(r.size(), 24u) << b.data;
    EXPECT_EQ(at32(r, 16), b.status) << b.data;
  }
  ASSERT_EQ(server_.connections().size(), 1u);
  EXPECT_EQ(server_.connections()[0].board, 3u);
}

TEST_F(ServerTest, ServerCommandErrorsAndUnboundRequests) {
  RawClient c;
  struct {
    Bytes msg;
    uint32_t status;
  } cases[] = {
      {message(1, 0xFE, {}), 0x80004},        // no command word
      {server_cmd(2, 9), 0x80003},            // unknown command
      {server_cmd(3, 0), 0},                  // ping
      {message(4, 16, {8, 0x10, 4, 0, 0, 0, 0, 0x40, 0, 0, 0, 0}), 0x80007},  // not bound yet
  };
  for (auto &t : cases) {
    c.send(t.msg);
    Bytes r = c.recv_msg();
    ASSERT_EQ(r.size(), 24u);
    EXPECT_EQ(at32(r, 8), at32(t.msg, 8)) << "org id echoed";
    EXPECT_EQ(at32(r, 12), at32(t.msg, 12)) << "destination echoed";
    EXPECT_EQ(at32(r, 16), t.status);
  }
}

TEST_F(ServerTest, VirtualRegisterWritesAndReads) {
  RawClient c;
  ASSERT_EQ(c.bind(3), 0u);
  Bytes body;
  vr_write(body, 8, 0x40000000 + 16, {1, 2, 3, 4});
  Bytes req = message(11, 16, body);
  ASSERT_EQ(req.size(), 32u);
  c.send(req);
  Bytes r = c.recv_msg();
  ASSERT_EQ(r.size(), 24u);
  EXPECT_EQ(at32(r, 16), 0u);
  EXPECT_EQ(r[20], 0) << "no read records";

  // A 10-byte read: 36-byte reply with its data at 26.
  body.clear();
  vr_read(body, 8, 0x40000000 + 14, 10);
  c.send(message(12, 16, body));
  r = c.recv_msg();
  ASSERT_EQ(r.size(), 36u);
  EXPECT_EQ(r[20], 1);
  EXPECT_EQ(at16(r, 24), 10u);
  EXPECT_EQ(Bytes(r.begin() + 26, r.end()), (Bytes{0, 0, 1, 2, 3, 4, 0, 0, 0, 0}));

  // Mixed entries: each read record starts on a 4-byte boundary.
  body.clear();
  vr_read(body, 10, 0, 3);
  vr_write(body, 8, 0xC0000005, {0xFF});
  vr_read(body, 8, 0xC0000004, 2);
  c.send(message(13, 16, body));
  r = c.recv_msg();
  ASSERT_EQ(r.size(), 24u + 8 + 4);
  EXPECT_EQ(r[20], 2);
  EXPECT_EQ(at16(r, 24), 3u);
  EXPECT_EQ(r[26], 'A');
  EXPECT_EQ(at16(r, 32), 2u);
  EXPECT_EQ(r[35], 0xFF);
  EXPECT_EQ(server_.requests().back().len, uint32_t(16 + body.size()));
}

TEST_F(ServerTest, VirtualRegisterStatuses) {
  RawClient c;
  ASSERT_EQ(c.bind(3), 0u);
  auto rd = [](uint8_t dev, uint64_t off, uint16_t n) {
    Bytes b;
    vr_read(b, dev, off, n);
    return b;
  };
  auto wr = [](uint8_t dev, uint64_t off, Bytes d) {
    Bytes b;
    vr_write(b, dev, off, d);
    return b;
  };
  Bytes bad_cmd = rd(8, 0x40000000, 4);
  bad_cmd[1] = 0x12;
  Bytes cut = wr(8, 0x40000000, {1, 2, 3, 4});
  cut.resize(cut.size() - 1);
  Bytes short_entry = {8, 0x10, 4, 0, 0, 0};
  struct {
    const char *what;
    Bytes body;
    uint32_t dst;
    uint32_t status;
  } cases[] = {
      {"beyond the region", rd(8, 0x40000000 + 120, 16), 16, 6},
      {"between regions", rd(8, 0x80000000, 4), 16, 6},
      {"read-only", wr(10, 4, {1}), 16, 7},
      {"alignment", wr(10, 0x20000002, {1, 2}), 16, 8},
      {"absent address space", rd(9, 0, 4), 16, 10},
      {"absent on bus 1", rd(8, 0x40000000, 4), 17, 10},
      {"zero length", rd(8, 0x40000000, 0), 16, 2},
      {"unsupported command", bad_cmd, 16, 5},
      {"write data cut short", cut, 16, 4},
      {"entry cut short", short_entry, 16, 4},
      {"no entry", {}, 16, 4},
      {"reply too big", rd(10, 1104, 4096) /* 4 of them below */, 16, 3},
      {"no such coprocessor", rd(8, 0x40000000, 4), 18, 4},
  };
  Bytes big;
  for (int i = 0; i < 4; ++i) vr_read(big, 10, 1104, 4096);
  cases[11].body = big;
  for (auto &t : cases) {
    c.send(message(5, t.dst, t.body));
    Bytes r = c.recv_msg();
    ASSERT_EQ(r.size(), 24u) << t.what;
    EXPECT_EQ(at32(r, 16), t.status) << t.what;
    EXPECT_EQ(at32(r, 12), t.dst) << t.what;
  }
}

// I2C request: header then messages {addr, flags, len, data} on 4-byte
// boundaries.
Bytes i2c_req(uint32_t org, uint32_t ch, uint16_t adapter, uint16_t type,
              const std::vector<std::tuple<uint16_t, uint16_t, Bytes>> &msgs, uint32_t abi = 0x49324302) {
  Bytes b(8, 0);  // status and transfer count
  le32(b, abi);
  le16(b, adapter);
  le16(b, uint16_t(msgs.size()));
  le16(b, type);
  le16(b, 0);
  for (auto &m : msgs) {
    pad4(b);
    le16(b, std::get<0>(m));
    le16(b, std::get<1>(m));
    le16(b, uint16_t(std::get<2>(m).size()));
    b.insert(b.end(), std::get<2>(m).begin(), std::get<2>(m).end());
  }
  pad4(b);
  return message(org, 20 + ch, b);
}

TEST_F(ServerTest, I2cTransfersAndFrequency) {
  RawClient c;
  ASSERT_EQ(c.bind(3), 0u);
  c.send(i2c_req(1, 0, 1, 0, {{16, 0, {0x01, 0x00, 0xDE, 0xAD, 0xBE}}}));
  Bytes r = c.recv_msg();
  ASSERT_EQ(r.size(), 36u + 12);
  EXPECT_EQ(at32(r, 16), 0u);
  // Index write then read with repeated start: the reply repeats both
  // messages with the bytes read in the second.
  Bytes req = i2c_req(2, 0, 1, 0, {{16, 0, {0x01, 0x01}}, {16, 1, {0, 0}}});
  ASSERT_EQ(req.size(), 36u + 8 + 8);
  c.send(req);
  r = c.recv_msg();
  ASSERT_EQ(r.size(), req.size());
  EXPECT_EQ(r[50], 0xAD);
  EXPECT_EQ(r[51], 0xBE);

  struct {
    const char *what;
    Bytes msg;
    uint32_t status;
  } cases[] = {
      {"absent device", i2c_req(3, 0, 1, 0, {{17, 1, {0}}}), 10},
      {"absent adapter", i2c_req(3, 0, 0, 0, {{16, 1, {0}}}), 10},
      {"absent channel", i2c_req(3, 2, 1, 0, {{16, 1, {0}}}), 10},
      {"index beyond the device", i2c_req(3, 0, 1, 0, {{16, 0, {0x10, 0x00, 1}}}), 6},
      {"wrong abi", i2c_req(3, 0, 1, 0, {{16, 1, {0}}}, 0x49324303), 4},
      {"unknown type", i2c_req(3, 0, 1, 7, {{16, 1, {0}}}), 5},
  };
  for (auto &t : cases) {
    c.send(t.msg);
    r = c.recv_msg();
    ASSERT_EQ(r.size(), 24u) << t.what;
    EXPECT_EQ(at32(r, 16), t.status) << t.what;
  }
  Bytes cut = i2c_req(3, 0, 1, 0, {{16, 1, {0, 0, 0, 0}}});
  cut[4] = uint8_t(cut.size() - 4);  // the message's data runs past len
  cut.resize(cut.size() - 4);
  c.send(cut);
  EXPECT_EQ(at32(c.recv_msg(), 16), 4u);

  Bytes set_hz;
  le32(set_hz, 100000);
  Bytes f = i2c_req(4, 0, 1, 1, {});
  f[30] = 1;  // count 1
  f.insert(f.end(), set_hz.begin(), set_hz.end());
  f[4] = 40;
  c.send(f);
  EXPECT_EQ(c.recv_msg().size(), 40u);
  f[32] = 2;  // get
  c.send(f);
  r = c.recv_msg();
  ASSERT_EQ(r.size(), 40u);
  EXPECT_EQ(at32(r, 36), 100000u);
}

Bytes spi_req(uint32_t org, uint16_t type, uint32_t count, const Bytes &payload, uint16_t cs = 2) {
  Bytes b(8, 0);
  le32(b, 0x53504902);
  le16(b, 0);  // bus
  le16(b, cs);
  le32(b, count);
  le16(b, type);
  le16(b, 0);
  b.insert(b.end(), payload.begin(), payload.end());
  return message(org, 25, b);
}

TEST_F(ServerTest, SpiTransfersConfigurationAndInformation) {
  RawClient c;
  ASSERT_EQ(c.bind(3), 0u);
  Bytes x;
  le32(x, 2);
  le32(x, 2);
  x.insert(x.end(), {0x0F, 0xF0, 0, 0});  // full duplex of 2
  le32(x, 0);
  le32(x, 1);
  x.insert(x.end(), {0, 0, 0, 0});  // receive only of 1
  c.send(spi_req(1, 0, 2, x));
  Bytes r = c.recv_msg();
  ASSERT_EQ(r.size(), 40u + 24);
  EXPECT_EQ(r[50], 0xF0);
  EXPECT_EQ(r[51], 0x0F);
  EXPECT_EQ(r[60], 0xA5);

  Bytes cfg;
  le32(cfg, 1);
  le32(cfg, 3);
  le32(cfg, 10000);
  c.send(spi_req(2, 1, 1, cfg));
  r = c.recv_msg();
  ASSERT_EQ(r.size(), 52u);
  EXPECT_EQ(at32(r, 16), 0u);

  c.send(spi_req(3, 2, 0, {}));
  r = c.recv_msg();
  ASSERT_EQ(r.size(), 24u + 140);
  EXPECT_EQ(at32(r, 24), 140u);

  Bytes bad_mode = cfg, bad_speed = cfg;
  bad_mode[4] = 4;
  bad_speed[8] = 0xFF;
  bad_speed[9] = 0xFF;
  bad_speed[10] = 0xFF;
  Bytes empty_xfer(8, 0);
  struct {
    const char *what;
    Bytes msg;
    uint32_t status;
  } cases[] = {
      {"mode", spi_req(4, 1, 1, bad_mode), 38},
      {"speed", spi_req(4, 1, 1, bad_speed), 39},
      {"absent chip select", spi_req(4, 2, 0, {}, 3), 10},
      {"empty transfer", spi_req(4, 0, 1, empty_xfer), 4},
      {"transfer past the end", spi_req(4, 0, 3, x), 4},
  };
  for (auto &t : cases) {
    c.send(t.msg);
    r = c.recv_msg();
    ASSERT_EQ(r.size(), 24u) << t.what;
    EXPECT_EQ(at32(r, 16), t.status) << t.what;
  }
}

TEST_F(ServerTest, I3cTransfers) {
  RawClient c;
  ASSERT_EQ(c.bind(3), 0u);
  auto req = [](uint32_t org, uint16_t addr, const std::vector<std::pair<uint32_t, Bytes>> &m) {
    Bytes b(8, 0);
    le32(b, 0x49324303);
    le16(b, addr);
    le16(b, uint16_t(m.size()));
    le32(b, 0);
    for (auto &x : m) {
      le32(b, x.first);
      le32(b, uint32_t(x.second.size()));
      b.insert(b.end(), x.second.begin(), x.second.end());
      pad4(b);
    }
    return message(org, 28, b);
  };
  c.send(req(1, 48, {{0, {0x20, 7, 8}}}));
  EXPECT_EQ(at32(c.recv_msg(), 16), 0u);
  c.send(req(2, 48, {{0, {0x21}}, {1, {0, 0}}}));
  Bytes r = c.recv_msg();
  ASSERT_EQ(r.size(), 36u + 12 + 12);
  EXPECT_EQ(r[56], 8);
  c.send(req(3, 49, {{1, {0}}}));
  EXPECT_EQ(at32(c.recv_msg(), 16), 10u);
}

TEST_F(ServerTest, FramingAcrossWrites) {
  RawClient c;
  // Two messages in one write, then one message in three writes.
  Bytes two = server_cmd(1, 1);
  Bytes second = server_cmd(2, 0);
  two.insert(two.end(), second.begin(), second.end());
  c.send(two);
  EXPECT_EQ(at32(c.recv_msg(), 8), 1u);
  EXPECT_EQ(at32(c.recv_msg(), 8), 2u);
  Bytes one = server_cmd(3, 1);
  // Each piece read by the server before the next goes out.
  auto received = [&](uint64_t n) {
    return waitUntil([&] {
      const std::vector<qzrsim::ConnInfo> conns = server_.connections();
      return conns.size() == 1 && conns[0].received == n;
    });
  };
  c.send(Bytes(one.begin(), one.begin() + 5));
  ASSERT_TRUE(received(two.size() + 5));
  c.send(Bytes(one.begin() + 5, one.begin() + 17));
  ASSERT_TRUE(received(two.size() + 17));
  c.send(Bytes(one.begin() + 17, one.end()));
  EXPECT_EQ(at32(c.recv_msg(), 8), 3u);
  auto log = server_.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].bytes, one);
}

TEST_F(ServerTest, BrokenStreamIsAnsweredAndClosed) {
  struct {
    const char *what;
    uint32_t magic, len, status;
  } cases[] = {
      {"magic", 0xDEAD5A0E, 20, 0x80001},
      {"length above 16384", 0xDEAD5A0F, 16385, 0x80002},
      {"length below a header", 0xDEAD5A0F, 8, 0x80002},
  };
  for (auto &t : cases) {
    RawClient c;
    Bytes m;
    le32(m, t.magic);
    le32(m, t.len);
    le32(m, 9);
    le32(m, 0xFE);
    le32(m, 1);
    c.send(m);
    Bytes r = c.recv_msg();
    ASSERT_EQ(r.size(), 24u) << t.what;
    EXPECT_EQ(at32(r, 16), t.status) << t.what;
    EXPECT_EQ(at32(r, 8), 9u) << t.what;
    EXPECT_TRUE(c.closed()) << t.what;
  }
}

// A client that sends requests and never reads the replies: it is read no
// more once its replies pile up, and another client is answered meanwhile as
// before. (The server once read such a client until it paused, queueing each
// reply in a time that grew with the backlog.)
TEST_F(ServerTest, AFloodingClientHoldsNoOtherClientBack) {
  RawClient other;
  ASSERT_EQ(other.bind(3), 0u);
  Bytes body;
  vr_read(body, 10, 0, 4);
  const Bytes request = message(7, 16, body);
  // Each request answered (the old server never answered while flooded);
  // the wait for a reply only ends a hang.
  auto answered = [&](int n) {
    for (int i = 0; i < n; ++i) {
      other.send(request);
      const Bytes reply = other.recv_msg();
      EXPECT_EQ(reply.size(), 30u);  // header, then the entry's 2 count bytes and 4 data bytes
      if (reply.size() < 24) return false;
      EXPECT_EQ(at32(reply, 16), 0u);
    }
    return true;
  };
  ASSERT_TRUE(answered(20));

  Flooder flood(server_cmd(1, 0));  // pings
  ASSERT_TRUE(flood.ok());
  // While the flood fills the server's queue, and once it is held back.
  EXPECT_TRUE(answered(100));
  // The server says when it holds the flood back, however slowly a loaded
  // machine gets there (its sends stalling for a while proves nothing).
  auto held = [&] {
    for (const qzrsim::ConnInfo &c : server_.connections())
      if (c.held) return true;
    return false;
  };
  ASSERT_TRUE(waitUntil(held)) << "the flooding client was never held back; sent " << flood.sent();
  EXPECT_GT(flood.sent(), 1u << 20);
  const uint64_t seq = server_.requests().back().seq;
  EXPECT_TRUE(answered(100));
  EXPECT_EQ(server_.requests().back().seq, seq + 100) << "the flooding client's requests were read on";
}

}  // namespace
}  // namespace hsrvtest
