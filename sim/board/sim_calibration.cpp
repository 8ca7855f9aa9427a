/*
 * Turns a calibration JSON file and a raw byte map into a CalibrationPair, then turns such a pair
 * into the frame generator's terms for three modulation frequencies and one read-out window.
 * load_calibration fills a local pair that starts from its defaults and hands it over only after
 * both files have passed, so a failed load leaves the caller's object untouched. Errors come back
 * as text that gains the member and file name on the way up. calibration_for keeps no state and
 * reads only its arguments.
 */
#include "sim_calibration.h"

#include <rapidjson/document.h>

#include <fstream>
#include <sstream>

namespace qzrsim {

namespace {

// The order must match the fields array in read_group, which pairs names and destinations by
// position.
const char *const kGroupMembers[10] = {"frequencyMhz", "hwDelayNs",   "colDzero0Mm",   "colDzero1Mm",
                                       "colDzero2Mm",  "colDzero3Mm", "colDzero4Mm",   "colDzero5Mm",
                                       "driftRxMmPerC", "driftTxMmPerC"};

// A member of an object: absent keeps *out; present must be a number.
std::string number(const rapidjson::Value &obj, const std::string &where, const char *key, double *out) {
  if (!obj.HasMember(key)) return "";
  // A JSON null counts as present, so it is an error and does not select the default.
  if (!obj[key].IsNumber()) return where + "." + key + " is not a number";
  *out = obj[key].GetDouble();
  return "";
}

// Members ahead of a faulty one are already stored in *out when the error returns;
// load_calibration passes a group of its local pair, which is then dropped.
std::string read_group(const rapidjson::Value &g, const std::string &where, CalibrationGroup *out) {
  if (!g.IsObject()) return where + " is not an object";
  double *fields[10] = {&out->frequency_mhz,     &out->hw_delay_ns,       &out->col_dzero_mm[0],
                        &out->col_dzero_mm[1],   &out->col_dzero_mm[2],   &out->col_dzero_mm[3],
                        &out->col_dzero_mm[4],   &out->col_dzero_mm[5],   &out->drift_rx_mm_per_c,
                        &out->drift_tx_mm_per_c};
  for (int i = 0; i < 10; ++i) {
    std::string err = number(g, where, kGroupMembers[i], fields[i]);
    if (!err.empty()) return err;
  }
  return "";
}

std::string read_file(const std::string &path, std::string *out) {
  // Binary mode keeps the bytes unconverted, which the exact size check on the pixel map relies
  // on.
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot read " + path;
  std::stringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return "";
}

}  // namespace

std::string load_calibration(const std::string &json_path, const std::string &pixmap_path,
                             CalibrationPair *out) {
  CalibrationPair pair;
  if (!json_path.empty()) {
    std::string text, err = read_file(json_path, &text);
    if (!err.empty()) return err;
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    if (doc.HasParseError() || !doc.IsObject()) return json_path + ": not a JSON object";
    if (doc.HasMember("calibrationFreq1")) {
      for (int g = 0; g < 6; ++g) {
        std::string name = "calibrationFreq" + std::to_string(g + 1);
        if (doc.HasMember(name.c_str()) && !(err = read_group(doc[name.c_str()], name, &pair.groups[g])).empty())
          return json_path + ": " + err;
      }
    }
    struct {
      const char *group, *key;
      double *field;
    } const singles[] = {{"opticalCenter", "fPix", &pair.f_pix},
                         {"opticalCenter", "xCenter", &pair.x_center},
                         {"opticalCenter", "yCenter", &pair.y_center},
                         {"distCoefficients", "alpha", &pair.alpha}};
    for (const auto &s : singles) {
      if (!doc.HasMember(s.group)) continue;
      if (!doc[s.group].IsObject()) return json_path + ": " + s.group + " is not an object";
      if (!(err = number(doc[s.group], s.group, s.key, s.field)).empty()) return json_path + ": " + err;
    }
    // This must come after the groups are read: each group is reset first, so column offsets and
    // drifts from the file go back to zero. An empty hwDelay object still replaces all six groups,
    // with delays of 0.
    if (doc.HasMember("hwDelay")) {
      const rapidjson::Value &h = doc["hwDelay"];
      if (!h.IsObject()) return json_path + ": hwDelay is not an object";
      double d[3] = {0, 0, 0};
      for (int i = 0; i < 3; ++i) {
        std::string key = "hwDelay" + std::to_string(i + 1);
        if (!(err = number(h, "hwDelay", key.c_str(), &d[i])).empty()) return json_path + ": " + err;
      }
      // The fixed frequencies of the sensor's profiles and the delay each takes.
      const double mhz[6] = {200.0, 177.777778, 133.333333, 166.666667, 185.714286, 157.142857};
      // Indexes d by group: the third group (133.333333 MHz) takes d[2], from hwDelay3, while the
      // last three share d[1], from hwDelay2.
      const int which[6] = {0, 1, 2, 1, 1, 1};
      for (int g = 0; g < 6; ++g) {
        pair.groups[g] = CalibrationGroup();
        pair.groups[g].frequency_mhz = mhz[g];
        pair.groups[g].hw_delay_ns = d[which[g]];
      }
    }
  }
  if (!pixmap_path.empty()) {
    std::string bytes, err = read_file(pixmap_path, &bytes);
    if (!err.empty()) return err;
    // One byte per pixel: 600 x 804 makes 482400 bytes.
    const size_t want = size_t(CalibrationPair::kMapWidth) * CalibrationPair::kMapHeight;
    if (bytes.size() != want)
      return pixmap_path + ": " + std::to_string(bytes.size()) + " bytes instead of " + std::to_string(want);
    // Bytes become signed values, so 0xFF is stored as -1.
    pair.pixmap.assign(bytes.begin(), bytes.end());
  }
  *out = std::move(pair);
  return "";
}

qzr::framegen::Calibration calibration_for(const CalibrationPair &pair, const uint32_t hz[3], int x0, int y0,
                                           int width, int height) {
  qzr::framegen::Calibration c;
  for (int f = 0; f < 3; ++f) {
    // Truncates to whole MHz after rounding to float: 177777778 Hz gives 177 and meets a group of
    // 177.777778, while 199999999 Hz rounds up to 200.
    const int mhz = int(float(hz[f] / 1000000.0));
    for (const CalibrationGroup &g : pair.groups) {
      if (int(g.frequency_mhz) != mhz) continue;
      c.frequencyDelaysNs[f] = float(g.hw_delay_ns);
      for (int j = 0; j < 6; ++j) c.columnOffsetsMm[f][j] = g.col_dzero_mm[j];
      c.temperatureDrift1[f] = float(g.drift_rx_mm_per_c);
      c.temperatureDrift2[f] = float(g.drift_tx_mm_per_c);
      break;
    }
  }
  c.opticalCenterX = float(pair.x_center);
  c.opticalCenterY = float(pair.y_center);
  c.focalLengthPx = float(pair.f_pix);
  c.distortion = float(pair.alpha);
  // The window must lie wholly inside the map, else no part of the map is used: x0 = 8 with width
  // 600 ends at 608 and fails.
  if (!pair.pixmap.empty() && x0 >= 0 && y0 >= 0 && x0 + width <= CalibrationPair::kMapWidth &&
      y0 + height <= CalibrationPair::kMapHeight) {
    c.perPixelMap.resize(size_t(width) * height);
    // Copies the window row by row; with x0 = 10 and y0 = 2 its first pixel is map entry 2 * 600 +
    // 10 = 1210.
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        c.perPixelMap[size_t(y) * width + x] = pair.pixmap[size_t(y + y0) * CalibrationPair::kMapWidth + x + x0];
  }
  return c;
}

}  // namespace qzrsim
