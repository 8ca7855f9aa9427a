/*
 * Reads one frame at a time from the bulk endpoint and checks that its header agrees with what
 * arrived. A short transfer marks the end of a frame. While in synch, data goes straight into the
 * caller's buffer. After an error or an overfull buffer, the synch bit in gstate is cleared, and
 * the next grab discards data into the scratch buffer until a short transfer shows where a new
 * frame begins. Once a frame has passed the full check, its buffers can be located from the
 * descriptors.
 */
#include "hfuqzr_grab.h"

#include <assert.h>
#include <string.h>

#include "cap_log.h"
#include "osal.h"

// Frames come from outside: fields are read byte-wise, whatever the alignment.
static uint32_t rd32(const uint8_t *p, uint32_t off) {
  uint32_t v;
  memcpy(&v, p + off, 4);
  return v;
}

static uint16_t rd16(const uint8_t *p, uint32_t off) {
  uint16_t v;
  memcpy(&v, p + off, 2);
  return v;
}

// The next multiple of to, which must not be 0: 100 rounded to 32 gives 131 / 32 * 32 = 128.
static uint64_t round_up(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }

// Tests run from the general to the detailed, so each field is read only after the ones it depends
// on have passed. Without full_buf_chk the descriptors are left alone, which suits a frame that
// was cut by a full buffer.
int uqzr_chk_fheader(const void *data, uint32_t len, int full_buf_chk) {
  const uint8_t *h = (const uint8_t *)data;
  if (len < UQZR_HDR_LEN) {
    CAP_ERR("HdrCheck %d too short for an header\n\n", (int)len);
    return UQZR_HDR_SHORT;
  }
  uint32_t magic = rd32(h, UQZR_OFF_MAGIC);
  if (magic != UQZR_MAGIC) {
    CAP_ERR("HdrCheck bad magic 0x%x\n\n", magic);
    return UQZR_HDR_BAD_MAGIC;
  }
  uint32_t ver = rd32(h, UQZR_OFF_VER);
  int v2 = UQZR_VER_MAJOR(ver) == 2;
  // Version 1 has to match exactly, while major version 2 is accepted with any minor number.
  if (ver != 1 && !v2) {
    CAP_ERR("HdrCheck version %d.%d unhandled\n\n", (int)UQZR_VER_MAJOR(ver), (int)UQZR_VER_MINOR(ver));
    return UQZR_HDR_BAD_VERSION;
  }
  if (rd32(h, UQZR_OFF_HDR_LEN) != UQZR_HDR_LEN) return UQZR_HDR_BAD_HDR_LEN;
  uint32_t n_buffers = rd32(h, UQZR_OFF_N_BUFFERS);
  // This bound also limits the descriptor loop below, whose count comes from the device.
  if (n_buffers < 1 || n_buffers > (uint32_t)(v2 ? UQZR_V2_MAX_BUFS : UQZR_V1_MAX_BUFS))
    return UQZR_HDR_BAD_N_BUFFERS;
  if (rd32(h, UQZR_OFF_TOTAL_LEN) < UQZR_HDR_LEN) return UQZR_HDR_BAD_TOTAL_LEN;
  if (!full_buf_chk) return UQZR_HDR_OK;

  // 64-bit sums: offsets and payloads come from the device and may be huge.
  const uint64_t room = (uint64_t)len - UQZR_HDR_LEN;
  // Offsets count from the end of the header. lowest is the first offset the next buffer may use,
  // so buffers cannot overlap or go backwards: after one at 0 with 100 bytes it is 128, and a
  // second buffer at 96 is refused.
  uint64_t lowest = 0;
  for (uint32_t i = 0; i < n_buffers; i++) {
    const uint8_t *d = h + UQZR_OFF_BUFFERS + i * UQZR_BUF_DESC_SZ;
    uint64_t off = rd32(d, UQZR_BUF_OFF_OFFSET);
    uint64_t payload = rd32(d, UQZR_BUF_OFF_PAYLOAD);
    uint16_t meta = rd16(d, UQZR_BUF_OFF_META);
    int off_ok = lowest <= off && off < room;
    int room_ok = off + payload <= room;
    int algn_ok = off % UQZR_BUF_ALIGN == 0;
    // The metadata block must also fit in the buffer, or the data length underflows.
    int meta_ok = !v2 || (meta == UQZR_V2_META_SZ && payload >= meta);
    if (!meta_ok) CAP_ERR("HdrCheck hdr v0x%x  buf no %d  bad meta sz %d\n\n", ver, (int)i, (int)meta);
    if (!(off_ok && room_ok && algn_ok && meta_ok)) {
      CAP_ERR("HdrCheck hdr v0x%x bad buf%d off %d algn %d in buf %d meta ok %d\n\n", ver, (int)i, off_ok, algn_ok,
              room_ok, meta_ok);
      return UQZR_HDR_BAD_BUFFER;
    }
    lowest = off + round_up(payload, UQZR_BUF_ALIGN);
  }
  return UQZR_HDR_OK;
}

