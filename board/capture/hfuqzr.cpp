/*
 * Drives one USB capture function through libusb, from taking it out of the enumeration to giving
 * it back. Opening fills the shared state (handle, interface number, grab endpoint, scratch
 * buffer), and the vendor requests, register access, error log and flush then work on that state.
 * Claiming comes after opening, and closing undoes both. Register access is a vendor request with
 * bank and offset packed into its value field, and both the error log and the flush are built on
 * it. Starting resets the grab state and the statistics that the frame grab updates.
 */
#include "hfuqzr.h"

#include <assert.h>
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "cap_log.h"
#include "osal.h"

// The option bit is ORed in and other fields stay untouched, so the structure must be zeroed
// beforehand. fuqzr_open also relies on that: it tests dev on entry, and its failure path frees
// scratch_buf even before one was allocated.
void fuqzr_init_def(fuqzr_t *fuqzr) {
  fuqzr->opt |= FUQZR_OPT_START_SYNCHED;
  fuqzr->grab_time_out = 2000;
  fuqzr->grab_start_time_out = 8000;
  fuqzr->ctrl_time_out = 100;
  fuqzr->flush_time_out = 1000;
}

// debug_en swaps the configured control time-out for 60000 ms.
static unsigned ctrl_tmo(const fuqzr_t *fuqzr) {
  return fuqzr->debug_en ? FUQZR_DEBUG_CTRL_TO : (unsigned)fuqzr->ctrl_time_out;
}

// Both request types address an interface, so the interface number travels in the index field.
// Returns the number of bytes moved, or a negative libusb error.
static int vendor_req(fuqzr_t *fuqzr, uint8_t type, uint8_t req, uint16_t value, void *data, uint16_t len,
                      unsigned tmo) {
  return libusb_control_transfer(fuqzr->handle, type, req, value, (uint16_t)fuqzr->itf_no, (unsigned char *)data,
                                 len, tmo);
}

// The grab endpoint is the interface's first endpoint; frames need it bulk IN.
static int take_grab_ep(fuqzr_t *fuqzr, const struct libusb_interface_descriptor *alt) {
  if (alt->bNumEndpoints < 1 || !alt->endpoint) {
    CAP_ERR("USB itf %d has no endpoint\n\n", fuqzr->itf_no);
    return -1;
  }
  const struct libusb_endpoint_descriptor *ep = &alt->endpoint[0];
  // The low two bits of bmAttributes hold the transfer type, and the top bit of the address holds
  // the direction. The other attribute bits are masked off before the comparison.
  if ((ep->bmAttributes & 0x3) != LIBUSB_TRANSFER_TYPE_BULK || !(ep->bEndpointAddress & LIBUSB_ENDPOINT_IN) ||
      ep->wMaxPacketSize == 0) {
    CAP_ERR("USB itf %d first endpoint 0x%02x attr 0x%x max %d is not bulk IN\n\n", fuqzr->itf_no,
            ep->bEndpointAddress, ep->bmAttributes, ep->wMaxPacketSize);
    return -1;
  }
  fuqzr->grab_ep.addr = ep->bEndpointAddress;
  fuqzr->grab_ep.max_pack_sz = ep->wMaxPacketSize;
  return 0;
}

