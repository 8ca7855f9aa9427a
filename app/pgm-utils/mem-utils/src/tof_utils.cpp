/*
 * Throws the stored exception again so that its type picks the handler, or none.
 */
#include "tof_utils.h"

#include <glog/logging.h>

void logCaughtException(std::exception_ptr exception) {
    if (!exception) return;
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& e) {
        LOG(ERROR) << "Caught exception \"" << e.what() << "\"\n";
    }
}
