// The parts of the camera on the lab board: the OpenCL processing adapter,
// then the Brenix camera device and the access to its capture platform.
#pragma once

#include "brenix_pipeline_handler.h"

namespace TofFramework {

// True when this build has the board's camera device.
bool boardDeviceBuilt();
// The device binds hexlink-x64 from the working folder, which must be the
// run-time folder.
BrenixPipelineParts boardParts();

}  // namespace TofFramework