// Takes the function from the enumeration first, then acquires handle, descriptor and scratch
// buffer in turn. Any later failure jumps to one exit that gives everything back and clears dev,
// so the same structure can be opened again. The interface is not claimed here.
int fuqzr_open(fuqzr_t *fuqzr, UsbEnumCtx_t *ctx, int func_no) {
  if (fuqzr->dev) {
    CAP_ERR("USB already open\n\n");
    return -1;
  }
  int rc = UsbEnum_GetFunction(ctx, func_no, &fuqzr->usb_func);
  if (rc) return rc;
  fuqzr->itf_no = fuqzr->usb_func.IntNo;
  fuqzr->dev = fuqzr->usb_func.libusb_dev;
  fuqzr->handle = NULL;
  // These are declared ahead of the first goto because C++ forbids a jump past an initialised
  // declaration. The null value also tells the exit path whether there is a descriptor to free.
  struct libusb_config_descriptor *cfg = NULL;
  const struct libusb_interface *itf;
  struct libusb_device_descriptor desc;

  rc = libusb_open(fuqzr->dev, &fuqzr->handle);
  if (rc < 0) {
    CAP_ERR("USB fail to get handle rc=%d\n\n", rc);
    fuqzr->handle = NULL;
    goto fail;
  }
  rc = libusb_get_config_descriptor(fuqzr->dev, 0, &cfg);
  if (rc < 0) goto fail;
  // The interface number indexes the array of the first configuration, so it is checked against
  // that descriptor before use.
  if (fuqzr->itf_no >= cfg->bNumInterfaces || cfg->interface[fuqzr->itf_no].num_altsetting < 1) {
    CAP_ERR("USB itf %d not in the configuration\n\n", fuqzr->itf_no);
    rc = -1;
    goto fail;
  }
  itf = &cfg->interface[fuqzr->itf_no];

  fuqzr->scratch_buf = (uint8_t *)malloc(FUQZR_SCRATCH_SZ);
  if (!fuqzr->scratch_buf) {
    CAP_ERR("USB fail to alloc scratch buffer\n\n");
    rc = -1;
    goto fail;
  }
  fuqzr->scratch_buf_sz = FUQZR_SCRATCH_SZ;

  rc = take_grab_ep(fuqzr, &itf->altsetting[0]);
  if (rc) goto fail;
  if (fuqzr->inf_verbose)
    printf("[I] fuqzropened itf %d ep 0x%02x %d max \n", fuqzr->itf_no, fuqzr->grab_ep.addr,
           fuqzr->grab_ep.max_pack_sz);

  rc = libusb_get_device_descriptor(fuqzr->dev, &desc);
  if (rc < 0) {
    CAP_ERR("USB fail to get dev descriptor\n\n");
    goto fail;
  }
  memset(fuqzr->SerialNoStr, 0, sizeof fuqzr->SerialNoStr);
  // An index of 0 means the device has no serial string. That case gives rc 0 and ends as -1
  // below, so a device without a readable serial number cannot be opened.
  rc = desc.iSerialNumber ? libusb_get_string_descriptor_ascii(fuqzr->handle, desc.iSerialNumber,
                                                               (unsigned char *)fuqzr->SerialNoStr,
                                                               (int)sizeof fuqzr->SerialNoStr)
                          : 0;
  fuqzr->SerialNoStr[sizeof fuqzr->SerialNoStr - 1] = 0;
  if (rc <= 0 || fuqzr->SerialNoStr[0] == 0) {
    CAP_ERR("USB fail to get serial number string\n\n");
    rc = rc < 0 ? rc : -1;
    goto fail;
  }
  CAP_DBG("USB opened %d serial %s\n\n", func_no, fuqzr->SerialNoStr);

  // This count is the baseline for fuqzr_get_errstr: with 5 errors already logged, only the sixth
  // and later ones are reported as new. Without FUQZR_OPT_ERR_MANAGE, or when the read fails, the
  // baseline stays 0 and opening still succeeds.
  fuqzr->dev_err_cnt = 0;
  if (fuqzr->opt & FUQZR_OPT_ERR_MANAGE) {
    uint32_t cnt = 0;
    if (fuqzr_reg_rd(fuqzr, FUQZR_ERRLOG_BANK, 0, &cnt, 4) < 4) {
      CAP_ERR("USB fail to rd erro log register cnt!\n\n");
    } else {
      fuqzr->dev_err_cnt = cnt;
      if (fuqzr->inf_verbose) printf("[I] fuqzrlog register cnt start %d\n", (int)cnt);
    }
  }
  // The endpoint values were copied into grab_ep, so nothing refers to the descriptor any more.
  libusb_free_config_descriptor(cfg);
  return 0;

fail:
  // The reference is dropped by number through the context, which pairs with UsbEnum_GetFunction
  // above. Without it the function would stay marked as taken and a retry would be refused.
  UsbEnum_PutFunction(ctx, func_no);
  free(fuqzr->scratch_buf);
  fuqzr->scratch_buf = NULL;
  fuqzr->scratch_buf_sz = 0;
  if (fuqzr->handle) libusb_close(fuqzr->handle);
  fuqzr->handle = NULL;
  if (cfg) libusb_free_config_descriptor(cfg);
  fuqzr->dev = NULL;
  return rc;
}

