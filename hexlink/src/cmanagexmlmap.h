// The manager behind one register-map handle: the loaded model, a description
// per item with its enumerated values, and register access by full name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "regmapxml.h"

namespace hexlink {

struct REG_Description {
  RegmapxmlItem *pDef = nullptr;
  std::map<std::string, uint64_t> lut;  // enumerated-value name -> value, first of a name wins
};

class CManageXmlMap {
 public:
  // Longest comms type handed out, with its terminating zero.
  static constexpr size_t kCommsTypeBufferSize = Regmapxml::kMaxCommsTypeLength + 1;

  CManageXmlMap();
  virtual ~CManageXmlMap();
  CManageXmlMap(const CManageXmlMap &) = delete;
  CManageXmlMap &operator=(const CManageXmlMap &) = delete;

  int64_t OpenMap(const char *path, bool withIni);
  void FreeAll();

  const char *GetCommsParams(const char *section, uint32_t index) const;
  int64_t GetCommsParamsCount(const char *section, uint32_t &count) const;
  int64_t GetDeviceAddress(uint64_t &address) const;
  int64_t GetEndianness(uint32_t &flag) const;
  // Copies the comms type with its zero into a buffer of kCommsTypeBufferSize bytes.
  int64_t GetCommsType(char *buffer) const;

  // The description of an exact full name, or null.
  const REG_Description *Find(const char *name) const;
  const std::vector<std::unique_ptr<REG_Description>> &Descriptions() const { return descriptions; }
  const Regmapxml &Model() const { return *model; }

 private:
  std::vector<std::unique_ptr<REG_Description>> descriptions;
  std::map<std::string, REG_Description *> index;
  std::unique_ptr<Regmapxml> model;
};

// Register access through a comms handle, as the map side needs it. The comms
// interfaces provide the real one; every call checks the handle first.
class RegisterBus {
 public:
  virtual ~RegisterBus() = default;
  // 0, -70002 (null handle) or -70030 (a record that is not a comms interface).
  virtual int64_t CheckComms(uint64_t comms);
  // bytes is 1, 2, 4 or 8; the value is widened without sign. The status is
  // that of the register-access functions (handle checks, comms errors).
  virtual int64_t Read(uint64_t comms, uint32_t bytes, uint64_t address, uint64_t &value) = 0;
  virtual int64_t Write(uint64_t comms, uint32_t bytes, uint64_t address, uint64_t value) = 0;
  // size bytes to consecutive addresses from address, in comms writes of
  // burst bytes (0 stands for 8); nothing for a size below 1. Never swapped.
  virtual int64_t WriteBurst(uint64_t comms, uint64_t address, const uint8_t *data, int64_t size,
                             uint32_t burst) = 0;
  // Monotonic milliseconds, and a sleep, for the polling waits.
  virtual uint64_t TickMs();
  virtual void SleepMs(uint32_t ms);
};

// The bus the map exports, the scripts and the register polling waits use
// (its clock too); returns the one it replaces. Null: the comms interfaces'
// own bus (CommsRegisterBus).
RegisterBus *SetMapRegisterBus(RegisterBus *bus);
RegisterBus &MapRegisterBus();

int64_t ReadRegisterItem(RegisterBus &bus, uint64_t comms, const RegmapxmlItem &item, uint64_t &value);
int64_t ReadBitFieldItem(RegisterBus &bus, uint64_t comms, const RegmapxmlItem &item, uint64_t &value);
int64_t WriteRegisterItem(RegisterBus &bus, uint64_t comms, const RegmapxmlItem &item, uint64_t value);
int64_t WriteBitFieldItem(RegisterBus &bus, uint64_t comms, const RegmapxmlItem &item, uint64_t value);

int64_t MapReadItem(const CManageXmlMap &map, RegisterBus &bus, uint64_t comms, const char *name, uint64_t &value);
int64_t MapWriteItem(const CManageXmlMap &map, RegisterBus &bus, uint64_t comms, const char *name, uint64_t value);
// Name of the enumerated value the item holds, copied when it fits in textSize
// bytes with its zero.
int64_t MapReadItemName(const CManageXmlMap &map, RegisterBus &bus, uint64_t comms, const char *name, char *text,
                        int64_t textSize);
int64_t MapWriteItemName(const CManageXmlMap &map, RegisterBus &bus, uint64_t comms, const char *name,
                         const char *lutName);
int64_t MapWaitForItem(const CManageXmlMap &map, RegisterBus &bus, uint64_t comms, const char *name,
                       uint64_t expected, uint64_t timeoutMs, uint32_t pollMs);
int64_t MapWaitForItemName(const CManageXmlMap &map, RegisterBus &bus, uint64_t comms, const char *name,
                           const char *expectedName, uint64_t timeoutMs, uint32_t pollMs);

// Polling waits on a register by address, on the bus's clock. A value wait
// that times out keeps "Error Wait<bits>, could not reach value ..." as the
// comms handle's error and gives -70019; a bit wait gives -70006 (no message).
// A timeout of 0 still reads once (value) or not at all (bit).
int64_t WaitForValue(RegisterBus &bus, uint64_t comms, uint32_t bytes, uint64_t address, uint64_t expected,
                     int64_t timeoutMs, int64_t pollMs);
int64_t WaitForBit(RegisterBus &bus, uint64_t comms, uint32_t bits, uint64_t address, uint32_t bit, bool set,
                   int64_t timeoutMs, int64_t pollMs);

}  // namespace hexlink
