/*
 * Turns a loaded register map into descriptions indexed by full name, and reads, writes and polls
 * registers and bit fields through a RegisterBus. Access by name looks up the description, checks
 * that its type can be accessed, then goes to the register or bit field routine, which checks
 * sizes before touching the bus. A name from an item's value list is translated to or from its
 * number on the way. The waits at the end work on plain addresses and need no map. Zero means
 * success throughout, and the first nonzero status is handed back to the caller.
 */
#include "cmanagexmlmap.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "HandleCheck.h"
#include "HexlinkStatus.h"
#include "LastErrorStack.h"
#include "RegisterAccess.h"
#include "TraceLog.h"

namespace hexlink {

static const int kTraceLevel = 1024;

namespace {

bool IsAccessSize(uint32_t size) { return size == 1 || size == 2 || size == 4 || size == 8; }

// The mask is not shifted: bits 4 to 7 give width 4 and mask 0xF. Width 64 is handled apart
// because shifting a 64-bit value by 64 is undefined.
uint64_t FieldMask(const RegmapxmlItem &item) {
  const uint32_t width = item.msb - item.lsb + 1;
  return width >= 64 ? ~uint64_t(0) : (uint64_t(1) << width) - 1;
}

// A bit field must lie inside its register, or its shifts would leave the value.
int64_t CheckFieldBits(const RegmapxmlItem &item) {
  // The size is checked first because the bit limit is derived from it: a 2-byte register accepts
  // msb up to 15.
  if (!IsAccessSize(item.size)) return kBadRegisterSize;
  if (item.lsb > item.msb || item.msb >= 8 * item.size)
    return PushLastErrorF("The bit field %s (bits %u to %u) does not fit in its register of %u bytes !!",
                          item.fullName.c_str(), item.lsb, item.msb, item.size);
  return 0;
}

// The item of a name that can be read or written, or the status why not.
int64_t FindAccessible(const CManageXmlMap &map, const char *name, const REG_Description *&desc) {
  // On success desc is set and its type is a register or bit field, so callers use desc->pDef
  // without further checks.
  desc = map.Find(name);
  if (!desc) return kRegisterNotFound;
  const REGMAPXML_ITEM_TYPE type = desc->pDef->type;
  if (type != REGMAPXML_ITEM_TYPE_REGISTER && type != REGMAPXML_ITEM_TYPE_BITFIELD)
    return PushLastErrorF("The type is not a register or bit field  : type= %d !!", static_cast<int>(type));
  return 0;
}

int64_t ReadItem(RegisterBus &bus, uint64_t comms, const RegmapxmlItem &item, uint64_t &value) {
  return item.type == REGMAPXML_ITEM_TYPE_BITFIELD ? ReadBitFieldItem(bus, comms, item, value)
                                                   : ReadRegisterItem(bus, comms, item, value);
}

int64_t WriteItem(RegisterBus &bus, uint64_t comms, const RegmapxmlItem &item, uint64_t value) {
  return item.type == REGMAPXML_ITEM_TYPE_BITFIELD ? WriteBitFieldItem(bus, comms, item, value)
                                                   : WriteRegisterItem(bus, comms, item, value);
}

}  // namespace

int64_t RegisterBus::CheckComms(uint64_t comms) { return CheckCommsHandle(reinterpret_cast<const void *>(comms)); }

// A steady clock does not jump when the system time is changed. Its start point is arbitrary, so
// the waits use just the difference of two ticks.
uint64_t RegisterBus::TickMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void RegisterBus::SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

namespace {
RegisterBus *mapBus = nullptr;  // null: the comms interfaces' own bus
}  // namespace

// Passing null goes back to the comms interfaces' bus. The result is never null, so a caller can
// hand it back later to restore what was active. The bus is not owned here and must outlive its
// use.
RegisterBus *SetMapRegisterBus(RegisterBus *bus) {
  RegisterBus *previous = &MapRegisterBus();
  mapBus = bus;
  return previous;
}

RegisterBus &MapRegisterBus() { return mapBus ? *mapBus : CommsRegisterBus::Instance(); }

// ---------------------------------------------------------------- manager

CManageXmlMap::CManageXmlMap() : model(std::make_unique<Regmapxml>()) {}

CManageXmlMap::~CManageXmlMap() { FreeAll(); }

int64_t CManageXmlMap::OpenMap(const char *path, bool withIni) {
  if (model->Load(path ? path : "", withIni) != 0)
    return PushLastErrorF("RegMapXml error : '%s'", model->LastError().c_str());
  HEXLINK_TRACE("OpenMap : nb Elements ", model->Items().size(), "\n");
  for (RegmapxmlItem *item : model->Items()) {
    auto desc = std::make_unique<REG_Description>();
    desc->pDef = item;
    HEXLINK_TRACE("Create new REG_Description at : ", static_cast<const void *>(desc.get()), "\n");
    HEXLINK_TRACE("Create      pRegDesc->pDef at :", static_cast<const void *>(item), "\n");
    HEXLINK_TRACE("defound : ", static_cast<const void *>(item), "\n");
    if (item->enumValues) {
      HEXLINK_TRACE("ADD Lut For Register", item->fullName, "Size = ", item->enumValues->size(), "\n");
      size_t i = 0;
      for (const RegmapEnumValue &value : *item->enumValues) {
        HEXLINK_TRACE("  Lut : ", i++, " ", value.name, " ", value.value, "\n");
        // This list serves both directions: MapWriteItemName looks up a value by name,
        // MapReadItemName searches for a name by value.
        desc->lut.emplace(value.name, value.value);
      }
    }
    // The index holds a plain pointer to an object that descriptions owns. It must be taken before
    // the move below, which leaves desc null.
    index.emplace(item->fullName, desc.get());
    descriptions.push_back(std::move(desc));
  }
  return 0;
}

void CManageXmlMap::FreeAll() {
  for (const auto &desc : descriptions) {
    HEXLINK_TRACE("Free REG_Description at", static_cast<const void *>(desc.get()), "\n");
    HEXLINK_TRACE("Free pRegDesc->pDef at : ", static_cast<const void *>(desc->pDef), "\n");
  }
  // The index goes first, as its entries point into the descriptions freed next.
  index.clear();
  descriptions.clear();
}

const char *CManageXmlMap::GetCommsParams(const char *section, uint32_t index) const {
  // The returned text belongs to the model and is not a copy; null means there is no such
  // parameter.
  const std::string *text = model->GetCommsParam(section ? section : "", index);
  return text ? text->c_str() : nullptr;
}

int64_t CManageXmlMap::GetCommsParamsCount(const char *section, uint32_t &count) const {
  return model->GetCommsParamsCount(section ? section : "", count);
}

int64_t CManageXmlMap::GetDeviceAddress(uint64_t &address) const { return model->GetDeviceAddress(address); }

int64_t CManageXmlMap::GetEndianness(uint32_t &flag) const {
  flag = model->endianness;
  return 0;
}

// The buffer needs room for the text and its terminator, at most kCommsTypeBufferSize bytes in
// all.
int64_t CManageXmlMap::GetCommsType(char *buffer) const {
  // The .ini reader refuses longer comms types; the bound holds for any model.
  const size_t length = std::min(model->commsType.size(), kCommsTypeBufferSize - 1);
  std::memcpy(buffer, model->commsType.data(), length);
  buffer[length] = '\0';
  return 0;
}

const REG_Description *CManageXmlMap::Find(const char *name) const {
  if (!name) return nullptr;
  const auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------- access by name

int64_t ReadRegisterItem(RegisterBus &bus, uint64_t comms, const RegmapxmlItem &item, uint64_t &value) {
  if (!IsAccessSize(item.size)) return kBadRegisterSize;
  // Reading into a local leaves the caller's value untouched when the bus fails.
  uint64_t read = 0;
  const int64_t status = bus.Read(comms, item.size, item.Address(), read);
  if (status == 0) value = read;
  return status;
}

int64_t ReadBitFieldItem(RegisterBus &bus, uint64_t comms, const RegmapxmlItem &item, uint64_t &value) {
  if (const int64_t status = CheckFieldBits(item)) return status;
  uint64_t reg = 0;
  if (const int64_t status = ReadRegisterItem(bus, comms, item, reg)) return status;
  // With bits 4 to 7 and a register value of 0xAB, the shift gives 0xA and the mask drops whatever
  // lies above the field.
  value = (reg >> item.lsb) & FieldMask(item);
  return 0;
}

int64_t WriteRegisterItem(RegisterBus &bus, uint64_t comms, const RegmapxmlItem &item, uint64_t value) {
  if (!IsAccessSize(item.size)) return kBadRegisterSize;
  return bus.Write(comms, item.size, item.Address(), value);
}

// Reads the whole register, replaces the field's bits and writes it all back, so the neighbouring
// fields keep the values just read. Both checks on the arguments come before the first bus access.
int64_t WriteBitFieldItem(RegisterBus &bus, uint64_t comms, const RegmapxmlItem &item, uint64_t value) {
  if (const int64_t status = CheckFieldBits(item)) return status;
  const uint64_t mask = FieldMask(item);
  // A wider value would spill into the neighbouring fields.
  if (value & ~mask)
    return PushLastErrorF("The value 0x%llx does not fit in the %u bits of bit field %s !!",
                          static_cast<unsigned long long>(value), item.msb - item.lsb + 1, item.fullName.c_str());
  uint64_t old = 0;
  if (const int64_t status = ReadRegisterItem(bus, comms, item, old)) return status;
  // For bits 4 to 7, old 0xAB and value 0x3: clearing 0xF0 leaves 0x0B, and adding 0x30 gives
  // 0x3B.
  const uint64_t updated = (old & ~(mask << item.lsb)) | (value << item.lsb);
  return WriteRegisterItem(bus, comms, item, updated);
}

int64_t MapReadItem(const CManageXmlMap &map, RegisterBus &bus, uint64_t comms, const char *name, uint64_t &value) {
  const REG_Description *desc = nullptr;
  if (const int64_t status = FindAccessible(map, name, desc)) return status;
  return ReadItem(bus, comms, *desc->pDef, value);
}

int64_t MapWriteItem(const CManageXmlMap &map, RegisterBus &bus, uint64_t comms, const char *name, uint64_t value) {
  const REG_Description *desc = nullptr;
  if (const int64_t status = FindAccessible(map, name, desc)) return status;
  return WriteItem(bus, comms, *desc->pDef, value);
}

int64_t MapReadItemName(const CManageXmlMap &map, RegisterBus &bus, uint64_t comms, const char *name, char *text,
                        int64_t textSize) {
  const REG_Description *desc = nullptr;
  if (const int64_t status = FindAccessible(map, name, desc)) return status;
  uint64_t value = 0;
  if (const int64_t status = ReadItem(bus, comms, *desc->pDef, value)) return status;
  const std::string *found = nullptr;
  // The list is keyed by name, so finding a value means walking it; the first entry with that
  // value wins.
  for (const auto &entry : desc->lut)
    if (entry.second == value) {
      found = &entry.first;
      break;
    }
  if (!found) return kLutValueNotFound;
  const int64_t length = static_cast<int64_t>(found->size());
  // Equality is refused too, since the terminator needs a byte: a 5-character name needs a
  // textSize of 6. A negative textSize also fails here, before it is cast to an unsigned size
  // below.
  if (!text || length >= textSize)
    return PushLastErrorF("Output parameter pValue too small, request al least %d characters %lld ",
                          static_cast<int>(length), static_cast<long long>(textSize));
  std::memset(text, 0, static_cast<size_t>(textSize));
  std::memcpy(text, found->data(), found->size());
  return 0;
}

int64_t MapWriteItemName(const CManageXmlMap &map, RegisterBus &bus, uint64_t comms, const char *name,
                         const char *lutName) {
  const REG_Description *desc = map.Find(name);
  if (!desc) return kRegisterNotFound;
  // The value name is looked up before the item's type is checked, so an unknown or null one gives
  // kLutValueNotFound whatever the type.
  const auto it = lutName ? desc->lut.find(lutName) : desc->lut.end();
  if (it == desc->lut.end()) return kLutValueNotFound;
  if (const int64_t status = FindAccessible(map, name, desc)) return status;
  return WriteItem(bus, comms, *desc->pDef, it->second);
}

// The item is read before the time is tested, so even a timeout of 0 gets one read. With timeoutMs
// 100 and pollMs 30, reads fall at about 0, 30, 60, 90 and 120 ms, and the last one ends in
// kTimeout. A failed read ends the wait at once.
int64_t MapWaitForItem(const CManageXmlMap &map, RegisterBus &bus, uint64_t comms, const char *name,
                       uint64_t expected, uint64_t timeoutMs, uint32_t pollMs) {
  const uint64_t start = bus.TickMs();
  for (;;) {
    uint64_t value = 0;
    if (const int64_t status = MapReadItem(map, bus, comms, name, value)) return status;
    if (value == expected) return 0;
    if (bus.TickMs() - start >= timeoutMs) return kTimeout;
    bus.SleepMs(pollMs);
  }
}

int64_t MapWaitForItemName(const CManageXmlMap &map, RegisterBus &bus, uint64_t comms, const char *name,
                           const char *expectedName, uint64_t timeoutMs, uint32_t pollMs) {
  const uint64_t start = bus.TickMs();
  const REG_Description *desc = map.Find(name);
  if (!desc) return kRegisterNotFound;
  // Checking the name up front reports an unknown one immediately instead of polling until the
  // timeout.
  if (!expectedName || desc->lut.find(expectedName) == desc->lut.end()) return kLutValueNotFound;
  // An empty name that is in the list counts as reached without a read.
  if (*expectedName == '\0') return 0;
  for (;;) {
    char text[80];
    // A value with no name in the list, or a name of 80 characters or more, ends the wait with
    // that error.
    if (const int64_t status = MapReadItemName(map, bus, comms, name, text, sizeof text)) return status;
    if (std::strcmp(text, expectedName) == 0) return 0;
    if (bus.TickMs() - start >= timeoutMs) return kTimeout;
    bus.SleepMs(pollMs);
  }
}

// ---------------------------------------------------------------- waits by address

namespace {
// Negative intervals become 0 and huge ones are capped, where a bare cast to 32 bits would wrap
// them.
uint32_t PollSleep(int64_t pollMs) {
  return static_cast<uint32_t>(std::clamp<int64_t>(pollMs, 0, UINT32_MAX - 1));
}
}  // namespace

int64_t WaitForValue(RegisterBus &bus, uint64_t comms, uint32_t bytes, uint64_t address, uint64_t expected,
                     int64_t timeoutMs, int64_t pollMs) {
  if (const int64_t status = bus.CheckComms(comms)) return status;
  if (!IsAccessSize(bytes)) return kBadRegisterSize;
  const uint64_t start = bus.TickMs();
  // Starts as a value that cannot equal the expected one.
  uint64_t last = ~expected;
  for (;;) {
    if (const int64_t status = bus.Read(comms, bytes, address, last)) return status;
    if (last == expected) return 0;
    // The signed comparison makes a zero or negative timeout expire right after the first read.
    if (static_cast<int64_t>(bus.TickMs() - start) >= timeoutMs)
      return PushCommsErrorF(reinterpret_cast<CommsInterface *>(comms), static_cast<uint32_t>(kTimeout),
                             "Error Wait%u, could not reach value 0x%llx for register 0x%llx  last read: 0x%llx",
                             8 * bytes, static_cast<unsigned long long>(expected),
                             static_cast<unsigned long long>(address), static_cast<unsigned long long>(last));
    bus.SleepMs(PollSleep(pollMs));
  }
}

// The size is given in bits here, unlike in WaitForValue, and is divided by 8 for the bus.
int64_t WaitForBit(RegisterBus &bus, uint64_t comms, uint32_t bits, uint64_t address, uint32_t bit, bool set,
                   int64_t timeoutMs, int64_t pollMs) {
  if (const int64_t status = bus.CheckComms(comms)) return status;
  if (bits != 8 && bits != 16 && bits != 32 && bits != 64)
    return PushLastErrorF("Error: Size must be 8,16,32 or 64 specified: %lld ", static_cast<long long>(bits));
  // This also keeps the shift below under 64.
  if (bit >= bits) return PushLastErrorF("Error: Bit %u is outside a register of %u bits ", bit, bits);
  const uint64_t start = bus.TickMs();
  for (;;) {
    // Time is tested before the read, so a timeout of 0 returns kTimeout without touching the
    // register.
    if (static_cast<int64_t>(bus.TickMs() - start) >= timeoutMs) return kTimeout;
    uint64_t value = 0;
    if (const int64_t status = bus.Read(comms, bits / 8, address, value)) return status;
    // For value 0x24 and bit 5 the shift leaves 1, which ends a wait for set and continues a wait
    // for clear.
    if (((value >> bit) & 1) == (set ? 1u : 0u)) return 0;
    bus.SleepMs(PollSleep(pollMs));
  }
}

}  // namespace hexlink