int fuqzr_claim(fuqzr_t *fuqzr) {
  if (!fuqzr->handle) {
    CAP_ERR("USB not open to claim\n\n");
    return -1;
  }
  if (fuqzr->claimed) {
    CAP_ERR("USB already claimed\n\n");
    return -1;
  }
  int rc = libusb_claim_interface(fuqzr->handle, fuqzr->itf_no);
  if (rc < 0) {
    CAP_ERR("USB fail to claim interface %d rc=%d\n\n", fuqzr->itf_no, rc);
    return rc;
  }
  fuqzr->claimed = 1;
  return 0;
}

int fuqzr_close(fuqzr_t *fuqzr) {
  // The scratch buffer goes first, even when nothing is open. A second close is then harmless to
  // it, because the pointer is null, and returns -1.
  free(fuqzr->scratch_buf);
  fuqzr->scratch_buf = NULL;
  fuqzr->scratch_buf_sz = 0;
  if (!fuqzr->dev && !fuqzr->handle) {
    CAP_ERR("USB not opened\n\n");
    return -1;
  }
  int rc_rel = 0, rc_ref = 0;
  if (fuqzr->handle) {
    // The interface has to be released while the handle is still valid. A failed release is logged
    // but does not stop the close, and its code is what the caller gets.
    if (fuqzr->claimed) {
      rc_rel = libusb_release_interface(fuqzr->handle, fuqzr->itf_no);
      if (rc_rel < 0) CAP_ERR("USB fail to release interface rc%d\n\n", rc_rel);
      fuqzr->claimed = 0;
    }
    libusb_close(fuqzr->handle);
    fuqzr->handle = NULL;
  }
  if (fuqzr->dev) {
    rc_ref = UsbEnum_DestroyFunction(&fuqzr->usb_func);
    fuqzr->dev = NULL;
  }
  return rc_rel ? rc_rel : rc_ref;
}

int fuqzr_get_str_id(fuqzr_t *fuqzr, char *str, int len) {
  // The bus number prints in hexadecimal and the address in decimal: vendor 0x1234, product
  // 0x5678, interface 1, bus 10, address 7 gives "V1234P5678_I1_BaA7". As with snprintf, a result
  // of len or more means the text was cut.
  if (!fuqzr->dev || len <= 0) return -1;
  return snprintf(str, (size_t)len, "V%04XP%04X_I%d_B%xA%d", fuqzr->usb_func.vid, fuqzr->usb_func.pid,
                  fuqzr->itf_no, libusb_get_bus_number(fuqzr->dev), libusb_get_device_address(fuqzr->dev));
}

int fuqzr_get_dev_cfg(fuqzr_t *fuqzr, char *qzr_dev_cfg, int len) {
  if (!qzr_dev_cfg || len <= 0) return -1;
  // One byte stays for the terminator, so a text that fills the buffer ends too.
  int want = len - 1 > 0xFFFF ? 0xFFFF : len - 1;
  // The request length is a 16-bit field, hence the cap at 65535 for larger buffers.
  int rc = vendor_req(fuqzr, FUQZR_RT_IN, FUQZR_REQ_CFG, 0, qzr_dev_cfg, (uint16_t)want, ctrl_tmo(fuqzr));
  // A failed or empty read leaves an empty string, so the buffer can be used as text whatever the
  // result.
  qzr_dev_cfg[rc > 0 ? rc : 0] = 0;
  return rc;
}

// Takes the number that directly follows the first "QZR" in the text, so "QZR12_A" gives 12. A
// text without "QZR" is not an error: it returns 0 with *id at -1. A missing or too large number
// returns -1, also with *id at -1.
int fuqzrcfg_get_id(fuqzr_t *fuqzr, const char *cfg, int *id) {
  (void)fuqzr;
  *id = -1;
  const char *p = strstr(cfg, "QZR");
  if (!p) return 0;
  p += 3;
  // strtol would skip blanks and accept a sign, so the first character must be a digit. The cast
  // matters because isdigit is undefined for negative char values.
  if (!isdigit((unsigned char)*p)) return -1;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would be
  // mistaken for a new one.
  errno = 0;
  char *end;
  long v = strtol(p, &end, 10);
  if (errno == ERANGE || v > INT_MAX) return -1;
  *id = (int)v;
  return 0;
}

