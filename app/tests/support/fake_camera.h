// The camera "QX77R4" without hardware, for the program's tests: while a
// ScopedFakeCamera lives, TofManager::init finds a camera over the
// framework's fake device and processing, with the failures a test orders.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "call_log.h"
#include "test_pipeline_handler.h"

namespace OvidexTesting {

struct FakeCameraState;

struct FakeCameraSetup {
    // Camera name, match result, device and processing options (their call
    // logs are replaced by the scope's own).
    TofTesting::TestCameraOptions camera;
    bool failInit = false;          // the handler throws: TofManager::init fails
    std::string failAllocationFor;  // allocateBuffers fails for this stream
    // Called in the client's thread when a handler has been made, and at
    // each allocateBuffers (to act in the middle of a start).
    std::function<void()> onHandlerMade;
    std::function<void()> onAllocate;
    // Called in the client's thread with each control the camera is given,
    // before it is set (to hold the caller there).
    std::function<void(const IControlId& control)> onSetControl;
    // The exposure the camera reads back after it was given `set` (`set`
    // itself when not given): a device that holds it within its range.
    std::function<double(double set)> exposureReadBack;
    // While it gives true the camera cannot read the exposure back, as the
    // camera device when the board does not answer: its getControls answers
    // 0 and leaves the exposure control's value as the caller gave it.
    std::function<bool()> exposureUnread;
};

class ScopedFakeCamera {
public:
    explicit ScopedFakeCamera(FakeCameraSetup setup = {});
    ~ScopedFakeCamera();
    ScopedFakeCamera(const ScopedFakeCamera&) = delete;
    ScopedFakeCamera& operator=(const ScopedFakeCamera&) = delete;

    // Calls of the device and the processing of every handler made
    // ("device.setControl 2", "processing.destroyed", ...), and the
    // handler's own "handler.setControls <id> on|off" and
    // "handler.generateConfiguration <profile id>".
    TofTesting::CallLog& log() { return *log_; }
    int handlersMade() const;
    int handlersAlive() const;
    // The handler alive now, or null.
    TofTesting::TestPipelineHandler* handler() const;

private:
    std::shared_ptr<TofTesting::CallLog> log_;
    std::shared_ptr<FakeCameraState> state_;
    std::unique_ptr<TofTesting::TestPipelineHandlerFactory> factory_;
};

}  // namespace OvidexTesting
