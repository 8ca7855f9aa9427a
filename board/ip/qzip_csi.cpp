// CSI-2 receivers of the board: the host configuration (lanes, lane map,
// no-data and stream modes) and its programming into a receiver controller
// and its D-PHY on virtual-register device 31.
#include <stdio.h>
#include <string.h>

#include "qzip_int.h"

namespace {

// Indexed by controller number. The register helpers do not test the index, so ctrl_check has to
// come before them.
const uint64_t kCsiBase[2] = {0xA0005000ull, 0xA0007000ull};
const uint64_t kDphyBase[2] = {0xA0004000ull, 0xA0006000ull};
const uint32_t kRegCtrl = 0, kRegDataMode = 12, kRegLanes = 0x100, kRegSwap = 0x104,
               kRegBlocker = 0x400;
// The software reset bit together with bit 0, written as a whole; kCtrlSwReset is the reset bit
// alone, to be merged into the old value.
const uint32_t kCtrlResetEnable = 0x80000001u, kCtrlSwReset = 0x80000000u;
const uint32_t kBlockerBit = 0x100u, kNoDataOn = 0x80u;

// Returns the transfer's code unchanged and writes a debug line only on failure, as dphy_wr does
// for the other address block.
int csi_wr(qzrg_ip_t *ip, uint32_t ctrl, uint32_t reg, uint32_t v) {
  int rc = qzip_vreg_wr(ip, QZIP_DEV_CSI, kCsiBase[ctrl] + reg, &v, 4);
  if (rc) IP_DBG(qzrip_mod_csi, "CSI CsiRx%d Wr offset %d 0x%08x\n", ctrl, reg, v);
  return rc;
}

int dphy_wr(qzrg_ip_t *ip, uint32_t ctrl, uint32_t reg, uint32_t v) {
  int rc = qzip_vreg_wr(ip, QZIP_DEV_CSI, kDphyBase[ctrl] + reg, &v, 4);
  if (rc) IP_DBG(qzrip_mod_csi, "CSI DPhy%d Wr offset %d 0x%08x\n", ctrl, reg, v);
  return rc;
}

// Writes (old value without the cleared bits) or the set bits.
int csi_rmw(qzrg_ip_t *ip, uint32_t ctrl, uint32_t reg, uint32_t clr, uint32_t set) {
  uint64_t a = kCsiBase[ctrl] + reg;
  uint32_t v = 0;
  // The read and the write are two transfers, so a change made to the register between them would
  // be lost. If the read fails nothing is written.
  int rc = qzip_vreg_rd(ip, QZIP_DEV_CSI, a, &v, 4);
  if (rc) {
    IP_DBG(qzrip_mod_csi, "CSI _RdModWr %d Nand 0x%x Nor 0x%x Rd\n", reg, clr, set);
  } else {
    v = (v & ~clr) | set;
    rc = qzip_vreg_wr(ip, QZIP_DEV_CSI, a, &v, 4);
    if (rc) IP_DBG(qzrip_mod_csi, "CSI _RdModWr %d Nand 0x%x Nor 0x%x Wr\n", reg, clr, set);
  }
  if (rc)
    IP_DBG(qzrip_mod_csi, "CSI CsiRx%d RdModWr offset %d clr 0x%08x set 0x%08x\n", ctrl, reg, clr,
           set);
  return rc;
}

int ctrl_check(uint32_t ctrl) {
  return ctrl > 1 ? QZRIP_CSI_CTRL_NO : 0;
}

}  // namespace

