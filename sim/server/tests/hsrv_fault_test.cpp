// Each injected fault as it shows on the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "fixture.h"
#include "sim_sensor.h"
#include "sim_tx.h"

namespace hsrvtest {
namespace {

qzrsim::FaultSpec fault(const std::string &text) {
  qzrsim::FaultSpec f;
  std::string err;
  EXPECT_TRUE(qzrsim::parse_fault(text, &f, &err)) << err;
  return f;
}

Bytes vreg_read_msg(uint32_t org, uint16_t n = 4) {
  Bytes b;
  vr_read(b, 8, 0x40000000, n);
  return message(org, 16, b);
}

TEST(HsrvFaultText, Parsing) {
  qzrsim::FaultSpec f;
  std::string err;
  ASSERT_TRUE(qzrsim::parse_fault("split conn=2 dst=0x10 count=0 value=3 gap=5", &f, &err));
  EXPECT_EQ(f.kind, qzrsim::FaultSpec::kSplit);
  EXPECT_EQ(f.conn, 2u);
  EXPECT_EQ(f.dst, 16);
  EXPECT_EQ(f.count, 0u);
  EXPECT_EQ(f.value, 3u);
  EXPECT_EQ(f.gap_ms, 5u);
  ASSERT_TRUE(qzrsim::parse_fault("drop dev=10 off=0x80000000 skip=2", &f, &err));
  EXPECT_EQ(f.dev, 10);
  EXPECT_EQ(f.off, 0x80000000);
  EXPECT_EQ(f.skip, 2u);
  for (const char *bad : {"", "explode", "drop conn", "drop conn=x", "drop colour=1", "drop count=-1"})
    EXPECT_FALSE(qzrsim::parse_fault(bad, &f, &err)) << bad;
}

TEST(HsrvSettings, BadSettingsNameTheirFault) {
  struct {
    const char *json;
    const char *error;
  } cases[] = {
      {R"([])", "settings must be a JSON object"},
      {R"({"boards": {}})", "\"boards\" must be an array"},
      {R"({"boards": [{"model": "lab"}]})", "a board needs an id from 1 to 2147483647"},
      {R"({"boards": [{"id": 2147483648}]})", "a board needs an id from 1 to 2147483647"},
      {R"({"boards": [{"id": 3}, {"id": "0x3"}]})", "board id 3 given twice"},
      {R"({"boards": [{"id": 3, "model": "other"}]})", "board 3: unknown board model \"other\""},
      {R"({"faults": ["explode"]})", "unknown fault \"explode\""},
      {R"({"faults": [1]})", "a fault must be a text"},
      {R"({"request_log": "many"})", "\"request_log\" must be an unsigned number"},
      {R"({"boards": [{"id": 1, "devices": [{"kind": "sensor", "scene": {"walls": "far"}}]}]})",
       "board 1: sensor: scene.walls must be an array of distances"},
      {R"({"boards": [{"id": 1, "devices": [{"kind": "sensor", "faults": ["halt_on_start when=now"]}]}]})",
       "board 1: sensor: faults: bad sensor fault argument \"when=now\""},
  };
  for (auto &c : cases) {
    rapidjson::Document d;
    d.Parse(c.json);
    qzrsim::Server s;
    EXPECT_EQ(s.load_settings(d), c.error) << c.json;
    EXPECT_EQ(s.enum_text(), "0") << "nothing of a refused file is kept";
  }
}

// The settings the run command starts the simulated board with.
TEST(HsrvSettings, TheRunSettingsBuildABoardWithItsModule) {
  rapidjson::Document d;
  ASSERT_EQ(qzrsim::load_settings_file(QZR_RUN_SETTINGS, &d), "");
  qzrsim::Server s;
  ASSERT_EQ(s.load_settings(d, qzrsim::settings_folder(QZR_RUN_SETTINGS)), "");
  EXPECT_EQ(s.enum_text(), "1:1");
  auto sensor = s.board(1)->first_i2c_as<qzrsim::SensorDevice>();
  ASSERT_NE(sensor, nullptr);
  EXPECT_TRUE(sensor->state().paced);
  // The module's Tx board names the calibration pair shipped for it.
  auto tx = s.board(1)->first_i2c_as<qzrsim::TxBoard>();
  ASSERT_NE(tx, nullptr);
  const std::string id = tx->calibration_id();
  const std::string shipped = qzrsim::settings_folder(QZR_RUN_SETTINGS) + "/../../resources/calibration/";
  EXPECT_EQ(id, "31e178512248e0fd224d600cb1e5a7c00012345");
  EXPECT_TRUE(std::ifstream(shipped + id + ".json").good()) << shipped;
  EXPECT_TRUE(std::ifstream(shipped + "calibrationPixMap/" + id + ".bin").good());
}

TEST_F(ServerTest, ReplyFieldFaults) {
  RawClient c;
  ASSERT_EQ(c.bind(3), 0u);
  struct {
    const char *rule;
    size_t field;  // offset of the changed word
    uint32_t want;
  } cases[] = {
      {"bad_magic dst=16", 0, 0},
      {"bad_magic dst=16 value=0x12345678", 0, 0x12345678},
      {"wrong_org dst=16", 8, 40 ^ 0x40000000},
      {"wrong_org dst=16 value=7", 8, 7},
      {"wrong_dst dst=16", 12, 16 ^ 0x40000000},
      {"status dst=16 value=0x10006", 16, 0x10006},
  };
  for (auto &t : cases) {
    server_.add_fault(fault(t.rule));
    c.send(vreg_read_msg(40));
    Bytes r = c.recv_msg();  // by its length field, whatever else is wrong
    ASSERT_GE(r.size(), 24u) << t.rule;
    EXPECT_EQ(at32(r, t.field), t.want) << t.rule;
    c.send(vreg_read_msg(41));  // the fault was for one reply only
    r = c.recv_msg();
    ASSERT_EQ(r.size(), 30u) << t.rule;
    EXPECT_EQ(at32(r, 8), 41u);
  }
  server_.add_fault(fault("bad_length dst=16 value=20000"));
  c.send(vreg_read_msg(42));
  Bytes r = c.recv_upto(30, kHangLimit.count());
  ASSERT_EQ(r.size(), 30u) << "the bytes are those of the reply";
  EXPECT_EQ(at32(r, 4), 20000u);
}

TEST_F(ServerTest, StatusFaultSkipsTheRequest) {
  RawClient c;
  ASSERT_EQ(c.bind(3), 0u);
  server_.add_fault(fault("status value=0x10001"));
  Bytes b;
  vr_write(b, 8, 0x40000000, {9});
  c.send(message(1, 16, b));
  Bytes r = c.recv_msg();
  ASSERT_EQ(r.size(), 24u);
  EXPECT_EQ(at32(r, 16), 0x10001u);
  c.send(vreg_read_msg(2, 1));
  r = c.recv_msg();
  ASSERT_EQ(r.size(), 27u);
  EXPECT_EQ(r[26], 0) << "the faulted write was not applied";
}

TEST_F(ServerTest, SplitReplyArrivesInPieces) {
  RawClient c;
  ASSERT_EQ(c.bind(3), 0u);
  // The server's writes to the connection, each counted as it is made.
  auto writes = [&] {
    const std::vector<qzrsim::ConnInfo> conns = server_.connections();
    return conns.size() == 1 ? conns[0].writes : 0;
  };
  const uint64_t before = writes();
  server_.add_fault(fault("split dst=16 value=7 gap=15"));
  const auto t0 = std::chrono::steady_clock::now();
  c.send(vreg_read_msg(5, 10));
  c.send(vreg_read_msg(6, 10));  // must not slip in between the pieces
  Bytes r = c.recv_upto(36, kHangLimit.count());
  ASSERT_EQ(r.size(), 36u);
  // 15 ms between pieces (whole milliseconds of the server).
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(70));
  EXPECT_EQ(at32(r, 8), 5u);
  EXPECT_EQ(at32(c.recv_msg(), 8), 6u);
  // 36 bytes in six pieces of 7, then the next reply whole.
  EXPECT_EQ(writes() - before, 7u);
}

TEST_F(ServerTest, DelayLetsLaterRepliesOvertake) {
  RawClient c;
  ASSERT_EQ(c.bind(3), 0u);
  server_.add_fault(fault("delay dst=16 value=150"));
  auto t0 = std::chrono::steady_clock::now();
  // In one write: the server takes both in one read, however late.
  Bytes both = vreg_read_msg(1), second = vreg_read_msg(2);
  both.insert(both.end(), second.begin(), second.end());
  c.send(both);
  EXPECT_EQ(at32(c.recv_msg(), 8), 2u);
  EXPECT_EQ(at32(c.recv_msg(), 8), 1u);
  // The server counts whole milliseconds: allow for its rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(145));
}

TEST_F(ServerTest, DropCloseAndRefusedBind) {
  {
    RawClient c;
    ASSERT_EQ(c.bind(3), 0u);
    server_.add_fault(fault("drop dst=16"));
    // Replies come in order: the next one is the second request's.
    c.send(vreg_read_msg(1));
    c.send(vreg_read_msg(2));
    EXPECT_EQ(at32(c.recv_msg(), 8), 2u);
    server_.add_fault(fault("close dst=16"));
    c.send(vreg_read_msg(3));
    EXPECT_TRUE(c.closed());
  }
  RawClient c;
  server_.add_fault(fault("refuse_bind"));
  c.send(server_cmd(0, 1));
  EXPECT_EQ(c.recv_msg().size(), 29u) << "enumeration is not a bind";
  EXPECT_EQ(c.bind(3), 0x80007u);
  c.send(vreg_read_msg(4));
  EXPECT_EQ(at32(c.recv_msg(), 16), 0x80007u) << "still unbound";
  EXPECT_EQ(c.bind(3), 0u);
}

// A fault keyed to one virtual register: other registers and requests pass,
// and so do as many of its own as it skips.
TEST_F(ServerTest, FaultsMatchARegisterAfterTheRequestsTheySkip) {
  RawClient c;
  ASSERT_EQ(c.bind(3), 0u);
  server_.add_fault(fault("status dev=10 off=0 skip=1 value=0x10006"));
  const auto status = [&](uint32_t org, uint8_t dev, uint64_t off) {
    Bytes b;
    vr_read(b, dev, off, 4);
    c.send(message(org, 16, b));
    return at32(c.recv_msg(), 16);
  };
  EXPECT_EQ(status(1, 8, 0x40000000), 0u) << "another device";
  EXPECT_EQ(status(2, 10, 0), 0u) << "skipped";
  EXPECT_EQ(status(3, 10, 4), 0u) << "another offset";
  c.send(server_cmd(4, 1));
  EXPECT_EQ(at32(c.recv_msg(), 16), 0u) << "a server command";
  EXPECT_EQ(status(5, 10, 0), 0x10006u);
  EXPECT_EQ(status(6, 10, 0), 0u) << "one reply only";

  // A 32-bit offset is matched as such, not with the bytes that follow it.
  server_.add_fault(fault("status dev=10 off=4 value=0x10006"));
  Bytes narrow = {10, 0x00, 4, 0, 4, 0, 0, 0};  // read 4 bytes at offset 4
  vr_read(narrow, 8, 0x40000000, 4);
  c.send(message(7, 16, narrow));
  EXPECT_EQ(at32(c.recv_msg(), 16), 0x10006u) << "a 32-bit offset";
}

TEST_F(ServerTest, FaultsMatchConnectionBoardAndCount) {
  RawClient a, b;
  ASSERT_EQ(a.bind(3), 0u);
  ASSERT_EQ(b.bind(5), 0u);
  auto conns = server_.connections();
  ASSERT_EQ(conns.size(), 2u);
  uint32_t conn_b = conns[0].board == 5 ? conns[0].conn : conns[1].conn;
  server_.add_fault(fault("status count=2 value=0x10004 conn=" + std::to_string(conn_b)));
  server_.add_fault(fault("status board=3 cmd=0 value=0x80003"));
  a.send(server_cmd(1, 0));
  EXPECT_EQ(at32(a.recv_msg(), 16), 0x80003u);
  a.send(vreg_read_msg(2));
  EXPECT_EQ(at32(a.recv_msg(), 16), 0u);
  for (int i = 0; i < 3; ++i) {
    b.send(vreg_read_msg(3));
    // After the two faulted replies, board 5's standard GPIO answers.
    EXPECT_EQ(at32(b.recv_msg(), 16), i < 2 ? 0x10004u : 0u)
        << "two replies then none";
  }
  auto log = server_.requests();
  ASSERT_GE(log.size(), 7u);
  EXPECT_EQ(log.back().conn, conn_b);
  EXPECT_EQ(log.back().board, 5u);
}

}  // namespace
}  // namespace hsrvtest