// State changes only once the device has accepted the start request. A failed start therefore
// keeps the previous grab state and statistics.
int fuqzr_bulk_start(fuqzr_t *fuqzr, int mode, int clr_halt) {
  int rc;
  if (clr_halt) {
    rc = libusb_clear_halt(fuqzr->handle, (unsigned char)fuqzr->grab_ep.addr);
    if (rc < 0) {
      CAP_ERR("USB clear_halt %d\n\n", rc);
      return rc;
    }
  }
  rc = vendor_req(fuqzr, FUQZR_RT_OUT, FUQZR_REQ_START, (uint16_t)mode, NULL, 0, FUQZR_START_TO);
  if (rc < 0) {
    CAP_ERR("USB bulk start %d\n\n", rc);
    return rc;
  }
  // With this option the first grab reads straight into the caller's buffer. Otherwise the synch
  // bit keeps its earlier value, and if it is clear the grab first discards data up to a frame
  // end.
  if (fuqzr->opt & FUQZR_OPT_START_SYNCHED) {
    fuqzr->gstate |= FUQZR_GS_SYNCH_OK;
    CAP_DBG("USB synched force at start\n\n");
  } else {
    CAP_DBG("USB start synch %d\n\n", (fuqzr->gstate & FUQZR_GS_SYNCH_OK) ? 1 : 0);
  }
  // Until a frame has arrived, fuqzr_grab_one waits with grab_start_time_out instead of
  // grab_time_out.
  fuqzr->gstate &= ~FUQZR_GS_STARTED;
  fuqzr->warn_once = 0;
  memset(&fuqzr->stats, 0, sizeof fuqzr->stats);
  return 0;
}

int fuqzr_bulk_stop_timed(fuqzr_t *fuqzr, int time_out_ms) {
  // libusb takes a time-out of 0 as no limit, so 0 becomes 9000 ms here, as does any value in
  // debug mode.
  int tmo = (time_out_ms == 0 || fuqzr->debug_en) ? FUQZR_DEBUG_STOP_TO : time_out_ms;
  int rc = vendor_req(fuqzr, FUQZR_RT_OUT, FUQZR_REQ_STOP, 0, NULL, 0, (unsigned)tmo);
  if (rc < 0) CAP_ERR("USB stop error %d time out %d\n\n", rc, tmo);
  return rc;
}

int fuqzr_bulk_stop(fuqzr_t *fuqzr) { return fuqzr_bulk_stop_timed(fuqzr, fuqzr->ctrl_time_out); }

// The limits make bank and offset fit one 16-bit value, 4 bits above 12: bank 2 with offset 4
// becomes 0x2004, and the largest pair, 15 and 4095, becomes 0xFFFF. The length must fit 16 bits
// too, and a bad one is refused without a message.
static int reg_args_ok(int bank, int offset, int len) {
  if (offset < 0 || offset > FUQZR_MAX_OFFSET) {
    CAP_ERR("USB invalid index %d (0 .. %d) \n\n", offset, FUQZR_MAX_OFFSET);
    return 0;
  }
  if (bank < 0 || bank > FUQZR_MAX_BANK) {
    CAP_ERR("USB invalid bank %d (0 .. %d) \n\n", bank, FUQZR_MAX_BANK);
    return 0;
  }
  return len >= 0 && len <= 0xFFFF;
}

// Returns the bytes actually read, which may be fewer than len. Callers that need a whole value
// compare the result with the size they asked for.
int fuqzr_reg_rd(fuqzr_t *fuqzr, int bank, int offset, void *data, int len) {
  if (!reg_args_ok(bank, offset, len)) return -1;
  int rc = vendor_req(fuqzr, FUQZR_RT_IN, FUQZR_REQ_REG, (uint16_t)(bank << 12 | offset), data, (uint16_t)len,
                      ctrl_tmo(fuqzr));
  if (fuqzr->dbg_verbose && fuqzr->dbg_file)
    fprintf(fuqzr->dbg_file, "%s %d  rd bank %d offset 0x%x l %d byte => %d (0x%02x, ...)\n", CAP_SRC, __LINE__, bank,
            offset, len, rc, rc > 0 ? ((const uint8_t *)data)[0] : 0);
  return rc;
}

int fuqzr_reg_wr(fuqzr_t *fuqzr, int bank, int offset, const void *data, int len) {
  if (!reg_args_ok(bank, offset, len)) return -1;
  int rc = vendor_req(fuqzr, FUQZR_RT_OUT, FUQZR_REQ_REG, (uint16_t)(bank << 12 | offset), (void *)data,
                      (uint16_t)len, ctrl_tmo(fuqzr));
  if (fuqzr->dbg_verbose && fuqzr->dbg_file)
    fprintf(fuqzr->dbg_file, "%s %d Wr bank %d offset 0x%x l %d byte => %d (0x%02x, ...)\n", CAP_SRC, __LINE__, bank,
            offset, len, rc, len > 0 ? ((const uint8_t *)data)[0] : 0);
  return rc;
}

