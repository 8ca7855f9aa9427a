#include "hsrv_mutex.h"

#include "osal.h"

namespace qzrsim {

std::string hsrv_shared_folder() {
  const char *f = osal_get_tmp_folder();
  return f ? f : "";
}

// Opened without ownership: clients test only that the name exists, and an
// owned handle could be closed only by the thread that took it, while the
// server lets go of it on its own thread. The listening port already keeps
// a second server out.
void *hsrv_mutex_create() { return osal_sysmutex_open(kServiceMutexName, 0); }

void hsrv_mutex_release(void *m) { osal_sysmutex_close(static_cast<osal_sys_mutex>(m)); }

}  // namespace qzrsim
