// A fake camera "QX77R4" in the registry before main runs, for programs that
// link tof_fake_camera.
#include "test_pipeline_handler.h"

namespace {

TofTesting::TestPipelineHandlerFactory fakeCamera(
    "FakePipelineHandler", [](TofFramework::TofManager* manager) {
        return new TofTesting::TestPipelineHandler(manager, TofTesting::fakeCameraOptions());
    });

}  // namespace
