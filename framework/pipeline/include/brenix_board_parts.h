// The parts of the camera on the lab board: the OpenCL processing adapter,
// then the Brenix camera device and the access to its capture platform.
#pragma once

#include "brenix_pipeline_handler.h"

namespace TofFramework {

// True when this build has the board's camera device.
bool boardDeviceBuilt();
// Throws std::runtime_error when the board's camera device is not built.
BrenixPipelineParts boardParts();

}  // namespace TofFramework
