// The register-map exports: a loaded map is a RegmapInterface record owning
// its manager; every record stays in one process-wide list until release.
#include "hexlinkv2_regmap.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "ExportGuard.h"
#include "HexlinkStatus.h"
#include "LastErrorStack.h"
#include "Platform.h"
#include "cmanagexmlmap.h"

using namespace hexlink;

namespace {

// The record behind a map handle; the type word comes first, as in every record.
struct RegmapInterface {
  uint64_t tag = 0;  // kTagRegmap once the map loaded
  uint64_t header[2] = {};
  // Owns the loaded map. Pointers taken from it, such as the one CheckMap hands out, end with the
  // record.
  std::unique_ptr<CManageXmlMap> manager;
};

// Handles are looked up here before use, so a released or made-up handle is
// refused instead of being read. Guarded: hosts use maps from several threads.
class LoadedMaps {
 public:
  // One list for the whole process, built on the first call.
  static LoadedMaps &Instance() {
    static LoadedMaps maps;
    return maps;
  }

  // Takes over the record. A handle is the record's own heap address, so it stays valid when the
  // vector grows, since only the owning pointers move.
  void Add(std::unique_ptr<RegmapInterface> map) {
    std::lock_guard<std::mutex> lock(mutex_);
    maps_.push_back(std::move(map));
  }

  // Compares addresses and never reads through the argument, which is what lets it take an
  // arbitrary handle. The search is linear in the number of loaded maps.
  bool Contains(const RegmapInterface *map) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(maps_.begin(), maps_.end(), [map](const auto &m) { return m.get() == map; });
  }

  void ReleaseAll() {
    // Declared outside the locked block on purpose: the swap empties the list under the lock, and
    // the records are destroyed when the function ends, after the lock is gone. Other threads then
    // do not wait for the maps to be freed, and the list is already empty for them.
    std::vector<std::unique_ptr<RegmapInterface>> released;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released.swap(maps_);
    }
  }

 private:
  // Mutable so that the const Contains can lock it.
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<RegmapInterface>> maps_;
};

// Built while the library is loaded, destroyed (with its maps) when it is unloaded.
[[maybe_unused]] const bool builtAtLoad = (LoadedMaps::Instance(), true);

void ReleaseMaps() { LoadedMaps::Instance().ReleaseAll(); }

// Objects in one source file are initialised in the order they are written, so the list already
// exists when this step is added. ReleaseAll may run more than once; later runs find an empty
// list.
[[maybe_unused]] const bool releasedOnUnload = AddUnloadStep(ReleaseMaps);

// Turns a handle into its map. Zero gives kInvalidHandle and an address that is not in the list
// gives kNotRegmap; map is set only on success. The record is read only after the lookup has found
// it.
int64_t CheckMap(uint64_t handle, const CManageXmlMap *&map) {
  if (handle == 0) return kInvalidHandle;
  const auto *record = reinterpret_cast<const RegmapInterface *>(handle);
  if (!LoadedMaps::Instance().Contains(record)) return kNotRegmap;
  map = record->manager.get();
  return kSuccess;
}

// The map is tested first, so when both handles are bad the caller gets the map's status. The
// comms handle is passed as an integer because the register bus takes it in that form.
int64_t CheckMapAndComms(uint64_t handle, CommsInterface *comms, const CManageXmlMap *&map) {
  if (const int64_t status = CheckMap(handle, map)) return status;
  return MapRegisterBus().CheckComms(reinterpret_cast<uint64_t>(comms));
}

// Builds the record locally and publishes it only after the map has opened. The caller's handle is
// zeroed first, so it stays 0 when opening fails, and the half-built record is then freed by its
// unique_ptr.
int64_t LoadMap(const char *path, uint64_t *handle, bool withIni) {
  if (handle == nullptr) return kInvalidHandle;
  *handle = 0;
  auto record = std::make_unique<RegmapInterface>();
  record->manager = std::make_unique<CManageXmlMap>();
  if (const int64_t status = record->manager->OpenMap(path, withIni)) return status;
  record->tag = kTagRegmap;
  *handle = reinterpret_cast<uint64_t>(record.get());
  // Must come after the handle has been taken: the move leaves record empty, and get() would then
  // return null.
  LoadedMaps::Instance().Add(std::move(record));
  return kSuccess;
}

