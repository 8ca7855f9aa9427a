#include "brenix_board_parts.h"

#include <glog/logging.h>

#include <stdexcept>

namespace TofFramework {

// The camera device of the lab board and the access to its capture platform
// plug in here; until they are built, a handler for the board cannot be made.
bool boardDeviceBuilt() { return false; }

BrenixPipelineParts boardParts() {
    if (!boardDeviceBuilt()) {
        LOG(ERROR) << "The camera device of the lab board is not part of this build";
        throw std::runtime_error("The camera device of the lab board is not part of this build");
    }
    return {};
}

}  // namespace TofFramework
