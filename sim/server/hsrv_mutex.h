// The board server's named system mutex and shared folder, from the OS layer
// the host libraries use, so that both sides find the same objects.
#pragma once

#include <string>

namespace qzrsim {

constexpr const char *kServiceMutexName = "QZR_SERVICE_MAIN_MUTEX";

// The shared folder with its trailing '/'.
std::string hsrv_shared_folder();
// Creates and holds the named mutex; null when it cannot (already held).
void *hsrv_mutex_create();
void hsrv_mutex_release(void *m);

}  // namespace qzrsim
