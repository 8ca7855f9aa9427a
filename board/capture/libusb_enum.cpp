/*
 * Finds USB devices by vendor and product, lists their matching interfaces as functions, and hands
 * each function to one user at a time. A context holds the libusb context, one cached device list
 * and the tables built from it. The order is start, find devices, find functions, take and give
 * back functions, then release. The tables keep plain pointers into the cached list, so the list
 * has to outlive them, and release is refused while a function is still taken.
 */
#include "libusb_enum.h"

#include <assert.h>
#include <stdio.h>
#include <string.h>

#define ENUM_W(fmt, ...) fprintf(stderr, "[W]enum\t %s %d " fmt, __func__, __LINE__, ##__VA_ARGS__)
#define ENUM_E(fmt, ...) fprintf(stderr, "[E]enum\t %s %d " fmt, __func__, __LINE__, ##__VA_ARGS__)

static void enum_free_list(UsbEnumCtx_t *ctx) {
  // The 1 drops the list's reference on each device, after which device pointers taken from the
  // list are no longer valid unless someone else holds a reference.
  if (ctx->dev_list) libusb_free_device_list(ctx->dev_list, 1);
  ctx->dev_list = NULL;
  ctx->n_dev = 0;
}

// A context that has already found devices is kept as it is and returns 0, so repeated starts are
// cheap. One that found none is torn down and built again, which allows a fresh look at the bus.
// The context must be zeroed before its first use.
int UsbEnumCtx_Start(UsbEnumCtx_t *ctx) {
  if (ctx->libusb_ctx && ctx->nDevFound > 0) return 0;  // keep the cached list
  if (ctx->libusb_ctx) {
    // The device list belongs to the libusb context, so it has to be freed before that context
    // ends.
    enum_free_list(ctx);
    libusb_exit(ctx->libusb_ctx);
    ctx->libusb_ctx = NULL;
  }
  ctx->nFuncFound = 0;
  ctx->FuncRef = 0;
  memset(ctx->Funcs, 0, sizeof ctx->Funcs);
  int rc = libusb_init(&ctx->libusb_ctx);
  if (rc < 0) {
    ctx->libusb_ctx = NULL;
    return 1;
  }
  return 0;
}

int UsbEnumCtx_FindDevWithIDs(UsbEnumCtx_t *ctx, int vid, int pid, int no_error) {
  if (!ctx->libusb_ctx) {
    ENUM_E("no cur valid libusb ctx\n");
    return -1;
  }
  // The list is fetched once and reused by later searches. A device plugged in afterwards stays
  // unseen until the list is freed.
  if (!ctx->dev_list) {
    ssize_t n = libusb_get_device_list(ctx->libusb_ctx, &ctx->dev_list);
    if (n < 0) {
      ctx->dev_list = NULL;
      ctx->n_dev = 0;
      return -1;
    }
    ctx->n_dev = n;
  }
  int n_err = 0;
  for (ssize_t i = 0; i < ctx->n_dev && ctx->nDevFound < MAX_ENUM_USB_DEV; i++) {
    libusb_device *dev = ctx->dev_list[i];
    struct libusb_device_descriptor desc;
    if (libusb_get_device_descriptor(dev, &desc) < 0) {
      ENUM_W("dev no %d  could not  get desc devcie got unpluged?\n", (int)i);
      n_err++;
      // With no_error set, the first unreadable descriptor ends the search. Otherwise it is
      // counted and the remaining devices are still examined.
      if (no_error) return -1;
      continue;
    }
    if (desc.idVendor != vid || desc.idProduct != pid) continue;
    int known = 0;
    // Comparing pointers is enough, because searches share the cached list and a device keeps the
    // same pointer in it.
    for (int d = 0; d < ctx->nDevFound; d++)
      if (ctx->Devs[d].libusb_dev == dev) known = 1;
    if (known) {
      ENUM_W("tryign to add multiple time %04x_%07x???\n", vid, pid);
      continue;
    }
    UsbEnumDev_t *e = &ctx->Devs[ctx->nDevFound++];
    e->vid = vid;
    e->pid = pid;
    e->ref_cnt = 0;
    e->libusb_dev = dev;
  }
  return n_err;
}

