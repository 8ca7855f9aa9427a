/*
 * Maps the kind and model names of the JSON settings to builder functions and runs them against a
 * Board. The catalog is one process-wide table, filled with the built-ins on first use and
 * extended through the two register functions. build_board runs the model's builder, then one
 * builder per "devices" entry in list order, and stops at the first error text. Whatever was added
 * before an error stays on the board. The builders here read their numbers through the json
 * helpers, which supply defaults and word the errors.
 */
#include "sim_catalog.h"

#include "sim_busdev.h"
#include "sim_grabber.h"
#include "sim_sensor.h"
#include "sim_sysdev.h"
#include "sim_tx.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

namespace qzrsim {

namespace {

// mu guards both maps; builders are copied out under it and run after it is released.
struct Catalog {
  std::mutex mu;
  std::map<std::string, DeviceBuilder> kinds;
  std::map<std::string, ModelBuilder> models;
};

// Declared ahead because builtin_catalog refers to them before their definitions.
std::string build_vreg_memory(Board &b, const rapidjson::Value &e);
std::string build_i2c_regfile(Board &b, const rapidjson::Value &e);
std::string build_i3c_regfile(Board &b, const rapidjson::Value &e);

// Every built-in kind and model, one line each.
void builtin_catalog(Catalog &c) {
  c.kinds["vreg_memory"] = build_vreg_memory;
  c.kinds["i2c_regfile"] = build_i2c_regfile;
  c.kinds["i3c_regfile"] = build_i3c_regfile;
  c.kinds["gpio"] = build_gpio;
  c.kinds["sysinfo"] = build_sysinfo;
  c.kinds["grabber"] = add_grabber;
  c.kinds["i2c_device"] = build_i2c_device;
  c.kinds["i3c_device"] = build_i3c_device;
  c.kinds["spi_device"] = build_spi_device;
  c.kinds["sensor"] = build_sensor;
  c.kinds["tx"] = build_tx;
  // The lab board as the libraries expect it; its standard devices are
  // added here as they are written.
  c.models["lab"] = [](Board &b, const rapidjson::Value &s) {
    std::string err = add_lab_sysdevs(b, s);
    if (err.empty()) {
      // Takes the place of an absent "grabber" member, so the lab board gets its grabber either
      // way.
      rapidjson::Value none(rapidjson::kObjectType);
      err = add_grabber(b, s.IsObject() && s.HasMember("grabber") ? s["grabber"] : none);
    }
    return err;
  };
}

// The local static is initialised once even when several threads arrive first, so builtin_catalog
// needs no lock. The table is never deleted and so stays usable while other statics are destroyed
// at exit.
Catalog &catalog() {
  static Catalog *c = [] {
    auto *cat = new Catalog;
    builtin_catalog(*cat);
    return cat;
  }();
  return *c;
}

// Declares var in the caller's scope and returns from the calling function on a bad value, so it
// needs a local std::string err and a function that returns std::string.
#define TAKE_U64(obj, key, def, var)                                    \
  uint64_t var;                                                         \
  if (!json_u64(obj, key, def, &var, &err)) return err;

std::string build_vreg_memory(Board &b, const rapidjson::Value &e) {
  std::string err;
  TAKE_U64(e, "bus", 0, bus);
  // The default lies outside the range checked below, which makes dev mandatory.
  TAKE_U64(e, "dev", ~0ull, dev);
  if (bus > 1 || dev > 255) return "vreg_memory needs bus 0 or 1 and dev 0 to 255";
  auto mem = std::make_shared<VregMemory>();
  if (!e.HasMember("regions") || !e["regions"].IsArray()) return "vreg_memory needs regions";
  for (const auto &r : e["regions"].GetArray()) {
    if (!r.IsObject()) return "vreg_memory region must be an object";
    TAKE_U64(r, "base", 0, base);
    TAKE_U64(r, "size", 0, size);
    TAKE_U64(r, "fill", 0, fill);
    TAKE_U64(r, "align", 1, align);
    bool ro;
    if (!json_bool(r, "read_only", false, &ro, &err)) return err;
    // The limit is 64 MiB. The sum test refuses regions whose end wraps past 64 bits: base
    // 0xFFFFFFFFFFFFFFFF with size 1 adds up to 0.
    if (size == 0 || size > (64u << 20) || base + size < base) return "vreg_memory region size";
    mem->add_region(base, size, ro, uint8_t(fill), uint32_t(align));
  }
  // Attached only after every region has passed, so a bad region leaves no partial device on the
  // board.
  b.add_vreg(unsigned(bus), uint8_t(dev), mem);
  return "";
}

std::string build_i2c_regfile(Board &b, const rapidjson::Value &e) {
  std::string err;
  TAKE_U64(e, "channel", 0, channel);
  TAKE_U64(e, "adapter", 0, adapter);
  // As with dev above, leaving out addr fails the range check.
  TAKE_U64(e, "addr", ~0ull, addr);
  TAKE_U64(e, "index_bytes", 2, index_bytes);
  TAKE_U64(e, "size", 65536, size);
  TAKE_U64(e, "hz", 400000, hz);
  if (channel > 3 || adapter > 0xFFFF || addr > 0x7F || size > (16u << 20))
    return "i2c_regfile needs channel 0-3, adapter, a 7-bit addr and a size";
  // The first entry to name a bus creates it; hz is ignored when the bus already exists.
  if (!b.has_i2c_bus(unsigned(channel), uint16_t(adapter)))
    b.add_i2c_bus(unsigned(channel), uint16_t(adapter), uint32_t(hz));
  // index_bytes is not checked here because IndexedRegFile clamps it to 1 to 4.
  b.add_i2c(unsigned(channel), uint16_t(adapter), uint16_t(addr),
            std::make_shared<I2cRegFile>(unsigned(index_bytes), uint32_t(size)));
  return "";
}

std::string build_i3c_regfile(Board &b, const rapidjson::Value &e) {
  std::string err;
  TAKE_U64(e, "channel", 0, channel);
  TAKE_U64(e, "addr", ~0ull, addr);
  TAKE_U64(e, "index_bytes", 2, index_bytes);
  TAKE_U64(e, "size", 65536, size);
  if (channel > 3 || addr > 0xFFFF || size > (16u << 20))
    return "i3c_regfile needs channel 0-3, addr and a size";
  b.add_i3c(unsigned(channel), uint16_t(addr),
            std::make_shared<I3cRegFile>(unsigned(index_bytes), uint32_t(size)));
  return "";
}

}  // namespace

// Registering a known name replaces its builder, built-in ones included, since catalog() has
// filled the table by then.
void register_device_kind(const std::string &kind, DeviceBuilder builder) {
  Catalog &c = catalog();
  std::lock_guard<std::mutex> lk(c.mu);
  c.kinds[kind] = std::move(builder);
}

void register_board_model(const std::string &model, ModelBuilder builder) {
  Catalog &c = catalog();
  std::lock_guard<std::mutex> lk(c.mu);
  c.models[model] = std::move(builder);
}

std::string build_board(Board &board, const rapidjson::Value &s) {
  Catalog &c = catalog();
  ModelBuilder model;
  {
    std::lock_guard<std::mutex> lk(c.mu);
    auto it = c.models.find(board.model());
    if (it == c.models.end()) return "unknown board model \"" + board.model() + "\"";
    model = it->second;
  }
  // Held for the whole build, so other threads that take this lock cannot meet a half-built board.
  // The mutex is recursive, so a builder may lock it again on this thread.
  std::lock_guard<std::recursive_mutex> blk(board.mutex());
  std::string err = model(board, s);
  if (!err.empty()) return err;
  if (!s.IsObject() || !s.HasMember("devices")) return "";
  if (!s["devices"].IsArray()) return "devices must be an array";
  for (const auto &e : s["devices"].GetArray()) {
    if (!e.IsObject() || !e.HasMember("kind") || !e["kind"].IsString())
      return "a device needs a \"kind\"";
    DeviceBuilder b;
    {
      // The lookup is repeated for each entry and the lock dropped before the call: mu is not
      // recursive, and a builder that registers a kind would otherwise deadlock. Later entries can
      // use such a kind.
      std::lock_guard<std::mutex> lk(c.mu);
      auto it = c.kinds.find(e["kind"].GetString());
      if (it == c.kinds.end()) return std::string("unknown device kind \"") + e["kind"].GetString() + "\"";
      b = it->second;
    }
    err = b(board, e);
    if (!err.empty()) return err;
  }
  return "";
}

bool json_u64(const rapidjson::Value &obj, const char *key, uint64_t def, uint64_t *out,
              std::string *err) {
  if (!obj.IsObject() || !obj.HasMember(key)) {
    *out = def;
    return true;
  }
  const rapidjson::Value &v = obj[key];
  // Negative and fractional numbers, even 1.0, are not Uint64 and end in the error below.
  if (v.IsUint64()) {
    *out = v.GetUint64();
    return true;
  }
  if (v.IsString()) {
    const char *s = v.GetString();
    char *end = nullptr;
    errno = 0;
    // Base 0 follows C prefixes: "0x10" is 16 and "010" is 8.
    unsigned long long n = strtoull(s, &end, 0);
    // A leading '-' is refused because strtoull would wrap "-1" to the largest value; *end catches
    // trailing text such as "12k", and errno catches overflow.
    if (*s && *s != '-' && end && *end == 0 && errno == 0) {
      *out = n;
      return true;
    }
  }
  *err = std::string("\"") + key + "\" must be an unsigned number";
  return false;
}

bool json_bool(const rapidjson::Value &obj, const char *key, bool def, bool *out, std::string *err) {
  if (!obj.IsObject() || !obj.HasMember(key)) {
    *out = def;
    return true;
  }
  // Numbers and texts are not converted: 1 and "true" are both errors.
  if (!obj[key].IsBool()) {
    *err = std::string("\"") + key + "\" must be true or false";
    return false;
  }
  *out = obj[key].GetBool();
  return true;
}

// obj must be an object, as rapidjson asserts this when its members are walked. The first unknown
// member in document order is reported.
std::string json_unknown_member(const rapidjson::Value &obj, const std::string &where,
                                std::initializer_list<const char *> known) {
  for (auto it = obj.MemberBegin(); it != obj.MemberEnd(); ++it) {
    bool ok = false;
    for (const char *k : known) ok = ok || it->name == k;
    if (!ok) return where + ": unknown member \"" + it->name.GetString() + "\"";
  }
  return "";
}

}  // namespace qzrsim
