// The sensor module's calibration pair (a calibration JSON file and a
// per-pixel map), read with the program's rules, and the terms the frame
// generator renders from it: the delays, offsets and lens the program's
// calibration then cancels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framegen.h"

namespace qzrsim {

struct CalibrationGroup {
  double frequency_mhz = 0, hw_delay_ns = 0;
  double col_dzero_mm[6] = {};
  double drift_rx_mm_per_c = 0, drift_tx_mm_per_c = 0;
};

struct CalibrationPair {
  static constexpr int kMapWidth = 600, kMapHeight = 804;
  CalibrationGroup groups[6];
  double f_pix = 783.0, x_center = 336.0, y_center = 402.0;
  double alpha = -8.30969557879369e-07;
  std::vector<int8_t> pixmap;  // kMapWidth x kMapHeight, or empty (zeros)
};

// Reads the pair as the program does: groups 2 to 6 only with group 1,
// missing members 0 or their defaults, "hwDelay" replacing the groups. A file
// that cannot be read or parsed, a member that is not a number or a map of
// another size is an error ("" on success). An empty path keeps the defaults.
std::string load_calibration(const std::string &json_path, const std::string &pixmap_path,
                             CalibrationPair *out);

// The generator's calibration for contexts with these modulation frequencies
// (Hz) and this read-out window. A context takes the first group whose
// frequency in whole MHz is its own; none gives zeros.
qzr::framegen::Calibration calibration_for(const CalibrationPair &pair, const uint32_t hz[3], int x0, int y0,
                                           int width, int height);

}  // namespace qzrsim
