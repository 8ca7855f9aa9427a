// Every register and bit-field name that the sensor driver, the Tx drivers
// and the capture-platform bring-up address in the shipped maps.
#pragma once

#include <string>
#include <vector>

namespace maptest {

// Collects fixed names first and numbered families after them, all written without the map's root,
// which the last loop puts in front. A new name belongs before that loop.
inline std::vector<std::string> SensorNames() {
  // A register and its fields are separate lookups, so FWPATCH_REVISION is listed beside its MAJOR
  // and MINOR parts.
  std::vector<std::string> n = {
      "STATUS_SENSOR.DEVICE_MODEL_ID",      "STATUS_SENSOR.SYSTEM_FSM",
      "STATUS_SENSOR.BOOT_FSM",             "STATUS_SENSOR.FWPATCH_REVISION",
      "STATUS_SENSOR.FWPATCH_REVISION.MAJOR", "STATUS_SENSOR.FWPATCH_REVISION.MINOR",
      "STATUS_SENSOR.DEVICE_REVISION",      "STATUS_SENSOR.ROM_REVISION",
      "STATUS_SENSOR.ERROR_CODE",           "STATUS_SENSOR.WARNING_CODE",
      "NVM_MIRROR.EWS_TOP_CHIP_ID_1",       "NVM_MIRROR.EWS_TOP_CHIP_ID_2",
      "NVM_MIRROR.EWS_BOT_CHIP_ID_1",       "NVM_MIRROR.EWS_BOT_CHIP_ID_2",
      "CMD.BOOT.START_BOOT",                "CMD.BOOT.FWP_UPLOADED",
      "CMD.BOOT.END_BOOT",                  "CMD.STREAMING.START_STREAM",
      "CMD.STREAMING.STOP_STREAM",          "CMD.STBY.GPIO_CONFIG",
      "CMD.STBY.SPI_READ",                  "CMD.STBY.SPI_WRITE",
      "CMD.DEBUG.NVM_UNPACK",               "CLOCK_SETTINGS.EXT_CLOCK",
      "CLOCK_SETTINGS.PIXEL_CLK_TARGET",    "CLOCK_SETTINGS.MIPI_CLK_TARGET",
      "STREAM_STATICS.LINE_LENGTH",         "STREAM_STATICS.FRAME_COMPOSITION",
      "STREAM_STATICS.ORIENTATION",         "STREAM_STATICS.PHASE_START_0",
      "STREAM_STATICS.PHASE_START_1",       "STREAM_STATICS.PHASE_START_2",
      "STREAM_STATICS.DARKCAL_CTRL.MODE",   "STREAM_STATICS.DARKCAL_CTRL.LEAKYNESS",
      "STREAM_DYNAMICS.DARKCAL_PEDESTAL",   "STREAM_STATICS.OIF_CTRL.DATALANE_NB",
      "DBG.BYPASS_CTRL.MOTION_BLUR_OPTIM",  "STREAM_STATICS.SIGNALS_CTRL.GPIO0_MAP",
      "STREAM_STATICS.SIGNALS_CTRL.GPIO1_MAP", "STREAM_STATICS.SIGNALS_CTRL.GPIO2_MAP",
      "STREAM_STATICS.SIGNALS_CTRL.GPIO3_MAP", "STREAM_DYNAMICS.STROBE_START_DELAY_L",
      "STREAM_STATICS.LASER_ID",            "NVM_MIRROR_CTM.LASER_SAFETY_0",
      "NVM_MIRROR_CTM.LASER_SAFETY_1",      "NVM_MIRROR_CTM.LASER_SAFETY_2",
      "SENSOR_SETTINGS.SPI_START_ADDRESS",  "SENSOR_SETTINGS.SPI_NB_OF_WORDS",
  };
  // The six offsets are numbered from 0 to 5.
  for (int i = 0; i < 6; ++i) n.push_back("STREAM_STATICS.COL_PHASE_OFFSET_" + std::to_string(i));
  for (int c = 0; c < 3; ++c) {
    // The context name ends in a dot so that the register name can follow directly. For c = 1 and
    // EXPOSURE_TIME_LONG.FINE the finished name is
    // quillfin_userinterface.STREAM_CTX_1.EXPOSURE_TIME_LONG.FINE.
    const std::string ctx = "STREAM_CTX_" + std::to_string(c) + ".";
    for (const char* r : {"FRAME_LENGTH", "EXPOSURE_TIME_LONG.FINE", "EXPOSURE_TIME_LONG.COARSE",
                          "EXPOSURE_TIME_SHORT.FINE", "EXPOSURE_TIME_SHORT.COARSE", "GLOBAL_PHASE_OFFSET",
                          "ITOF_CLK_TARGET", "LVDS_DUTY_CYCLE.RISE", "LVDS_DUTY_CYCLE.FALL", "LVDS_PHASE_OFFSET",
                          "CONTEXT_REPEAT_COUNT", "NEXT_CONTEXT"})
      n.push_back(ctx + r);
  }
  // The laser driver's registers through the SPI bridge and the sensor's mirror.
  for (int i = 0; i < 64; ++i) {
    // Both groups number their registers from LD_0 to LD_63, and a map lacking one of either group
    // fails the lookup.
    n.push_back("LASER_DRIVER.LD_" + std::to_string(i));
    n.push_back("STATUS_LASER_DRIVER.LD_" + std::to_string(i));
  }
  // The loop variable is a reference, so the strings in the vector change. A name added after this
  // point would lack the root and not be found by its full name.
  for (std::string& s : n) s = "quillfin_userinterface." + s;
  return n;
}

// The FPGA registers both Tx boards share, below the map's root.
inline std::vector<std::string> TxNames(const std::string& root) {
  // These names are relative because the two Tx maps differ in their root: the caller passes it in
  // and gets one list for either board.
  std::vector<std::string> n = {
      "STATUS_REGISTERS.STATUS",          "STATUS_REGISTERS.STATUS.armed",
      "STATUS_REGISTERS.STATUS.ready",    "STATUS_REGISTERS.STATUS.fault",
      "STATUS_REGISTERS.LATCHED_FAULT_0", "STATUS_REGISTERS.LATCHED_FAULT_1",
      "STATUS_REGISTERS.LATCHED_FAULT_2", "STATUS_REGISTERS.THSENS_TEMP_LSB",
      "STATUS_REGISTERS.THSENS_TEMP_MSB", "CONTROL.DAC_VALUE",
      "CONTROL.FSM_CTRL",                 "ROM.YEAR",
      "ROM.MONTH",                        "ROM.DAY",
      "ROM.HOUR",                         "ROM.MINUTE",
      "ROM.SECOND",                       "SAFETY.STROBE_HIGHSTATE_THR_LSB",
      "SAFETY.STROBE_HIGHSTATE_THR_MSB",  "SAFETY.STROBE_LOWSTATE_THR_LSB",
      "SAFETY.STROBE_LOWSTATE_THR_MSB",   "SAFETY.STROBE_RATIO_THR_0",
      "SAFETY.STROBE_RATIO_THR_1",        "SAFETY.STROBE_RATIO_THR_2",
      "SAFETY.VCSEL_CURR_FB_N_DELAY_THR", "SAFETY.WATCHDOG_LIMIT",
  };
  // The ten identification registers count from 0, whereas the four data registers below count
  // from 1.
  for (int i = 0; i < 10; ++i) n.push_back("E2P_ID.E2P_ID_" + std::to_string(i));
  for (int i = 1; i <= 4; ++i) n.push_back("E2P_DATA.E2P_DATA_" + std::to_string(i));
  // With root FPGA_marloV3, STATUS_REGISTERS.STATUS.armed becomes
  // FPGA_marloV3.STATUS_REGISTERS.STATUS.armed.
  for (std::string& s : n) s = root + "." + s;
  return n;
}

// These names already carry their root, QZR_GPIO, so nothing is put in front of them at the end.
inline std::vector<std::string> GpioNames() {
  std::vector<std::string> n;
  for (const char* c : {"a", "b", "c", "d", "e", "f"}) n.push_back(std::string("QZR_GPIO.cfg.cfg_") + c);
  // The first pin breaks the pattern: its configuration word is cfg_a but its data register is
  // bit_0, so this list starts with "0" where the one above has "a".
  for (const char* b : {"0", "b", "c", "d", "e", "f"}) n.push_back(std::string("QZR_GPIO.io_single.bit_") + b);
  return n;
}

}  // namespace maptest