extern "C" {

// The setters only fill CsiCfg; nothing reaches the board before QZRIP_Csi_HwCfg. The memset also
// clears fields that are not set below.
QZRIP_API int QZRIP_Csi_SetDefCfg(uint64_t h) {
  NEED_IP(ip, h);
  QzrCsiCfg_t *c = &ip->CsiCfg;
  memset(c, 0, sizeof *c);
  c->LaneNb = 4;
  c->StreamMode = QzrCsiStreamMode_StreamStore;
  for (int i = 0; i < 16; i++) c->LaneMap[i] = (uint8_t)(i % 4 + 1);
  c->NoDataMode = QzrCsiNoDataMode_None;
  return 0;
}

QZRIP_API int QZRIP_Csi_SetLaneNb(uint64_t h, uint8_t nlane) {
  // Wider than what the receiver takes: 0 and 5 to 16 are stored here and refused later by HwCfg,
  // which wants 1 to 4.
  if (nlane > 16) return QZRIP_CSI_LANE_CNT;
  NEED_IP(ip, h);
  ip->CsiCfg.LaneNb = nlane;
  return 0;
}

QZRIP_API int QZRIP_Csi_SetLaneMapSingle(uint64_t h, uint8_t lane, uint8_t map) {
  if (lane > 15) return QZRIP_CSI_LANE_NO;
  NEED_IP(ip, h);
  // The target is not tested here. HwCfg tests elements 1 to LaneNb and does not use element 0.
  ip->CsiCfg.LaneMap[lane] = map;
  return 0;
}

QZRIP_API int QZRIP_Csi_SetLaneMapArray(uint64_t h, uint8_t nlane, uint8_t *map) {
  // The limit is 15 and not 16 because the entries are stored one place up: map[0] goes to
  // LaneMap[1] and a fifteenth to LaneMap[15]. A null map is accepted only with no lanes.
  if (nlane > 15 || (nlane && !map)) return QZRIP_CSI_LANE_NO;
  NEED_IP(ip, h);
  QzrCsiCfg_t *c = &ip->CsiCfg;
  for (uint32_t k = 0; k < nlane; k++) c->LaneMap[k + 1] = map[k];
  c->LaneNb = nlane;
  return 0;
}

QZRIP_API int QZRIP_Csi_SetNoDataMode(uint64_t h, uint32_t mode) {
  NEED_IP(ip, h);
  // Any value is stored; HwCfg refuses the ones it does not know.
  ip->CsiCfg.NoDataMode = mode;
  return 0;
}

QZRIP_API int QZRIP_Csi_SetStreamMode(uint64_t h, uint32_t mode) {
  NEED_IP(ip, h);
  ip->CsiCfg.StreamMode = mode;
  return 0;
}

// Controller, input and lanes are tested before the first register write, but the stream and
// no-data modes only after the D-PHY reset. Nothing is rolled back, so a failure on the way leaves
// the earlier registers written.
QZRIP_API int QZRIP_Csi_HwCfg(uint64_t h, uint8_t ctrl) {
  NEED_IP(ip, h);
  const QzrCsiCfg_t *c = &ip->CsiCfg;
  // The controller number first: the input checks below use it as an input.
  int rc = ctrl_check(ctrl);
  if (rc) return rc;
  rc = qzip_ich_mux_check(ip, ctrl, qzrip_in_mux_csi, nullptr);
  if (rc) return rc;
  uint32_t mode = ip->ctrl_regs.ichs_cfg[ctrl].mode;
  // The last argument is true when the input works in bulk, so the no-bulk bit is inverted.
  rc = QZRIP_Stream_IchMuxBulkCfgIsSupported(h, ctrl, (mode & QZIP_MODE_MUX_MASK) >> QZIP_MODE_MUX_SHIFT,
                                             !(mode & QZIP_MODE_NO_BULK));
  if (rc) return rc;
  if (c->LaneNb < 1 || c->LaneNb > 4) return QZRIP_CSI_LANE_CNT;
  // Only the lanes in use are tested, so other elements may hold anything.
  for (uint32_t k = 1; k <= c->LaneNb; k++)
    if (c->LaneMap[k] < 1 || c->LaneMap[k] > 4) return QZRIP_CSI_LANE_NO;

  // Writing 3 and then 2 pulses the reset in bit 0 while the enable in bit 1 stays set.
  rc = dphy_wr(ip, ctrl, 0, 3);
  if (rc) IP_DBG(qzrip_mod_csi, "CSI Dphy%d Enable and reset Wr fail\n", ctrl);
  if (!rc) {
    rc = dphy_wr(ip, ctrl, 0, 2);
    if (rc) IP_DBG(qzrip_mod_csi, "CSI Dphy%d Enable fail\n", ctrl);
  }
  if (rc) {
    fprintf(stderr, "[E CSI] l%d DPhy%d reset fail\n", __LINE__, ctrl);
    return rc;
  }
  uint32_t blocker;
  if (c->StreamMode == QzrCsiStreamMode_StreamStore) {
    blocker = kBlockerBit;
  } else if (c->StreamMode == QzrCsiStreamMode_OneStore) {
    // Storing once needs the bulk mode, so an input set to no-bulk is refused here.
    if (mode & QZIP_MODE_NO_BULK) {
      fprintf(stderr,
              "[E CSI] l%d Csi RX %d  request inompatible one store stream mode and frame base "
              "operation\n",
              __LINE__, ctrl);
      return QZRIP_CSI_STORE_COMPAT;
    }
    blocker = 0;
  } else {
    fprintf(stderr, "[E CSI] l%d Csi RX %d no 0x%x stream  mode support\n", __LINE__, ctrl,
            c->StreamMode);
    return QZRIP_CSI_FRAME_MODE;
  }
  // Clears the blocker bit in both modes and sets it again for stream store; the other bits keep
  // their value.
  rc = csi_rmw(ip, ctrl, kRegBlocker, kBlockerBit, blocker);
  if (rc) {
    fprintf(stderr, "[E CSI] l%d Csi RX %d wr blocker  mode \n", __LINE__, ctrl);
    return rc;
  }
  uint32_t nodata;
  // Either both flags or none: CRC or header alone ends in the error below.
  if (c->NoDataMode == (QzrCsiNoDataMode_Crc | QzrCsiNoDataMode_Header)) {
    nodata = kNoDataOn;
  } else if (c->NoDataMode == QzrCsiNoDataMode_None) {
    nodata = 0;
  } else {
    fprintf(stderr, "[E CSI] l%d Csi RX %d nodata 0x%x mode not support\n", __LINE__, ctrl,
            c->NoDataMode);
    return QZRIP_CSI_NODATA_MODE;
  }
  rc = csi_wr(ip, ctrl, kRegDataMode, nodata);
  if (rc) {
    fprintf(stderr, "[E CSI] l%d Csi RX %d wr data mode\n", __LINE__, ctrl);
    return rc;
  }
  // Reset and enable come before the lane count and the lane swap, and a failure here skips both.
  rc = csi_wr(ip, ctrl, kRegCtrl, kCtrlResetEnable);
  if (!rc) rc = csi_wr(ip, ctrl, kRegLanes, c->LaneNb);
  if (rc) {
    fprintf(stderr, "[E CSI] l%d CiRx%d reset fail\n", __LINE__, ctrl);
    return rc;
  }
  uint32_t swap = 0;
  // Four bits per lane, with lane 1 lowest: the map 1, 2, 3, 4 gives 0x4321, and two lanes mapped
  // to 2 and 1 give 0x12. Unused lanes stay 0.
  for (uint32_t k = 1; k <= c->LaneNb; k++) swap |= (uint32_t)(c->LaneMap[k] & 0xF) << (4 * (k - 1));
  rc = csi_wr(ip, ctrl, kRegSwap, swap);
  if (rc) fprintf(stderr, "[E CSI] l%d CiRx%d lane swap wr\n", __LINE__, ctrl);
  return rc;
}

QZRIP_API int QZRIP_Csi_SwReset(uint64_t h, uint8_t ctrl) {
  NEED_IP(ip, h);
  int rc = ctrl_check(ctrl);
  if (!rc) rc = qzip_ich_mux_check(ip, ctrl, qzrip_in_mux_csi, nullptr);
  if (rc) return rc;
  // Adds the reset bit and keeps the rest, so a register holding 1 becomes 0x80000001. This method
  // does not clear the bit again.
  rc = csi_rmw(ip, ctrl, kRegCtrl, 0, kCtrlSwReset);
  if (rc) fprintf(stderr, "[E CSI] l%d CiRx%d reset fail\n", __LINE__, ctrl);
  return rc;
}

}  // extern "C"
