// Sub-frames of a lab session decoded as the processing decodes them, and
// turned into depth by the processing library on the OpenCL device with a
// calibration pair, as the pipeline configures it; the scene's true depth.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "aligned_memory.h"
#include "framegen.h"
#include "lab_session.h"
#include "opencl_handler.h"
#include "sim_calibration.h"
#include "smia_status_parser.h"

namespace labrun {

// A wall with a box before it, well inside the 3-frequency range: the
// sensor's "scene" setting, and the same scene for the ground truth.
constexpr char kWallAndBox[] =
    R"({"walls": [2200], "boxes": [{"min": [-250, -200, 1500], "max": [250, 200, 1700]}]})";
inline qzr::framegen::Scene WallAndBox() {
  qzr::framegen::Scene s;
  s.planes = {qzr::framegen::Plane::wall(2200)};
  qzr::framegen::Box box;
  box.min[0] = -250, box.min[1] = -200, box.min[2] = 1500;
  box.max[0] = 250, box.max[1] = 200, box.max[2] = 1700;
  s.boxes = {box};
  return s;
}

struct SubFrame {
  std::vector<uint8_t> bytes;  // the sensor's lines, without the receiver's trailer
  QX77R4IppOpencl::Metadata meta;
  int32_t event;
};

// The counter the sensor's next sub-frame will carry.
inline uint16_t NextCounter(Session& lab) {
  const std::string state = lab.Control("SENSOR 1 STATE");
  const size_t at = state.find(" counter ");
  EXPECT_NE(at, std::string::npos) << state;
  return at == std::string::npos ? 0 : uint16_t(std::stoul(state.substr(at + 9)));
}

// Sub-frames from counter `first` on (earlier ones are an earlier stream's),
// from the first sequence start; `between` runs before each grab.
inline std::vector<SubFrame> Take(Session& lab, int frequencies, size_t count, uint16_t first,
                                  const std::function<void()>& between = {}) {
  using namespace QX77R4IppOpencl;
  // A first look sorts out what an earlier stream left in the buffers.
  StatusLineDecoder look(900, frequencies, 3), decoder(900, frequencies, 3);
  SubFrameSequenceState scratch, sequence;
  std::vector<SubFrame> out;
  for (int tries = 0; out.size() < count && tries < 200; ++tries) {
    if (between) between();
    uint32_t bytes = 0;
    int64_t status = 0;
    const uint8_t* payload = lab.Grab(&bytes, &status);
    EXPECT_EQ(status, 0) << lab.Errors();
    if (!payload) break;
    EXPECT_EQ(bytes, kSubFrameBytes + 8);
    SubFrame f{std::vector<uint8_t>(payload, payload + kSubFrameBytes), Metadata(), 0};
    Metadata m;
    look.decode(f.bytes.data(), f.bytes.size(), scratch, m);
    if (int16_t(m.frameCounter - first) < 0) continue;
    if (out.empty() && !(m.frequencyIndex == 0 && m.subFrameIndex == 1)) continue;
    f.event = decoder.decode(f.bytes.data(), f.bytes.size(), sequence, f.meta);
    out.push_back(std::move(f));
  }
  return out;
}

// The processing as the pipeline configures it from the calibration file.
inline QX77R4IppOpencl::IppConfig ConfigFrom(const qzrsim::CalibrationPair& cal, const Profile& p) {
  using namespace QX77R4IppOpencl;
  IppConfig c;
  c.input = {"Raw", p.frequencies == 3 ? MFM_3F_3D_RAW12 : p.frequencies == 2 ? MFM_2F_3D_RAW12 : MFM_1F_3D_RAW12,
             Size(600, 1614)};
  c.outputs = {{"Depth", DEPTH_16, Size(600, 804)},
               {"Ambient", AMBIENT_32, Size(600, 804)},
               {"Amplitude", AMPLITUDE_32, Size(600, 804)},
               {"Confidence", CONFIDENCE_32, Size(600, 804)}};
  c.tapPhaseStep = 15;
  c.tapPhases = {0, 60, 120, 180, 240, 300};
  for (int f = 0; f < p.frequencies; ++f) {
    const qzrsim::CalibrationGroup* g = nullptr;
    for (const auto& x : cal.groups)
      if (!g && int(x.frequency_mhz) == int(float(p.mhz[f]))) g = &x;
    EXPECT_NE(g, nullptr) << p.mhz[f];
    if (!g) continue;
    c.frequencies.push_back(float(p.mhz[f] * 1e6));
    c.frequencyDelays.push_back(float(g->hw_delay_ns));
    c.columnOffsets.emplace_back(g->col_dzero_mm, g->col_dzero_mm + 6);
    c.temperatureDrift1.push_back(float(g->drift_rx_mm_per_c));
    c.temperatureDrift2.push_back(float(g->drift_tx_mm_per_c));
  }
  c.binningX = c.binningY = 1.0f;
  c.filterSize = 5;
  c.opticalCenterX = float(cal.x_center);
  c.opticalCenterY = float(cal.y_center);
  c.lensParameter1 = float(cal.f_pix);
  c.lensParameter2 = float(cal.alpha);
  return c;
}

// The depth image (millimetres, 13 bits with the confidence code above) of
// the last depth frame of the sub-frames, processed with the pair; empty
// when the processing fails.
inline std::vector<uint16_t> DepthOf(const std::vector<SubFrame>& frames, const qzrsim::CalibrationPair& cal,
                                     const Profile& p) {
  using namespace QX77R4IppOpencl;
  OpenclHandler handler(QZR_PROGRAM_DIR);
  if (handler.init() != 0) return {};
  IppConfig config = ConfigFrom(cal, p);
  const size_t alignment = std::max<size_t>(64, handler.selectedDevice()->memBaseAddrAlign);
  config.perPixelMap = alignedAlloc(cal.pixmap.size(), alignment);
  memcpy(config.perPixelMap, cal.pixmap.data(), cal.pixmap.size());
  config.perPixelMapSize = int32_t(cal.pixmap.size());
  std::vector<uint16_t> depth;
  if (handler.configure(config) == 0) {
    std::vector<void*> memory;
    std::vector<Frame> outputs;
    for (const StreamFormat& o : config.outputs) {
      const size_t bytes = size_t(600) * 804 * (o.name == "Depth" ? 2 : 4);
      memory.push_back(alignedAlloc(bytes, alignment));
      outputs.emplace_back(o.name, memory.back(), 0, bytes, 0, o.name);
    }
    std::vector<Frame*> outs;
    for (Frame& f : outputs) outs.push_back(&f);
    bool ok = true;
    for (const SubFrame& s : frames) {
      void* raw = alignedAlloc(s.bytes.size(), alignment);
      memcpy(raw, s.bytes.data(), s.bytes.size());
      Frame frame("Raw", raw, 0, s.bytes.size(), 0, "Raw");
      FrameEvent event;
      ok = ok && handler.parseStatusLine(frame, event) == 0 && handler.processFrame(frame, outs, 1) == 0;
      alignedFree(raw);
    }
    if (ok) {
      const uint16_t* d = static_cast<const uint16_t*>(memory[0]);
      depth.assign(d, d + 600 * 804);
    }
    for (void* m : memory) alignedFree(m);
  }
  handler.release();
  return depth;
}

// Ground truth: the z of the surface each pixel's ray meets through the
// pair's lens.
class TrueDepth {
 public:
  TrueDepth(const qzr::framegen::Scene& scene, const qzrsim::CalibrationPair& cal)
      : lens_(qzrsim::calibration_for(cal, kNoHz, 0, 0, 600, 804)),
        truth_(qzr::framegen::SensorSettings(), scene, lens_) {}
  // Radial distance and z.
  double Radial(int x, int y) { return truth_.radialDistance(x, y); }
  double Z(int x, int y) {
    const double X = x - lens_.opticalCenterX, Y = y - lens_.opticalCenterY, r2 = X * X + Y * Y;
    const double s = 1.0 / ((1.0 + lens_.distortion * r2) * lens_.focalLengthPx);
    return Radial(x, y) / std::sqrt(1.0 + r2 * s * s);
  }
  // Away from depth edges: the 3-pixel neighbours lie within 2 mm.
  bool Flat(int x, int y) {
    const double z = Z(x, y);
    for (int dy = -3; dy <= 3; dy += 3)
      for (int dx = -3; dx <= 3; dx += 3)
        if (std::fabs(Z(x + dx, y + dy) - z) > 2.0) return false;
    return true;
  }

 private:
  static constexpr uint32_t kNoHz[3] = {0, 0, 0};
  qzr::framegen::Calibration lens_;
  qzr::framegen::FrameGenerator truth_;
};

}  // namespace labrun