// Nothing is checked here: buf_no must be below the frame's buffer count, and the frame must have
// passed the full check, or the subtraction for version 2 could wrap. In version 2 the metadata
// comes first and is part of the payload, so the data starts after it and is shorter by its size.
int uqzr_buf_locate(const void *frame, uint32_t buf_no, uqzr_buf_loc_t *loc) {
  const uint8_t *h = (const uint8_t *)frame;
  uint32_t ver = rd32(h, UQZR_OFF_VER);
  const uint8_t *d = h + UQZR_OFF_BUFFERS + buf_no * UQZR_BUF_DESC_SZ;
  uint32_t start = rd32(h, UQZR_OFF_HDR_LEN) + rd32(d, UQZR_BUF_OFF_OFFSET);
  uint32_t payload = rd32(d, UQZR_BUF_OFF_PAYLOAD);
  if (ver == 1) {
    *loc = {start, payload, start, 0};
    return 0;
  }
  if (UQZR_VER_MAJOR(ver) == 2) {
    uint32_t meta = rd16(d, UQZR_BUF_OFF_META);
    *loc = {start + meta, payload - meta, start, meta};
    return 0;
  }
  return (int)UQZR_VER_MAJOR(ver);
}

int fuqzr_grab_one(fuqzr_t *fuqzr, void *buf, int len, uint32_t *glen) {
  *glen = 0;
  // A multiple of 1024 is also a multiple of the bulk packet sizes USB allows, so a packet cannot
  // overrun the end of the buffer.
  if (len <= 0 || len % 1024) return UQZR_GRAB_BAD_LEN;
  assert(fuqzr->handle && fuqzr->scratch_buf);
  uint8_t *const base = (uint8_t *)buf;
  const int T = fuqzr->debug_en ? FUQZR_DEBUG_CTRL_TO
                                : ((fuqzr->gstate & FUQZR_GS_STARTED) ? fuqzr->grab_time_out
                                                                      : fuqzr->grab_start_time_out);
  // T limits the whole grab, and also each request within it. The floor of 10 ms keeps a setting
  // of 0 from becoming an endless wait in libusb.
  const unsigned req_tmo = T > 10 ? (unsigned)T : 10u;
  const unsigned char ep = (unsigned char)fuqzr->grab_ep.addr;
  osal_timer_t t0;
  osal_timer_start(&t0);
  // p + left equals len throughout. Only reads made in synch move them, so both are untouched
  // while data is being discarded.
  int p = 0, left = len;

  for (;;) {
    const int synch = (fuqzr->gstate & FUQZR_GS_SYNCH_OK) != 0;
    int req, got = 0, rc;
    if (synch) {
      req = left < FUQZR_SCRATCH_SZ ? left : FUQZR_SCRATCH_SZ;
      rc = libusb_bulk_transfer(fuqzr->handle, ep, base + p, req, &got, req_tmo);
    } else {
      req = fuqzr->scratch_buf_sz < FUQZR_SCRATCH_SZ ? fuqzr->scratch_buf_sz : FUQZR_SCRATCH_SZ;
      rc = libusb_bulk_transfer(fuqzr->handle, ep, fuqzr->scratch_buf, req, &got, req_tmo);
      CAP_DBG("USB re-synch usb rc %d len %d/%d\n\n", rc, got, req);
    }
    if (rc < 0) {
      // After a failed request the position within the frame is unknown, so the next grab has to
      // look for a frame end first.
      fuqzr->gstate &= ~FUQZR_GS_SYNCH_OK;
      CAP_DBG("USB rc %d aft left %d off %d \n\n\n", rc, left, p);
      *glen = (uint32_t)p;
      if (rc == LIBUSB_ERROR_TIMEOUT) {
        fuqzr->stats.req_time_out++;
        return UQZR_GRAB_TIME_OUT;
      }
      fuqzr->stats.req_io_err++;
      return UQZR_GRAB_IO_ERR;
    }
    // A completely filled request means the frame goes on. With a 6 MiB buffer the first request
    // asks for 4 MiB and the second for the remaining 2 MiB.
    if (got >= req) {
      if (synch) {
        p += got;
        left -= got;
      } else if (osal_timer_ms(&t0) >= T) {
        break;  // time-out
      } else {
        // Discarded data does not fill the caller's buffer, so the loop goes straight to the next
        // read.
        continue;
      }
    } else {
      CAP_DBG("USB short %d\n\n", got);
      if (got == 0) CAP_WNG("USB weired short %d\n\n", got);
      if (synch) {
        p += got;
        *glen = (uint32_t)p;
        // Too few bytes for a header. The synch bit stays set here and in the failure below,
        // because the short transfer still marks a frame end and the next grab starts on a new
        // frame.
        if (p < (int)UQZR_HDR_LEN) {
          fuqzr->stats.err_off_synch++;
          return UQZR_GRAB_OFF_SYNC;
        }
        if (uqzr_chk_fheader(base, (uint32_t)p, 1) == UQZR_HDR_OK) {
          // A transfer cut without its end packet runs on into the next one:
          // the header's own length then disagrees with what arrived.
          const uint32_t total = rd32(base, UQZR_OFF_TOTAL_LEN);
          if (total == (uint32_t)p) {
            fuqzr->stats.frames++;
            fuqzr->gstate |= FUQZR_GS_STARTED;
            return UQZR_GRAB_OK;
          }
          CAP_ERR("HdrCheck total length %u but %d bytes received\n\n", total, p);
        }
        fuqzr->stats.err_assumed_synch++;
        return UQZR_GRAB_OFF_SYNC;
      }
      // The discarded data ended here, so the next pass reads the following frame into the buffer
      // from its start, within the same time limit.
      CAP_DBG("USB back in synch\n\n");
      fuqzr->gstate |= FUQZR_GS_SYNCH_OK;
      fuqzr->stats.resynch++;
    }
    if (left == 0) {
      // The buffer is full and no short packet came.
      *glen = (uint32_t)len;
      fuqzr->gstate &= ~FUQZR_GS_SYNCH_OK;
      // Only the header is checked, since the descriptors may point beyond what was received. A
      // good header means the buffer was too small, and its total length gives the size needed:
      // 5000 bytes would print 5120. A bad one means the data did not start on a frame.
      if (uqzr_chk_fheader(base, (uint32_t)len, 0) == UQZR_HDR_OK) {
        printf("min buffer size require was %llu byte\n",
               (unsigned long long)round_up(rd32(base, UQZR_OFF_TOTAL_LEN), 1024));
        fuqzr->stats.err_buf_sz++;
        return UQZR_GRAB_BUF_SZ;
      }
      fuqzr->stats.err_off_synch++;
      return UQZR_GRAB_OFF_SYNC;
    }
    if (osal_timer_ms(&t0) >= T) break;
  }
  CAP_DBG("USB timed out\n\n");
  // This counts grabs that used up their overall time, while req_time_out counts single requests
  // that libusb timed out.
  fuqzr->stats.time_out++;
  fuqzr->gstate &= ~FUQZR_GS_SYNCH_OK;
  *glen = (uint32_t)p;
  return UQZR_GRAB_TIME_OUT;
}