// Copies the texts of errors logged since the last call, newest first and one per line, then moves
// the baseline to the device's count. The result is the text length without its terminator, and a
// small buffer cuts the text.
int fuqzr_get_errstr(fuqzr_t *fuqzr, int n_err, char *buffer, int buf_size) {
  if (!buffer || buf_size <= 0) return -1;
  buffer[0] = 0;
  uint8_t raw[FUQZR_ERRLOG_SZ];
  int rc = fuqzr_reg_rd(fuqzr, FUQZR_ERRLOG_BANK, 0, raw, FUQZR_ERRLOG_SZ);
  if (rc < 0) {
    CAP_ERR("USB err %d\n\n", rc);
    return rc;
  }
  if (rc < FUQZR_ERRLOG_SZ) {
    CAP_ERR("USB not enough data %d to get full error logs\n\n", rc);
    return -1;
  }
  uint32_t count;
  memcpy(&count, raw, 4);
  // A count below the baseline means the device started counting again. With a baseline of 7 and a
  // count of 3, the baseline drops to 0 and 3 errors are new.
  if (count < fuqzr->dev_err_cnt) {
    fuqzr->dev_err_cnt = 0;
    CAP_WNG("USB device counter changes externally, reseting now error log may be wrong/incomplete ?\n\n");
  }
  if (count == fuqzr->dev_err_cnt) {
    int n = snprintf(buffer, (size_t)buf_size, "no new error logged yet");
    return n < buf_size ? n : buf_size - 1;
  }
  // Up to the whole ring is new: a count that is a multiple of 8 still has 8 texts.
  uint32_t fresh = count - fuqzr->dev_err_cnt;
  int n = fresh < FUQZR_ERRLOG_N ? (int)fresh : FUQZR_ERRLOG_N;
  fuqzr->dev_err_cnt = count;
  int pos = 0;
  for (int i = 0; i < n && pos < buf_size - 1; i++) {
    // Error number c sits in slot (c - 1) mod 8, after the 4-byte count. With count 10 and
    // baseline 7, three are new and the loop reads slots 1, 0 and 7.
    const char *txt = (const char *)raw + 4 + ((count - 1 - (uint32_t)i) % FUQZR_ERRLOG_N) * FUQZR_ERRLOG_TXT;
    // The device's text may lack its terminator: never read past its 100 bytes.
    int tl = (int)strnlen(txt, FUQZR_ERRLOG_TXT);
    int w = snprintf(buffer + pos, (size_t)(buf_size - pos), "%.*s%c", tl, txt, i == n - 1 ? ' ' : '\n');
    // snprintf returns the length it wanted, not what it stored. Clamping keeps pos on the
    // terminator, at most buf_size - 1, which also ends the loop.
    pos += w < buf_size - pos ? w : buf_size - 1 - pos;
  }
  if (fresh > (uint32_t)n) CAP_WNG("USB less error retrieved than available (%d) since some get lost\n\n", (int)(fresh - (uint32_t)n));
  if (n > n_err) CAP_WNG("USB less error retrieved than available (%d) since some get lost\n\n", n - n_err);
  return pos;
}

// A short read counts as a failure, since part of a counter would be a wrong number.
static int bulk_req_cnt(fuqzr_t *fuqzr, uint32_t *cnt) {
  *cnt = 0;
  int rc = fuqzr_reg_rd(fuqzr, FUQZR_REQ_CNT_BANK, FUQZR_REQ_CNT_OFF, cnt, 4);
  if (rc != 4) {
    CAP_ERR("USB fuqzr_bulk_req_cnt rc %d \n\n", rc);
    return -1;
  }
  return 0;
}

