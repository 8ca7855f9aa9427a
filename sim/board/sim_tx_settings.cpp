// The Tx board's settings: the "tx" entry of a board, its run-time changes
// and its fault rules.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

#include "sim_catalog.h"
#include "sim_tx.h"

namespace qzrsim {

namespace {

// An unsigned member up to max, written as a number or a text in C notation.
std::string bounded(const rapidjson::Value &obj, const std::string &where, const char *key, uint64_t max,
                    uint64_t *out) {
  std::string err;
  // The current value of *out goes in as the fallback argument, so callers load it with the
  // field's default first.
  if (!json_u64(obj, key, *out, out, &err)) return where + ": " + err;
  // *out already holds the rejected number here, so a caller must not use it after an error.
  if (*out > max) return where + "." + key + " must be at most " + std::to_string(max);
  return "";
}

// Reads an unsigned member into a field of a narrower type. The work happens in a 64-bit copy, so
// the limit is checked before the value is narrowed and a rejected value leaves *field as it was.
// max must fit T, or the cast would drop high bits.
template <typename T>
std::string take(const rapidjson::Value &obj, const std::string &where, const char *key, uint64_t max, T *field) {
  uint64_t v = uint64_t(*field);
  std::string err = bounded(obj, where, key, max, &v);
  if (err.empty()) *field = T(v);
  return err;
}

std::string flag(const rapidjson::Value &obj, const std::string &where, const char *key, bool *out) {
  std::string err;
  return json_bool(obj, key, *out, out, &err) ? "" : where + ": " + err;
}

std::string degrees(const rapidjson::Value &obj, const std::string &where, const char *key, double lo, double hi,
                    double *out) {
  // An absent member is no error and keeps the caller's default.
  if (!obj.HasMember(key)) return "";
  // Both limits are inclusive. The type test comes first because GetDouble may only be called on a
  // number.
  if (!obj[key].IsNumber() || obj[key].GetDouble() < lo || obj[key].GetDouble() > hi) {
    char text[96];
    snprintf(text, sizeof text, ".%s must be a number from %g to %g", key, lo, hi);
    return where + text;
  }
  *out = obj[key].GetDouble();
  return "";
}

std::string parse_identity(const rapidjson::Value &e, TxIdentity *id) {
  const std::string w = "tx.identity";
  if (!e.IsObject()) return w + " must be an object";
  std::string err = json_unknown_member(e, w, {"device_id", "uid", "rom_date", "test_revision", "data_valid", "flag_a",
                                          "laser_class_1"});
  // Each step stores its result in err and the chain stops at the first text that is not empty.
  // Members read before that point are already written to id, so the result is usable only when ""
  // comes back.
  if (!err.empty() || !(err = take(e, w, "device_id", 0xFFFF, &id->device_id)).empty() ||
      !(err = take(e, w, "uid", ~0ull, &id->uid)).empty() ||
      !(err = take(e, w, "test_revision", 0xFFFFFFFF, &id->test_revision)).empty() ||
      !(err = flag(e, w, "data_valid", &id->data_valid)).empty() ||
      !(err = flag(e, w, "flag_a", &id->flag_a)).empty() ||
      !(err = flag(e, w, "laser_class_1", &id->laser_class_1)).empty())
    return err;
  // The mask covers the six bits 7 to 2, leaving 32 - 6 = 26. For example 0x01020300 passes and
  // 0x01020304 is refused.
  if (id->test_revision & 0xFC) return w + ".test_revision keeps bits 7 to 2 clear (the EEPROM holds 26 bits)";
  if (e.HasMember("rom_date")) {
    const rapidjson::Value &d = e["rom_date"];
    const std::string bad = w + ".rom_date must be [year since 2000, month, day, hour, minute, second], bytes";
    if (!d.IsArray() || d.Size() != 6) return bad;
    // Each entry is checked for the byte range alone, not as a calendar date, and is stored at
    // once, so a bad fourth entry leaves the first three changed.
    for (unsigned i = 0; i < 6; ++i) {
      if (!d[i].IsUint() || d[i].GetUint() > 255) return bad;
      id->rom_date[i] = uint8_t(d[i].GetUint());
    }
  }
  return "";
}

std::string parse_safety(const rapidjson::Value &e, TxSafety *s) {
  const std::string w = "tx.safety";
  if (!e.IsObject()) return w + " must be an object";
  std::string err = json_unknown_member(e, w, {"strobe_high", "strobe_low", "strobe_ratio", "fb_delay", "watchdog_limit"});
  // A member left out keeps what the caller put there, such as the watchdog_limit that
  // parse_options picks by board type.
  if (!err.empty() || !(err = take(e, w, "strobe_high", 0xFFFF, &s->strobe_high)).empty() ||
      !(err = take(e, w, "strobe_low", 0xFFFF, &s->strobe_low)).empty() ||
      !(err = take(e, w, "strobe_ratio", 0xFFFFFF, &s->strobe_ratio)).empty() ||
      !(err = take(e, w, "fb_delay", 0xFF, &s->fb_delay)).empty() ||
      !(err = take(e, w, "watchdog_limit", 0xFF, &s->watchdog_limit)).empty())
    return err;
  return "";
}

std::string parse_laser(const rapidjson::Value &e, LaserOptions *l) {
  const std::string w = "tx.laser";
  if (!e.IsObject()) return w + " must be an object";
  std::string err = json_unknown_member(e, w, {"id", "current", "gain", "temperature", "patch_revision", "safety_words"});
  if (!err.empty() || !(err = take(e, w, "id", 0x77, &l->id)).empty() ||
      !(err = take(e, w, "current", 0xFF, &l->current)).empty() ||
      !(err = take(e, w, "gain", 3, &l->gain)).empty() ||
      !(err = take(e, w, "patch_revision", 0xFFFF, &l->patch_revision)).empty() ||
      !(err = degrees(e, w, "temperature", -40, 125, &l->temperature)).empty())
    return err;
  // The limit 0x77 alone would let bit 3 through: 0x6F is below it but has that bit set, so it is
  // refused here, while 0x67 passes.
  if (l->id & 8) return w + ".id keeps bit 3 clear (the driver has 3 + 3 id bits)";
  if (e.HasMember("safety_words")) {
    const rapidjson::Value &s = e["safety_words"];
    const std::string bad = w + ".safety_words must be 3 non-zero 32-bit numbers";
    if (!s.IsArray() || s.Size() != 3) return bad;
    for (unsigned i = 0; i < 3; ++i) {
      // IsUint accepts just what fits 32 unsigned bits, so negative numbers, fractions and larger
      // values fail along with zero.
      if (!s[i].IsUint() || s[i].GetUint() == 0) return bad;
      l->safety_words[i] = s[i].GetUint();
    }
  }
  return "";
}

}  // namespace

// Applies the members that may also change at run time. Members are written as they are read and
// faults are appended to the list, not replaced, so after an error both may be partly changed.
// Unknown members and faults that don't fit the board type are not checked here; parse_options
// does both itself.
std::string parse_tx_changes(const rapidjson::Value &e, TxOptions *o, std::vector<TxFault> *faults) {
  std::string err;
  double t = 0;
  // Both members set the same field, so giving the two together would leave one of them without
  // effect.
  if (e.HasMember("temperature") && e.HasMember("temperature_raw"))
    return "tx: either temperature or temperature_raw";
  if (e.HasMember("temperature")) {
    if (!(err = degrees(e, "tx", "temperature", -128, 127.9375, &t)).empty()) return err;
    // The raw value counts sixteenths of a degree in 12-bit two's complement: 25.5 gives 408 =
    // 0x198, and -10 gives -160, which the mask turns into 0xF60. The limits above map to 0x800
    // and 0x7FF, so no accepted temperature wraps.
    o->temperature_raw = uint16_t(std::lround(t * 16) & 0xFFF);
  }
  // laser_temperature sets the same field as temperature in the "laser" object. parse_options does
  // not list it among its member names, so it is meant for changes and not for the board's entry.
  if (!(err = take(e, "tx", "temperature_raw", 0xFFF, &o->temperature_raw)).empty() ||
      !(err = degrees(e, "tx", "laser_temperature", -40, 125, &o->laser.temperature)).empty())
    return err;
  if (e.HasMember("faults")) {
    if (!e["faults"].IsArray()) return "tx: faults must be an array of texts";
    for (const auto &text : e["faults"].GetArray()) {
      TxFault f;
      if (!text.IsString()) return "tx: faults must be an array of texts";
      if (!parse_tx_fault(text.GetString(), &f, &err)) return "tx: " + err;
      faults->push_back(f);
    }
  }
  return "";
}

// Reads a fault kind followed by flag=<name> and value=<number> words in either order, such as
// "laser_id value=0x23". *out is written only on success; on failure *err gets the reason.
bool parse_tx_fault(const std::string &text, TxFault *out, std::string *err) {
  static const std::map<std::string, TxFault::Kind> kinds = {
      {"absent", TxFault::kAbsent},         {"never_ready", TxFault::kNeverReady},
      {"latch", TxFault::kLatch},           {"watchdog_trip", TxFault::kWatchdogTrip},
      {"laser_id", TxFault::kLaserId},      {"uncalibrated", TxFault::kUncalibrated},
      {"eeprom_revision", TxFault::kEepromRevision}, {"no_safety_marks", TxFault::kNoSafetyMarks}};
  std::istringstream in(text);
  std::string word;
  TxFault f;
  // An empty or blank text yields no word and is reported as an unknown fault with an empty name.
  if (!(in >> word) || !kinds.count(word)) {
    *err = "unknown Tx fault \"" + word + "\"";
    return false;
  }
  f.kind = kinds.at(word);
  // Kept apart from f.value so that an explicit value=0 differs from no value at all.
  bool have_value = false;
  while (in >> word) {
    const size_t eq = word.find('=');
    // Without "=" the key is the whole word and val is empty, which fails both the flag and the
    // value test below.
    const std::string key = word.substr(0, eq), val = eq == std::string::npos ? "" : word.substr(eq + 1);
    if (key == "flag") {
      for (int i = 0; i < kTxFlags; ++i)
        if (val == kTxFlagNames[i]) f.flag = i;
      if (f.flag >= 0) continue;
    }
    char *end = nullptr;
    // strtoull reports overflow only through errno and does not clear it on success, so an old
    // error must be reset first.
    errno = 0;
    const unsigned long long v = strtoull(val.c_str(), &end, 0);
    // strtoull accepts a minus sign and wraps the number, hence the explicit test for it; *end ==
    // 0 refuses trailing characters as in "12x". Base 0 reads 0x77 as 119 and 010 as 8.
    if (key == "value" && !val.empty() && val[0] != '-' && *end == 0 && errno == 0 && v <= 0xFFFF) {
      f.value = uint32_t(v);
      have_value = true;
      continue;
    }
    *err = "bad Tx fault argument \"" + word + "\"";
    return false;
  }
  if (f.kind == TxFault::kLatch && f.flag < 0) {
    *err = "Tx fault \"" + text + "\" needs flag=<latched fault name>";
    return false;
  }
  // The uncalibrated kind is left out on purpose of the rule: without a value it keeps the default
  // of TxFault.
  if ((f.kind == TxFault::kLaserId || f.kind == TxFault::kEepromRevision) && !have_value) {
    *err = "Tx fault \"" + text + "\" needs value=<number>";
    return false;
  }
  // A laser id follows the same rule as in parse_laser: at most 0x77 with bit 3 clear.
  if ((f.kind == TxFault::kLaserId && (f.value > 0x77 || (f.value & 8))) ||
      (f.kind == TxFault::kUncalibrated && f.value > 0xFF)) {
    *err = "Tx fault \"" + text + "\": value out of range";
    return false;
  }
  *out = f;
  return true;
}

std::string tx_fault_fits(TxType type, const TxFault &f) {
  // A latch fault counts as the laser driver's when its index is kTxFpgaFlags or above, so the
  // order of kTxFlagNames decides which latches a Marlo board accepts.
  const bool driver = f.kind == TxFault::kLaserId || f.kind == TxFault::kUncalibrated ||
                      f.kind == TxFault::kEepromRevision || f.kind == TxFault::kNoSafetyMarks ||
                      (f.kind == TxFault::kLatch && f.flag >= kTxFpgaFlags);
  return driver && type == TxType::kMarlo ? "the Marlo board has no laser driver and no EEPROM of its own" : "";
}

std::string TxBoard::parse_options(const Board &b, const rapidjson::Value &e, TxOptions *o) {
  // The order matters from here on: the type selects the defaults, the members then override them,
  // and the checks that combine fields come last.
  std::string err = json_unknown_member(e, "tx", {"kind", "type", "channel", "adapter", "addr", "eeprom_addr", "map",
                                             "enable_pin", "ready_ms", "clock", "identity", "safety", "dac",
                                             "temperature", "temperature_raw", "laser", "faults"});
  if (!err.empty()) return err;
  // A missing type or one that is not a text becomes "" and ends in the error below, so there is
  // no default board type.
  const std::string type = e.HasMember("type") && e["type"].IsString() ? e["type"].GetString() : "";
  if (type == "marlo") {
    o->type = TxType::kMarlo;
    o->addr = 0x3C;
    o->map_path = QZR_SIM_RESOURCES "/maps/marloV3.xml";
    o->identity.device_id = 0x4D33;
    o->identity.uid = 0x0B1E5A7C00012345ull;
    o->safety.watchdog_limit = 10;
  } else if (type == "glimwick") {
    o->type = TxType::kGlimwick;
    o->addr = 0x0F;
    o->map_path = QZR_SIM_RESOURCES "/maps/glimwick.xml";
    o->identity.device_id = 0x4757;
    o->identity.uid = 0x6A11C0DE00000077ull;
    o->safety.watchdog_limit = 250;
  } else {
    return "tx: type must be \"marlo\" or \"glimwick\"";
  }
  const uint8_t date[6] = {23, 5, 17, 9, 41, 26};
  std::copy(date, date + 6, o->identity.rom_date);
  // The low byte is zero, so this default passes the bit check that parse_identity makes even when
  // the entry gives no test_revision.
  o->identity.test_revision = 0x01020300;
  if (!(err = take(e, "tx", "channel", 3, &o->channel)).empty() ||
      !(err = take(e, "tx", "adapter", 0xFFFF, &o->adapter)).empty() ||
      !(err = take(e, "tx", "addr", 0x7F, &o->addr)).empty() ||
      !(err = take(e, "tx", "eeprom_addr", 0x7F, &o->eeprom_addr)).empty() ||
      !(err = take(e, "tx", "enable_pin", 31, &o->enable_pin)).empty() ||
      !(err = take(e, "tx", "ready_ms", 60000, &o->ready_ms)).empty() ||
      !(err = take(e, "tx", "dac", 0xFF, &o->dac)).empty())
    return err;
  if (e.HasMember("clock")) {
    // A clock that is not a text becomes "" and is refused like an unknown word.
    const std::string clock = e["clock"].IsString() ? e["clock"].GetString() : "";
    if (clock != "host" && clock != "manual") return "tx: clock must be \"host\" or \"manual\"";
    o->manual_clock = clock == "manual";
  }
  if (e.HasMember("map")) {
    if (!e["map"].IsString()) return "tx: map must be a path";
    // Only a path from the entry is resolved through the board; the defaults above are used as
    // they stand.
    o->map_path = b.settings_path(e["map"].GetString());
  }
  if ((e.HasMember("identity") && !(err = parse_identity(e["identity"], &o->identity)).empty()) ||
      (e.HasMember("safety") && !(err = parse_safety(e["safety"], &o->safety)).empty()) ||
      (e.HasMember("laser") && !(err = parse_laser(e["laser"], &o->laser)).empty()))
    return err;
  // Compared only once both addresses are final, since either may come from the entry. The Marlo
  // board has no EEPROM of its own, so its addresses are not compared.
  if (o->type == TxType::kGlimwick && o->eeprom_addr == o->addr) return "tx: the EEPROM needs an address of its own";
  if (!(err = parse_tx_changes(e, o, &o->faults)).empty()) return err;
  // The fit depends on the type as well as the fault, so it is tested after the whole list has
  // been read.
  for (const TxFault &f : o->faults)
    if (!(err = tx_fault_fits(o->type, f)).empty()) return "tx: " + err;
  return "";
}

std::string build_tx(Board &b, const rapidjson::Value &e) {
  TxOptions o;
  std::string err = TxBoard::parse_options(b, e, &o);
  if (!err.empty()) return err;
  // The sensor is looked up at this moment, so what the Tx board receives depends on what the
  // board holds before this entry is built.
  auto dev = TxBoard::create(b, o, b.first_i2c_as<SensorDevice>(), &err);
  if (!dev) return "tx: " + err;
  // The bus is shared: it is added only when no earlier device brought the same channel and
  // adapter. This comes after create, so a failed entry leaves the board without a new bus.
  if (!b.has_i2c_bus(o.channel, o.adapter)) b.add_i2c_bus(o.channel, o.adapter);
  b.add_i2c(o.channel, o.adapter, o.addr, dev);
  return "";
}

}  // namespace qzrsim