// A value of -1 matches anything. Callers pass alternate setting 0, so other settings play no
// part.
static int itf_matches(const struct libusb_interface_descriptor *alt, int cls, int sub, int prot) {
  return (cls == -1 || alt->bInterfaceClass == cls) && (sub == -1 || alt->bInterfaceSubClass == sub) &&
         (prot == -1 || alt->bInterfaceProtocol == prot);
}

int UsbEnum_FindFuncs(UsbEnumCtx_t *ctx, int cls, int sub, int prot, int first_dev, int *pnfunc) {
  int n_err = 0;
  if (ctx->nDevFound == 0) {
    ctx->nFuncFound = 0;
    if (pnfunc) *pnfunc = 0;
    return 0;
  }
  // Without USBENUM_OPT_MULTI_FUNC, a search made while functions are already listed adds nothing
  // and returns 1. Searching for several sets of identifiers that each find devices needs that
  // option.
  if (ctx->nFuncFound > 0 && !(ctx->options & USBENUM_OPT_MULTI_FUNC)) {
    ENUM_W("%d func already found not looking for new plugged dev!\n", ctx->nFuncFound);
    if (pnfunc) *pnfunc = ctx->nFuncFound;
    return 1;
  }
  if (first_dev < 0) first_dev = 0;
  // Starting at first_dev leaves out devices handled by an earlier search, whose functions would
  // otherwise be listed twice.
  for (int d = first_dev; d < ctx->nDevFound; d++) {
    struct libusb_config_descriptor *cfg = NULL;
    int rc = libusb_get_config_descriptor(ctx->Devs[d].libusb_dev, 0, &cfg);
    if (rc < 0) {
      ENUM_E("get config desc for dev %d fail rc %d\n", d, rc);
      n_err++;
      continue;
    }
    int dev_funcs = 0;
    for (int i = 0; i < cfg->bNumInterfaces; i++) {
      const struct libusb_interface *itf = &cfg->interface[i];
      if (itf->num_altsetting < 1 || !itf_matches(&itf->altsetting[0], cls, sub, prot)) continue;
      if (ctx->nFuncFound >= MAX_ENUM_USB_FUNC) {
        ENUM_W("\too many funcs %d dev %d intf %d ignored\n", ctx->nFuncFound, d, i);
        // A full table counts each further match as an error but keeps the functions already
        // listed.
        n_err++;
      } else {
        UsbEnumFunc_t *f = &ctx->Funcs[ctx->nFuncFound];
        memset(f, 0, sizeof *f);
        f->vid = ctx->Devs[d].vid;
        f->pid = ctx->Devs[d].pid;
        // These are the values searched for, not those of the interface, so -1 is stored where
        // anything was accepted.
        f->cls = cls;
        f->sub = sub;
        f->prot = prot;
        f->enum_ctx = ctx;
        f->libusb_ctx = ctx->libusb_ctx;
        f->libusb_dev = ctx->Devs[d].libusb_dev;
        f->IntNo = i;
        f->DevNo = d;
        f->DevFuncNo = dev_funcs++;
        // The table entry keeps -1, and UsbEnum_GetFunction writes the real number into the
        // caller's copy.
        f->EnumFuncNo = -1;
        ctx->nFuncFound++;
      }
      if (ctx->options & USBENUM_OPT_ONE_FUNC_PER_DEV) break;
    }
    libusb_free_config_descriptor(cfg);
  }
  if (pnfunc) *pnfunc = ctx->nFuncFound;
  return n_err;
}