// Makes an output optional: a null pointer is skipped. T is deduced from both arguments, so the
// two types must match exactly, which is why callers cast a size to uint64_t first.
template <typename T>
void Store(T *out, T value) {
  if (out != nullptr) *out = value;
}

// Shared by the lookup by name and the lookup by index, so both fill the same fields. Each output
// may be null on its own.
void StoreInfo(const RegmapxmlItem &item, uint32_t *type, uint32_t *dataType, uint32_t *access, uint32_t *size,
               uint32_t *lsb, uint32_t *msb, uint32_t *fractionBits, uint64_t *baseAddress, uint64_t *offset,
               uint64_t *resetValue, uint32_t *reserved) {
  Store(type, item.type);
  Store(dataType, item.dataType);
  Store(access, item.access);
  Store(size, item.size);
  Store(lsb, item.lsb);
  Store(msb, item.msb);
  Store(fractionBits, item.fractionBits);
  Store(baseAddress, item.baseAddress);
  Store(offset, item.offset);
  Store(resetValue, item.resetValue);
  Store(reserved, item.reserved);
}

// Copies a name with its zero only when both fit in the caller's size (signed:
// a negative size is too small).
int64_t CopyName(const std::string &name, char *buffer, int32_t size, const char *parameter) {
  // Includes the terminating zero: a name of 5 characters is refused with a size of 5 and accepted
  // with 6. Being signed and wide, the comparison also rejects negative sizes before the cast
  // below.
  const long long needed = static_cast<long long>(name.size()) + 1;
  if (buffer == nullptr || needed > size)
    return PushLastErrorF("the parameter %s must have at least %lld characters !!", parameter, needed);
  // Clears the whole buffer, not only the part the name uses, so size must not be larger than the
  // caller's real buffer.
  std::memset(buffer, 0, static_cast<size_t>(size));
  std::memcpy(buffer, name.c_str(), static_cast<size_t>(needed));
  return kSuccess;
}

}  // namespace

