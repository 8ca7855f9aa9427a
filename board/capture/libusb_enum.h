// Enumeration of USB capture functions: matching devices and their interfaces,
// handed out one opener at a time by reference counting.
#ifndef LIBUSB_ENUM_H
#define LIBUSB_ENUM_H

#include <libusb.h>
#include <stdint.h>
#include <sys/types.h>

#define MAX_ENUM_USB_DEV 32
#define MAX_ENUM_USB_FUNC 32

// Context options.
#define USBENUM_OPT_MULTI_FUNC 0x1u
#define USBENUM_OPT_ONE_FUNC_PER_DEV 0x2u
#define USBENUM_OPT_DEV_FIND_NO_DERR 0x4u

// One entry of a device-match table; -1 in cls, prot or sub matches anything.
// (`cls`: the interface class; `class` is a keyword here.)
typedef struct usb_ids_code_s {
  uint16_t vid;
  uint16_t pid;
  int cls;
  int prot;
  int sub;
  int get_first;
} usb_ids_code_t;

typedef struct UsbEnumDev_s {
  int vid;
  int pid;
  int ref_cnt;
  libusb_device *libusb_dev;
} UsbEnumDev_t;

struct UsbEnumCtx_s;

typedef struct UsbEnumFunc_s {
  int vid;
  int pid;
  int cls;
  int sub;
  int prot;
  struct UsbEnumCtx_s *enum_ctx;
  libusb_context *libusb_ctx;
  libusb_device *libusb_dev;
  int IntNo;       // interface index in configuration 0
  int DevNo;       // device index in the context
  int DevFuncNo;   // function number within its device
  int nRef;
  int EnumFuncNo;  // in a handed-out copy: index in the context's table
} UsbEnumFunc_t;

typedef struct UsbEnumCtx_s {
  int nDevFound;
  int nFuncFound;
  int FuncRef;
  libusb_device **dev_list;
  ssize_t n_dev;
  uint32_t options;
  libusb_context *libusb_ctx;
  UsbEnumDev_t Devs[MAX_ENUM_USB_DEV];
  UsbEnumFunc_t Funcs[MAX_ENUM_USB_FUNC];
} UsbEnumCtx_t;

int UsbEnum_FindMulti(UsbEnumCtx_t *ctx, const usb_ids_code_t *ids, int n_ids);
int UsbEnum_FindFuncs(UsbEnumCtx_t *ctx, int cls, int sub, int prot, int first_dev, int *pnfunc);
int UsbEnumCtx_Start(UsbEnumCtx_t *ctx);
int UsbEnumCtx_FindDevWithIDs(UsbEnumCtx_t *ctx, int vid, int pid, int no_error);
int UsbEnum_GetFunction(UsbEnumCtx_t *ctx, int func_no, UsbEnumFunc_t *func);
int UsbEnum_PutFunction(UsbEnumCtx_t *ctx, int func_no);
int UsbEnum_DestroyFunction(UsbEnumFunc_t *func);
int UsbEnumCtx_Release(UsbEnumCtx_t *ctx);

#endif