int UsbEnum_FindMulti(UsbEnumCtx_t *ctx, const usb_ids_code_t *ids, int n_ids) {
  int rc = UsbEnumCtx_Start(ctx);
  if (rc) {
    ENUM_E("start fail %d\n", rc);
    return 1;
  }
  int res = 0;
  for (int i = 0; i < n_ids; i++) {
    // New devices are appended, so this is the index of the first one. If the count goes from 2 to
    // 3, only device 2 is searched for functions.
    int before = ctx->nDevFound;
    int w = UsbEnumCtx_FindDevWithIDs(ctx, ids[i].vid, ids[i].pid,
                                      (ctx->options & USBENUM_OPT_DEV_FIND_NO_DERR) != 0);
    // Results are ORed and negatives become 1, so the return value shows that something failed but
    // is not an error count: 1 and 2 combine to 3.
    if (w) res |= w > 0 ? w : 1;
    if (ctx->nDevFound > before) {
      if (ids[i].get_first)
        ctx->options |= USBENUM_OPT_ONE_FUNC_PER_DEV;
      else
        ctx->options &= ~USBENUM_OPT_ONE_FUNC_PER_DEV;
      w = UsbEnum_FindFuncs(ctx, ids[i].cls, ids[i].sub, ids[i].prot, before, NULL);
      if (w) res |= w > 0 ? w : 1;
    }
  }
  return res;
}

// The range checks shared by taking and giving back a function.
static int func_no_ok(UsbEnumCtx_t *ctx, int func_no) {
  if (func_no < 0) {
    ENUM_E("inv func no %d\n", func_no);
    return 0;
  }
  if (!ctx->libusb_ctx) {
    ENUM_E("no cur valid libusb ctx\n");
    return 0;
  }
  if (ctx->nDevFound == 0) {
    ENUM_E("no device found\n");
    return 0;
  }
  if (func_no >= ctx->nFuncFound) {
    ENUM_E("func_no out of range %d>%d\n", func_no, ctx->nFuncFound);
    return 0;
  }
  return 1;
}

// Gives the caller a copy with its own reference mark and function number. Both the function and
// the context count the reference, and a function already taken is refused.
int UsbEnum_GetFunction(UsbEnumCtx_t *ctx, int func_no, UsbEnumFunc_t *func) {
  if (!func_no_ok(ctx, func_no)) return -1;
  UsbEnumFunc_t *f = &ctx->Funcs[func_no];
  if (f->nRef != 0) {
    ENUM_E("func %d already refed re-use it!\n", func_no);
    return -1;
  }
  f->nRef = 1;
  ctx->FuncRef++;
  *func = *f;
  func->EnumFuncNo = func_no;
  return 0;
}

// Gives a function back by number, for callers that do not go through their copy. The copy is not
// updated, so it must not be passed to UsbEnum_DestroyFunction afterwards.
int UsbEnum_PutFunction(UsbEnumCtx_t *ctx, int func_no) {
  if (!func_no_ok(ctx, func_no)) return -1;
  UsbEnumFunc_t *f = &ctx->Funcs[func_no];
  if (ctx->FuncRef < 1 || f->nRef < 1) {
    ENUM_E("no ref global=%d f[%d]=%d\n", ctx->FuncRef, func_no, f->nRef);
    return -1;
  }
  ctx->FuncRef--;
  f->nRef--;
  return 0;
}

// Gives a function back through the copy, which leads to the context and the table entry. Three
// counts drop together, and a second call with the same copy trips the nRef assertion when
// assertions are enabled.
int UsbEnum_DestroyFunction(UsbEnumFunc_t *func) {
  assert(func->enum_ctx->FuncRef>0);
  assert(func->nRef>0);
  assert(func->EnumFuncNo>=0 && func->EnumFuncNo< MAX_ENUM_USB_FUNC);
  assert(func->enum_ctx->Funcs[func->EnumFuncNo].nRef>0);
  func->enum_ctx->FuncRef--;
  func->nRef--;
  func->enum_ctx->Funcs[func->EnumFuncNo].nRef--;
  return 0;
}

int UsbEnumCtx_Release(UsbEnumCtx_t *ctx) {
  // Open users still hold device pointers from the list, so nothing is freed until the count is
  // back to 0.
  if (ctx->FuncRef != 0) {
    ENUM_W(" release %d func referenced to be released by user\n", ctx->FuncRef);
    return -1;
  }
  enum_free_list(ctx);
  if (ctx->libusb_ctx) libusb_exit(ctx->libusb_ctx);
  ctx->libusb_ctx = NULL;
  ctx->nDevFound = 0;
  ctx->nFuncFound = 0;
  ctx->FuncRef = 0;
  return 0;
}