// Differs from the next export only in the flag handed to OpenMap.
int64_t HEXLINKV2_MapLoad(const char *path, uint64_t *handle) try {
  return LoadMap(path, handle, false);
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_MapLoadWithIni(const char *path, uint64_t *handle) try {
  return LoadMap(path, handle, true);
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_MapRelease() try {
  // Takes no handle because it drops all loaded maps together. Handles given out earlier are no
  // longer in the list, and so are item addresses from HEXLINKV2_MapGetList no longer usable.
  ReleaseMaps();
  return kSuccess;
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_MapGetNbItems(uint64_t handle, uint64_t *count) try {
  const CManageXmlMap *map = nullptr;
  if (const int64_t status = CheckMap(handle, map)) return status;
  // Also the limit for HEXLINKV2_MapGetItemInfoByIndex: with a count of 10, indexes 0 to 9 are
  // accepted.
  Store(count, static_cast<uint64_t>(map->Descriptions().size()));
  return kSuccess;
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_MapGetList(uint64_t handle, uint64_t *first) try {
  const CManageXmlMap *map = nullptr;
  if (const int64_t status = CheckMap(handle, map)) return status;
  // Hands out the address of the map's first item, not a copy, so it must not be used after the
  // maps are released.
  Store(first, reinterpret_cast<uint64_t>(map->Model().FirstItem()));
  return kSuccess;
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_MapGetItemInfo(uint64_t handle, const char *name, uint32_t *type, uint32_t *dataType,
                                 uint32_t *access, uint32_t *size, uint32_t *lsb, uint32_t *msb,
                                 uint32_t *fractionBits, uint64_t *baseAddress, uint64_t *offset,
                                 uint64_t *resetValue, uint32_t *reserved) try {
  const CManageXmlMap *map = nullptr;
  if (const int64_t status = CheckMap(handle, map)) return status;
  const REG_Description *desc = map->Find(name);
  // None of the outputs is written when the name is unknown.
  if (desc == nullptr) return kRegisterNotFound;
  StoreInfo(*desc->pDef, type, dataType, access, size, lsb, msb, fractionBits, baseAddress, offset, resetValue,
            reserved);
  return kSuccess;
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_MapGetItemInfoByIndex(uint64_t handle, uint64_t index, char *fullName, int32_t fullNameSize,
                                        uint32_t *type, uint32_t *dataType, uint32_t *access, uint32_t *size,
                                        uint32_t *lsb, uint32_t *msb, uint32_t *fractionBits,
                                        uint64_t *baseAddress, uint64_t *offset, uint64_t *resetValue,
                                        uint32_t *reserved) try {
  const CManageXmlMap *map = nullptr;
  if (const int64_t status = CheckMap(handle, map)) return status;
  // The index is unsigned, so this one test covers both ends.
  if (index >= map->Descriptions().size()) return kOutOfRange;
  const RegmapxmlItem &item = *map->Descriptions()[index]->pDef;
  // The name is copied before the numbers, so a buffer that is too small fails with none of them
  // written. Unlike the other outputs, the name buffer may not be null.
  if (const int64_t status = CopyName(item.fullName, fullName, fullNameSize, "pFullPathNameReg")) return status;
  StoreInfo(item, type, dataType, access, size, lsb, msb, fractionBits, baseAddress, offset, resetValue, reserved);
  return kSuccess;
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_MapGetLutSize(uint64_t handle, const char *name, uint64_t *count) try {
  const CManageXmlMap *map = nullptr;
  if (const int64_t status = CheckMap(handle, map)) return status;
  const REG_Description *desc = map->Find(name);
  if (desc == nullptr) return kRegisterNotFound;
  // An item without named values gives the same status as an unknown name, but here count is set
  // to 0, while an unknown name leaves it untouched.
  if (!desc->pDef->enumValues) {
    Store(count, uint64_t(0));
    return kRegisterNotFound;
  }
  Store(count, static_cast<uint64_t>(desc->pDef->enumValues->size()));
  return kSuccess;
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_MapGetLutEntrie(uint64_t handle, const char *name, uint64_t index, char *lutName,
                                  int32_t lutNameSize, uint64_t *value) try {
  const CManageXmlMap *map = nullptr;
  if (const int64_t status = CheckMap(handle, map)) return status;
  const REG_Description *desc = map->Find(name);
  // The missing item is tested first, since the second test reads through it. An item without a
  // table is reported as not found, as in HEXLINKV2_MapGetLutSize.
  if (desc == nullptr || !desc->pDef->enumValues) return kRegisterNotFound;
  const RegmapEnumTable &table = *desc->pDef->enumValues;
  if (index >= table.size()) return kOutOfRange;
  // As with the item name, a buffer that does not fit ends the call before value is stored.
  if (const int64_t status = CopyName(table[index].name, lutName, lutNameSize, "pOutLutName")) return status;
  Store(value, table[index].value);
  return kSuccess;
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_MapRead(uint64_t handle, CommsInterface *comms, const char *name, uint64_t *value) try {
  const CManageXmlMap *map = nullptr;
  if (const int64_t status = CheckMapAndComms(handle, comms, map)) return status;
  // Read into a local first, so the caller's value changes only when the read succeeded.
  uint64_t read = 0;
  const int64_t status = MapReadItem(*map, MapRegisterBus(), reinterpret_cast<uint64_t>(comms), name, read);
  if (status == kSuccess) Store(value, read);
  return status;
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_MapWrite(uint64_t handle, CommsInterface *comms, const char *name, uint64_t value) try {
  const CManageXmlMap *map = nullptr;
  if (const int64_t status = CheckMapAndComms(handle, comms, map)) return status;
  // The map supplies the item's description and the bus does the transfer; this export only checks
  // the two handles and joins them.
  return MapWriteItem(*map, MapRegisterBus(), reinterpret_cast<uint64_t>(comms), name, value);
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_MapReadReg(uint64_t handle, CommsInterface *comms, const char *name, char *text,
                             int32_t textSize) try {
  const CManageXmlMap *map = nullptr;
  if (const int64_t status = CheckMapAndComms(handle, comms, map)) return status;
  return MapReadItemName(*map, MapRegisterBus(), reinterpret_cast<uint64_t>(comms), name, text, textSize);
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_MapWriteReg(uint64_t handle, CommsInterface *comms, const char *name, const char *lutName) try {
  const CManageXmlMap *map = nullptr;
  if (const int64_t status = CheckMapAndComms(handle, comms, map)) return status;
  return MapWriteItemName(*map, MapRegisterBus(), reinterpret_cast<uint64_t>(comms), name, lutName);
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_MapWaitForReg(uint64_t handle, CommsInterface *comms, const char *name, uint64_t expected,
                                uint64_t timeoutMs, uint32_t pollMs) try {
  const CManageXmlMap *map = nullptr;
  if (const int64_t status = CheckMapAndComms(handle, comms, map)) return status;
  // Both handles were checked above, so a bad comms handle fails here before any name is looked
  // up, unlike in the text variant below.
  return MapWaitForItem(*map, MapRegisterBus(), reinterpret_cast<uint64_t>(comms), name, expected, timeoutMs,
                        pollMs);
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_MapWaitForRegText(uint64_t handle, CommsInterface *comms, const char *name,
                                    const char *expectedName, uint64_t timeoutMs, uint32_t pollMs) try {
  const CManageXmlMap *map = nullptr;
  // The comms handle is tested by each read, after the name checks.
  if (const int64_t status = CheckMap(handle, map)) return status;
  return MapWaitForItemName(*map, MapRegisterBus(), reinterpret_cast<uint64_t>(comms), name, expectedName,
                            timeoutMs, pollMs);
} HEXLINK_EXPORT_CATCH

const char *HEXLINKV2_MapGetCommsParams(uint64_t handle, const char *section, uint32_t index) try {
  const CManageXmlMap *map = nullptr;
  // There is no status to return, so a bad handle shows up as a null result.
  if (CheckMap(handle, map) != kSuccess) return nullptr;
  return map->GetCommsParams(section, index);
} catch (...) {
  // Written out because this export returns a pointer: an exception is handed to
  // ExportExceptionStatus under this function's name and the caller gets null.
  ExportExceptionStatus(__func__);
  return nullptr;
}

int64_t HEXLINKV2_MapGetCommsParamsCount(uint64_t handle, uint32_t *count) try {
  // The short form counts the parameters of the section named DEFAULT; the handle check is left to
  // the called export.
  return HEXLINKV2_MapGetCommsParamsCountPlatform(handle, "DEFAULT", count);
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_MapGetCommsParamsCountPlatform(uint64_t handle, const char *section, uint32_t *count) try {
  const CManageXmlMap *map = nullptr;
  if (const int64_t status = CheckMap(handle, map)) return status;
  // Starts at 0, so the caller gets 0 with a success status if the map sets nothing for the
  // section. The local also lets count be null.
  uint32_t n = 0;
  map->GetCommsParamsCount(section, n);
  Store(count, n);
  return kSuccess;
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_MapGetCommsType(uint64_t handle, char *text) try {
  const CManageXmlMap *map = nullptr;
  if (const int64_t status = CheckMap(handle, map)) return status;
  // No size is passed, so the caller's buffer must be large enough for whatever text the map
  // holds. With a null text the call only tests the handle.
  if (text != nullptr) map->GetCommsType(text);
  return kSuccess;
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_MapGetDeviceAddress(uint64_t handle, uint64_t *address) try {
  const CManageXmlMap *map = nullptr;
  if (const int64_t status = CheckMap(handle, map)) return status;
  // The zero is what the caller sees if the map does not fill in an address.
  uint64_t value = 0;
  map->GetDeviceAddress(value);
  Store(address, value);
  return kSuccess;
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_MapGetEndianness(uint64_t handle, uint32_t *flag) try {
  const CManageXmlMap *map = nullptr;
  if (const int64_t status = CheckMap(handle, map)) return status;
  // Same pattern as the device address: a local starting at 0, then an optional store.
  uint32_t value = 0;
  map->GetEndianness(value);
  Store(flag, value);
  return kSuccess;
} HEXLINK_EXPORT_CATCH