// Reads and drops queued bulk data until the low byte of the device's counter register reaches 0.
// Returns 0 when drained, -2 when the budget runs out and -3 on a second transfer error. A failed
// register read gives -1, and a failed stop its own code.
int fuqzr_bulk_flush(fuqzr_t *fuqzr, int stop) {
  assert(fuqzr && fuqzr->handle && fuqzr->scratch_buf && fuqzr->scratch_buf_sz > 0x10000);
  int budget = fuqzr->debug_en ? FUQZR_DEBUG_CTRL_TO : fuqzr->flush_time_out;
  uint32_t cnt;
  if (bulk_req_cnt(fuqzr, &cnt)) return -1;
  // Bits 8 to 15 are non-zero while the device runs, and the low byte counts what is still queued.
  // A value of 0x0102 thus asks for a stop and then a drain.
  if (stop && ((cnt >> 8) & 0xFF)) {
    CAP_DBG("USB dev running stop first\n\n");
    int rc = fuqzr_bulk_stop_timed(fuqzr, fuqzr->ctrl_time_out);
    if (rc < 0) {
      CAP_ERR("USB fail to stop  %d \n\n", rc);
      return rc;
    }
  }
  if ((cnt & 0xFF) == 0) return 0;

  osal_timer_t t0;
  osal_timer_start(&t0);
  int n_err = 0;
  for (;;) {
    int64_t elapsed = osal_timer_ms(&t0);
    // Each read waits at least 1 ms: a libusb time-out of 0 would wait for ever.
    int64_t left = budget - elapsed;
    // Each read may use only what remains of the budget: with 1000 ms allowed and 400 ms gone, it
    // waits at most 600 ms.
    unsigned tmo = left > 0 ? (unsigned)left : 1u;
    int got = 0;
    int rc = libusb_bulk_transfer(fuqzr->handle, (unsigned char)fuqzr->grab_ep.addr, fuqzr->scratch_buf,
                                  fuqzr->scratch_buf_sz, &got, tmo);
    if (rc == 0 && got < fuqzr->scratch_buf_sz) {
      // One queued transfer drained; others may follow it.
      if (bulk_req_cnt(fuqzr, &cnt)) return -1;
      if ((cnt & 0xFF) == 0) return 0;
    } else if (rc < 0) {
      // One failed read, a time-out included, is tolerated for the whole flush, and its warning
      // appears once until the next start clears warn_once.
      if (++n_err == 1) {
        if (!(fuqzr->warn_once & FUQZR_WO_FLUSH_BULK_ERR)) {
          fuqzr->warn_once |= FUQZR_WO_FLUSH_BULK_ERR;
          CAP_WNG("USB %d error while flushing\n\n", 1);
        }
      } else {
        CAP_ERR("USB %d max error while flushing in %d ms \n\n", n_err, (int)osal_timer_ms(&t0));
        return -3;
      }
    }
    elapsed = osal_timer_ms(&t0);
    if (elapsed >= budget) {
      CAP_ERR("USB time out while flushing after %d ms\n\n", (int)elapsed);
      return -2;
    }
  }
}

int fuqzr_format_stats(fuqzr_t *fuqzr, char *buffer, int len) {
  if (!buffer || len <= 0) return 0;
  const stats_t *s = &fuqzr->stats;
  const struct {
    const char *fmt;
    uint32_t v;
  } lines[] = {{"frames %d\n", s->frames},
               {"resynch %d\n", s->resynch},
               {"err_buf_sz %d\n", s->err_buf_sz},
               {"err_off_synch %d\n", s->err_off_synch},
               {"err_assumed_synch %d\n", s->err_assumed_synch},
               {"req_time_out %d\n", s->req_time_out},
               {"req_io_err %d\n", s->req_io_err},
               {"time_out %d\n", s->time_out}};
  int pos = 0;
  buffer[0] = 0;
  for (const auto &l : lines) {
    if (pos >= len - 1) break;
    int w = snprintf(buffer + pos, (size_t)(len - pos), l.fmt, (int)l.v);
    // Same clamp as in the error log: with len 10, "frames 12345" and its newline need 13
    // characters, so pos stops at 9 and the next pass leaves the loop.
    pos += w < len - pos ? w : len - 1 - pos;
  }
  return pos;
}

// This limits the whole drain in fuqzr_bulk_flush, not one read. Debug mode overrides it.
void fuqzr_set_flush_timeout(fuqzr_t *fuqzr, int ms) { fuqzr->flush_time_out = ms; }

// The level applies to the libusb context copied in by fuqzr_open, so it affects other functions
// enumerated from that context as well.
int fuqzr_setdbg(fuqzr_t *fuqzr, int level) {
  libusb_set_option(fuqzr->usb_func.libusb_ctx, LIBUSB_OPTION_LOG_LEVEL, level);
  return 0;
}
