// A library that carries its own copy of the OS layer, as each board library does.
#include "osal.h"

extern "C" __attribute__((visibility("default"))) const char *state_probe_folder() {
  return osal_get_tmp_folder();
}
