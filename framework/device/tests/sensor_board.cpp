#include "sensor_board.h"

#include <cinttypes>
#include <cstring>
#include <sstream>

namespace sensor_test {

namespace {

const char kBoard[] = "1";
// The sensor on I2C channel 0, adapter 0, 7-bit address 0x18 (CCI device address 48).
const char kSensorBus[] = "i2c 0 0 24";
const char kRoot[] = "quillfin_userinterface.";

uint64_t LittleEndian(const std::vector<uint8_t>& bytes) {
  uint64_t value = 0;
  for (size_t i = bytes.size(); i-- > 0;) value = value << 8 | bytes[i];
  return value;
}

std::vector<uint8_t> Unhex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

}  // namespace

void SensorBoard::BringUp(const std::string& sensorMembers) {
  ASSERT_EQ(map.load(std::string(QZR_RESOURCES_DIR) + "/maps/X7R4_UI_1.4_no_trq32.xml"), "");
  ASSERT_EQ(Up(sensorMembers), "");
}

void SensorBoard::TearDown() { Down(); }

void SensorBoard::Boot() {
  const int64_t status = sensor->boot();
  ASSERT_EQ(status, 0) << Errors(status)[0];
}

std::vector<Access> SensorBoard::Accesses(uint64_t after) {
  std::map<uint64_t, const qzrsim::MapItem*> byAddress;
  for (const qzrsim::MapItem& item : map.registers()) byAddress[item.address] = &item;
  std::vector<Access> accesses;
  std::istringstream lines(Control(std::string("BUSLOG ") + kBoard + " " + kSensorBus + " " + std::to_string(after)));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string tag, kind, hex;
    Access access;
    if (!(fields >> tag >> access.seq >> kind >> access.index) || tag != "acc") continue;
    fields >> hex;
    access.write = kind == "w";
    access.indexOnly = access.write && hex.empty();
    const auto item = byAddress.find(access.index);
    if (item != byAddress.end()) access.name = item->second->name.substr(std::strlen(kRoot));
    access.value = LittleEndian(Unhex(hex));
    accesses.push_back(access);
  }
  return accesses;
}

std::vector<Access> SensorBoard::Writes(uint64_t after) {
  std::vector<Access> writes;
  for (const Access& access : Accesses(after)) {
    if (access.write && !access.indexOnly) writes.push_back(access);
  }
  return writes;
}

uint64_t SensorBoard::LastAccess() {
  const std::vector<Access> accesses = Accesses();
  return accesses.empty() ? 0 : accesses.back().seq;
}

uint64_t SensorBoard::Register(const std::string& name) {
  const std::string answer = Control(std::string("SENSOR ") + kBoard + " REG " + name);
  uint64_t value = 0;
  EXPECT_EQ(std::sscanf(answer.c_str(), "value %" SCNu64, &value), 1) << name << ": " << answer;
  return value;
}

bool SensorBoard::LastWritten(const std::vector<Access>& accesses, const std::string& name, uint64_t* value) {
  const qzrsim::MapItem* item = map.find(kRoot + name);
  if (item == nullptr) {
    ADD_FAILURE() << "no register " << name;
    return false;
  }
  for (auto access = accesses.rbegin(); access != accesses.rend(); ++access) {
    if (!access->write || access->indexOnly || access->index != item->address) continue;
    *value = item->width >= 64 ? access->value >> item->lsb : (access->value >> item->lsb) & ((1ull << item->width) - 1);
    return true;
  }
  return false;
}

}  // namespace sensor_test
