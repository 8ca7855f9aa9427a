// The simulated sensor's settings: the "sensor" entry of a board, its
// run-time changes and its fault rules.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>

#include "sim_catalog.h"
#include "sim_sensor_impl.h"

namespace qzrsim {

namespace fg = qzr::framegen;

namespace {

// Names that parse_sensor_fault accepts after "cmd=". The match is exact and case-sensitive, so
// "spi_read" is refused.
const std::set<std::string> kCommandNames = {"START_BOOT",  "FWP_UPLOADED", "END_BOOT", "START_STREAM", "STOP_STREAM",
                                             "GPIO_CONFIG", "SPI_READ",     "SPI_WRITE", "NVM_UNPACK"};

// Returns an error text, or an empty string for success, as the parsers below do. An absent key
// counts as success and leaves *out alone, so whatever the caller stored there beforehand acts as
// the default.
std::string number(const rapidjson::Value &obj, const std::string &where, const char *key, double *out) {
  if (!obj.HasMember(key)) return "";
  if (!obj[key].IsNumber()) return where + "." + key + " must be a number";
  *out = obj[key].GetDouble();
  return "";
}

// Writes out[] while it checks, so a bad third number leaves the first two replaced. The callers
// pass fields of a local plane or box that they drop on error.
std::string point(const rapidjson::Value &v, const std::string &where, double out[3]) {
  if (!v.IsArray() || v.Size() != 3) return where + " must be 3 numbers";
  for (unsigned i = 0; i < 3; ++i) {
    if (!v[i].IsNumber()) return where + " must be 3 numbers";
    out[i] = v[i].GetDouble();
  }
  return "";
}

// Builds the scene in a local fg::Scene and copies it out only at the end, so a refused entry
// leaves *scene as it was. The new scene starts from the defaults of fg::Scene, not from *scene: a
// run-time change that names only "walls" resets the amplitude too. Noise, seed and the two
// temperatures differ: when absent they keep the caller's value, and the temperatures are written
// straight through before the last checks.
std::string parse_scene(const rapidjson::Value &e, fg::Scene *scene, bool *noise, uint64_t *seed,
                        double *t_sensor, double *t_footer) {
  const std::string w = "scene";
  if (!e.IsObject()) return "scene must be an object";
  std::string err = json_unknown_member(e, w, {"planes", "walls", "boxes", "amplitude", "ambient", "unmodulated",
                                          "pedestal", "reference_distance", "reference_exposure_ms", "noise", "seed",
                                          "sensor_temperature", "footer_temperature"});
  if (!err.empty()) return err;
  fg::Scene s;
  if (e.HasMember("planes")) {
    if (!e["planes"].IsArray()) return "scene.planes must be an array";
    for (unsigned i = 0; i < e["planes"].Size(); ++i) {
      const rapidjson::Value &p = e["planes"][i];
      const std::string at = "scene.planes[" + std::to_string(i) + "]";
      if (!p.IsObject()) return at + " must be an object";
      fg::Plane plane;
      // The || chain stops at the first failure, so err holds that one's text. Offset and
      // reflectivity keep the defaults of fg::Plane when they are not given.
      if (!(err = json_unknown_member(p, at, {"normal", "offset", "reflectivity"})).empty() ||
          (p.HasMember("normal") && !(err = point(p["normal"], at + ".normal", plane.normal)).empty()) ||
          !(err = number(p, at, "offset", &plane.offset)).empty() ||
          !(err = number(p, at, "reflectivity", &plane.reflectivity)).empty())
        return err;
      // The normal is scaled to length 1, so settings may give just a direction: [0, 0, 2] has
      // length 2 and becomes [0, 0, 1]. The offset is not scaled with it and therefore counts
      // along the unit normal.
      const double len = std::sqrt(plane.normal[0] * plane.normal[0] + plane.normal[1] * plane.normal[1] +
                                   plane.normal[2] * plane.normal[2]);
      // Must come before the division below, which a zero vector would turn into 0 / 0.
      if (!(len > 0)) return at + ".normal must not be zero";
      for (double &c : plane.normal) c /= len;
      s.planes.push_back(plane);
    }
  }
  if (e.HasMember("walls")) {
    if (!e["walls"].IsArray()) return "scene.walls must be an array of distances";
    for (const auto &z : e["walls"].GetArray()) {
      if (!z.IsNumber() || !(z.GetDouble() > 0)) return "scene.walls must be an array of distances";
      // Walls join the same list as the planes, after them, so both keys can be used together.
      s.planes.push_back(fg::Plane::wall(z.GetDouble()));
    }
  }
  if (e.HasMember("boxes")) {
    if (!e["boxes"].IsArray()) return "scene.boxes must be an array";
    for (unsigned i = 0; i < e["boxes"].Size(); ++i) {
      const rapidjson::Value &b = e["boxes"][i];
      const std::string at = "scene.boxes[" + std::to_string(i) + "]";
      fg::Box box;
      if (!b.IsObject()) return at + " must be an object";
      // HasMember is tested before b["min"] and b["max"] are read, because rapidjson asserts on a
      // missing member. A missing corner leaves err empty, and that is how the return below tells
      // "needs min and max" from a failure that already has its own text.
      if (!(err = json_unknown_member(b, at, {"min", "max", "reflectivity"})).empty() || !b.HasMember("min") ||
          !b.HasMember("max") || !(err = point(b["min"], at + ".min", box.min)).empty() ||
          !(err = point(b["max"], at + ".max", box.max)).empty() ||
          !(err = number(b, at, "reflectivity", &box.reflectivity)).empty())
        return err.empty() ? at + " needs min and max" : err;
      s.boxes.push_back(box);
    }
  }
  // Pairs each key with the place its number goes. The first six point into the local scene; the
  // two temperatures point at the caller's variables.
  struct {
    const char *key;
    double *field;
  } const numbers[] = {{"amplitude", &s.amplitude},
                       {"ambient", &s.ambient},
                       {"unmodulated", &s.unmodulated},
                       {"pedestal", &s.pedestal},
                       {"reference_distance", &s.referenceDistance},
                       {"reference_exposure_ms", &s.referenceExposureMs},
                       {"sensor_temperature", t_sensor},
                       {"footer_temperature", t_footer}};
  for (const auto &n : numbers)
    if (!(err = number(e, w, n.key, n.field)).empty()) return err;
  // Runs once all numbers are in, so it checks the resulting values, defaults included. A pedestal
  // of 4095 passes and 4096 is refused; an amplitude of 0 is allowed but an exposure of 0 is not.
  if (s.amplitude < 0 || s.ambient < 0 || s.pedestal < 0 || s.pedestal > 4095 || !(s.referenceExposureMs > 0))
    return "scene: amplitude, ambient and pedestal (0 to 4095) must not be negative, reference_exposure_ms above 0";
  // The current values go in as the defaults, so an entry without "noise" or "seed" keeps them.
  if (!json_bool(e, "noise", *noise, noise, &err) || !json_u64(e, "seed", *seed, seed, &err)) return "scene: " + err;
  *scene = s;
  return "";
}

// Both files go to load_calibration in one call. A key that is left out is passed as an empty
// path.
std::string parse_calibration(const Board &b, const rapidjson::Value &e, CalibrationPair *pair) {
  if (!e.IsObject()) return "calibration must be an object";
  std::string err = json_unknown_member(e, "calibration", {"json", "pixmap"});
  if (!err.empty()) return err;
  std::string paths[2];
  const char *keys[2] = {"json", "pixmap"};
  for (int i = 0; i < 2; ++i) {
    if (!e.HasMember(keys[i])) continue;
    if (!e[keys[i]].IsString()) return std::string("calibration.") + keys[i] + " must be a path";
    // Paths from the settings go through the board's settings_path, unlike the built-in resource
    // paths in parse_options.
    paths[i] = b.settings_path(e[keys[i]].GetString());
  }
  err = load_calibration(paths[0], paths[1], pair);
  return err.empty() ? err : "calibration: " + err;
}

// The members a sensor's rendering may change, at start or at run time.
std::string parse_rendering(const Board &b, const rapidjson::Value &e, SensorRendering *r,
                            std::vector<SensorFault> *faults) {
  std::string err;
  // The current values serve as defaults here too. That lets one function handle both a start,
  // where *r holds defaults, and a run-time change, where it holds a copy of the running state.
  if (!json_bool(e, "paced", r->paced, &r->paced, &err) ||
      !json_bool(e, "lossless", r->lossless, &r->lossless, &err))
    return err;
  if (e.HasMember("scene") &&
      !(err = parse_scene(e["scene"], &r->scene, &r->noise, &r->seed, &r->sensor_temperature,
                          &r->footer_temperature))
           .empty())
    return err;
  if (e.HasMember("calibration") && !(err = parse_calibration(b, e["calibration"], &r->calibration)).empty())
    return err;
  // Faults are appended one by one, so if the third text is bad the first two are already in
  // *faults. Callers must drop the list on error, as apply() does with its local one.
  if (e.HasMember("faults")) {
    if (!e["faults"].IsArray()) return "faults must be an array of texts";
    for (const auto &t : e["faults"].GetArray()) {
      SensorFault f;
      if (!t.IsString()) return "faults must be an array of texts";
      if (!parse_sensor_fault(t.GetString(), &f, &err)) return "faults: " + err;
      faults->push_back(f);
    }
  }
  return "";
}

// Stores each value as soon as it passes, so after an error *id may be partly changed and should
// be dropped.
std::string parse_nvm(const rapidjson::Value &e, NvmIdentity *id) {
  if (!e.IsObject()) return "nvm must be an object";
  std::string err = json_unknown_member(e, "nvm", {"top_lot", "top_wafer", "bottom_lot", "bottom_wafer", "die_x", "die_y"});
  if (!err.empty()) return err;
  for (const char *key : {"top_lot", "bottom_lot"}) {
    if (!e.HasMember(key)) continue;
    // A lot that is not a text becomes an empty string and fails the length check, giving the same
    // message as a wrong length.
    std::string lot = e[key].IsString() ? e[key].GetString() : "";
    bool ok = lot.size() == 7;
    // The characters from ' ' (32) to '_' (95) are the 64 values that fit the six bits encode_nvm
    // gives each one. Lower-case letters lie above '_' and are refused.
    for (char c : lot) ok = ok && c >= ' ' && c <= '_';
    if (!ok) return std::string("nvm.") + key + " must be 7 characters from ' ' to '_'";
    (std::string(key) == "top_lot" ? id->top_lot : id->bottom_lot) = lot;
  }
  // The limits match the fields in encode_nvm: five bits for a wafer, a signed byte for a die
  // coordinate. Widening one here without the other would lose bits there.
  struct {
    const char *key;
    int *field, lo, hi;
  } const ints[] = {{"top_wafer", &id->top_wafer, 0, 31},
                    {"bottom_wafer", &id->bottom_wafer, 0, 31},
                    {"die_x", &id->die_x, -128, 127},
                    {"die_y", &id->die_y, -128, 127}};
  for (const auto &n : ints) {
    if (!e.HasMember(n.key)) continue;
    if (!e[n.key].IsInt() || e[n.key].GetInt() < n.lo || e[n.key].GetInt() > n.hi)
      return std::string("nvm.") + n.key + " must be a whole number from " + std::to_string(n.lo) + " to " +
             std::to_string(n.hi);
    *n.field = e[n.key].GetInt();
  }
  return "";
}

std::string parse_pins(const rapidjson::Value &e, SensorOptions *o) {
  if (!e.IsObject()) return "pins must be an object";
  std::string err = json_unknown_member(e, "pins", {"supplies", "enable", "reset"});
  if (!err.empty()) return err;
  // IsInt comes first because GetInt is valid only on an integer. The limit is the 32 pins of
  // GpioDevice.
  auto pin = [](const rapidjson::Value &v) { return v.IsInt() && v.GetInt() >= 0 && v.GetInt() < 32; };
  if (e.HasMember("supplies")) {
    if (!e["supplies"].IsArray()) return "pins.supplies must be an array of pins 0 to 31";
    // A given list replaces the default supply pins instead of adding to them; an empty array
    // leaves none.
    o->supply_pins.clear();
    for (const auto &p : e["supplies"].GetArray()) {
      if (!pin(p)) return "pins.supplies must be an array of pins 0 to 31";
      o->supply_pins.push_back(p.GetInt());
    }
  }
  for (const char *key : {"enable", "reset"}) {
    if (!e.HasMember(key)) continue;
    if (!pin(e[key])) return std::string("pins.") + key + " must be a pin from 0 to 31";
    (std::string(key) == "enable" ? o->enable_pin : o->reset_pin) = e[key].GetInt();
  }
  return "";
}

}  // namespace

// Parses a kind followed by key=value words in free order, separated by white space. "lose after=2
// count=3" gives kLose with after 2 and count 3; a repeated key takes its last value. The result
// is built in f and copied out at the end, so on failure *out is untouched and *err says why.
bool parse_sensor_fault(const std::string &text, SensorFault *out, std::string *err) {
  static const std::map<std::string, SensorFault::Kind> kinds = {
      {"no_model_id", SensorFault::kNoModelId}, {"fsm_stuck", SensorFault::kFsmStuck},
      {"cmd_stuck", SensorFault::kCmdStuck},    {"bad_patch", SensorFault::kBadPatch},
      {"patch_revision", SensorFault::kPatchRevision}, {"error", SensorFault::kError},
      {"warning", SensorFault::kWarning},       {"halt_on_start", SensorFault::kHaltOnStart},
      {"lose", SensorFault::kLose},             {"repeat", SensorFault::kRepeat},
      {"miscount", SensorFault::kMiscount},     {"corrupt", SensorFault::kCorrupt},
  };
  static const std::map<std::string, SensorFault::Damage> damages = {
      {"start", SensorFault::kBadStart}, {"short", SensorFault::kShort}, {"address", SensorFault::kAddress},
      {"tag", SensorFault::kTag},        {"model", SensorFault::kModel}, {"truncate", SensorFault::kTruncate}};
  std::istringstream in(text);
  std::string word;
  SensorFault f;
  // An empty or blank text leaves word empty and is refused here as well.
  if (!(in >> word) || !kinds.count(word)) {
    *err = "unknown sensor fault \"" + word + "\"";
    return false;
  }
  f.kind = kinds.at(word);
  // Preset before the arguments are read, so that "value=" can still override it.
  if (f.kind == SensorFault::kFsmStuck) f.value = kFsmRom;
  bool have_damage = false;
  while (in >> word) {
    // Splits at the first '='. A word without one gets an empty value, which no branch below
    // accepts.
    const size_t eq = word.find('=');
    const std::string key = word.substr(0, eq), val = eq == std::string::npos ? "" : word.substr(eq + 1);
    // An unknown command or damage name is not refused on the spot: it falls through to the number
    // tests, where neither key appears, and ends as a bad argument.
    if (key == "cmd" && kCommandNames.count(val)) {
      f.cmd = val;
      continue;
    }
    if (key == "damage" && damages.count(val)) {
      f.damage = damages.at(val);
      have_damage = true;
      continue;
    }
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would make
    // a good number look bad.
    errno = 0;
    // Base 0 reads "0x10" as 16 and "010" as 8. The *end test below refuses trailing text such as
    // "5ms".
    const long long v = strtoll(val.c_str(), &end, 0);
    const bool num = !val.empty() && *end == 0 && errno == 0;
    // The ranges are checked on the 64-bit value, before the casts could cut it.
    if (key == "delta" && num && v >= INT32_MIN && v <= INT32_MAX) f.delta = int32_t(v);
    else if (key == "value" && num && v >= 0 && v <= UINT32_MAX) f.value = uint32_t(v);
    else if (key == "line" && num && v >= 0 && v <= 5) f.line = int(v);
    else if (key == "count" && num && v >= 0 && v <= UINT32_MAX) f.count = uint32_t(v);
    else if (key == "after" && num && v >= 0 && v <= UINT32_MAX) f.after = uint32_t(v);
    else {
      *err = "bad sensor fault argument \"" + word + "\"";
      return false;
    }
  }
  // Tested after the loop because "cmd=" may stand anywhere in the text.
  const bool needs_cmd = f.kind == SensorFault::kCmdStuck || f.kind == SensorFault::kError ||
                         f.kind == SensorFault::kWarning;
  if (needs_cmd && f.cmd.empty()) {
    *err = "sensor fault \"" + text + "\" needs cmd=<command bit>";
    return false;
  }
  // A flag is needed because f.damage has a value even when none was given.
  if (f.kind == SensorFault::kCorrupt && !have_damage) {
    *err = "sensor fault \"" + text + "\" needs damage=start|short|address|tag|model|truncate";
    return false;
  }
  *out = f;
  return true;
}

// Packs the identity into two words per lot. The first word holds characters 1 to 5, six bits
// each, the first one at bit 24. The second holds characters 6 and 7 at bits 24 and 18, the wafer
// at bit 13 and a die coordinate in the low byte: x with the top lot, y with the bottom one. 'A'
// is 65 - 32 = 33 and wafer 3 adds 0x6000.
void encode_nvm(const NvmIdentity &id, uint32_t words[4]) {
  // Reads seven characters without a length check, so both lots must already have the length that
  // parse_nvm enforces.
  auto lot = [](const std::string &s, uint32_t *x1, uint32_t *x2) {
    static const int shifts[5] = {24, 18, 12, 6, 0};
    *x1 = *x2 = 0;
    for (int i = 0; i < 5; ++i) *x1 |= uint32_t((s[size_t(i)] - 32) & 0x3F) << shifts[i];
    *x2 = uint32_t((s[5] - 32) & 0x3F) << 24 | uint32_t((s[6] - 32) & 0x3F) << 18;
  };
  lot(id.top_lot, &words[0], &words[1]);
  lot(id.bottom_lot, &words[2], &words[3]);
  // Must follow the lot calls, which assign the words whole. The casts keep a negative coordinate
  // to one byte: -1 becomes 0xFF, where a plain int would set the wafer and lot bits as well.
  words[1] |= uint32_t(id.top_wafer & 0x1F) << 13 | uint8_t(int8_t(id.die_x));
  words[3] |= uint32_t(id.bottom_wafer & 0x1F) << 13 | uint8_t(int8_t(id.die_y));
}

// Lays the settings over the defaults in *o. After an error *o may be half filled, and
// build_sensor drops it.
std::string SensorDevice::parse_options(const Board &b, const rapidjson::Value &e, SensorOptions *o) {
  std::string err = json_unknown_member(e, "sensor", {"kind", "channel", "adapter", "addr", "input", "map", "paced",
                                                 "lossless", "scene", "calibration", "nvm", "pins", "timing",
                                                 "faults"});
  if (!err.empty()) return err;
  // Read as 64 bits so that the range check sees the full number; an adapter of 0x10001 cast first
  // would pass as 1.
  uint64_t channel, adapter, addr, input;
  if (!json_u64(e, "channel", o->channel, &channel, &err) || !json_u64(e, "adapter", o->adapter, &adapter, &err) ||
      !json_u64(e, "addr", o->addr, &addr, &err) || !json_u64(e, "input", o->input, &input, &err))
    return "sensor: " + err;
  if (channel > 3 || adapter > 0xFFFF || addr > 0x7F || input > 15)
    return "sensor: channel 0 to 3, a 16-bit adapter, a 7-bit addr and input 0 to 15";
  o->channel = unsigned(channel);
  o->adapter = uint16_t(adapter);
  o->addr = uint16_t(addr);
  o->input = uint32_t(input);
  o->map_path = QZR_SIM_RESOURCES "/maps/X7R4_UI_1.4_no_trq32.xml";
  if (e.HasMember("map")) {
    if (!e["map"].IsString()) return "sensor: map must be a path";
    o->map_path = b.settings_path(e["map"].GetString());
  }
  // The scene when none is named: one wall. It must be set before parse_rendering, where a "scene"
  // entry replaces it as a whole.
  o->rendering.scene.planes = {fg::Plane::wall(1000.0)};
  o->calibration_named = e.HasMember("calibration");
  // The default files are loaded only when the entry names no calibration, so a bad default cannot
  // stop a sensor that brings its own.
  if (!o->calibration_named) {
    err = load_calibration(QZR_SIM_RESOURCES "/calibration/default.json",
                           QZR_SIM_RESOURCES "/calibration/calibrationPixMap/default.bin", &o->rendering.calibration);
    if (!err.empty()) return "sensor: the default calibration: " + err;
  }
  if (!(err = parse_rendering(b, e, &o->rendering, &o->faults)).empty()) return "sensor: " + err;
  if (e.HasMember("nvm") && !(err = parse_nvm(e["nvm"], &o->nvm)).empty()) return "sensor: " + err;
  if (e.HasMember("pins") && !(err = parse_pins(e["pins"], o)).empty()) return "sensor: " + err;
  if (e.HasMember("timing")) {
    const rapidjson::Value &t = e["timing"];
    uint64_t cmd_us, ready_us;
    // err stays empty if only the upper limit failed, and the return below then supplies the text.
    // The limits come last because cmd_us and ready_us are set by the reads before them.
    if (!t.IsObject() || !(err = json_unknown_member(t, "timing", {"command_us", "ready_us"})).empty() ||
        !json_u64(t, "command_us", o->command_us, &cmd_us, &err) ||
        !json_u64(t, "ready_us", o->ready_us, &ready_us, &err) || cmd_us > 10000000 || ready_us > 10000000)
      return "sensor: " + (err.empty() ? std::string("timing: command_us and ready_us up to 10000000") : err);
    o->command_us = uint32_t(cmd_us);
    o->ready_us = uint32_t(ready_us);
  }
  return "";
}

// Changes a running sensor, all or nothing: parsing works on a copy and a local fault list, and an
// error returns before the sensor is touched. Start-only members such as "addr" or "nvm" are
// refused as unknown.
std::string SensorDevice::apply(const rapidjson::Value &changes) {
  Impl &m = *impl_;
  if (!changes.IsObject()) return "the changes must be a JSON object";
  std::string err = json_unknown_member(changes, "sensor", {"scene", "calibration", "paced", "lossless", "faults"});
  if (!err.empty()) return err;
  // Held from the copy to the store, so two changes at once cannot overwrite each other's result.
  std::lock_guard<std::recursive_mutex> lk(m.mu);
  SensorRendering r = m.rendering;
  std::vector<SensorFault> faults;
  if (!(err = parse_rendering(m.board, changes, &r, &faults)).empty()) return err;
  m.rendering = r;
  // Goes up on each accepted change, even an empty one, so a version kept from earlier shows that
  // the rendering may differ.
  ++m.rendering_version;
  // New faults add to those already set; nothing here removes any.
  m.faults.insert(m.faults.end(), faults.begin(), faults.end());
  m.cv.notify_all();
  return "";
}

std::string build_sensor(Board &b, const rapidjson::Value &e) {
  SensorOptions o;
  std::string err = SensorDevice::parse_options(b, e, &o);
  if (!err.empty()) return err;
  auto dev = SensorDevice::create(b, o, &err);
  if (!dev) return "sensor: " + err;
  // Sensors on the same channel and adapter share one bus, so it is added only by the first. This
  // comes after create() so that a failed sensor adds no bus here.
  if (!b.has_i2c_bus(o.channel, o.adapter)) b.add_i2c_bus(o.channel, o.adapter);
  b.add_i2c(o.channel, o.adapter, o.addr, dev);
  return "";
}

}  // namespace qzrsim
