// Virtual-register instances: the board's numbered address spaces.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "hc_clt.h"

typedef struct vreg_inst {
  hc_cltinst_t cltinst;  // first: an instance pointer serves as either
  int cop_id;
  int log_en;
  tq_node_t vrinst_node;
  pthread_mutex_t lock;
} vreg_inst_t;

int _vreg_inst_new(vreg_inst_t **out, int32_t srv_brd_id, uint32_t bus);
int _vreg_inst_write(vreg_inst_t *inst, uint32_t dev, uint64_t off, const uint8_t *data,
                     uint32_t n);
int _vreg_inst_read(vreg_inst_t *inst, uint32_t dev, uint64_t off, uint8_t *buf, uint32_t n);
int _vreg_inst_free(vreg_inst_t *inst);
int _internal_vreg_new(hc_cltinst_t *other, uint64_t *handle);
int _internal_vreg_del(uint64_t handle);
// A transfer on a handle, handle 0 meaning the legacy PLATFORM instance.
int vreg_handle_xfer(uint64_t handle, int write, uint32_t dev, uint64_t off, uint8_t *buf,
                     uint32_t n);
