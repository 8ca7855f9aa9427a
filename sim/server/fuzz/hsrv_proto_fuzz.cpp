// Arbitrary bytes as one framed request to a board with a device of each
// kind: the server must answer every one without reading outside it.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "hsrv_proto.h"

namespace {

class EchoSpi : public qzrsim::SpiDevice {
 public:
  uint32_t spi_message(qzrsim::SpiXfer *x, size_t n, uint16_t) override {
    for (size_t i = 0; i < n; ++i)
      for (uint32_t k = 0; k < x[i].lr; ++k) x[i].rx[k] = x[i].lw ? x[i].tx[k % x[i].lw] : 0;
    return 0;
  }
};

qzrsim::Board &board() {
  static qzrsim::Board *b = [] {
    auto *bd = new qzrsim::Board(1, "lab");
    auto mem = std::make_shared<qzrsim::VregMemory>();
    mem->add_region(0, 4096);
    mem->add_region(0x40000000, 64, true);
    bd->add_vreg(0, 8, mem);
    bd->add_vreg(1, 10, mem);
    bd->add_i2c_bus(0, 0);
    bd->add_i2c(0, 0, 0x10, std::make_shared<qzrsim::I2cRegFile>(2, 4096));
    bd->add_i3c(0, 0x30, std::make_shared<qzrsim::I3cRegFile>(1, 256));
    bd->add_spi(0, 0, 0, std::make_shared<EchoSpi>());
    return bd;
  }();
  return *b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < qzrsim::wire::kHdrLen || size > qzrsim::wire::kMaxLen) return 0;
  std::vector<uint8_t> rep = qzrsim::wire::board_request(board(), data, uint32_t(size));
  if (rep.size() < qzrsim::wire::kRepHdrLen || rep.size() > qzrsim::wire::kMaxLen + 64) __builtin_trap();
  return 0;
}
